/*
 * Writes answers in the wire layout, reads the older request form and charges what a thread parses
 * against a byte budget. TServerResponse::ToJSON writes its fixed members itself and hands Data to
 * WriteWireJsonWithin, the walker that WriteWireJson and FitsInAnswer also use, so all three quote
 * over-deep containers by the same rule. Budgets are TRowBudgetScope objects chained through a
 * thread-local pointer. ParseStoredJson and ParseCountedJsonOrThrow charge the innermost one
 * before they build a tree, and without a scope nothing is counted.
 */
#include "core/uservertypes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/uAnswerBounds.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uTextoVisivel.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

std::string_view StatusToString(TRequestStatus status) {
    switch (status) {
        case rsSuccess:
            return "success";
        case rsError:
            return "error";
        case rsInvalidToken:
            return "invalid_token";
        case rsInvalidCommand:
            return "invalid_command";
        case rsUnauthorized:
            return "unauthorized";
    }
    // Reached only by a value outside the enum, such as one cast from an int.
    return "unknown";
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

void WriteString(std::string_view s, std::string& out) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // Answers are UTF-8: bytes that are not (a parser's message can quote raw input) become U+FFFD.
            const size_t n = Utf8SequenceLength(s, i);
            // A bad byte is replaced alone and the scan resumes at the next one, so two bad bytes
            // in a row give two U+FFFD.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s.substr(i, n));
                // The loop's own ++i takes the last step: a three-byte character adds 2 here.
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 32) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <typename T>
void WriteInteger(T v, std::string& out) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code is not read.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
}  // namespace

void WriteWireDouble(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // to_chars gives "1.5000000000000000e+00"; the wire wants an upper-case E and three exponent digits.
    char buf[48];
    // Sixteen decimals make 17 significant digits, enough to read the same double back.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = text.find('e');
    out.append(text.substr(0, e));
    out.push_back('E');
    out.push_back(text[e + 1]);
    const std::string_view digits = text.substr(e + 2);
    // Pads the exponent to three digits: "00" becomes "000", while the "300" of 1e-300 stays as it
    // is.
    for (size_t i = digits.size(); i < 3; ++i) out.push_back('0');
    out.append(digits);
}

namespace {
void WriteWireScalar(const ordered_json& value, std::string& out) {
    switch (value.type()) {
        case ordered_json::value_t::string:
            WriteString(value.get_ref<const std::string&>(), out);
            return;
        case ordered_json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case ordered_json::value_t::number_integer:
            WriteInteger(value.get<int64_t>(), out);
            return;
        case ordered_json::value_t::number_unsigned:
            WriteInteger(value.get<uint64_t>(), out);
            return;
        case ordered_json::value_t::number_float:
            WriteWireDouble(value.get<double>(), out);
            return;
        // Containers would land here too and come out as null; the walker tests is_structured()
        // first, so none reaches this switch.
        default:  // null, binary, discarded
            out += "null";
            return;
    }
}

// Writes `value` opening at most `room` levels; a container that would go deeper is written as a string holding
// its own text (written without bound), so no answer nests deeper than a request may. Walks without recursion.
// Stops, returning false, once `out` passes `limit` bytes.
bool WriteWireJsonWithin(const ordered_json& value, std::string& out, size_t room, size_t limit = SIZE_MAX) {
    // A container being written and the index of its next child. The pointers lead into the
    // caller's value, which must not change during the walk.
    struct TOpen {
        const ordered_json* Container;
        size_t Next;
    };
    std::vector<TOpen> open;
    const ordered_json* v = &value;
    while (v) {
        // A text is at least as long written as it is: one past the limit is never copied in.
        if (out.size() > limit || (v->is_string() && v->get_ref<const std::string&>().size() > limit - out.size()))
            return false;
        if (!v->is_structured()) {
            WriteWireScalar(*v, out);
        } else if (open.size() >= room) {
            // The inner call has unlimited room, so it never takes this branch itself and the
            // recursion is one call deep. Its limit cannot wrap, because the check above has
            // already stopped when `out` is past `limit`.
            std::string text;
            if (!WriteWireJsonWithin(*v, text, SIZE_MAX, limit - out.size())) return false;
            WriteString(text, out);
        } else if (v->empty()) {
            out += v->is_object() ? "{}" : "[]";
        } else {
            out += v->is_object() ? "{ " : "[";
            open.push_back({v, 0});
        }
        // The next value to write, closing the containers that are done.
        v = nullptr;
        // Closes finished containers until one has a child left; once the stack is empty, v stays
        // null and the walk ends. {"a":[1]} goes out as "{ ", the name and " : ", "[", "1", then
        // "]" and " }" in this one loop.
        while (!v && !open.empty()) {
            TOpen& top = open.back();
            const bool object = top.Container->is_object();
            if (top.Next == top.Container->size()) {
                out += object ? " }" : "]";
                open.pop_back();
                continue;
            }
            if (top.Next > 0) out += ", ";
            if (object) {
                // ordered_json keeps its members in a vector in insertion order, which is what
                // makes access by index possible.
                const auto& member = top.Container->get_ref<const ordered_json::object_t&>().begin()[top.Next];
                WriteString(member.first, out);
                out += " : ";
                v = &member.second;
            } else {
                v = &top.Container->get_ref<const ordered_json::array_t&>()[top.Next];
            }
            // Advances before the child is written, and before a push in the next turn can move
            // the vector and leave `top` dangling.
            ++top.Next;
        }
    }
    // The last piece written has had no check at the loop's head, and escaping can make a text
    // longer than its size suggested.
    return out.size() <= limit;
}
}  // namespace

