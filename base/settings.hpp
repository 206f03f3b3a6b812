// The settings store: keys bound to environment variables, with built-in defaults.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace corvane::settings {

// A default is either a text or a boolean.
using default_value = std::variant<std::string, bool>;

// Binds a key (compared without regard to case) to an environment variable name (verbatim).
void bindEnv(std::string_view key, std::string_view variable);

// Registers the value a key falls back to when its variable is absent or empty.
void setDefault(std::string_view key, default_value value);

// The key's value as text; a boolean default reads as "true" or "false".
std::string getString(std::string_view key);

// The key's value as a boolean, converted by parseBool when it is a text.
bool getBool(std::string_view key);

// "1", "t", "T", "TRUE", "true", "True" are true; every other text is false.
bool parseBool(std::string_view text);

// Forgets every binding and default; for tests only.
void resetForTesting();

}  // namespace corvane::settings
