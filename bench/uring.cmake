# The io_uring prototype loop that bench/uring.sh measures against the service; built only
# where liburing is installed.
pkg_check_modules(URING IMPORTED_TARGET liburing)
if(URING_FOUND)
    add_executable(uring_loop ${CMAKE_CURRENT_LIST_DIR}/uring_loop.cpp)
    target_link_libraries(uring_loop PRIVATE corvane_service corvane_webhooks corvane_log
        corvane_settings PkgConfig::URING)
    set_target_properties(uring_loop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
