# The durable state record: changes from several threads, opening 10,000 recorded hooks, and
# the time between syncs of a log on this disk and on a slower one.
# Built by `make bench`; run build-bench/state_record_bench [directory] by hand.
add_executable(state_record_bench ${CMAKE_CURRENT_LIST_DIR}/state_record_bench.cpp)
target_link_libraries(state_record_bench PRIVATE corvane_service)
set_target_properties(state_record_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
