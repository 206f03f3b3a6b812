// The messages of the refusals of a store that keeps the states elsewhere.
#include "service/states/store_errors.hpp"

#include <string>

namespace corvane {

namespace {

// Turns the number an error_code carries back into text, only when a caller asks for its message.
struct etcd_category final : std::error_category {
    const char* name() const noexcept override { return "etcd"; }
    std::string message(int code) const override {
        switch (static_cast<store_errc>(code)) {
            case store_errc::unavailable:
                return "etcd did not commit in time (no quorum reachable)";
            case store_errc::space_exceeded:
                return "etcd's database space is exceeded; it refuses every write until it is "
                       "compacted, defragmented and its alarm disarmed";
            case store_errc::refused:
                return "etcd refused the request";
        }
        // Reached by a number that names no store_errc, such as 0, since the enum starts at 1.
        return "etcd error";
    }
};

}  // namespace

const std::error_category& storeCategory() {
    // Categories compare by address, so storeRefusesForNow works only while every call returns
    // this one object; it is built on first use, even from several threads.
    static const etcd_category category;
    return category;
}

}  // namespace corvane
