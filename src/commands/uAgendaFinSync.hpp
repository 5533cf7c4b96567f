#pragma once

#include <string>

class TCommandBase;

// Keep the agenda's money events in step with the titles, through the calling command's SQL helpers: one
// all-day event per open title due from today to today + 7, and four summaries of today (receivables and
// payables overdue and due today). They never raise: a failure is logged and the caller's answer stands.
void SincronizarAgendaFinTitulo(TCommandBase& cmd, int codemp, int id) noexcept;
void SincronizarAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept;

// Money text: "R$ 4.567,50" (cents rounded half to even, at most two thousands separators).
std::string FormatBRL(double valor);
