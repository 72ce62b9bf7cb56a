# Writes what `PROGRAM OPTION VALUE` prints to OUTPUT, and with GZIP also
# OUTPUT.gz (gzip -9n: no name, no time stamp). Nothing is left behind when the
# program fails.
# cmake -DPROGRAM=... -DOPTION=... -DVALUE=... -DOUTPUT=... [-DGZIP=ON] -P write_program_output.cmake
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${PROGRAM} ${OPTION} ${VALUE}
  OUTPUT_FILE ${OUTPUT}.part
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} ${OPTION} ${VALUE} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
if(GZIP)
  execute_process(COMMAND gzip -9nc ${OUTPUT}
    OUTPUT_FILE ${OUTPUT}.gz.part
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT}.gz.part)
    message(FATAL_ERROR "gzip ${OUTPUT} failed: ${status}")
  endif()
  file(RENAME ${OUTPUT}.gz.part ${OUTPUT}.gz)
endif()
