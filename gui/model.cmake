# The desktop program's plain C++ that needs no toolkit: job state, status
# lines, display texts, the translated texts and the engine checks only the
# window makes. Included from the top-level CMakeLists.txt.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The language files in slot order; English first.
set(KESTRUNE_GUI_LANGUAGES en ar es hi ru sv tr zh_CN)
set(KESTRUNE_GUI_LANGUAGE_FILES "")
foreach(lang IN LISTS KESTRUNE_GUI_LANGUAGES)
  list(APPEND KESTRUNE_GUI_LANGUAGE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/gui/translations/${lang}.txt)
endforeach()
set(KESTRUNE_GUI_TEXTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/gui/generated)
add_custom_command(
  OUTPUT ${KESTRUNE_GUI_TEXTS_DIR}/text_keys.hpp ${KESTRUNE_GUI_TEXTS_DIR}/text_tables.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/gui/translations/make_tables.py
          ${KESTRUNE_GUI_TEXTS_DIR} ${KESTRUNE_GUI_LANGUAGE_FILES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui/translations/make_tables.py ${KESTRUNE_GUI_LANGUAGE_FILES}
  COMMENT "Building the translated text tables" VERBATIM)

add_library(kestrune_gui_model STATIC
  gui/model/texts.cpp gui/model/plural.cpp gui/model/i18n.cpp gui/model/display.cpp gui/model/progress.cpp gui/model/work.cpp
  gui/model/engine_checks.cpp gui/model/entries.cpp gui/model/colour.cpp
  gui/model/ui_post.cpp gui/model/questions.cpp gui/model/jobs.cpp gui/model/runner.cpp gui/model/open_worker.cpp gui/model/plan_worker.cpp gui/model/pack_flow.cpp
  gui/model/preview.cpp gui/model/task_jobs.cpp
  ${KESTRUNE_GUI_TEXTS_DIR}/text_tables.cpp)
target_include_directories(kestrune_gui_model PUBLIC ${KESTRUNE_GUI_TEXTS_DIR})
# The runner, its timer and the posting of worker reports need QtCore, and nothing above it.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
target_compile_definitions(kestrune_gui_model PUBLIC QT_NO_KEYWORDS)
# The task window's jobs read the settings.
target_link_libraries(kestrune_gui_model PUBLIC kestrune_core kestrune_gui_process Qt6::Core)
