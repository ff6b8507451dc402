# The local OpenAI-compatible service is a cpp-httplib server.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PUBLIC PkgConfig::CPPHTTPLIB)
