/*
 * Checks what a client is told when PostgreSQL refuses a statement, using a tenant database with a
 * small seeded schema. A probe command picks a fixed statement by name, binds the request's JSON
 * values to it and runs it through the base class's dispatch, which turns a failure into an error
 * response. The tests compare that response with the expected text, then look in the log or the
 * tables for what else happened. The closing counts rely on the seeded rows staying unchanged.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/CoreDb.hpp"
#include "database/uMetadataCache.hpp"

// A failed statement is answered in the server's own words, whatever the error class; the database's own text
// (statement fragments, other rows' data) reaches the log only.
namespace {
struct TStatement {
    std::string_view Name;
    std::string_view Sql;
};

constexpr TStatement kStatements[] = {
    {"inserir",
     "INSERT INTO public.contas (id, nome, sigla, valor, dia, tipo, codigo, dados) "
     "VALUES (:id, :nome, :sigla, :valor, :dia, :tipo, :codigo, :dados)"},
    {"lancar", "INSERT INTO public.lancamentos (id, conta) VALUES (:id, :conta)"},
    {"excluir", "DELETE FROM public.contas WHERE id = :id"},
    {"desde", "SELECT count(*) FROM public.contas WHERE dia >= CAST(:desde AS date)"},
    {"recusar", "SELECT public.recusar(:motivo)"},
    {"sumida", "SELECT * FROM public.tabela_sumida WHERE id = :id"},
};

// Runs one of the statements above with the request's values; failures are answered by the dispatch.
class TStatementProbe : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override {
        static constexpr TAction<TStatementProbe> kActions[] = {
            {"probe.executar", &TStatementProbe::ProcessExecutar, "Erro ao executar: "},
        };
        return Dispatch(kActions, command, params);
    }

private:
    // Here `sql` carries the name of an entry in kStatements, not SQL text. Each key of `valores`
    // becomes a parameter name, so the keys must match the :placeholders of the chosen statement.
    // A database failure is not caught here; it passes on to Dispatch.
    TServerResponse ProcessExecutar(const ordered_json& params) {
        const std::string nome = ReadText(params, "sql");
        TSqlParams values;
        for (const auto& [key, value] : params.at("valores").items())
            values.push_back({key, TSqlValue::FromJson(value)});
        for (const TStatement& s : kStatements)
            if (s.Name == nome) return Ok("ok", {{"linhas", ExecuteQuery(TSql{s.Name, s.Sql}, values)}});
        return Fail("sem sql");
    }
};

// Texts only PostgreSQL writes.
constexpr std::string_view kDatabaseWords[] = {
    "ERROR:",
    "DETAIL",
    "CONTEXT",
    "LINE ",
    "violates",
    "relation",
    "syntax",
    "$1",
    "$2",
    "$3",
    "Key (",
    "portal",
};

class DbErrors : public TCoreDbTest {
protected:
    void SetUp() override {
        TCoreDbTest::SetUp();
        // Account 1 is seeded together with a posting that references it, which makes its deletion
        // fail, and with codigo X1, which the unique-key case repeats.
        Tenant().ExecScript(R"sql(
CREATE TABLE public.contas (
    id int PRIMARY KEY,
    nome varchar(10) NOT NULL,
    sigla char(2),
    valor numeric(15, 2),
    dia date,
    tipo text CHECK (tipo IN ('A', 'B')),
    codigo varchar(8) UNIQUE,
    dados json);
CREATE TABLE public.lancamentos (id int PRIMARY KEY, conta int REFERENCES public.contas (id));
INSERT INTO public.contas (id, nome, codigo) VALUES (1, 'segredo', 'X1');
INSERT INTO public.lancamentos VALUES (1, 1);
CREATE FUNCTION public.recusar(motivo text) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION '%', motivo;
END $$;
)sql");
    }

    void TearDown() override {
        // GMetadata is global, so a cache made by this fixture is dropped before the base tears
        // down; one that was already in place is left alone.
        if (FOwnMetadata) GMetadata.reset();
        TCoreDbTest::TearDown();
    }

    // The catalog the server loads at its first statement, as a started server has it.
    void WithMetadata() {
        if (GMetadata) return;
        GMetadata = std::make_unique<TMetadataCache>();
        FOwnMetadata = true;
    }

    TServerResponse Run(std::string_view sql, const ordered_json& valores) {
        TStatementProbe probe(*Sessions, *Pool, Token);
        return probe.Execute("probe.executar", {{"sql", sql}, {"valores", valores}});
    }

    // A row of contas with every column given, changed by `over`.
    static ordered_json Conta(const ordered_json& over) {
        // The defaults form a row the table accepts: id 2 and codigo X2 are free, since the seeded
        // row holds 1 and X1. A refusal then points to the overridden column.
        ordered_json row = {
            {"id", 2},
            {"nome", "dois"},
            {"sigla", "SP"},
            {"valor", 10.5},
            {"dia", "2026-01-31"},
            {"tipo", "A"},
            {"codigo", "X2"},
            {"dados", "{}"}};
        // update replaces the value under an existing key, so an override of null stays in the row
        // and is bound as NULL; that is how the missing-value case reaches the NOT NULL
        // constraint.
        row.update(over);
        return row;
    }

private:
    bool FOwnMetadata = false;
};

TEST_F(DbErrors, EveryErrorClassIsAnsweredInTheServersWordsAndLoggedWhole) {
    struct TCase {
        std::string_view Name;
        std::string_view Sql;
        ordered_json Values;
        std::string Message;
        std::string_view Logged;  // the database's own text, found in the log
    };
    // Several cases go past a column's limit: numeric(15, 2) leaves 13 digits before the point and
    // 1e14 needs 15, int ends at 2147483647, below 99999999999, and February 2026 has 28 days.
    const TCase cases[] = {
        {"missing required value",
         "inserir",
         Conta({{"nome", nullptr}}),
         "Campo \"nome\" é obrigatório",
         "violates not-null constraint"},
        {"unreadable number", "inserir", Conta({{"valor", "abc"}}), "Valor inválido em \"valor\"", "invalid input"},
        {"numeric overflow",
         "inserir",
         Conta({{"valor", 1e14}}),
         "Valor fora do intervalo em \"valor\"",
         "numeric field overflow"},
        {"integer out of range",
         "inserir",
         Conta({{"id", "99999999999"}}),
         "Valor fora do intervalo em \"id\"",
         "out of range for type integer"},
        {"impossible date", "inserir", Conta({{"dia", "2026-02-30"}}), "Data inválida em \"dia\"", "out of range"},
        {"date out of the database's range",
         "inserir",
         Conta({{"dia", "10000000-01-01"}}),
         "Data inválida em \"dia\"",
         "out of range"},
        {"malformed date in a filter", "desde", {{"desde", "abc"}}, "Data inválida em \"desde\"", "invalid input"},
        {"malformed json", "inserir", Conta({{"dados", "{nao"}}), "Valor inválido em \"dados\"", "type json"},
        {"unique key",
         "inserir",
         Conta({{"codigo", "X1"}}),
         "Já existe um registro com o mesmo valor em \"codigo\"",
         "duplicate key"},
        {"foreign key to a missing row",
         "lancar",
         {{"id", 2}, {"conta", 99}},
         "Registro referenciado em \"conta\" não encontrado",
         "is not present"},
        {"row in use",
         "excluir",
         {{"id", 1}},
         "Registro em uso por outros registros (lancamentos)",
         "still referenced"},
        {"check constraint", "inserir", Conta({{"tipo", "C"}}), "Valor não permitido em \"tipo\"", "contas_tipo_check"},
        {"our own function's refusal", "recusar", {{"motivo", "Documento ignorado"}}, "Documento ignorado", "RAISE"},
        {"missing table", "sumida", {{"id", 1}}, "Falha ao acessar o banco de dados", "Falha de esquema"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TServerResponse r = Run(c.Sql, c.Values);
        EXPECT_EQ(r.Status, rsError);
        EXPECT_EQ(r.Message, "Erro ao executar: " + c.Message);
        // Only the client's message is searched for these words. The next check wants the
        // database's text in the log, so an error hidden without being logged fails too.
        for (const std::string_view word : kDatabaseWords) EXPECT_EQ(r.Message.find(word), std::string::npos) << word;
        EXPECT_GE(CountInLog(c.Logged), 1);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.contas"), "1") << "no refused row was written";
}

TEST_F(DbErrors, ANaNOrAnInfinityIsNeverBound) {
    TStatementProbe probe(*Sessions, *Pool, Token);
    for (const double v :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(v);
        try {
            // Called directly on the probe, without Dispatch, so the exception itself reaches the
            // test instead of an error response. Any exception type other than
            // std::invalid_argument escapes the catch and fails the test.
            probe.ExecuteCommand("UPDATE public.contas SET valor = :valor WHERE id = 1", {{"valor", v}});
            ADD_FAILURE() << "bound";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Valor inválido em \"valor\"");
        }
    }
    // The seeded row has no valor, so a count of 0 shows that none of the three updates took
    // effect.
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.contas WHERE valor IS NOT NULL"), "0");
}

// PostgreSQL's error for an overlong text gives the type and width but not the column, so the
// answer has to work out which value was too long. "dezletras!" has 10 characters and fits nome,
// while "SPX" has 3 and overruns sigla; "onze letras" has 11, and "oito8888" fills codigo's 8
// exactly. The date text has 10 characters, more than codigo's 8, yet it goes to a date column and
// must not be blamed.
TEST_F(DbErrors, AnOverlongTextIsNamedByItsOwnColumn) {
    struct TCase {
        std::string_view Name;
        ordered_json Values;
        std::string_view Message;
    };
    // Each value that is too long for the narrower column fits its own one, save the named.
    const TCase cases[] = {
        {"the narrow column's value",
         {{"nome", "dezletras!"}, {"sigla", "SPX"}},
         "Campo \"sigla\" excede o tamanho máximo de 2 caracteres"},
        {"the wide column's value",
         {{"nome", "onze letras"}, {"sigla", "SP"}, {"codigo", "oito8888"}},
         "Campo \"nome\" excede o tamanho máximo de 10 caracteres"},
        {"a date longer than the width",
         {{"codigo", "nove 9999"}, {"dia", "2026-01-31"}},
         "Campo \"codigo\" excede o tamanho máximo de 8 caracteres"},
    };
    WithMetadata();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TServerResponse r = Run("inserir", Conta(c.Values));
        EXPECT_EQ(r.Message, "Erro ao executar: " + std::string(c.Message));
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.contas"), "1");
}
}  // namespace
