#include "server/uCommandProcessor.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>

#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uClientSession.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/uTenantTarget.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uDbErrorText.hpp"
#include "database/uRawSql.hpp"
#include "peers/uPeerGate.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uModuleTable.hpp"
#include "server/uTenantShare.hpp"

namespace {
// A place in the tenant's share of the request threads for a logged-in session's command; none when the tenant
// holds its whole share (the command is answered busy at once, its thread goes back to the pool).
// Within it, one session (by its token) holds at most its own part, so its waiters leave the tenant's other users
// served.
bool TakeTenantPlace(
    std::optional<TTenantShare::TSlot>& place, const TClientInfoPtr& session, const std::string& token
) {
    try {
        place.emplace(TenantShare(), session ? session->DatabaseName : std::string(), session ? token : std::string());
        return true;
    } catch (const TTenantBusy&) {
        Logger().Warning("Requisição recusada: a base já ocupa sua parte das threads de requisição");
        return false;
    }
}

// A login's place: its tenant is the database the request names, as it will be its session's.
bool TakeLoginPlace(std::optional<TTenantShare::TSlot>& place, const std::string& database) {
    try {
        place.emplace(TenantShare(), database, std::string(), TTenantShare::TKind::skLogin);
        return true;
    } catch (const TTenantBusy&) {
        Logger().Warning("Login recusado: a base já ocupa sua parte das threads de requisição");
        return false;
    }
}

void PrintConsole(std::string_view text) {
    std::cout << '[' << FormatTimeOfDay(SystemNow()) << "] " << EscapeControlChars(text) << std::endl;
}

// Clears the per-thread command label when the family is done, whatever way it ends.
struct TConnDiagCommandReset {
    TConnDiagCommandReset() = default;
    TConnDiagCommandReset(const TConnDiagCommandReset&) = delete;
    TConnDiagCommandReset& operator=(const TConnDiagCommandReset&) = delete;
    ~TConnDiagCommandReset() { ConnDiagCommand.clear(); }
};
}  // namespace

TCommandProcessor::TCommandProcessor(TClientSessionManager& sessions, TDatabaseManager& pool)
    : FSessionManager(sessions), FDatabaseManager(pool), FStartTime(SystemNow()) {
    const std::string bar(47, '=');
    std::cout << bar << "\nCommand Processor\n" << bar << '\n';
    std::cout.flush();
    Logger().Info("Command Processor iniciado");
}

ordered_json TCommandProcessor::StatusData() const {
    const TSystemTime now = SystemNow();
    const int64_t uptime = std::chrono::duration_cast<std::chrono::minutes>(now - FStartTime).count();
    ordered_json data = ordered_json::object();
    data["active_sessions"] = FSessionManager.GetActiveSessionCount();
    data["uptime_minutes"] = uptime;
    data["server_time"] = FormatDateTime(now);
    return data;
}

