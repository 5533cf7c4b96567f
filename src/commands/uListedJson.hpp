#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/uCommandBase.hpp"
#include "core/uAnswerBounds.hpp"

// A JSON text a request stores where listings and renders hand it back among many others (a template's control
// document, a field's or a rule's configuration, a transition's action, an attachment's details, a document rule's
// choices). Each stays this small, so that hundreds of such rows fit in one answer and no user can make a listing
// or a render that every other user reads fail for its size.
inline constexpr size_t kMaxListedJsonBytes = size_t{16} << 10;

// How much longer the database writes the numbers of a JSON text than the text does: a jsonb number is written out
// in full ("1e308" comes back as 309 digits), so a text of a few hundred bytes could be stored as megabytes. An upper
// bound, counted for numbers with an exponent only (the others come back as sent or shorter).
inline size_t StoredJsonNumberGrowth(std::string_view text) {
    size_t growth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        size_t digits = 0, exponent = 0, end = i;
        bool inExponent = false;
        for (; end < text.size(); ++end) {
            const char d = text[end];
            if (d >= '0' && d <= '9') {
                if (!inExponent)
                    ++digits;
                else
                    exponent = std::min<size_t>(exponent * 10 + static_cast<size_t>(d - '0'), size_t{1} << 30);
            } else if (d == 'e' || d == 'E') {
                inExponent = true;
            } else if (d != '-' && d != '+' && d != '.') {
                break;
            }
        }
        const size_t written = digits + exponent + 3;  // sign, "0." or a point
        if (inExponent && written > end - i) growth += written - (end - i);
        i = end - 1;
    }
    return growth;
}

// Raises 'Valor de "<key>" excede o máximo de 16 KiB' when `text`, or what the database stores of it, is longer
// than kMaxListedJsonBytes.
inline void CheckListedJsonSize(std::string_view key, std::string_view text) {
    if (text.size() > kMaxListedJsonBytes || text.size() + StoredJsonNumberGrowth(text) > kMaxListedJsonBytes)
        throw std::invalid_argument(
            fmt::format("Valor de \"{}\" excede o máximo de {} KiB", key, kMaxListedJsonBytes >> 10)
        );
}

// A listed JSON text sent as text (TCommandBase::ReadJsonText), its size checked before it is parsed: an oversize
// value is refused at once, whatever its length.
inline std::string ReadListedJsonText(const ordered_json& params, std::string_view key, std::string_view defaultValue) {
    if (params.is_object())
        if (const auto it = params.find(key); it != params.end() && it->is_string())
            CheckListedJsonSize(key, it->get_ref<const std::string&>());
    std::string text = TCommandBase::ReadJsonText(params, key, defaultValue);
    CheckListedJsonSize(key, text);
    return text;
}

// What ends a stored text cut by CutTextSql.
inline constexpr std::string_view kMarcaTextoCortado = "…";

// The SQL expression reading the text `column` for a listing or a render: a text longer than `chars` characters, or
// written longer than `bytes` in an answer (a character there takes 1 to 4 bytes, a quote or a line break 2, another
// control character 6: "\u0001"), comes back as its longest start within both, never splitting a character, ended by
// kMarcaTextoCortado. So a row holds at most `bytes` and the mark of it whatever the characters, and one old row
// cannot make an answer that many users read fail for its size. The default lets any `chars` printable characters
// through whole: only what no reader takes today is cut by bytes.
inline std::string CutTextSql(std::string_view column, size_t chars, size_t bytes = 0) {
    if (bytes == 0) bytes = 4 * chars;
    // to_json escapes as the answer's writer does (its two quotes are not the text's). A text only longer than
    // `chars` is cut there; else the longest start that fits is searched by halves, between what always fits (6
    // bytes a character) and what may (1 byte a character). The names inside are the cut's own: `column` may name
    // any alias of the statement around it.
    return fmt::format(
        "CASE WHEN char_length({0}) <= {1} AND octet_length(to_json({0})::text) <= {2} + 2 THEN {0} "
        "WHEN octet_length(to_json(left({0}, {1}))::text) <= {2} + 2 THEN left({0}, {1}) || '{3}' "
        "ELSE (WITH RECURSIVE corte(lo, hi) AS (SELECT least(char_length({0}), {1}, {2} / 6), "
        "least(char_length({0}), {1}, {2}) "
        "UNION ALL SELECT CASE WHEN cabe THEN meio ELSE lo END, CASE WHEN cabe THEN hi ELSE meio - 1 END "
        "FROM corte, LATERAL (SELECT (lo + hi + 1) / 2 AS meio) corte_meio, "
        "LATERAL (SELECT octet_length(to_json(left({0}, meio))::text) <= {2} + 2 AS cabe) corte_cabe WHERE lo < hi) "
        "SELECT left({0}, lo) FROM corte WHERE lo >= hi) || '{3}' END",
        column,
        chars,
        bytes,
        kMarcaTextoCortado
    );
}

