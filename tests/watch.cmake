# Conditional and waiting reads: entity tags, If-None-Match, Prefer, the hook's waiters; the
# metrics counters and their text; and the end-to-end tests of all of it and of the peek key.
corvane_add_test(entity_tag_test corvane_service)
corvane_add_test(prefer_wait_test corvane_service)
corvane_add_test(state_waiters_test corvane_service)
corvane_add_test(metrics_test corvane_service)
corvane_add_process_test(watch_e2e_test corvane_stress_support)
corvane_add_test(request_conditions_test corvane_service)
corvane_add_test(loop_inbox_test corvane_service)
