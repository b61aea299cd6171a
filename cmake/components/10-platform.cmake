morva_component(morva_platform SOURCES src/platform/platform.cpp src/core/memory.cpp)
