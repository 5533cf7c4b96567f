#include "commands/services/uCommandOS.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/sales/uCommandPDV.hpp"
#include "commands/sales/uCommandPedidoVenda.hpp"
#include "commands/uAgendaSync.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uStorageService.hpp"

namespace {
constexpr std::string_view kOSNaoEncontrada = "OS não encontrada";
constexpr std::string_view kCodObrigatorio = "Código da OS é obrigatório";
constexpr std::string_view kIdosObrigatorio = "idos é obrigatório";
const ordered_json kSemLinhas;  // a missing or non-array list: the lines are cleared
// What finishing posted is taken back only by a cancellation, so a finished order changes through nothing else.
constexpr std::string_view kOSFaturada = "OS faturada só pode ser cancelada (o cancelamento estorna o faturamento)";
constexpr std::string_view kStatusFaturada = "O status F (Faturada) é dado apenas pela finalização da OS";
// A cancellation took back what the order posted; reopening it would restore nothing of that.
constexpr std::string_view kOSCancelada = "OS cancelada não pode ser reaberta";

// The status an order may move to from the one read under its row lock: a finished order only through its
// cancellation, a cancelled one nowhere.
void ConferirMudancaStatus(std::string_view atual, std::string_view novo) {
    if (atual == "F") TCommandBase::Refuse(kOSFaturada);
    if (atual == "X" && novo != "X") TCommandBase::Refuse(kOSCancelada);
}

// Orders of a company, each with its net total computed from its parts and services. The search matches the order
// number as text, names, equipment and serial upper-cased, and the customer's CPF/CNPJ digits when it has digits.
constexpr TSql kSqlListar{"os.listar", R"sql(
SELECT o.cod, o.staos, COALESCE(o.prioridade, '') AS prioridade,
       COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS dtalnc,
       COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS dtaentrg,
       COALESCE(NULLIF(TRIM(c.nomefnt), ''), c.nome, '') AS cliente_nome,
       COALESCE(f.nome, '') AS tecnico_nome,
       COALESCE(o.eqp_dsc, '') AS eqp_dsc, COALESCE(o.eqp_marca, '') AS eqp_marca,
       COALESCE(o.eqp_modelo, '') AS eqp_modelo,
       GREATEST(0, t.tot - COALESCE(o.dsctotvlr, 0)) AS vlrtotliq,
       COALESCE(o.garantiadias, 0) AS garantiadias
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
  LEFT JOIN geral.funcnr f ON f.cod = o.codfun AND f.codemp = o.codemp
 CROSS JOIN LATERAL (
       SELECT COALESCE(SUM(l.vlrtot), 0) AS tot
         FROM (SELECT i.vlrtot FROM servico.ositens i WHERE i.idos = o.cod
               UNION ALL
               SELECT s.vlrtot FROM servico.ossrv s WHERE s.idos = o.cod) l) t
 WHERE o.codemp = :codemp
   AND (:staos = '' OR o.staos = :staos)
   AND (CAST(:codcli AS int) < 1 OR o.codcli = :codcli)
   AND (NULLIF(:d1, '') IS NULL OR NULLIF(:d2, '') IS NULL
        OR (CASE WHEN :pordtafch THEN o.dtafch ELSE o.dtalnc END)
           BETWEEN CAST(NULLIF(:d1, '') AS date) AND CAST(NULLIF(:d2, '') AS date))
   AND (:padrao = '' OR CAST(o.cod AS text) LIKE :padrao
        OR UPPER(COALESCE(c.nome, '')) LIKE UPPER(:padrao)
        OR UPPER(COALESCE(c.nomefnt, '')) LIKE UPPER(:padrao)
        OR UPPER(COALESCE(o.eqp_dsc, '')) LIKE UPPER(:padrao)
        OR UPPER(COALESCE(o.eqp_marca, '')) LIKE UPPER(:padrao)
        OR UPPER(COALESCE(o.eqp_modelo, '')) LIKE UPPER(:padrao)
        OR UPPER(COALESCE(o.eqp_serieplc, '')) LIKE UPPER(:padrao)
        OR (regexp_replace(:padrao, '\D', '', 'g') <> ''
            AND (regexp_replace(COALESCE(c.cgc, ''), '\D', '', 'g')
                   LIKE '%' || regexp_replace(:padrao, '\D', '', 'g') || '%'
                 OR regexp_replace(COALESCE(c.cpf, ''), '\D', '', 'g')
                   LIKE '%' || regexp_replace(:padrao, '\D', '', 'g') || '%')))
)sql"};
constexpr std::string_view kOrdemListar[] = {"o.cod DESC"};

TServerResponse RespostaPagina(TPage page) {
    const size_t n = page.Items.size();
    return TCommandBase::Ok(
        fmt::format("{} de {} OS", n, page.Total),
        {{"items", std::move(page.Items)},
         {"total", page.Total},
         {"pagina", page.Paging.Page},
         {"limite", page.Paging.Limit}}
    );
}

// The order with its customer's contact fallbacks through the phone rows and its totals from the lines.
constexpr TSql kSqlObter{"os.obter", R"sql(
SELECT o.cod, o.staos, COALESCE(o.prioridade, '') AS prioridade, o.codemp,
       COALESCE(o.codcli, 0) AS codcli, COALESCE(o.codfun, 0) AS codfun,
       COALESCE(o.codprzpgto, 0) AS codprzpgto, COALESCE(o.idfrmpgto, 0) AS idfrmpgto,
       COALESCE(o.obs, '') AS obs, COALESCE(o.idtbprc, 0) AS idtbprc, COALESCE(o.dsctotvlr, 0) AS dsctotvlr,
       COALESCE(o.eqp_dsc, '') AS eqp_dsc, COALESCE(o.eqp_marca, '') AS eqp_marca,
       COALESCE(o.eqp_modelo, '') AS eqp_modelo, COALESCE(o.eqp_serieplc, '') AS eqp_serieplc,
       COALESCE(o.eqp_outras, '') AS eqp_outras, COALESCE(o.eqp_defeito, '') AS eqp_defeito,
       COALESCE(o.laudotec, '') AS laudotec, COALESCE(o.garantiadias, 0) AS garantiadias,
       COALESCE(o.eqp_defeito_conferido, '') AS eqp_defeito_conferido,
       t.brt AS vlrtotbrt, GREATEST(0, t.tot - COALESCE(o.dsctotvlr, 0)) AS vlrtotliq,
       COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS dtalnc,
       COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS dtaentrg,
       COALESCE(NULLIF(TRIM(c.nomefnt), ''), c.nome, '') AS cliente_nome,
       COALESCE(NULLIF(TRIM(c.fone), ''),
                (SELECT COALESCE(p.dddtel, '') || COALESCE(p.numtel, '') FROM geral.clientestel p
                  WHERE p.codcli = c.cod ORDER BY p.id LIMIT 1), '') AS cliente_fone,
       COALESCE(NULLIF(TRIM(c.fone2), ''),
                (SELECT COALESCE(p.dddtel, '') || COALESCE(p.numtel, '') FROM geral.clientestel p
                  WHERE p.codcli = c.cod ORDER BY p.id LIMIT 1 OFFSET 1), '') AS cliente_fone2,
       COALESCE(NULLIF(TRIM(c.email), ''),
                (SELECT COALESCE(NULLIF(TRIM(p.email), ''), NULLIF(TRIM(p.fnlemail), '')) FROM geral.clientestel p
                  WHERE p.codcli = c.cod
                    AND COALESCE(NULLIF(TRIM(p.email), ''), NULLIF(TRIM(p.fnlemail), '')) IS NOT NULL
                  ORDER BY p.id LIMIT 1), '') AS cliente_email,
       COALESCE(NULLIF(TRIM(c.cpf), ''), NULLIF(TRIM(c.cgc), ''), '') AS cliente_cpf,
       COALESCE(f.nome, '') AS tecnico_nome,
       t.totitens, t.totsrv
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
  LEFT JOIN geral.funcnr f ON f.cod = o.codfun AND f.codemp = o.codemp
 CROSS JOIN LATERAL (
       SELECT COALESCE(SUM(COALESCE(l.qtde, 0) * COALESCE(l.vlrunit, 0)), 0) AS brt,
              COALESCE(SUM(l.vlrtot), 0) AS tot,
              COALESCE(SUM(l.vlrtot) FILTER (WHERE l.peca), 0) AS totitens,
              COALESCE(SUM(l.vlrtot) FILTER (WHERE NOT l.peca), 0) AS totsrv
         FROM (SELECT i.qtde, i.vlrunit, i.vlrtot, TRUE AS peca FROM servico.ositens i WHERE i.idos = o.cod
               UNION ALL
               SELECT s.qtde, s.vlrunit, s.vlrtot, FALSE FROM servico.ossrv s WHERE s.idos = o.cod) l) t
 WHERE o.cod = :cod AND o.codemp = :codemp
)sql"};

// The lines show their histories cut: an order may hold a thousand of them.
const std::string kTextoObterItens = fmt::format(
    R"sql(
SELECT i.cod, i.idos, i.codprod, i.qtde, i.vlrunit, i.vlrdsc, i.vlrtot, {}, i.codund,
       COALESCE(i.staitem, 'pendente') AS staitem, p.nome AS produto_nome, COALESCE(p.img, '') AS img
  FROM servico.ositens i
  LEFT JOIN LATERAL (SELECT p.nome, p.img FROM estoque.prdto p
                      WHERE p.cod = i.codprod AND (p.codemp = :codemp OR p.multemp = 'T')
                      ORDER BY p.codemp = :codemp DESC LIMIT 1) p ON TRUE
 WHERE i.idos = :idos
 ORDER BY i.cod
)sql",
    ListedTextSql("i.hist")
);
const TSql kSqlObterItens{"os.obter.itens", kTextoObterItens};

