# Gradient warp, slope warp and shape list: kernels against their scalar references, the worked
# numbers, and the nodes end to end through the exported functions from compiled graph files.
morva_test(warp_test SOURCES tests/nodes/warp_test.cpp LIBS morva_core morva_authoring)
morva_test(slope_warp_test SOURCES tests/nodes/slope_warp_test.cpp LIBS morva_core morva_authoring)
morva_test(shape_list_test SOURCES tests/nodes/shape_list_test.cpp LIBS morva_core morva_authoring)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(warp_bench bench/warp_bench.cpp)
  target_include_directories(warp_bench PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(warp_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()
