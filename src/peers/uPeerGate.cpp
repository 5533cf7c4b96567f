#include "peers/uPeerGate.hpp"

#include <algorithm>
#include <utility>

namespace {
thread_local std::string GPeerGateTenant;
}  // namespace

TPeerBusy::TPeerBusy() : std::runtime_error("Serviço externo ocupado: tente novamente em alguns segundos") {}

TPeerGate::TPeerGate(size_t total, size_t perTenant, size_t reserve)
    : FTotal(std::max<size_t>(total, 1)),
      FPerTenant(std::clamp<size_t>(perTenant, 1, FTotal)),
      FReserve(std::min(reserve, FTotal - 1)) {}

void TPeerGate::FitRequestThreads(size_t requestThreads) {
    const size_t total = std::max<size_t>(requestThreads / 4, 1);
    const std::lock_guard lock(FLock);
    FTotal = total;
    FPerTenant = std::max<size_t>(total / 2, 1);
    FReserve = std::min(std::max<size_t>(total / 4, 1), total - 1);
}

size_t TPeerGate::Total() const {
    const std::lock_guard lock(FLock);
    return FTotal;
}

size_t TPeerGate::PerTenant() const {
    const std::lock_guard lock(FLock);
    return FPerTenant;
}

size_t TPeerGate::Reserve() const {
    const std::lock_guard lock(FLock);
    return FReserve;
}

TPeerGate::TSlot::TSlot(TPeerGate& gate) : FGate(gate), FTenant(GPeerGateTenant) {
    const std::lock_guard lock(gate.FLock);
    size_t& mine = gate.FByTenant[FTenant];
    // A tenant already inside stops where only the reserve is left; its first call may take a reserved place.
    const size_t left = gate.FTotal - std::min(gate.FInside, gate.FTotal);
    if (left == 0 || mine >= gate.FPerTenant || (mine > 0 && left <= gate.FReserve)) {
        if (mine == 0) gate.FByTenant.erase(FTenant);
        throw TPeerBusy();
    }
    ++mine;
    ++gate.FInside;
}

TPeerGate::TSlot::~TSlot() {
    const std::lock_guard lock(FGate.FLock);
    --FGate.FInside;
    const auto it = FGate.FByTenant.find(FTenant);
    if (it != FGate.FByTenant.end() && --it->second == 0) FGate.FByTenant.erase(it);
}

TPeerGate& PeerGate() {
    static TPeerGate gate(8, 4, 2);  // 32 request threads until the server fits it
    return gate;
}

TPeerCaller::TPeerCaller(std::string tenant) : FSaved(std::exchange(GPeerGateTenant, std::move(tenant))) {}

TPeerCaller::~TPeerCaller() {
    GPeerGateTenant = std::move(FSaved);
}
