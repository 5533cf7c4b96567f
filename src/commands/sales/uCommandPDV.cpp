#include "commands/sales/uCommandPDV.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/sales/uVendaFechamento.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uRequestFailure.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
std::string HojeDoCaixa() {
    const TLocalTime t = LocalTime(SystemNow());
    return fmt::format("{:04}-{:02}-{:02}", t.Year, t.Month, t.Day);
}
}  // namespace

namespace {
constexpr std::string_view kVendaObrigatoria = "Código da venda é obrigatório";
constexpr std::string_view kItemObrigatorio = "Código do item é obrigatório";
constexpr int kCasasQtde = 4;  // decimals of vendas.vnditns.qtde
// Quantity, price, discount and amounts of a sale line (numeric(18,4)): taken as sent or refused, never rounded into
// another amount; a line's amounts are kept at that scale, so the header's sums are the items'.
constexpr TNumericWidth kValorItem{18, 4};
double NaEscalaDoItem(double v) {
    return NaEscala(v, kCasasQtde);
}
// A cash movement's amount (vendas.extrcx.vlrtot numeric(18,2)): read rounded to cents, so 0.004 is refused as 0.
constexpr TNumericWidth kValorCaixa{18, 2};

}  // namespace

TPdvPagamentos ClassificarPagamentos(const ordered_json& pagamentos, const TPdvClasses& classes, double total) {
    TPdvPagamentos r;
    for (const ordered_json& p : pagamentos) {
        int forma = TCommandBase::ReadInt(p, "idforma");
        if (forma == 0) forma = TCommandBase::ReadInt(p, "codfrmpgto");
        const double valor = TCommandBase::ReadDecimal(p, "valor");
        // An id of 0 matches a class that is not configured, in this same order.
        if (forma == classes.Credito) {
            r.Credito += valor;
        } else if (forma == classes.Debito) {
            r.Debito += valor;
        } else if (forma == classes.Carteira) {
            r.Carteira += valor;
        } else if (forma == classes.Boleto) {
            r.Boleto += valor;
            const std::string dtavnc = TCommandBase::ReadMoneyDate(p, "dtavnc").value_or(std::string());
            if (!dtavnc.empty()) r.VencimentoBoleto = dtavnc;
        } else if (forma == classes.Pix) {
            r.Pix += valor;
        } else {
            r.Dinheiro += valor;
            if (valor != 0 &&
                std::find(r.FormasDinheiro.begin(), r.FormasDinheiro.end(), forma) == r.FormasDinheiro.end())
                r.FormasDinheiro.push_back(forma);
        }
    }
    AplicarTroco(r, total);
    return r;
}

void AplicarTroco(TPdvPagamentos& pg, double total) {
    if (pg.Dinheiro <= 0) return;
    const double excesso = pg.Dinheiro + pg.Debito + pg.Credito + pg.Carteira + pg.Boleto + pg.Pix - total;
    if (excesso > 0) pg.Dinheiro = std::max(0.0, pg.Dinheiro - excesso);
}

void ConferirCobertura(const TPdvPagamentos& pg, double total, std::string_view documento) {
    const double pago = pg.Dinheiro + pg.Debito + pg.Credito + pg.Carteira + pg.Boleto + pg.Pix;
    const long long centavosTotal = UnidadesNaEscala(total, 2);
    // The closing posts the whole total: payments short of it would record money that never came in and let the
    // goods or the service go unpaid.
    if (UnidadesNaEscala(pago, 2) < centavosTotal)
        TCommandBase::Refuse(fmt::format(
            "Pagamentos de R$ {:.2f} abaixo do total {} (R$ {:.2f}): nada foi lançado",
            NaEscala(pago, 2),
            documento,
            NaEscala(total, 2)
        ));
    // A boleto or a sale on the customer's account is money the customer will owe: above what the other forms
    // leave of the total (a payment line sent twice), it would bill more than was sold.
    if (pg.Boleto + pg.Carteira > 0 && UnidadesNaEscala(pago, 2) > centavosTotal)
        TCommandBase::Refuse(fmt::format(
            "Pagamentos de R$ {:.2f} acima do total {} (R$ {:.2f}) com boleto ou carteira: nada foi lançado",
            NaEscala(pago, 2),
            documento,
            NaEscala(total, 2)
        ));
    // Change comes only out of cash: a card or PIX line above the total would be counted by the closing and the
    // card reconciliation as money that never existed.
    const double semTroco = pg.Debito + pg.Credito + pg.Carteira + pg.Boleto + pg.Pix;
    if (UnidadesNaEscala(semTroco, 2) > centavosTotal)
        TCommandBase::Refuse(fmt::format(
            "Pagamentos em cartão ou PIX de R$ {:.2f} acima do total {} (R$ {:.2f}): o troco sai só do dinheiro, "
            "nada foi lançado",
            NaEscala(semTroco, 2),
            documento,
            NaEscala(total, 2)
        ));
}

namespace {
constexpr TSql kSqlRecalcularTotais{"pdv.recalculartotais", R"sql(
UPDATE vendas.vnd v
   SET vlrtotbrt = s.brt, vlrtotliq = s.liq, vlrtotprd = s.liq
  FROM (SELECT COALESCE(SUM(vlrtotb), 0) AS brt, COALESCE(SUM(vlrtot), 0) AS liq
          FROM vendas.vnditns WHERE codvnd = :codvnd) s
 WHERE v.cod = :codvnd
RETURNING CAST(v.vlrtotliq AS float8) AS vlrtotliq
)sql"};
}  // namespace

double TCommandPDV::RecalcularTotaisVenda(int codvnd) {
    try {
        // A savepoint when the caller is inside a transaction, so a failure here leaves the caller's work usable.
        const ordered_json v = InTransaction([&](TTransaction& tx) {
            return tx.ScalarJson(kSqlRecalcularTotais, {{"codvnd", codvnd}});
        });
        return ValueNumber(v);
    } catch (const std::exception& e) {
        Logger().Errorf("RecalcularTotaisVenda | codvnd={} | Erro: {}", codvnd, e.what());
        return 0.0;
    }
}

namespace {
// Status modes: "todos" no filter, "padrao" open sales and quotes plus today's closed ones, "igual" one status.
constexpr TSql kSqlListarVendasTotal{"pdv.listarvendas.total", R"sql(
SELECT count(*) AS total
  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli
 WHERE v.codemp = :codemp
   AND (CAST(:modo AS text) <> 'padrao' OR v.stavnd IN ('A', 'O')
        OR (v.stavnd IN ('F', 'C', 'L') AND CAST(v.dtalnc AS date) = CURRENT_DATE))
   AND (CAST(:modo AS text) <> 'igual' OR v.stavnd = :status)
   AND (CAST(:dtainicio AS date) IS NULL OR CAST(v.dtalnc AS date) >= CAST(:dtainicio AS date))
   AND (CAST(:dtafim AS date) IS NULL OR CAST(v.dtalnc AS date) <= CAST(:dtafim AS date))
   AND (CAST(:busca AS text) = '' OR CAST(v.cod AS text) LIKE :padrao OR v.obs ILIKE :padrao
        OR c.nome ILIKE :padrao)
)sql"};

// Sales are listed with their observations cut.
const std::string kTextoListarVendasPagina = fmt::format(
    R"sql(
SELECT v.cod, v.stavnd, v.dtalnc AS data_pedido, COALESCE(to_char(v.dtafch, 'YYYY-MM-DD'), '') AS dtafch,
       COALESCE(c.nome, '') AS nomecli, COALESCE(f.nome, '') AS nomevend, COALESCE(v.vlrtotliq, 0) AS vlrtotliq,
       COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt, {},
       (SELECT count(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtditns
  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN LATERAL (SELECT f.nome FROM geral.funcnr f
                      WHERE f.cod = v.codfun AND (f.codemp = ANY(CAST(:grupo AS int[])) OR f.cmpemp = TRUE)
                      ORDER BY (f.codemp = v.codemp) DESC, f.codemp LIMIT 1) f ON TRUE
 WHERE v.codemp = :codemp
   AND (CAST(:modo AS text) <> 'padrao' OR v.stavnd IN ('A', 'O')
        OR (v.stavnd IN ('F', 'C', 'L') AND CAST(v.dtalnc AS date) = CURRENT_DATE))
   AND (CAST(:modo AS text) <> 'igual' OR v.stavnd = :status)
   AND (CAST(:dtainicio AS date) IS NULL OR CAST(v.dtalnc AS date) >= CAST(:dtainicio AS date))
   AND (CAST(:dtafim AS date) IS NULL OR CAST(v.dtalnc AS date) <= CAST(:dtafim AS date))
   AND (CAST(:busca AS text) = '' OR CAST(v.cod AS text) LIKE :padrao OR v.obs ILIKE :padrao
        OR c.nome ILIKE :padrao)
 ORDER BY v.dtalnc DESC, v.cod DESC
 LIMIT :limite OFFSET :offset
)sql",
    ListedTextSql("COALESCE(v.obs, '')", "obs")
);
const TSql kSqlListarVendasPagina{"pdv.listarvendas", kTextoListarVendasPagina};
}  // namespace

TServerResponse TCommandPDV::ProcessListarVendas(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string status = ToUpperAscii(ReadText(params, "status", {}, true));
    const std::string dtainicio = ReadDate(params, "dtainicio").value_or(std::string());
    const std::string dtafim = ReadDate(params, "dtafim").value_or(std::string());
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const int limite = ReadLimit(params, "limite", 50, 200);
    const int64_t offset = ReadOffset(params);
    const bool padrao = status.empty() || status == "PADRAO";
    // A search without a status covers every status.
    const std::string_view modo = padrao ? (busca.empty() ? "padrao" : "todos") : status == "TODOS" ? "todos" : "igual";
    TSqlParams filtro = {
        {"codemp", codemp},
        {"modo", modo},
        {"status", status},
        {"dtainicio", TextOrNull(dtainicio)},
        {"dtafim", TextOrNull(dtafim)},
        {"busca", busca},
        {"padrao", "%" + busca + "%"}};
    const ordered_json total = ExecuteScalar(kSqlListarVendasTotal, filtro);
    filtro.push_back({"limite", limite});
    filtro.push_back({"offset", offset});
    filtro.push_back({"grupo", CompanyGroupParam(codemp)});
    const int64_t n = ValueInt64(total);
    ordered_json vendas =
        PageStartsPastEnd(offset, n) ? ordered_json::array() : ExecuteQuery(kSqlListarVendasPagina, filtro);
    const std::string message = fmt::format("{} de {} pedidos", vendas.size(), n);
    return Ok(message, {{"vendas", std::move(vendas)}, {"total", n}});
}

namespace {
// Items of a sale in reach, with a product row (the sale's company's first, else a shared one).
const std::string kTextoListarItens = fmt::format(
    R"sql(
SELECT i.cod, i.codprod, p.nome, i.qtde, i.vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, i.vlrtot, i.vlrtotb,
       COALESCE(u.nome, '') AS unidade, COALESCE(p.codbrras, '') AS codbrras, {}, count(*) OVER () AS total
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
  JOIN LATERAL (SELECT p.nome, p.codbrras, p.codund FROM estoque.prdto p WHERE p.cod = i.codprod
                 ORDER BY (p.codemp = v.codemp) DESC, p.codemp LIMIT 1) p ON TRUE
  LEFT JOIN estoque.und u ON u.cod = COALESCE(i.codund, p.codund)
 WHERE i.codvnd = :codvnd
 ORDER BY i.cod
 LIMIT {}
)sql",
    ListedTextSql("COALESCE(i.hist, '')", "hist"),
    kMaxLinhas
);
const TSql kSqlListarItens{"pdv.listaritens", kTextoListarItens};
}  // namespace

