# Key observation (XInput2 raw events) and synthetic keys (XTest) on X11.
pkg_check_modules(X11_EVENTS REQUIRED IMPORTED_TARGET x11 xi xtst)
target_link_libraries(${target} PUBLIC PkgConfig::X11_EVENTS)
# Key events straight from the keyboards' evdev devices, where the display server gives none.
pkg_check_modules(EVDEV REQUIRED IMPORTED_TARGET libevdev)
target_link_libraries(${target} PUBLIC PkgConfig::EVDEV)
# Which key types a symbol in the session's layout, for the keys of a keyboard of our own: keymaps
# compiled from XKB names, or read from the X server (Xwayland's follows the compositor's).
pkg_check_modules(XKB_LAYOUT REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11 xcb)
target_link_libraries(${target} PUBLIC PkgConfig::XKB_LAYOUT)
# Wayland: the clipboard through the data-control protocol, keys through the virtual-keyboard protocol
# and the focused window's application through the foreign-toplevel protocol of wlroots compositors,
# the overlay through the layer shell; client code generated from the protocol descriptions in
# protocols/ at build time.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
set(wayland_generated ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${wayland_generated})
# voxtil_wayland_protocol(<xml> <sources variable>): the client header and the interface code.
function(voxtil_wayland_protocol xml out)
    get_filename_component(name ${xml} NAME_WE)
    add_custom_command(
        OUTPUT ${wayland_generated}/${name}-client-protocol.h ${wayland_generated}/${name}-protocol.c
        COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${wayland_generated}/${name}-client-protocol.h
        COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${wayland_generated}/${name}-protocol.c
        DEPENDS ${xml}
        VERBATIM)
    set(${out} ${${out}} ${wayland_generated}/${name}-client-protocol.h ${wayland_generated}/${name}-protocol.c
        PARENT_SCOPE)
endfunction()
set(wayland_sources)
voxtil_wayland_protocol(${CMAKE_CURRENT_LIST_DIR}/protocols/wlr-data-control-unstable-v1.xml wayland_sources)
voxtil_wayland_protocol(${CMAKE_CURRENT_LIST_DIR}/protocols/virtual-keyboard-unstable-v1.xml wayland_sources)
voxtil_wayland_protocol(${CMAKE_CURRENT_LIST_DIR}/protocols/wlr-foreign-toplevel-management-unstable-v1.xml
    wayland_sources)
voxtil_wayland_protocol(${CMAKE_CURRENT_LIST_DIR}/protocols/wlr-layer-shell-unstable-v1.xml wayland_sources)
# A library of its own: generated C, compiled without the C++ libraries' shared precompiled header.
if(NOT TARGET platform_wayland_protocols)
    add_library(platform_wayland_protocols STATIC ${wayland_sources})
    target_include_directories(platform_wayland_protocols PUBLIC ${wayland_generated})
    target_link_libraries(platform_wayland_protocols PUBLIC PkgConfig::WAYLAND_CLIENT)
endif()
target_link_libraries(${target} PUBLIC platform_wayland_protocols)
# The tests' own Wayland window (a toplevel that takes the keyboard focus and reads keys and the
# clipboard) needs the shell protocol and a keymap compiler.
set(wayland_test_sources)
voxtil_wayland_protocol(${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml wayland_test_sources)
if(NOT TARGET platform_wayland_test_protocols)
    add_library(platform_wayland_test_protocols OBJECT ${wayland_test_sources})
    target_include_directories(platform_wayland_test_protocols PUBLIC ${wayland_generated})
    pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
    target_link_libraries(platform_wayland_test_protocols PUBLIC PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
endif()
list(APPEND test_libs platform_wayland_test_protocols)
# The session's tests serve a few globals from a compositor of their own.
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
list(APPEND test_libs PkgConfig::WAYLAND_SERVER)
