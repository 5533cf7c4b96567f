/*
 * Lists, finds, creates, changes and deletes payment terms in financeiro.przpgto for the session's
 * current company. Execute looks the command up in a table and Dispatch runs the matching handler.
 * A handler checks the company first, reachable for reading and writable for changing, then its
 * parameters, and then runs its SQL with named binds. Create and alter share ReadPrazo, so both
 * apply the same limits. Delete goes through a guard that looks for rows still naming the term.
 */
#include "commands/master/uCommandPrazoPgto.hpp"

#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "id é obrigatório";

// ReadPrazo fills the fields by position, so their order here must match the order of its reads.
struct TPrazo {
    std::string Nome;
    int QtdePrc = 1;
    int QtdeDias = 30;
    int QtdeDp = 30;
};

// Reads the term and raises the first failing check, in the order the clients show them.
TPrazo ReadPrazo(const ordered_json& params) {
    TPrazo p{
        TCommandBase::ReadText(params, "nome", {}, true),
        TCommandBase::ReadInt(params, "qtdeprc", 1),
        TCommandBase::ReadInt(params, "qtdedias", 30),
        TCommandBase::ReadInt(params, "qtdedp", 30),
    };
    if (p.Nome.empty()) TCommandBase::Refuse("Descrição é obrigatória");
    if (p.QtdePrc < 1) TCommandBase::Refuse("Número de parcelas deve ser ≥ 1");
    // an order's instalments are generated from the term, and an order holds no more lines than a document
    if (p.QtdePrc > static_cast<int>(kMaxLinhas))
        TCommandBase::Refuse(fmt::format("Número de parcelas deve ser ≤ {}", kMaxLinhas));
    // Zero is allowed here but not for the interval below. By the messages, 3 instalments with
    // qtdedp 0 and qtdedias 30 fall on days 0, 30 and 60, while an interval of 0 would put them
    // all on one day.
    if (p.QtdeDp < 0) TCommandBase::Refuse("Dias da 1ª parcela deve ser ≥ 0");
    if (p.QtdeDias < 1) TCommandBase::Refuse("Intervalo entre parcelas deve ser ≥ 1");
    return p;
}

// Changes the bytes A to Z only. The bytes of an accented UTF-8 letter are all above 127, so they
// pass through whole and such a letter keeps its case.
std::string LowerUtf8Ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Has no ORDER BY because ProcessListar appends the optional search and then the order. The
// newline at the end keeps the pieces apart.
constexpr std::string_view kSqlListar = R"sql(
SELECT cod, nome, COALESCE(qtdeprc, 0) AS qtdeprc, COALESCE(qtdedias, 0) AS qtdedias,
       COALESCE(qtdedp, 0) AS qtdedp
  FROM financeiro.przpgto
 WHERE codemp = :emp
)sql";
constexpr std::string_view kSqlListarBusca = "   AND LOWER(nome) LIKE :busca\n";
constexpr std::string_view kSqlListarOrdem = " ORDER BY nome";
}  // namespace

TServerResponse TCommandPrazoPgto::ProcessListar(const ordered_json& params) {
    RefuseUnreachableCompany(*this, params);
    const std::string busca = TrimCopy(LowerUtf8Ascii(ReadText(params, "busca", kTextoBusca)));
    std::string sql(kSqlListar);
    TSqlParams args{{"emp", CurrentCompanyID()}};
    // A blank search adds neither the condition nor its bind, so the two stay in step. The text
    // "vista" becomes "%vista%" and matches anywhere in the name.
    if (!busca.empty()) {
        sql += kSqlListarBusca;
        args.push_back({"busca", "%" + busca + "%"});
    }
    sql += kSqlListarOrdem;
    ordered_json rows = ExecuteQuery(sql, args);
    // Counted before the rows are moved into the answer, as the moved-from value no longer holds
    // them.
    const size_t n = rows.size();
    return Ok("Prazos carregados", {{"prazos", std::move(rows)}, {"total", n}});
}

namespace {
constexpr std::string_view kSqlBuscar = R"sql(
SELECT cod, nome, COALESCE(qtdeprc, 0) AS qtdeprc, COALESCE(qtdedias, 0) AS qtdedias,
       COALESCE(qtdedp, 0) AS qtdedp
  FROM financeiro.przpgto
 WHERE cod = :id AND codemp = :emp
)sql";
}  // namespace

TServerResponse TCommandPrazoPgto::ProcessBuscar(const ordered_json& params) {
    RefuseUnreachableCompany(*this, params);
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse(kIdObrigatorio);
    // The company is part of the key, so another company's term answers as not found.
    ordered_json rows = ExecuteQuery(kSqlBuscar, {{"id", id}, {"emp", CurrentCompanyID()}});
    if (rows.empty()) return Fail("Prazo não encontrado");
    return Ok("Prazo encontrado", {{"prazo", std::move(rows[0])}});
}

