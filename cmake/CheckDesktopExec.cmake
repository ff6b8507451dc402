# Starts the launcher made for installs under awkward paths as a desktop would, through GLib's own
# launching (gio launch), and checks that the executable it reached is the installed one, with the
# run script's environment. Each stand-in executable reports through a FIFO, so reading it waits
# exactly until the launch is done (or for the timeout when the launcher started nothing).
# Run by ctest: cmake -DSOURCE=... -DWORK=... -DVALIDATE=... -DGIO=... -P CheckDesktopExec.cmake
include(${SOURCE}/cmake/DesktopExec.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(fifo ${WORK}/said)
set(names "plain" "my apps" "it's $HOME, 100% (really)" "back\\slash \"quoted\" `ticked` <&|*?#~>")
foreach(name IN LISTS names)
    set(program "${WORK}/${name}/bin/voxtil")
    # mkdir keeps a backslash in the name, where CMake's own would take it for a separator.
    execute_process(COMMAND mkdir -p "${WORK}/${name}/bin")
    # It lets go of the output it inherits through gio, which the launch's caller reads to the end.
    file(WRITE "${program}" "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\nprintf '%s|%s' \"$0\" \"$OPENBLAS_NUM_THREADS\" > '${fifo}'\n")
    file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    voxtil_desktop_exec(VOXTIL_DESKTOP_EXEC "${program}")
    set(entry ${WORK}/voxtil.desktop)
    configure_file(${SOURCE}/voxtil/share/voxtil.desktop.in ${entry} @ONLY)
    execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
        message(FATAL_ERROR "the launcher for ${program} is not valid: ${said}")
    endif()
    file(REMOVE ${fifo})
    execute_process(COMMAND mkfifo ${fifo} RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
        message(FATAL_ERROR "cannot make ${fifo}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS ${GIO} launch ${entry}
        RESULT_VARIABLE launched ERROR_VARIABLE problem)
    if(NOT launched EQUAL 0)
        message(FATAL_ERROR "gio launch of the launcher for ${program} failed: ${problem}")
    endif()
    execute_process(COMMAND cat ${fifo} OUTPUT_VARIABLE reached TIMEOUT 60 RESULT_VARIABLE read)
    if(NOT read EQUAL 0 OR NOT reached STREQUAL "${program}|1")
        file(READ ${entry} text)
        message(FATAL_ERROR "the launcher for ${program} started \"${reached}\" (${read}):\n${text}")
    endif()
endforeach()
