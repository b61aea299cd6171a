morva_test(interface_test SOURCES tests/interface/exports_test.cpp
           LIBS morva_core LABELS threads)
morva_test(package_test SOURCES tests/package/package_test.cpp LIBS morva_core)

# The public header as plain C99, linked against the shared library like any host.
add_executable(header_c99 tests/interface/header_c99.c)
target_include_directories(header_c99 PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(header_c99 PRIVATE -std=c99 -Wall -Wextra -Werror -pedantic)
target_link_libraries(header_c99 PRIVATE morva_sse2_blend)
add_test(NAME header_c99 COMMAND header_c99)
add_test(NAME exported_symbols COMMAND ${PROJECT_SOURCE_DIR}/tests/interface/check_exports.sh
         $<TARGET_FILE:morva_sse2_blend>)
morva_test(node_decode_test SOURCES tests/params/node_decode_test.cpp LIBS morva_core)
