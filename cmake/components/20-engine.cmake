file(GLOB morva_engine_sources CONFIGURE_DEPENDS src/engine/*.cpp)
list(FILTER morva_engine_sources EXCLUDE REGEX "resample")
morva_component(morva_engine SOURCES ${morva_engine_sources} LIBS morva_platform)
