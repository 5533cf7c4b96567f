/*
 * Serves the "nfecns." commands over the documents in nfe.nfe: the paged list, the bin and the way
 * back from it, duplication, period counts and the state of the processing queue. Execute picks
 * the handler from a table, and each handler limits its reading or writing to the current company.
 * The list and its totals share one filter text and one parameter list, so both describe the same
 * rows. Binning, restoring and duplicating change the document and its row in the fiscal index
 * inside one transaction. Restoring and duplicating must ensure the voidings' table before that
 * transaction opens, since both check numbers against it.
 */
#include "commands/fiscal/uCommandNFeCns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <vector>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The ORDER BY column is written into the SQL text, because a column name cannot be a bound
// parameter; this list is what limits it. Each entry must be lower case, as CampoValido lowers the
// request before comparing, and must be a column of nfe.nfe, as ProcessListar puts "n." before it.
constexpr std::string_view kCamposOrdenaveis[] = {
    "id", "nnf", "serie", "demi", "dtaaut", "cli_nome", "cstat", "situacao", "vl_doc", "tpamb", "mod"};
constexpr std::string_view kNfeIdObrigatorio = "Parâmetro nfe_id obrigatório";

// Conditions of each filter type; the text filter is bound as '%' + text + '%'.
struct TTipoFiltro {
    // Matched by value against tipo_filtro, not by position in the table.
    int Tipo;
    // Its placeholders must be the ones MontarFiltro binds for the same type.
    std::string_view Condicao;
    // True when the condition names :filtro. The value is then bound once, however often the
    // condition repeats the name, as type 1 does six times.
    bool UsaFiltro;
};
// Types 8, 9 and 11 take their own values, bound in the switch of MontarFiltro; a new type with
// other placeholders needs a case there too. In type 8 an empty date becomes today, so data1 =
// 2024-05-01 with no data2 covers 1 May up to today. A range given backwards, such as numbers 10
// to 5, matches nothing, since BETWEEN does not swap its ends.
constexpr TTipoFiltro kTiposFiltro[] = {
    {1,
     "(CAST(n.id AS text) LIKE :filtro OR CAST(n.nnf AS text) LIKE :filtro"
     " OR UPPER(n.cli_nome) LIKE UPPER(:filtro) OR n.cli_cnpjcpf LIKE :filtro"
     " OR CAST(n.vl_doc AS text) LIKE :filtro OR to_char(n.demi, 'DD/MM/YYYY') LIKE :filtro)",
     true},
    {2, "CAST(n.id AS text) LIKE :filtro", true},
    {3, "CAST(n.nnf AS text) LIKE :filtro", true},
    {4, "n.cli_cnpjcpf LIKE :filtro", true},
    {5, "UPPER(n.cli_nome) LIKE UPPER(:filtro)", true},
    {6, "CAST(n.vl_doc AS text) LIKE :filtro", true},
    {7, "to_char(n.demi, 'DD/MM/YYYY') LIKE :filtro", true},
    {8,
     "CAST(n.demi AS date) BETWEEN COALESCE(CAST(NULLIF(:d1, '') AS date), CURRENT_DATE)"
     " AND COALESCE(CAST(NULLIF(:d2, '') AS date), CURRENT_DATE)",
     false},
    {9, "n.nnf BETWEEN :n1 AND :n2", false},
    {10, "n.idnfe LIKE :filtro", true},
    {11, "n.idvnd = :idvnd", false},
};
// Stands in when tipo_filtro matches no entry, which includes its default 0: a list asked for
// without a filter type shows only the documents issued today.
constexpr std::string_view kFiltroHoje = "CAST(n.demi AS date) = CURRENT_DATE";
}  // namespace

// Accepts any letter case but only a whole name: "NNF" passes, "nnf desc" does not. It only
// answers yes or no, so the caller lowers the accepted name itself before using it.
bool TCommandNFeCns::CampoValido(std::string_view campo) {
    const std::string lower = ToLowerAscii(campo);
    return std::find(std::begin(kCamposOrdenaveis), std::end(kCamposOrdenaveis), lower) != std::end(kCamposOrdenaveis);
}

// Builds the condition text and its parameters in step: each piece that names a placeholder pushes
// the matching value. The text starts without WHERE, because the queries that receive it already
// end in that word.
TCommandNFeCns::TFiltro TCommandNFeCns::MontarFiltro(const TFiltroArgs& a) const {
    TFiltro f;
    // A document with a NULL status counts as active here and in the bin's queries, so the two
    // views never show the same row: 'L' is in the bin, 'A' or NULL is outside it.
    f.Where = "n.idemp = :idemp AND COALESCE(n.status, 'A') = :status_lixeira";
    f.Params = {{"idemp", CurrentCompanyID()}, {"status_lixeira", a.MostrarLixeira ? "L" : "A"}};
    // Any other value, including the default 0, adds no condition and lists both environments
    // together.
    if (a.Ambiente == 1 || a.Ambiente == 2) {
        f.Where += " AND n.tpamb = :ambiente";
        f.Params.push_back({"ambiente", a.Ambiente});
    }
    const auto tipo = std::find_if(std::begin(kTiposFiltro), std::end(kTiposFiltro), [&](const TTipoFiltro& t) {
        return t.Tipo == a.TipoFiltro;
    });
    // An unknown type narrows to today instead of failing or listing everything. The company, bin
    // and environment conditions are already in the text at this point and still hold.
    if (tipo == std::end(kTiposFiltro)) {
        f.Where += fmt::format(" AND {}", kFiltroHoje);
        return f;
    }
    f.Where += fmt::format(" AND {}", tipo->Condicao);
    // The wildcards go into the bound value, not into the SQL. An empty text gives "%%", which
    // matches every value except NULL.
    if (tipo->UsaFiltro) f.Params.push_back({"filtro", fmt::format("%{}%", a.Filtro)});
    // Types missing from this switch needed only :filtro, which is already bound above.
    switch (tipo->Tipo) {
        case 8:
            f.Params.push_back({"d1", a.Data1});
            f.Params.push_back({"d2", a.Data2});
            break;
        case 9:
            f.Params.push_back({"n1", a.NumIni});
            f.Params.push_back({"n2", a.NumFin});
            break;
        case 11:
            f.Params.push_back({"idvnd", a.IdVnd});
            break;
        default:
            break;
    }
    return f;
}

