/*
 * Lists, creates, alters and deletes the price tables of a company, and reads the adjustment rules
 * that belong to them. Execute passes the command to Dispatch, which picks the handler from a
 * table. A price table is identified by company and code together, so each statement binds both or
 * works on the whole company. Reading handlers take the company from ReadCodEmp and writing ones
 * from ReadWritableCodEmp. The writing handlers add an audit entry once their database work has
 * succeeded.
 */
#include "commands/master/uCommandTbPrc.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kCodObrigatorio = "cod obrigatório";

// The written values of a table: create and alter read them alike.
TSqlParams ReadTabela(const ordered_json& params, const std::string& nome) {
    // Absent fields take these defaults on alter too, where all the columns are rewritten: an
    // alter that sends only cod and nome sets dscmax to 0 and tipvlr to "C". Callers must
    // therefore send the full record. The company and the code are not included, and each caller
    // appends them.
    return {
        {"nome", nome},
        {"dscmax", TCommandBase::ReadDecimal(params, "dscmax", 0)},
        {"tipvlr", TCommandBase::ReadText(params, "tipvlr", "C")},
        {"updvlr", TCommandBase::ReadDecimal(params, "updvlr", 0)},
        {"tipfnc", TCommandBase::ReadInt(params, "tipfnc", 0)},
        {"tipvlr2", TCommandBase::ReadText(params, "tipvlr2", "C")},
        {"updvlr2", TCommandBase::ReadDecimal(params, "updvlr2", 0)},
        {"tipfnc2", TCommandBase::ReadInt(params, "tipfnc2", 0)},
        {"calcpeso", TCommandBase::ReadBool(params, "calcpeso", false)},
    };
}
}  // namespace

namespace {
// Prices in use are counted in the table's own company: another company's table of the same code is another table.
constexpr TSql kSqlListar{"tbprc.listar", R"sql(
SELECT t.cod, t.nome, COALESCE(t.dscmax, 0) AS dscmax, COALESCE(t.tipvlr, '') AS tipvlr,
       COALESCE(t.updvlr, 0) AS updvlr, COALESCE(t.tipfnc, 0) AS tipfnc, COALESCE(t.tipvlr2, '') AS tipvlr2,
       COALESCE(t.updvlr2, 0) AS updvlr2, COALESCE(t.tipfnc2, 0) AS tipfnc2,
       COALESCE(t.calcpeso, FALSE) AS calcpeso,
       (SELECT COUNT(*) FROM estoque.prdprc r WHERE r.codtbprc = t.cod AND r.codemp = t.codemp) AS qtd_produtos
  FROM estoque.tbprc t
 WHERE t.codemp = :codemp
   AND (CAST(:busca AS text) = '' OR LOWER(t.nome) LIKE LOWER(:padrao))
 ORDER BY t.nome, t.cod
)sql"};
}  // namespace

// Lists the tables of one company, each with the number of its price rows, which is 0 when it has
// none.
TServerResponse TCommandTbPrc::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    // An empty search text switches the filter off. Otherwise "ata" becomes "%ata%" and finds
    // "Atacado", because the statement lowers both sides. The plain text is bound beside the
    // pattern since the pattern itself is never empty.
    ordered_json rows = ExecuteQuery(kSqlListar, {{"codemp", codemp}, {"busca", busca}, {"padrao", "%" + busca + "%"}});
    // Counted before the rows are moved into the answer, as the log, the message and the total all
    // need the number.
    const size_t n = rows.size();
    Logger().Debugf("tbprc.listar | codemp={} | {} tabelas", codemp, n);
    return Ok(fmt::format("{} tabela(s) de preço", n), {{"items", std::move(rows)}, {"total", n}});
}

