// Signing and transmission of NF-e/NFC-e drafts and the recording of the authority's verdicts.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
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
constexpr std::string_view kSqlGarantirHistorico = R"sql(
DO $ensure$
BEGIN
    IF to_regclass('nfe.historico_documento') IS NULL THEN
        CREATE TABLE IF NOT EXISTS nfe.historico_documento (
            id          BIGSERIAL PRIMARY KEY,
            doc_id      INTEGER NOT NULL,
            idemp       INTEGER NOT NULL,
            evento      VARCHAR(64) NOT NULL,
            detalhe     TEXT,
            idusuario   INTEGER,
            origem      VARCHAR(32),
            created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
        );
    END IF;
END
$ensure$
)sql";

constexpr TSql kSqlInserirHistorico{"fiscal.historico.inserir", R"sql(
INSERT INTO nfe.historico_documento (doc_id, idemp, evento, detalhe) VALUES (:doc_id, :idemp, :evento, :detalhe)
)sql"};

constexpr TSql kSqlStatusAutorizado{"fiscal.atualizar_status.autorizado", R"sql(
UPDATE nfe.nfe SET cstat=:cstat, msnstat=:msnstat, nprot=:nprot,
       situacao=:situacao, dtaaut=CURRENT_TIMESTAMP, idnfe=:idnfe,
       tpamb=:tpamb, dig_val=:dig_val
 WHERE id=:id AND idemp=:idemp
)sql"};
constexpr TSql kSqlStatusOutro{"fiscal.atualizar_status.outro", R"sql(
UPDATE nfe.nfe SET cstat=:cstat, msnstat=:msnstat, nprot=:nprot,
       situacao=:situacao, idnfe=:idnfe, tpamb=:tpamb, dig_val=:dig_val
 WHERE id=:id AND idemp=:idemp
)sql"};
constexpr TSql kSqlCopiarAutorizacao{"fiscal.atualizar_status.indice", R"sql(
UPDATE fiscal.documento d
   SET valor_total = COALESCE(NULLIF(n.vl_doc, 0), d.valor_total),
       numero      = COALESCE(NULLIF(n.nnf, 0), d.numero),
       chave       = COALESCE(NULLIF(TRIM(n.idnfe), ''), d.chave),
       protocolo   = COALESCE(NULLIF(TRIM(n.nprot), ''), d.protocolo)
  FROM nfe.nfe n
 WHERE d.id = :fd_id AND d.empresa = n.idemp AND n.id = :doc_id AND n.idemp = :idemp
)sql"};

