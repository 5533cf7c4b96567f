#pragma once

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/uTenantPlaces.hpp"

// A call refused before anything was sent because too many request threads wait on outside services already.
struct TPeerBusy : std::runtime_error {
    TPeerBusy();
};

// Bounds how many request threads sit inside outgoing HTTP calls at once, in all and per tenant, so a slow or
// silent peer can hold only a share of the threads and never the ones other requests and tenants need. The last
// Reserve() places go only to a tenant with no call inside: a few busy tenants together never take every place
// from another. A call past a bound is refused at once (TPeerBusy), never queued holding its thread.
class TPeerGate {
public:
    TPeerGate(size_t total, size_t perTenant, size_t reserve);
    // A quarter of the request threads in all, half of that for one tenant, a quarter of it kept for newcomers.
    void FitRequestThreads(size_t requestThreads);
    size_t Total() const;
    size_t PerTenant() const;
    size_t Reserve() const;

    // One place in the gate for the current thread's tenant, held while it lives.
    class TSlot {
    public:
        explicit TSlot(TPeerGate& gate);
        ~TSlot();
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;

    private:
        TPeerGate& FGate;
        std::string FTenant;
    };

private:
    mutable std::mutex FLock;  // guards FPlaces
    TTenantPlaces FPlaces;
};

TPeerGate& PeerGate();

// Names the tenant the current thread's request serves while it lives (outgoing calls count against it). The
// name is the tenant's database as the pool reaches it, never a host as a client spelt it.
class TPeerCaller {
public:
    explicit TPeerCaller(std::string tenant);
    ~TPeerCaller();
    TPeerCaller(const TPeerCaller&) = delete;
    TPeerCaller& operator=(const TPeerCaller&) = delete;

private:
    std::string FSaved;
};

// Whether the current thread's request has sent something to an outside peer (an HTTP call went out, the mail program
// ran): what it writes afterwards records what the peer may have done, and must not be given up on a busy row.
// A request forgets it as it begins and ends.
bool PeerReachedOnThisThread();
void MarkPeerReached();
void ForgetPeerReached();
