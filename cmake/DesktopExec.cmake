# The Exec value of a desktop entry that starts `program` (a full path) by itself, in `out`. The Exec
# key has two layers of quoting: its arguments are quoted as a desktop parses a command line (a path
# with a space or another reserved character goes in double quotes, inside which `"`, `` ` ``, `$`
# and `\` take a backslash, and `%` is written `%%` to be no field code), and the whole value is then
# escaped as every key's value is (each backslash doubled). An unquoted "/opt/my apps/bin/voxtil"
# would start "/opt/my" with "apps/bin/voxtil" as its argument.
function(voxtil_desktop_exec out program)
    if(program MATCHES "[\n\r]")
        message(FATAL_ERROR "a launcher cannot start ${program}: its path holds a line break")
    endif()
    string(REPLACE "%" "%%" arg "${program}")
    string(FIND "${arg}" "\\" backslash)
    if(NOT backslash EQUAL -1 OR arg MATCHES "[ \t\"'><~|&;$*?#()`]")
        string(REPLACE "\\" "\\\\" arg "${arg}")
        string(REPLACE "\"" "\\\"" arg "${arg}")
        string(REPLACE "`" "\\`" arg "${arg}")
        string(REPLACE "$" "\\$" arg "${arg}")
        set(arg "\"${arg}\"")
    endif()
    string(REPLACE "\\" "\\\\" arg "${arg}")
    set(${out} "${arg}" PARENT_SCOPE)
endfunction()
