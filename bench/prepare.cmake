# The preparation benchmark builds its store from db/schema.sql.
target_compile_definitions(${BENCH_TARGET} PRIVATE VOSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
