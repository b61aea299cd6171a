# Tests and benchmark of the JPEG decoder. The system's libjpeg encodes and decodes the comparison
# streams (cjpeg at test time, the library inside the tests).
morva_test(jpeg_test SOURCES tests/codecs/jpeg_test.cpp LIBS morva_jpeg jpeg LABELS threads)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(jpeg_bench bench/jpeg_bench.cpp)
  target_include_directories(jpeg_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(jpeg_bench PRIVATE morva_jpeg jpeg benchmark::benchmark Threads::Threads)
endif()
