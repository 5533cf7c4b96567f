#include "commands/fiscal/uFiscalTransmissao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "commands/fiscal/uFiscalContexto.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/fiscal/uFiscalXmlCache.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uCommandBase.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
using B = TCommandBase;

constexpr std::string_view kNfeIdObrigatorio = "Parâmetro nfe_id obrigatório";

// Checked in the catalogue first, so a database that has the column never sees an ALTER TABLE.
constexpr std::string_view kSqlGarantirXmlAssinado = R"sql(
DO $ensure$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'xml_assinado') THEN
        ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT NULL;
    END IF;
END
$ensure$
)sql";

// The voidings of numbers, with the claim a voiding out at the service holds on its range (em_processamento, as
// the documents' marks; 'infinity' while its outcome is unknown). Checked in the catalogue first.
constexpr std::string_view kSqlGarantirInutilizacao = R"sql(
DO $ensure$
BEGIN
    CREATE TABLE IF NOT EXISTS nfe.inutilizacao (
        id SERIAL PRIMARY KEY, idemp INTEGER, serie INTEGER, num_ini INTEGER, num_fin INTEGER, ano INTEGER,
        motivo TEXT, cstat INTEGER, xmotivo VARCHAR(255), nprot VARCHAR(20), dhretorno TIMESTAMP,
        criado_em TIMESTAMP DEFAULT CURRENT_TIMESTAMP, modelo INTEGER, em_processamento TIMESTAMP);
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'inutilizacao'
                      AND column_name = 'em_processamento') THEN
        ALTER TABLE nfe.inutilizacao ADD COLUMN IF NOT EXISTS modelo INTEGER,
                                     ADD COLUMN IF NOT EXISTS em_processamento TIMESTAMP;
    END IF;
END
$ensure$
)sql";
// The voided number (or one a voiding out at the service claims) of the NF-e, if its number is one.
constexpr TSql kSqlNumeroInutilizado{"fiscal.numero.inutilizado", R"sql(
SELECT n.nnf, n.serie, i.num_ini, i.num_fin,
       CASE WHEN (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin)) THEN 'inutilizado' ELSE 'em inutilização' END AS motivo
  FROM nfe.nfe n
  JOIN nfe.inutilizacao i
    ON i.idemp = n.idemp AND i.serie = n.serie AND n.nnf BETWEEN i.num_ini AND i.num_fin
   AND (i.modelo IS NULL OR CAST(i.modelo AS text) = COALESCE(NULLIF(TRIM(n.mod), ''), '55'))
   AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
        OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
 WHERE n.id = :id AND n.idemp = :idemp
 LIMIT 1
)sql"};

std::string NomeAmbiente(int tpAmb) {
    if (tpAmb == 1) return "Produção";
    if (tpAmb == 2) return "Homologação";
    return "INVÁLIDO";
}

std::string Primeiros(std::string_view s, size_t n) {
    return std::string(s.substr(0, std::min(n, s.size())));
}
}  // namespace

TFiscalTransmissao::TFiscalTransmissao(
    TCommandBase& command, TFiscalServiceClient& cliente, TGeradorIni gerarIni, std::string bancoDoCache
)
    : FCommand(command), FCliente(cliente), FGerarIni(std::move(gerarIni)), FBancoDoCache(std::move(bancoDoCache)) {}

void TFiscalTransmissao::EsquecerCache(int docId, int empId) {
    // A "not found" remembered before the authorisation must not outlive it.
    if (GFiscalXmlCache && !FBancoDoCache.empty()) GFiscalXmlCache->Invalidate(FBancoDoCache, empId, docId);
}

bool TFiscalTransmissao::DebugLigado() {
    const char* v = std::getenv("FISCAL_DEBUG_LOG");
    return v != nullptr && std::string_view(v) == "1";
}

std::string_view TFiscalTransmissao::StatusFiscalDaSituacao(std::string_view situacao) {
    if (situacao == "Autorizada") return SF_AUTORIZADO;
    if (situacao == "Cancelada") return SF_CANCELADO;
    if (situacao == "Denegada") return SF_DENEGADO;
    if (situacao == "Assinada") return SF_ASSINADO;
    if (situacao == "Transmitida") return SF_TRANSMITIDO;
    if (situacao == "Rejeitada") return SF_REJEITADO;
    return SF_RASCUNHO;
}

void TFiscalTransmissao::GarantirColunaXmlAssinado() {
    FCommand.EnsureOnce("nfe.nfe.xml_assinado", kSqlGarantirXmlAssinado);
}

void FiscalGarantirInutilizacao(TCommandBase& command) {
    command.EnsureOnce("nfe.inutilizacao", kSqlGarantirInutilizacao);
}

void TFiscalTransmissao::GarantirInutilizacao() {
    FiscalGarantirInutilizacao(FCommand);
}

namespace {
std::string TextoNumeroInutilizado(const ordered_json& row, std::string_view acao) {
    return fmt::format(
        "Número {} da série {} {} (inutilização dos números {} a {}): a NF-e não pode ser {}",
        B::ReadInt(row, "nnf"),
        B::ReadInt(row, "serie"),
        B::ReadText(row, "motivo") == "inutilizado" ? "está inutilizado" : "está em inutilização",
        B::ReadInt(row, "num_ini"),
        B::ReadInt(row, "num_fin"),
        acao
    );
}
}  // namespace

std::optional<TServerResponse> TFiscalTransmissao::RecusaNumeroInutilizado(int id, std::string_view acao) {
    GarantirInutilizacao();
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlNumeroInutilizado, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
    if (!row) return std::nullopt;
    return B::Fail(TextoNumeroInutilizado(*row, acao));
}

std::string FiscalRecusaNumeroInutilizadoNFe(TTransaction& tx, int id, int idemp, std::string_view acao) {
    const std::optional<ordered_json> row = tx.QueryOne(kSqlNumeroInutilizado, {{"id", id}, {"idemp", idemp}});
    return row ? TextoNumeroInutilizado(*row, acao) : std::string();
}

// ---- Verdicts ----

namespace {
// A cancelled or denied document never moves; an authorised one (key and protocol stored) only to "Cancelada", and
// its key never changes. A document in the bin is never recorded. The cancellation of an authorised one keeps its
// protocol in a column of its own (a query restating the authorisation's gives none); one never authorised here
// keeps the protocol it was given as its record.
constexpr TSql kSqlStatusAutorizado{"fiscal.atualizar_status.autorizado", R"sql(
UPDATE nfe.nfe SET cstat=:cstat, msnstat=:msnstat, nprot=:nprot,
       situacao=:situacao, dtaaut=CURRENT_TIMESTAMP, idnfe=:idnfe,
       tpamb=:tpamb, dig_val=:dig_val
 WHERE id=:id AND idemp=:idemp AND COALESCE(status, 'A') <> 'L'
   AND COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')
   AND NOT (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> '')
)sql"};
constexpr TSql kSqlStatusOutro{"fiscal.atualizar_status.outro", R"sql(
UPDATE nfe.nfe
   SET cstat=:cstat, msnstat=:msnstat, situacao=:situacao, tpamb=:tpamb, dig_val=:dig_val,
       nprot = CASE WHEN situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''
                    THEN nprot ELSE :nprot END,
       nprot_cancelamento = CASE WHEN :situacao = 'Cancelada' AND situacao = 'Autorizada'
                                      AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''
                                      AND TRIM(nprot) <> TRIM(CAST(:nprot AS text))
                                 THEN COALESCE(NULLIF(TRIM(nprot_cancelamento), ''), NULLIF(TRIM(CAST(:nprot AS text)), ''))
                                 ELSE nprot_cancelamento END,
       idnfe = CASE WHEN situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''
                    THEN idnfe ELSE :idnfe END
 WHERE id=:id AND idemp=:idemp AND COALESCE(status, 'A') <> 'L'
   AND COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')
   AND (:situacao = 'Cancelada'
        OR NOT (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''))
)sql"};
// The index row (the NF-e one, else the NFC-e one) follows the draft in its transaction; an authorisation also
// copies the stored total, number, key and protocol.
constexpr TSql kSqlSeguirIndice{"fiscal.atualizar_status.indice", R"sql(
UPDATE fiscal.documento d
   SET status_fiscal = :status_fiscal,
       atualizado_em = now(),
       valor_total = CASE WHEN CAST(:autorizado AS boolean) THEN COALESCE(NULLIF(n.vl_doc, 0), d.valor_total)
                          ELSE d.valor_total END,
       numero      = CASE WHEN CAST(:autorizado AS boolean) THEN COALESCE(NULLIF(n.nnf, 0), d.numero)
                          ELSE d.numero END,
       chave       = CASE WHEN CAST(:autorizado AS boolean) THEN COALESCE(NULLIF(TRIM(n.idnfe), ''), d.chave)
                          ELSE d.chave END,
       protocolo   = CASE WHEN CAST(:autorizado AS boolean) THEN COALESCE(NULLIF(TRIM(n.nprot), ''), d.protocolo)
                          ELSE d.protocolo END
  FROM nfe.nfe n
 WHERE d.id = (SELECT i.id FROM fiscal.documento i
                WHERE i.tipo IN ('NFE', 'NFCE') AND i.id_documento = :doc_id AND i.empresa = :idemp
                ORDER BY i.tipo = 'NFE' DESC LIMIT 1)
   AND n.id = :doc_id AND n.idemp = :idemp
)sql"};
// An XML is kept only as the record of the verdict the NF-e holds: its protocol record names the stored key and
// protocol of an authorised (or later cancelled) NF-e.
constexpr TSql kSqlSalvarXmlCompleto{"fiscal.salvar_xml_completo", R"sql(
UPDATE nfe.nfe SET nfexml = :nfexml, xml_assinado = :xml2
 WHERE id = :id AND idemp = :idemp AND situacao IN ('Autorizada', 'Cancelada')
   AND TRIM(COALESCE(idnfe, '')) = CAST(:chave AS text) AND TRIM(COALESCE(nprot, '')) = CAST(:nprot AS text)
)sql"};
constexpr TSql kSqlSalvarNfeXml{"fiscal.salvar_nfexml", R"sql(
UPDATE nfe.nfe SET nfexml = :nfexml
 WHERE id = :id AND idemp = :idemp AND situacao IN ('Autorizada', 'Cancelada')
   AND TRIM(COALESCE(idnfe, '')) = CAST(:chave AS text) AND TRIM(COALESCE(nprot, '')) = CAST(:nprot AS text)
)sql"};

// The parameters that store an XML as the NF-e's record, or none when it carries no record this server keeps.
std::optional<TSqlParams> ParametrosDoRegistro(
    int docId, int empId, std::string_view xml, const TFiscalXml& lido, bool completo
) {
    const TFiscalRegistroXml reg = FiscalRegistroDoXml(lido);
    if (!reg.Recusa.empty()) {
        Logger().Warning(fmt::format("[Fiscal] XML não gravado | doc_id={} | {}", docId, reg.Recusa));
        return std::nullopt;
    }
    TSqlParams p{{"nfexml", std::string(xml)}, {"chave", reg.Chave}, {"nprot", reg.Protocolo}};
    if (completo) p.push_back({"xml2", std::string(xml)});
    p.push_back({"id", docId});
    p.push_back({"idemp", empId});
    return p;
}
}  // namespace

