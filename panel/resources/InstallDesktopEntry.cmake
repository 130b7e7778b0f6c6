# Install-time step (included by cmake_install.cmake): installs the desktop entry with its Exec
# key set to the installed program's full path. The entry is written only when its text
# changes, so a repeated install reports it up to date.
set(k7_program "${CMAKE_INSTALL_PREFIX}/${k7_bindir}/K7_Controller")
# Exec quoting: a path with reserved characters goes in double quotes, with \ " ` $ escaped;
# % is doubled; then the string escape doubles every backslash.
set(k7_exec "${k7_program}")
string(REPLACE "%" "%%" k7_exec "${k7_exec}")
if(k7_exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" k7_exec "${k7_exec}")
  set(k7_exec "\"${k7_exec}\"")
endif()
string(REPLACE "\\" "\\\\" k7_exec "${k7_exec}")

file(READ "${k7_desktop_source}" k7_entry)
string(REGEX MATCH "\nExec=[^\n]*" k7_exec_line "${k7_entry}")
string(REPLACE "${k7_exec_line}" "\nExec=${k7_exec}" k7_entry "${k7_entry}")
# One work file per prefix: installing into another prefix does not make this one look new.
string(MD5 k7_prefix_key "${CMAKE_INSTALL_PREFIX}")
set(k7_entry_file "${k7_desktop_work}/${k7_prefix_key}/com.zyl.zylTarn.k7.desktop")
file(CONFIGURE OUTPUT "${k7_entry_file}" CONTENT "${k7_entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${k7_applications_dir}" TYPE FILE
     FILES "${k7_entry_file}")
