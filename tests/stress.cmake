# Stress and fault tests against the built server: many clients at once, stalled readers, idle
# connections, connection storms, running out of descriptors, huge bodies, hostile requests and
# clients cut at random points. All carry the label "stress" (ctest -L stress).
add_library(corvane_stress_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/stress/stress_support.cpp)
target_link_libraries(corvane_stress_support PUBLIC corvane_test_support Threads::Threads)

function(corvane_add_stress_test name)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/stress/${name}.cpp)
    target_link_libraries(${name} PRIVATE corvane_stress_support GTest::gtest GTest::gtest_main)
    add_dependencies(${name} corvane-server)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS stress
                         FIXTURES_REQUIRED corvane_suite)
endfunction()

corvane_add_stress_test(clients_stress_test)
corvane_add_stress_test(descriptors_stress_test)
corvane_add_stress_test(bodies_stress_test)
corvane_add_stress_test(hostile_stress_test)
corvane_add_stress_test(unread_answers_stress_test)
corvane_add_stress_test(watch_stress_test)
corvane_add_stress_test(delivery_stress_test)
corvane_add_stress_test(storm_stress_test)
corvane_add_stress_test(cut_clients_stress_test)

# Inputs that the fuzzers and the stress tests found to break the server.
corvane_add_process_test(regression_test corvane_stress_support)
