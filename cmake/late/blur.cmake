# Blur and directional blur: kernels against their scalar references, and the node types end to end
# from graphs the package compiler builds, through the exported functions of the shared library (on
# all workers, hence also under ThreadSanitizer).
morva_test(blur_test SOURCES tests/nodes/blur_test.cpp
           LIBS morva_blur morva_sse2_blend morva_authoring morva_params morva_platform LABELS threads)
morva_test(directional_blur_test SOURCES tests/nodes/directional_blur_test.cpp
           LIBS morva_blur morva_sse2_blend morva_authoring morva_params morva_platform LABELS threads)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(blur_bench bench/blur_bench.cpp)
  target_include_directories(blur_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(blur_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()
