#include "commands/sales/uCommandPedidoVenda.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/sales/uPlanoParcelas.hpp"
#include "commands/sales/uVendaFechamento.hpp"
#include "commands/services/uCommandOSWorkflow.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uAgendaSync.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/uJoinedText.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Values and quantities of orders and their lines are numeric(18,4).
constexpr TNumericWidth kValor{18, 4};
constexpr std::string_view kCodvndObrigatorio = "codvnd é obrigatório";
constexpr std::string_view kPedidoNaoEncontrado = "Pedido não encontrado";
constexpr std::string_view kPedidoFinalizado = "Pedido já finalizado não pode ser editado — desfaça a baixa primeiro";
constexpr std::string_view kPedidoCancelado = "Pedido está cancelado e não pode ser editado";
constexpr std::string_view kCodECodvndObrigatorios = "cod e codvnd são obrigatórios";
constexpr int kCasasQtde = 4;  // decimals of vendas.vnditns.qtde

// "%" text "%", for LIKE with the text bound.
std::string Padrao(std::string_view text) {
    return "%" + std::string(text) + "%";
}

// Header keys of "pedido.novo" and "pedido.alterar": codes 0 stored as NULL, an empty date as NULL.
TSqlParams CabecalhoParams(const ordered_json& params) {
    TSqlParams values;
    for (const std::string_view key :
         {"codcli", "codfun", "idtbprc", "idtipvnd", "codprzpgto", "idfrmpgto", "idtipdoc"})
        values.push_back({std::string(key), TCommandBase::ReadInt(params, key, 0)});
    values.push_back({"dsctotvlr", ReadNumber(params, "dsctotvlr", 0, kValor)});
    values.push_back({"obs", TCommandBase::ReadText(params, "obs", kTextoLivre)});
    values.push_back({"infnf", TCommandBase::ReadText(params, "infnf")});
    values.push_back({"dtaentrg", TCommandBase::ReadDate(params, "dtaentrg").value_or(std::string())});
    return values;
}

// Registers the header names: each of a reachable company (or shared), checked and held in the write's
// transaction. The price table is the order's company's own (tables are numbered per company).
constexpr TCompanyRefKey kRefsCabecalho[] = {
    {"codcli", TCompanyRef::Cliente},
    {"codfun", TCompanyRef::Colaborador},
    {"idtipvnd", TCompanyRef::TipoVenda},
    {"codprzpgto", TCompanyRef::PrazoPagamento},
    {"idtipdoc", TCompanyRef::TipoDocumento},
    {"idfrmpgto", TCompanyRef::FormaPagamento},
};

// A line's amount: as given, or unit price × quantity − discount when given as 0.
double ValorItem(double vlrtot, double vlrunit, double qtde, double vlrdsc) {
    return vlrtot == 0 ? vlrunit * qtde - vlrdsc : vlrtot;
}

// The line's amount as stored; refused when its column cannot hold it.
// A line's quantity, price and discount are stored as sent or refused: never rounded into another amount.
void ConferirCasasDaLinha(double qtde, double vlrunit, double vlrdsc) {
    (void)TCommandBase::CheckAmount("qtde", qtde, kValor, TAmountRule::arAny);
    (void)TCommandBase::CheckAmount("vlrunit", vlrunit, kValor, TAmountRule::arAny);
    (void)TCommandBase::CheckAmount("vlrdsc", vlrdsc, kValor, TAmountRule::arAny);
}

double TotalLinha(const ordered_json& params, double vlrunit, double qtde, double vlrdsc) {
    const double total = ValorItem(ReadNumber(params, "vlrtot", 0, kValor), vlrunit, qtde, vlrdsc);
    TCommandBase::CheckNumericWidth("vlrtot", total, kValor);
    return total;
}

// A line's quantity, unit price, discount and amount as the request gives them.
struct TValoresItemPedido {
    double Qtde = 0, Vlrunit = 0, Vlrdsc = 0, Vlrtot = 0;
};

TValoresItemPedido LerValoresItemPedido(const ordered_json& params) {
    const double qtde = ReadNumber(params, "qtde", 1, kValor);
    const double vlrunit = ReadNumber(params, "vlrunit", 0, kValor);
    const double vlrdsc = ReadNumber(params, "vlrdsc", 0, kValor);
    return {qtde, vlrunit, vlrdsc, TotalLinha(params, vlrunit, qtde, vlrdsc)};
}

// Why the line's values are refused, if they are; a value its column cannot hold raises.
std::optional<std::string> RecusaValoresItemPedido(const TValoresItemPedido& v) {
    if (std::optional<std::string> recusa = RecusaValoresLinha(v.Qtde, v.Vlrunit, v.Vlrdsc, kCasasQtde)) return recusa;
    ConferirCasasDaLinha(v.Qtde, v.Vlrunit, v.Vlrdsc);
    return std::nullopt;
}

// Why the lines of an order of this status may not change, if they may not.
std::optional<std::string_view> RecusaStatusLinhas(std::string_view status) {
    // A finished order's finance records were made from its lines: they change only after the finish is undone.
    if (status == "F") return kPedidoFinalizado;
    // A cancellation took the sale's lines and money back: nothing is written to it again.
    if (status == "C") return kPedidoCancelado;
    return std::nullopt;
}
}  // namespace

std::string SoDigitos(std::string_view text) {
    std::string digitos;
    for (const char c : text)
        if (c >= '0' && c <= '9') digitos += c;
    return digitos;
}

int TCommandPedidoVenda::Empresa(const ordered_json& params) {
    const int empresa = ReadCompanyCode(params, "codemp", CurrentCompanyID());
    CheckCompanyScope(empresa);
    return empresa;
}

namespace {
constexpr TSql kSqlStatusPedido{"pedido.status", R"sql(
SELECT COALESCE(stavnd, '') AS stavnd
  FROM vendas.vnd
 WHERE cod = :codvnd AND codemp = :codemp
)sql"};
// The same, locking the order: a line change and a finishing of the order run one after the other.
constexpr TSql kSqlStatusPedidoBloqueado{"pedido.status.bloquear", R"sql(
SELECT COALESCE(stavnd, '') AS stavnd
  FROM vendas.vnd
 WHERE cod = :codvnd AND codemp = :codemp
   FOR UPDATE
)sql"};

// A document of the order authorised or out at the authority describes the order as it is: it neither changes nor
// goes to the bin. Read after the order's row was locked (the transmission locks it before it marks a document).
std::string PedidoRecusaFiscal(TTransaction& tx, int codvnd, int codemp, bool mudaDocumento = true) {
    return FiscalRecusaMudarVenda(tx, codvnd, codemp, "Este pedido", "alterar ou excluir o pedido", mudaDocumento);
}
}  // namespace

std::optional<std::string> TCommandPedidoVenda::StatusPedido(int codvnd, int codemp) {
    const std::optional<ordered_json> row = QueryOne(kSqlStatusPedido, {{"codvnd", codvnd}, {"codemp", codemp}});
    if (!row) return std::nullopt;
    return ReadText(*row, "stavnd");
}

std::optional<std::string> TCommandPedidoVenda::RecusaLinhas(int codvnd, int codemp) {
    return InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<ordered_json> row =
            tx.QueryOne(kSqlStatusPedidoBloqueado, {{"codvnd", codvnd}, {"codemp", codemp}});
        const std::optional<std::string> status = row ? std::optional(ReadText(*row, "stavnd")) : std::nullopt;
        if (!status) return std::string(kPedidoNaoEncontrado);
        if (const std::optional<std::string_view> recusa = RecusaStatusLinhas(*status)) return std::string(*recusa);
        if (std::string recusa = PedidoRecusaFiscal(tx, codvnd, codemp); !recusa.empty()) return recusa;
        return std::nullopt;
    });
}

void TCommandPedidoVenda::Acompanhar(int codemp, int codvnd, bool agenda, bool reservas) {
    if (agenda) AcompanharAgendaPedidoVenda(*this, codemp, codvnd);
    if (reservas) SincronizarReservas(codvnd, codemp);
}

void TCommandPedidoVenda::Concluir(std::string_view action, const ordered_json& params) {
    if (FConclusoesAdiadas) {
        FConclusoesAdiadas->push_back({std::string(action), params});
        return;
    }
    LogAudit(action, params);
}

void TCommandPedidoVenda::NumaTransacao(const std::function<void()>& corpo) {
    FConclusoesAdiadas.emplace();
    std::vector<TConclusao> conclusoes;
    try {
        InTransaction([&](TTransaction&) { corpo(); });
        conclusoes = std::move(*FConclusoesAdiadas);
    } catch (...) {
        FConclusoesAdiadas.reset();  // rolled back: nothing happened to close
        throw;
    }
    FConclusoesAdiadas.reset();
    for (const TConclusao& c : conclusoes) Concluir(c.Action, c.Params);
}

TServerResponse TCommandPedidoVenda::AlterarLinhas(
    std::string_view action,
    const ordered_json& params,
    int codemp,
    int codvnd,
    bool reservas,
    const std::function<TServerResponse(TTransaction&)>& escrita
) {
    // The order stays locked from the check to the write: a finishing meanwhile waits, or is waited for and seen.
    TServerResponse answer = InTransaction([&](TTransaction& tx) {
        if (codvnd >= 1) {
            if (const std::optional<std::string> recusa = RecusaLinhas(codvnd, codemp)) return Fail(*recusa);
        }
        TServerResponse escrito = escrita(tx);
        if (escrito.Status == rsSuccess && codvnd >= 1) Acompanhar(codemp, codvnd, false, reservas);
        return escrito;
    });
    if (answer.Status != rsSuccess) return answer;
    Concluir(action, params);
    return answer;
}

