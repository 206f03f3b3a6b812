// The memory store: no queue and no ticket; the bank makes each change as it submits it.
#include "service/states/memory_store.hpp"

#include "service/states/entity_tag.hpp"

namespace corvane {

namespace {

class memory_store final : public state_store {
public:
    void restore(switch_bank&) override {}
    std::string_view tagMark() const override { return processStartMark(); }
    void prepare(std::string_view, std::span<const std::optional<std::int64_t>>,
                 prepared_store&) override {}
    std::error_code submit(switch_bank&, const state_change&, store_ticket& ticket) override {
        ticket = {};
        return {};
    }
    bool holdsReads() const override { return false; }
    std::error_code admitRead(switch_bank&, store_ticket& ticket) override {
        ticket = {};
        return {};
    }
    // Never asked: it hands out no ticket.
    std::optional<std::error_code> outcome(store_ticket) override { return std::error_code{}; }
    void whenDecided(store_ticket, const boost::asio::any_io_executor&,
                     std::function<void(std::error_code)> resume) override {
        resume({});
    }
    std::error_code decideHere(store_ticket) override { return {}; }
};

}  // namespace

state_store& memoryStore() {
    static memory_store store;
    return store;
}

}  // namespace corvane
