# The engine's own baseline JPEG decoder (kernel family 23).
morva_component(morva_jpeg
  SOURCES src/codecs/jpeg_header.cpp src/codecs/jpeg_idct.cpp src/codecs/jpeg_output.cpp
          src/codecs/jpeg_decode.cpp
  LIBS morva_platform)
