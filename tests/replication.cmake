# docs/replication.md run as written: its proxies' retry rules in front of three instances, its
# etcd settings and commands, its drop-in; with states in etcd, three instances of the drop-in
# behind each proxy and the carrying of a state directory (built with etcd support only).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORVANE_REPLICATION_TEST ${CMAKE_CURRENT_SOURCE_DIR}/ops/replication_test.py)
set(CORVANE_REPLICATION_ARGS $<TARGET_FILE:corvane-server> ${PROJECT_SOURCE_DIR}/docs/replication.md
    ${PROJECT_SOURCE_DIR})
add_test(NAME ops_replication_proxies
         COMMAND ${Python3_EXECUTABLE} ${CORVANE_REPLICATION_TEST} ${CORVANE_REPLICATION_ARGS} -
                 ProxyRetryTest DropInTest)
set_tests_properties(ops_replication_proxies PROPERTIES TIMEOUT 600
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
if(CORVANE_WITH_ETCD)
    add_test(NAME ops_replication_etcd
             COMMAND ${Python3_EXECUTABLE} ${CORVANE_REPLICATION_TEST} ${CORVANE_REPLICATION_ARGS}
                     $<TARGET_FILE:corvane-state-to-etcd> EtcdCommandsTest EtcdInstancesTest)
    # 77: the server of this build cannot serve states from etcd yet, so its cases were skipped.
    set_tests_properties(ops_replication_etcd PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
                         ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
