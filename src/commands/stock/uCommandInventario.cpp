/*
 * Takes a stock count of one location from draft (RA) through counting (CT) and checking (CF) to
 * finished (FN), or to cancelled (CA) from those first three states. Starting copies the
 * location's balances onto the inventory as items, recording stores what was found beside the
 * balance of that moment, and finishing turns the differences into stock movements. Execute picks
 * the handler by command name. The handlers share the inventory row as their lock: changes of
 * state take it exclusively and recordings share it, so no count slips in while the state moves
 * on. Refusals found inside a transaction come back as TPasso values and become failed answers
 * outside it.
 */
#include "commands/stock/uCommandInventario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "core/uJoinedText.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kCodigoObrigatorio = "Código do inventário é obrigatório";
constexpr std::string_view kNaoEncontrado = "Inventário não encontrado";

// The inventory of the company, locked for the change of state that follows (shared for counting).
constexpr TSql kSqlTravar{"inventario.travar", R"sql(
SELECT status, codlcstq FROM estoque.inventario WHERE cod = :cod AND codemp = :codemp FOR UPDATE
)sql"};
// FOR SHARE lets several people record counts on one inventory at once, while a change of state,
// which needs FOR UPDATE, waits for them and makes later recordings wait for it.
constexpr TSql kSqlTravarContagem{"inventario.travar.contagem", R"sql(
SELECT status, codlcstq FROM estoque.inventario WHERE cod = :cod AND codemp = :codemp FOR SHARE
)sql"};

// A refusal decided inside a transaction, or the figure of the step.
struct TPasso {
    // Empty means the step went through. As a view it owns nothing, so it must point to text that
    // outlives the transaction, such as the literals and constants used here.
    std::string_view Erro;
    // Goes into the message and the answer's data when MudarEstado runs the step; recording an
    // item and cancelling leave it 0.
    int64_t Total = 0;
};

// Runs step(inventory row) on the company's inventory locked by `lock`, only while it is in `estado`.
template <typename F>
TPasso EmEstado(
    TTransaction& tx, const TSql& lock, int cod, int codemp, std::string_view estado, std::string_view recusa, F&& step
) {
    // The company is part of the lookup, so another company's inventory is answered as not found
    // rather than as being in the wrong state.
    const std::optional<ordered_json> inv = tx.QueryOne(lock, {{"cod", cod}, {"codemp", codemp}});
    if (!inv) return TPasso{kNaoEncontrado};
    // Compared only after the row lock is held: the state read here cannot change until the
    // transaction ends, and the step may rely on it.
    if (TCommandBase::ReadText(*inv, "status") != estado) return TPasso{recusa};
    return step(*inv);
}
}  // namespace

// For the handlers that only read. Those that write take their company from ReadWritableCodEmp
// instead.
int TCommandInventario::ReadCodEmp(const ordered_json& params) {
    const int codemp = ReadCompanyCode(params, "codemp", CurrentCompanyID());
    CheckCompanyScope(codemp);
    return codemp;
}

// Common path of starting, checking and finishing. EmEstado locks the row and tests the required
// state; the step then does the writes, including the new status, and returns the figure to
// report. A step that forgot to update the status would leave the inventory where it was, as
// nothing here sets it.
TServerResponse TCommandInventario::MudarEstado(
    const ordered_json& params, const TMudancaEstado& mudanca, const TPassoEstado& step
) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kCodigoObrigatorio));
    const int codemp = ReadWritableCodEmp(*this, params);
    const TPasso r = InTransaction([&](TTransaction& tx) {
        return EmEstado(tx, kSqlTravar, cod, codemp, mudanca.Estado, mudanca.Recusa, [&](const ordered_json& inv) {
            // The empty first member marks success; the step's figure becomes Total.
            return TPasso{{}, step(tx, cod, codemp, inv)};
        });
    });
    // A refusal returns before the audit entry, so only changes that went through are logged.
    if (!r.Erro.empty()) return Fail(std::string(r.Erro));
    LogAudit(mudanca.Action, params);
    // The message is a field and not a compile-time constant, hence fmt::runtime; a malformed
    // placeholder in it would show up only when run. With a Total of 3, starting answers
    // "Inventário iniciado — 3 produto(s) incluídos" and puts 3 under "total_produtos".
    return Ok(fmt::format(fmt::runtime(mudanca.Mensagem), r.Total), {{"cod", cod}, {mudanca.Chave, r.Total}});
}

