/*
 * Covers the path from SQL with :name parameters to what is bound: rewriting names to numbered
 * placeholders, building the parameter list from alternating names and values, and turning each
 * value into text. It also covers the check that decides whether a statement only reads. The
 * rewriter and that check both have to tell code from quoted text, so many cases hide a parameter
 * or a keyword where it must not count.
 */
#include <gtest/gtest.h>

#include "core/uNamedParams.hpp"
#include "database/uSqlValue.hpp"

namespace {
// Names lists the parameters in placeholder order, so its first entry belongs to $1. A repeated
// name appears once, and in lower case: :Cod and :COD both give "cod".
struct TRewriteCase {
    std::string_view Name, Sql, Expected;
    std::vector<std::string> Names;
};

TEST(ParamRewrite, Cases) {
    // Most cases guard where a quoted stretch ends. If the nested comment closed at its first end
    // mark, :z would become $1 and :a would move to $2. If the backslashed quote closed the escape
    // string, :x would be taken as a parameter and the next quote would open a new string over :y.
    const TRewriteCase cases[] = {
        {"plain", "SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = $1 AND b = $2", {"a", "b"}},
        {"repeated name shares one placeholder", "a = :x OR b = :x", "a = $1 OR b = $1", {"x"}},
        {"names compare without case", "a = :Cod OR b = :COD", "a = $1 OR b = $1", {"cod"}},
        {"cast is left alone", "SELECT :v::int", "SELECT $1::int", {"v"}},
        {"cast of a column", "SELECT a::text FROM t", "SELECT a::text FROM t", {}},
        {"quoted text is not a parameter", "SELECT ':x'", "SELECT ':x'", {}},
        {"doubled quote inside text", "SELECT 'it''s :x', :y", "SELECT 'it''s :x', $1", {"y"}},
        {"escape string with backslash quote", "SELECT E'a\\':x', :y", "SELECT E'a\\':x', $1", {"y"}},
        {"quoted identifier", "SELECT \"a:b\" FROM t WHERE c = :c", "SELECT \"a:b\" FROM t WHERE c = $1", {"c"}},
        {"line comment", "SELECT 1 -- :x\nWHERE a = :a", "SELECT 1 -- :x\nWHERE a = $1", {"a"}},
        {"block comment, nested", "SELECT /* :x /* :y */ :z */ :a", "SELECT /* :x /* :y */ :z */ $1", {"a"}},
        {"dollar quote", "SELECT $$ :x $$, :a", "SELECT $$ :x $$, $1", {"a"}},
        {"tagged dollar quote",
         "DO $f$ BEGIN x := :y; END $f$; SELECT :a",
         "DO $f$ BEGIN x := :y; END $f$; SELECT $1",
         {"a"}},
        {"name with digits and underscore", "WHERE a = :cod_emp2", "WHERE a = $1", {"cod_emp2"}},
        {"colon before a digit stays", "SELECT arr[1:2]", "SELECT arr[1:2]", {}},
        {"no parameters", "SELECT 1", "SELECT 1", {}},
        {"UTF-8 text around", "SELECT 'ação' || :nome", "SELECT 'ação' || $1", {"nome"}},
    };
    for (const TRewriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRewrittenSql r = RewriteNamedParams(c.Sql);
        EXPECT_EQ(r.Sql, c.Expected);
        EXPECT_EQ(r.Names, c.Names);
    }
}

TEST(ParamRewrite, PositionalPlaceholdersAreRefused) {
    // The rewriter numbers from $1 itself, so a $1 already in the text would clash with the one
    // given to :a.
    EXPECT_THROW(RewriteNamedParams("SELECT $1, :a"), std::invalid_argument);
}

struct TReadOnlyCase {
    std::string_view Sql;
    bool ReadOnly;
};

// A false answer also covers doubt: a call to fn_lista, a schema-qualified function or a quoted
// function name is not vouched for, while count, lower and pg_sleep are. A parenthesis alone is
// not a call, as numeric(12,2) and the column list in t(id, nome) show. A DELETE inside WITH
// counts even though the statement ends in a SELECT.
TEST(ReadOnlyStatement, OnlyPlainReadsAreVouchedFor) {
    const TReadOnlyCase cases[] = {
        {"SELECT * FROM vendas.vnd WHERE codemp = :codemp", true},
        {"  select count(*), coalesce(max(a), 0) from t", true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", true},
        {"SELECT a FROM t ORDER BY lower(nome) LIMIT 10 OFFSET 20", true},
        {"SELECT CAST(a AS numeric(12,2)), b::varchar(10) FROM t", true},
        {"SELECT pg_sleep(0.2), 1", true},
        {"SELECT t.id FROM (VALUES (1, 'a')) AS t(id, nome)", true},
        {"WITH x(a) AS (SELECT 1) SELECT a FROM x", true},
        {"SELECT * FROM fn_lista(1) AS t(a)", false},
        {"SELECT 'insert into' AS txt", true},
        {"INSERT INTO t VALUES (1)", false},
        {"UPDATE t SET a = 1", false},
        {"DELETE FROM t", false},
        {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false},
        {"SELECT vendas.fn_finalizar_venda(:id)", false},
        {"SELECT fn_abrir_caixa(1)", false},
        {"SELECT nextval('s')", false},
        {"SELECT * INTO novo FROM t", false},
        {"SELECT 1; DELETE FROM t", false},
        {"SELECT \"Fn\"(1)", false},
        {"", false},
    };
    for (const TReadOnlyCase& c : cases) {
        SCOPED_TRACE(c.Sql);
        EXPECT_EQ(IsReadOnlyStatement(c.Sql), c.ReadOnly);
    }
}

TEST(FlatParams, NamesAndValuesAlternate) {
    const TSqlParams p = ParamsFromFlatList({"cod", 7, "nome", "x", "nada", nullptr});
    // Stops the test here on a wrong size, since the lines below index up to p[2].
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].Name, "cod");
    EXPECT_EQ(p[0].Value, TSqlValue(7));
    EXPECT_TRUE(p[2].Value.IsNull());
}

