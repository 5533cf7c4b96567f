#include "commands/uAgendaFinSync.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr TSql kSqlTitulo{"agendafin.titulo", R"sql(
SELECT t.tiplnc, UPPER(TRIM(COALESCE(t.status, ''))) AS status, COALESCE(t.vlrsld, 0) AS vlrsld,
       COALESCE(TO_CHAR(t.dtavnc, 'YYYY-MM-DD'), '') AS vencimento,
       COALESCE(t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7, FALSE) AS na_janela,
       COALESCE(CASE t.tipfav WHEN 'C' THEN c.nome WHEN 'F' THEN f.nome WHEN 'L' THEN e.nome END, '') AS nome
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes c ON t.tipfav = 'C' AND c.cod = t.idfav
  LEFT JOIN geral.frndor f ON t.tipfav = 'F' AND f.cod = t.idfav
  LEFT JOIN geral.funcnr e ON t.tipfav = 'L' AND e.codemp = t.idemp AND e.cod = t.idfav
 WHERE t.id = :id AND t.idemp = :codemp
)sql"};

constexpr TSql kSqlGravarTitulo{"agendafin.gravartitulo", R"sql(
INSERT INTO geral.agenda_eventos (codemp, origem_chave, origem, origem_id, tipo, titulo, observacao, inicio, fim,
       dia_inteiro, status, sincronizado_em, dtacad, dtalter)
VALUES (:codemp, :chave, 'financeiro', :id, :tipo, :titulo, 'Vcto: ' || CAST(:vencimento AS text),
        CAST(CAST(:vencimento AS text) AS date) + TIME '08:00', CAST(CAST(:vencimento AS text) AS date) + 1, TRUE, 'agendado', now(), now(), now())
ON CONFLICT (codemp, origem_chave) DO UPDATE
   SET titulo = EXCLUDED.titulo, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, observacao = EXCLUDED.observacao,
       sincronizado_em = now(), dtalter = now()
)sql"};

constexpr TSql kSqlExcluirEvento{"agendafin.excluir", R"sql(
DELETE FROM geral.agenda_eventos WHERE codemp = :codemp AND origem_chave = :chave
)sql"};

// The four summaries' counts and sums at once, in the order they are written.
constexpr TSql kSqlResumos{"agendafin.resumos", R"sql(
SELECT COUNT(*) FILTER (WHERE tiplnc = 'C' AND dtavnc < CURRENT_DATE) AS n1,
       COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'C' AND dtavnc < CURRENT_DATE), 0) AS v1,
       COUNT(*) FILTER (WHERE tiplnc = 'D' AND dtavnc < CURRENT_DATE) AS n2,
       COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'D' AND dtavnc < CURRENT_DATE), 0) AS v2,
       COUNT(*) FILTER (WHERE tiplnc = 'C' AND dtavnc = CURRENT_DATE) AS n3,
       COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'C' AND dtavnc = CURRENT_DATE), 0) AS v3,
       COUNT(*) FILTER (WHERE tiplnc = 'D' AND dtavnc = CURRENT_DATE) AS n4,
       COALESCE(SUM(vlrsld) FILTER (WHERE tiplnc = 'D' AND dtavnc = CURRENT_DATE), 0) AS v4
  FROM financeiro.tb001
 WHERE idemp = :codemp AND UPPER(TRIM(status)) IN ('A', 'P', 'I') AND vlrsld > 0 AND dtavnc <= CURRENT_DATE
)sql"};

constexpr TSql kSqlGravarResumo{"agendafin.gravarresumo", R"sql(
INSERT INTO geral.agenda_eventos (codemp, origem_chave, origem, tipo, titulo, observacao, inicio, fim, dia_inteiro,
       status, sincronizado_em, dtacad, dtalter)
VALUES (:codemp, :chave, 'financeiro', :tipo, :titulo, :observacao, CURRENT_DATE, CURRENT_DATE + 1, TRUE,
        'agendado', now(), now(), now())
ON CONFLICT (codemp, origem_chave) DO UPDATE
   SET titulo = EXCLUDED.titulo, observacao = EXCLUDED.observacao, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim,
       sincronizado_em = now(), dtalter = now()
)sql"};

