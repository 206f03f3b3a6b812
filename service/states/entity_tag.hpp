// The entity tag of a hook's answer, and the If-None-Match check against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

// A strong entity tag, quotes included: its store's mark and a hook's version, as in
// "6f1c09a2d4b3e871-2a". The version changes with every change of the hook's states, and the
// mark of the memory store and the record (this process's start mark) with every start of the
// process, so a tag never names two different answers.
struct entity_tag {
    std::array<char, 40> bytes{};
    std::size_t size = 0;
    std::string_view text() const { return {bytes.data(), size}; }
};

// The tag of the answer a hook gives at this version of its states, with the process's start
// mark.
entity_tag makeEntityTag(std::uint64_t version);
// The same with a store's mark: at most the first 16 characters of it, which must be visible
// ASCII other than '"'.
entity_tag makeEntityTag(std::string_view mark, std::uint64_t version);

// The random start mark, 16 hexadecimal digits, drawn once per process.
std::string_view processStartMark();

// Whether an If-None-Match field value (several fields joined with ",") names the tag: "*", or
// a listed tag equal to it by the weak comparison (a "W/" prefix on either side is ignored).
// An empty or unreadable value names nothing.
bool noneMatchNames(std::string_view fieldValue, std::string_view tag);

}  // namespace corvane