// Does the whole serialisation into a string that is thrown away, so it costs about as much as
// writing the answer. The depth matches the one ToJSON uses.
bool FitsInAnswer(const ordered_json& data) {
    std::string out;
    // The answer's own members (status, message, request id, time) take well under a KiB.
    return WriteWireJsonWithin(data, out, kMaxJsonDepth - 1, kMaxAnswerBytes - 1024);
}

// Both arguments are pasted in as SQL, so they must be expressions, and `bytes` appears twice.
// Past the bound, the strict path asks for a key that an object holding only 'n' lacks; PostgreSQL
// raises an error for that instead of returning false, so the statement fails. A NULL size also
// takes the ELSE branch.
std::string RowFitsSql(std::string_view bytes, std::string_view bound) {
    return "CASE WHEN " + std::string(bytes) + " <= " + std::string(bound) +
           " THEN true ELSE jsonb_path_exists(jsonb_build_object('n', " + std::string(bytes) + "), 'strict $." +
           std::string(kRowPastBoundMark) + "') END";
}

// Appends to `out` without clearing it. With no byte limit the walk cannot stop early, so its
// result is dropped.
void WriteWireJson(const ordered_json& value, std::string& out) {
    WriteWireJsonWithin(value, out, kMaxJsonDepth);
}

std::string ToWireJson(const ordered_json& value) {
    std::string out;
    WriteWireJson(value, out);
    return out;
}

std::string TServerResponse::ToJSON() const {
    std::string out;
    out.reserve(128);
    out += "{ \"status\" : ";
    WriteString(StatusToString(Status), out);
    out += ", \"message\" : ";
    WriteString(Message, out);
    out += ", \"request_id\" : ";
    WriteString(RequestID, out);
    out += ", \"timestamp\" : ";
    WriteString(FormatDateTime(SystemNow()), out);
    if (!Code.empty()) {
        out += ", \"code\" : ";
        WriteString(Code, out);
    }
    out += ", \"data\" : ";
    // Level 1 is the answer's own object; the closing " }" must fit too. Past kMaxAnswerBytes the line is the
    // refusal instead (same request id).
    if (Data.is_null()) {
        out += "{}";
    } else if (!WriteWireJsonWithin(Data, out, kMaxJsonDepth - 1, kMaxAnswerBytes - 2)) {
        Logger().Warningf("Resposta acima de {} bytes não enviada: {}", kMaxAnswerBytes, CutForLog(Message));
        // The partly written `out` is abandoned. The refusal has the default empty Data, so the
        // nested call has no payload to measure, and the original Code is not carried over.
        TServerResponse refusal(rsError, std::string(kAnswerTooLarge));
        refusal.RequestID = RequestID;
        return refusal.ToJSON();
    }
    out += " }";
    return out;
}

