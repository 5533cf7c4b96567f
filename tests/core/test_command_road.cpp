/*
 * Sends commands of the "teste" family through the in-process server and checks the whole way to
 * PostgreSQL and back: value formats, parameter binding, error codes, retries, locking,
 * transactions and access. Several tests end a backend on purpose to see what the pool and the
 * retry rule do next. Results are often confirmed with Scalar() on a separate connection, so a
 * test does not rely on the answer alone. The company tests use the base schema, while the others
 * create the few tables they need.
 */
#include <set>
#include <thread>
#include <vector>

#include "core/CoreDb.hpp"
#include "database/uMetadataCache.hpp"

namespace {
using TRoad = TCoreDbTest;

TEST_F(TRoad, RowValuesComeBackTypedInTheWireLayout) {
    const std::string line = Line(
        "teste.query",
        {{"sql",
          "SELECT 7::int AS i, 5000000000::bigint AS b, 10.50::numeric(12,2) AS n, DATE '2026-03-03' AS d, "
          "true AS ok, NULL::int AS nada, TIMESTAMP '2026-03-03 10:05:06.789' AS ts, TIME '08:09:10' AS h, "
          "'ação'::text AS t"}}
    );
    // Compared as text because clients depend on the exact layout. A numeric is written in
    // exponent form, a date gains a midnight time, a timestamp loses its milliseconds, and a bare
    // time is placed on 1899-12-30. 5000000000 is too large for 32 bits and must still arrive
    // whole.
    EXPECT_EQ(
        WireData(line),
        "{ \"rows\" : [{ \"i\" : 7, \"b\" : 5000000000, \"n\" : 1.0500000000000000E+001, \"d\" : \"2026-03-03 "
        "00:00:00\", \"ok\" : true, \"nada\" : null, \"ts\" : \"2026-03-03 10:05:06\", \"h\" : \"1899-12-30 "
        "08:09:10\", \"t\" : \"ação\" }], \"count\" : 1 }"
    );
    // Searching backwards from position 0 can match only at the start, so this checks that status
    // and message come first, in that order.
    EXPECT_EQ(line.rfind("{ \"status\" : \"success\", \"message\" : \"ok\", ", 0), 0u) << line;
}

TEST_F(TRoad, ValuesAreBoundWithTheirTypes) {
    Tenant().ExecScript(
        "CREATE TABLE public.valores (i int, b bigint, n numeric(12,2), d date, ts timestamp, ok boolean, t text)"
    );
    // The cache is process-wide, so it is set for this test only and cleared again once the insert
    // has run.
    GMetadata = std::make_unique<TMetadataCache>();
    Request("teste.scalar", {{"sql", "SELECT 1"}});  // the first statement loads the schema metadata
    // Parameters travel as one flat list of alternating names and values. The "guard" names the
    // target table, whose column types decide how the texts are converted.
    const ordered_json ins = Request(
        "teste.command",
        {{"sql", "INSERT INTO public.valores VALUES (:i, :b, :n, :d, :ts, :ok, :t)"},
         {"params",
          {"i",
           7,
           "b",
           5000000000LL,
           "n",
           10.5,
           "d",
           "03/03/2026",
           "ts",
           "2026-03-04 11:12:13",
           "ok",
           true,
           "t",
           nullptr}},
         {"guard", {{"schema", "public"}, {"table", "valores"}}}}
    );
    ASSERT_EQ(ins["status"], "success") << ins.dump();
    GMetadata.reset();
    EXPECT_EQ(ins["data"]["affected_rows"], 1);
    // The guard typed the texts by column: a Brazilian date, and a timestamp whose time is dropped.
    EXPECT_EQ(
        Scalar("SELECT format('%s|%s|%s|%s|%s|%s|%s', i, b, n, d, ts, ok, t IS NULL) FROM public.valores"),
        "7|5000000000|10.50|2026-03-03|2026-03-04 00:00:00|t|t"
    );
    // One value serves both places where :x stands. The row matches through i = 7, as b holds
    // 5000000000.
    const ordered_json repeated = Request(
        "teste.scalar", {{"sql", "SELECT count(*) FROM public.valores WHERE i = :x OR b = :x"}, {"params", {"x", 7}}}
    );
    EXPECT_EQ(repeated["data"]["value"], 1);
    // A statement without rows gives a null value and not an error.
    const ordered_json none = Request("teste.scalar", {{"sql", "SELECT 1 WHERE false"}});
    EXPECT_TRUE(none["data"]["value"].is_null());
}

TEST_F(TRoad, BadParameterListsAreAnswered) {
    struct TCase {
        std::string_view Name;
        ordered_json Params;
        std::string_view Message;
    };
    // The list must have an even length, text in the name positions, and the same set of names as
    // the SQL, so both a surplus name and a missing one are reported.
    const TCase cases[] = {
        {"odd length", {"cod", 1, "nome"}, "Erro: Parâmetros incompletos"},
        {"integer as a name", {1, 2}, "Erro: Nome de parâmetro inválido"},
        {"name the SQL lacks", {"cod", 1, "outro", 2}, "Erro: Parâmetro \"outro\" não encontrado no SQL"},
        {"placeholder without a value", ordered_json::array(), "Erro: Parâmetro \"cod\" não informado"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("teste.query", {{"sql", "SELECT :cod AS c"}, {"params", c.Params}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
}

TEST_F(TRoad, OrderByOnlyFromTheAllowedList) {
    // The field name goes into the SQL text itself, so only names on the list are accepted and
    // anything else is refused with the text quoted back.
    const ordered_json refused = Request("teste.ordenar", {{"order_by", "nome; DROP TABLE x"}});
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["message"], "Erro ao ordenar: Campo de ordenação \"nome; DROP TABLE x\" não é permitido");
    // Blanks and case are ignored, so " NOME " counts as nome. An empty text is no error and falls
    // back to ordering by id.
    const ordered_json byName = Request("teste.ordenar", {{"order_by", " NOME "}});
    ASSERT_EQ(byName["status"], "success") << byName.dump();
    EXPECT_EQ(byName["data"]["rows"][0]["nome"], "a");
    const ordered_json byDefault = Request("teste.ordenar", {{"order_by", ""}});
    EXPECT_EQ(byDefault["data"]["rows"][0]["id"], 1);
}

TEST_F(TRoad, UniqueViolationReportsItsSqlState) {
    Tenant().ExecScript("CREATE TABLE public.unico (cod int PRIMARY KEY)");
    // The same insert is sent twice: the first takes key 1 and the second collides with it.
    const ordered_json data = {{"sql", "INSERT INTO public.unico VALUES (:cod)"}, {"params", {"cod", 1}}};
    EXPECT_EQ(Request("teste.safecommand", data)["data"]["rows_affected"], 1);
    const ordered_json second = Request("teste.safecommand", data);
    // The failure is carried inside "data", with the SQLSTATE untouched and a message that names
    // the column.
    EXPECT_EQ(second["data"]["success"], false);
    EXPECT_EQ(second["data"]["error_code"], "23505");
    EXPECT_EQ(second["data"]["error_message"], "Já existe um registro com o mesmo valor em \"cod\"");
    const ordered_json query = Request("teste.safequery", {{"sql", "SELECT * FROM public.nao_existe"}});
    EXPECT_EQ(query["data"]["error_code"], "42P01");
    EXPECT_TRUE(query["data"]["rows"].is_null());
}

TEST_F(TRoad, ConnectionTerminatedInThePoolIsReplacedForReadsAndWrites) {
    Tenant().ExecScript("CREATE TABLE public.escrita (v int)");
    const ordered_json first = Request("teste.scalar", {{"sql", "SELECT pg_backend_pid()"}});
    const int pid = first["data"]["value"];
    // The second argument makes PostgreSQL wait up to 5 s for the backend to be gone. The next
    // request then meets a dead connection for certain, not one that is still closing.
    Admin->Exec("SELECT pg_terminate_backend($1::int, 5000)", {TPgParam{std::to_string(pid)}});

    const ordered_json again = Request("teste.scalar", {{"sql", "SELECT pg_backend_pid()"}});
    ASSERT_EQ(again["status"], "success") << again.dump();
    // A different process id proves that a new connection was opened behind the scenes.
    EXPECT_NE(again["data"]["value"], pid);

    // Lost before sending: a write is safe to run on the new connection, and runs once.
    const int pid2 = again["data"]["value"];
    Admin->Exec("SELECT pg_terminate_backend($1::int, 5000)", {TPgParam{std::to_string(pid2)}});
    const ordered_json write = Request("teste.command", {{"sql", "INSERT INTO public.escrita VALUES (1)"}});
    ASSERT_EQ(write["status"], "success") << write.dump();
    // Counted on the test's own connection: one row, so the write was neither lost nor repeated.
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.escrita"), "1");
}

TEST_F(TRoad, ReadLostWhileRunningIsRetriedOnce) {
    // Carried as a comment inside the SQL so that the killer can find this very statement among
    // all the activity of the cluster.
    const std::string marker = "marca_releitura_" + Name;
    std::atomic<bool> killed{false};
    // Works on a connection of its own, since it runs while the main thread waits for its request.
    // It stops after the first hit, so the retried statement is left to finish, and the 20 s limit
    // lets the join return even if the statement is never seen.
    std::thread killer([&] {
        auto admin = TPgConnection::Connect(AdminParams());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            const TPgResultSet rs = admin->Exec(
                "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                "AND query LIKE '%' || $1 || '%'",
                {TPgParam{marker}}
            );
            if (rs.Rows() > 0) {
                admin->Exec("SELECT pg_terminate_backend($1::int, 5000)", {TPgParam{std::string(rs.Value(0, 0))}});
                killed = true;
            }
        }
    });
    // The one-second sleep keeps the statement active long enough to be found and ended.
    const ordered_json r = Request("teste.query", {{"sql", "SELECT 1 AS v FROM pg_sleep(1) /* " + marker + " */"}});
    killer.join();
    // Without this check the test would also pass when nothing was interrupted.
    ASSERT_TRUE(killed);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["rows"][0]["v"], 1);
}

TEST_F(TRoad, WriteLostWhileRunningIsNotRunTwice) {
    // The first run ends its own backend mid-statement; a second run would find the sequence past 1 and insert.
    Tenant().ExecScript("CREATE TABLE public.uma_vez (v int); CREATE SEQUENCE public.tentativas");
    // On the first run nextval gives 1 and the backend ends itself. A repeat would get 2, take the
    // ELSE branch and insert a row, so a wrong retry shows up in the table.
    const ordered_json r = Request(
        "teste.command",
        {{"sql",
          "INSERT INTO public.uma_vez (v) SELECT 1 WHERE CASE WHEN nextval('public.tentativas') = 1 "
          "THEN pg_terminate_backend(pg_backend_pid()) ELSE true END"}}
    );
    EXPECT_EQ(r["status"], "error") << r.dump();
    // A sequence does not go back on rollback, so it still counts the attempts of a statement that
    // failed; a second one would leave 2 here.
    EXPECT_EQ(Scalar("SELECT last_value FROM public.tentativas"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.uma_vez"), "0");
    // The pool recovers for the next command.
    EXPECT_EQ(Request("teste.scalar", {{"sql", "SELECT 2"}})["data"]["value"], 2);
}

TEST_F(TRoad, NumberingUnderTheAdvisoryLockGivesDistinctNumbers) {
    Tenant().ExecScript("CREATE TABLE public.teste_numerado (codemp int, numero int)");
    constexpr int kPerThread = 20;
    // One vector for each thread, so they need no lock; they are read only after both threads have
    // been joined.
    std::vector<int> numbers[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const ordered_json r = Request("teste.numerar", {{"codemp", 3}});
                // An answer without a number is stored as -1, which would then break the check on
                // the smallest value.
                numbers[t].push_back(r["data"].value("numero", -1));
            }
        });
    for (std::thread& t : threads) t.join();
    std::set<int> all(numbers[0].begin(), numbers[0].end());
    all.insert(numbers[1].begin(), numbers[1].end());
    // 2 threads with 20 requests each must give 40 distinct numbers. As the smallest is 1 and the
    // largest 40, there is no gap either.
    EXPECT_EQ(all.size(), 2u * kPerThread);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 2 * kPerThread);
    EXPECT_EQ(Scalar("SELECT count(DISTINCT numero) FROM public.teste_numerado WHERE codemp = 3"), "40");
}

TEST_F(TRoad, TransactionRollsBackWhenTheBodyRaises) {
    Tenant().ExecScript("CREATE TABLE public.teste_numerado (codemp int, numero int)");
    const ordered_json r = Request("teste.transacao_falha", {{"codemp", 1}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Erro na transação: falha no meio da transação");
    // Checks the table as well as the message, since an error answer alone would not show that the
    // rows were undone.
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.teste_numerado"), "0");
}

class TBaseSchemaRoad : public TCoreDbTest {
protected:
    bool BaseSchema() const override { return true; }
};

TEST_F(TBaseSchemaRoad, CompanyScopeFollowsGrantsGroupsAndRevocations) {
    // Companies with the same positive idcliente form a group. User 1 has a grant on 1, which also
    // opens 2 in group 7. The grant on 3 has status false, which shuts it out despite the group.
    // Company 5 has idcliente 0 and is reached only by its own grant.
    Tenant().ExecScript(
        "INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (1, 'maria', 'Maria'), (2, 'joao', 'João');"
        "INSERT INTO public.empresa (cod, nome, idcliente) VALUES (1, 'a', 7), (2, 'b', 7), (3, 'c', 7), (4, 'd', 8),"
        " (5, 'e', 0), (6, 'f', NULL);"
        "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, true), (1, 3, false),"
        " (2, 4, true), (1, 5, true);"
    );
    const ordered_json ok = Request("teste.empresa", {{"codemp", 2}});
    ASSERT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(ok["data"]["empresas"], ordered_json::array({1, 2, 5}));
    // The second list must agree with the first, so the two ways of finding the companies cannot
    // drift apart.
    EXPECT_EQ(ok["data"]["empresas_sql"], ordered_json::array({1, 2, 5}));
    // 3 is revoked, 4 is granted only to the other user, 6 has neither group nor grant, and 99
    // does not exist. All four get the same answer, so the client cannot tell them apart.
    for (const int refused : {3, 4, 6, 99}) {
        SCOPED_TRACE(refused);
        const ordered_json r = Request("teste.empresa", {{"codemp", refused}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Erro de empresa: Usuário não possui acesso à empresa selecionada");
        EXPECT_EQ(r["code"], "ERR_EMPRESA");
    }
}

TEST_F(TRoad, DirectModeRefusesPrivilegedRoles) {
    // The ordinary role is accepted first, which shows that the later refusals come from the role
    // and not from direct mode itself.
    const ordered_json plain = Request("teste.direto", {{"dbuser", Name}, {"dbname", Name}});
    ASSERT_EQ(plain["status"], "success") << plain.dump();
    EXPECT_EQ(plain["data"]["usuario"], Name);

    const std::string admin = Name + "_adm";
    const std::string member = Name + "_mbr";
    Admin->ExecScript(fmt::format("CREATE ROLE {} LOGIN CREATEROLE PASSWORD '{}'", admin, kRolePassword));
    // A member of a privileged role could SET ROLE to it: refused too.
    Admin->ExecScript(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}' IN ROLE {}", member, kRolePassword, admin));
    // Rules out a missing CONNECT right as the reason for the member's refusal.
    Admin->ExecScript(fmt::format("GRANT CONNECT ON DATABASE {} TO {}", Name, member));
    const ordered_json refused = Request("teste.direto", {{"dbuser", admin}, {"dbname", Name}});
    const ordered_json refusedMember = Request("teste.direto", {{"dbuser", member}, {"dbname", Name}});
    // The right is revoked before the drop, because PostgreSQL will not drop a role that still
    // holds privileges on a database. Both answers are collected first and checked after the
    // cleanup, so a failed expectation leaves no roles behind in the cluster.
    Admin->ExecScript(fmt::format("REVOKE CONNECT ON DATABASE {} FROM {}", Name, member));
    Admin->ExecScript(fmt::format("DROP ROLE {}", member));
    Admin->ExecScript(fmt::format("DROP ROLE {}", admin));
    for (const ordered_json& r : {refused, refusedMember}) {
        EXPECT_EQ(r["status"], "error") << r.dump();
        // The client learns only that no connection is available, not that the role was the
        // reason.
        EXPECT_EQ(r["message"], "Erro: Conexão não disponível");
    }
}

TEST_F(TRoad, CommandWithoutSessionHasNoConnection) {
    // Builds the request by hand because Request() would add the fixture's valid token. This one
    // has no session behind it, so the command is stopped before its SQL can run.
    const ordered_json req = {
        {"command", "teste.query"}, {"token", "0123456789abcdef0123456789abcdef"}, {"data", {{"sql", "SELECT 1"}}}};
    const ordered_json r = ordered_json::parse(Processor->ProcessRequest(req.dump()));
    EXPECT_EQ(r["status"], "invalid_token");
}
}  // namespace
