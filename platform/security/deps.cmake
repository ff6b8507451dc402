# The login keyring through libsecret (Secret Service).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${target} PUBLIC PkgConfig::LIBSECRET)
