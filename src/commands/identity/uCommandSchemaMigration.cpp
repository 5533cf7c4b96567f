/*
 * Reports and raises the schema version of the session's own database. Each handler leases a
 * connection, hands it to a TSchemaMigrator and turns the outcome into an answer; exceptions
 * raised by the migrator are caught there and end in Falhou. The answers carry a state: READY or
 * OUTDATED inside the "schema" object, UPDATING when another run holds the lock, FAILED after an
 * exception. Without a connection the answer has only a message and a code.
 */
#include "commands/identity/uCommandSchemaMigration.hpp"

#include <exception>

#include "core/ulogger.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uDbErrorText.hpp"
#include "database/uSchemaMigrator.hpp"

namespace {
constexpr std::string_view kCodeSemConexao = "SCHEMA_CONNECTION_UNAVAILABLE";
constexpr std::string_view kCodeEmAndamento = "SCHEMA_UPDATE_IN_PROGRESS";
constexpr std::string_view kCodeFalhou = "SCHEMA_MIGRATION_FAILED";

TServerResponse SemConexao() {
    TServerResponse r(rsError, "Não foi possível acessar o banco deste cliente");
    r.Code = std::string(kCodeSemConexao);
    return r;
}

// Any failure once the connection is held: the run's transaction was rolled back, so the database keeps
// its previous version.
TServerResponse Falhou(const std::string& clientID, const std::string& database, const std::exception& e) {
    // The log gets the raw exception text with tenant and database, the client only what
    // AnswerText makes of it.
    Logger().Errorf("[Schema] tenant={} database={} falhou: {}", clientID, database, e.what());
    TServerResponse r(
        rsError,
        std::string("Falha ao atualizar somente este banco: ") + AnswerText(e),
        {{"state", "FAILED"}, {"tenant_isolated", true}}
    );
    r.Code = std::string(kCodeFalhou);
    return r;
}
}  // namespace

// The caller chooses the state; nothing here checks it against the versions. "pending" is a plain
// difference: expected 12 and current 9 give 3, and a database ahead of the server gives a
// negative number.
ordered_json TCommandSchemaMigration::BuildStatus(
    const std::string& database, int currentVersion, std::string_view state
) {
    return {
        {"database", database},
        {"state", state},
        {"current_version", currentVersion},
        {"expected_version", EXPECTED_SCHEMA_VERSION},
        {"pending", EXPECTED_SCHEMA_VERSION - currentVersion},
        {"tenant_isolated", true},
    };
}

TServerResponse TCommandSchemaMigration::ProcessStatus(const ordered_json&) {
    TConnectionLease lease = GetConnection();
    if (!lease) return SemConexao();
    // Copied before the try block so the catch can still name the database.
    const std::string database = lease.Info().DatabaseName;
    try {
        const int version = TSchemaMigrator(lease.Conn()).Status();
        return Ok(
            "Estrutura do banco consultada",
            {{"schema", BuildStatus(database, version, version >= EXPECTED_SCHEMA_VERSION ? "READY" : "OUTDATED")}}
        );
    } catch (const std::exception& e) {
        return Falhou(CurrentClientID(), database, e);
    }
}

// The lease is held for the whole run: every migration and version row goes in one transaction on it.
TServerResponse TCommandSchemaMigration::ProcessAtualizar(const ordered_json&) {
    TConnectionLease lease = GetConnection();
    if (!lease) return SemConexao();
    const std::string database = lease.Info().DatabaseName;
    try {
        const TSchemaRun run = TSchemaMigrator(lease.Conn()).Migrate();
        // An update already running elsewhere is answered as a success without a version, so a
        // client must read the code or the state to tell it from a finished run.
        if (!run.Locked) {
            TServerResponse r(
                rsSuccess,
                "Este banco já está sendo atualizado por outra estação",
                {{"state", "UPDATING"}, {"tenant_isolated", true}}
            );
            r.Code = std::string(kCodeEmAndamento);
            return r;
        }
        Logger().Infof("[Schema] tenant={} database={} versão={}", CurrentClientID(), database, run.Version);
        // Constraints left unvalidated do not fail the run: the answer is still READY and only
        // these warnings name them.
        for (const std::string& restricao : run.Unvalidated)
            Logger().Warningf(
                "[Schema] tenant={} database={} restrição {} não validada: linhas gravadas a violam; vale só para "
                "novas gravações",
                CurrentClientID(),
                database,
                restricao
            );
        return Ok(
            "Banco deste cliente verificado e atualizado", {{"schema", BuildStatus(database, run.Version, "READY")}}
        );
    } catch (const std::exception& e) {
        return Falhou(CurrentClientID(), database, e);
    }
}

// "schema.verificar" shares its handler with "schema.atualizar", so it migrates too; only
// "schema.status" just reads.
TServerResponse TCommandSchemaMigration::Execute(std::string_view command, const ordered_json& params) {
    // Handlers answer their own failures (codes and data of their own); the prefixes are never used.
    static constexpr TAction<TCommandSchemaMigration> kActions[] = {
        {"schema.status", &TCommandSchemaMigration::ProcessStatus, "", "schema.status"},
        {"schema.verificar", &TCommandSchemaMigration::ProcessAtualizar, "", "schema.verificar"},
        {"schema.atualizar", &TCommandSchemaMigration::ProcessAtualizar, "", "schema.atualizar"},
    };
    return Dispatch(kActions, command, params);
}
