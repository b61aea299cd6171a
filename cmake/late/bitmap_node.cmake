# End-to-end tests of the bitmap input node. The JPEG cases encode their streams at test time with
# the system's cjpeg.
morva_test(bitmap_node_test SOURCES tests/nodes/bitmap_node_test.cpp LIBS morva_core LABELS threads)
