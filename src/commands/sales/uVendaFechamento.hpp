#pragma once

class TCommandBase;

// A sale's finish and undo functions and the payment-line column they keep, as the base schema holds them, put in
// place on a database made before they last changed; once per database per server process.
void GarantirFechamentoVenda(TCommandBase& command);

// A sale takes at most kMaxLinhas lines however they are added (the counter or the sales order, one at a time), so
// that listing its lines stays far below an answer's maximum. Raises "Venda excede o máximo de 1000 itens" when
// `codvnd` already holds that many; called with the sale locked.
void ConferirEspacoParaLinha(TCommandBase& command, int codvnd);
