# The state record end to end: the built server with WEBHOOK_STATE_DIR, killed and restarted.
corvane_add_process_test(state_record_e2e_test)
