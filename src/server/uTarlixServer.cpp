#include "server/uTarlixServer.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "core/uClientSession.hpp"
#include "core/uFiscalClock.hpp"
#include "core/uPasswordHash.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "database/uCommandDeclarations.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uPgConnection.hpp"
#include "database/uRepositoryValidator.hpp"
#include "peers/uRelayAgent.hpp"
#include "peers/uStorageService.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uAsyncServerHandler.hpp"
#include "server/uCommandProcessor.hpp"

namespace {
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnStopSignal(int) {
    StopRequested.exchange(1);
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

// Waits up to `timeout` for a stop signal held back by the mask; one that came sets the stop flag.
void WaitForStopSignal(std::chrono::milliseconds timeout) {
    const sigset_t set = StopSignalSet();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{secs.count(), std::chrono::nanoseconds(timeout - secs).count()};
    if (sigtimedwait(&set, nullptr, &wait) > 0) StopRequested.exchange(1);
}

const std::string kBar(47, '=');
}  // namespace

void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kStopSignals) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The stop signals are held back in this thread and so in every thread it starts: the main loop takes them
    // itself (WaitForStopSignal). A handler run on whichever thread the kernel picked could be deferred without
    // end under a sanitizer, which runs handlers only at points of its own choosing.
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TTarlixServer::TTarlixServer() {
    Logger().Info("Instancia do AppServer criada");
}

TTarlixServer::~TTarlixServer() {
    Logger().Debug("Destruindo AppServer");
    StopServer();
    FiscalClock.reset();
}

int TTarlixServer::DoRun() {
    Logger().Info("DoRun iniciado");
    try {
        StartServer();
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        Logger().Error(e.what());
        StopServer();
        return 1;
    }
    while (StopRequested.load() == 0) WaitForStopSignal(std::chrono::milliseconds(100));
    StopServer();
    if (FRequestsAbandoned) Logger().Info("Servidor encerrado com sucesso");
    Logger().Info("DoRun finalizado");
    return 0;
}

