#pragma once

#include "commands/uCommandBase.hpp"

// Sets an open purchase order's status from what its receipts that are not cancelled cover: "F" when no line is
// pending any more, "P" when some line received something, else "A" (so cancelling the receipts moves it back).
// Cancelled orders are left alone. Runs on the command's connection (inside its transaction, if any).
void AtualizarStatusPedidoCompra(TCommandBase& command, int idcmp, int idemp);
