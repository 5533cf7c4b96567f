#pragma once

#include <cstddef>
#include <map>
#include <string>

// Places that tenants share: at most Total() inside in all, PerTenant() for one tenant, and the last Reserve() only
// for a tenant with none inside, so a few busy tenants together never take every place from another. The request
// share and the peer gate count with it. It holds no lock: its owner guards it with its own, beside whatever else
// it decides under that lock.
class TTenantPlaces {
public:
    // total 0: no bound at all.
    void Fit(size_t total, size_t perTenant, size_t reserve);
    size_t Total() const { return FTotal; }
    size_t PerTenant() const { return FPerTenant; }
    size_t Reserve() const { return FReserve; }
    size_t Inside() const { return FInside; }

    // Whether `tenant` may take one more place now.
    bool Open(const std::string& tenant) const;
    void Take(const std::string& tenant);
    // A count that reaches zero is dropped: names of tenants gone leave nothing behind.
    void GiveBack(const std::string& tenant);

private:
    size_t FTotal = 0;
    size_t FPerTenant = 0;
    size_t FReserve = 0;
    size_t FInside = 0;
    std::map<std::string, size_t> FByTenant;
};
