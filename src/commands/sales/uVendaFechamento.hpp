#pragma once

#include <string>

class TCommandBase;

// A sale's finish and undo functions and the payment-line column they keep, as the base schema holds them, put in
// place on a database made before they last changed; once per database per server process.
void GarantirFechamentoVenda(TCommandBase& command);

class TTransaction;

// An order holds no more instalments than a plan may make (those from before the cap stay stored): every finish and
// the invoice draft copy each of them, so more would be posted than any plan can hold. Takes the order's lock. The
// refusal's words, or empty when within the cap.
std::string RecusaParcelasAlemDoMaximo(TTransaction& tx, int codvnd);

// What a sale's own instalments (above 0, written by no cash session's finish) add up to.
double ParcelasPropriasDaVenda(TTransaction& tx, int codvnd);
