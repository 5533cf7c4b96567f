/*
 * Reads, checks and shapes the values that titles and ledger rows share, and runs the small
 * queries behind account balances and report periods. LerMovimento turns a request into bound
 * parameters through the kind readers and the NULL-for-zero helpers, while ExigirReferencias reads
 * the same request again and asks whether the registers it names are reachable. Neither calls the
 * other, so code that writes such a row needs both. Nothing here keeps state: results come from
 * the request, the command's session and the database.
 */
#include "commands/finance/uFinanceiroComum.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/finance/uPermissaoFinanceira.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uValoresLinha.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr TSql kSqlPermissao{"financeiro.permissao", R"sql(
SELECT integracao.doc_permissao(:usuario, :modulo, :acao)
)sql"};
}  // namespace

void ExigirPermissao(TCommandBase& command, std::string_view modulo, std::string_view acao) {
    // The session is checked before the query, so a user or company below 1 gets its own message
    // and doc_permissao is not asked.
    const int usuario = command.CurrentUserID();
    if (usuario < 1 || command.CurrentCompanyID() < 1) throw std::runtime_error("Sessão operacional necessária");
    const ordered_json ok =
        command.ExecuteScalar(kSqlPermissao, {{"usuario", usuario}, {"modulo", modulo}, {"acao", acao}});
    // Only a boolean true grants: a NULL, a number or a text in its place counts as a refusal.
    if (!(ok.is_boolean() && ok.get<bool>()))
        throw std::runtime_error(fmt::format("Sem permissão: {} / {}", modulo, acao));
}

void ExigirPermissaoExtrato(TCommandBase& command) {
    ExigirPermissao(command, "FIN_EXTRATO", "salvar");
}

TSqlValue NuloSeZero(const ordered_json& params, std::string_view key) {
    const int v = TCommandBase::ReadId(params, key);
    return v == 0 ? TSqlValue(nullptr) : TSqlValue(v);
}

TSqlValue RegistroOpcional(const ordered_json& params, std::string_view key) {
    const int v = ReadNumericId(params, key);
    return v == 0 ? TSqlValue(nullptr) : TSqlValue(v);
}

std::string LerTipoLancamento(const ordered_json& params) {
    // Upper-casing comes before the test, so "d" is accepted and returned as "D".
    std::string tipo = ToUpperAscii(TCommandBase::ReadText(params, "tiplnc", "C", true));
    // Balances and reports read every row as a credit or a debit: a third kind would be counted as either.
    if (tipo != "C" && tipo != "D") throw std::invalid_argument("Valor inválido em \"tiplnc\"");
    return tipo;
}

std::string LerTipoFavorecido(const ordered_json& params) {
    std::string tipo = ToUpperAscii(TCommandBase::ReadText(params, "tipfav", "C", true));
    // Names, searches and the reference check know these kinds only ("Fr" arrives upper-cased): any other would
    // name no one.
    if (tipo != "C" && tipo != "F" && tipo != "FR" && tipo != "L")
        throw std::invalid_argument("Valor inválido em \"tipfav\"");
    return tipo;
}

TSqlParams LerMovimento(const ordered_json& params, std::string_view chaveForma) {
    using B = TCommandBase;
    // The keys are also the placeholder names in the statements that bind this list, so a key
    // renamed here must be renamed there. A reader that refuses its value raises, and no partial
    // list is returned.
    return {
        {"tiplnc", LerTipoLancamento(params)},
        {"tipfav", LerTipoFavorecido(params)},
        {"idfav", B::ReadId(params, "idfav")},
        // The history and method are named by their keys: none is NULL, never 0.
        {"idhistp", NuloSeZero(params, "idhistp")},
        {std::string(chaveForma), NuloSeZero(params, chaveForma)},
        {"idcnt", B::ReadId(params, "idcnt")},
        {"idccusto", RegistroOpcional(params, "idccusto")},
        {"idsetor", RegistroOpcional(params, "idsetor")},
        {"ndoc", B::ReadText(params, "ndoc", {}, true)},
        {"histcmp", B::ReadText(params, "histcmp", {}, true)},
        {"obs", B::ReadText(params, "obs", kTextoLivre, {}, true)},
        {"vlr", B::ReadAmount(params, "vlr", kValorLancamento, TAmountRule::arAny)},
    };
}

void ExigirReferencias(TCommandBase& command, const ordered_json& params, std::string_view chaveForma) {
    using B = TCommandBase;
    // Read with the same default and upper-casing as LerTipoFavorecido but without its refusal: an
    // unknown kind matches none of the branches below, and its idfav is not looked up.
    // LerMovimento is what rejects such a kind.
    const std::string tipfav = ToUpperAscii(B::ReadText(params, "tipfav", "C", true));
    const int64_t idfav = ReadReferenceId(params, "idfav");
    if (tipfav == "C") command.RequireReachable(TCompanyRef::Cliente, idfav);
    if (tipfav == "F" || tipfav == "FR") command.RequireReachable(TCompanyRef::Fornecedor, idfav);
    if (tipfav == "L") command.RequireReachable(TCompanyRef::Colaborador, idfav);
    command.RequireReachable(TCompanyRef::ContaFinanceira, ReadReferenceId(params, "idcnt"));
    command.RequireReachable(TCompanyRef::HistoricoPadrao, ReadReferenceId(params, "idhistp"));
    // The cost centre and the sector go through ReadNumericId, as in RegistroOpcional, so the id
    // checked here is the id that gets bound.
    command.RequireReachable(TCompanyRef::CentroCusto, ReadNumericId(params, "idccusto"));
    command.RequireReachable(TCompanyRef::Setor, ReadNumericId(params, "idsetor"));
    command.RequireReachable(TCompanyRef::FormaPagamento, ReadReferenceId(params, chaveForma));
}

