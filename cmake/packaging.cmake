# The Debian package kinorelle, made by CPack from the build tree, for all users of a machine:
#   cd build/default && cpack -G DEB        (or cpack -G DEB --config build/default/CPackConfig.cmake)
# One package holds every component built: krlhost with the module, libkrlwin.so, the headers,
# the manual page, the completion, the MIME type and the thumbnailer (the default component),
# the GIMP plug-in (gimp) and the viewers' loaders (pixbuf, oiio), all below /usr.

if(WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME kinorelle)
set(CPACK_PACKAGE_VENDOR "Vendra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian's rules for the description: the summary does not start with the package's name, and
# the lines of the long one are under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "frame-sequence files as grid images, for krlhost, GIMP and viewers")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The format module Kinorelle.QPI opens a Kinorelle frame-sequence file"
  "(equally sized RGBA frames closed by a trailer) as one grid image and"
  "saves such an image back. This package holds the module; the command-line"
  "host krlhost, which opens, saves, joins, splits and previews sequences"
  "through it, with its manual page and bash completion; the MIME type"
  "application/x-kinorelle and a thumbnailer for file managers; the GIMP 2.10"
  "file plug-in file-krl; and, where they were built, a gdk-pixbuf loader and"
  "an OpenImageIO plug-in.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Every component built, in one package.
set(CPACK_COMPONENTS_ALL Unspecified)
if(TARGET file-krl)
  if(IS_ABSOLUTE "${KRL_GIMP_PLUGIN_DIR}")
    # One user's profile is no place for a package's files.
    message(STATUS "Debian package: without the GIMP plug-in, which installs into ${KRL_GIMP_PLUGIN_DIR} (KRL_GIMP_PLUGIN_DIR), outside /usr")
  else()
    list(APPEND CPACK_COMPONENTS_ALL gimp)
  endif()
endif()
if(TARGET pixbufloader-kinorelle)
  list(APPEND CPACK_COMPONENTS_ALL pixbuf)
endif()
if(TARGET kinorelle.imageio)
  list(APPEND CPACK_COMPONENTS_ALL oiio)
endif()
# The components are installed one by one (which is what brings in those left out of a plain
# cmake --install) and grouped into the one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME kinorelle)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kinorelle_2.51-1_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kinorelle maintainers <maintainers@users.noreply.c-seed-40b602e3.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkrlwin.so is found through the programs' run paths; dpkg-shlibdeps is told where it is.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/gimp/file-krl)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info")
if(gimp IN_LIST CPACK_COMPONENTS_ALL)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gimp")
endif()
# CPack's own dpkg --print-architecture is the default; said here so the control file's field
# and the file name always agree with dpkg.
find_program(KRL_DPKG dpkg)
if(KRL_DPKG)
  execute_process(COMMAND ${KRL_DPKG} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# libkrlwin.so is in /usr/lib, so the linker's cache is refreshed (libc-bin's trigger ldconfig).
# The maintainer scripts: the gdk-pixbuf loaders' cache is rebuilt after the loader comes and
# after it goes (gdk-pixbuf-query-loaders, from gdk-pixbuf's own pkg-config file). The MIME
# database and the manual pages' index are left to the triggers shared-mime-info and man-db
# have on the folders this package fills.
set(KRL_DEB_SCRIPTS ${CMAKE_BINARY_DIR}/deb)
if(TARGET pixbufloader-kinorelle)
  pkg_get_variable(KRL_DEB_QUERY_LOADERS gdk-pixbuf-2.0 gdk_pixbuf_query_loaders)
else()
  set(KRL_DEB_QUERY_LOADERS "")
endif()
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${script}.in ${KRL_DEB_SCRIPTS}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${KRL_DEB_SCRIPTS}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KRL_DEB_SCRIPTS}/triggers)
if(KRL_DEB_QUERY_LOADERS)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KRL_DEB_SCRIPTS}/postinst ${KRL_DEB_SCRIPTS}/postrm)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What Debian asks of every package beyond the installed files, added to the staged tree
# before it is packed: the copyright file and the Debian changelog in
# usr/share/doc/kinorelle/, and the manual pages compressed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/copyright.in ${KRL_DEB_SCRIPTS}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${KRL_DEB_SCRIPTS}/changelog.Debian @ONLY)
set(CPACK_KRL_DEB_DOCS ${KRL_DEB_SCRIPTS})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/stage.cmake)

include(CPack)

# The package made from this build tree into a temporary folder, and checked (not installed).
if(KRL_BUILD_TESTS)
  set(krl_deb_gimp 0)
  if(gimp IN_LIST CPACK_COMPONENTS_ALL)
    set(krl_deb_gimp 1)
  endif()
  set(krl_deb_pixbuf -)
  if(TARGET pixbufloader-kinorelle)
    set(krl_deb_pixbuf ${KRL_PIXBUF_LOADER_DIR})
  endif()
  set(krl_deb_oiio -)
  if(TARGET kinorelle.imageio)
    set(krl_deb_oiio ${KRL_OIIO_PLUGIN_DIR})
  endif()
  set(krl_deb_query -)
  if(KRL_DEB_QUERY_LOADERS)
    set(krl_deb_query ${KRL_DEB_QUERY_LOADERS})
  endif()
  add_test(NAME DebPackage.FilesControlScriptsAndLintian
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/deb/test_deb_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND}
      ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR} ${krl_deb_gimp} ${krl_deb_pixbuf} ${krl_deb_oiio} ${krl_deb_query})
  # In the tests' temporary folder, which must be empty again after the run (tests/CMakeLists.txt).
  set_tests_properties(DebPackage.FilesControlScriptsAndLintian PROPERTIES
    SKIP_RETURN_CODE 77 ENVIRONMENT TMPDIR=${CMAKE_BINARY_DIR}/test-tmp FIXTURES_REQUIRED krl_tmpdir
    TIMEOUT 600)
endif()
