#include "commands/purchasing/uCommandEntradaCompra.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/master/uCommandProdutoFornecedores.hpp"
#include "commands/purchasing/uComprasRegras.hpp"
#include "commands/purchasing/uNFeEntradaXml.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "id é obrigatório";
constexpr std::string_view kEntradaNaoEncontrada = "Entrada não encontrada";
constexpr std::string_view kIdIdentradaObrigatorios = "id e identrada são obrigatórios";


#define VX_STATUS_LABEL                                                                                  \
    "CASE e.status WHEN 'R' THEN 'Rascunho' WHEN 'P' THEN 'Pendente produto' WHEN 'A' THEN 'Aguardando " \
    "confirmação' WHEN 'C' THEN 'Confirmado' WHEN 'X' THEN 'Cancelado' ELSE e.status END"

// Statuses in which a receipt's lines may still change.
#define VX_ENTRADA_ABERTA(e) e ".status IN ('R', 'P', 'A')"

constexpr TSql kSqlIniciar{"entrada.iniciar", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe, obs,
                             idcmp, codlocstq, dtacd)
VALUES (:idemp, :origem, :tipo, 'R', :idfrn, :nome_frn, :ndoc, COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE),
        CAST(:dtaemissao AS date), NULLIF(CAST(:chnfe AS text), ''), :obs, NULLIF(:idcmp, 0), NULLIF(:codlocstq, 0),
        now())
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessIniciar(const ordered_json& params) {
    std::string origem = ToUpperAscii(ReadText(params, "origem", "PEDIDO", true));
    std::string tipo = ToUpperAscii(ReadText(params, "tipo", "SEM_NF", true));
    const int idfrn = ReadInt(params, "idfrn");
    if (idfrn == 0) Refuse("idfrn é obrigatório");
    if (origem != "PEDIDO" && origem != "NFE" && origem != "MANUAL") origem = "PEDIDO";
    if (tipo != "SEM_NF" && tipo != "COM_NF") tipo = "SEM_NF";
    const std::optional<ordered_json> row = QueryOne(
        kSqlIniciar,
        {{"idemp", CurrentCompanyID()},
         {"origem", origem},
         {"tipo", tipo},
         {"idfrn", idfrn},
         {"nome_frn", ReadText(params, "nome_frn", {}, true)},
         {"ndoc", ReadText(params, "ndoc", {}, true)},
         {"dtaentrada", TextOrNull(ReadText(params, "dtaentrada", {}, true))},
         {"dtaemissao", TextOrNull(ReadText(params, "dtaemissao", {}, true))},
         {"chnfe", ReadText(params, "chnfe", {}, true)},
         {"obs", ReadText(params, "obs", {}, true)},
         {"idcmp", ReadInt(params, "idcmp")},
         {"codlocstq", ReadInt(params, "codlocstq")}}
    );
    if (!row) Refuse("Falha ao criar entrada");
    return Ok("Entrada criada (Rascunho)", {{"id", (*row)["id"]}});
}

namespace {
constexpr TSql kSqlCarregarEntrada{"entrada.carregar", R"sql(
SELECT e.id, e.idemp, e.origem, e.tipo, e.status, )sql" VX_STATUS_LABEL R"sql( AS status_label,
       COALESCE(e.idcmp, 0) AS idcmp, COALESCE(e.chnfe, '') AS chnfe, COALESCE(e.ndoc, '') AS ndoc, e.idfrn,
       e.nome_frn, COALESCE(e.codlocstq, 0) AS codlocstq, to_char(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada,
       to_char(e.dtaemissao, 'YYYY-MM-DD') AS dtaemissao, to_char(e.dtacd, 'YYYY-MM-DD') AS dtacd,
       to_char(e.dtaconfirmacao, 'YYYY-MM-DD HH24:MI') AS dtaconfirmacao, COALESCE(e.totvlrprod, 0) AS totvlrprod,
       COALESCE(e.totvlrfrete, 0) AS totvlrfrete, COALESCE(e.totvlrdsc, 0) AS totvlrdsc,
       COALESCE(e.totvlrnota, 0) AS totvlrnota, COALESCE(e.obs, '') AS obs
  FROM compras.entrada e
 WHERE e.id = :id AND e.idemp = :idemp
)sql"};
// A line's status reads "PENDING" exactly when the pending test holds, so lists and loaders count alike.
constexpr TSql kSqlCarregarItens{"entrada.carregar.itens", R"sql(
SELECT i.id, i.identrada, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, i.orig_cfop,
       COALESCE(i.cfop_entrada, '') AS cfop_entrada, COALESCE(i.orig_qtde, 0) AS orig_qtde,
       COALESCE(i.orig_vlrunit, 0) AS orig_vlrunit, COALESCE(i.codprd, 0) AS codprd,
       COALESCE(p.nome, '') AS nome_produto, COALESCE(p.stactrlsldo, TRUE) AS prd_ctrl_estoque,
       CASE WHEN )sql" VX_LINHA_PENDENTE("i", ":idemp") R"sql( THEN 'PENDING' ELSE i.resolver_status END
           AS resolver_status,
       COALESCE(i.resolver_matched_by, '') AS resolver_matched_by, COALESCE(i.qtde, 0) AS qtde,
       COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrfrete_r, 0) AS vlrfrete_r,
       COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.codund, 0) AS codund, COALESCE(i.fator_conv, 1) AS fator_conv,
       COALESCE(i.lotefab, '') AS lotefab
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
  LEFT JOIN LATERAL )sql" VX_PRODUTO_VISIVEL("i.codprd", ":idemp") R"sql( p ON TRUE
 WHERE i.identrada = :id
 ORDER BY i.id
)sql"};
}  // namespace

std::optional<ordered_json> TCommandEntradaCompra::CarregarEntrada(int id) {
    return QueryOne(kSqlCarregarEntrada, {{"id", id}, {"idemp", CurrentCompanyID()}});
}

ordered_json TCommandEntradaCompra::CarregarItens(int id) {
    return ExecuteQuery(kSqlCarregarItens, {{"id", id}, {"idemp", CurrentCompanyID()}});
}

TServerResponse TCommandEntradaCompra::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    std::optional<ordered_json> entrada = CarregarEntrada(id);
    if (!entrada) return Fail(std::string(kEntradaNaoEncontrada));
    ordered_json itens = CarregarItens(id);
    const auto pendentes = std::count_if(itens.begin(), itens.end(), [](const ordered_json& i) {
        return i["resolver_status"] == "PENDING";
    });
    (*entrada)["itens"] = std::move(itens);
    (*entrada)["qtd_pendentes"] = pendentes;
    return Ok("Entrada carregada", {{"entrada", std::move(*entrada)}});
}