namespace {
// Gathers the raw filter values without judging them; MontarFiltro decides which ones count for
// the chosen type. A date that is absent turns into an empty string, which the SQL of type 8 reads
// as today.
TCommandNFeCns::TFiltroArgs LerFiltroArgs(const ordered_json& params) {
    TCommandNFeCns::TFiltroArgs args;
    args.TipoFiltro = TCommandBase::ReadInt(params, "tipo_filtro", 0);
    args.Filtro = TCommandBase::ReadText(params, "filtro", kTextoBusca);
    args.Data1 = TCommandBase::ReadDate(params, "data1").value_or(std::string());
    args.Data2 = TCommandBase::ReadDate(params, "data2").value_or(std::string());
    args.NumIni = TCommandBase::ReadInt(params, "num_inicial", 0);
    args.NumFin = TCommandBase::ReadInt(params, "num_final", 0);
    args.Ambiente = TCommandBase::ReadInt(params, "ambiente", 0);
    args.IdVnd = ReadLenientId(params, "idvnd");
    args.MostrarLixeira = TCommandBase::ReadBool(params, "lixeira", false);
    return args;
}

// A situation narrows the list as given; a model only when it is 55 or 65.
void FiltrarSituacaoEModelo(TCommandNFeCns::TFiltro& filtro, const std::string& situacao, const std::string& mod) {
    // Compared exactly, letter case included, unlike the client name in the text filters.
    if (!situacao.empty()) {
        filtro.Where += " AND n.situacao = :situacao";
        filtro.Params.push_back({"situacao", situacao});
    }
    // Documents with a NULL model are counted as 55, so asking for 55 brings them and asking for
    // 65 does not. Any other model text is ignored and both models stay in the list.
    if (mod == "55" || mod == "65") {
        filtro.Where += " AND COALESCE(n.mod, '55') = :mod";
        filtro.Params.push_back({"mod", mod});
    }
}

// Ends in WHERE so that the filter text can follow directly. With no matching rows the aggregate
// still returns one row, and COALESCE turns its NULL sum into 0.
constexpr std::string_view kSqlListarTotais = R"sql(
SELECT COUNT(*) AS total_registros, COALESCE(SUM(n.vl_doc), 0) AS vl_total
  FROM nfe.nfe n
 WHERE )sql";

// The items are summed in a lateral subquery, which yields exactly one row per document even when
// it has no items. Joining nfe.nfeprod directly would repeat a document of three items three times
// and drop or blank the paging. The vl_doc shown adds the items' freight to the stored value:
// 100.00 with 15.00 of freight appears as 115.00.
constexpr std::string_view kSqlListarPagina = R"sql(
SELECT n.id, COALESCE(n.idnfe, '') AS idnfe, n.tpamb, COALESCE(n.finnfe, 0) AS finnfe,
       COALESCE(CAST(n.serie AS text), '1') AS serie, COALESCE(n.nnf, 0) AS nnf,
       COALESCE(n.cli_email, '') AS cli_email, COALESCE(to_char(n.demi, 'DD/MM/YYYY HH24:MI'), '') AS demi,
       COALESCE(to_char(n.dsaient, 'DD/MM/YYYY'), '') AS dsaient, COALESCE(n.mod, '55') AS mod,
       COALESCE(n.nrcb, '') AS nrcb, COALESCE(n.cstat, 0) AS cstat, COALESCE(n.msnstat, '') AS msnstat,
       COALESCE(n.nprot, '') AS nprot, COALESCE(n.cli_nome, '') AS cli_nome,
       COALESCE(n.cli_nomefnt, '') AS cli_nomefnt, COALESCE(n.natop, '') AS natop,
       COALESCE(n.situacao, '') AS situacao, COALESCE(to_char(n.dtaaut, 'DD/MM/YYYY HH24:MI'), '') AS dtaaut,
       COALESCE(CAST(n.cfop AS text), '0') AS cfop, COALESCE(n.cli_cnpjcpf, '') AS cli_cnpjcpf,
       COALESCE(n.cli_uf, '') AS cli_uf,
       COALESCE(n.vl_doc, 0) + COALESCE(p.vl_frete, 0) AS vl_doc,  -- vl_doc already holds the items' ICMS-ST
       ROUND(n.vl_merc, 2) AS vl_merc, COALESCE(n.obs, '') AS obs, COALESCE(n.emailsend, 0) AS emailsend,
       COALESCE(n.aliqst, 0) AS aliqst, CASE WHEN n.icmsst THEN 1 ELSE 0 END AS icmsst,
       COALESCE(n.prcmarg, 0) AS prcmarg, COALESCE(p.vicmsst, 0) AS vlricmsst, COALESCE(p.vicms, 0) AS vlricms,
       COALESCE(p.vl_frete, 0) AS vl_frete, COALESCE(n.status, 'A') AS status
  FROM nfe.nfe n
  LEFT JOIN LATERAL (
       SELECT SUM(COALESCE(i.vl_frete, 0)) AS vl_frete, SUM(COALESCE(i.vicmsst, 0)) AS vicmsst,
              SUM(COALESCE(i.vicms, 0)) AS vicms
         FROM nfe.nfeprod i
        WHERE i.idnfe = n.id) p ON TRUE
 WHERE )sql";
}  // namespace

