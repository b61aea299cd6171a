# The exported interface, package loading, render control and graph evaluation: the parts every
# host call passes through.
morva_component(morva_interface
  SOURCES src/interface/context.cpp src/interface/exports.cpp src/interface/version.cpp
          src/package/package.cpp src/package/node_table.cpp src/package/handle.cpp src/package/transfer.cpp
          src/render/control.cpp src/render/command_queue.cpp src/render/render_loop.cpp
          src/engine/graph_requests.cpp src/engine/graph_step.cpp src/engine/graph_cache.cpp
          src/engine/graph_output.cpp src/params/node_decode.cpp
          src/nodes/node_types.cpp src/nodes/generators/uniform.cpp src/nodes/filters/transform.cpp
  LIBS morva_platform morva_engine morva_params)
target_compile_definitions(morva_interface PRIVATE MORVA_BUILDING_LIBRARY)
