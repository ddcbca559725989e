# Run at build time (cmake -P): asks a program for its usage listing and has trelvik-mangen turn
# it into the program's manual page.
#   -DPROGRAM=<executable> -DNAME=<trelvik|trelvik-sim> -DMANGEN=<executable> -DVERSION=... -DOUT=...
#   [-DCOMMANDS=ON: also the usage of the headless commands]
#   [-DEMULATOR=<command>: runs the programs of a cross build (wine)]
#   [-DTEXT=<file>: also the page as plain text, as man shows it 80 columns wide]
# A sanitizer build's leak report at exit is not part of the listing.
set(run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${EMULATOR} ${PROGRAM})
# An emulator can fail to start a program now and then (wine setting up its prefix, or its
# server going down as the program starts); under one a failed run is tried twice more.
if(EMULATOR)
  set(tries 3)
else()
  set(tries 1)
endif()
# Windows programs end their lines with CR LF.
macro(plain_lines var)
  string(REPLACE "\r" "" ${var} "${${var}}")
endmacro()
# File names relative to the page's folder, which a program under wine reads as well: every
# command runs there.
get_filename_component(dir ${OUT} DIRECTORY)
get_filename_component(page ${OUT} NAME)
# Runs a command in the page's folder, `tries` times at most until it succeeds; what it printed
# (standard output, then standard error) into var. A command that never succeeds ends the step with what it printed.
function(run_checked var)
  string(JOIN " " command ${ARGN})
  foreach(try RANGE 1 ${tries})
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} ERROR_VARIABLE text OUTPUT_VARIABLE out
                    RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(${var} "${out}${text}" PARENT_SCOPE)
      return()
    endif()
    message(STATUS "${command} ended with ${rc} (try ${try} of ${tries})")
  endforeach()
  message(FATAL_ERROR "${command} ended with ${rc}; it printed:\n${out}${text}")
endfunction()
run_checked(usage ${run} -help)
plain_lines(usage)
file(WRITE ${OUT}.usage "${usage}")
set(extra)
if(COMMANDS)
  run_checked(commands ${run} browse -help)
  plain_lines(commands)
  file(WRITE ${OUT}.commands "${commands}")
  set(extra ${NAME}.1.commands)
endif()
# SOURCE_DATE_EPOCH, when set, fixes the date.
string(TIMESTAMP date "%Y-%m-%d" UTC)
run_checked(ignored ${EMULATOR} ${MANGEN} ${NAME} ${VERSION} ${date} ${page}.usage ${page} ${extra})
file(READ ${OUT} text)
plain_lines(text)
file(WRITE ${OUT} "${text}")
if(TEXT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 man -l ${OUT} COMMAND col -bx
                  OUTPUT_FILE ${TEXT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "man -l ${OUT} failed")
  endif()
endif()
