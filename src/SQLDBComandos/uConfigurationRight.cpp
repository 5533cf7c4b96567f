/*
 * Decides from the user's own record and its CONFIG module row whether an active user holds the
 * configuration right.
 */
#include "uConfigurationRight.hpp"

#include "uCommandBase.hpp"

namespace {
// The listed logins win over any row; md_config counts only when no CONFIG row exists or the first
// one's salvar is null.
constexpr std::string_view kSqlDireitoConfiguracao = R"sql(
SELECT CASE
         WHEN lower(btrim(u.login)) IN ('admin', 'administrador', 'suporte') THEN TRUE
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
}  // namespace

bool HasConfigurationRight(TCommandBase& command, int userCod) {
    if (userCod < 1) return false;
    const ordered_json v = command.ExecuteScalar(kSqlDireitoConfiguracao, {{"cod", userCod}});
    // An unknown or inactive user gives null, hence no right.
    return v.is_boolean() && v.get<bool>();
}
