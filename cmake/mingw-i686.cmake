# Cross build for 32-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-i686 and
# binutils-mingw-w64-i686). The posix thread flavour of the compiler is used: GoogleTest and
# the standard library's threads need it, and everything is linked statically, so the
# programs and the module run on a bare Windows (or Wine) without the toolchain's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KRL_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KRL_MINGW_PREFIX}-gcc-posix ${KRL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KRL_MINGW_PREFIX}-g++-posix ${KRL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KRL_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KRL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs that the Windows build runs on this machine at build time (the resource dump
# tool) are built with the machine's own compiler.
find_program(KRL_HOST_CXX NAMES g++ c++ clang++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)

# Test programs run under Wine.
find_program(KRL_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(KRL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KRL_WINE})
endif()
