/*
 * Keeps one agenda event in step with each sales order or service order. The order is read afresh,
 * its status letter becomes agendado, concluido or cancelado, and its delivery date decides the
 * rest: with a date the event is written, without one it is removed or only has its status
 * changed. One routine serves both kinds of order, driven by a TFonte that holds the query, texts
 * and letters. The entry points differ in what a failure does: it is logged, raised to the caller,
 * or, for the batch of sales orders, returned as text.
 */
#include "commands/uAgendaSync.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
// Missing values come back as empty text or 0, never null, so the reader tests for an empty
// entrega and turns the zero ids back into nulls when writing. The client has to belong to the
// order's company; otherwise the name is empty.
constexpr std::string_view kSqlPedidoVenda = R"sql(
SELECT v.cod, v.codemp, UPPER(TRIM(COALESCE(v.stavnd, ''))) AS status,
       COALESCE(TO_CHAR(v.dtaentrg, 'YYYY-MM-DD'), '') AS entrega,
       COALESCE(v.codcli, 0) AS codcli, COALESCE(v.codfun, 0) AS codfun, COALESCE(c.nome, '') AS cliente
  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli AND c.codemp = v.codemp
 WHERE v.cod = :cod AND v.codemp = :codemp
)sql";

// Must give the same column names and take the same parameters as kSqlPedidoVenda, since one
// routine reads both results.
constexpr std::string_view kSqlOS = R"sql(
SELECT o.cod, o.codemp, UPPER(TRIM(COALESCE(o.staos, ''))) AS status,
       COALESCE(TO_CHAR(o.dtaentrg, 'YYYY-MM-DD'), '') AS entrega,
       COALESCE(o.codcli, 0) AS codcli, COALESCE(o.codfun, 0) AS codfun, COALESCE(c.nome, '') AS cliente
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli AND c.codemp = o.codemp
 WHERE o.cod = :cod AND o.codemp = :codemp
)sql";

// The source key is the event's identity; a second synchronisation of the same order merges into its row. Texts
// are cut to the agenda's column widths, so a long customer name never costs the event.
constexpr std::string_view kSqlGravarEvento = R"sql(
INSERT INTO geral.agenda_eventos
       (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, cliente_id, cliente, responsavel_id,
        origem, origem_id, origem_chave, sincronizado_em, dtacad, dtalter)
VALUES (:codemp, left(:titulo, 200), :tipo, :status, CAST(:inicio AS timestamp), CAST(:fim AS timestamp), TRUE,
        :cliente_id, left(:cliente, 100), :responsavel_id, :origem, :origem_id, left(:chave, 100), now(), now(),
        now())
ON CONFLICT (codemp, origem_chave) WHERE origem_chave IS NOT NULL DO UPDATE
   SET titulo = EXCLUDED.titulo, status = EXCLUDED.status, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim,
       cliente_id = EXCLUDED.cliente_id, cliente = EXCLUDED.cliente, responsavel_id = EXCLUDED.responsavel_id,
       sincronizado_em = now(), dtalter = now()
)sql";

constexpr std::string_view kSqlExcluirEvento = R"sql(
DELETE FROM geral.agenda_eventos
 WHERE codemp = :codemp AND origem_chave = :chave
)sql";

// Changes nothing but the status, so the event stays on the day it last had. An order that never
// had an event matches no row, and none is created.
constexpr std::string_view kSqlAtualizarStatus = R"sql(
UPDATE geral.agenda_eventos
   SET status = :status, dtalter = now()
 WHERE codemp = :codemp AND origem_chave = :chave
)sql";