const std::string kTextoObterServicos = fmt::format(
    R"sql(
SELECT s.cod, s.idos, s.codprod, s.qtde, s.vlrunit, s.vlrdsc, s.vlrtot, {}, s.codund,
       p.nome AS servico_nome, COALESCE(p.codnfse, '') AS codnfse, COALESCE(p.aliqnfse, 0) AS aliqnfse
  FROM servico.ossrv s
  LEFT JOIN LATERAL (SELECT p.nome, p.codnfse, p.aliqnfse FROM estoque.prdto p
                      WHERE p.cod = s.codprod AND (p.codemp = :codemp OR p.multemp = 'T')
                      ORDER BY p.codemp = :codemp DESC LIMIT 1) p ON TRUE
 WHERE s.idos = :idos
 ORDER BY s.cod
)sql",
    ListedTextSql("s.hist")
);
const TSql kSqlObterServicos{"os.obter.servicos", kTextoObterServicos};

constexpr TSql kSqlObterTecnicos{"os.obter.tecnicos", R"sql(
SELECT t.id, t.idfunc, t.dsc, f.nome
  FROM servico.ostec t
  LEFT JOIN geral.funcnr f ON f.cod = t.idfunc AND f.codemp = :codemp
 WHERE t.idos = :idos
 ORDER BY t.id
)sql"};

// The timeline of an order, shared by the fetch and the timeline listing: the newest kMaxHistoricoListado events
// in time order, their notes cut, with the count of all of them (every user may add events without end).
const std::string kTextoTimelineListar = fmt::format(
    R"sql(
SELECT id, idmsn, obs, dtacd, nome_msn, usuario_nome, total
  FROM (SELECT t.id, t.idmsn, {}, to_char(t.dtacd, 'DD/MM/YYYY HH24:MI') AS dtacd, t.dtacd AS quando,
               COALESCE(m.nome, '') AS nome_msn, COALESCE(u.nome, '') AS usuario_nome, count(*) OVER () AS total
          FROM servico.tbupdmsn t
          LEFT JOIN vendas.vndmsn m ON m.id = t.idmsn
          LEFT JOIN usuario."user" u ON u.cod = t.iduser
         WHERE t.idos = :idos
         ORDER BY t.dtacd DESC, t.id DESC
         LIMIT {}) t
 ORDER BY quando, id
)sql",
    ListedTextSql("COALESCE(t.obs, '')", "obs"),
    kMaxHistoricoListado
);
const TSql kSqlTimelineListar{"os.timeline.listar", kTextoTimelineListar};

constexpr TSql kSqlNovo{"os.novo", R"sql(
INSERT INTO servico.os
       (codemp, codcli, codfun, staos, dtalnc, hrslnc, dtaentrg, obs, coduser, idtbprc, codprzpgto, idfrmpgto,
        dsctotvlr, eqp_dsc, eqp_marca, eqp_modelo, eqp_serieplc, eqp_outras, eqp_defeito, laudotec, garantiadias,
        eqp_defeito_conferido, prioridade, vlrtotbrt, vlrtotliq, idwf_modelo)
VALUES (:codemp, NULLIF(CAST(:codcli AS int), 0), NULLIF(CAST(:codfun AS int), 0), :staos, CURRENT_DATE, now(),
        CAST(NULLIF(:dtaentrg, '') AS date), :obs, :coduser, NULLIF(CAST(:idtbprc AS int), 0),
        NULLIF(CAST(:codprzpgto AS int), 0), NULLIF(CAST(:idfrmpgto AS int), 0), 0, :eqp_dsc, :eqp_marca,
        :eqp_modelo, :eqp_serieplc, :eqp_outras, :eqp_defeito, :laudotec, :garantiadias, :eqp_defeito_conferido,
        :prioridade, 0, 0, NULLIF(CAST(:idwf_modelo AS int), 0))
RETURNING cod
)sql"};

constexpr TSql kSqlVincularInstancia{"os.novo.instancia", R"sql(
UPDATE servico.os SET idwf_instancia = :inst WHERE cod = :cod
)sql"};

// Every header column is written: a key missing from the request writes its default.
constexpr TSql kSqlAlterar{"os.alterar", R"sql(
UPDATE servico.os
   SET codcli = NULLIF(CAST(:codcli AS int), 0), codfun = NULLIF(CAST(:codfun AS int), 0),
       codprzpgto = NULLIF(CAST(:codprzpgto AS int), 0), idfrmpgto = NULLIF(CAST(:idfrmpgto AS int), 0),
       idtbprc = NULLIF(CAST(:idtbprc AS int), 0), dtaentrg = CAST(NULLIF(:dtaentrg, '') AS date), obs = :obs,
       dsctotvlr = :dsctotvlr, eqp_dsc = :eqp_dsc, eqp_marca = :eqp_marca, eqp_modelo = :eqp_modelo,
       eqp_serieplc = :eqp_serieplc, eqp_outras = :eqp_outras, eqp_defeito = :eqp_defeito, laudotec = :laudotec,
       eqp_defeito_conferido = :eqp_defeito_conferido, garantiadias = :garantiadias, prioridade = :prioridade,
       staos = :staos
 WHERE cod = :cod AND codemp = :codemp
)sql"};

constexpr TSql kSqlAtualizaTotal{"os.atualiza_total", R"sql(
SELECT servico.os_atualiza_total(:cod)
)sql"};