// Runs two queries over the same filter: first the count and sum of all matching rows, then the
// rows of the requested page. The answer echoes the offset and limit really used, so a client can
// work out the next page from them.
TServerResponse TCommandNFeCns::ProcessListar(const ordered_json& params) {
    const int limite = ReadLimit(params, "limite", 50, 200);
    const int64_t offset = ReadOffset(params);
    const TFiltroArgs args = LerFiltroArgs(params);
    const std::string campoPedido = ReadText(params, "campo", "demi");
    // A column outside the list falls back to the issue date without an error. The accepted name
    // is lowered here because the SQL takes this text, not the client's.
    const std::string campo = CampoValido(campoPedido) ? ToLowerAscii(campoPedido) : std::string("demi");
    // Only one of two fixed words can reach the SQL text; anything but ASC, in any letter case,
    // sorts descending.
    const std::string_view direcao = ToUpperAscii(ReadText(params, "ordem", "DESC")) == "ASC" ? "ASC" : "DESC";
    const std::string situacao = ReadText(params, "situacao", {}, true);
    const std::string mod = ReadText(params, "mod", {}, true);

    TFiltro filtro = MontarFiltro(args);
    FiltrarSituacaoEModelo(filtro, situacao, mod);
    const ordered_json totais = ExecuteQuery(fmt::format("{}{}", kSqlListarTotais, filtro.Where), filtro.Params);
    const int64_t total = totais.empty() ? 0 : ReadInt64(totais[0], "total_registros");
    const double vlTotal = totais.empty() ? 0 : ReadDecimal(totais[0], "vl_total");

    // Only a listed column name reaches the ORDER BY; the id keeps pages apart among equal values.
    const std::string pagina = fmt::format(
        "{}{} ORDER BY n.{} {}, n.id {} LIMIT :limite OFFSET :offset",
        kSqlListarPagina,
        filtro.Where,
        campo,
        direcao,
        direcao
    );
    // The page needs the filter's parameters plus two of its own, which the totals query does not
    // name, so they go into a copy.
    TSqlParams pageParams = filtro.Params;
    pageParams.push_back({"limite", limite});
    pageParams.push_back({"offset", static_cast<long long>(offset)});
    // When the offset lies beyond the last row the page query is skipped and an empty list goes
    // out, still with the true total and sum.
    ordered_json nfes = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(pagina, pageParams);
    return Ok(
        fmt::format("{} NF-e(s) encontrada(s)", total),
        {{"nfes", std::move(nfes)},
         {"total_registros", total},
         {"vl_total", vlTotal},
         {"offset", offset},
         {"limite", limite},
         {"lixeira", args.MostrarLixeira}}
    );
}

namespace {
// The ids of the request read as text and kept when above 0, each once: an id named twice is one document, counted
// and answered once.
std::vector<int> IdsValidos(const ordered_json& params) {
    // The ids keep the order of their first appearance, while the set only serves to spot repeats.
    // For example [5, "7", 5, -1, "x"] gives 5 and 7.
    std::vector<int> ids;
    std::set<int> vistos;
    const auto it = params.find("ids");
    // A missing or non-array "ids" gives an empty list, which both callers answer with the message
    // about the required parameter.
    if (it == params.end() || !it->is_array()) return ids;
    TCommandBase::CheckListSize("ids", it->size());
    for (const ordered_json& v : *it) {
        // A JSON number is turned back into its text so that numbers and strings pass the same
        // test: 12 and "12" are both accepted, while 12.5 becomes "12.5" and fails because parsing
        // stops at the point.
        const std::string texto = v.is_string() ? v.get<std::string>() : v.dump();
        int id = 0;
        const auto [end, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), id);
        // The whole text must be consumed, so "12abc" is dropped, and a number too large for an
        // int comes back with an error code and is dropped as well. The insert into the set comes
        // last, so only ids that passed the other tests are remembered.
        if (ec == std::errc() && end == texto.data() + texto.size() && id > 0 && vistos.insert(id).second)
            ids.push_back(id);
    }
    return ids;
}

constexpr std::string_view kIdsObrigatorios = "Parâmetro \"ids\" obrigatório (array de inteiros não vazio)";

