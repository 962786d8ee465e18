# The integration tests' reader of the local servers' settings and the send-batch rows of the tests.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support)