constexpr TSql kSqlBloquearOS{"os.bloquear", R"sql(
SELECT staos FROM servico.os WHERE cod = :cod AND codemp = :codemp FOR UPDATE
)sql"};
// The order's NF-e/NFC-e or NFS-e that describes it as it is: authorised, or under a live mark (out at the authority
// or the municipality, or awaiting the query of an uncertain send or cancellation). Binned ones do not count.
constexpr TSql kSqlOSDocumentoEmVigor{"os.documento_em_vigor", R"sql(
SELECT tipo, autorizado, so_assinado FROM (
    SELECT CASE WHEN COALESCE(n.mod, '55') = '65' THEN 'NFC-e' ELSE 'NF-e' END AS tipo,
           COALESCE(n.situacao, '') = 'Autorizada' AS autorizado,
           COALESCE(NOT (n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
                OR (n.em_processamento IS NOT NULL AND COALESCE(n.aguarda_confirmacao, '') <> '')), TRUE) AS so_assinado
      FROM nfe.nfe n
     WHERE n.idemp = :codemp AND COALESCE(n.status, 'A') <> 'L'
       AND (n.idos = :cod OR EXISTS (SELECT 1 FROM nfe.nfe_os o WHERE o.idnfe = n.id AND o.idos = :cod))
       AND (COALESCE(n.situacao, '') = 'Autorizada' OR n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
            OR (n.em_processamento IS NOT NULL AND COALESCE(n.aguarda_confirmacao, '') <> '')
            OR (CAST(:assinado AS boolean) AND COALESCE(n.situacao, '') NOT IN ('Cancelada', 'Denegada')
                AND (n.situacao = 'Assinada' OR n.xml_assinado IS NOT NULL)))
    UNION ALL
    SELECT 'NFS-e', s.status = 'AUTORIZADO', FALSE
      FROM nfse.nfse s
     WHERE s.idemp = :codemp AND s.idos = :cod AND NOT s.lixeira
       AND (s.status = 'AUTORIZADO' OR s.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
            OR (s.em_processamento IS NOT NULL AND COALESCE(s.aguarda_confirmacao, '') <> ''))
) d
 ORDER BY autorizado DESC, so_assinado
 LIMIT 1
)sql"};

// Why the order may not change or go ("" when it may): a fiscal document of it in force or out, and for a road that
// changes what the document holds (`mudaDocumento`) also an NF-e signed and not yet out, which a send would transmit
// as signed. Read after the order's row was locked, in the transaction that writes.
std::string OSRecusaDocumentoFiscal(TTransaction& tx, int cod, int codemp, std::string_view acao, bool mudaDocumento) {
    const std::optional<ordered_json> doc =
        tx.QueryOne(kSqlOSDocumentoEmVigor, {{"cod", cod}, {"codemp", codemp}, {"assinado", mudaDocumento}});
    if (!doc) return {};
    const std::string tipo = TCommandBase::ReadText(*doc, "tipo");
    if (TCommandBase::ReadBool(*doc, "autorizado"))
        return fmt::format("Esta OS possui {} autorizada — cancele a nota antes de {}", tipo, acao);
    if (TCommandBase::ReadBool(*doc, "so_assinado"))
        return fmt::format(
            "Esta OS possui {} assinada, ainda não transmitida — remova a assinatura da nota antes de {}", tipo, acao
        );
    return fmt::format(
        "Esta OS possui {} em processamento ou aguardando confirmação — consulte a nota antes de {}", tipo, acao
    );
}

constexpr TSql kSqlExcluirServicos{"os.excluir.servicos", R"sql(
DELETE FROM servico.ossrv WHERE idos = :cod
)sql"};
constexpr TSql kSqlExcluirItens{"os.excluir.itens", R"sql(
DELETE FROM servico.ositens WHERE idos = :cod
)sql"};
constexpr TSql kSqlExcluirTimeline{"os.excluir.timeline", R"sql(
DELETE FROM servico.tbupdmsn WHERE idos = :cod
)sql"};
// The order's photos and signatures go with it; their files are removed once the delete has committed.
constexpr TSql kSqlExcluirFotosOS{"os.excluir.fotos", R"sql(
DELETE FROM servico.os_foto WHERE idos = :cod
RETURNING caminho_hd AS caminho, caminho_thumb, COALESCE(caminho_original, '') AS caminho_original
)sql"};
constexpr TSql kSqlExcluirAssinaturasOS{"os.excluir.assinaturas", R"sql(
DELETE FROM servico.os_assinatura WHERE idos = :cod
RETURNING caminho, '' AS caminho_thumb, '' AS caminho_original
)sql"};
constexpr TSql kSqlExcluir{"os.excluir", R"sql(
DELETE FROM servico.os WHERE cod = :cod AND codemp = :codemp
)sql"};
// Money the order posted (and its take-back) names it: the order is the origin those ledger rows keep.
constexpr TSql kSqlExcluirTemFinanceiro{"os.excluir.financeiro", R"sql(
SELECT EXISTS (SELECT 1 FROM vendas.extrcaixafrmpgto WHERE codos = :cod)
    OR EXISTS (SELECT 1 FROM vendas.extrcx WHERE codos = :cod)
    OR EXISTS (SELECT 1 FROM financeiro.tb001 WHERE idos = :cod)
)sql"};

constexpr TSql kSqlInserirPeca{"os.itens.salvar", R"sql(
INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, codund, hist, staitem)
VALUES (:idos, :codprod, :qtde, :vlrunit, :vlrdsc, :vlrtot, NULLIF(CAST(:codund AS int), 0), :hist, :staitem)
)sql"};
constexpr TSql kSqlInserirServico{"os.servicos.salvar", R"sql(
INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, codund, hist)
VALUES (:idos, :codprod, :qtde, :vlrunit, :vlrdsc, :vlrtot, NULLIF(CAST(:codund AS int), 0), :hist)
)sql"};

constexpr int kMaxDiasGarantia = 36500;

// The request's header keys, shared by creation and editing.
// Warranty days count forward from the closing: never negative.
// The key is read as a number only: a text of digits keeps the default; other text or a fraction is refused,
// never taken as the default.
int DiasDeGarantia(const ordered_json& params) {
    const auto it = params.find("garantiadias");
    if (it == params.end() || it->is_null()) return 90;
    if (it->is_string()) {
        const std::string text = TrimCopy(it->get_ref<const std::string&>());
        if (text.find_first_not_of("0123456789") == std::string::npos) return 90;
        TCommandBase::Refuse("Valor inválido em \"garantiadias\"");
    }
    const int dias = TCommandBase::ReadInt(params, "garantiadias", -1);
    if (dias < 0 && it->is_number_integer()) TCommandBase::Refuse("Valor não pode ser negativo em \"garantiadias\"");
    if (dias < 0) TCommandBase::Refuse("Valor inválido em \"garantiadias\"");
    // A hundred years is more than any warranty: a larger number is a typing slip, not a promise to the customer.
    if (dias > kMaxDiasGarantia) TCommandBase::Refuse("Valor fora do intervalo em \"garantiadias\"");
    return dias;
}

