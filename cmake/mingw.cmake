# What the two mingw-w64 toolchain files share: the toolchain's programs by the prefix that the
# file sets (KRL_MINGW_PREFIX), the search rules, the machine's own compiler for the programs run
# at build time, and the Wine loader that runs the test programs (KRL_WINE_LOADER_NAMES, first
# found wins). The posix thread flavour of the compiler is used: GoogleTest and the standard
# library's threads need it, and everything is linked statically, so the programs and the module
# run on a bare Windows (or Wine) without the toolchain's DLLs.
set(CMAKE_SYSTEM_NAME Windows)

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
find_program(KRL_WINE NAMES ${KRL_WINE_LOADER_NAMES} PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KRL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KRL_WINE})
endif()
