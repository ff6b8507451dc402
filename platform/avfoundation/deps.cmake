# Audio files over libsndfile, sample-rate conversion over libsoxr.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(${target} PUBLIC PkgConfig::SNDFILE PkgConfig::SOXR)
