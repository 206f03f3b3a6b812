# A direct gRPC client of etcd, the yardstick the etcd store's write rate is held against.
if(CORVANE_WITH_ETCD)
    add_executable(etcd_put_bench ${CMAKE_CURRENT_SOURCE_DIR}/etcd_put_bench.cpp)
    target_link_libraries(etcd_put_bench PRIVATE corvane_etcd)
endif()
