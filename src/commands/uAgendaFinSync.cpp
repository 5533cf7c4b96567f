/*
 * Turns changes of financial titles into agenda events, in two strands. A title change first
 * inserts a recount mark for the company, then reads the listed titles and sorts each into a batch
 * to write or a batch to remove. The four summaries are recounted apart from that, one company at
 * a time, and the recount clears the marks it has covered. The marks link the two strands, so
 * their table has to be ensured before either one runs. The repair path looks for a leftover mark
 * and recounts only when it finds one.
 */
#include "commands/uAgendaFinSync.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
// The listed titles, each once, as the agenda shows them (a missing one has no status).
constexpr TSql kSqlTitulos{"agendafin.titulos", R"sql(
SELECT i.id, t.tiplnc, UPPER(TRIM(COALESCE(t.status, ''))) AS status, COALESCE(t.vlrsld, 0) AS vlrsld,
       COALESCE(TO_CHAR(t.dtavnc, 'YYYY-MM-DD'), '') AS vencimento,
       COALESCE(t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7, FALSE) AS na_janela,
       COALESCE(CASE t.tipfav WHEN 'C' THEN c.nome WHEN 'F' THEN f.nome WHEN 'L' THEN e.nome END, '') AS nome
  FROM (SELECT DISTINCT n AS id FROM unnest(CAST(:ids AS int[])) AS n WHERE n > 0) i
  LEFT JOIN financeiro.tb001 t ON t.id = i.id AND t.idemp = :codemp
  LEFT JOIN geral.clientes c ON t.tipfav = 'C' AND c.cod = t.idfav
  LEFT JOIN geral.frndor f ON t.tipfav = 'F' AND f.cod = t.idfav
  LEFT JOIN geral.funcnr e ON t.tipfav = 'L' AND e.codemp = t.idemp AND e.cod = t.idfav
)sql"};

// A single INSERT with ON CONFLICT DO UPDATE may not touch the same row twice, so each key can
// occur only once in the arrays; the DISTINCT in kSqlTitulos sees to that. An event already there
// keeps its tipo, status and dtacad. A title due on the 10th starts at 08:00 that day and ends at
// midnight, as the 11th begins.
constexpr TSql kSqlGravarTitulos{"agendafin.gravartitulos", R"sql(
INSERT INTO geral.agenda_eventos (codemp, origem_chave, origem, origem_id, tipo, titulo, observacao, inicio, fim,
       dia_inteiro, status, sincronizado_em, dtacad, dtalter)
SELECT :codemp, u.chave, 'financeiro', u.id, u.tipo, u.titulo, 'Vcto: ' || u.vencimento,
       CAST(u.vencimento AS date) + TIME '08:00', CAST(u.vencimento AS date) + 1, TRUE, 'agendado', now(), now(), now()
  FROM unnest(CAST(:chaves AS text[]), CAST(:ids AS int[]), CAST(:tipos AS text[]), CAST(:titulos AS text[]),
              CAST(:vencimentos AS text[])) AS u(chave, id, tipo, titulo, vencimento)
ON CONFLICT (codemp, origem_chave) DO UPDATE
   SET titulo = EXCLUDED.titulo, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, observacao = EXCLUDED.observacao,
       sincronizado_em = now(), dtalter = now()
)sql"};

// A key without an event matches nothing, so titles that never had one can be listed along with
// the rest.
constexpr TSql kSqlExcluirEventos{"agendafin.excluirvarios", R"sql(
DELETE FROM geral.agenda_eventos WHERE codemp = :codemp AND origem_chave = ANY(CAST(:chaves AS text[]))
)sql"};

constexpr TSql kSqlExcluirEvento{"agendafin.excluir", R"sql(
DELETE FROM geral.agenda_eventos WHERE codemp = :codemp AND origem_chave = :chave
)sql"};

// A row per title change of a company not yet in its summaries, written with the change: inserts never wait on one
// another, so title changes of one company never queue behind a summary row. A recount clears what it counted; one
// that failed leaves them for the next.
constexpr std::string_view kSqlGarantirResumosPendentes = R"sql(
DO $$
BEGIN
    CREATE TABLE IF NOT EXISTS financeiro.agenda_resumo_pendente (
        id      BIGSERIAL PRIMARY KEY,
        codemp  INTEGER NOT NULL,
        criado  TIMESTAMP NOT NULL DEFAULT now()
    );
    CREATE INDEX IF NOT EXISTS idx_agenda_resumo_pendente_emp ON financeiro.agenda_resumo_pendente (codemp, id);
END $$
)sql";

constexpr TSql kSqlMarcarResumos{"agendafin.resumos.marcar", R"sql(
INSERT INTO financeiro.agenda_resumo_pendente (codemp) VALUES (:codemp)
)sql"};

constexpr TSql kSqlResumosPendentes{"agendafin.resumos.pendentes", R"sql(
SELECT EXISTS (SELECT 1 FROM financeiro.agenda_resumo_pendente WHERE codemp = :codemp)
)sql"};

