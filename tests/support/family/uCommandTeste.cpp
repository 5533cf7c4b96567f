/*
 * Lets a test drive the command base class from outside, with SQL and parameters of its own
 * choosing. Execute answers two command names itself and hands the rest to Dispatch with a table
 * that pairs a name with a method and an error prefix. A method reads its JSON parameters, calls
 * the base class's helper under test and wraps the outcome in Ok. RegisterTestFamily ties the
 * class to its module names.
 */
#include "support/family/uCommandTeste.hpp"

#include <stdexcept>

#include "core/uClientSession.hpp"
#include "server/uModuleTable.hpp"

namespace {
// Parameters as a flat JSON array of names and values; with "guard" {"schema","table"} every text value is
// typed by its column first.
TSqlParams ReadParams(const TCommandBase& base, const ordered_json& data) {
    const auto it = data.find("params");
    TSqlParams params = it == data.end() ? TSqlParams{} : ParamsFromFlatJson(*it);
    // A guard that is not an object is ignored, and the values keep the types their JSON gave
    // them.
    if (const auto g = data.find("guard"); g != data.end() && g->is_object()) {
        const std::string schema = TCommandBase::ReadText(*g, "schema", "public");
        const std::string table = TCommandBase::ReadText(*g, "table");
        for (TSqlParam& p : params)
            if (const std::string* text = p.Value.As<std::string>())
                p.Value = base.GuardParam(table, p.Name, *text, schema);
    }
    return params;
}

// A failed statement travels as data: the reply itself is still Ok, and the test reads success and
// the error fields inside it.
ordered_json ResultData(const TSqlQueryResult& r) {
    return {{"success", r.Success}, {"error_code", r.ErrorCode}, {"error_message", r.ErrorMessage}, {"rows", r.Data}};
}

// Ends at ORDER BY because the column is appended. The rows make the two orders opposite: by id
// they come as 1, 2, 3, by nome as 3, 2, 1.
constexpr std::string_view kSqlOrdenar = R"sql(
SELECT t.id, t.nome
  FROM (VALUES (2, 'b'), (1, 'c'), (3, 'a')) AS t(id, nome)
 ORDER BY )sql";

// Numbers run separately per codemp; with no rows MAX is null, so COALESCE makes the first number
// 1.
constexpr std::string_view kSqlProximoNumero = R"sql(
SELECT COALESCE(MAX(numero), 0) + 1 AS proximo
  FROM teste_numerado
 WHERE codemp = :codemp
)sql";

constexpr std::string_view kSqlInserirNumero = R"sql(
INSERT INTO teste_numerado (codemp, numero)
VALUES (:codemp, :numero)
)sql";
}  // namespace

TServerResponse TCommandTeste::ProcessQuery(const ordered_json& params) {
    ordered_json rows = ExecuteQuery(ReadText(params, "sql", "", false), ReadParams(*this, params));
    // Counted before the reply is built, since rows is moved away there.
    const size_t count = rows.size();
    return Ok("ok", {{"rows", std::move(rows)}, {"count", count}});
}

TServerResponse TCommandTeste::ProcessCommand(const ordered_json& params) {
    const int affected = ExecuteCommand(ReadText(params, "sql", "", false), ReadParams(*this, params));
    // Reached only when the command did not throw, so a failed one leaves no audit entry from
    // here.
    LogAudit("teste.command", params);
    return Ok("ok", {{"affected_rows", affected}});
}

TServerResponse TCommandTeste::ProcessScalar(const ordered_json& params) {
    return Ok("ok", {{"value", ExecuteScalar(ReadText(params, "sql", "", false), ReadParams(*this, params))}});
}

TServerResponse TCommandTeste::ProcessSafeQuery(const ordered_json& params) {
    return Ok("ok", ResultData(SafeExecuteQuery(ReadText(params, "sql", "", false), ReadParams(*this, params))));
}

TServerResponse TCommandTeste::ProcessSafeCommand(const ordered_json& params) {
    const TSqlCommandResult r = SafeExecuteCommand(ReadText(params, "sql", "", false), ReadParams(*this, params));
    return Ok(
        "ok",
        {{"success", r.Success},
         {"error_code", r.ErrorCode},
         {"error_message", r.ErrorMessage},
         {"rows_affected", r.RowsAffected}}
    );
}

TServerResponse TCommandTeste::ProcessOrdenar(const ordered_json& params) {
    static constexpr std::string_view kAllowed[] = {"id", "nome"};
    // A column name cannot be a bound parameter and has to be joined to the SQL text, hence the
    // check against the allowed names first.
    const std::string column = ValidateOrderBy(ReadText(params, "order_by"), kAllowed);
    return Ok("ok", {{"rows", ExecuteQuery(std::string(kSqlOrdenar) + column)}});
}

TServerResponse TCommandTeste::ProcessNumerar(const ordered_json& params) {
    const int codemp = ReadInt(params, "codemp", CurrentCompanyID());
    // Reading the maximum and inserting the next number belong in one transaction under a key for
    // this codemp. Apart, two callers could both read 7 and both try to insert 8. The lambda's
    // return value becomes numero.
    const int numero = InTransaction(TAdvisoryKey{"teste_numerado", codemp}, [&](TTransaction& tx) {
        const int next = tx.Scalar<int>(kSqlProximoNumero, {{"codemp", codemp}});
        tx.Command(kSqlInserirNumero, {{"codemp", codemp}, {"numero", next}});
        return next;
    });
    return Ok("ok", {{"numero", numero}});
}

