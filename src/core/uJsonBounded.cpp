#include "core/uJsonBounded.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/uJsonErrorText.hpp"
#include "core/uJsonStorable.hpp"
#include "core/uJsonTooDeep.hpp"

namespace {
// The most values (scalars, arrays and objects) one JSON text may hold. A parsed value costs some tens of bytes where
// its text took two, so a 4 MiB line of small values once held ~65 MB before any budget applied. This many keeps a
// text's parse within about 30 MB whatever its shape, reads an object of small members as large as a request line,
// and is far more than any request of the families sends (a list holds at most 10 000 elements).
constexpr size_t kMaxJsonValues = size_t{1} << 19;

std::string TooDeepText() {
    return fmt::format("JSON com aninhamento acima de {} níveis", kMaxJsonDepth);
}

std::string TooManyText() {
    return fmt::format("JSON com mais de {} valores", kMaxJsonValues);
}

// Builds the value of a JSON text as the library's parser reads it, without recursion and in time linear in the
// text: nesting past kMaxJsonDepth, or values past kMaxJsonValues, stops the parse, and a new object member is placed
// through a hash of the names (the library's order-keeping object compares it with every earlier member, n*n/2 for n
// members). A repeated member keeps its first place and its last value, as the library's own parse gives.
class TBoundedBuilder {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    TBoundedBuilder(ordered_json& root, size_t maxDepth, size_t maxValues = kMaxJsonValues)
        : FRoot(root), FMaxDepth(maxDepth), FValuesLeft(maxValues) {}