TServerResponse TCommandPDV::ProcessListarItensPedido(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    if (codvnd < 1) return Fail("codvnd é obrigatório");
    // The first kMaxLinhas lines (sales made before lines were capped may hold more); "total" counts them all.
    ordered_json itens = ExecuteQuery(kSqlListarItens, {{"codvnd", codvnd}, {"empresas", ReachableCompaniesParam()}});
    const int64_t n = TakeTotal(itens);
    return Ok(fmt::format("{} itens", n), {{"itens", std::move(itens)}, {"total", n}});
}

namespace {
constexpr TSql kSqlAbrirVenda{"pdv.abrirvenda", R"sql(
INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, codcli, codfun, idtipvnd, coduser, dtalnc, hrslnc, obs,
                        vlrtotprd, vlrtotbrt, vlrtotliq, vlrtotfch, dsctotprc, dsctotvlr, vlrtotadd)
VALUES (:codemp, :codcx, :codctrlcx, 'A', NULLIF(:codcli, 0), NULLIF(:codfun, 0), NULLIF(:idtipvnd, 0), :coduser,
        CURRENT_DATE, now(), :obs, 0, 0, 0, 0, 0, 0, 0)
RETURNING cod
)sql"};
}  // namespace

namespace {
// Registers a sale names: of a reachable company (or shared), checked before anything is written.
constexpr TCompanyRefKey kRefsVenda[] = {
    {"codcx", TCompanyRef::Caixa},
    {"codctrlcx", TCompanyRef::SessaoCaixa},
    {"codcli", TCompanyRef::Cliente},
    {"codfun", TCompanyRef::Colaborador},
    {"idtipvnd", TCompanyRef::TipoVenda},
};
}  // namespace

TServerResponse TCommandPDV::ProcessAbrirVenda(const ordered_json& params) {
    const int codcx = ReadInt(params, "codcx");
    const int codctrlcx = ReadInt(params, "codctrlcx");
    if (codcx < 1) return Fail("Caixa é obrigatório para abrir venda");
    if (codctrlcx < 1) return Fail("Controle de caixa é obrigatório para abrir venda");
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codcli = ReadId(params, "codcli");
    Logger().Debugf("pdv.abrirVenda | codemp={} | codcx={} | codcli={}", codemp, codcx, codcli);
    // The registers it names are held until the sale is in: a delete of one waits and counts it, or is seen gone.
    const ordered_json cod = InTransaction([&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsVenda);
        return tx.ScalarJson(
            kSqlAbrirVenda,
            {{"codemp", codemp},
             {"codcx", codcx},
             {"codctrlcx", codctrlcx},
             {"codcli", codcli},
             {"codfun", ReadInt(params, "codfun", CurrentUserID())},
             {"idtipvnd", ReadId(params, "idtipvnd")},
             {"coduser", CurrentUserID()},
             {"obs", ReadText(params, "obs", kTextoLivre, {}, true)}}
        );
    });
    const auto codvnd = static_cast<int>(ValueInt64(cod));
    if (codvnd < 1) return Fail("Falha ao abrir venda");
    LogAudit("pdv.abrirVenda", params);
    Logger().Infof("pdv.abrirVenda | Nova venda cod={}", codvnd);
    return Ok("Venda aberta com sucesso", {{"codvnd", codvnd}, {"stavnd", "A"}});
}

namespace {
// The product of that number: the sale's company's own first, else another in reach or shared.
constexpr TSql kSqlProdutoPreco{"pdv.adicionaritem.produto", R"sql(
SELECT CAST(COALESCE(p.vlrvnd, 0) AS float8) AS vlrvnd, COALESCE(p.codund, 0) AS codund
  FROM estoque.prdto p
 WHERE p.cod = :codprod AND (p.codemp = ANY(CAST(:empresas AS int[])) OR p.multemp = 'T')
 ORDER BY (p.codemp = (SELECT v.codemp FROM vendas.vnd v WHERE v.cod = :codvnd)) DESC NULLS LAST, p.codemp
 LIMIT 1
)sql"};

constexpr TSql kSqlProdutoExiste{"pdv.adicionaritem.existe", R"sql(
SELECT 1 FROM estoque.prdto WHERE cod = :codprod LIMIT 1
)sql"};

constexpr TSql kSqlMenorUnidade{"pdv.adicionaritem.unidade", R"sql(
SELECT MIN(cod) FROM estoque.und
)sql"};

// Only into a sale of a company in reach that is not cancelled: a cancellation took the sale's lines and money back,
// so nothing is written to it again (the sale row is locked against a cancellation meanwhile).
constexpr TSql kSqlInserirItem{"pdv.adicionaritem", R"sql(
INSERT INTO vendas.vnditns (codvnd, codprod, codund, idsetor, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, lote, hist)
SELECT v.cod, :codprod, NULLIF(:codund, 0), NULLIF(:idsetor, 0), :qtde, :vlrunit, :vlrdsc, :vlrtotb, :vlrtot, :lote,
       :hist
  FROM vendas.vnd v
 WHERE v.cod = :codvnd AND v.codemp = ANY(CAST(:empresas AS int[])) AND COALESCE(v.stavnd, '') NOT IN ('C', 'F')
   FOR UPDATE OF v
RETURNING cod
)sql"};
// An item change holds the sale row until the new total is written: a finishing meanwhile waits for that total,
// and a change behind a finishing waits and then finds the sale closed.
constexpr TSql kSqlTravarVenda{"pdv.item.travarvenda", R"sql(
SELECT codemp FROM vendas.vnd WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[])) FOR UPDATE
)sql"};
constexpr TSql kSqlLinhasDaVenda{"pdv.adicionaritem.linhas", R"sql(
SELECT count(*) FROM vendas.vnditns WHERE codvnd = :codvnd
)sql"};

// Locks the sale for a change of its lines; why it may not change ("" when it may): a document of it authorised or
// out at the authority describes the lines it has now.
std::string PdvTravarVendaParaMudar(TTransaction& tx, int codvnd, const TSqlValue& empresas) {
    const std::optional<ordered_json> venda =
        tx.QueryOne(kSqlTravarVenda, {{"codvnd", codvnd}, {"empresas", empresas}});
    if (!venda) return {};
    return FiscalRecusaMudarVenda(
        tx, codvnd, TCommandBase::ReadInt(*venda, "codemp"), "Esta venda", "alterar os itens da venda"
    );
}
constexpr TSql kSqlVendaFechada{"pdv.item.vendafechada", R"sql(
SELECT stavnd FROM vendas.vnd WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[])) AND stavnd IN ('C', 'F')
)sql"};
}  // namespace

std::pair<double, int> TCommandPDV::PrecoEUnidade(int codprod, int codvnd, double vlrunit, int codund) {
    if (vlrunit <= 0 || codund == 0) {
        // The product's unit replaces a given one whenever the product is read.
        if (const auto p = QueryOne(
                kSqlProdutoPreco, {{"codprod", codprod}, {"codvnd", codvnd}, {"empresas", ReferenceCompaniesParam()}}
            )) {
            if (vlrunit <= 0) vlrunit = ReadDecimal(*p, "vlrvnd");
            codund = ReadInt(*p, "codund");
        }
    }
    if (codund == 0) codund = static_cast<int>(ValueInt64(ExecuteScalar(kSqlMenorUnidade)));
    return {vlrunit, codund};
}

