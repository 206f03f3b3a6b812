# Webhook definitions: decoding, the debug dump, start-up loading, the public YAML corpus, and the
# start-up failures of the built binary; below them the YAML layer: scalar forms and the reader feed.
corvane_add_test(definitions_decode_test corvane_webhooks)
corvane_add_test(definitions_dump_test corvane_webhooks)
corvane_add_test(definitions_load_test corvane_webhooks corvane_settings)
corvane_add_test(definitions_decode_suite_test corvane_webhooks)
corvane_add_process_test(definitions_process_test)
corvane_add_test(yaml_scalar_test corvane_webhooks)
corvane_add_test(yaml_feed_test corvane_webhooks)
corvane_add_process_test(definitions_check_test)
