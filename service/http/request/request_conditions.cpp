// Joins repeated list fields so their readers see one value.
#include "service/http/request/request_conditions.hpp"

namespace corvane {

std::string_view joinedField(const request_fields& fields, boost::beast::http::field name,
                             std::string& storage) {
    // A plain walk over the few fields of a request, comparing their known names as numbers,
    // costs less than the two ordered searches of equal_range with their text comparisons.
    std::string_view first;
    bool found = false, joined = false;
    for (const auto& field : fields) {
        if (field.name() != name) continue;
        const std::string_view value(field.value().data(), field.value().size());
        if (!found) {
            first = value;
            found = true;
            continue;
        }
        if (!joined) {
            storage.assign(first);
            joined = true;
        }
        storage.append(", ");
        storage.append(value);
    }
    return joined ? std::string_view(storage) : first;
}

}  // namespace corvane