TSqlParams Cabecalho(const ordered_json& params) {
    using B = TCommandBase;
    const std::string staos = B::ReadText(params, "staos", "A", true);
    if (staos == "F" || staos == "f") B::Refuse(kStatusFaturada);
    std::string prioridade = B::ReadText(params, "prioridade", "", true);
    if (prioridade.empty()) prioridade = "normal";
    return {
        {"codcli", B::ReadId(params, "codcli")},
        {"codfun", B::ReadId(params, "codfun")},
        {"staos", staos},
        {"dtaentrg", B::ReadDate(params, "dtaentrg").value_or(std::string())},
        {"obs", B::ReadText(params, "obs", kTextoLivre, "", true)},
        {"idtbprc", B::ReadId(params, "idtbprc")},
        {"codprzpgto", B::ReadId(params, "codprzpgto")},
        {"idfrmpgto", B::ReadId(params, "idfrmpgto")},
        {"eqp_dsc", B::ReadText(params, "eqp_dsc", "", true)},
        {"eqp_marca", B::ReadText(params, "eqp_marca", "", true)},
        {"eqp_modelo", B::ReadText(params, "eqp_modelo", "", true)},
        {"eqp_serieplc", B::ReadText(params, "eqp_serieplc", "", true)},
        {"eqp_outras", B::ReadText(params, "eqp_outras", kTextoLivre, "", true)},
        {"eqp_defeito", B::ReadText(params, "eqp_defeito", kTextoLivre, "", true)},
        {"laudotec", B::ReadText(params, "laudotec", kTextoLivre, "", true)},
        {"eqp_defeito_conferido", B::ReadText(params, "eqp_defeito_conferido", kTextoLivre, "", true)},
        {"garantiadias", DiasDeGarantia(params)},
        {"prioridade", std::move(prioridade)},
    };
}

// The order's amounts are never negative (a negative discount or price would raise what is owed); each is read
// at its column's scale.
constexpr TNumericWidth kValorOS{18, 2};     // servico.os.dsctotvlr, the payment forms' vlrtot
constexpr TNumericWidth kValorLinha{18, 4};  // a line's qtde and vlrunit

// One line of the request as bound values; its total = qtde x vlrunit x (1 - vlrdsc / 100).
TSqlParams Linha(int idos, const ordered_json& item, bool peca) {
    using B = TCommandBase;
    const double qtde = B::ReadAmount(item, "qtde", kValorLinha, TAmountRule::arPositive, 1);
    const double vlrunit = B::ReadAmount(item, "vlrunit", kValorLinha, TAmountRule::arNotNegative);
    const double vlrdsc = ReadNumber(item, "vlrdsc", 0);
    if (vlrdsc < 0 || vlrdsc > 100) B::Refuse("Desconto deve estar entre 0 e 100% em \"vlrdsc\"");
    TSqlParams p{
        {"idos", idos},
        {"codprod", B::ReadId(item, "codprod")},
        {"qtde", qtde},
        {"vlrunit", vlrunit},
        {"vlrdsc", vlrdsc},
        {"vlrtot", qtde * vlrunit * (1 - vlrdsc / 100)},
        {"codund", B::ReadId(item, "codund")},
        {"hist", B::ReadText(item, "hist", kTextoLivre, "", true)},
    };
    if (peca) p.push_back({"staitem", B::ReadText(item, "staitem", "pendente", true)});
    return p;
}
}  // namespace

TServerResponse TCommandOS::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, "", true);
    const TSqlParams filtros{
        {"codemp", codemp},
        {"staos", ToUpperAscii(ReadText(params, "staos", "", true))},
        {"codcli", ReadInt(params, "codcli")},
        {"pordtafch", ToLowerAscii(ReadText(params, "dtpor", "", true)) == "dtafch"},
        {"d1", ReadDate(params, "d1").value_or(std::string())},
        {"d2", ReadDate(params, "d2").value_or(std::string())},
        {"padrao", busca.empty() ? std::string() : "%" + busca + "%"},
    };
    static constexpr TPageSpec kPagina{kOrdemListar, {}, 50, 200, {}};
    return RespostaPagina(QueryPage(kSqlListar, filtros, params, kPagina));
}

TServerResponse TCommandOS::ProcessObter(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const int codemp = CurrentCompanyID();
    std::optional<ordered_json> os = QueryOne(kSqlObter, {{"cod", cod}, {"codemp", codemp}});
    if (!os) return Fail(std::string(kOSNaoEncontrada));
    ordered_json timeline = ExecuteQuery(kSqlTimelineListar, {{"idos", cod}});
    const int64_t eventos = TakeTotal(timeline);
    return Ok(
        "OS obtida com sucesso",
        {{"os", std::move(*os)},
         {"itens", ExecuteQuery(kSqlObterItens, {{"idos", cod}, {"codemp", codemp}})},
         {"servicos", ExecuteQuery(kSqlObterServicos, {{"idos", cod}, {"codemp", codemp}})},
         {"tecnicos", ExecuteQuery(kSqlObterTecnicos, {{"idos", cod}, {"codemp", codemp}})},
         {"timeline", std::move(timeline)},
         {"timeline_total", eventos}}
    );
}

namespace {
// Registers an order's header names: of a reachable company (or shared), checked and held in the write's
// transaction. The price table is the order's company's own (tables are numbered per company).
constexpr TCompanyRefKey kRefsCabecalhoOS[] = {
    {"codcli", TCompanyRef::Cliente},
    {"codfun", TCompanyRef::Colaborador},
    {"codprzpgto", TCompanyRef::PrazoPagamento},
    {"idfrmpgto", TCompanyRef::FormaPagamento},
};
}  // namespace

TServerResponse TCommandOS::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    RequireReachableRefs(params, kRefsCabecalhoOS);  // refused before the header is read; held below
    TSqlParams campos = Cabecalho(params);
    ValidateRequired(ReadText(params, "eqp_dsc", "", true), "Descrição do equipamento");
    const int idModelo = ReadLenientId(params, "idwf_modelo");
    RequireReachable(TCompanyRef::WorkflowModelo, idModelo);
    campos.push_back({"codemp", codemp});
    campos.push_back({"coduser", CurrentUserID()});
    campos.push_back({"idwf_modelo", idModelo});
    // The order and its workflow start stand or fall together: a start refused (a template deleted meanwhile, or
    // without stages) answers the error and leaves no order, so a retry makes one. The start locks the template.
    int instancia = 0;
    const int cod = InTransaction([&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsCabecalhoOS);  // held until the order is in
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, ReadId(params, "idtbprc"), codemp);
        const int novo = static_cast<int>(ValueInt64(tx.ScalarJson(kSqlNovo, campos)));
        if (novo < 1) throw std::runtime_error("Falha ao criar OS");
        if (idModelo >= 1) {
            TWorkflowEngine engine(*this, CurrentUserID());
            instancia = engine.Start(idModelo, "os", novo);
            if (instancia < 1) throw std::runtime_error("Falha ao iniciar o workflow da OS");
            tx.Command(kSqlVincularInstancia, {{"inst", instancia}, {"cod", novo}});
        }
        AcompanharAgendaOS(*this, codemp, novo);
        return novo;
    });
    Logger().Infof("os.novo | cod={} instancia={}", cod, instancia);
    return Ok("OS criada com sucesso", {{"cod", cod}, {"idwf_instancia", instancia}});
}

TServerResponse TCommandOS::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    RequireReachableRefs(params, kRefsCabecalhoOS);  // refused before the header is read; held below
    TSqlParams campos = Cabecalho(params);
    const std::string novoStatus = ReadText(params, "staos", "A", true);  // stored as sent
    campos.push_back({"dsctotvlr", TCommandBase::ReadAmount(params, "dsctotvlr", kValorOS, TAmountRule::arNotNegative)}
    );
    campos.push_back({"cod", cod});
    campos.push_back({"codemp", CurrentCompanyID()});
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<ordered_json> os =
            tx.QueryOne(kSqlBloquearOS, {{"cod", cod}, {"codemp", CurrentCompanyID()}});
        if (!os) return std::string(kOSNaoEncontrada);
        ConferirMudancaStatus(ReadText(*os, "staos"), novoStatus);
        if (std::string recusa = OSRecusaDocumentoFiscal(tx, cod, CurrentCompanyID(), "alterar a OS", true);
            !recusa.empty())
            return std::optional(std::move(recusa));
        RequireReachableRefs(params, kRefsCabecalhoOS);  // held until the change is in
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, ReadId(params, "idtbprc"), CurrentCompanyID());
        tx.Command(kSqlAlterar, campos);
        tx.Query(kSqlAtualizaTotal, {{"cod", cod}});
        AcompanharAgendaOS(*this, CurrentCompanyID(), cod);
        return std::nullopt;
    });
    if (recusa) return Fail(*recusa);
    return Ok("OS atualizada com sucesso", {{"cod", cod}});
}