// Both return the rows changed with what the index needs of them.
// A document out at the service, or awaiting its confirmation, stays where it is.
constexpr TSql kSqlExcluir{"nfecns.excluir", R"sql(
UPDATE nfe.nfe
   SET status = 'L', iduserdel = :usuario,
       histcmp = COALESCE(histcmp, '') || 'Excluído em ' || to_char(LOCALTIMESTAMP, 'DD/MM/YYYY HH24:MI:SS') || ' '
                 || CAST(CURRENT_TIMESTAMP AS text)
 WHERE idemp = :idemp AND COALESCE(status, 'A') = 'A' AND id = ANY(CAST(:ids AS int[]))
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
// The index rows of the drafts just binned, in the bin's transaction.
constexpr TSql kSqlExcluirIndice{"nfecns.excluir.indice", R"sql(
DELETE FROM fiscal.documento
 WHERE tipo IN ('NFE', 'NFCE') AND empresa = :idemp AND id_documento = ANY(CAST(:ids AS bigint[]))
)sql"};
// Works only on rows that are in the bin, so an id already active changes nothing and is not
// returned. The COALESCE around the history matters: joining text to a NULL gives NULL, and the
// note would be lost for a document without history. The user column takes whoever restores,
// replacing whoever binned.
constexpr TSql kSqlRestaurar{"nfecns.restaurar", R"sql(
UPDATE nfe.nfe
   SET status = 'A', iduserdel = :usuario,
       histcmp = COALESCE(histcmp, '') || 'Restaurado em ' || to_char(LOCALTIMESTAMP, 'DD/MM/YYYY HH24:MI:SS') || ' '
                 || CAST(CURRENT_TIMESTAMP AS text)
 WHERE idemp = :idemp AND status = 'L' AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};

// The company's drafts of the list that lie in the bin, locked for the restore.
constexpr TSql kSqlRestaurarDaLixeira{"nfecns.restaurar.na_lixeira", R"sql(
SELECT id FROM nfe.nfe WHERE idemp = :idemp AND status = 'L' AND id = ANY(CAST(:ids AS int[])) ORDER BY id FOR UPDATE
)sql"};
// A live document of the draft's sale other than the draft (a sale holds one live NF-e/NFC-e): the draft stays in
// the bin while it is there.
constexpr TSql kSqlRestaurarVendaViva{"nfecns.restaurar.venda_viva", R"sql(
SELECT o.id
  FROM nfe.nfe n
  JOIN nfe.nfe o ON o.idemp = n.idemp AND o.idvnd = n.idvnd AND o.id <> n.id
 WHERE n.id = :id AND n.idemp = :idemp AND COALESCE(n.situacao, '') NOT IN ('Cancelada', 'Denegada')
   AND COALESCE(o.status, 'A') <> 'L' AND COALESCE(o.situacao, '') NOT IN ('Cancelada', 'Denegada')
 ORDER BY o.id
 LIMIT 1
)sql"};
// What the index needs of drafts.
constexpr TSql kSqlDadosIndice{"nfecns.dados_indice", R"sql(
SELECT id, idemp, COALESCE(mod, '55') AS mod, COALESCE(nnf, 0) AS nnf, COALESCE(serie, 1) AS serie,
       COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot, COALESCE(CAST(demi AS text), '') AS demi,
       COALESCE(cli_nome, '') AS cli_nome, COALESCE(cli_cnpjcpf, '') AS cli_cnpjcpf,
       CAST(COALESCE(vl_doc, 0) AS double precision) AS vl_doc, COALESCE(situacao, '') AS situacao,
       COALESCE(tpamb, 2) AS tpamb
  FROM nfe.nfe
 WHERE id = ANY(CAST(:ids AS int[]))
)sql"};

// For messages, logs and the answer only, as in "3,7"; the queries take their ids through
// IntArrayParam.
std::string ListaIds(const std::vector<int>& ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// Translates the document's situation into the status kept in the index. The spelling must match
// exactly, and every other situation, an empty one included, is indexed as a draft.
std::string_view StatusFiscal(std::string_view situacao) {
    if (situacao == "Autorizada") return SF_AUTORIZADO;
    if (situacao == "Cancelada") return SF_CANCELADO;
    if (situacao == "Rejeitada") return SF_REJEITADO;
    if (situacao == "Denegada") return SF_DENEGADO;
    return SF_RASCUNHO;
}
}  // namespace

// Takes rows of which only "id" matters and reads the rest again inside the same transaction, so
// the index receives what that transaction has just written. Call it after the document has its
// final number and state: as an existing index row is left alone, a later change would not reach
// it from here.
void TCommandNFeCns::GarantirIndice(TTransaction& tx, const ordered_json& rows) {
    std::vector<int> ids;
    for (const ordered_json& r : rows) ids.push_back(static_cast<int>(ReadInt64(r, "id")));
    // Nothing was changed, so there is nothing to index and no query is sent.
    if (ids.empty()) return;
    for (const ordered_json& r : tx.Query(kSqlDadosIndice, {{"ids", IntArrayParam(ids)}})) {
        // Only 65 becomes an NFC-e; every other model, and a NULL one read as 55, is indexed as an
        // NF-e.
        const bool nfce = ReadText(r, "mod") == "65";
        TFiscalDocParams doc;
        doc.Empresa = ReadInt(r, "idemp");
        doc.Tipo = std::string(nfce ? TD_NFCE : TD_NFE);
        doc.Modelo = nfce ? 65 : 55;
        doc.IdDocumento = ReadInt64(r, "id");
        doc.Numero = ReadInt(r, "nnf");
        doc.Serie = ReadInt(r, "serie");
        doc.Chave = ReadText(r, "idnfe");
        doc.Protocolo = ReadText(r, "nprot");
        doc.DataEmissao = ReadText(r, "demi");
        doc.NomeCliente = ReadText(r, "cli_nome");
        doc.CpfCnpj = ReadText(r, "cli_cnpjcpf");
        doc.ValorTotal = ReadDecimal(r, "vl_doc");
        doc.StatusFiscal = std::string(StatusFiscal(ReadText(r, "situacao")));
        doc.Ambiente = static_cast<int16_t>(ReadInt(r, "tpamb"));
        doc.Origem = foERP;
        TFiscalDocumentoIndex::InserirEm(tx, doc);  // keeps an existing row as it is
    }
}

// Asks the bin's rule about each id, moves the accepted ones and removes their index rows in one
// transaction. A mixed request succeeds in part: the answer lists the refused documents beside the
// number moved, and it fails only when nothing moved.
TServerResponse TCommandNFeCns::ProcessExcluir(const ordered_json& params) {
    const std::vector<int> ids = IdsValidos(params);
    if (ids.empty()) return Fail(std::string(kIdsObrigatorios));
    const int idemp = CurrentCompanyID();
    // The drafts and their index rows together: a restore meanwhile waits for both.
    ordered_json recusadas = ordered_json::array();
    const ordered_json alteradas = InTransaction([&](TTransaction& tx) {
        // The list lives outside the lambda because the answer needs it after the commit. Emptying
        // it on entry keeps refusals from being listed twice should the body run more than once.
        recusadas = ordered_json::array();
        // The single bin's rule over the whole list at once: a protocol or a live mark keeps a document where it
        // is, and says so; an id of no active draft of the company is passed over, as the list always did.
        const std::vector<int64_t> todos(ids.begin(), ids.end());
        // The verdicts are keyed by id so that the loop below can follow the request's order,
        // whatever order they arrive in.
        std::unordered_map<int64_t, TFiscalRecusaLixeira> regras;
        for (auto& [id, regra] : FiscalRecusasLixeira(tx, kGuardaNFe, todos, idemp))
            regras.emplace(id, std::move(regra));
        std::vector<int> aceitos;
        for (const int id : ids) {  // the refusals in the order asked
            const auto regra = regras.find(id);
            // An id without a verdict, or one already in the bin, is neither accepted nor refused.
            // It shows only as the difference between "count" and "alteradas".
            if (regra == regras.end() || regra->second.Motivo == flNaLixeira) continue;
            if (regra->second.Motivo == flLivre)
                aceitos.push_back(id);
            else
                recusadas.push_back({{"id", id}, {"motivo", TCommandNFe::MotivoLixeira(regra->second)}});
        }
        // With nothing accepted no update is sent, and the empty array tells the code after the
        // transaction that no row moved.
        if (aceitos.empty()) return ordered_json::array();
        // The update repeats its own guards on status and on a recent processing mark, so it can
        // return fewer rows than were accepted. The returned rows, not the accepted ids, are what
        // really moved.
        ordered_json rows =
            tx.Query(kSqlExcluir, {{"usuario", CurrentUserID()}, {"idemp", idemp}, {"ids", IntArrayParam(aceitos)}});
        // Only documents that really moved lose their index row; one that the update passed over
        // stays both active and indexed.
        std::vector<int> binned;
        for (const ordered_json& r : rows) binned.push_back(static_cast<int>(ReadInt64(r, "id")));
        if (!binned.empty()) tx.Command(kSqlExcluirIndice, {{"idemp", idemp}, {"ids", IntArrayParam(binned)}});
        return rows;
    });
    // Nothing moved because the bin's rule kept every one: a refusal, not a success.
    if (alteradas.empty() && !recusadas.empty())
        return Fail(fmt::format(
            "NF-e {} não foi movida para lixeira: {}", ReadInt64(recusadas[0], "id"), ReadText(recusadas[0], "motivo")
        ));
    const std::string lista = ListaIds(ids);
    // No id named an active draft of the company (missing, another company's, already binned): nothing to answer
    // as a success. Another company's answers as a missing one.
    if (alteradas.empty()) return Fail(fmt::format("NF-e não encontrada entre as ativas da empresa (ids {})", lista));
    Logger().Infof("NF-e excluída (lixeira) | Empresa={} | User={} | IDs={}", idemp, CurrentUserID(), lista);
    // The count is the ids asked for; "alteradas" says how many rows really moved, "recusadas" which stayed and why.
    ordered_json dados = {{"ids", lista}, {"count", ids.size()}, {"alteradas", alteradas.size()}};
    // The key is present only when something was refused. With ids 4, 5 and 6 and only 5 refused,
    // the answer has count 3, alteradas 2 and one entry in "recusadas".
    if (!recusadas.empty()) dados["recusadas"] = std::move(recusadas);
    return Ok(fmt::format("{} NF-e(s) movida(s) para lixeira", ids.size()), std::move(dados));
}

// The reverse of ProcessExcluir: it checks each binned draft, returns the accepted ones to active
// and gives them their index rows again. A refused draft stays in the bin with its reason, without
// holding back the others.
TServerResponse TCommandNFeCns::ProcessRestaurar(const ordered_json& params) {
    const std::vector<int> ids = IdsValidos(params);
    if (ids.empty()) return Fail(std::string(kIdsObrigatorios));
    const int idemp = CurrentCompanyID();
    // Runs before the transaction opens, because the number check inside it depends on the
    // voidings' table being there.
    FiscalGarantirInutilizacao(*this);
    // A binned draft lost its index row; it comes back with the draft, in one transaction. Under the voidings' lock:
    // a draft whose number was voided (or is being voided) meanwhile stays in the bin.
    ordered_json recusadas = ordered_json::array();
    const ordered_json alteradas = InTransaction(TAdvisoryKey{"nfe.inutilizacao", idemp}, [&](TTransaction& tx) {
        recusadas = ordered_json::array();
        std::vector<int> aceitos;
        for (const ordered_json& naLixeira :
             tx.Query(kSqlRestaurarDaLixeira, {{"idemp", idemp}, {"ids", IntArrayParam(ids)}})) {
            // Only ids that lie in the company's bin reach this loop, with their rows locked until
            // the transaction ends, so their state cannot change between the checks and the
            // update.
            const int id = ReadInt(naLixeira, "id");
            // The number is checked first and the sale only if the number passes, so a draft gets
            // one reason even when both would apply.
            if (std::string recusa = FiscalRecusaNumeroInutilizadoNFe(tx, id, idemp, "restaurada"); !recusa.empty())
                recusadas.push_back({{"id", id}, {"motivo", std::move(recusa)}});
            else if (const std::optional<ordered_json> outro = tx.QueryOne(kSqlRestaurarVendaViva, {{"id", id}, {"idemp", idemp}}))
                recusadas.push_back(
                    {{"id", id},
                     {"motivo",
                      fmt::format(
                          "a venda já possui outro documento fiscal (nfe_id={}): uma venda tem um só documento fiscal",
                          ReadInt64(*outro, "id")
                      )}}
                );
            else
                aceitos.push_back(id);
        }
        if (aceitos.empty()) return ordered_json::array();
        ordered_json rows =
            tx.Query(kSqlRestaurar, {{"usuario", CurrentUserID()}, {"idemp", idemp}, {"ids", IntArrayParam(aceitos)}});
        // Comes after the update and uses its returned rows, so only restored drafts are indexed
        // again.
        GarantirIndice(tx, rows);
        return rows;
    });
    // As with binning, a request in which nothing moved and something was refused is a failure
    // that quotes the first refusal; with at least one draft restored, the refusals travel in the
    // answer instead.
    if (alteradas.empty() && !recusadas.empty())
        return Fail(fmt::format(
            "NF-e {} não foi restaurada: {}", ReadInt64(recusadas[0], "id"), ReadText(recusadas[0], "motivo")
        ));
    const std::string lista = ListaIds(ids);
    Logger().Infof("NF-e restaurada | Empresa={} | User={} | IDs={}", idemp, CurrentUserID(), lista);
    ordered_json dados = {{"ids", lista}, {"count", ids.size()}, {"alteradas", alteradas.size()}};
    if (!recusadas.empty()) dados["recusadas"] = std::move(recusadas);
    return Ok(fmt::format("{} NF-e(s) restaurada(s) da lixeira", ids.size()), std::move(dados));
}

namespace {
// A document of another company or one in the bin gives no row, so the caller answers both with
// the same message.
constexpr TSql kSqlAtivaDaEmpresa{"nfecns.duplicar.origem", R"sql(
SELECT id FROM nfe.nfe WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'A') = 'A'
)sql"};
// The copying itself happens in this database function; the code here relies only on the id it
// returns and then cleans, numbers and indexes the new row.
constexpr TSql kSqlDuplicar{"nfecns.duplicar", R"sql(
SELECT nfe.duplicar_nfe_simples(:id_nfe_origem) AS id_novo
)sql"};
// The copy is a draft that never left: no mark of the original's send or wait, no record of its verdicts.
constexpr TSql kSqlDuplicarLimpar{"nfecns.duplicar.limpar", R"sql(
UPDATE nfe.nfe
   SET em_processamento = NULL, aguarda_confirmacao = NULL, nprot_cancelamento = NULL, nrcb = NULL
 WHERE id = :id
RETURNING idemp, mod, serie, nnf
)sql"};
// Sent only when the number worked out differs from the one the copy already has.
constexpr TSql kSqlDuplicarNumero{"nfecns.duplicar.numero", R"sql(
UPDATE nfe.nfe SET nnf = :nnf WHERE id = :id
)sql"};
// The copy's plan keeps its intervals: each due date moves by the days the issue date moved (one without a date, or
// a draft without one, stays).
constexpr TSql kSqlDuplicarMoverPlano{"nfecns.duplicar.mover_plano", R"sql(
UPDATE nfe.nfeduplicatas d
   SET dtavnc = d.dtavnc + (c.demi - o.demi)
  FROM nfe.nfe c, nfe.nfe o
 WHERE c.id = :copia AND o.id = :origem AND d.idnfe = c.id
   AND d.dtavnc IS NOT NULL AND c.demi IS NOT NULL AND o.demi IS NOT NULL
)sql"};
// Numbers the instalments from 1 by due date, with the id deciding between equal dates. The issue
// date and total of the copy repeat on every row, so the caller can read them from the first.
// "fora" marks a date outside years 1 to 9999; without the COALESCE an instalment with no date
// would give NULL there instead of false.
constexpr TSql kSqlDuplicarPlano{"nfecns.duplicar.plano", R"sql(
SELECT CAST(row_number() OVER (ORDER BY d.dtavnc, d.id) AS integer) AS n,
       COALESCE(to_char(d.dtavnc, 'YYYY-MM-DD'), '') AS dtavnc, CAST(COALESCE(d.vlrprc, 0) AS float8) AS vlrprc,
       COALESCE(to_char(c.demi, 'YYYY-MM-DD'), '') AS demi, CAST(COALESCE(c.vl_doc, 0) AS float8) AS total,
       COALESCE(d.dtavnc NOT BETWEEN DATE '0001-01-01' AND DATE '9999-12-31', false) AS fora
  FROM nfe.nfeduplicatas d
  JOIN nfe.nfe c ON c.id = d.idnfe
 WHERE d.idnfe = :copia
 ORDER BY d.dtavnc, d.id
)sql"};

// The copy's instalments moved with its issue date, then checked as instalments entered one by one are.
void PlanoDaCopiaNFe(TTransaction& tx, int64_t origem, int64_t copia) {
    // The dates must move before the plan is read back and checked. If the original was issued on
    // 1 March with an instalment due on 31 March, a copy issued on 10 April is 40 days later, and
    // its instalment falls due on 10 May.
    tx.Command(
        kSqlDuplicarMoverPlano, {{"origem", static_cast<long long>(origem)}, {"copia", static_cast<long long>(copia)}}
    );
    const ordered_json linhas = tx.Query(kSqlDuplicarPlano, {{"copia", static_cast<long long>(copia)}});
    // A copy without instalments has no plan to check, and the first row read below would not
    // exist.
    if (linhas.empty()) return;
    std::vector<TParcelaDoPlano> plano;
    for (const ordered_json& l : linhas)
        plano.push_back(
            {std::to_string(TCommandBase::ReadInt(l, "n")),
             TCommandBase::ReadText(l, "dtavnc"),
             TCommandBase::ReadDecimal(l, "vlrprc"),
             TCommandBase::ReadBool(l, "fora")}
        );
    // The check sees the moved dates against the copy's own issue date and total. It runs inside
    // the duplication's transaction and before the index row is written.
    if (const std::optional<std::string> recusa = RecusaPlanoDeParcelas(
            plano,
            TCommandBase::ReadText(linhas[0], "demi"),
            TCommandBase::ReadDecimal(linhas[0], "total"),
            "das duplicatas",
            "da NF-e"
        ))
        TCommandBase::Refuse(*recusa);
}
}  // namespace

