#pragma once

#include <span>
#include <string_view>

// Registers that belong to a company and that a write may name by id. A named row must be of a company the
// session's company may reach (its group), or one marked shared across companies
// (TCommandBase::RequireReachable). A register without a company column is declared too, so that every id a write
// names is checked in one place; any row of it passes.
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
    WorkflowModelo,  // an active template of a reachable company or shared (codemp 0)
    WorkflowEtapa,
    WorkflowTransicao,
    WorkflowCampo,  // an active checklist field of a stage: a removed one is named by nothing new
    PedidoCompra,
    FormaPagamento,  // tenant-wide
    Cfop,            // tenant-wide
    Setor,           // tenant-wide
    PedidoVenda,
    TituloFinanceiro,
    CategoriaProduto,  // also rows without a company, and company 1's, as the category listing offers them
    Fabricante,        // also rows without a company
    GrupoProduto,      // also rows without a company
    SubgrupoProduto,   // also rows without a company
    DocumentoEstoque,  // a stock entry or exit document
    SessaoCaixa,       // a cash register's session
    Veiculo,           // a customer's vehicle of the service desk
    Cotacao,           // a purchase quotation
    Cte,
    Mdfe,
    Nfse,
    Nfe,
};

// A request key naming a register, for TCommandBase::RequireReachableRefs.
struct TCompanyRefKey {
    std::string_view Key;
    TCompanyRef Ref;
};

// Registers shared by the tenant whose rows name rows of a company (a history's chart accounts and cost centre):
// what they show and what a posting copies from them is only what the session's company may reach.
enum class TSharedRegister {
    HistoricoPadrao,
    Produto,  // a product shared by every company (multemp): its tax profile, category and manufacturer
};
