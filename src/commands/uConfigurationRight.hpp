#pragma once

#include <string_view>

class TCommandBase;

// The configuration right: the logins admin, administrador and suporte (trimmed, any case), else the user's
// CONFIG permission row's "salvar", else the user's md_config flag; refused when all are missing. A user who
// is not active holds no right.
bool HasConfigurationRight(TCommandBase& command, int userCod);
// The refusal answered to a write of a setting that needs the configuration right.
inline constexpr std::string_view kSemDireitoConfiguracao = "Sem permissão: requer o direito de configuração";
// Refuses (TCommandBase::Refuse, with kSemDireitoConfiguracao) when the session's user lacks the right; the
// action is named in a warning line.
void RequireConfigurationRight(TCommandBase& command, std::string_view action);
// Whether a login would hold the right by its name alone (compared as the right itself compares it).
bool IsLoginWithRightByName(TCommandBase& command, std::string_view login);