// The tests that can refuse the request come first, outside the transaction, so a refusal there
// costs no copy. Inside it the order matters: copy, clear the marks, number, move the instalments,
// then index.
TServerResponse TCommandNFeCns::ProcessDuplicar(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    if (!QueryOne(kSqlAtivaDaEmpresa, {{"id", id}, {"idemp", CurrentCompanyID()}})) {
        return Fail(fmt::format("NF-e não encontrada ou já está na lixeira (nfe_id={})", id));
    }
    // While a send or cancellation of the original may reach the authority, a copy could go out as a second invoice
    // of the same sale: its outcome is known first.
    if (const TFiscalMarca marca = FiscalMarca(*this, kGuardaNFe, id); marca != fmNenhuma)
        return Fail(FiscalMensagemMarca(kGuardaNFe, marca));
    // The copy takes a number: not for a company whose state cannot describe it.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, CurrentCompanyID()); !recusa.empty())
        return Fail(recusa);
    // The copy, its clean state, its number and its index row come together.
    FiscalGarantirInutilizacao(*this);
    // The result has three forms: no value when the function gave no row, a value below 1 when it
    // gave no usable id, and otherwise the new id. The first two become separate failure messages
    // after the transaction.
    const std::optional<int64_t> novo = InTransaction([&](TTransaction& tx) -> std::optional<int64_t> {
        const std::optional<ordered_json> row = tx.QueryOne(kSqlDuplicar, {{"id_nfe_origem", id}});
        if (!row) return std::nullopt;
        const int64_t criada = ReadInt64(*row, "id_novo");
        // Returns before any further step, since there is no row to clean, number or index.
        if (criada < 1) return criada;
        // The copy is numbered as every new draft is (under the lock the copy took): a voided number, or one a
        // voiding out at the service claims, is skipped, since a draft under it could never be signed.
        if (const std::optional<ordered_json> copia = tx.QueryOne(kSqlDuplicarLimpar, {{"id", criada}})) {
            // The copy's own id is passed as the row to leave out, so its present number does not
            // count as taken. If the copy holds 120 and the highest other number is 119, the
            // result is 120 again, provided it is not voided, and no update follows.
            const int nnf = TCommandNFe::ProximoNumero(
                tx, ReadInt(*copia, "idemp"), ReadText(*copia, "mod"), ReadInt(*copia, "serie"), criada
            );
            if (nnf != ReadInt(*copia, "nnf")) tx.Command(kSqlDuplicarNumero, {{"id", criada}, {"nnf", nnf}});
        }
        PlanoDaCopiaNFe(tx, id, criada);
        // The extra braces make an array holding one object with an "id", the same shape an
        // update's returned rows have. It comes after the numbering so that the index gets the
        // final number.
        GarantirIndice(tx, ordered_json::array({{{"id", criada}}}));
        return criada;
    });
    if (!novo) return Fail("Falha ao chamar nfe.duplicar_nfe_simples()");
    if (*novo < 1) return Fail("Stored procedure não retornou ID válido");
    Logger().Infof("NF-e duplicada | Empresa={} | Original={} | Nova={}", CurrentCompanyID(), id, *novo);
    return Ok(
        fmt::format("NF-e duplicada com sucesso | Original: {} → Nova: {}", id, *novo),
        {{"nfe_id_original", id}, {"nfe_id_novo", *novo}}
    );
}

