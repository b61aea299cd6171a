# Format conversion (family 6) and the resampling toolbox (family 15).
morva_component(morva_convert SOURCES src/codecs/convert.cpp src/codecs/convert_avx2.cpp LIBS morva_platform)
morva_component(morva_resample
  SOURCES src/engine/resample_affine.cpp src/engine/resample_steps.cpp src/engine/resample_tiles.cpp
          src/engine/resample_steps_avx2.cpp
  LIBS morva_platform)
# Only this file may use AVX2; its code runs only after a run-time check of the processor.
set_source_files_properties(src/engine/resample_steps_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
set_source_files_properties(src/codecs/convert_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