TCommandType StringToCommandType(std::string_view text) {
    // The order must follow the values of TCommandType, because the index is cast to it: "execute"
    // is at 2, ctExecute.
    static constexpr std::string_view kWords[] = {"auth", "query", "execute", "task", "report", "status", "logoff"};
    const std::string lower = ToLowerAscii(text);
    for (size_t i = 0; i < std::size(kWords); ++i)
        if (lower == kWords[i]) return static_cast<TCommandType>(i);
    // Unknown and empty words count as ctAuth.
    return ctAuth;
}

std::string JsonStringMember(const ordered_json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// On failure the object may be half filled: when "data" is not an object, the command, token and
// ids are already set, so the request id can still be read. A root that is not an object returns
// false without a log line.
bool TClientRequest::FromJSON(std::string_view text) {
    try {
        ordered_json root = ParseJsonTextOrThrow(text);
        if (!root.is_object()) return false;
        if (root.contains("command")) Command = StringToCommandType(JsonStringMember(root, "command"));
        Token = JsonStringMember(root, "token");
        ClientID = JsonStringMember(root, "client_id");
        RequestID = JsonStringMember(root, "request_id");
        if (const auto it = root.find("data"); it != root.end()) {
            // An explicit null is refused too; only an absent "data" keeps the default empty
            // object.
            if (!it->is_object()) throw std::runtime_error("\"data\" não é um objeto");
            Data = std::move(*it);
        }
        return true;
    } catch (const std::exception& e) {
        Logger().Error("Erro ao parsear JSON em TClientRequest", e);
        return false;
    }
}

namespace {
thread_local TRowBudgetScope* tRowBudget = nullptr;
}

// Scopes form a stack per thread: they must end in reverse order on the thread that made them.
// Only the innermost is charged; its bytes are not taken from the outer one.
TRowBudgetScope::TRowBudgetScope(size_t bytes, std::string_view refusal)
    : FLeft(bytes), FRefusal(refusal), FPrevious(tRowBudget) {
    tRowBudget = this;
}
TRowBudgetScope::~TRowBudgetScope() {
    tRowBudget = FPrevious;
}
TRowBudgetScope* TRowBudgetScope::Current() {
    return tRowBudget;
}
bool TRowBudgetScope::Take(size_t bytes) {
    // Comparing before subtracting keeps FLeft from wrapping, and a refused request leaves the
    // budget untouched.
    if (bytes > FLeft) return false;
    FLeft -= bytes;
    return true;
}
void TRowBudgetScope::Hold(size_t bytes) {
    if (TRowBudgetScope* budget = tRowBudget; budget && !budget->Take(bytes))
        throw std::runtime_error(std::string(budget->Refusal()));
}

namespace {
// Estimates a tree's memory from its text before parsing, so a refusal costs no tree. "[1,2]" has
// 5 bytes and counts 3 values (the start, "[" and ","), which charges 5 + 3 * 64 = 197. An empty
// container counts one too many.
void HoldParsed(std::string_view text) {
    // Every value is the root, the first of its container or follows a comma; what a string holds (commas and
    // brackets included) costs only its bytes. A parsed value takes its name, its value and its place in the
    // container.
    constexpr size_t kBytesPerValue = 64;
    size_t valores = 1;
    bool emTexto = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (emTexto) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                emTexto = false;
        } else if (c == '"') {
            emTexto = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++valores;
        }
    }
    TRowBudgetScope* budget = TRowBudgetScope::Current();
    if (budget && !budget->Take(text.size() + valores * kBytesPerValue))
        throw std::runtime_error(std::string(kParsedTooLarge));
}
}  // namespace

ordered_json ParseStoredJson(std::string_view text) {
    HoldParsed(text);
    return ParseJsonText(text);
}

ordered_json ParseCountedJsonOrThrow(std::string_view text) {
    HoldParsed(text);
    return ParseJsonTextOrThrow(text);
}
