#pragma once

#include <string_view>

class TCommandBase;

// The configuration right: the logins admin, administrador and suporte (trimmed, any case), else the user's
// CONFIG permission row's "salvar", else the user's md_config flag; refused when all are missing. A user who
// is not active holds no right.
bool HasConfigurationRight(TCommandBase& command, int userCod);
// Whether a login would hold the right by its name alone (compared as the right itself compares it).
bool IsLoginWithRightByName(TCommandBase& command, std::string_view login);
