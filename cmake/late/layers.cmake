# Every include goes to its own layer or one below (the table is in the script).
add_test(NAME include_layers COMMAND ${PROJECT_SOURCE_DIR}/tests/layers/check_layers.sh ${PROJECT_SOURCE_DIR})