namespace {
// The count and the page read the same inventories.
constexpr std::string_view kSqlInventariosFiltro = R"sql(  FROM estoque.inventario i
 WHERE i.codemp = :codemp
   AND (CAST(:status AS text) = '' OR i.status = CAST(:status AS text))
   AND (:codlcstq = 0 OR i.codlcstq = :codlcstq)
   AND (CAST(:dtaini AS date) IS NULL OR i.dtacad >= CAST(:dtaini AS date))
   AND (CAST(:dtafim AS date) IS NULL OR i.dtacad <= CAST(:dtafim AS date))
)sql";
constexpr std::string_view kSqlInventariosContar = R"sql(
SELECT count(*)
)sql";
// Names come from subqueries, so an inventory whose location or employee is not found still
// appears, with an empty name. An employee code can match in several companies: the inventory's
// own wins, then the lowest codemp. An item counts as counted once qtde_contada is not null, so a
// count of zero is included.
constexpr std::string_view kSqlInventariosColunas = R"sql(
SELECT i.cod, i.status, i.dtacad, i.dtaaber, i.dtafin, i.codlcstq,
       COALESCE((SELECT l.nome FROM estoque.locstq l WHERE l.cod = i.codlcstq), '') AS locnome,
       COALESCE(i.codfun, 0) AS codfun,
       COALESCE((SELECT f.nome FROM geral.funcnr f
                  WHERE f.cod = i.codfun AND (f.codemp = ANY(CAST(:grupo AS int[])) OR f.cmpemp = TRUE)
                  ORDER BY (f.codemp = i.codemp) DESC, f.codemp LIMIT 1), '') AS nomeresponsavel,
       COALESCE(i.obs, '') AS obs,
       (SELECT count(*) FROM estoque.inventario_item t WHERE t.codinventario = i.cod) AS total_itens,
       (SELECT count(*) FROM estoque.inventario_item t WHERE t.codinventario = i.cod AND t.qtde_contada IS NOT NULL)
           AS itens_contados
)sql";
// The code breaks ties between inventories of the same day; without it, rows could repeat or go
// missing from one page to the next.
constexpr std::string_view kSqlInventariosPagina = R"sql( ORDER BY i.dtacad DESC, i.cod DESC
 LIMIT :limite OFFSET :offset
)sql";
// In the shared filter an empty status, a location of 0 and a null date each switch their
// condition off. Both ends of the date range are included. A condition added to only one of the
// two statements would make the total disagree with the pages.
constexpr TSql kSqlContar{"inventario.listar.total", kJoinedText<kSqlInventariosContar, kSqlInventariosFiltro>};
constexpr TSql kSqlListar{
    "inventario.listar", kJoinedText<kSqlInventariosColunas, kSqlInventariosFiltro, kSqlInventariosPagina>};
}  // namespace

