// The etcd store behind the bank's seam: every hook's states in an etcd cluster, shared by every
// instance started with the same definitions and the same cluster.
#pragma once

#include <memory>
#include <span>

#include "service/states/etcd/etcd_settings.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

class etcd_store;

// The open store; it must outlive every request (closed after the server stopped).
struct etcd_store_handle {
    std::unique_ptr<etcd_store> store;
    etcd_store_handle();
    etcd_store_handle(etcd_store_handle&&) noexcept;
    etcd_store_handle& operator=(etcd_store_handle&&) noexcept;
    ~etcd_store_handle();
    // Whether etcd answered lately (for /healthz).
    bool healthy() const;
};

// Refuses (a fatal start-up line) a hook too large for one etcd request; otherwise logs that it
// waits for etcd, reads every hook from it (as long as that takes), and has the banks keep their
// states there from now on.
etcd_store_handle openEtcdStates(etcd_settings settings,
                                 std::span<const std::shared_ptr<switch_bank>> banks);

}  // namespace corvane
