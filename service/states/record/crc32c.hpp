// CRC-32C (Castagnoli), the checksum of the state record's entries: with the processor's crc32
// instruction where it has one, else from tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// CRC-32C of the bytes, continued from `crc` so that pieces can be checked in turn.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// The two ways crc32c computes, for tests to hold them to the same results: from tables, and
// with the instruction, which only a processor that crc32cHasInstruction() finds may run.
std::uint32_t crc32cFromTables(std::string_view bytes, std::uint32_t crc = 0);
bool crc32cHasInstruction();
std::uint32_t crc32cWithInstruction(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace corvane
