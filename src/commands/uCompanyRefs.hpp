#pragma once

#include <string_view>

// Registers that belong to a company and that a write may name by id. A named row must be of a company the
// session's user may enter, or one marked shared across companies (TCommandBase::RequireReachable).
enum class TCompanyRef {
    Cliente,
    Fornecedor,
    Colaborador,
    Produto,
    LocalEstoque,
    Caixa,
    PrazoPagamento,
    TabelaPreco,
    TipoDocumento,
    TipoVenda,
    ContaFinanceira,
    HistoricoPadrao,
    CentroCusto,
    Tributacao,
    PlanoContas,
    OrdemServico,
    TipoMensagem,
    WorkflowModelo,  // a template of a reachable company or shared (codemp 0)
    WorkflowEtapa,
    WorkflowTransicao,
    WorkflowCampo,  // an active checklist field of a stage: a removed one is named by nothing new
};

// A request key naming a register, for TCommandBase::RequireReachableRefs.
struct TCompanyRefKey {
    std::string_view Key;
    TCompanyRef Ref;
};
