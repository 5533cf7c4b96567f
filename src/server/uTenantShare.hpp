#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

// A command refused before it ran because its tenant holds its whole share of the request threads already.
struct TTenantBusy : std::runtime_error {
    TTenantBusy();
};

// Bounds how many request threads the commands of logged-in sessions hold at once, in all and per tenant, so
// one tenant's requests stuck on a lock or a slow statement hold only a share of the threads: the rest stay for
// other tenants, logins, pings and lines of connections not logged in. A command past a bound is refused at once
// (TTenantBusy), never queued holding its thread. Unbounded until the server fits it to its threads.
class TTenantShare {
public:
    TTenantShare() = default;
    // Three quarters of the request threads in all, half of that for one tenant, and the last quarter of that
    // only for a tenant with none inside. 0 lifts the bounds.
    void FitRequestThreads(size_t requestThreads);
    size_t Total() const;
    size_t PerTenant() const;
    // Places only a tenant with none inside may take.
    size_t Reserved() const;
    size_t Inside() const;

    // One place for `tenant`, held while it lives.
    class TSlot {
    public:
        TSlot(TTenantShare& share, std::string tenant);
        ~TSlot();
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;

    private:
        TTenantShare& FShare;
        std::string FTenant;
    };

private:
    mutable std::mutex FLock;
    size_t FTotal = 0;  // 0: not fitted, no bound
    size_t FPerTenant = 0;
    size_t FReserved = 0;
    size_t FInside = 0;
    std::map<std::string, size_t> FByTenant;
};

TTenantShare& TenantShare();
