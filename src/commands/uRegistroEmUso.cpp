/*
 * Deletes a register row only when no other table still names it, and otherwise hands back the
 * refusal text. ExcluirSeLivre runs the whole sequence in one transaction: table locks, the row's
 * lock, the counts of uses, then the deletes of dependents and row. The locks come before the
 * counts so that a count still holds when the delete runs. Table names and conditions are pasted
 * into the SQL and must be fixed text of the code; values travel only as bound parameters.
 */
#include "commands/uRegistroEmUso.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {
// Adds a table to the LOCK list once, however many conditions name it. vistas keeps views, so the
// names must outlive it.
void JuntarTabelaTravada(std::vector<std::string_view>& vistas, std::string& lista, std::string_view tabela) {
    if (std::find(vistas.begin(), vistas.end(), tabela) != vistas.end()) return;
    vistas.push_back(tabela);
    if (!lista.empty()) lista += ", ";
    lista += tabela;
}

void TravarTabelasDaExclusao(TTransaction& tx, const TExclusaoGuardada& e) {
    TravarUsos(tx, e.Usos);
    // Tables deleted from take a mode that also excludes itself: two deletes holding SHARE would each wait for the
    // other's lock to write.
    std::vector<std::string_view> vistas;
    std::string apagadas;
    for (const TDependenteRegistro& d : e.Dependentes)
        if (!d.Chave) JuntarTabelaTravada(vistas, apagadas, d.Tabela);
    if (!apagadas.empty()) tx.Command(fmt::format("LOCK TABLE {} IN SHARE ROW EXCLUSIVE MODE", apagadas));
}

// Matches whole names only: looking for "cod" in "codemp = :codemp AND cod = :cod", the first
// colon is rejected because an "e" follows the name, and the second is accepted at the end of the
// text.
bool NomeiaParametroDaExclusao(std::string_view texto, std::string_view nome) {
    for (size_t p = texto.find(':'); p != std::string_view::npos; p = texto.find(':', p + 1)) {
        const size_t fim = p + 1 + nome.size();
        const bool resto =
            fim < texto.size() && (std::isalnum(static_cast<unsigned char>(texto[fim])) != 0 || texto[fim] == '_');
        if (texto.substr(p + 1, nome.size()) == nome && !resto) return true;
    }
    return false;
}

// The parameters a statement names (a statement is given only the ones it uses).
TSqlParams ParametrosDaExclusao(std::string_view texto, const TSqlParams& args) {
    TSqlParams usados;
    for (const TSqlParam& a : args)
        if (NomeiaParametroDaExclusao(texto, a.Name)) usados.push_back(a);
    return usados;
}

int64_t ContarUsoDaExclusao(
    TTransaction& tx, std::string_view tabela, std::string_view condicao, const TSqlParams& args
) {
    return tx.Scalar<int64_t>(
        fmt::format("SELECT COUNT(*) FROM {} WHERE {}", tabela, condicao), ParametrosDaExclusao(condicao, args)
    );
}

int ApagarDaExclusao(TTransaction& tx, std::string_view tabela, std::string_view condicao, const TSqlParams& args) {
    return tx.Command(fmt::format("DELETE FROM {} WHERE {}", tabela, condicao), ParametrosDaExclusao(condicao, args));
}

// Never moves the sequence back: deleting key 12 with the sequence at 9 sets it to 12, while at 20
// it stays at 20. A sequence not used yet has no last value and counts as 0. ChaveNumerada serves
// both as column name and as parameter name, so args must carry the key under that name.
void ManterSequenciaAlemDe(TTransaction& tx, const TExclusaoGuardada& e, const TSqlParams& args) {
    const std::string texto = fmt::format(
        R"sql(
SELECT setval(q.s, GREATEST(CAST(:{0} AS bigint), COALESCE(pg_sequence_last_value(q.s), 0)))
  FROM (SELECT CAST(pg_get_serial_sequence('{1}', '{0}') AS regclass) AS s) q
)sql",
        e.ChaveNumerada,
        e.Tabela
    );
    tx.Query(TSql{{}, texto}, ParametrosDaExclusao(texto, args));
}
}  // namespace

void TravarUsos(TTransaction& tx, std::span<const TUsoRegistro> usos) {
    std::vector<std::string_view> vistas;
    std::string contadas;
    for (const TUsoRegistro& u : usos)
        if (!u.Chave) JuntarTabelaTravada(vistas, contadas, u.Tabela);
    // With every use keyed there is no table to lock, and LOCK TABLE with an empty list would be a
    // syntax error.
    if (!contadas.empty()) tx.Command(fmt::format("LOCK TABLE {} IN SHARE MODE", contadas));
}

std::optional<std::string> RecusaDeUso(
    TTransaction& tx, std::span<const TUsoRegistro> usos, std::string_view recusa, const TSqlParams& args
) {
    // Stops at the first use with rows, so the order of the list decides which message the user
    // sees. The recusa pattern is formatted at run time with the count first and the label second.
    for (const TUsoRegistro& u : usos)
        if (const int64_t n = ContarUsoDaExclusao(tx, u.Tabela, u.Condicao, args); n > 0)
            return u.Mensagem.empty() ? fmt::format(fmt::runtime(recusa), n, u.Rotulo) : std::string(u.Mensagem);
    return std::nullopt;
}

TResultadoExclusao ExcluirSeLivre(TTransaction& tx, const TExclusaoGuardada& exclusao, const TSqlParams& args) {
    TravarTabelasDaExclusao(tx, exclusao);
    TResultadoExclusao r;
    const std::string travar = fmt::format("SELECT 1 FROM {} WHERE {} FOR UPDATE", exclusao.Tabela, exclusao.Chave);
    r.Existe = tx.QueryOne(TSql{{}, travar}, ParametrosDaExclusao(exclusao.Chave, args)).has_value();
    if (!r.Existe) return r;
    // The assignment is the test: a refusal is stored in the result and ends the call before
    // anything is deleted, with Existe true and Afetados 0.
    if ((r.Recusa = RecusaDeUso(tx, exclusao.Usos, exclusao.Recusa, args))) return r;
    // Dependents go before the row, since a foreign key from them could otherwise block its
    // delete.
    for (const TDependenteRegistro& d : exclusao.Dependentes) ApagarDaExclusao(tx, d.Tabela, d.Condicao, args);
    r.Afetados = ApagarDaExclusao(tx, exclusao.Tabela, exclusao.Chave, args);
    // PostgreSQL does not undo setval on rollback; a later failure in the transaction then only
    // leaves a gap in the numbering.
    if (r.Afetados > 0 && !exclusao.ChaveNumerada.empty()) ManterSequenciaAlemDe(tx, exclusao, args);
    return r;
}

TResultadoExclusao ExcluirSeLivre(TCommandBase& cmd, const TExclusaoGuardada& exclusao, const TSqlParams& args) {
    return cmd.InTransaction([&](TTransaction& tx) { return ExcluirSeLivre(tx, exclusao, args); });
}
