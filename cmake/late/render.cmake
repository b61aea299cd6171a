morva_test(render_test SOURCES tests/render/render_test.cpp LIBS morva_core LABELS threads)
morva_test(render_control_test SOURCES tests/render/render_control_test.cpp LIBS morva_core LABELS threads)
