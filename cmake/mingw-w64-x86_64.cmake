# Cross-building the Windows programs from Debian with the mingw-w64 compilers of the posix
# thread model (std::thread, std::jthread and std::mutex need it). tools/build-windows uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# Libraries built for Windows (utf8proc, GoogleTest) live in this prefix; nothing is taken from
# the build machine's own system.
if(NOT TRELVIK_WINDOWS_PREFIX)
  set(TRELVIK_WINDOWS_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build-windows/prefix)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TRELVIK_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Without this pkg-config would hand out the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${TRELVIK_WINDOWS_PREFIX}/lib/pkgconfig)

# One self-contained .exe each: the C and C++ runtimes and winpthreads linked in, so the
# programs import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run the programs through wine.
find_program(TRELVIK_WINE NAMES wine wine64)
if(TRELVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRELVIK_WINE})
endif()
