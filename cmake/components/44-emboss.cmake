# Emboss, directional warp and sharpen nodes' kernels (families 2, 17 and 19) with their scalar
# references.
morva_component(morva_emboss
  SOURCES src/nodes/filters/emboss.cpp src/nodes/filters/directional_warp.cpp
          src/nodes/filters/sharpen.cpp
  LIBS morva_platform)
