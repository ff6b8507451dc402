# Test executables of desktop code link this to ignore what the desktop libraries keep to the end.
if(NOT TARGET voxtil_desktop_leak_suppressions)
    add_library(voxtil_desktop_leak_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/LeakSuppressions.cc)
endif()
