// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#include "service/hooks/webhook_read.hpp"

#include <utility>

namespace corvane {

void webhookRead(switch_bank& bank, std::string_view hookName, answer_value& answer) {
    std::string& body = startAnswer(answer, {200, plainTextType, false, {}});
    bank_read got = bank.read(body);
    if (got.recordError) {
        refuseUnrecordedChange(hookName, got.recordError, answer);
        return;
    }
    answer.sharedBody = std::move(got.shared);
    answer.take = std::move(got.take);
    answer.read = true;
    answer.hookName = hookName;
}

}  // namespace corvane
