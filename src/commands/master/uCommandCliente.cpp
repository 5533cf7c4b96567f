/*
 * Answers the customer commands over geral.clientes: search, read, create, change, list and
 * delete, the sub-lists kept per customer, and two reports. Execute picks the handler by command
 * name; a handler reads and checks its parameters, runs SQL with named bindings and returns Ok or
 * Fail. Reads let in customers shared through cmpemp, while changes and deletions are keyed by the
 * companies the user may write to. The name tables for creating and changing double as parameter
 * keys and bind names, so they must stay in step with the SQL.
 */
#include "commands/master/uCommandCliente.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/master/uDocumentoCliente.hpp"
#include "commands/uClienteCompartilhado.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kCodigoObrigatorio = "Código do cliente é obrigatório";
constexpr std::string_view kNaoEncontrado = "Cliente não encontrado";
}  // namespace

// Shared by creation and change, so both apply the same document rules. The three values are
// appended only after the check has passed, in the form the check leaves them. A refusal is thrown
// with its message, which ends the calling handler before its statement runs.
void TCommandCliente::PrepararPessoa(const ordered_json& params, TSqlParams& values) {
    std::string cpf = ReadText(params, "cpf", {}, true);
    std::string cgc = ReadText(params, "cgc", {}, true);
    std::string tipo = ReadText(params, "stafisjrd");
    std::string erro;
    if (!PrepararCadastroPessoa(cpf, cgc, tipo, erro)) throw std::invalid_argument(erro);
    values.push_back({"cpf", std::move(cpf)});
    values.push_back({"cgc", std::move(cgc)});
    values.push_back({"stafisjrd", std::move(tipo)});
}

namespace {
// nome_display adds the CPF only when there is one: "Ana" with CPF 111 shows as "Ana (CPF: 111)",
// and without it as "Ana". cod after nome keeps customers of the same name in a stable order.
constexpr TSql kSqlBuscar{"cliente.buscar", R"sql(
SELECT c.cod, c.nome, COALESCE(c.nomefnt, '') AS nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email, c.endrco,
       c.numend, c.bairro, c.cep, c.nomemun, c.uf, c.trvcarteira, c.limitepagardepois, c.codprzpgto, c.idtbprc,
       c.consumidorfinal, c.stafisjrd,
       COALESCE(c.nome, '') || CASE WHEN COALESCE(c.cpf, '') <> '' THEN ' (CPF: ' || c.cpf || ')' ELSE '' END
           AS nome_display
  FROM geral.clientes c
 WHERE c.ativo = TRUE
   AND (c.codemp = :codemp OR c.cmpemp = TRUE)
   AND (UPPER(c.nome) LIKE UPPER(:padrao) OR UPPER(c.nomefnt) LIKE UPPER(:padrao)
        OR c.cpf LIKE :padrao OR c.cgc LIKE :padrao OR c.fone LIKE :padrao OR c.fone2 LIKE :padrao)
 ORDER BY c.nome, c.cod
 LIMIT 50
)sql"};
}  // namespace

// Made for a pick list: it returns active customers only, and total counts the rows returned. With
// 80 matches it therefore answers 50, the limit in the SQL, and not 80.
TServerResponse TCommandCliente::ProcessBuscar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    Logger().Debugf("cliente.buscar | codemp={} | termo={}", codemp, termo);
    // An empty term would become the pattern "%%", which matches every name, so it is refused
    // before the query.
    if (termo.empty()) return Fail("Informe um termo para busca");
    // "jo" is sent as "%jo%". One pattern serves all columns: names are compared in upper case on
    // both sides, documents and phones as typed.
    ordered_json rows = ExecuteQuery(kSqlBuscar, {{"codemp", codemp}, {"padrao", "%" + termo + "%"}});
    MaskSharedCustomers(*this, rows);
    // Counted before the answer is built, because rows is moved into it there.
    const size_t total = rows.size();
    Logger().Debugf("cliente.buscar retornou {} registros", total);
    return Ok(fmt::format("{} cliente(s) encontrado(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Only customers the session may see (own companies or shared), so no company reads another's register; the group's
// name only of a group of the session's group.
constexpr TSql kSqlObter{"cliente.obter", R"sql(
SELECT c.cod, c.codemp, c.nome, c.nomefnt, c.stafisjrd, c.cpf, c.cgc, c.rg, c.ssp, c.ine, c.fone, c.fone2, c.email,
       c.endrco, c.numend, c.compend, c.bairro, c.cep, c.codmun, c.nomemun, c.uf, c.obs, c.obsped, c.dtacad,
       c.dtaultalt, c.dtansc, c.ativo, c.consumidorfinal, c.nfeconsumidorfinal, c.subtrib, c.geracrdauto,
       c.prcsubtrib, c.prcmarg, c.prccrdauto, c.limitepagardepois, c.idtbprc, c.codprzpgto, c.idtipdoc,
       c.diasatraso, c.qtdeprc, c.cmpemp, c.trvcarteira, g.nome AS grupo_nome
  FROM geral.clientes c
  LEFT JOIN geral.clientesgrupo g ON g.id = c.idgrp AND g.idemp = ANY(CAST(:referencia AS int[]))
 WHERE c.cod = :cod
   AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
)sql"};
}  // namespace

// Reads one full card. The two company lists do different jobs: empresas decides whether the
// customer is visible at all, while referencia only limits the join to the customer's group. A
// shared customer whose group lies outside referencia is still returned, with grupo_nome null.
TServerResponse TCommandCliente::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    Logger().Debugf("cliente.obter | cod={}", cod);
    std::optional<ordered_json> row = QueryOne(
        kSqlObter, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}, {"referencia", ReferenceCompaniesParam()}}
    );
    // A customer out of the session's reach gets the same answer as a code that does not exist.
    if (!row) return Fail(std::string(kNaoEncontrado));
    // A customer another group shares shows only the registers of the session's group.
    ordered_json rows = ordered_json::array({std::move(*row)});
    // The masking works on an array of rows, as in the search and the listing, which is why the
    // single row was wrapped and is taken out again as rows[0].
    MaskSharedCustomers(*this, rows);
    Logger().Debugf("cliente.obter | cod={} retornado com sucesso", cod);
    return Ok("Cliente obtido com sucesso", {{"cliente", std::move(rows[0])}});
}