// The batch in one statement: every selected order's event written, removed or marked as the single-order
// routine would, so a company's whole order book costs one pass instead of several round trips per order. The three
// writes touch disjoint keys (with a date; without one and open; without one and closed), as one statement requires.
constexpr TSql kSqlLote{"agendasync.lote", R"sql(
WITH pedidos AS (
    SELECT v.cod, v.dtaentrg, NULLIF(v.codcli, 0) AS cliente_id, NULLIF(v.codfun, 0) AS responsavel_id,
           COALESCE(c.nome, '') AS cliente, 'PEDIDO_VENDA:' || v.codemp || ':' || v.cod AS chave,
           CASE UPPER(TRIM(COALESCE(v.stavnd, ''))) WHEN 'F' THEN 'concluido' WHEN 'C' THEN 'cancelado'
                WHEN 'L' THEN 'cancelado' ELSE 'agendado' END AS status
      FROM vendas.vnd v
      LEFT JOIN geral.clientes c ON c.cod = v.codcli AND c.codemp = v.codemp
     WHERE v.codemp = :codemp
       AND (v.dtaentrg IS NOT NULL
            OR EXISTS (SELECT 1 FROM geral.agenda_eventos a
                        WHERE a.codemp = v.codemp AND a.origem = 'pedido' AND a.origem_id = v.cod))
       AND (NULLIF(:desde, '') IS NULL OR v.dtalter >= CAST(NULLIF(:desde, '') AS timestamp))
), gravados AS (
    INSERT INTO geral.agenda_eventos
           (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, cliente_id, cliente, responsavel_id,
            origem, origem_id, origem_chave, sincronizado_em, dtacad, dtalter)
    SELECT :codemp,
           left(CASE WHEN p.cliente = '' THEN 'Entrega do Pedido #' || p.cod
                     ELSE 'Entrega #' || p.cod || ' — ' || p.cliente END, 200),
           'entrega', p.status, p.dtaentrg + TIME '08:00', p.dtaentrg + TIME '18:00', TRUE, p.cliente_id,
           left(p.cliente, 100), p.responsavel_id, 'pedido', p.cod, p.chave, now(), now(), now()
      FROM pedidos p
     WHERE p.cod > 0 AND p.dtaentrg IS NOT NULL
    ON CONFLICT (codemp, origem_chave) WHERE origem_chave IS NOT NULL DO UPDATE
       SET titulo = EXCLUDED.titulo, status = EXCLUDED.status, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim,
           cliente_id = EXCLUDED.cliente_id, cliente = EXCLUDED.cliente, responsavel_id = EXCLUDED.responsavel_id,
           sincronizado_em = now(), dtalter = now()
    RETURNING 1
), removidos AS (
    DELETE FROM geral.agenda_eventos a
     USING pedidos p
     WHERE p.cod > 0 AND p.dtaentrg IS NULL AND p.status = 'agendado'
       AND a.codemp = :codemp AND a.origem_chave = p.chave
    RETURNING 1
), marcados AS (
    UPDATE geral.agenda_eventos a
       SET status = p.status, dtalter = now()
      FROM pedidos p
     WHERE p.cod > 0 AND p.dtaentrg IS NULL AND p.status <> 'agendado'
       AND a.codemp = :codemp AND a.origem_chave = p.chave
    RETURNING 1
)
SELECT (SELECT count(*) FROM pedidos) AS pedidos, (SELECT count(*) FROM gravados) AS gravados,
       (SELECT count(*) FROM removidos) AS removidos, (SELECT count(*) FROM marcados) AS marcados
)sql"};

// What differs between a sales order and a service order.
struct TFonte {
    // Takes :cod and :codemp and returns status, entrega, codcli, codfun and cliente.
    std::string_view SqlLer;
    std::string_view Prefixo;  // of the key
    std::string_view Tipo;     // tipo of the event
    std::string_view Origem;   // origem of the event
    std::string_view Titulo;   // followed by the number
    // Used in place of Titulo when the client's name is empty.
    std::string_view TituloSemNome;
    // Each character is a status of its own: "CF" means C or F. A letter in neither this list nor
    // Cancelado counts as agendado.
    std::string_view Concluido;  // status letters
    std::string_view Cancelado;
    std::string_view ErroPrefixo;
    std::string_view LogSemEntrega;
    std::string_view LogAtualizado;
};

// kSqlLote repeats these values in SQL: the key prefix, tipo, origem, both titles and the status
// letters. A change here has to be made there too, or the batch and the single-order routine would
// write the same order differently, and a changed prefix would give it a second event.
constexpr TFonte kPedido{
    kSqlPedidoVenda,
    "PEDIDO_VENDA",
    "entrega",
    "pedido",
    "Entrega #",
    "Entrega do Pedido #",
    "F",
    "CL",
    "AgendaSync.Pedido: ",
    "AgendaSync: evento removido (sem entrega) - ",
    "AgendaSync: evento atualizado sem entrega - ",
};

