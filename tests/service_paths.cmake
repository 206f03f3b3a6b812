# Read path, write path and the incremental reader of switch state bodies.
corvane_add_test(switch_state_reader_test corvane_service)
corvane_add_test(webhook_read_test corvane_service)
corvane_add_test(webhook_write_test corvane_service)