namespace {
// The register's texts and the width of their column in geral.clientes (0: text, no limit): a longer one is
// refused before the statement.
struct TTextoCadastro {
    // Serves as the request parameter, and also as the bind name in both kSqlNovo and kSqlAlterar.
    std::string_view Key;
    size_t Width;
};
// Both creation and change loop over this table, so a new entry needs its placeholder in both
// statements. nome is kept out because it is required and is read on its own. With uf at width 2,
// "SP" passes and "SPX" is refused.
constexpr TTextoCadastro kTextosCadastro[] = {
    {"nomefnt", 150},
    {"fone", 30},
    {"fone2", 30},
    {"email", 100},
    {"rg", 20},
    {"ssp", 10},
    {"ine", 20},
    {"endrco", 100},
    {"bairro", 100},
    {"compend", 100},
    {"cep", 12},
    {"nomemun", 100},
    {"uf", 2},
    {"obs", 0},
    {"obsped", 0},
};
// Used by creation and change alike, so a name accepted by one is not too long for the other.
constexpr TTextWidth kNome{150};

// A new customer starts active and with its registration time set by the database. RETURNING cod
// hands the generated code back in the same statement, so no second query is needed to find the
// new row.
constexpr TSql kSqlNovo{"cliente.novo", R"sql(
INSERT INTO geral.clientes (codemp, nome, nomefnt, fone, fone2, email, cpf, cgc, rg, ssp, ine, endrco, bairro,
                            compend, cep, nomemun, uf, obs, obsped, dtacad, ativo, stafisjrd, consumidorfinal, cmpemp)
VALUES (:codemp, :nome, :nomefnt, :fone, :fone2, :email, :cpf, CAST(:cgc AS varchar), :rg, :ssp, :ine, :endrco,
        :bairro, :compend, :cep, :nomemun, :uf, :obs, :obsped, NOW(), TRUE, :stafisjrd, TRUE, :cmpemp)
RETURNING cod
)sql"};
}  // namespace

namespace {
// Registers a customer's card names: of a reachable company (or shared), checked before anything is written.
constexpr TCompanyRefKey kRefsCliente[] = {
    {"idtbprc", TCompanyRef::TabelaPreco},
    {"codprzpgto", TCompanyRef::PrazoPagamento},
    {"idtipdoc", TCompanyRef::TipoDocumento},
};
}  // namespace

// Everything that can be refused is checked ahead of the insert: a company the user may write to,
// the name, the referenced registers, the text widths and the documents. The insert is a single
// statement, so it needs no explicit transaction.
TServerResponse TCommandCliente::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const std::string nome = ReadText(params, "nome", kNome, {}, true);
    Logger().Debugf("cliente.novo | codemp={} | nome={}", codemp, nome);
    ValidateRequired(nome, "Nome");
    RequireReachableRefs(params, kRefsCliente);
    // cmpemp defaults to true: unless the request says otherwise, the new customer is shared with
    // the other companies.
    TSqlParams values{{"codemp", codemp}, {"nome", nome}, {"cmpemp", ReadBool(params, "cmpemp", true)}};
    for (const TTextoCadastro& t : kTextosCadastro)
        values.push_back({std::string(t.Key), ReadText(params, t.Key, TTextWidth{t.Width}, {}, true)});
    PrepararPessoa(params, values);
    const ordered_json cod = ExecuteScalar(kSqlNovo, values);
    // A usable code is an integer of at least 1. Anything else, null included, counts as a failed
    // creation and leaves no audit entry.
    if (!cod.is_number_integer() || cod.get<int64_t>() < 1) return Fail("Falha ao cadastrar cliente");
    LogAudit("cliente.novo", params);
    Logger().Infof("cliente.novo | Novo cliente cod={} nome={}", cod.get<int64_t>(), nome);
    return Ok("Cliente cadastrado com sucesso", {{"cod", cod}});
}