struct TResumo {
    std::string_view Chave;  // followed by the company
    std::string_view Rotulo;
    bool Receber;
};
constexpr TResumo kResumos[] = {
    {"FIN_RECEBER_ATRASO:", "Receber vencido", true},
    {"FIN_PAGAR_ATRASO:", "Pagar vencido", false},
    {"FIN_RECEBER_HOJE:", "Receber hoje", true},
    {"FIN_PAGAR_HOJE:", "Pagar hoje", false},
};

std::string_view Simbolo(bool receber) {
    return receber ? "📥" : "📤";
}
std::string_view Tipo(bool receber) {
    return receber ? "RECEBIMENTO" : "PAGAMENTO";
}
}  // namespace

std::string FormatBRL(double valor) {
    const auto centavos = static_cast<long long>(std::nearbyint(valor * 100));  // ties to even
    std::string inteiro = std::to_string(centavos / 100);
    if (inteiro.size() > 3) inteiro.insert(inteiro.size() - 3, ".");
    if (inteiro.size() > 7) inteiro.insert(inteiro.size() - 7, ".");
    return fmt::format("R$ {},{:02}", inteiro, centavos % 100);
}

void SincronizarAgendaFinTitulo(TCommandBase& cmd, int codemp, int id) noexcept {
    if (codemp <= 0 || id <= 0) return;
    const std::string chave = fmt::format("FIN_TITULO:{}:{}", codemp, id);
    try {
        const std::optional<ordered_json> t = cmd.QueryOne(kSqlTitulo, {{"id", id}, {"codemp", codemp}});
        const std::string status = t ? TCommandBase::ReadText(*t, "status") : std::string();
        const double saldo = t ? TCommandBase::ReadDecimal(*t, "vlrsld") : 0;
        if (!t || (status != "A" && status != "P" && status != "I") || saldo <= 0 ||
            !TCommandBase::ReadBool(*t, "na_janela")) {
            cmd.ExecuteCommand(kSqlExcluirEvento, {{"codemp", codemp}, {"chave", chave}});
        } else {
            const bool receber = TCommandBase::ReadText(*t, "tiplnc") == "C";
            const std::string nome = TCommandBase::ReadText(*t, "nome");
            std::string titulo =
                fmt::format("{} {}: {}", Simbolo(receber), receber ? "Receber" : "Pagar", FormatBRL(saldo));
            if (!nome.empty()) titulo += " — " + nome;
            cmd.ExecuteCommand(
                kSqlGravarTitulo,
                {{"codemp", codemp},
                 {"chave", chave},
                 {"id", id},
                 {"tipo", Tipo(receber)},
                 {"titulo", titulo},
                 {"vencimento", TCommandBase::ReadText(*t, "vencimento")}}
            );
        }
        Logger().Infof("AgendaFinSync: evento individual {}", chave);
    } catch (const std::exception& e) {
        Logger().Errorf("AgendaFinSync.Titulo: {} [{}]", e.what(), chave);
    }
}

void SincronizarAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept {
    if (codemp <= 0) return;
    try {
        const std::optional<ordered_json> r = cmd.QueryOne(kSqlResumos, {{"codemp", codemp}});
        for (size_t i = 0; i < std::size(kResumos); ++i) {
            const TResumo& k = kResumos[i];
            const std::string chave = fmt::format("{}{}", k.Chave, codemp);
            const int64_t n = r ? TCommandBase::ReadInt64(*r, fmt::format("n{}", i + 1)) : 0;
            if (n == 0) {
                cmd.ExecuteCommand(kSqlExcluirEvento, {{"codemp", codemp}, {"chave", chave}});
                continue;
            }
            const double soma = TCommandBase::ReadDecimal(*r, fmt::format("v{}", i + 1));
            cmd.ExecuteCommand(
                kSqlGravarResumo,
                {{"codemp", codemp},
                 {"chave", chave},
                 {"tipo", Tipo(k.Receber)},
                 {"titulo", fmt::format("{} {} — {} título{}", Simbolo(k.Receber), k.Rotulo, n, n == 1 ? "" : "s")},
                 {"observacao", FormatBRL(soma)}}
            );
        }
    } catch (const std::exception& e) {
        Logger().Errorf("AgendaFinSync.Resumos: {} [codemp={}]", e.what(), codemp);
    }
}