namespace {
// Names of the status letters in timeline texts; a letter outside the table is written as itself.
std::string NomeStatus(const std::string& letra) {
    static constexpr std::pair<std::string_view, std::string_view> kNomes[] = {
        {"A", "Aberta"},
        {"E", "Em Atendimento"},
        {"P", "Aguardando Peças"},
        {"C", "Concluída"},
        {"F", "Faturada"},
        {"X", "Cancelada"},
    };
    for (const auto& [l, nome] : kNomes)
        if (l == letra) return std::string(nome);
    return letra;
}

constexpr TSql kSqlTipoSistema{"os.evento.tipo", R"sql(
SELECT min(id) FROM vendas.vndmsn WHERE idemp = :idemp
)sql"};

constexpr TSql kSqlEventoSistema{"os.evento", R"sql(
INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
VALUES (:idemp, :idos, :iduser, :idmsn, now(), :obs)
)sql"};

constexpr TSql kSqlMarcarTipo{"os.evento.marcar", R"sql(
UPDATE servico.os SET idmsn = :idmsn WHERE cod = :idos AND codemp = :codemp
)sql"};

constexpr TSql kSqlAvancar{"os.avancar", R"sql(
UPDATE servico.os SET staos = :staos WHERE cod = :cod AND codemp = :codemp
)sql"};

constexpr TSql kSqlConcluir{"os.concluir", R"sql(
UPDATE servico.os SET staos = 'C' WHERE cod = :cod AND codemp = :codemp
)sql"};

// The stored totals refreshed for an order of the company; no row when there is no such order.
constexpr TSql kSqlRecalcularTotais{"os.finalizar.totais", R"sql(
SELECT servico.os_atualiza_total(o.cod) FROM servico.os o WHERE o.cod = :idos AND o.codemp = :codemp
)sql"};

constexpr TSql kSqlTotalLiquido{"os.finalizar.total", R"sql(
SELECT COALESCE(vlrtotliq, 0) FROM servico.os WHERE cod = :idos AND codemp = :codemp
)sql"};

constexpr TSql kSqlGarantia{"os.finalizar.garantia", R"sql(
UPDATE servico.os SET staos = 'F', dtafch = CAST(:dtabx AS date) WHERE cod = :idos AND codemp = :codemp
)sql"};

constexpr TSql kSqlExcluirFormasAbertas{"os.finalizar.formas.excluir", R"sql(
DELETE FROM servico.extrcxfrmpgto WHERE codos = :idos AND codextr IS NULL
)sql"};

constexpr TSql kSqlInserirForma{"os.finalizar.formas.inserir", R"sql(
INSERT INTO servico.extrcxfrmpgto (cod, codos, codfrmpgto, vlrtot, dtavnc, ndoc)
VALUES (nextval('servico.extrcxfrmpgto_cod_seq'), :idos, :codfrmpgto, :vlrtot, CAST(:dtavnc AS date), :ndoc)
)sql"};

constexpr TSql kSqlFinalizarNoCaixa{"os.finalizar.fnlos", R"sql(
SELECT resultado
  FROM vendas.f_fnlos(CAST(:codemp AS int), CAST(:coduser AS int), CAST(:idos AS int), CAST(:idcxvnd AS int),
                      CAST(:dtabx AS date), '')
)sql"};

constexpr TSql kSqlStatus{"os.status", R"sql(
SELECT staos FROM servico.os WHERE cod = :idos AND codemp = :codemp
)sql"};

constexpr TSql kSqlCancelar{"os.cancelar", R"sql(
UPDATE servico.os SET staos = 'X' WHERE cod = :cod AND codemp = :codemp
)sql"};

// What vendas.f_fnlos posted for the order, taken back as the point of sale's cancelling does: receivables marked
// cancelled, cash lines reversed; 'BAIXADO' when a receivable was already paid (nothing changes).
constexpr TSql kSqlEstornar{"os.cancelar.estorno", R"sql(
SELECT financeiro.estornar_origem(CAST(:codemp AS integer), CAST(:coduser AS integer), NULL, CAST(:cod AS integer))
)sql"};
constexpr TSql kSqlReabrirFormas{"os.cancelar.formas", R"sql(
UPDATE servico.extrcxfrmpgto SET codextr = NULL WHERE codos = :cod AND codextr IS NOT NULL
)sql"};

// A form that names a method posts money: an amount that rounds to nothing at the column's scale, or below it,
// would finish the order with nothing posted. A form without a method is skipped whatever its amount.
double ValorForma(const ordered_json& forma) {
    if (TCommandBase::ReadInt(forma, "codfrmpgto") < 1) return 0;
    return TCommandBase::ReadAmount(forma, "vlrtot", kValorOS, TAmountRule::arPositive);
}

// A form is read as sent or refused: a method or amount of another type ("1", 1.9, "70"), or a form that is no
// object, would be read as none and the form skipped, finishing the order with nothing posted for it.
void ConferirForma(const ordered_json& forma) {
    if (!forma.is_object()) TCommandBase::Refuse("Valor inválido em \"formas\"");
    RequireJsonKind(forma, "codfrmpgto", TJsonKind::jkNumber);
    RequireJsonKind(forma, "vlrtot", TJsonKind::jkNumber);
    if (TCommandBase::ReadId(forma, "codfrmpgto") < 1 && TCommandBase::ReadDecimal(forma, "codfrmpgto") != 0)
        TCommandBase::Refuse("Valor inválido em \"codfrmpgto\"");
}

// The finishing did not happen at the cash session: one answer for it, and everything written goes back.
struct TOSNaoFinalizada {};

// The session the payment goes into, open and of the company, and whether the settlement date falls in its period
// (from the day it opened to today): a cash line dated before the drawer opened, or after today, would sit in
// this drawer while the period reports of its day never see it.
constexpr TSql kSqlOSSessaoCaixa{"os.finalizar.sessao", R"sql(
SELECT to_char(dtabrt, 'YYYY-MM-DD') AS abertura,
       CAST(:dtabx AS date) >= COALESCE(CAST(dtabrt AS date), CAST(:dtabx AS date))
       AND CAST(:dtabx AS date) <= CAST(:hoje AS date) AS no_periodo
  FROM vendas.ctrlcx
 WHERE cod = :idcxvnd AND codemp = :codemp AND (status = 'A' OR dtafch IS NULL)
   FOR SHARE
)sql"};

// The open forms the finishing posts, in the order the point of sale would take change from them; "prazo" as the
// finishing function sorts them (due after the settlement date: a receivable whatever the method).
constexpr TSql kSqlOSFormasAbertas{"os.finalizar.formas.abertas", R"sql(
SELECT cod, COALESCE(codfrmpgto, 0) AS codfrmpgto, CAST(round(vlrtot * 100) AS bigint) AS centavos,
       COALESCE(dtavnc, CAST(:dtabx AS date)) > CAST(:dtabx AS date) AS prazo,
       COALESCE(to_char(dtavnc, 'YYYY-MM-DD'), '') AS dtavnc
  FROM servico.extrcxfrmpgto
 WHERE codos = :idos AND codextr IS NULL AND COALESCE(vlrtot, 0) > 0
 ORDER BY cod
   FOR UPDATE
)sql"};

constexpr TSql kSqlOSTrocoForma{"os.finalizar.formas.troco", R"sql(
UPDATE servico.extrcxfrmpgto SET vlrtot = CAST(:centavos AS bigint) / 100.0 WHERE cod = :cod
)sql"};

std::string Hoje() {
    const TLocalTime t = LocalTime(SystemNow());
    return fmt::format("{:04}-{:02}-{:02}", t.Year, t.Month, t.Day);
}
}  // namespace