namespace {
#define VX_FILTRO_ENTRADAS                                                                                        \
    " WHERE e.idemp = :idemp"                                                                                     \
    "   AND CASE WHEN CAST(:status AS text) = '' THEN e.status <> 'X'"                                            \
    "            WHEN upper(CAST(:status AS text)) = 'TODOS' THEN TRUE ELSE e.status = CAST(:status AS text) END" \
    "   AND (CAST(:padrao AS text) = '' OR CAST(e.id AS text) LIKE CAST(:padrao AS text)"                         \
    "        OR lower(COALESCE(e.nome_frn, '')) LIKE CAST(:padrao AS text)"                                       \
    "        OR lower(COALESCE(e.ndoc, '')) LIKE CAST(:padrao AS text)"                                           \
    "        OR lower(COALESCE(e.chnfe, '')) LIKE CAST(:padrao AS text))"                                         \
    "   AND (CAST(:origem AS text) IN ('', 'TODAS') OR e.origem = CAST(:origem AS text))"                         \
    "   AND (CAST(:tipo AS text) IN ('', 'TODOS') OR e.tipo = CAST(:tipo AS text))"                               \
    "   AND (CAST(:data_ini AS date) IS NULL OR e.dtaentrada >= CAST(:data_ini AS date))"                         \
    "   AND (CAST(:data_fim AS date) IS NULL OR e.dtaentrada <= CAST(:data_fim AS date))"

constexpr TSql kSqlListarTotal{"entrada.listar.total", "SELECT count(*) FROM compras.entrada e" VX_FILTRO_ENTRADAS};
constexpr TSql kSqlListar{"entrada.listar", R"sql(
SELECT e.id, e.origem, e.tipo, e.status, )sql" VX_STATUS_LABEL R"sql( AS status_label, e.idfrn, e.nome_frn, e.ndoc,
       to_char(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada, COALESCE(e.totvlrnota, 0) AS totvlrnota,
       to_char(e.dtacd, 'YYYY-MM-DD') AS dtacd,
       (SELECT count(*) FROM compras.entrada_itens i WHERE i.identrada = e.id) AS qtd_itens,
       (SELECT count(*) FROM compras.entrada_itens i
         WHERE i.identrada = e.id AND )sql" VX_LINHA_PENDENTE("i", "e.idemp") R"sql() AS qtd_pendentes
  FROM compras.entrada e)sql" VX_FILTRO_ENTRADAS R"sql(
 ORDER BY e.dtacd DESC, e.id DESC
 LIMIT :limit OFFSET :offset
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessListar(const ordered_json& params) {
    const std::string busca = ToLowerAscii(ReadText(params, "busca", {}, true));
    TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"status", ReadText(params, "status", {}, true)},
        {"padrao", busca.empty() ? std::string() : "%" + busca + "%"},
        {"origem", ToUpperAscii(ReadText(params, "origem", {}, true))},
        {"tipo", ToUpperAscii(ReadText(params, "tipo", {}, true))},
        {"data_ini", TextOrNull(ReadText(params, "data_ini", {}, true))},
        {"data_fim", TextOrNull(ReadText(params, "data_fim", {}, true))},
    };
    const int64_t total = ExecuteScalar(kSqlListarTotal, args).get<int64_t>();
    args.push_back({"limit", ReadLimit(params, "limit", 20, 200)});
    args.push_back({"offset", std::max<int64_t>(0, ReadInt64(params, "offset", 0))});
    ordered_json rows = ExecuteQuery(kSqlListar, args);
    return Ok("Entradas carregadas", {{"entradas", std::move(rows)}, {"total", total}});
}

// ---- Import of a supplier's NF-e from the incoming inbox ----

namespace {
// The entry CFOP of the supplier's exit CFOP: 5/6/7 become 1/2/3; anything else is kept.
std::string CfopEntrada(const std::string& cfop) {
    std::string entrada = cfop;
    if (cfop.size() == 4 && cfop[0] >= '5' && cfop[0] <= '7') entrada[0] = static_cast<char>(cfop[0] - 4);
    return entrada;
}

bool CfopConserto(std::string_view cfop) {
    return cfop == "5915" || cfop == "6915";
}

// The id as a JSON string holding an integer; a JSON number is not read.
int IdDocDoTexto(const std::string& text) {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

constexpr TSql kSqlNfeDocPorChave{"entrada.importar_nfe.documento_chave", R"sql(
SELECT id, xml_descompactado FROM nfe.distribuicao_documentos
 WHERE idemp = :idemp AND chave = :chave ORDER BY id LIMIT 1
)sql"};
constexpr TSql kSqlNfeDocPorId{"entrada.importar_nfe.documento_id", R"sql(
SELECT id, xml_descompactado FROM nfe.distribuicao_documentos WHERE idemp = :idemp AND id = :id
)sql"};
// The company's receipt of the key that already has lines, whatever its status.
constexpr TSql kSqlNfeEntradaComItens{"entrada.importar_nfe.existente", R"sql(
SELECT e.id FROM compras.entrada e
 WHERE e.idemp = :idemp AND e.chnfe = :chave
   AND EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id)
 ORDER BY e.id LIMIT 1
)sql"};
// Open receipts of the key without lines give way to the new import, with their instalments.
constexpr TSql kSqlNfeApagarVazias{"entrada.importar_nfe.apagar_vazias", R"sql(
WITH vazias AS (
    DELETE FROM compras.entrada e
     WHERE e.idemp = :idemp AND e.chnfe = :chave AND e.status IN ('R', 'P', 'A')
       AND NOT EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id)
    RETURNING e.id
)
DELETE FROM compras.entrada_faturas f USING vazias v WHERE f.identrada = v.id
)sql"};
constexpr TSql kSqlNfeFornecedor{"entrada.importar_nfe.fornecedor", R"sql(
SELECT cod FROM geral.frndor
 WHERE codemp = :idemp AND regexp_replace(COALESCE(cgc, ''), '[^0-9]', '', 'g') = :cnpj
 ORDER BY cod LIMIT 1
)sql"};
constexpr TSql kSqlNfeFornecedorCriar{"entrada.importar_nfe.fornecedor_criar", R"sql(
INSERT INTO geral.frndor (codemp, nome, cgc, dtacad) VALUES (:idemp, :nome, :cgc, CURRENT_DATE) RETURNING cod
)sql"};
constexpr TSql kSqlNfeCabecalho{"entrada.importar_nfe.cabecalho", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe,
                             totvlrfrete, totvlrdsc, totvlrnota, obs, dtacd)
VALUES (:idemp, 'NFE', 'COM_NF', 'R', :idfrn, :nome_frn, :ndoc, CURRENT_DATE, CAST(:dtaemissao AS date),
        NULLIF(CAST(:chnfe AS text), ''), :frete, :desconto, :total, 'Importado de NF-e via DFe', now())
RETURNING id
)sql"};
constexpr TSql kSqlNfeItem{"entrada.importar_nfe.item", R"sql(
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_cfop,
                                   cfop_entrada, orig_qtde, orig_vlrunit, codprd, resolver_status,
                                   resolver_matched_by, qtde, vlrunit, vlrtot)
VALUES (:identrada, :codigo, :descricao, :gtin, :ncm, :unidade, :cfop, :cfop_entrada, CAST(:qtde AS numeric),
        CAST(:vlrunit AS numeric), NULLIF(:codprd, 0), :status, NULLIF(CAST(:matched_by AS text), ''),
        CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric))
)sql"};
constexpr TSql kSqlNfeFechar{"entrada.importar_nfe.fechar", R"sql(
UPDATE compras.entrada
   SET totvlrprod = COALESCE((SELECT sum(i.vlrtot) FROM compras.entrada_itens i WHERE i.identrada = :id), 0),
       status = :status
 WHERE id = :id
)sql"};
constexpr TSql kSqlNfeFatura{"entrada.importar_nfe.fatura", R"sql(
INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag)
VALUES (:identrada, :idemp, :ndup,
        COALESCE(CAST(:dtavnc AS date), CASE WHEN CAST(:hoje AS boolean) THEN CURRENT_DATE END), :vlr, :tipo, :tpag)
)sql"};

// One product line of the NF-e with its resolver outcome.
struct TLinhaNfe {
    ordered_json Orig;
    std::string Cfop;
    double Qtde = 0;
    double VlrUnit = 0;
    std::string Status = "PENDING";
    std::string MatchedBy;
    int CodPrd = 0;
};

std::vector<TLinhaNfe> LinhasDaNota(const TNFeXmlDocumento& nota) {
    std::vector<TLinhaNfe> linhas;
    for (const TNFeXmlItem& item : nota.Itens) {
        TLinhaNfe l;
        l.Orig = {
            {"orig_codigo", item.CProd},
            {"orig_gtin", item.CEan == "SEM GTIN" || item.CEan == "0" ? std::string() : item.CEan},
            {"orig_desc", item.XProd},
            {"orig_ncm", item.Ncm},
            {"orig_unidade", item.UCom},
        };
        l.Cfop = item.Cfop;
        l.Qtde = item.QCom;
        l.VlrUnit = item.VUnCom;
        linhas.push_back(std::move(l));
    }
    return linhas;
}

// The issuer's supplier of the company, created when there is none.
int FornecedorDaNota(TCommandBase& cmd, int idemp, const TNFeXmlDocumento& nota) {
    int idfrn = 0;
    if (!nota.Cnpj.empty())
        if (const auto row = cmd.QueryOne(kSqlNfeFornecedor, {{"idemp", idemp}, {"cnpj", nota.Cnpj}}))
            idfrn = TCommandBase::ReadInt(*row, "cod");
    if (idfrn == 0) {
        const std::string nome = nota.XNome.empty() ? "Fornecedor CNPJ " + nota.Cnpj : nota.XNome;
        if (const auto row =
                cmd.QueryOne(kSqlNfeFornecedorCriar, {{"idemp", idemp}, {"nome", nome}, {"cgc", nota.Cnpj}}))
            idfrn = TCommandBase::ReadInt(*row, "cod");
    }
    if (idfrn == 0) TCommandBase::Refuse("Falha ao localizar/criar fornecedor");
    return idfrn;
}

int GravarCabecalhoNfe(TTransaction& tx, int idemp, int idfrn, const std::string& chave, const TNFeXmlDocumento& nota) {
    const std::string dtaEmissao = nota.DhEmi.size() < 10 ? std::string() : nota.DhEmi.substr(0, 10);
    const auto cab = tx.QueryOne(
        kSqlNfeCabecalho,
        {{"idemp", idemp},
         {"idfrn", idfrn},
         {"nome_frn", nota.XNome},
         {"ndoc", nota.NNF},
         {"dtaemissao", TCommandBase::TextOrNull(dtaEmissao)},
         {"chnfe", chave},
         {"frete", nota.VFrete},
         {"desconto", nota.VDesc},
         {"total", nota.VNF}}
    );
    const int id = cab ? TCommandBase::ReadInt(*cab, "id") : 0;
    if (id == 0) TCommandBase::Refuse("Falha ao criar Entrada de Compra");
    return id;
}

// The lines and the receipt's status: "A" when every line is placed or all are goods sent in for repair. The number
// of lines placed.
int GravarLinhasNfe(TTransaction& tx, int identrada, const std::vector<TLinhaNfe>& linhas) {
    int resolvidos = 0;
    bool conserto = !linhas.empty();
    for (const TLinhaNfe& l : linhas) {
        if (!CfopConserto(l.Cfop)) conserto = false;
        tx.Command(
            kSqlNfeItem,
            {{"identrada", identrada},
             {"codigo", TCommandBase::ReadText(l.Orig, "orig_codigo")},
             {"descricao", TCommandBase::ReadText(l.Orig, "orig_desc")},
             {"gtin", TCommandBase::ReadText(l.Orig, "orig_gtin")},
             {"ncm", TCommandBase::ReadText(l.Orig, "orig_ncm")},
             {"unidade", TCommandBase::ReadText(l.Orig, "orig_unidade")},
             {"cfop", l.Cfop},
             {"cfop_entrada", CfopEntrada(l.Cfop)},
             {"qtde", l.Qtde},
             {"vlrunit", l.VlrUnit},
             {"codprd", l.CodPrd},
             {"status", l.Status},
             {"matched_by", l.MatchedBy}}
        );
        if (l.Status == "MATCH_EXACT") ++resolvidos;
    }
    const bool pendente = resolvidos < static_cast<int>(linhas.size());
    tx.Command(kSqlNfeFechar, {{"id", identrada}, {"status", conserto || !pendente ? "A" : "P"}});
    return resolvidos;
}

