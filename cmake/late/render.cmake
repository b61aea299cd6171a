morva_test(render_test SOURCES tests/render/render_test.cpp LIBS morva_core LABELS threads)
morva_test(render_control_test SOURCES tests/render/render_control_test.cpp LIBS morva_core LABELS threads)
# A host allocator refusing each allocation of a whole session in turn.
morva_test(allocation_failure_test SOURCES tests/render/allocation_failure_test.cpp
           LIBS morva_core morva_authoring)
# Eight host threads on four asynchronous handles of two contexts, for MORVA_SOAK_SECONDS (10).
morva_test(soak_test SOURCES tests/render/soak_test.cpp LIBS morva_core morva_authoring LABELS threads)
