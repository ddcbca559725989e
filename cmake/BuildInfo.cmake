# Run at build time (cmake -P): writes the source commit and the build date into OUT, rewriting
# the file only when they changed so that an unchanged tree does not relink.
#   -DSOURCE_DIR=... -DOUT=... -DIN=...
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(commit ${rev})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND changes)
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
# A packager's SOURCE_DATE_EPOCH wins, for builds that give the same bytes twice.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP date "%Y-%m-%d" UTC)
else()
  string(TIMESTAMP date "%Y-%m-%d")
endif()
set(TRELVIK_COMMIT ${commit})
set(TRELVIK_BUILD_DATE ${date})
configure_file(${IN} ${OUT} @ONLY)
