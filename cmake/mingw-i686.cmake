# Cross build for 32-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-i686 and
# binutils-mingw-w64-i686); its tests run under Wine's 32-bit loader (Debian's wine32:i386),
# which starts only where the kernel runs 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KRL_MINGW_PREFIX i686-w64-mingw32)
set(KRL_WINE_LOADER_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
