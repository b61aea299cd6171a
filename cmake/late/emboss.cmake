# Emboss, sharpen and directional warp: kernels bit for bit against their scalar references, the
# worked numbers, bad operands, and whole nodes through the exports from compiled packages.
foreach(t emboss_test sharpen_test directional_warp_test)
  morva_test(${t} SOURCES tests/nodes/${t}.cpp LIBS morva_authoring morva_core)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/authoring)
endforeach()

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(emboss_bench bench/emboss_bench.cpp)
  target_include_directories(emboss_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(emboss_bench PRIVATE morva_core benchmark::benchmark)
endif()
