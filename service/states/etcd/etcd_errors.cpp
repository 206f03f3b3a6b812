// The messages of the etcd store's errors.
#include "service/states/etcd/etcd_errors.hpp"

#include <string>

namespace corvane {

namespace {

// Gives the etcd_errc codes their messages through a std::error_category. Error codes are equal
// only if they share the same category object, so etcdCategory returns one static instance, built
// at its first call.
struct etcd_category final : std::error_category {
    const char* name() const noexcept override { return "etcd"; }
    std::string message(int code) const override {
        switch (static_cast<etcd_errc>(code)) {
            case etcd_errc::unavailable:
                return "etcd did not commit in time (no quorum reachable)";
            case etcd_errc::space_exceeded:
                return "etcd's database space is exceeded; it refuses every write until it is "
                       "compacted, defragmented and its alarm disarmed";
            case etcd_errc::refused:
                return "etcd refused the request";
        }
        // Reached by a number outside the enum, 0 included.
        return "etcd error";
    }
};

}  // namespace

const std::error_category& etcdCategory() {
    static const etcd_category category;
    return category;
}

}  // namespace corvane