TServerResponse TCommandPDV::ProcessAdicionarItem(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    const int codprod = ReadInt(params, "codprod");
    const int idsetor = ReadNumericId(params, "idsetor");
    const double qtde = ReadNumber(params, "qtde", 1);
    const double vlrdsc = ReadNumber(params, "vlrdsc");
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    if (codprod < 1) return Fail("Código do produto é obrigatório");
    if (const std::optional<std::string> recusa = RecusaQuantidade(qtde, kCasasQtde)) return Fail(*recusa);
    const auto [vlrunit, codund] =
        PrecoEUnidade(codprod, codvnd, ReadNumber(params, "vlrunit"), ReadId(params, "codund"));
    if (const std::optional<std::string> recusa = RecusaValoresLinha(qtde, vlrunit, vlrdsc, kCasasQtde))
        return Fail(*recusa);
    for (const std::string_view key : {"qtde", "vlrunit", "vlrdsc"})
        (void)CheckAmount(key, ReadNumber(params, key, key == "qtde" ? 1 : 0), kValorItem, TAmountRule::arAny);
    const double vlrtotb = NaEscalaDoItem(qtde * vlrunit);
    const double vlrtot = NaEscalaDoItem(vlrtotb - vlrdsc);
    Logger().Debugf(
        "pdv.adicionarItem | codvnd={} | codprod={} | qtde={:g} | vlrunit={:g}", codvnd, codprod, qtde, vlrunit
    );
    // Only into a sale of the group the product was checked against: a grant to another group finds none.
    return InTransaction([&](TTransaction& tx) {
        if (std::string recusa = PdvTravarVendaParaMudar(tx, codvnd, WritableCompaniesParam()); !recusa.empty())
            return Fail(std::move(recusa));
        // A number no register knows is sold at the given price; another group's product is refused. A known one
        // is held until the line is in: a delete of it waits and counts the line, or is seen gone.
        if (tx.QueryOne(kSqlProdutoExiste, {{"codprod", codprod}})) RequireReachable(TCompanyRef::Produto, codprod);
        RequireReachable(TCompanyRef::Setor, idsetor);
        CheckRoomForLine(tx, kSqlLinhasDaVenda, {{"codvnd", codvnd}});
        const ordered_json cod = ExecuteScalar(
            kSqlInserirItem,
            {{"codvnd", codvnd},
             {"empresas", WritableCompaniesParam()},
             {"codprod", codprod},
             {"codund", codund},
             {"idsetor", idsetor},
             {"qtde", qtde},
             {"vlrunit", vlrunit},
             {"vlrdsc", vlrdsc},
             {"vlrtotb", vlrtotb},
             {"vlrtot", vlrtot},
             {"lote", ReadText(params, "lote", {}, true)},
             {"hist", ReadText(params, "hist", kTextoLivre, {}, true)}}
        );
        const auto coditm = static_cast<int>(ValueInt64(cod));
        if (coditm < 1)
            if (const std::optional<std::string> recusa =
                    RecusaVendaFechada(codvnd, WritableCompaniesParam(), "receber itens"))
                return Fail(*recusa);
        if (coditm < 1) return Fail("Falha ao adicionar item");
        RecalcularTotaisVenda(codvnd);
        Logger().Infof("pdv.adicionarItem | Item cod={} adicionado na venda {}", coditm, codvnd);
        return Ok(
            "Item adicionado com sucesso",
            {{"coditm", coditm}, {"codvnd", codvnd}, {"vlrtot", vlrtot}, {"vlrtotb", vlrtotb}}
        );
    });
}

namespace {
constexpr TSql kSqlLerItem{"pdv.item.ler", R"sql(
SELECT CAST(COALESCE(i.qtde, 0) AS float8) AS qtde, CAST(COALESCE(i.vlrunit, 0) AS float8) AS vlrunit,
       CAST(COALESCE(i.vlrdsc, 0) AS float8) AS vlrdsc
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
 WHERE i.cod = :coditm AND i.codvnd = :codvnd
)sql"};

constexpr TSql kSqlAlterarQtde{"pdv.alteraritemqtde", R"sql(
UPDATE vendas.vnditns i
   SET qtde = :qtde, vlrtotb = :vlrtotb, vlrtot = :vlrtot
  FROM vendas.vnd v
 WHERE i.cod = :coditm AND i.codvnd = :codvnd AND v.cod = i.codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
   AND COALESCE(v.stavnd, '') NOT IN ('C', 'F')
)sql"};

constexpr TSql kSqlAlterarValor{"pdv.alteraritemvalor", R"sql(
UPDATE vendas.vnditns i
   SET vlrunit = :vlrunit, vlrtotb = :vlrtotb, vlrtot = :vlrtot
  FROM vendas.vnd v
 WHERE i.cod = :coditm AND i.codvnd = :codvnd AND v.cod = i.codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
   AND COALESCE(v.stavnd, '') NOT IN ('C', 'F')
)sql"};

constexpr TSql kSqlRemoverItem{"pdv.removeritem", R"sql(
DELETE FROM vendas.vnditns i
 USING vendas.vnd v
 WHERE i.cod = :coditm AND i.codvnd = :codvnd AND v.cod = i.codvnd AND v.codemp = ANY(CAST(:empresas AS int[]))
   AND COALESCE(v.stavnd, '') NOT IN ('C', 'F')
)sql"};
}  // namespace

// A finished sale's lines are what was paid, taken from stock and reported; a cancelled one's were taken back.
std::optional<std::string> TCommandPDV::RecusaVendaFechada(
    int codvnd, const TSqlValue& empresas, std::string_view acao
) {
    const std::optional<ordered_json> venda = QueryOne(kSqlVendaFechada, {{"codvnd", codvnd}, {"empresas", empresas}});
    if (!venda) return std::nullopt;
    return fmt::format("Venda {} não pode {}", ReadText(*venda, "stavnd") == "C" ? "cancelada" : "finalizada", acao);
}

