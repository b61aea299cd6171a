morva_component(morva_params SOURCES src/params/constant_pool.cpp src/params/code_call.cpp
                LIBS morva_platform)
