#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uCommandBaseDetail.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uHostName.hpp"
#include "core/uJsonStorable.hpp"
#include "core/uTimeOfDay.hpp"
#include "core/uValoresLinha.hpp"
#include "core/uplatform.hpp"

// The base's readers, request parameters and rows of a result alike, and listings answered page by page.

namespace {
const ordered_json* Member(const ordered_json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

[[noreturn]] void OutOfRange(std::string_view key) {
    throw std::invalid_argument(fmt::format("Valor fora do intervalo em \"{}\"", key));
}

// What a JSON value is as an integer of [lo, hi] (lo <= 0 <= hi).
struct TIntegral {
    std::optional<int64_t> Value;  // set: a whole number within the range
    bool OutOfRange = false;       // a whole number outside it
};

TIntegral IntegralNumber(const ordered_json* v, int64_t lo, int64_t hi, bool truncate = false) {
    if (!v) return {};
    // Unsigned first: is_number_integer() holds for unsigned values too, and reading 2^64 - 1 as signed gives -1.
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        if (n <= static_cast<uint64_t>(hi)) return {static_cast<int64_t>(n)};
        return {std::nullopt, true};
    }
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= lo && n <= hi) return {n};
        return {std::nullopt, true};
    }
    if (v->is_number_float()) {
        const double d = truncate ? std::trunc(v->get<double>()) : v->get<double>();
        if (d != std::trunc(d)) return {};  // a fraction is not an integer
        // Range first: converting an out-of-range double is undefined. hi + 1.0 is exact for 32 bits and 2^63
        // for 64, so the test is strict.
        if (d >= static_cast<double>(lo) && d < static_cast<double>(hi) + 1.0) return {static_cast<int64_t>(d)};
        return {std::nullopt, true};
    }
    return {};
}

int64_t ReadIntegral(const ordered_json& params, std::string_view key, int64_t lo, int64_t hi, int64_t def) {
    const TIntegral n = IntegralNumber(Member(params, key), lo, hi);
    if (n.OutOfRange) OutOfRange(key);
    return n.Value.value_or(def);
}

// A whole number brought into [lo, hi] instead of refused; a fraction or another type gives the default.
int64_t ClampedIntegral(const ordered_json* v, int64_t lo, int64_t hi, int64_t def) {
    if (!v) return def;
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        return n > static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(n));
    }
    if (v->is_number_integer()) return std::clamp(v->get<int64_t>(), lo, hi);
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (d != std::trunc(d)) return def;
        if (d < static_cast<double>(lo)) return lo;
        if (d >= static_cast<double>(hi) + 1.0) return hi;
        return std::clamp(static_cast<int64_t>(d), lo, hi);
    }
    return def;
}

// Widest integral part of the schema's numeric columns (numeric(18,2)): a plain decimal beyond it fits none.
constexpr TNumericWidth kWidestNumeric{18, 2};

// A double carries every decimal of up to 15 significant digits exactly; past that the digits sent may be lost.
constexpr int kAmountDigits = 15;

struct TAmountDigits {
    int Significant = 0;
    int Places = 0;  // after the decimal point
};

// The digits of the shortest decimal that reads back as the value: for a number sent with at most 15 significant
// digits, exactly the digits sent.
TAmountDigits AmountDigits(double value) {
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return {kAmountDigits + 1, 0};
    const std::string_view text(buf, static_cast<size_t>(end - buf));
    TAmountDigits d;
    bool leading = true;
    for (const char c : text) {
        if (c < '0' || c > '9') continue;
        if (c != '0') leading = false;
        if (!leading) ++d.Significant;
    }
    if (const size_t dot = text.find('.'); dot != std::string_view::npos)
        d.Places = static_cast<int>(text.size() - dot - 1);
    return d;
}

}  // namespace

