# The package compiler: graph files, the expression language, x86-64 code emission, package writing.
# It is a build tool, not part of the engine library, so it is not a morva_component (morva_core
# and the shared library must not carry it); tools and tests link morva_authoring directly.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB morva_authoring_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/authoring/*.cpp
     ${PROJECT_SOURCE_DIR}/authoring/expr/*.cpp ${PROJECT_SOURCE_DIR}/authoring/nodes/*.cpp)
add_library(morva_authoring OBJECT ${morva_authoring_sources})
target_include_directories(morva_authoring PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_SOURCE_DIR}/authoring)
# libjpeg checks at build time that an embedded JPEG decodes completely.
find_package(JPEG REQUIRED)
target_link_libraries(morva_authoring PUBLIC morva_params nlohmann_json::nlohmann_json JPEG::JPEG)