void TFiscalTransmissao::AtualizarStatus(
    int docId,
    int empId,
    std::string_view chave,
    std::string_view protocolo,
    std::string_view situacao,
    std::string_view msgStatus,
    std::string_view digVal,
    int cstat,
    int tpAmb
) {
    // Rows written by key stay within the session's reach.
    CheckWritableCompany(FCommand, empId);
    FCommand.InTransaction([&](TTransaction& tx) {
        AtualizarStatusEm(tx, docId, empId, {chave, protocolo, situacao, msgStatus, digVal, cstat, tpAmb});
    });
    EsquecerCache(docId, empId);
}

bool TFiscalTransmissao::AtualizarStatusNa(
    TTransaction& tx,
    int docId,
    std::string_view chave,
    std::string_view protocolo,
    std::string_view situacao,
    std::string_view msgStatus,
    int cstat,
    int tpAmb
) {
    const int empresa = FCommand.CurrentCompanyID();
    const bool gravado =
        AtualizarStatusEm(tx, docId, empresa, {chave, protocolo, situacao, msgStatus, "", cstat, tpAmb});
    EsquecerCache(docId, empresa);
    return gravado;
}

bool TFiscalTransmissao::AtualizarStatusEm(TTransaction& tx, int docId, int empId, const TStatus& s) {
    const bool autorizado = s.CStat == 100 || s.CStat == 150;
    const std::string nprot(s.Protocolo), idnfe(s.Chave);
    FiscalGuardarProtocoloProprio(
        tx, nprot, {frNFe, docId, s.Situacao == "Cancelada" ? fpCancelamento : fpAutorizacao}
    );
    const int alterados = tx.Command(
        autorizado ? kSqlStatusAutorizado : kSqlStatusOutro,
        {{"cstat", s.CStat},
         {"msnstat", s.MsgStatus},
         {"nprot", FiscalValorDoPar("NF-e", "nProt", nprot, 30)},
         {"situacao", s.Situacao},
         {"idnfe", FiscalValorDoPar("NF-e", "chNFe", idnfe, 44)},
         {"tpamb", s.TpAmb},
         {"dig_val", s.DigVal},
         {"id", docId},
         {"idemp", empId}}
    );
    if (alterados == 0) {
        Logger().Warning(fmt::format(
            "[Fiscal] AtualizarStatus | documento já autorizado ou cancelado mantido | doc_id={} | situacao={}",
            docId,
            s.Situacao
        ));
        return false;
    }
    tx.Command(
        kSqlSeguirIndice,
        {{"status_fiscal", StatusFiscalDaSituacao(s.Situacao)},
         {"autorizado", autorizado},
         {"doc_id", docId},
         {"idemp", empId}}
    );
    return true;
}

void TFiscalTransmissao::SalvarXmlCompletoObtido(
    int docId, int empId, int tpAmb, std::string_view xmlCompleto, std::string_view situacao, const TFiscalXml* jaLido
) {
    if (!FiscalXmlPareceCompleto(xmlCompleto)) {
        Logger().Warning(fmt::format(
            "[Fiscal] SalvarXmlCompletoObtido | XML incompleto (só protocolo?) — ignorado | doc_id={}", docId
        ));
        return;
    }
    CheckWritableCompany(FCommand, empId);
    std::optional<TFiscalXml> proprio;
    const TFiscalXml& lido = jaLido ? *jaLido : proprio.emplace(FiscalLerXml(xmlCompleto));
    if (!RecusaXmlDeOutroDocumento(docId, empId, xmlCompleto, &lido).empty()) return;
    const std::optional<TSqlParams> registro = ParametrosDoRegistro(docId, empId, xmlCompleto, lido, true);
    if (!registro) return;
    if (!RegistrarVereditoDoXml(docId, empId, tpAmb, xmlCompleto, situacao, &lido)) return;
    if (FCommand.ExecuteCommand(kSqlSalvarXmlCompleto, *registro) > 0) EsquecerCache(docId, empId);
}

bool TFiscalTransmissao::RegistrarVereditoDoXml(
    int docId, int empId, int tpAmb, std::string_view xml, std::string_view situacao, const TFiscalXml* lido
) {
    const TFiscalRegistroXml reg = lido ? FiscalRegistroDoXml(*lido) : FiscalRegistroDoXml(xml);
    if (!reg.Recusa.empty()) return false;
    // The XML only records the verdict its caller stands for; its own protocol record never overrides it.
    const TFiscalVeredito doXml = FiscalVereditoConsulta(reg.CStat);
    const bool autoriza = doXml == fvAutorizado && situacao == "Autorizada";
    const bool cancela = reg.CStat == 101 && situacao == "Cancelada";
    if (!autoriza && !cancela) {
        Logger().Warning(fmt::format(
            "[Fiscal] XML não gravado | doc_id={} | protocolo do XML com cStat {} não é o veredito {}",
            docId,
            reg.CStat,
            situacao
        ));
        return false;
    }
    if (autoriza)
        AtualizarStatus(
            docId, empId, reg.Chave, reg.Protocolo, "Autorizada", "Autorizado o uso da NF-e", "", reg.CStat, tpAmb
        );
    else
        AtualizarStatus(docId, empId, reg.Chave, reg.Protocolo, "Cancelada", "", "", reg.CStat, tpAmb);
    return true;
}

// ---- The identity of a stored XML ----