// The letters do not mean the same as for sales orders: C is concluded here but cancelled in
// kPedido.
constexpr TFonte kOS{
    kSqlOS,
    "OS",
    "OS",
    "os",
    "OS #",
    "OS #",
    "CF",
    "X",
    "AgendaSync.OS: ",
    "AgendaSync: evento OS removido (sem entrega) - ",
    "AgendaSync: evento OS atualizado sem entrega - ",
};

// The length test is needed because find looks for a substring: an empty text would be found at
// position 0 and count as concluded, and "CL" as a whole would match the cancelled list of sales
// orders.
std::string StatusAgenda(const TFonte& fonte, std::string_view letra) {
    if (letra.size() == 1 && fonte.Concluido.find(letra) != std::string_view::npos) return "concluido";
    if (letra.size() == 1 && fonte.Cancelado.find(letra) != std::string_view::npos) return "cancelado";
    return "agendado";
}

// Keeps an order without a client or employee from storing id 0 in the agenda; the batch does the
// same with NULLIF.
TSqlValue NullIfZero(int v) {
    return v == 0 ? TSqlValue() : TSqlValue(v);
}

// The event in step with its order; raises on a failure (`chave` is set first, for the caller's log).
void GravarEventoDaFonte(TCommandBase& cmd, const TFonte& fonte, int codemp, int numero, std::string& chave) {
    // Returns before the key is set, so no statement runs and the caller's chave stays as it was.
    if (codemp <= 0 || numero <= 0) return;
    // Sales order 45 of company 2 gets "PEDIDO_VENDA:2:45". The batch builds the same text, so
    // both routes meet on one row.
    chave = fmt::format("{}:{}:{}", fonte.Prefixo, codemp, numero);
    const ordered_json rows = cmd.RunQuery(fonte.SqlLer, {{"cod", numero}, {"codemp", codemp}});
    if (rows.empty()) {
        // Compares addresses, not contents, so the fonte passed in must be kPedido itself; a copy
        // of it would be taken for a service order. A sales order that is not found only leaves a
        // warning, and its event is not touched.
        if (&fonte == &kPedido) {
            Logger().Warning("AgendaSync: pedido não encontrado - " + chave);
        } else {  // the order was deleted: so is its event
            cmd.RunCommand(kSqlExcluirEvento, {{"codemp", codemp}, {"chave", chave}});
            Logger().Info("AgendaSync: evento OS removido (excluída) - " + chave);
        }
        return;
    }
    const ordered_json& row = rows[0];
    std::string letra = TCommandBase::ReadText(row, "status");
    // A blank status is read as A, which is in neither letter list of either source and so becomes
    // agendado.
    if (letra.empty()) letra = "A";
    const std::string status = StatusAgenda(fonte, letra);
    const std::string entrega = TCommandBase::ReadText(row, "entrega");
    // The date is tested before the status, so a concluded or cancelled order that has a date is
    // still written in full, and gets an event even if it had none.
    if (!entrega.empty()) {
        const std::string cliente = TCommandBase::ReadText(row, "cliente");
        const std::string titulo = cliente.empty() ? fmt::format("{}{}", fonte.TituloSemNome, numero)
                                                   : fmt::format("{}{} — {}", fonte.Titulo, numero, cliente);
        // A delivery on a given day is written from 08:00 to 18:00 and still flagged as all day.
        // If the event exists, its tipo and origin columns stay and the other order data are
        // replaced.
        cmd.RunCommand(
            kSqlGravarEvento,
            {
                {"codemp", codemp},
                {"titulo", titulo},
                {"tipo", fonte.Tipo},
                {"status", status},
                {"inicio", entrega + "T08:00:00"},
                {"fim", entrega + "T18:00:00"},
                {"cliente_id", NullIfZero(TCommandBase::ReadInt(row, "codcli"))},
                {"cliente", cliente},
                {"responsavel_id", NullIfZero(TCommandBase::ReadInt(row, "codfun"))},
                {"origem", fonte.Origem},
                {"origem_id", numero},
                {"chave", chave},
            }
        );
        Logger().Info("AgendaSync: " + chave + " status=" + status);
    } else if (status == "agendado") {
        // An open order without a date has no day to be shown on, so the event from its earlier
        // date goes.
        cmd.RunCommand(kSqlExcluirEvento, {{"codemp", codemp}, {"chave", chave}});
        Logger().Info(std::string(fonte.LogSemEntrega) + chave);
    } else {
        // A concluded or cancelled order whose date was taken away keeps its event on the former
        // day, with only the new status.
        cmd.RunCommand(kSqlAtualizarStatus, {{"status", status}, {"codemp", codemp}, {"chave", chave}});
        Logger().Info(std::string(fonte.LogAtualizado) + chave + " status=" + status);
    }
}

