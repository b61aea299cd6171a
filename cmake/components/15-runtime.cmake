# Everything a host call passes through, layer by layer (see docs/architecture.md): the exports,
# package acceptance and handle construction, render control, graph evaluation, the shared records
# and the node types with the kernel registry table. Node kernels are components of their own
# (cmake/components/4x-*.cmake); node setups are the files named *_node.cpp beside them and every
# file of src/nodes/generators/.
file(GLOB morva_runtime_sources CONFIGURE_DEPENDS
     src/interface/*.cpp src/package/*.cpp src/render/*.cpp src/graph/*.cpp src/state/*.cpp
     src/nodes/*.cpp src/nodes/generators/*.cpp src/nodes/filters/*_node.cpp)
morva_component(morva_runtime
  SOURCES ${morva_runtime_sources} src/params/node_decode.cpp
  LIBS morva_platform morva_engine morva_params morva_bc morva_convert morva_resample morva_jpeg
       morva_blend morva_gradient)
target_compile_definitions(morva_runtime PRIVATE MORVA_BUILDING_LIBRARY)