size_t vxbase::Utf8Chars(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

int TCommandBase::GetIntField(const ordered_json& params, std::string_view fieldName, int defaultValue) {
    const ordered_json* v = Member(params, fieldName);
    if (!v) return defaultValue;
    if (v->is_number()) {
        const TIntegral n = IntegralNumber(v, INT32_MIN, INT32_MAX, true);
        if (n.OutOfRange) OutOfRange(fieldName);
        return n.Value ? static_cast<int>(*n.Value) : defaultValue;
    }
    if (v->is_string()) {
        const std::string t = TrimCopy(v->get_ref<const std::string&>());
        const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
        const char* end = t.data() + t.size();
        int v32 = 0;
        const auto [p, ec] = std::from_chars(begin, end, v32);
        if (p == end && begin != p) {
            if (ec == std::errc()) return v32;
            if (ec == std::errc::result_out_of_range) OutOfRange(fieldName);  // digits, but too many
        }
    }
    return defaultValue;
}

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

std::string TCommandBase::ReadText(
    const ordered_json& params, std::string_view key, TTextWidth width, std::string_view defaultValue, bool trim
) {
    std::string text = ReadText(params, key, defaultValue, trim);
    CheckTextWidth(key, text, width);
    return text;
}

std::string ReadTypedText(const ordered_json& params, std::string_view key, TTextWidth width) {
    const ordered_json* v = Member(params, key);
    if (v && !v->is_null() && !v->is_string())
        throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    return TCommandBase::ReadText(params, key, width);
}

void TCommandBase::CheckTextWidth(std::string_view key, std::string_view text, TTextWidth width) {
    if (width.Chars > 0 && text.size() > width.Chars && vxbase::Utf8Chars(text) > width.Chars)
        throw std::invalid_argument(
            fmt::format("Campo \"{}\" excede o tamanho máximo de {} caracteres", key, width.Chars)
        );
}

void TCommandBase::CheckNumericWidth(std::string_view key, double value, TNumericWidth width) {
    if (width.Precision <= 0) return;
    // The value as the column stores it (rounded to the scale) must have at most precision - scale integral
    // digits; an infinity or NaN never fits.
    if (!std::isfinite(value)) OutOfRange(key);
    if (width.Precision <= 18 && width.Scale >= 0) {  // counted in the column's units, exactly as it rounds
        long long limite = 1;
        for (int i = 0; i < width.Precision; ++i) limite *= 10;
        if (UnidadesNaEscala(std::abs(value), width.Scale) >= limite) OutOfRange(key);
        return;
    }
    const double scaled = std::round(std::abs(value) * std::pow(10.0, width.Scale));
    if (!(scaled < std::pow(10.0, width.Precision))) OutOfRange(key);
}

int TCommandBase::ReadInt(const ordered_json& params, std::string_view key, int defaultValue) {
    return static_cast<int>(ReadIntegral(params, key, INT32_MIN, INT32_MAX, defaultValue));
}

int64_t TCommandBase::ReadInt64(const ordered_json& params, std::string_view key, int64_t defaultValue) {
    return ReadIntegral(params, key, INT64_MIN, INT64_MAX, defaultValue);
}

int64_t TCommandBase::ReadWholeNumber(
    const ordered_json& params, std::string_view key, int64_t lo, int64_t hi, int64_t defaultValue
) {
    const ordered_json* v = Member(params, key);
    if (!v || v->is_null()) return defaultValue;
    std::optional<int64_t> n;
    if (v->is_number()) {
        const TIntegral lido = IntegralNumber(v, INT64_MIN, INT64_MAX);
        if (lido.OutOfRange) OutOfRange(key);
        n = lido.Value;
    } else if (v->is_string() && v->get_ref<const std::string&>().find('\0') == std::string::npos) {
        const std::string t = TrimCopy(v->get_ref<const std::string&>());
        const char* begin = t.data() + (t.starts_with('+') && !t.starts_with("+-") ? 1 : 0);
        const char* end = t.data() + t.size();
        int64_t i = 0;
        const auto [p, ec] = std::from_chars(begin, end, i);
        if (p == end && begin != p) {
            if (ec == std::errc::result_out_of_range) OutOfRange(key);  // digits, but too many
            if (ec == std::errc()) n = i;
        }
    }
    if (!n) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    if (*n < lo || *n > hi) OutOfRange(key);
    return *n;
}

int TCommandBase::ReadId(const ordered_json& params, std::string_view key) {
    const ordered_json* v = Member(params, key);
    if (!v || v->is_null()) return 0;
    // An id is read as a number only: a text of digits names no row and is ignored; a fraction, a
    // negative number, another type or other text is refused, never dropped.
    if (v->is_string()) {
        const std::string text = TrimCopy(v->get_ref<const std::string&>());
        if (text.find_first_not_of("0123456789") == std::string::npos) return 0;
    }
    const int id = v->is_string() ? -1 : ReadInt(params, key, -1);
    if (id < 0) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    return id;
}

int ReadCompanyCode(const ordered_json& params, std::string_view key, int defaultValue) {
    const ordered_json* v = Member(params, key);
    if (!v || v->is_null()) return defaultValue;
    const int codemp = v->is_number() ? TCommandBase::ReadInt(params, key, -1) : -1;
    if (codemp < 0) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    return codemp == 0 ? defaultValue : codemp;
}

int ReadLenientId(const ordered_json& params, std::string_view key) {
    return static_cast<int>(TCommandBase::ReadWholeNumber(params, key, INT32_MIN, INT32_MAX, 0));
}

double ReadPercent(const ordered_json& params, std::string_view key, double defaultValue) {
    const double d = TCommandBase::ReadDecimal(params, key, defaultValue);
    if (!(d >= 0 && d <= 100)) OutOfRange(key);
    return d;
}

void CheckPeriod(std::string_view iniKey, std::string_view ini, std::string_view fimKey, std::string_view fim) {
    // Zero-padded dates order as their texts.
    if (!ini.empty() && !fim.empty() && fim < ini)
        throw std::invalid_argument(fmt::format("{} não pode ser anterior a {}", fimKey, iniKey));
}

std::string TCommandBase::ReadHostName(
    const ordered_json& params, std::string_view key, std::string_view defaultValue
) {
    std::string host = ReadText(params, key, defaultValue, true);
    if (!host.empty() && !IsValidHostName(host))
        throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    return host;
}

bool TCommandBase::ReadBool(const ordered_json& params, std::string_view key, bool defaultValue) {
    const ordered_json* v = Member(params, key);
    return (v && v->is_boolean()) ? v->get<bool>() : defaultValue;
}

double TCommandBase::ReadDecimal(const ordered_json& params, std::string_view key, double defaultValue) {
    return ReadDecimal(params, key, defaultValue, kWidestNumeric);
}

double TCommandBase::ReadDecimal(
    const ordered_json& params, std::string_view key, double defaultValue, TNumericWidth width
) {
    const ordered_json* v = Member(params, key);
    if (!v || !v->is_number()) return defaultValue;
    const double d = v->get<double>();
    CheckNumericWidth(key, d, width);
    return d;
}

double TCommandBase::ReadAmount(
    const ordered_json& params, std::string_view key, TNumericWidth width, TAmountRule rule, double defaultValue
) {
    // An amount sent as text ("10", "abc") or another type is refused: read as absent it would post the default.
    RequireJsonKind(params, key, TJsonKind::jkNumber);
    return CheckAmount(key, ReadDecimal(params, key, defaultValue, width), width, rule);
}

double TCommandBase::CheckAmount(std::string_view key, double value, TNumericWidth width, TAmountRule rule) {
    CheckNumericWidth(key, value, width);  // NaN and the infinities are refused here too
    if (!std::isfinite(value)) OutOfRange(key);
    const TAmountDigits digits = AmountDigits(value);
    if (digits.Significant > kAmountDigits) OutOfRange(key);  // it would be stored as another amount
    const double rounded = NaEscala(value, std::max(0, width.Scale));
    const auto refuse = [&](std::string_view what) {
        throw std::invalid_argument(fmt::format("Valor {} em \"{}\"", what, key));
    };
    switch (rule) {
        case TAmountRule::arAny:
            break;
        case TAmountRule::arNotNegative:
            if (rounded < 0) refuse("não pode ser negativo");
            break;
        case TAmountRule::arPositive:
            if (rounded <= 0) refuse("deve ser maior que zero");
            break;
        case TAmountRule::arNonZero:
            if (rounded == 0) refuse("não pode ser zero");
            break;
    }
    // A part of the column's unit (of a cent) is refused, never rounded into another amount.
    if (digits.Places > std::max(0, width.Scale))
        throw std::invalid_argument(
            fmt::format("Valor com mais de {} casas decimais em \"{}\"", std::max(0, width.Scale), key)
        );
    return rounded;
}

TPaging TCommandBase::ReadPaging(
    const ordered_json& params,
    int64_t defaultLimit,
    int64_t maxLimit,
    std::string_view pageKey,
    std::string_view limitKey
) {
    TPaging p;
    p.Page = ClampedIntegral(Member(params, pageKey), 1, INT64_MAX, 1);
    p.Limit = ClampedIntegral(Member(params, limitKey), 1, std::max<int64_t>(1, maxLimit), defaultLimit);
    p.Limit = std::clamp<int64_t>(p.Limit, 1, std::max<int64_t>(1, maxLimit));
    p.Offset = PageOffset(p.Page, p.Limit);
    return p;
}

int64_t TCommandBase::PageOffset(int64_t page, int64_t limit) {
    if (page <= 1 || limit <= 0) return 0;
    const int64_t before = page - 1;
    return before > INT64_MAX / limit ? INT64_MAX / limit * limit : before * limit;
}

int64_t TCommandBase::ReadOffset(const ordered_json& params, std::string_view key) {
    return ClampedIntegral(Member(params, key), 0, INT64_MAX, 0);
}

int TCommandBase::ReadLimit(const ordered_json& params, std::string_view key, int defaultLimit, int maxLimit) {
    const ordered_json* v = Member(params, key);
    // Below 1 (zero and negatives alike) takes the default, as a missing value does.
    const int64_t limit = ClampedIntegral(v, 0, std::max(1, maxLimit), defaultLimit);
    return limit < 1 ? defaultLimit : static_cast<int>(limit);
}

int TCommandBase::ReadRowCount(const ordered_json& params, std::string_view key, int defaultCount, int maxCount) {
    const int64_t count = ClampedIntegral(Member(params, key), -1, std::max(0, maxCount), defaultCount);
    return count < 0 ? defaultCount : static_cast<int>(std::min<int64_t>(count, maxCount));
}

int64_t TCommandBase::ReadClamped(
    const ordered_json& params, std::string_view key, int64_t lo, int64_t hi, int64_t defaultValue
) {
    return ClampedIntegral(Member(params, key), lo, hi, defaultValue);
}

TSqlValue TCommandBase::ReadTextOrNull(const ordered_json& params, std::string_view key, bool trim) {
    return TextOrNull(ReadText(params, key, {}, trim));
}

TSqlValue TCommandBase::ReadTextOrNull(const ordered_json& params, std::string_view key, TTextWidth width, bool trim) {
    return TextOrNull(ReadText(params, key, width, {}, trim));
}

std::optional<std::string> TCommandBase::ReadDate(const ordered_json& params, std::string_view key) {
    const ordered_json* v = Member(params, key);
    if (!v || v->is_null()) return std::nullopt;
    const auto invalid = [&] { return std::invalid_argument(fmt::format("Data inválida em \"{}\"", key)); };
    if (!v->is_string()) throw invalid();
    const std::string text = TrimCopy(v->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // "yyyy-mm-dd", alone or as the start of a timestamp ("yyyy-mm-dd hh:nn:ss", "yyyy-mm-ddThh:nn:ss"): what follows
    // the date is a time the clock has, never text the date alone would hide.
    const bool restoInvalido =
        text.size() > 10 && ((text[10] != ' ' && text[10] != 'T') || !IsTimeOfDay(std::string_view(text).substr(11)));
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || restoInvalido) throw invalid();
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

std::optional<std::string> TCommandBase::ReadDateTime(const ordered_json& params, std::string_view key) {
    // ReadDate checks the time after the date too; this reading keeps it.
    const std::optional<std::string> date = ReadDate(params, key);
    if (!date) return std::nullopt;
    return TrimCopy(Member(params, key)->get_ref<const std::string&>());
}

std::string TCommandBase::RequireDate(const ordered_json& params, std::string_view key) {
    std::optional<std::string> date = ReadDate(params, key);
    if (!date) throw std::invalid_argument(fmt::format("Campo \"{}\" é obrigatório", key));
    return std::move(*date);
}

void TCommandBase::CheckMoneyDate(std::string_view key, std::string_view date) {
    if (date.empty()) return;
    int ano = 0;
    const auto [p, ec] = std::from_chars(date.data(), date.data() + std::min<size_t>(4, date.size()), ano);
    if (ec != std::errc() || p != date.data() + 4 || ano < 1900 || ano > 2100)
        throw std::invalid_argument(fmt::format("Data fora do intervalo em \"{}\" (anos de 1900 a 2100)", key));
}

std::optional<std::string> TCommandBase::ReadMoneyDate(const ordered_json& params, std::string_view key) {
    std::optional<std::string> date = ReadDate(params, key);
    if (date) CheckMoneyDate(key, *date);
    return date;
}

std::string TCommandBase::RequireMoneyDate(const ordered_json& params, std::string_view key) {
    std::string date = RequireDate(params, key);
    CheckMoneyDate(key, date);
    return date;
}

namespace {
[[noreturn]] void InvalidValue(std::string_view key) {
    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
}
}  // namespace

void TCommandBase::CheckTypedParam(
    std::string_view key, const TSqlValue& typed, std::string_view type, TNumericWidth width
) {
    const bool readable = type == "integer" || type == "numeric" || type == "date" || type == "timestamp";
    if (readable && typed.IsText()) InvalidValue(key);
    if (const double* d = typed.As<double>()) {
        if (!std::isfinite(*d)) InvalidValue(key);
        CheckNumericWidth(key, *d, width);
    }
}

void TCommandBase::CheckJsonStorable(std::string_view key, const ordered_json& document) {
    if (JsonHoldsNul(document)) InvalidValue(key);
}

std::string TCommandBase::ReadJsonText(
    const ordered_json& params, std::string_view key, std::string_view defaultValue
) {
    const ordered_json* v = Member(params, key);
    if (!v || !v->is_string()) return std::string(defaultValue);
    const std::string& text = v->get_ref<const std::string&>();
    if (TrimCopy(text).empty()) return std::string(defaultValue);
    // Read here, not by the database: its refusal would carry the statement's words. Nesting is bounded as a
    // request line's is; the text is only checked, never built into a value, so a payload of megabytes costs one pass.
    if (!JsonTextStorable(text)) InvalidValue(key);
    return text;
}

int64_t TCommandBase::ValueInt64(const ordered_json& value, int64_t defaultValue) {
    return IntegralNumber(&value, INT64_MIN, INT64_MAX).Value.value_or(defaultValue);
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

    // The count alone, for a listing that pages its own statement.
    const std::string& CountText(std::string_view select) { return Get(select, {}).Count; }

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
    // Past the first page the count comes first: a page past the last row is answered from it alone.
    if (page.Paging.Offset > 0) {
        page.Total = CountOf(ExecuteQuery(TSql{select.Name, texts.Count}, params));
        if (PageStartsPastEnd(page.Paging.Offset, page.Total)) return page;
    }
    TSqlParams pageParams = params;
    pageParams.push_back({"vx_page_limit", page.Paging.Limit});
    pageParams.push_back({"vx_page_offset", page.Paging.Offset});
    page.Items = ExecuteQuery(TSql{select.Name, texts.Page}, pageParams);
    if (page.Paging.Offset > 0) return page;
    const auto got = static_cast<int64_t>(page.Items.size());
    // A first page that is not full tells the total without counting.
    page.Total = got < page.Paging.Limit ? got : CountOf(ExecuteQuery(TSql{select.Name, texts.Count}, params));
    return page;
}

int64_t CountRows(TCommandBase& cmd, const TSql& select, const TSqlParams& params) {
    return CountOf(cmd.ExecuteQuery(TSql{select.Name, PageTexts().CountText(select.Text)}, params));
}
