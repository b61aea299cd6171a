morva_test(blend_test SOURCES tests/nodes/blend_test.cpp LIBS morva_blend morva_platform)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(blend_bench bench/blend_bench.cpp)
  target_include_directories(blend_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(blend_bench PRIVATE morva_blend morva_platform benchmark::benchmark)
endif()