    bool null() { return Put(nullptr) != nullptr; }
    bool boolean(bool v) { return Put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return Put(v) != nullptr; }
    bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
    bool binary(binary_t& v) { return Put(ordered_json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return Open(ordered_json::object()); }
    bool start_array(std::size_t) { return Open(ordered_json::array()); }
    bool key(string_t& k) {
        FKey = std::move(k);
        return true;
    }
    bool end_object() {
        FOpen.pop_back();
        return true;
    }
    bool end_array() {
        FOpen.pop_back();
        return true;
    }
    template <typename TException>
    bool parse_error(std::size_t, const std::string&, const TException& e) {
        FError = std::make_exception_ptr(e);
        return false;
    }

    bool TooDeep() const { return FTooDeep; }
    bool TooMany() const { return FTooMany; }
    const std::exception_ptr& Error() const { return FError; }

    // A value in the open container (under the last key, in an object), or the root.
    ordered_json* Put(ordered_json&& v) {
        if (FValuesLeft == 0) {
            FTooMany = true;
            return nullptr;
        }
        --FValuesLeft;
        if (FOpen.empty()) {
            FRoot = std::move(v);
            return &FRoot;
        }
        TLevel& top = FOpen.back();
        if (top.Value->is_array()) {
            auto& array = top.Value->get_ref<ordered_json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        return &Member(top, std::move(v));
    }

private:
    // Objects up to this size look a new member up among the earlier ones; larger ones keep a hash index.
    static constexpr size_t kIndexFrom = 16;

    struct TLevel {
        ordered_json* Value;
        std::unique_ptr<std::unordered_multimap<size_t, size_t>> Index;  // name hash -> member position
    };

    bool Open(ordered_json&& container) {
        if (FOpen.size() == FMaxDepth) {
            FTooDeep = true;
            return false;
        }
        // The pointer stays valid while the container is open: its parent grows only after it closes.
        ordered_json* placed = Put(std::move(container));
        if (!placed) return false;
        FOpen.push_back({placed, nullptr});
        return true;
    }

    ordered_json& Member(TLevel& level, ordered_json&& v) {
        auto& object = level.Value->get_ref<ordered_json::object_t&>();
        const size_t hash = std::hash<std::string_view>{}(FKey);
        if (!level.Index && object.size() >= kIndexFrom) {
            level.Index = std::make_unique<std::unordered_multimap<size_t, size_t>>();
            level.Index->reserve(object.size() * 2);
            for (size_t i = 0; i < object.size(); ++i)
                level.Index->emplace(std::hash<std::string_view>{}(object.begin()[i].first), i);
        }
        if (level.Index) {
            const auto [first, last] = level.Index->equal_range(hash);
            for (auto it = first; it != last; ++it)
                if (auto& member = object.begin()[it->second]; member.first == FKey)
                    return member.second = std::move(v);
            level.Index->emplace(hash, object.size());
        } else {
            for (auto& member : object)
                if (member.first == FKey) return member.second = std::move(v);
        }
        object.emplace_back(std::move(FKey), std::move(v));
        return object.back().second;
    }

    ordered_json& FRoot;
    const size_t FMaxDepth;
    size_t FValuesLeft;
    std::vector<TLevel> FOpen;
    string_t FKey;
    bool FTooDeep = false;
    bool FTooMany = false;
    std::exception_ptr FError;
};

// Reads a JSON text as TBoundedBuilder would, within the same bounds, but builds nothing: only whether the text is
// JSON and whether a string or a name holds a NUL.
class TStorableCheck {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    bool null() { return Value(); }
    bool boolean(bool) { return Value(); }
    bool number_integer(number_integer_t) { return Value(); }
    bool number_unsigned(number_unsigned_t) { return Value(); }
    bool number_float(number_float_t, const string_t&) { return Value(); }
    bool string(string_t& v) { return Value() && Text(v); }
    bool binary(binary_t&) { return Value(); }
    bool start_object(std::size_t) { return Open(); }
    bool start_array(std::size_t) { return Open(); }
    bool key(string_t& k) { return Text(k); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    template <typename TException>
    bool parse_error(std::size_t, const std::string&, const TException&) {
        return false;
    }

private:
    bool Value() {
        if (FValuesLeft == 0) return false;
        --FValuesLeft;
        return true;
    }
    static bool Text(const string_t& v) { return v.find('\0') == string_t::npos; }
    bool Open() {
        if (FDepth == static_cast<size_t>(kMaxJsonDepth) || !Value()) return false;
        ++FDepth;
        return true;
    }
    bool Close() {
        --FDepth;
        return true;
    }

    size_t FDepth = 0;
    size_t FValuesLeft = kMaxJsonValues;
};

}  // namespace

bool JsonTextStorable(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    TStorableCheck check;
    return ordered_json::sax_parse(text, &check);
}

ordered_json ParseJsonText(std::string_view text) {
    ordered_json root;
    TBoundedBuilder builder(root, kMaxJsonDepth);
    if (!ordered_json::sax_parse(text, &builder)) return ordered_json(ordered_json::value_t::discarded);
    return root;
}

ordered_json ParseJsonTextOrThrow(std::string_view text) {
    ordered_json root;
    TBoundedBuilder builder(root, kMaxJsonDepth);
    if (ordered_json::sax_parse(text, &builder)) return root;
    if (builder.TooDeep()) throw TJsonTooDeep(TooDeepText());
    if (builder.TooMany()) throw TJsonPastBounds(TooManyText());
    if (builder.Error()) std::rethrow_exception(builder.Error());
    throw std::runtime_error("JSON inválido");
}

std::string JsonErrorText(const std::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return fmt::format("JSON malformado na posição {}", parse->byte);
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "Valor de tipo inválido";
    return e.what();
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

TJsonWalkEnd WalkJson(
    const ordered_json& value,
    int maxDepth,
    size_t maxValues,
    const std::function<bool(const std::string* name, const ordered_json& child)>& visit,
    TJsonListNames lists
) {
    struct TPending {
        const std::string* Name;
        const ordered_json* Value;
        int Level;
    };
    std::vector<TPending> pending;
    // Children go on the stack last first, so they come off in document order.
    const auto push = [&pending, lists](const ordered_json& parent, const std::string* parentName, int level) {
        if (parent.is_object())
            for (auto it = parent.rbegin(); it != parent.rend(); ++it)
                pending.push_back({&it.key(), &it.value(), level});
        else if (parent.is_array()) {
            const std::string* name = lists == TJsonListNames::Holder ? parentName : nullptr;
            for (auto it = parent.rbegin(); it != parent.rend(); ++it) pending.push_back({name, &*it, level});
        }
    };
    push(value, nullptr, 1);
    size_t seen = 0;
    while (!pending.empty()) {
        const TPending p = pending.back();
        pending.pop_back();
        if (++seen > maxValues) return TJsonWalkEnd::TooMany;
        if (visit(p.Name, *p.Value)) return TJsonWalkEnd::Stopped;
        if (!p.Value->is_structured()) continue;
        if (p.Level >= maxDepth) return TJsonWalkEnd::TooDeep;
        push(*p.Value, p.Name, p.Level + 1);
    }
    return TJsonWalkEnd::Complete;
}

ordered_json CopyJson(const ordered_json& value, const TJsonCopyRules& rules) {
    ordered_json root;
    TBoundedBuilder out(root, SIZE_MAX, SIZE_MAX);  // as deep and as large as the value already is
    const auto text = [&](const std::string& s) { return rules.Text ? rules.Text(s) : s; };
    struct TOpen {
        const ordered_json* Container;
        size_t Next;
    };
    std::vector<TOpen> open;
    const ordered_json* v = &value;
    while (v) {
        if (v->is_object() || v->is_array()) {
            if (v->is_object())
                out.start_object(v->size());
            else
                out.start_array(v->size());
            open.push_back({v, 0});
        } else {
            out.Put(v->is_string() ? ordered_json(text(v->get_ref<const std::string&>())) : ordered_json(*v));
        }
        // The next value to copy, closing the containers that are done.
        v = nullptr;
        while (!v && !open.empty()) {
            TOpen& top = open.back();
            if (top.Next == top.Container->size()) {
                out.end_object();  // closes an array as well
                open.pop_back();
                continue;
            }
            if (top.Container->is_array()) {
                v = &top.Container->get_ref<const ordered_json::array_t&>()[top.Next++];
                continue;
            }
            const auto& member = top.Container->get_ref<const ordered_json::object_t&>().begin()[top.Next++];
            std::string name = text(member.first);
            out.key(name);
            if (const ordered_json* instead = rules.Replace ? rules.Replace(member.first) : nullptr) {
                out.Put(ordered_json(*instead));
            } else {
                v = &member.second;
            }
        }
    }
    return root;
}
