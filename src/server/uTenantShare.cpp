#include "server/uTenantShare.hpp"

#include <algorithm>
#include <utility>

TTenantBusy::TTenantBusy()
    : std::runtime_error("Servidor ocupado com outras requisições desta base: tente novamente em alguns segundos") {}

void TTenantShare::FitRequestThreads(size_t requestThreads) {
    const std::lock_guard lock(FLock);
    if (requestThreads == 0) {
        FTotal = FPerTenant = FPerSession = FReserved = 0;
        return;
    }
    FTotal = std::max<size_t>(requestThreads * 3 / 4, 1);
    FPerTenant = std::max<size_t>(FTotal / 2, 1);
    FPerSession = std::max<size_t>(FPerTenant / 2, 1);
    FReserved = FTotal / 4;
}

size_t TTenantShare::Total() const {
    const std::lock_guard lock(FLock);
    return FTotal;
}

size_t TTenantShare::PerTenant() const {
    const std::lock_guard lock(FLock);
    return FPerTenant;
}

size_t TTenantShare::PerSession() const {
    const std::lock_guard lock(FLock);
    return FPerSession;
}

size_t TTenantShare::Reserved() const {
    const std::lock_guard lock(FLock);
    return FReserved;
}

size_t TTenantShare::Inside() const {
    const std::lock_guard lock(FLock);
    return FInside;
}

namespace {
// Drops a count that reached zero, so names of tenants and sessions gone leave nothing behind.
void GiveBackTenantShareCount(std::map<std::string, size_t>& counts, const std::string& key) {
    const auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}
}  // namespace

TTenantShare::TSlot::TSlot(TTenantShare& share, std::string tenant, std::string session, TKind kind)
    : FShare(share),
      FTenant(std::move(tenant)),
      FSession(kind == TKind::skCommand ? std::move(session) : ""),
      FKind(kind) {
    const std::lock_guard lock(share.FLock);
    std::map<std::string, size_t>& byTenant = FKind == TKind::skCommand ? share.FByTenant : share.FLoginsByTenant;
    const auto tenantIt = byTenant.find(FTenant);
    const size_t mine = tenantIt == byTenant.end() ? 0 : tenantIt->second;
    if (share.FTotal > 0) {
        // A tenant's logins may take as many threads as all commands: never every one.
        bool refused = mine >= (FKind == TKind::skCommand ? share.FPerTenant : share.FTotal);
        if (FKind == TKind::skCommand) {
            // The reserved places go only to a tenant with none inside: a few busy tenants never leave another none.
            const size_t open = mine == 0 ? share.FTotal : share.FTotal - share.FReserved;
            refused = refused || share.FInside >= open;
            if (!FSession.empty()) {
                const auto sessionIt = share.FBySession.find(FSession);
                refused = refused || (sessionIt != share.FBySession.end() && sessionIt->second >= share.FPerSession);
            }
        }
        if (refused) throw TTenantBusy();
    }
    ++byTenant[FTenant];
    if (FKind == TKind::skCommand) ++share.FInside;
    if (!FSession.empty()) ++share.FBySession[FSession];
}

TTenantShare::TSlot::~TSlot() {
    const std::lock_guard lock(FShare.FLock);
    if (FKind == TKind::skCommand) --FShare.FInside;
    GiveBackTenantShareCount(FKind == TKind::skCommand ? FShare.FByTenant : FShare.FLoginsByTenant, FTenant);
    if (!FSession.empty()) GiveBackTenantShareCount(FShare.FBySession, FSession);
}

TTenantShare& TenantShare() {
    static TTenantShare share;
    return share;
}