// The document's instalments; without any, one cash payment of what it says was paid.
void GravarFaturasNfe(TTransaction& tx, int idemp, int identrada, const TNFeXmlDocumento& nota) {
    for (const TNFeXmlDuplicata& dup : nota.Duplicatas)
        tx.Command(
            kSqlNfeFatura,
            {{"identrada", identrada},
             {"idemp", idemp},
             {"ndup", dup.NDup},
             {"dtavnc", TCommandBase::TextOrNull(dup.DVenc)},
             {"hoje", false},
             {"vlr", dup.VDup},
             {"tipo", "prazo"},
             {"tpag", ""}}
        );
    // "90" is "no payment": nothing to pay.
    if (!nota.Duplicatas.empty() || nota.VPag <= 0 || nota.TPag == "90") return;
    tx.Command(
        kSqlNfeFatura,
        {{"identrada", identrada},
         {"idemp", idemp},
         {"ndup", ""},
         {"dtavnc", TSqlValue()},
         {"hoje", true},
         {"vlr", nota.VPag},
         {"tipo", "vista"},
         {"tpag", nota.TPag}}
    );
}

struct TImportacaoNfe {
    int Id = 0;
    bool JaExistia = false;
    int Resolvidos = 0;
};

// The receipt of the key, unless one with lines exists already (open lineless ones give way).
TImportacaoNfe GravarImportacao(
    TTransaction& tx,
    int idemp,
    int idfrn,
    const std::string& chave,
    const TNFeXmlDocumento& nota,
    const std::vector<TLinhaNfe>& linhas
) {
    TImportacaoNfe r;
    if (!chave.empty()) {
        if (const auto row = tx.QueryOne(kSqlNfeEntradaComItens, {{"idemp", idemp}, {"chave", chave}})) {
            r.Id = TCommandBase::ReadInt(*row, "id");
            r.JaExistia = true;
            return r;
        }
        tx.Command(kSqlNfeApagarVazias, {{"idemp", idemp}, {"chave", chave}});
    }
    r.Id = GravarCabecalhoNfe(tx, idemp, idfrn, chave, nota);
    r.Resolvidos = GravarLinhasNfe(tx, r.Id, linhas);
    GravarFaturasNfe(tx, idemp, r.Id, nota);
    return r;
}

TServerResponse JaVinculada(int id) {
    return TCommandBase::Ok("Esta NF-e já possui uma entrada vinculada.", {{"entrada_id", id}, {"ja_existia", true}});
}

TServerResponse RespostaImportacao(const TImportacaoNfe& res, int total) {
    if (res.JaExistia) return JaVinculada(res.Id);
    const int pendentes = total - res.Resolvidos;
    return TCommandBase::Ok(
        pendentes == 0 ? fmt::format("Entrada criada — todos os {} produtos identificados", total)
                       : fmt::format(
                             "Entrada criada — {}/{} produtos identificados, {} pendentes de resolução",
                             res.Resolvidos,
                             total,
                             pendentes
                         ),
        {{"entrada_id", res.Id},
         {"itens_total", total},
         {"itens_resolvidos", res.Resolvidos},
         {"itens_pendentes", pendentes},
         {"ja_existia", false}}
    );
}
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessImportarNfe(const ordered_json& params) {
    std::string chave = ReadText(params, "chave", {}, true);
    const std::string idDocTexto = ReadText(params, "id_doc", {}, true);
    if (chave.empty() && idDocTexto.empty()) Refuse("Informe \"chave\" (44 dígitos) ou \"id_doc\"");
    const int idemp = CurrentCompanyID();
    const std::optional<ordered_json> doc =
        !chave.empty() ? QueryOne(kSqlNfeDocPorChave, {{"idemp", idemp}, {"chave", chave}})
                       : QueryOne(kSqlNfeDocPorId, {{"idemp", idemp}, {"id", IdDocDoTexto(idDocTexto)}});
    if (!doc) Refuse("NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML).");
    const std::string xml = ReadText(*doc, "xml_descompactado");
    if (TrimCopy(xml).empty()) Refuse("XML não disponível. Sincronize a NF-e completa antes de importar.");
    if (chave.empty()) chave = FiscalExtrairChaveDoXML(xml);
    if (!chave.empty())
        if (const auto row = QueryOne(kSqlNfeEntradaComItens, {{"idemp", idemp}, {"chave", chave}}))
            return JaVinculada(ReadInt(*row, "id"));

    // The document is read whole first; the supplier comes next, then the receipt, its lines and instalments
    // stand or fall together.
    const TNFeXmlDocumento nota = LerNFeXml(xml, true);
    const int idfrn = FornecedorDaNota(*this, idemp, nota);
    std::vector<TLinhaNfe> linhas = LinhasDaNota(nota);
    // The resolver answers on its own connection, before the receipt's transaction starts.
    for (TLinhaNfe& l : linhas) {
        const auto rs = RodaResolverItem(l.Orig, idfrn);
        l.Status = rs.Status;
        l.MatchedBy = rs.MatchedBy;
        l.CodPrd = rs.CodPrd;
    }
    const TImportacaoNfe res = InTransaction(TAdvisoryKey{"compras.entrada.chnfe", idemp}, [&](TTransaction& tx) {
        return GravarImportacao(tx, idemp, idfrn, chave, nota, linhas);
    });
    return RespostaImportacao(res, static_cast<int>(linhas.size()));
}

TCommandEntradaCompra::TResolucao TCommandEntradaCompra::RodaResolverItem(const ordered_json& linha, int idfrn) {
    TResolucao r;
    ordered_json pedido = {{"codfrn", idfrn}};
    const auto texto = [&](std::string_view chave, std::string_view destino, bool minusculas) {
        const std::string v = ReadText(linha, chave, {}, true);
        if (!v.empty()) pedido[std::string(destino)] = minusculas ? ToLowerAscii(v) : v;
    };
    texto("orig_codigo", "cod_frn", false);
    texto("orig_gtin", "gtin", false);
    texto("orig_ncm", "ncm", false);
    texto("orig_desc", "desc_frn", true);
    texto("orig_unidade", "und_frn", true);
    try {
        const std::optional<TItemResolvido> achado =
            TCommandProdutoFornecedores::ResolverExato(SessionManager(), DatabaseManager(), CurrentToken(), pedido);
        if (achado && achado->CodPrd > 0) r = {"MATCH_EXACT", achado->MatchedBy, achado->CodPrd};
    } catch (const std::exception& e) {
        // The line is kept as pending: matching can be done by hand.
        Logger().Warningf("Resolver do item falhou (fornecedor {}): {}", idfrn, e.what());
    }
    return r;
}

namespace {
// First form: "P" with a pending line, else "A". After a removal a receipt left without lines is "R".
constexpr TSql kSqlRegraStatus{"entrada.regra_status", R"sql(
UPDATE compras.entrada e
   SET status = CASE
         WHEN CAST(:apos_remocao AS boolean)
              AND NOT EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id) THEN 'R'
         WHEN EXISTS (SELECT 1 FROM compras.entrada_itens i
                       WHERE i.identrada = e.id AND )sql" VX_LINHA_PENDENTE("i", "e.idemp") R"sql() THEN 'P'
         ELSE 'A' END
 WHERE e.id = :identrada AND e.idemp = :idemp AND )sql" VX_ENTRADA_ABERTA("e") R"sql(
)sql"};
}  // namespace

void TCommandEntradaCompra::AplicarRegraStatus(int identrada, bool aposRemocao) {
    ExecuteCommand(
        kSqlRegraStatus, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}, {"apos_remocao", aposRemocao}}
    );
}

