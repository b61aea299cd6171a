morva_test(bc_test SOURCES tests/codecs/bc_test.cpp LIBS morva_bc)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bc_bench bench/bc_bench.cpp)
  target_include_directories(bc_bench PRIVATE ${PROJECT_SOURCE_DIR}/src /usr/include/stb)
  target_link_libraries(bc_bench PRIVATE morva_bc benchmark::benchmark Threads::Threads)
endif()
