// Reading the record back at its open.
#pragma once

#include <string>

#include "service/states/record/record_internals.hpp"

namespace corvane {

// Restores the tracked hooks' values from the snapshot and the generations after it, records
// the drops of values past a hook's switches, then starts this run's generation. Empty, or the
// failure, naming the file.
std::string restoreRecord(state_record& record);

}  // namespace corvane
