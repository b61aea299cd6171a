# Gradient map, blend and greyscale conversion nodes end to end through the exported interface.
morva_test(filter_nodes_test SOURCES tests/nodes/filter_nodes_test.cpp LIBS morva_core)
