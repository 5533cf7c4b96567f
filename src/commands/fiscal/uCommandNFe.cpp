#include "commands/fiscal/uCommandNFe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr size_t kMaxNatOp = 60;
constexpr std::string_view kNfeIdObrigatorio = "Parâmetro nfe_id obrigatório";
constexpr std::string_view kNfeNaoEncontrada = "NF-e não encontrada";
constexpr std::string_view kFechada = "NF-e autorizada ou cancelada não pode ser alterada";
// The authority's series field holds three digits: a wider number would go out as another series.
constexpr int kSerieMaxima = 999;

int SerieValida(int serie) {
    if (serie < 0 || serie > kSerieMaxima)
        throw std::invalid_argument(fmt::format("Série da NF-e deve ser um número de 0 a {}", kSerieMaxima));
    return serie;
}

// "cli_num" counts only as a JSON string holding a number; anything else is 0 (stored as NULL).
int NumeroCasa(const ordered_json& p) {
    return TCommandBase::ReadText(p, "cli_num").empty() ? 0 : FiscalSafeInt(p, "cli_num", 0);
}

std::string MensagemNatOp(size_t tamanho) {
    return fmt::format(
        "Natureza da operação excede o limite da NF-e: {}/{} caracteres. Reduza o texto para salvar.",
        tamanho,
        kMaxNatOp
    );
}

// Values written alike by creation and change.
TSqlParams CamposDocumento(const ordered_json& p, const std::string& natop) {
    return {
        {"finnfe", FiscalSafeInt(p, "finnfe", 1)},
        {"tpemis", FiscalSafeInt(p, "tpemis", 1)},
        {"indpag", FiscalSafeInt(p, "indpag", 0)},
        {"tpag", FiscalSafeInt(p, "tpag", 0)},
        {"indpres", FiscalSafeInt(p, "indpres", 0)},
        {"demi", TCommandBase::RequireDate(p, "demi")},
        {"dsaient", TCommandBase::RequireDate(p, "dsaient")},
        {"natop", natop},
        {"tpnf", FiscalSafeInt(p, "tpnf", 1)},
        {"regime", FiscalSafeInt(p, "regime", 1)},
        {"refnfe", TCommandBase::ReadText(p, "refnfe")},
        {"cli_nome", TCommandBase::ReadText(p, "cli_nome")},
        {"cli_nomefnt", TCommandBase::ReadText(p, "cli_nomefnt")},
        {"cli_cnpjcpf", TCommandBase::ReadText(p, "cli_cnpjcpf")},
        {"cli_tipdoc", TCommandBase::ReadText(p, "cli_tipdoc")},
        {"cli_end", TCommandBase::ReadText(p, "cli_end")},
        {"cli_num", NumeroCasa(p)},
        {"cli_bairro", TCommandBase::ReadText(p, "cli_bairro")},
        {"cli_cep", TCommandBase::ReadText(p, "cli_cep")},
        {"cli_codcidade", FiscalSafeInt(p, "cli_codcidade", 0)},
        {"cli_nomecidade", TCommandBase::ReadText(p, "cli_nomecidade")},
        {"cli_uf", TCommandBase::ReadText(p, "cli_uf")},
        {"cli_inscst", TCommandBase::ReadText(p, "cli_inscst")},
        {"cli_fone", TCommandBase::ReadText(p, "cli_fone")},
        {"cli_email", TCommandBase::ReadText(p, "cli_email")},
        {"cli_consumidorfinal", TCommandBase::ReadBool(p, "cli_consumidorfinal", false)},
        {"indiedest", FiscalSafeInt(p, "indiedest", 9)},
        {"trans_frete", FiscalSafeInt(p, "trans_frete", 9)},
        {"trans_nome", TCommandBase::ReadText(p, "trans_nome")},
        {"trans_cnpjcpf", NormalizarDocumentoTransporte(TCommandBase::ReadText(p, "trans_cnpjcpf"))},
        {"trans_inscst", TCommandBase::ReadText(p, "trans_inscst")},
        {"trans_end", TCommandBase::ReadText(p, "trans_end")},
        {"trans_ufend", TCommandBase::ReadText(p, "trans_ufend")},
        {"trans_cidade", TCommandBase::ReadText(p, "trans_cidade")},
        {"trans_placa", TCommandBase::ReadText(p, "trans_placa")},
        {"trans_ufplc", TCommandBase::ReadText(p, "trans_ufplc")},
        {"trans_qtde", FiscalSafeInt(p, "trans_qtde", 0)},
        {"trans_especie", TCommandBase::ReadText(p, "trans_especie")},
        {"trans_marca", TCommandBase::ReadText(p, "trans_marca")},
        {"trans_num", FiscalSafeInt(p, "trans_num", 0)},
        {"trans_pesob", FiscalSafeFloat(p, "trans_pesob", 0)},
        {"trans_pesol", FiscalSafeFloat(p, "trans_pesol", 0)},
        {"icmsst", TCommandBase::ReadBool(p, "icmsst", false)},
        {"aliqst", FiscalSafeFloat(p, "aliqst", 0)},
        {"prcmarg", FiscalSafeFloat(p, "prcmarg", 0)},
        {"adicionais", TCommandBase::ReadText(p, "adicionais", kTextoLivre)},
        {"infcpl", TCommandBase::ReadText(p, "infcpl", kTextoLivre)},
    };
}

// What the index row of a draft takes from the request, written alike by creation and change.
TFiscalDocParams IndiceDoRascunho(const ordered_json& p, int serie) {
    TFiscalDocParams doc;
    doc.Serie = serie;
    doc.DataEmissao = TCommandBase::ReadText(p, "demi");
    doc.NomeCliente = TCommandBase::ReadText(p, "cli_nome");
    doc.CpfCnpj = TCommandBase::ReadText(p, "cli_cnpjcpf");
    doc.StatusFiscal = std::string(SF_RASCUNHO);
    return doc;
}

// The index row of a new draft, but for its id and number.
TFiscalDocParams IndiceDoNovo(const ordered_json& p, int idemp, int mod, int serie, int tpamb) {
    TFiscalDocParams doc = IndiceDoRascunho(p, serie);
    doc.Empresa = idemp;
    doc.Tipo = std::string(mod == 65 ? TD_NFCE : TD_NFE);
    doc.Modelo = static_cast<int16_t>(mod);
    doc.Ambiente = static_cast<int16_t>(tpamb);
    doc.Origem = foERP;
    return doc;
}
}  // namespace

std::string TCommandNFe::ChaveNumeracao(std::string_view mod, int serie) {
    return fmt::format("nfe.nfe:{}:{}", mod, serie);
}

namespace {
constexpr TSql kSqlRegistrarErro{"nfe.registrar_erro_central", R"sql(
INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente,
                                      referencia_tipo, referencia_id, payload, mensagem_erro)
VALUES (:idemp, 'FISCAL', 'VALIDACAO', 'COM_ERRO', 3, 'Falha ao salvar NF-e', :motivo, 'VexaServer', 'NFE',
        NULLIF(CAST(:nfe_id AS bigint), 0),
        jsonb_build_object('acao', CAST(:acao AS text), 'motivo', CAST(:motivo AS text)), :motivo)
)sql"};
}  // namespace

void TCommandNFe::RegistrarErroCentral(std::string_view acao, std::string_view motivo, int64_t nfeId) {
    try {
        ExecuteCommand(
            kSqlRegistrarErro,
            {{"idemp", CurrentCompanyID()},
             {"motivo", motivo},
             {"nfe_id", static_cast<long long>(nfeId)},
             {"acao", acao}}
        );
    } catch (const std::exception& e) {
        Logger().Errorf("Falha ao registrar erro da NF-e na Central: {}", e.what());
    }
}

namespace {
constexpr TSql kSqlListar{"nfe.listar", R"sql(
SELECT id, idnfe, nnf, serie, tpamb, situacao, cstat, msnstat, nprot,
       to_char(demi, 'DD/MM/YYYY') AS demi,
       to_char(dtaaut, 'DD/MM/YYYY HH24:MI') AS dtaaut,
       COALESCE(emailsend, 0) AS emailsend,
       COALESCE(status, 'A') AS status,
       COALESCE(CASE WHEN mod ~ '^[0-9]{1,4}$' THEN CAST(mod AS integer) END, 55) AS mod
  FROM nfe.nfe
 WHERE idemp = :idemp
   AND COALESCE(status, 'A') = 'A'
   AND (NOT CAST(:filtra_mod AS boolean) OR mod = CAST(:mod AS varchar))
   AND (CAST(:situacao AS text) = '' OR situacao = CAST(:situacao AS text))
 ORDER BY id DESC
 LIMIT :limite OFFSET :offset
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessListar(const ordered_json& params) {
    const int64_t limite = ReadLimit(params, "limite", 50, 200);
    const int64_t offset = ReadOffset(params);
    const bool filtraMod = params.is_object() && params.contains("mod");
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"filtra_mod", filtraMod},
         {"mod", std::to_string(ReadInt(params, "mod", 55))},
         {"situacao", ReadText(params, "situacao")},
         {"limite", static_cast<long long>(limite)},
         {"offset", static_cast<long long>(offset)}}
    );
    const size_t n = rows.size();
    return Ok(fmt::format("{} NF-e(s) encontrada(s)", n), {{"nfes", std::move(rows)}, {"count", n}});
}

