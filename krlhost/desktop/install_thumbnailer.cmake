# Run by cmake --install: writes the thumbnailer entry with the path of the installed krlhost,
# which is known only at install time (the prefix may be given then). The entry is written in
# place and recorded in the install manifest like every installed file.
get_filename_component(krl_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(krl_path "${krl_prefix}/bin/krlhost")
# Exec follows the desktop entry rules: a path with a space or a reserved character is quoted,
# with a quote, backquote, dollar sign or backslash inside escaped by a backslash; then, as for
# every string value, each backslash is doubled; a percent sign is doubled in any case.
set(krl_exec "${krl_path}")
if(krl_exec MATCHES "[ \t\n\"'`$\\\\<>~|&;*?#()]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" krl_exec "${krl_exec}")
  set(krl_exec "\"${krl_exec}\"")
endif()
string(REPLACE "\\" "\\\\" krl_exec "${krl_exec}")
string(REPLACE "%" "%%" krl_exec "${krl_exec}")
string(REPLACE "\\" "\\\\" krl_path "${krl_path}")
file(READ "${KRL_THUMBNAILER_TEMPLATE}" krl_entry)
string(REPLACE "@KRLHOST_PATH@" "${krl_path}" krl_entry "${krl_entry}")
string(REPLACE "@KRLHOST_EXEC@" "${krl_exec}" krl_entry "${krl_entry}")
set(krl_dest "$ENV{DESTDIR}${krl_prefix}/share/thumbnailers/kinorelle.thumbnailer")
message(STATUS "Installing: ${krl_dest}")
file(WRITE "${krl_dest}" "${krl_entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${krl_dest}")
