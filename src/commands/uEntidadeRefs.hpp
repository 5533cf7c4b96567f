#pragma once

#include <cstdint>
#include <string_view>

#include "commands/uCompanyRefs.hpp"

class TCommandBase;

// A record named by an entity name and its id (an agenda event's origin, an approval's subject): when the name is
// one of a declared register ("os", "pedido", "financeiro" or "previsao", "cliente", "fornecedor", "produto",
// "compras", "cotacao", "cte", "mdfe", "nfse", "nfe"), the id must pass TCommandBase::RequireReachable for it; any
// other name is the client's free text.
void RequireReachableEntity(TCommandBase& command, std::string_view entidade, int64_t id);
// Whether the name is one of those declared registers (compared trimmed and in lower case).
bool IsDeclaredEntity(std::string_view entidade);

// A register numbered per company (price tables): a row names the one of its own company by the code alone, so the
// code must name a row of `codemp`, the written row's company; else as TCommandBase::RequireReachable (0 names
// none). The row is held FOR KEY SHARE until the caller's write commits: a delete of it waits for the write and
// counts it, or the write finds it gone.
void RequireOwnCompanyRef(TCommandBase& command, TCompanyRef ref, int64_t id, int codemp);
