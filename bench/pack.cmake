# The pack benchmark runs vostrel-cli from the build in program folders it makes like the tests do.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support)
add_dependencies(${BENCH_TARGET} vostrel-cli)
