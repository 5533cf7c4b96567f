#pragma once

#include <cstdint>

#include "commands/uCommandBase.hpp"

// A page that starts at or past the last row is answered empty without its statement, which would read and order
// every row up to its offset first.
inline bool PageStartsPastEnd(int64_t offset, int64_t total) {
    return offset > 0 && offset >= total;
}

// The rows of `select` (a listing's statement without ORDER BY or its page), bound with its own parameters only: for
// a listing that pages its own statement and has no count of its own.
int64_t CountRows(TCommandBase& cmd, const TSql& select, const TSqlParams& params);
