# BLAS for matrix products, KissFFT for real FFTs.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(${target} PUBLIC PkgConfig::OPENBLAS)
