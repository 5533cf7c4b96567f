#pragma once

#include <string>
#include <vector>

class TCommandBase;

// Keep the agenda's money events in step with the titles, through the calling command's SQL helpers: one
// all-day event per open title due from today to today + 7, and four summaries of today (receivables and
// payables overdue and due today). The noexcept ones never raise: a failure is logged and the caller's answer stands.
// The titles of `ids` (each once, whatever the list's length) in three statements.
void SincronizarAgendaFinTitulos(TCommandBase& cmd, int codemp, const std::vector<int>& ids) noexcept;
// The title events inside the titles' own transaction, and the company's summaries marked for a recount there: a
// failure raises, so the change goes back with its events and its mark.
void AcompanharAgendaFinTitulos(TCommandBase& cmd, int codemp, const std::vector<int>& ids);
// The table of the summaries' marks, ensured once per database per process; before the titles' transaction begins.
void GarantirAgendaFinResumos(TCommandBase& cmd);
// Recounts the four summaries after the titles' command committed and clears the marks it counted.
void SincronizarAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept;
// Recounts them only when a change is marked and not yet counted (a recount after it failed): for the agenda's reads.
void RepararAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept;

// Money text: "R$ 4.567,50" (cents rounded half to even, at most two thousands separators).
std::string FormatBRL(double valor);