TServerResponse TCommandInventario::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    TSqlParams args{
        {"codemp", codemp},
        {"status", ReadText(params, "status", {}, true)},
        {"codlcstq", ReadInt(params, "codlcstq")},
        {"dtaini", ReadDate(params, "dtaini")},
        {"dtafim", ReadDate(params, "dtafim")},
    };
    const int64_t total = ValueInt64(ExecuteScalar(kSqlContar, args));
    // Added after the count has run, because limite, offset and grupo are parameters of the page
    // statement alone.
    args.push_back({"limite", ReadLimit(params, "limite", 50, 500)});
    const int64_t offset = ReadOffset(params);
    args.push_back({"offset", offset});
    args.push_back({"grupo", CompanyGroupParam(codemp)});
    // A page beyond the last row needs no query: with offset 100 and 80 inventories the answer has
    // no items but still gives the total of 80.
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, args);
    return Ok(fmt::format("{} inventário(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
constexpr TSql kSqlObter{"inventario.obter", R"sql(
SELECT i.cod, i.status, i.dtacad, i.dtaaber, i.dtafin, i.codlcstq,
       COALESCE((SELECT l.nome FROM estoque.locstq l WHERE l.cod = i.codlcstq), '') AS locnome,
       COALESCE(i.codfun, 0) AS codfun,
       COALESCE((SELECT f.nome FROM geral.funcnr f
                  WHERE f.cod = i.codfun AND (f.codemp = ANY(CAST(:grupo AS int[])) OR f.cmpemp = TRUE)
                  ORDER BY (f.codemp = i.codemp) DESC, f.codemp LIMIT 1), '') AS nomeresponsavel,
       COALESCE(i.obs, '') AS obs, COALESCE(i.protocolo, '') AS protocolo
  FROM estoque.inventario i
 WHERE i.cod = :cod AND i.codemp = :codemp
)sql"};
// The difference is measured from the balance at counting time, or from the snapshot where none
// was kept: snapshot 10, balance 8 when counted, 7 found gives -1, not -3. An item not yet counted
// enters as 0, so a snapshot of 12 shows -12, though finishing posts nothing for it. The lateral
// join keeps items whose product is not found; their null name sorts last.
constexpr TSql kSqlObterItens{"inventario.obter.itens", R"sql(
SELECT t.cod, t.codprd, COALESCE(p.nome, '') AS nomeprd, COALESCE(p.codbrras, '') AS cdrbarras,
       COALESCE((SELECT u.nome FROM estoque.und u WHERE u.cod = p.codund), '') AS undnome, t.saldo_ref,
       t.qtde_contada, COALESCE(t.qtde_contada, 0) - COALESCE(t.saldo_contagem, t.saldo_ref) AS diferenca, COALESCE(t.obs, '') AS obs
  FROM estoque.inventario_item t
  LEFT JOIN LATERAL (SELECT p.nome, p.codbrras, p.codund FROM estoque.prdto p
                      WHERE p.cod = t.codprd AND (p.codemp = ANY(CAST(:grupo AS int[])) OR p.multemp = 'T')
                      ORDER BY (p.codemp = :codemp) DESC, p.codemp LIMIT 1) p ON TRUE
 WHERE t.codinventario = :cod
 ORDER BY p.nome, t.cod
)sql"};
}  // namespace

TServerResponse TCommandInventario::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kCodigoObrigatorio));
    const int codemp = ReadCodEmp(params);
    std::optional<ordered_json> inventario =
        QueryOne(kSqlObter, {{"cod", cod}, {"codemp", codemp}, {"grupo", CompanyGroupParam(codemp)}});
    // This is also the company check for the items: their query selects by inventory code and uses
    // codemp only to choose the product's row.
    if (!inventario) return Fail(std::string(kNaoEncontrado));
    ordered_json itens =
        ExecuteQuery(kSqlObterItens, {{"cod", cod}, {"codemp", codemp}, {"grupo", CompanyGroupParam(codemp)}});
    return Ok("Inventário obtido", {{"inventario", std::move(*inventario)}, {"itens", std::move(itens)}});
}

namespace {
// Draft, counting and checking all occupy the location; a finished or cancelled inventory frees it
// for a new one.
constexpr TSql kSqlAbertoNoLocal{"inventario.novo.aberto", R"sql(
SELECT 1 FROM estoque.inventario
 WHERE codemp = :codemp AND codlcstq = :codlcstq AND status IN ('RA', 'CT', 'CF')
 LIMIT 1
)sql"};
// An employee of 0 and an empty note are stored as null, which the reading statements turn back
// into 0 and ''.
constexpr TSql kSqlNovo{"inventario.novo", R"sql(
INSERT INTO estoque.inventario (codemp, codlcstq, codfun, obs, status, coduser)
VALUES (:codemp, :codlcstq, NULLIF(:codfun, 0), NULLIF(:obs, ''), 'RA', :coduser)
RETURNING cod
)sql"};
}  // namespace

