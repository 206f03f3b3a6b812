// Why a store that keeps the states elsewhere (etcd) refused a change or a read. These refusals
// pass: they are answered 503 with Retry-After, and the store logs their episodes itself.
#pragma once

#include <system_error>

namespace corvane {

enum class store_errc {
    unavailable = 1,  // etcd did not answer in time: nothing is known to have been committed
    space_exceeded,   // etcd's database reached its space quota and refuses every write
    refused,          // etcd refused the request for what it asked
};

const std::error_category& storeCategory();

inline std::error_code make_error_code(store_errc code) {
    return {static_cast<int>(code), storeCategory()};
}

inline bool storeRefusesForNow(std::error_code error) {
    return error.category() == storeCategory();
}

}  // namespace corvane

template <>
struct std::is_error_code_enum<corvane::store_errc> : std::true_type {};
