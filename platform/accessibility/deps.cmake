# The focused element and its text through AT-SPI 2.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0)
target_link_libraries(${target} PUBLIC PkgConfig::ATSPI)