TServerResponse TCommandInventario::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codlcstq = ReadInt(params, "codlcstq");
    if (codlcstq <= 0) return Fail("Local de estoque é obrigatório");
    // The open-inventory test and the insert under one lock: one open inventory per location. The location and
    // the employee are checked in it, so a delete of either meanwhile waits for it or is seen.
    const int cod = InTransaction(TAdvisoryKey{"estoque.inventario", codemp}, [&](TTransaction& tx) {
        RequireReachable(TCompanyRef::LocalEstoque, codlcstq);
        RequireReachable(TCompanyRef::Colaborador, ReadId(params, "codfun"));
        // -1 stands for "already open" and is turned into the refusal once the transaction is
        // over; no row has been inserted at that point.
        if (tx.QueryOne(kSqlAbertoNoLocal, {{"codemp", codemp}, {"codlcstq", codlcstq}})) return -1;
        const ordered_json v = tx.ScalarJson(
            kSqlNovo,
            {{"codemp", codemp},
             {"codlcstq", codlcstq},
             {"codfun", ReadId(params, "codfun")},
             {"obs", ReadText(params, "obs", kTextoLivre, {}, true)},
             {"coduser", CurrentUserID()}}
        );
        return static_cast<int>(ValueInt64(v));
    });
    if (cod == -1) return Fail("Já existe um inventário aberto para este local de estoque");
    LogAudit("inventario.novo", params);
    return Ok("Inventário criado em rascunho", {{"cod", std::max(cod, 0)}});
}

namespace {
// The location's balances other than 0 when counting starts; products already on the inventory stay.
constexpr TSql kSqlFoto{"inventario.iniciar.itens", R"sql(
INSERT INTO estoque.inventario_item (codinventario, codprd, saldo_ref)
SELECT :cod, s.codprd, s.saldo
  FROM (SELECT COALESCE(codprdto, codprd) AS codprd, SUM(COALESCE(stqatual, 0)) AS saldo
          FROM estoque.prdtosald
         WHERE codlocstq = :codlcstq AND COALESCE(idemp, codemp) = :codemp AND COALESCE(codprdto, codprd) IS NOT NULL
         GROUP BY COALESCE(codprdto, codprd)) s
 WHERE s.saldo <> 0
ON CONFLICT (codinventario, codprd) DO NOTHING
)sql"};
// Counted from the table and not from the rows the snapshot inserted, since ON CONFLICT skips
// products already there and they belong in the total too.
constexpr TSql kSqlTotalItens{"inventario.iniciar.total", R"sql(
SELECT count(*) FROM estoque.inventario_item WHERE codinventario = :cod
)sql"};
constexpr TSql kSqlIniciar{"inventario.iniciar", R"sql(
UPDATE estoque.inventario SET status = 'CT', dtaaber = CURRENT_DATE, coduser = :coduser
 WHERE cod = :cod AND status = 'RA'
)sql"};
}  // namespace

TServerResponse TCommandInventario::ProcessIniciar(const ordered_json& params) {
    // "RA" is the state the inventory must be in beforehand; the one it moves to is written by
    // kSqlIniciar. The two have to be kept in step, as in the other tables of this kind below.
    static constexpr TMudancaEstado kIniciar{
        "inventario.iniciar",
        "RA",
        "Inventário precisa estar em Rascunho para iniciar",
        "Inventário iniciado — {} produto(s) incluídos",
        "total_produtos"};
    return MudarEstado(params, kIniciar, [&](TTransaction& tx, int cod, int codemp, const ordered_json& inv) {
        // Balance rows are summed per product, so 5 and 3 give a reference of 8, while 4 and -4
        // cancel out and the product is left off. Such a product can still be counted, because
        // recording inserts the item when it is missing.
        tx.Command(kSqlFoto, {{"cod", cod}, {"codlcstq", ReadInt(inv, "codlcstq")}, {"codemp", codemp}});
        const int64_t total = tx.Scalar<int64_t>(kSqlTotalItens, {{"cod", cod}});
        // Shares the transaction with the snapshot, so nobody sees an inventory in counting
        // without its items.
        tx.Command(kSqlIniciar, {{"cod", cod}, {"coduser", CurrentUserID()}});
        return total;
    });
}