namespace {
// Each name is the request key, the bind name and the column in kSqlAlterar at once. A name added
// here without its assignment there would be bound but never stored.
constexpr std::string_view kInteirosAlterar[] = {
    "numend",
    "codmun",
    "idtbprc",
    "codprzpgto",
    "idtipdoc",
    "diasatraso",
    "qtdeprc",
};
// Same arrangement as the integers, read as booleans. cmpemp is among them, so a change can start
// or stop the sharing of a customer.
constexpr std::string_view kLogicosAlterar[] = {
    "cmpemp",
    "subtrib",
    "geracrdauto",
    "nfeconsumidorfinal",
    "consumidorfinal",
};
// Kept apart because these columns hold amounts and rates, which an integer read would not carry.
constexpr std::string_view kDecimaisAlterar[] = {"prcsubtrib", "prcmarg", "prccrdauto", "limitepagardepois"};

// Reads the owning company and locks the row until the transaction ends, so codemp cannot change
// between the check and the update. In PostgreSQL, FOR NO KEY UPDATE still lets other transactions
// insert rows whose foreign key points at this customer, which FOR UPDATE would block.
constexpr TSql kSqlEmpresaDoCliente{"cliente.alterar.empresa", R"sql(
SELECT codemp FROM geral.clientes WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[])) FOR NO KEY UPDATE
)sql"};
// Limited to the session's group: a customer of another group is never changed.
constexpr TSql kSqlAlterar{"cliente.alterar", R"sql(
UPDATE geral.clientes
   SET nome = :nome, nomefnt = :nomefnt, fone = :fone, fone2 = :fone2, email = :email, cpf = :cpf,
       cgc = CAST(:cgc AS varchar), rg = :rg, ssp = :ssp, ine = :ine, endrco = :endrco, bairro = :bairro,
       compend = :compend, cep = :cep, nomemun = :nomemun, uf = :uf, obs = :obs, obsped = :obsped,
       dtansc = CAST(NULLIF(:dtansc, '') AS date), numend = :numend, codmun = :codmun, idtbprc = :idtbprc,
       codprzpgto = :codprzpgto, idtipdoc = :idtipdoc, diasatraso = :diasatraso, qtdeprc = :qtdeprc,
       cmpemp = :cmpemp, subtrib = :subtrib, geracrdauto = :geracrdauto, nfeconsumidorfinal = :nfeconsumidorfinal,
       consumidorfinal = :consumidorfinal, prcsubtrib = :prcsubtrib, prcmarg = :prcmarg, prccrdauto = :prccrdauto,
       limitepagardepois = :limitepagardepois, stafisjrd = :stafisjrd, dtaultalt = NOW()
 WHERE cod = :cod
   AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// Works in two stages. All values are read, checked and collected first, with no transaction open;
// then a transaction locks the customer, checks the registers it refers to and updates it.
// kSqlAlterar assigns its whole column list on every call, so a caller sends the full card and not
// just the fields that changed.
TServerResponse TCommandCliente::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    const std::string nome = ReadText(params, "nome", kNome, {}, true);
    Logger().Debugf("cliente.alterar | cod={} | nome={}", cod, nome);
    ValidateRequired(nome, "Nome");
    // An empty dtansc is stored as null: the SQL applies NULLIF before the cast, since PostgreSQL
    // raises an error when '' is cast to a date.
    TSqlParams values{{"cod", cod}, {"nome", nome}, {"dtansc", ReadDate(params, "dtansc")}};
    for (const TTextoCadastro& t : kTextosCadastro)
        values.push_back({std::string(t.Key), ReadText(params, t.Key, TTextWidth{t.Width}, {}, true)});
    for (const std::string_view campo : kInteirosAlterar)
        values.push_back({std::string(campo), ReadInt(params, campo)});
    for (const std::string_view campo : kLogicosAlterar)
        values.push_back({std::string(campo), ReadBool(params, campo)});
    for (const std::string_view campo : kDecimaisAlterar)
        values.push_back({std::string(campo), ReadDecimal(params, campo)});
    // Called before the transaction starts, so an invalid document is refused without locking any
    // row.
    PrepararPessoa(params, values);
    // Its registers were checked against the session's group: only a customer of that group the user may enter is
    // changed.
    values.push_back({"empresas", WritableCompaniesParam()});
    // The registers it names are held until the change is in; its price table is its own company's.
    const int afetados = InTransaction([&](TTransaction& tx) {
        // Must come first in the transaction, since the price table check below depends on the
        // company of the locked row. It finds nothing when the customer does not exist or belongs
        // to a company the user may not write to.
        const std::optional<ordered_json> cliente =
            tx.QueryOne(kSqlEmpresaDoCliente, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
        // Runs before the customer is known to exist, so a reference out of reach is reported in
        // preference to a missing customer.
        RequireReachableRefs(params, kRefsCliente);
        // Zero rows is the signal for "not found", turned into the failure message after the
        // transaction.
        if (!cliente) return 0;
        // The company comes from the customer's own row, not from the request. For a customer of
        // company 3 the price table must belong to company 3, even if the user also works in
        // company 5.
        RequireOwnCompanyRef(
            *this, TCompanyRef::TabelaPreco, ReadReferenceId(params, "idtbprc"), ReadInt(*cliente, "codemp")
        );
        return tx.Command(kSqlAlterar, values);
    });
    // Covers both ways of changing nothing: no customer was locked, or the update matched no row.
    // The audit entry below is written only for a real change.
    if (afetados < 1) return Fail("Cliente não encontrado para alteração");
    LogAudit("cliente.alterar", params);
    Logger().Infof("cliente.alterar | cod={} alterado com sucesso", cod);
    return Ok("Cliente alterado com sucesso", {{"cod", cod}, {"afetados", afetados}});
}

namespace {
// The listing is kept in pieces so that the count and the page share one FROM and WHERE. Only the
// page query puts these columns in front; the count replaces them with COUNT(*).
constexpr std::string_view kSqlListarColunas = R"sql(
SELECT c.cod, c.nome, COALESCE(c.nomefnt, '') AS nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email,
       COALESCE(c.nomemun, '') AS nomemun, COALESCE(c.uf, '') AS uf, c.ativo, c.stafisjrd, c.trvcarteira,
       c.codprzpgto
)sql";
// Opens the WHERE clause, so each optional filter can simply be appended starting with AND. The
// parentheses keep those filters from binding to the cmpemp alternative alone.
constexpr std::string_view kSqlListarDe = R"sql(
  FROM geral.clientes c
 WHERE (c.codemp = :codemp OR c.cmpemp = TRUE)
)sql";
// Uses two patterns: the upper-case one for names, e-mail and city, the plain one for documents
// and phones. COALESCE turns a null column into '', so a missing value simply does not match.
constexpr std::string_view kSqlListarBusca = R"sql(
   AND (UPPER(COALESCE(c.nome, '')) LIKE :padraomaiusc OR UPPER(COALESCE(c.nomefnt, '')) LIKE :padraomaiusc
        OR UPPER(COALESCE(c.email, '')) LIKE :padraomaiusc OR UPPER(COALESCE(c.nomemun, '')) LIKE :padraomaiusc
        OR COALESCE(c.cpf, '') LIKE :padrao OR COALESCE(c.cgc, '') LIKE :padrao
        OR COALESCE(c.fone, '') LIKE :padrao OR COALESCE(c.fone2, '') LIKE :padrao)
)sql";
// The sort columns a request may name. Each must be a column of geral.clientes, because it is
// placed after the alias "c." in the SQL.
constexpr std::string_view kOrdemListar[] = {"nome", "cod", "fone", "email", "nomemun", "uf", "cgc", "cpf"};
}  // namespace

