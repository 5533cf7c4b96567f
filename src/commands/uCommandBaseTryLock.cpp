/*
 * Takes a transaction-scoped advisory lock without waiting, on a connection separate from the
 * command's own, and returns an object that holds the lock for as long as it lives.
 */
#include <memory>
#include <string>

#include "commands/uCommandBaseDetail.hpp"

TRunnerLock::TRunnerLock(std::unique_ptr<TConnectionLease> lease) : FLease(std::move(lease)) {}

// The lease's release rolls the open transaction back, and with it the lock.
TRunnerLock::~TRunnerLock() = default;

std::unique_ptr<TRunnerLock> TCommandBase::TryRunnerLock(TAdvisoryKey key) {
    auto lease = std::make_unique<TConnectionLease>(GetConnection());
    if (!*lease) Refuse("Conexão não disponível");
    TPgConnection& conn = lease->Conn();
    conn.Exec("BEGIN");
    const TPgResultSet lock = conn.Exec(
        "SELECT pg_try_advisory_xact_lock(hashtext($1), $2)",
        {TPgParam{std::string(key.Table), pgoid::kText}, TPgParam{std::to_string(key.Key), pgoid::kInt4}}
    );
    // Returning null drops the lease, which also ends the transaction opened above.
    if (lock.Rows() != 1 || lock.Value(0, 0) != "t") return nullptr;
    return std::make_unique<TRunnerLock>(std::move(lease));
}