std::string TCommandProcessor::ProcessRequest(std::string_view line) {
    const TRowBudgetScope rowBudget(kMaxRequestRowBytes, kRowsTooLarge);
    TServerResponse response;
    try {
        const ordered_json root = ParseJsonTextOrThrow(line);
        if (!root.is_object()) {
            Logger().Warning("JSON inválido recebido no ProcessRequest");
            return TServerResponse(rsInvalidCommand, "JSON inválido").ToJSON();
        }
        const std::string command = JsonStringMember(root, "command");
        const std::string token = JsonStringMember(root, "token");

        const std::string lower = ToLowerAscii(command);
        if (lower == "ping" || lower == "auth.ping" || lower == "pdv.ping") {
            // Only a live session is refreshed; an unknown or expired token is not revived.
            if (!token.empty()) FSessionManager.ValidateAndTouch(token);
            return TServerResponse(rsSuccess, "pong").ToJSON();
        }

        static const ordered_json kEmpty = ordered_json::object();
        const ordered_json* params = &kEmpty;
        if (const auto it = root.find("data"); it != root.end()) {
            if (!it->is_object()) throw std::runtime_error("\"data\" deve ser um objeto JSON");
            params = &*it;
        }

        if (IsStructuredCommand(command)) {
            if (command.compare(0, 5, "auth.") == 0) {
                // A session's own auth commands (switching company, refreshing) wait on its tenant's rows like any
                // other command and count against its share. A login without a session (a register's login always
                // opens one of its own) counts against the share of the database it names.
                const TClientInfoPtr session = token.empty() ? nullptr : FSessionManager.GetClientInfo(token);
                std::optional<TTenantShare::TSlot> place;
                const bool loginOfItsOwn =
                    ToLowerAscii(command) == "auth.pdvlogin" || (!session && ToLowerAscii(command) == "auth.login");
                if (loginOfItsOwn) {
                    if (!TakeLoginPlace(place, TrimCopy(JsonStringMember(*params, "dbname"))))
                        return TServerResponse(rsError, TTenantBusy().what()).ToJSON();
                } else if (session && !TakeTenantPlace(place, session, token)) {
                    return TServerResponse(rsError, TTenantBusy().what()).ToJSON();
                }
                std::optional<TBoundedLockWaits> bounded;
                if (session) bounded.emplace();
                response = RouteCommand(command, token, *params);
            } else if (!FSessionManager.ValidateAndTouch(token)) {
                Logger().Warning("Token inválido para comando: " + command);
                response = TServerResponse(rsInvalidToken, "Token inválido ou expirado");
            } else {
                // Outgoing calls of this request count against its tenant's share of the peer gate. The tenant is its
                // database: the older auth form's host is the client's spelling ("LOCALHOST", "::1", a name of the
                // same address) and must not open a second share. Same-named databases of two clusters share one,
                // which only ever narrows them.
                const TClientInfoPtr session = FSessionManager.GetClientInfo(token);
                std::optional<TTenantShare::TSlot> place;
                if (!TakeTenantPlace(place, session, token))
                    return TServerResponse(rsError, TTenantBusy().what()).ToJSON();
                const TPeerCaller caller(session ? session->DatabaseName : std::string());
                // A lock another request holds is waited for only so long: one user's waiters on a held row, in
                // however many sessions, hand their threads back and are answered busy.
                const TBoundedLockWaits bounded;
                response = RouteCommand(command, token, *params);
            }
        } else {
            response = ProcessLegacy(line, command);
        }
        return response.ToJSON();
    } catch (const std::exception& e) {
        PrintConsole("✗ EXCEÇÃO: " + CutForLog(LogSafeWhat(e)));
        Logger().Error("Exceção em ProcessRequest", e);
        return TServerResponse(rsError, std::string("Erro ao processar: ") + AnswerText(e)).ToJSON();
    }
}

TServerResponse TCommandProcessor::ProcessLegacy(std::string_view line, const std::string& commandText) {
    TClientRequest req;
    if (!req.FromJSON(line)) {
        Logger().Warning("JSON inválido no modo legado");
        return TServerResponse(rsInvalidCommand, "JSON inválido (modo legado)");
    }
    if (req.Command == ctAuth) return ProcessAuth(req);
    if (!FSessionManager.ValidateAndTouch(req.Token)) {
        Logger().Warning("Token inválido (legado): " + commandText);
        TServerResponse r(rsInvalidToken, "Token inválido ou expirado");
        r.RequestID = req.RequestID;
        return r;
    }
    switch (req.Command) {
        case ctQuery:
        case ctExecute: {
            std::optional<TTenantShare::TSlot> place;
            if (!TakeTenantPlace(place, FSessionManager.GetClientInfo(req.Token), req.Token)) {
                TServerResponse r(rsError, TTenantBusy().what());
                r.RequestID = req.RequestID;
                return r;
            }
            return req.Command == ctQuery ? ProcessQuery(req) : ProcessExecute(req);
        }
        case ctTask:
            return ProcessTask(req);
        case ctStatus:
            return ProcessStatus(req);
        case ctLogoff:
            return ProcessLogoff(req);
        default:
            break;
    }
    Logger().Warning(fmt::format("Comando legado desconhecido: {}", static_cast<int>(req.Command)));
    TServerResponse r(rsInvalidCommand, "Comando não reconhecido");
    r.RequestID = req.RequestID;
    return r;
}

