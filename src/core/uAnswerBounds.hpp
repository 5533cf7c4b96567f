#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// An answer line is at most twice a request line (whose buffer is 4 MiB): the wire layout spaces out what a request
// stored, and every stored value stays readable. A longer answer is not sent: TServerResponse::ToJSON answers
// kAnswerTooLarge instead, found while the line is written, so no more than the bound is ever built.
inline constexpr size_t kMaxAnswerBytes = size_t{8} << 20;
inline constexpr std::string_view kAnswerTooLarge = "Resposta excede o máximo de 8 MiB";
// What one request may bring from the database or from stored files: enough for any answer that fits, and the bound
// of what a request holds, so many large requests at once cannot multiply the server's memory.
inline constexpr size_t kMaxRequestRowBytes = 2 * kMaxAnswerBytes;
inline constexpr std::string_view kRowsTooLarge = "Dados lidos excedem o máximo de 16 MiB por requisição";
// The refusal of a stored JSON text or a peer's reply whose parsed form would not fit in what is left: the text
// read may be far below 16 MiB, its parsed values are not.
inline constexpr std::string_view kParsedTooLarge =
    "Dados lidos excedem, depois de interpretados, o máximo de 16 MiB por requisição";

// Whether `data` fits in an answer line. A command that changes state and then answers what it read checks this
// before it commits, so an answer refused for its size changes nothing.
bool FitsInAnswer(const nlohmann::ordered_json& data);

// A JSON text read from a stored row, parsed for an answer (as ParseJsonText). Its parsed form takes several
// times the text, so that estimate (the text and a few dozen bytes per member or element) is taken from the
// request's budget before parsing: a stored text past what is left is refused with kParsedTooLarge, unparsed.
nlohmann::ordered_json ParseStoredJson(std::string_view text);
// A peer's reply, counted the same way, parsed as ParseJsonTextOrThrow: a reply that is not JSON raises the
// parser's error, which the caller reports as the peer's fault.
nlohmann::ordered_json ParseCountedJsonOrThrow(std::string_view text);

// One row is never cut by the reader (libpq gathers it whole), so a row that may be wide is bounded by the database
// before it is sent: an SQL condition, true when `bytes` (an SQL expression, the row's size) is at most `bound` (an
// SQL expression); past it the statement fails at that row, and the statement layer answers the failure as the
// row budget's refusal. The failing branch depends on the row, so the planner never evaluates it in advance.
std::string RowFitsSql(std::string_view bytes, std::string_view bound);
// What the failure of RowFitsSql carries: SQLSTATE 2203A with this name in its message.
inline constexpr std::string_view kRowPastBoundMark = "vx_linha_excede";

// Bounds what the work of this thread's request brings in while the scope lives: the statements' rows (read one
// at a time and counted as they are held: each value's bytes and a few more) and stored files read for the answer.
// The statement whose rows pass what is left is cancelled, what it brought is freed, and it fails with the refusal
// in the server's words. Without a scope nothing is bounded (the server's own work outside requests).
class TRowBudgetScope {
public:
    TRowBudgetScope(size_t bytes, std::string_view refusal);
    ~TRowBudgetScope();
    TRowBudgetScope(const TRowBudgetScope&) = delete;
    TRowBudgetScope& operator=(const TRowBudgetScope&) = delete;

    static TRowBudgetScope* Current();
    // Takes `bytes` from what is left; false (taking nothing) when they do not fit.
    bool Take(size_t bytes);
    std::string_view Refusal() const { return FRefusal; }
    // Takes `bytes` from the thread's budget, if any; raises the refusal (std::runtime_error) when they do not fit.
    static void Hold(size_t bytes);

private:
    size_t FLeft;
    std::string_view FRefusal;  // static storage
    TRowBudgetScope* FPrevious;
};
