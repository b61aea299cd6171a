# Gradient map and greyscale conversion nodes with their kernels (families 7 and 8).
morva_component(morva_gradient
  SOURCES src/nodes/filters/gradient_map.cpp src/nodes/filters/greyscale.cpp
  LIBS morva_platform)
