# Text node: the font file check against hostile files, and the node's kernels, layout, registry and
# end-to-end rendering.
morva_test(font_check_test SOURCES tests/codecs/font_check_test.cpp LIBS morva_core)
morva_test(text_test SOURCES tests/nodes/text_test.cpp LIBS morva_core)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(text_bench bench/text_bench.cpp)
  target_include_directories(text_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests /usr/include/stb)
  target_link_libraries(text_bench PRIVATE morva_core benchmark::benchmark)
endif()

# The text node's writer: graphs compiled and rendered through the shared library, and bad fields.
morva_test(text_writer_test SOURCES tests/authoring/text_writer_test.cpp
           LIBS morva_authoring morva_params morva_platform morva_sse2_blend)
