/*
 * Stores and reads a company's tax rates, withholding regime and validity period for a month.
 * Execute picks a handler by command name; reading one month and saving both resolve it through
 * Competencia, so they look up the same key of company and date. The company and the user come
 * from the command's session state, not from the request. Saving runs its checks before its one
 * statement, so a refused request writes nothing. Refusals are thrown, not returned, and leave
 * through Execute.
 */
#include "commands/fiscal/uCommandTributacaoMensal.hpp"

#include <fmt/format.h>

#include <charconv>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListedJson.hpp"
#include "core/uValueConverter.hpp"
#include "core/uplatform.hpp"

namespace {
// Shared by the shape check, the calendar check and the last-day calculation, so a bad month gives
// the same message wherever it is caught.
constexpr std::string_view kCompetenciaInvalida = "Competência inválida. Informe no formato AAAA-MM";

// In the WHERE clause competencia is the table's date column, not the 'YYYY-MM' text of the same
// name in the select list, so the comparison is between dates.
constexpr TSql kSqlObter{"tributacaomensal.obter", R"sql(
SELECT id, idemp, to_char(competencia, 'YYYY-MM') AS competencia,
       CAST(aliquota_efetiva_simples AS double precision) AS aliquota_efetiva_simples,
       CAST(percentual_iss AS double precision) AS percentual_iss,
       regime_retencao,
       to_char(validade_inicial, 'YYYY-MM-DD') AS validade_inicial,
       to_char(validade_final, 'YYYY-MM-DD') AS validade_final,
       fonte, observacao, criado_por,
       to_char(criado_em, 'YYYY-MM-DD HH24:MI:SS') AS criado_em,
       to_char(atualizado_em, 'YYYY-MM-DD HH24:MI:SS') AS atualizado_em,
       atualizado_por
  FROM fiscal.config_tributaria_mensal
 WHERE idemp = :idemp
   AND competencia = CAST(:competencia AS date)
)sql"};

// Here ORDER BY resolves competencia to the output column, so the sort is on the 'YYYY-MM' text;
// with four-digit years and padded months that is also date order, newest first. The limit counts
// rows: 36 is three years at one row a month.
constexpr TSql kSqlListar{"tributacaomensal.listar", R"sql(
SELECT id, to_char(competencia, 'YYYY-MM') AS competencia,
       CAST(aliquota_efetiva_simples AS double precision) AS aliquota_efetiva_simples,
       CAST(percentual_iss AS double precision) AS percentual_iss,
       regime_retencao,
       to_char(validade_inicial, 'YYYY-MM-DD') AS validade_inicial,
       to_char(validade_final, 'YYYY-MM-DD') AS validade_final,
       fonte, observacao,
       to_char(atualizado_em, 'YYYY-MM-DD HH24:MI:SS') AS atualizado_em
  FROM fiscal.config_tributaria_mensal
 WHERE idemp = :idemp
 ORDER BY competencia DESC
 LIMIT 36
)sql"};

// The save and its history row in one statement, so neither is written without the other.
constexpr TSql kSqlSalvar{"tributacaomensal.salvar", R"sql(
WITH salvo AS (
    INSERT INTO fiscal.config_tributaria_mensal
           (idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao, validade_inicial,
            validade_final, fonte, observacao, criado_por, atualizado_por)
    VALUES (:idemp, CAST(:competencia AS date), :aliquota_simples, :percentual_iss, :regime,
            CAST(:validade_inicial AS date), CAST(:validade_final AS date), :fonte, :observacao, :usuario, :usuario)
    ON CONFLICT (idemp, competencia) DO UPDATE
       SET aliquota_efetiva_simples = EXCLUDED.aliquota_efetiva_simples,
           percentual_iss = EXCLUDED.percentual_iss,
           regime_retencao = EXCLUDED.regime_retencao,
           validade_inicial = EXCLUDED.validade_inicial,
           validade_final = EXCLUDED.validade_final,
           fonte = EXCLUDED.fonte,
           observacao = EXCLUDED.observacao,
           atualizado_por = EXCLUDED.atualizado_por,
           atualizado_em = CURRENT_TIMESTAMP
    RETURNING *
)
INSERT INTO fiscal.config_tributaria_mensal_historico
       (config_id, idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao, validade_inicial,
        validade_final, fonte, observacao, alterado_por)
SELECT id, idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao, validade_inicial,
       validade_final, fonte, observacao, :usuario
  FROM salvo
)sql"};

// The whole text must be a number: empty text, trailing characters or an overflow give -1, while
// "05" gives 5. from_chars also accepts a leading minus, so callers must check the lower bound
// themselves.
int Digitos(std::string_view text) {
    int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : -1;
}

// "yyyy-mm-dd" of the month's last day, from the year and month characters of the month's date.
std::string UltimoDiaDoMes(const std::string& competencia) {
    // The fixed offsets need text laid out as "yyyy-mm-dd"; substr throws out_of_range if its
    // start lies beyond the end. Competencia has already checked length and dashes.
    const int ano = Digitos(std::string_view(competencia).substr(0, 4));
    const int mes = Digitos(std::string_view(competencia).substr(5, 2));
    // Catches the -1 of an unreadable part and keeps mes - 1 inside the twelve entries of kDias.
    if (ano < 1 || mes < 1 || mes > 12) throw std::runtime_error(std::string(kCompetenciaInvalida));
    static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    const int dia = mes == 2 && bissexto ? 29 : kDias[mes - 1];
    return fmt::format("{:04d}-{:02d}-{:02d}", ano, mes, dia);
}

// A rate as a number or a text with either decimal separator; absent or unreadable: -1, so it fails the range.
double Taxa(const ordered_json& params, const char* key) {
    const auto it = params.is_object() ? params.find(key) : params.end();
    // The fallback is -1 rather than 0 because 0 is a valid rate and must stay distinct from a
    // missing one.
    return TValueConverter::JsonToFloat(params.is_object() && it != params.end() ? &*it : nullptr, -1);
}
}  // namespace

