#pragma once

#include <optional>
#include <string>
#include <string_view>

class TCommandBase;

// Keep the all-day agenda event of an order's delivery date in step with the order, through the calling
// command's SQL helpers. They never raise: a failure is logged and the caller's own work stands.
void SincronizarAgendaPedidoVenda(TCommandBase& cmd, int codemp, int codvnd) noexcept;
// Every sales order of the company with a delivery date or an event, changed at or after alteradoApos when given, in
// one statement: all of them or none. The failure's text in the server's words when it failed (logged here), else
// nothing.
std::optional<std::string> SincronizarAgendaPedidosLote(
    TCommandBase& cmd, int codemp, std::string_view alteradoApos
) noexcept;
void SincronizarAgendaOS(TCommandBase& cmd, int codemp, int codos) noexcept;
// The same, inside the order's own transaction: a failure raises, so the order's change goes back with its event.
void AcompanharAgendaPedidoVenda(TCommandBase& cmd, int codemp, int codvnd);
void AcompanharAgendaOS(TCommandBase& cmd, int codemp, int codos);
