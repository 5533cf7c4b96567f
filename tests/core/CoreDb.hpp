/*
 * Gives each test a server inside the process, a tenant role with its own database, and a session
 * token for it. SetUp creates the database, starts the server and opens the session; Line() and
 * Request() then send commands under that token. Tenant() and Scalar() go around the server,
 * straight to the same database, so a test can prepare rows and check what a command really
 * stored. TearDown undoes this in reverse, since a database or role still in use cannot simply be
 * dropped.
 */
#pragma once

// A fresh role and database per test in the throwaway cluster behind the in-process road. The "teste" family runs
// the SQL the test sends.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uPgConnection.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uCommandProcessor.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"
#include "support/family/uCommandTeste.hpp"

// A variable that is set but empty counts as unset.
inline std::string EnvOr(const char* key, const char* fallback) {
    const char* v = std::getenv(key);
    return v && *v ? v : fallback;
}

inline TPgConnectParams AdminParams(const std::string& db = "postgres") {
    TPgConnectParams p;
    p.Host = EnvOr("PGHOST", "localhost");
    p.Port = std::atoi(EnvOr("PGPORT", "5432").c_str());
    p.Database = db;
    p.User = EnvOr("PGUSER", "postgres");
    p.Password = EnvOr("PGPASSWORD", "");
    return p;
}

// The "data" member of an answer line, as written on the wire.
inline std::string WireData(const std::string& line) {
    // Works on the raw text because parsing would lose the exact layout. The marker is 9
    // characters long and the final 2 are the closing " }" of the answer, so "data" must be the
    // last member: { "data" : 5 } gives 5.
    const size_t at = line.find("\"data\" : ");
    if (at == std::string::npos) return {};
    return line.substr(at + 9, line.size() - at - 9 - 2);
}

class TCoreDbTest : public TInProcessServer {
protected:
    static constexpr const char* kRolePassword = "senha_papel_teste";

    // True: the tenant base schema (db/base) instead of an empty database.
    virtual bool BaseSchema() const { return false; }

    void SetUp() override {
        static std::atomic<int> counter{0};
        Admin = TPgConnection::Connect(AdminParams());
        if (BaseSchema()) {
            FTenantDb = std::make_unique<TTestTenant>(TTenantKind::tkBase);
            Name = FTenantDb->Name();
            RolePassword = FTenantDb->Password();
        } else {
            // The process id keeps parallel test processes apart, and the counter keeps apart the
            // tests of one process.
            Name = fmt::format("t_core_{}_{}", getpid(), counter++);
            RolePassword = kRolePassword;
            Admin->ExecScript(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", Name, kRolePassword));
            // The role comes first because it is named as owner. PostgreSQL does not allow CREATE
            // DATABASE inside a transaction block, so it has its own call.
            Admin->ExecScript(fmt::format("CREATE DATABASE {} OWNER {} STRATEGY FILE_COPY", Name, Name));
        }
        StartServer(RolePassword, {.TestFamily = true});
        Token = Sessions->CreateSessionForUser("cli-" + Name, 1, 1, "", Name, Name);
    }

    void TearDown() override {
        // The server goes first, then the test's own connection, and only then the database. The
        // role is dropped last, as PostgreSQL refuses to drop one that still owns a database.
        TInProcessServer::TearDown();
        FTenant.reset();
        if (FTenantDb) {
            FTenantDb.reset();
            return;
        }
        Admin->ExecScript(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Name));
        Admin->ExecScript(fmt::format("DROP ROLE IF EXISTS {}", Name));
    }

    // A connection of the tenant role to the test database, for setting up and checking rows.
    TPgConnection& Tenant() {
        // Opened on first use and kept for the rest of the test.
        if (!FTenant) {
            TPgConnectParams p = AdminParams(Name);
            p.User = Name;
            p.Password = RolePassword;
            FTenant = TPgConnection::Connect(p);
        }
        return *FTenant;
    }

    std::string Line(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return AnswerLine(Token, command, data);
    }

    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return ordered_json::parse(Line(command, data));
    }

    // Takes the first column of the first row, so the statement must return at least one row.
    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = Tenant().Exec(sql);
        return std::string(rs.Value(0, 0));
    }

    // Serves as both the role name and the database name.
    std::string Name;
    std::string RolePassword;
    std::string Token;
    std::unique_ptr<TPgConnection> Admin;

private:
    std::unique_ptr<TTestTenant> FTenantDb;
    std::unique_ptr<TPgConnection> FTenant;
};
