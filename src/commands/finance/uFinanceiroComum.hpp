#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// What the title and ledger families read alike.

// The amount column of titles and ledger rows (vlr, vlrsld: numeric(15,2)).
inline constexpr TNumericWidth kValorLancamento{15, 2};

// An id request key whose 0 (none) is stored as NULL; a negative one raises as TCommandBase::ReadId does.
TSqlValue NuloSeZero(const ordered_json& params, std::string_view key);
// An optional register a row may name (a cost centre, a sector), as NuloSeZero, sent as a JSON number only: a text
// of digits raises 'Valor inválido em "key"' instead of being stored as none (ReadNumericId).
TSqlValue RegistroOpcional(const ordered_json& params, std::string_view key);

// The kind of a title or ledger row (tiplnc, default "C"), upper-cased: C or D, else 'Valor inválido em "tiplnc"'.
std::string LerTipoLancamento(const ordered_json& params);

// The counterparty's kind (tipfav, default "C"), upper-cased: C, F, FR or L, else 'Valor inválido em "tipfav"'.
std::string LerTipoFavorecido(const ordered_json& params);

// The values a title and a ledger row share, trimmed, kinds upper-cased: tiplnc and tipfav (default "C"), idfav,
// idhistp, the payment method under its own key (bound under that name), idcnt, idccusto and idsetor (0 as NULL),
// ndoc, histcmp, obs and vlr (rounded to its column; wider raises).
TSqlParams LerMovimento(const ordered_json& params, std::string_view chaveForma);

// The registers such a row names (the counterparty by its kind: C customer, F/Fr supplier, L employee; the
// account, the history, the cost centre and the payment method under chaveForma) must be of a company the session's
// company may reach, or shared.
void ExigirReferencias(TCommandBase& command, const ordered_json& params, std::string_view chaveForma);

// The chart accounts a posting copies from its history, added as :idplc_c and :idplc_d: NULL where the history names
// none, or names an account the session's company may not reach (the history is shared by the tenant).
void ContasDoHistorico(TCommandBase& command, int idhistp, TSqlParams& args);

// The count and the two sums that a listing's window aggregates repeat on every row; zero without a row.
struct TTotaisPagina {
    int64_t Total = 0;
    double Credito = 0;
    double Debito = 0;
};
TTotaisPagina TotaisDaPagina(const ordered_json& items);

// The company's accounts by name: id, nome and saldo, the balance over its reconciled ledger rows of all dates
// (credits add, anything else subtracts; 0 without rows).
ordered_json SaldosDasContas(TCommandBase& cmd, int idemp);

// A report's period as "yyyy-mm-dd": the request's dtaini (default the first day of the current month) and dtafim
// (default the month's last day, or today + 60). A key that is no text takes its default; a text that is no date
// raises.
struct TPeriodo {
    std::string Ini;
    std::string Fim;
};
TPeriodo LerPeriodo(TCommandBase& cmd, const ordered_json& params, bool fimDoMes);

// Sums of amounts in cents (the columns hold two decimals), so doubles add up without drift.
double Centavos(double v);
