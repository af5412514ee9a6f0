# Writes the man page by running the built program: cmake -DPROGRAM=... -DOUTPUT=... -P write_man.cmake
execute_process(COMMAND ${PROGRAM} man OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} man failed: ${status}")
endif()
