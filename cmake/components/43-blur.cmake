# Column box blur kernels (family 1), sheared column blurs (family 4) and row shears (family 25)
# with their scalar references, and the radius and angle arithmetic of the blur and directional
# blur nodes.
morva_component(morva_blur
  SOURCES src/nodes/filters/blur_params.cpp src/nodes/filters/blur_kernels.cpp
          src/nodes/filters/blur_reference.cpp src/nodes/filters/directional_blur_plan.cpp
          src/nodes/filters/directional_blur_kernels.cpp src/nodes/filters/directional_blur_reference.cpp
  LIBS morva_platform)
