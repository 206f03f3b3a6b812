# Webhook definitions: decoding, scalar forms, the reader feed, start-up loading, the public YAML
# corpus, and the start-up failures of the built binary.
corvane_add_test(definitions_test corvane_webhooks)
corvane_add_test(definitions_scalar_test corvane_webhooks)
corvane_add_test(definitions_load_test corvane_webhooks corvane_settings)
corvane_add_test(definitions_suite_test corvane_webhooks)
corvane_add_process_test(definitions_process_test)