namespace {
// Names the older form in the pool's connection log while it runs.
struct TLegacyCommandLabel {
    explicit TLegacyCommandLabel(const char* command) { ConnDiagCommand = command; }
    TLegacyCommandLabel(const TLegacyCommandLabel&) = delete;
    TLegacyCommandLabel& operator=(const TLegacyCommandLabel&) = delete;
    ~TLegacyCommandLabel() { ConnDiagCommand.clear(); }
};

// A client's own SQL may carry secrets (a role's password, a token): the connection's last statement, which
// loss records write out, only names the form and the length in characters.
std::string LegacySqlLabel(std::string_view form, std::string_view sql) {
    const auto characters =
        std::count_if(sql.begin(), sql.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    return fmt::format("{}, {} caracteres", form, characters);
}
}  // namespace

TServerResponse TCommandProcessor::ProcessAuth(const TClientRequest& req) {
    try {
        const ordered_json& d = req.Data;
        TClientInfo info;
        info.ClientID = JsonStringMember(d, "client_id");
        info.UserName = JsonStringMember(d, "username");
        const std::string password = JsonStringMember(d, "password");
        info.DatabaseName = JsonStringMember(d, "database");
        const std::string server = TrimCopy(JsonStringMember(d, "servidor_db"));
        if (info.ClientID.empty() || info.UserName.empty() || password.empty() || info.DatabaseName.empty() ||
            server.empty()) {
            Logger().Warning("Credenciais incompletas em ProcessAuth");
            return TServerResponse(rsError, "Credenciais incompletas");
        }
        // libpq would read a value only up to a NUL: "senha\0x" would prove "senha".
        for (const std::string* text : std::initializer_list<const std::string*>{
                 &info.ClientID, &info.UserName, &password, &info.DatabaseName, &server})
            if (text->find('\0') != std::string::npos) throw std::runtime_error("credenciais com caractere nulo");
        // A port sent as text or a fraction is not quietly taken for the default.
        const auto portMember = d.find("porta_db");
        if (portMember != d.end() && !portMember->is_null() && !portMember->is_number_integer())
            throw std::runtime_error("porta do banco de dados inválida");
        const int64_t port = TCommandBase::ReadInt64(d, "porta_db", 5432);
        info.VexaFiscalURL = TrimCopy(JsonStringMember(d, "vexafiscal_url"));
        // The fiscal peer is sent the company's certificate and CSC: a login may only name the configured one.
        if (!info.VexaFiscalURL.empty() && info.VexaFiscalURL != TrimCopy(VexaFiscalEnderecoPadrao())) {
            Logger().Warning("VexaFiscal URL do login ignorada (difere do endereço configurado)");
            info.VexaFiscalURL.clear();
        }
        info.AmbienteNfe = TCommandBase::ReadInt(d, "ambiente_nfe", 0);
        // The target applies to this session only, and only an allowed host and port is ever contacted.
        if (!IsAllowedDatabaseHost(server))
            throw std::runtime_error("servidor de banco de dados não permitido: " + server);
        if (port < 1 || port > 65535) throw std::runtime_error("porta do banco de dados inválida");
        // The server's own port would answer a database handshake only at its 15 s deadline.
        if (port == ServerConfig().ListenPort)
            throw std::runtime_error("porta do banco de dados é a porta deste servidor");
        if (!IsAllowedDatabaseTarget(server, static_cast<int>(port)))
            throw std::runtime_error(fmt::format("porta do banco de dados não permitida: {}", port));

        // Proves the role's password: the client's own, never a configured one.
        TPgConnectParams test;
        test.Host = NormalizeDbHost(server);
        test.Port = static_cast<int>(port);
        test.Database = info.DatabaseName;
        test.User = info.UserName;
        test.Password = password;
        test.ConnectTimeoutSec = FDatabaseManager.Settings().ConnectTimeoutSec;
        // Guessing a role's password through this server is throttled as a login of that role, whatever host or
        // port spelling reaches it. A role is the cluster's, not a database's: keyed by the cluster and the role,
        // tries naming made-up databases share one key, and so its tries in flight (no ':' in the cluster's part,
        // which stands where a tenant stands in other subjects).
        std::string cluster = fmt::format("{}/{}", test.Host, test.Port);
        std::replace(cluster.begin(), cluster.end(), ':', '!');
        TLoginThrottle::TTentativa tentativa = TentarSenha(fmt::format("papel:{}:{}", cluster, test.User));
        if (!tentativa.Admitida()) throw std::runtime_error(MensagemAguarde(tentativa.Espera()));
        TFailedTargets& failed = FDatabaseManager.FailedTargets();
        // The server's own databases are no tenant's: refused as a target it cannot reach, before connecting.
        if (!IsTenantTarget(test.Database, test.User)) {
            Logger().Warningf("ProcessAuth: {}@{} não é banco de um cliente", test.User, test.Database);
            tentativa.Falhou();
            throw TDbError("banco de dados que não é de um cliente", "08001", true, false);
        }
        const std::string failedKey = TFailedTargets::Key(test.Host, test.Port, test.Database, test.User, password);
        failed.ThrowIfRecent(failedKey);  // a target that just failed is answered at once
        std::unique_ptr<TPgConnection> provada;
        try {
            provada = TPgConnection::Connect(test);
        } catch (const std::exception&) {
            tentativa.Falhou();
            failed.Remember(failedKey, std::current_exception());
            throw;
        }
        // As for direct logins: a role that can administer the cluster or bypass row security never gets a
        // session (whose raw SQL would then run as it). Answered and counted as a wrong password, so the answer
        // never tells that such a role's password was right; the log keeps the cause.
        if (provada->PrivilegedRole()) {
            Logger().Error("ProcessAuth: papel com privilégios administrativos recusado: " + test.User);
            tentativa.Falhou();
            const TDbError recusa("papel com privilégios administrativos recusado", "08001", true, false);
            failed.Remember(failedKey, std::make_exception_ptr(recusa));
            throw recusa;
        }
        tentativa.Sucesso();

        info.LegacyAuth = true;
        info.DBHost = server;
        info.DBPort = static_cast<int>(port);
        const std::string clientID = info.ClientID, database = info.DatabaseName, url = info.VexaFiscalURL;
        const int ambiente = info.AmbienteNfe;
        const std::string token = FSessionManager.AuthenticateLegacyClient(std::move(info));
        if (!url.empty()) Logger().Info("VexaFiscal URL registrada na sessão: " + url);
        if (ambiente > 0)
            Logger().Infof(
                "Ambiente NF-e registrado na sessão: {} ({})", ambiente, ambiente == 1 ? "Produção" : "Homologação"
            );

        ordered_json data = ordered_json::object();
        data["token"] = token;
        data["expires_in"] = 1800;
        Logger().Infof(
            "Autenticação bem-sucedida | ClientID={} DB={} Host={} Porta={} | VexaFiscal={}",
            clientID,
            database,
            server,
            port,
            url
        );
        return TServerResponse(rsSuccess, "Autenticado com sucesso", std::move(data));
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessAuth", e);
        return TServerResponse(rsError, std::string("Erro na autenticação: ") + AnswerText(e));
    }
}

TDbTarget TCommandProcessor::LegacySqlTarget(const std::string& token) const {
    const TClientInfoPtr session = FSessionManager.GetClientInfo(token);
    if (!session) throw std::runtime_error("sessão não encontrada");
    // Raw SQL only for sessions that proved the role's database password.
    if (!session->LegacyAuth)
        throw std::runtime_error("comando disponível apenas para sessões autenticadas com credenciais do banco");
    return TDbTarget{
        session->ClientID,
        session->DatabaseName,
        session->UserName,
        ServerConfig().DefaultRolePassword,
        session->DBHost,
        session->DBPort};
}

TServerResponse TCommandProcessor::ProcessQuery(const TClientRequest& req) {
    try {
        const std::string sql = JsonStringMember(req.Data, "sql");
        const TDbTarget target = LegacySqlTarget(req.Token);
        if (TrimCopy(sql).empty()) throw std::runtime_error("SQL não informado");
        const TLegacyCommandLabel label("query");
        TConnectionLease lease = FDatabaseManager.GetConnection(target);
        lease.Info().LastQuery = LegacySqlLabel("query", sql);
        lease.Info().DiscardOnRelease = true;
        const TPgResultSet rs = ExecRawSql(lease.Conn(), sql);
        ordered_json rows = ordered_json::array();
        for (int r = 0; r < rs.Rows(); ++r) {
            ordered_json row = ordered_json::object();
            for (int c = 0; c < rs.Cols(); ++c)
                row[std::string(rs.ColumnName(c))] = rs.IsNull(r, c) ? std::string() : std::string(rs.Value(r, c));
            rows.push_back(std::move(row));
        }
        ordered_json data = ordered_json::object();
        const size_t count = rows.size();
        data["rows"] = std::move(rows);
        data["count"] = count;
        return TServerResponse(rsSuccess, "Query executada com sucesso", std::move(data));
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessQuery", e);
        return TServerResponse(rsError, std::string("Erro: ") + e.what());
    }
}

TServerResponse TCommandProcessor::ProcessExecute(const TClientRequest& req) {
    if (!req.Data.contains("sql")) {
        Logger().Warning("ProcessExecute chamado sem SQL");
        return TServerResponse(rsError, "SQL não informado");
    }
    try {
        const std::string sql = JsonStringMember(req.Data, "sql");
        const TDbTarget target = LegacySqlTarget(req.Token);
        if (TrimCopy(sql).empty()) throw std::runtime_error("SQL não informado");
        const TLegacyCommandLabel label("execute");
        TConnectionLease lease = FDatabaseManager.GetConnection(target);
        lease.Info().LastQuery = LegacySqlLabel("execute", sql);
        lease.Info().DiscardOnRelease = true;
        const TPgResultSet rs = ExecRawSql(lease.Conn(), sql);
        ordered_json data = ordered_json::object();
        data["affected_rows"] = rs.AffectedRows();
        return TServerResponse(rsSuccess, "Comando executado com sucesso", std::move(data));
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessExecute", e);
        return TServerResponse(rsError, std::string("Erro ao executar comando: ") + e.what());
    }
}

TServerResponse TCommandProcessor::ProcessTask(const TClientRequest& req) {
    try {
        std::string taskName = JsonStringMember(req.Data, "task_name");
        std::string schedule = JsonStringMember(req.Data, "schedule");
        if (!req.Data.contains("task_name")) taskName = "unnamed_task";
        if (!req.Data.contains("schedule")) schedule = "now";
        ordered_json data = ordered_json::object();
        data["task_id"] = FormatCompactStamp(SystemNow());
        data["task_name"] = taskName;
        data["schedule"] = schedule;
        return TServerResponse(rsSuccess, "Tarefa agendada com sucesso", std::move(data));
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessTask", e);
        return TServerResponse(rsError, std::string("Erro ao agendar tarefa: ") + e.what());
    }
}

TServerResponse TCommandProcessor::ProcessStatus(const TClientRequest&) {
    try {
        return TServerResponse(rsSuccess, "Servidor operacional", StatusData());
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessStatus", e);
        return TServerResponse(rsError, std::string("Erro ao obter status: ") + e.what());
    }
}

TServerResponse TCommandProcessor::ProcessLogoff(const TClientRequest& req) {
    try {
        FSessionManager.RemoveSession(req.Token);
        return TServerResponse(rsSuccess, "Sessão encerrada com sucesso");
    } catch (const std::exception& e) {
        Logger().Error("Erro em ProcessLogoff", e);
        return TServerResponse(rsError, std::string("Erro ao encerrar sessão: ") + e.what());
    }
}

TServerResponse TCommandProcessor::RouteCommand(
    const std::string& command, const std::string& token, const ordered_json& params
) {
    TPipelineContext ctx(command, token, params, FSessionManager, FDatabaseManager);
    ctx.Command =
        std::make_unique<TCommandFuncAdapter>([this](
                                                  const std::string& c, const std::string& t, const ordered_json& p
                                              ) { return ExecuteCommandDirect(c, t, p); });
    // A host that has not loaded the steps still routes.
    if (GPipeline().Count() > 0) {
        GPipeline().Run(ctx);
    } else {
        ctx.Response = ExecuteCommandDirect(command, token, params);
    }
    if (!ctx.Response) return TServerResponse(rsError, "Pipeline não produziu resposta");
    return std::move(*ctx.Response);
}

TServerResponse TCommandProcessor::ExecuteCommandDirect(
    const std::string& command, const std::string& token, const ordered_json& params
) {
    TServerResponse response;
    try {
        const std::string module(CommandModule(command));
        const TRouteMatch route = FindRoute(command);
        if (route.Kind == TRouteKind::rkStatus) return TServerResponse(rsSuccess, "Servidor operacional", StatusData());
        if (route.Kind == TRouteKind::rkUnknownModule) {
            PrintConsole("ERRO: Módulo não encontrado: " + module);
            Logger().Warning("Módulo não encontrado: " + module);
            return TServerResponse(rsInvalidCommand, "Módulo não encontrado: " + module);
        }
        if (!route.Factory) return TServerResponse(rsInvalidCommand, "Comando não reconhecido: " + command);

        const TFamilyArgs args{FSessionManager, FDatabaseManager, token, FStartTime};
        const std::unique_ptr<TCommandBase> family = route.Factory(args);
        {
            ConnDiagCommand = command;
            const TConnDiagCommandReset reset;
            try {
                response = family->Execute(command, params);
                family->ReleaseConnection();  // the audit record below borrows one of its own
            } catch (const std::exception& e) {
                Logger().Error("Erro ao executar comando " + command, e);
                throw;
            }
        }
        if (ToLowerAscii(command).rfind("auditoria.", 0) != 0) {
            // An audit failure is logged and never changes the answer.
            try {
                AuditHook()(args, command, params, response);
            } catch (const std::exception& e) {
                Logger().Error("Erro ao executar comando " + command, e);
            }
        }
    } catch (const std::exception& e) {
        response.Status = rsError;
        response.Message = std::string("Erro ao rotear comando: ") + AnswerText(e);
        PrintConsole("ERRO: " + response.Message);
        Logger().Error("Erro em RouteCommand", e);
    }
    return response;
}
