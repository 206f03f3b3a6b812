# The connection code and the listener, and end-to-end tests against the built server.
corvane_add_test(http_date_test corvane_service)
corvane_add_test(answer_render_test corvane_service)
corvane_add_test(request_head_test corvane_service)
corvane_add_test(listener_test corvane_service)
corvane_add_process_test(server_e2e_test corvane_service)
corvane_add_process_test(connection_e2e_test)
