#pragma once

class TCommandBase;

// Adds the company columns that older databases lack (series, PIX key, certificate, CSC, assistant), once per
// database per server process. Every action that reads or writes one of them calls it first.
void EnsureEmpresaColunas(TCommandBase& command);
