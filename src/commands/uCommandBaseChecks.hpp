#pragma once

#include <cstdint>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Readers and checks of the command base kept beside it, for the families that bound a rate, a period or a company
// the request names (defined with the other readers and the company scope).

// A percentage, read as TCommandBase::ReadDecimal reads it (only a JSON number; otherwise the default); a value
// outside 0-100 raises 'Valor fora do intervalo em "key"'. Only for rates bounded so (a margin or an excise may pass
// 100).
double ReadPercent(const ordered_json& params, std::string_view key, double defaultValue = 0);

// A text only a text gives (codes, numbers a bank or the authority issue): missing or null gives "", as
// TCommandBase::ReadText reads it with its width; a number, Boolean, list or object raises 'Valor inválido em "key"'
// instead of being taken as absent (a code given as a number has lost its leading zeros).
std::string ReadTypedText(const ordered_json& params, std::string_view key, TTextWidth width = {});

// A period of two dates as TCommandBase::ReadDate gives them back ("yyyy-mm-dd"): an end before the start raises
// '<fimKey> não pode ser anterior a <iniKey>'. A blank end or start passes.
void CheckPeriod(std::string_view iniKey, std::string_view ini, std::string_view fimKey, std::string_view fim);

// A company code the request names (0, null or absent: the default); a text, a fraction, a negative number or another
// type raises 'Valor inválido em "key"' rather than being taken as the default. Every reader of "codemp" goes here.
int ReadCompanyCode(const ordered_json& params, std::string_view key, int defaultValue);

// An id a family reads leniently, as GetIntField reads it (a JSON number, or the digits of a text; absent or null:
// 0), but never as another row's: a fraction, a Boolean, a list, an object, a blank or other text raises
// 'Valor inválido em "key"' instead of being truncated or taken as none. A negative id names no row, as before.
int ReadLenientId(const ordered_json& params, std::string_view key);

// The id a write names another row by, as the company-scope check reads it: a whole number, or a text of digits
// (some registers keep their ids as text); absent, null or other text: 0 (none); a negative id is given back for
// the check to refuse as a missing row. A fraction, a Boolean, a list or an object raises 'Valor inválido em "key"':
// read as none, the write would store none in its place.
int64_t ReadReferenceId(const ordered_json& params, std::string_view key);

// For a family that works on the session's company only: a company the request names anyway (key) that the user may
// not enter is refused as CheckCompanyScope refuses it, not silently replaced by the session's.
void RefuseUnreachableCompany(TCommandBase& cmd, const ordered_json& params, std::string_view key = "codemp");
// The same for a write of such a family: a company the request names must be one a write may work in
// (CheckWritableCompany), though the session's company is the one written.
void RefuseUnwritableCompany(TCommandBase& cmd, const ordered_json& params, std::string_view key = "codemp");

// A company a write works in (the rows it creates, changes or deletes, and the reads that decide it): one of the
// session's group the user may enter, as WritableCompaniesParam holds them, else "Usuário não possui acesso à empresa
// selecionada" before anything is read or written. A grant to another group's company lets the user read it from
// this session, never write to it.
void CheckWritableCompany(TCommandBase& cmd, int codemp);
// The request's company code (key; 0, null or absent: the session's) for a write, through CheckWritableCompany.
int ReadWritableCodEmp(TCommandBase& cmd, const ordered_json& params, std::string_view key = "codemp");
