# Windows, menus, the clipboard and drawing through GTK 3; the status icon through Ayatana
# AppIndicator; X11 for window properties.
pkg_check_modules(APPKIT REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 x11)
target_link_libraries(${target} PUBLIC PkgConfig::APPKIT)
# The desktop libraries keep per-process allocations to the end; only leaks of our own count.
list(APPEND test_libs voxtil_desktop_leak_suppressions)
