# `morva serve` (its sources are part of morva_tool_lib, tools.cmake): the server's own tests, the
# browser test in headless Chromium, and the page's files for an installed tool.
morva_test(serve_test SOURCES tests/serve/serve_api_test.cpp tests/serve/graph_fields_test.cpp
           tests/serve/serve_pixels_test.cpp tests/serve/serve_cli_test.cpp
           LIBS morva_tool_lib PkgConfig::HTTPLIB LABELS threads)
target_include_directories(serve_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/morva)
target_compile_definitions(serve_test PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The page driven by playwright-core (web/node_modules, from the project's setup) in Chromium. Where
# either is missing the test reports itself skipped.
find_program(MORVA_NODE node)
find_program(MORVA_CHROMIUM NAMES chromium chromium-browser PATHS /usr/bin)
if(MORVA_NODE)
  add_test(NAME serve_browser_page
           COMMAND ${MORVA_NODE} ${PROJECT_SOURCE_DIR}/tests/serve/browser_test.mjs $<TARGET_FILE:morva>
                   "${MORVA_CHROMIUM}")
  set_tests_properties(serve_browser_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

install(FILES web/index.html web/app.js web/style.css DESTINATION ${CMAKE_INSTALL_DATADIR}/morva/web)
install(FILES web/node_modules/three/build/three.module.js DESTINATION ${CMAKE_INSTALL_DATADIR}/morva/web/node_modules/three/build
        OPTIONAL)

# From a slider change to the new picture over HTTP, against a cold render (bench/serve_bench.cpp).
if(MORVA_BENCH)
  add_executable(serve_bench bench/serve_bench.cpp)
  target_link_libraries(serve_bench PRIVATE morva_tool_lib PkgConfig::HTTPLIB benchmark::benchmark)
  target_include_directories(serve_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/morva)
  target_compile_definitions(serve_bench PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
