# Loading definitions files of 100, 10,000 and 100,000 hooks: time and peak memory. Built by
# `make bench`; run build-bench/definitions_bench by hand.
add_executable(definitions_bench ${CMAKE_CURRENT_LIST_DIR}/definitions_bench.cpp)
target_link_libraries(definitions_bench PRIVATE corvane_webhooks corvane_log corvane_settings)
set_target_properties(definitions_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