namespace {
// The count is of the shelf as it stands now: the location's balance is kept beside it, so movements made between
// the snapshot and the count are not posted a second time by the finishing. The balance rows are read locked, so a
// movement being written to them is waited for and counted in.
constexpr TSql kSqlSaldoNaContagem{"inventario.lancar.saldo", R"sql(
SELECT COALESCE(SUM(s.stqatual), 0)::float8
  FROM (SELECT stqatual FROM estoque.prdtosald
         WHERE codlocstq = :codlcstq AND COALESCE(idemp, codemp) = :codemp AND COALESCE(codprdto, codprd) = :codprd
           FOR SHARE) s
)sql"};
// Counting again replaces the earlier figure and does not add to it: 5 and then 7 leaves 7. The
// snapshot's saldo_ref is kept on an existing item; a product found on the shelf but absent from
// the snapshot enters with a reference of 0.
constexpr TSql kSqlLancar{"inventario.lancar", R"sql(
INSERT INTO estoque.inventario_item (codinventario, codprd, saldo_ref, qtde_contada, obs, saldo_contagem)
VALUES (:cod, :codprd, 0, :qtde, NULLIF(:obs, ''), :saldo)
ON CONFLICT (codinventario, codprd) DO UPDATE
   SET qtde_contada = EXCLUDED.qtde_contada, obs = EXCLUDED.obs, saldo_contagem = EXCLUDED.saldo_contagem
)sql"};
constexpr TSql kSqlItemLancado{"inventario.lancar.item", R"sql(
SELECT t.cod, t.codprd,
       COALESCE((SELECT p.nome FROM estoque.prdto p
                  WHERE p.cod = t.codprd AND (p.codemp = ANY(CAST(:grupo AS int[])) OR p.multemp = 'T')
                  ORDER BY (p.codemp = :codemp) DESC, p.codemp LIMIT 1), '') AS nomeprd,
       t.saldo_ref, t.qtde_contada, t.qtde_contada - COALESCE(t.saldo_contagem, t.saldo_ref) AS diferenca
  FROM estoque.inventario_item t
 WHERE t.codinventario = :cod AND t.codprd = :codprd
)sql"};
}  // namespace

// Leaves the state as it is, so it calls EmEstado directly with the shared lock instead of going
// through MudarEstado.
TServerResponse TCommandInventario::ProcessLancar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    const int codprd = ReadInt(params, "codprd");
    if (cod <= 0 || codprd <= 0) return Fail("Código do inventário e produto são obrigatórios");
    // qtde_contada numeric(18,6): read rounded to it; absent stays -1 and is refused below
    const double qtde = ReadAmount(params, "qtde_contada", TNumericWidth{18, 6}, TAmountRule::arAny, -1);
    // Zero is a real count, an empty shelf, and differs from an uncounted item, whose quantity is
    // null.
    if (qtde < 0) return Fail("Quantidade contada deve ser zero ou positiva");
    const std::string obs = ReadText(params, "obs", kTextoLivre, {}, true);
    // The company is read first: the product is checked (in the transaction below) against the inventory's company.
    const int codemp = ReadWritableCodEmp(*this, params);
    const TSqlValue grupo = CompanyGroupParam(codemp);
    std::optional<ordered_json> item;
    const TPasso r = InTransaction([&](TTransaction& tx) {
        constexpr std::string_view kRecusa = "Inventário precisa estar Em contagem para lançar itens";
        return EmEstado(tx, kSqlTravarContagem, cod, codemp, "CT", kRecusa, [&](const ordered_json& inv) {
            // Finishing posts the count as a movement of this product: it must be one the company may stock, held
            // until the count is written.
            RequireReachable(TCompanyRef::Produto, codprd);
            // Read in the transaction that stores the count, so the two figures describe the same
            // moment. A product with no balance row at the location gives 0. The statement locks
            // in an inner select because PostgreSQL does not allow FOR SHARE together with an
            // aggregate.
            const double saldo = tx.Scalar<double>(
                kSqlSaldoNaContagem, {{"codlcstq", ReadInt(inv, "codlcstq")}, {"codemp", codemp}, {"codprd", codprd}}
            );
            tx.Command(kSqlLancar, {{"cod", cod}, {"codprd", codprd}, {"qtde", qtde}, {"obs", obs}, {"saldo", saldo}});
            // Read back for the answer after the write, so the item carries its stored figures and
            // the new difference.
            item =
                tx.QueryOne(kSqlItemLancado, {{"cod", cod}, {"codprd", codprd}, {"codemp", codemp}, {"grupo", grupo}});
            return TPasso{};
        });
    });
    if (!r.Erro.empty()) return Fail(std::string(r.Erro));
    ordered_json data = ordered_json::object();
    if (item) data["item"] = std::move(*item);
    return Ok("Item lançado com sucesso", std::move(data));
}

