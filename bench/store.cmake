# The store benchmark builds its store from db/schema.sql and calls the sqlite3 tool.
target_compile_definitions(${BENCH_TARGET} PRIVATE VOSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