TServerResponse TCommandTeste::ProcessTransacaoFalha(const ordered_json& params) {
    const int codemp = ReadInt(params, "codemp", CurrentCompanyID());
    // The exception leaves the lambda after the insert, so a test can look for the row afterwards
    // and see whether the failed transaction kept it.
    InTransaction([&](TTransaction& tx) {
        tx.Command(kSqlInserirNumero, {{"codemp", codemp}, {"numero", 1}});
        throw std::runtime_error("falha no meio da transação");
    });
    return Ok("ok");
}

constexpr std::string_view kSqlEmpresasDoEscopo = R"sql(
SELECT e.cod
  FROM public.empresa e
 WHERE e.cod = ANY(CAST(:empresas AS int[]))
 ORDER BY e.cod
)sql";

TServerResponse TCommandTeste::ProcessEmpresa(const ordered_json& params) {
    const int codemp = ReadInt(params, "codemp", 0);
    CheckCompanyScope(codemp);
    ordered_json bound = ordered_json::array();
    // The reachable companies are reported twice: as the session's list, and as the rows found
    // when that list is bound as an SQL array. A company with no row in empresa shows only in the
    // first: 1, 2 and 9 without a row for 9 give 1 and 2 here.
    for (const ordered_json& r : ExecuteQuery(kSqlEmpresasDoEscopo, {{"empresas", ReachableCompaniesParam()}}))
        bound.push_back(r["cod"]);
    return Ok("ok", {{"codemp", codemp}, {"empresas", ReachableCompanies()}, {"empresas_sql", std::move(bound)}});
}

// Direct mode as the logins use it: the token is set aside while the named role and database are used.
TServerResponse TCommandTeste::ProcessDireto(const ordered_json& params) {
    // Must stay in scope until the query has run; current_user then tells the test which role
    // really executed it.
    TDirectMode direct(*this);
    direct.Use("direto-" + ReadText(params, "dbuser"), ReadText(params, "dbname"), ReadText(params, "dbuser"));
    return Ok("ok", {{"usuario", ExecuteScalar("SELECT current_user")}});
}

TServerResponse TCommandTeste::ProcessSessao(const ordered_json& params) {
    const std::string token = OpenSession(
        ReadText(params, "client_id"),
        ReadInt(params, "user_id", 1),
        ReadInt(params, "company_id", 1),
        ReadText(params, "dbuser"),
        ReadText(params, "dbname")
    );
    return Ok("ok", {{"token", token}});
}

TServerResponse TCommandTeste::Execute(std::string_view command, const ordered_json& params) {
    const std::string lower = ToLowerAscii(command);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (lower.rfind("teste.avancar", 0) == 0) {  // any suffix, so each test's log line is its own
        GTesteTicks += static_cast<uint64_t>(ReadInt64(params, "ms", 0));
        return Ok("ok");
    }
    // Thrown before Dispatch is entered, so no error prefix from the table applies and the
    // exception leaves Execute as it is.
    if (lower == "teste.explodir") throw std::runtime_error("explodiu fora do despacho");
    // Only teste.empresa gives a fifth value, an error code of its own.
    static constexpr TAction<TCommandTeste> kActions[] = {
        {"teste.query", &TCommandTeste::ProcessQuery, "Erro: ", "teste.query"},
        {"teste.command", &TCommandTeste::ProcessCommand, "Erro ao executar comando: ", "teste.command"},
        {"teste.scalar", &TCommandTeste::ProcessScalar, "Erro: ", "teste.scalar"},
        {"teste.safequery", &TCommandTeste::ProcessSafeQuery, "Erro: ", "teste.safequery"},
        {"teste.safecommand", &TCommandTeste::ProcessSafeCommand, "Erro: ", "teste.safecommand"},
        {"teste.ordenar", &TCommandTeste::ProcessOrdenar, "Erro ao ordenar: ", "teste.ordenar"},
        {"teste.numerar", &TCommandTeste::ProcessNumerar, "Erro ao numerar: ", "teste.numerar"},
        {"teste.transacao_falha", &TCommandTeste::ProcessTransacaoFalha, "Erro na transação: ", "teste.transacao"},
        {"teste.empresa", &TCommandTeste::ProcessEmpresa, "Erro de empresa: ", "teste.empresa", "ERR_EMPRESA"},
        {"auth.teste_sessao", &TCommandTeste::ProcessSessao, "Erro: ", "auth.teste_sessao"},
        {"teste.direto", &TCommandTeste::ProcessDireto, "Erro: ", "teste.direto"},
    };
    return Dispatch(kActions, command, params);
}

// The same class is registered under two modules, because its session command carries the auth
// prefix; the second call names that one command.
void RegisterTestFamily() {
    RegisterExtraModule("teste", &MakeFamily<TCommandTeste>);
    RegisterExtraModule("auth", &MakeFamily<TCommandTeste>, "auth.teste_sessao");
}