namespace {
// Returns the stored codes next to readable labels. A tipvlr of 'C' reads "Adicionar" and any
// other value, null included, reads "Retirar"; a tipfnc of 0 or null reads "R$" and the rest "%".
// So a rule with 'C', updvlr 5 and tipfnc 1 shows as Adicionar, 5, %. The left joins keep rules
// that name no payment term or method.
constexpr TSql kSqlFormulas{"tbprc.formulas", R"sql(
SELECT f.id, f.idtbprc, COALESCE(f.dscmax, 0) AS dscmax, COALESCE(f.calcesp, FALSE) AS calcesp,
       COALESCE(f.tipvlr, '') AS tipvlr_cod, CASE WHEN f.tipvlr = 'C' THEN 'Adicionar' ELSE 'Retirar' END AS tipvlr,
       COALESCE(f.updvlr, 0) AS updvlr, COALESCE(CAST(f.tipfnc AS text), '0') AS tipfnc_cod,
       CASE WHEN COALESCE(CAST(f.tipfnc AS text), '0') = '0' THEN 'R$' ELSE '%' END AS tipfnc,
       COALESCE(f.idprzpgto, 0) AS idprzpgto, COALESCE(f.idfrmpgto, 0) AS idfrmpgto,
       COALESCE(p.nome, '') AS nomeprz, COALESCE(m.nome, '') AS nomefrm
  FROM estoque.tbprcfrml f
  LEFT JOIN financeiro.tb003 m ON m.id = f.idfrmpgto
  LEFT JOIN financeiro.przpgto p ON p.cod = f.idprzpgto
 WHERE f.idtbprc = :cod AND f.codemp = :codemp
 ORDER BY f.id
)sql"};
}  // namespace

// The table itself is not looked up, so a code unknown to the company gives a success with an
// empty list and total 0.
TServerResponse TCommandTbPrc::ProcessFormulas(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail("Código da tabela é obrigatório");
    ordered_json rows = ExecuteQuery(kSqlFormulas, {{"cod", cod}, {"codemp", ReadCodEmp(params)}});
    const size_t n = rows.size();
    Logger().Debugf("tbprc.formulas | cod={} | {} formulas", cod, n);
    return Ok(fmt::format("{} regra(s)", n), {{"formulas", std::move(rows)}, {"total", n}});
}

namespace {
// Codes are numbered per company. The first table gets 1, and after a highest code of 7 comes 8.
// If table 8 is then deleted, the next one created is 8 again, so a code does not identify one
// table for all time.
constexpr TSql kSqlProximoCodigo{"tbprc.novo.proximo", R"sql(
SELECT COALESCE(MAX(cod), 0) + 1 FROM estoque.tbprc WHERE codemp = :codemp
)sql"};
constexpr TSql kSqlNovo{"tbprc.novo", R"sql(
INSERT INTO estoque.tbprc (codemp, cod, nome, dscmax, tipvlr, updvlr, tipfnc, tipvlr2, updvlr2, tipfnc2, calcpeso)
VALUES (:codemp, :cod, :nome, :dscmax, :tipvlr, :updvlr, :tipfnc, :tipvlr2, :updvlr2, :tipfnc2, :calcpeso)
)sql"};
}  // namespace

TServerResponse TCommandTbPrc::ProcessNovo(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const int codemp = ReadWritableCodEmp(*this, params);
    TSqlParams p = ReadTabela(params, nome);
    p.push_back({"codemp", codemp});
    // Reading the highest code and inserting the row must happen under the same lock. Without it,
    // two creates in one company could both read 7 and both try to insert 8. The key includes the
    // company, so creates in different companies do not wait for each other.
    const int cod = InTransaction(TAdvisoryKey{"estoque.tbprc", codemp}, [&](TTransaction& tx) {
        const int next = tx.Scalar<int>(kSqlProximoCodigo, {{"codemp", codemp}});
        // The code joins the parameters here because it is known only once the lock is held.
        p.push_back({"cod", next});
        tx.Command(kSqlNovo, p);
        return next;
    });
    LogAudit("tbprc.novo", params);
    return Ok("Tabela de preço cadastrada com sucesso", {{"cod", cod}});
}

