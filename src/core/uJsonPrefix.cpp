#include "core/uJsonPrefix.hpp"

namespace {
// A cursor over the text; every step stops at its end (the text may be cut anywhere).
class TPrefixScanner {
public:
    explicit TPrefixScanner(std::string_view text) : FText(text) {}

    bool AtEnd() const { return FPos >= FText.size(); }
    char Peek() const { return FText[FPos]; }
    void Skip() { ++FPos; }

    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++FPos;
    }

    // At an opening quote: the string's raw text up to its closing quote, and whether it holds an escape; false when
    // the text stops first.
    bool ReadString(std::string_view& raw, bool& escaped) {
        const size_t from = ++FPos;
        escaped = false;
        while (!AtEnd()) {
            const char c = FText[FPos++];
            if (c == '"') {
                raw = FText.substr(from, FPos - 1 - from);
                return true;
            }
            if (c == '\\') {
                escaped = true;
                ++FPos;  // the escaped byte (a \u escape's digits are plain bytes)
            }
        }
        return false;
    }

    // Skips one value of any kind (nested ones by counting brackets, strings with their escapes); false when the
    // text stops first or the value ends badly.
    bool SkipValue() {
        if (AtEnd()) return false;
        if (Peek() == '"') {
            std::string_view raw;
            bool escaped = false;
            return ReadString(raw, escaped);
        }
        if (Peek() != '{' && Peek() != '[') {
            // A number, true, false or null: up to what follows a member.
            while (!AtEnd() && Peek() != ',' && Peek() != '}' && Peek() != ' ' && Peek() != '\t' && Peek() != '\n' &&
                   Peek() != '\r') {
                if (Peek() == '{' || Peek() == '[' || Peek() == '"' || Peek() == ']') return false;
                ++FPos;
            }
            return !AtEnd();
        }
        size_t depth = 0;
        while (!AtEnd()) {
            const char c = Peek();
            if (c == '"') {
                std::string_view raw;
                bool escaped = false;
                if (!ReadString(raw, escaped)) return false;
                continue;
            }
            ++FPos;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

private:
    std::string_view FText;
    size_t FPos = 0;
};
}  // namespace

std::optional<std::string> PlainTopLevelString(std::string_view text, std::string_view name) {
    TPrefixScanner s(text);
    if (s.AtEnd() || s.Peek() != '{') return std::nullopt;
    s.Skip();
    std::optional<std::string> found;
    bool named = false;  // the member was seen, with whatever value
    for (;;) {
        s.SkipBlanks();
        if (s.AtEnd()) return found;
        if (s.Peek() == '}') return found;  // the object is over: nothing more to find
        if (s.Peek() != '"') return std::nullopt;
        std::string_view key;
        bool keyEscaped = false;
        if (!s.ReadString(key, keyEscaped)) return found;
        if (keyEscaped) return std::nullopt;  // perhaps the member's name in disguise
        const bool wanted = key == name;
        if (wanted && named) return std::nullopt;  // named twice: which one counts is not for us to guess
        named = named || wanted;
        s.SkipBlanks();
        if (s.AtEnd()) return found;
        if (s.Peek() != ':') return std::nullopt;
        s.Skip();
        s.SkipBlanks();
        if (s.AtEnd()) return found;
        if (wanted) {
            if (s.Peek() != '"') return std::nullopt;  // another type: the line's own reading takes it as none
            std::string_view value;
            bool valueEscaped = false;
            if (!s.ReadString(value, valueEscaped) || valueEscaped) return std::nullopt;
            found = std::string(value);
        } else if (!s.SkipValue()) {
            return s.AtEnd() ? found : std::nullopt;
        }
        s.SkipBlanks();
        if (s.AtEnd()) return found;
        if (s.Peek() == '}') return found;
        if (s.Peek() != ',') return std::nullopt;
        s.Skip();
    }
}
