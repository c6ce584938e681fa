# Dumps the built STRINGS.BIN and compares the dump with the source, byte for byte.
execute_process(COMMAND ${PYTHON} ${TOOL} dump ${BIN} ${OUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dump of ${BIN} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${SOURCE} RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "the dump of ${BIN} differs from ${SOURCE}")
endif()
