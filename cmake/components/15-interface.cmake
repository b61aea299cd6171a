morva_component(morva_interface
  SOURCES src/interface/context.cpp src/interface/exports.cpp src/interface/version.cpp
          src/package/package.cpp src/package/node_table.cpp src/package/handle.cpp
          src/render/control.cpp
  LIBS morva_platform morva_engine)
target_compile_definitions(morva_interface PRIVATE MORVA_BUILDING_LIBRARY)
