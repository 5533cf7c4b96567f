/*
 * Tests the helpers that command families inherit from TCommandBase: paging, single rows,
 * dispatch, statement plans, transactions, company scope and the sorting of failures. TProbe is a
 * small family that exposes them, built on the fixture's sessions and pool and called directly
 * instead of through a request. Most checks read the returned value, while others rely on
 * process-wide plan counters, the log or the pool's diagnostics file. Those need unique texts or a
 * pool of their own so that other activity is not counted.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/uRequestFailure.hpp"
#include "core/CoreDb.hpp"
#include "core/uAnswerBounds.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "database/uPgConnection.hpp"
#include "support/TestClock.hpp"

namespace {
constexpr TSql kSqlItens{"probe.itens", R"sql(
SELECT id, nome
  FROM public.itens
 WHERE id >= :desde
)sql"};

// The same listing as another text, planned only when it runs.
constexpr TSql kSqlItensAte{"probe.itens_ate", R"sql(
SELECT id, nome
  FROM public.itens
 WHERE id <= :ate
)sql"};

constexpr TSql kSqlItem{"probe.item", R"sql(
SELECT id, nome
  FROM public.itens
 WHERE id = :id
)sql"};

constexpr TSql kSqlInserir{"probe.inserir", R"sql(
INSERT INTO public.itens (id, nome)
VALUES (:id, :nome)
)sql"};

constexpr TSql kSqlInserirFilho{"probe.inserir_filho", R"sql(
INSERT INTO public.filhos (item)
VALUES (:item)
)sql"};

// The order matters: a blank "orderby" takes the first entry, here nome.
constexpr std::string_view kOrdemItens[] = {"nome", "id"};

// A family of the tests' own on the command base, driven directly.
class TProbe : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    // Each entry pairs an action with its method and the prefix put before the error sent to the
    // client. The last text of probe.recusar is a separate prefix used for the log line, which is
    // why the answer says "Erro ao recusar" and the log "Erro em recusar".
    TServerResponse Execute(std::string_view command, const ordered_json& params) override {
        static constexpr TAction<TProbe> kActions[] = {
            {"probe.recusar", &TProbe::ProcessRecusar, "Erro ao recusar: ", "probe.recusar", "", "Erro em recusar: "},
            {"probe.inserir", &TProbe::ProcessInserir, "Erro ao inserir: ", "probe.inserir"},
        };
        return Dispatch(kActions, command, params, TUnknownAction{"probe: comando inválido: "});
    }

private:
    // Has no return statement, so it depends on Refuse leaving by an exception.
    TServerResponse ProcessRecusar(const ordered_json& params) { Refuse(ReadText(params, "motivo")); }

    // Answers which constraint refused the row, from its SQLSTATE.
    TServerResponse ProcessInserir(const ordered_json& params) {
        try {
            // A positive "filho" chooses the child table, where only the foreign key can fail;
            // otherwise the row goes to itens, where the primary key or NOT NULL can.
            if (ReadInt(params, "filho", 0) > 0) {
                ExecuteCommand(kSqlInserirFilho, {{"item", ReadInt(params, "filho", 0)}});
            } else {
                const std::string nome = ReadText(params, "nome");
                // An absent name is bound as NULL on purpose. PostgreSQL treats an empty string as
                // a value, so it would pass the NOT NULL column and the violation would never
                // occur.
                ExecuteCommand(
                    kSqlInserir, {{"id", ReadInt(params, "id", 0)}, {"nome", nome.empty() ? TSqlValue() : nome}}
                );
            }
        } catch (const std::exception& e) {
            // Each Refuse leaves the handler, so at most one text is chosen. An error that is none
            // of the three is rethrown unchanged for Dispatch to handle.
            if (IsUniqueViolation(e)) Refuse("duplicado");
            if (IsForeignKeyViolation(e)) Refuse("sem item");
            if (IsNotNullViolation(e)) Refuse("sem nome");
            throw;
        }
        return Ok("ok");
    }
};

class TCommandBaseApi : public TCoreDbTest {
protected:
    void SetUp() override {
        TCoreDbTest::SetUp();
        // The names run against the ids, 'g' for 1 down to 'a' for 7, so ordering by nome gives 7,
        // 6, 5 and ordering by id gives 1, 2, 3. A wrong ordering cannot pass by chance.
        Tenant().ExecScript(
            "CREATE TABLE public.itens (id int PRIMARY KEY, nome text NOT NULL);"
            "CREATE TABLE public.filhos (item int REFERENCES public.itens(id));"
            "INSERT INTO public.itens VALUES (1,'g'),(2,'f'),(3,'e'),(4,'d'),(5,'c'),(6,'b'),(7,'a');"
        );
    }

    TProbe Probe() { return TProbe(*Sessions, *Pool, Token); }
};

// Keeps the order of the rows, and throws if a row has no "id".
ordered_json Ids(const ordered_json& items) {
    ordered_json ids = ordered_json::array();
    for (const ordered_json& r : items) ids.push_back(r.at("id"));
    return ids;
}

TEST_F(TCommandBaseApi, QueryPageOrdersClampsAndCounts) {
    struct TCase {
        std::string_view Name;
        ordered_json Request;
        ordered_json Ids;
        int64_t Total;
        int64_t Limit;
    };
    // Page 2 of size 3 by id skips 3 rows and gives 4, 5, 6; page 3 has only 7 left. A size of -4
    // is raised to 1 and a huge one is cut to 5. The largest page number multiplied by the size
    // would not fit in 64 bits, yet it has to give an empty page with the true total.
    const TCase cases[] = {
        {"blank ordering takes the first allowed", {{"limite", 3}, {"orderby", "  "}}, {7, 6, 5}, 7, 3},
        {"allowed ordering in any case", {{"limite", 3}, {"pagina", 2}, {"orderby", " ID "}}, {4, 5, 6}, 7, 3},
        {"short last page", {{"limite", 3}, {"pagina", 3}, {"orderby", "id"}}, {7}, 7, 3},
        {"huge page and size", {{"pagina", INT64_MAX}, {"limite", INT64_MAX}}, ordered_json::array(), 7, 5},
        {"page past the end", {{"pagina", 9}, {"limite", 2}}, ordered_json::array(), 7, 2},
        {"size below one", {{"limite", -4}, {"orderby", "id"}}, {1}, 7, 1},
    };
    TProbe probe = Probe();
    // Allows the listed orderings, with 4 rows when the request names no size and never more than
    // 5.
    const TPageSpec spec{kOrdemItens, "id", 4, 5};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPage page = probe.QueryPage(kSqlItens, {{"desde", 1}}, c.Request, spec);
        EXPECT_EQ(Ids(page.Items), c.Ids);
        EXPECT_EQ(page.Total, c.Total);
        EXPECT_EQ(page.Paging.Limit, c.Limit);
    }
    const TPage none = probe.QueryPage(kSqlItens, {{"desde", 100}}, ordered_json::object(), spec);
    EXPECT_TRUE(none.Items.empty());
    EXPECT_EQ(none.Total, 0);

    // A page past the last row is answered from the count alone: its own statement, which would read and order
    // every row up to the offset, never runs (and so is never planned).
    const uint64_t built = TCommandBase::StatementPlansBuilt();
    const TPage longe = probe.QueryPage(kSqlItensAte, {{"ate", 7}}, {{"pagina", 9007199254740992LL}}, spec);
    EXPECT_TRUE(longe.Items.empty());
    EXPECT_EQ(longe.Total, 7);
    // The one new plan is the count, which is enough to know that the page lies past row 7.
    EXPECT_EQ(TCommandBase::StatementPlansBuilt(), built + 1);
    // By nome the ids run 7, 6, 5, 4 and then 3, 2, 1, so the second page of the default 4 holds
    // three rows.
    const TPage segunda = probe.QueryPage(kSqlItensAte, {{"ate", 7}}, {{"pagina", 2}, {"orderby", "nome"}}, spec);
    EXPECT_EQ(Ids(segunda.Items), (ordered_json{3, 2, 1}));
    EXPECT_EQ(segunda.Total, 7);
    // Only the page's own statement is new here, as the count was planned by the call before.
    EXPECT_EQ(TCommandBase::StatementPlansBuilt(), built + 2);
}

TEST_F(TCommandBaseApi, QueryPageRefusesAnOrderingNotListed) {
    TProbe probe = Probe();
    const TPageSpec spec{kOrdemItens, "id"};
    try {
        // The ordering becomes part of the SQL text and cannot be bound as a value, so anything
        // outside the list must raise before a statement is built.
        probe.QueryPage(kSqlItens, {{"desde", 1}}, {{"orderby", "nome; DROP TABLE itens"}}, spec);
        FAIL() << "an ordering outside the list was used";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Campo de ordenação \"nome; DROP TABLE itens\" não é permitido");
    }
    // All seven rows are still there, so the text after the semicolon was not run.
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.itens"), "7");
}

TEST_F(TCommandBaseApi, QueryOneGivesTheFirstRowOrNothing) {
    TProbe probe = Probe();
    const std::optional<ordered_json> row = probe.QueryOne(kSqlItem, {{"id", 3}});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (ordered_json{{"id", 3}, {"nome", "e"}}));
    EXPECT_FALSE(probe.QueryOne(kSqlItem, {{"id", 99}}).has_value());
}

TEST_F(TCommandBaseApi, DispatchAnswersRefusalsAndConstraintsWithThePrefix) {
    struct TCase {
        std::string_view Name;
        std::string_view Command;
        ordered_json Params;
        std::string_view Message;
    };
    const std::string motivo = "não pode " + Name;  // unique: other tests write to the same log meanwhile
    const std::string recusado = "Erro ao recusar: " + motivo;
    // Id 1 is already taken, item 42 does not exist, and id 9 comes without a name; each breaks
    // exactly one constraint. The upper-case command shows that action names are matched without
    // regard to case.
    const TCase cases[] = {
        {"refusal", "probe.recusar", {{"motivo", motivo}}, recusado},
        {"unique", "probe.inserir", {{"id", 1}, {"nome", "x"}}, "Erro ao inserir: duplicado"},
        {"foreign key", "probe.inserir", {{"filho", 42}}, "Erro ao inserir: sem item"},
        {"not null, action in another case", "PROBE.INSERIR", {{"id", 9}}, "Erro ao inserir: sem nome"},
    };
    TProbe probe = Probe();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Refusals come back as an error response; no exception leaves Execute.
        const TServerResponse r = probe.Execute(c.Command, c.Params);
        EXPECT_EQ(r.Status, rsError);
        EXPECT_EQ(r.Message, c.Message);
    }
    EXPECT_EQ(CountInLog("Erro em recusar: " + motivo), 1);
    EXPECT_EQ(CountInLog("Action: probe.recusar | Error: " + motivo), 1);
    // Id 8 is free and has a name, so the same action succeeds after the failures above.
    const TServerResponse ok = probe.Execute("PROBE.INSERIR", {{"id", 8}, {"nome", "h"}});
    EXPECT_EQ(ok.Status, rsSuccess) << ok.Message;
}

TEST_F(TCommandBaseApi, UnknownActionIsWarnedAndAnswered) {
    TProbe probe = Probe();
    const std::string command = "probe.sumir_" + Name;  // unique: other tests write to the same log meanwhile
    // The family's own text for an unknown action goes only to the log. The client gets the
    // general wording, followed by the command as it was sent.
    const TServerResponse r = probe.Execute(command, ordered_json::object());
    EXPECT_EQ(r.Status, rsInvalidCommand);
    EXPECT_EQ(r.Message, "Comando não reconhecido: " + command);
    EXPECT_EQ(CountInLog("probe: comando inválido: " + command), 1);
}

TEST_F(TCommandBaseApi, StatementTextIsPlannedOnce) {
    TProbe probe = Probe();
    // Makes sure the plan exists before the counters are read; from here on neither may move.
    probe.ExecuteQuery(kSqlItem, {{"id", 1}});
    const uint64_t built = TCommandBase::StatementPlansBuilt();
    const size_t cached = TCommandBase::StatementPlanCount();
    for (int i = 0; i < 5; ++i) {
        // Only the bound value changes between runs, and the plan depends on the text alone. The
        // scalar helper shares it with the query helper.
        probe.ExecuteQuery(kSqlItem, {{"id", i}});
        TProbe other = Probe();  // another command object shares the plan
        other.ExecuteScalar(kSqlItem, {{"id", i}});
    }
    EXPECT_EQ(TCommandBase::StatementPlansBuilt(), built);
    EXPECT_EQ(TCommandBase::StatementPlanCount(), cached);
}
// Counts without overlap, because the search goes on after the whole match: "aa" occurs once in
// "aaa". The part must not be empty, or the position would never advance.
int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST_F(TCommandBaseApi, ACommandBorrowsOneConnectionForAllItsStatements) {
    TTempDir dir;
    TConnectionDiagnostics diag(dir.Path());
    // A pool of its own, so the diagnostics file holds only this test's connections. It is
    // declared after the diagnostics object it points to and is therefore destroyed before it.
    TDatabaseManager pool(AdminParams().Host, AdminParams().Port, SystemNow, &diag);
    {
        TProbe probe(*Sessions, pool, Token);
        // The backend's process id identifies the connection: equal numbers mean the same one was
        // used.
        const ordered_json pid = probe.ExecuteScalar("SELECT pg_backend_pid()");
        probe.ExecuteCommand(kSqlInserir, {{"id", 20}, {"nome", "x"}});
        const ordered_json inTx =
            probe.InTransaction([](TTransaction& tx) { return tx.ScalarJson("SELECT pg_backend_pid()"); });
        EXPECT_EQ(inTx, pid);
        probe.ReleaseConnection();
        EXPECT_EQ(probe.ExecuteScalar("SELECT pg_backend_pid()"), pid) << "borrowed again, the same idle entry";
    }
    // Read only after the inner block has ended, because the probe's destruction gives back the
    // second loan. With ReleaseConnection() that makes the two RETURN entries.
    const std::string log = [&] {
        std::ifstream in(diag.CurrentFile());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // The first borrow opens the connection (CREATED), the second takes it idle (BORROW).
    EXPECT_EQ(Occurrences(log, " CREATED "), 1) << log;
    EXPECT_EQ(Occurrences(log, " BORROW "), 1) << log;
    EXPECT_EQ(Occurrences(log, " RETURN "), 2) << log;
}

TEST_F(TCommandBaseApi, PlainHelpersInsideATransactionBelongToItAndAnInnerOneIsASavepoint) {
    TProbe probe = Probe();
    // The insert goes through the plain helper and not through the transaction object, yet the
    // exception must undo it too, so row 30 never appears at the end.
    EXPECT_THROW(
        probe.InTransaction([&](TTransaction&) {
            probe.ExecuteCommand(kSqlInserir, {{"id", 30}, {"nome", "x"}});
            throw std::runtime_error("desfaz");
        }),
        std::runtime_error
    );
    probe.InTransaction([&](TTransaction& tx) {
        tx.Command(kSqlInserir, {{"id", 31}, {"nome", "fica"}});
        // Row 32 goes in, then 31 collides with the outer insert. Rolling back to the savepoint
        // removes 32 but keeps 31. Without a savepoint PostgreSQL would reject every later
        // statement of the outer transaction, including the insert of 33.
        EXPECT_THROW(
            probe.InTransaction([&](TTransaction& inner) {
                inner.Command(kSqlInserir, {{"id", 32}, {"nome", "sai"}});
                inner.Command(kSqlInserir, {{"id", 31}, {"nome", "duplicado"}});
            }),
            std::exception
        );
        tx.Command(kSqlInserir, {{"id", 33}, {"nome", "fica"}});  // the outer transaction is still usable
    });
    // 30 was undone by the first transaction and 32 by the savepoint, which leaves 31 and 33.
    EXPECT_EQ(Ids(probe.ExecuteQuery(kSqlItens, {{"desde", 30}})), ordered_json({31, 33}));
}

class TCommandBaseTenant : public TCoreDbTest {
protected:
    bool BaseSchema() const override { return true; }
};

TEST_F(TCommandBaseTenant, CompanyScopeIsReadOnTheTransactionsOwnConnection) {
    Tenant().ExecScript(
        "INSERT INTO public.empresa (cod, nome) VALUES (1, 'A'), (5, 'B');"
        "INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (1, 'ana', 'Ana');"
        "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (1, 1);"
    );
    TProbe probe(*Sessions, *Pool, Token);
    EXPECT_THROW(
        probe.InTransaction([&](TTransaction& tx) {
            // Not committed yet, so another connection would not see this grant and the check on
            // the next line would refuse company 5.
            tx.Command("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (1, 5)");
            tx.CheckCompanyScope(5);  // sees the grant the transaction just wrote
            throw std::runtime_error("desfaz");
        }),
        std::runtime_error
    );
    // A new command object, so the answer does not rest on anything the first one read inside the
    // transaction that was undone.
    TProbe after(*Sessions, *Pool, Token);
    EXPECT_FALSE(after.IsCompanyReachable(5));
}
// A figure, list or section that tolerates its statement's failure still fails with the request: its read bound,
// a cancel or time-out, a lost connection or a database short of resources is never answered as a 0 or an empty part.
TEST(TCommandBaseFailures, WhatFailsTheRequestAndNotOnlyItsStatement) {
    struct TCaso {
        const char* Name;
        std::function<void()> Raise;
        bool Fails;
    };
    // The code alone does not settle it: 54000 fails the request when it carries the read bound's
    // text and flag, but not when it is the database's own limit. A lost connection may come with
    // an empty code and only its flag, or with 08006 and no flag. Missing tables and columns or a
    // division by zero concern just their statement.
    const TCaso casos[] = {
        {"rows past the read bound",
         [] { throw TDbError(std::string(kRowsTooLarge), "54000", false, true, {}, true); },
         true},
        {"stored JSON past the read bound", [] { throw std::runtime_error(std::string(kParsedTooLarge)); }, true},
        {"cancelled or timed out", [] { throw TDbError("canceling statement", "57014", false, true); }, true},
        {"connection lost", [] { throw TDbError("server closed the connection", "", true, true); }, true},
        {"connection failure", [] { throw TDbError("x", "08006", false, true); }, true},
        {"out of memory", [] { throw TDbError("out of memory", "53200", false, true); }, true},
        {"table not there", [] { throw TDbError("relation does not exist", "42P01", false, true); }, false},
        {"column not there", [] { throw TDbError("column does not exist", "42703", false, true); }, false},
        {"the database's own limit", [] { throw TDbError("index row too big", "54000", false, true); }, false},
        {"division by zero", [] { throw TDbError("division by zero", "22012", false, true); }, false},
        {"any other error", [] { throw std::runtime_error("x"); }, false},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        try {
            c.Raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(FailsTheRequest(e), c.Fails);
        }
    }
    // While this scope is alive its message marks a failure of the request, even on a plain
    // runtime_error, which in the last case above did not count as one.
    const TRowBudgetScope budget(1, "Lote excede o máximo");
    EXPECT_TRUE(FailsTheRequest(std::runtime_error("Lote excede o máximo")));
}
}  // namespace
