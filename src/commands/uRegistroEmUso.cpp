#include "commands/uRegistroEmUso.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
std::string TravaDasTabelasSemChave(std::span<const TUsoRegistro> usos) {
    std::vector<std::string_view> vistas;
    std::string tabelas;
    for (const TUsoRegistro& u : usos) {
        if (u.Chave || std::find(vistas.begin(), vistas.end(), u.Tabela) != vistas.end()) continue;
        vistas.push_back(u.Tabela);
        if (!tabelas.empty()) tabelas += ", ";
        tabelas += u.Tabela;
    }
    return tabelas.empty() ? std::string() : fmt::format("LOCK TABLE {} IN SHARE MODE", tabelas);
}

std::string ContagemDoUso(const TUsoRegistro& u) {
    return fmt::format("SELECT COUNT(*) FROM {} WHERE {}", u.Tabela, u.Condicao);
}

// The parameters a table's condition names (a statement is given only the ones it uses).
TSqlParams ParametrosDoUso(const TUsoRegistro& u, const TSqlParams& args) {
    TSqlParams usados;
    for (const TSqlParam& a : args)
        if (u.Condicao.find(":" + a.Name) != std::string_view::npos) usados.push_back(a);
    return usados;
}
}  // namespace

TVerificacaoUso VerificarUso(
    TTransaction& tx, const TSql& travar, std::span<const TUsoRegistro> usos, const TSqlParams& args
) {
    // Tables first, then the row: a writer of a keyed table waits on the row, never on a table this holds.
    if (const std::string trava = TravaDasTabelasSemChave(usos); !trava.empty()) tx.Command(trava);
    TVerificacaoUso r;
    r.Existe = tx.QueryOne(travar, args).has_value();
    if (!r.Existe) return r;
    for (const TUsoRegistro& u : usos)
        if (const auto n = tx.Scalar<int64_t>(ContagemDoUso(u), ParametrosDoUso(u, args)); n > 0) {
            r.Uso = TUsoEncontrado{n, u.Rotulo};
            break;
        }
    return r;
}

std::optional<TUsoEncontrado> ContarUsos(
    TCommandBase& cmd, std::span<const TUsoRegistro> usos, const TSqlParams& args
) {
    if (const std::string trava = TravaDasTabelasSemChave(usos); !trava.empty()) cmd.ExecuteCommand(trava);
    for (const TUsoRegistro& u : usos) {
        const ordered_json linhas = cmd.ExecuteQuery(ContagemDoUso(u), ParametrosDoUso(u, args));
        const int64_t n = linhas.empty() ? 0 : TCommandBase::ReadInt64(linhas.front(), "count");
        if (n > 0) return TUsoEncontrado{n, u.Rotulo};
    }
    return std::nullopt;
}
