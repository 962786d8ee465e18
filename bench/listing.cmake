# The local servers' settings, a fresh store, and the server mailbox's jobs.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support vostrel_linkemu)
