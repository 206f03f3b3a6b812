# The switch bank: reads, stores and the settling of takes.
corvane_add_test(switch_bank_test corvane_service)
