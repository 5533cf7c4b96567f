#include "commands/uCommandBase.hpp"

namespace {
constexpr TSql kSqlTryLock{"advisory.try_xact_lock", R"sql(
SELECT pg_try_advisory_xact_lock(hashtext(:table), CAST(:key AS int))
)sql"};
}  // namespace

bool TCommandBase::TryInTransaction(TAdvisoryKey key, const std::function<void(TTransaction&)>& body) {
    return InTransaction([&](TTransaction& tx) {
        if (!tx.Scalar<bool>(kSqlTryLock, {{"table", key.Table}, {"key", key.Key}})) return false;
        body(tx);
        return true;
    });
}
