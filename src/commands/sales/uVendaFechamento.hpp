#pragma once

class TCommandBase;

// A sale's finish and undo functions and the payment-line column they keep, as the base schema holds them, put in
// place on a database made before they last changed; once per database per server process.
void GarantirFechamentoVenda(TCommandBase& command);
