#pragma once

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/uTenantPlaces.hpp"

// A command refused before it ran because its tenant holds its whole share of the request threads already.
struct TTenantBusy : std::runtime_error {
    TTenantBusy();
};

// Bounds how many request threads the commands of logged-in sessions hold at once, in all and per tenant, so
// one tenant's requests stuck on a lock or a slow statement hold only a share of the threads: the rest stay for
// other tenants, logins, pings and lines of connections not logged in. Within its tenant's share one session holds
// at most half of it, so one user's waiters leave the tenant's other users served. A tenant's logins (no session
// yet: the tenant is the database they name) are counted apart, at most as many as all commands: a quarter of the
// threads always stays for other tenants and pings, and logins nobody can prove never take a place of the tenant's
// sessions. A request past a bound is refused at once (TTenantBusy), never queued holding its thread. Unbounded
// until the server fits it to its threads.
class TTenantShare {
public:
    TTenantShare() = default;
    // Three quarters of the request threads in all, half of that for one tenant, and the last quarter of that
    // only for a tenant with none inside; half a tenant's share for one session. 0 lifts the bounds.
    void FitRequestThreads(size_t requestThreads);
    size_t Total() const;
    size_t PerTenant() const;
    size_t PerSession() const;
    // Places only a tenant with none inside may take.
    size_t Reserved() const;
    // Commands inside (logins are apart).
    size_t Inside() const;

    enum class TKind { skCommand, skLogin };

    // One place for `tenant`, held while it lives: a command of `session` (its token; blank: no session's own
    // bound), or a login, which has no session yet.
    class TSlot {
    public:
        TSlot(TTenantShare& share, std::string tenant, std::string session = {}, TKind kind = TKind::skCommand);
        ~TSlot();
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;

    private:
        TTenantShare& FShare;
        std::string FTenant;
        std::string FSession;
        TKind FKind;
    };

private:
    mutable std::mutex FLock;  // guards the three counts below, decided together
    TTenantPlaces FCommands;   // by tenant; not fitted: no bound
    TTenantPlaces FSessions;   // commands by session token
    TTenantPlaces FLogins;     // by tenant
};

TTenantShare& TenantShare();
