morva_test(pattern_test SOURCES tests/nodes/pattern_test.cpp tests/nodes/pattern_tree_test.cpp
           LIBS morva_core LABELS threads)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(pattern_bench bench/pattern_bench.cpp)
  target_include_directories(pattern_bench PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(pattern_bench PRIVATE morva_core benchmark::benchmark)
endif()

# Pattern graphs from the compiler to pixels.
morva_test(pattern_writer_test SOURCES tests/nodes/pattern_writer_test.cpp LIBS morva_authoring morva_core)
