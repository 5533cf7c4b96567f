#include "commands/uCompanyRefs.hpp"

#include <stdexcept>
#include <string>

#include "commands/uCommandBase.hpp"

namespace {
// One statement per register: the row exists and is of a reachable company or shared.
struct TRefDecl {
    TCompanyRef Ref;
    TSql Exists;
    std::string_view Missing;
};

constexpr TRefDecl kRefs[] = {
    {TCompanyRef::Cliente,
     {"ref.cliente",
      "SELECT 1 FROM geral.clientes WHERE cod = :id AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)"},
     "Cliente não encontrado"},
    {TCompanyRef::Fornecedor,
     {"ref.fornecedor",
      "SELECT 1 FROM geral.frndor WHERE cod = :id AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)"},
     "Fornecedor não encontrado"},
    {TCompanyRef::Colaborador,
     {"ref.colaborador",
      "SELECT 1 FROM geral.funcnr WHERE cod = :id AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)"},
     "Colaborador não encontrado"},
    {TCompanyRef::Produto,
     {"ref.produto",
      "SELECT 1 FROM estoque.prdto WHERE cod = :id AND (codemp = ANY(CAST(:empresas AS int[])) OR multemp = 'T')"},
     "Produto não encontrado"},
    {TCompanyRef::LocalEstoque,
     {"ref.locestq", "SELECT 1 FROM estoque.locstq WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Local de estoque não encontrado"},
    {TCompanyRef::Caixa,
     {"ref.caixa", "SELECT 1 FROM vendas.caixa WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Caixa não encontrado"},
    {TCompanyRef::PrazoPagamento,
     {"ref.przpgto", "SELECT 1 FROM financeiro.przpgto WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Prazo de pagamento não encontrado"},
    {TCompanyRef::TabelaPreco,
     {"ref.tbprc", "SELECT 1 FROM estoque.tbprc WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Tabela de preço não encontrada"},
    {TCompanyRef::TipoDocumento,
     {"ref.tpodoc", "SELECT 1 FROM geral.tpodoc WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Tipo de documento não encontrado"},
    {TCompanyRef::TipoVenda,
     {"ref.tipvnd", "SELECT 1 FROM vendas.tipvnd WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))"},
     "Tipo de venda não encontrado"},
    {TCompanyRef::ContaFinanceira,
     {"ref.contafinanceira",
      "SELECT 1 FROM financeiro.tb002 WHERE id = :id AND (idemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)"},
     "Conta financeira não encontrada"},
    {TCompanyRef::HistoricoPadrao,
     {"ref.histpad",
      "SELECT 1 FROM contabilidade.histpad WHERE cod = :id AND (idemp IS NULL OR idemp = ANY(CAST(:empresas AS "
      "int[])))"},
     "Histórico padrão não encontrado"},
    {TCompanyRef::CentroCusto,
     {"ref.ccusto", "SELECT 1 FROM financeiro.ccusto WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Centro de custo não encontrado"},
    {TCompanyRef::Tributacao,
     {"ref.trib", "SELECT 1 FROM tributacao.trib WHERE id = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "Tributação não encontrada"},
    {TCompanyRef::PlanoContas,
     {"ref.planocontas", "SELECT 1 FROM contabilidade.tb001 WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))"},
     "Conta do plano de contas não encontrada"},
    {TCompanyRef::OrdemServico,
     {"ref.os", "SELECT 1 FROM servico.os WHERE cod = :id AND codemp = ANY(CAST(:empresas AS int[]))"},
     "OS não encontrada"},
    {TCompanyRef::TipoMensagem,
     {"ref.vndmsn", "SELECT 1 FROM vendas.vndmsn WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))"},
     "Tipo de mensagem não encontrado"},
    {TCompanyRef::WorkflowModelo,
     {"ref.wf_modelo",
      "SELECT 1 FROM workflow.modelo WHERE id = :id AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp = 0)"},
     "Modelo não encontrado"},
    {TCompanyRef::WorkflowEtapa,
     {"ref.wf_etapa", R"sql(
SELECT 1
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = :id AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Etapa não encontrada"},
    {TCompanyRef::WorkflowTransicao,
     {"ref.wf_transicao", R"sql(
SELECT 1
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE t.id = :id AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Transição não encontrada"},
    {TCompanyRef::WorkflowCampo,
     {"ref.wf_campo", R"sql(
SELECT 1
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.id = :id AND c.ativo AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql"},
     "Campo não encontrado"},
};

const TRefDecl& Decl(TCompanyRef ref) {
    for (const TRefDecl& d : kRefs)
        if (d.Ref == ref) return d;
    throw std::logic_error("Cadastro de referência não declarado");
}
}  // namespace

void TCommandBase::RequireReachable(TCompanyRef ref, int64_t id) {
    if (id == 0) return;  // 0 names no row ("none")
    const TRefDecl& d = Decl(ref);
    if (id < 0) throw std::runtime_error(std::string(d.Missing));  // a negative id names no row either: refused
    if (!QueryOne(d.Exists, {{"id", id}, {"empresas", ReachableCompaniesParam()}}))
        throw std::runtime_error(std::string(d.Missing));
}

namespace {
// The id a request names: a number, or a text of digits (some registers keep their ids as text; lenient readers
// take such a text as the number).
int64_t RefId(const ordered_json& params, std::string_view key) {
    if (const int64_t n = TCommandBase::ReadInt64(params, key, 0); n != 0) return n;
    const std::string text = TCommandBase::ReadText(params, key, {}, true);
    const bool negativo = !text.empty() && text[0] == '-';  // "-7" names no row: refused as RequireReachable does
    const std::string digitos = negativo ? text.substr(1) : text;
    if (digitos.empty() || digitos.size() > 18 || digitos.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return negativo ? -std::stoll(digitos) : std::stoll(digitos);
}
}  // namespace

void TCommandBase::RequireReachableRefs(const ordered_json& params, std::span<const TCompanyRefKey> keys) {
    for (const TCompanyRefKey& k : keys) RequireReachable(k.Ref, RefId(params, k.Key));
}
