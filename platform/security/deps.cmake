# The login keyring through libsecret (Secret Service).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${target} PUBLIC PkgConfig::LIBSECRET)
# libsecret and GLib keep per-process allocations to the end; only leaks of our own count.
list(APPEND test_libs voxtil_desktop_leak_suppressions)
