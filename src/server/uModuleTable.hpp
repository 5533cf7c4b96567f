#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"

class TClientSessionManager;
class TDatabaseManager;
class TCommandBase;

// What the router hands a family's constructor.
struct TFamilyArgs {
    TClientSessionManager& Sessions;
    TDatabaseManager& Pool;
    const std::string& Token;
    TSystemTime StartTime;  // the processor's start, read by the system diagnostics
};

using TFamilyFactory = std::unique_ptr<TCommandBase> (*)(const TFamilyArgs&);

template <typename T>
std::unique_ptr<TCommandBase> MakeFamily(const TFamilyArgs& a) {
    return std::make_unique<T>(a.Sessions, a.Pool, a.Token);
}

// One row of the module table. A null factory marks a family that is not built yet.
struct TModuleRoute {
    std::string_view Module;
    std::string_view CommandContains;  // when set, the row takes only commands containing it (lower-cased)
    std::string_view ClassName;
    TFamilyFactory Factory;
    bool Exact = false;  // CommandContains must be the whole command (lower-cased)
};

enum class TRouteKind { rkFamily, rkStatus, rkUnknownModule };

struct TRouteMatch {
    TRouteKind Kind = TRouteKind::rkUnknownModule;
    std::string_view ClassName;
    TFamilyFactory Factory = nullptr;
};

// The module of a command: the text before the first dot, or the whole command.
std::string_view CommandModule(std::string_view command);
// First matching extra route, then the first matching row of the module table (modules compared lower-cased).
TRouteMatch FindRoute(std::string_view command);

// Extra routes for test builds only: production registers none. Call before requests run. With
// commandContains set, the route takes only the commands containing it (lower-cased).
void RegisterExtraModule(std::string_view module, TFamilyFactory factory, std::string_view commandContains = {});

// Called after every routed command except "auditoria." ones; by default records it in the audit trail. Its
// failures are logged and never change the answer.
using TAuditHook =
    void (*)(const TFamilyArgs&, std::string_view command, const ordered_json& params, const TServerResponse& response);
void SetAuditHook(TAuditHook hook);  // null restores the default
TAuditHook AuditHook();