// Builds one WHERE clause from the filters, counts the matches, then fetches a single page. Each
// filter adds its text and its binding together, so the arguments always fit the placeholders
// present.
TServerResponse TCommandCliente::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const TPaging paging = ReadPaging(params, 50, 200);  // a size below 1 is 1: a negative one never reaches SQL
    const int64_t pagina = paging.Page;
    const int64_t limite = paging.Limit;
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    // "S" keeps active customers and is the default, "N" keeps inactive ones, and any other value
    // applies no filter and returns both.
    const std::string ativo = ToUpperAscii(ReadText(params, "ativo", "S", true));
    const std::string tipo = ToUpperAscii(ReadText(params, "tipo", {}, true));
    // A column name cannot be a bound parameter and has to be joined into the SQL text, so it is
    // checked against the fixed list first.
    const std::string ordem = ValidateOrderBy(ReadText(params, "ordem", "nome", true), kOrdemListar);
    const bool temOffset = params.is_object() && params.contains("offset");
    // An offset sent by the caller takes precedence over the one derived from the page. Its mere
    // presence decides, so an explicit 0 starts at the first row whatever the page.
    const int64_t offset = temOffset ? ReadOffset(params) : paging.Offset;
    Logger().Debugf("cliente.listar | codemp={} | offset={} | limite={} | busca={}", codemp, offset, limite, busca);

    std::string where(kSqlListarDe);
    TSqlParams args{{"codemp", codemp}};
    if (ativo == "S") where += "   AND c.ativo = TRUE\n";
    if (ativo == "N") where += "   AND c.ativo = FALSE\n";
    // Other values, empty included, add no clause, so both person types are listed.
    if (tipo == "F" || tipo == "J") {
        where += "   AND c.stafisjrd = :tipo\n";
        args.push_back({"tipo", tipo});
    }
    if (!busca.empty()) {
        where += kSqlListarBusca;
        args.push_back({"padrao", "%" + busca + "%"});
        args.push_back({"padraomaiusc", "%" + ToUpperAscii(busca) + "%"});
    }
    // Runs before limite and offset are added to args, because the count has no such placeholders.
    // The total also decides whether the page query is needed: with 120 customers and offset 150
    // the answer is an empty list, without a second query.
    const int64_t total = ExecuteScalar("SELECT COUNT(*)" + where, args).get<int64_t>();
    args.push_back({"limite", limite});
    args.push_back({"offset", offset});
    // ordem is one of kOrdemListar; cod keeps pages from overlapping on equal values.
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array()
                                                         : ExecuteQuery(
                                                               std::string(kSqlListarColunas) + where + " ORDER BY c." +
                                                                   ordem + ", c.cod LIMIT :limite OFFSET :offset",
                                                               args
                                                           );
    // Applied to the page alone, after sorting and paging, so masking affects neither the order
    // nor the total.
    MaskSharedCustomers(*this, rows);
    const size_t n = rows.size();
    Logger().Debugf("cliente.listar retornou {} de {}", n, total);
    return Ok(
        fmt::format("{} de {} clientes", n, total),
        {{"items", std::move(rows)}, {"total", total}, {"pagina", pagina}, {"limite", limite}}
    );
}

