# Settings, log, the descriptor helpers, the broken-pipe signal and start-up.
corvane_add_test(settings_test corvane_settings)
corvane_add_test(log_test corvane_log corvane_settings)
corvane_add_test(log_queue_test corvane_log)
corvane_add_test(broken_pipe_test corvane_log)
corvane_add_test(descriptor_test corvane_log)
corvane_add_process_test(startup_test)
corvane_add_process_test(log_e2e_test)
