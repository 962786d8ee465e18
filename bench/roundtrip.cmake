# The round trip runs vostrel-cli from the build and reads the local servers' settings like the tests;
# the peer's attachment decode is OpenSSL's.
target_link_libraries(${BENCH_TARGET} PRIVATE vostrel_test_support OpenSSL::Crypto)
add_dependencies(${BENCH_TARGET} vostrel-cli)