namespace {
// Looks the customer up under the same key that the deletion and deactivation use, so the three
// agree on which customers the user may touch.
constexpr TSql kSqlExcluirLer{"cliente.excluir.ler", R"sql(
SELECT cod, nome
  FROM geral.clientes
 WHERE cod = :cod
   AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
// What names a customer: no key guards these columns (titles and ledger rows name any kind of party), but every
// writer holds the customer until it commits (Chave; cash lines copy the customer of a sale or order counted before
// them, a scheduled charge checks its customer inside its insert, and nothing writes credit entries here), so each
// is counted under the customer's own lock and no table is held. Sales first, as their refusal was always told.
constexpr TUsoRegistro kUsosCliente[] = {
    {"vendas.vnd", "codcli = :cod", "venda(s)", true},
    {"financeiro.tb001", "tipfav = 'C' AND idfav = :cod", "título(s) financeiro(s)", true},
    {"financeiro.tb004", "tipfav = 'C' AND idfav = :cod", "lançamento(s) financeiro(s)", true},
    {"financeiro.tb_cobranca_prog", TReferenciaEmTexto<"idfav", ":cod">::Condicao, "cobrança(s) programada(s)", true},
    {"servico.os", "codcli = :cod", "ordem(ns) de serviço", true},
    {"servico.veiculo", "codcli = :cod", "veículo(s)", true},
    {"vendas.extrcx", "codcli = :cod", "lançamento(s) de caixa", true},
    {"integracao.portal_acesso", "codcli = :cod", "acesso(s) ao portal", true},
    {"vendas.parametros", "idclientepadrao = :cod", "parâmetro(s) comercial(is) que o usam como padrão", true},
    // Credit entries are money owed to or by the customer: a ledger, kept with the customer it names.
    {"geral.clientescrd", "idcli = :cod", "lançamento(s) de crédito", true},
};
// Its extra addresses, contacts and credit limits only describe it: they go with it. Nothing here writes them.
constexpr TDependenteRegistro kDependentesCliente[] = {
    {"geral.clientesend", "codcli = :cod", true},
    {"geral.clientestel", "codcli = :cod", true},
    {"geral.clientes_limite", "codcli = :cod", true},
};
// Chave uses the two bindings prepared by ProcessExcluir, and the conditions in kUsosCliente rely
// on the same :cod. The refusal takes a count and a label, as in "Cliente possui 3 venda(s) e não
// pode ser excluído permanentemente", so each label there must read well after a number.
constexpr TExclusaoGuardada kExclusaoCliente{
    .Tabela = "geral.clientes",
    .Chave = "cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))",
    .Usos = kUsosCliente,
    .Recusa = "Cliente possui {} {} e não pode ser excluído permanentemente. Use permanente=false para desativá-lo.",
    .Dependentes = kDependentesCliente,
};
// The row and everything that names it stay in place. Search, the customer report and the
// codigo_flow lookup stop returning it, while the listing still shows it with ativo "N".
constexpr TSql kSqlDesativar{"cliente.excluir.desativar", R"sql(
UPDATE geral.clientes
   SET ativo = FALSE, dtaultalt = NOW()
 WHERE cod = :cod
   AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// Two outcomes share this command: permanente removes the row if nothing uses it, otherwise the
// customer is only deactivated. Use by other records therefore blocks the first path and never the
// second.
TServerResponse TCommandCliente::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    const bool permanente = ReadBool(params, "permanente");
    const std::string_view permanenteTexto = permanente ? "True" : "False";
    Logger().Debugf("cliente.excluir | cod={} | permanente={}", cod, permanenteTexto);
    // One set of bindings serves the lookup, the deletion and the deactivation.
    const TSqlParams chave{{"cod", cod}, {"empresas", WritableCompaniesParam()}};
    // Done first so that a customer out of reach is answered as not found, and not with a refusal
    // that tells how many sales it has.
    if (!QueryOne(kSqlExcluirLer, chave)) return Fail(std::string(kNaoEncontrado));
    int afetados = 0;
    if (permanente) {
        // Recusa carries a value when some record still names the customer; its text is then the
        // answer and the audit entry is not written.
        const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoCliente, chave);
        if (r.Recusa) return Fail(*r.Recusa);
        afetados = r.Afetados;
    } else {
        afetados = ExecuteCommand(kSqlDesativar, chave);
    }
    // Still possible after the lookup succeeded, because another session may remove the customer
    // in between.
    if (afetados < 1) return Fail("Cliente não encontrado para exclusão");
    LogAudit("cliente.excluir", params);
    Logger().Infof("cliente.excluir | cod={} | permanente={}", cod, permanenteTexto);
    return Ok(
        permanente ? "Cliente excluído permanentemente" : "Cliente desativado com sucesso",
        {{"cod", cod}, {"permanente", permanente}}
    );
}

namespace {
// Sub-rows are answered only for a customer the session may see: one of its companies' or a shared one.
constexpr TSql kSqlVisivel{"cliente.visivel", R"sql(
SELECT 1
  FROM geral.clientes
 WHERE cod = :cod
   AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"};
}  // namespace

// Common path of the four sub-lists. The SQL passed in must bind :cod, extra must supply its
// remaining placeholders, and msg must hold one {} for the count; key names the array in the
// answer.
TServerResponse TCommandCliente::ListarDoCliente(
    const ordered_json& params, const TSql& sql, const TSqlParams& extra, std::string_view key, std::string_view msg
) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    ordered_json rows = ordered_json::array();
    // Visibility is checked here so that the sub-queries can filter by customer code alone. A
    // customer that is missing or out of reach gives a successful answer with an empty list, for
    // example "0 contato(s)", not an error.
    if (QueryOne(kSqlVisivel, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}})) {
        TSqlParams args{{"cod", cod}};
        args.insert(args.end(), extra.begin(), extra.end());
        rows = ExecuteQuery(sql, args);
    }
    // Taken before rows is moved into the answer below.
    const size_t total = rows.size();
    // msg is known only at run time, so fmt::runtime is needed to bypass the compile-time check of
    // the format string.
    return Ok(fmt::format(fmt::runtime(msg), total), {{std::string(key), std::move(rows)}, {"total", total}});
}

