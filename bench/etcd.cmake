# The direct etcd client that bench/etcd_load.sh sets the service's figures against (built when
# the etcd client is).
if(CORVANE_WITH_ETCD)
    add_executable(etcd_put_bench ${CMAKE_CURRENT_LIST_DIR}/etcd_put_bench.cpp)
    target_link_libraries(etcd_put_bench PRIVATE corvane_etcd)
    set_target_properties(etcd_put_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
