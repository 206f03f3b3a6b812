# Webhook definitions: decoding, scalar forms, the reader feed, start-up loading, the public YAML
# corpus, and the start-up failures of the built binary.
corvane_add_test(definitions_test corvane_webhooks)
