# Transform node: plan tables, whole transforms through the exports from compiled packages, record
# forms, malformed records and the writer's errors.
morva_test(transform_test SOURCES tests/nodes/transform_test.cpp LIBS morva_authoring morva_core)
target_include_directories(transform_test PRIVATE ${PROJECT_SOURCE_DIR}/authoring)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(transform_bench bench/transform_bench.cpp)
  target_include_directories(transform_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/authoring)
  target_link_libraries(transform_bench PRIVATE morva_authoring morva_core benchmark::benchmark)
endif()
