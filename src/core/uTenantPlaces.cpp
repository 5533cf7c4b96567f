#include "core/uTenantPlaces.hpp"

void TTenantPlaces::Fit(size_t total, size_t perTenant, size_t reserve) {
    FTotal = total;
    FPerTenant = perTenant;
    FReserve = reserve < total ? reserve : total;
}

bool TTenantPlaces::Open(const std::string& tenant) const {
    if (FTotal == 0) return true;
    const auto it = FByTenant.find(tenant);
    const size_t mine = it == FByTenant.end() ? 0 : it->second;
    // A tenant already inside stops where only the reserve is left; its first place may be a reserved one.
    const size_t open = mine == 0 ? FTotal : FTotal - FReserve;
    return mine < FPerTenant && FInside < open;
}

void TTenantPlaces::Take(const std::string& tenant) {
    ++FByTenant[tenant];
    ++FInside;
}

void TTenantPlaces::GiveBack(const std::string& tenant) {
    --FInside;
    const auto it = FByTenant.find(tenant);
    if (it != FByTenant.end() && --it->second == 0) FByTenant.erase(it);
}
