# Gradient warp and slope warp kernels (families 20 and 16), each with its scalar reference. The
# node setups are the *_node.cpp files beside them, compiled into the runtime.
morva_component(morva_warp
  SOURCES src/nodes/filters/warp.cpp src/nodes/filters/warp_reference.cpp
          src/nodes/filters/slope_warp.cpp src/nodes/filters/slope_warp_reference.cpp
  LIBS morva_platform)
