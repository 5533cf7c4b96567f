#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "commands/uCommandBaseDetail.hpp"
#include "core/uplatform.hpp"

// The base's readers, request parameters and rows of a result alike, and listings answered page by page.

int TCommandBase::GetIntField(const ordered_json& params, std::string_view fieldName, int defaultValue) {
    if (!params.is_object()) return defaultValue;
    const auto it = params.find(fieldName);
    if (it == params.end()) return defaultValue;
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : defaultValue;
    }
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v <= INT32_MAX ? static_cast<int>(v) : defaultValue;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        return (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : defaultValue;
    }
    if (it->is_string()) {
        const std::string t = TrimCopy(it->get_ref<const std::string&>());
        int v = 0;
        const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
        const auto [p, ec] = std::from_chars(begin, t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size() && begin != p) return v;
    }
    return defaultValue;
}

namespace {
const ordered_json* Member(const ordered_json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// An integral JSON number within [lo, hi]; a fraction or an out-of-range value is not a valid integer.
std::optional<int64_t> IntegralNumber(const ordered_json* v, int64_t lo, int64_t hi) {
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= lo && n <= hi) return n;
    } else if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        if (n <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(n);
    } else if (v->is_number_float()) {
        // Range first: converting an out-of-range double to an integer is undefined.
        const double d = v->get<double>();
        if (d >= static_cast<double>(lo) && d <= static_cast<double>(hi) && d == std::trunc(d))
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}
}  // namespace

std::string TCommandBase::ReadText(
    const ordered_json& params, std::string_view key, std::string_view defaultValue, bool trim
) {
    const ordered_json* v = Member(params, key);
    if (!v || !v->is_string()) return std::string(defaultValue);
    const std::string& text = v->get_ref<const std::string&>();
    // Refused before anything runs: stored or compared, the text would end at the NUL.
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument(fmt::format("Campo \"{}\" contém caractere nulo", key));
    return trim ? TrimCopy(text) : text;
}

int TCommandBase::ReadInt(const ordered_json& params, std::string_view key, int defaultValue) {
    const auto n = IntegralNumber(Member(params, key), INT32_MIN, INT32_MAX);
    return n ? static_cast<int>(*n) : defaultValue;
}

int64_t TCommandBase::ReadInt64(const ordered_json& params, std::string_view key, int64_t defaultValue) {
    const auto n = IntegralNumber(Member(params, key), INT64_MIN, INT64_MAX);
    return n ? *n : defaultValue;
}

bool TCommandBase::ReadBool(const ordered_json& params, std::string_view key, bool defaultValue) {
    const ordered_json* v = Member(params, key);
    return (v && v->is_boolean()) ? v->get<bool>() : defaultValue;
}

double TCommandBase::ReadDecimal(const ordered_json& params, std::string_view key, double defaultValue) {
    const ordered_json* v = Member(params, key);
    return (v && v->is_number()) ? v->get<double>() : defaultValue;
}

TPaging TCommandBase::ReadPaging(
    const ordered_json& params,
    int64_t defaultLimit,
    int64_t maxLimit,
    std::string_view pageKey,
    std::string_view limitKey
) {
    TPaging p;
    p.Page = std::max<int64_t>(1, ReadInt64(params, pageKey, 1));
    p.Limit = std::clamp<int64_t>(ReadInt64(params, limitKey, defaultLimit), 1, std::max<int64_t>(1, maxLimit));
    // (page - 1) * limit in 64 bits, saturating instead of wrapping.
    const int64_t before = p.Page - 1;
    p.Offset = before > INT64_MAX / p.Limit ? INT64_MAX / p.Limit * p.Limit : before * p.Limit;
    return p;
}

int TCommandBase::ReadLimit(const ordered_json& params, std::string_view key, int defaultLimit, int maxLimit) {
    const int limit = ReadInt(params, key, defaultLimit);
    return limit < 1 ? defaultLimit : std::min(limit, maxLimit);
}

TSqlValue TCommandBase::ReadTextOrNull(const ordered_json& params, std::string_view key, bool trim) {
    return TextOrNull(ReadText(params, key, {}, trim));
}