namespace {
// limite_disponivel is computed on reading, not stored: a limit of 5000 with 1200 used gives 3800.
// The rows are sorted by id because the dates are turned into day-first text, which would not sort
// by time. The left join keeps limits that have no approver.
constexpr TSql kSqlLimite{"cliente.limite", R"sql(
SELECT l.id, l.codcli, COALESCE(l.limite_credito, 0) AS limite_credito,
       COALESCE(l.limite_utilizado, 0) AS limite_utilizado,
       l.limite_credito - COALESCE(l.limite_utilizado, 0) AS limite_disponivel,
       to_char(l.limite_data_alteracao, 'DD/MM/YYYY HH24:MI') AS limite_data_alteracao,
       to_char(l.limite_ultima_analise, 'DD/MM/YYYY') AS limite_ultima_analise,
       to_char(l.limite_validade, 'DD/MM/YYYY') AS limite_validade,
       COALESCE(u.nome, '') AS aprovador_nome, COALESCE(l.limite_observacao, '') AS limite_observacao,
       l.limite_status, l.limite_tipo
  FROM geral.clientes_limite l
  LEFT JOIN usuario."user" u ON u.cod = l.limite_aprovador
 WHERE l.codcli = :cod
 ORDER BY l.id DESC
)sql"};
}  // namespace

TServerResponse TCommandCliente::ProcessLimite(const ordered_json& params) {
    return ListarDoCliente(params, kSqlLimite, {}, "limites", "{} registro(s) de limite");
}

namespace {
// A shared customer's entries are its own ledger across companies; one made by a sale of a company the session
// may not enter is that company's business and is left out.
constexpr TSql kSqlCreditos{"cliente.creditos", R"sql(
SELECT c.id, to_char(c.dtacd, 'DD/MM/YYYY HH24:MI') AS dtacd, COALESCE(c.hist, '') AS hist,
       COALESCE(c.vlr, 0) AS vlr, COALESCE(c.tipcd, '') AS tipcd, COALESCE(u.nome, '') AS usuario_nome,
       c.idvnd, c.iddev
  FROM geral.clientescrd c
  LEFT JOIN usuario."user" u ON u.cod = c.iduser
 WHERE c.idcli = :cod
   AND NOT EXISTS (SELECT 1 FROM vendas.vnd v WHERE v.cod = c.idvnd AND NOT v.codemp = ANY(CAST(:empresas AS int[])))
 ORDER BY c.dtacd DESC, c.id DESC
 LIMIT :limite
)sql"};

// A customer's entries are read newest first and a page at a time: through this index a page costs its own rows,
// however many entries the customer has (by the customer alone, every entry was read and sorted for each page).
constexpr std::string_view kSqlIndiceCreditos = R"sql(
CREATE INDEX IF NOT EXISTS idx_clientescrd_cli_data ON geral.clientescrd (idcli, dtacd DESC, id DESC)
)sql";
}  // namespace

// Returns the newest entries, 100 unless limite asks for another number. There is no practical
// upper cap, so a caller can ask for the whole ledger.
TServerResponse TCommandCliente::ProcessCreditos(const ordered_json& params) {
    const int limite = ReadLimit(params, "limite", 100, std::numeric_limits<int>::max());
    // Makes sure the index is there before the first read that profits from it. IF NOT EXISTS lets
    // the statement run again, for instance after a restart, without an error.
    EnsureOnce("geral.clientescrd.idx_cli_data", kSqlIndiceCreditos);
    // An entry with no sale has a null idvnd, which equals no sale code, so NOT EXISTS holds and
    // the entry stays in the list.
    return ListarDoCliente(
        params,
        kSqlCreditos,
        {{"limite", limite}, {"empresas", ReachableCompaniesParam()}},
        "creditos",
        "{} lançamento(s)"
    );
}

namespace {
// The city name comes from the municipality table through a left join, so an address with an
// unknown municipality is still listed, with cidade as ''.
constexpr TSql kSqlEnderecos{"cliente.enderecos", R"sql(
SELECT e.id, e.tpoend, e.endrco, e.numend, e.compend, e.bairro, COALESCE(e.cep, '') AS cep,
       COALESCE(e.uf, '') AS uf, COALESCE(m.nome, '') AS cidade
  FROM geral.clientesend e
  LEFT JOIN geral.municipio m ON m.cod = e.codmuncp
 WHERE e.codcli = :cod
 ORDER BY e.id
)sql"};
}  // namespace

TServerResponse TCommandCliente::ProcessEnderecos(const ordered_json& params) {
    return ListarDoCliente(params, kSqlEnderecos, {}, "enderecos", "{} endereço(s)");
}

