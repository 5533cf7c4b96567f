#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/uCommandBase.hpp"

// The characters "0" to "9" of the text, in their order.
std::string SoDigitos(std::string_view text);

struct TPreparacaoNFe;
struct TParcelaPlano;

// Module "pedido": sales orders, their lookups, items, instalments and totals.
class TCommandPedidoVenda : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessParametros(const ordered_json& params);
    TServerResponse ProcessTipoVendaListar(const ordered_json& params);
    TServerResponse ProcessFormaPgtoListar(const ordered_json& params);
    TServerResponse ProcessPrazoPgtoListar(const ordered_json& params);
    TServerResponse ProcessBuscarFuncionarios(const ordered_json& params);
    TServerResponse ProcessBuscarProdutos(const ordered_json& params);
    TServerResponse ProcessProdutosRecentesCliente(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);
    TServerResponse ProcessItens(const ordered_json& params);
    TServerResponse ProcessItemInserir(const ordered_json& params);
    TServerResponse ProcessItemAlterar(const ordered_json& params);
    TServerResponse ProcessItemExcluir(const ordered_json& params);
    TServerResponse ProcessParcelas(const ordered_json& params);
    TServerResponse ProcessParcelaInserir(const ordered_json& params);
    TServerResponse ProcessParcelaExcluir(const ordered_json& params);
    TServerResponse ProcessGerarParcelas(const ordered_json& params);
    TServerResponse ProcessRecalcularTotais(const ordered_json& params);

    // Workflow of orders.
    TServerResponse ProcessWorkflowModelos(const ordered_json& params);
    TServerResponse ProcessWorkflowRuntime(const ordered_json& params);
    TServerResponse ProcessWorkflowIniciar(const ordered_json& params);
    TServerResponse ProcessWorkflowAvancar(const ordered_json& params);
    TServerResponse ProcessWorkflowRespostaSalvar(const ordered_json& params);
    // Replaces the order's payment lines by the plan, all or nothing; the lines written.
    ordered_json GravarParcelas(int codvnd, int codfrmpgto, const std::vector<TParcelaPlano>& plano);
    // Raises "Pedido não encontrado" unless the order is in a company the session may reach.
    void ExigirPedidoAlcancavel(int codvnd);

    // "codemp" of the request, else the session's company; refused when the session may not enter it.
    int Empresa(const ordered_json& params);
    // The order's status in the company; nullopt when there is no such order.
    std::optional<std::string> StatusPedido(int codvnd, int codemp);
    // Why the order's items and instalments may not change (unknown order, finished order, a fiscal document of it
    // authorised or out at the authority), if they may not; the order's row stays locked to the end of the transaction.
    std::optional<std::string> RecusaLinhas(int codvnd, int codemp);
    // What follows the order inside its change's transaction (its agenda event, its reservations): a failure
    // raises and takes the change back, so the order never stands changed with them left behind.
    void Acompanhar(int codemp, int codvnd, bool agenda, bool reservas);
    // The audit of a committed change; it never changes the answer.
    void Concluir(std::string_view action, const ordered_json& params);
    // A change of the order's items or instalments: written by `escrita` under the order's lock unless the lines
    // may not change (unchecked without an order), then closed as `action` (with the reservations when asked).
    TServerResponse AlterarLinhas(
        std::string_view action,
        const ordered_json& params,
        int codemp,
        int codvnd,
        bool reservas,
        const std::function<TServerResponse(TTransaction&)>& escrita
    );
    // The order's lines read by `sql`, answered under `chave` as "<count> <nome>".
    TServerResponse LinhasDoPedido(
        const ordered_json& params, const TSql& sql, std::string_view chave, std::string_view nome
    );

protected:
    // Header totals from the items, in the caller's transaction; the rows changed (a failure raises).
    int RecalcularTotaisVnd(int codvnd);
    // The order's reservations in line with its status and items, after the order's row and theirs are locked; in
    // the caller's transaction when one is open (a failure raises).
    void SincronizarReservas(int codvnd, int codemp);

    // Fiscal documents from orders and service orders, finishing and undoing, the fiscal emission engine.
public:
    // What "pedido.novo", "pedido.item_inserir" and "pedido.gerar_parcelas" answer, for the portal's orders on
    // this session; their failures raise to the caller instead of being answered with the action's prefix.
    TServerResponse NovoPedido(const ordered_json& params) { return ProcessNovo(params); }
    TServerResponse InserirItem(const ordered_json& params) { return ProcessItemInserir(params); }
    TServerResponse GerarParcelas(const ordered_json& params) { return ProcessGerarParcelas(params); }
    // Runs `corpo` as one transaction of this command: the actions above called in it commit together or not at
    // all (agenda and reservations with them), and their audits are written once it has committed.
    void NumaTransacao(const std::function<void()>& corpo);
    // What "pedido.gerarnfe" answers, for the service-order family (its request with "idos" and "idos_list").
    TServerResponse PrepararDocumentosOS(const ordered_json& params);
    // Prepares, signs and transmits the order's document (from the service order instead when idos >= 1),
    // recording the run in the emission queue.
    TServerResponse EmitirDocumentoFiscal(int codvnd, int modelo, int idos = 0);
    // The new queue entry's number; 0 when it could not be created (logged).
    int CriarEntradaFila(int codvnd, int modelo);
    // Removes the entry of a run that lost its document to another request (no run of it); nothing for an entry of
    // 0 or less; a failure is logged, never raised.
    void DescartarEntradaFila(int id);
    // One update of the entry; nothing for an entry of 0 or less; a failure is logged, never raised.
    void AtualizarFila(
        int id,
        std::string_view status,
        std::string_view mensagem,
        int iddocumento,
        std::string_view chave,
        std::string_view protocolo,
        int cstat
    );

private:
    struct TConclusao {
        std::string Action;
        ordered_json Params;
    };
    // Audits held back while NumaTransacao runs.
    std::optional<std::vector<TConclusao>> FConclusoesAdiadas;

    TServerResponse ProcessGerarNFe(const ordered_json& params);
    TServerResponse ProcessFinalizar(const ordered_json& params);
    TServerResponse ProcessDesfazer(const ordered_json& params);
    TServerResponse ProcessGerarDocumento(const ordered_json& params);
    // The draft from the request; failures after the checks answer with the mode's prefix. `emVigor`: whether it
    // was refused for a document of the source authorised or out at the authority.
    TServerResponse PrepararNFe(const ordered_json& params, bool* emVigor = nullptr);
    TServerResponse PrepararNFe(const ordered_json& params, TPreparacaoNFe& p);
};