namespace {
constexpr TSql kSqlNaoContados{"inventario.conferir.naocontados", R"sql(
SELECT count(*) FROM estoque.inventario_item WHERE codinventario = :cod AND qtde_contada IS NULL
)sql"};
constexpr TSql kSqlConferir{"inventario.conferir", R"sql(
UPDATE estoque.inventario SET status = 'CF', coduser = :coduser WHERE cod = :cod AND status = 'CT'
)sql"};
}  // namespace

TServerResponse TCommandInventario::ProcessConferir(const ordered_json& params) {
    static constexpr TMudancaEstado kConferir{
        "inventario.conferir",
        "CT",
        "Inventário precisa estar Em contagem para passar para Conferência",
        "Inventário em conferência — {} item(ns) não contado(s)",
        "itens_nao_contados"};
    return MudarEstado(params, kConferir, [&](TTransaction& tx, int cod, int, const ordered_json&) {
        // The exclusive lock has already waited for recordings in progress, so this figure is
        // final. Uncounted items do not block the step: with 17 of 20 counted it goes ahead and
        // reports 3.
        const int64_t naoContados = tx.Scalar<int64_t>(kSqlNaoContados, {{"cod", cod}});
        tx.Command(kSqlConferir, {{"cod", cod}, {"coduser", CurrentUserID()}});
        return naoContados;
    });
}

namespace {
// One movement per counted difference against the snapshot, its number kept on the item.
constexpr TSql kSqlAjustes{"inventario.finalizar.ajustes", R"sql(
WITH novos AS (
    INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, qtdent, qtdesda, histcmp)
    SELECT :codemp, t.codprd, :codlcstq, :coduser, CURRENT_DATE, LOCALTIME,
           GREATEST(t.qtde_contada - t.base, 0), GREATEST(t.base - t.qtde_contada, 0), :historico
      FROM (SELECT i.*, COALESCE(i.saldo_contagem, i.saldo_ref) AS base FROM estoque.inventario_item i) t
     WHERE t.codinventario = :cod AND t.qtde_contada IS NOT NULL AND ABS(t.qtde_contada - t.base) > 0.0001
     ORDER BY t.cod
    RETURNING cod, codprd
)
UPDATE estoque.inventario_item t SET codmvprd = novos.cod
  FROM novos
 WHERE t.codinventario = :cod AND t.codprd = novos.codprd
)sql"};
constexpr TSql kSqlFinalizar{"inventario.finalizar", R"sql(
UPDATE estoque.inventario SET status = 'FN', dtafin = CURRENT_DATE, protocolo = :protocolo, coduser = :coduser
 WHERE cod = :cod AND status = 'CF'
)sql"};
}  // namespace

TServerResponse TCommandInventario::ProcessFinalizar(const ordered_json& params) {
    static constexpr TMudancaEstado kFinalizar{
        "inventario.finalizar",
        "CF",
        "Inventário precisa estar em Conferência para finalizar",
        "Inventário finalizado — {} ajuste(s) gerado(s)",
        "total_ajustes"};
    // The time stamp with the user's code joined to its end. Made once, before the transaction, so
    // that the stored row and the answer carry the same value; if finishing is refused it is
    // dropped.
    const std::string protocolo = FormatCompactStamp(SystemNow()) + std::to_string(CurrentUserID());
    // Locked in review: a second finishing waits, then finds it finished and writes nothing.
    TServerResponse answer =
        MudarEstado(params, kFinalizar, [&](TTransaction& tx, int cod, int codemp, const ordered_json& inv) {
            // A count above the base becomes an entry and one below it an exit: base 8 with 10
            // found gives qtdent 2, with 7 found qtdesda 1. Uncounted items and differences up to
            // 0.0001 produce no movement. The outer UPDATE matches movements to items by product,
            // which works because a product appears once per inventory, and its row count is the
            // number of adjustments reported.
            const int ajustes = tx.Command(
                kSqlAjustes,
                {{"cod", cod},
                 {"codemp", codemp},
                 {"codlcstq", ReadInt(inv, "codlcstq")},
                 {"coduser", CurrentUserID()},
                 {"historico", fmt::format("Ajuste inventário #{}", cod)}}
            );
            // In one transaction with the movements: if either statement fails, neither the
            // adjustments nor the finished state remain, and finishing can be repeated without
            // posting twice.
            tx.Command(kSqlFinalizar, {{"cod", cod}, {"protocolo", protocolo}, {"coduser", CurrentUserID()}});
            return static_cast<int64_t>(ajustes);
        });
    // MudarEstado returns just the code and the total, so the protocol is added here, and only
    // when it was really stored.
    if (answer.Status == rsSuccess) answer.Data["protocolo"] = protocolo;
    return answer;
}