// A free text typed beside a record (an observation, a line's history, a reason, a name taken at the counter) whose
// column has no width: refused above this, so that no user can store texts that make the listings showing them,
// many rows at a time, fail for their size. Long documents (XML, images, payloads) keep their own limits.
inline constexpr TTextWidth kTextoLivre{10000};

// How much of a free text (kTextoLivre) a listing or a line of a document shows: at most this many characters and as
// many bytes as the answer writes them, so a page of hundreds of rows, each with several such texts, stays far below
// an answer's maximum whatever the characters. The record read on its own shows the whole text.
inline constexpr size_t kLarguraTextoListado = 1000;

// The select item for a listed free text: `column` (or an expression, then named by `alias`) cut by CutTextSql to
// `chars` characters and as many bytes, named as the column; NULL stays NULL.
inline std::string ListedTextSql(
    std::string_view column, std::string_view alias = {}, size_t chars = kLarguraTextoListado
) {
    const size_t dot = column.rfind('.');
    const std::string_view name = !alias.empty() ? alias : column.substr(dot == std::string_view::npos ? 0 : dot + 1);
    return CutTextSql(column, chars, chars) + " AS " + std::string(name);
}

// The most rows of one record's history (a timeline, a log of events) an answer shows: the newest, so that no
// number of events stored makes the record fail to open for everyone. The answer says how many there are in all.
inline constexpr int kMaxHistoricoListado = 500;

// Rows read with their listing's whole count in the column `column` (count(*) OVER () before the LIMIT): takes
// the column out of every row and answers the count (0 when there are no rows).
inline int64_t TakeTotal(ordered_json& rows, std::string_view column = "total") {
    int64_t total = 0;
    for (ordered_json& row : rows) {
        const auto it = row.find(column);
        if (it == row.end()) continue;
        if (it->is_number_integer()) total = it->get<int64_t>();
        row.erase(it);
    }
    return total;
}

// What a view gathering many sections of one record (a work order's or a sale order's workflow runtime) may take of
// an answer in all: each section has its own bound, but their widths together could pass the answer's maximum. Room
// is left for the answer's own members.
inline constexpr size_t kOrcamentoVisao = kMaxAnswerBytes - (size_t{64} << 10);

// Keeps the members of `view` within `budget` bytes as the answer writes them, in their order: past it, a list (or
// an object of many members) keeps the elements that fit and "<name>_total" says how many it had (a total the
// section already gives stays), so a later section is cut, marked as a bounded section is, and never fails the view.
inline void FitViewInBudget(ordered_json& view, size_t budget = kOrcamentoVisao) {
    if (!view.is_object()) return;
    size_t used = 2;
    std::vector<std::pair<std::string, size_t>> totals;  // sections cut that gave no total of their own
    for (auto& [name, value] : view.get_ref<ordered_json::object_t&>()) {
        used += name.size() + 8;  // quotes, " : " and ", "
        if (!value.is_structured()) {
            used += ToWireJson(value).size();
            continue;
        }
        used += 4;
        size_t kept = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++kept) {
            const size_t size = ToWireJson(*it).size() + (value.is_object() ? it.key().size() + 5 : 0) + 2;
            if (used + size > budget) break;
            used += size;
        }
        if (kept == value.size()) continue;
        if (!view.contains(name + "_total")) totals.emplace_back(name + "_total", value.size());
        value.erase(std::next(value.begin(), static_cast<std::ptrdiff_t>(kept)), value.end());
    }
    for (auto& [name, total] : totals) view[name] = total;
}