// Read before the count: every change marked up to here has committed, so the count that follows sees it.
constexpr TSql kSqlUltimaPendente{"agendafin.resumos.ultima", R"sql(
SELECT COALESCE(MAX(id), 0) FROM financeiro.agenda_resumo_pendente WHERE codemp = :codemp
)sql"};

// The upper bound spares marks numbered after the one read before the count, so they still call
// for another recount.
constexpr TSql kSqlLimparPendentes{"agendafin.resumos.limpar", R"sql(
DELETE FROM financeiro.agenda_resumo_pendente WHERE codemp = :codemp AND id <= :ate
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

// The key holds the company but no date, so each recount moves the same row on to the current day
// instead of adding one per day.
constexpr TSql kSqlGravarResumo{"agendafin.gravarresumo", R"sql(
INSERT INTO geral.agenda_eventos (codemp, origem_chave, origem, tipo, titulo, observacao, inicio, fim, dia_inteiro,
       status, sincronizado_em, dtacad, dtalter)
VALUES (:codemp, :chave, 'financeiro', :tipo, :titulo, :observacao, CURRENT_DATE, CURRENT_DATE + 1, TRUE,
        'agendado', now(), now(), now())
ON CONFLICT (codemp, origem_chave) DO UPDATE
   SET titulo = EXCLUDED.titulo, observacao = EXCLUDED.observacao, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim,
       sincronizado_em = now(), dtalter = now()
)sql"};

// One summary event; Receber picks its symbol and its tipo.
struct TResumo {
    std::string_view Chave;  // followed by the company
    std::string_view Rotulo;
    bool Receber;
};
// The order is tied to the columns of kSqlResumos: entry 0 reads n1 and v1, entry 3 reads n4 and
// v4. Reordering one without the other puts figures under the wrong label.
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

// Works on whole cents, so that rounding carries into the units: 1.999 gives 200 cents and "R$
// 2,00", not a fraction of 100.
std::string FormatBRL(double valor) {
    const auto centavos = static_cast<long long>(std::nearbyint(valor * 100));  // ties to even
    std::string inteiro = std::to_string(centavos / 100);
    if (inteiro.size() > 3) inteiro.insert(inteiro.size() - 3, ".");
    // The length now includes the first separator, hence 7 rather than 6. 1234567 has become
    // 1234.567, 8 characters, and turns into 1.234.567; 123456 has become 123.456, 7 characters,
    // and stays.
    if (inteiro.size() > 7) inteiro.insert(inteiro.size() - 7, ".");
    return fmt::format("R$ {},{:02}", inteiro, centavos % 100);
}

void GarantirAgendaFinResumos(TCommandBase& cmd) {
    cmd.EnsureOnce("financeiro.agenda_resumo_pendente", kSqlGarantirResumosPendentes);
}

// Sorts the titles into two lists in one pass and sends each list as one statement, so the number
// of statements does not grow with the ids. It catches nothing: an exception from a statement
// reaches the caller.
void AcompanharAgendaFinTitulos(TCommandBase& cmd, int codemp, const std::vector<int>& ids) {
    if (codemp <= 0 || ids.empty()) return;
    // Marked whatever the titles turn out to be: one that is settled or falls due outside the
    // window gets no event here, yet it may still change the overdue or due-today figures.
    cmd.ExecuteCommand(kSqlMarcarResumos, {{"codemp", codemp}});
    std::vector<std::string> excluir, chaves, tipos, titulos, vencimentos;
    std::vector<int> gravar;
    const ordered_json linhas =
        cmd.ExecuteQuery(kSqlTitulos, {{"ids", TCommandBase::IntArrayParam(ids)}, {"codemp", codemp}});
    for (const ordered_json& t : linhas) {
        const int id = TCommandBase::ReadInt(t, "id");
        // Title 120 of company 3 gets "FIN_TITULO:3:120". The key is built from the id alone, so
        // it can be formed for a title that no longer exists and its event can still be removed.
        std::string chave = fmt::format("FIN_TITULO:{}:{}", codemp, id);
        const std::string status = TCommandBase::ReadText(t, "status");
        const double saldo = TCommandBase::ReadDecimal(t, "vlrsld");
        // A title not found in this company comes back with an empty status and so lands here too,
        // which removes its event. A title without a due date has na_janela false, so every
        // vencimento collected below is a real date and the casts in kSqlGravarTitulos hold.
        if ((status != "A" && status != "P" && status != "I") || saldo <= 0 ||
            !TCommandBase::ReadBool(t, "na_janela")) {
            excluir.push_back(std::move(chave));
            continue;
        }
        // Any tiplnc other than C is shown as a payable.
        const bool receber = TCommandBase::ReadText(t, "tiplnc") == "C";
        const std::string nome = TCommandBase::ReadText(t, "nome");
        std::string titulo =
            fmt::format("{} {}: {}", Simbolo(receber), receber ? "Receber" : "Pagar", FormatBRL(saldo));
        if (!nome.empty()) titulo += " — " + nome;
        // These five lists must grow together, one entry each per title: unnest pairs them by
        // position, and a shorter list would be padded with nulls.
        chaves.push_back(std::move(chave));
        gravar.push_back(id);
        tipos.emplace_back(Tipo(receber));
        titulos.push_back(std::move(titulo));
        vencimentos.push_back(TCommandBase::ReadText(t, "vencimento"));
    }
    if (!excluir.empty())
        cmd.ExecuteCommand(kSqlExcluirEventos, {{"codemp", codemp}, {"chaves", TCommandBase::TextArrayParam(excluir)}});
    if (!chaves.empty())
        cmd.ExecuteCommand(
            kSqlGravarTitulos,
            {{"codemp", codemp},
             {"chaves", TCommandBase::TextArrayParam(chaves)},
             {"ids", TCommandBase::IntArrayParam(gravar)},
             {"tipos", TCommandBase::TextArrayParam(tipos)},
             {"titulos", TCommandBase::TextArrayParam(titulos)},
             {"vencimentos", TCommandBase::TextArrayParam(vencimentos)}}
        );
    Logger().Infof("AgendaFinSync: {} evento(s) individuais, {} removido(s)", chaves.size(), excluir.size());
}

// Ensures the marks table first, because the call below begins by inserting into it. An exception
// from either step ends in the log.
void SincronizarAgendaFinTitulos(TCommandBase& cmd, int codemp, const std::vector<int>& ids) noexcept {
    try {
        // A run of its own, never undoing the titles': given up on a busy row, the agenda would be left behind.
        GarantirAgendaFinResumos(cmd);
        const TUnboundedLockWaits espera;
        AcompanharAgendaFinTitulos(cmd, codemp, ids);
    } catch (const std::exception& e) {
        Logger().Errorf("AgendaFinSync.Titulos: {} [codemp={}]", e.what(), codemp);
    }
}

void SincronizarAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept {
    if (codemp <= 0) return;
    try {
        GarantirAgendaFinResumos(cmd);
        // After the titles' command committed, with the command's bound on lock waits: a recount given up leaves the
        // company's marks, and the next read of the agenda recounts. One recount of a company at a time, so an older
        // count never overwrites a newer one.
        cmd.InTransaction(TAdvisoryKey{"financeiro.agenda_resumo_pendente", codemp}, [&](TTransaction& tx) {
            const int64_t ate = TCommandBase::ValueInt64(tx.ScalarJson(kSqlUltimaPendente, {{"codemp", codemp}}));
            // Aggregates without GROUP BY give one row even when no title matches, with counts of
            // 0, so a company whose last open title was settled still goes through the loop and
            // loses its old summaries.
            const std::optional<ordered_json> r = tx.QueryOne(kSqlResumos, {{"codemp", codemp}});
            for (size_t i = 0; i < std::size(kResumos); ++i) {
                const TResumo& k = kResumos[i];
                const std::string chave = fmt::format("{}{}", k.Chave, codemp);
                const int64_t n = r ? TCommandBase::ReadInt64(*r, fmt::format("n{}", i + 1)) : 0;
                // An empty summary is removed rather than shown with a zero, which also clears the
                // row left by an earlier recount.
                if (n == 0) {
                    tx.Command(kSqlExcluirEvento, {{"codemp", codemp}, {"chave", chave}});
                    continue;
                }
                const double soma = TCommandBase::ReadDecimal(*r, fmt::format("v{}", i + 1));
                // Three overdue receivables give the title "📥 Receber vencido — 3 títulos", with
                // their sum as the observation; a single one gives "1 título".
                tx.Command(
                    kSqlGravarResumo,
                    {{"codemp", codemp},
                     {"chave", chave},
                     {"tipo", Tipo(k.Receber)},
                     {"titulo", fmt::format("{} {} — {} título{}", Simbolo(k.Receber), k.Rotulo, n, n == 1 ? "" : "s")},
                     {"observacao", FormatBRL(soma)}}
                );
            }
            // With no marks ate is 0 and there is nothing to clear, though the summaries have been
            // rewritten all the same. Clearing belongs to the same transaction as the writes: if
            // either fails, both go back and the marks remain for the next recount.
            if (ate > 0) tx.Command(kSqlLimparPendentes, {{"codemp", codemp}, {"ate", static_cast<long long>(ate)}});
        });
    } catch (const std::exception& e) {
        Logger().Errorf("AgendaFinSync.Resumos: {} [codemp={}]", e.what(), codemp);
    }
}

// The check runs before the recount takes its lock, so two readers may both see the same mark and
// both recount. That costs a second pass but gives the same kind of result, as each one counts
// afresh.
void RepararAgendaFinResumos(TCommandBase& cmd, int codemp) noexcept {
    if (codemp <= 0) return;
    try {
        GarantirAgendaFinResumos(cmd);
        // Only a JSON true goes on; any other value counts as nothing pending.
        if (cmd.ExecuteScalar(kSqlResumosPendentes, {{"codemp", codemp}}) != true) return;
    } catch (const std::exception& e) {
        Logger().Errorf("AgendaFinSync.Resumos: {} [codemp={}]", e.what(), codemp);
        // If the check itself failed, no recount is tried; the marks are untouched, so a later
        // call can find them.
        return;
    }
    SincronizarAgendaFinResumos(cmd, codemp);
}
