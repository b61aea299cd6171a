# The exported interface, package loading, render control, graph evaluation and the node setups:
# the parts every host call passes through. Node setups live in src/nodes/generators/*.cpp and in
# files named *_node.cpp beside their kernels.
file(GLOB morva_node_sources CONFIGURE_DEPENDS src/nodes/generators/*.cpp src/nodes/filters/*_node.cpp
     src/codecs/*_node.cpp)
morva_component(morva_interface
  SOURCES src/interface/context.cpp src/interface/exports.cpp src/interface/version.cpp
          src/package/package.cpp src/package/node_table.cpp src/package/handle.cpp src/package/transfer.cpp
          src/render/control.cpp src/render/command_queue.cpp src/render/render_loop.cpp
          src/engine/graph_requests.cpp src/engine/graph_step.cpp src/engine/graph_cache.cpp
          src/engine/graph_output.cpp src/params/node_decode.cpp
          src/nodes/node_types.cpp src/nodes/filters/transform.cpp ${morva_node_sources}
  LIBS morva_platform morva_engine morva_params)
target_compile_definitions(morva_interface PRIVATE MORVA_BUILDING_LIBRARY)
