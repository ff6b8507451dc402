# BLAS for matrix products, KissFFT for real FFTs.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(${target} PUBLIC PkgConfig::OPENBLAS PkgConfig::KISSFFT)
# The matrix-vector kernels of Blas.cpp give the same bits for half- and single-precision matrices and
# on every kernel family: each product is a multiply, then an add, never fused where a target has FMA.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Blas.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