int TCommandOS::TipoMensagemSistema() {
    return static_cast<int>(ValueInt64(ExecuteScalar(kSqlTipoSistema, {{"idemp", CurrentCompanyID()}})));
}

void TCommandOS::EventoSistema(int idos, int idmsn, std::string_view texto, bool marcar) {
    if (idmsn < 1) return;
    // Written in the status change's transaction: the change and its history entry stand or fall together.
    ExecuteCommand(
        kSqlEventoSistema,
        {{"idemp", CurrentCompanyID()}, {"idos", idos}, {"iduser", CurrentUserID()}, {"idmsn", idmsn}, {"obs", texto}}
    );
    if (marcar) ExecuteCommand(kSqlMarcarTipo, {{"idmsn", idmsn}, {"idos", idos}, {"codemp", CurrentCompanyID()}});
}

TServerResponse TCommandOS::ProcessAvancar(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    const std::string staos = ToUpperAscii(ReadText(params, "staos", "", true));
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    if (staos.empty()) return Fail("Informe o novo staos");
    if (staos == "F") Refuse(kStatusFaturada);
    const bool achada = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> os =
            tx.QueryOne(kSqlBloquearOS, {{"cod", cod}, {"codemp", CurrentCompanyID()}});
        if (!os) return false;
        ConferirMudancaStatus(ReadText(*os, "staos"), staos);
        tx.Command(kSqlAvancar, {{"staos", staos}, {"cod", cod}, {"codemp", CurrentCompanyID()}});
        EventoSistema(cod, TipoMensagemSistema(), "Status alterado para: " + NomeStatus(staos), true);
        AcompanharAgendaOS(*this, CurrentCompanyID(), cod);
        return true;
    });
    if (!achada) return Fail(std::string(kOSNaoEncontrada));
    return Ok("OS atualizada para: " + staos, {{"cod", cod}, {"staos", staos}});
}

TServerResponse TCommandOS::ProcessConcluir(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    if (cod < 1) return Fail("cod é obrigatório");
    const int codemp = CurrentCompanyID();
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<ordered_json> os = tx.QueryOne(kSqlBloquearOS, {{"cod", cod}, {"codemp", codemp}});
        if (!os) return std::string(kOSNaoEncontrada);
        if (ReadText(*os, "staos") == "C") return std::string("OS já está concluída");
        ConferirMudancaStatus(ReadText(*os, "staos"), "C");
        tx.Command(kSqlConcluir, {{"cod", cod}, {"codemp", codemp}});
        EventoSistema(cod, TipoMensagemSistema(), "OS concluída pelo workflow", true);
        AcompanharAgendaOS(*this, codemp, cod);
        return std::nullopt;
    });
    if (recusa) return Fail(*recusa);
    return Ok("OS concluída com sucesso");
}

void TCommandOS::GravarFormas(int idos, const ordered_json& formas, const std::string& dtabx) {
    ExecuteCommand(kSqlExcluirFormasAbertas, {{"idos", idos}});
    for (const ordered_json& forma : formas) {
        const int codfrmpgto = ReadInt(forma, "codfrmpgto");
        if (codfrmpgto < 1) continue;
        std::string dtavnc = ReadMoneyDate(forma, "dtavnc").value_or(std::string());
        if (dtavnc.empty()) dtavnc = dtabx;
        ExecuteCommand(
            kSqlInserirForma,
            {{"idos", idos},
             {"codfrmpgto", codfrmpgto},
             {"vlrtot", ValorForma(forma)},
             {"dtavnc", dtavnc},
             {"ndoc", fmt::format("000.{}", idos)}}
        );
    }
}

void TCommandOS::ConferirSessao(TTransaction& tx, int idcxvnd, const std::string& dtabx) {
    const std::optional<ordered_json> sessao = tx.QueryOne(
        kSqlOSSessaoCaixa, {{"idcxvnd", idcxvnd}, {"codemp", CurrentCompanyID()}, {"dtabx", dtabx}, {"hoje", Hoje()}}
    );
    if (!sessao) throw TOSNaoFinalizada{};  // answered as the finishing function's refusal of the session
    if (sessao->value("no_periodo", false) != true)
        Refuse(fmt::format(
            "Data de baixa {} fora do período da sessão de caixa {} (aberta em {}, até hoje): nada foi lançado",
            dtabx,
            idcxvnd,
            ReadText(*sessao, "abertura")
        ));
}

// The open forms must pay the order's net total as the point of sale's payments pay a sale: cash above what the
// other forms leave is change, taken off the cash forms (the last first) before they are posted.
void TCommandOS::CobrirTotal(TTransaction& tx, int idos, const std::string& dtabx, double total) {
    const std::optional<ordered_json> par = tx.QueryOne(kSqlClassesPagamento, {{"codemp", CurrentCompanyID()}});
    const TPdvClasses classes = par ? ClassesDaLinha(*par) : TPdvClasses{};
    TPdvPagamentos pg;
    std::vector<std::pair<int, int64_t>> dinheiro;  // cash forms: key and cents
    for (const ordered_json& f : tx.Query(kSqlOSFormasAbertas, {{"idos", idos}, {"dtabx", dtabx}})) {
        // A form due before the settlement would be a receivable overdue from birth, whether sent now or stored.
        if (const std::optional<std::string> recusa =
                RecusaVencimentoParcela("", ReadText(f, "dtavnc"), "data de baixa", dtabx))
            Refuse(*recusa);
        const int forma = ReadInt(f, "codfrmpgto");
        const int64_t centavos = ReadInt64(f, "centavos");
        const double valor = static_cast<double>(centavos) / 100.0;
        // An id of 0 matches a class that is not configured, in the point of sale's order.
        if (forma == classes.Boleto && forma != 0) {
            pg.Boleto += valor;
        } else if ((forma == classes.Carteira && forma != 0) || f.value("prazo", false)) {
            pg.Carteira += valor;
        } else if (forma == classes.Credito) {
            pg.Credito += valor;
        } else if (forma == classes.Debito) {
            pg.Debito += valor;
        } else if (forma == classes.Pix) {
            pg.Pix += valor;
        } else {
            pg.Dinheiro += valor;
            dinheiro.emplace_back(ReadInt(f, "cod"), centavos);
        }
    }
    const int64_t antes = UnidadesNaEscala(pg.Dinheiro, 2);
    AplicarTroco(pg, total);
    ConferirCobertura(pg, total, "da OS");
    int64_t troco = antes - UnidadesNaEscala(pg.Dinheiro, 2);
    for (auto it = dinheiro.rbegin(); it != dinheiro.rend() && troco > 0; ++it) {
        const int64_t tirado = std::min(troco, it->second);
        tx.Command(kSqlOSTrocoForma, {{"cod", it->first}, {"centavos", it->second - tirado}});
        troco -= tirado;
    }
}