void TTarlixServer::StartServer() {
    LoadServerConfig(ExecutableDir() + "vexaserver.ini");
    const TServerConfig& cfg = ServerConfig();
    const char* envPort = std::getenv("TARLIX_PORT");
    std::string port = (envPort && *envPort) ? std::string(envPort) : cfg.LocalListenPort;

    std::cout << kBar << "\n Tarlix AppServer v" << APP_VERSION << " (anti-bot)\n"
              << " Multi-Tenant Application Server (Asio)\n"
              << " Build: " << BUILD_DATE << ' ' << BUILD_TIME << '\n'
              << kBar << "\n\n";
    std::cout.flush();
    Logger().Infof("Iniciando AppServer Tarlix v{} (build {} {})", APP_VERSION, BUILD_DATE, BUILD_TIME);

    GValidator = std::make_unique<TRepositoryValidator>();
    RegisterAllDeclarations();
    Logger().Infof("[Validator] {} declarações registradas", GValidator->DeclCount());
    GMetadata = std::make_unique<TMetadataCache>();
    GMetadata->SetOnLoaded(OnMetadataLoaded);
    LoadPipeline();
    FiscalClock = std::make_unique<TFiscalClock>(Logger(), 120);
    Logger().Info("[FiscalClock] Inicializado — fonte de tempo: servidor Linux (NTP)");
    if (const std::string aviso = VexaFiscalAvisoSemTls(); !aviso.empty()) Logger().Warning(aviso);

    FSessionManager = std::make_unique<TClientSessionManager>(1440, 60, 720);
    if (!ConnDiag) ConnDiag = std::make_unique<TConnectionDiagnostics>();

    const char* envStorage = std::getenv("TARLIX_STORAGE_PATH");
    const std::string storageRoot = (envStorage && *envStorage) ? std::string(envStorage) : ExecutableDir() + "storage";
    InitStorage(storageRoot);
    Logger().Info("[Storage] Inicializado em: " + storageRoot);

    TPoolSettings poolSettings;
    poolSettings.MaxConnectionsPerClient = 10;
    poolSettings.IdleTimeout = 30;
    poolSettings.MaxConnectionsPerDatabase = cfg.MaxConnectionsPerDatabase;
    poolSettings.StatementTimeoutSec = cfg.StatementTimeout;
    SetBackendTerminator({.Role = cfg.TerminatorRole, .Password = cfg.TerminatorPassword});
    FDatabaseManager = std::make_unique<TDatabaseManager>(cfg.LocalDBHost, cfg.LocalDBPort, poolSettings);

    FCommandProcessor = std::make_unique<TCommandProcessor>(*FSessionManager, *FDatabaseManager);
    PreparePasswordChecks();  // the first login nobody has must cost what every later one costs

    int portNumber = 0;
    try {
        portNumber = std::stoi(port);
    } catch (...) {
        portNumber = 0;
    }
    // TARLIX_PORT=0 (the INI refuses it) lets the system pick a free port, which the banner and the log then
    // name: a test harness starts servers that way, so none can lose a port picked for it to another process.
    if (portNumber < 0 || portNumber > 65535) throw std::runtime_error("Porta invalida: " + port);
    FServer = std::make_unique<TTarlixAsyncServer>(
        portNumber, 2, cfg.RequestThreads, *FSessionManager, *FDatabaseManager, *FCommandProcessor
    );
    FServer->MaxConnections = FitConnectionsToFileLimit(cfg.MaxConnections);
    if (FServer->MaxConnections < cfg.MaxConnections)
        Logger().Warning(
            "[Server] MaxConnections reduzido a " + std::to_string(FServer->MaxConnections) +
            " pelo limite de arquivos abertos do processo"
        );
    FServer->MaxConnectionsPerAddress = cfg.MaxConnectionsPerAddress;
    FServer->MaxConnectionsPerSession = cfg.MaxConnectionsPerSession;
    FServer->MaxConnectionsPerUser = cfg.MaxConnectionsPerUser;
    FServer->MaxUnauthenticatedConnections = cfg.MaxUnauthenticatedConnections;
    FServer->LineTimeoutMs = static_cast<uint64_t>(cfg.LineTimeout) * 1000;
    FServer->MaxUnauthenticatedBytes = static_cast<size_t>(cfg.MaxUnauthenticatedMiB) * 1048576;
    try {
        FServer->Listen();
    } catch (const std::exception& e) {
        throw std::runtime_error("Nao foi possivel abrir a porta " + port + ": " + e.what());
    }
    port = std::to_string(FServer->Port());
    ServerConfig().ListenPort = FServer->Port();  // before any request can read it
    FServer->Start();

    std::cout << '\n' << kBar << "\n SERVIDOR ATIVO\n Porta: " << port << "\n Motor:  Asio TCP (epoll)\n";
    if (cfg.RelayEnabled) {
        std::cout << " Relay:  ATIVO\n Empresa:  " << cfg.RelayEmpresaID << "\n Relay Host: " << cfg.RelayHost << ':'
                  << cfg.RelayPort << '\n';
    } else {
        std::cout << " Relay:  desabilitado (conexao direta)\n";
    }
    std::cout << " Aguardando conexoes...\n Pressione CTRL+C para encerrar\n" << kBar << "\n\n";
    std::cout.flush();
    Logger().Info("Servidor ativo na porta " + port + " (Asio async) aguardando conexoes");
    Logger().Infof("Threads de requisição: {}", FServer->RequestThreads());

    if (cfg.RelayEnabled) {
        TRelayOptions relayOptions;
        relayOptions.MaxSessions = cfg.RelayMaxSessions;
        FRelayAgent = std::make_unique<TRelayAgent>(
            cfg.RelayHost, cfg.RelayPort, cfg.RelayEmpresaID, cfg.RelayToken, port, relayOptions
        );
        FRelayAgent->Start();
        Logger().Infof(
            "RelayAgent iniciado — empresa: {} relay: {}:{}", cfg.RelayEmpresaID, cfg.RelayHost, cfg.RelayPort
        );
    }
}

void TTarlixServer::StopServer() {
    if (FRequestsAbandoned) return;  // everything stays for the requests still running
    std::cout << "\n[" << FormatTimeOfDay(SystemNow()) << "] Encerrando servidor..." << std::endl;
    Logger().Info("Encerrando servidor...");
    if (FRelayAgent) {
        FRelayAgent->Terminate();
        FRelayAgent->WaitFor();
        FRelayAgent.reset();
        Logger().Info("RelayAgent encerrado");
    }
    if (FServer) {
        if (FServer->Shutdown() > 0) {
            // Abandoned requests still use the server, the processor, the pool, the sessions, the connection log,
            // the metadata and the validator: none of them is destroyed or reset, and the process ends without
            // running destructors.
            FRequestsAbandoned = true;
            (void)FServer.release();
            (void)FCommandProcessor.release();
            (void)FDatabaseManager.release();
            (void)FSessionManager.release();
            Logger().Info("Servidor TCP encerrado");
            return;
        }
        FServer.reset();
        Logger().Info("Servidor TCP encerrado");
    }
    if (FCommandProcessor) {
        FCommandProcessor.reset();
        Logger().Debug("Processador encerrado");
    }
    if (FDatabaseManager) {
        Logger().Debug("DatabaseManager encerrado | " + FDatabaseManager->GetStatistics());
        FDatabaseManager.reset();
    }
    if (FSessionManager) {
        Logger().Debug("SessionManager encerrado | " + FSessionManager->GetStatistics());
        FSessionManager.reset();
    }
    // After the pool, which writes to it: its closing lines are written now, not during the exit clean-up.
    ConnDiag.reset();
    if (GMetadata || GValidator) {
        GMetadata.reset();
        GValidator.reset();
        Logger().Info("Servidor encerrado com sucesso");
    }
}