namespace {
// The reason is appended to an existing note rather than replacing it: "Loja 2" cancelled for
// "erro" becomes "Loja 2 | Cancelamento: erro".
constexpr TSql kSqlCancelar{"inventario.cancelar", R"sql(
UPDATE estoque.inventario
   SET status = 'CA', coduser = :coduser,
       obs = CASE WHEN COALESCE(obs, '') = '' THEN 'Cancelamento: ' || :motivo
                  ELSE obs || ' | Cancelamento: ' || :motivo END
 WHERE cod = :cod AND status IN ('RA', 'CT', 'CF')
)sql"};
}  // namespace

// Does not use MudarEstado, which accepts a single starting state: three are allowed here, and the
// two closed ones have refusals of their own.
TServerResponse TCommandInventario::ProcessCancelar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kCodigoObrigatorio));
    const int codemp = ReadWritableCodEmp(*this, params);
    const std::string motivo = ReadText(params, "motivo", kTextoLivre, {}, true);
    const TPasso r = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> inv = tx.QueryOne(kSqlTravar, {{"cod", cod}, {"codemp", codemp}});
        if (!inv) return TPasso{kNaoEncontrado};
        // Tested under the exclusive lock, so a cancellation that arrives during finishing waits
        // and then sees FN. Movements are posted only by finishing, so an inventory that passes
        // both tests has none to undo.
        if (ReadText(*inv, "status") == "FN") return TPasso{"Inventário finalizado não pode ser cancelado"};
        if (ReadText(*inv, "status") == "CA") return TPasso{"Inventário já está cancelado"};
        tx.Command(kSqlCancelar, {{"cod", cod}, {"motivo", motivo}, {"coduser", CurrentUserID()}});
        return TPasso{};
    });
    if (!r.Erro.empty()) return Fail(std::string(r.Erro));
    LogAudit("inventario.cancelar", params);
    return Ok("Inventário cancelado", {{"cod", cod}});
}

TServerResponse TCommandInventario::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandInventario.Execute: {}", command);
    using C = TCommandInventario;
    // Each row ties a command to its handler and to the text that opens its error message. A new
    // handler needs a row here to be reachable; a name not listed gets the unknown-command answer.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"inventario.listar", &C::ProcessListar, "Erro ao listar inventários: ", "inventario.listar"},
        {"inventario.obter", &C::ProcessObter, "Erro ao obter inventário: ", "inventario.obter"},
        {"inventario.novo", &C::ProcessNovo, "Erro ao criar inventário: ", "inventario.novo"},
        {"inventario.iniciar", &C::ProcessIniciar, "Erro ao iniciar inventário: ", "inventario.iniciar"},
        {"inventario.lancar", &C::ProcessLancar, "Erro ao lançar item: ", "inventario.lancar"},
        {"inventario.conferir", &C::ProcessConferir, "Erro ao conferir inventário: ", "inventario.conferir"},
        {"inventario.finalizar", &C::ProcessFinalizar, "Erro ao finalizar inventário: ", "inventario.finalizar"},
        {"inventario.cancelar", &C::ProcessCancelar, "Erro ao cancelar inventário: ", "inventario.cancelar"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em inventario: "});
}
