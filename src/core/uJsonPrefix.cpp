#include "core/uJsonPrefix.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace {
// Keeps the last string value of one top-level member while the parser reads; it builds nothing, so a text of any
// depth costs only its nesting count.
class TTopLevelMember {
public:
    using number_integer_t = nlohmann::ordered_json::number_integer_t;
    using number_unsigned_t = nlohmann::ordered_json::number_unsigned_t;
    using number_float_t = nlohmann::ordered_json::number_float_t;
    using string_t = nlohmann::ordered_json::string_t;
    using binary_t = nlohmann::ordered_json::binary_t;

    explicit TTopLevelMember(std::string_view name) : FName(name) {}

    bool null() { return Scalar(); }
    bool boolean(bool) { return Scalar(); }
    bool number_integer(number_integer_t) { return Scalar(); }
    bool number_unsigned(number_unsigned_t) { return Scalar(); }
    bool number_float(number_float_t, const string_t&) { return Scalar(); }
    bool binary(binary_t&) { return Scalar(); }
    bool string(string_t& v) {
        if (FDepth != 1 || !FWanted) return Scalar();
        FValue = std::move(v);
        FWanted = false;
        return true;
    }
    bool start_object(std::size_t) { return Open(); }
    bool start_array(std::size_t) { return Open(); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool key(string_t& k) {
        FWanted = FDepth == 1 && k == FName;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<std::string> Value() && { return std::move(FValue); }

private:
    bool Scalar() {
        // A value of another type for the member counts as none, as the line's own reading takes it.
        if (FDepth == 1 && FWanted) FValue.reset();
        FWanted = false;
        return FDepth > 0;  // a bare scalar is no object: nothing more to find
    }
    bool Open() {
        if (FDepth == 1 && FWanted) FValue.reset();
        FWanted = false;
        ++FDepth;
        return true;
    }
    bool Close() {
        --FDepth;
        return FDepth > 0;  // the object is over
    }

    std::string_view FName;
    size_t FDepth = 0;
    bool FWanted = false;
    std::optional<std::string> FValue;
};
}  // namespace

std::optional<std::string> TopLevelStringMember(std::string_view text, std::string_view name) {
    if (text.empty() || text.front() != '{') return std::nullopt;
    TTopLevelMember reader(name);
    nlohmann::ordered_json::sax_parse(text, &reader);
    return std::move(reader).Value();
}
