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

add_library(kestrune_gui_state STATIC
  gui/state/texts.cpp gui/state/plural.cpp gui/state/i18n.cpp gui/state/display.cpp gui/state/progress.cpp gui/state/work.cpp
  gui/state/engine_checks.cpp gui/state/entries.cpp gui/state/colour.cpp
  gui/state/ui_post.cpp gui/state/questions.cpp gui/state/jobs.cpp gui/state/runner.cpp gui/state/open_worker.cpp gui/state/pack_flow.cpp
  gui/state/preview.cpp gui/state/task_jobs.cpp
  ${KESTRUNE_GUI_TEXTS_DIR}/text_tables.cpp)
target_include_directories(kestrune_gui_state PUBLIC ${KESTRUNE_GUI_TEXTS_DIR})
# The runner, its timer and the posting of worker reports need QtCore, and nothing above it.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
target_compile_definitions(kestrune_gui_state PUBLIC QT_NO_KEYWORDS)
# The task window's jobs read the settings.
target_link_libraries(kestrune_gui_state PUBLIC kestrune_core kestrune_gui_process Qt6::Core)
