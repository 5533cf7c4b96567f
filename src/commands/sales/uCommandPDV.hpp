#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/uCommandBase.hpp"

// Form-of-payment ids a company's point of sale sorts payments by (0: the class is not configured).
struct TPdvClasses {
    int Credito = 0;
    int Debito = 0;
    int Carteira = 0;
    int Boleto = 0;
    int Pix = 0;
};

// The classes of a company (columns credito, debito, carteira, boleto, pix; at most one row), and a row of it read.
extern const TSql kSqlClassesPagamento;
TPdvClasses ClassesDaLinha(const ordered_json& row);

// A sale's payments per class, cash after the change rule, and the boleto due date given (empty: none).
struct TPdvPagamentos {
    double Dinheiro = 0;
    double Debito = 0;
    double Credito = 0;
    double Carteira = 0;
    double Boleto = 0;
    double Pix = 0;
    std::string VencimentoBoleto;
    std::vector<int> FormasDinheiro;  // the methods paid in cash (every one of the cash class), each once
};

// Sorts the entries of "pagamentos" into the classes (credit, debit, carteira, boleto, pix, else cash) and, when
// cash was paid, takes the excess over `total` off the cash amount.
TPdvPagamentos ClassificarPagamentos(const ordered_json& pagamentos, const TPdvClasses& classes, double total);
// Takes what cash paid above `total` off the cash amount: change is given back, never posted.
void AplicarTroco(TPdvPagamentos& pg, double total);
// Refuses (TCommandBase::Refuse) payments, after the change, that fall short of `total`, that bill more than it
// with boleto or carteira, or whose card, PIX, boleto and carteira lines alone pass it (change comes only out of
// cash). `documento` names what is finished in the refusal ("da venda", "da OS").
void ConferirCobertura(const TPdvPagamentos& pg, double total, std::string_view documento);

// Module "pdv": the point-of-sale station's sales, lookups, product groups and cash movements.
class TCommandPDV : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListarVendas(const ordered_json& params);
    TServerResponse ProcessListarItensPedido(const ordered_json& params);
    TServerResponse ProcessAbrirVenda(const ordered_json& params);
    TServerResponse ProcessAdicionarItem(const ordered_json& params);
    TServerResponse ProcessAlterarItemQtde(const ordered_json& params);
    TServerResponse ProcessAlterarItemValor(const ordered_json& params);
    TServerResponse ProcessRemoverItem(const ordered_json& params);
    TServerResponse ProcessObterVenda(const ordered_json& params);
    TServerResponse ProcessFinalizarVenda(const ordered_json& params);
    TServerResponse ProcessCancelarVenda(const ordered_json& params);
    TServerResponse ProcessDividirVenda(const ordered_json& params);
    TServerResponse ProcessListarGrupos(const ordered_json& params);
    TServerResponse ProcessProdutosPorGrupo(const ordered_json& params);
    TServerResponse ProcessListarGruposAdmin(const ordered_json& params);
    TServerResponse ProcessAtivarGrupo(const ordered_json& params);
    TServerResponse ProcessNovoGrupo(const ordered_json& params);
    TServerResponse ProcessAlterarGrupo(const ordered_json& params);
    TServerResponse ProcessExcluirGrupo(const ordered_json& params);
    TServerResponse ProcessListarFormasPgto(const ordered_json& params);
    TServerResponse ProcessListarPrazosPgto(const ordered_json& params);
    TServerResponse ProcessCaixaAberto(const ordered_json& params);
    TServerResponse ProcessBuscarProdutos(const ordered_json& params);
    TServerResponse ProcessBuscarProdutosMaisVendidos(const ordered_json& params);
    TServerResponse ProcessCarregarParametros(const ordered_json& params);
    TServerResponse ProcessBuscarCliente(const ordered_json& params);
    TServerResponse ProcessBuscarFuncionarios(const ordered_json& params);
    TServerResponse ProcessSangria(const ordered_json& params);
    TServerResponse ProcessGerarTokenAcesso(const ordered_json& params);
    TServerResponse ProcessListarVendasAbertas(const ordered_json& params);
    TServerResponse ProcessAtualizarObsVenda(const ordered_json& params);
    TServerResponse ProcessSaldoCaixa(const ordered_json& params);
    TServerResponse ProcessEntradaCaixa(const ordered_json& params);

    // Sets the sale's totals from its items; a failure is logged and never reaches the caller. The new net total.
    double RecalcularTotaisVenda(int codvnd);
    // Puts back, in the cancellation's transaction, every stock exit the sale's finishing posted; a failure is
    // logged and fails the cancellation.
    void GerarMovimentoEstoque(TTransaction& tx, int codvnd, int codemp, int coduser, int codentsdavenda);
    // Takes back what finishing posted: stock exits, open receivables (cancelled), cash lines and statement line.
    void EstornarFinalizacao(TTransaction& tx, int codvnd, int codemp, int codentsdavenda);
    // The boleto due date on the finished sale's payment lines, cash lines and titles, in that order, inside the
    // sale's transaction; the first failure ends it (logged, never failing the caller, but for one that fails the
    // request, such as a row held past the lock wait).
    void AtualizarVencimentoBoleto(int codvnd, int idboleto, const std::string& dtavnc);
    // Closes the sale through the database's f_fnlvnd with the payments per class; the boleto ids it answers.
    std::string FecharVenda(
        int codvnd, int codemp, int codcx, double dsctotvlr, double total, const TPdvPagamentos& pg
    );
    // Moves the requested items (whole, or some of a line's quantity) from the sale to its split child; the
    // entries moved.
    ordered_json MoverItens(TTransaction& tx, int codvnd, int filha, const ordered_json& itens);
    // A new item's unit price (the product's when none was given) and unit (the product's, else the lowest one).
    std::pair<double, int> PrecoEUnidade(int codprod, int codvnd, double vlrunit, int codund);
    // Quantity, unit price and discount of an item of a sale in reach.
    std::optional<ordered_json> LerItem(int coditm, int codvnd);
    std::optional<std::string> RecusaVendaFechada(int codvnd, const TSqlValue& empresas, std::string_view acao);

    // Writes a withdrawal ('D') or entry ('C') line to a session in reach; the new line's number.
    int64_t InsertMovement(int codctrlcx, double valor, std::string_view stadebcrd, const std::string& hist);
};
