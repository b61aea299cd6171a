morva_test(gradient_map_test SOURCES tests/nodes/gradient_map_test.cpp LIBS morva_gradient morva_platform)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(gradient_bench bench/gradient_bench.cpp)
  target_include_directories(gradient_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(gradient_bench PRIVATE morva_gradient morva_platform benchmark::benchmark)
endif()
