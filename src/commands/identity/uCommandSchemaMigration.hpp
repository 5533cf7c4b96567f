#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "schema": reports the tenant database's schema version and brings it to the server's version.
// Only the caller's own tenant database is touched.
class TCommandSchemaMigration : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The "schema" object of the answers.
    static ordered_json BuildStatus(const std::string& database, int currentVersion, std::string_view state);

private:
    TServerResponse ProcessStatus(const ordered_json& params);
    TServerResponse ProcessAtualizar(const ordered_json& params);
};