constexpr TSql kSqlSalvarXmlCompleto{"fiscal.salvar_xml_completo", R"sql(
UPDATE nfe.nfe SET nfexml = :nfexml, xml_assinado = :xml2 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlSalvarNfeXml{"fiscal.salvar_nfexml", R"sql(
UPDATE nfe.nfe SET nfexml = :xml WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlObterAutorizado{"fiscal.obter_xml.autorizado", R"sql(
SELECT nfexml FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlObterAssinado{"fiscal.obter_xml.assinado", R"sql(
SELECT xml_assinado FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};

constexpr TSql kSqlSituacaoAssinatura{"fiscal.assinar.situacao", R"sql(
SELECT COALESCE(situacao,'') AS situacao, COALESCE(xml_assinado,'') AS xml_assinado
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlSalvarAssinado{"fiscal.assinar.salvar", R"sql(
UPDATE nfe.nfe SET xml_assinado = :xml, situacao = 'Assinada' WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlLerAssinado{"fiscal.transmitir.xml_assinado", R"sql(
SELECT COALESCE(xml_assinado,'') AS xml_assinado FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlSituacaoFechada{"fiscal.transmitir.fechada", R"sql(
SELECT 1 FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
   AND (situacao = 'Cancelada'
        OR (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''))
)sql"};

std::string NomeAmbiente(int tpAmb) {
    if (tpAmb == 1) return "Produção";
    if (tpAmb == 2) return "Homologação";
    return "INVÁLIDO";
}

std::string TextoDe(const ordered_json& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Primeiros(std::string_view s, size_t n) {
    return std::string(s.substr(0, std::min(n, s.size())));
}
}  // namespace

bool TCommandFiscal::FiscalDebugLigado() {
    const char* v = std::getenv("FISCAL_DEBUG_LOG");
    return v != nullptr && std::string_view(v) == "1";
}

std::string_view TCommandFiscal::StatusFiscalDaSituacao(std::string_view situacao) {
    if (situacao == "Autorizada") return SF_AUTORIZADO;
    if (situacao == "Cancelada") return SF_CANCELADO;
    if (situacao == "Denegada") return SF_DENEGADO;
    if (situacao == "Assinada") return SF_ASSINADO;
    if (situacao == "Transmitida") return SF_TRANSMITIDO;
    if (situacao == "Rejeitada") return SF_REJEITADO;
    return SF_RASCUNHO;
}

void TCommandFiscal::GarantirColunaXmlAssinado() {
    EnsureOnce("nfe.nfe.xml_assinado", kSqlGarantirXmlAssinado);
}

void TCommandFiscal::GravarHistoricoDocumento(
    int docId, int empId, std::string_view evento, std::string_view detalhe
) noexcept {
    try {
        try {
            EnsureOnce("nfe.historico_documento", kSqlGarantirHistorico);
        } catch (const std::exception& e) {
            Logger().Warning(fmt::format("[Resolver] CREATE historico_documento: {}", e.what()));
            return;
        }
        try {
            // Its own (sub)transaction: a failed insert never spoils a caller's transaction.
            InTransaction([&](TTransaction& tx) {
                tx.Command(
                    kSqlInserirHistorico,
                    {{"doc_id", docId}, {"idemp", empId}, {"evento", evento}, {"detalhe", detalhe}}
                );
            });
        } catch (const std::exception& e) {
            Logger().Warning(fmt::format("[Resolver] GravarHistorico: {} | {}", evento, e.what()));
        }
    } catch (...) {
        // A log line that could not be written; the history is never worth a failed command.
    }
}

void TCommandFiscal::AtualizarStatus(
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
    if (empId != CurrentCompanyID()) CheckCompanyScope(empId);
    const bool autorizado = cstat == 100 || cstat == 150;
    ExecuteCommand(
        autorizado ? kSqlStatusAutorizado : kSqlStatusOutro,
        {{"cstat", cstat},
         {"msnstat", msgStatus},
         {"nprot", protocolo},
         {"situacao", situacao},
         {"idnfe", chave},
         {"tpamb", tpAmb},
         {"dig_val", digVal},
         {"id", docId},
         {"idemp", empId}}
    );
    const std::string_view status = StatusFiscalDaSituacao(situacao);
    TFiscalDocumentoIndex indice(*this);
    int64_t fdId = indice.BuscarId(TD_NFE, docId, empId);
    if (fdId == 0) fdId = indice.BuscarId(TD_NFCE, docId, empId);
    if (fdId == 0) return;
    indice.AtualizarStatus(fdId, status, "");
    if (autorizado)
        ExecuteCommand(
            kSqlCopiarAutorizacao, {{"fd_id", static_cast<long long>(fdId)}, {"doc_id", docId}, {"idemp", empId}}
        );
}

void TCommandFiscal::SalvarXmlCompletoObtido(int docId, int empId, int tpAmb, std::string_view xmlCompleto) {
    if (!FiscalXmlPareceCompleto(xmlCompleto)) {
        Logger().Warning(fmt::format(
            "[Fiscal] SalvarXmlCompletoObtido | XML incompleto (só protocolo?) — ignorado | doc_id={}", docId
        ));
        return;
    }
    if (empId != CurrentCompanyID()) CheckCompanyScope(empId);
    ExecuteCommand(
        kSqlSalvarXmlCompleto, {{"nfexml", xmlCompleto}, {"xml2", xmlCompleto}, {"id", docId}, {"idemp", empId}}
    );
    const size_t pos = xmlCompleto.find("<protNFe");
    const int inicio = pos == std::string_view::npos ? 1 : static_cast<int>(pos) + 1;
    const std::string chNFe = FiscalExtrairTagXML(xmlCompleto, "chNFe", inicio);
    const std::string nProt = FiscalExtrairTagXML(xmlCompleto, "nProt", inicio);
    const int cStat = FiscalSafeInt({{"c", FiscalExtrairTagXML(xmlCompleto, "cStat", inicio)}}, "c", 0);
    if (chNFe.empty() || nProt.empty()) return;
    std::string situacao = "Pendente";
    std::string mensagem;
    if (cStat == 100 || cStat == 150) {
        situacao = "Autorizada";
        mensagem = "Autorizado o uso da NF-e";
    } else if (cStat == 101) {
        situacao = "Cancelada";
    }
    AtualizarStatus(docId, empId, chNFe, nProt, situacao, mensagem, "", cStat, tpAmb);
}

std::string TCommandFiscal::ObterXMLBanco(int docId, int empId, std::string_view tipoXML) {
    const bool autorizado = ToLowerAscii(tipoXML) == "autorizado";
    const std::optional<ordered_json> row =
        QueryOne(autorizado ? kSqlObterAutorizado : kSqlObterAssinado, {{"id", docId}, {"idemp", empId}});
    if (!row) return {};
    return ReadText(*row, autorizado ? "nfexml" : "xml_assinado");
}

std::string TCommandFiscal::GerarINIDocumento(int docId, int modelo) {
    throw std::runtime_error(fmt::format(
        "GerarINIDocumento não implementado para modelo={} (doc_id={}). Subclasse deve sobrescrever este método.",
        modelo,
        docId
    ));
}

TServerResponse TCommandFiscal::ProcessFiscalAssinar(const ordered_json& params, int modelo) {
    const int id = FiscalSafeInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    ordered_json p = params.is_object() ? params : ordered_json::object();
    try {
        GarantirColunaXmlAssinado();
        if (const std::optional<ordered_json> row =
                QueryOne(kSqlSituacaoAssinatura, {{"id", id}, {"idemp", CurrentCompanyID()}})) {
            const std::string xml = ReadText(*row, "xml_assinado");
            if (ReadText(*row, "situacao") == "Assinada" && !xml.empty()) {
                Logger().Info(fmt::format(
                    "[Fiscal] ProcessFiscalAssinar | idempotente — reutilizando xml_assinado | doc_id={}", id
                ));
                return Ok("", {{"xml_assinado", xml}, {"nfe_id", id}});
            }
        }
        const TFiscalContext ctx = CriarContextoFiscal(id, modelo);
        try {
            ValidarContextoFiscal(ctx);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        LogContextoFiscal(ctx);
        std::string ini;
        try {
            ini = GerarINIDocumento(id, modelo);
        } catch (const std::exception& e) {
            LogError("fiscal.assinar[gerarini]", e);
            return Fail(std::string("Erro ao gerar INI: ") + e.what());
        }
        if (FiscalDebugLigado()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} INI completo:\r\n{}", id, ini));
        const int iniTpAmb = ExtrairTpAmbDoINI(ini);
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
            ctx.TpAmb,
            NomeAmbiente(ctx.TpAmb),
            iniTpAmb,
            NomeAmbiente(iniTpAmb),
            ctx.TpAmb == iniTpAmb ? "OK" : "DIVERGÊNCIA",
            std::string(36, '=')
        ));
        if (ctx.TpAmb != iniTpAmb)
            throw std::runtime_error(fmt::format(
                "XML inconsistente: Contexto.tpAmb={} ({}) mas INI.tpAmb={} ({}). Verifique GerarINIDocumento para "
                "doc_id={}.",
                ctx.TpAmb,
                NomeAmbiente(ctx.TpAmb),
                iniTpAmb,
                NomeAmbiente(iniTpAmb),
                id
            ));
        p["xml"] = ini;
        if (!p.contains("modelo")) p["modelo"] = modelo;
        AplicarContextoEmParams(ctx, p);
    } catch (const std::exception& e) {
        LogError("fiscal.assinar", e);
        return Fail(std::string("Erro ao preparar assinar: ") + e.what());
    }

    TServerResponse r = ProxyFiscal("/fiscal/assinar", p, kTimeoutPadraoMs);
    if (r.Status != rsSuccess) return r;
    const std::string xml = TextoDe(r.Data, "xml_assinado");
    if (FiscalDebugLigado()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} XML assinado:\r\n{}", id, xml));
    if (!xml.empty()) {
        try {
            GarantirColunaXmlAssinado();
            ExecuteCommand(kSqlSalvarAssinado, {{"xml", xml}, {"id", id}, {"idemp", CurrentCompanyID()}});
            r.Data["nfe_id"] = id;
            Logger().Info(fmt::format("[Fiscal] xml_assinado salvo | doc_id={}", id));
        } catch (const std::exception& e) {
            Logger().Error(fmt::format("[Fiscal] Erro ao salvar xml_assinado: {}", e.what()));
        }
    }
    return r;
}

TServerResponse TCommandFiscal::ProcessFiscalTransmitir(const ordered_json& params, int modelo) {
    const int id = FiscalSafeInt(params, "nfe_id", 0);
    if (id < 1) return Fail(std::string(kNfeIdObrigatorio));
    const int empresa = CurrentCompanyID();
    ordered_json p = params.is_object() ? params : ordered_json::object();
    int ctxTpAmb = 0;
    try {
        const TFiscalContext ctx = CriarContextoFiscal(id, modelo);
        try {
            ValidarContextoFiscal(ctx);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        LogContextoFiscal(ctx);
        ctxTpAmb = ctx.TpAmb;
        GarantirColunaXmlAssinado();
        const std::optional<ordered_json> row = QueryOne(kSqlLerAssinado, {{"id", id}, {"idemp", empresa}});
        const std::string xml = row ? ReadText(*row, "xml_assinado") : std::string();
        if (xml.empty()) return Fail("XML assinado não encontrado. Execute assinar primeiro.");
        p["xml_assinado"] = xml;
        if (!p.contains("modelo")) p["modelo"] = modelo;
        AplicarContextoEmParams(ctx, p);
    } catch (const std::exception& e) {
        LogError("fiscal.transmitir", e);
        return Fail(std::string("Erro ao preparar transmitir: ") + e.what());
    }

    TServerResponse r = ProxyFiscal("/fiscal/transmitir", p, kTimeoutPadraoMs);
    if (FiscalDebugLigado())
        Logger().Info(fmt::format(
            "[FISCAL_DEBUG] doc_id={} retorno transmitir | status={} | data={}",
            id,
            StatusToString(r.Status),
            r.Data.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
        ));
    if (r.Status != rsSuccess) return r;
    try {
        std::string chNFe = TextoDe(r.Data, "chNFe");
        const std::string nProt = TextoDe(r.Data, "nProt");
        const int cStat = FiscalSafeInt(r.Data, "cStat", 0);
        std::string xMotivo = TextoDe(r.Data, "xMotivo");
        std::string xml;
        for (const char* key : {"xmlCompleto", "nfexml", "XML", "xml"}) {
            xml = TextoDe(r.Data, key);
            if (!xml.empty()) break;
        }
        if (chNFe.empty() && !xml.empty()) chNFe = FiscalExtrairChaveDoXML(xml);

        if (cStat == 204 || cStat == 205) {
            Logger().Info(
                fmt::format("[Fiscal] ProcessFiscalTransmitir | cStat={} (já autorizada) | doc_id={}", cStat, id)
            );
            if (chNFe.empty())
                if (const std::optional<ordered_json> row = QueryOne(kSqlLerAssinado, {{"id", id}, {"idemp", empresa}}))
                    chNFe = FiscalExtrairChaveDoXML(ReadText(*row, "xml_assinado"));
            if (xMotivo.empty()) xMotivo = "NF-e já autorizada pela SEFAZ";
            AtualizarStatus(id, empresa, chNFe, nProt, "Autorizada", xMotivo, "", 100, ctxTpAmb);
            r.Data["cStat"] = 100;
            r.Data["nfe_id"] = id;
            Logger().Info(fmt::format(
                "[Fiscal] ProcessFiscalTransmitir | AUTORIZADA (por autorização prévia) | doc_id={} | chNFe={}",
                id,
                Primeiros(chNFe, 10)
            ));
        } else if (cStat == 100 || cStat == 150) {
            if (xMotivo.empty()) xMotivo = "Autorizado o uso da NF-e";
            AtualizarStatus(id, empresa, chNFe, nProt, "Autorizada", xMotivo, "", cStat, ctxTpAmb);
            if (!xml.empty()) {
                if (FiscalXmlPareceCompleto(xml))
                    ExecuteCommand(
                        kSqlSalvarXmlCompleto, {{"nfexml", xml}, {"xml2", xml}, {"id", id}, {"idemp", empresa}}
                    );
                else
                    ExecuteCommand(kSqlSalvarNfeXml, {{"xml", xml}, {"id", id}, {"idemp", empresa}});
            }
            r.Data["nfe_id"] = id;
            Logger().Info(fmt::format(
                "[Fiscal] ProcessFiscalTransmitir | AUTORIZADA | doc_id={} | chNFe={}", id, Primeiros(chNFe, 10)
            ));
        } else {
            if (xMotivo.empty()) xMotivo = "Rejeitado pela SEFAZ";
            // The answer is the rejection before anything is stored: a failed store must not leave it a success.
            r.Status = rsError;
            r.Message = fmt::format("SEFAZ rejeitou (cStat {}): {}", cStat, xMotivo);
            // A real authorisation (or a cancellation) is never cleared by a later rejection.
            if (QueryOne(kSqlSituacaoFechada, {{"id", id}, {"idemp", empresa}})) {
                Logger().Warning(fmt::format(
                    "[Fiscal] ProcessFiscalTransmitir | rejeição ignorada: documento já autorizado ou cancelado | "
                    "doc_id={} | cStat={}",
                    id,
                    cStat
                ));
            } else {
                AtualizarStatus(id, empresa, "", "", "Assinada", xMotivo, "", cStat, ctxTpAmb);
            }
            Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | REJEITADA | doc_id={} | cStat={}", id, cStat)
            );
        }
    } catch (const std::exception& e) {
        Logger().Error(fmt::format("[Fiscal] Erro ao salvar resultado transmitir: {}", e.what()));
    }
    return r;
}

TServerResponse TCommandFiscal::ProcessAssinar(const ordered_json& params) {
    return ProcessFiscalAssinar(params, FiscalSafeInt(params, "modelo", 55));
}

TServerResponse TCommandFiscal::ProcessTransmitir(const ordered_json& params) {
    return ProcessFiscalTransmitir(params, FiscalSafeInt(params, "modelo", 55));
}