namespace {
constexpr TSql kSqlFornecedorDaEntrada{"entrada.adicionar_item.entrada", R"sql(
SELECT COALESCE(e.idfrn, 0) AS idfrn FROM compras.entrada e WHERE e.id = :identrada AND e.idemp = :idemp
)sql"};
constexpr TSql kSqlAdicionarItem{"entrada.adicionar_item", R"sql(
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_qtde,
                                   orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)
VALUES (:identrada, :orig_codigo, :orig_desc, :orig_gtin, :orig_ncm, :orig_unidade, :qtde, :vlrunit,
        NULLIF(:codprd, 0), :resolver_status, NULLIF(CAST(:matched_by AS text), ''), :qtde, :vlrunit,
        CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric))
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessAdicionarItem(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse("identrada é obrigatório");
    const std::optional<ordered_json> entrada =
        QueryOne(kSqlFornecedorDaEntrada, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
    if (!entrada) Refuse(kEntradaNaoEncontrada);
    const int idfrn = (*entrada)["idfrn"].get<int>();
    const TResolucao r = idfrn >= 1 ? RodaResolverItem(params, idfrn) : TResolucao{};
    const int id = InTransaction([&](TTransaction& tx) {
        const int novo = tx.Scalar<int>(
            kSqlAdicionarItem,
            {{"identrada", identrada},
             {"orig_codigo", ReadText(params, "orig_codigo", {}, true)},
             {"orig_desc", ReadText(params, "orig_desc", {}, true)},
             {"orig_gtin", ReadText(params, "orig_gtin", {}, true)},
             {"orig_ncm", ReadText(params, "orig_ncm", {}, true)},
             {"orig_unidade", ReadText(params, "orig_unidade", {}, true)},
             {"qtde", ReadDecimal(params, "orig_qtde")},
             {"vlrunit", ReadDecimal(params, "orig_vlrunit")},
             {"codprd", r.CodPrd},
             {"resolver_status", r.Status},
             {"matched_by", r.MatchedBy}}
        );
        AplicarRegraStatus(identrada, false);
        return novo;
    });
    ordered_json data = {{"id", id}, {"resolver_status", r.Status}, {"resolver_matched_by", r.MatchedBy}};
    if (r.CodPrd > 0) data["codprd"] = r.CodPrd;
    return Ok("Item adicionado — resolver: " + r.Status, std::move(data));
}

namespace {
constexpr TSql kSqlRemoverItem{"entrada.remover_item", R"sql(
DELETE FROM compras.entrada_itens i
 USING compras.entrada e
 WHERE i.id = :id AND i.identrada = :identrada AND e.id = i.identrada AND e.idemp = :idemp
   AND )sql" VX_ENTRADA_ABERTA("e") R"sql(
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessRemoverItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const int identrada = ReadInt(params, "identrada");
    if (id < 1 || identrada < 1) return Fail(std::string(kIdIdentradaObrigatorios));
    const int afetados = InTransaction([&](TTransaction& tx) {
        const int n =
            tx.Command(kSqlRemoverItem, {{"id", id}, {"identrada", identrada}, {"idemp", CurrentCompanyID()}});
        AplicarRegraStatus(identrada, true);
        return n;
    });
    return Ok("Item removido", {{"afetados", afetados}});
}

namespace {
constexpr TSql kSqlAlterarCfop{"entrada.alterar_cfop_item", R"sql(
UPDATE compras.entrada_itens i
   SET cfop_entrada = :cfop
  FROM compras.entrada e
 WHERE i.id = :id AND i.identrada = :identrada AND e.id = i.identrada AND e.idemp = :idemp
   AND )sql" VX_ENTRADA_ABERTA("e") R"sql(
)sql"};

// Four characters reading as a non-zero integer.
bool CfopComQuatroDigitos(std::string_view cfop) {
    if (cfop.size() != 4) return false;
    int valor = 0;
    const auto [fim, erro] = std::from_chars(cfop.data(), cfop.data() + cfop.size(), valor);
    return erro == std::errc() && fim == cfop.data() + cfop.size() && valor != 0;
}
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessAlterarCfopItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const int identrada = ReadInt(params, "identrada");
    if (id < 1 || identrada < 1) Refuse(kIdIdentradaObrigatorios);
    const std::string cfop = ReadText(params, "cfop", {}, true);
    if (!CfopComQuatroDigitos(cfop)) Refuse("Informe um CFOP válido com 4 dígitos");
    if (cfop[0] != '1' && cfop[0] != '2' && cfop[0] != '3') Refuse("CFOP de entrada deve iniciar com 1, 2 ou 3");
    const int n = ExecuteCommand(
        kSqlAlterarCfop, {{"cfop", cfop}, {"id", id}, {"identrada", identrada}, {"idemp", CurrentCompanyID()}}
    );
    if (n == 0) Refuse("Item não encontrado ou entrada já confirmada/cancelada");
    return Ok("CFOP alterado para " + cfop);
}

namespace {
constexpr TSql kSqlProdutoDaEmpresa{"entrada.resolver_item.produto", R"sql(
SELECT 1 FROM estoque.prdto p WHERE p.cod = :codprd AND (p.codemp = :idemp OR p.multemp = 'T') LIMIT 1
)sql"};
// Another company's product, sought only among the companies the session may enter.
constexpr TSql kSqlProdutoOutraEmpresa{"entrada.resolver_item.outra_empresa", R"sql(
SELECT p.codemp, p.nome, COALESCE(NULLIF(em.fantazia, ''), NULLIF(em.nome, ''), '') AS empresa
  FROM estoque.prdto p
  LEFT JOIN public.empresa em ON em.cod = p.codemp
 WHERE p.cod = :codprd AND p.codemp = ANY(CAST(:empresas AS int[]))
 LIMIT 2
)sql"};
constexpr TSql kSqlCompartilharProduto{"entrada.resolver_item.multemp", R"sql(
UPDATE estoque.prdto SET multemp = 'T' WHERE cod = :codprd AND codemp = :codemp
)sql"};
// Matches the line of an open receipt of the company and learns the supplier's code for next time.
constexpr TSql kSqlConfirmarItem{"entrada.resolver_item", R"sql(
WITH alvo AS (
    UPDATE compras.entrada_itens i
       SET codprd = :codprd, resolver_status = 'MATCH_CONFIRMED', resolver_matched_by = 'USUARIO'
      FROM compras.entrada e
     WHERE i.id = :id AND e.id = i.identrada AND e.idemp = :idemp AND )sql" VX_ENTRADA_ABERTA("e") R"sql(
       AND (:identrada < 1 OR e.id = :identrada)
    RETURNING i.orig_codigo, i.orig_desc, e.idfrn
), vinculo AS (
    INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)
    SELECT CAST(:idemp AS integer), CAST(:codprd AS integer), a.idfrn, a.orig_codigo, COALESCE(a.orig_desc, ''), 1, TRUE, now()
      FROM alvo a
     WHERE COALESCE(a.orig_codigo, '') <> '' AND COALESCE(a.idfrn, 0) > 0
    ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = now()
)
SELECT count(*) FROM alvo
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessResolverItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) Refuse(kIdObrigatorio);
    const int codprd = ReadInt(params, "codprd");
    if (codprd == 0) Refuse("codprd é obrigatório");
    const int identrada = ReadInt(params, "identrada");
    const int idemp = CurrentCompanyID();
    int donaCompartilhada = 0;  // owner company of a product to share, once the user confirmed it
    std::string nomeProduto;
    if (!QueryOne(kSqlProdutoDaEmpresa, {{"codprd", codprd}, {"idemp", idemp}})) {
        const ordered_json rows =
            ExecuteQuery(kSqlProdutoOutraEmpresa, {{"codprd", codprd}, {"empresas", ReachableCompaniesParam()}});
        if (rows.size() != 1) Refuse("Produto não encontrado ou ambíguo entre empresas.");
        nomeProduto = rows[0]["nome"].get<std::string>();
        const std::string empresa = rows[0]["empresa"].get<std::string>();
        if (!ReadBool(params, "habilitar_multemp")) {
            return TServerResponse(
                rsError,
                fmt::format(
                    "Produto \"{}\" pertence à empresa \"{}\" e não está habilitado para múltiplas empresas.",
                    nomeProduto,
                    empresa
                ),
                {{"requer_confirmacao_multemp", true}, {"produto_nome", nomeProduto}, {"produto_empresa", empresa}}
            );
        }
        donaCompartilhada = rows[0]["codemp"].get<int>();
    }
    // Sharing the product and matching the line stand or fall together.
    InTransaction([&](TTransaction& tx) {
        if (donaCompartilhada > 0)
            tx.Command(kSqlCompartilharProduto, {{"codprd", codprd}, {"codemp", donaCompartilhada}});
        const int64_t n = tx.Scalar<int64_t>(
            kSqlConfirmarItem, {{"codprd", codprd}, {"id", id}, {"idemp", idemp}, {"identrada", identrada}}
        );
        if (n == 0) Refuse("Item indisponivel nesta empresa ou entrada ja finalizada.");
    });
    if (donaCompartilhada > 0)
        Logger().Infof(
            "Multiempresa habilitada para produto {} ({}, empresa dona {}) por confirmação do usuário na empresa {}",
            codprd,
            nomeProduto,
            donaCompartilhada,
            idemp
        );
    if (identrada >= 1) AplicarRegraStatus(identrada, false);
    return Ok("Item identificado — vínculo gravado");
}

namespace {
constexpr TSql kSqlLinhasPendentes{"entrada.resolver_todos.linhas", R"sql(
SELECT i.id, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, COALESCE(e.idfrn, 0) AS idfrn,
       )sql" VX_ENTRADA_ABERTA("e") R"sql( AS aberta
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
 WHERE i.identrada = :id AND i.resolver_status = 'PENDING'
 ORDER BY i.id
)sql"};
constexpr TSql kSqlGravarResolucao{"entrada.resolver_todos.gravar", R"sql(
UPDATE compras.entrada_itens
   SET codprd = :codprd, resolver_status = 'MATCH_EXACT', resolver_matched_by = NULLIF(CAST(:matched_by AS text), '')
 WHERE id = :id AND resolver_status = 'PENDING'
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessResolverTodos(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const ordered_json linhas = ExecuteQuery(kSqlLinhasPendentes, {{"id", id}, {"idemp", CurrentCompanyID()}});
    int resolvidos = 0;
    int pendentes = 0;
    for (const ordered_json& linha : linhas) {
        const int idfrn = linha["idfrn"].get<int>();
        // Lines of a confirmed or cancelled receipt are no longer matched.
        const TResolucao r = (linha["aberta"] == true && idfrn >= 1) ? RodaResolverItem(linha, idfrn) : TResolucao{};
        const bool gravado =
            r.Status == "MATCH_EXACT" &&
            ExecuteCommand(
                kSqlGravarResolucao, {{"codprd", r.CodPrd}, {"matched_by", r.MatchedBy}, {"id", linha["id"].get<int>()}}
            ) > 0;
        ++(gravado ? resolvidos : pendentes);
    }
    AplicarRegraStatus(id, false);
    return Ok(
        fmt::format("{} resolvido(s), {} pendente(s)", resolvidos, pendentes),
        {{"resolvidos", resolvidos}, {"pendentes", pendentes}}
    );
}

namespace {
constexpr TSql kSqlCancelar{"entrada.cancelar", R"sql(
UPDATE compras.entrada e SET status = 'X'
 WHERE e.id = :id AND e.idemp = :idemp AND )sql" VX_ENTRADA_ABERTA("e") R"sql(
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessCancelar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const int afetados = ExecuteCommand(kSqlCancelar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    return Ok("Entrada cancelada", {{"afetados", afetados}});
}

namespace {
constexpr TSql kSqlDivergenciasLimpar{"entrada.divergencias.limpar", R"sql(
DELETE FROM compras.divergencia_recebimento
 WHERE idemp = :idemp AND identrada = :identrada AND status = 'PENDENTE'
)sql"};
// One row per receipt line: with two order lines of one product the first one stands for it.
constexpr TSql kSqlDivergenciasQuantidade{"entrada.divergencias.quantidade", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd, tipo,
                                             esperado, recebido, diferenca)
SELECT DISTINCT ON (ei.id) CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ci.id, ei.id, ei.codprd, 'QUANTIDADE', COALESCE(ci.qtde, 0),
       r.recebido, r.recebido - COALESCE(ci.qtde, 0)
  FROM compras.entrada_itens ei
  JOIN compras.cmpitens ci ON ci.idcmp = :idcmp AND ci.idprod = ei.codprd
 CROSS JOIN LATERAL (SELECT )sql" VX_QTDE_RECEBIDA(":idcmp", "ci.idprod", ":idemp") R"sql( AS recebido) r
 WHERE ei.identrada = :identrada AND abs(r.recebido - COALESCE(ci.qtde, 0)) > 0.001
 ORDER BY ei.id, ci.id
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET esperado = EXCLUDED.esperado, recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
constexpr TSql kSqlDivergenciasDocumento{"entrada.divergencias.documento", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, tipo, observacao)
SELECT CAST(:idemp AS integer), CAST(:idcmp AS integer), e.id, 0, 'DOCUMENTO', 'Entrada com NF-e sem chave informada'
  FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp AND e.tipo = 'COM_NF' AND COALESCE(e.chnfe, '') = ''
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET observacao = EXCLUDED.observacao, criado_em = now()
)sql"};
constexpr TSql kSqlDivergenciasPreco{"entrada.divergencias.preco", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd, tipo,
                                             esperado, recebido, diferenca)
SELECT DISTINCT ON (ei.id) CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ci.id, ei.id, ei.codprd, 'PRECO', COALESCE(ci.vlrunit, 0),
       COALESCE(ei.vlrunit, 0), COALESCE(ei.vlrunit, 0) - COALESCE(ci.vlrunit, 0)
  FROM compras.entrada_itens ei
  JOIN compras.cmpitens ci ON ci.idcmp = :idcmp AND ci.idprod = ei.codprd
 WHERE ei.identrada = :identrada AND abs(COALESCE(ei.vlrunit, 0) - COALESCE(ci.vlrunit, 0)) > 0.005
 ORDER BY ei.id, ci.id
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET esperado = EXCLUDED.esperado, recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
constexpr TSql kSqlDivergenciasProduto{"entrada.divergencias.produto", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, codprd, tipo, esperado,
                                             recebido, diferenca, observacao)
SELECT CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ei.id, ei.codprd, 'PRODUTO', 0, COALESCE(ei.qtde, 0), COALESCE(ei.qtde, 0),
       'Produto não consta no pedido'
  FROM compras.entrada_itens ei
 WHERE ei.identrada = :identrada
   AND NOT EXISTS (SELECT 1 FROM compras.cmpitens ci WHERE ci.idcmp = :idcmp AND ci.idprod = ei.codprd)
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
}  // namespace

void TCommandEntradaCompra::GerarDivergencias(int identrada, int idcmp) {
    if (idcmp < 1) return;
    const TSqlParams args{{"idemp", CurrentCompanyID()}, {"identrada", identrada}, {"idcmp", idcmp}};
    try {
        // A savepoint when the caller is inside a transaction: a failure here leaves the caller's work usable.
        InTransaction([&](TTransaction& tx) {
            tx.Command(kSqlDivergenciasLimpar, {{"idemp", CurrentCompanyID()}, {"identrada", identrada}});
            tx.Command(kSqlDivergenciasQuantidade, args);
            tx.Command(kSqlDivergenciasDocumento, args);
            tx.Command(kSqlDivergenciasPreco, args);
            tx.Command(kSqlDivergenciasProduto, args);
        });
    } catch (const std::exception& e) {
        Logger().Warningf("Divergências da entrada #{} não geradas: {}", identrada, e.what());
    }
}

namespace {
constexpr TSql kSqlStatusEntrada{"entrada.confirmar.status", R"sql(
SELECT e.status FROM compras.entrada e WHERE e.id = :id AND e.idemp = :idemp
)sql"};
constexpr TSql kSqlStatusEntradaBloqueio{"entrada.confirmar.status_bloqueio", R"sql(
SELECT e.status FROM compras.entrada e WHERE e.id = :id AND e.idemp = :idemp FOR UPDATE
)sql"};
constexpr TSql kSqlRemessaConserto{"entrada.confirmar.conserto", R"sql(
SELECT count(*) > 0 AND count(*) = count(*) FILTER (WHERE i.orig_cfop IN ('5915', '6915'))
  FROM compras.entrada_itens i
 WHERE i.identrada = :id
)sql"};
constexpr TSql kSqlPendencias{"entrada.confirmar.pendencias", R"sql(
SELECT i.id, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, COALESCE(i.orig_qtde, 0) AS orig_qtde,
       COALESCE(i.orig_vlrunit, 0) AS orig_vlrunit
  FROM compras.entrada_itens i
 WHERE i.identrada = :id AND )sql" VX_LINHA_PENDENTE("i", ":idemp") R"sql(
 ORDER BY i.id
)sql"};
}  // namespace

bool TCommandEntradaCompra::ValidarCabecalho(int id, std::string& mensagem, bool bloquear) {
    const std::optional<ordered_json> row =
        QueryOne(bloquear ? kSqlStatusEntradaBloqueio : kSqlStatusEntrada, {{"id", id}, {"idemp", CurrentCompanyID()}});
    const std::string status = row ? ReadText(*row, "status") : std::string();
    if (!row)
        mensagem = kEntradaNaoEncontrada;
    else if (status == "C")
        mensagem = "Entrada já confirmada";
    else if (status == "X")
        mensagem = "Entrada cancelada";
    else if (status != "R" && status != "P" && status != "A")
        mensagem = "Status inválido para confirmação: " + status;
    else
        mensagem.clear();
    return mensagem.empty();
}

bool TCommandEntradaCompra::EhRemessaConserto(int id) {
    return ExecuteScalar(kSqlRemessaConserto, {{"id", id}}).get<bool>();
}

ordered_json TCommandEntradaCompra::VerificarPendencias(int id) {
    return ExecuteQuery(kSqlPendencias, {{"id", id}, {"idemp", CurrentCompanyID()}});
}

namespace {
constexpr TSql kSqlFornecedorPorNome{"entrada.confirmar.fornecedor", R"sql(
SELECT f.cod FROM geral.frndor f WHERE f.codemp = :idemp AND lower(f.nome) = lower(CAST(:nome AS text))
 ORDER BY f.cod
 LIMIT 1
)sql"};
constexpr TSql kSqlFornecedorInserir{"entrada.confirmar.fornecedor_inserir", R"sql(
INSERT INTO geral.frndor (codemp, nome, dtacad) VALUES (:idemp, :nome, CURRENT_DATE) RETURNING cod
)sql"};
constexpr TSql kSqlEntradaFornecedor{"entrada.confirmar.fornecedor_entrada", R"sql(
UPDATE compras.entrada SET idfrn = :idfrn WHERE id = :id AND idemp = :idemp AND COALESCE(idfrn, 0) < 1
)sql"};
}  // namespace

void TCommandEntradaCompra::GarantirFornecedor(int id, ordered_json& cabecalho) {
    const std::string nome = ReadText(cabecalho, "nome_frn", {}, true);
    if (ReadInt(cabecalho, "idfrn") >= 1 || nome.empty()) return;
    const int idemp = CurrentCompanyID();
    int codfrn = 0;
    try {
        // Under the suppliers' numbering lock, so two confirmations at once agree on one supplier.
        codfrn = InTransaction(TAdvisoryKey{"geral.frndor", 0}, [&](TTransaction& tx) {
            std::optional<ordered_json> f = tx.QueryOne(kSqlFornecedorPorNome, {{"idemp", idemp}, {"nome", nome}});
            if (!f) f = tx.QueryOne(kSqlFornecedorInserir, {{"idemp", idemp}, {"nome", nome}});
            const int cod = f ? ReadInt(*f, "cod") : 0;
            if (cod > 0) tx.Command(kSqlEntradaFornecedor, {{"idfrn", cod}, {"id", id}, {"idemp", idemp}});
            return cod;
        });
    } catch (const std::exception&) {
        codfrn = 0;  // the failed statement is logged by the command base; the confirmation goes on
    }
    if (codfrn < 1) {
        Logger().Warningf("GarantirFornecedor: não foi possível criar fornecedor \"{}\" para entrada #{}", nome, id);
        return;
    }
    cabecalho["idfrn"] = codfrn;
    Logger().Infof("GarantirFornecedor: fornecedor \"{}\" cod={} vinculado à entrada #{}", nome, codfrn, id);
}

namespace {
constexpr TSql kSqlPrimeiroLocal{"entrada.confirmar.local", R"sql(
SELECT l.cod FROM estoque.locstq l WHERE l.codemp = :idemp ORDER BY l.cod LIMIT 1
)sql"};
constexpr TSql kSqlDocumentoEstoque{"entrada.confirmar.documento", R"sql(
INSERT INTO estoque.entsdaprd (codemp, codlcstq, coduser, numdoc, dtacad, staentsda, staabrfch, hrscad)
VALUES (:idemp, :codlcstq, :coduser, NULLIF(CAST(:numdoc AS text), ''),
        COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE), 'E', 'F', LOCALTIME)
RETURNING cod
)sql"};
constexpr TSql kSqlDocumentoItens{"entrada.confirmar.documento_itens", R"sql(
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote)
SELECT :codentsdaprd, COALESCE(i.codprd, 0), COALESCE(i.qtde, 0), NULL
  FROM compras.entrada_itens i
 WHERE i.identrada = :id
 ORDER BY i.id
)sql"};
}  // namespace

int TCommandEntradaCompra::RegistrarEstoque(int id, const ordered_json& cabecalho, int& codlocstq) {
    const int idemp = CurrentCompanyID();
    codlocstq = ReadInt(cabecalho, "codlocstq");
    if (codlocstq == 0) {
        const std::optional<ordered_json> local = QueryOne(kSqlPrimeiroLocal, {{"idemp", idemp}});
        if (!local) Refuse("Nenhum local de estoque disponível. Cadastre ao menos 1 em Estoque → Locais.");
        codlocstq = ReadInt(*local, "cod");
    }
    const std::optional<ordered_json> doc = QueryOne(
        kSqlDocumentoEstoque,
        {{"idemp", idemp},
         {"codlcstq", codlocstq},
         {"coduser", CurrentUserID()},
         {"numdoc", ReadText(cabecalho, "ndoc")},
         {"dtaentrada", TextOrNull(ReadText(cabecalho, "dtaentrada"))}}
    );
    if (!doc) Refuse("Falha ao registrar entrada de estoque");
    const int cod = ReadInt(*doc, "cod");
    ExecuteCommand(kSqlDocumentoItens, {{"codentsdaprd", cod}, {"id", id}});
    return cod;
}

namespace {
// Balance before this line's movement: every location of the company.
constexpr TSql kSqlCustoMedio{"entrada.confirmar.custo", R"sql(
UPDATE estoque.prdto p
   SET vlrcustounit = CASE WHEN s.saldo + :qtde > 0
                           THEN (s.saldo * COALESCE(p.vlrcustounit, 0) + :qtde * :custo) / (s.saldo + :qtde)
                           ELSE :custo END
  FROM (SELECT COALESCE(SUM(ps.stqatual), 0) AS saldo
          FROM estoque.prdtosald ps
         WHERE ps.codprdto = :codprd AND ps.idemp = :idemp) s
 WHERE p.cod = :codprd AND p.codemp = :idemp
)sql"};
constexpr TSql kSqlInserirMvprd{"entrada.confirmar.mvprd", R"sql(
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, codentsdaprd, coduser, dtacad, hrscad, dtaent, qtdent, qtdesda,
                           histcmp)
VALUES (:idemp, :codprd, :codlcstq, :codentsdaprd, :coduser, CURRENT_DATE, LOCALTIME,
        COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE), :qtde, 0, :histcmp)
)sql"};
constexpr TSql kSqlPrecoVenda{"entrada.confirmar.preco", R"sql(
UPDATE estoque.prdto
   SET vlrvnd = ROUND(vlrcustounit * :razao, 2)
 WHERE cod = :codprd AND codemp = :idemp AND NOT COALESCE(trvvlrvnd, FALSE)
)sql"};
}  // namespace