namespace {
// The key the document holds, else the one its signed XML names; NULL number or series read as unknown.
constexpr TSql kSqlIdentidadeDocumento{"fiscal.xml.identidade", R"sql(
SELECT TRIM(COALESCE(idnfe, '')) AS idnfe,
       COALESCE(xml_assinado, '') AS xml_assinado,
       COALESCE(nnf, 0) AS nnf, COALESCE(serie, -1) AS serie
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
// The identity a key of the NF-e must carry, and whether another NF-e of the company holds that key.
constexpr TSql kSqlIdentidadeChave{"fiscal.chave.identidade", R"sql(
SELECT COALESCE(NULLIF(TRIM(CAST(n.mod AS text)), ''), '55') AS mod, COALESCE(n.serie, 0) AS serie,
       COALESCE(n.nnf, 0) AS nnf, COALESCE(n.tpemis, 0) AS tpemis,
       COALESCE(to_char(n.demi, 'YYMM'), '') AS anomes, COALESCE(n.xml_assinado, '') AS xml_assinado,
       regexp_replace(COALESCE(e.cnpj, ''), '[^0-9]', '', 'g') AS cnpj, COALESCE(e.uf, '') AS uf,
       EXISTS (SELECT 1 FROM nfe.nfe o
                WHERE o.idemp = n.idemp AND o.id <> n.id AND TRIM(COALESCE(o.idnfe, '')) = CAST(:chave AS text))
           AS de_outro
  FROM nfe.nfe n
  LEFT JOIN public.empresa e ON e.cod = n.idemp
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};

// "YYMM" of a date written "YYYY-MM..." (an XML's dhEmi) or "DD/MM/YYYY..." (the INI's), else "".
std::string AnoMesDaData(std::string_view data) {
    std::string out;
    if (data.size() >= 7 && data[4] == '-')
        out = std::string(data.substr(2, 2)) + std::string(data.substr(5, 2));
    else if (data.size() >= 10 && data[2] == '/' && data[5] == '/')
        out = std::string(data.substr(8, 2)) + std::string(data.substr(3, 2));
    return std::all_of(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; }) ? out : std::string();
}

// A number the XML states that differs from the stored one (either absent: nothing to compare).
bool Difere(const std::string& texto, int guardado, int minimo) {
    const std::string valor = TrimCopy(texto);
    return !valor.empty() && guardado >= minimo && B::GetIntField({{"v", valor}}, "v", -1) != guardado;
}
}  // namespace

std::string TFiscalTransmissao::RecusaXmlDeOutroDocumento(
    int docId, int empId, std::string_view xml, const TFiscalXml* jaLido
) {
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlIdentidadeDocumento, {{"id", docId}, {"idemp", empId}});
    if (!row) return {};  // no document to store into: the writer finds none either
    std::string esperada = B::ReadText(*row, "idnfe");
    if (esperada.empty()) esperada = FiscalExtrairChaveDoXML(B::ReadText(*row, "xml_assinado"));
    // Read as any XML reader reads it, so no spelling of an attribute or prefix of an element hides a key.
    std::optional<TFiscalXml> proprio;
    const TFiscalXml& lido = jaLido ? *jaLido : proprio.emplace(FiscalLerXml(xml));
    const std::vector<std::string> chaves = FiscalChavesDoXML(lido);
    const std::string referencia = !esperada.empty() ? esperada : (chaves.empty() ? std::string() : chaves.front());
    std::string recusa;
    if (!lido.Erro.empty())
        recusa = "XML não corresponde a esta NF-e (" + FiscalRecusaXmlLido(lido) + ")";
    else if (chaves.empty() || std::any_of(chaves.begin(), chaves.end(), [](const std::string& c) {
                 return c.empty();
             }))
        recusa = "XML não corresponde a esta NF-e (sem chave de acesso legível)";
    else if (std::any_of(chaves.begin(), chaves.end(), [&](const std::string& c) { return c != referencia; }))
        recusa = "XML não corresponde a esta NF-e (chave diferente)";
    else if (std::string daChave = referencia.empty() || !B::ReadText(*row, "idnfe").empty()
                                       ? std::string()
                                       : RecusaChave(docId, empId, referencia, esperada.empty());
             !daChave.empty())
        recusa = "XML não corresponde a esta NF-e (" + daChave + ")";
    else if (esperada.empty() && (Difere(FiscalXmlTexto(lido, "nNF"), B::ReadInt(*row, "nnf"), 1) ||
                                  Difere(FiscalXmlTexto(lido, "serie"), B::ReadInt(*row, "serie"), 0)))
        recusa = "XML não corresponde a esta NF-e (número ou série diferente)";
    if (recusa.empty()) return recusa;
    std::string doXml;
    for (const std::string& c : chaves) doXml += (doXml.empty() ? "" : ",") + c;
    Logger().Warning(fmt::format(
        "[Fiscal] XML recusado | doc_id={} | chave esperada={} | chave do XML={} | {}", docId, esperada, doXml, recusa
    ));
    return recusa;
}

namespace {
// What the NF-e holds of its own content: its key (which carries the issuer's CNPJ, the series and number it was
// recorded under), else the issuer's CNPJ and the draft's series and number; the recipient's document, the kind of
// operation (tpNF, as the description states it), the total it was sent with (vNF) and its lines (count and the sum
// of their values, vProd).
constexpr TSql kSqlConteudoDocumento{"fiscal.xml.conteudo", R"sql(
SELECT TRIM(COALESCE(n.idnfe, '')) AS idnfe, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, -1) AS serie,
       COALESCE(n.tpnf, 1) AS tpnf, CAST(COALESCE(n.vl_doc, 0) AS float8) AS vl_doc,
       regexp_replace(COALESCE(n.cli_cnpjcpf, ''), '[^0-9]', '', 'g') AS dest,
       regexp_replace(COALESCE(e.cnpj, ''), '[^0-9]', '', 'g') AS emit,
       (SELECT COUNT(*) FROM nfe.nfeprod i WHERE i.idnfe = n.id) AS itens,
       (SELECT CAST(COALESCE(SUM(i.vtot), 0) AS float8) FROM nfe.nfeprod i WHERE i.idnfe = n.id) AS vprod
  FROM nfe.nfe n
  LEFT JOIN public.empresa e ON e.cod = n.idemp
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};
// Its lines in the order the description writes them (nItem 1, 2, ...): value in cents, quantity in ten-thousandths
// (as qCom carries it) and product code (cProd), when the line names a product.
constexpr TSql kSqlLinhasDocumento{"fiscal.xml.linhas", R"sql(
SELECT CAST(ROUND(COALESCE(i.vtot, 0) * 100) AS bigint) AS vtot,
       CAST(ROUND(COALESCE(i.qtda, 0) * 10000) AS bigint) AS qtda, COALESCE(i.idprod, 0) AS idprod
  FROM nfe.nfeprod i
  JOIN nfe.nfe n ON n.id = i.idnfe
 WHERE i.idnfe = :id AND n.idemp = :idemp
 ORDER BY i.id
)sql"};

