/*
 * Counts the outgoing calls in progress and keeps two facts for each thread: the tenant it serves
 * and whether it has reached a peer. TPeerCaller must name the tenant before a TSlot is taken,
 * because the slot reads the name once, when built.
 */
#include "peers/uPeerGate.hpp"

#include <algorithm>
#include <utility>

namespace {
thread_local std::string GPeerGateTenant;
}  // namespace

TPeerBusy::TPeerBusy() : std::runtime_error("Serviço externo ocupado: tente novamente em alguns segundos") {}

TPeerGate::TPeerGate(size_t total, size_t perTenant, size_t reserve) {
    total = std::max<size_t>(total, 1);
    // At least one place always stays outside the reserve: (1, 5, 3) becomes 1 in all, 1 per
    // tenant, 0 reserved.
    FPlaces.Fit(total, std::clamp<size_t>(perTenant, 1, total), std::min(reserve, total - 1));
}

void TPeerGate::FitRequestThreads(size_t requestThreads) {
    // 32 threads give 8 places, 4 per tenant and 2 reserved.
    const size_t total = std::max<size_t>(requestThreads / 4, 1);
    const std::lock_guard lock(FLock);
    FPlaces.Fit(total, std::max<size_t>(total / 2, 1), std::min(std::max<size_t>(total / 4, 1), total - 1));
}

size_t TPeerGate::Total() const {
    const std::lock_guard lock(FLock);
    return FPlaces.Total();
}

size_t TPeerGate::PerTenant() const {
    const std::lock_guard lock(FLock);
    return FPlaces.PerTenant();
}

size_t TPeerGate::Reserve() const {
    const std::lock_guard lock(FLock);
    return FPlaces.Reserve();
}

TPeerGate::TSlot::TSlot(TPeerGate& gate) : FGate(gate), FTenant(GPeerGateTenant) {
    const std::lock_guard lock(gate.FLock);
    // When this throws, the destructor does not run, so no untaken place is given back.
    if (!gate.FPlaces.Open(FTenant)) throw TPeerBusy();
    gate.FPlaces.Take(FTenant);
    MarkPeerReached();  // from here the call may go out
}

TPeerGate::TSlot::~TSlot() {
    const std::lock_guard lock(FGate.FLock);
    FGate.FPlaces.GiveBack(FTenant);
}

TPeerGate& PeerGate() {
    static TPeerGate gate(8, 4, 2);  // 32 request threads until the server fits it
    return gate;
}

// The earlier name is saved and later restored, so callers can nest.
TPeerCaller::TPeerCaller(std::string tenant) : FSaved(std::exchange(GPeerGateTenant, std::move(tenant))) {}

TPeerCaller::~TPeerCaller() {
    GPeerGateTenant = std::move(FSaved);
}

namespace {
thread_local bool tPeerReached = false;
}  // namespace

bool PeerReachedOnThisThread() {
    return tPeerReached;
}

void MarkPeerReached() {
    tPeerReached = true;
}

void ForgetPeerReached() {
    tPeerReached = false;
}
