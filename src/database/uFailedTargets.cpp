#include "database/uFailedTargets.hpp"

#include "core/uPasswordHash.hpp"
#include "database/uStatementCancel.hpp"

namespace {
// A flood of distinct targets cannot grow the table past this.
constexpr size_t kMaxRemembered = 4096;
}  // namespace

TFailedTargets::TFailedTargets(TTick tick, std::chrono::milliseconds memory)
    : FTick(std::move(tick)), FMemory(memory) {}

std::string TFailedTargets::Key(
    std::string_view host, int port, std::string_view database, std::string_view user, std::string_view password
) {
    std::string key;
    for (const std::string_view part : {host, database, user}) {
        key.append(part);
        key.push_back('\0');
    }
    key += std::to_string(port);
    key.push_back('\0');
    key += Sha256Digest(password);
    return key;
}

void TFailedTargets::ThrowIfRecent(const std::string& key) const {
    std::exception_ptr failure;
    {
        const std::lock_guard lock(FLock);
        const auto it = FFailures.find(key);
        if (it == FFailures.end() || FTick() - it->second.At >= static_cast<uint64_t>(FMemory.count())) return;
        failure = it->second.Error;
    }
    std::rethrow_exception(failure);
}

void TFailedTargets::Remember(const std::string& key, std::exception_ptr failure) {
    // A failure of a request whose client went away may be its own cancel: it says nothing of the target.
    if (TRequestCancel::CurrentCancelled()) return;
    const uint64_t now = FTick();
    const std::lock_guard lock(FLock);
    std::erase_if(FFailures, [&](const auto& entry) {
        return now - entry.second.At >= static_cast<uint64_t>(FMemory.count());
    });
    if (FFailures.size() >= kMaxRemembered) FFailures.clear();
    FFailures[key] = TFailure{now, std::move(failure)};
}
