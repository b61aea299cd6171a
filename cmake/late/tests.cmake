morva_test(platform_test SOURCES tests/platform/platform_test.cpp LIBS morva_platform LABELS threads)