namespace {
// Has no condition on status, so the queue of a document in the bin can still be read.
constexpr TSql kSqlDocumentoDaEmpresa{"nfecns.fila.documento", R"sql(
SELECT id FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
// Takes the latest entry by start time. PostgreSQL puts NULLs first in a descending sort, so NULLS
// LAST keeps an entry that has not started from hiding one that has. The duration is whole seconds
// rounded down, 12.9 giving 12, and is NULL while the end is missing.
constexpr TSql kSqlUltimaFila{"nfecns.fila", R"sql(
SELECT id, idpedido, modelo, status, cstat, tentativas,
       to_char(inicio, 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS inicio,
       to_char(fim, 'YYYY-MM-DD"T"HH24:MI:SS"Z"') AS fim,
       CAST(FLOOR(EXTRACT(EPOCH FROM (fim - inicio))) AS bigint) AS duracao_s, mensagem
  FROM nfe.documento_fiscal_fila
 WHERE iddocumento = :id
 ORDER BY inicio DESC NULLS LAST, id DESC
 LIMIT 1
)sql"};
}  // namespace

TServerResponse TCommandNFeCns::ProcessFila(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    // The ownership test has to come first, because the queue query looks only at the document id
    // and not at the company.
    if (!QueryOne(kSqlDocumentoDaEmpresa, {{"id", id}, {"idemp", CurrentCompanyID()}})) {
        return Fail("Documento não encontrado");
    }
    std::optional<ordered_json> fila = QueryOne(kSqlUltimaFila, {{"id", id}});
    // A document that never entered the queue is a success with an empty object, not an error.
    return Ok("", {{"fila", fila ? std::move(*fila) : ordered_json::object()}, {"etapas", ordered_json::array()}});
}

namespace {
// Active documents of the company emitted in the period, of one situation and model when given.
constexpr TSql kSqlContarSit{"nfecns.kpis", R"sql(
SELECT COUNT(*)
  FROM nfe.nfe
 WHERE idemp = :idemp AND COALESCE(status, 'A') = 'A'
   AND CAST(demi AS date) BETWEEN COALESCE(CAST(NULLIF(:d1, '') AS date), CURRENT_DATE)
                              AND COALESCE(CAST(NULLIF(:d2, '') AS date), CURRENT_DATE)
   AND (:situacao = '' OR situacao = :situacao)
   AND (:modelo = '' OR COALESCE(mod, '55') = :modelo)
)sql"};
}  // namespace

// An empty situation or model lifts that condition instead of looking for empty values:
// "Rejeitada" with an empty model counts the rejected documents of both models. Documents in the
// bin are left out.
int TCommandNFeCns::ContarSit(
    std::string_view situacao, std::string_view modelo, const std::string& d1, const std::string& d2
) {
    const ordered_json n = ExecuteScalar(
        kSqlContarSit,
        {{"idemp", CurrentCompanyID()}, {"d1", d1}, {"d2", d2}, {"situacao", situacao}, {"modelo", modelo}}
    );
    return static_cast<int>(ValueInt64(n));
}

// Runs one count per figure, all over the same period. An absent date becomes today in the SQL, so
// without dates every figure is for today; with dates, "total_hoje" covers that period like the
// others.
TServerResponse TCommandNFeCns::ProcessKpis(const ordered_json& params) {
    const std::string d1 = ReadDate(params, "data1").value_or(std::string());
    const std::string d2 = ReadDate(params, "data2").value_or(std::string());
    return Ok(
        "",
        {{"nfe_autorizadas", ContarSit("Autorizada", "55", d1, d2)},
         {"nfce_autorizadas", ContarSit("Autorizada", "65", d1, d2)},
         {"rejeitadas", ContarSit("Rejeitada", "", d1, d2)},
         {"canceladas", ContarSit("Cancelada", "", d1, d2)},
         {"total_hoje", ContarSit("", "", d1, d2)}}
    );
}

namespace {
// Needs the ALTER right only when the column is really missing (checked in the catalogue first).
constexpr std::string_view kSqlGarantirDuracao = R"sql(
DO $ddl$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'documento_fiscal_fila'
                      AND column_name = 'duracao_s') THEN
        ALTER TABLE nfe.documento_fiscal_fila ADD COLUMN IF NOT EXISTS duracao_s NUMERIC(10,2);
    END IF;
END
$ddl$
)sql";

// These states appear in the monitor's answer even with a count of zero. A state missing here is
// left out of "contagens", though its rows still enter the metrics' total.
constexpr std::string_view kStatusFila[] = {
    "PENDENTE", "GERANDO_XML", "ASSINANDO", "TRANSMITINDO", "CONSULTANDO", "AUTORIZADO", "ERRO"};

// Counts only entries started today; one without a start time matches no date and is left out.
constexpr TSql kSqlContagensFila{"nfecns.monitorfila.contagens", R"sql(
SELECT status, COUNT(*) AS total
  FROM nfe.documento_fiscal_fila
 WHERE idemp = :idemp AND CAST(inicio AS date) = CURRENT_DATE
 GROUP BY status
)sql"};
// The three durations look only at authorised entries, so a quick failure does not lower the
// average. With none today they come out as 0 instead of NULL.
constexpr TSql kSqlMetricasFila{"nfecns.monitorfila.metricas", R"sql(
SELECT COUNT(*) AS total_hoje,
       COUNT(*) FILTER (WHERE status = 'AUTORIZADO') AS autorizados,
       COUNT(*) FILTER (WHERE status = 'ERRO') AS erros,
       CAST(COALESCE(ROUND(AVG(duracao_s) FILTER (WHERE status = 'AUTORIZADO'), 2), 0) AS double precision)
           AS duracao_media,
       CAST(COALESCE(ROUND(MIN(duracao_s) FILTER (WHERE status = 'AUTORIZADO'), 2), 0) AS double precision)
           AS duracao_minima,
       CAST(COALESCE(ROUND(MAX(duracao_s) FILTER (WHERE status = 'AUTORIZADO'), 2), 0) AS double precision)
           AS duracao_maxima
  FROM nfe.documento_fiscal_fila
 WHERE idemp = :idemp AND CAST(inicio AS date) = CURRENT_DATE
)sql"};
// Unlike the counts and metrics it is not held to today, so a quiet day still shows the latest
// entries. The left join keeps an entry whose document no longer exists, with an empty number and
// client.
constexpr TSql kSqlUltimasFila{"nfecns.monitorfila.ultimas", R"sql(
SELECT f.id, f.idpedido, COALESCE(f.modelo, 55) AS modelo, f.status,
       CAST(COALESCE(ROUND(f.duracao_s, 2), 0) AS double precision) AS duracao_s,
       to_char(f.inicio, 'HH24:MI:SS') AS hora, to_char(f.inicio, 'YYYY-MM-DD HH24:MI:SS') AS inicio, f.mensagem,
       COALESCE(CAST(n.nnf AS text), '') AS numero, COALESCE(n.cli_nome, '') AS cliente
  FROM nfe.documento_fiscal_fila f
  LEFT JOIN nfe.nfe n ON n.id = f.iddocumento
 WHERE f.idemp = :idemp
 ORDER BY f.inicio DESC NULLS LAST, f.id DESC
 LIMIT :limite
)sql"};
// Needs no NULLS LAST, because the condition on today's date already drops entries without a
// start.
constexpr TSql kSqlUltimosErros{"nfecns.monitorfila.erros", R"sql(
SELECT f.id, f.idpedido, f.modelo, to_char(f.inicio, 'HH24:MI:SS') AS hora, f.mensagem,
       COALESCE(CAST(n.nnf AS text), '') AS numero, COALESCE(n.cli_nome, '') AS cliente
  FROM nfe.documento_fiscal_fila f
  LEFT JOIN nfe.nfe n ON n.id = f.iddocumento
 WHERE f.idemp = :idemp AND f.status = 'ERRO' AND CAST(f.inicio AS date) = CURRENT_DATE
 ORDER BY f.inicio DESC, f.id DESC
 LIMIT 5
)sql"};
}  // namespace