void Sincronizar(TCommandBase& cmd, const TFonte& fonte, int codemp, int numero) noexcept {
    // Declared outside the try so that the handlers can name the order. It is still empty if the
    // failure came before the key was built.
    std::string chave;
    try {
        // A run of its own, never undoing the order's: given up on a busy row, the event would be left behind.
        const TUnboundedLockWaits espera;
        GravarEventoDaFonte(cmd, fonte, codemp, numero, chave);
    } catch (const std::exception& e) {
        // The exception must end here: the function is noexcept, so one that got out would
        // terminate the process. The handler below covers what is not a std::exception.
        Logger().Error(std::string(fonte.ErroPrefixo) + e.what() + " [" + chave + "]");
    } catch (...) {
        Logger().Error(std::string(fonte.ErroPrefixo) + "erro desconhecido [" + chave + "]");
    }
}
}  // namespace

// For callers whose own work must stand whatever happens to the agenda: they get no sign of a
// failure, which appears only in the log.
void SincronizarAgendaPedidoVenda(TCommandBase& cmd, int codemp, int codvnd) noexcept {
    Sincronizar(cmd, kPedido, codemp, codvnd);
}

void SincronizarAgendaOS(TCommandBase& cmd, int codemp, int codos) noexcept {
    Sincronizar(cmd, kOS, codemp, codos);
}

// Unlike the synchronising form, it lets a failure reach the caller and sets up no lock-wait
// object of its own. The key is needed only as an output argument and is dropped.
void AcompanharAgendaPedidoVenda(TCommandBase& cmd, int codemp, int codvnd) {
    std::string chave;
    GravarEventoDaFonte(cmd, kPedido, codemp, codvnd, chave);
}

void AcompanharAgendaOS(TCommandBase& cmd, int codemp, int codos) {
    std::string chave;
    GravarEventoDaFonte(cmd, kOS, codemp, codos, chave);
}

// Returns nothing on success, which includes finding no order to synchronise, and the error's text
// on failure. It works on sales orders only.
std::optional<std::string> SincronizarAgendaPedidosLote(
    TCommandBase& cmd, int codemp, std::string_view alteradoApos
) noexcept {
    try {
        // alteradoApos goes in as text and is cast to a timestamp in the statement, so text that
        // is not a valid timestamp comes back as an error. When it is empty, the date filter is
        // off and every order with a date or an existing event is taken.
        const std::optional<ordered_json> r = cmd.QueryOne(kSqlLote, {{"codemp", codemp}, {"desde", alteradoApos}});
        // Counts the orders selected, not the events changed. An order with a number of 0 or less
        // is counted here but skipped by all three writes, so the figures logged below need not
        // add up to it.
        const int64_t pedidos = r ? TCommandBase::ReadInt64(*r, "pedidos") : 0;
        if (pedidos == 0) {
            Logger().Info(fmt::format("AgendaSync: nenhum pedido para sincronizar (codemp={})", codemp));
            return std::nullopt;
        }
        Logger().Info(fmt::format("AgendaSync: sincronizando {} pedidos (codemp={})", pedidos, codemp));
        Logger().Info(fmt::format(
            "AgendaSync: {} evento(s) gravados, {} removido(s), {} atualizado(s) sem entrega (codemp={})",
            TCommandBase::ReadInt64(*r, "gravados"),
            TCommandBase::ReadInt64(*r, "removidos"),
            TCommandBase::ReadInt64(*r, "marcados"),
            codemp
        ));
        Logger().Info(fmt::format("AgendaSync: lote concluído (codemp={})", codemp));
        return std::nullopt;
    } catch (const std::exception& e) {
        Logger().Error(std::string("AgendaSync.Lote: ") + e.what());
        // The text is returned as well as logged, so the caller can report why the batch failed;
        // being one statement, a failed batch leaves none of its three writes behind.
        return std::string(e.what());
    } catch (...) {
        Logger().Error("AgendaSync.Lote: erro desconhecido");
        return std::string("erro desconhecido");
    }
}
