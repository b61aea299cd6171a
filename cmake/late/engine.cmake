# Tests and benchmark of the runtime core (record pools, image memory, jobs, workers).
morva_test(engine_memory_test SOURCES tests/engine/memory_test.cpp LIBS morva_core)
morva_test(engine_jobs_test SOURCES tests/engine/jobs_test.cpp LIBS morva_core)
morva_test(engine_dispatch_test SOURCES tests/engine/dispatch_test.cpp LIBS morva_core
           LABELS threads)
morva_test(engine_queue_test SOURCES tests/engine/queue_test.cpp LIBS morva_core
           LABELS threads)

if(MORVA_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(dispatch_bench bench/dispatch_bench.cpp)
  target_include_directories(dispatch_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(dispatch_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()

if(MORVA_BENCH)
  add_executable(workers_bandwidth_bench bench/workers_bandwidth_bench.cpp)
  target_include_directories(workers_bandwidth_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(workers_bandwidth_bench PRIVATE morva_core benchmark::benchmark Threads::Threads)
endif()
