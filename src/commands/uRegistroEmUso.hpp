#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// One table whose rows name a register row: Condicao filters them by the statement's parameters (":cod").
// Chave: the row's own lock holds a new reference back, because a foreign key guards the column or because every
// writer of the column holds the named row (FOR KEY SHARE, RequireReachable inside its transaction) until it
// commits: the delete's FOR UPDATE waits for such a writer and then counts its row, or the writer finds the row
// gone. Without it the table is locked in SHARE mode until the delete commits, which waits for a writer in flight
// and holds back every writer of the table meanwhile.
struct TUsoRegistro {
    std::string_view Tabela;
    std::string_view Condicao;
    std::string_view Rotulo;  // "documento(s) de estoque": follows the count in the refusal
    bool Chave = false;
    std::string_view Mensagem = {};  // the whole refusal, when it is not the register's pattern with a count
};

// A SQL literal as a template argument.
template <std::size_t N>
struct TLiteralSql {
    char Texto[N]{};
    consteval TLiteralSql(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) Texto[i] = s[i];
    }
    constexpr std::string_view Vista() const { return {Texto, N - 1}; }
};

// A condition on a reference kept as text, which its readers take for the whole number it spells: "04" and " 4 "
// name row 4 as "4" does, so a delete must count them too; any other text names no row.
template <TLiteralSql Coluna, TLiteralSql Parametro>
struct TReferenciaEmTexto {
private:
    static constexpr std::string_view kPartes[] = {
        "CASE WHEN ",
        Coluna.Vista(),
        " ~ '^\\s*[0-9]{1,9}\\s*$' THEN CAST(btrim(",
        Coluna.Vista(),
        ") AS integer) END = ",
        Parametro.Vista()};
    static constexpr std::size_t kTamanho = [] {
        std::size_t n = 0;
        for (const std::string_view p : kPartes) n += p.size();
        return n;
    }();
    static constexpr std::array<char, kTamanho> kTexto = [] {
        std::array<char, kTamanho> r{};
        std::size_t i = 0;
        for (const std::string_view p : kPartes)
            for (const char c : p) r[i++] = c;
        return r;
    }();

public:
    static constexpr std::string_view Condicao{kTexto.data(), kTexto.size()};
};

// A product category (a point-of-sale group is one) is named by products of any company, active or not: a freed
// code would show another company's category on them.
inline constexpr TUsoRegistro kUsoCategoriaProduto{"estoque.prdto", "codctaprd = :cod", "produto(s) vinculado(s)"};

// Rows that only describe the register row (its prices, its addresses): they go with it. Their tables are held
// until the delete commits, so a row written meanwhile is deleted too and the next writer waits. Chave: as for a
// use, every writer holds the register row until it commits, so the delete waits for it and then deletes its row
// too, and the table is not held.
struct TDependenteRegistro {
    std::string_view Tabela;
    std::string_view Condicao;
    bool Chave = false;
};

// A delete guarded by an in-use rule. Chave finds the row with its company scope ("cod = :cod AND codemp =
// :codemp"); Usos are counted in order and the first that names the row refuses, with Recusa filled with the
// count and the table's label (or the table's own Mensagem); otherwise the Dependentes and the row are deleted.
struct TExclusaoGuardada {
    std::string_view Tabela;
    std::string_view Chave;
    std::span<const TUsoRegistro> Usos;
    std::string_view Recusa;
    std::span<const TDependenteRegistro> Dependentes = {};
    // A key column numbered from its serial sequence (":<column>" in Chave): the sequence is moved past a deleted
    // key, so a freed code is never handed out again to name another row where the old one was kept.
    std::string_view ChaveNumerada = {};
};

struct TResultadoExclusao {
    bool Existe = false;
    std::optional<std::string> Recusa;
    int Afetados = 0;  // register rows deleted
};

// Check and delete in the caller's transaction: the unkeyed tables are locked first, then the row (FOR UPDATE),
// so a writer of a keyed table waits on the row, never on a table this holds. No row: Existe false, nothing done.
TResultadoExclusao ExcluirSeLivre(TTransaction& tx, const TExclusaoGuardada& exclusao, const TSqlParams& args);
// The same in a transaction of its own.
TResultadoExclusao ExcluirSeLivre(TCommandBase& cmd, const TExclusaoGuardada& exclusao, const TSqlParams& args);

// The uses' part of ExcluirSeLivre, for a delete that locks and removes its row itself: TravarUsos before the row's
// lock (the unkeyed tables in SHARE mode), RecusaDeUso after it; the refusal of the first use that names the row.
void TravarUsos(TTransaction& tx, std::span<const TUsoRegistro> usos);
std::optional<std::string> RecusaDeUso(
    TTransaction& tx, std::span<const TUsoRegistro> usos, std::string_view recusa, const TSqlParams& args
);

// Two lists of uses as one, for registers that share part of their rule.
template <std::size_t N, std::size_t M>
constexpr std::array<TUsoRegistro, N + M> JuntarUsos(const TUsoRegistro (&a)[N], const TUsoRegistro (&b)[M]) {
    std::array<TUsoRegistro, N + M> r{};
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i];
    for (std::size_t i = 0; i < M; ++i) r[N + i] = b[i];
    return r;
}
