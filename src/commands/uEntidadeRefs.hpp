#pragma once

#include <cstdint>
#include <string_view>

class TCommandBase;

// A record named by an entity name and its id (an agenda event's origin, an approval's subject): when the name is
// one of a declared register ("os", "pedido", "financeiro" or "previsao", "cliente", "fornecedor", "produto",
// "compras", "cotacao", "cte", "mdfe", "nfse", "nfe"), the id must pass TCommandBase::RequireReachable for it; any
// other name is the client's free text.
void RequireReachableEntity(TCommandBase& command, std::string_view entidade, int64_t id);
// Whether the name is one of those declared registers (compared trimmed and in lower case).
bool IsDeclaredEntity(std::string_view entidade);
