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
# Run alone: beside other tests on a loaded two-CPU machine, a request through HAProxy once
# reached no instance within 30 s.
set_tests_properties(ops_replication_proxies PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE
                     ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
if(CORVANE_WITH_ETCD)
    add_test(NAME ops_replication_etcd_commands
             COMMAND ${Python3_EXECUTABLE} ${CORVANE_REPLICATION_TEST} ${CORVANE_REPLICATION_ARGS}
                     $<TARGET_FILE:corvane-state-to-etcd> EtcdCommandsTest)
    add_test(NAME ops_replication_etcd_instances
             COMMAND ${Python3_EXECUTABLE} ${CORVANE_REPLICATION_TEST} ${CORVANE_REPLICATION_ARGS}
                     $<TARGET_FILE:corvane-state-to-etcd> EtcdInstancesTest)
    # One etcd member and one instance cut off in network namespaces (root, ip and nft; skipped
    # without them).
    add_test(NAME ops_partition
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/ops/partition_test.py
                     $<TARGET_FILE:corvane-server>)
    # 77: skipped (this build's server cannot serve states from etcd, or no namespaces here).
    set_tests_properties(ops_replication_etcd_commands ops_replication_etcd_instances ops_partition
                         PROPERTIES TIMEOUT 600
                         SKIP_RETURN_CODE 77 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
