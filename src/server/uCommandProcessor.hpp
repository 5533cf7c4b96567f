#pragma once

#include <string>
#include <string_view>

#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"

class TClientSessionManager;
class TDatabaseManager;
struct TDbTarget;

// Turns one request line into one answer line.
class TCommandProcessor {
public:
    TCommandProcessor(TClientSessionManager& sessions, TDatabaseManager& pool);

    std::string ProcessRequest(std::string_view line);

    static bool IsStructuredCommand(std::string_view command) { return command.find('.') != std::string_view::npos; }

    // Runs a dotted command through the pipeline.
    TServerResponse RouteCommand(const std::string& command, const std::string& token, const ordered_json& params);
    // The module router: creates the family of the command's module and runs it.
    TServerResponse ExecuteCommandDirect(
        const std::string& command, const std::string& token, const ordered_json& params
    );

    TSystemTime StartTime() const { return FStartTime; }
    // "active_sessions", "uptime_minutes", "server_time": the status answer of both request forms.
    ordered_json StatusData() const;

    TClientSessionManager& SessionManager() const { return FSessionManager; }
    TDatabaseManager& DatabaseManager() const { return FDatabaseManager; }

private:
    TServerResponse ProcessLegacy(std::string_view line, const std::string& commandText);
    TServerResponse ProcessAuth(const TClientRequest& req);
    TServerResponse ProcessQuery(const TClientRequest& req);
    TServerResponse ProcessExecute(const TClientRequest& req);
    TServerResponse ProcessTask(const TClientRequest& req);
    TServerResponse ProcessStatus(const TClientRequest& req);
    TServerResponse ProcessLogoff(const TClientRequest& req);
    // Pool target of a session allowed to run the older raw-SQL forms; throws otherwise.
    TDbTarget LegacySqlTarget(const std::string& token) const;

    TClientSessionManager& FSessionManager;
    TDatabaseManager& FDatabaseManager;
    TSystemTime FStartTime;
};
