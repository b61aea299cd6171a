# Hue, saturation and lightness (family 9), image gradient lookup (family 26) and distance (family 27)
# kernels with their scalar references.
morva_component(morva_analysis
  SOURCES src/nodes/filters/hsl.cpp src/nodes/filters/gradient_lookup.cpp src/nodes/filters/distance.cpp
  LIBS morva_platform)
