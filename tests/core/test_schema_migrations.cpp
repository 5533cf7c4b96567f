/*
 * Runs TSchemaMigrator against tenant databases and checks what it leaves behind, in its returned
 * TSchemaRun, in sistema.schema_migrations and in the catalogs. A run has to be all or nothing,
 * give way to another holder of the advisory lock, continue after the highest recorded version and
 * keep rows that were there before. Where a test needs a partly migrated database it opens a
 * transaction itself and calls Bootstrap before it applies or registers versions. The last test
 * starts from an already migrated tenant and exercises the constraints and delete rules of the new
 * tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "database/uPgConnection.hpp"
#include "database/uSchemaMigrator.hpp"
#include "support/TenantDatabase.hpp"

namespace {
// Reads the first column of the first row as text. No row and a NULL both give "<null>", so a
// query that finds nothing cannot pass for "0" or for an empty string. The value is copied into a
// string because the result set ends with this function.
std::string ScalarOrMark(TPgConnection& conn, const std::string& sql) {
    const TPgResultSet rs = conn.Exec(sql);
    return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : std::string("<null>");
}

// Objects that only the migrations create; none may survive a failed run.
constexpr const char* kSqlMigrationObjects = R"sql(
SELECT (SELECT count(*) FROM pg_namespace
         WHERE nspname IN ('sistema', 'suporte', 'cte'))
     + (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
         WHERE (n.nspname, c.relname) IN (('nfe', 'distribuicao_dfe'), ('geral', 'agenda_eventos'), ('mdfe', 'efrete_config'),
                                           ('fiscal', 'config_tributaria_mensal'),
                                           ('integracao', 'documento_financeiro'),
                                           ('estoque', 'produto_fornecedores'), ('financeiro', 'tef_transacao')))
     + (SELECT count(*) FROM information_schema.columns
         WHERE (table_schema, table_name, column_name) IN (('compras', 'entrada_itens', 'orig_cfop'),
                                                           ('public', 'empresa', 'vexaflow_ai_ativo'),
                                                           ('nfe', 'nfe', 'nprot_cancelamento')))
     + (SELECT count(*) FROM tributacao.cfop WHERE codop IN (1915, 2915))
)sql";
}  // namespace

TEST(SchemaMigration, FreshTenantReachesExpectedVersionThenRunsAsNoOp) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    TSchemaMigrator migrator(*conn);
    // A base tenant has no recorded version, which Status reports as 0.
    EXPECT_EQ(migrator.Status(), 0);

    const TSchemaRun first = migrator.Migrate();
    // Without the lock nothing was migrated and the checks below would mean nothing, so this stops
    // the test.
    ASSERT_TRUE(first.Locked);
    EXPECT_EQ(first.Version, EXPECTED_SCHEMA_VERSION);
    EXPECT_FALSE(conn->InTransaction());
    const TPgResultSet rows =
        conn->Exec("SELECT version, name, vexaserver_version FROM sistema.schema_migrations ORDER BY version");
    ASSERT_EQ(rows.Rows(), EXPECTED_SCHEMA_VERSION);
    // Versions start at 1 and have no gaps, while rows and the migration list are indexed from 0:
    // row 0 is version 1 and matches SchemaMigrations()[0].
    for (int i = 0; i < rows.Rows(); ++i) {
        EXPECT_EQ(rows.Value(i, 0), std::to_string(i + 1));
        EXPECT_EQ(rows.Value(i, 1), SchemaMigrations()[i].Name);
        EXPECT_EQ(rows.Value(i, 2), kSchemaServerVersion);
    }
    // The loop compares the table with the list itself, so it would not notice a migration
    // inserted in the middle or reordered. These fixed names do: index 14 is version 15, and so
    // on.
    EXPECT_EQ(rows.Value(14, 1), "nfeprod_idprod_nullable");
    EXPECT_EQ(rows.Value(15, 1), "cte_cce");
    EXPECT_EQ(rows.Value(16, 1), "protocolos_eventos");

    // Everything the run created belongs to the tenant role.
    EXPECT_EQ(
        ScalarOrMark(
            *conn,
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') "
            "AND c.relowner <> (SELECT oid FROM pg_roles WHERE rolname = current_user)"
        ),
        "0"
    );

    // Kept to show that the second run writes no row: a re-registered version would move the
    // latest timestamp.
    const std::string appliedAt = ScalarOrMark(*conn, "SELECT max(applied_at)::text FROM sistema.schema_migrations");
    const TSchemaRun second = migrator.Migrate();
    ASSERT_TRUE(second.Locked);
    EXPECT_EQ(second.Version, EXPECTED_SCHEMA_VERSION);
    EXPECT_EQ(
        ScalarOrMark(*conn, "SELECT count(*) FROM sistema.schema_migrations"), std::to_string(EXPECTED_SCHEMA_VERSION)
    );
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT max(applied_at)::text FROM sistema.schema_migrations"), appliedAt);
    // One row per code after two runs, so the seed rows were not inserted again.
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT count(*) FROM tributacao.cfop WHERE codop IN (1915, 2915)"), "2");
}

TEST(SchemaMigration, RefusedAtOnceWhileAnotherConnectionHoldsTheLock) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto holder = tenant.Connect();
    // The lock taken next lasts until its transaction ends. Without BEGIN it would be gone as soon
    // as the SELECT finished.
    holder->ExecScript("BEGIN");
    // The key expression must stay equal to the one the migrator locks on; with another key the
    // two would not collide and the run below would go ahead.
    ASSERT_EQ(
        ScalarOrMark(*holder, "SELECT pg_try_advisory_xact_lock(hashtext('tarlix-schema:' || current_database()))"), "t"
    );

    // A second connection is needed because a session can take an advisory lock it already holds
    // again.
    auto conn = tenant.Connect();
    TSchemaMigrator migrator(*conn);
    // The holder commits only further down, so a migrator that waited for the lock would hang here
    // instead of returning with Locked false.
    const TSchemaRun run = migrator.Migrate();
    EXPECT_FALSE(run.Locked);
    EXPECT_FALSE(conn->InTransaction());
    EXPECT_EQ(migrator.Status(), 0);

    holder->ExecScript("COMMIT");  // lock released: the next run migrates
    EXPECT_EQ(migrator.Migrate().Version, EXPECTED_SCHEMA_VERSION);
}

TEST(SchemaMigration, FailingMigrationLeavesNoPartOfTheRun) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    conn->ExecScript("DROP TABLE financeiro.tb002 CASCADE");  // migration 12 requires it (views over it go too)
    TSchemaMigrator migrator(*conn);
    try {
        migrator.Migrate();
        FAIL() << "the run should fail";
    } catch (const TDbError& e) {
        // 42P01 is PostgreSQL's undefined_table, so the run failed on the dropped table and not on
        // something else.
        EXPECT_EQ(e.SqlState(), "42P01");
    }
    EXPECT_FALSE(conn->InTransaction());
    // The migrations before the failing one had already run in the same transaction; their
    // versions must be gone as well.
    EXPECT_EQ(migrator.Status(), 0);
    // The query adds up counts of schemas, tables, columns and seed rows. None can be negative, so
    // "0" means each of them is zero, including the sistema schema that holds the version table.
    EXPECT_EQ(ScalarOrMark(*conn, kSqlMigrationObjects), "0");
}

TEST(SchemaMigration, ContinuesFromTheRecordedVersion) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    TSchemaMigrator migrator(*conn);
    // Bootstrap comes first because RegisterMigration needs the version table, and the explicit
    // transaction commits the nine steps together.
    conn->ExecScript("BEGIN");
    migrator.Bootstrap();
    for (int v = 1; v <= 9; ++v) {
        migrator.ApplyMigration(v);
        migrator.RegisterMigration(v, SchemaMigrations()[v - 1].Name, 0);
    }
    conn->ExecScript("COMMIT");
    // Moves the nine rows into the past, so any row with a later applied_at was written by the
    // Migrate call below.
    conn->ExecScript("UPDATE sistema.schema_migrations SET applied_at = '2000-01-01'");

    EXPECT_EQ(migrator.Migrate().Version, EXPECTED_SCHEMA_VERSION);
    std::string applied;
    // Builds "10,11,12" and so on up to the expected version, with a comma before each number but
    // the first. If versions 1 to 9 were applied and stamped again, they would show up in the
    // result and break the match.
    for (int v = 10; v <= EXPECTED_SCHEMA_VERSION; ++v) applied += (v > 10 ? "," : "") + std::to_string(v);
    EXPECT_EQ(
        ScalarOrMark(
            *conn,
            "SELECT string_agg(version::text, ',' ORDER BY version) FROM sistema.schema_migrations "
            "WHERE applied_at > '2000-01-01'"
        ),
        applied
    );
}

TEST(SchemaMigration, DatabaseAheadOfTheServerAppliesNothing) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    TSchemaMigrator migrator(*conn);
    conn->ExecScript("BEGIN");
    migrator.Bootstrap();
    // The only recorded row is one past what this server knows; versions 1 up to the expected one
    // are missing on purpose.
    migrator.RegisterMigration(EXPECTED_SCHEMA_VERSION + 1, "futura", 0);
    conn->ExecScript("COMMIT");
    // The highest recorded version decides, not the gaps below it, so nothing is applied and that
    // higher version is returned.
    EXPECT_EQ(migrator.Migrate().Version, EXPECTED_SCHEMA_VERSION + 1);
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT count(*) FROM sistema.schema_migrations"), "1");
    // to_regclass gives NULL for a relation that does not exist instead of raising an error, so a
    // missing table reads as "t".
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT to_regclass('cte.cte') IS NULL"), "t");
}

TEST(SchemaMigration, UnknownVersionIsRefused) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    TSchemaMigrator migrator(*conn);
    // The two values just outside the valid range, which runs from 1 to the expected version.
    for (const int v : {0, EXPECTED_SCHEMA_VERSION + 1}) {
        try {
            migrator.ApplyMigration(v);
            FAIL() << v;
        } catch (const std::runtime_error& e) {
            // runtime_error is a broad type, so the full message is compared to be sure the
            // refusal is the one for an unknown version.
            EXPECT_EQ(std::string(e.what()), "Migração de banco desconhecida: " + std::to_string(v));
        }
    }
}

TEST(SchemaMigration, OlderObjectsAreCompletedNotReplaced) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    // Leaves the database in an older shape: one table missing, two with fewer columns but holding
    // a row, and a cfop code already present under company 2.
    conn->ExecScript(R"sql(
        DROP TABLE compras.entrada_itens;
        CREATE SCHEMA IF NOT EXISTS mdfe;  -- the base schema holds the MDF-e documents
        CREATE TABLE mdfe.efrete_config (idemp INTEGER PRIMARY KEY, url TEXT NOT NULL DEFAULT '');
        INSERT INTO mdfe.efrete_config (idemp) VALUES (1);
        CREATE TABLE nfe.distribuicao_dfe (id BIGSERIAL PRIMARY KEY, ultnsu VARCHAR(20), maxnsu VARCHAR(20));
        INSERT INTO nfe.distribuicao_dfe (ultnsu, maxnsu) VALUES ('5', '9');
        INSERT INTO tributacao.cfop (codemp, codop, nome) VALUES (2, 1915, 'JA EXISTE');
    )sql");
    EXPECT_EQ(TSchemaMigrator(*conn).Migrate().Version, EXPECTED_SCHEMA_VERSION);

    // The old row must receive the defaults of the added columns: cstat 0, an empty xmotivo, no
    // idemp and a filled criado_em.
    EXPECT_EQ(
        ScalarOrMark(
            *conn,
            "SELECT format('%s|%s|%s|%s', cstat, xmotivo, coalesce(idemp::text, 'NULL'), criado_em IS NOT NULL) "
            "FROM nfe.distribuicao_dfe"
        ),
        "0||NULL|t"
    );
    // Three original columns plus the four read above make seven.
    EXPECT_EQ(
        ScalarOrMark(
            *conn,
            "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'nfe' AND table_name = "
            "'distribuicao_dfe'"
        ),
        "7"
    );
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT provider FROM mdfe.efrete_config"), "acbr");
    // The table existed before the run, so this shows that the check on provider was added to it
    // along with the column.
    EXPECT_THROW(conn->ExecScript("UPDATE mdfe.efrete_config SET provider = 'xyz'"), TDbError);
    // Code 1915 stays with company 2 and gets no second row for company 1; only the missing 2915
    // is inserted.
    EXPECT_EQ(
        ScalarOrMark(*conn, "SELECT string_agg(codemp || ':' || codop, ',' ORDER BY codop) FROM tributacao.cfop"),
        "2:1915,1:2915"
    );
    // The sequence was realigned before the insert, so the next key follows the largest one.
    EXPECT_EQ(
        ScalarOrMark(
            *conn, "SELECT nextval(pg_get_serial_sequence('tributacao.cfop', 'id')) > max(id) FROM tributacao.cfop"
        ),
        "t"
    );
    // The dropped table is neither recreated nor a reason to fail, unlike financeiro.tb002 in the
    // failing run above.
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT to_regclass('compras.entrada_itens') IS NULL"), "t");
}

// A sale that already holds two live documents keeps both through the migration; from then on the database holds no
// further live one for it nor a second for any other sale.
TEST(SchemaMigration, ASaleAlreadyHoldingTwoDocumentsKeepsThem) {
    TTestTenant tenant(TTenantKind::tkBase);
    auto conn = tenant.Connect();
    // Sale 500 has a draft and an authorised document, both live, and a cancelled one that does
    // not count. Sale 501 has a single live one.
    conn->ExecScript(R"sql(
        INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao, status) VALUES
            (1, 500, '65', 'Em Digitação', 'A'), (1, 500, '55', 'Autorizada', 'A'), (1, 500, '55', 'Cancelada', 'A'),
            (1, 501, '55', 'Em Digitação', 'A');
    )sql");
    EXPECT_EQ(TSchemaMigrator(*conn).Migrate().Version, EXPECTED_SCHEMA_VERSION);
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT count(*) FROM nfe.nfe WHERE idvnd = 500"), "3");
    EXPECT_THROW(
        conn->ExecScript("INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao) VALUES (1, 500, '55', 'Em Digitação')"),
        TDbError
    );
    // The live document of sale 501 is model 55 and the new one is model 65, so the limit holds
    // across models.
    EXPECT_THROW(
        conn->ExecScript("INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao) VALUES (1, 501, '65', 'Em Digitação')"),
        TDbError
    );
    // A sale without documents is accepted with the same column list, so the refusals above were
    // not caused by a missing column.
    conn->ExecScript("INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao) VALUES (1, 502, '65', 'Em Digitação')");
    // Three for sale 500, one for 501 and one for 502; the refused inserts left nothing.
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT count(*) FROM nfe.nfe WHERE idvnd IN (500, 501, 502)"), "5");
}

TEST(SchemaMigration, ConstraintsOfTheMigratedTables) {
    TTestTenant tenant(TTenantKind::tkMigrated);
    auto conn = tenant.Connect();
    // A valid row for March, which the second case below repeats exactly.
    conn->ExecScript(R"sql(
        INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                                     validade_inicial, validade_final)
        VALUES (1, '2026-03-01', 6, 2, '2026-03-01', '2026-03-31');
    )sql");
    struct TCase {
        const char* Name;
        const char* Sql;
    };
    // Each statement is meant to break one rule only. In the first, for example, the validity
    // covers April correctly and just the 15th is wrong for competencia.
    constexpr TCase kRefused[] = {
        {"competencia not the first day",
         "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss, "
         "validade_inicial, validade_final) VALUES (1, '2026-04-15', 6, 2, '2026-04-01', '2026-04-30')"},
        {"second row for the month",
         "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss, "
         "validade_inicial, validade_final) VALUES (1, '2026-03-01', 6, 2, '2026-03-01', '2026-03-31')"},
        {"validity ends before it starts",
         "INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss, "
         "validade_inicial, validade_final) VALUES (1, '2026-05-01', 6, 2, '2026-05-31', '2026-05-01')"},
        {"boleto of zero",
         "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, data_vencimento, valor) VALUES (1, 1, 1, "
         "'2026-01-01', 0)"},
        {"document status outside the list",
         "INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash, status) VALUES "
         "(1, 1, 'a', 'b', 'c', 'd', 'OUTRO')"},
    };
    for (const TCase& c : kRefused) {
        SCOPED_TRACE(c.Name);
        EXPECT_THROW(conn->ExecScript(c.Sql), TDbError);
    }

    // Fills each child table and then deletes the parent, to show what the foreign keys do with
    // the children.
    conn->ExecScript(R"sql(
        INSERT INTO cte.cte (id, idemp) VALUES (1, 1);
        INSERT INTO cte.cte_documento (id_cte) VALUES (1);
        INSERT INTO cte.cte_veiculo (id_cte) VALUES (1);
        INSERT INTO cte.cte_condutor (id_cte) VALUES (1);
        INSERT INTO cte.cte_componente_valor (id_cte) VALUES (1);
        INSERT INTO cte.cte_seguro (id_cte) VALUES (1);
        INSERT INTO cte.cce (id_cte, num_evento) VALUES (1, 1);
        DELETE FROM cte.cte WHERE id = 1;
        INSERT INTO financeiro.cobranca_bancaria (id, idemp, idtitulo, idconta, data_vencimento, valor)
        VALUES (1, 1, 1, 1, '2026-01-01', 10);
        INSERT INTO financeiro.cobranca_remessa (id, idemp, idconta, numero) VALUES (1, 1, 1, 1);
        INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca) VALUES (1, 1);
        INSERT INTO financeiro.cobranca_ocorrencia (idemp, idcobranca, idremessa, tipo) VALUES (1, 1, 1, 'ENVIO');
        DELETE FROM financeiro.cobranca_remessa WHERE id = 1;
    )sql");
    // The sum is zero only if every child table is empty, so deleting the CT-e removed all its
    // dependants.
    EXPECT_EQ(
        ScalarOrMark(
            *conn,
            "SELECT (SELECT count(*) FROM cte.cte_documento) + (SELECT count(*) FROM cte.cte_veiculo) "
            "+ (SELECT count(*) FROM cte.cte_condutor) + (SELECT count(*) FROM cte.cte_componente_valor) "
            "+ (SELECT count(*) FROM cte.cte_seguro) + (SELECT count(*) FROM cte.cce)"
        ),
        "0"
    );
    // One correction letter per CT-e and sequence, numbered as the authority numbers them.
    conn->ExecScript(
        "INSERT INTO cte.cte (id, idemp) VALUES (2, 1); INSERT INTO cte.cce (id_cte, num_evento) VALUES (2, 1)"
    );
    // Sequence 1 is already taken for this CT-e, and 21 and 0 fall just outside the allowed
    // numbers.
    for (const char* sql :
         {"INSERT INTO cte.cce (id_cte, num_evento) VALUES (2, 1)",
          "INSERT INTO cte.cce (id_cte, num_evento) VALUES (2, 21)",
          "INSERT INTO cte.cce (id_cte, num_evento) VALUES (2, 0)"}) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(conn->ExecScript(sql), TDbError);
    }
    // Deleting the remittance removes its items, but not the occurrence, which is history of the
    // charge and only loses its reference.
    EXPECT_EQ(ScalarOrMark(*conn, "SELECT count(*) FROM financeiro.cobranca_remessa_item"), "0");
    // The coalesce separates the two outcomes: a kept row with no reference gives "NULL", a
    // deleted row would give "<null>".
    EXPECT_EQ(
        ScalarOrMark(*conn, "SELECT coalesce(idremessa::text, 'NULL') FROM financeiro.cobranca_ocorrencia"), "NULL"
    );
}