TServerResponse TCommandNFeCns::ProcessMonitorFila(const ordered_json& params) {
    // Clamping to 0 and 101, one step outside the valid range on each side, keeps a bad value
    // recognisable: 500 becomes 101 and then 15, and -3 becomes 0 and then 15, while 100 stays
    // 100. Clamping straight to 1 and 100 would turn 500 into 100.
    int limite = static_cast<int>(ReadClamped(params, "limite", 0, 101, 15));  // out of range, even past 64 bits
    if (limite < 1 || limite > 100) limite = 15;
    // Must run before the queries below, which read duracao_s and would fail on a table without
    // that column.
    EnsureOnce("nfe.documento_fiscal_fila.duracao_s", kSqlGarantirDuracao);
    const int idemp = CurrentCompanyID();

    ordered_json contagens = ordered_json::object();
    // Every known state starts at zero, since the grouped query returns no row for a state without
    // entries.
    for (const std::string_view s : kStatusFila) contagens[std::string(s)] = 0;
    for (const ordered_json& r : ExecuteQuery(kSqlContagensFila, {{"idemp", idemp}})) {
        const std::string status = ReadText(r, "status");
        // Only keys set up above are filled, so an unexpected state in the table does not add a
        // new key to the answer.
        if (contagens.contains(status)) contagens[status] = ReadInt64(r, "total");
    }
    const std::optional<ordered_json> metricas = QueryOne(kSqlMetricasFila, {{"idemp", idemp}});
    return Ok(
        "Monitor de fila retornado",
        {{"contagens", std::move(contagens)},
         {"metricas", metricas ? *metricas : ordered_json::object()},
         {"ultimas", ExecuteQuery(kSqlUltimasFila, {{"idemp", idemp}, {"limite", limite}})},
         {"ultimos_erros", ExecuteQuery(kSqlUltimosErros, {{"idemp", idemp}})}}
    );
}

// The single entry point: each row of the table ties a command name to its handler and to the
// opening words of its error message. A new command needs its handler and a row here; a name found
// in no row gets the unknown-command texts.
TServerResponse TCommandNFeCns::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandNFeCns;
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"nfecns.listar", &T::ProcessListar, "Erro ao listar NF-e: "},
        {"nfecns.excluir", &T::ProcessExcluir, "Erro ao excluir NF-e: "},
        {"nfecns.restaurar", &T::ProcessRestaurar, "Erro ao restaurar NF-e: "},
        {"nfecns.duplicar", &T::ProcessDuplicar, "Erro ao duplicar NF-e: "},
        {"nfecns.fila", &T::ProcessFila, "Erro ao buscar fila: "},
        {"nfecns.kpis", &T::ProcessKpis, "Erro ao calcular KPIs: "},
        {"nfecns.monitorfila", &T::ProcessMonitorFila, "Erro no monitor de fila: "},
    };
    return Dispatch(
        kActions,
        command,
        params,
        TUnknownAction{"TCommandNFeCns: comando inválido: ", "Comando NF-e Cns não reconhecido: "}
    );
}