std::string SoDigitosDoXml(std::string_view texto) {
    std::string out;
    for (const char c : texto)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// The text of `nome` inside the first `bloco` within [de, ate); `achou` tells whether the element is there.
std::string TextoNoBloco(
    const TFiscalXml& x, std::string_view bloco, std::string_view nome, size_t de, size_t ate, bool& achou
) {
    achou = false;
    const std::vector<size_t> blocos = FiscalXmlElementos(x, bloco, de, ate);
    if (blocos.empty()) return {};
    const size_t b = blocos.front();
    const std::vector<size_t> el = FiscalXmlElementos(x, nome, b + 1, x.Elementos[b].Fim);
    if (el.empty()) return {};
    achou = true;
    return TrimCopy(x.Elementos[el.front()].Texto);
}

// A decimal the layout writes as plain digits with at most `casas` decimals (no sign, no exponent), in units of
// 10^-casas; any other spelling is none, so it agrees with nothing: a reader would not take 12.424999 as 12.42.
std::optional<long long> DecimalDoXml(std::string_view texto, int casas) {
    const std::string t = TrimCopy(texto);
    const size_t ponto = t.find('.');
    const std::string inteira = t.substr(0, ponto);
    const std::string fracao = ponto == std::string::npos ? std::string() : t.substr(ponto + 1);
    if (inteira.empty() || inteira.size() > 13 || SoDigitosDoXml(inteira) != inteira) return std::nullopt;
    if (ponto != std::string::npos &&
        (fracao.empty() || fracao.size() > static_cast<size_t>(casas) || SoDigitosDoXml(fracao) != fracao))
        return std::nullopt;
    long long valor = std::stoll(inteira);
    for (int i = 0; i < casas; ++i)
        valor = valor * 10 + (static_cast<size_t>(i) < fracao.size() ? fracao[static_cast<size_t>(i)] - '0' : 0);
    return valor;
}

// A money value in cents (the layout's TDec_1302 form).
std::optional<long long> CentavosDoXml(std::string_view texto) {
    return DecimalDoXml(texto, 2);
}

// The access key an infNFe's Id names ("NFe" and 44 digits), else "".
std::string ChaveDoInfNFe(const TFiscalXmlElemento& inf) {
    const std::string* id = FiscalXmlAtributo(inf, "Id");
    if (id == nullptr || id->size() != 47 || !id->starts_with("NFe")) return {};
    const std::string chave = id->substr(3);
    return SoDigitosDoXml(chave) == chave ? chave : std::string();
}

// Why the lines of one infNFe do not make its products' total ("" when they do): at least one line, and the values
// of those that count towards the total (indTot other than 0) add up to its vProd to the cent.
std::string RecusaSomaDasLinhas(const TFiscalXml& x, size_t inf, size_t fim) {
    const std::vector<size_t> dets = FiscalXmlElementos(x, "det", inf, fim);
    if (dets.empty()) return "XML sem itens (det)";
    long long soma = 0;
    bool achou = false;
    for (const size_t d : dets) {
        const size_t fimDet = x.Elementos[d].Fim;
        if (TextoNoBloco(x, "prod", "indTot", d, fimDet, achou) == "0" && achou) continue;
        const std::optional<long long> valor = CentavosDoXml(TextoNoBloco(x, "prod", "vProd", d, fimDet, achou));
        if (!achou || !valor) return "item sem valor (vProd)";
        soma += *valor;
    }
    const std::optional<long long> total = CentavosDoXml(TextoNoBloco(x, "ICMSTot", "vProd", inf, fim, achou));
    if (!achou || !total || *total != soma) return "soma dos itens diferente do valor dos produtos (vProd)";
    // A discount, where stated, is money as well: a negative one would raise the total it lowers.
    for (const size_t d : dets)
        if (const std::string desc = TextoNoBloco(x, "prod", "vDesc", d, x.Elementos[d].Fim, achou);
            achou && !CentavosDoXml(desc))
            return "valor dos produtos (vProd) diferente";
    if (const std::string desc = TextoNoBloco(x, "ICMSTot", "vDesc", inf, fim, achou); achou && !CentavosDoXml(desc))
        return "valor total (vNF) diferente";
    return {};
}

// Why the file's lines are not the NF-e's stored lines ("" when they are): each det, numbered in order from 1, has the
// stored line's value, its quantity where it states one, and its product code where it states one and the line
// names a product. Same count and same sum are not enough: swapped values, or a negative line, keep both.
std::string RecusaLinhasGuardadas(const TFiscalXml& x, size_t inf, size_t fim, const ordered_json& linhas) {
    const std::vector<size_t> dets = FiscalXmlElementos(x, "det", inf, fim);
    if (dets.size() != linhas.size()) return "quantidade de itens diferente";
    bool achou = false;
    for (size_t n = 0; n < dets.size(); ++n) {
        const size_t d = dets[n], fimDet = x.Elementos[d].Fim;
        const ordered_json& guardada = linhas[n];
        const std::string* nItem = FiscalXmlAtributo(x.Elementos[d], "nItem");
        if (nItem == nullptr || TrimCopy(*nItem) != std::to_string(n + 1))
            return "valor dos produtos (vProd) diferente";
        const std::optional<long long> valor = CentavosDoXml(TextoNoBloco(x, "prod", "vProd", d, fimDet, achou));
        if (!achou || !valor || *valor != B::ReadInt64(guardada, "vtot")) return "valor dos produtos (vProd) diferente";
        // Every line states its quantity and product code: a line without them says nothing to compare.
        const std::string q = TextoNoBloco(x, "prod", "qCom", d, fimDet, achou);
        if (!achou) return "quantidade de itens diferente";
        const std::optional<long long> qtd = DecimalDoXml(q, 4);
        if (!qtd || *qtd != B::ReadInt64(guardada, "qtda")) return "quantidade de itens diferente";
        const long long produto = B::ReadInt64(guardada, "idprod");
        const std::string c = TextoNoBloco(x, "prod", "cProd", d, fimDet, achou);
        if (!achou || TrimCopy(c).empty()) return "valor dos produtos (vProd) diferente";
        if (produto > 0) {
            const std::optional<long long> codigo = DecimalDoXml(c, 0);
            if (!codigo || *codigo != produto) return "valor dos produtos (vProd) diferente";
        }
    }
    return {};
}
}  // namespace

std::string TFiscalTransmissao::RecusaConteudoDiferente(
    int docId, int empId, std::string_view xml, std::string_view chaveConferida, const TFiscalXml* jaLido
) {
    const std::optional<ordered_json> row = FCommand.QueryOne(kSqlConteudoDocumento, {{"id", docId}, {"idemp", empId}});
    if (!row) return {};
    std::optional<TFiscalXml> proprio;
    const TFiscalXml& lido = jaLido ? *jaLido : proprio.emplace(FiscalLerXml(xml));
    if (!lido.Erro.empty()) return FiscalRecusaXmlLido(lido);
    const std::vector<size_t> infs = FiscalXmlElementos(lido, "infNFe");
    if (infs.empty()) return "XML sem o conteúdo da NF-e (infNFe)";
    const std::string chave = chaveConferida.empty() ? B::ReadText(*row, "idnfe") : std::string(chaveConferida);
    const std::string dest = B::ReadText(*row, "dest");
    const bool temChave = chave.size() == 44 && SoDigitosDoXml(chave) == chave;
    const std::string emit = temChave ? chave.substr(6, 14) : B::ReadText(*row, "emit");
    // The number and series are the NF-e's own; the key states them too, and the file must agree with both.
    const int nnf = B::ReadInt(*row, "nnf");
    const int serie = B::ReadInt(*row, "serie", -1);
    const int nnfDaChave = temChave ? std::stoi(chave.substr(25, 9)) : -1;
    const int serieDaChave = temChave ? std::stoi(chave.substr(22, 3)) : -1;
    const int tpnf = B::ReadInt(*row, "tpnf");
    const long long itens = B::ReadInt64(*row, "itens");
    const long long vlDoc = UnidadesNaEscala(B::ReadDecimal(*row, "vl_doc"), 2);
    const long long vProd = UnidadesNaEscala(B::ReadDecimal(*row, "vprod"), 2);
    std::optional<ordered_json> linhas;  // read once, for the first copy that gets as far as its lines
    // Every copy of the content in the file is read: a second one could be what a reader shows.
    for (const size_t inf : infs) {
        const size_t fim = lido.Elementos[inf].Fim;
        bool achou = false;
        const auto texto = [&](std::string_view bloco, std::string_view nome) {
            return TextoNoBloco(lido, bloco, nome, inf, fim, achou);
        };
        // A value the file leaves out reads as empty (or -1): it disagrees with any the NF-e holds.
        const auto inteiro = [](const std::string& t) { return B::GetIntField({{"v", t}}, "v", -1); };
        std::string v = texto("emit", "CNPJ");
        if (!achou) v = texto("emit", "CPF");
        // A CPF issuer's key carries it zero-padded to 14 digits.
        v = SoDigitosDoXml(v);
        if (!emit.empty() && (v.size() > emit.size() ? v : std::string(emit.size() - v.size(), '0') + v) != emit)
            return "emitente diferente";
        // The recipient's document is what identifies it; a document with none stored has none in its file.
        v = texto("dest", "CNPJ");
        if (!achou) v = texto("dest", "CPF");
        if (!achou) v = texto("dest", "idEstrangeiro");
        if (SoDigitosDoXml(v) != dest) return "destinatário diferente";
        const int nnfDoXml = inteiro(texto("ide", "nNF"));
        if ((nnf > 0 && nnfDoXml != nnf) || (nnfDaChave >= 0 && nnfDoXml != nnfDaChave)) return "número diferente";
        const int serieDoXml = inteiro(texto("ide", "serie"));
        if ((serie >= 0 && serieDoXml != serie) || (serieDaChave >= 0 && serieDoXml != serieDaChave))
            return "série diferente";
        if (inteiro(texto("ide", "tpNF")) != tpnf) return "tipo da operação (tpNF) diferente";
        // The key carries the month of emission (AAMM): a file whose dhEmi states another is not that document.
        const std::string daChave = temChave ? chave : ChaveDoInfNFe(lido.Elementos[inf]);
        v = texto("ide", "dhEmi");
        if (daChave.empty() || AnoMesDaData(v) != daChave.substr(2, 4))
            return "data de emissão (dhEmi) diferente do mês da chave";
        const auto valorDifere = [&](const std::string& doXml, long long guardado) {
            const std::optional<long long> c = CentavosDoXml(doXml);
            return !achou || !c || *c != guardado;
        };
        v = texto("ICMSTot", "vNF");
        if (valorDifere(v, vlDoc)) return "valor total (vNF) diferente";
        // Whatever the NF-e stores of its lines, the file's own lines make its products' total.
        if (std::string recusa = RecusaSomaDasLinhas(lido, inf, fim); !recusa.empty()) return recusa;
        if (itens > 0) {
            v = texto("ICMSTot", "vProd");
            if (valorDifere(v, vProd)) return "valor dos produtos (vProd) diferente";
            const size_t dets = FiscalXmlElementos(lido, "det", inf, fim).size();
            if (dets != static_cast<size_t>(itens)) return "quantidade de itens diferente";
            if (!linhas) linhas = FCommand.ExecuteQuery(kSqlLinhasDocumento, {{"id", docId}, {"idemp", empId}});
            if (std::string recusa = RecusaLinhasGuardadas(lido, inf, fim, *linhas); !recusa.empty()) return recusa;
        }
    }
    return {};
}

