#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "entrada": goods receipts (what arrived from a supplier before it is posted) with their lines, each
// matched to a company product by the product-supplier resolver or by a user, and the comparison of a receipt
// with its purchase order.
class TCommandEntradaCompra : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Header of the company's receipt `id`, or nothing.
    std::optional<ordered_json> CarregarEntrada(int id);
    // Lines of receipt `id` in line order, each with its product as the company sees it.
    ordered_json CarregarItens(int id);
    // Refreshes the divergences of receipt `identrada` against order `idcmp` (none below 1). Never raises: a
    // failure is logged and leaves the divergences as they were.
    void GerarDivergencias(int identrada, int idcmp);

    // Posting of a receipt: its steps, all for the session's company and user.
    // True when the company's receipt `id` may be confirmed; otherwise `mensagem` says why. `bloquear` locks the
    // receipt row until the transaction ends.
    bool ValidarCabecalho(int id, std::string& mensagem, bool bloquear = false);
    // Goods sent in for repair: at least one line, every one with the supplier's CFOP 5915 or 6915.
    bool EhRemessaConserto(int id);
    // The lines still waiting for a product.
    ordered_json VerificarPendencias(int id);
    // Gives a receipt without supplier the company's supplier of its name (created when none); updates
    // `cabecalho`'s "idfrn". Never raises.
    void GarantirFornecedor(int id, ordered_json& cabecalho);
    // Creates the closed stock document with one line per receipt line; returns its code and the location.
    int RegistrarEstoque(int id, const ordered_json& cabecalho, int& codlocstq);
    int AtualizarCustoMedio(int codprd, double qtde, double custo);
    void InserirMvprd(
        int codentsdaprd, int codprd, int codlocstq, double qtde, const std::string& ndoc, const std::string& dtaentrada
    );
    void AtualizarPrecoVenda(int codprd, double custoAnterior, double precoAnterior);
    // Payables of the receipt's instalments; the first one's id, 0 when none.
    int GerarFinanceiro(int id, const ordered_json& cabecalho);
    void AtualizarVinculos(int id);

private:
    // A supplier's NF-e from the incoming inbox turned into a receipt.
    TServerResponse ProcessImportarNfe(const ordered_json& params);

    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessAdicionarItem(const ordered_json& params);
    TServerResponse ProcessRemoverItem(const ordered_json& params);
    TServerResponse ProcessAlterarCfopItem(const ordered_json& params);
    TServerResponse ProcessResolverItem(const ordered_json& params);
    TServerResponse ProcessResolverTodos(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessConfirmar(const ordered_json& params);
    TServerResponse ProcessCadastrarProdutoItem(const ordered_json& params);
    TServerResponse ProcessAtualizarPrecos(const ordered_json& params);
    TServerResponse ProcessListarFaturas(const ordered_json& params);
    TServerResponse ProcessSalvarFatura(const ordered_json& params);
    TServerResponse ProcessExcluirFatura(const ordered_json& params);

    // What the locked part of a confirmation found: a refusal, pending lines, or the posting it made.
    struct TConfirmacao {
        std::string Recusa;
        ordered_json Pendentes = ordered_json::array();
        bool Conserto = false;
        int CodEntsdaprd = 0;
        int IdPagar = 0;
        int IdCmp = 0;
    };
    TConfirmacao PostarEntrada(int id);
    void PostarLinhas(
        int id, int codentsdaprd, int codlocstq, const ordered_json& cabecalho, const ordered_json& itens
    );

    // A supplier line's matching state and product.
    struct TResolucao {
        std::string Status = "PENDING";
        std::string MatchedBy;
        int CodPrd = 0;
    };
    // Offers one supplier line (orig_* keys) of supplier `idfrn` to the product-supplier resolver; only an exact
    // match places it, anything else (a failure included) leaves it pending.
    TResolucao RodaResolverItem(const ordered_json& linha, int idfrn);
    // Recomputes the status of the company's open receipt from its lines; `aposRemocao` gives "R" to one left
    // without lines.
    void AplicarRegraStatus(int identrada, bool aposRemocao);
};
