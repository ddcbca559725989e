# Run at build time (cmake -P): asks a program for its usage listing and has trelvik-mangen turn
# it into the program's manual page.
#   -DPROGRAM=<executable> -DNAME=<trelvik|trelvik-sim> -DMANGEN=<executable> -DVERSION=... -DOUT=...
#   [-DCOMMANDS=ON: also the usage of the headless commands]
# A sanitizer build's leak report at exit is not part of the listing.
set(run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${PROGRAM})
execute_process(COMMAND ${run} -help ERROR_VARIABLE usage OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -help ended with ${rc}")
endif()
file(WRITE ${OUT}.usage "${usage}")
set(extra)
if(COMMANDS)
  execute_process(COMMAND ${run} browse -help ERROR_VARIABLE commands OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} browse -help ended with ${rc}")
  endif()
  file(WRITE ${OUT}.commands "${commands}")
  set(extra ${OUT}.commands)
endif()
# SOURCE_DATE_EPOCH, when set, fixes the date.
string(TIMESTAMP date "%Y-%m-%d" UTC)
execute_process(COMMAND ${MANGEN} ${NAME} ${VERSION} ${date} ${OUT}.usage ${OUT} ${extra} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "trelvik-mangen failed for ${NAME}")
endif()
