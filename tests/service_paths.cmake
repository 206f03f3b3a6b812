# Read path, write path, the switch state body and its incremental reader.
corvane_add_test(switch_state_reader_test corvane_service)
corvane_add_test(switch_state_body_test corvane_service)
corvane_add_test(webhook_read_test corvane_service)
corvane_add_test(webhook_write_test corvane_service)
corvane_add_test(rendered_body_test corvane_service)
