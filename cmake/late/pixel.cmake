morva_test(pixel_test SOURCES tests/nodes/pixel_test.cpp LIBS morva_core LABELS threads)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(pixel_bench bench/pixel_bench.cpp)
  target_include_directories(pixel_bench PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(pixel_bench PRIVATE morva_core benchmark::benchmark)
endif()
