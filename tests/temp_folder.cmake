# The tests' temporary folder: MODE=make empties it before the tests, MODE=check after them
# fails with what is left in it, so a test that leaves a file or a folder behind is found.
#   cmake -DMODE=make|check -DDIR=FOLDER -P temp_folder.cmake
if(MODE STREQUAL "make")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true RELATIVE "${DIR}" "${DIR}/*" "${DIR}/.*")
  if(left)
    list(JOIN left ", " names)
    message(FATAL_ERROR "left behind in ${DIR}: ${names}")
  endif()
  message(STATUS "${DIR} is as empty as it was")
else()
  message(FATAL_ERROR "MODE must be make or check")
endif()