namespace {
// Nulls become '' and both e-mail columns are trimmed, so a value made of spaces also arrives as
// ''.
constexpr TSql kSqlContatos{"cliente.contatos", R"sql(
SELECT t.id, COALESCE(t.tpotel, '') AS tpotel, COALESCE(t.dddtel, '') AS dddtel, COALESCE(t.numtel, '') AS numtel,
       COALESCE(t.cnt, '') AS cnt, TRIM(COALESCE(t.email, '')) AS email, TRIM(COALESCE(t.fnlemail, '')) AS fnlemail
  FROM geral.clientestel t
 WHERE t.codcli = :cod
 ORDER BY t.id
)sql"};
}  // namespace

TServerResponse TCommandCliente::ProcessContatos(const ordered_json& params) {
    return ListarDoCliente(params, kSqlContatos, {}, "contatos", "{} contato(s)");
}

namespace {
// If several visible customers carry the same codigo_flow, the one with the lowest cod is
// returned, so repeated calls agree.
constexpr TSql kSqlPorCodigoFlow{"cliente.buscarPorCodigoFlow", R"sql(
SELECT c.cod, c.nome, c.cpf, c.cgc, c.fone, c.fone2, c.email, c.endrco, c.numend, c.bairro, c.cep, c.nomemun,
       c.uf, c.codigo_flow
  FROM geral.clientes c
 WHERE c.codigo_flow = :codigo_flow
   AND c.ativo = TRUE
   AND (c.codemp = :codemp OR c.cmpemp = TRUE)
 ORDER BY c.cod
 LIMIT 1
)sql"};
}  // namespace

// Looks for an exact match on codigo_flow among active customers. The row itself is the answer's
// data, not wrapped under a key as in cliente.obter.
TServerResponse TCommandCliente::ProcessBuscarPorCodigoFlow(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string codigo = ReadText(params, "codigo_flow", {}, true);
    Logger().Debugf("cliente.buscarPorCodigoFlow | codemp={} | codigo_flow={}", codemp, codigo);
    // Refused up front, so a blank code never matches customers whose codigo_flow is stored as ''.
    if (codigo.empty()) return Fail("Informe o codigo_flow");
    std::optional<ordered_json> row = QueryOne(kSqlPorCodigoFlow, {{"codigo_flow", codigo}, {"codemp", codemp}});
    if (!row) return Fail("Cliente não encontrado para o codigo_flow: " + codigo);
    Logger().Debug("cliente.buscarPorCodigoFlow encontrou cliente");
    return Ok("Cliente encontrado", std::move(*row));
}

namespace {
// Ends inside the WHERE clause so that the type filter can be appended. A null stafisjrd is
// reported as "F".
constexpr std::string_view kSqlCadastro = R"sql(
SELECT c.cod, COALESCE(c.nome, '') AS nome, COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc,
       COALESCE(c.fone, '') AS fone, COALESCE(c.fone2, '') AS fone2, COALESCE(c.email, '') AS email, c.dtansc,
       UPPER(COALESCE(c.stafisjrd, 'F')) AS tipo_pessoa, COALESCE(c.nomemun, '') AS cidade,
       COALESCE(c.uf, '') AS uf
  FROM geral.clientes c
 WHERE c.ativo = TRUE
   AND (c.codemp = :codemp OR c.cmpemp = TRUE)
)sql";
// Repeats the expression behind tipo_pessoa, so a customer reported as "F" for want of a type is
// also found by the filter "F".
constexpr std::string_view kSqlFiltroTipo = "   AND UPPER(COALESCE(c.stafisjrd, 'F')) = :tipo\n";
constexpr std::string_view kOrdemCadastro[] = {"nome", "cod"};

// Only "F" or "J" filter; anything else keeps every person type.
std::string TipoFiltro(const std::string& tipo, TSqlParams& args) {
    // The comparison is case-sensitive, so callers pass the type already in upper case.
    if (tipo != "F" && tipo != "J") return {};
    // The binding is added together with the returned clause; one without the other would leave
    // the SQL and its arguments out of step.
    args.push_back({"tipo", tipo});
    return std::string(kSqlFiltroTipo);
}
}  // namespace

TServerResponse TCommandCliente::ProcessRelatorioCadastro(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string tipo = ToUpperAscii(ReadText(params, "tipo", {}, true));
    const std::string ordem = ValidateOrderBy(ReadText(params, "ordem", "nome", true), kOrdemCadastro);
    Logger().Debugf("cliente.relatorio_cadastro | codemp={} | tipo={}", codemp, tipo);
    // ordem is one of kOrdemCadastro.
    TSqlParams args{{"codemp", codemp}};
    // TipoFiltro also extends args, so the SQL has to be complete before args is handed to the
    // query.
    const std::string sql = std::string(kSqlCadastro) + TipoFiltro(tipo, args) + " ORDER BY c." + ordem + ", c.cod";
    ordered_json rows = ExecuteQuery(sql, args);
    const size_t total = rows.size();
    Logger().Debugf("cliente.relatorio_cadastro retornou {} registros", total);
    return Ok(fmt::format("{} cliente(s) encontrado(s)", total), {{"clientes", std::move(rows)}, {"total", total}});
}