TServerResponse TCommandOS::ProcessFinalizar(const ordered_json& params) {
    const int idos = ReadLenientId(params, "idos");
    const int idcxvnd = ReadLenientId(params, "idcxvnd");
    const bool semFinanceiro = ReadBool(params, "sem_financeiro", false);
    // A time after the date is checked too ("T25:00" is no time), and dropped: the settlement is a date.
    std::string dtabx = ReadDateTime(params, "dtabx").value_or(std::string()).substr(0, 10);
    CheckMoneyDate("dtabx", dtabx);
    const ordered_json* formas = ReadLines(params, "formas");
    const bool comFormas = formas && !formas->empty();
    if (comFormas)  // every due date, amount and payment method is checked before anything is written
        for (const ordered_json& forma : *formas) {
            ConferirForma(forma);
            (void)ReadMoneyDate(forma, "dtavnc");
            (void)ValorForma(forma);
            RequireReachable(TCompanyRef::FormaPagamento, ReadId(forma, "codfrmpgto"));
        }
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    if (!semFinanceiro && idcxvnd < 1) return Fail("Selecione o caixa");
    if (dtabx.empty()) dtabx = Hoje();
    const int codemp = CurrentCompanyID();
    const TSqlParams chave{{"idos", idos}, {"codemp", codemp}};
    const int idmsn = TipoMensagemSistema();

    // The order leaves its open status under its row lock, in the transaction that posts its payment: a second
    // finishing waits for the first and then finds it finished.
    double total = 0;
    std::optional<std::string> recusa;
    try {
        recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
            const std::optional<ordered_json> os = tx.QueryOne(kSqlBloquearOS, {{"cod", idos}, {"codemp", codemp}});
            if (!os) return std::string(kOSNaoEncontrada);
            const std::string atual = ReadText(*os, "staos");
            if (atual == "F") Refuse("OS já está finalizada");
            if (atual == "X") Refuse("OS cancelada não pode ser finalizada");
            tx.Query(kSqlRecalcularTotais, chave);
            total = ValueNumber(tx.ScalarJson(kSqlTotalLiquido, chave));
            if (semFinanceiro) {
                tx.Command(kSqlGarantia, {{"dtabx", dtabx}, {"idos", idos}, {"codemp", codemp}});
                EventoSistema(idos, idmsn, fmt::format("OS finalizada sem financeiro. Valor: R$ {:.2f}", total), false);
                AcompanharAgendaOS(*this, codemp, idos);
                return std::nullopt;
            }
            if (comFormas) GravarFormas(idos, *formas, dtabx);
            ConferirSessao(tx, idcxvnd, dtabx);
            CobrirTotal(tx, idos, dtabx, total);
            const std::string resultado = ValueText(tx.ScalarJson(
                kSqlFinalizarNoCaixa,
                {{"codemp", codemp},
                 {"coduser", CurrentUserID()},
                 {"idos", idos},
                 {"idcxvnd", idcxvnd},
                 {"dtabx", dtabx}}
            ));
            // Thrown, not returned: the forms written above go back with the rest.
            if (resultado != "OK") throw TOSNaoFinalizada{};
            EventoSistema(
                idos,
                idmsn,
                fmt::format("OS faturada no financeiro. Valor: R$ {:.2f}. Isto não significa NF-e autorizada.", total),
                false
            );
            AcompanharAgendaOS(*this, codemp, idos);
            return std::nullopt;
        });
    } catch (const TOSNaoFinalizada&) {
        return Fail("OS não foi finalizada — verifique o caixa e tente novamente");
    }
    if (recusa) return Fail(*recusa);
    if (semFinanceiro)
        return Ok("OS em garantia baixada sem gerar financeiro", {{"staos", "F"}, {"sem_financeiro", true}});
    return Ok("OS finalizada com sucesso", {{"staos", "F"}});
}

TServerResponse TCommandOS::ProcessGerarNFe(const ordered_json& params) {
    const int idos = ReadInt(params, "idos", ReadInt(params, "cod", 0));
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    const int modelo = FiscalLerModelo(params);
    if (modelo != 55) return Fail("Ordem de Serviço permite emissão de NF-e modelo 55");
    if (!QueryOne(kSqlStatus, {{"idos", idos}, {"codemp", CurrentCompanyID()}}))
        return Fail(std::string(kOSNaoEncontrada));
    // The sales family prepares the draft on this session, for this order and the session's company only.
    ordered_json pedido = params;
    pedido["idos"] = idos;
    pedido["codemp"] = CurrentCompanyID();
    return SameSessionCommand<TCommandPedidoVenda>().PrepararDocumentosOS(pedido);
}

TServerResponse TCommandOS::ProcessCancelar(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const int codemp = CurrentCompanyID();
    const TSqlParams chave{{"cod", cod}, {"codemp", codemp}};
    FiscalGarantirGuarda(*this, kGuardaBoleto);  // a receivable taken back meets its boleto
    // A finished order's postings go back with the status move, under the order's row lock; its receivables are
    // locked before they are read, so a settlement meanwhile is waited for and then seen.
    const bool achada = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> os = tx.QueryOne(kSqlBloquearOS, chave);
        if (!os) return false;
        if (ReadText(*os, "staos") == "X") Refuse("OS já está cancelada");
        // Its invoice out or in force would be left on a cancelled order with its receivables reversed.
        if (std::string recusa = OSRecusaDocumentoFiscal(tx, cod, codemp, "cancelar a OS", false); !recusa.empty())
            Refuse(recusa);
        if (ReadText(*os, "staos") == "F") {
            const TSqlParams estorno{{"cod", cod}, {"codemp", codemp}, {"coduser", CurrentUserID()}};
            if (ValueText(tx.ScalarJson(kSqlEstornar, estorno)) == "BAIXADO")
                Refuse("OS possui títulos a receber já baixados — estorne as baixas antes de cancelar");
            tx.Command(kSqlReabrirFormas, {{"cod", cod}});
        }
        tx.Command(kSqlCancelar, chave);
        AcompanharAgendaOS(*this, codemp, cod);
        return true;
    });
    if (!achada) return Fail(std::string(kOSNaoEncontrada));
    return Ok("OS cancelada", {{"cod", cod}});
}

TServerResponse TCommandOS::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadLenientId(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const int codemp = CurrentCompanyID();
    std::vector<std::string> arquivos;
    // The status check and the deletes under the order's row lock, so a finishing cannot slip in between.
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<ordered_json> os = tx.QueryOne(kSqlBloquearOS, {{"cod", cod}, {"codemp", codemp}});
        if (!os) return std::string(kOSNaoEncontrada);
        if (ReadText(*os, "staos") == "F") return std::string("OS finalizada não pode ser excluída");
        if (std::string recusa = OSRecusaDocumentoFiscal(tx, cod, codemp, "excluir a OS", false); !recusa.empty())
            return std::optional(std::move(recusa));
        if (tx.ScalarJson(kSqlExcluirTemFinanceiro, {{"cod", cod}}) == true)
            return std::string("OS com lançamentos financeiros não pode ser excluída (permanece cancelada)");
        tx.Command(kSqlExcluirServicos, {{"cod", cod}});
        tx.Command(kSqlExcluirItens, {{"cod", cod}});
        tx.Command(kSqlExcluirTimeline, {{"cod", cod}});
        arquivos.clear();  // a retried transaction lists them again
        for (const TSql& sql : {kSqlExcluirFotosOS, kSqlExcluirAssinaturasOS})
            for (const ordered_json& row : tx.Query(sql, {{"cod", cod}}))
                for (const char* coluna : {"caminho", "caminho_thumb", "caminho_original"})
                    if (std::string c = ReadText(row, coluna); !c.empty() && c != "-") arquivos.push_back(std::move(c));
        tx.Command(kSqlExcluir, {{"cod", cod}, {"codemp", codemp}});
        AcompanharAgendaOS(*this, codemp, cod);  // gone with the order
        return std::nullopt;
    });
    if (recusa) return Fail(*recusa);
    if (TStorageService* storage = Storage())
        for (const std::string& caminho : arquivos) {
            try {
                storage->Delete(CurrentTenant(), caminho);
            } catch (const std::exception& e) {  // a file left behind is logged; the order is gone
                Logger().Warning(fmt::format("os.excluir: arquivo não removido [{}]: {}", caminho, e.what()));
            }
        }
    return Ok("OS excluída com sucesso", {{"cod", cod}});
}

