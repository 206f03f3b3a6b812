# The etcd client and the test cluster it runs against: built when gRPC is (CORVANE_WITH_ETCD).
if(CORVANE_WITH_ETCD)
    add_library(corvane_etcd_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/etcd_cluster.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/support/throwaway_ca.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/support/etcd_instances.cpp)
    target_link_libraries(corvane_etcd_test_support PUBLIC corvane_test_support corvane_etcd)
    corvane_add_test(etcd_endpoints_test corvane_etcd)
    corvane_add_test(etcd_hook_value_test corvane_etcd)
    corvane_add_process_test(etcd_states_test corvane_etcd_test_support)
    corvane_add_process_test(etcd_client_test corvane_etcd_test_support)
    corvane_add_process_test(etcd_settings_test)
    corvane_add_process_test(etcd_e2e_test corvane_etcd_test_support)
    corvane_add_process_test(etcd_faults_test corvane_etcd_test_support)
endif()
