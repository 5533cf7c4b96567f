#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "commands/uCommandBase.hpp"

// One table whose rows name a register row: Condicao filters them by the statement's parameters (":cod").
// Chave: a foreign key guards the column, so the row's own lock (or the key) holds a new reference back; without
// one the table is locked in SHARE mode until the delete commits, which waits for a writer in flight and holds
// back the next one.
struct TUsoRegistro {
    std::string_view Tabela;
    std::string_view Condicao;
    std::string_view Rotulo;  // "documento(s) de estoque": follows the count in the refusal
    bool Chave = false;
};

struct TUsoEncontrado {
    int64_t Linhas = 0;
    std::string_view Rotulo;
};

// The in-use check of a delete, in the delete's transaction: locks the unkeyed tables, then the row itself
// (Travar: SELECT ... FOR UPDATE, binding the same parameters; no row: std::nullopt and Existe false), then counts
// each table in order and answers the first that names the row. The caller deletes in the same transaction.
struct TVerificacaoUso {
    bool Existe = false;
    std::optional<TUsoEncontrado> Uso;
};
TVerificacaoUso VerificarUso(
    TTransaction& tx, const TSql& travar, std::span<const TUsoRegistro> usos, const TSqlParams& args
);

// The same counts for a register engine's delete guard, on the command's open transaction (the engine holds the
// row's lock already).
std::optional<TUsoEncontrado> ContarUsos(TCommandBase& cmd, std::span<const TUsoRegistro> usos, const TSqlParams& args);