std::string TFiscalTransmissao::RecusaChave(
    int docId, int empId, std::string_view chave, bool registro, std::string_view emissaoEnviada
) {
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlIdentidadeChave, {{"id", docId}, {"idemp", empId}, {"chave", std::string(chave)}});
    if (!row) return {};
    // An NFC-e is emitted when it is signed, at the fiscal clock's time this server sent; once signed, its stored
    // signature (checked against that time) states it; never the XML under check.
    std::string anomes = B::ReadText(*row, "anomes");
    if (B::ReadText(*row, "mod") != "55") {
        if (const std::string enviada = AnoMesDaData(emissaoEnviada); !enviada.empty())
            anomes = enviada;
        else if (const std::string assinada =
                     AnoMesDaData(TrimCopy(FiscalXmlTexto(FiscalLerXml(B::ReadText(*row, "xml_assinado")), "dhEmi")));
                 !assinada.empty())
            anomes = assinada;
    }
    const std::string uf = B::ReadText(*row, "uf"), cnpj = B::ReadText(*row, "cnpj");
    const TFiscalChaveEsperada esperada{
        uf,
        anomes,
        B::GetIntField({{"m", B::ReadText(*row, "mod")}}, "m", 0),
        cnpj,
        B::ReadInt(*row, "serie", 0),
        B::ReadInt(*row, "nnf", 0),
        0,
        B::ReadInt(*row, "tpemis", 0)};
    if (std::string recusa = FiscalRecusaChave(chave, esperada); !recusa.empty()) return recusa;
    if (registro && B::ReadBool(*row, "de_outro")) return "Chave de acesso já registrada em outra NF-e desta empresa";
    return {};
}

// ---- Signing ----

// Why a signed key is not this NF-e's: it must fit the document, and a key the NF-e already holds for its current
// number (one a rejection kept) is the one a repeat carries: another code would give the number a second key.
std::string TFiscalTransmissao::RecusaChaveAssinada(int docId, std::string_view chave, std::string_view emissao) {
    const int empId = FCommand.CurrentCompanyID();
    if (std::string recusa = RecusaChave(docId, empId, chave, true, emissao); !recusa.empty()) return recusa;
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlIdentidadeDocumento, {{"id", docId}, {"idemp", empId}});
    const std::string guardada = row ? B::ReadText(*row, "idnfe") : std::string();
    if (guardada.empty() || guardada == chave || !RecusaChave(docId, empId, guardada, false, emissao).empty())
        return {};
    return "a NF-e guarda a chave " + guardada;
}

