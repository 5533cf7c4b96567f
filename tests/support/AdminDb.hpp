#pragma once

// A migrated tenant of its own per test, with an in-process processor whose pipeline, pool and sessions are real,
// and sessions bound to any user and company.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uPgConnection.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uCommandProcessor.hpp"
#include "support/TenantDatabase.hpp"

class TAdminDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        FTenant = std::make_unique<TTestTenant>(TTenantKind::tkMigrated);
        ServerConfig().DefaultRolePassword = FTenant->Password();
        LoadPipeline();
        Sessions = std::make_unique<TClientSessionManager>(30, 5, 720);
        Pool = std::make_unique<TDatabaseManager>(EnvOr("PGHOST", "localhost"), std::stoi(EnvOr("PGPORT", "5432")));
        Processor = std::make_unique<TCommandProcessor>(*Sessions, *Pool);
    }

    void TearDown() override {
        Processor.reset();
        Pool.reset();
        Sessions.reset();
        FDb.reset();
        FTenant.reset();
    }

    static std::string EnvOr(const char* key, const char* fallback) {
        const char* v = std::getenv(key);
        return v && *v ? v : fallback;
    }

    const std::string& Name() const { return FTenant->Name(); }

    // A session of this tenant bound to the user and the company (0: none yet).
    std::string Session(int user, int company) {
        return Sessions->CreateSessionForUser(
            fmt::format("cli-{}-{}-{}", Name(), user, company), user, company, "", Name(), Name()
        );
    }

    // The tenant role's own connection, for setting up and checking rows.
    TPgConnection& Db() {
        if (!FDb) FDb = FTenant->Connect();
        return *FDb;
    }

    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = Db().Exec(sql);
        return rs.Rows() > 0 ? std::string(rs.Value(0, 0)) : std::string();
    }

    std::string Line(const std::string& token, const std::string& command, const ordered_json& data) {
        const ordered_json req = {{"command", command}, {"token", token}, {"data", data}};
        return Processor->ProcessRequest(req.dump());
    }

    ordered_json Request(
        const std::string& token, const std::string& command, const ordered_json& data = ordered_json::object()
    ) {
        return ordered_json::parse(Line(token, command, data));
    }

    static int CountInLog(const std::string& text) {
        std::ifstream in(Logger().LogFile());
        std::stringstream s;
        s << in.rdbuf();
        const std::string log = s.str();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    std::unique_ptr<TClientSessionManager> Sessions;
    std::unique_ptr<TDatabaseManager> Pool;
    std::unique_ptr<TCommandProcessor> Processor;

private:
    std::unique_ptr<TTestTenant> FTenant;
    std::unique_ptr<TPgConnection> FDb;
};
