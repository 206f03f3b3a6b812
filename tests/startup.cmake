# Settings, log and start-up.
corvane_add_test(settings_test corvane_cmd)
corvane_add_test(log_test corvane_cmd)
corvane_add_process_test(startup_test corvane_cmd)