int TCommandEntradaCompra::AtualizarCustoMedio(int codprd, double qtde, double custo) {
    return ExecuteCommand(
        kSqlCustoMedio, {{"qtde", qtde}, {"custo", custo}, {"codprd", codprd}, {"idemp", CurrentCompanyID()}}
    );
}

void TCommandEntradaCompra::InserirMvprd(
    int codentsdaprd, int codprd, int codlocstq, double qtde, const std::string& ndoc, const std::string& dtaentrada
) {
    ExecuteCommand(
        kSqlInserirMvprd,
        {{"idemp", CurrentCompanyID()},
         {"codprd", codprd},
         {"codlcstq", codlocstq},
         {"codentsdaprd", codentsdaprd},
         {"coduser", CurrentUserID()},
         {"dtaentrada", TextOrNull(dtaentrada)},
         {"qtde", qtde},
         {"histcmp", "EC " + ndoc}}
    );
}

void TCommandEntradaCompra::AtualizarPrecoVenda(int codprd, double custoAnterior, double precoAnterior) {
    if (custoAnterior <= 0 || precoAnterior <= 0) return;
    const double razao = precoAnterior / custoAnterior;
    ExecuteCommand(kSqlPrecoVenda, {{"razao", razao}, {"codprd", codprd}, {"idemp", CurrentCompanyID()}});
}

