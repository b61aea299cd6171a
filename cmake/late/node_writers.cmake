# The package compiler's node writers: record bytes for small graphs, read back by the engine's own
# record readers where they are plain functions, and the messages for bad fields.
morva_test(authoring_node_writers_test SOURCES tests/authoring/node_writers_test.cpp
           LIBS morva_authoring morva_params morva_platform morva_blend morva_gradient)
# The example graphs compile (rendering them is the demo's work).
morva_test(authoring_examples_test SOURCES tests/authoring/examples_test.cpp
           LIBS morva_authoring morva_params morva_platform)
target_compile_definitions(authoring_examples_test PRIVATE MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
