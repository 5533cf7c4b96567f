#pragma once

#include <span>
#include <string_view>

class TCommandBase;

// The configuration right: the logins admin, administrador and suporte (trimmed, any case), else the user's
// CONFIG permission row's "salvar", else the user's md_config flag; refused when all are missing. A user who
// is not active holds no right.
bool HasConfigurationRight(TCommandBase& command, int userCod);
// The refusal answered to a write of a setting that needs the configuration right.
inline constexpr std::string_view kSemDireitoConfiguracao = "Sem permissão: requer o direito de configuração";

// When a control asks for the right.
enum class TQuandoControle {
    qcSempre,      // every run of the action: TCommandBase::Dispatch asks before the handler runs
    qcQuandoMuda,  // the handler asks (RequireConfigurationRight, HoldsRightOfControl): when the write changes what
                   // the control covers, or after its own checks
};

// One control: an action that writes a setting or a gate only a holder of the configuration right may write.
struct TControle {
    std::string_view Acao;  // lower-case, as the family's action table names it
    TQuandoControle Quando;
    std::string_view Cobre;  // what the control covers
};

// Every control of the system, each named once.
std::span<const TControle> Controles();

// The declared control of an action, or null.
const TControle* ControleDaAcao(std::string_view action);

// Whether the session's user holds the right for a declared control; a refusal is named in a warning line. For
// handlers that answer the refusal in their own words. The action must be a declared control (std::logic_error
// otherwise).
bool HoldsRightOfControl(TCommandBase& command, std::string_view action);
// Refuses (TCommandBase::Refuse, with kSemDireitoConfiguracao) when the session's user lacks the right; the
// action is named in a warning line. The action must be a declared control (std::logic_error otherwise), so no
// check exists outside the table.
void RequireConfigurationRight(TCommandBase& command, std::string_view action);
// Whether the session's user may manage another user's account and grants: every company that user may enter (the
// login's rule) or holds a row for, even a revoked one, is one the session's user reaches within the session
// company's group, or he holds none yet. The session's user's grants to other groups manage nobody from here.
// Sharing one company is not enough: his password, modules or grants would reach the other group's companies
// through whoever manages him here (a revoked row is given back by its own group).
bool ManagesUser(TCommandBase& command, int targetCod);
// Whether a user row has this code: a write naming nobody is refused, never answered as done.
bool UserExists(TCommandBase& command, int userCod);
inline constexpr std::string_view kUsuarioNaoEncontrado = "Usuário não encontrado";
// Whether an active user may enter the company by the login's rule: who a row names as its person in charge.
bool UserReachesCompany(TCommandBase& command, int userCod, int codemp);
// Whether a login would hold the right by its name alone (compared as the right itself compares it).
bool IsLoginWithRightByName(TCommandBase& command, std::string_view login);
