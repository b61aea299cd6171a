# Coverage-guided fuzz targets, one per kind of outside input, each entering the engine as a host
# does (tests/fuzz/<name>_fuzz.cpp). With MORVA_FUZZ=ON (clang only) they are libFuzzer programs,
# built by the fuzz_targets target and run by `make fuzz`; in every other build each replays its
# committed corpus (seeds and the reproducers of faults found) as a test.
set(morva_fuzz_targets package record bitmap jpeg cache_transfer graph font)
# The font target compiles its text graph at start-up, so it links the compiler too.
function(morva_fuzz_libs name out)
  if(name STREQUAL "graph")
    set(${out} morva_authoring morva_params morva_platform PARENT_SCOPE)
  elseif(name STREQUAL "font")
    set(${out} morva_core morva_authoring PARENT_SCOPE)
  else()
    set(${out} morva_core PARENT_SCOPE)
  endif()
endfunction()

if(MORVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVA_FUZZ needs clang (libFuzzer)")
  endif()
  add_custom_target(fuzz_targets)
endif()
foreach(name ${morva_fuzz_targets})
  morva_fuzz_libs(${name} libs)
  if(MORVA_FUZZ)
    set(exe ${name}_fuzz)
    add_executable(${exe} tests/fuzz/${name}_fuzz.cpp)
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${exe})
  else()
    set(exe ${name}_fuzz_replay)
    add_executable(${exe} tests/fuzz/${name}_fuzz.cpp tests/fuzz/replay_main.cpp)
    add_test(NAME fuzz_${name}_corpus_replays COMMAND ${exe} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  endif()
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${libs} Threads::Threads)
endforeach()
