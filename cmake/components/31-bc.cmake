morva_component(morva_bc
  SOURCES src/codecs/bc_tables.cpp src/codecs/bc_encode.cpp src/codecs/bc_decode.cpp src/codecs/bc_kernels.cpp
  LIBS morva_platform)
