# The state record end to end: the built server with WEBHOOK_STATE_DIR, killed and restarted.
add_executable(state_record_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/state_record_e2e_test.cpp)
target_link_libraries(state_record_e2e_test PRIVATE corvane_test_support GTest::gtest
    GTest::gtest_main)
add_dependencies(state_record_e2e_test corvane-server)
gtest_discover_tests(state_record_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
