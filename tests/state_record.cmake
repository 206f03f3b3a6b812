# The durable state record: its byte layout, and restoring, appending and compacting it.
# The checksum of its entries, with the crc32 instruction or from tables.
corvane_add_test(crc32c_test corvane_service)
corvane_add_test(state_record_format_test corvane_service)
corvane_add_test(state_record_test corvane_service)