namespace {
// One payable per instalment, in instalment order, so the first id returned is the first instalment's.
constexpr TSql kSqlGerarFinanceiro{"entrada.confirmar.financeiro", R"sql(
INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc, vlr, vlrsld, status,
                              ndoc, obs)
SELECT CAST(:idemp AS integer), CAST(:iduser AS integer), 'D', 'F', NULLIF(:idfav, 0),
       COALESCE(CAST(:dtaemissao AS date), CAST(:dtaentrada AS date)),
       COALESCE(f.dtavnc, CASE WHEN t.tipo = 'vista' THEN COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE)
                               ELSE CURRENT_DATE + 30 END),
       1, 1, f.vlr, CASE WHEN t.tipo = 'vista' THEN 0 ELSE f.vlr END, CASE WHEN t.tipo = 'vista' THEN 'P' ELSE 'A' END,
       CAST(:ndoc AS text),
       CASE WHEN COALESCE(f.ndup, '') <> '' THEN 'Dup.' || f.ndup || ' - Entrada #' || CAST(:id AS integer)
            ELSE 'Entrada de Compra #' || CAST(:id AS integer) END
  FROM compras.entrada_faturas f
 CROSS JOIN LATERAL (SELECT COALESCE(NULLIF(f.tipo, ''), 'prazo') AS tipo) t
 WHERE f.identrada = :id AND f.idemp = :idemp
 ORDER BY f.id
RETURNING id
)sql"};
constexpr TSql kSqlAtualizarVinculos{"entrada.confirmar.vinculos", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)
SELECT DISTINCT ON (i.orig_codigo) CAST(:idemp AS integer), i.codprd, e.idfrn, i.orig_codigo, i.orig_desc, 1, TRUE,
       now()
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
 WHERE i.identrada = :id AND i.resolver_status = 'MATCH_CONFIRMED' AND COALESCE(i.orig_codigo, '') <> ''
   AND COALESCE(i.codprd, 0) > 0 AND COALESCE(e.idfrn, 0) > 0
 ORDER BY i.orig_codigo, i.id DESC
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = now()
)sql"};
}  // namespace

int TCommandEntradaCompra::GerarFinanceiro(int id, const ordered_json& cabecalho) {
    const ordered_json ids = ExecuteQuery(
        kSqlGerarFinanceiro,
        {{"idemp", CurrentCompanyID()},
         {"iduser", CurrentUserID()},
         {"idfav", ReadInt(cabecalho, "idfrn")},
         {"dtaemissao", TextOrNull(ReadText(cabecalho, "dtaemissao"))},
         {"dtaentrada", TextOrNull(ReadText(cabecalho, "dtaentrada"))},
         {"ndoc", ReadText(cabecalho, "ndoc")},
         {"id", id}}
    );
    int primeiro = 0;
    for (const ordered_json& row : ids) {
        const int v = ReadInt(row, "id");
        if (primeiro == 0 || v < primeiro) primeiro = v;
    }
    return primeiro;
}

void TCommandEntradaCompra::AtualizarVinculos(int id) {
    ExecuteCommand(kSqlAtualizarVinculos, {{"idemp", CurrentCompanyID()}, {"id", id}});
}

namespace {
// Locked in code order before any cost is read, so concurrent postings of one product read each other's result
// (and two postings never wait on each other in opposite orders).
constexpr TSql kSqlBloquearProdutos{"entrada.confirmar.bloquear_produtos", R"sql(
SELECT p.cod
  FROM estoque.prdto p
 WHERE p.codemp = :idemp AND p.cod IN (SELECT i.codprd FROM compras.entrada_itens i WHERE i.identrada = :id)
 ORDER BY p.cod
 FOR UPDATE
)sql"};
constexpr TSql kSqlCustoPrecoAtual{"entrada.confirmar.produto", R"sql(
SELECT COALESCE(p.vlrcustounit, 0) AS custo, COALESCE(p.vlrvnd, 0) AS preco, COALESCE(p.trvvlrvnd, FALSE) AS trava
  FROM estoque.prdto p
 WHERE p.cod = :codprd AND p.codemp = :idemp
)sql"};
}  // namespace

