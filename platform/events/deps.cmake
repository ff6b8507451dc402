# Key observation (XInput2 raw events) and synthetic keys (XTest) on X11.
pkg_check_modules(X11_EVENTS REQUIRED IMPORTED_TARGET x11 xi xtst)
target_link_libraries(${target} PUBLIC PkgConfig::X11_EVENTS)