std::optional<std::string> TCommandBase::ReadDate(const ordered_json& params, std::string_view key) {
    const ordered_json* v = Member(params, key);
    if (!v || v->is_null()) return std::nullopt;
    const auto invalid = [&] { return std::invalid_argument(fmt::format("Data inválida em \"{}\"", key)); };
    if (!v->is_string()) throw invalid();
    const std::string text = TrimCopy(v->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // "yyyy-mm-dd", alone or as the start of a timestamp ("yyyy-mm-dd hh:nn:ss", "yyyy-mm-ddThh:nn:ss").
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        (text.size() > 10 && text[10] != ' ' && text[10] != 'T'))
        throw invalid();
    int parts[3] = {0, 0, 0};
    const size_t at[3][2] = {{0, 4}, {5, 7}, {8, 10}};
    for (int i = 0; i < 3; ++i) {
        const char* b = text.data() + at[i][0];
        const char* e = text.data() + at[i][1];
        const auto [p, ec] = std::from_chars(b, e, parts[i]);
        if (ec != std::errc() || p != e) throw invalid();
    }
    const int y = parts[0], m = parts[1], d = parts[2];
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) throw invalid();
    return text.substr(0, 10);
}

int64_t TCommandBase::ValueInt64(const ordered_json& value, int64_t defaultValue) {
    const auto n = IntegralNumber(&value, INT64_MIN, INT64_MAX);
    return n ? *n : defaultValue;
}

double TCommandBase::ValueNumber(const ordered_json& value, double defaultValue) {
    return value.is_number() ? value.get<double>() : defaultValue;
}

std::string TCommandBase::ValueText(const ordered_json& value, std::string_view defaultValue) {
    return value.is_string() ? value.get<std::string>() : std::string(defaultValue);
}

TSqlValue TCommandBase::TextOrNull(std::string text) {
    return text.empty() ? TSqlValue() : TSqlValue(std::move(text));
}

namespace {
// Statement texts of the pages of one listing, per ordering: assembled once and kept, so their plans are too.
class TPageTexts {
public:
    struct TTexts {
        std::string Page;
        std::string Count;
    };

    const TTexts& Get(std::string_view select, std::string_view order) {
        std::string key;
        key.reserve(select.size() + order.size() + 1);
        key.append(order).push_back('\n');
        key.append(select);
        {
            const std::shared_lock lock(FLock);
            if (const auto it = FTexts.find(key); it != FTexts.end()) return *it->second;
        }
        auto texts = std::make_unique<TTexts>(TTexts{
            fmt::format("{}\n ORDER BY {}\n LIMIT :vx_page_limit OFFSET :vx_page_offset", select, order),
            fmt::format("SELECT count(*) FROM (\n{}\n) AS vx_page", select),
        });
        const std::unique_lock lock(FLock);
        return *FTexts.try_emplace(std::move(key), std::move(texts)).first->second;
    }

private:
    std::shared_mutex FLock;  // guards FTexts; entries are never removed (one per listing and allowed ordering)
    std::unordered_map<std::string, std::unique_ptr<TTexts>, vxbase::TTextHash, std::equal_to<>> FTexts;
};

TPageTexts& PageTexts() {
    static TPageTexts texts;
    return texts;
}

int64_t CountOf(const ordered_json& rows) {
    const ordered_json v = vxbase::FirstCell(rows);
    return v.is_number_integer() ? v.get<int64_t>() : 0;
}
}  // namespace

TPage TCommandBase::QueryPage(
    const TSql& select, const TSqlParams& params, const ordered_json& request, const TPageSpec& spec
) {
    TPage page;
    page.Paging = ReadPaging(request, spec.DefaultLimit, spec.MaxLimit, spec.PageKey, spec.LimitKey);
    std::string order = ValidateOrderBy(ReadText(request, spec.OrderKey), spec.OrderBy);
    if (!spec.TieBreak.empty() && ToLowerAscii(order) != ToLowerAscii(spec.TieBreak))
        order.append(", ").append(spec.TieBreak);
    // Only listed orderings reach here, so the texts stay few.
    const TPageTexts::TTexts& texts = PageTexts().Get(select.Text, order);
    TSqlParams pageParams = params;
    pageParams.push_back({"vx_page_limit", page.Paging.Limit});
    pageParams.push_back({"vx_page_offset", page.Paging.Offset});
    page.Items = ExecuteQuery(TSql{select.Name, texts.Page}, pageParams);
    const auto got = static_cast<int64_t>(page.Items.size());
    // A short page that is not past the end tells the total without counting.
    if (got > 0 && got < page.Paging.Limit) {
        page.Total = page.Paging.Offset + got;
    } else if (got == 0 && page.Paging.Offset == 0) {
        page.Total = 0;
    } else {
        page.Total = CountOf(ExecuteQuery(TSql{select.Name, texts.Count}, params));
    }
    return page;
}
