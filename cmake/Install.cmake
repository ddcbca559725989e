# Manual pages generated from the programs' own usage listings and key table; what
# `cmake --install` puts where; the Debian package (`cpack -G DEB`, or tools/package).
if(NOT (TARGET trelvik AND TARGET trelvik-sim))
  return()
endif()
include(GNUInstallDirs)
# Installing and packaging take what is built and build nothing themselves: the package test then
# cannot relink a program while other tests run it. tools/package builds first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The pages come from the programs themselves, so a cross build runs them through its emulator
# (wine); without one the Windows build has no pages.
set(TRELVIK_MAN_PAGES OFF)
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(TRELVIK_MAN_PAGES ON)
endif()
if(TRELVIK_MAN_PAGES)
  add_executable(trelvik-mangen ${CMAKE_SOURCE_DIR}/src/trelvik/mangen/main.cpp)
  target_link_libraries(trelvik-mangen PRIVATE trelvik_app)
  set(TRELVIK_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${TRELVIK_MAN_DIR})
  set(man_pages)
  set(man_texts)
  foreach(prog trelvik trelvik-sim)
    set(commands OFF)
    if(prog STREQUAL "trelvik")
      set(commands ON)
    endif()
    # On Windows the pages go out as text as well: there is no man there.
    set(text_arg)
    set(outputs ${TRELVIK_MAN_DIR}/${prog}.1)
    if(WIN32)
      set(text_arg -DTEXT=${TRELVIK_MAN_DIR}/${prog}.txt)
      list(APPEND outputs ${TRELVIK_MAN_DIR}/${prog}.txt)
      list(APPEND man_texts ${TRELVIK_MAN_DIR}/${prog}.txt)
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DNAME=${prog} -DCOMMANDS=${commands}
              -DMANGEN=$<TARGET_FILE:trelvik-mangen> -DVERSION=${PROJECT_VERSION}
              "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" ${text_arg}
              -DOUT=${TRELVIK_MAN_DIR}/${prog}.1 -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${prog} trelvik-mangen ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
      COMMENT "Manual page ${prog}.1"
      VERBATIM)
    list(APPEND man_pages ${TRELVIK_MAN_DIR}/${prog}.1)
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_pages} ${man_texts})
endif()

if(WIN32)
  # The Windows programs go out as a zip of the two .exe files and the guide: the README and the
  # manual pages as text (`cpack -G ZIP` in the Windows build tree, or tools/package -windows).
  install(TARGETS trelvik trelvik-sim RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${man_texts} DESTINATION .)
  set(CPACK_PACKAGE_NAME trelvik)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME trelvik-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

install(TARGETS trelvik trelvik-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME trelvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen terminal client for TASE.2 / ICCP servers, with a server simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "trelvik connects to a TASE.2 (ICCP, IEC 60870-6) server, shows its object model as a tree, reads and writes "
    "values, manages data sets and DS transfer sets and shows their reports. trelvik-sim is a TASE.2 server "
    "simulator for trying it without a server.")
set(CPACK_PACKAGE_CONTACT "trelvik maintainers <trelvik@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the programs link (libc, libstdc++, utf8proc, …) become Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
