# The integration tests' reader of the local servers' settings.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support)
