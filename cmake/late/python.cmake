# libmorva_tool: the tool's graph compiler and file writers behind a C header (morva/morva_tool.h),
# for hosts in other languages; the Python package `morva` (python/) loads it beside the engine.
add_library(morva_tool SHARED tools/morva/tool_library.cpp)
target_link_libraries(morva_tool PRIVATE morva_tool_lib nlohmann_json::nlohmann_json)
target_include_directories(morva_tool PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_options(morva_tool PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/tools/morva/tool_library.map)
set_target_properties(morva_tool PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/tools/morva/tool_library.map
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
install(TARGETS morva_tool LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/morva/morva_tool.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morva)

# The Python tests (pytest, Debian's interpreter with numpy and Dask) against this build's libraries.
# In a sanitizer build the interpreter is not instrumented, so the AddressSanitizer runtime is
# preloaded (it must come first), with the C++ runtime after it (its interceptor of C++ throws finds
# the runtime only when it is loaded at start), and leak reports, which would list the interpreter's
# own, are off.
set(MORVA_PYTHON /usr/bin/python3 CACHE FILEPATH "the interpreter the Python tests run on")
set(morva_python_env
    MORVA_LIBRARY=$<TARGET_FILE:morva_sse2_blend> MORVA_TOOL_LIBRARY=$<TARGET_FILE:morva_tool>
    MORVA_CLI=$<TARGET_FILE:morva> PYTHONPATH=${PROJECT_SOURCE_DIR}/python PYTHONDONTWRITEBYTECODE=1)
if(MORVA_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE morva_libasan
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6 OUTPUT_VARIABLE morva_libstdcxx
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND morva_python_env LD_PRELOAD=${morva_libasan}:${morva_libstdcxx} ASAN_OPTIONS=detect_leaks=0)
endif()
if(NOT MORVA_SANITIZE MATCHES "thread")
  add_test(NAME python_tests
           COMMAND ${CMAKE_COMMAND} -E env ${morva_python_env}
                   ${MORVA_PYTHON} ${PROJECT_SOURCE_DIR}/tests/python/run_tests.py -q -p no:cacheprovider
                   --basetemp=${PROJECT_BINARY_DIR}/python_tests_tmp ${PROJECT_SOURCE_DIR}/tests/python)
  set_tests_properties(python_tests PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  # The package installs with pip into a virtual environment that sees the system's numpy and Dask.
  add_test(NAME python_pip_install
           COMMAND ${CMAKE_COMMAND} -E env ${morva_python_env}
                   sh ${PROJECT_SOURCE_DIR}/tests/python/pip_install_test.sh ${MORVA_PYTHON}
                   ${PROJECT_SOURCE_DIR}/python ${PROJECT_BINARY_DIR}/python_venv)
  set_tests_properties(python_pip_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# The C interface of the tool library itself.
morva_test(tool_library_test SOURCES tests/tools/tool_library_test.cpp LIBS morva_tool)
target_compile_definitions(tool_library_test PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
