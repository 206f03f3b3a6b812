// The wait request with its applied preference spelt out.
#include "service/http/waiting/wait_request.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace corvane {

wait_request makeWaitRequest(std::shared_ptr<switch_bank> bank, std::uint64_t version,
                             std::uint64_t asked) {
    wait_request wait;
    wait.bank = std::move(bank);
    wait.version = version;
    wait.seconds = std::min(asked, longestWait);
    char* at = wait.applied.data();
    std::memcpy(at, "wait=", 5);
    at = std::to_chars(at + 5, wait.applied.data() + wait.applied.size(), wait.seconds).ptr;
    wait.appliedSize = static_cast<std::size_t>(at - wait.applied.data());
    return wait;
}

}  // namespace corvane
