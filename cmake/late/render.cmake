morva_test(render_test SOURCES tests/render/render_test.cpp LIBS morva_core LABELS threads)