void TCommandEntradaCompra::PostarLinhas(
    int id, int codentsdaprd, int codlocstq, const ordered_json& cabecalho, const ordered_json& itens
) {
    const int idemp = CurrentCompanyID();
    ExecuteQuery(kSqlBloquearProdutos, {{"idemp", idemp}, {"id", id}});
    const std::string ndoc = ReadText(cabecalho, "ndoc");
    const std::string dtaentrada = ReadText(cabecalho, "dtaentrada");
    for (const ordered_json& linha : itens) {
        const int codprd = ReadInt(linha, "codprd");
        if (codprd < 1) continue;
        const double qtde = ReadDecimal(linha, "qtde");
        const double custo = ReadDecimal(linha, "vlrunit");
        if (qtde <= 0) Refuse(fmt::format("Quantidade inválida ({:.3f}) para o produto {}", qtde, codprd));
        if (custo < 0)
            Refuse(fmt::format("Custo negativo ({:.4f}) para o produto {} — verifique o lançamento", custo, codprd));
        if (!ReadBool(linha, "prd_ctrl_estoque", true)) continue;
        const std::optional<ordered_json> atual = QueryOne(kSqlCustoPrecoAtual, {{"codprd", codprd}, {"idemp", idemp}});
        const double custoAnterior = atual ? ReadDecimal(*atual, "custo") : 0;
        const double precoAnterior = atual ? ReadDecimal(*atual, "preco") : 0;
        const bool travado = atual && ReadBool(*atual, "trava");
        AtualizarCustoMedio(codprd, qtde, custo);
        InserirMvprd(codentsdaprd, codprd, codlocstq, qtde, ndoc, dtaentrada);
        if (!travado) AtualizarPrecoVenda(codprd, custoAnterior, precoAnterior);
    }
}

namespace {
constexpr TSql kSqlConfirmarCabecalho{"entrada.confirmar.cabecalho", R"sql(
UPDATE compras.entrada
   SET status = 'C', dtaconfirmacao = now(), id_entsdaprd = COALESCE(NULLIF(:id_entsdaprd, 0), id_entsdaprd)
 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlFecharPedido{"entrada.confirmar.pedido", R"sql(
UPDATE compras.cmp SET status = 'F' WHERE id = :idcmp AND idemp = :idemp AND status = 'A'
)sql"};
}  // namespace

// The whole posting in one transaction behind the receipt's row lock: the status, the repair test and the pending
// lines are read again under the lock, so of two confirmations only one posts, and a failure leaves nothing.
TCommandEntradaCompra::TConfirmacao TCommandEntradaCompra::PostarEntrada(int id) {
    return InTransaction([&](TTransaction& tx) {
        TConfirmacao c;
        if (!ValidarCabecalho(id, c.Recusa, true)) return c;
        c.Conserto = EhRemessaConserto(id);
        if (!c.Conserto) {
            c.Pendentes = VerificarPendencias(id);
            if (!c.Pendentes.empty()) return c;
        }
        const std::optional<ordered_json> cabecalho = CarregarEntrada(id);
        if (!cabecalho) {
            c.Recusa = kEntradaNaoEncontrada;
            return c;
        }
        if (!c.Conserto) {
            int codlocstq = 0;
            c.CodEntsdaprd = RegistrarEstoque(id, *cabecalho, codlocstq);
            PostarLinhas(id, c.CodEntsdaprd, codlocstq, *cabecalho, CarregarItens(id));
            if (ReadText(*cabecalho, "tipo") == "COM_NF") c.IdPagar = GerarFinanceiro(id, *cabecalho);
            AtualizarVinculos(id);
        }
        const int idemp = CurrentCompanyID();
        tx.Command(kSqlConfirmarCabecalho, {{"id_entsdaprd", c.CodEntsdaprd}, {"id", id}, {"idemp", idemp}});
        c.IdCmp = ReadInt(*cabecalho, "idcmp");
        if (c.IdCmp >= 1) tx.Command(kSqlFecharPedido, {{"idcmp", c.IdCmp}, {"idemp", idemp}});
        return c;
    });
}

TServerResponse TCommandEntradaCompra::ProcessConfirmar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const auto pendentes = [](ordered_json linhas) {
        const size_t n = linhas.size();
        return Ok(
            fmt::format("{} produto(s) precisam ser identificados antes de confirmar a entrada", n),
            {{"status", "PENDENTE_PRODUTO"}, {"sucesso", false}, {"pendentes", std::move(linhas)}}
        );
    };
    try {
        if (id < 1) Refuse(kIdObrigatorio);
        std::string recusa;
        if (!ValidarCabecalho(id, recusa)) return Fail(recusa);
        if (!EhRemessaConserto(id)) {
            ordered_json linhas = VerificarPendencias(id);
            if (!linhas.empty()) return pendentes(std::move(linhas));
        }
        if (std::optional<ordered_json> cabecalho = CarregarEntrada(id)) GarantirFornecedor(id, *cabecalho);
        TConfirmacao c = PostarEntrada(id);
        if (!c.Recusa.empty()) return Fail(c.Recusa);
        if (!c.Pendentes.empty()) return pendentes(std::move(c.Pendentes));
        GerarDivergencias(id, c.IdCmp);
        ordered_json eventos = {"entrada.confirmada"};
        if (c.Conserto) {
            eventos.push_back("bem_terceiro.recebido");
        } else {
            eventos.push_back("estoque.movimentado");
            eventos.push_back("custo.atualizado");
        }
        if (c.IdPagar > 0) eventos.push_back("financeiro.criado");
        Logger().Infof("EntradaCompra #{} confirmada — entsdaprd={} pagar={}", id, c.CodEntsdaprd, c.IdPagar);
        return Ok(
            c.Conserto ? "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro"
                       : "Entrada confirmada com sucesso",
            {{"status", "CONFIRMADO"},
             {"sucesso", true},
             {"id_entsdaprd", c.CodEntsdaprd},
             {"id_pagar", c.IdPagar},
             {"eventos", std::move(eventos)}}
        );
    } catch (const std::exception& e) {
        Logger().Errorf("EntradaCompra.Confirmar #{}: {}", id, e.what());
        return Fail(fmt::format("Erro ao confirmar entrada: {}", e.what()));
    }
}

namespace {
// The line, locked, of a receipt of the company, with the receipt's supplier.
constexpr TSql kSqlItemCadastro{"entrada.cadastrar_produto_item.item", R"sql(
SELECT i.id, i.identrada, i.resolver_status, i.orig_codigo, i.orig_desc, i.orig_unidade, COALESCE(e.idfrn, 0) AS idfrn
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada
 WHERE i.id = :id AND e.idemp = :idemp
   FOR UPDATE OF i
)sql"};
// The unit named like the line's (any case, no surrounding blanks), else the lowest one.
constexpr TSql kSqlUnidadeItem{"entrada.cadastrar_produto_item.unidade", R"sql(
SELECT u.cod
  FROM estoque.und u
 ORDER BY (CAST(:und AS text) <> '' AND upper(trim(u.nome)) = upper(CAST(:und AS text))) DESC, u.cod
 LIMIT 1
)sql"};
constexpr TSql kSqlProdutoDoItem{"entrada.cadastrar_produto_item.produto", R"sql(
INSERT INTO estoque.prdto (codemp, nome, tipitns, codbrras, codund, ncm, vlrvnd, vlrcustounit, vlrmaxdesc, staprod,
                           stactrlsldo, lotectrl, ctrlstq, stqngtv, trvvlrvnd, calcpeso, calcst, multemp, undcnv,
                           estmin, dtacad)
SELECT CAST(:idemp AS integer), i.orig_desc, '0', NULLIF(i.orig_gtin, ''), CAST(:codund AS integer),
       NULLIF(i.orig_ncm, ''), 0, COALESCE(i.orig_vlrunit, 0), 0, TRUE, CAST(:stactrlsldo AS boolean), FALSE, TRUE,
       'N', FALSE, FALSE, FALSE, 'T', 1, 0, now()
  FROM compras.entrada_itens i
 WHERE i.id = :id
RETURNING cod, nome
)sql"};
// The supplier's unit is cut to the link's 10 characters (characters, not bytes).
constexpr TSql kSqlVinculoDoItem{"entrada.cadastrar_produto_item.vinculo", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)
SELECT CAST(:idemp AS integer), CAST(:codprd AS integer), CAST(:idfrn AS integer), i.orig_codigo, i.orig_desc,
       left(i.orig_unidade, 10), 1, TRUE, now()
  FROM compras.entrada_itens i
 WHERE i.id = :id
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE
   SET codprd = EXCLUDED.codprd, desc_frn = EXCLUDED.desc_frn, und_frn = EXCLUDED.und_frn, ativo = TRUE, dtaalt = now()
)sql"};
constexpr TSql kSqlItemAutoCriado{"entrada.cadastrar_produto_item.linha", R"sql(
UPDATE compras.entrada_itens
   SET codprd = :codprd, resolver_status = 'AUTO_CREATED', qtde = orig_qtde, vlrunit = orig_vlrunit,
       vlrtot = orig_qtde * orig_vlrunit
 WHERE id = :id
)sql"};
constexpr TSql kSqlItensPendentes{"entrada.cadastrar_produto_item.pendentes", R"sql(
SELECT count(*) FROM compras.entrada_itens WHERE identrada = :identrada AND resolver_status = 'PENDING'
)sql"};
constexpr TSql kSqlEntradaSemPendentes{"entrada.cadastrar_produto_item.status", R"sql(
UPDATE compras.entrada SET status = 'A' WHERE id = :identrada AND idemp = :idemp AND status = 'P'
)sql"};
}  // namespace