// A value that is not a string, such as null or a number, counts as absent and selects the current
// local month instead of being refused.
std::string TCommandTributacaoMensal::Competencia(const ordered_json& params) {
    const auto it = params.is_object() ? params.find("competencia") : params.end();
    std::string mes;
    if (params.is_object() && it != params.end() && it->is_string()) {
        mes = it->get<std::string>();
    } else {
        const TLocalTime agora = LocalTime(SystemNow());
        mes = fmt::format("{:04d}-{:02d}", agora.Year, agora.Month);
    }
    // Must come before the shape check, which accepts ten characters only: "2026-05" becomes
    // "2026-05-01".
    if (mes.size() == 7) mes += "-01";
    // The length is tested first, so positions 4 and 7 exist when they are read.
    if (mes.size() != 10 || mes[4] != '-' || mes[7] != '-') throw std::runtime_error(std::string(kCompetenciaInvalida));
    try {  // a month the calendar lacks ("2026-13") is refused here, not by the database
        (void)ReadDate(ordered_json{{"competencia", mes}}, "competencia");
    } catch (const std::invalid_argument&) {
        // Rethrown so that an impossible date gets the same exception type and message as a badly
        // shaped one.
        throw std::runtime_error(std::string(kCompetenciaInvalida));
    }
    return mes;
}

// A month without a row is a successful answer, so callers must look at status_config rather than
// at success. That status reflects only whether the row exists; the validity dates are not
// compared with today.
TServerResponse TCommandTributacaoMensal::ProcessObter(const ordered_json& params) {
    const std::string competencia = Competencia(params);
    std::optional<ordered_json> row =
        QueryOne(kSqlObter, {{"idemp", CurrentCompanyID()}, {"competencia", competencia}});
    if (row)
        return Ok("Configuração tributária encontrada", {{"config", std::move(*row)}, {"status_config", "ATUALIZADA"}});
    return Ok(
        "Configuração tributária não informada para esta competência",
        {{"status_config", "DESATUALIZADA"},
         {"competencia", competencia.substr(0, 7)},
         {"primeira_nfse_pendente", true}}
    );
}

