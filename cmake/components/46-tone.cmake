# Tone nodes' kernels: channel shuffle (family 14), normal map (13), curves (28) and levels (10).
morva_component(morva_tone
  SOURCES src/nodes/filters/channel_shuffle.cpp src/nodes/filters/normal_map.cpp
          src/nodes/filters/curves.cpp src/nodes/filters/levels.cpp
  LIBS morva_platform)
