# The font file check (outside-format parsing, no node knowledge). The text node's setup, layout,
# kernels and font registration are files of src/nodes/generators/, compiled into the runtime.
morva_component(morva_text
  SOURCES src/codecs/font_check.cpp
  LIBS morva_platform)
