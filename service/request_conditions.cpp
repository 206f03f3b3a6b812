// Joins repeated list fields so their readers see one value.
#include "service/request_conditions.hpp"

namespace corvane {

// Copies only when the name occurs more than once: a lone value is returned as a view into fields,
// a joined one as a view into storage, so the result lasts no longer than either.
std::string_view joinedField(const request_fields& fields, boost::beast::http::field name,
                             std::string& storage) {
    const auto range = fields.equal_range(name);
    if (range.first == range.second) return {};
    auto next = range.first;
    if (++next == range.second) {
        const auto value = range.first->value();
        return {value.data(), value.size()};
    }
    storage.clear();
    for (auto field = range.first; field != range.second; ++field) {
        // Tests the text, not the position: "" then "a" gives "a", without a leading separator.
        if (!storage.empty()) storage.append(", ");
        storage.append(field->value().data(), field->value().size());
    }
    return storage;
}

}  // namespace corvane