void ContasDoHistorico(TCommandBase& command, int idhistp, TSqlParams& args) {
    const ordered_json historico = command.ReadShared(TSharedRegister::HistoricoPadrao, idhistp);
    for (const char* chave : {"idplc_c", "idplc_d"}) {
        // Both names are added whatever the history holds, because a statement that uses both
        // placeholders needs both bound. With idplc_c 15 and idplc_d 0 the list gains 15 and NULL.
        const int64_t conta = TCommandBase::ReadInt64(historico, chave);
        args.push_back({chave, conta > 0 ? TSqlValue(conta) : TSqlValue(nullptr)});
    }
}

TTotaisPagina TotaisDaPagina(const ordered_json& items) {
    if (items.empty()) return {};
    // One row is enough, and adding the rows up would multiply the figures: three rows that each
    // carry row_total 40 mean 40, not 120.
    const ordered_json& first = items[0];
    return {
        TCommandBase::ReadInt64(first, "row_total"),
        TCommandBase::ReadDecimal(first, "tot_vlrc"),
        TCommandBase::ReadDecimal(first, "tot_vlrd"),
    };
}

namespace {
// The company and status conditions sit in the join, not in WHERE, so an account without
// reconciled rows still comes out. ABS makes the stored sign irrelevant: a credit of 100 with a
// debit held as 30 or as -30 gives 70.
constexpr TSql kSqlSaldosDasContas{"financeiro.saldos_contas", R"sql(
SELECT c.id, c.nome,
       COALESCE(SUM(CASE WHEN l.tiplnc = 'C' THEN ABS(l.vlr) ELSE -ABS(l.vlr) END), 0) AS saldo
  FROM financeiro.tb002 c
  LEFT JOIN financeiro.tb004 l ON l.idcnt = c.id AND l.idemp = c.idemp AND l.status = 'F'
 WHERE c.idemp = :idemp
 GROUP BY c.id, c.nome
 ORDER BY c.nome, c.id
)sql"};

// The month's end is the first day of the next month minus one day, which suits any month length.
// On 2024-02-10 the defaults are 2024-02-01 and 2024-02-29, or 2024-04-10 when fim_do_mes is
// false.
constexpr TSql kSqlPeriodo{"financeiro.periodo", R"sql(
SELECT to_char(COALESCE(CAST(:dtaini AS date), CAST(date_trunc('month', CURRENT_DATE) AS date)), 'YYYY-MM-DD')
           AS dtaini,
       to_char(COALESCE(CAST(:dtafim AS date),
                        CASE WHEN CAST(:fim_do_mes AS boolean)
                             THEN CAST(date_trunc('month', CURRENT_DATE) + INTERVAL '1 month' AS date) - 1
                             ELSE CURRENT_DATE + 60 END), 'YYYY-MM-DD') AS dtafim
)sql"};

TSqlValue DataOuNulo(const ordered_json& params, std::string_view key) {
    // Tested before ReadDate, so a missing key becomes the NULL that COALESCE in kSqlPeriodo
    // replaces with its default.
    if (TCommandBase::ReadText(params, key).empty()) return nullptr;  // absent, blank or not a text
    const std::optional<std::string> data = TCommandBase::ReadDate(params, key);
    return data ? TSqlValue(*data) : TSqlValue(nullptr);
}
}  // namespace

ordered_json SaldosDasContas(TCommandBase& cmd, int idemp) {
    return cmd.ExecuteQuery(kSqlSaldosDasContas, {{"idemp", idemp}});
}

TPeriodo LerPeriodo(TCommandBase& cmd, const ordered_json& params, bool fimDoMes) {
    // Given dates pass through the database as well, so both ends come back in one format whether
    // sent or defaulted.
    const std::optional<ordered_json> row = cmd.QueryOne(
        kSqlPeriodo,
        {{"dtaini", DataOuNulo(params, "dtaini")}, {"dtafim", DataOuNulo(params, "dtafim")}, {"fim_do_mes", fimDoMes}}
    );
    if (!row) throw std::runtime_error("Período não resolvido");
    return {TCommandBase::ReadText(*row, "dtaini"), TCommandBase::ReadText(*row, "dtafim")};
}

double Centavos(double v) {
    // As doubles, 0.1 + 0.2 gives 0.30000000000000004; rounding to two decimals brings it back to
    // 0.3.
    return NaEscala(v, 2);
}