std::optional<ordered_json> TCommandPDV::LerItem(int coditm, int codvnd) {
    return QueryOne(kSqlLerItem, {{"coditm", coditm}, {"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
}

TServerResponse TCommandPDV::ProcessAlterarItemQtde(const ordered_json& params) {
    const int coditm = ReadInt(params, "coditm");
    const int codvnd = ReadInt(params, "codvnd");
    const double qtde = ReadNumber(params, "qtde");
    if (coditm < 1) return Fail(std::string(kItemObrigatorio));
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    if (const std::optional<std::string> recusa = RecusaQuantidade(qtde, kCasasQtde)) return Fail(*recusa);
    (void)CheckAmount("qtde", qtde, kValorItem, TAmountRule::arAny);
    return InTransaction([&](TTransaction& tx) {
        if (std::string recusa = PdvTravarVendaParaMudar(tx, codvnd, WritableCompaniesParam()); !recusa.empty())
            return Fail(std::move(recusa));
        const std::optional<ordered_json> item = LerItem(coditm, codvnd);
        if (!item) return Fail("Item não encontrado na venda");
        // The line's discount amount stays as it is.
        const double vlrtotb = NaEscalaDoItem(qtde * ReadDecimal(*item, "vlrunit"));
        const double vlrtot = NaEscalaDoItem(vlrtotb - ReadDecimal(*item, "vlrdsc"));
        Logger().Debugf("pdv.alterarItemQtde | coditm={} | qtde={:g}", coditm, qtde);
        const int n = ExecuteCommand(
            kSqlAlterarQtde,
            {{"coditm", coditm},
             {"codvnd", codvnd},
             {"empresas", WritableCompaniesParam()},
             {"qtde", qtde},
             {"vlrtotb", vlrtotb},
             {"vlrtot", vlrtot}}
        );
        if (n == 0) {
            if (const std::optional<std::string> recusa =
                    RecusaVendaFechada(codvnd, WritableCompaniesParam(), "ter itens alterados"))
                return Fail(*recusa);
            return Fail("Item não encontrado para alteração");
        }
        RecalcularTotaisVenda(codvnd);
        Logger().Infof("pdv.alterarItemQtde | Item {} atualizado para qtde={:g}", coditm, qtde);
        return Ok("Quantidade alterada com sucesso", {{"coditm", coditm}, {"qtde", qtde}, {"vlrtot", vlrtot}});
    });
}

TServerResponse TCommandPDV::ProcessAlterarItemValor(const ordered_json& params) {
    const int coditm = ReadInt(params, "coditm");
    const int codvnd = ReadInt(params, "codvnd");
    const double vlrunit = ReadNumber(params, "vlrunit");
    // This action's checks are answered behind its error prefix.
    if (coditm < 1 || codvnd < 1) Refuse("Venda e item são obrigatórios");
    // The price column keeps four decimals: a price that rounds to none there would be stored as 0.
    if (!std::isfinite(vlrunit) || !(UnidadesNaEscala(vlrunit, 4) > 0)) Refuse("O novo valor deve ser maior que zero");
    (void)CheckAmount("vlrunit", vlrunit, kValorItem, TAmountRule::arAny);
    return InTransaction([&](TTransaction& tx) {
        if (std::string recusa = PdvTravarVendaParaMudar(tx, codvnd, WritableCompaniesParam()); !recusa.empty())
            Refuse(recusa);
        const std::optional<ordered_json> item = LerItem(coditm, codvnd);
        if (!item) Refuse("Item não encontrado nesta venda");
        const double vlrtotb = NaEscalaDoItem(ReadDecimal(*item, "qtde") * vlrunit);
        const double vlrtot = NaEscalaDoItem(vlrtotb - ReadDecimal(*item, "vlrdsc"));
        const int n = ExecuteCommand(
            kSqlAlterarValor,
            {{"coditm", coditm},
             {"codvnd", codvnd},
             {"empresas", WritableCompaniesParam()},
             {"vlrunit", vlrunit},
             {"vlrtotb", vlrtotb},
             {"vlrtot", vlrtot}}
        );
        if (n == 0) {
            if (const std::optional<std::string> recusa =
                    RecusaVendaFechada(codvnd, WritableCompaniesParam(), "ter itens alterados"))
                Refuse(*recusa);
            Refuse("Item não alterado");
        }
        RecalcularTotaisVenda(codvnd);
        return Ok("Valor do item alterado", {{"coditm", coditm}, {"vlrunit", vlrunit}, {"vlrtot", vlrtot}});
    });
}

TServerResponse TCommandPDV::ProcessRemoverItem(const ordered_json& params) {
    const int coditm = ReadInt(params, "coditm");
    const int codvnd = ReadInt(params, "codvnd");
    if (coditm < 1) return Fail(std::string(kItemObrigatorio));
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    Logger().Debugf("pdv.removerItem | coditm={} | codvnd={}", coditm, codvnd);
    return InTransaction([&](TTransaction& tx) {
        if (std::string recusa = PdvTravarVendaParaMudar(tx, codvnd, WritableCompaniesParam()); !recusa.empty())
            return Fail(std::move(recusa));
        const int n = ExecuteCommand(
            kSqlRemoverItem, {{"coditm", coditm}, {"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}}
        );
        if (n == 0) {
            if (const std::optional<std::string> recusa =
                    RecusaVendaFechada(codvnd, WritableCompaniesParam(), "ter itens removidos"))
                return Fail(*recusa);
            return Fail("Item não encontrado para remoção");
        }
        RecalcularTotaisVenda(codvnd);
        Logger().Infof("pdv.removerItem | Item {} removido da venda {}", coditm, codvnd);
        return Ok("Item removido com sucesso", {{"coditm", coditm}, {"afetados", n}});
    });
}

namespace {
constexpr TSql kSqlObterVenda{"pdv.obtervenda", R"sql(
SELECT v.cod, v.stavnd, COALESCE(v.codcx, 0) AS codcx, COALESCE(v.codctrlcx, 0) AS codctrlcx,
       COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli, COALESCE(v.vlrtotliq, 0) AS vlrtotliq,
       COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt,
       CASE WHEN CAST(e.operacional AS text) = 'true' THEN 1 ELSE 2 END AS ambiente_fiscal,
       COALESCE(c.cpf, '') AS cliente_cpf, COALESCE(c.cgc, '') AS cliente_cnpj,
       COALESCE(c.endrco, '') AS cliente_endereco, COALESCE(c.bairro, '') AS cliente_bairro,
       COALESCE(c.cep, '') AS cliente_cep, COALESCE(c.uf, '') AS cliente_uf, COALESCE(c.nomemun, '') AS cliente_cidade
  FROM vendas.vnd v
  LEFT JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN public.empresa e ON e.cod = v.codemp
 WHERE v.cod = :codvnd AND v.codemp = :codemp
)sql"};

const std::string kTextoObterVendaItens = fmt::format(
    R"sql(
SELECT i.cod, i.codprod, i.qtde, i.vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, i.vlrtot, i.vlrtotb,
       COALESCE(i.lote, '') AS lote, {}, COALESCE(i.status, '') AS status,
       COALESCE(p.ncm, '') AS ncm, p.nome, COALESCE(u.nome, '') AS codund, COALESCE(p.codbrras, '') AS codbrras,
       count(*) OVER () AS total
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd
  JOIN LATERAL (SELECT p.nome, p.ncm, p.codbrras, p.codund FROM estoque.prdto p WHERE p.cod = i.codprod
                 ORDER BY (p.codemp = v.codemp) DESC, p.codemp LIMIT 1) p ON TRUE
  LEFT JOIN estoque.und u ON u.cod = COALESCE(i.codund, p.codund)
 WHERE i.codvnd = :codvnd
 ORDER BY i.cod
 LIMIT {}
)sql",
    ListedTextSql("COALESCE(i.hist, '')", "hist"),
    kMaxLinhas
);
const TSql kSqlObterVendaItens{"pdv.obtervenda.itens", kTextoObterVendaItens};

constexpr TSql kSqlObterVendaFiscal{"pdv.obtervenda.fiscal", R"sql(
SELECT n.id, n.mod, n.nnf, COALESCE(n.situacao, '') AS situacao, COALESCE(n.cstat, 0) AS cstat
  FROM nfe.nfe n
 WHERE n.idemp = :codemp AND n.idvnd = :codvnd AND COALESCE(n.status, 'A') <> 'L'
   AND COALESCE(n.cstat, 0) NOT IN (101, 151) AND COALESCE(n.situacao, '') <> 'Cancelada'
 ORDER BY n.id DESC
)sql"};
}  // namespace

TServerResponse TCommandPDV::ProcessObterVenda(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    Logger().Debugf("pdv.obterVenda | codvnd={}", codvnd);
    const int codemp = CurrentCompanyID();
    std::optional<ordered_json> venda = QueryOne(kSqlObterVenda, {{"codvnd", codvnd}, {"codemp", codemp}});
    if (!venda) return Fail("Venda não encontrada");
    // As pdv.listaritens: the first kMaxLinhas lines, "itens_total" counting them all.
    ordered_json itens = ExecuteQuery(kSqlObterVendaItens, {{"codvnd", codvnd}});
    const int64_t n = TakeTotal(itens);
    ordered_json data = ordered_json::object();
    for (const char* key : {"cod", "stavnd", "codcx", "codctrlcx", "codcli", "nomecli", "vlrtotliq", "vlrtotbrt"})
        data[key] = std::move((*venda)[key]);
    data["itens"] = std::move(itens);
    data["itens_total"] = n;
    if (ReadBool(params, "conferencia_fiscal"))
        data["fiscal_documentos"] = ExecuteQuery(kSqlObterVendaFiscal, {{"codvnd", codvnd}, {"codemp", codemp}});
    data["conferencia_fiscal"] = 1;
    for (const char* key :
         {"ambiente_fiscal",
          "cliente_cpf",
          "cliente_cnpj",
          "cliente_endereco",
          "cliente_bairro",
          "cliente_cep",
          "cliente_uf",
          "cliente_cidade"})
        data[key] = std::move((*venda)[key]);
    Logger().Debugf("pdv.obterVenda | venda={} com {} itens retornada", codvnd, n);
    return Ok(fmt::format("Venda {} com {} item(ns)", codvnd, n), std::move(data));
}

namespace {
// Open sales of a register, without the split children ("Divisão da venda #n"): the newest kMaxLinhas, in sale
// order, with the count of them all.
const std::string kTextoVendasAbertas = fmt::format(
    R"sql(
SELECT f.* FROM (
    SELECT v.cod, COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli, {},
           COALESCE(v.vlrtotliq, 0) AS vlrtotliq,
           (SELECT count(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtdeitens,
           COALESCE(to_char(v.hrslnc, 'HH24:MI'), '') AS hrslnc, count(*) OVER () AS total
      FROM vendas.vnd v
      LEFT JOIN geral.clientes c ON c.cod = v.codcli
     WHERE v.codemp = :codemp AND v.codcx = :codcx AND v.stavnd = 'A'
       AND (CAST(:codctrlcx AS int) < 1 OR v.codctrlcx = :codctrlcx)
       AND (v.obs IS NULL OR v.obs NOT ILIKE 'Divis_o da venda%')
     ORDER BY v.cod DESC
     LIMIT {}
) f
 ORDER BY f.cod
)sql",
    ListedTextSql("COALESCE(v.obs, '')", "obs"),
    kMaxLinhas
);
const TSql kSqlVendasAbertas{"pdv.listarvendasabertas", kTextoVendasAbertas};
}  // namespace

TServerResponse TCommandPDV::ProcessListarVendasAbertas(const ordered_json& params) {
    const int codcx = ReadInt(params, "codcx");
    if (codcx < 1) return Fail("codcx é obrigatório");
    const int codemp = ReadCodEmp(params);
    ordered_json fichas = ExecuteQuery(
        kSqlVendasAbertas, {{"codemp", codemp}, {"codcx", codcx}, {"codctrlcx", ReadInt(params, "codctrlcx")}}
    );
    const int64_t n = TakeTotal(fichas);
    Logger().Debugf("pdv.listarVendasAbertas | codcx={} | {} fichas", codcx, n);
    return Ok(fmt::format("{} ficha(s) aberta(s)", n), {{"fichas", std::move(fichas)}, {"total", n}});
}

namespace {
constexpr TSql kSqlAtualizarObs{"pdv.atualizarobsvenda", R"sql(
UPDATE vendas.vnd SET obs = :obs
 WHERE cod = :codvnd AND stavnd = 'A' AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

TServerResponse TCommandPDV::ProcessAtualizarObsVenda(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    if (codvnd < 1) return Fail("codvnd é obrigatório");
    const std::string obs = ReadText(params, "obs", kTextoLivre, {}, true);
    Logger().Debugf("pdv.atualizarObsVenda | codvnd={} | obs={}", codvnd, obs);
    const int n =
        ExecuteCommand(kSqlAtualizarObs, {{"codvnd", codvnd}, {"obs", obs}, {"empresas", WritableCompaniesParam()}});
    if (n == 0) return Fail("Venda não encontrada ou já fechada");
    return Ok("Observação atualizada", {{"codvnd", codvnd}, {"obs", obs}});
}

constexpr TSql kSqlClassesPagamento{"pdv.classes_pagamento", R"sql(
SELECT COALESCE(idtipcnt_credito, 0) AS credito, COALESCE(idtipcnt_debito, 0) AS debito,
       COALESCE(idtipcnt_carteira, 0) AS carteira, COALESCE(idtipcnt_bol, 0) AS boleto,
       COALESCE(idtipcnt_pix, 0) AS pix
  FROM vendas.parametros
 WHERE idemp = :codemp
 ORDER BY id
 LIMIT 1
)sql"};

TPdvClasses ClassesDaLinha(const ordered_json& row) {
    using B = TCommandBase;
    return {
        B::ReadInt(row, "credito"),
        B::ReadInt(row, "debito"),
        B::ReadInt(row, "carteira"),
        B::ReadInt(row, "boleto"),
        B::ReadInt(row, "pix")};
}

namespace {
// What the closing stored as the sale's total.
constexpr TSql kSqlTotalFechado{"pdv.finalizarvenda.total", R"sql(
SELECT CAST(vlrtotfch AS float8) AS vlrtotfch FROM vendas.vnd WHERE cod = :codvnd
)sql"};

// By the company it is closed for: a sale of another company answers as a missing one. Locked until the sale is
// closed, so an item change meanwhile is waited for and the total checked is the one closed. The total is net of the
// items' discounts, as the closing function posts it.
constexpr TSql kSqlVendaAberta{"pdv.finalizarvenda.venda", R"sql(
SELECT CAST(COALESCE(v.vlrtotbrt, 0)
            - COALESCE((SELECT sum(i.vlrdsc) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0) AS float8) AS total,
       COALESCE(v.codcx, 0) AS codcx
  FROM vendas.vnd v
 WHERE v.cod = :codvnd AND v.codemp = :codemp AND v.stavnd = 'A'
   FOR UPDATE OF v
)sql"};

constexpr TSql kSqlFinalizar{"pdv.finalizarvenda.fnlvnd", R"sql(
SELECT vendas.f_fnlvnd(:idemp, :iduser, :idvnd, :idcxvnd, CURRENT_DATE, '', CAST(:vlrdsc AS numeric),
                       CAST(:vlrdinheiro AS numeric), CAST(:vlrdebito AS numeric), CAST(:vlrcredito AS numeric),
                       CAST(:vlrcarteira AS numeric), CAST(:vlrboleto AS numeric), CAST(:vlrpix AS numeric), 0)
       AS f_fnlvnd
)sql"};

// The closing function writes the cash class's lines without a method: they get the one the cash was paid with. The
// lines it writes name the cash session; the ticket's own instalments (none) are not the finish's to change.
constexpr TSql kSqlFormaDinheiroPagamentos{"pdv.finalizarvenda.dinheiro.pagamentos", R"sql(
UPDATE vendas.extrcxfrmpgto SET codfrmpgto = :forma
 WHERE codvnd = :codvnd AND codfrmpgto IS NULL AND codctrlcx IS NOT NULL
)sql"};
constexpr TSql kSqlFormaDinheiroCaixa{"pdv.finalizarvenda.dinheiro.caixa", R"sql(
UPDATE vendas.extrcaixafrmpgto SET codfrmpgto = :forma
 WHERE codvnd = :codvnd AND codfrmpgto IS NULL AND codestorno IS NULL
   AND NOT EXISTS (SELECT 1 FROM vendas.extrcaixafrmpgto r WHERE r.codestorno = vendas.extrcaixafrmpgto.cod)
)sql"};

constexpr TSql kSqlVencimentoPagamentos{"pdv.finalizarvenda.venc.pagamentos", R"sql(
UPDATE vendas.extrcxfrmpgto SET dtavnc = CAST(:dtavnc AS date)
 WHERE codvnd = :codvnd AND codfrmpgto = :idboleto AND codctrlcx IS NOT NULL
)sql"};

constexpr TSql kSqlVencimentoCaixa{"pdv.finalizarvenda.venc.caixa", R"sql(
UPDATE vendas.extrcaixafrmpgto x SET dtavnc = CAST(:dtavnc AS date)
 WHERE x.codvnd = :codvnd AND x.codfrmpgto = :idboleto AND x.codestorno IS NULL
   AND NOT EXISTS (SELECT 1 FROM vendas.extrcaixafrmpgto r WHERE r.codestorno = x.cod)
)sql"};

constexpr TSql kSqlVencimentoTitulos{"pdv.finalizarvenda.venc.titulos", R"sql(
UPDATE financeiro.tb001 SET dtavnc = CAST(:dtavnc AS date)
 WHERE idvnd = :codvnd AND idtipdoc = :idboleto AND status <> 'C'
)sql"};
}  // namespace

void TCommandPDV::AtualizarVencimentoBoleto(int codvnd, int idboleto, const std::string& dtavnc) {
    const TSqlParams p = {{"codvnd", codvnd}, {"idboleto", idboleto}, {"dtavnc", dtavnc}};
    try {
        // In the sale's transaction, each under a savepoint of its own: a failed update leaves the sale and the
        // updates before it whole, while a row held too long fails the sale with it, never a sale answered closed
        // with its boleto's due date lost.
        for (const TSql* sql : {&kSqlVencimentoPagamentos, &kSqlVencimentoCaixa, &kSqlVencimentoTitulos})
            InTransaction([&](TTransaction& sp) { sp.Command(*sql, p); });
    } catch (const std::exception& e) {
        if (FailsTheRequest(e)) throw;
        Logger().Infof("pdv.finalizarVenda | falha ao atualizar venc. boleto: {}", e.what());
    }
}

std::string TCommandPDV::FecharVenda(
    int codvnd, int codemp, int codcx, double dsctotvlr, double total, const TPdvPagamentos& pg
) {
    Logger().Debugf(
        "pdv.finalizarVenda | vnd={} | tot={:.2f} | din={:.2f} | deb={:.2f} | crd={:.2f} | cart={:.2f} | bol={:.2f} | "
        "pix={:.2f}",
        codvnd,
        total,
        pg.Dinheiro,
        pg.Debito,
        pg.Credito,
        pg.Carteira,
        pg.Boleto,
        pg.Pix
    );
    return ValueText(ExecuteScalar(
        kSqlFinalizar,
        {{"idemp", codemp},
         {"iduser", CurrentUserID()},
         {"idvnd", codvnd},
         {"idcxvnd", codcx},
         {"vlrdsc", dsctotvlr},
         {"vlrdinheiro", pg.Dinheiro},
         {"vlrdebito", pg.Debito},
         {"vlrcredito", pg.Credito},
         {"vlrcarteira", pg.Carteira},
         {"vlrboleto", pg.Boleto},
         {"vlrpix", pg.Pix}}
    ));
}

TServerResponse TCommandPDV::ProcessFinalizarVenda(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    int codcx = ReadInt(params, "codcx");
    const int codemp = ReadWritableCodEmp(*this, params);
    // Only a positive discount lowers the total; the closing function gets it as sent.
    const double dsctotvlr = ReadAmount(params, "dsctotvlr", kValorCaixa, TAmountRule::arAny);
    const ordered_json* pagamentos = ReadLines(params, "pagamentos");
    if (!pagamentos) return Fail("Pagamentos são obrigatórios para finalizar a venda");
    if (pagamentos->empty()) return Fail("Informe ao menos uma forma de pagamento");
    GarantirFechamentoVenda(*this);
    // A payment becomes a cash line kept in cents: one that rounds to no cent, or is negative, would post nothing
    // or take money the wrong way. An entry of 0 is an unused form. A paid entry names an existing method, sent as a
    // number: one of another type would be read as none, and a line without a method names no payment method.
    for (const ordered_json& p : *pagamentos) {
        if (!p.is_object()) Refuse("Valor inválido em \"pagamentos\"");
        for (const std::string_view key : {"idforma", "codfrmpgto", "valor"})
            RequireJsonKind(p, key, TJsonKind::jkNumber);
        (void)ReadMoneyDate(p, "dtavnc");
        const double valor = ReadDecimal(p, "valor");
        if (valor == 0) continue;
        (void)CheckAmount("valor", valor, kValorCaixa, TAmountRule::arPositive);
        const int forma = ReadId(p, "idforma") != 0 ? ReadId(p, "idforma") : ReadId(p, "codfrmpgto");
        if (forma < 1) Refuse("Forma de pagamento é obrigatória");
        RequireReachable(TCompanyRef::FormaPagamento, forma);
        // A boleto due before the sale would be a receivable overdue from birth.
        if (const std::optional<std::string> dtavnc = ReadMoneyDate(p, "dtavnc"); dtavnc && *dtavnc < HojeDoCaixa())
            Refuse(fmt::format("Vencimento {} anterior à data da venda: nada foi lançado", *dtavnc));
    }
    const std::optional<ordered_json> par = QueryOne(kSqlClassesPagamento, {{"codemp", codemp}});
    if (!par) return Fail(fmt::format("Parâmetros PDV não encontrados para a empresa {}", codemp));
    const TPdvClasses classes = ClassesDaLinha(*par);
    double total = 0;
    TPdvPagamentos pg;
    std::string idsboleto;
    const TServerResponse r = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> venda =
            tx.QueryOne(kSqlVendaAberta, {{"codvnd", codvnd}, {"codemp", codemp}});
        if (!venda) return Fail("Venda não encontrada ou já finalizada");
        total = ReadDecimal(*venda, "total");
        // A discount above the sale would post a negative sale to the register.
        if (UnidadesNaEscala(dsctotvlr, 2) > UnidadesNaEscala(total, 2))
            Refuse(fmt::format(
                "Desconto de R$ {:.2f} acima do total da venda (R$ {:.2f}): nada foi lançado",
                NaEscala(dsctotvlr, 2),
                NaEscala(total, 2)
            ));
        if (dsctotvlr > 0) total -= dsctotvlr;
        if (codcx == 0) codcx = ReadInt(*venda, "codcx");
        pg = ClassificarPagamentos(*pagamentos, classes, total);
        // The cash class is one line: it names its method, so the sale's cash is paid with one method.
        if (pg.FormasDinheiro.size() > 1) Refuse("Informe uma única forma de pagamento em dinheiro");
        ConferirCobertura(pg, total, "da venda");
        // The sale's own instalments (an order's plan) stay beside the payments and are billed from: with them the
        // sale would be posted twice.
        if (const std::string alem = RecusaParcelasAlemDoMaximo(tx, codvnd); !alem.empty()) Refuse(alem);
        if (const double plano = ParcelasPropriasDaVenda(tx, codvnd); plano > 0)
            if (const std::optional<std::string> recusa = RecusaParcelasAcimaDoTotal(
                    plano + pg.Dinheiro + pg.Debito + pg.Credito + pg.Carteira + pg.Boleto + pg.Pix,
                    total,
                    "das parcelas e pagamentos",
                    "da venda"
                ))
                Refuse(*recusa);
        idsboleto = FecharVenda(codvnd, codemp, codcx, dsctotvlr, total, pg);
        // The total the closing stored, as the answer gives it.
        if (const std::optional<ordered_json> fechada = tx.QueryOne(kSqlTotalFechado, {{"codvnd", codvnd}}))
            total = ReadDecimal(*fechada, "vlrtotfch");
        if (!pg.FormasDinheiro.empty())
            for (const TSql* sql : {&kSqlFormaDinheiroPagamentos, &kSqlFormaDinheiroCaixa})
                tx.Command(*sql, {{"codvnd", codvnd}, {"forma", pg.FormasDinheiro.front()}});
        if (pg.Boleto > 0 && !pg.VencimentoBoleto.empty() && classes.Boleto >= 1)
            AtualizarVencimentoBoleto(codvnd, classes.Boleto, pg.VencimentoBoleto);
        return Ok("");
    });
    if (r.Status != rsSuccess) return r;
    LogAudit("pdv.finalizarVenda", params);
    Logger().Infof("pdv.finalizarVenda | Venda {} fechada via f_fnlvnd. Total={:.2f}", codvnd, total);
    return Ok(
        fmt::format("Venda {} finalizada com sucesso | Total: R$ {:.2f}", codvnd, NaEscala(total, 2)),
        {{"codvnd", codvnd}, {"vlrtotfch", total}, {"idsboleto", idsboleto}, {"stavnd", "F"}}
    );
}

namespace {
// What the sale's exits took and no entry has put back yet (an undo may have put back part), joined to the document.
constexpr TSql kSqlEstornoSaidas{"pdv.gerarmovimentoestoque.estorno", R"sql(
SELECT codprd, qtde
  FROM vendas.estornar_saidas_venda(CAST(:codemp AS integer), CAST(:coduser AS integer), CAST(:codvnd AS integer),
                                    CAST(:codentsdaprd AS integer))
)sql"};
}  // namespace

void TCommandPDV::GerarMovimentoEstoque(TTransaction& tx, int codvnd, int codemp, int coduser, int codentsdavenda) {
    constexpr std::string_view kReversao = "True";
    try {
        const ordered_json movimentos = tx.Query(
            kSqlEstornoSaidas,
            {{"codvnd", codvnd}, {"codemp", codemp}, {"codentsdaprd", codentsdavenda}, {"coduser", coduser}}
        );
        if (movimentos.empty()) {
            Logger().Debugf("GerarMovimentoEstoque | venda={} sem itens com controle de saldo", codvnd);
            return;
        }
        Logger().Debugf(
            "GerarMovimentoEstoque | venda={} | {} item(ns) | reversao={}", codvnd, movimentos.size(), kReversao
        );
        for (const ordered_json& m : movimentos)
            Logger().Debugf(
                "GerarMovimentoEstoque | prd={} qtde={:g} reversao={}",
                ReadInt(m, "codprd"),
                ReadDecimal(m, "qtde"),
                kReversao
            );
        Logger().Infof(
            "GerarMovimentoEstoque | venda={} | {} movimentos gerados | reversao={}",
            codvnd,
            movimentos.size(),
            kReversao
        );
    } catch (const std::exception& e) {
        // A cancellation that cannot put the stock back does not happen.
        LogError("GerarMovimentoEstoque", e);
        throw;
    }
}

namespace {
// The sale row stays locked until the cancellation commits, so a second one waits and then finds it cancelled.
constexpr TSql kSqlCancelarLer{"pdv.cancelarvenda.ler", R"sql(
SELECT stavnd, codemp FROM vendas.vnd WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[])) FOR UPDATE
)sql"};

constexpr TSql kSqlCancelar{"pdv.cancelarvenda", R"sql(
UPDATE vendas.vnd SET stavnd = 'C', dtadel = now() WHERE cod = :codvnd AND stavnd IN ('A', 'F')
)sql"};

constexpr TSql kSqlCancelarItens{"pdv.cancelarvenda.itens", R"sql(
DELETE FROM vendas.vnditns WHERE codvnd = :codvnd
)sql"};

// What finishing posted, taken back keeping the ledgers' history: receivables marked cancelled, cash lines and the
// cash statement line reversed; 'BAIXADO' when a receivable was already paid (nothing changes).
constexpr TSql kSqlEstornar{"pdv.cancelarvenda.estorno", R"sql(
SELECT financeiro.estornar_origem(CAST(:codemp AS integer), CAST(:coduser AS integer), CAST(:codvnd AS integer), NULL)
)sql"};
}  // namespace

void TCommandPDV::EstornarFinalizacao(TTransaction& tx, int codvnd, int codemp, int codentsdavenda) {
    // A receivable already paid cannot be taken back by a cancellation; the receivables are locked before that is
    // decided, so a settlement meanwhile is waited for and then seen.
    const TSqlParams venda = {{"codvnd", codvnd}, {"codemp", codemp}, {"coduser", CurrentUserID()}};
    if (ValueText(tx.ScalarJson(kSqlEstornar, venda)) == "BAIXADO")
        Refuse("Venda possui títulos a receber já baixados — estorne as baixas antes de cancelar");
    GerarMovimentoEstoque(tx, codvnd, codemp, CurrentUserID(), codentsdavenda);
}

TServerResponse TCommandPDV::ProcessCancelarVenda(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    Logger().Debugf("pdv.cancelarVenda | codvnd={}", codvnd);
    if (codvnd < 1) return Fail(std::string(kVendaObrigatoria));
    const int codlcstq = ReadId(params, "codlcstq");
    const int codentsdavenda = ReadId(params, "codentsdavenda");
    // A company named must be one to write in; the sale's own company is the one posted.
    ReadWritableCodEmp(*this, params);
    FiscalGarantirGuarda(*this, kGuardaBoleto);  // a receivable taken back meets its boleto
    FiscalGarantirGuarda(*this, kGuardaNFe);
    std::string anterior;
    const TServerResponse r = InTransaction([&](TTransaction& tx) {
        // A sale of the group its location and document are checked against: another group's answers as missing.
        const std::optional<ordered_json> venda =
            tx.QueryOne(kSqlCancelarLer, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
        if (!venda) return Fail("Venda não encontrada");
        anterior = ReadText(*venda, "stavnd");
        if (anterior == "C") return Fail("Venda já está cancelada");
        // The sale's document stays in force at the authority until it is cancelled there: cancel the note first.
        // One only signed is never sent for a cancelled sale.
        if (std::string recusa =
                FiscalRecusaMudarVenda(tx, codvnd, ReadInt(*venda, "codemp"), "Esta venda", "cancelar a venda", false);
            !recusa.empty())
            return Fail(std::move(recusa));
        if (anterior == "F") {
            if (codlcstq < 1) return Fail("Para cancelar venda finalizada é obrigatório informar codlcstq");
            if (codentsdavenda < 1) return Fail("Para cancelar venda finalizada é obrigatório informar codentsdavenda");
            RequireReachable(TCompanyRef::LocalEstoque, codlcstq);
            RequireReachable(TCompanyRef::DocumentoEstoque, codentsdavenda);  // the reversal's movements join it
            EstornarFinalizacao(tx, codvnd, ReadInt(*venda, "codemp"), codentsdavenda);
        }
        if (tx.Command(kSqlCancelar, {{"codvnd", codvnd}}) == 0) return Fail("Venda não encontrada ou já cancelada");
        tx.Command(kSqlCancelarItens, {{"codvnd", codvnd}});
        return Ok(fmt::format("Venda {} cancelada com sucesso", codvnd));
    });
    if (r.Status != rsSuccess) return r;
    LogAudit("pdv.cancelarVenda", params);
    Logger().Infof("pdv.cancelarVenda | Venda {} cancelada", codvnd);
    return Ok(r.Message, {{"codvnd", codvnd}, {"stavnd_anterior", anterior}});
}

namespace {
constexpr TSql kSqlDividirOrigem{"pdv.dividirvenda.origem", R"sql(
SELECT stavnd, codemp FROM vendas.vnd WHERE cod = :codvnd AND codemp = ANY(CAST(:empresas AS int[])) FOR UPDATE
)sql"};

// The child is born open, on the origin's register, session, customer, seller and sale type: its payment, cash
// lines and stock exit are posted when it is finished like any sale.
constexpr TSql kSqlDividirFilha{"pdv.dividirvenda.filha", R"sql(
INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, codcli, codfun, idtipvnd, coduser, dtalnc, hrslnc, obs,
                        vlrtotprd, vlrtotbrt, vlrtotliq, vlrtotfch, dsctotprc, dsctotvlr, vlrtotadd)
SELECT :codemp, NULLIF(o.codcx, 0), NULLIF(o.codctrlcx, 0), 'A', NULLIF(o.codcli, 0), NULLIF(o.codfun, 0),
       NULLIF(o.idtipvnd, 0), :coduser, CURRENT_DATE, now(), :obs, 0, 0, 0, 0, 0, 0, 0
  FROM vendas.vnd o
 WHERE o.cod = :origem
RETURNING cod
)sql"};

constexpr TSql kSqlDividirItem{"pdv.dividirvenda.item", R"sql(
SELECT CAST(COALESCE(qtde, 0) AS float8) AS qtde FROM vendas.vnditns WHERE cod = :coditm AND codvnd = :codvnd
)sql"};

constexpr TSql kSqlDividirMoverItem{"pdv.dividirvenda.mover", R"sql(
UPDATE vendas.vnditns SET codvnd = :filha WHERE cod = :coditm
)sql"};

// The child's share in cents: its gross q * unit and its discount q / Q * D, each rounded to the cent, and the origin
// keeps what is left of its own columns, so the two parts add up to the line as it stood and each closes to the cent.
constexpr TSql kSqlDividirParte{"pdv.dividirvenda.parte", R"sql(
WITH s AS (
    SELECT i.cod, i.codprod, i.codund, i.idsetor, i.lote, i.hist, i.vlrunit, i.qtde, q.q,
           COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrtotb, i.qtde * i.vlrunit) AS vlrtotb,
           COALESCE(i.vlrtot, COALESCE(i.vlrtotb, i.qtde * i.vlrunit) - COALESCE(i.vlrdsc, 0)) AS vlrtot,
           round(q.q * i.vlrunit, 2) AS b,
           CASE WHEN i.qtde > 0 THEN round(q.q / i.qtde * COALESCE(i.vlrdsc, 0), 2) ELSE 0 END AS d
      FROM vendas.vnditns i
     CROSS JOIN (SELECT CAST(:q AS numeric) AS q) q
     WHERE i.cod = :coditm
), origem AS (
    UPDATE vendas.vnditns i
       SET qtde = s.qtde - s.q, vlrdsc = s.vlrdsc - s.d, vlrtotb = s.vlrtotb - s.b, vlrtot = s.vlrtot - (s.b - s.d)
      FROM s
     WHERE i.cod = s.cod
)
INSERT INTO vendas.vnditns (codvnd, codprod, codund, idsetor, lote, hist, vlrunit, qtde, vlrdsc, vlrtotb, vlrtot)
SELECT :filha, s.codprod, s.codund, s.idsetor, s.lote, s.hist, s.vlrunit, s.q, s.d, s.b, s.b - s.d
  FROM s
)sql"};

constexpr TSql kSqlDividirApagarFilha{"pdv.dividirvenda.apagarfilha", R"sql(
DELETE FROM vendas.vnd WHERE cod = :filha
)sql"};

// An origin left without items sold nothing: it is closed as cancelled, never as a finished sale that posted nothing.
constexpr TSql kSqlDividirFecharOrigem{"pdv.dividirvenda.fecharorigem", R"sql(
UPDATE vendas.vnd SET stavnd = 'C', dtadel = now()
 WHERE cod = :codvnd AND NOT EXISTS (SELECT 1 FROM vendas.vnditns WHERE codvnd = :codvnd)
)sql"};
}  // namespace

ordered_json TCommandPDV::MoverItens(TTransaction& tx, int codvnd, int filha, const ordered_json& itens) {
    // An item named twice is split once, for the sum of its entries.
    std::vector<std::pair<int, double>> pedidos;
    std::unordered_map<int, size_t> porItem;  // coditm -> its entry in pedidos
    for (const ordered_json& entrada : itens) {
        const int coditm = ReadInt(entrada, "coditm");
        const double q = ReadNumber(entrada, "qtde");
        if (coditm < 1 || !(q > 0)) continue;
        // A quantity finer than the column would move an item of 0 into a sale that sells nothing.
        (void)CheckAmount("qtde", q, kValorItem, TAmountRule::arAny);
        const auto [mesmo, novo] = porItem.emplace(coditm, pedidos.size());
        if (novo)
            pedidos.emplace_back(coditm, q);
        else
            pedidos[mesmo->second].second += q;
    }
    ordered_json movidos = ordered_json::array();
    for (auto [coditm, q] : pedidos) {
        const std::optional<ordered_json> item = tx.QueryOne(kSqlDividirItem, {{"coditm", coditm}, {"codvnd", codvnd}});
        if (!item) continue;
        const double total = ReadDecimal(*item, "qtde");
        // Entries summed in binary (0.1 + 0.2) are the quantity the column keeps, so a whole line moves whole.
        q = std::min(NaEscalaDoItem(q), total);
        if (q >= total)
            tx.Command(kSqlDividirMoverItem, {{"coditm", coditm}, {"filha", filha}});
        else
            tx.Command(kSqlDividirParte, {{"coditm", coditm}, {"filha", filha}, {"q", q}});
        movidos.push_back({{"coditm", coditm}, {"qtde", q}});
    }
    return movidos;
}

TServerResponse TCommandPDV::ProcessDividirVenda(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd");
    if (codvnd < 1) return Fail("Código da venda de origem é obrigatório");
    const int codemp = ReadWritableCodEmp(*this, params);
    const ordered_json* itens = ReadLines(params, "itens");
    if (!itens || itens->empty()) return Fail("Informe ao menos um item para dividir a venda");
    int filha = 0;
    bool origemFinalizada = false;
    ordered_json movidos = ordered_json::array();
    // One transaction: a split never stops halfway.
    const TServerResponse r = InTransaction([&](TTransaction& tx) {
        // The child copies the origin's customer, seller and sale type: an origin of the child's group only.
        const std::optional<ordered_json> origem =
            tx.QueryOne(kSqlDividirOrigem, {{"codvnd", codvnd}, {"empresas", WritableCompaniesParam()}});
        if (!origem) return Fail("Venda de origem não encontrada");
        if (ReadText(*origem, "stavnd") != "A") return Fail("Só é possível dividir uma venda aberta");
        if (std::string recusa =
                FiscalRecusaMudarVenda(tx, codvnd, ReadInt(*origem, "codemp"), "Esta venda", "dividir a venda");
            !recusa.empty())
            return Fail(std::move(recusa));
        Logger().Debugf("pdv.dividirVenda | origem={} | {} item(ns) a separar", codvnd, itens->size());
        const ordered_json cod = tx.ScalarJson(
            kSqlDividirFilha,
            {{"codemp", codemp},
             {"coduser", CurrentUserID()},
             {"obs", fmt::format("Divisão da venda #{}", codvnd)},
             {"origem", codvnd}}
        );
        filha = static_cast<int>(ValueInt64(cod));
        if (filha < 1) return Fail("Falha ao criar venda filha para divisão");
        movidos = MoverItens(tx, codvnd, filha, *itens);
        if (movidos.empty()) {
            tx.Command(kSqlDividirApagarFilha, {{"filha", filha}});
            return Fail("Nenhum item válido para dividir");
        }
        RecalcularTotaisVenda(codvnd);
        RecalcularTotaisVenda(filha);
        origemFinalizada = tx.Command(kSqlDividirFecharOrigem, {{"codvnd", codvnd}}) > 0;
        return Ok(fmt::format("Venda {} dividida — nova venda #{} criada", codvnd, filha));
    });
    if (r.Status != rsSuccess) return r;
    LogAudit("pdv.dividirVenda", params);
    Logger().Infof("pdv.dividirVenda | origem={} -> filha={} | {} item(ns) movido(s)", codvnd, filha, movidos.size());
    return Ok(
        r.Message,
        {{"codvndorigem", codvnd},
         {"codvndnovo", filha},
         {"origemfinalizada", origemFinalizada},
         {"itensmovidos", std::move(movidos)}}
    );
}

namespace {
constexpr TSql kSqlCaixaAberto{"pdv.caixaaberto", R"sql(
SELECT c.cod, s.cod AS codctrlcx, c.nome AS nomecx
  FROM vendas.ctrlcx s
  JOIN vendas.caixa c ON c.cod = s.codcx
 WHERE s.codemp = :codemp AND s.status = 'A' AND (CAST(:codcx AS int) < 1 OR s.codcx = :codcx)
 ORDER BY s.dtabrt DESC NULLS LAST, s.cod DESC
 LIMIT 1
)sql"};

// The line is written only to an open session of the session company's group, under the cash session's own company:
// a closed session was counted, so its lines never change (the session is locked against a closing meanwhile).
constexpr TSql kSqlMovimento{"pdv.movimento", R"sql(
INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd, hist)
SELECT s.codemp, s.cod, :coduser, CURRENT_DATE, now(), :valor, 0, :valor, :stadebcrd, :hist
  FROM vendas.ctrlcx s
 WHERE s.cod = :codctrlcx AND s.codemp = ANY(CAST(:empresas AS int[])) AND (s.status = 'A' OR s.dtafch IS NULL)
   FOR SHARE OF s
RETURNING cod
)sql"};

constexpr TSql kSqlMovimentoSessao{"pdv.movimento.sessao", R"sql(
SELECT 1 FROM vendas.ctrlcx s WHERE s.cod = :codctrlcx AND s.codemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlSaldoSessao{"pdv.saldocaixa.sessao", R"sql(
SELECT CAST(COALESCE(vlrabrt, 0) AS float8) AS vlrabrt, COALESCE(to_char(dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt
  FROM vendas.ctrlcx
 WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlSaldoSomas{"pdv.saldocaixa.somas", R"sql(
SELECT CAST(COALESCE(SUM(CASE WHEN codvnd IS NOT NULL THEN COALESCE(vlrtotliq, 0) ELSE 0 END), 0) AS float8) AS vendas,
       CAST(COALESCE(SUM(CASE WHEN codvnd IS NULL AND stadebcrd = 'C' THEN COALESCE(vlrtot, 0) ELSE 0 END), 0)
            AS float8) AS entradas,
       CAST(COALESCE(SUM(CASE WHEN stadebcrd = 'D' THEN COALESCE(vlrtot, 0) ELSE 0 END), 0) AS float8) AS sangrias
  FROM vendas.extrcx
 WHERE codctrlcx = :cod
)sql"};

constexpr TSql kSqlSaldoMovimentos{"pdv.saldocaixa.movimentos", R"sql(
SELECT cod, COALESCE(to_char(hrslnc, 'HH24:MI'), '') AS hora,
       CASE WHEN COALESCE(hist, '') <> '' THEN hist
            WHEN codvnd IS NOT NULL THEN 'Venda #' || codvnd
            ELSE '-' END AS hist,
       CASE WHEN codvnd IS NOT NULL THEN 'venda'
            WHEN stadebcrd = 'C' THEN 'entrada'
            WHEN stadebcrd = 'D' THEN 'sangria'
            ELSE 'outro' END AS tipo,
       CAST(COALESCE(CASE WHEN codvnd IS NOT NULL THEN vlrtotliq ELSE vlrtot END, 0) AS float8) AS valor
  FROM vendas.extrcx
 WHERE codctrlcx = :cod
 ORDER BY cod DESC
 LIMIT 20
)sql"};
}  // namespace

int64_t TCommandPDV::InsertMovement(int codctrlcx, double valor, std::string_view stadebcrd, const std::string& hist) {
    const ordered_json cod = ExecuteScalar(
        kSqlMovimento,
        {{"codctrlcx", codctrlcx},
         {"empresas", WritableCompaniesParam()},
         {"coduser", CurrentUserID()},
         {"valor", valor},
         {"stadebcrd", stadebcrd},
         {"hist", hist}}
    );
    if (!cod.is_null()) return ValueInt64(cod);
    if (QueryOne(kSqlMovimentoSessao, {{"codctrlcx", codctrlcx}, {"empresas", WritableCompaniesParam()}}))
        Refuse("Sessão de caixa está fechada");
    Refuse("Sessão de caixa não encontrada");
}

TServerResponse TCommandPDV::ProcessCaixaAberto(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int codcx = ReadInt(params, "codcx");
    Logger().Debugf("pdv.caixaAberto | codemp={} | codcx={}", codemp, codcx);
    const std::optional<ordered_json> row = QueryOne(kSqlCaixaAberto, {{"codemp", codemp}, {"codcx", codcx}});
    if (!row) {
        Logger().Debug("pdv.caixaAberto | Nenhum caixa aberto");
        return Ok("Nenhum caixa aberto encontrado", {{"aberto", false}});
    }
    Logger().Debug("pdv.caixaAberto | Caixa aberto retornado");
    return Ok(
        "Caixa aberto encontrado",
        {{"aberto", true}, {"cod", row->at("cod")}, {"codctrlcx", row->at("codctrlcx")}, {"nomecx", row->at("nomecx")}}
    );
}

TServerResponse TCommandPDV::ProcessSangria(const ordered_json& params) {
    const double valor = ReadAmount(params, "valor", kValorCaixa, TAmountRule::arAny);
    const std::string hist = ReadText(params, "hist", "Sangria");
    const int codctrlcx = ReadInt(params, "codctrlcx");
    if (valor <= 0) Refuse("Valor deve ser maior que zero");
    if (codctrlcx < 1) Refuse("codctrlcx é obrigatório para sangria");
    const int64_t cod = InsertMovement(codctrlcx, valor, "D", hist);
    LogAudit("pdv.sangria", params);
    return Ok("Sangria registrada com sucesso", {{"cod", cod}, {"valor", valor}});
}

TServerResponse TCommandPDV::ProcessEntradaCaixa(const ordered_json& params) {
    const double valor = ReadAmount(params, "valor", kValorCaixa, TAmountRule::arAny);
    const std::string hist = ReadText(params, "hist", "Entrada de caixa", true);
    const int codctrlcx = ReadInt(params, "codctrlcx");
    if (valor <= 0) Refuse("Valor deve ser maior que zero");
    if (codctrlcx < 1) Refuse("codctrlcx é obrigatório");
    const int64_t cod = InsertMovement(codctrlcx, valor, "C", hist);
    LogAudit("pdv.entradaCaixa", params);
    Logger().Infof("pdv.entradaCaixa | codctrlcx={} | valor={:.2f}", codctrlcx, valor);
    return Ok("Entrada registrada com sucesso", {{"cod", cod}, {"valor", valor}});
}

TServerResponse TCommandPDV::ProcessSaldoCaixa(const ordered_json& params) {
    const int cod = ReadInt(params, "codctrlcx");
    if (cod < 1) return Fail("codctrlcx é obrigatório");
    // Only a session of a reachable company has a balance; any other number answers as missing.
    const std::optional<ordered_json> sessao =
        QueryOne(kSqlSaldoSessao, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    if (!sessao) return Fail("Sessão de caixa não encontrada");
    const double vlrabrt = ReadDecimal(*sessao, "vlrabrt");
    const std::string dtabrt = ReadText(*sessao, "dtabrt");
    const std::optional<ordered_json> somas = QueryOne(kSqlSaldoSomas, {{"cod", cod}});
    const double vendas = ReadDecimal(*somas, "vendas");
    const double entradas = ReadDecimal(*somas, "entradas");
    const double sangrias = ReadDecimal(*somas, "sangrias");
    const double saldo = vlrabrt + vendas + entradas - sangrias;
    Logger().Debugf("pdv.saldoCaixa | codctrlcx={} | saldo={:.2f}", cod, saldo);
    return Ok(
        fmt::format("Saldo: R$ {:.2f}", saldo),
        {{"vlrabrt", vlrabrt},
         {"vlrvendas", vendas},
         {"vlrentradas", entradas},
         {"vlrsangrias", sangrias},
         {"saldo", saldo},
         {"dtabrt", dtabrt},
         {"movimentos", ExecuteQuery(kSqlSaldoMovimentos, {{"cod", cod}})}}
    );
}

TServerResponse TCommandPDV::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandPDV.Execute: " + std::string(command));
    using T = TCommandPDV;
    static constexpr TAction<T> kActions[] = {
        {"pdv.listarvendas", &T::ProcessListarVendas, "Erro ao listar vendas: ", "pdv.listarVendas"},
        {"pdv.listaritens", &T::ProcessListarItensPedido, "Erro ao listar itens: ", "pdv.listarItens"},
        {"pdv.abrirvenda", &T::ProcessAbrirVenda, "Erro ao abrir venda: ", "pdv.abrirVenda"},
        {"pdv.adicionaritem", &T::ProcessAdicionarItem, "Erro ao adicionar item: ", "pdv.adicionarItem"},
        {"pdv.alteraritemqtde", &T::ProcessAlterarItemQtde, "Erro ao alterar item: ", "pdv.alterarItemQtde"},
        {"pdv.alteraritemvalor", &T::ProcessAlterarItemValor, "Erro ao alterar valor: ", "pdv.alterarItemValor"},
        {"pdv.removeritem", &T::ProcessRemoverItem, "Erro ao remover item: ", "pdv.removerItem"},
        {"pdv.obtervenda", &T::ProcessObterVenda, "Erro ao obter venda: ", "pdv.obterVenda"},
        {"pdv.finalizarvenda", &T::ProcessFinalizarVenda, "Erro ao finalizar venda: ", "pdv.finalizarVenda"},
        {"pdv.cancelarvenda", &T::ProcessCancelarVenda, "Erro ao cancelar venda: ", "pdv.cancelarVenda"},
        {"pdv.dividirvenda", &T::ProcessDividirVenda, "Erro ao dividir venda: ", "pdv.dividirVenda"},
        {"pdv.listargrupos", &T::ProcessListarGrupos, "Erro ao listar grupos: ", "pdv.listarGrupos"},
        {"pdv.produtosporgrupo",
         &T::ProcessProdutosPorGrupo,
         "Erro ao listar produtos do grupo: ",
         "pdv.produtosPorGrupo"},
        {"pdv.listargruposadmin",
         &T::ProcessListarGruposAdmin,
         "Erro ao listar grupos admin: ",
         "pdv.listarGruposAdmin"},
        {"pdv.ativargrupo", &T::ProcessAtivarGrupo, "Erro ao atualizar grupo: ", "pdv.ativarGrupo"},
        {"pdv.novogrupo", &T::ProcessNovoGrupo, "Erro ao cadastrar grupo: ", "pdv.novoGrupo"},
        {"pdv.alterargrupo", &T::ProcessAlterarGrupo, "Erro ao alterar grupo: ", "pdv.alterarGrupo"},
        {"pdv.excluirgrupo", &T::ProcessExcluirGrupo, "Erro ao excluir grupo: ", "pdv.excluirGrupo"},
        {"pdv.listarformaspgto",
         &T::ProcessListarFormasPgto,
         "Erro ao listar formas de pagamento: ",
         "pdv.listarFormasPgto"},
        {"pdv.listarprazospgto",
         &T::ProcessListarPrazosPgto,
         "Erro ao listar prazos de pagamento: ",
         "pdv.listarPrazosPgto"},
        {"pdv.caixaaberto", &T::ProcessCaixaAberto, "Erro ao verificar caixa: ", "pdv.caixaAberto"},
        {"pdv.buscarprodutos", &T::ProcessBuscarProdutos, "", "pdv.buscarProdutos"},
        {"pdv.buscarprodutosmaisvendidos", &T::ProcessBuscarProdutosMaisVendidos, "", "pdv.buscarProdutosMaisVendidos"},
        {"pdv.carregarparametros", &T::ProcessCarregarParametros, "", "pdv.carregarParametros"},
        {"pdv.buscarcliente", &T::ProcessBuscarCliente, "", "pdv.buscarCliente"},
        {"pdv.buscarfuncionarios", &T::ProcessBuscarFuncionarios, "", "pdv.buscarFuncionarios"},
        {"pdv.sangria", &T::ProcessSangria, "", "pdv.sangria"},
        {"pdv.gerartokenacesso", &T::ProcessGerarTokenAcesso, "Erro ao gerar token PDV: ", "pdv.gerarTokenAcesso"},
        {"pdv.listarvendasabertas",
         &T::ProcessListarVendasAbertas,
         "Erro ao listar fichas: ",
         "pdv.listarVendasAbertas"},
        {"pdv.atualizarobsvenda",
         &T::ProcessAtualizarObsVenda,
         "Erro ao atualizar observação: ",
         "pdv.atualizarObsVenda"},
        {"pdv.saldocaixa", &T::ProcessSaldoCaixa, "Erro ao obter saldo: ", "pdv.saldoCaixa"},
        {"pdv.entradacaixa", &T::ProcessEntradaCaixa, "Erro ao registrar entrada: ", "pdv.entradaCaixa"},
    };
    return Dispatch(
        kActions, command, params, TUnknownAction{"Comando inválido no PDV: ", "Comando PDV não reconhecido: "}
    );
}
