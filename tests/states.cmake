# The switch bank: reads, stores and the settling of takes.
corvane_add_test(switch_bank_test corvane_service)
# The seam between a bank and its store: changes and reads decided later, first values, tags.
corvane_add_test(state_store_test corvane_service)
