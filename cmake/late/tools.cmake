# The command-line tool and the example C host. Both reach the engine only through the public header
# and the shared library, as any host does; the tool also carries the package compiler for `build`
# and for rendering graph files.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(OpenEXR REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# `morva serve`: the live preview (cmake/late/serve.cmake holds its tests and page).
set(MORVA_SERVE_SOURCES tools/morva/serve.cpp tools/morva/serve_session.cpp tools/morva/serve_pixels.cpp)
# Everything of the tool but main(), so the tests can drive the writers and the argument forms.
add_library(morva_tool_lib STATIC
  tools/morva/arguments.cpp tools/morva/cli.cpp tools/morva/commands.cpp tools/morva/text_values.cpp tools/morva/compile.cpp tools/morva/dds_writer.cpp
  tools/morva/exr_writer.cpp tools/morva/formats.cpp tools/morva/host.cpp tools/morva/jpeg_reader.cpp
  tools/morva/output_files.cpp tools/morva/output_writer.cpp tools/morva/png_reader.cpp tools/morva/png_writer.cpp tools/morva/progress.cpp
  ${MORVA_SERVE_SOURCES})
target_include_directories(morva_tool_lib PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tools/morva)
target_compile_definitions(morva_tool_lib PRIVATE MORVA_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
target_link_libraries(morva_tool_lib PUBLIC morva_sse2_blend PNG::PNG JPEG::JPEG OpenEXR::OpenEXR PkgConfig::HTTPLIB
                      PRIVATE morva_authoring morva_params morva_platform nlohmann_json::nlohmann_json)

add_executable(morva tools/morva/main.cpp)
target_link_libraries(morva PRIVATE morva_tool_lib)
# The tool finds the library beside it in the prefix.
set_target_properties(morva PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS morva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})


add_executable(morva_host_example examples/host/host.c)
set_target_properties(morva_host_example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(morva_host_example PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(morva_host_example PRIVATE morva_sse2_blend)

morva_test(tools_test SOURCES tests/tools/writers_test.cpp tests/tools/arguments_test.cpp tests/tools/render_test.cpp
           tests/tools/worker_counts_test.cpp tests/tools/preview_test.cpp tests/tools/hostile_files_test.cpp
           LIBS morva_tool_lib morva_platform)
target_compile_definitions(tools_test PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The example host and the tool's own executable on a small graph: build the package, describe it,
# render it with both.
add_test(NAME tools_example_host_renders_a_built_package
         COMMAND sh -c "set -e; d=\$(mktemp -d); trap 'rm -rf \$d' EXIT; \
$<TARGET_FILE:morva> build ${PROJECT_SOURCE_DIR}/tests/tools/uniform_graph.json -o \$d/g.mpk; \
$<TARGET_FILE:morva> info \$d/g.mpk; \
$<TARGET_FILE:morva> render \$d/g.mpk -o \$d/cli --set 5=0.5,0.5,0.5,1; \
$<TARGET_FILE:morva_host_example> \$d/g.mpk -o \$d/host; \
test -s \$d/host/1.ppm && test -s \$d/host/3.raw && test -s \$d/cli/3.dds")

# Whole renders of the examples through the tool's host and writers.
if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(graph_bench bench/graph_bench.cpp)
  target_link_libraries(graph_bench PRIVATE morva_tool_lib morva_platform benchmark::benchmark)
  target_include_directories(graph_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(graph_bench PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
