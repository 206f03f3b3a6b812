// One hook's definition, as the definitions file gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// One hook of the definitions file. Its states live in the service's switch bank, made from it.
struct webhook {
    std::string Name;
    std::string Path;
    std::string SecretKey;
    // Reads like SecretKey but takes nothing and writes nothing; empty: no such key.
    std::string PeekKey;
    std::int64_t NumSwitches = 0;
    std::vector<std::int64_t> MomentarySwitches;
    // What the file gave under `switchstates`, shown by the debug dump; cleared once loaded,
    // since every bank starts at 0.
    std::vector<std::int64_t> SwitchStates;
};

}  // namespace corvane
