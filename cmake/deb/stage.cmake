# Run by cpack -G DEB once the components are installed into its staging folder and before the
# package is packed: adds the copyright file and the Debian changelog (gzip -9n, as Debian
# wants), and compresses the manual pages.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(KRL_GZIP gzip REQUIRED)
# The staging folder of the one package: CPACK_TEMPORARY_DIRECTORY/ALL_COMPONENTS_IN_ONE/usr
# when the components are grouped, CPACK_TEMPORARY_DIRECTORY/usr otherwise.
file(GLOB krl_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/usr" "${CPACK_TEMPORARY_DIRECTORY}/*/usr")
list(LENGTH krl_roots krl_count)
if(NOT krl_count EQUAL 1)
  message(FATAL_ERROR "expected one usr/ in the staging folder ${CPACK_TEMPORARY_DIRECTORY}, found: ${krl_roots}")
endif()
foreach(usr IN LISTS krl_roots)
  set(doc "${usr}/share/doc/kinorelle")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_KRL_DEB_DOCS}/copyright" "${doc}/copyright")
  file(COPY_FILE "${CPACK_KRL_DEB_DOCS}/changelog.Debian" "${doc}/changelog.Debian")
  file(GLOB pages "${usr}/share/man/man*/*.[1-9]" "${doc}/changelog.Debian")
  foreach(page IN LISTS pages)
    execute_process(COMMAND ${KRL_GZIP} -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page}: ${rc}")
    endif()
  endforeach()
  file(CHMOD_RECURSE "${doc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
