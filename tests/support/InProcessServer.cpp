/*
 * Builds the request path inside the test process and takes it down again. StartServer sets the
 * configuration and loads the pipeline first, then creates sessions, pool and processor. Requests
 * work only between StartServer and StopServer, because AnswerLine goes through Processor.
 */
#include "support/InProcessServer.hpp"

#include "core/userverconfig.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "support/family/uCommandTeste.hpp"

namespace {
constexpr int kMaxIdleTime = 720;  // minutes, as the server's default
}  // namespace

void TInProcessServer::StartServer(const std::string& rolePassword, const TInProcessOptions& options) {
    ServerConfig().DefaultRolePassword = rolePassword;
    ServerConfig().LockWaitTimeout = options.LockWaitTimeout;
    if (options.TestFamily) RegisterTestFamily();
    LoadPipeline();
    const TPgConnectParams cluster = SuperuserParams();
    Sessions = std::make_unique<TClientSessionManager>(options.SessionTimeout, options.KeepAliveInterval, kMaxIdleTime);
    // Host and port fall back separately: with only DbPort set to 1, the pool still uses the
    // cluster's host.
    Pool = std::make_unique<TDatabaseManager>(
        options.DbHost.value_or(cluster.Host), options.DbPort.value_or(cluster.Port), options.Pool
    );
    Processor = std::make_unique<TCommandProcessor>(*Sessions, *Pool);
}

void TInProcessServer::StopServer() {
    Processor.reset();
    Pool.reset();
    Sessions.reset();
}

void TInProcessServer::TearDown() {
    StopServer();
    // The server goes first, so its pool is gone before the base drops this test's databases and
    // roles.
    TPgFixture::TearDown();
}

std::string TInProcessServer::AnswerLine(const std::string& token, const std::string& command, const ordered_json& data)
    const {
    const ordered_json req = {{"command", command}, {"token", token}, {"data", data}};
    return Processor->ProcessRequest(req.dump());
}

ordered_json TInProcessServer::Answer(const std::string& token, const std::string& command, const ordered_json& data)
    const {
    return ordered_json::parse(AnswerLine(token, command, data));
}
