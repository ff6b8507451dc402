# Key observation (XInput2 raw events) and synthetic keys (XTest) on X11.
pkg_check_modules(X11_EVENTS REQUIRED IMPORTED_TARGET x11 xi xtst)
target_link_libraries(${target} PUBLIC PkgConfig::X11_EVENTS)
# Key events straight from the keyboards' evdev devices, where the display server gives none.
pkg_check_modules(EVDEV REQUIRED IMPORTED_TARGET libevdev)
target_link_libraries(${target} PUBLIC PkgConfig::EVDEV)
