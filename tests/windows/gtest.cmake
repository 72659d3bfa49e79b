# GoogleTest for the Windows build, compiled from the sources that Debian's googletest package
# ships, since no mingw build of it is packaged; and how a test program runs there: under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR from the toolchain file), headless, in a prefix made once
# before any test runs (tests running in parallel must not each try to create it).
set(KRL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KRL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(KRL_GTEST gtest)
set(KRL_GTEST_MAIN gtest_main)

set(KRL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# No display for these, even in a desktop session: the boxes must return at once.
set(KRL_WINE_ENV "WINEPREFIX=${KRL_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=" "DISPLAY=")
# The prefix is of the build's own width: a 32-bit one for the 32-bit build, a 64-bit one (made
# by Wine's 64-bit loader) for the 64-bit build.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KRL_WINEARCH win64)
else()
  set(KRL_WINEARCH win32)
endif()
if(KRL_WINE)
  add_test(NAME wine_prefix
    COMMAND sh -c "test -f '${KRL_WINEPREFIX}/system.reg' || WINEARCH=${KRL_WINEARCH} '${KRL_WINE}' wineboot -i")
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${KRL_WINE_ENV}")
endif()
# A cross build without Wine builds the programs but cannot run them.
if(CMAKE_CROSSCOMPILING AND NOT KRL_WINE)
  message(STATUS "wine not found: the Windows tests are built but not run")
  set(KRL_RUN_WIN_TESTS OFF)
else()
  set(KRL_RUN_WIN_TESTS ON)
endif()

# A test program run as one test under Wine.
function(krl_wine_test name)
  target_link_options(${name} PRIVATE ${KRL_WIN_STATIC})
  if(KRL_RUN_WIN_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${KRL_WINE_ENV}" TIMEOUT 300)
  endif()
endfunction()
