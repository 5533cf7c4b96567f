#include "core/uJsonBounded.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {
enum class TJsonShape { jsOk, jsTooDeep, jsTooWide };

TJsonShape JsonShape(std::string_view text, bool countMembers) {
    int32_t members[kMaxJsonDepth + 1];  // per open level: members so far of an object, -1 for an array
    int depth = 0;
    uint64_t work = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (depth == kMaxJsonDepth) return TJsonShape::jsTooDeep;
            members[depth++] = c == '{' ? 0 : -1;
        } else if (countMembers && c == ':' && depth > 0 && members[depth - 1] >= 0) {
            const auto n = static_cast<uint64_t>(++members[depth - 1]);
            work += 2 * n - 1;  // running total of n*n
            if (work > kMaxJsonMemberWork) return TJsonShape::jsTooWide;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return TJsonShape::jsOk;
}

std::string TooDeepText() {
    return fmt::format("JSON com aninhamento acima de {} níveis", kMaxJsonDepth);
}
}  // namespace

bool JsonWithinLimits(std::string_view text) {
    return JsonShape(text, true) == TJsonShape::jsOk;
}

void CheckJsonLimits(std::string_view text) {
    switch (JsonShape(text, true)) {
        case TJsonShape::jsOk:
            return;
        case TJsonShape::jsTooDeep:
            throw std::runtime_error(TooDeepText());
        case TJsonShape::jsTooWide:
            throw std::runtime_error("JSON com membros demais");
    }
}

ordered_json ParseJsonText(std::string_view text) {
    if (JsonShape(text, false) != TJsonShape::jsOk) return ordered_json(ordered_json::value_t::discarded);
    return ordered_json::parse(text, nullptr, false);
}

ordered_json ParseJsonTextOrThrow(std::string_view text) {
    if (JsonShape(text, false) != TJsonShape::jsOk) throw std::runtime_error(TooDeepText());
    return ordered_json::parse(text);
}

bool JsonHoldsNul(const ordered_json& value) {
    std::vector<const ordered_json*> pending{&value};
    while (!pending.empty()) {
        const ordered_json& v = *pending.back();
        pending.pop_back();
        if (v.is_string()) {
            if (v.get_ref<const std::string&>().find('\0') != std::string::npos) return true;
        } else if (v.is_array()) {
            for (const ordered_json& e : v) pending.push_back(&e);
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key().find('\0') != std::string::npos) return true;
                pending.push_back(&it.value());
            }
        }
    }
    return false;
}
