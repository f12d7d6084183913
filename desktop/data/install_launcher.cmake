# Writes the launcher entry at install time, when the installed program's full path is known
# (`cmake --install --prefix DIR`, or /usr in the Debian package): the entry names the program by
# that path, so that the launcher works whether or not DIR/bin is on PATH.
# Set by the install rule in desktop/CMakeLists.txt: RUSKEL_ENTRY_TEMPLATE, RUSKEL_ENTRY (relative
# to the prefix) and RUSKEL_PROGRAM (relative to the prefix).
get_filename_component(program "${CMAKE_INSTALL_PREFIX}/${RUSKEL_PROGRAM}" ABSOLUTE)
# A path with characters that the Exec key reserves is quoted, with ", `, $ and \ escaped; and
# since Exec is a string value, each backslash is written twice.
if(program MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  string(REPLACE "\\" "\\\\" program "\"${program}\"")
endif()
# A percent sign starts a field code.
string(REPLACE "%" "%%" program "${program}")
set(RUSKEL_EXEC "${program}")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${RUSKEL_ENTRY}")
message(STATUS "Installing: ${entry}")
configure_file("${RUSKEL_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
