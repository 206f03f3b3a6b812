# Micro-benchmarks of the service's pure paths: routing, the key check, building a GET body and
# reading a POST body. Built by `make bench`; run build-bench/service_bench by hand.
add_executable(service_bench
    ${CMAKE_CURRENT_LIST_DIR}/router_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/switch_state_body_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/switch_state_reader_bench.cpp)
target_link_libraries(service_bench PRIVATE corvane_service corvane_webhooks corvane_log corvane_settings
    benchmark::benchmark benchmark::benchmark_main)
set_target_properties(service_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
