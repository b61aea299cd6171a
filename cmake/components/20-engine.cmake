file(GLOB morva_engine_sources CONFIGURE_DEPENDS src/engine/*.cpp)
list(FILTER morva_engine_sources EXCLUDE REGEX "resample|/graph_|/requests|/result_cache|/output_convert")
morva_component(morva_engine SOURCES ${morva_engine_sources}
  LIBS morva_platform morva_bc morva_convert morva_resample morva_jpeg morva_blend morva_gradient)