namespace {
constexpr TSql kSqlSituacaoAssinatura{"fiscal.assinar.situacao", R"sql(
SELECT COALESCE(situacao,'') AS situacao, COALESCE(xml_assinado,'') AS xml_assinado
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
// A denied NF-e used its number at the authority: it is never signed or sent again either.
constexpr TSql kSqlSituacaoFechada{"fiscal.transmitir.fechada", R"sql(
SELECT situacao FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
   AND (situacao IN ('Cancelada', 'Denegada')
        OR (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''))
)sql"};
// The key's numeric code is kept, so a later description of the draft gives the same key.
constexpr TSql kSqlSalvarAssinado{"fiscal.assinar.salvar", R"sql(
UPDATE nfe.nfe n SET xml_assinado = :xml, situacao = 'Assinada', cnf = COALESCE(CAST(:cnf AS integer), cnf)
 WHERE id = :id AND idemp = :idemp
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM nfe.inutilizacao i
                    WHERE i.idemp = n.idemp AND i.serie = n.serie AND n.nnf BETWEEN i.num_ini AND i.num_fin
                      AND (i.modelo IS NULL OR CAST(i.modelo AS text) = TRIM(COALESCE(n.mod, '55')))
                      AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
                           OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'))
)sql"};

std::optional<int> Digitos(std::string_view texto) {
    int valor = 0;
    if (texto.empty() || texto.size() > 9) return std::nullopt;
    const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    if (erro != std::errc() || fim != texto.data() + texto.size()) return std::nullopt;
    return valor;
}

// The value of the first "name=" line of an INI text, or "".
std::string_view LinhaDoIni(std::string_view ini, std::string_view nome) {
    const std::string linha = std::string(nome) + "=";
    size_t at = ini.starts_with(linha) ? 0 : ini.find("\n" + linha);
    if (at == std::string_view::npos) return {};
    at = ini.find(linha, at) + linha.size();
    const size_t fim = ini.find_first_of("\r\n", at);
    return ini.substr(at, fim == std::string_view::npos ? std::string_view::npos : fim - at);
}

// The "cNF=" line of an INI text.
std::optional<int> CnfDoIni(std::string_view ini) {
    return Digitos(LinhaDoIni(ini, "cNF"));
}

// The emission time ("dhEmi=") an INI text states.
std::string EmissaoDoIni(std::string_view ini) {
    return std::string(LinhaDoIni(ini, "dhEmi"));
}

// The environment of the context and the one the INI names must agree; the comparison is logged either way.
void ConferirAmbiente(int id, int modelo, int ctxTpAmb, int iniTpAmb) {
    Logger().Info(fmt::format(
        "========== XML VALIDATION ==========\r\n"
        "Documento       : {}\r\n"
        "Modelo          : {}\r\n"
        "Ctx.TpAmb       : {} ({})\r\n"
        "INI.tpAmb       : {} ({})\r\n"
        "Match           : {}\r\n"
        "{}",
        id,
        modelo,
        ctxTpAmb,
        NomeAmbiente(ctxTpAmb),
        iniTpAmb,
        NomeAmbiente(iniTpAmb),
        ctxTpAmb == iniTpAmb ? "OK" : "DIVERGÊNCIA",
        std::string(36, '=')
    ));
    if (ctxTpAmb != iniTpAmb)
        throw std::runtime_error(fmt::format(
            "XML inconsistente: Contexto.tpAmb={} ({}) mas INI.tpAmb={} ({}). Verifique GerarINIDocumento para "
            "doc_id={}.",
            ctxTpAmb,
            NomeAmbiente(ctxTpAmb),
            iniTpAmb,
            NomeAmbiente(iniTpAmb),
            id
        ));
}
}  // namespace

namespace {
// The draft's total and what its instalments add up to, with its model for the refusal's words.
constexpr TSql kSqlPlanoDaNotaAssinar{"fiscal.assinar.plano", R"sql(
SELECT CAST(COALESCE(n.vl_doc, 0) AS float8) AS total, COALESCE(TRIM(CAST(n.mod AS text)), '') = '65' AS nfce,
       CAST((SELECT COALESCE(sum(d.vlrprc), 0) FROM nfe.nfeduplicatas d WHERE d.idnfe = n.id) AS float8) AS parcelas
  FROM nfe.nfe n
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};

// Instalments left above the draft's total by a later edit (an item removed or cheapened) would bill more than the
// document is worth: refused before anything is numbered or sent ("" when they fit).
std::string RecusaPlanoDaNotaFiscal(TCommandBase& command, int id) {
    const std::optional<ordered_json> row =
        command.QueryOne(kSqlPlanoDaNotaAssinar, {{"id", id}, {"idemp", command.CurrentCompanyID()}});
    if (!row) return {};
    return RecusaParcelasAcimaDoTotal(
               B::ReadDecimal(*row, "parcelas"),
               B::ReadDecimal(*row, "total"),
               "das duplicatas",
               row->value("nfce", false) ? "da NFC-e" : "da NF-e"
    )
        .value_or(std::string());
}
}  // namespace

TServerResponse TFiscalTransmissao::Assinar(const ordered_json& params, int modelo) {
    FMarcadoPorOutra = false;
    const int id = ReadLenientId(params, "nfe_id");
    if (id < 1) return B::Fail(std::string(kNfeIdObrigatorio));
    // The service gets the draft's own description and context: of the request, only which draft and model.
    ordered_json p = FiscalPedidoDosCampos(params, {"nfe_id", "modelo"});
    std::optional<int> cnf;
    // The draft is marked while the service signs it, so no edit lands between the description sent and the
    // signature stored; a signature is made here, not at the authority, so every path without one releases it.
    TFiscalReserva reserva(FCommand, kGuardaNFe, id);
    // Failures before the call answer with their own prefix: the action's row answers only what escapes later.
    try {
        if (std::optional<TServerResponse> recusa = RecusaDocumentoFechado(id, "assinada")) return std::move(*recusa);
        // A new signature while the draft is out at the service (or awaiting its confirmation) would not be the one
        // it authorises.
        if (std::optional<TServerResponse> recusa = TomarParaAssinar(reserva, id)) return std::move(*recusa);
        // A number voided, or claimed by a voiding out at the service, is never signed for an NF-e.
        if (std::optional<TServerResponse> recusa = RecusaNumeroInutilizado(id, "assinada")) return std::move(*recusa);
        if (std::string recusa = RecusaPlanoDaNotaFiscal(FCommand, id); !recusa.empty())
            return B::Fail(std::move(recusa));
        if (std::optional<TServerResponse> pronta = AssinaturaExistente(id)) return std::move(*pronta);
        if (std::optional<TServerResponse> recusa = PrepararAssinatura(id, modelo, p, cnf)) return std::move(*recusa);
    } catch (const std::exception& e) {
        FCommand.LogError("fiscal.assinar", e);
        return B::Fail(std::string("Erro ao preparar assinar: ") + AnswerText(e));
    }
    TServerResponse r = FCliente.ProxyFiscal("/fiscal/assinar", p, TFiscalServiceClient::kTimeoutPadraoMs);
    if (r.Status != rsSuccess) return r;
    GuardarAssinado(reserva, id, r, cnf, EmissaoDoIni(B::ReadText(p, "xml")));
    return r;
}

namespace {
// Only a live draft is marked; a closed one was refused before. A draft of a sale takes the sale's row first, as
// the transmission does: a sale cancelled, binned or already invoiced by another document gets no signature. A
// service order's draft holds the order's row (or rows) likewise, so the order's roads see the mark once they lock it.
constexpr TSql kSqlTomarAssinatura{"fiscal.assinar.tomar", R"sql(
WITH venda AS (
    SELECT v.stavnd FROM vendas.vnd v
     WHERE v.cod = (SELECT idvnd FROM nfe.nfe WHERE id = :id AND idemp = :idemp)
       FOR SHARE
),
ordem AS (
    SELECT o.cod FROM servico.os o
     WHERE o.cod IN (SELECT idos FROM nfe.nfe WHERE id = :id AND idemp = :idemp
                     UNION SELECT x.idos FROM nfe.nfe_os x WHERE x.idnfe = :id)
       FOR SHARE
)
UPDATE nfe.nfe n SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'A') <> 'L'
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM venda WHERE stavnd IN ('C', 'L', 'O'))
   AND (SELECT count(*) FROM ordem) >= 0
   AND NOT EXISTS (SELECT 1 FROM nfe.nfe o
                    WHERE o.idemp = n.idemp AND o.idvnd = n.idvnd AND o.id <> n.id
                      AND COALESCE(o.status, 'A') <> 'L'
                      AND (o.situacao = 'Autorizada' OR o.em_processamento = 'infinity'
                           OR o.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'))
RETURNING id
)sql"};
constexpr TSql kSqlNaLixeiraAssinatura{"fiscal.assinar.lixeira", R"sql(
SELECT 1 FROM nfe.nfe WHERE id = :id AND idemp = :idemp AND status = 'L'
)sql"};
}  // namespace

std::optional<TServerResponse> TFiscalTransmissao::TomarParaAssinar(TFiscalReserva& reserva, int id) {
    const TSqlParams chave{{"id", id}, {"idemp", FCommand.CurrentCompanyID()}};
    const TFiscalTomada t = reserva.Tomar(kSqlTomarAssinatura, chave);
    FMarcadoPorOutra = t == ftEmCurso || t == ftAguardando;
    switch (t) {
        case ftTomada:
            return std::nullopt;
        case ftEmCurso:
        case ftAguardando:
            return B::Fail(reserva.MensagemMarca(t));
        case ftRecusada:
            break;
    }
    if (FCommand.QueryOne(kSqlNaLixeiraAssinatura, chave)) return B::Fail("NF-e na lixeira não pode ser assinada");
    if (std::string recusa = RecusaDaVenda(id, "assinada"); !recusa.empty()) return B::Fail(std::move(recusa));
    return std::nullopt;  // no such draft of the company: the description answers why
}

// A draft already signed answers its XML at once, without a call.
std::optional<TServerResponse> TFiscalTransmissao::AssinaturaExistente(int id) {
    GarantirColunaXmlAssinado();
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlSituacaoAssinatura, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
    if (!row) return std::nullopt;
    const std::string xml = B::ReadText(*row, "xml_assinado");
    if (B::ReadText(*row, "situacao") != "Assinada" || xml.empty()) return std::nullopt;
    Logger().Info(fmt::format("[Fiscal] ProcessFiscalAssinar | idempotente — reutilizando xml_assinado | doc_id={}", id)
    );
    return B::Ok("", {{"xml_assinado", xml}, {"nfe_id", id}});
}

// The request for the service: the INI text and the context; a refusal is the answer.
std::optional<TServerResponse> TFiscalTransmissao::PrepararAssinatura(
    int id, int modelo, ordered_json& p, std::optional<int>& cnf
) {
    const TFiscalContext ctx = FCliente.CriarContextoFiscal(id, modelo);
    if (std::optional<std::string> recusa = RecusaContextoFiscal(ctx)) return B::Fail(std::move(*recusa));
    Logger().Info(DescreverContextoFiscal(ctx));
    std::string ini;
    try {
        ini = FGerarIni(id, ctx.Modelo);  // the stored document's model, whatever the request named
    } catch (const std::exception& e) {
        FCommand.LogError("fiscal.assinar[gerarini]", e);
        return B::Fail(std::string("Erro ao gerar INI: ") + AnswerText(e));
    }
    if (DebugLigado()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} INI completo:\r\n{}", id, ini));
    ConferirAmbiente(id, ctx.Modelo, ctx.TpAmb, ExtrairTpAmbDoINI(ini));
    cnf = CnfDoIni(ini);
    p["xml"] = ini;
    if (!p.contains("modelo")) p["modelo"] = modelo;
    AplicarContextoEmParams(ctx, p);
    return std::nullopt;
}

// The signed XML is kept on the draft and its mark cleared in one transaction; a failed store is the answer.
void TFiscalTransmissao::GuardarAssinado(
    TFiscalReserva& reserva, int id, TServerResponse& r, std::optional<int> cnf, std::string_view emissao
) {
    const std::string xml = B::ReadText(r.Data, "xml_assinado");
    if (DebugLigado()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} XML assinado:\r\n{}", id, xml));
    // A success that carries no signed XML signed nothing: answered as the failure it is, the draft unchanged.
    if (xml.empty()) {
        Logger().Warning(fmt::format("[Fiscal] assinar sem xml_assinado na resposta | doc_id={}", id));
        r = B::Fail("O VexaFiscal não devolveu o XML assinado: nada foi gravado");
        return;
    }
    // A signature under another document's key (number, model, issuer, one another NF-e holds), whose key does not
    // come from its one infNFe, or naming no key at all, is not this NF-e's.
    const TFiscalXml lido = FiscalLerXml(xml);
    const TFiscalChaveXml lida = FiscalChaveDoXML(lido);
    const std::string& chave = lida.Chave;
    // Under its own key the service may still have signed another content (recipient, totals, lines): that would be
    // what goes out and what the authority authorises.
    const auto recusaDoAssinado = [&]() -> std::string {
        if (!lida.Recusa.empty()) return lida.Recusa;
        if (chave.empty()) return "XML assinado sem chave de acesso";
        if (std::string recusa = RecusaChaveAssinada(id, chave, emissao); !recusa.empty()) return recusa;
        return RecusaConteudoDiferente(id, FCommand.CurrentCompanyID(), xml, chave, &lido);
    };
    if (const std::string recusa = recusaDoAssinado(); !recusa.empty()) {
        Logger().Warning(fmt::format("[Fiscal] xml_assinado recusado | doc_id={} | chave={} | {}", id, chave, recusa));
        r = B::Fail(fmt::format("XML assinado não corresponde a esta NF-e ({}): nada foi gravado", recusa));
        return;
    }
    // The code inside the key the service signed wins over the one the INI text asked for.
    if (!chave.empty()) cnf = Digitos(std::string_view(chave).substr(35, 8));
    bool concluida = false;  // the mark's clearing ran in the transaction (rolled back if it failed)
    try {
        GarantirColunaXmlAssinado();
        int gravadas = 0;
        FCommand.InTransaction([&](TTransaction& tx) {
            reserva.Concluir(tx);
            concluida = true;
            gravadas = tx.Command(
                kSqlSalvarAssinado, {{"xml", xml}, {"cnf", cnf}, {"id", id}, {"idemp", FCommand.CurrentCompanyID()}}
            );
        });
        if (gravadas == 0)
            if (std::optional<TServerResponse> recusa = RecusaNumeroInutilizado(id, "assinada")) {
                r = std::move(*recusa);
                return;
            }
        r.Data["nfe_id"] = id;
        Logger().Info(fmt::format("[Fiscal] xml_assinado salvo | doc_id={}", id));
    } catch (const std::exception& e) {
        Logger().Error(fmt::format("[Fiscal] Erro ao salvar xml_assinado: {}", e.what()));
        // Still marked by this request: nothing else can have taken it since.
        if (concluida) {
            try {
                FCommand.ExecuteCommand(kGuardaNFe.Liberar, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
            } catch (const std::exception& l) {
                Logger().Warning(fmt::format("[Fiscal] NF-e id={} | marca de assinatura não liberada: {}", id, l.what())
                );
            }
        }
        r = B::Fail("XML assinado não foi gravado: assine novamente");
    }
}

// ---- Transmission ----

namespace {
constexpr TSql kSqlLerAssinado{"fiscal.transmitir.xml_assinado", R"sql(
SELECT COALESCE(xml_assinado,'') AS xml_assinado FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

// A cancelled document, or one authorised with key and protocol, is never signed or sent again.
std::optional<TServerResponse> TFiscalTransmissao::RecusaDocumentoFechado(int id, std::string_view acao) {
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlSituacaoFechada, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
    if (!row) return std::nullopt;
    if (B::ReadText(*row, "situacao") == "Denegada")
        return B::Fail(fmt::format("NF-e denegada não pode ser {} novamente", acao));
    return B::Fail(fmt::format("NF-e já autorizada ou cancelada não pode ser {} novamente", acao));
}

TServerResponse TFiscalTransmissao::Transmitir(const ordered_json& params, int modelo) {
    FMarcadoPorOutra = false;
    const int id = ReadLenientId(params, "nfe_id");
    if (id < 1) return B::Fail(std::string(kNfeIdObrigatorio));
    ordered_json p = params.is_object() ? params : ordered_json::object();
    int tpAmb = 0;
    // Released on every path that stores no verdict.
    TFiscalReserva reserva(FCommand, kGuardaNFe, id);
    try {
        if (std::optional<TServerResponse> recusa = RecusaDocumentoFechado(id, "transmitida"))
            return std::move(*recusa);
        GarantirInutilizacao();
        if (std::optional<TServerResponse> recusa = TomarParaTransmitir(reserva, id)) return std::move(*recusa);
        if (std::string recusa = RecusaPlanoDaNotaFiscal(FCommand, id); !recusa.empty())
            return B::Fail(std::move(recusa));
        if (std::optional<TServerResponse> recusa = PrepararTransmissao(id, modelo, p, tpAmb))
            return std::move(*recusa);
    } catch (const std::exception& e) {
        FCommand.LogError("fiscal.transmitir", e);
        return B::Fail(std::string("Erro ao preparar transmitir: ") + AnswerText(e));
    }
    TServerResponse r = FCliente.ProxyFiscal("/fiscal/transmitir", p, TFiscalServiceClient::kTimeoutPadraoMs);
    if (DebugLigado())
        Logger().Info(fmt::format(
            "[FISCAL_DEBUG] doc_id={} retorno transmitir | status={} | data={}",
            id,
            StatusToString(r.Status),
            r.Data.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
        ));
    if (r.Status != rsSuccess) {
        if (FCliente.UltimoDesfecho() != fdIncerto) return r;
        // The request may have reached the authority: the draft waits for a status query.
        return reserva.Esperar("transmitir", r.Message);
    }
    return RegistrarVeredito(id, tpAmb, r, reserva);
}

namespace {
// Taken only from a live draft not yet closed, in the statement that marks it out at the service. A draft of a
// sale first takes the sale's row (FOR SHARE): a sale cancelled, binned or turned into a quote meanwhile is seen so,
// and a cancellation that comes after it sees the mark. A sale's other document authorised or out keeps this one
// home: one sale is invoiced once. The service orders it invoices are held the same way.
constexpr TSql kSqlTomarTransmissao{"fiscal.transmitir.tomar", R"sql(
WITH venda AS (
    SELECT v.stavnd FROM vendas.vnd v
     WHERE v.cod = (SELECT idvnd FROM nfe.nfe WHERE id = :id AND idemp = :idemp)
       FOR SHARE
),
ordem AS (
    SELECT o.cod FROM servico.os o
     WHERE o.cod IN (SELECT idos FROM nfe.nfe WHERE id = :id AND idemp = :idemp
                     UNION SELECT x.idos FROM nfe.nfe_os x WHERE x.idnfe = :id)
       FOR SHARE
)
UPDATE nfe.nfe n SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(status, 'A') <> 'L'
   AND COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')
   AND NOT (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> '')
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM venda WHERE stavnd IN ('C', 'L', 'O'))
   AND (SELECT count(*) FROM ordem) >= 0
   AND NOT EXISTS (SELECT 1 FROM nfe.nfe o
                    WHERE o.idemp = n.idemp AND o.idvnd = n.idvnd AND o.id <> n.id
                      AND COALESCE(o.status, 'A') <> 'L'
                      AND (o.situacao = 'Autorizada' OR o.em_processamento = 'infinity'
                           OR o.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'))
   AND NOT EXISTS (SELECT 1 FROM nfe.inutilizacao i
                    WHERE i.idemp = n.idemp AND i.serie = n.serie AND n.nnf BETWEEN i.num_ini AND i.num_fin
                      AND (i.modelo IS NULL OR CAST(i.modelo AS text) = TRIM(COALESCE(n.mod, '55')))
                      AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
                           OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'))
RETURNING id
)sql"};
constexpr TSql kSqlNaLixeira{"fiscal.transmitir.lixeira", R"sql(
SELECT 1 FROM nfe.nfe WHERE id = :id AND idemp = :idemp AND status = 'L'
)sql"};
// Why the sale of a draft keeps it from being signed or sent: the sale's status, and its other document authorised
// or out at the authority.
constexpr TSql kSqlVendaImpede{"fiscal.venda.impede", R"sql(
SELECT COALESCE(v.stavnd, '') AS stavnd,
       COALESCE((SELECT o.id FROM nfe.nfe o
                  WHERE o.idemp = n.idemp AND o.idvnd = n.idvnd AND o.id <> n.id
                    AND COALESCE(o.status, 'A') <> 'L'
                    AND (o.situacao = 'Autorizada' OR o.em_processamento = 'infinity'
                         OR o.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
                  ORDER BY o.situacao = 'Autorizada' DESC, o.id
                  LIMIT 1), 0) AS outro
  FROM nfe.nfe n
  JOIN vendas.vnd v ON v.cod = n.idvnd
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};
}  // namespace

std::string TFiscalTransmissao::RecusaDaVenda(int id, std::string_view acao) {
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlVendaImpede, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
    if (!row) return {};
    const std::string status = B::ReadText(*row, "stavnd");
    if (status == "C") return fmt::format("NF-e de venda cancelada não pode ser {}", acao);
    if (status == "L") return fmt::format("NF-e de venda na lixeira não pode ser {}", acao);
    if (status == "O") return fmt::format("NF-e de orçamento não pode ser {}", acao);
    if (const int outro = B::ReadInt(*row, "outro"); outro > 0)
        return fmt::format(
            "A venda desta NF-e já possui documento fiscal autorizado ou em processamento (nfe_id={}): esta não pode "
            "ser {}; nada foi enviado",
            outro,
            acao
        );
    return {};
}

std::optional<TServerResponse> TFiscalTransmissao::TomarParaTransmitir(TFiscalReserva& reserva, int id) {
    const TSqlParams chave{{"id", id}, {"idemp", FCommand.CurrentCompanyID()}};
    const TFiscalTomada t = reserva.Tomar(kSqlTomarTransmissao, chave, "transmitir");
    FMarcadoPorOutra = t == ftEmCurso || t == ftAguardando;
    switch (t) {
        case ftTomada:
            return std::nullopt;
        case ftEmCurso:
        case ftAguardando:
            return B::Fail(reserva.MensagemMarca(t));
        case ftRecusada:
            break;
    }
    if (FCommand.QueryOne(kSqlNaLixeira, chave)) return B::Fail("NF-e na lixeira não pode ser transmitida");
    if (std::string recusa = RecusaDaVenda(id, "transmitida"); !recusa.empty()) return B::Fail(std::move(recusa));
    if (std::optional<TServerResponse> recusa = RecusaDocumentoFechado(id, "transmitida")) return recusa;
    if (std::optional<TServerResponse> recusa = RecusaNumeroInutilizado(id, "transmitida")) return recusa;
    return B::Fail("XML assinado não encontrado. Execute assinar primeiro.");
}

// The request for the service: the signed XML and the context; a refusal is the answer.
std::optional<TServerResponse> TFiscalTransmissao::PrepararTransmissao(
    int id, int modelo, ordered_json& p, int& tpAmb
) {
    const TFiscalContext ctx = FCliente.CriarContextoFiscal(id, modelo);
    if (std::optional<std::string> recusa = RecusaContextoFiscal(ctx)) return B::Fail(std::move(*recusa));
    Logger().Info(DescreverContextoFiscal(ctx));
    tpAmb = ctx.TpAmb;
    GarantirColunaXmlAssinado();
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlLerAssinado, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
    const std::string xml = row ? B::ReadText(*row, "xml_assinado") : std::string();
    if (xml.empty()) return B::Fail("XML assinado não encontrado. Execute assinar primeiro.");
    // Only a signature under this NF-e's own key goes out: the authority would authorise whatever key it names.
    const std::string chave = FiscalExtrairChaveDoXML(xml);
    if (const std::string recusa = chave.empty() ? std::string("XML assinado sem chave de acesso")
                                                 : RecusaChave(id, FCommand.CurrentCompanyID(), chave, false);
        !recusa.empty())
        return B::Fail(
            fmt::format("XML assinado não corresponde a esta NF-e ({}): remova a assinatura e assine novamente", recusa)
        );
    p["xml_assinado"] = xml;
    if (!p.contains("modelo")) p["modelo"] = modelo;
    AplicarContextoEmParams(ctx, p);
    return std::nullopt;
}

struct TFiscalTransmissao::TVeredito {
    std::string ChNFe;
    std::string NProt;
    int CStat = 0;
    std::string XMotivo;
    std::string Xml;                 // the first of the answer's XML members that is not empty
    std::optional<TFiscalXml> Lido;  // Xml as read, once
};

TServerResponse TFiscalTransmissao::RegistrarVeredito(int id, int tpAmb, TServerResponse& r, TFiscalReserva& reserva) {
    // The reply by its contract: a code, and an authorisation names its key (or its XML does) and protocol.
    TFiscalContrato contrato(r.Data);
    TVeredito v;
    v.CStat = contrato.CodigoExigido("cStat", true, true);
    v.ChNFe = contrato.Texto("chNFe");
    v.NProt = contrato.Texto("nProt");
    v.XMotivo = contrato.Texto("xMotivo");
    for (const char* key : {"xmlCompleto", "nfexml", "XML", "xml"}) {
        v.Xml = contrato.Texto(key);
        if (!v.Xml.empty()) break;
    }
    if (!v.Xml.empty()) v.Lido.emplace(FiscalLerXml(v.Xml));
    if (v.ChNFe.empty() && v.Lido) v.ChNFe = FiscalChaveDoXML(*v.Lido).Chave;
    // An authorisation (also one found earlier: 204, duplicate) and a denial name the key the draft was signed with
    // when the reply does not, and never another one; an authorisation also needs its protocol.
    const bool denegada = FiscalUsoDenegado(v.CStat);
    const bool autorizada = FiscalEnvioRegistrado(v.CStat) && !denegada;
    std::string assinada;
    if (autorizada || denegada)
        if (const std::optional<ordered_json> row =
                FCommand.QueryOne(kSqlLerAssinado, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}}))
            assinada = FiscalExtrairChaveDoXML(B::ReadText(*row, "xml_assinado"));
    if (v.ChNFe.empty()) v.ChNFe = assinada;
    if (autorizada && (v.ChNFe.empty() || TrimCopy(v.NProt).empty()))
        contrato.Quebrar("autorização sem chave ou protocolo");
    FiscalExigirVeredito(contrato, v.CStat, v.XMotivo);
    FiscalExigirSemDuplicidade(contrato, v.CStat, v.XMotivo, "/fiscal/transmitir");
    FiscalExigirCodigoDoFluxo(contrato, v.CStat, FiscalEnvioRegistrado, v.XMotivo);
    if (autorizada || denegada) {
        FiscalExigirProtocolo(contrato, v.NProt);
        if (contrato.Cumprido()) FiscalExigirProtocoloProprio(FCommand, contrato, v.NProt, {frNFe, id, fpAutorizacao});
    }
    if (!autorizada && !denegada) FiscalExigirRecusaSemRegistro(contrato, r.Data, "/fiscal/transmitir");
    if ((autorizada || denegada) && !assinada.empty() && v.ChNFe != assinada)
        contrato.Quebrar("chNFe: a chave não é a da NF-e assinada");
    // The XML that comes with an authorisation records that authorisation, or the reply contradicts itself.
    if (autorizada && v.Lido)
        if (const std::string contradiz = FiscalXmlContradizAutorizacao(*v.Lido, v.ChNFe, v.NProt); !contradiz.empty())
            contrato.Quebrar("xml: " + contradiz);
    // A duplicate or a denial says nothing of its own key: without the signed key to compare, nothing is stored.
    if ((autorizada || denegada) && assinada.empty()) contrato.Quebrar("chNFe: NF-e assinada sem chave");
    if (!contrato.Cumprido()) {
        return reserva.Esperar("transmitir", contrato.Falha(), &r.Data);
    }
    // The verdict, its index row and the end of the mark together.
    const bool gravado = reserva.Registrar("transmitir", r.Data, [&](TTransaction& tx) {
        if (v.CStat == 204)
            RegistrarJaAutorizada(tx, id, tpAmb, v, r);
        else if (autorizada)
            RegistrarAutorizada(tx, id, tpAmb, v, r);
        else if (denegada)
            RegistrarDenegada(tx, id, tpAmb, v, r);
        else
            RegistrarRejeicao(tx, id, tpAmb, v, r);
    });
    if (!gravado) return reserva.NaoGravado();
    EsquecerCache(id, FCommand.CurrentCompanyID());
    return r;
}

// Authorised before (204, duplicate): recorded as an authorisation under the key it was signed with.
void TFiscalTransmissao::RegistrarJaAutorizada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r) {
    const int empresa = FCommand.CurrentCompanyID();
    Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | cStat={} (já autorizada) | doc_id={}", v.CStat, id));
    if (v.XMotivo.empty()) v.XMotivo = "NF-e já autorizada pela SEFAZ";
    AtualizarStatusEm(tx, id, empresa, {v.ChNFe, v.NProt, "Autorizada", v.XMotivo, "", 100, tpAmb});
    r.Data["cStat"] = 100;
    r.Data["nfe_id"] = id;
    Logger().Info(fmt::format(
        "[Fiscal] ProcessFiscalTransmitir | AUTORIZADA (por autorização prévia) | doc_id={} | chNFe={}",
        id,
        Primeiros(v.ChNFe, 10)
    ));
}

// Denied (110, 205, 301-303): the number is used up at the authority; stored with its key, never sent again.
void TFiscalTransmissao::RegistrarDenegada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r) {
    if (v.XMotivo.empty()) v.XMotivo = "Uso denegado pela SEFAZ";
    r.Status = rsError;
    r.Message = fmt::format("SEFAZ denegou o uso da NF-e (cStat {}): {}", v.CStat, v.XMotivo);
    r.Data["nfe_id"] = id;
    AtualizarStatusEm(
        tx, id, FCommand.CurrentCompanyID(), {v.ChNFe, v.NProt, "Denegada", v.XMotivo, "", v.CStat, tpAmb}
    );
    Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | DENEGADA | doc_id={} | cStat={}", id, v.CStat));
}

// Authorised (100, 150): the verdict, and the XML the answer carries (whole, or the protocol alone).
void TFiscalTransmissao::RegistrarAutorizada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r) {
    const int empresa = FCommand.CurrentCompanyID();
    if (v.XMotivo.empty()) v.XMotivo = "Autorizado o uso da NF-e";
    AtualizarStatusEm(tx, id, empresa, {v.ChNFe, v.NProt, "Autorizada", v.XMotivo, "", v.CStat, tpAmb});
    // Kept only as the record of the verdict just stored (its key and protocol).
    if (v.Lido && RecusaXmlDeOutroDocumento(id, empresa, v.Xml, &*v.Lido).empty()) {
        const bool completo = FiscalXmlPareceCompleto(v.Xml);
        if (const std::optional<TSqlParams> registro = ParametrosDoRegistro(id, empresa, v.Xml, *v.Lido, completo))
            tx.Command(completo ? kSqlSalvarXmlCompleto : kSqlSalvarNfeXml, *registro);
    }
    r.Data["nfe_id"] = id;
    Logger().Info(
        fmt::format("[Fiscal] ProcessFiscalTransmitir | AUTORIZADA | doc_id={} | chNFe={}", id, Primeiros(v.ChNFe, 10))
    );
}

// Any other code is a rejection: answered as one before anything is stored, so a failed store never leaves it a
// success; a real authorisation (or a cancellation) is never cleared by it.
void TFiscalTransmissao::RegistrarRejeicao(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r) {
    const int empresa = FCommand.CurrentCompanyID();
    if (v.XMotivo.empty()) v.XMotivo = "Rejeitado pela SEFAZ";
    r.Status = rsError;
    r.Message = fmt::format("SEFAZ rejeitou (cStat {}): {}", v.CStat, v.XMotivo);
    if (tx.QueryOne(kSqlSituacaoFechada, {{"id", id}, {"idemp", empresa}})) {
        Logger().Warning(fmt::format(
            "[Fiscal] ProcessFiscalTransmitir | rejeição ignorada: documento já autorizado ou cancelado | "
            "doc_id={} | cStat={}",
            id,
            v.CStat
        ));
    } else {
        AtualizarStatusEm(tx, id, empresa, {"", "", "Assinada", v.XMotivo, "", v.CStat, tpAmb});
    }
    Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | REJEITADA | doc_id={} | cStat={}", id, v.CStat));
}
