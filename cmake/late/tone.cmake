# Tone nodes: kernels against their scalar references, worked numbers, whole nodes through the exports
# from packages the compiler writes, damaged records and the writers' errors.
foreach(t channel_shuffle normal_map curves levels)
  morva_test(${t}_test SOURCES tests/nodes/${t}_test.cpp LIBS morva_authoring morva_core)
  target_include_directories(${t}_test PRIVATE ${PROJECT_SOURCE_DIR}/authoring)
endforeach()

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(tone_bench bench/tone_bench.cpp)
  target_include_directories(tone_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tone_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()
