# The 32-bit Windows build (preset "win32", toolchain cmake/mingw-i686.cmake): the module as a
# real DLL over the real system calls, its resources compiled by windres from the same
# definitions as the Linux build, and the module-level tests, which run under Wine. The
# stand-in system library (winapi/) is not built here: the platform layer compiles against
# mingw's <windows.h>.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "the Windows build is for 32-bit Windows (4-byte pointers)")
endif()

enable_language(RC)

# No toolchain DLLs at run time: the module and the programs need only Windows itself.
set(KRL_WIN_STATIC -static -static-libgcc -static-libstdc++)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# ---- Resources: the bytes of the custom records come out of resources.cpp, built with the
# machine's own compiler and dumped at build time; the rest is compiled by windres from the
# same texts (resources/resource_texts.h). ----
set(KRL_RES_DIR ${CMAKE_BINARY_DIR}/resources)
set(KRL_DUMP_TOOL ${CMAKE_BINARY_DIR}/host-tools/krl_dump_resources)
add_custom_command(OUTPUT ${KRL_DUMP_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${KRL_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Wpedantic -Werror
          -I${CMAKE_SOURCE_DIR}/resources
          ${CMAKE_SOURCE_DIR}/resources/resources.cpp ${CMAKE_SOURCE_DIR}/tools/krl_dump_resources.cpp
          -o ${KRL_DUMP_TOOL}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/resources.cpp ${CMAKE_SOURCE_DIR}/resources/resources.h
          ${CMAKE_SOURCE_DIR}/resources/resource_texts.h ${CMAKE_SOURCE_DIR}/tools/krl_dump_resources.cpp
  COMMENT "Building the resource dump tool for this machine")
set(KRL_RES_BINS ${KRL_RES_DIR}/PIMI_1.bin ${KRL_RES_DIR}/_QPIF_1.bin)
add_custom_command(OUTPUT ${KRL_RES_BINS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KRL_RES_DIR}
  COMMAND ${KRL_DUMP_TOOL} ${KRL_RES_DIR}
  DEPENDS ${KRL_DUMP_TOOL}
  COMMENT "Dumping the registration records")
add_custom_target(krl_resource_bins DEPENDS ${KRL_RES_BINS})

# ---- The module ----
# Every source of the core and of the platform layer, as in the Linux build (there the
# resources come from resources.cpp; here from the resource script below).
file(GLOB KRL_MODULE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/platform/*.cpp)

add_library(kinorelle_objects OBJECT ${KRL_MODULE_SOURCES})
target_include_directories(kinorelle_objects PUBLIC
  ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR}/resources)
krl_warnings(kinorelle_objects)

set(KRL_RC ${CMAKE_SOURCE_DIR}/resources/kinorelle.rc)
set_source_files_properties(${KRL_RC} PROPERTIES
  OBJECT_DEPENDS "${KRL_RES_BINS};${CMAKE_SOURCE_DIR}/resources/resource_texts.h")
add_library(Kinorelle SHARED $<TARGET_OBJECTS:kinorelle_objects> ${KRL_RC}
  ${CMAKE_SOURCE_DIR}/platform/kinorelle.def)
target_include_directories(Kinorelle PRIVATE ${CMAKE_SOURCE_DIR}/resources ${KRL_RES_DIR})
add_dependencies(Kinorelle krl_resource_bins)
target_link_libraries(Kinorelle PRIVATE user32 kernel32)
target_link_options(Kinorelle PRIVATE ${KRL_WIN_STATIC} -Wl,--no-undefined)
set_target_properties(Kinorelle PROPERTIES
  PREFIX "" SUFFIX ".QPI"
  RUNTIME_OUTPUT_DIRECTORY ${KRL_PLUGIN_DIR}
  LIBRARY_OUTPUT_DIRECTORY ${KRL_PLUGIN_DIR})

add_library(kinorelle_internal STATIC $<TARGET_OBJECTS:kinorelle_objects>)
target_link_libraries(kinorelle_internal PUBLIC kinorelle_objects user32)

# ---- The host library: the services a host offers, and module loading by LoadLibrary ----
add_library(krlhostlib STATIC ${CMAKE_SOURCE_DIR}/hostlib/host_services.cpp
  ${CMAKE_SOURCE_DIR}/hostlib/module_loader_win32.cpp ${CMAKE_SOURCE_DIR}/hostlib/registration.cpp)
target_include_directories(krlhostlib PUBLIC ${CMAKE_SOURCE_DIR}/hostlib ${CMAKE_SOURCE_DIR}/host)
krl_warnings(krlhostlib)
target_link_libraries(krlhostlib PUBLIC user32)
# The command-line host's part, from the same sources as on Linux; this machine has no mingw
# libpng, so images are PAM only here. Sizes and offsets of the PAM files are 64-bit.
target_sources(krlhostlib PRIVATE
  ${CMAKE_SOURCE_DIR}/hostlib/commands.cpp ${CMAKE_SOURCE_DIR}/hostlib/document.cpp
  ${CMAKE_SOURCE_DIR}/hostlib/image_files.cpp ${CMAKE_SOURCE_DIR}/hostlib/results.cpp
  ${CMAKE_SOURCE_DIR}/hostlib/streaming.cpp ${CMAKE_SOURCE_DIR}/hostlib/safe_output_win32.cpp
  ${CMAKE_SOURCE_DIR}/hostlib/host_platform_win32.cpp)
target_compile_definitions(krlhostlib PUBLIC KRL_HAVE_PNG=0 _FILE_OFFSET_BITS=64)

# krlhost.exe; it finds the module in plugins/ beside it.
add_executable(krlhost ${CMAKE_SOURCE_DIR}/krlhost/main.cpp)
target_link_libraries(krlhost PRIVATE krlhostlib)
target_link_options(krlhost PRIVATE ${KRL_WIN_STATIC})
krl_warnings(krlhost)
add_dependencies(krlhost Kinorelle)

add_library(krlgen STATIC ${CMAKE_SOURCE_DIR}/tools/krlgen.cpp)
target_include_directories(krlgen PUBLIC ${CMAKE_SOURCE_DIR}/tools)
krl_warnings(krlgen)

add_executable(krl_selfcheck ${CMAKE_SOURCE_DIR}/tools/selfcheck.cpp)
target_link_libraries(krl_selfcheck PRIVATE krlhostlib)
target_link_options(krl_selfcheck PRIVATE ${KRL_WIN_STATIC})
krl_warnings(krl_selfcheck)
add_dependencies(krl_selfcheck Kinorelle)

# Open, then save unchanged: the CI's check that files cross between the two platforms.
add_executable(krl_resave ${CMAKE_SOURCE_DIR}/tools/krl_resave_win32.cpp)
target_link_libraries(krl_resave PRIVATE krlhostlib)
target_link_options(krl_resave PRIVATE ${KRL_WIN_STATIC})
krl_warnings(krl_resave)
add_dependencies(krl_resave Kinorelle)

if(KRL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests)
endif()
