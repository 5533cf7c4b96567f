/*
 * Admits or refuses requests by counting the places that tenants and sessions hold. A slot's
 * constructor checks the bounds and takes its places, throwing TTenantBusy when one is full, and
 * its destructor gives them back. The counts share one lock and stay unbounded until
 * FitRequestThreads sizes them.
 */
#include "server/uTenantShare.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace {
// Sessions and logins are bounded one by one, never in a whole of their own.
constexpr size_t kNoTenantShareWhole = std::numeric_limits<size_t>::max();
}  // namespace

TTenantBusy::TTenantBusy()
    : std::runtime_error("Servidor ocupado com outras requisições desta base: tente novamente em alguns segundos") {}

void TTenantShare::FitRequestThreads(size_t requestThreads) {
    const std::lock_guard lock(FLock);
    if (requestThreads == 0) {
        FCommands.Fit(0, 0, 0);
        FSessions.Fit(0, 0, 0);
        FLogins.Fit(0, 0, 0);
        return;
    }
    // With 16 threads: 12 places in all, 6 per tenant, 3 of the 12 reserved, 3 per session and 12
    // for one tenant's logins. With 1 thread the floors give 1 place and the reserve rounds down
    // to 0.
    const size_t total = std::max<size_t>(requestThreads * 3 / 4, 1);
    const size_t perTenant = std::max<size_t>(total / 2, 1);
    FCommands.Fit(total, perTenant, total / 4);
    FSessions.Fit(kNoTenantShareWhole, std::max<size_t>(perTenant / 2, 1), 0);
    // A tenant's logins may take as many threads as all commands: never every one.
    FLogins.Fit(kNoTenantShareWhole, total, 0);
}

size_t TTenantShare::Total() const {
    const std::lock_guard lock(FLock);
    return FCommands.Total();
}

size_t TTenantShare::PerTenant() const {
    const std::lock_guard lock(FLock);
    return FCommands.PerTenant();
}

size_t TTenantShare::PerSession() const {
    const std::lock_guard lock(FLock);
    return FSessions.PerTenant();
}

size_t TTenantShare::Reserved() const {
    const std::lock_guard lock(FLock);
    return FCommands.Reserve();
}

size_t TTenantShare::Inside() const {
    const std::lock_guard lock(FLock);
    return FCommands.Inside();
}

// FSession is chosen by the argument kind because FKind, declared after it, is not set yet at that
// point.
TTenantShare::TSlot::TSlot(TTenantShare& share, std::string tenant, std::string session, TKind kind)
    : FShare(share),
      FTenant(std::move(tenant)),
      FSession(kind == TKind::skCommand ? std::move(session) : ""),
      FKind(kind) {
    const std::lock_guard lock(share.FLock);
    if (FKind == TKind::skLogin) {
        if (!share.FLogins.Open(FTenant)) throw TTenantBusy();
        share.FLogins.Take(FTenant);
        return;
    }
    // Both bounds are checked before either count changes, so a refusal has nothing to give back:
    // the destructor does not run when the constructor throws.
    if (!share.FCommands.Open(FTenant) || (!FSession.empty() && !share.FSessions.Open(FSession))) throw TTenantBusy();
    share.FCommands.Take(FTenant);
    if (!FSession.empty()) share.FSessions.Take(FSession);
}

TTenantShare::TSlot::~TSlot() {
    const std::lock_guard lock(FShare.FLock);
    if (FKind == TKind::skLogin) {
        FShare.FLogins.GiveBack(FTenant);
        return;
    }
    FShare.FCommands.GiveBack(FTenant);
    if (!FSession.empty()) FShare.FSessions.GiveBack(FSession);
}

TTenantShare& TenantShare() {
    static TTenantShare share;
    return share;
}
