# Hue/saturation/lightness, gradient lookup and distance nodes: kernels bit-exact against their scalar
# references, worked numbers, whole nodes through the exports from packages the compiler writes, bad
# records and inputs, and the writers' errors.
foreach(t hsl gradient_lookup distance)
  morva_test(${t}_test SOURCES tests/nodes/${t}_test.cpp LIBS morva_authoring morva_core)
  target_include_directories(${t}_test PRIVATE ${PROJECT_SOURCE_DIR}/authoring)
endforeach()

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(analysis_bench bench/analysis_bench.cpp)
  target_include_directories(analysis_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(analysis_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()