namespace {
constexpr std::string_view kSqlNovo = R"sql(
INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedias, qtdedp)
VALUES (:emp, :nome, :qtdeprc, :qtdedias, :qtdedp)
RETURNING cod
)sql";
}  // namespace

TServerResponse TCommandPrazoPgto::ProcessNovo(const ordered_json& params) {
    RefuseUnwritableCompany(*this, params);
    const TPrazo p = ReadPrazo(params);
    const ordered_json rows = ExecuteQuery(
        kSqlNovo,
        {{"emp", CurrentCompanyID()},
         {"nome", p.Nome},
         {"qtdeprc", p.QtdePrc},
         {"qtdedias", p.QtdeDias},
         {"qtdedp", p.QtdeDp}}
    );
    const int cod = rows.empty() ? 0 : rows[0].value("cod", 0);
    return Ok("Prazo criado com sucesso", {{"id", cod}});
}

namespace {
constexpr std::string_view kSqlAlterar = R"sql(
UPDATE financeiro.przpgto
   SET nome = :nome, qtdeprc = :qtdeprc, qtdedias = :qtdedias, qtdedp = :qtdedp
 WHERE cod = :id AND codemp = :emp
)sql";
}  // namespace

TServerResponse TCommandPrazoPgto::ProcessAlterar(const ordered_json& params) {
    RefuseUnwritableCompany(*this, params);
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse(kIdObrigatorio);
    // The whole term is read anew, so a number left out of an alter is written as its default and
    // not kept: without qtdeprc the term goes back to 1 instalment.
    const TPrazo p = ReadPrazo(params);
    const int changed = ExecuteCommand(
        kSqlAlterar,
        {{"id", id},
         {"emp", CurrentCompanyID()},
         {"nome", p.Nome},
         {"qtdeprc", p.QtdePrc},
         {"qtdedias", p.QtdeDias},
         {"qtdedp", p.QtdeDp}}
    );
    // The clients expect success for a term of another company or one that is gone; the count tells the truth.
    return Ok("Prazo atualizado", {{"afetados", changed}});
}

namespace {
// An order naming the term meanwhile waits for the term's lock (the key of vendas.vnd takes this row's key lock),
// then is counted or refused by the key. No key guards the other registers that name a term: their tables are held
// until the delete commits, and any row naming it keeps it, whatever its company.
constexpr TUsoRegistro kPedidosDoPrazo[] = {
    {"vendas.vnd", "codprzpgto = :id AND codemp = :emp", "pedido(s)", true},
    {"servico.os", "codprzpgto = :id", "ordem(ns) de serviço"},
    {"geral.clientes", "codprzpgto = :id", "cliente(s)"},
    {"vendas.parametros", "codprzpgto = :id", "parâmetro(s) comercial(is)"},
    {"estoque.tbprcfrml", "idprzpgto = :id", "regra(s) de tabela de preço"},
};
// The refusal takes a count and a label from the list above, as in "Prazo em uso em 3 pedido(s)".
// ProcessExcluir must pass both binds used in the conditions, :id and :emp.
constexpr TExclusaoGuardada kExclusaoPrazo{
    .Tabela = "financeiro.przpgto",
    .Chave = "cod = :id AND codemp = :emp",
    .Usos = kPedidosDoPrazo,
    .Recusa = "Prazo em uso em {} {} — remova o vínculo antes de excluir",
};
}  // namespace

TServerResponse TCommandPrazoPgto::ProcessExcluir(const ordered_json& params) {
    RefuseUnwritableCompany(*this, params);
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse(kIdObrigatorio);
    const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoPrazo, {{"id", id}, {"emp", CurrentCompanyID()}});
    // A filled Recusa means the term is still named somewhere and was kept.
    if (r.Recusa) Refuse(*r.Recusa);
    return Ok("Prazo excluído", {{"afetados", r.Afetados}});
}

TServerResponse TCommandPrazoPgto::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandPrazoPgto: {}", command);
    using C = TCommandPrazoPgto;
    // A new handler can be reached only once it has a row here.
    static constexpr TAction<C> kActions[] = {
        {"prazo.listar", &C::ProcessListar, "Erro: ", "prazo.listar", {}, "ERRO em prazo.listar: "},
        {"prazo.buscar", &C::ProcessBuscar, "Erro: ", "prazo.buscar", {}, "ERRO em prazo.buscar: "},
        {"prazo.novo", &C::ProcessNovo, "Erro ao criar: ", "prazo.novo", {}, "ERRO em prazo.novo: "},
        {"prazo.alterar", &C::ProcessAlterar, "Erro ao alterar: ", "prazo.alterar", {}, "ERRO em prazo.alterar: "},
        {"prazo.excluir", &C::ProcessExcluir, "Erro ao excluir: ", "prazo.excluir", {}, "ERRO em prazo.excluir: "},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
