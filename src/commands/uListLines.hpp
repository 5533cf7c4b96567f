#pragma once

#include <cstddef>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The most elements of a request list whose elements are checked and written one by one (a document's lines,
// payment and settlement lines, prices, imported transactions): more is refused before any statement runs, with
// 'Lista "<key>" excede o máximo de 1000 itens'. Lists bound as one array keep TCommandBase::kMaxListItems.
inline constexpr size_t kMaxLinhas = 1000;

// The request's array under `key` (null when it is missing or not an array), within `maxItems` elements.
const ordered_json* ReadLines(const ordered_json& params, std::string_view key, size_t maxItems = kMaxLinhas);

// A document's lines added one request at a time keep that maximum too, since its readers, totals and fiscal
// documents walk them all in one request. `countSql` counts the document's lines (its row locked by the caller
// first, so two additions cannot both take the last place); with no room left it raises "Documento excede o
// máximo de 1000 itens" and nothing is written.
void CheckRoomForLine(TTransaction& tx, const TSql& countSql, const TSqlParams& params);

// ReadLines for lines that replace a record's lines: every element must be an object naming `required` (when not
// empty), else 'Item <n> de "<key>" não é um objeto' or 'Item <n> de "<key>" sem "<required>"' is raised before
// anything is written, so a malformed line never takes the place of the stored ones as a blank one.
const ordered_json* ReadObjectLines(
    const ordered_json& params, std::string_view key, std::string_view required, size_t maxItems = kMaxLinhas
);
