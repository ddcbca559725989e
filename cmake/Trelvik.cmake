# trelvik_include_root(VAR LAYER): a folder of the build tree that holds only the layer's own
# headers (a link named LAYER to src/LAYER), so that "layer/file.h" resolves through it. Each
# library exports its own root and sees those of the libraries it links, so an include of a
# layer above or beside fails to compile.
function(trelvik_include_root var layer)
  set(root ${CMAKE_BINARY_DIR}/include/${layer})
  if(NOT IS_SYMLINK ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# trelvik_library(NAME SOURCES... DEPS ...): one library per layer (the current folder under
# src/); headers are included as "layer/file.h".
function(trelvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  trelvik_include_root(root ${layer})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# trelvik_test(NAME SOURCES... DEPS ... [LABELS ...]): a GoogleTest program registered with CTest.
function(trelvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Where the sources are, for tests that read files beside them (__FILE__ may be relative when
  # the compiler is run through a cache).
  target_compile_definitions(${name} PRIVATE TRELVIK_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # A cross-built test lists its cases through the emulator (wine) when ctest runs, not at
  # every link.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE ${mode}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300
               ENVIRONMENT "TRELVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # The labels are set by a file of their own, included after the discovered tests: passed with
  # the properties above, several labels would be split into property names and the properties
  # after them lost.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
       "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# trelvik_platform_sources(LIST): drops from LIST the files of the other operating system.
# Whatever depends on the system lives in name_posix.cpp / name_win.cpp beside its portable caller;
# on Windows a name_win.cpp also stands in for a plain name.cpp of the POSIX build.
macro(trelvik_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix\\.cpp$")
    foreach(f IN LISTS ${var})
      if(f MATCHES "^(.*)_win\\.cpp$")
        list(REMOVE_ITEM ${var} "${CMAKE_MATCH_1}.cpp")
      endif()
    endforeach()
  else()
    list(FILTER ${var} EXCLUDE REGEX "_win\\.cpp$")
  endif()
endmacro()

# trelvik_layer(NAME DEPS ...): the layer's library from every .cpp in the current folder
# (main.cpp excluded: it belongs to the layer's executable, if any).
function(trelvik_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  trelvik_platform_sources(srcs)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    get_filename_component(layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    trelvik_include_root(root ${layer})
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  trelvik_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# trelvik_layer_tests(LAYER DEPS ... [POSIX_ONLY name_test ...]): one test program per *_test.cpp
# in the current folder; the folder's other .cpp files (shared test helpers) are compiled into
# each of them. The POSIX_ONLY ones (pipes, fork, tshark, tmux) carry the label "posix" and are
# left out of the Windows build.
function(trelvik_layer_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;POSIX_ONLY" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(support ${all})
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    set(labels ${layer} ${ARG_LABELS})
    if(n IN_LIST ARG_POSIX_ONLY)
      if(WIN32)
        continue()
      endif()
      list(APPEND labels posix)
    endif()
    if(TARGET ${n})  # the same file name in two layers' test folders
      set(n ${layer}_${n})
    endif()
    trelvik_test(${n} SOURCES ${t} ${support} DEPS ${ARG_DEPS} LABELS ${labels})
  endforeach()
endfunction()
