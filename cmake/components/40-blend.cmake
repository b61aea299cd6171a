morva_component(morva_blend
  SOURCES src/nodes/filters/blend_params.cpp src/nodes/filters/blend_reference.cpp
          src/nodes/filters/blend_grey.cpp src/nodes/filters/blend_colour.cpp
          src/nodes/filters/blend_kernels.cpp
  LIBS morva_platform)