namespace {
// The sales are summed per customer before the customers' columns join them: a hash of one small row per customer
// instead of one wide group per customer carried through every sale.
constexpr std::string_view kSqlCompradores = R"sql(
SELECT c.cod, COALESCE(c.nome, '') AS nome, COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc,
       COALESCE(c.fone, '') AS fone, COALESCE(c.email, '') AS email,
       UPPER(COALESCE(c.stafisjrd, 'F')) AS tipo_pessoa, COALESCE(c.nomemun, '') AS cidade,
       v.qtde_compras,
       v.total::double precision AS total_comprado,
       ROUND(v.total / v.qtde_compras, 2)::double precision AS ticket_medio,
       v.primeira_compra, v.ultima_compra
  FROM (SELECT v.codcli, COUNT(*)::bigint AS qtde_compras, COALESCE(SUM(v.vlrtotliq), 0) AS total,
               MIN(v.dtalnc) AS primeira_compra, MAX(v.dtalnc) AS ultima_compra
          FROM vendas.vnd v
         WHERE v.codemp = :codemp AND v.stavnd = 'F'
)sql";
// Closes the sales subquery. Date filters must be appended before this piece, where v is the sales
// table, and the type filter after it, where c exists.
constexpr std::string_view kSqlCompradoresClientes = R"sql(
         GROUP BY v.codcli) v
  JOIN geral.clientes c ON c.cod = v.codcli
 WHERE (c.codemp = :codemp OR c.cmpemp = TRUE)
)sql";
// Largest buyers first; cod settles ties between equal totals.
constexpr std::string_view kSqlCompradoresFim = " ORDER BY total_comprado DESC, c.cod\n";
}  // namespace

// Assembles the SQL in four steps: sales, optional period, customers, optional type and order.
// ticket_medio is the total divided by the number of sales, so 3 sales adding up to 100 give
// 33.33; the divisor is at least 1, as a customer without sales forms no group.
TServerResponse TCommandCliente::ProcessRelatorioCompradores(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    // A missing date becomes an empty string, which the tests below take as "no bound on this
    // side".
    const std::string inicio = ReadDateTime(params, "dtainicio").value_or(std::string());
    const std::string fim = ReadDateTime(params, "dtafim").value_or(std::string());
    const std::string tipo = ToUpperAscii(ReadText(params, "tipo", {}, true));
    Logger().Debugf("cliente.relatorio_compradores | codemp={} | ini={} | fim={}", codemp, inicio, fim);
    std::string sql(kSqlCompradores);
    TSqlParams args{{"codemp", codemp}};
    if (!inicio.empty()) {
        sql += "   AND v.dtalnc >= :dtainicio\n";
        args.push_back({"dtainicio", inicio});
    }
    // Both bounds are inclusive and independent, so a request may give either one alone.
    if (!fim.empty()) {
        sql += "   AND v.dtalnc <= :dtafim\n";
        args.push_back({"dtafim", fim});
    }
    // The order of these pieces is fixed by the SQL: close the subquery, filter the customers,
    // then sort.
    sql += std::string(kSqlCompradoresClientes) + TipoFiltro(tipo, args) + std::string(kSqlCompradoresFim);
    ordered_json rows = ExecuteQuery(sql, args);
    const size_t total = rows.size();
    Logger().Debugf("cliente.relatorio_compradores retornou {} registros", total);
    return Ok(fmt::format("{} cliente(s) com compras", total), {{"clientes", std::move(rows)}, {"total", total}});
}

// Entry point of the module. It holds no logic of its own beyond the table that ties each command
// name to its handler.
TServerResponse TCommandCliente::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandCliente.Execute: {}", command);
    using C = TCommandCliente;
    // A new command needs an entry here as well as its handler, with the text that precedes the
    // message when the handler fails.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"cliente.buscar", &C::ProcessBuscar, "Erro ao buscar clientes: ", "cliente.buscar"},
        {"cliente.obter", &C::ProcessObter, "Erro ao obter cliente: ", "cliente.obter"},
        {"cliente.novo", &C::ProcessNovo, "Erro ao cadastrar cliente: ", "cliente.novo"},
        {"cliente.alterar", &C::ProcessAlterar, "Erro ao alterar cliente: ", "cliente.alterar"},
        {"cliente.listar", &C::ProcessListar, "Erro ao listar clientes: ", "cliente.listar"},
        {"cliente.excluir", &C::ProcessExcluir, "Erro ao excluir cliente: ", "cliente.excluir"},
        {"cliente.limite", &C::ProcessLimite, "Erro ao obter limite: ", "cliente.limite"},
        {"cliente.creditos", &C::ProcessCreditos, "Erro ao obter créditos: ", "cliente.creditos"},
        {"cliente.enderecos", &C::ProcessEnderecos, "Erro ao obter endereços: ", "cliente.enderecos"},
        {"cliente.contatos", &C::ProcessContatos, "Erro ao obter contatos: ", "cliente.contatos"},
        {"cliente.buscarporcodigoflow",
         &C::ProcessBuscarPorCodigoFlow,
         "Erro ao buscar cliente por codigo_flow: ",
         "cliente.buscarPorCodigoFlow"},
        {"cliente.relatorio_cadastro",
         &C::ProcessRelatorioCadastro,
         "Erro ao gerar relatório de cadastro: ",
         "cliente.relatorio_cadastro"},
        {"cliente.relatorio_compradores",
         &C::ProcessRelatorioCompradores,
         "Erro ao gerar relatório de compradores: ",
         "cliente.relatorio_compradores"},
    };
    // A name that matches no entry is answered with this text.
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em cliente: "});
}