// The request is ignored, so there is no filter or paging; the parameter is there to fit the
// signature the action table expects.
TServerResponse TCommandTributacaoMensal::ProcessListar(const ordered_json&) {
    return Ok("Histórico mensal carregado", {{"items", ExecuteQuery(kSqlListar, {{"idemp", CurrentCompanyID()}})}});
}

// A save replaces the whole row: a field left out of the request goes back to its default instead
// of keeping its stored value. The month is resolved first because both validity defaults derive
// from it: "2026-02" without dates is valid from 2026-02-01 to 2026-02-28.
TServerResponse TCommandTributacaoMensal::ProcessSalvar(const ordered_json& params) {
    const std::string competencia = Competencia(params);
    std::string validadeInicial = ReadDate(params, "validade_inicial").value_or(std::string());
    // Absent and empty dates both arrive here as an empty string and take the same default.
    if (validadeInicial.empty()) validadeInicial = competencia;
    std::string validadeFinal = ReadDate(params, "validade_final").value_or(std::string());
    if (validadeFinal.empty()) validadeFinal = UltimoDiaDoMes(competencia);
    // Runs after the defaults are filled in, so a single date from the request is checked against
    // the default of the other end.
    CheckPeriod("validade_inicial", validadeInicial, "validade_final", validadeFinal);
    // Upper-cased before the comparison below, so "reter_tomador" is accepted and stored as
    // "RETER_TOMADOR".
    const std::string regime = ToUpperAscii(ReadText(params, "regime_retencao", "NAO_RETER"));
    const std::string fonte = ReadText(params, "fonte", {}, true);
    const std::string observacao = ReadText(params, "observacao", kTextoLivre, {}, true);
    const double aliquotaSimples = Taxa(params, "aliquota_efetiva_simples");
    const double percentualIss = Taxa(params, "percentual_iss");

    // Both ends are allowed, 0 and 100; a missing rate arrives as -1 and is refused here.
    if (aliquotaSimples < 0 || aliquotaSimples > 100) throw std::runtime_error("Alíquota efetiva do Simples inválida");
    if (percentualIss < 0 || percentualIss > 100) throw std::runtime_error("Percentual de ISS inválido");
    if (fonte.empty()) throw std::runtime_error("Informe a fonte da configuração, por exemplo: Contabilidade");
    if (regime != "NAO_RETER" && regime != "RETER_TOMADOR" && regime != "RETER_INTERMEDIARIO")
        throw std::runtime_error("Regime de retenção inválido");

    // The user id fills both the creator and the last editor on insert, but the update branch
    // leaves criado_por alone, so the first creator is kept. The history row copies the values as
    // just saved, not those they replaced.
    ExecuteCommand(
        kSqlSalvar,
        {{"idemp", CurrentCompanyID()},
         {"competencia", competencia},
         {"aliquota_simples", aliquotaSimples},
         {"percentual_iss", percentualIss},
         {"regime", regime},
         {"validade_inicial", validadeInicial},
         {"validade_final", validadeFinal},
         {"fonte", fonte},
         {"observacao", observacao},
         {"usuario", CurrentUserID()}}
    );
    return Ok("Configuração tributária mensal salva", {{"competencia", competencia.substr(0, 7)}});
}

TServerResponse TCommandTributacaoMensal::Execute(std::string_view command, const ordered_json& params) {
    // Nothing is caught here: failures are answered as the router answers what escapes a family.
    static constexpr std::string_view kRoteamento = "Erro ao rotear comando: ";
    // A new command needs an entry here as well as a handler with this same signature.
    static constexpr TAction<TCommandTributacaoMensal> kActions[] = {
        {"tributacaomensal.obter", &TCommandTributacaoMensal::ProcessObter, kRoteamento},
        {"tributacaomensal.listar", &TCommandTributacaoMensal::ProcessListar, kRoteamento},
        {"tributacaomensal.salvar", &TCommandTributacaoMensal::ProcessSalvar, kRoteamento},
    };
    return Dispatch(kActions, command, params);
}
