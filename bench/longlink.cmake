# Runs vostrel-cli from the build through the link emulator, and reads the local servers' settings
# like the tests.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support vostrel_linkemu)
add_dependencies(${BENCH_TARGET} vostrel-cli)