namespace {
// Company and code appear only in the condition, so an alter cannot renumber a table or move it to
// another company.
constexpr TSql kSqlAlterar{"tbprc.alterar", R"sql(
UPDATE estoque.tbprc
   SET nome = :nome, dscmax = :dscmax, tipvlr = :tipvlr, updvlr = :updvlr, tipfnc = :tipfnc, tipvlr2 = :tipvlr2,
       updvlr2 = :updvlr2, tipfnc2 = :tipfnc2, calcpeso = :calcpeso
 WHERE codemp = :codemp AND cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandTbPrc::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    TSqlParams p = ReadTabela(params, nome);
    p.push_back({"codemp", ReadWritableCodEmp(*this, params)});
    p.push_back({"cod", cod});
    // PostgreSQL counts the rows matched, not the values changed. Saving a table with identical
    // values still counts 1, and 0 means that the company has no table with this code. That case
    // returns before the audit entry.
    if (ExecuteCommand(kSqlAlterar, p) == 0) return Fail("Tabela não encontrada");
    LogAudit("tbprc.alterar", params);
    return Ok("Tabela de preço alterada com sucesso", {{"cod", cod}});
}

namespace {
// Everything that names a price table does so by the company and the code, with no key: a row of a company names
// that company's table (prices and the portal read them so), and its writers accept only that one. Every writer
// holds the table until it commits, so the counts run under the table's own lock: a write in flight is waited for
// and counted, or finds the table gone.
constexpr TUsoRegistro kUsosTabelaPreco[] = {
    {"estoque.prdprc", "codtbprc = :cod AND codemp = :codemp", "produto(s) vinculado(s)", true},
    {"geral.clientes", "idtbprc = :cod AND codemp = :codemp", "cliente(s) vinculado(s)", true},
    {"vendas.vnd", "idtbprc = :cod AND codemp = :codemp", "venda(s) e pedido(s) vinculado(s)", true},
    {"servico.os", "idtbprc = :cod AND codemp = :codemp", "ordem(ns) de serviço vinculada(s)", true},
    {"vendas.parametros", "idtbprc = :cod AND idemp = :codemp", "parâmetro(s) de venda vinculado(s)", true},
};
// Its adjustment rules go with it or not at all. Nothing here writes them.
constexpr TDependenteRegistro kDependentesTabelaPreco[] = {
    {"estoque.tbprcfrml", "idtbprc = :cod AND codemp = :codemp", true},
};
// Joins the key, the uses that block a deletion and the rows that go with the table. The refusal
// takes a count and the text of the use, as in "Não é possível excluir: 3 cliente(s) vinculado(s)
// a esta tabela". The conditions of uses and dependents are written with the same two parameters
// as the key, :cod and :codemp, so a new entry must keep to those names.
constexpr TExclusaoGuardada kExclusaoTabelaPreco{
    .Tabela = "estoque.tbprc",
    .Chave = "codemp = :codemp AND cod = :cod",
    .Usos = kUsosTabelaPreco,
    .Recusa = "Não é possível excluir: {} {} a esta tabela",
    .Dependentes = kDependentesTabelaPreco,
};
}  // namespace

// Hands the whole deletion to ExcluirSeLivre and only translates its result. A refusal carries its
// own message and returns before the audit entry, so what is logged are the deletions that were
// not refused.
TServerResponse TCommandTbPrc::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    // One parameter list serves the key, the uses and the dependents, which keeps all of them on
    // the same table of the same company.
    const TSqlParams key{{"cod", cod}, {"codemp", ReadWritableCodEmp(*this, params)}};
    const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoTabelaPreco, key);
    if (r.Recusa) return Fail(*r.Recusa);
    LogAudit("tbprc.excluir", params);
    // The clients expect success for a table that is already gone; the count tells whether one was deleted.
    return Ok("Tabela de preço excluída com sucesso", {{"afetados", r.Afetados}});
}

TServerResponse TCommandTbPrc::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandTbPrc.Execute: {}", command);
    using T = TCommandTbPrc;
    // Each row ties a command name to its handler and to the Portuguese prefix for its errors, so
    // a new command needs its row here.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"tbprc.listar", &T::ProcessListar, "Erro ao listar tabelas de preço: ", "tbprc.listar"},
        {"tbprc.formulas", &T::ProcessFormulas, "Erro ao obter fórmulas: ", "tbprc.formulas"},
        {"tbprc.novo", &T::ProcessNovo, "Erro ao cadastrar tabela de preço: ", "tbprc.novo"},
        {"tbprc.alterar", &T::ProcessAlterar, "Erro ao alterar tabela de preço: ", "tbprc.alterar"},
        {"tbprc.excluir", &T::ProcessExcluir, "Erro ao excluir tabela de preço: ", "tbprc.excluir"},
    };
    // A name found in no row is answered with the text given here.
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em tbprc: "});
}