namespace {
constexpr TSql kSqlObter{"nfe.obter", R"sql(
SELECT id, idemp, idnfe, nnf, serie, tpamb, cstat, msnstat, nprot, situacao,
       to_char(demi, 'DD/MM/YYYY') AS demi,
       to_char(dtaaut, 'DD/MM/YYYY HH24:MI') AS dtaaut,
       cli_nome,
       COALESCE(emailsend, 0) AS emailsend,
       COALESCE(status, 'A') AS status
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNfeNaoEncontrada));
    return Ok("NF-e obtida com sucesso", {{"nfe", std::move(*row)}});
}

namespace {
constexpr TSql kSqlBuscar{"nfe.buscar", R"sql(
SELECT id, idemp, idnfe, idvnd, idcontrato, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod,
       to_char(demi, 'YYYY-MM-DD') AS demi,
       to_char(dsaient, 'YYYY-MM-DD') AS dsaient,
       to_char(dtaaut, 'YYYY-MM-DD') AS dtaaut,
       natop, tpnf, regime, refnfe,
       cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num, cli_bairro, cli_cep, cli_codcidade,
       cli_nomecidade, cli_uf,
       COALESCE(cli_pais, 1058) AS cli_pais,
       COALESCE(cli_nomepais, 'Brasil') AS cli_nomepais,
       COALESCE(cli_inscst, '') AS cli_inscst,
       COALESCE(cli_inscsufrm, '') AS cli_inscsufrm,
       COALESCE(cli_fone, '') AS cli_fone,
       COALESCE(cli_email, '') AS cli_email,
       COALESCE(cli_consumidorfinal, FALSE) AS cli_consumidorfinal,
       COALESCE(indiedest, 0) AS indiedest,
       COALESCE(trans_frete, 9) AS trans_frete,
       COALESCE(trans_nome, '') AS trans_nome,
       COALESCE(trans_cnpjcpf, '') AS trans_cnpjcpf,
       COALESCE(trans_inscst, '') AS trans_inscst,
       COALESCE(trans_end, '') AS trans_end,
       COALESCE(trans_ufend, '') AS trans_ufend,
       COALESCE(trans_cidade, '') AS trans_cidade,
       COALESCE(trans_placa, '') AS trans_placa,
       COALESCE(trans_ufplc, '') AS trans_ufplc,
       COALESCE(trans_qtde, 0) AS trans_qtde,
       COALESCE(trans_especie, '') AS trans_especie,
       COALESCE(trans_marca, '') AS trans_marca,
       COALESCE(trans_num, 0) AS trans_num,
       COALESCE(trans_pesob, 0) AS trans_pesob,
       COALESCE(trans_pesol, 0) AS trans_pesol,
       COALESCE(icmsst, FALSE) AS icmsst,
       COALESCE(aliqst, 0) AS aliqst,
       COALESCE(prcmarg, 0) AS prcmarg,
       COALESCE(adicionais, '') AS adicionais,
       COALESCE(infcpl, '') AS infcpl,
       COALESCE(obs, '') AS obs,
       situacao, cstat, msnstat, nprot,
       COALESCE(status, 'A') AS status,
       COALESCE(vl_doc, 0) AS vl_doc,
       COALESCE(origem, 'manual') AS origem
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlBuscar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNfeNaoEncontrada));
    return Ok("NF-e obtida", {{"nfe", std::move(*row)}});
}

