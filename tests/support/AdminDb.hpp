#pragma once

// A migrated tenant of its own per test behind the in-process road, with sessions bound to any user and company.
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
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

class TAdminDbTest : public TInProcessServer {
protected:
    void SetUp() override {
        FTenant = std::make_unique<TTestTenant>(TTenantKind::tkMigrated);
        StartServer(FTenant->Password());
    }

    void TearDown() override {
        TInProcessServer::TearDown();
        FDb.reset();
        FTenant.reset();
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

    // Another connection of the tenant role: a lock held apart from Db(), or waits watched outside a transaction.
    std::unique_ptr<TPgConnection> NewConnection() { return FTenant->Connect(); }

    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = Db().Exec(sql);
        return rs.Rows() > 0 ? std::string(rs.Value(0, 0)) : std::string();
    }

    std::string Line(const std::string& token, const std::string& command, const ordered_json& data) {
        return AnswerLine(token, command, data);
    }

    ordered_json Request(
        const std::string& token, const std::string& command, const ordered_json& data = ordered_json::object()
    ) {
        return Answer(token, command, data);
    }

private:
    std::unique_ptr<TTestTenant> FTenant;
    std::unique_ptr<TPgConnection> FDb;
};
