/*
 * Checks how text and JSON values become typed SQL values and doubles, how a SQLSTATE is found in
 * an error message, and how database type names are reduced to a few. The tests are independent
 * and call the converters directly. Much of what they pin is the answer to input that does not
 * fit: the text itself, the caller's default, "UNKNOWN", "other" or an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/uCommandResult.hpp"
#include "core/uValueConverter.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uTypeConverter.hpp"

namespace {
struct TConvertCase {
    std::string_view Name, Input, ColType;
    TSqlValue Expected;
};

TEST(TypeConverter, Cases) {
    // The column type picks the rule, so a dot groups thousands in the integer "1.500" but marks
    // decimals in the numeric "12.5". Text that does not fit comes back as text, and blanks become
    // null. A date's time is dropped but must still be valid: 10:00:00 gives the plain date, 25:00
    // leaves the whole input as text.
    const TConvertCase cases[] = {
        {"integer with thousands dot", "1.500", "integer", TSqlValue(1500LL)},
        {"integer with thousands comma", "4,567", "integer", TSqlValue(4567LL)},
        {"integer beyond 32 bits", "5000000000", "integer", TSqlValue(5000000000LL)},
        {"not an integer stays text", "12a", "integer", TSqlValue("12a")},
        {"NULL text", "NULL", "integer", TSqlValue()},
        {"blank", "   ", "numeric", TSqlValue()},
        {"brazilian decimal", "4.567,89", "numeric", TSqlValue(4567.89)},
        {"comma decimal", "12,5", "numeric", TSqlValue(12.5)},
        {"dot decimal", "12.5", "numeric", TSqlValue(12.5)},
        {"not a number stays text", "abc", "numeric", TSqlValue("abc")},
        {"S is true", "S", "boolean", TSqlValue(true)},
        {"sim is true", " sim ", "boolean", TSqlValue(true)},
        {"nao is false", "nao", "boolean", TSqlValue(false)},
        {"blank boolean is null", " ", "boolean", TSqlValue()},
        {"day first date", "03/03/2026", "date", TSqlValue(TSqlDateTime{2026, 3, 3})},
        {"iso date with time", "2026-03-03T10:00:00", "date", TSqlValue(TSqlDateTime{2026, 3, 3})},
        {"timestamp drops the time", "2026-03-03 10:00:00", "timestamp", TSqlValue(TSqlDateTime{2026, 3, 3})},
        {"short date stays text", "3/3/2026", "date", TSqlValue("3/3/2026")},
        {"timestamp with zone", "2026-03-03T10:00:00-03:00", "timestamp", TSqlValue(TSqlDateTime{2026, 3, 3})},
        {"hour past the day stays text", "2026-03-03T25:00", "date", TSqlValue("2026-03-03T25:00")},
        {"words after the date stay text", "03/03/2026 nonsense", "date", TSqlValue("03/03/2026 nonsense")},
        {"other type passes through", "x", "varchar", TSqlValue("x")},
    };
    for (const TConvertCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TTypeConverter::Convert(c.Input, c.ColType), c.Expected);
    }
}

// Both texts have the right shape, so only the calendar decides: February never has 31 days, and
// 2024 is a leap year. Here the failure is an exception, not text handed back.
TEST(TypeConverter, ImpossibleDateRaises) {
    EXPECT_THROW(TTypeConverter::ToDate("31/02/2026"), std::invalid_argument);
    EXPECT_NO_THROW(TTypeConverter::ToDate("29/02/2024"));
}

TEST(ValueConverter, Cases) {
    struct TCase {
        std::string_view Input;
        double Expected;
    };
    // The default passed below is -1, which no readable row yields, so -1 always means the
    // fallback. When both separators occur, the last one marks the decimals: "4,567.89" and
    // "4.567,89" are both 4567.89. 1e400 is too large for a double and counts as unreadable.
    const TCase cases[] = {
        {"4,567.89", 4567.89},
        {"4.567,89", 4567.89},
        {"12,5", 12.5},
        {"12.5", 12.5},
        {" 7 ", 7},
        {"abc", -1},
        {"", -1},
        {"1.234.567,5", 1234567.5},
        // Not numbers, in every spelling from_chars reads.
        {"NaN", -1},
        {"nan", -1},
        {"-nan", -1},
        {"inf", -1},
        {"+INF", -1},
        {"-Infinity", -1},
        {"1e400", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_DOUBLE_EQ(TValueConverter::ParseFloatStr(c.Input, -1), c.Expected);
    }
    const ordered_json num = 2.5, text = "1,5", flag = true;
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&num, 0), 2.5);
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&text, 0), 1.5);
    // A boolean is not taken as 1 or 0; like a null pointer, it gives the default.
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&flag, 9), 9);
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(nullptr, 9), 9);
    // A non-finite value must not get through as a JSON number any more than as text, so both
    // forms give the default.
    const ordered_json infinite = std::numeric_limits<double>::infinity(), nanText = "nan";
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&infinite, 9), 9);
    EXPECT_DOUBLE_EQ(TValueConverter::JsonToFloat(&nanText, 9), 9);
}

TEST(SqlState, ExtractedFromTextOnlyWhenWritten) {
    // The code is found past a colon, a blank or brackets that follow the word.
    EXPECT_EQ(ExtractSqlState("duplicate key SQLSTATE: 23505"), "23505");
    EXPECT_EQ(ExtractSqlState("erro (SQLSTATE [23503]) aqui"), "23503");
    EXPECT_EQ(ExtractSqlState("sem código"), "UNKNOWN");
    // The word ends the text, so there is nothing after it to read.
    EXPECT_EQ(ExtractSqlState("termina em SQLSTATE"), "UNKNOWN");
    EXPECT_TRUE(IsSqlConstraintError("23505"));
    // A lone "2" is only the start of a class 23 code and must not pass for one.
    EXPECT_FALSE(IsSqlConstraintError("2"));
    EXPECT_FALSE(IsSqlConstraintError("UNKNOWN"));
}

TEST(MetadataCache, NormalisesTypeNames) {
    // Blanks and letter case do not matter, as " Double Precision " shows, and a type without a
    // group of its own, such as uuid, becomes "other".
    EXPECT_EQ(TMetadataCache::NormalizeType("int8"), "integer");
    EXPECT_EQ(TMetadataCache::NormalizeType(" Double Precision "), "numeric");
    EXPECT_EQ(TMetadataCache::NormalizeType("bpchar"), "varchar");
    EXPECT_EQ(TMetadataCache::NormalizeType("timestamptz"), "timestamp");
    EXPECT_EQ(TMetadataCache::NormalizeType("uuid"), "other");
    EXPECT_EQ(TMetadataCache::NormalizeType("jsonb"), "other");
}
}  // namespace