// Product, link and line are written together: a failure leaves no product behind.
TServerResponse TCommandEntradaCompra::ProcessCadastrarProdutoItem(const ordered_json& params) {
    const int idItem = ReadInt(params, "id_item");
    if (idItem < 1) Refuse("\"id_item\" é obrigatório");
    const bool controlaSaldo = ReadBool(params, "stactrlsldo", true);
    const int idemp = CurrentCompanyID();
    return InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> linha = tx.QueryOne(kSqlItemCadastro, {{"id", idItem}, {"idemp", idemp}});
        if (!linha) Refuse("Item não encontrado");
        const std::string status = ReadText(*linha, "resolver_status");
        if (status != "PENDING") Refuse("Item já está resolvido (status: " + status + ")");
        if (ReadText(*linha, "orig_desc", {}, true).empty()) Refuse("Descrição do produto não disponível no item");
        const std::optional<ordered_json> unidade =
            tx.QueryOne(kSqlUnidadeItem, {{"und", ReadText(*linha, "orig_unidade", {}, true)}});
        if (!unidade) Refuse("Nenhuma unidade cadastrada. Cadastre pelo menos uma unidade antes de continuar.");
        const std::optional<ordered_json> produto = tx.QueryOne(
            kSqlProdutoDoItem,
            {{"idemp", idemp}, {"codund", ReadInt(*unidade, "cod")}, {"stactrlsldo", controlaSaldo}, {"id", idItem}}
        );
        if (!produto) Refuse("Falha ao criar produto");
        const int codprd = ReadInt(*produto, "cod");
        const int idfrn = ReadInt(*linha, "idfrn");
        // A link needs the supplier's code: the column is required.
        const bool vinculo = idfrn >= 1 && !ReadText(*linha, "orig_codigo").empty();
        if (vinculo)
            tx.Command(kSqlVinculoDoItem, {{"idemp", idemp}, {"codprd", codprd}, {"idfrn", idfrn}, {"id", idItem}});
        tx.Command(kSqlItemAutoCriado, {{"codprd", codprd}, {"id", idItem}});
        const int identrada = ReadInt(*linha, "identrada");
        const int64_t pendentes = tx.Scalar<int64_t>(kSqlItensPendentes, {{"identrada", identrada}});
        if (pendentes == 0) tx.Command(kSqlEntradaSemPendentes, {{"identrada", identrada}, {"idemp", idemp}});
        return Ok(
            "Produto cadastrado e vinculado com sucesso",
            {{"codprd", codprd},
             {"nome", (*produto)["nome"]},
             {"status", "AUTO_CREATED"},
             {"vinculo_criado", vinculo},
             {"itens_pendentes", pendentes}}
        );
    });
}

namespace {
constexpr TSql kSqlAtualizarPreco{"entrada.atualizar_precos", R"sql(
UPDATE estoque.prdto SET vlrvnd = :vlrvnd WHERE cod = :codprd AND codemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessAtualizarPrecos(const ordered_json& params) {
    const auto itens = params.is_object() ? params.find("itens") : params.end();
    if (itens == params.end() || !itens->is_array() || itens->empty())
        return Fail("itens é obrigatório e não pode ser vazio");
    const int idemp = CurrentCompanyID();
    const int atualizados = InTransaction([&](TTransaction& tx) {
        int n = 0;
        for (const ordered_json& item : *itens) {
            const int codprd = ReadInt(item, "codprd");
            if (codprd <= 0) continue;
            tx.Command(
                kSqlAtualizarPreco, {{"vlrvnd", ReadDecimal(item, "vlrvnd")}, {"codprd", codprd}, {"idemp", idemp}}
            );
            ++n;
        }
        return n;
    });
    return Ok(fmt::format("{} preço(s) atualizado(s)", atualizados), {{"atualizados", atualizados}});
}

namespace {
constexpr std::string_view kIdentradaObrigatorio = "identrada é obrigatório";

constexpr TSql kSqlListarFaturas{"entrada.listar_faturas", R"sql(
SELECT f.id, f.ndup, COALESCE(to_char(f.dtavnc, 'YYYY-MM-DD'), '') AS dtavnc, f.vlr, f.tipo, f.tpag, f.obs
  FROM compras.entrada_faturas f
 WHERE f.identrada = :identrada AND f.idemp = :idemp
 ORDER BY f.tipo DESC, f.dtavnc, f.id
)sql"};
// Only on a receipt of the company.
constexpr TSql kSqlInserirFatura{"entrada.salvar_fatura.inserir", R"sql(
INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag, obs)
SELECT e.id, e.idemp, :ndup, CAST(:dtavnc AS date), :vlr, :tipo, :tpag, :obs
  FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp
RETURNING id
)sql"};
constexpr TSql kSqlAlterarFatura{"entrada.salvar_fatura.alterar", R"sql(
UPDATE compras.entrada_faturas
   SET ndup = :ndup, dtavnc = CAST(:dtavnc AS date), vlr = :vlr, tipo = :tipo, tpag = :tpag, obs = :obs
 WHERE id = :id AND identrada = :identrada AND idemp = :idemp
)sql"};
constexpr TSql kSqlExcluirFatura{"entrada.excluir_fatura", R"sql(
DELETE FROM compras.entrada_faturas WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessListarFaturas(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse(kIdentradaObrigatorio);
    ordered_json faturas = ExecuteQuery(kSqlListarFaturas, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
    const size_t total = faturas.size();
    return Ok("", {{"faturas", std::move(faturas)}, {"total", total}});
}

TServerResponse TCommandEntradaCompra::ProcessSalvarFatura(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse(kIdentradaObrigatorio);
    const double vlr = ReadDecimal(params, "vlr");
    if (!(vlr > 0)) Refuse("vlr deve ser maior que zero");
    const std::string tipo = ToLowerAscii(ReadText(params, "tipo", "prazo"));
    if (tipo != "prazo" && tipo != "vista") Refuse("tipo deve ser \"prazo\" ou \"vista\"");
    TSqlParams args{
        {"identrada", identrada},
        {"idemp", CurrentCompanyID()},
        {"ndup", ReadText(params, "ndup")},
        {"dtavnc", TextOrNull(ReadText(params, "dtavnc"))},
        {"vlr", vlr},
        {"tipo", tipo},
        {"tpag", ReadText(params, "tpag")},
        {"obs", ReadText(params, "obs")},
    };
    const int id = ReadInt(params, "id");
    if (id < 1) {
        const std::optional<ordered_json> nova = QueryOne(kSqlInserirFatura, args);
        if (!nova) Refuse(kEntradaNaoEncontrada);
        return Ok("Fatura salva", {{"id", ReadInt(*nova, "id")}});
    }
    args.push_back({"id", id});
    const int afetados = ExecuteCommand(kSqlAlterarFatura, args);
    return Ok("Fatura salva", {{"id", id}, {"afetados", afetados}});
}

TServerResponse TCommandEntradaCompra::ProcessExcluirFatura(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const int afetados = ExecuteCommand(kSqlExcluirFatura, {{"id", id}, {"idemp", CurrentCompanyID()}});
    return Ok("Fatura excluída", {{"afetados", afetados}});
}

TServerResponse TCommandEntradaCompra::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandEntradaCompra: {}", command);
    using T = TCommandEntradaCompra;
    // Actions that have no handler yet answer as unknown commands.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"entrada.iniciar", &T::ProcessIniciar, "Erro ao iniciar entrada: ", "entrada.iniciar"},
        {"entrada.buscar", &T::ProcessBuscar, "Erro ao buscar entrada: ", "entrada.buscar"},
        {"entrada.listar", &T::ProcessListar, "Erro ao listar entradas: ", "entrada.listar"},
        {"entrada.adicionar_item", &T::ProcessAdicionarItem, "Erro ao adicionar item: ", "entrada.adicionar_item"},
        {"entrada.remover_item", &T::ProcessRemoverItem, "Erro ao remover item: ", "entrada.remover_item"},
        {"entrada.alterar_cfop_item",
         &T::ProcessAlterarCfopItem,
         "Erro ao alterar CFOP: ",
         "entrada.alterar_cfop_item"},
        {"entrada.resolver_item", &T::ProcessResolverItem, "Erro ao resolver item: ", "entrada.resolver_item"},
        {"entrada.resolver_todos", &T::ProcessResolverTodos, "Erro ao resolver itens: ", "entrada.resolver_todos"},
        {"entrada.confirmar", &T::ProcessConfirmar, "Erro ao confirmar entrada: ", "entrada.confirmar"},
        {"entrada.cancelar", &T::ProcessCancelar, "Erro ao cancelar: ", "entrada.cancelar"},
        {"entrada.importar_nfe",
         &T::ProcessImportarNfe,
         "Erro ao importar NF-e: ",
         "entrada.importar_nfe",
         {},
         "ERRO entrada.importar_nfe: "},
        {"entrada.cadastrar_produto_item",
         &T::ProcessCadastrarProdutoItem,
         "Erro ao cadastrar produto: ",
         "entrada.cadastrar_produto_item",
         {},
         "ERRO entrada.cadastrar_produto_item: "},
        {"entrada.atualizar_precos",
         &T::ProcessAtualizarPrecos,
         "Erro ao atualizar preços: ",
         "entrada.atualizar_precos",
         {},
         "ERRO entrada.atualizar_precos: "},
        {"entrada.listar_faturas", &T::ProcessListarFaturas, "Erro ao listar faturas: ", "entrada.listar_faturas"},
        {"entrada.salvar_fatura", &T::ProcessSalvarFatura, "Erro ao salvar fatura: ", "entrada.salvar_fatura"},
        {"entrada.excluir_fatura", &T::ProcessExcluirFatura, "Erro ao excluir fatura: ", "entrada.excluir_fatura"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
