#pragma once

// The server's request road inside the test process: real sessions, pool, pipeline, router and processor, driven
// with ProcessRequest as the TCP host drives them, on a real database of the test cluster. Area fixtures derive
// from it: they create their tenant, start the road with its role's password and insert their own rows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uClientSession.hpp"
#include "core/uservertypes.hpp"
#include "database/uDatabaseManager.hpp"
#include "server/uCommandProcessor.hpp"
#include "support/LogMark.hpp"
#include "support/PgFixture.hpp"

// How the road is built; the defaults serve the families' tests.
struct TInProcessOptions {
    // The pool's server; nullopt: the test cluster's (PGHOST and PGPORT, else localhost:5432).
    std::optional<std::string> DbHost = std::nullopt;
    std::optional<int> DbPort = std::nullopt;
    int SessionTimeout = 30;    // minutes
    int KeepAliveInterval = 5;  // minutes
    bool TestFamily = false;    // the router also knows the test-only "teste" module
    // Seconds a command waits for a row another connection holds ([Database] LockWaitTimeout). None here: a test
    // that holds a row while a request waits must not see it answered busy because the machine is slow; the bound's
    // own tests set it.
    int LockWaitTimeout = 0;
    TPoolSettings Pool = {};
};

class TInProcessServer : public TPgFixture {
protected:
    void TearDown() override;

    // Builds the road; sessions log in with rolePassword, the server's default role password.
    void StartServer(const std::string& rolePassword, const TInProcessOptions& options = {});
    // Processor, pool and sessions go, in that order; TearDown calls it.
    void StopServer();

    // One request as the TCP host hands it over; the answer line.
    std::string AnswerLine(const std::string& token, const std::string& command, const ordered_json& data) const;
    ordered_json Answer(const std::string& token, const std::string& command, const ordered_json& data) const;

    // What the process log gained since this test began: never an earlier test's or an earlier run's line.
    std::string ReadServerLog() const { return FLogMark.Text(); }
    int CountInLog(std::string_view text) const { return FLogMark.Count(text); }

    std::unique_ptr<TClientSessionManager> Sessions;
    std::unique_ptr<TDatabaseManager> Pool;
    std::unique_ptr<TCommandProcessor> Processor;

private:
    TLogMark FLogMark;  // taken as the fixture is built, before SetUp
};
