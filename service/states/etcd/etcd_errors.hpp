// Why the etcd store refused a change or a read.
#pragma once

#include <system_error>

namespace corvane {

enum class etcd_errc {
    unavailable = 1,  // no quorum answered in time: nothing is known to have been committed
    space_exceeded,   // etcd's database reached its space quota and refuses every write
    refused,          // etcd refused the request for what it asked
};

const std::error_category& etcdCategory();

inline std::error_code make_error_code(etcd_errc code) {
    return {static_cast<int>(code), etcdCategory()};
}

}  // namespace corvane

template <>
struct std::is_error_code_enum<corvane::etcd_errc> : std::true_type {};