TEST(FlatParams, BadListsRaiseTheirMessages) {
    struct TCase {
        std::string_view Name;
        ordered_json List;
        std::string_view Message;
    };
    // The integer-name list has an even length, so it gets past the length check and fails on the
    // name.
    const TCase cases[] = {
        {"odd length", ordered_json::array({"cod", 1, "nome"}), "Parâmetros incompletos"},
        {"integer as a name", ordered_json::array({1, 2}), "Nome de parâmetro inválido"},
        {"name that is not an identifier", ordered_json::array({"a b", 2}), "Nome de parâmetro inválido"},
        {"not a list", ordered_json::object(), "Parâmetros incompletos"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            ParamsFromFlatJson(c.List);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.Message);
        }
    }
}

// 3000000000 does not fit in 32 bits, so it shows the value is kept wide. A null, or an empty
// optional, gives no text at all instead of an empty string, which keeps the two apart when bound.
TEST(SqlValue, BindsLocaleFreeTextWithItsType) {
    EXPECT_EQ(TSqlValue(3000000000LL).BindText(), "3000000000");
    EXPECT_EQ(TSqlValue(10.5).BindText(), "10.5");
    EXPECT_EQ(TSqlValue(true).BindText(), "true");
    EXPECT_EQ(TSqlValue(TSqlDateTime{2026, 3, 3, 10, 5, 0}).BindText(), "2026-03-03 10:05:00");
    EXPECT_FALSE(TSqlValue(nullptr).BindText().has_value());
    EXPECT_FALSE(TSqlValue(std::optional<int>{}).BindText().has_value());
    EXPECT_EQ(TSqlValue(std::optional<int>{4}).BindText(), "4");
}
}  // namespace
