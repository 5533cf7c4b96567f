#include "server/uTenantShare.hpp"

#include <algorithm>
#include <utility>

TTenantBusy::TTenantBusy()
    : std::runtime_error("Servidor ocupado com outras requisições desta base: tente novamente em alguns segundos") {}

void TTenantShare::FitRequestThreads(size_t requestThreads) {
    const std::lock_guard lock(FLock);
    if (requestThreads == 0) {
        FTotal = FPerTenant = FReserved = 0;
        return;
    }
    FTotal = std::max<size_t>(requestThreads * 3 / 4, 1);
    FPerTenant = std::max<size_t>(FTotal / 2, 1);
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

size_t TTenantShare::Reserved() const {
    const std::lock_guard lock(FLock);
    return FReserved;
}

size_t TTenantShare::Inside() const {
    const std::lock_guard lock(FLock);
    return FInside;
}

TTenantShare::TSlot::TSlot(TTenantShare& share, std::string tenant) : FShare(share), FTenant(std::move(tenant)) {
    const std::lock_guard lock(share.FLock);
    size_t& mine = share.FByTenant[FTenant];
    if (share.FTotal > 0) {
        // The reserved places go only to a tenant with none inside: a few busy tenants never leave another none.
        const size_t open = mine == 0 ? share.FTotal : share.FTotal - share.FReserved;
        if (mine >= share.FPerTenant || share.FInside >= open) {
            if (mine == 0) share.FByTenant.erase(FTenant);
            throw TTenantBusy();
        }
    }
    ++mine;
    ++share.FInside;
}

TTenantShare::TSlot::~TSlot() {
    const std::lock_guard lock(FShare.FLock);
    --FShare.FInside;
    const auto it = FShare.FByTenant.find(FTenant);
    if (it != FShare.FByTenant.end() && --it->second == 0) FShare.FByTenant.erase(it);
}

TTenantShare& TenantShare() {
    static TTenantShare share;
    return share;
}
