/*
 * Sends schema commands through an in-process server to a PostgreSQL tenant database, then checks
 * the JSON reply and what the database holds afterwards. The fixture gives each test its own
 * tenant and session; tests also open a direct connection to prepare or inspect the same database.
 * The tests of older tenants first migrate by hand to a chosen version, commit, and add rows that
 * break later rules. They then ask for the update and check the constraints, the log lines and the
 * writes that must be refused. That setup has to be committed before a command is sent, because
 * the server works on a connection of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "database/uSchemaMigrator.hpp"
#include "support/InProcessServer.hpp"
#include "support/LogMark.hpp"
#include "support/TenantDatabase.hpp"

namespace {
// A session bound to a fresh tenant database behind the in-process road.
class TSchemaFamily : public TInProcessServer {
protected:
    // The server must be started before the session is created, since Sessions is used right
    // after. The last argument of the session call is the database its commands will work on.
    void SetUp() override {
        StartServer(Tenant.Password());
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    // Sends the command with empty parameters under whatever Token holds at that moment, so a test
    // can change session by assigning Token.
    ordered_json Request(const std::string& command) { return Answer(Token, command, ordered_json::object()); }

    // Builds the whole schema object expected in a reply, so a missing or extra field fails the
    // comparison. The pending count is the expected version less the current one: all of them at
    // version 0, none when up to date, and -1 for a database one version ahead.
    ordered_json Schema(const std::string& state, int version) {
        return {
            {"database", Tenant.Name()},
            {"state", state},
            {"current_version", version},
            {"expected_version", EXPECTED_SCHEMA_VERSION},
            {"pending", EXPECTED_SCHEMA_VERSION - version},
            {"tenant_isolated", true},
        };
    }

    // GoogleTest builds a new fixture object for each test, so the changes one test makes to its
    // tenant do not reach another. The tenant starts with the base tables but no migration
    // recorded, which is reported as version 0.
    TTestTenant Tenant{TTenantKind::tkBase};
    std::string Token;
};

TEST_F(TSchemaFamily, StatusThenUpdateThenNoOp) {
    ordered_json r = Request("schema.status");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Estrutura do banco consultada");
    EXPECT_EQ(r["data"]["schema"], Schema("OUTDATED", 0)) << r.dump();

    // The first command does the migrating and the second finds nothing pending, yet both give the
    // same reply. The second is in capitals because command names match in either case.
    for (const char* command : {"schema.atualizar", "SCHEMA.VERIFICAR"}) {
        SCOPED_TRACE(command);
        r = Request(command);
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["message"], "Banco deste cliente verificado e atualizado");
        EXPECT_EQ(r["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION)) << r.dump();
    }
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION));
    auto conn = Tenant.Connect();
    // One row is recorded for each version, so an equal count after two updates shows that the
    // second recorded nothing again.
    EXPECT_EQ(
        conn->Exec("SELECT count(*) FROM sistema.schema_migrations").Value(0, 0),
        std::to_string(EXPECTED_SCHEMA_VERSION)
    );
}

TEST_F(TSchemaFamily, SecondStationIsToldAnUpdateIsUnderWay) {
    auto holder = Tenant.Connect();
    // The lock below lasts until its transaction ends. Without an open transaction it would be
    // released as soon as the SELECT finished, and the update would go ahead.
    holder->ExecScript("BEGIN");
    // Stands in for the other station. The key must be the one the update itself asks for, and it
    // has to be taken on a different connection, because PostgreSQL lets one session take the same
    // advisory lock again.
    holder->Exec("SELECT pg_advisory_xact_lock(hashtext('tarlix-schema:' || current_database()))");
    const ordered_json r = Request("schema.atualizar");
    // A busy database is not an error: the status stays success, and the code and the UPDATING
    // state tell the client that nothing was done.
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["code"], "SCHEMA_UPDATE_IN_PROGRESS");
    EXPECT_EQ(r["message"], "Este banco já está sendo atualizado por outra estação");
    EXPECT_EQ(r["data"], (ordered_json{{"state", "UPDATING"}, {"tenant_isolated", true}}));
    holder->ExecScript("ROLLBACK");
    // Still version 0, so the turned-away request neither applied a migration nor waited to apply
    // one later.
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("OUTDATED", 0));
}

TEST_F(TSchemaFamily, FailedRunIsReportedAndLeavesTheVersion) {
    // The first 14 migrations can run before this one fails, yet the version read at the end is 0
    // and not 14: a failed run keeps none of its steps.
    Tenant.Connect()->ExecScript("DROP TABLE nfe.nfeprod");  // migration 15 requires it
    const ordered_json r = Request("schema.atualizar");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["code"], "SCHEMA_MIGRATION_FAILED");
    // The missing table is named in the log only.
    EXPECT_EQ(r["message"], "Falha ao atualizar somente este banco: Falha ao acessar o banco de dados");
    EXPECT_EQ(r["data"], (ordered_json{{"state", "FAILED"}, {"tenant_isolated", true}}));
    // The pooled connection came back clean: the next command on it works.
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("OUTDATED", 0));
}

TEST_F(TSchemaFamily, DatabaseAheadOfTheServerIsReady) {
    auto conn = Tenant.Connect();
    // One above what the server knows, as when a newer server has already migrated this database.
    const int futura = EXPECTED_SCHEMA_VERSION + 1;
    // The history table is made by hand because a fresh tenant has none. It holds a single row, so
    // the version reported must come from the number in that row and not from a count of rows.
    conn->ExecScript(fmt::format(
        R"sql(
        CREATE SCHEMA sistema;
        CREATE TABLE sistema.schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR(160) NOT NULL,
            applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, duration_ms BIGINT NOT NULL DEFAULT 0,
            vexaserver_version VARCHAR(30) NOT NULL DEFAULT '');
        INSERT INTO sistema.schema_migrations (version, name) VALUES ({}, 'futura');
    )sql",
        futura
    ));
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("READY", futura));
    // An update on a newer database leaves the version where it is; it is neither lowered nor
    // treated as a failure.
    EXPECT_EQ(Request("schema.atualizar")["data"]["schema"], Schema("READY", futura));
}

// What tenants made from an older base schema lack (a stock counter-movement's column, its index and the undo that
// uses it, the boleto number as text, the due-date checks and the movement's key to its document), each in one
// field; a rule as name:validated.
constexpr std::string_view kSqlAtualizacaoDaBase = R"sql(
SELECT concat_ws('|',
       (SELECT count(*) FROM information_schema.columns
         WHERE table_schema = 'estoque' AND table_name = 'mvprd' AND column_name = 'codestorno'),
       to_regclass('estoque.uq_mvprd_codestorno') IS NOT NULL,
       (SELECT prosrc LIKE '%codestorno%' FROM pg_proc WHERE oid = 'estoque.desfazfin_entsda(text,integer)'::regprocedure),
       (SELECT data_type FROM information_schema.columns
         WHERE table_schema = 'financeiro' AND table_name = 'tb001' AND column_name = 'nosso_numero_boleto'),
       COALESCE((SELECT string_agg(conname || ':' || convalidated, ',' ORDER BY conname) FROM pg_constraint
                  WHERE conname IN ('ck_tb001_dtavnc', 'ck_extrcxfrmpgto_dtavnc', 'ck_extrcaixafrmpgto_dtavnc',
                                    'ck_os_extrcxfrmpgto_dtavnc', 'ck_entrada_faturas_dtavnc', 'fk_mvprd_documento')),
                '-'))
)sql";

// A tenant at the version before, made from an older base schema and holding rows the newer rules refuse, is brought
// forward by the update: every object comes, a rule its rows break is added unvalidated (it holds for new writes and
// the log names it), and a second run changes nothing.
TEST_F(TSchemaFamily, ATenantOfAnOlderBaseIsBroughtForward) {
    constexpr int kAntesDaRecuperacao = 19;  // the last version before the one that brings these objects
    auto conn = Tenant.Connect();
    {
        // Drives the migrator directly, since the command would go straight to the newest version.
        // The caller opens and commits the transaction; Bootstrap comes first, and each migration
        // is registered right after it is applied so that the recorded history matches the tables.
        TSchemaMigrator migrator(*conn);
        conn->ExecScript("BEGIN");
        migrator.Bootstrap();
        for (int v = 1; v <= kAntesDaRecuperacao; ++v) {
            migrator.ApplyMigration(v);
            // Versions count from 1 and the list from 0, so version 19 is found at index 18.
            migrator.RegisterMigration(v, SchemaMigrations()[v - 1].Name, 0);
        }
        conn->ExecScript("COMMIT");
    }
    // Takes the tenant back to the older shape. IF EXISTS lets the script run whether or not the
    // base already has each object. The last two statements plant the offending rows: a movement
    // naming document 999999, which does not exist, and a due date in the year 10000. They must go
    // in now, while no rule refuses them.
    conn->ExecScript(R"sql(
        ALTER TABLE estoque.mvprd DROP CONSTRAINT IF EXISTS fk_mvprd_documento;
        DROP INDEX IF EXISTS estoque.uq_mvprd_codestorno;
        ALTER TABLE estoque.mvprd DROP COLUMN IF EXISTS codestorno;
        ALTER TABLE financeiro.tb001 DROP CONSTRAINT IF EXISTS ck_tb001_dtavnc,
            ALTER COLUMN nosso_numero_boleto TYPE VARCHAR(30);
        ALTER TABLE vendas.extrcxfrmpgto DROP CONSTRAINT IF EXISTS ck_extrcxfrmpgto_dtavnc;
        ALTER TABLE vendas.extrcaixafrmpgto DROP CONSTRAINT IF EXISTS ck_extrcaixafrmpgto_dtavnc;
        ALTER TABLE servico.extrcxfrmpgto DROP CONSTRAINT IF EXISTS ck_os_extrcxfrmpgto_dtavnc;
        ALTER TABLE compras.entrada_faturas DROP CONSTRAINT IF EXISTS ck_entrada_faturas_dtavnc;
        -- the undo of the older base deleted the movements
        CREATE OR REPLACE FUNCTION estoque.desfazfin_entsda(ids text, iduser integer) RETURNS integer
        LANGUAGE plpgsql AS $fn$
        BEGIN
            DELETE FROM estoque.mvprd WHERE codentsdaprd = ANY (ids::integer[]);
            RETURN 0;
        END
        $fn$;
        INSERT INTO estoque.mvprd (codemp, codprd, codentsdaprd, qtdent) VALUES (1, 1, 999999, 1);
        INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot, dtavnc) VALUES (1, 10, '10000-01-01');
    )sql");
    // ASSERT stops the test here, because the checks after the update prove nothing unless every
    // object was absent beforehand. The fields read: no column, no index, an undo that does not
    // mention the column, the number still varchar, and none of the rules.
    ASSERT_EQ(conn->Exec(std::string(kSqlAtualizacaoDaBase)).Value(0, 0), "0|f|f|character varying|-");
    ASSERT_EQ(Request("schema.status")["data"]["schema"], Schema("OUTDATED", kAntesDaRecuperacao));

    // Created before the loop because the count checked further down covers both runs.
    const TLogMark log;
    // The two rules marked false are the ones the planted rows break; the other four have no
    // offending row and come out validated.
    constexpr std::string_view kDepois =
        "1|t|t|text|ck_entrada_faturas_dtavnc:true,ck_extrcaixafrmpgto_dtavnc:true,ck_extrcxfrmpgto_dtavnc:false,"
        "ck_os_extrcxfrmpgto_dtavnc:true,ck_tb001_dtavnc:true,fk_mvprd_documento:false";
    // The second run starts at the expected version, so it shows that repeating the update neither
    // fails nor alters the objects.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ordered_json r = Request("schema.atualizar");
        EXPECT_EQ(r["message"], "Banco deste cliente verificado e atualizado") << r.dump();
        EXPECT_EQ(r["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION)) << r.dump();
        EXPECT_EQ(conn->Exec(std::string(kSqlAtualizacaoDaBase)).Value(0, 0), kDepois);
    }
    EXPECT_EQ(
        conn->Exec("SELECT count(*) FROM sistema.schema_migrations").Value(0, 0),
        std::to_string(EXPECTED_SCHEMA_VERSION)
    );
    // Each run reports a rule that is still unvalidated, even when no migration is pending, hence
    // two lines for each rule after two runs.
    for (const char* regra : {"vendas.extrcxfrmpgto.ck_extrcxfrmpgto_dtavnc", "estoque.mvprd.fk_mvprd_documento"}) {
        SCOPED_TRACE(regra);
        EXPECT_EQ(
            log.Count(fmt::format(
                "database={} restrição {} não validada: linhas gravadas a violam; vale só para novas gravações",
                Tenant.Name(),
                regra
            )),
            2
        );
    }
    // The unvalidated rules hold for new writes.
    struct TRecusa {
        const char* Sql;
        const char* SqlState;
    };
    // The values differ from the planted rows, so these are new offences. 23503 is PostgreSQL's
    // code for a broken foreign key and 23514 for a broken check.
    constexpr TRecusa kRecusas[] = {
        {"INSERT INTO estoque.mvprd (codemp, codprd, codentsdaprd, qtdent) VALUES (1, 1, 999998, 1)", "23503"},
        {"INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot, dtavnc) VALUES (2, 10, '10000-01-02')", "23514"},
    };
    for (const TRecusa& c : kRecusas) {
        SCOPED_TRACE(c.Sql);
        try {
            conn->ExecScript(c.Sql);
            // Reached only if the statement went through, which would mean that the rule does not
            // hold for new writes.
            ADD_FAILURE() << "written";
        } catch (const TDbError& e) {
            EXPECT_EQ(e.SqlState(), c.SqlState);
        }
    }
}

// A tenant whose receipt lines, instalments or divergences name receipts that are gone gets the keys to their receipt
// all the same: a key its rows break stays unvalidated (the log names it) and its rows stay, every key holds for new
// writes, a receipt with lines is not deleted and one deleted takes its instalments.
TEST_F(TSchemaFamily, ReceiptRowsWithoutTheirReceiptLeaveTheirKeyUnvalidated) {
    // The update must still have the receipt keys to add, so the tenant is stopped at version 21
    // and seeded there.
    constexpr int kAntesDasChaves = 21;
    auto conn = Tenant.Connect();
    {
        TSchemaMigrator migrator(*conn);
        conn->ExecScript("BEGIN");
        migrator.Bootstrap();
        for (int v = 1; v <= kAntesDasChaves; ++v) {
            migrator.ApplyMigration(v);
            migrator.RegisterMigration(v, SchemaMigrations()[v - 1].Name, 0);
        }
        conn->ExecScript("COMMIT");
    }
    conn->ExecScript(R"sql(
        INSERT INTO compras.entrada (id, idemp) VALUES (1, 1), (2, 1);
        INSERT INTO compras.entrada_itens (id, identrada) VALUES (10, 1), (11, 999);
        INSERT INTO compras.entrada_faturas (id, identrada, idemp, vlr) VALUES (20, 2, 1, 5);
        INSERT INTO compras.divergencia_recebimento (id, idemp, idcmp, identrada, tipo) VALUES (30, 1, 1, 1, 'QUANTIDADE');
    )sql");
    const TLogMark log;
    const ordered_json r = Request("schema.atualizar");
    EXPECT_EQ(r["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION)) << r.dump();
    EXPECT_EQ(
        conn->Exec("SELECT string_agg(conname || ':' || convalidated, ',' ORDER BY conname) FROM pg_constraint "
                   "WHERE conname LIKE 'fk\\_%\\_entrada'")
            .Value(0, 0),
        std::string_view("fk_divergencia_recebimento_entrada:true,fk_entrada_faturas_entrada:true,"
                         "fk_entrada_itens_entrada:false")
    );
    // The update ran once here, so the rule is reported once.
    EXPECT_EQ(
        log.Count(fmt::format(
            "database={} restrição compras.entrada_itens.fk_entrada_itens_entrada não validada: linhas gravadas a "
            "violam; vale só para novas gravações",
            Tenant.Name()
        )),
        1
    );
    const struct {
        const char* Sql;
        const char* SqlState;  // "" when it goes through
    } escritas[] = {
        {"INSERT INTO compras.entrada_itens (identrada) VALUES (998)", "23503"},
        {"INSERT INTO compras.entrada_faturas (identrada, idemp, vlr) VALUES (998, 1, 1)", "23503"},
        {"INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, tipo) VALUES (1, 1, 998, 'Q')",
         "23503"},
        {"DELETE FROM compras.entrada WHERE id = 1", "23503"},
        {"DELETE FROM compras.entrada WHERE id = 2", ""},
    };
    for (const auto& c : escritas) {
        SCOPED_TRACE(c.Sql);
        // Stays empty when nothing is thrown, which is what the row that must succeed expects. It
        // is declared inside the loop so that one refusal does not carry over to the next row.
        std::string estado;
        try {
            conn->ExecScript(c.Sql);
        } catch (const TDbError& e) {
            estado = e.SqlState();
        }
        EXPECT_EQ(estado, c.SqlState);
    }
    // Receipt 1 is left, both lines stay, including 11 with its missing receipt, and no instalment
    // remains because the only one belonged to receipt 2. The refused inserts left nothing behind.
    EXPECT_EQ(
        conn->Exec("SELECT concat_ws('|', (SELECT string_agg(id::text, ',' ORDER BY id) FROM compras.entrada), "
                   "(SELECT string_agg(id::text, ',' ORDER BY id) FROM compras.entrada_itens), "
                   "(SELECT count(*) FROM compras.entrada_faturas))")
            .Value(0, 0),
        std::string_view("1|10,11|0")
    );
}

// A tenant whose stored inventory count names a deleted location: the update adds the locations' keys, validates the
// one its rows allow, reports the other, and both hold for new writes and for deletes.
TEST_F(TSchemaFamily, TheLocationKeysComeUnvalidatedOverADanglingRow) {
    // At version 23 the location keys are still to come, so the dangling count below can be
    // stored.
    constexpr int kAntesDasChaves = 23;
    auto conn = Tenant.Connect();
    {
        TSchemaMigrator migrator(*conn);
        conn->ExecScript("BEGIN");
        migrator.Bootstrap();
        for (int v = 1; v <= kAntesDasChaves; ++v) {
            migrator.ApplyMigration(v);
            migrator.RegisterMigration(v, SchemaMigrations()[v - 1].Name, 0);
        }
        conn->ExecScript("COMMIT");
    }
    // The movement names location 1, which exists, so its key can be validated. The count names
    // 999999, which does not, so its key cannot.
    conn->ExecScript(R"sql(
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito');
        INSERT INTO estoque.entsdaprd (codemp, codlcstq) VALUES (1, 1);
        INSERT INTO estoque.inventario (codemp, codlcstq) VALUES (1, 999999);
    )sql");
    const TLogMark log;
    // Run twice to show that the key stays unvalidated while its row remains, without making the
    // update fail.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const ordered_json r = Request("schema.atualizar");
        EXPECT_EQ(r["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION)) << r.dump();
        EXPECT_EQ(
            conn->Exec("SELECT string_agg(conname || ':' || convalidated, ',' ORDER BY conname) FROM pg_constraint "
                       "WHERE conname IN ('fk_entsdaprd_local', 'fk_inventario_local')")
                .Value(0, 0),
            std::string("fk_entsdaprd_local:true,fk_inventario_local:false")
        );
    }
    // One report for each of the two runs.
    EXPECT_EQ(
        log.Count(fmt::format(
            "database={} restrição estoque.inventario.fk_inventario_local não validada: linhas gravadas a violam; vale "
            "só para novas gravações",
            Tenant.Name()
        )),
        2
    );
    // The first insert meets the unvalidated key and the second the validated one. The delete is
    // refused because the stored movement still names location 1.
    for (const char* sql :
         {"INSERT INTO estoque.inventario (codemp, codlcstq) VALUES (1, 999998)",
          "INSERT INTO estoque.entsdaprd (codemp, codlcstq) VALUES (1, 999998)",
          "DELETE FROM estoque.locstq WHERE cod = 1"}) {
        SCOPED_TRACE(sql);
        try {
            conn->ExecScript(sql);
            ADD_FAILURE() << "written";
        } catch (const TDbError& e) {
            EXPECT_EQ(e.SqlState(), "23503");
        }
    }
}

TEST_F(TSchemaFamily, UnknownActionIsNotRecognised) {
    // The capital letter shows that the reply repeats the command as it was typed. An unknown
    // action has a status of its own, separate from the error used for failures.
    const ordered_json r = Request("schema.Apagar");
    EXPECT_EQ(r["status"], "invalid_command") << r.dump();
    EXPECT_EQ(r["message"], "Comando não reconhecido: schema.Apagar");
}

TEST_F(TSchemaFamily, NoSessionConnectionIsAnswered) {
    // Replaces the session made in SetUp with one whose database does not exist. The server is
    // running and the session is known, so what fails is reaching the database, and the client
    // gets a coded reply for it.
    Token = Sessions->CreateSessionForUser("cli-x-" + Tenant.Name(), 1, 1, "", Tenant.Name(), "vexa_banco_inexistente");
    const ordered_json r = Request("schema.status");
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["code"], "SCHEMA_CONNECTION_UNAVAILABLE");
    EXPECT_EQ(r["message"], "Não foi possível acessar o banco deste cliente");
}
}  // namespace
