/*
 * Decides whether ids named by a request belong to rows the session may refer to, and hides from
 * shared rows the ids that do not. kRefs pairs each register with one statement; ReachableIds runs
 * it over the session's reference companies, and RequireReachable, RequireReachableRefs and
 * RequireReachableEntity turn a missing id into an error. MaskFields uses the same answer to clear
 * fields instead of refusing them. The scope comes from ReferenceCompanies, which
 * CheckCompanyScope may narrow, so the company of a request has to be read before its references
 * are checked.
 */
#include "commands/uCompanyRefs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/uClienteCompartilhado.hpp"
#include "commands/uCommandBase.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "core/uplatform.hpp"

namespace {
// One statement per register: which of the ids ":ids" name rows of the companies ":empresas" or shared rows.
struct TRefDecl {
    TCompanyRef Ref;
    // The text must answer its key under the name "id", which ReachableIds reads. A locking clause
    // is appended to it, so it cannot end in a semicolon or use DISTINCT, GROUP BY or UNION, which
    // PostgreSQL refuses together with FOR KEY SHARE.
    TSql Filter;
    // Thrown alike for a row that does not exist and for one of a company out of scope, so the
    // answer does not reveal which it was.
    std::string_view Missing;
    bool DaTenant = false;  // no company column: the statement takes no ":empresas"
};

// The mark of a shared row differs by table: a flag (cmpemp, multemp), a null company or company
// 0. A statement that tests the company and has none of these marks admits only rows of the given
// companies. In the statements with joins, the appended lock also covers the joined rows, such as
// the step and the template of a transition.
constexpr TRefDecl kRefs[] = {
    {TCompanyRef::Cliente,
     {"ref.cliente", R"sql(
SELECT cod AS id FROM geral.clientes
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"},
     "Cliente não encontrado"},
    {TCompanyRef::Fornecedor,
     {"ref.fornecedor", R"sql(
SELECT cod AS id FROM geral.frndor
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"},
     "Fornecedor não encontrado"},
    {TCompanyRef::Colaborador,
     {"ref.colaborador", R"sql(
SELECT cod AS id FROM geral.funcnr
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"},
     "Colaborador não encontrado"},
    {TCompanyRef::Produto,
     {"ref.produto", R"sql(
SELECT cod AS id FROM estoque.prdto
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR multemp = 'T')
)sql"},
     "Produto não encontrado"},
    {TCompanyRef::LocalEstoque,
     {"ref.locestq", R"sql(
SELECT cod AS id FROM estoque.locstq
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Local de estoque não encontrado"},
    {TCompanyRef::Caixa,
     {"ref.caixa", R"sql(
SELECT cod AS id FROM vendas.caixa WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Caixa não encontrado"},
    {TCompanyRef::PrazoPagamento,
     {"ref.przpgto", R"sql(
SELECT cod AS id FROM financeiro.przpgto
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Prazo de pagamento não encontrado"},
    {TCompanyRef::TabelaPreco,
     {"ref.tbprc", R"sql(
SELECT cod AS id FROM estoque.tbprc WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Tabela de preço não encontrada"},
    {TCompanyRef::TipoDocumento,
     {"ref.tpodoc", R"sql(
SELECT cod AS id FROM geral.tpodoc WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Tipo de documento não encontrado"},
    {TCompanyRef::TipoVenda,
     {"ref.tipvnd", R"sql(
SELECT id FROM vendas.tipvnd WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Tipo de venda não encontrado"},
    {TCompanyRef::ContaFinanceira,
     {"ref.contafinanceira", R"sql(
SELECT id FROM financeiro.tb002
 WHERE id = ANY(CAST(:ids AS bigint[])) AND (idemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"},
     "Conta financeira não encontrada"},
    {TCompanyRef::HistoricoPadrao,
     {"ref.histpad", R"sql(
SELECT cod AS id FROM contabilidade.histpad
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (idemp IS NULL OR idemp = ANY(CAST(:empresas AS int[])))
)sql"},
     "Histórico padrão não encontrado"},
    {TCompanyRef::CentroCusto,
     {"ref.ccusto", R"sql(
SELECT cod AS id FROM financeiro.ccusto
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Centro de custo não encontrado"},
    {TCompanyRef::Tributacao,
     {"ref.trib", R"sql(
SELECT id FROM tributacao.trib WHERE id = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Tributação não encontrada"},
    {TCompanyRef::PlanoContas,
     {"ref.planocontas", R"sql(
SELECT id FROM contabilidade.tb001 WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Conta do plano de contas não encontrada"},
    {TCompanyRef::OrdemServico,
     {"ref.os", R"sql(
SELECT cod AS id FROM servico.os WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "OS não encontrada"},
    {TCompanyRef::TipoMensagem,
     {"ref.vndmsn", R"sql(
SELECT id FROM vendas.vndmsn WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Tipo de mensagem não encontrado"},
    // A template a new record starts on: an inactive (deleted) one takes no new instances.
    {TCompanyRef::WorkflowModelo,
     {"ref.wf_modelo", R"sql(
SELECT id FROM workflow.modelo
 WHERE id = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp = 0)
   AND COALESCE(ativo, TRUE)
)sql"},
     "Modelo não encontrado"},
    {TCompanyRef::WorkflowEtapa,
     {"ref.wf_etapa", R"sql(
SELECT e.id
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = ANY(CAST(:ids AS bigint[])) AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Etapa não encontrada"},
    {TCompanyRef::WorkflowTransicao,
     {"ref.wf_transicao", R"sql(
SELECT t.id
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE t.id = ANY(CAST(:ids AS bigint[])) AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Transição não encontrada"},
    {TCompanyRef::WorkflowCampo,
     {"ref.wf_campo", R"sql(
SELECT c.id
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.id = ANY(CAST(:ids AS bigint[])) AND c.ativo AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Campo não encontrado"},
    {TCompanyRef::PedidoCompra,
     {"ref.cmp", R"sql(
SELECT id FROM compras.cmp WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Pedido de compra não encontrado"},
    {TCompanyRef::FormaPagamento,
     {"ref.formapgto", "SELECT id FROM financeiro.tb003 WHERE id = ANY(CAST(:ids AS bigint[]))"},
     "Forma de pagamento não encontrada",
     true},
    {TCompanyRef::Cfop,
     {"ref.cfop", "SELECT id FROM tributacao.cfop WHERE id = ANY(CAST(:ids AS bigint[]))"},
     "CFOP não encontrado",
     true},
    {TCompanyRef::Setor,
     {"ref.setor", "SELECT id FROM geral.setor WHERE id = ANY(CAST(:ids AS bigint[]))"},
     "Setor não encontrado",
     true},
    {TCompanyRef::PedidoVenda,
     {"ref.vnd", R"sql(
SELECT cod AS id FROM vendas.vnd WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Pedido não encontrado"},
    {TCompanyRef::TituloFinanceiro,
     {"ref.titulo", R"sql(
SELECT id FROM financeiro.tb001 WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Título não encontrado"},
    {TCompanyRef::CategoriaProduto,
     {"ref.ctaprd", R"sql(
SELECT cod AS id FROM estoque.ctaprd
 WHERE cod = ANY(CAST(:ids AS bigint[]))
   AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp IS NULL)
)sql"},
     "Categoria não encontrada"},
    {TCompanyRef::Fabricante,
     {"ref.fbrcant", R"sql(
SELECT cod AS id FROM estoque.fbrcant
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp IS NULL)
)sql"},
     "Fabricante não encontrado"},
    {TCompanyRef::GrupoProduto,
     {"ref.grpprd", R"sql(
SELECT cod AS id FROM estoque.grpprd
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp IS NULL)
)sql"},
     "Grupo não encontrado"},
    {TCompanyRef::SubgrupoProduto,
     {"ref.subgrpprd", R"sql(
SELECT cod AS id FROM estoque.subgrpprd1
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp IS NULL)
)sql"},
     "Subgrupo não encontrado"},
    {TCompanyRef::DocumentoEstoque,
     {"ref.entsdaprd", R"sql(
SELECT cod AS id FROM estoque.entsdaprd
 WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Documento de estoque não encontrado"},
    {TCompanyRef::SessaoCaixa,
     {"ref.ctrlcx", R"sql(
SELECT cod AS id FROM vendas.ctrlcx WHERE cod = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Controle de caixa não encontrado"},
    {TCompanyRef::Veiculo,
     {"ref.veiculo", R"sql(
SELECT id FROM servico.veiculo WHERE id = ANY(CAST(:ids AS bigint[])) AND codemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Veículo não encontrado"},
    {TCompanyRef::Cotacao,
     {"ref.cotcao", R"sql(
SELECT id FROM compras.cotcao WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "Cotação não encontrada"},
    {TCompanyRef::Cte,
     {"ref.cte", R"sql(
SELECT id FROM cte.cte WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "CT-e não encontrado"},
    {TCompanyRef::Mdfe,
     {"ref.mdfe", R"sql(
SELECT id FROM mdfe.mdfe WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "MDF-e não encontrado"},
    {TCompanyRef::Nfse,
     {"ref.nfse", R"sql(
SELECT id FROM nfse.nfse WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "NFS-e não encontrada"},
    {TCompanyRef::Nfe,
     {"ref.nfe", R"sql(
SELECT id FROM nfe.nfe WHERE id = ANY(CAST(:ids AS bigint[])) AND idemp = ANY(CAST(:empresas AS int[]))
)sql"},
     "NF-e não encontrada"},
};

// A new TCompanyRef value needs its entry in kRefs: the compiler does not compare the two, and a
// missing entry shows only as a logic_error when the register is first looked up.
const TRefDecl& Decl(TCompanyRef ref) {
    for (const TRefDecl& d : kRefs)
        if (d.Ref == ref) return d;
    throw std::logic_error("Cadastro de referência não declarado");
}
}  // namespace

// Answers the subset of ids that may be named, in the order the database returns it, so results
// cannot be matched to ids by position; callers search the list or test whether it is empty. With
// ids {0, 7, 9} and only 7 in scope, {7, 9} is sent and {7} comes back.
std::vector<int64_t> TCommandBase::ReachableIds(TCompanyRef ref, std::span<const int64_t> ids) {
    std::vector<int64_t> named;
    for (const int64_t id : ids)
        if (id >= 1) named.push_back(id);
    // With no id of 1 or more left there is nothing to ask, so no statement runs and even the
    // register is not looked up.
    if (named.empty()) return {};
    const TRefDecl& decl = Decl(ref);
    TSqlParams args{{"ids", IntArrayParam(named)}};
    // After CheckCompanyScope accepts a company of another group the list is empty, sent as "{}";
    // no company matches it, and only shared rows are found.
    if (!decl.DaTenant) args.push_back({"empresas", ReferenceCompaniesParam()});
    // Inside a write the rows it names are held until it commits: a delete of one waits for the write (and then
    // counts its reference), or the write finds the row gone; FOR KEY SHARE holds back no update of the row.
    std::string travada;
    if (FTransactionDepth > 0) travada = fmt::format("{} FOR KEY SHARE", decl.Filter.Text);
    // Outside a transaction the text goes as declared: a lock taken there would end with the
    // statement itself.
    const ordered_json rows = ExecuteQuery(travada.empty() ? decl.Filter : TSql{decl.Filter.Name, travada}, args);
    std::vector<int64_t> found;
    for (const ordered_json& r : rows) found.push_back(ReadInt64(r, "id"));
    return found;
}

// An id of 0 is accepted, so a field that must name a row needs its own test for 0. When a
// transaction is open, success also leaves the row locked until it ends, through ReachableIds.
void TCommandBase::RequireReachable(TCompanyRef ref, int64_t id) {
    if (id == 0) return;                                                   // 0 names no row ("none")
    if (id < 0) throw std::runtime_error(std::string(Decl(ref).Missing));  // a negative id names no row either
    const int64_t ids[] = {id};
    if (ReachableIds(ref, ids).empty()) throw std::runtime_error(std::string(Decl(ref).Missing));
}

// Narrower than RequireReachable: the row must belong to codemp itself or be shared, and a row of
// another company of the same group is refused. codemp is taken as given, so it must have passed a
// company check before. For a register without a company column, codemp plays no part.
void RequireOwnCompanyRef(TCommandBase& command, TCompanyRef ref, int64_t id, int codemp) {
    if (id == 0) return;
    const TRefDecl& decl = Decl(ref);
    if (id < 0) throw std::runtime_error(std::string(decl.Missing));
    const int64_t ids[] = {id};
    const int empresa[] = {codemp};
    TSqlParams args{{"ids", TCommandBase::IntArrayParam(ids)}};
    if (!decl.DaTenant) args.push_back({"empresas", TCommandBase::IntArrayParam(empresa)});
    // The lock is requested whatever the transaction depth, but it outlasts the statement only
    // when the caller has a transaction open.
    const std::string travada = fmt::format("{} FOR KEY SHARE", decl.Filter.Text);
    if (command.ExecuteQuery(TSql{decl.Filter.Name, travada}, args).empty())
        throw std::runtime_error(std::string(decl.Missing));
}

// Answers the id named under key, with 0 for none. Negative values are kept, not turned into 0,
// because RequireReachable lets 0 pass and refuses anything below it.
int64_t ReadReferenceId(const ordered_json& params, std::string_view key) {
    const auto it = params.is_object() ? params.find(key) : params.end();
    // Numbers, booleans, arrays and objects are left to ReadWholeNumber, over the whole 64-bit
    // range; strings, nulls and absent keys go on to the text path.
    if (it != params.end() && (it->is_number() || it->is_boolean() || it->is_structured()))
        return TCommandBase::ReadWholeNumber(params, key, INT64_MIN, INT64_MAX, 0);
    const std::string text = TCommandBase::ReadText(params, key, {}, true);
    const bool negativo = !text.empty() && text[0] == '-';  // "-7" names no row: refused as RequireReachable does
    const std::string digitos = negativo ? text.substr(1) : text;
    // Any 18 digits fit in an int64_t, while 19 may not, so after this test stoll can neither
    // overflow nor meet a character it cannot read. "12a" gives 0, as an empty text does.
    if (digitos.empty() || digitos.size() > 18 || digitos.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return negativo ? -std::stoll(digitos) : std::stoll(digitos);
}

// Keys are checked in the order given and the first refusal ends the loop, so the error is that of
// the earliest bad key. A key that reads as 0 passes.
void TCommandBase::RequireReachableRefs(const ordered_json& params, std::span<const TCompanyRefKey> keys) {
    for (const TCompanyRefKey& k : keys) RequireReachable(k.Ref, ReadReferenceId(params, k.Key));
}

namespace {
// A field of a shared register's row that names a company's row, and the answer key showing that row's name.
struct TSharedField {
    std::string_view IdKey;
    TCompanyRef Ref;
    // Left empty where the row shows no name beside the id; MaskFields then clears the id alone.
    std::string_view NameKey;
};

// The row's idsetor is not listed: TCompanyRef::Setor is declared without a company column, so
// there is no company to hide it from.
constexpr TSharedField kCamposHistorico[] = {
    {"idplc_c", TCompanyRef::PlanoContas, "nomeplc_c"},
    {"idplc_d", TCompanyRef::PlanoContas, "nomeplc_d"},
    {"idccusto", TCompanyRef::CentroCusto, "nomeccusto"},
};

constexpr TSharedField kCamposProduto[] = {
    {"codtrib", TCompanyRef::Tributacao, "tribnome"},
    {"codctaprd", TCompanyRef::CategoriaProduto, "gruponome"},
    {"codfbrcant", TCompanyRef::Fabricante, "fabricantenome"},
};

// Read answers the row by ":id" with every field's id (0 for none); a register whose key alone does not name one
// row (a product code is repeated across companies) has none, and only masks rows read by its caller.
struct TSharedDecl {
    TSharedRegister Register;
    TSql Read;
    // A view of one of the constexpr arrays above, which live as long as the program; a temporary
    // list here would leave it dangling.
    std::span<const TSharedField> Fields;
};

constexpr TSharedDecl kShared[] = {
    {TSharedRegister::HistoricoPadrao,
     {"shared.histpad", R"sql(
SELECT cod, COALESCE(idplc_c, 0) AS idplc_c, COALESCE(idplc_d, 0) AS idplc_d, COALESCE(idccusto, 0) AS idccusto,
       COALESCE(idsetor, 0) AS idsetor
  FROM contabilidade.histpad
 WHERE cod = :id
)sql"},
     kCamposHistorico},
    {TSharedRegister::Produto, {}, kCamposProduto},
};

// As with Decl, a register without an entry in kShared is found out only here, at run time.
const TSharedDecl& SharedDecl(TSharedRegister reg) {
    for (const TSharedDecl& d : kShared)
        if (d.Register == reg) return d;
    throw std::logic_error("Cadastro compartilhado não declarado");
}
}  // namespace

namespace {
// Every field of the rows naming a row the session's company may not reach is answered as naming none.
void MaskFields(TCommandBase& command, std::span<const TSharedField> fields, ordered_json& rows) {
    // An empty list ends here, before any statement is sent; a value that is not an array is left
    // as it is.
    if (!rows.is_array() || rows.empty()) return;
    // One statement at most per field, however many rows there are. With idccusto 5, 0 and 8 in
    // three rows and only 5 reachable, ReachableIds is asked for 5 and 8; the first row stays, the
    // second already names none, and the third gets 0 and an empty name.
    for (const TSharedField& f : fields) {
        const std::string idKey(f.IdKey), nameKey(f.NameKey);
        std::vector<int64_t> ids;
        for (const ordered_json& r : rows) ids.push_back(TCommandBase::ReadInt64(r, f.IdKey));
        const std::vector<int64_t> reachable = command.ReachableIds(f.Ref, ids);
        for (ordered_json& r : rows) {
            const int64_t id = TCommandBase::ReadInt64(r, f.IdKey);
            // Ids below 1 are passed over because ReachableIds leaves them out of its answer, and
            // they would otherwise look unreachable.
            if (id < 1 || std::find(reachable.begin(), reachable.end(), id) != reachable.end()) continue;
            r[idKey] = 0;  // answered as a row that names none
            // Indexing with an absent key would add it, so a row read without the name column must
            // not gain one here.
            if (!nameKey.empty() && r.contains(nameKey)) r[nameKey] = "";
        }
    }
}

// What a customer's card names of its own company; its group is left out by the statements that join it.
constexpr TSharedField kCamposCliente[] = {
    {"idtbprc", TCompanyRef::TabelaPreco, ""},
    {"codprzpgto", TCompanyRef::PrazoPagamento, ""},
    {"idtipdoc", TCompanyRef::TipoDocumento, ""},
};
}  // namespace

// Changes rows in place and works on an array only, so a single row has to be wrapped in one
// first, as ReadShared does.
void TCommandBase::MaskShared(TSharedRegister reg, ordered_json& rows) {
    MaskFields(*this, SharedDecl(reg).Fields, rows);
}

// The customer's fields have no entry in kShared, so they are passed to MaskFields directly; the
// effect on rows is the same as in MaskShared.
void MaskSharedCustomers(TCommandBase& command, ordered_json& rows) {
    MaskFields(command, kCamposCliente, rows);
}

// Answers one row with its out-of-scope ids already cleared, or an empty object when the id is
// below 1 or finds no row. The statement selects by key alone; the company rule is applied
// afterwards, to the ids the row names.
ordered_json TCommandBase::ReadShared(TSharedRegister reg, int64_t id) {
    const TSharedDecl& decl = SharedDecl(reg);
    // Tested before the id, so asking for a register without a statement fails on every call and
    // not just on those with a real id.
    if (decl.Read.Text.empty()) throw std::logic_error("Cadastro compartilhado sem leitura por chave");
    if (id < 1) return ordered_json::object();
    std::optional<ordered_json> row = QueryOne(decl.Read, {{"id", id}});
    if (!row) return ordered_json::object();
    // MaskShared works on arrays, so the row travels in an array of one.
    ordered_json rows = ordered_json::array({std::move(*row)});
    MaskShared(reg, rows);
    // rows[0] is an element and not a local variable, so without the move it would be copied on
    // return.
    return std::move(rows[0]);
}

namespace {
// Names must be written in lower case, since both lookups below lower-case what they are given
// before comparing. Two names may lead to one register, as "financeiro" and "previsao" do.
constexpr std::pair<std::string_view, TCompanyRef> kEntidades[] = {
    {"os", TCompanyRef::OrdemServico},
    {"pedido", TCompanyRef::PedidoVenda},
    {"financeiro", TCompanyRef::TituloFinanceiro},
    {"previsao", TCompanyRef::TituloFinanceiro},
    {"cliente", TCompanyRef::Cliente},
    {"fornecedor", TCompanyRef::Fornecedor},
    {"produto", TCompanyRef::Produto},
    {"compras", TCompanyRef::PedidoCompra},
    {"cotacao", TCompanyRef::Cotacao},
    {"cte", TCompanyRef::Cte},
    {"mdfe", TCompanyRef::Mdfe},
    {"nfse", TCompanyRef::Nfse},
    {"nfe", TCompanyRef::Nfe},
};
}  // namespace

// A name outside kEntidades raises nothing, whatever the id; a caller that must refuse such names
// has to ask IsDeclaredEntity as well.
void RequireReachableEntity(TCommandBase& command, std::string_view entidade, int64_t id) {
    const std::string nome = ToLowerAscii(TrimCopy(entidade));
    // The loop runs on after a match, but each name appears once in the table, so at most one
    // check is made.
    for (const auto& [chave, ref] : kEntidades)
        if (nome == chave) command.RequireReachable(ref, id);
}

bool IsDeclaredEntity(std::string_view entidade) {
    // Trimmed and lower-cased exactly as in RequireReachableEntity; if the two differed, a name
    // could be declared here and yet go unchecked there. " Cliente " matches "cliente" in both.
    const std::string nome = ToLowerAscii(TrimCopy(entidade));
    return std::any_of(std::begin(kEntidades), std::end(kEntidades), [&](const auto& e) { return nome == e.first; });
}
