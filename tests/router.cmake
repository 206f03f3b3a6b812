# Router and the answers to its decisions, path cleaning, query parsing and key check, and the per-hook handler.
corvane_add_test(clean_path_test corvane_service)
corvane_add_test(router_test corvane_service)
corvane_add_test(redirect_location_test corvane_service)
corvane_add_test(respond_test corvane_service)
corvane_add_test(query_test corvane_service)
corvane_add_test(webhook_handler_test corvane_service)
