# Cross build for 64-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-x86-64 and
# binutils-mingw-w64-x86-64); its tests run under Wine's 64-bit loader (Debian's wine64),
# called by its own name: the wine command starts the 32-bit loader wherever wine32 is
# installed, even for a 64-bit program.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KRL_MINGW_PREFIX x86_64-w64-mingw32)
set(KRL_WINE_LOADER_NAMES wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
