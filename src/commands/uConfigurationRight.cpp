#include "commands/uConfigurationRight.hpp"

#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kSqlDireitoConfiguracao = R"sql(
SELECT CASE
         WHEN lower(btrim(u.login)) = ANY(CAST(:nomes AS text[])) THEN TRUE
         ELSE COALESCE((SELECT f.salvar
                          FROM usuario.funcao f
                         WHERE f.cod_user = u.cod AND upper(btrim(f.nome_modulo)) = 'CONFIG'
                         ORDER BY f.cod
                         LIMIT 1),
                       u.md_config,
                       FALSE)
       END AS direito
  FROM usuario."user" u
 WHERE u.cod = :cod AND u.status IS TRUE
)sql";

// The logins that hold the right by name, compared trimmed and lower-cased.
constexpr std::string_view kNomesComDireito = "{admin,administrador,suporte}";

constexpr std::string_view kSqlNomeComDireito = R"sql(
SELECT lower(btrim(:login)) = ANY(CAST(:nomes AS text[]))
)sql";
}  // namespace

bool HasConfigurationRight(TCommandBase& command, int userCod) {
    if (userCod < 1) return false;
    const ordered_json v =
        command.ExecuteScalar(kSqlDireitoConfiguracao, {{"cod", userCod}, {"nomes", kNomesComDireito}});
    return v.is_boolean() && v.get<bool>();
}

void RequireConfigurationRight(TCommandBase& command, std::string_view action) {
    if (HasConfigurationRight(command, command.CurrentUserID())) return;
    Logger().Warningf("{} recusado sem direito de configuração | user={}", action, command.CurrentUserID());
    TCommandBase::Refuse(kSemDireitoConfiguracao);
}

bool IsLoginWithRightByName(TCommandBase& command, std::string_view login) {
    const ordered_json v = command.ExecuteScalar(kSqlNomeComDireito, {{"login", login}, {"nomes", kNomesComDireito}});
    return !v.is_boolean() || v.get<bool>();
}
