# The view tree is laid out and drawn with Cairo and Pango and shown in a GTK window.
pkg_check_modules(UI_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 cairo pangocairo)
target_link_libraries(${target} PUBLIC PkgConfig::UI_GTK)
