# The header text benchmark measures against GMime in the same run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(${BENCH_TARGET} PRIVATE PkgConfig::GMIME)
