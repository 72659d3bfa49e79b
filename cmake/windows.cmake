# What only the Windows builds have (presets "win32" and "win64", toolchains
# cmake/mingw-i686.cmake and cmake/mingw-x86_64.cmake): static run-time libraries, and the
# module's resources compiled by windres from the same definitions as the Linux build, with its
# exports named by the .def file. Every target is defined by its own folder's CMakeLists.txt, as
# on Linux. The two builds differ only in the width of a pointer; the host records keep their
# fixed-width fields in both (host/host_interface.h checks every offset).
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "the Windows build is for 32-bit or 64-bit Windows")
endif()

enable_language(RC)

# No toolchain DLLs at run time: the module and the programs need only Windows itself.
set(KRL_WIN_STATIC -static -static-libgcc -static-libstdc++)
# zlib too, from its static archive, not the import library of a DLL.
set(ZLIB_USE_STATIC_LIBS ON)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# ---- Resources: the bytes of the custom records come out of resources.cpp, built with the
# machine's own compiler and dumped at build time; the rest is compiled by windres from the
# same texts (resources/resource_texts.h). ----
set(KRL_RES_DIR ${CMAKE_BINARY_DIR}/resources)
set(KRL_DUMP_TOOL ${CMAKE_BINARY_DIR}/host-tools/krl_dump_resources)
add_custom_command(OUTPUT ${KRL_DUMP_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${KRL_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Wpedantic -Werror
          -I${CMAKE_SOURCE_DIR}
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

# ---- Exports: the .def file with the link names of this pointer width (stdcall names carry
# their argument bytes on 32-bit Windows only). ----
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KRL_DEF_ABOUTDLGPROC " = ABOUTDLGPROC@16")
  set(KRL_DEF_WEP " = WEP@4")
else()
  set(KRL_DEF_ABOUTDLGPROC "")
  set(KRL_DEF_WEP "")
endif()
set(KRL_MODULE_DEF ${CMAKE_BINARY_DIR}/platform/kinorelle.def)
configure_file(${CMAKE_SOURCE_DIR}/platform/kinorelle.def.in ${KRL_MODULE_DEF} @ONLY)

# krl_windows_module(NAME OBJECTS): the module DLL from the object library, the resource
# script and the .def file.
function(krl_windows_module name objects)
  set(rc ${CMAKE_SOURCE_DIR}/resources/kinorelle.rc)
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${KRL_RES_BINS};${CMAKE_SOURCE_DIR}/resources/resource_texts.h")
  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}> ${rc} ${KRL_MODULE_DEF})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/resources ${KRL_RES_DIR})
  add_dependencies(${name} krl_resource_bins)
  target_link_libraries(${name} PRIVATE user32 kernel32)
  target_link_options(${name} PRIVATE ${KRL_WIN_STATIC} -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".QPI"
    RUNTIME_OUTPUT_DIRECTORY ${KRL_PLUGIN_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${KRL_PLUGIN_DIR})
endfunction()