TServerResponse TCommandPedidoVenda::LinhasDoPedido(
    const ordered_json& params, const TSql& sql, std::string_view chave, std::string_view nome
) {
    const int codemp = Empresa(params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    ordered_json rows = ExecuteQuery(sql, {{"codvnd", codvnd}, {"codemp", codemp}});
    const size_t count = rows.size();
    return Ok(fmt::format("{} {}", count, nome), {{std::string(chave), std::move(rows)}, {"total", count}});
}

namespace {
constexpr TSql kSqlRecalcularTotais{"pedido.recalcular_totais", R"sql(
UPDATE vendas.vnd v
   SET vlrtotbrt = COALESCE((SELECT SUM(i.qtde * i.vlrunit) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0),
       vlrtotliq = COALESCE((SELECT SUM(i.vlrtot) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0)
 WHERE v.cod = :codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

int TCommandPedidoVenda::RecalcularTotaisVnd(int codvnd) {
    // Raised, never swallowed: it runs inside the change's transaction, which a failed statement has already spoilt.
    return ExecuteCommand(kSqlRecalcularTotais, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
}

namespace {
// The order's reservations held in one order (after the order's own row) before they are decided on.
constexpr TSql kSqlReservasTravar{"pedido.reservas.travar", R"sql(
SELECT id FROM estoque.reserva_pedido WHERE idemp = :codemp AND idpedido = :codvnd ORDER BY codprd, id FOR UPDATE
)sql"};

constexpr TSql kSqlReservasEncerrar{"pedido.reservas.encerrar", R"sql(
UPDATE estoque.reserva_pedido
   SET status = CASE WHEN :stavnd = 'F' THEN 'BAIXADA' ELSE 'CANCELADA' END, atualizado_em = NOW()
 WHERE idemp = :codemp AND idpedido = :codvnd AND status = 'ATIVA'
)sql"};

constexpr TSql kSqlReservasAtivar{"pedido.reservas.ativar", R"sql(
INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade, status, origem, criado_em, atualizado_em)
SELECT :codemp, :codvnd, i.codprod, SUM(COALESCE(i.qtde, 0)), 'ATIVA', 'PEDIDO_VENDA', NOW(), NOW()
  FROM vendas.vnditns i
 WHERE i.codvnd = :codvnd AND i.codprod IS NOT NULL
 GROUP BY i.codprod
HAVING SUM(COALESCE(i.qtde, 0)) > 0
ON CONFLICT (idemp, idpedido, codprd) DO UPDATE
   SET quantidade = EXCLUDED.quantidade, status = 'ATIVA', atualizado_em = NOW()
)sql"};
}  // namespace

void TCommandPedidoVenda::SincronizarReservas(int codvnd, int codemp) {
    // Part of the order's change (a savepoint of its transaction): a reservation row busy past the lock wait, or a
    // cancelled statement, takes the change back with it. A reader never sees an open order with its reservations
    // all cancelled.
    InTransaction([&](TTransaction& tx) {
        const TSqlParams keys{{"codvnd", codvnd}, {"codemp", codemp}};
        const std::optional<ordered_json> row = tx.QueryOne(kSqlStatusPedidoBloqueado, keys);
        tx.Query(kSqlReservasTravar, keys);
        const std::string status = row ? ReadText(*row, "stavnd") : std::string();
        TSqlParams encerrar = keys;
        encerrar.push_back({"stavnd", status});
        tx.Command(kSqlReservasEncerrar, encerrar);
        if (status == "A") tx.Command(kSqlReservasAtivar, keys);
    });
}

namespace {
// The count and the page read the same orders.
constexpr std::string_view kSqlPedidosFiltro = R"sql(  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN geral.funcnr f ON f.cod = v.codfun AND f.codemp = v.codemp
 WHERE v.codemp = :codemp
   AND CASE WHEN :stavnd = '' THEN v.stavnd <> 'L' WHEN :stavnd = 'TODOS' THEN TRUE ELSE v.stavnd = :stavnd END
   AND (:dtainicio = '' OR v.dtalnc::date >= CAST(NULLIF(:dtainicio, '') AS date))
   AND (:dtafim = '' OR v.dtalnc::date <= CAST(NULLIF(:dtafim, '') AS date))
   AND (:busca = '' OR CAST(v.cod AS text) LIKE :padrao OR LOWER(c.nome) LIKE :padrao OR LOWER(v.obs) LIKE :padrao)
   AND (:codcli < 1 OR v.codcli = :codcli)
)sql";
constexpr std::string_view kSqlPedidosContar = R"sql(
SELECT COUNT(*) AS total
)sql";
constexpr std::string_view kSqlPedidosColunas = R"sql(
SELECT v.cod, COALESCE(v.stavnd, '') AS stavnd,
       COALESCE(TO_CHAR(v.dtalnc, 'YYYY-MM-DD'), '') AS dtalnc,
       COALESCE(TO_CHAR(v.dtaentrg, 'YYYY-MM-DD'), '') AS dtaentrg,
       COALESCE(c.nome, '') AS nomecli, COALESCE(f.nome, '') AS nomefun,
       COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt, COALESCE(v.vlrtotliq, 0) AS vlrtotliq,
       COALESCE(v.dsctotvlr, 0) AS dsctotvlr,
       (SELECT COUNT(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtditns
)sql";
constexpr std::string_view kSqlPedidosPagina = R"sql( ORDER BY v.cod DESC
 LIMIT :limite OFFSET :offset
)sql";
constexpr TSql kSqlListarTotal{"pedido.listar.total", kJoinedText<kSqlPedidosContar, kSqlPedidosFiltro>};
constexpr TSql kSqlListarPagina{"pedido.listar", kJoinedText<kSqlPedidosColunas, kSqlPedidosFiltro, kSqlPedidosPagina>};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessListar(const ordered_json& params) {
    const int codemp = Empresa(params);
    const int64_t limite = ReadLimit(params, "limite", 50, 200);
    const int64_t offset = ReadOffset(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    TSqlParams filtro{
        {"codemp", codemp},
        {"stavnd", ToUpperAscii(ReadText(params, "stavnd", {}, true))},
        {"dtainicio", ReadDate(params, "dtainicio").value_or(std::string())},
        {"dtafim", ReadDate(params, "dtafim").value_or(std::string())},
        {"busca", busca},
        {"padrao", Padrao(ToLowerAscii(busca))},
        {"codcli", ReadInt(params, "codcli")},
    };
    const ordered_json total = ExecuteScalar(kSqlListarTotal, filtro);
    filtro.push_back({"limite", limite});
    filtro.push_back({"offset", offset});
    ordered_json rows =
        PageStartsPastEnd(offset, ValueInt64(total)) ? ordered_json::array() : ExecuteQuery(kSqlListarPagina, filtro);
    const size_t count = rows.size();
    return Ok(fmt::format("{} pedido(s)", count), {{"items", std::move(rows)}, {"total", ValueInt64(total)}});
}

namespace {
constexpr TSql kSqlParametros{"pedido.parametros", R"sql(
SELECT p.idemp,
       COALESCE(p.idtbprc, 0) AS idtbprc, COALESCE(t.nome, '') AS nometbprc,
       COALESCE(p.idtipvnd, 0) AS idtipvnd, COALESCE(tv.nome, '') AS nometipvnd,
       COALESCE(p.idfrmpgto, 0) AS idfrmpgto, COALESCE(fp.nome, '') AS nomefrmpgto,
       COALESCE(p.codprzpgto, 0) AS codprzpgto, COALESCE(pz.nome, '') AS nomeprzpgto,
       COALESCE(p.idtipdoc, 0) AS idtipdoc,
       COALESCE(f.cod, 0) AS codfun_padrao, COALESCE(f.nome, '') AS nomefun_padrao
  FROM vendas.parametros p
  LEFT JOIN estoque.tbprc t ON t.cod = p.idtbprc AND t.codemp = p.idemp
  LEFT JOIN vendas.tipvnd tv ON tv.id = p.idtipvnd
  LEFT JOIN financeiro.tb003 fp ON fp.id = p.idfrmpgto
  LEFT JOIN financeiro.przpgto pz ON pz.cod = p.codprzpgto
  LEFT JOIN geral.funcnr f ON f.cod = :coduser AND (f.codemp = p.idemp OR COALESCE(f.cmpemp, FALSE))
 WHERE p.idemp = :codemp
 LIMIT 1
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessParametros(const ordered_json& params) {
    const int codemp = Empresa(params);
    std::optional<ordered_json> row = QueryOne(kSqlParametros, {{"codemp", codemp}, {"coduser", CurrentUserID()}});
    return Ok("OK", {{"parametros", row ? std::move(*row) : ordered_json::object()}});
}

namespace {
constexpr TSql kSqlTiposVenda{"pedido.tipovenda_listar", R"sql(
SELECT id, nome FROM vendas.tipvnd WHERE idemp = :codemp ORDER BY nome, id
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessTipoVendaListar(const ordered_json& /*params*/) {
    ordered_json rows = ExecuteQuery(kSqlTiposVenda, {{"codemp", CurrentCompanyID()}});
    const size_t count = rows.size();
    return Ok(fmt::format("{} tipo(s)", count), {{"items", std::move(rows)}});
}

namespace {
constexpr TSql kSqlFormasPgto{"pedido.formapgto_listar", R"sql(
SELECT id, nome FROM financeiro.tb003 ORDER BY nome, id
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessFormaPgtoListar(const ordered_json& /*params*/) {
    ordered_json rows = ExecuteQuery(kSqlFormasPgto);
    const size_t count = rows.size();
    return Ok(fmt::format("{} forma(s)", count), {{"items", std::move(rows)}});
}

namespace {
constexpr TSql kSqlPrazosPgto{"pedido.prazopgto_listar", R"sql(
SELECT cod, nome, COALESCE(qtdeprc, 1) AS qtdeprc, COALESCE(qtdedias, 30) AS qtdedias, COALESCE(qtdedp, 30) AS qtdedp
  FROM financeiro.przpgto
 WHERE codemp = :codemp
 ORDER BY nome, cod
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessPrazoPgtoListar(const ordered_json& /*params*/) {
    ordered_json rows = ExecuteQuery(kSqlPrazosPgto, {{"codemp", CurrentCompanyID()}});
    const size_t count = rows.size();
    return Ok(fmt::format("{} prazo(s)", count), {{"items", std::move(rows)}});
}

namespace {
constexpr TSql kSqlBuscarFuncionarios{"pedido.buscar_funcionarios", R"sql(
SELECT cod, nome
  FROM geral.funcnr
 WHERE (codemp = :codemp OR COALESCE(cmpemp, FALSE))
   AND (:busca = '' OR LOWER(nome) LIKE :padrao OR COALESCE(cpf, '') LIKE :padrao)
 ORDER BY nome, cod
 LIMIT :limite
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessBuscarFuncionarios(const ordered_json& params) {
    const int codemp = Empresa(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    // The size is clamped so a negative or huge "limite" neither fails nor returns the whole table.
    const int64_t limite = ReadLimit(params, "limite", 30, 500);
    ordered_json rows = ExecuteQuery(
        kSqlBuscarFuncionarios,
        {{"codemp", codemp}, {"busca", busca}, {"padrao", Padrao(ToLowerAscii(busca))}, {"limite", limite}}
    );
    const size_t count = rows.size();
    return Ok(fmt::format("{} funcionário(s)", count), {{"funcionarios", std::move(rows)}});
}

namespace {
// The normalised comparison keeps only a-z and 0-9 of the name, so "76.543-2" finds "Caixa 765432 un".
constexpr TSql kSqlBuscarProdutos{"pedido.buscar_produtos", R"sql(
SELECT p.cod, p.nome, COALESCE(p.codund, 0) AS codund, COALESCE(u.nome, '') AS nomeund,
       COALESCE(p.vlrvnd, 0) AS vlrvnd, COALESCE(p.codbrras, '') AS codbrras, COALESCE(p.codint, '') AS codint,
       p.staprod, COALESCE(pp.vlrprc, p.vlrvnd, 0) AS vlrtbprc
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN LATERAL (SELECT x.vlrprc FROM estoque.prdprc x
                      WHERE x.codprd = p.cod AND x.codtbprc = :idtbprc AND x.codemp = :codemp LIMIT 1) pp ON TRUE
 WHERE p.staprod = TRUE
   AND (p.codemp = :codemp OR p.multemp = 'T')
   AND (:busca = ''
        OR LOWER(p.nome) LIKE :padrao
        OR REGEXP_REPLACE(LOWER(p.nome), '[^a-z0-9]', '', 'g') LIKE :normalizado
        OR CAST(p.cod AS text) = :busca
        OR p.codint LIKE :bruto
        OR p.codbrras LIKE :bruto)
 ORDER BY p.nome, p.cod
 LIMIT :limite
)sql"};

std::string Normalizado(std::string_view busca) {
    std::string n;
    for (const char c : busca)
        if (c != ' ' && c != '/' && c != '-' && c != '.') n += c;
    return ToLowerAscii(n);
}
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessBuscarProdutos(const ordered_json& params) {
    const int codemp = Empresa(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const int64_t limite = ReadLimit(params, "limite", 50, 200);
    // Price tables are numbered per company: the prices read are the company's own rows of a table it may reach.
    const int idtbprc = ReadInt(params, "idtbprc");
    RequireReachable(TCompanyRef::TabelaPreco, idtbprc);
    ordered_json rows = ExecuteQuery(
        kSqlBuscarProdutos,
        {{"codemp", codemp},
         {"idtbprc", idtbprc},
         {"busca", busca},
         {"padrao", Padrao(ToLowerAscii(busca))},
         {"normalizado", Padrao(Normalizado(busca))},
         {"bruto", Padrao(busca)},
         {"limite", limite}}
    );
    const size_t count = rows.size();
    return Ok(fmt::format("{} produto(s)", count), {{"produtos", std::move(rows)}});
}

namespace {
constexpr TSql kSqlProdutosRecentes{"pedido.produtos_recentes_cliente", R"sql(
SELECT p.cod, p.nome, COALESCE(p.codund, 0) AS codund, COALESCE(u.nome, '') AS nomeund,
       COUNT(DISTINCT v.cod) AS qtdpedidos, COALESCE(SUM(i.qtde), 0) AS qtdtotal,
       TO_CHAR(MAX(v.dtalnc), 'YYYY-MM-DD') AS ultimacompra
  FROM vendas.vnd v
  JOIN vendas.vnditns i ON i.codvnd = v.cod
  JOIN estoque.prdto p ON p.cod = i.codprod AND p.codemp = v.codemp AND p.staprod = TRUE
  LEFT JOIN estoque.und u ON u.cod = p.codund
 WHERE v.codemp = :codemp AND v.codcli = :codcli
   AND v.stavnd NOT IN ('C', 'L')
   AND v.dtalnc >= CURRENT_DATE - CAST(:dias AS integer)
   AND (:busca = '' OR LOWER(p.nome) LIKE :padrao)
 GROUP BY p.cod, p.nome, p.codund, u.nome
 ORDER BY qtdpedidos DESC, MAX(v.dtalnc) DESC, p.nome
 LIMIT :limite
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessProdutosRecentesCliente(const ordered_json& params) {
    const int codemp = Empresa(params);
    const int codcli = ReadInt(params, "codcli");
    if (codcli < 1) return Fail("codcli é obrigatório");
    // Out of range is the default, also beyond 64 bits.
    const int64_t dias = ReadClamped(params, "dias", 0, 366, 30);
    const int64_t limite = ReadClamped(params, "limite", 0, 101, 30);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    ordered_json rows = ExecuteQuery(
        kSqlProdutosRecentes,
        {{"codemp", codemp},
         {"codcli", codcli},
         {"dias", static_cast<int>(dias < 1 || dias > 365 ? 30 : dias)},
         {"busca", busca},
         {"padrao", Padrao(ToLowerAscii(busca))},
         {"limite", limite < 1 || limite > 100 ? int64_t{30} : limite}}
    );
    const size_t count = rows.size();
    return Ok(fmt::format("{} produto(s) habitual(is)", count), {{"items", std::move(rows)}, {"total", count}});
}

namespace {
constexpr TSql kSqlObter{"pedido.obter", R"sql(
SELECT v.cod, v.codemp, COALESCE(v.stavnd, '') AS stavnd,
       COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli,
       COALESCE(c.cpf, '') AS cpfcli, COALESCE(c.cgc, '') AS cgccli,
       COALESCE(v.codfun, 0) AS codfun, COALESCE(f.nome, '') AS nomefun,
       COALESCE(v.idtbprc, 0) AS idtbprc, COALESCE(t.nome, '') AS nometbprc,
       COALESCE(v.idtipvnd, 0) AS idtipvnd, COALESCE(tv.nome, '') AS nometipvnd,
       COALESCE(v.codprzpgto, 0) AS codprzpgto, COALESCE(pz.nome, '') AS nomeprzpgto,
       COALESCE(v.idfrmpgto, 0) AS idfrmpgto, COALESCE(fp.nome, '') AS nomefrmpgto,
       COALESCE(v.idtipdoc, 0) AS idtipdoc,
       COALESCE(TO_CHAR(v.dtalnc, 'YYYY-MM-DD'), '') AS dtalnc,
       COALESCE(TO_CHAR(v.dtaentrg, 'YYYY-MM-DD'), '') AS dtaentrg,
       COALESCE(v.dsctotvlr, 0) AS dsctotvlr, COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt,
       COALESCE(v.vlrtotliq, 0) AS vlrtotliq,
       COALESCE(v.obs, '') AS obs, COALESCE(v.infnf, '') AS infnf,
       COALESCE(v.endrco, '') AS endrco, COALESCE(v.endbairro, '') AS endbairro,
       COALESCE(v.endcidade, '') AS endcidade, COALESCE(v.enduf, '') AS enduf, COALESCE(v.endcep, '') AS endcep,
       COALESCE(v.endcnt, '') AS endcnt, COALESCE(v.endcmp, '') AS endcmp
  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN geral.funcnr f ON f.cod = v.codfun AND f.codemp = v.codemp
  LEFT JOIN estoque.tbprc t ON t.cod = v.idtbprc AND t.codemp = v.codemp
  LEFT JOIN vendas.tipvnd tv ON tv.id = v.idtipvnd
  LEFT JOIN financeiro.przpgto pz ON pz.cod = v.codprzpgto
  LEFT JOIN financeiro.tb003 fp ON fp.id = v.idfrmpgto
 WHERE v.cod = :codvnd AND v.codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessObter(const ordered_json& params) {
    const int codemp = Empresa(params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"codvnd", codvnd}, {"codemp", codemp}});
    if (!row) return Fail(std::string(kPedidoNaoEncontrado));
    return Ok("OK", {{"pedido", std::move(*row)}});
}

namespace {
// Orders and point-of-sale sales share one numbering: the table's sequence, so neither ever takes the other's number.
// A number some older row already holds (written with its own) is skipped.
constexpr TSql kSqlProximoNumero{"pedido.novo.numero", R"sql(
SELECT CAST(nextval('vendas.vnd_cod_seq') AS integer)
)sql"};

constexpr TSql kSqlNumeroOcupado{"pedido.novo.ocupado", R"sql(
SELECT EXISTS (SELECT 1 FROM vendas.vnd WHERE cod = :cod)
)sql"};

constexpr TSql kSqlLimparItensOrfaos{"pedido.novo.itens_orfaos", R"sql(
DELETE FROM vendas.vnditns
 WHERE codvnd = :cod AND NOT EXISTS (SELECT 1 FROM vendas.vnd WHERE cod = :cod)
)sql"};

constexpr TSql kSqlLimparParcelasOrfas{"pedido.novo.parcelas_orfas", R"sql(
DELETE FROM vendas.extrcxfrmpgto
 WHERE codvnd = :cod AND NOT EXISTS (SELECT 1 FROM vendas.vnd WHERE cod = :cod)
)sql"};

constexpr TSql kSqlInserirPedido{"pedido.novo", R"sql(
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, hrslnc, codcli, codfun, idtbprc, idtipvnd, codprzpgto,
                        idfrmpgto, idtipdoc, dtaentrg, dsctotvlr, obs, infnf, vlrtotbrt, vlrtotliq)
VALUES (:cod, :codemp, 'A', CURRENT_DATE, LOCALTIMESTAMP, NULLIF(:codcli, 0), NULLIF(:codfun, 0), NULLIF(:idtbprc, 0),
        NULLIF(:idtipvnd, 0), NULLIF(:codprzpgto, 0), NULLIF(:idfrmpgto, 0), NULLIF(:idtipdoc, 0),
        CAST(NULLIF(:dtaentrg, '') AS date), :dsctotvlr, :obs, :infnf, 0, 0)
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    TSqlParams values = CabecalhoParams(params);
    values.push_back({"codemp", codemp});
    // Numbers are unique over the table (items and payment lines name their sale by number alone): one lock
    // for the whole table, held until the new header is committed. The registers it names are held with it.
    const int codvnd = InTransaction(TAdvisoryKey{"vendas.vnd", 0}, [&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsCabecalho);
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, ReadReferenceId(params, "idtbprc"), codemp);
        int cod = tx.Scalar<int>(kSqlProximoNumero);
        while (tx.Scalar<bool>(kSqlNumeroOcupado, {{"cod", cod}})) cod = tx.Scalar<int>(kSqlProximoNumero);
        tx.Command(kSqlLimparItensOrfaos, {{"cod", cod}});
        tx.Command(kSqlLimparParcelasOrfas, {{"cod", cod}});
        values.push_back({"cod", cod});
        tx.Command(kSqlInserirPedido, values);
        Acompanhar(codemp, cod, true, false);
        return cod;
    });
    TServerResponse answer = Ok("Pedido criado com sucesso", {{"codvnd", codvnd}});
    Concluir("pedido.novo", params);
    return answer;
}

namespace {
constexpr TSql kSqlAlterarCabecalho{"pedido.alterar", R"sql(
UPDATE vendas.vnd
   SET codcli = NULLIF(:codcli, 0), codfun = NULLIF(:codfun, 0), idtbprc = NULLIF(:idtbprc, 0),
       idtipvnd = NULLIF(:idtipvnd, 0), codprzpgto = NULLIF(:codprzpgto, 0), idfrmpgto = NULLIF(:idfrmpgto, 0),
       idtipdoc = NULLIF(:idtipdoc, 0), dtaentrg = CAST(NULLIF(:dtaentrg, '') AS date), dsctotvlr = :dsctotvlr,
       obs = :obs, infnf = :infnf, endrco = :endrco, endbairro = :endbairro, endcidade = :endcidade,
       enduf = :enduf, endcep = :endcep, endcnt = :endcnt, endcmp = :endcmp
 WHERE cod = :codvnd AND codemp = :codemp AND stavnd NOT IN ('F', 'L', 'C')
)sql"};

constexpr TSql kSqlAlterarStatus{"pedido.alterar.status", R"sql(
UPDATE vendas.vnd SET stavnd = :stavnd WHERE cod = :codvnd AND codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessAlterar(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    TSqlParams values = CabecalhoParams(params);
    const std::optional<std::string> status = StatusPedido(codvnd, codemp);
    if (!status) return Fail(std::string(kPedidoNaoEncontrado));
    if (*status == "F") return Fail(std::string(kPedidoFinalizado));
    if (*status == "L") return Fail("Pedido está na lixeira e não pode ser editado");
    // A cancellation took back the sale's stock and money: reopening it here would reverse nothing.
    if (*status == "C") return Fail(std::string(kPedidoCancelado));
    // "F" needs the finishing function (finance and cash records), "L" the trash: neither is a plain status.
    const std::string novoStatus = ToUpperAscii(ReadText(params, "stavnd", {}, true));
    if (!novoStatus.empty() && novoStatus != "A" && novoStatus != "O" && novoStatus != "C")
        return Fail("Status inválido: use A (aberto), O (orçamento) ou C (cancelado)");
    for (const std::string_view key : {"endrco", "endbairro", "endcidade", "enduf", "endcep", "endcnt", "endcmp"})
        values.push_back({std::string(key), ReadText(params, key)});
    values.push_back({"codvnd", codvnd});
    values.push_back({"codemp", codemp});
    std::string recusa;
    const int changed = InTransaction([&](TTransaction& tx) {
        if (!tx.QueryOne(kSqlStatusPedidoBloqueado, {{"codvnd", codvnd}, {"codemp", codemp}})) return 0;
        if (recusa = PedidoRecusaFiscal(tx, codvnd, codemp); !recusa.empty()) return 0;
        RequireReachableRefs(params, kRefsCabecalho);
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, ReadReferenceId(params, "idtbprc"), codemp);
        const int rows = tx.Command(kSqlAlterarCabecalho, values);
        if (rows > 0 && !novoStatus.empty())
            tx.Command(kSqlAlterarStatus, {{"stavnd", novoStatus}, {"codvnd", codvnd}, {"codemp", codemp}});
        if (rows > 0) Acompanhar(codemp, codvnd, true, true);
        return rows;
    });
    if (!recusa.empty()) return Fail(recusa);
    if (changed == 0) return Fail(std::string(kPedidoNaoEncontrado));
    TServerResponse answer = Ok("Pedido alterado com sucesso", {{"codvnd", codvnd}});
    Concluir("pedido.alterar", params);
    return answer;
}

namespace {
constexpr TSql kSqlExcluir{"pedido.excluir", R"sql(
UPDATE vendas.vnd SET stavnd = 'L', dtadel = NOW()
 WHERE cod = :codvnd AND codemp = :codemp AND stavnd NOT IN ('F', 'L', 'C')
)sql"};

constexpr TSql kSqlRestaurar{"pedido.restaurar", R"sql(
UPDATE vendas.vnd SET stavnd = 'A', dtadel = NULL
 WHERE cod = :codvnd AND codemp = :codemp AND stavnd = 'L'
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessExcluir(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    const std::optional<std::string> status = StatusPedido(codvnd, codemp);
    if (!status) return Fail(std::string(kPedidoNaoEncontrado));
    if (*status == "F") return Fail("Não é possível excluir pedido finalizado");
    if (*status == "L") return Fail("Pedido já está na lixeira");
    const std::string recusa = InTransaction([&](TTransaction& tx) -> std::string {
        if (!tx.QueryOne(kSqlStatusPedidoBloqueado, {{"codvnd", codvnd}, {"codemp", codemp}}))
            return std::string(kPedidoNaoEncontrado);
        // A signed document of a binned sale is never sent: the bin changes nothing it holds.
        if (std::string fiscal = PedidoRecusaFiscal(tx, codvnd, codemp, false); !fiscal.empty()) return fiscal;
        if (tx.Command(kSqlExcluir, {{"codvnd", codvnd}, {"codemp", codemp}}) == 0)
            return std::string(kPedidoNaoEncontrado);  // changed meanwhile
        Acompanhar(codemp, codvnd, true, true);
        return {};
    });
    if (!recusa.empty()) return Fail(recusa);
    TServerResponse answer = Ok("Pedido movido para lixeira");
    Concluir("pedido.excluir", params);
    return answer;
}

TServerResponse TCommandPedidoVenda::ProcessRestaurar(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    const std::optional<std::string> status = StatusPedido(codvnd, codemp);
    if (!status) return Fail(std::string(kPedidoNaoEncontrado));
    if (*status != "L") return Fail("Pedido não está na lixeira");
    // A sale binned before its authorised document was refused the bin comes back: the document describes it, and
    // the other roads still keep it as it is. One out at the authority waits for its answer first.
    const std::string recusa = InTransaction([&](TTransaction& tx) -> std::string {
        if (!tx.QueryOne(kSqlStatusPedidoBloqueado, {{"codvnd", codvnd}, {"codemp", codemp}}))
            return std::string(kPedidoNaoEncontrado);
        if (FiscalDocumentoDaVenda(tx, codvnd, codemp).Motivo == fdvMarcado)
            return FiscalRecusaMudarVenda(tx, codvnd, codemp, "Este pedido", "restaurar o pedido");
        if (tx.Command(kSqlRestaurar, {{"codvnd", codvnd}, {"codemp", codemp}}) == 0)
            return "Pedido não está na lixeira";  // changed meanwhile
        Acompanhar(codemp, codvnd, true, true);
        return {};
    });
    if (!recusa.empty()) return Fail(recusa);
    TServerResponse answer = Ok("Pedido restaurado da lixeira");
    Concluir("pedido.restaurar", params);
    return answer;
}

namespace {
// Histories cut, and at most as many lines as an order may be given (older orders may hold more): the count of
// all of them comes with the answer.
const std::string kTextoItens = fmt::format(
    R"sql(
SELECT i.cod, i.codvnd, COALESCE(i.codprod, 0) AS codprod, COALESCE(p.nome, '') AS nomeprod,
       COALESCE(p.codbrras, '') AS codbrras, COALESCE(p.codint, '') AS codint,
       COALESCE(i.codund, p.codund, 0) AS codund, COALESCE(u.nome, '') AS nomeund,
       COALESCE(i.qtde, 0) AS qtde, COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc,
       COALESCE(i.vlrtot, 0) AS vlrtot, {}, COALESCE(i.xped, '') AS xped,
       COALESCE(i.nitemped, '') AS nitemped, count(*) OVER () AS total
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd AND v.codemp = :codemp
  LEFT JOIN LATERAL (SELECT x.nome, x.codbrras, x.codint, x.codund FROM estoque.prdto x
                      WHERE x.cod = i.codprod
                      ORDER BY (x.codemp = v.codemp) DESC LIMIT 1) p ON TRUE
  LEFT JOIN estoque.und u ON u.cod = COALESCE(i.codund, p.codund)
 WHERE i.codvnd = :codvnd
 ORDER BY i.cod
 LIMIT {}
)sql",
    ListedTextSql("COALESCE(i.hist, '')", "hist"),
    kMaxLinhas
);
const TSql kSqlItens{"pedido.itens", kTextoItens};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessItens(const ordered_json& params) {
    const int codemp = Empresa(params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    ordered_json rows = ExecuteQuery(kSqlItens, {{"codvnd", codvnd}, {"codemp", codemp}});
    const int64_t total = TakeTotal(rows);
    const size_t count = rows.size();
    return Ok(fmt::format("{} item(ns)", count), {{"itens", std::move(rows)}, {"total", total}});
}

namespace {
constexpr TSql kSqlLinhasDoPedido{"pedido.item_inserir.linhas", R"sql(
SELECT count(*) FROM vendas.vnditns WHERE codvnd = :codvnd
)sql"};

constexpr TSql kSqlInserirItem{"pedido.item_inserir", R"sql(
INSERT INTO vendas.vnditns (codvnd, codprod, codund, qtde, vlrunit, vlrdsc, vlrtot, hist, xped, nitemped)
VALUES (:codvnd, :codprod, NULLIF(:codund, 0), :qtde, :vlrunit, :vlrdsc, :vlrtot, :hist, :xped, :nitemped)
RETURNING cod
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessItemInserir(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    const int codprod = ReadInt(params, "codprod", 0);
    if (codvnd < 1 || codprod < 1) return Fail("codvnd e codprod são obrigatórios");
    const TValoresItemPedido v = LerValoresItemPedido(params);
    return AlterarLinhas("pedido.item_inserir", params, codemp, codvnd, true, [&](TTransaction& tx) {
        CheckRoomForLine(tx, kSqlLinhasDoPedido, {{"codvnd", codvnd}});
        // Held until the line is in: a delete of the product waits and counts it, or is seen gone.
        if (const int64_t ids[] = {codprod}; ReachableIds(TCompanyRef::Produto, ids).empty())
            return Fail(fmt::format("Produto #{} não encontrado — selecione um produto válido na busca", codprod));
        if (const std::optional<std::string> recusa = RecusaValoresItemPedido(v)) return Fail(*recusa);
        const std::optional<ordered_json> row = QueryOne(
            kSqlInserirItem,
            {{"codvnd", codvnd},
             {"codprod", codprod},
             {"codund", ReadId(params, "codund")},
             {"qtde", v.Qtde},
             {"vlrunit", v.Vlrunit},
             {"vlrdsc", v.Vlrdsc},
             {"vlrtot", v.Vlrtot},
             {"hist", ReadText(params, "hist", kTextoLivre)},
             {"xped", ReadText(params, "xped")},
             {"nitemped", ReadText(params, "nitemped")}}
        );
        const int cod = row ? ReadInt(*row, "cod") : 0;
        RecalcularTotaisVnd(codvnd);
        return Ok("Item adicionado com sucesso", {{"cod", cod}});
    });
}

namespace {
constexpr TSql kSqlAlterarItem{"pedido.item_alterar", R"sql(
UPDATE vendas.vnditns
   SET qtde = :qtde, vlrunit = :vlrunit, vlrdsc = :vlrdsc, vlrtot = :vlrtot, hist = :hist
 WHERE cod = :cod AND codvnd = :codvnd
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessItemAlterar(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int cod = ReadInt(params, "cod", 0);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (cod < 1 || codvnd < 1) return Fail(std::string(kCodECodvndObrigatorios));
    const TValoresItemPedido v = LerValoresItemPedido(params);
    return AlterarLinhas("pedido.item_alterar", params, codemp, codvnd, true, [&](TTransaction&) {
        if (const std::optional<std::string> recusa = RecusaValoresItemPedido(v)) return Fail(*recusa);
        const int changed = ExecuteCommand(
            kSqlAlterarItem,
            {{"cod", cod},
             {"codvnd", codvnd},
             {"qtde", v.Qtde},
             {"vlrunit", v.Vlrunit},
             {"vlrdsc", v.Vlrdsc},
             {"vlrtot", v.Vlrtot},
             {"hist", ReadText(params, "hist", kTextoLivre)}}
        );
        RecalcularTotaisVnd(codvnd);
        if (changed == 0) return Fail("Item não encontrado");
        return Ok("Item alterado com sucesso", {{"cod", cod}});
    });
}

namespace {
constexpr TSql kSqlExcluirItem{"pedido.item_excluir", R"sql(
DELETE FROM vendas.vnditns WHERE cod = :cod AND codvnd = :codvnd
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessItemExcluir(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int cod = ReadInt(params, "cod", 0);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (cod < 1 || codvnd < 1) return Fail(std::string(kCodECodvndObrigatorios));
    return AlterarLinhas("pedido.item_excluir", params, codemp, codvnd, true, [&](TTransaction&) {
        const int removed = ExecuteCommand(kSqlExcluirItem, {{"cod", cod}, {"codvnd", codvnd}});
        RecalcularTotaisVnd(codvnd);
        // Success even when no line matched; the count tells the caller.
        return Ok("Item removido com sucesso", {{"linhas_afetadas", removed}});
    });
}

namespace {
constexpr TSql kSqlParcelas{"pedido.parcelas", R"sql(
SELECT x.cod, x.codvnd, COALESCE(x.codfrmpgto, 0) AS codfrmpgto, COALESCE(f.nome, '') AS nomefrmpgto,
       COALESCE(x.vlrtot, 0) AS vlrtot, COALESCE(TO_CHAR(x.dtavnc, 'YYYY-MM-DD'), '') AS dtavnc,
       COALESCE(x.ndoc, '') AS ndoc
  FROM vendas.extrcxfrmpgto x
  JOIN vendas.vnd v ON v.cod = x.codvnd AND v.codemp = :codemp
  LEFT JOIN financeiro.tb003 f ON f.id = x.codfrmpgto
 WHERE x.codvnd = :codvnd
 ORDER BY x.dtavnc, x.cod
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessParcelas(const ordered_json& params) {
    return LinhasDoPedido(params, kSqlParcelas, "parcelas", "parcela(s)");
}

namespace {
// The order's own date: no instalment of it falls due before it.
constexpr TSql kSqlDataPedido{"pedido.parcela_inserir.data", R"sql(
SELECT COALESCE(to_char(v.dtalnc, 'YYYY-MM-DD'), '') AS dtalnc,
       CAST(COALESCE(v.vlrtotliq, v.vlrtotbrt, 0) AS float8) AS total,
       CAST((SELECT COALESCE(sum(x.vlrtot), 0) FROM vendas.extrcxfrmpgto x
              WHERE x.codvnd = v.cod AND COALESCE(x.vlrtot, 0) > 0) AS float8) AS parcelas
  FROM vendas.vnd v WHERE v.cod = :codvnd
)sql"};

// A plan above the order's total would bill more than was sold; one on an order with no total yet is taken as is.
std::optional<std::string> RecusaPlanoAcimaDoPedido(double plano, double doPedido) {
    return RecusaParcelasAcimaDoTotal(plano, doPedido, "das parcelas", "do pedido");
}
constexpr std::string_view kDataDoPedido = "data do pedido";
constexpr TSql kSqlParcelasDoPedido{"pedido.parcela_inserir.linhas", R"sql(
SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = :codvnd
)sql"};

constexpr TSql kSqlInserirParcela{"pedido.parcela_inserir", R"sql(
INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc)
VALUES (:codvnd, NULLIF(:codfrmpgto, 0), :vlrtot, CAST(NULLIF(:dtavnc, '') AS date), :ndoc)
RETURNING cod
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessParcelaInserir(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codvnd = ReadInt(params, "codvnd", 0);
    const int codfrmpgto = ReadInt(params, "codfrmpgto");
    if (codvnd < 1 || codfrmpgto < 1) return Fail("codvnd e codfrmpgto são obrigatórios");
    const std::string dtavnc = ReadMoneyDate(params, "dtavnc").value_or(std::string());
    return AlterarLinhas("pedido.parcela_inserir", params, codemp, codvnd, false, [&](TTransaction& tx) {
        RequireReachable(TCompanyRef::FormaPagamento, codfrmpgto);
        // Counted under the order's lock, as its items are: the invoice and the receivables walk every instalment.
        CheckRoomForLine(tx, kSqlParcelasDoPedido, {{"codvnd", codvnd}});
        // rounded to the instalment's column first: an amount that rounds to nothing there is refused as zero
        const double vlrtot = ReadAmount(params, "vlrtot", kValor, TAmountRule::arAny);
        if (const std::optional<std::string> recusa = RecusaValorParcela(vlrtot)) return Fail(*recusa);
        const std::optional<ordered_json> pedido = QueryOne(kSqlDataPedido, {{"codvnd", codvnd}});
        if (const std::optional<std::string> recusa = RecusaVencimentoParcela(
                ReadText(params, "ndoc"), dtavnc, kDataDoPedido, pedido ? ReadText(*pedido, "dtalnc") : std::string()
            ))
            return Fail(*recusa);
        if (pedido)
            if (const std::optional<std::string> recusa =
                    RecusaPlanoAcimaDoPedido(ReadDecimal(*pedido, "parcelas") + vlrtot, ReadDecimal(*pedido, "total")))
                return Fail(*recusa);
        const std::optional<ordered_json> row = QueryOne(
            kSqlInserirParcela,
            {{"codvnd", codvnd},
             {"codfrmpgto", codfrmpgto},
             {"vlrtot", vlrtot},
             {"dtavnc", dtavnc},
             {"ndoc", ReadText(params, "ndoc")}}
        );
        const int cod = row ? ReadInt(*row, "cod") : 0;
        return Ok("Parcela adicionada com sucesso", {{"cod", cod}});
    });
}

namespace {
// A line is removed only through an order of a company the session may enter.
constexpr TSql kSqlExcluirParcela{"pedido.parcela_excluir", R"sql(
DELETE FROM vendas.extrcxfrmpgto x
 WHERE x.cod = :cod AND x.codvnd = :codvnd
   AND EXISTS (SELECT 1 FROM vendas.vnd v WHERE v.cod = x.codvnd AND v.codemp = :codemp)
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessParcelaExcluir(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const int cod = ReadInt(params, "cod", 0);
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (cod < 1) return Fail("cod é obrigatório");
    return AlterarLinhas("pedido.parcela_excluir", params, codemp, codvnd, false, [&](TTransaction&) {
        const int removed = ExecuteCommand(kSqlExcluirParcela, {{"cod", cod}, {"codvnd", codvnd}, {"codemp", codemp}});
        // Success even when no line matched (always so without "codvnd"); the count tells the caller.
        return Ok("Parcela removida com sucesso", {{"linhas_afetadas", removed}});
    });
}

namespace {
constexpr TSql kSqlStatusPedidoAlcancavel{"pedido.gerar_parcelas.pedido", R"sql(
SELECT COALESCE(stavnd, '') AS stavnd, CAST(COALESCE(vlrtotliq, vlrtotbrt, 0) AS float8) AS total, codemp,
       COALESCE(to_char(dtalnc, 'YYYY-MM-DD'), '') AS dtalnc
  FROM vendas.vnd
 WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[]))
   FOR UPDATE
)sql"};

constexpr TSql kSqlPrazo{"pedido.gerar_parcelas.prazo", R"sql(
SELECT COALESCE(qtdeprc, 1) AS qtdeprc, COALESCE(qtdedias, 30) AS qtdedias, COALESCE(qtdedp, 30) AS qtdedp
  FROM financeiro.przpgto
 WHERE cod = :codprzpgto
)sql"};

constexpr TSql kSqlExcluirParcelas{"pedido.gerar_parcelas.excluir", R"sql(
DELETE FROM vendas.extrcxfrmpgto WHERE codvnd = :codvnd
)sql"};

std::chrono::year_month_day Hoje() {
    const TLocalTime t = LocalTime(SystemNow());
    return std::chrono::year_month_day{
        std::chrono::year(t.Year),
        std::chrono::month(static_cast<unsigned>(t.Month)),
        std::chrono::day(static_cast<unsigned>(t.Day))};
}

}  // namespace

ordered_json TCommandPedidoVenda::GravarParcelas(int codvnd, int codfrmpgto, const std::vector<TParcelaPlano>& plano) {
    // The old lines go only with the whole new plan in place.
    return InTransaction([&](TTransaction& tx) {
        tx.Command(kSqlExcluirParcelas, {{"codvnd", codvnd}});
        ordered_json linhas = ordered_json::array();
        for (const TParcelaPlano& p : plano) {
            const std::optional<ordered_json> row = tx.QueryOne(
                kSqlInserirParcela,
                {{"codvnd", codvnd},
                 {"codfrmpgto", codfrmpgto},
                 {"vlrtot", p.Vlrtot},
                 {"dtavnc", p.Dtavnc},
                 {"ndoc", ""}}
            );
            ordered_json linha = {{"numero", p.Numero}, {"dtavnc", p.Dtavnc}, {"vlrtot", p.Vlrtot}};
            if (const int cod = row ? ReadInt(*row, "cod") : 0; cod > 0) linha["cod"] = cod;
            linhas.push_back(std::move(linha));
        }
        return linhas;
    });
}

TServerResponse TCommandPedidoVenda::ProcessGerarParcelas(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    const int codprzpgto = ReadInt(params, "codprzpgto");
    if (codvnd < 1) Refuse(kCodvndObrigatorio);
    if (codprzpgto < 1) Refuse("codprzpgto é obrigatório");
    const int codfrmpgto = ReadId(params, "codfrmpgto");
    const std::string dtabase = ReadText(params, "dtabase", {}, true);
    int n = 0;
    double total = 0;
    // The plan rewrites payment lines by order number: only for an order of the group its term and method are
    // checked against (another group's answers as missing), never a finished one (its finance records would no
    // longer match); the order stays locked until the plan is in.
    ordered_json parcelas = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> pedido =
            QueryOne(kSqlStatusPedidoAlcancavel, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
        if (!pedido) Refuse(kPedidoNaoEncontrado);
        if (const std::optional<std::string_view> recusa = RecusaStatusLinhas(ReadText(*pedido, "stavnd")))
            Refuse(*recusa);
        if (std::string recusa = PedidoRecusaFiscal(tx, codvnd, ReadInt(*pedido, "codemp")); !recusa.empty())
            Refuse(recusa);
        RequireReachable(TCompanyRef::PrazoPagamento, codprzpgto);  // its plan is copied into the order
        RequireReachable(TCompanyRef::FormaPagamento, codfrmpgto);

        const std::optional<ordered_json> prazo = QueryOne(kSqlPrazo, {{"codprzpgto", codprzpgto}});
        if (!prazo) Refuse("Prazo de pagamento não encontrado");
        n = std::max(ReadInt(*prazo, "qtdeprc"), 1);
        // the plan replaces the order's lines, and a term stored before counts were bounded may ask for any number
        if (n > static_cast<int>(kMaxLinhas)) Refuse(fmt::format("Documento excede o máximo de {} itens", kMaxLinhas));
        const int intervalo = std::max(ReadInt(*prazo, "qtdedias"), 1);
        const int primeiroPrazo = ReadInt(*prazo, "qtdedp");
        // A term written before its days were checked would put the first instalment before the base date.
        if (primeiroPrazo < 0) Refuse("Dias da 1ª parcela deve ser ≥ 0");

        // Absent (0) takes the order's total; a negative one is no total at all. One below it finances a part (the
        // rest paid otherwise); one above it would bill more than was sold, and the finishing would refuse it.
        total = ReadAmount(params, "vlrtotal", kValor, TAmountRule::arNotNegative);
        const double doPedido = ReadDecimal(*pedido, "total");  // the order's own, whichever company it is of
        if (total <= 0) total = doPedido;
        if (total <= 0) Refuse("Valor do pedido não encontrado ou zero");
        if (const std::optional<std::string> recusa = RecusaPlanoAcimaDoPedido(total, doPedido)) Refuse(*recusa);
        const std::chrono::year_month_day base = dtabase.empty() ? Hoje() : LerDataDiaPrimeiro(dtabase);
        CheckMoneyDate("dtabase", FormatarData(base));
        const std::vector<TParcelaPlano> plano = GerarPlanoParcelas(total, n, primeiroPrazo, intervalo, base);
        // A total too small for its instalments would store some of them as nothing; a base late in the last year
        // (or a long term) would put the later ones past it.
        for (const TParcelaPlano& p : plano) {
            if (const std::optional<std::string> recusa = RecusaValorParcela(p.Vlrtot)) Refuse(*recusa);
            CheckMoneyDate("dtavnc", p.Dtavnc);
            if (const std::optional<std::string> recusa = RecusaVencimentoParcela(
                    std::to_string(p.Numero), p.Dtavnc, kDataDoPedido, ReadText(*pedido, "dtalnc")
                ))
                Refuse(*recusa);
        }
        return GravarParcelas(codvnd, codfrmpgto, plano);
    });
    Logger().Infof("pedido.gerar_parcelas | vnd={} prazo={} parcelas={} total={:.2f}", codvnd, codprzpgto, n, total);
    return Ok(
        fmt::format("{} parcela(s) gerada(s)", n),
        {{"parcelas", std::move(parcelas)}, {"total", n}, {"vlrtotal", total}}
    );
}

namespace {
// The order by number alone, among the companies the user may write to, locked until the totals are written.
constexpr TSql kSqlTotaisBloquear{"pedido.recalcular_totais.bloquear", R"sql(
SELECT COALESCE(stavnd, '') AS stavnd, codemp
  FROM vendas.vnd
 WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[]))
   FOR UPDATE
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessRecalcularTotais(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorio));
    return InTransaction([&](TTransaction& tx) {
        // A finished or cancelled order's totals are those its finance records were made from, and a document out
        // at the authority describes them: they change as its lines do, only after the finish is undone.
        const std::optional<ordered_json> pedido =
            tx.QueryOne(kSqlTotaisBloquear, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
        if (pedido) {
            if (const std::optional<std::string_view> recusa = RecusaStatusLinhas(ReadText(*pedido, "stavnd")))
                return Fail(std::string(*recusa));
            if (std::string recusa = PedidoRecusaFiscal(tx, codvnd, ReadInt(*pedido, "codemp")); !recusa.empty())
                return Fail(std::move(recusa));
        }
        // A failed recomputation raises: it is answered as a failure, not as "Totais recalculados".
        const int changed = RecalcularTotaisVnd(codvnd);
        // An order out of reach or unknown changes nothing; the count tells the caller.
        return Ok("Totais recalculados", {{"linhas_afetadas", changed}});
    });
}

// Workflow of orders: templates, run-time state, start, advance and answers, through the shared engine.
namespace {
constexpr std::string_view kEntidadePedido = "pedido";
constexpr std::string_view kPedidoSemWorkflow = "Pedido sem workflow";

constexpr TSql kSqlWorkflowModelos{"pedido.workflow_modelos", R"sql(
SELECT id, nome, COALESCE(descricao, '') AS descricao, COALESCE(status, '') AS status,
       COALESCE(CAST(metadata AS text), '{}') AS metadata
  FROM workflow.modelo
 WHERE codemp IN (:codemp, 0) AND COALESCE(ativo, TRUE) AND COALESCE(status, '') <> 'arquivado'
   AND COALESCE(metadata ->> 'aplicacao', 'os') IN ('pedido', 'pedido_venda')
 ORDER BY CASE WHEN codemp = :codemp THEN 0 ELSE 1 END, nome, id
)sql"};

// The order's newest instance, cancelled ones left out, for an order the session may reach.
constexpr TSql kSqlWorkflowInstanciaVigente{"pedido.workflow_runtime.instancia", R"sql(
SELECT i.id, i.idmodelo, COALESCE(i.idetapa_atual, 0) AS idetapa, i.status
  FROM workflow.instancia i
  JOIN vendas.vnd v ON v.cod = i.entidade_id AND v.codemp = ANY(CAST(:empresas AS int[]))
 WHERE i.entidade_tipo = :entidade AND i.entidade_id = :codvnd AND i.status <> 'cancelado'
 ORDER BY i.id DESC
 LIMIT 1
)sql"};
constexpr TSql kSqlWorkflowModelo{"pedido.workflow_runtime.modelo", R"sql(
SELECT id, nome, COALESCE(descricao, '') AS descricao, versao_atual,
       COALESCE(CAST(metadata AS text), '{}') AS metadata,
       COALESCE(metadata -> 'controle' ->> 'modo', 'orientado') AS modo_controle
  FROM workflow.modelo
 WHERE id = :id
)sql"};
constexpr TSql kSqlWorkflowEtapa{"pedido.workflow_runtime.etapa", R"sql(
SELECT id, nome, COALESCE(descricao, '') AS descricao, COALESCE(cor, '') AS cor, COALESCE(icone, '') AS icone,
       ordem, COALESCE(permite_edicao, TRUE) AS permite_edicao, COALESCE(finaliza, FALSE) AS finaliza
  FROM workflow.etapa
 WHERE id = :id
)sql"};
constexpr TSql kSqlWorkflowEtapas{"pedido.workflow_runtime.etapas", R"sql(
SELECT id, nome, COALESCE(descricao, '') AS descricao, COALESCE(cor, '') AS cor, COALESCE(icone, '') AS icone,
       ordem, COALESCE(permite_edicao, TRUE) AS permite_edicao, COALESCE(finaliza, FALSE) AS finaliza
  FROM workflow.etapa
 WHERE idmodelo = :idmodelo AND COALESCE(ativo, TRUE)
 ORDER BY ordem, id
)sql"};
constexpr TSql kSqlWorkflowCampos{"pedido.workflow_runtime.campos", R"sql(
SELECT id, COALESCE(nome, '') AS nome, tipo, COALESCE(obrigatorio, FALSE) AS obrigatorio, ordem,
       COALESCE(somente_leitura, FALSE) AS somente_leitura, COALESCE(visivel, TRUE) AS visivel,
       COALESCE(editavel, TRUE) AS editavel, COALESCE(CAST(NULLIF(config, 'null'::jsonb) AS text), '{}') AS config
  FROM workflow.checklist
 WHERE idetapa = :idetapa AND COALESCE(ativo, TRUE)
 ORDER BY ordem, id
)sql"};
// Answers stored before they had a width come back cut to it, as an order's render shows them; by field, each whole,
// while they stay within the runtime's bounds (kMaxCamposModelo answers, kBytesRespostasRuntime as the answer writes
// them), with the count of all.
const std::string kTextoWorkflowRespostas = fmt::format(
    R"sql(
SELECT r.campo, r.valor, r.total
  FROM (SELECT r.campo, r.valor, count(*) OVER () AS total, row_number() OVER ate_aqui AS linha,
               sum(octet_length(to_json(r.valor)::text) + octet_length(r.campo) + 8) OVER ate_aqui AS escritos
          FROM (SELECT idchecklist, CAST(idchecklist AS text) AS campo,
                       COALESCE({}, CAST(valor_numero AS text), CAST(valor_data AS text), CAST(valor_bool AS text),
                                valor_opcao, CAST(valor_json AS text), '') AS valor
                  FROM workflow.resposta
                 WHERE idinstancia = :idinstancia) r
        WINDOW ate_aqui AS (ORDER BY r.idchecklist ROWS UNBOUNDED PRECEDING)) r
 WHERE r.linha <= {} AND r.escritos <= {}
 ORDER BY r.linha
)sql",
    CutTextSql("valor_texto", TCommandOSWorkflow::kTextoLongo.Chars),
    kMaxCamposModelo,
    kBytesRespostasRuntime
);
const TSql kSqlWorkflowRespostas{"pedido.workflow_runtime.respostas", kTextoWorkflowRespostas};
constexpr TSql kSqlWorkflowTransicoes{"pedido.workflow_runtime.transicoes", R"sql(
SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.exige_checklists_obrig,
       t.exige_aprovacao, COALESCE(d.nome, 'Concluído') AS nome_destino
  FROM workflow.transicao t
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE t.idetapa_origem = :idetapa AND COALESCE(t.ativo, TRUE)
 ORDER BY t.ordem, t.id
)sql"};

// Any instance of the order, whatever its status (the newest).
constexpr TSql kSqlWorkflowInstanciaQualquer{"pedido.workflow.instancia", R"sql(
SELECT id FROM workflow.instancia WHERE entidade_tipo = :entidade AND entidade_id = :codvnd ORDER BY id DESC LIMIT 1
)sql"};
// Locked until the advance ends: the stage whose right is checked is the one the engine moves on from.
constexpr TSql kSqlWorkflowInstanciaAtiva{"pedido.workflow_avancar.instancia", R"sql(
SELECT id, COALESCE(idetapa_atual, 0) AS idetapa
  FROM workflow.instancia
 WHERE entidade_tipo = :entidade AND entidade_id = :codvnd AND status = 'ativo'
 ORDER BY id DESC
 LIMIT 1
   FOR UPDATE
)sql"};
// A template the session's company may use: its group's or a shared one, and active.
constexpr TSql kSqlWorkflowModeloDaEmpresa{"pedido.workflow_iniciar.modelo", R"sql(
SELECT id FROM workflow.modelo
 WHERE id = :idmodelo AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp = 0) AND COALESCE(ativo, TRUE)
)sql"};
int IdDe(const std::optional<ordered_json>& row) {
    return row ? TCommandBase::ReadInt(*row, "id") : 0;
}
}  // namespace

// Every caller names a template, transition or field checked against the session's group: an order of another
// group answers as missing.
void TCommandPedidoVenda::ExigirPedidoAlcancavel(int codvnd) {
    if (!QueryOne(kSqlStatusPedidoAlcancavel, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}}))
        throw std::runtime_error(std::string(kPedidoNaoEncontrado));
}

TServerResponse TCommandPedidoVenda::ProcessWorkflowModelos(const ordered_json&) {
    return Ok(
        "Modelos de pedido carregados",
        {{"modelos", ExecuteQuery(kSqlWorkflowModelos, {{"codemp", CurrentCompanyID()}})}}
    );
}

TServerResponse TCommandPedidoVenda::ProcessWorkflowRuntime(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail("codvnd obrigatório");
    const std::optional<ordered_json> inst = QueryOne(
        kSqlWorkflowInstanciaVigente,
        {{"entidade", kEntidadePedido}, {"codvnd", codvnd}, {"empresas", ReachableCompaniesParam()}}
    );
    if (!inst) {
        return Ok(
            std::string(kPedidoSemWorkflow),
            {{"instancia", ordered_json::object()},
             {"modelo", ordered_json::object()},
             {"etapaAtual", ordered_json::object()},
             {"etapas", ordered_json::array()},
             {"campos", ordered_json::array()},
             {"respostas", ordered_json::object()},
             {"respostas_total", 0},
             {"transicoes", ordered_json::array()}}
        );
    }
    const int idinstancia = ReadInt(*inst, "id");
    const int idmodelo = ReadInt(*inst, "idmodelo");
    const int idetapa = ReadInt(*inst, "idetapa");
    ordered_json linhas = ExecuteQuery(kSqlWorkflowRespostas, {{"idinstancia", idinstancia}});
    const int64_t total = TakeTotal(linhas);
    // Field ids are distinct: each goes in once, with no search among the ones before it.
    ordered_json respostas = ordered_json::object();
    for (const ordered_json& r : linhas)
        respostas.get_ref<ordered_json::object_t&>().emplace_back(ReadText(r, "campo"), ReadText(r, "valor"));
    const std::optional<ordered_json> modelo = QueryOne(kSqlWorkflowModelo, {{"id", idmodelo}});
    const std::optional<ordered_json> etapa = QueryOne(kSqlWorkflowEtapa, {{"id", idetapa}});
    ordered_json v{
        {"instancia", *inst},
        {"modelo", modelo ? *modelo : ordered_json::object()},
        {"etapaAtual", etapa ? *etapa : ordered_json::object()},
        {"etapas", ExecuteQuery(kSqlWorkflowEtapas, {{"idmodelo", idmodelo}})},
        {"campos", ExecuteQuery(kSqlWorkflowCampos, {{"idetapa", idetapa}})},
        {"respostas", std::move(respostas)},
        {"respostas_total", total},
        {"transicoes", ExecuteQuery(kSqlWorkflowTransicoes, {{"idetapa", idetapa}})},
    };
    FitViewInBudget(v);
    return Ok("Workflow do pedido carregado", std::move(v));
}

TServerResponse TCommandPedidoVenda::ProcessWorkflowIniciar(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    const int idmodelo = ReadInt(params, "idmodelo", 0);
    if (codvnd < 1 || idmodelo < 1) return Fail("codvnd e idmodelo são obrigatórios");
    ExigirPedidoAlcancavel(codvnd);
    // One instance per order even when two starts meet: the check and the start share one lock.
    return InTransaction(TAdvisoryKey{"workflow.instancia:pedido", codvnd}, [&](TTransaction&) {
        const int existente =
            IdDe(QueryOne(kSqlWorkflowInstanciaQualquer, {{"entidade", kEntidadePedido}, {"codvnd", codvnd}}));
        if (existente > 0) return Ok("Workflow já iniciado", {{"idinstancia", existente}});
        if (!QueryOne(kSqlWorkflowModeloDaEmpresa, {{"idmodelo", idmodelo}, {"empresas", ReferenceCompaniesParam()}}))
            throw std::runtime_error("Modelo de workflow não encontrado");
        const int nova = TWorkflowEngine(*this, CurrentUserID()).Start(idmodelo, kEntidadePedido, codvnd);
        return Ok("Workflow iniciado no pedido", {{"idinstancia", nova}});
    });
}

TServerResponse TCommandPedidoVenda::ProcessWorkflowAvancar(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    const int idtransicao = ReadInt(params, "idtransicao", 0);
    ExigirPedidoAlcancavel(codvnd);
    RequireReachable(TCompanyRef::WorkflowTransicao, idtransicao);
    // The stage's right to move it on, as an order of service's advance asks, under the instance's lock.
    return InTransaction([&](TTransaction&) -> TServerResponse {
        const std::optional<ordered_json> inst =
            QueryOne(kSqlWorkflowInstanciaAtiva, {{"entidade", kEntidadePedido}, {"codvnd", codvnd}});
        if (IdDe(inst) < 1) return Fail("Pedido sem workflow ativo");
        if (!TWorkflowEngine::PodeAvancar(*this, ReadInt(*inst, "idetapa"), CurrentUserID()))
            return Fail("Sem permissão para avançar esta etapa");
        TWorkflowEngine(*this, CurrentUserID()).Advance(IdDe(inst), idtransicao);
        return Ok("Pedido avançado no workflow");
    });
}

TServerResponse TCommandPedidoVenda::ProcessWorkflowRespostaSalvar(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    ExigirPedidoAlcancavel(codvnd);
    RequireReachable(TCompanyRef::WorkflowCampo, ReadReferenceId(params, "idchecklist"));
    const int inst = IdDe(QueryOne(kSqlWorkflowInstanciaQualquer, {{"entidade", kEntidadePedido}, {"codvnd", codvnd}}));
    if (inst < 1) return Fail(std::string(kPedidoSemWorkflow));
    // The same writer as a service order's answer: an empty text answers nothing, a locked finished stage and a
    // field of another template are refused.
    const std::optional<std::string> recusa = TWorkflowEngine::SalvarResposta(
        *this,
        inst,
        ReadInt(params, "idchecklist", 0),
        ReadText(params, "valor", TCommandOSWorkflow::kTextoLongo),
        CurrentUserID()
    );
    if (recusa) return Fail(*recusa);
    return Ok("Resposta salva");
}
// End of the workflow of orders.

TServerResponse TCommandPedidoVenda::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandPedidoVenda.Execute: {}", command);
    using T = TCommandPedidoVenda;
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"pedido.listar", &T::ProcessListar, "Erro ao listar pedidos: ", "pedido.listar"},
        {"pedido.parametros", &T::ProcessParametros, "Erro ao obter parâmetros: ", "pedido.parametros"},
        {"pedido.tipovenda_listar", &T::ProcessTipoVendaListar, "Erro: ", "pedido.tipovenda_listar"},
        {"pedido.formapgto_listar", &T::ProcessFormaPgtoListar, "Erro: ", "pedido.formapgto_listar"},
        {"pedido.prazopgto_listar", &T::ProcessPrazoPgtoListar, "Erro: ", "pedido.prazopgto_listar"},
        {"pedido.buscar_funcionarios", &T::ProcessBuscarFuncionarios, "Erro: ", "pedido.buscar_funcionarios"},
        {"pedido.buscar_produtos", &T::ProcessBuscarProdutos, "Erro: ", "pedido.buscar_produtos"},
        {"pedido.produtos_recentes_cliente",
         &T::ProcessProdutosRecentesCliente,
         "Erro ao buscar produtos habituais: ",
         "pedido.produtos_recentes_cliente"},
        {"pedido.obter", &T::ProcessObter, "Erro ao obter pedido: ", "pedido.obter"},
        {"pedido.novo", &T::ProcessNovo, "Erro ao criar pedido: ", "pedido.novo"},
        {"pedido.alterar", &T::ProcessAlterar, "Erro ao alterar pedido: ", "pedido.alterar"},
        {"pedido.excluir", &T::ProcessExcluir, "Erro ao excluir pedido: ", "pedido.excluir"},
        {"pedido.restaurar", &T::ProcessRestaurar, "Erro ao restaurar pedido: ", "pedido.restaurar"},
        {"pedido.itens", &T::ProcessItens, "Erro ao listar itens: ", "pedido.itens"},
        {"pedido.item_inserir", &T::ProcessItemInserir, "Erro ao adicionar item: ", "pedido.item_inserir"},
        {"pedido.item_alterar", &T::ProcessItemAlterar, "Erro ao alterar item: ", "pedido.item_alterar"},
        {"pedido.item_excluir", &T::ProcessItemExcluir, "Erro ao remover item: ", "pedido.item_excluir"},
        {"pedido.parcelas", &T::ProcessParcelas, "Erro ao listar parcelas: ", "pedido.parcelas"},
        {"pedido.parcela_inserir", &T::ProcessParcelaInserir, "Erro ao adicionar parcela: ", "pedido.parcela_inserir"},
        {"pedido.parcela_excluir", &T::ProcessParcelaExcluir, "Erro ao remover parcela: ", "pedido.parcela_excluir"},
        {"pedido.gerar_parcelas", &T::ProcessGerarParcelas, "Erro ao gerar parcelas: ", "pedido.gerar_parcelas"},
        {"pedido.recalcular_totais", &T::ProcessRecalcularTotais, "Erro: ", "pedido.recalcular_totais"},
        {"pedido.gerarnfe", &T::ProcessGerarNFe, "", "pedido.gerarnfe"},
        {"pedido.finalizar", &T::ProcessFinalizar, "", "pedido.finalizar"},
        {"pedido.desfazer", &T::ProcessDesfazer, "Erro ao desfazer pedido: ", "pedido.desfazer"},
        {"pedido.gerardocumento",
         &T::ProcessGerarDocumento,
         "Erro ao gerar documento fiscal: ",
         "pedido.gerardocumento"},
        // Workflow: failures answer the exception's text alone.
        {"pedido.workflow_modelos", &T::ProcessWorkflowModelos, "", "pedido.workflow_modelos"},
        {"pedido.workflow_runtime", &T::ProcessWorkflowRuntime, "", "pedido.workflow_runtime"},
        {"pedido.workflow_iniciar", &T::ProcessWorkflowIniciar, "", "pedido.workflow_iniciar"},
        {"pedido.workflow_avancar", &T::ProcessWorkflowAvancar, "", "pedido.workflow_avancar"},
        {"pedido.workflow_resposta_salvar", &T::ProcessWorkflowRespostaSalvar, "", "pedido.workflow_resposta_salvar"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em pedido: "});
}
