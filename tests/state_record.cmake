# The durable state record: its byte layout, and restoring, appending and compacting it.
corvane_add_test(state_record_format_test corvane_service)
corvane_add_test(state_record_test corvane_service)