namespace {
constexpr TSql kSqlSerieNFCe{"nfe.inserir.serie_nfce", R"sql(
SELECT COALESCE(nfe_serie, 1) FROM public.empresa WHERE cod = :idemp
)sql"};
constexpr TSql kSqlSerieNFe{"nfe.inserir.serie_nfe", R"sql(
SELECT COALESCE(serie, 1) FROM public.empresa WHERE cod = :idemp
)sql"};
// Every row of the company, model and series counts, those in the bin and cancelled ones too; a number voided, or
// claimed by a voiding out at the service, is skipped (a draft under it could never be signed).
constexpr TSql kSqlProximoNumero{"nfe.inserir.numero", R"sql(
WITH RECURSIVE n(v) AS (
    SELECT COALESCE(MAX(nnf), 0) + 1 FROM nfe.nfe
     WHERE idemp = :idemp AND mod = CAST(:mod AS varchar) AND serie = :serie AND id <> :excluir
    UNION ALL
    SELECT f.fim + 1
      FROM n
      JOIN LATERAL (SELECT MAX(i.num_fin) AS fim FROM nfe.inutilizacao i
                     WHERE i.idemp = :idemp AND i.serie = :serie AND n.v BETWEEN i.num_ini AND i.num_fin
                       AND (i.modelo IS NULL OR CAST(i.modelo AS text) = CAST(:mod AS text))
                       AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
                            OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')) f
        ON f.fim IS NOT NULL
)
SELECT MAX(v) FROM n
)sql"};
constexpr TSql kSqlInserir{"nfe.inserir", R"sql(
INSERT INTO nfe.nfe (idemp, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient, natop,
                     tpnf, regime, refnfe, cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num,
                     cli_bairro, cli_cep, cli_codcidade, cli_nomecidade, cli_uf, cli_inscst, cli_fone, cli_email,
                     cli_pais, cli_nomepais, cli_consumidorfinal, indiedest, trans_frete, trans_nome, trans_cnpjcpf,
                     trans_inscst, trans_end, trans_ufend, trans_cidade, trans_placa, trans_ufplc, trans_qtde,
                     trans_especie, trans_marca, trans_num, trans_pesob, trans_pesol, icmsst, aliqst, prcmarg,
                     adicionais, infcpl, origem, situacao, cstat, msnstat, status)
VALUES (:idemp, :tpamb, :finnfe, :serie, :nnf, :tpemis, :indpag, :tpag, :indpres, CAST(:mod AS varchar),
        CAST(:demi AS date), CAST(:dsaient AS date), :natop, :tpnf, :regime, :refnfe, :cli_nome, :cli_nomefnt,
        :cli_cnpjcpf, :cli_tipdoc, :cli_end, NULLIF(CAST(:cli_num AS integer), 0), :cli_bairro, :cli_cep,
        :cli_codcidade, :cli_nomecidade, :cli_uf, :cli_inscst, :cli_fone, :cli_email, 1058, 'Brasil',
        :cli_consumidorfinal, :indiedest, :trans_frete, :trans_nome, :trans_cnpjcpf, :trans_inscst, :trans_end,
        :trans_ufend, :trans_cidade, :trans_placa, :trans_ufplc, :trans_qtde, :trans_especie, :trans_marca,
        :trans_num, :trans_pesob, :trans_pesol, :icmsst, :aliqst, :prcmarg, :adicionais, :infcpl, :origem,
        'Em Digitação', 0, '', 'A')
RETURNING id
)sql"};
}  // namespace

int TCommandNFe::ProximoNumero(TTransaction& tx, int idemp, std::string_view mod, int serie, int64_t excluir) {
    return tx.Scalar<int>(
        kSqlProximoNumero, {{"idemp", idemp}, {"mod", std::string(mod)}, {"serie", serie}, {"excluir", excluir}}
    );
}

TServerResponse TCommandNFe::ProcessInserir(const ordered_json& params) {
    const int mod = ReadInt(params, "mod", 55);
    const std::string modTexto = std::to_string(mod);
    int serie = FiscalSafeInt(params, "serie", 0);
    const std::string natop = TrimCopy(ReadText(params, "natop"));
    if (const size_t tamanho = FiscalContarCaracteres(natop); tamanho > kMaxNatOp) {
        const std::string msg = MensagemNatOp(tamanho);
        RegistrarErroCentral("nfe.inserir", msg, 0);
        return Fail(msg);
    }
    // The stored environment is always the company's, whatever the request says.
    CarregarEmpresa();
    const int tpamb = FAmbienteDB > 0 ? FAmbienteDB : 2;
    const int idemp = CurrentCompanyID();
    if (serie < 1) {
        const TSql& sqlSerie = mod == 65 ? kSqlSerieNFCe : kSqlSerieNFe;
        serie = static_cast<int>(ValueInt64(ExecuteScalar(sqlSerie, {{"idemp", idemp}}), 1));
    }
    SerieValida(serie);
    TSqlParams values = CamposDocumento(params, natop);
    values.insert(
        values.end(),
        {{"idemp", idemp},
         {"tpamb", tpamb},
         {"serie", serie},
         {"mod", modTexto},
         {"origem", ReadText(params, "origem", "manual")}}
    );
    // Described and keyed under the company's state: one whose municipality lies elsewhere takes no number.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, idemp); !recusa.empty()) return Fail(recusa);
    // The number is taken and the row written under one lock per company, model and series.
    GarantirInutilizacao();
    int nnf = 0;
    const int id = InTransaction(TAdvisoryKey{ChaveNumeracao(modTexto, serie), idemp}, [&](TTransaction& tx) {
        nnf = ProximoNumero(tx, idemp, modTexto, serie);
        values.push_back({"nnf", nnf});
        return tx.Scalar<int>(kSqlInserir, values);
    });
    LogAudit("nfe.inserir", params);
    TFiscalDocParams doc = IndiceDoNovo(params, idemp, mod, serie, tpamb);
    doc.IdDocumento = id;
    doc.Numero = nnf;
    TFiscalDocumentoIndex(*this).Inserir(doc);
    return Ok("NF-e criada com sucesso", {{"id", id}, {"nnf", nnf}});
}

void TCommandNFe::RegistrarFalhaInserir(const ordered_json& /*params*/, const std::string& message) {
    RegistrarErroCentral("nfe.inserir", message, 0);
}

namespace {
constexpr TSql kSqlAtualizar{"nfe.atualizar", R"sql(
UPDATE nfe.nfe
   SET finnfe = :finnfe, serie = :serie, tpemis = :tpemis, indpag = :indpag, tpag = :tpag, indpres = :indpres,
       demi = CAST(:demi AS date), dsaient = CAST(:dsaient AS date), natop = :natop, tpnf = :tpnf,
       regime = :regime, refnfe = :refnfe, cli_nome = :cli_nome, cli_nomefnt = :cli_nomefnt,
       cli_cnpjcpf = :cli_cnpjcpf, cli_tipdoc = :cli_tipdoc, cli_end = :cli_end,
       cli_num = NULLIF(CAST(:cli_num AS integer), 0), cli_bairro = :cli_bairro, cli_cep = :cli_cep,
       cli_codcidade = :cli_codcidade, cli_nomecidade = :cli_nomecidade, cli_uf = :cli_uf,
       cli_inscst = :cli_inscst, cli_fone = :cli_fone, cli_email = :cli_email,
       cli_consumidorfinal = :cli_consumidorfinal, indiedest = :indiedest, trans_frete = :trans_frete,
       trans_nome = :trans_nome, trans_cnpjcpf = :trans_cnpjcpf, trans_inscst = :trans_inscst,
       trans_end = :trans_end, trans_ufend = :trans_ufend, trans_cidade = :trans_cidade,
       trans_placa = :trans_placa, trans_ufplc = :trans_ufplc, trans_qtde = :trans_qtde,
       trans_especie = :trans_especie, trans_marca = :trans_marca, trans_num = :trans_num,
       trans_pesob = :trans_pesob, trans_pesol = :trans_pesol, icmsst = :icmsst, aliqst = :aliqst,
       prcmarg = :prcmarg, adicionais = :adicionais, infcpl = :infcpl,
       vl_doc = CASE WHEN CAST(:vl_doc AS numeric) > COALESCE(vl_doc, 0) THEN CAST(:vl_doc AS numeric)
                     ELSE vl_doc END,
       nnf = CASE WHEN CAST(:nnf AS integer) > 0 THEN CAST(:nnf AS integer) ELSE nnf END,
       idnfe = CASE WHEN CAST(:nnf AS integer) > 0 THEN NULL ELSE idnfe END,
       xml_assinado = NULL, situacao = CASE WHEN situacao = 'Assinada' THEN 'Em Digitação' ELSE situacao END
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING CAST(COALESCE(vl_doc, 0) AS float8) AS vl_doc
)sql"};
constexpr TSql kSqlDaEmpresa{"nfe.atualizar.da_empresa", R"sql(
SELECT COALESCE(NULLIF(TRIM(CAST(mod AS text)), ''), '55') AS mod, serie FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlTravarSerie{"nfe.atualizar.travar_serie", R"sql(
SELECT COALESCE(serie, -1) AS serie FROM nfe.nfe WHERE id = :id AND idemp = :idemp FOR UPDATE
)sql"};

// The first of an editable draft's instalments (numbered by due date) that falls due before the given issue date.
constexpr TSql kSqlDuplicataAntesDaEmissao{"nfe.atualizar.duplicata_antes", R"sql(
SELECT d.n, to_char(d.dtavnc, 'YYYY-MM-DD') AS dtavnc
  FROM nfe.nfe n
  JOIN LATERAL (SELECT x.dtavnc, row_number() OVER (ORDER BY x.dtavnc, x.id) AS n
                  FROM nfe.nfeduplicatas x WHERE x.idnfe = n.id) d ON TRUE
 WHERE n.id = :id AND n.idemp = :idemp AND d.dtavnc < CAST(:demi AS date)
   AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
 ORDER BY d.n
 LIMIT 1
)sql"};

// An issue date moved past a stored instalment would leave it due before the document: refused, as the instalment
// itself is refused when entered.
void ConferirEmissaoDasDuplicatasNFe(TTransaction& tx, const TSqlParams& values, int nfeId, int idemp) {
    std::string demi;
    for (const TSqlParam& p : values)
        if (p.Name == "demi")
            if (const std::string* t = p.Value.As<std::string>()) demi = *t;
    if (demi.empty()) return;
    const std::optional<ordered_json> d =
        tx.QueryOne(kSqlDuplicataAntesDaEmissao, {{"id", nfeId}, {"idemp", idemp}, {"demi", demi}});
    if (!d) return;
    if (const std::optional<std::string> recusa = RecusaVencimentoParcela(
            std::to_string(TCommandBase::ReadInt64(*d, "n")),
            TCommandBase::ReadText(*d, "dtavnc"),
            "emissão do documento",
            demi
        ))
        TCommandBase::Refuse(*recusa);
}
}  // namespace

std::optional<ordered_json> TCommandNFe::GravarAlteracao(TSqlParams& values, int nfeId, int serie, int& nnf) {
    const int idemp = CurrentCompanyID();
    nnf = 0;
    // The model is never changed by a save, so it names the numbering lock before the row is read.
    const std::optional<ordered_json> atual = QueryOne(kSqlDaEmpresa, {{"id", nfeId}, {"idemp", idemp}});
    if (!atual) {
        values.push_back({"nnf", 0});
        return QueryOne(kSqlAtualizar, values);
    }
    const std::string mod = ReadText(*atual, "mod");
    GarantirInutilizacao();
    // A number belongs to its series: a draft moved to another one takes the next number there, as a new draft
    // of that series would, never keeping one that series may already hold; a key of its old number goes. The
    // series is read under the row's lock: one read before it may be a concurrent save's old one.
    return InTransaction(TAdvisoryKey{ChaveNumeracao(mod, serie), idemp}, [&](TTransaction& tx) {
        const std::optional<ordered_json> linha = tx.QueryOne(kSqlTravarSerie, {{"id", nfeId}, {"idemp", idemp}});
        if (linha) ConferirEmissaoDasDuplicatasNFe(tx, values, nfeId, idemp);
        if (linha && ReadInt(*linha, "serie", -1) != serie) {
            if (std::string recusa = FiscalRecusaEmpresaEmitente(tx, idemp); !recusa.empty()) Refuse(recusa);
            nnf = ProximoNumero(tx, idemp, mod, serie, nfeId);
        }
        values.push_back({"nnf", nnf});
        std::optional<ordered_json> changed = tx.QueryOne(kSqlAtualizar, values);
        if (!changed) nnf = 0;
        return changed;
    });
}

TServerResponse TCommandNFe::ProcessAtualizar(const ordered_json& params) {
    const int nfeId = ReadInt(params, "nfe_id", 0);
    if (nfeId < 1) return Fail(std::string(kNfeIdObrigatorio));
    const std::string natop = TrimCopy(ReadText(params, "natop"));
    if (const size_t tamanho = FiscalContarCaracteres(natop); tamanho > kMaxNatOp) {
        const std::string msg = MensagemNatOp(tamanho);
        RegistrarErroCentral("nfe.atualizar", msg, nfeId);
        return Fail(msg);
    }
    const int serie = SerieValida(FiscalSafeInt(params, "serie", 1));
    const double vlDoc = FiscalSafeFloat(params, "vl_doc", 0);
    TSqlParams values = CamposDocumento(params, natop);
    values.insert(values.end(), {{"id", nfeId}, {"idemp", CurrentCompanyID()}, {"serie", serie}, {"vl_doc", vlDoc}});
    int nnf = 0;
    const std::optional<ordered_json> changed = GravarAlteracao(values, nfeId, serie, nnf);
    LogAudit("nfe.atualizar", params);
    // Another company's document, or none at all, is not found.
    if (!changed && !QueryOne(kSqlDaEmpresa, {{"id", nfeId}, {"idemp", CurrentCompanyID()}}))
        return Fail(std::string(kNfeNaoEncontrada));
    // What goes out at the service is what becomes the authorised record: no save meanwhile.
    if (!changed)
        if (const TFiscalMarca m = FiscalMarca(*this, kGuardaNFe, nfeId); m != fmNenhuma)
            return Fail(FiscalMensagemMarca(kGuardaNFe, m));
    // An authorised or cancelled document is left alone, and so is its index row.
    if (!changed) return Ok("NF-e atualizada com sucesso", {{"alterado", false}});

    TFiscalDocumentoIndex index(*this);
    if (const int64_t indexId = index.BuscarId(TD_NFE, nfeId, CurrentCompanyID()); indexId > 0) {
        TFiscalDocParams doc = IndiceDoRascunho(params, serie);
        doc.Tipo = std::string(TD_NFE);
        doc.Modelo = 55;
        doc.ValorTotal = ReadDecimal(*changed, "vl_doc");  // the draft's stored total, not the request's figure
        doc.Numero = nnf;                                  // 0 keeps the stored number
        index.Atualizar(indexId, doc);
    }
    ordered_json dados = {{"alterado", true}};
    if (nnf > 0) dados["nnf"] = nnf;
    return Ok("NF-e atualizada com sucesso", std::move(dados));
}

void TCommandNFe::RegistrarFalhaAtualizar(const ordered_json& params, const std::string& message) {
    RegistrarErroCentral("nfe.atualizar", message, ReadInt(params, "nfe_id", 0));
}

namespace {
constexpr TSql kSqlExcluirLer{"nfe.excluir.ler", R"sql(
SELECT COALESCE(status, 'A') AS status, COALESCE(nprot, '') AS nprot, COALESCE(mod, '55') = '65' AS nfce
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlExcluir{"nfe.excluir", R"sql(
UPDATE nfe.nfe
   SET status = 'L', iduserdel = NULLIF(CAST(:usuario AS integer), 0),
       histcmp = COALESCE(histcmp, '') || ' Excluido Usuario: (' || CAST(:usuario AS text) || '), no dia: '
                 || to_char(now(), 'DD/MM/YYYY HH24:MI')
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

std::string TCommandNFe::RecusaLixeira(TTransaction& tx, int id, int idemp) {
    const std::optional<TFiscalRecusaLixeira> recusa = FiscalRecusaLixeira(tx, kGuardaNFe, id, idemp);
    if (!recusa) return "Documento não encontrado";
    return MotivoLixeira(*recusa);
}

std::string TCommandNFe::MotivoLixeira(const TFiscalRecusaLixeira& recusa) {
    switch (recusa.Motivo) {
        case flNaLixeira:
            return "Documento já está na lixeira";
        case flMarcada:
            return recusa.Marca;
        case flComProtocolo:
            return "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento.";
        case flLivre:
            break;
    }
    return {};
}

TServerResponse TCommandNFe::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    // The bin records who binned it: the session's user, whatever user id the request names.
    const int usuario = CurrentUserID();
    const int idemp = CurrentCompanyID();
    // Checked and binned together under the row's lock, with the index row, so a document authorised meanwhile is
    // never binned and a restore meanwhile waits for both.
    const std::string recusa = InTransaction([&](TTransaction& tx) -> std::string {
        if (std::string recusa = RecusaLixeira(tx, id, idemp); !recusa.empty()) return recusa;
        const ordered_json row = *tx.QueryOne(kSqlExcluirLer, {{"id", id}, {"idemp", idemp}});
        tx.Command(kSqlExcluir, {{"id", id}, {"idemp", idemp}, {"usuario", usuario}});
        TFiscalDocumentoIndex::ExcluirEm(tx, ReadBool(row, "nfce") ? TD_NFCE : TD_NFE, id, idemp);
        return {};
    });
    if (!recusa.empty()) return Fail(recusa);
    Logger().Infof("[NFe] Excluir | doc={} | usuario={} | empresa={}", id, usuario, idemp);
    return Ok("Documento movido para a lixeira", {{"id", id}});
}

namespace {
constexpr TSql kSqlItensListar{"nfe.itens_listar", R"sql(
SELECT p.id, p.idnfe, COALESCE(p.idprod, 0) AS idprod, p.nomeprd, p.codbarras, p.ncm, p.cst, p.cstipi, p.cstpis,
       p.cstcofins, p.cfop, p.und, p.qtda, p.vunit, p.vtot, p.vdsc,
       COALESCE(p.vicms, 0) AS vicms, COALESCE(p.vipi, 0) AS vipi, COALESCE(p.aliqicms, 0) AS aliqicms,
       COALESCE(p.aliqipi, 0) AS aliqipi, COALESCE(p.vpis, 0) AS vpis, COALESCE(p.vcofins, 0) AS vcofins,
       COALESCE(p.bsicmsst, 0) AS bsicmsst, COALESCE(p.vicmsst, 0) AS vicmsst,
       COALESCE(p.orig, 0) AS orig, p.xped, p.nitemped
  FROM nfe.nfeprod p
  JOIN nfe.nfe n ON n.id = p.idnfe
 WHERE p.idnfe = :idnfe AND n.idemp = ANY(CAST(:empresas AS int[]))
 ORDER BY p.id
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessItensListar(const ordered_json& params) {
    const int idnfe = ReadInt(params, "nfe_id", 0);
    if (idnfe < 1) return Fail("nfe_id obrigatório");
    ordered_json rows = ExecuteQuery(kSqlItensListar, {{"idnfe", idnfe}, {"empresas", ReachableCompaniesParam()}});
    const size_t n = rows.size();
    return Ok(fmt::format("{} item(s)", n), {{"itens", std::move(rows)}});
}

namespace {
// A value above zero that its column (of `casas` decimals) would store as zero is not what was sent.
void RecusarArredondadoAZero(std::string_view key, double v, int casas) {
    if (casas >= 0 && v != 0 && UnidadesNaEscala(v, casas) == 0)
        throw std::invalid_argument(fmt::format("Valor arredonda para zero em \"{}\"", key));
}

// A decimal of an item, for a column of `casas` decimals: absent, null or blank takes its default; anything else
// that is not a number, or that the column would store as zero, is refused, never stored as another value.
double DecimalItem(const ordered_json& p, const char* key, double padrao, int casas = 2) {
    const double v = FiscalSafeFloat(p, key, std::numeric_limits<double>::quiet_NaN());
    if (!std::isnan(v)) {
        RecusarArredondadoAZero(key, v, casas);
        return v;
    }
    const auto it = p.find(key);
    if (it == p.end() || it->is_null() || (it->is_string() && TrimCopy(it->get<std::string>()).empty())) return padrao;
    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
}

// A code or id of an item (a number or its digits as text): absent, null or blank takes 0; a fraction, other text
// or a value outside the code's range is refused, never stored as another code.
int InteiroItem(const ordered_json& p, const char* key, int maximo) {
    const auto it = p.find(key);
    if (it != p.end() && it->is_string() && TrimCopy(it->get<std::string>()).empty()) return 0;
    return static_cast<int>(TCommandBase::ReadWholeNumber(p, key, 0, maximo, 0));
}

// Values of an item as the request gives them; the gross value is quantity times unit price. A quantity that is
// not above zero at the column's four decimals, a negative price or discount, a value its column would store as
// zero, or a code or id outside its range (never read as none or as another) is refused.
TSqlParams CamposItem(const ordered_json& p) {
    const double qtda = DecimalItem(p, "qtda", 1, -1);  // refused below, as every line's quantity is
    const double vunit = DecimalItem(p, "vunit", 0, 6);
    const double vdsc = DecimalItem(p, "vdsc", 0);
    if (const std::optional<std::string> recusa = RecusaValoresLinha(qtda, vunit, vdsc, 4))
        throw std::invalid_argument(*recusa);
    if (const double bruto = qtda * vunit; bruto != 0 && UnidadesNaEscala(bruto, 2) == 0)  // the gross value's column
        throw std::invalid_argument("Valor do item (qtda x vunit) arredonda para zero");
    return {
        {"idprod", InteiroItem(p, "idprod", INT32_MAX)},
        {"nomeprd", TCommandBase::ReadText(p, "nomeprd")},
        {"codbarras", TCommandBase::ReadText(p, "codbarras")},
        {"ncm", TCommandBase::ReadText(p, "ncm")},
        {"cst", InteiroItem(p, "cst", 999)},  // a CST of two digits or a CSOSN of three
        {"cstipi", TCommandBase::ReadText(p, "cstipi")},
        {"cstpis", TCommandBase::ReadText(p, "cstpis")},
        {"cstcofins", TCommandBase::ReadText(p, "cstcofins")},
        {"cfop", InteiroItem(p, "cfop", 9999)},
        {"und", TCommandBase::ReadText(p, "und", "UN")},
        {"qtda", qtda},
        {"vunit", vunit},
        {"vtot", DecimalItem(p, "vtot", 0)},
        {"vtotb", qtda * vunit},
        {"vdsc", vdsc},
        {"aliqicms", DecimalItem(p, "aliqicms", 0, 4)},
        {"aliqipi", DecimalItem(p, "aliqipi", 0, 4)},
        {"vicms", DecimalItem(p, "vicms", 0)},
        {"vipi", DecimalItem(p, "vipi", 0)},
        {"vpis", DecimalItem(p, "vpis", 0)},
        {"vcofins", DecimalItem(p, "vcofins", 0)},
        {"bsicmsst", DecimalItem(p, "bsicmsst", 0)},
        {"vicmsst", DecimalItem(p, "vicmsst", 0)},
        {"orig", InteiroItem(p, "orig", 8)},  // the authority's origins are 0 to 8
        {"xped", TCommandBase::ReadText(p, "xped")},
        {"nitemped", TCommandBase::ReadText(p, "nitemped")},
    };
}

constexpr TSql kSqlDraftAlcancavel{"nfe.draft_alcancavel", R"sql(
SELECT COALESCE(n.situacao, 'Em Digitação') AS situacao,
       COALESCE(n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes', FALSE) AS marcado,
       COALESCE(n.em_processamento = 'infinity', FALSE) AS aguardando
  FROM nfe.nfe n
 WHERE n.id = :idnfe AND n.idemp = :idemp
)sql"};
constexpr TSql kSqlItemInserir{"nfe.item_inserir", R"sql(
INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop, und, qtda,
                         vunit, vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst,
                         orig, xped, nitemped)
SELECT n.id, NULLIF(CAST(:idprod AS integer), 0), :nomeprd, :codbarras, :ncm, :cst, :cstipi, :cstpis, :cstcofins,
       :cfop, :und, :qtda, :vunit, :vtot, :vtotb, :vdsc, :aliqicms, :aliqipi, :vicms, :vipi, :vpis, :vcofins,
       :bsicmsst, :vicmsst, :orig, :xped, :nitemped
  FROM nfe.nfe n
 WHERE n.id = :idnfe AND n.idemp = :idemp
   AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   FOR SHARE OF n
RETURNING id, idnfe
)sql"};
}  // namespace

TServerResponse TCommandNFe::RecusaPorSituacao(
    const std::optional<ordered_json>& draft, std::string_view naoEncontrado
) {
    if (!draft) return Fail(std::string(naoEncontrado));
    // Under a mark (out at the service, or awaiting its confirmation) nothing of the document changes.
    if (ReadBool(*draft, "marcado"))
        Refuse(FiscalMensagemMarca(kGuardaNFe, ReadBool(*draft, "aguardando") ? fmAguardando : fmEmCurso));
    Refuse(kFechada);
}

namespace {
// A signature covers the items and instalments as they were: a write to them drops it, as the header save does,
// and a signed draft is a draft again, as when its signature is removed.
constexpr TSql kSqlSemAssinatura{"nfe.sem_assinatura", R"sql(
UPDATE nfe.nfe n
   SET xml_assinado = NULL, situacao = CASE WHEN n.situacao = 'Assinada' THEN 'Em Digitação' ELSE n.situacao END
  FROM (SELECT situacao FROM nfe.nfe WHERE id = :id) antes
 WHERE n.id = :id AND (n.xml_assinado IS NOT NULL OR n.situacao = 'Assinada')
RETURNING n.idemp, COALESCE(antes.situacao, '') = 'Assinada' AS assinada
)sql"};
// The index row follows the draft back to a draft, without the key and protocol it no longer holds.
constexpr TSql kSqlRemoverAssinaturaIndice{"nfe.removerassinatura.indice", R"sql(
UPDATE fiscal.documento
   SET status_fiscal = :status_fiscal, chave = NULL, protocolo = NULL, atualizado_em = now()
 WHERE tipo IN ('NFE', 'NFCE') AND id_documento = :id AND empresa = :idemp
)sql"};

// The write and the signature's end together, under the draft's lock; the rows written (none when refused). The
// product a line names (`idprod`, 0 for none) is checked in the same transaction and held until it commits, so a
// delete of it meanwhile waits for the line or is seen.
ordered_json GravarSemAssinatura(TCommandBase& cmd, const TSql& sql, const TSqlParams& values, int64_t idprod = 0) {
    return cmd.InTransaction([&](TTransaction& tx) {
        cmd.RequireReachable(TCompanyRef::Produto, idprod);
        ordered_json rows = tx.Query(sql, values);
        if (rows.empty()) return rows;
        const int64_t id = TCommandBase::ReadInt64(rows.at(0), "idnfe");
        if (const std::optional<ordered_json> antes = tx.QueryOne(kSqlSemAssinatura, {{"id", id}});
            antes && TCommandBase::ReadBool(*antes, "assinada"))
            tx.Command(
                kSqlRemoverAssinaturaIndice,
                {{"status_fiscal", std::string(SF_RASCUNHO)},
                 {"id", id},
                 {"idemp", TCommandBase::ReadInt(*antes, "idemp")}}
            );
        return rows;
    });
}
}  // namespace

namespace {
constexpr TSql kSqlTravarNFeDaLinha{"nfe.linha.travar", R"sql(
SELECT id FROM nfe.nfe WHERE id = :idnfe AND idemp = :idemp FOR UPDATE
)sql"};
constexpr TSql kSqlItensDaNFe{"nfe.item_inserir.linhas", R"sql(
SELECT count(*) FROM nfe.nfeprod WHERE idnfe = :idnfe
)sql"};
constexpr TSql kSqlDuplicatasDaNFe{"nfe.duplicata_inserir.linhas", R"sql(
SELECT count(*) FROM nfe.nfeduplicatas WHERE idnfe = :idnfe
)sql"};

// A new line of a draft, written only while the draft has room for it: counted under the draft's row lock, so two
// additions at once cannot both take its last place.
// conferir, when given, looks at the locked draft before the line goes in (it refuses by throwing).
ordered_json GravarLinhaNovaNFe(
    TCommandBase& cmd, const TSql& contar, const TSql& sql, const TSqlParams& values, int idnfe, int64_t idprod = 0,
    const std::function<void(TTransaction&)>& conferir = nullptr
) {
    return cmd.InTransaction([&](TTransaction& tx) {
        if (tx.QueryOne(kSqlTravarNFeDaLinha, {{"idnfe", idnfe}, {"idemp", cmd.CurrentCompanyID()}})) {
            CheckRoomForLine(tx, contar, {{"idnfe", idnfe}});
            if (conferir) conferir(tx);
        }
        return GravarSemAssinatura(cmd, sql, values, idprod);
    });
}
}  // namespace

TServerResponse TCommandNFe::ProcessItemInserir(const ordered_json& params) {
    // A number must be one draft's id (1.9 names none); text is read as its digits.
    const auto lido = params.find("idnfe");
    const int idnfe = lido != params.end() && lido->is_number()
                          ? static_cast<int>(ReadWholeNumber(params, "idnfe", INT32_MIN, INT32_MAX, 0))
                          : FiscalSafeInt(params, "idnfe", 0);
    if (idnfe < 1) {
        return Fail(fmt::format(
            "Salve o cabeçalho da NF-e antes de adicionar itens (idnfe recebido: \"{}\")",
            ReadText(params, "idnfe", "<ausente>")
        ));
    }
    const int idprod = InteiroItem(params, "idprod", INT32_MAX);
    if (idprod < 0) RequireReachable(TCompanyRef::Produto, idprod);  // refused before anything runs
    // Lines are written only into a draft of the session's own company, as its header is: the product is checked
    // against that company's group.
    const int idemp = CurrentCompanyID();
    TSqlParams values = CamposItem(params);
    values.insert(values.end(), {{"idnfe", idnfe}, {"idemp", idemp}});
    const ordered_json rows = GravarLinhaNovaNFe(*this, kSqlItensDaNFe, kSqlItemInserir, values, idnfe, idprod);
    if (rows.empty())
        return RecusaPorSituacao(
            QueryOne(kSqlDraftAlcancavel, {{"idnfe", idnfe}, {"idemp", idemp}}), kNfeNaoEncontrada
        );
    LogAudit("nfe.item_inserir", params);
    return Ok("Item adicionado", {{"id", ReadInt(rows.at(0), "id", 0)}});
}

namespace {
// The draft is locked with the write, so a transmission starting meanwhile waits for it.
constexpr TSql kSqlItemAtualizar{"nfe.item_atualizar", R"sql(
WITH n AS (
    SELECT n.id FROM nfe.nfe n JOIN nfe.nfeprod x ON x.idnfe = n.id
     WHERE x.id = :id AND n.idemp = :idemp
       AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
       AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
       FOR SHARE OF n
)
UPDATE nfe.nfeprod p
   SET idprod = CASE WHEN CAST(:idprod AS integer) > 0 THEN CAST(:idprod AS integer) ELSE p.idprod END,
       nomeprd = :nomeprd, codbarras = :codbarras, ncm = :ncm, cst = :cst, cstipi = :cstipi, cstpis = :cstpis,
       cstcofins = :cstcofins, cfop = :cfop, und = :und, qtda = :qtda, vunit = :vunit, vtot = :vtot,
       vtotb = :vtotb, vdsc = :vdsc, aliqicms = :aliqicms, aliqipi = :aliqipi, vicms = :vicms, vipi = :vipi,
       vpis = :vpis, vcofins = :vcofins, bsicmsst = :bsicmsst, vicmsst = :vicmsst, orig = :orig, xped = :xped,
       nitemped = :nitemped
  FROM n
 WHERE p.id = :id AND p.idnfe = n.id
RETURNING p.idnfe
)sql"};
constexpr TSql kSqlItemDraft{"nfe.item_draft", R"sql(
SELECT COALESCE(n.situacao, 'Em Digitação') AS situacao,
       COALESCE(n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes', FALSE) AS marcado,
       COALESCE(n.em_processamento = 'infinity', FALSE) AS aguardando
  FROM nfe.nfeprod p
  JOIN nfe.nfe n ON n.id = p.idnfe
 WHERE p.id = :id AND n.idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessItemAtualizar(const ordered_json& params) {
    const int id = ReadInt(params, "item_id", 0);
    if (id < 1) return Fail("item_id obrigatório");
    const int idprod = InteiroItem(params, "idprod", INT32_MAX);
    if (idprod < 0) RequireReachable(TCompanyRef::Produto, idprod);  // refused before anything runs
    const int idemp = CurrentCompanyID();                            // as for a new item
    TSqlParams values = CamposItem(params);
    values.insert(values.end(), {{"id", id}, {"idemp", idemp}});
    if (GravarSemAssinatura(*this, kSqlItemAtualizar, values, idprod).empty())
        return RecusaPorSituacao(QueryOne(kSqlItemDraft, {{"id", id}, {"idemp", idemp}}), "Item não encontrado");
    LogAudit("nfe.item_atualizar", params);
    return Ok("Item atualizado");
}

namespace {
constexpr TSql kSqlItemExcluir{"nfe.item_excluir", R"sql(
WITH n AS (
    SELECT n.id FROM nfe.nfe n JOIN nfe.nfeprod x ON x.idnfe = n.id
     WHERE x.id = :id AND n.idemp = :idemp
       AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
       AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
       FOR SHARE OF n
)
DELETE FROM nfe.nfeprod p
 USING n
 WHERE p.id = :id AND p.idnfe = n.id
RETURNING p.idnfe
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessItemExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "item_id", 0);
    if (id < 1) return Fail("item_id obrigatório");
    const TSqlParams key{{"id", id}, {"idemp", CurrentCompanyID()}};  // as for a new item
    if (GravarSemAssinatura(*this, kSqlItemExcluir, key).empty())
        return RecusaPorSituacao(QueryOne(kSqlItemDraft, key), "Item não encontrado");
    LogAudit("nfe.item_excluir", params);
    return Ok("Item excluído");
}

namespace {
constexpr TSql kSqlDuplicatasListar{"nfe.duplicatas_listar", R"sql(
SELECT d.id, d.idnfe, COALESCE(d.idtipdoc, 0) AS idtipdoc, d.vlrprc,
       to_char(d.dtavnc, 'YYYY-MM-DD') AS dtavnc,
       COALESCE(t.nome, '') AS nometipdoc
  FROM nfe.nfeduplicatas d
  JOIN nfe.nfe n ON n.id = d.idnfe
  LEFT JOIN financeiro.tb003 t ON t.id = d.idtipdoc
 WHERE d.idnfe = :idnfe AND n.idemp = ANY(CAST(:empresas AS int[]))
 ORDER BY d.dtavnc, d.id
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessDuplicatasListar(const ordered_json& params) {
    const int idnfe = ReadInt(params, "nfe_id", 0);
    if (idnfe < 1) return Fail("nfe_id obrigatório");
    ordered_json rows = ExecuteQuery(kSqlDuplicatasListar, {{"idnfe", idnfe}, {"empresas", ReachableCompaniesParam()}});
    const size_t n = rows.size();
    return Ok(fmt::format("{} duplicata(s)", n), {{"duplicatas", std::move(rows)}});
}

namespace {
constexpr TSql kSqlDuplicataInserir{"nfe.duplicata_inserir", R"sql(
INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)
SELECT n.id, NULLIF(CAST(:idtipdoc AS integer), 0), CAST(:dtavnc AS date), :vlrprc
  FROM nfe.nfe n
 WHERE n.id = :idnfe AND n.idemp = :idemp
   AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   FOR SHARE OF n
RETURNING id, idnfe
)sql"};
}  // namespace

namespace {
// The draft's date and total, and what its instalments already add up to; nothing for a draft the write itself
// refuses (closed or out), so that refusal is the one given.
constexpr TSql kSqlDuplicatasConferir{"nfe.duplicata_inserir.conferir", R"sql(
SELECT COALESCE(to_char(n.demi, 'YYYY-MM-DD'), '') AS demi, CAST(COALESCE(n.vl_doc, 0) AS float8) AS total,
       CAST((SELECT COALESCE(sum(d.vlrprc), 0) FROM nfe.nfeduplicatas d WHERE d.idnfe = n.id) AS float8) AS parcelas
  FROM nfe.nfe n
 WHERE n.id = :idnfe
   AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql"};

// An instalment falls due on or after the draft's issue, and the instalments never bill more than the draft is worth
// (one with no total yet takes any).
void ConferirDuplicataNFe(TTransaction& tx, int idnfe, const std::string& dtavnc, double vlrprc) {
    const std::optional<ordered_json> nota = tx.QueryOne(kSqlDuplicatasConferir, {{"idnfe", idnfe}});
    if (!nota) return;
    if (const std::optional<std::string> recusa =
            RecusaVencimentoParcela("", dtavnc, "emissão do documento", TCommandBase::ReadText(*nota, "demi")))
        TCommandBase::Refuse(*recusa);
    if (const std::optional<std::string> recusa = RecusaParcelasAcimaDoTotal(
            TCommandBase::ReadDecimal(*nota, "parcelas") + vlrprc,
            TCommandBase::ReadDecimal(*nota, "total"),
            "das duplicatas",
            "da NF-e"
        ))
        TCommandBase::Refuse(*recusa);
}

// An instalment is at least one cent, as an order's: one missing, zero or one its numeric(15,2) column would store as
// zero bills nothing and is refused.
double ValorDuplicataNFe(const ordered_json& params) {
    const double valor = TCommandBase::ReadAmount(params, "vlrprc", TNumericWidth{15, 2}, TAmountRule::arNotNegative);
    if (const std::optional<std::string> recusa = RecusaValorParcela(valor)) throw std::invalid_argument(*recusa);
    return valor;
}
}  // namespace

TServerResponse TCommandNFe::ProcessDuplicataInserir(const ordered_json& params) {
    const int idnfe = ReadInt(params, "nfe_id", 0);
    RequireReachable(TCompanyRef::FormaPagamento, ReadReferenceId(params, "idtipdoc"));
    const int idemp = CurrentCompanyID();  // as for a new item
    const std::string dtavnc = RequireDate(params, "dtavnc");
    const double vlrprc = ValorDuplicataNFe(params);
    const TSqlParams values{
        {"idnfe", idnfe}, {"idtipdoc", ReadInt(params, "idtipdoc", 0)}, {"dtavnc", dtavnc}, {"vlrprc", vlrprc},
        {"idemp", idemp},
    };
    const ordered_json rows =
        GravarLinhaNovaNFe(*this, kSqlDuplicatasDaNFe, kSqlDuplicataInserir, values, idnfe, 0, [&](TTransaction& tx) {
            ConferirDuplicataNFe(tx, idnfe, dtavnc, vlrprc);
        });
    if (rows.empty())
        return RecusaPorSituacao(
            QueryOne(kSqlDraftAlcancavel, {{"idnfe", idnfe}, {"idemp", idemp}}), kNfeNaoEncontrada
        );
    LogAudit("nfe.duplicata_inserir", params);
    return Ok("Duplicata inserida", {{"id", ReadInt(rows.at(0), "id", 0)}});
}

namespace {
constexpr TSql kSqlDuplicataExcluir{"nfe.duplicata_excluir", R"sql(
WITH n AS (
    SELECT n.id FROM nfe.nfe n JOIN nfe.nfeduplicatas x ON x.idnfe = n.id
     WHERE x.id = :id AND n.idemp = :idemp
       AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
       AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
       FOR SHARE OF n
)
DELETE FROM nfe.nfeduplicatas d
 USING n
 WHERE d.id = :id AND d.idnfe = n.id
RETURNING d.idnfe
)sql"};
constexpr TSql kSqlDuplicataDraft{"nfe.duplicata_draft", R"sql(
SELECT n.idemp = :idemp AS alcancavel,
       COALESCE(n.situacao, 'Em Digitação') AS situacao,
       COALESCE(n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes', FALSE) AS marcado,
       COALESCE(n.em_processamento = 'infinity', FALSE) AS aguardando
  FROM nfe.nfeduplicatas d
  JOIN nfe.nfe n ON n.id = d.idnfe
 WHERE d.id = :id
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessDuplicataExcluir(const ordered_json& params) {
    const int id = ReadLenientId(params, "id");
    const TSqlParams key{{"id", id}, {"idemp", CurrentCompanyID()}};
    if (GravarSemAssinatura(*this, kSqlDuplicataExcluir, key).empty()) {
        const std::optional<ordered_json> row = QueryOne(kSqlDuplicataDraft, key);
        // No such instalment at all: the answer stays a success, and says nothing was deleted.
        if (!row) return Ok("Duplicata excluída", {{"excluida", false}});
        if (!ReadBool(*row, "alcancavel", false)) return Fail("Duplicata não encontrada");
        return RecusaPorSituacao(row, "Duplicata não encontrada");
    }
    LogAudit("nfe.duplicata_excluir", params);
    return Ok("Duplicata excluída", {{"excluida", true}});
}

namespace {
// "modelo": 55 unless the request names a model.
ordered_json ComModelo55(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    if (!p.contains("modelo")) p["modelo"] = 55;
    return p;
}
}  // namespace

TServerResponse TCommandNFe::ProcessVerificarServicoNFe(const ordered_json& params) {
    ordered_json p = ComModelo55(params);
    return ProcessFiscalVerificarServico(p, 55);
}

TServerResponse TCommandNFe::ProcessConsultarNFe(const ordered_json& params) {
    ordered_json p = ComModelo55(params);
    return ConsultarNFeNoServico(p);
}

TServerResponse TCommandNFe::ProcessEmailTestar(const ordered_json& params) {
    // The route's model, 55 unless the request names an NFC-e.
    return EnviarEmailTeste(params, FiscalSafeInt(params, "modelo", 55) == 65 ? 65 : 55);
}

template <TServerResponse (TCommandFiscal::*Handler)(ordered_json&, int)>
TServerResponse TCommandNFe::Com55(const ordered_json& params) {
    ordered_json p = ComModelo55(params);
    return (this->*Handler)(p, 55);
}

namespace {
constexpr TSql kSqlRemoverAssinaturaLer{"nfe.removerassinatura.ler", R"sql(
SELECT COALESCE(situacao,'') AS situacao, COALESCE(idnfe,'') AS idnfe, COALESCE(nprot,'') AS nprot
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
// The state read before is required again, so a document authorised meanwhile is never reopened.
constexpr TSql kSqlRemoverAssinatura{"nfe.removerassinatura", R"sql(
UPDATE nfe.nfe
   SET xml_assinado = NULL, nfexml = NULL, cstat = NULL, msnstat = NULL, nprot = NULL, idnfe = NULL,
       situacao = 'Em Digitação'
 WHERE id = :id AND idemp = :idemp
   AND situacao IN ('Assinada', 'Autorizada', 'Rejeitada')
   AND NOT (situacao = 'Autorizada' AND COALESCE(idnfe,'') <> '' AND COALESCE(nprot,'') <> '')
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessRemoverAssinatura(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail("Parâmetro nfe_id obrigatório");
    const std::optional<ordered_json> row =
        QueryOne(kSqlRemoverAssinaturaLer, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail("NF-e não encontrada");
    const std::string situacao = ReadText(*row, "situacao");
    if (situacao == "Autorizada" && !ReadText(*row, "idnfe").empty() && !ReadText(*row, "nprot").empty())
        return Fail(
            "NF-e realmente autorizada pela SEFAZ (chave e protocolo preenchidos) — use Cancelar, não é possível "
            "remover a assinatura."
        );
    if (situacao != "Assinada" && situacao != "Autorizada" && situacao != "Rejeitada")
        return Fail(fmt::format(
            "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"{}\").", situacao
        ));
    const bool removida = InTransaction([&](TTransaction& tx) {
        if (tx.Command(kSqlRemoverAssinatura, {{"id", id}, {"idemp", CurrentCompanyID()}}) == 0) return false;
        tx.Command(
            kSqlRemoverAssinaturaIndice,
            {{"status_fiscal", std::string(SF_RASCUNHO)}, {"id", id}, {"idemp", CurrentCompanyID()}}
        );
        return true;
    });
    if (!removida)
        if (const TFiscalMarca m = FiscalMarca(*this, kGuardaNFe, id); m != fmNenhuma)
            return Fail(FiscalMensagemMarca(kGuardaNFe, m));
    if (!removida) return Fail("NF-e não encontrada");
    LogAudit("nfe.removerassinatura", params);
    return Ok("Assinatura removida — NF-e voltou para \"Em Digitação\"");
}

namespace {
// Letters of a draft of the session's company only: the letter table has no company of its own. A number reserved
// for a letter still waiting for the authority is not a letter yet.
constexpr TSql kSqlCCeListar{"nfe.cce_listar", R"sql(
SELECT c.num_evento,
       TO_CHAR(c.dhevento, 'YYYY-MM-DD"T"HH24:MI:SS') AS dhevento,
       COALESCE(c.xcorrecao, '') AS xcorrecao,
       COALESCE(c.status, '') AS status,
       COALESCE(c.xretorno, '') AS xretorno
  FROM nfe.cce c
  JOIN nfe.nfe n ON n.id = c.idnfe AND n.idemp = :idemp
 WHERE c.idnfe = :idnfe AND COALESCE(c.status, '') <> 'PENDENTE'
 ORDER BY c.num_evento, c.id
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessCCeListar(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail("nfe_id obrigatório");
    ordered_json cartas = ExecuteQuery(kSqlCCeListar, {{"idnfe", id}, {"idemp", CurrentCompanyID()}});
    const size_t n = cartas.size();
    return Ok(fmt::format("{} carta(s) de correção", n), {{"cartas", std::move(cartas)}});
}

TServerResponse TCommandNFe::ProcessAssinarNFe(const ordered_json& params) {
    // The NF-e route always works on model 55 (its context, series and numbering), whatever "modelo" says.
    return ProcessFiscalAssinar(ComModelo55(params), 55);
}

TServerResponse TCommandNFe::ProcessAssinarNFCe(const ordered_json& params) {
    return ProcessFiscalAssinar(params, 65);
}

TServerResponse TCommandNFe::ProcessTransmitirNFe(const ordered_json& params) {
    return ProcessFiscalTransmitir(ComModelo55(params), 55);
}

TServerResponse TCommandNFe::ProcessTransmitirNFCe(const ordered_json& params) {
    return ProcessFiscalTransmitir(params, 65);
}

TServerResponse TCommandNFe::ProcessObterXml(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    const std::string tipo = ReadText(params, "tipo", "autorizado");
    const TResolvedFiscalDocument doc = ResolveDocumentoFiscal(id, tipo, ReadText(params, "disco_dir"));
    if (!doc.Success) {
        if (!doc.ErrMsg.empty()) return Fail(doc.ErrMsg);
        return Fail(
            "Não foi possível obter o XML (tipo: " + tipo + "). A NF-e precisa estar autorizada com chave e protocolo."
        );
    }
    return Ok(
        "XML obtido com sucesso",
        {{"xml", doc.Xml},
         {"tipo", tipo},
         {"origem", doc.OrigemStr},
         {"recuperado", doc.Recuperado},
         {"salvo", doc.SalvoNoBanco}}
    );
}

namespace {
constexpr TSql kSqlImportarLer{"nfe.importarxml.ler", R"sql(
SELECT COALESCE(tpamb, 2) AS tpamb,
       CASE WHEN em_processamento = 'infinity' THEN COALESCE(aguarda_confirmacao, '') ELSE '' END AS aguarda,
       (situacao IN ('Cancelada', 'Denegada')
        OR (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''))
           AS fechada,
       COALESCE(nfexml, '') <> '' AS tem_xml, TRIM(COALESCE(nprot, '')) AS nprot,
       COALESCE(situacao, '') = 'Denegada' AS denegada
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandNFe::ProcessImportarXml(const ordered_json& params) {
    const int id = ReadInt(params, "nfe_id", 0);
    if (id < 1) return Fail("Parâmetro nfe_id obrigatório");
    const std::string xml = ReadText(params, "xml");
    if (xml.empty()) return Fail("Parâmetro xml obrigatório");
    if (!FiscalXmlPareceCompleto(xml))
        return Fail("XML inválido — deve ser um nfeProc completo (com <NFe> e <protNFe>)");
    // Read once for the whole request; a text past what any NF-e reaches is refused before anything else looks.
    const TFiscalXml lido = FiscalLerXml(xml);
    if (lido.ForaDosLimites) return Fail(lido.Erro + ": nada foi gravado");
    const int idemp = CurrentCompanyID();
    const std::optional<ordered_json> row = QueryOne(kSqlImportarLer, {{"id", id}, {"idemp", idemp}});
    if (!row) return Fail(fmt::format("NF-e não encontrada: {}", id));
    if (ReadBool(*row, "denegada")) return Fail(std::string(kNFeDenegada));
    // An outside record decides a draft awaiting confirmation; one out at the service waits for its reply.
    const TFiscalMarca marca = FiscalMarca(*this, kGuardaNFe, id);
    if (marca == fmEmCurso || (marca == fmAguardando && ReadText(*row, "aguarda") != "transmitir"))
        return Fail(FiscalMensagemMarca(kGuardaNFe, marca));
    // What was authorised never changes: a closed NF-e takes only the missing record of its own protocol.
    if (ReadBool(*row, "fechada") &&
        (ReadBool(*row, "tem_xml") || FiscalRegistroDoXml(lido).Protocolo != ReadText(*row, "nprot")))
        return Fail(std::string(kFechada));
    // Anything else records a verdict the authority never gave this server: an outside record.
    if (!ReadBool(*row, "fechada") && !HoldsRightOfControl(*this, "nfe.importarxml"))
        return Fail(std::string(kSemDireitoConfiguracao));
    // A number voided, or claimed by a voiding out at the service, is never recorded as authorised.
    if (!ReadBool(*row, "fechada"))
        if (std::optional<TServerResponse> recusa = RecusaNumeroInutilizado(id, "importada")) return std::move(*recusa);
    // Another document's XML would give this draft that document's key and protocol.
    if (std::string recusa = RecusaXmlDeOutroDocumento(id, idemp, xml, &lido); !recusa.empty())
        return Fail(std::move(recusa));
    // Only one protocol record of the authority, of this key, is kept as the NF-e's record.
    const TFiscalRegistroXml registro = FiscalRegistroDoXml(lido);
    if (!registro.Recusa.empty())
        return Fail(fmt::format(
            "XML não traz um registro da SEFAZ que possa ser gravado ({}): nada foi gravado", registro.Recusa
        ));
    // The record's protocol becomes this NF-e's: one the tenant holds for another event is not its authorisation.
    if (const std::string outro = FiscalProtocoloDeOutro(*this, registro.Protocolo, {frNFe, id, fpAutorizacao});
        !outro.empty())
        return Fail(fmt::format(
            "XML traz o protocolo {}, já registrado {}: nada foi gravado", TrimCopy(registro.Protocolo), outro
        ));
    // A draft awaiting confirmation takes only the record of its authorisation: anything else tells nothing of
    // what became of the request, and it keeps waiting for a query.
    if (marca == fmAguardando && FiscalVereditoConsulta(registro.CStat) != fvAutorizado)
        return Fail(
            "XML não traz a autorização desta NF-e (cStat 100 ou 150 com protocolo): a NF-e segue aguardando "
            "confirmação do VexaFiscal"
        );
    // A file the user brings is stored only as this NF-e's own content, every part of it stated.
    if (const std::string recusa = RecusaConteudoDiferente(id, idemp, xml, &lido); !recusa.empty())
        return Fail(fmt::format("XML não corresponde ao conteúdo desta NF-e ({}): nada foi gravado", recusa));
    bool salvo = false;
    SalvarXmlCompletoRecuperado(id, idemp, ReadInt(*row, "tpamb", 2), xml, "Disco", salvo, &lido);
    if (!salvo)
        return Fail(
            "XML não corresponde à chave e ao protocolo que esta NF-e guarda (ou que o seu registro lhe daria): nada "
            "foi gravado"
        );
    if (salvo && marca == fmAguardando && ReadText(*row, "aguarda") == "transmitir")
        InTransaction([&](TTransaction& tx) { FiscalConfirmar(tx, kGuardaNFe, id, idemp); });
    const char* salvoTexto = salvo ? "True" : "False";
    GravarHistoricoDocumento(id, idemp, "XML_IMPORTADO", std::string("origem=DiscoCliente salvo=") + salvoTexto);
    Logger().Infof("[NFe] ImportarXml | doc_id={} | salvo={} | {} chars", id, salvoTexto, FiscalContarCaracteres(xml));
    return Ok("XML importado e salvo com sucesso", {{"nfe_id", id}, {"salvo", salvo}, {"origem", "Disco"}});
}

TServerResponse TCommandNFe::Execute(std::string_view command, const ordered_json& params) {
    FiscalGarantirGuarda(*this, kGuardaNFe);
    Logger().Infof("[NFe] Execute | cmd={} | empresa={}", command, CurrentCompanyID());
    // Checked in this order; actions of signing, cancellation, DANFE, XML and import join as they are built,
    // until then they reach the fiscal gateway like every other action.
    static constexpr TAction<TCommandNFe> kActions[] = {
        {"nfe.listar", &TCommandNFe::ProcessListar, "Erro ao listar NF-e: "},
        {"nfe.obter", &TCommandNFe::ProcessObter, "Erro ao obter NF-e: "},
        {"nfe.buscar", &TCommandNFe::ProcessBuscar, "Erro ao buscar NF-e: "},
        {.Name = "nfe.inserir",
         .Handler = &TCommandNFe::ProcessInserir,
         .ErrorPrefix = "Erro ao inserir NF-e: ",
         .OnFailure = &TCommandNFe::RegistrarFalhaInserir},
        {.Name = "nfe.atualizar",
         .Handler = &TCommandNFe::ProcessAtualizar,
         .ErrorPrefix = "Erro ao atualizar NF-e: ",
         .OnFailure = &TCommandNFe::RegistrarFalhaAtualizar},
        {"nfe.excluir", &TCommandNFe::ProcessExcluir, "Erro ao excluir documento: "},
        {"nfe.itens_listar", &TCommandNFe::ProcessItensListar, "Erro ao listar itens: "},
        {"nfe.item_inserir", &TCommandNFe::ProcessItemInserir, "Erro ao inserir item: "},
        {"nfe.item_atualizar", &TCommandNFe::ProcessItemAtualizar, "Erro ao atualizar item: "},
        {"nfe.item_excluir", &TCommandNFe::ProcessItemExcluir, "Erro ao excluir item: "},
        {"nfe.duplicatas_listar", &TCommandNFe::ProcessDuplicatasListar, "Erro ao listar duplicatas: "},
        {"nfe.duplicata_inserir", &TCommandNFe::ProcessDuplicataInserir, "Erro ao inserir duplicata: "},
        {"nfe.duplicata_excluir", &TCommandNFe::ProcessDuplicataExcluir, "Erro ao excluir duplicata: "},
        {"nfe.obterxml", &TCommandNFe::ProcessObterXml, "Erro ao obter XML: "},
        {"nfe.importarxml", &TCommandNFe::ProcessImportarXml, "Erro ao importar XML: "},
        {"nfe.cce_listar", &TCommandNFe::ProcessCCeListar, "Erro ao listar cartas de correção: "},
        {"nfe.removerassinatura", &TCommandNFe::ProcessRemoverAssinatura, "Erro ao remover assinatura: "},
        {"nfe.verificarservico", &TCommandNFe::ProcessVerificarServicoNFe, ""},
        {"nfe.consultar", &TCommandNFe::ProcessConsultarNFe, ""},
        {"nfe.cancelar", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalCancelar>, ""},
        {"nfe.cce", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalCCe>, ""},
        {"nfe.atualizar_status", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalAtualizarStatus>, ""},
        {"nfe.danfe", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalDanfe>, ""},
        {"nfe.email", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalEmail>, ""},
        {"nfe.inutilizar", &TCommandNFe::Com55<&TCommandFiscal::ProcessFiscalInutilizar>, ""},
        {"nfe.emailtestar", &TCommandNFe::ProcessEmailTestar, ""},
        {"nfe.assinar", &TCommandNFe::ProcessAssinarNFe, ""},
        {"nfce.assinar", &TCommandNFe::ProcessAssinarNFCe, ""},
        {"nfe.transmitir", &TCommandNFe::ProcessTransmitirNFe, ""},
        {"nfce.transmitir", &TCommandNFe::ProcessTransmitirNFCe, ""},
    };
    const std::string lower = ToLowerAscii(command);
    const bool propria =
        std::any_of(std::begin(kActions), std::end(kActions), [&](const auto& a) { return a.Name == lower; });
    if (!propria) return TCommandFiscal::Execute(command, params);
    return Dispatch(kActions, command, params);
}
