# BLAS for matrix products, KissFFT for real FFTs.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(${target} PUBLIC PkgConfig::OPENBLAS PkgConfig::KISSFFT)