bool TCommandOS::SalvarLinhas(int idos, const ordered_json& linhas, bool pecas) {
    std::vector<TSqlParams> valores;  // every line is checked before anything is written
    std::vector<int> produtos;
    if (linhas.is_array())
        for (const ordered_json& item : linhas) {
            // A product as text or null would be stored as the free line 0 in place of the real lines.
            if (!item.at("codprod").is_number_integer()) Refuse("Valor inválido em \"codprod\"");
            produtos.push_back(ReadId(item, "codprod"));
            valores.push_back(Linha(idos, item, pecas));
        }
    return InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> os =
            tx.QueryOne(kSqlBloquearOS, {{"cod", idos}, {"codemp", CurrentCompanyID()}});
        if (!os) return false;
        if (ReadText(*os, "staos") == "F") Refuse(kOSFaturada);
        if (std::string recusa = OSRecusaDocumentoFiscal(tx, idos, CurrentCompanyID(), "alterar a OS", true);
            !recusa.empty())
            Refuse(recusa);
        // The products are held until the lines are in: a delete of one waits and counts them, or is seen gone.
        for (const int codprod : produtos) RequireReachable(TCompanyRef::Produto, codprod);
        tx.Command(pecas ? kSqlExcluirItens : kSqlExcluirServicos, {{"cod", idos}});
        for (const TSqlParams& v : valores) tx.Command(pecas ? kSqlInserirPeca : kSqlInserirServico, v);
        tx.Query(kSqlAtualizaTotal, {{"cod", idos}});
        return true;
    });
}

namespace {
// The order's new lines: missing or null clears them, an array replaces them; any other value is refused, never read
// as "no list" (that would clear every line).
const ordered_json* LinhasDaOS(const ordered_json& params, std::string_view key) {
    const auto it = params.is_object() ? params.find(key) : params.end();
    if (it != params.end() && !it->is_null() && !it->is_array())
        TCommandBase::Refuse(fmt::format("Valor inválido em \"{}\"", key));
    return ReadObjectLines(params, key, "codprod");
}
}  // namespace

TServerResponse TCommandOS::ProcessItensSalvar(const ordered_json& params) {
    const int idos = ReadLenientId(params, "idos");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    const ordered_json* it = LinhasDaOS(params, "itens");
    const ordered_json& linhas = it ? *it : kSemLinhas;
    if (!SalvarLinhas(idos, linhas, true)) return Fail(std::string(kOSNaoEncontrada));
    if (!linhas.is_array()) return Ok("Peças limpas");
    return Ok(fmt::format("{} peça(s) salva(s)", linhas.size()));
}

TServerResponse TCommandOS::ProcessServicosSalvar(const ordered_json& params) {
    const int idos = ReadLenientId(params, "idos");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    const ordered_json* it = LinhasDaOS(params, "servicos");
    const ordered_json& linhas = it ? *it : kSemLinhas;
    if (!SalvarLinhas(idos, linhas, false)) return Fail(std::string(kOSNaoEncontrada));
    if (!linhas.is_array()) return Ok("Serviços limpos");
    return Ok(fmt::format("{} serviço(s) salvo(s)", linhas.size()));
}

namespace {
constexpr TSql kSqlOSDaEmpresa{"os.empresa", R"sql(
SELECT cod FROM servico.os WHERE cod = :cod AND codemp = :codemp
)sql"};

constexpr TSql kSqlMarcarMensagem{"os.timeline.add.os", R"sql(
UPDATE servico.os SET idmsn = :idmsn WHERE cod = :idos AND codemp = :codemp
)sql"};

constexpr TSql kSqlTimelineAdd{"os.timeline.add", R"sql(
INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
VALUES (:idemp, :idos, :iduser, :idmsn, now(), :obs)
)sql"};
}  // namespace

TServerResponse TCommandOS::ProcessTimelineListar(const ordered_json& params) {
    const int idos = ReadLenientId(params, "idos");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    if (!QueryOne(kSqlOSDaEmpresa, {{"cod", idos}, {"codemp", CurrentCompanyID()}}))
        return Fail(std::string(kOSNaoEncontrada));
    ordered_json items = ExecuteQuery(kSqlTimelineListar, {{"idos", idos}});
    const int64_t total = TakeTotal(items);
    const size_t n = items.size();
    return Ok(fmt::format("{} evento(s)", n), {{"items", std::move(items)}, {"total", total}});
}

TServerResponse TCommandOS::ProcessTimelineAdd(const ordered_json& params) {
    const int idos = ReadLenientId(params, "idos");
    const int idmsn = ReadLenientId(params, "idmsn");
    if (idos < 1) return Fail(std::string(kIdosObrigatorio));
    if (idmsn < 1) return Fail("idmsn é obrigatório");
    // The order is the session company's: the row is filed under it, whatever is asked.
    ReadWritableCodEmp(*this, params);
    RequireReachable(TCompanyRef::TipoMensagem, idmsn);
    const bool feito = InTransaction([&](TTransaction& tx) {
        if (tx.Command(kSqlMarcarMensagem, {{"idmsn", idmsn}, {"idos", idos}, {"codemp", CurrentCompanyID()}}) == 0)
            return false;
        tx.Command(
            kSqlTimelineAdd,
            {{"idemp", CurrentCompanyID()},
             {"idos", idos},
             {"iduser", CurrentUserID()},
             {"idmsn", idmsn},
             {"obs", ReadText(params, "obs", kTextoLivre, "", true)}}
        );
        return true;
    });
    if (!feito) return Fail(std::string(kOSNaoEncontrada));
    return Ok("Evento registrado");
}

TServerResponse TCommandOS::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandOS.Execute: " + std::string(command));
    static constexpr TAction<TCommandOS> kActions[] = {
        {"os.listar", &TCommandOS::ProcessListar, "Erro ao listar OS: "},
        {"os.obter", &TCommandOS::ProcessObter, "Erro ao obter OS: "},
        {"os.novo", &TCommandOS::ProcessNovo, "Erro ao criar OS: "},
        {"os.alterar", &TCommandOS::ProcessAlterar, "Erro ao alterar OS: "},
        {"os.avancar", &TCommandOS::ProcessAvancar, "Erro ao avançar OS: "},
        {"os.concluir", &TCommandOS::ProcessConcluir, "Erro ao concluir OS: "},
        {"os.finalizar", &TCommandOS::ProcessFinalizar, "Erro ao finalizar OS: "},
        {"os.gerarnfe", &TCommandOS::ProcessGerarNFe, ""},  // answered with the exception's text alone
        {"os.cancelar", &TCommandOS::ProcessCancelar, "Erro ao cancelar OS: "},
        {"os.excluir", &TCommandOS::ProcessExcluir, "Erro ao excluir OS: "},
        {"os.itens.salvar", &TCommandOS::ProcessItensSalvar, "Erro ao salvar peças: "},
        {"os.servicos.salvar", &TCommandOS::ProcessServicosSalvar, "Erro ao salvar serviços: "},
        {"os.timeline.listar", &TCommandOS::ProcessTimelineListar, "Erro ao listar timeline: "},
        {"os.timeline.add", &TCommandOS::ProcessTimelineAdd, "Erro ao registrar evento: "},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em os: "});
}
