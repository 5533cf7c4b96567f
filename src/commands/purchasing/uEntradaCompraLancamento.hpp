#pragma once

#include <optional>
#include <string>

#include "commands/uCommandBase.hpp"

// What a confirmation of a receipt came to: a refusal, the lines still waiting for a product, or the posting made.
struct TConfirmacaoEntrada {
    std::string Recusa;
    ordered_json Pendentes = ordered_json::array();
    bool Conserto = false;  // goods sent in for repair: only the status changed
    int CodEntsdaprd = 0;   // the stock document
    int IdPagar = 0;        // the first instalment's payable
    int IdCmp = 0;          // the order the receipt answers
};

// Posting of a goods receipt when it is confirmed, for the command's session company and user on the command's
// connection: the closed stock document and its movements, average costs and sale prices, the payables of its
// instalments, the supplier codes users matched by hand, the receipt's and its order's status; then the comparison
// of the receipt with its order.
class TEntradaCompraLancamento {
public:
    explicit TEntradaCompraLancamento(TCommandBase& command) : FCommand(command) {}

    // Confirms the company's receipt `id`, posting it once however many confirmations meet, with its comparison
    // with its order. A failure of either raises and leaves nothing posted.
    TConfirmacaoEntrada Confirmar(int id);
    // Refreshes the divergences of receipt `identrada` against order `idcmp` (none below 1), in the caller's
    // transaction when one is open; a failure raises.
    void GerarDivergencias(int identrada, int idcmp);

private:
    // The receipt's state, repair test and pending lines; false with the refusal or the pending lines set.
    // `bloquear` locks the receipt row until the transaction ends.
    bool Verificar(int id, bool bloquear, TConfirmacaoEntrada& c);
    // Gives a receipt without supplier the company's supplier of its name (created when none). Never raises.
    void GarantirFornecedor(int id);
    TConfirmacaoEntrada Postar(int id);
    // The header fields the posting reads, or nothing.
    std::optional<ordered_json> CarregarCabecalho(int id);
    // Creates the closed stock document with one line per receipt line; returns its code and the location.
    int RegistrarEstoque(int id, const ordered_json& cabecalho, int& codlocstq);
    void PostarLinhas(int id, int codentsdaprd, int codlocstq, const ordered_json& cabecalho);
    void PostarLinha(
        int codentsdaprd, int codprd, int codlocstq, double qtde, double custo, const ordered_json& cabecalho
    );
    // Payables of the receipt's instalments; the first one's id, 0 when none.
    int GerarFinanceiro(int id, const ordered_json& cabecalho);

    TCommandBase& FCommand;
};
