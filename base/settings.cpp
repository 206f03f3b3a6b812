// The settings store. Filled by main before anything reads it, read-only afterwards.
#include "base/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

namespace corvane::settings {
namespace {

// Binding and default are set apart, in either order: bindEnv and setDefault each fill one field
// of the key's entry and leave the other as it was.
struct entry {
    std::optional<std::string> variable;
    std::optional<default_value> fallback;
};

std::string foldCase(std::string_view key) {
    std::string folded(key);
    // tolower is undefined for a negative char, so each byte is taken as unsigned char first.
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

// Ordered map with transparent lookup; keys are stored case-folded.
std::map<std::string, entry, std::less<>>& store() {
    // Built at the first call, so it is there for whichever function uses the store first.
    static std::map<std::string, entry, std::less<>> entries;
    return entries;
}

// Looks up without operator[], which would add an entry for an unknown key; reading a setting thus
// leaves the store unchanged.
const entry* find(std::string_view key) {
    auto it = store().find(foldCase(key));
    return it == store().end() ? nullptr : &it->second;
}

// The environment value when present and non-empty, else the default, else nothing.
std::optional<default_value> lookup(std::string_view key) {
    const entry* e = find(key);
    if (e == nullptr) return std::nullopt;
    if (e->variable) {
        const char* value = std::getenv(e->variable->c_str());
        if (value != nullptr && *value != '\0') return default_value(std::string(value));
    }
    // Still empty for a key that was bound but given no default; getString then gives an empty
    // text and getBool false.
    return e->fallback;
}

}  // namespace

void bindEnv(std::string_view key, std::string_view variable) {
    store()[foldCase(key)].variable = std::string(variable);
}

void setDefault(std::string_view key, default_value value) {
    store()[foldCase(key)].fallback = std::move(value);
}

std::string getString(std::string_view key) {
    auto value = lookup(key);
    if (!value) return {};
    // Only a default can hold a bool, since lookup returns environment values as text.
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag ? "true" : "false";
    return std::get<std::string>(std::move(*value));
}

bool getBool(std::string_view key) {
    const auto value = lookup(key);
    if (!value) return false;
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
    return parseBool(std::get<std::string>(*value));
}

bool parseBool(std::string_view text) {
    static constexpr std::string_view truths[] = {"1", "t", "T", "TRUE", "true", "True"};
    return std::find(std::begin(truths), std::end(truths), text) != std::end(truths);
}

void resetForTesting() {
    store().clear();
}

}  // namespace corvane::settings
