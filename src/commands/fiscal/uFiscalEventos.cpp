// Events after authorisation (cancellation, correction letters, status refresh, number disablement) and the
// DANFE and e-mail of an authorised document: methods of the fiscal gateway.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uFiscalCartaCorrecao.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalInutilizacao.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "core/uBase64.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"
#include "peers/uEmailCurl.hpp"

namespace {
constexpr int kMinJustificativa = 15;
// The authority's justification holds at most 255 characters, a correction letter's text 1000.
constexpr size_t kMaxJustificativa = 255;
constexpr size_t kMaxCorrecao = 1000;

void ComModeloSeAusente(ordered_json& params, int modelo) {
    if (!params.contains("modelo")) params["modelo"] = modelo;
}
// A stored NF-e's model wins over the request's and the route's: its key's (digits 21-22, what the authority knows
// it by) when it has one, else the row's "mod".
void ComModeloDoDocumento(ordered_json& params, const ordered_json& row, int modelo) {
    const std::string chave = TrimCopy(TCommandBase::ReadText(row, "idnfe"));
    int guardado = FiscalSafeInt(row, "mod", 0);
    if (chave.size() == 44 && chave.find_first_not_of("0123456789") == std::string::npos)
        if (const int daChave = (chave[20] - '0') * 10 + (chave[21] - '0'); daChave == 55 || daChave == 65)
            guardado = daChave;
    params.erase("modelo");
    params["modelo"] = guardado == 55 || guardado == 65 ? guardado : modelo;
}

constexpr std::string_view kNaLixeira = "NF-e na lixeira: nenhum evento é enviado";

constexpr TSql kSqlCancelarLer{"fiscal.cancelar.ler", R"sql(
SELECT COALESCE(idnfe,'') AS idnfe, COALESCE(nprot,'') AS nprot, COALESCE(situacao,'') AS situacao,
       COALESCE(status, 'A') = 'L' AS lixeira
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
// Taken only from an authorised NF-e with key and protocol, out of the bin, in the statement that marks it out at
// the service.
constexpr TSql kSqlCancelarTomar{"fiscal.cancelar.tomar", R"sql(
UPDATE nfe.nfe SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND situacao = 'Autorizada' AND COALESCE(status, 'A') <> 'L'
   AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
constexpr TSql kSqlCancelarNFe{"fiscal.cancelar.nfe", R"sql(
UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = :cstat, msnstat = :msnstat, dtaaut = CURRENT_TIMESTAMP,
                   nprot_cancelamento = :nprot_cancelamento
 WHERE id = :id AND idemp = :idemp AND situacao = 'Autorizada'
)sql"};
constexpr TSql kSqlCancelamentoRecusado{"fiscal.cancelar.recusado", R"sql(
UPDATE nfe.nfe SET cstat = :cstat, msnstat = :msnstat WHERE id = :id AND idemp = :idemp AND situacao = 'Autorizada'
)sql"};
constexpr TSql kSqlCancelarIndice{"fiscal.cancelar.indice", R"sql(
UPDATE fiscal.documento SET status_fiscal = 'CANCELADO'
 WHERE tipo IN ('NFE','NFCE') AND id_documento = :id AND empresa = :emp
)sql"};
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalCancelar(ordered_json& params, int modelo) {
    const int id = ReadLenientId(params, "nfe_id");
    if (id < 1) return Fail("Parâmetro nfe_id obrigatório");
    if (std::string recusa = FiscalRecusaTextoEvento(params, "motivo", kMaxJustificativa); !recusa.empty())
        return Fail(std::move(recusa));
    const std::string motivo = ReadText(params, "motivo");
    if (FiscalContarCaracteres(motivo) < kMinJustificativa) return Fail("Motivo deve ter pelo menos 15 caracteres");
    const int idemp = CurrentCompanyID();
    // Released on every path that records no cancellation.
    TFiscalReserva reserva(*this, kGuardaNFe, id);
    std::string chave;
    // Built only from what the server decides: an event type, sequence, environment or key the client adds never
    // reaches the authority.
    ordered_json pedido = ordered_json::object();
    try {
        const std::optional<ordered_json> row = QueryOne(kSqlCancelarLer, {{"id", id}, {"idemp", idemp}});
        if (!row) return Fail(fmt::format("Documento não encontrado: {}", id));
        chave = ReadText(*row, "idnfe");
        const std::string nprot = ReadText(*row, "nprot");
        if (chave.empty()) return Fail("Chave não disponível. Documento precisa estar Autorizado.");
        if (nprot.empty()) return Fail("Protocolo não disponível. Documento precisa estar Autorizado.");
        switch (const TFiscalTomada t = reserva.Tomar(kSqlCancelarTomar, {{"id", id}, {"idemp", idemp}}, "cancelar")) {
            case ftTomada:
                break;
            case ftEmCurso:
            case ftAguardando:
                return Fail(reserva.MensagemMarca(t));
            case ftRecusada:
                if (ReadBool(*row, "lixeira")) return Fail(std::string(kNaLixeira));
                return Fail(
                    ReadText(*row, "situacao") == "Cancelada" ? "NF-e já cancelada"
                                                              : "NF-e não autorizada não pode ser cancelada"
                );
        }
        pedido = {{"nfe_id", id}, {"chave", chave}, {"nprot", nprot}, {"motivo", motivo}, {"modelo", modelo}};
        const TFiscalContext ctx = CriarContextoFiscal(id, modelo);
        LogContextoFiscal(ctx);
        AplicarContextoEmParams(ctx, pedido);
    } catch (const std::exception& e) {
        LogError("fiscal.cancelar", e);
        return Fail(std::string("Erro ao preparar cancelar: ") + AnswerText(e));
    }

    TServerResponse r = ProxyFiscal("/nfe/cancelar", pedido, kTimeoutPadraoMs);
    if (r.Status != rsSuccess) {
        if (FServico.UltimoDesfecho() != fdIncerto) return r;
        // The event may have reached the authority: the NF-e waits for a status query.
        return reserva.Esperar("cancelar", r.Message);
    }
    // Only the authority's own code says what became of the event: a success without one tells nothing, and the
    // NF-e waits for a query; a registered cancellation also names its protocol.
    // The event's own result decides over the batch's code beside it.
    const ordered_json veredito = FiscalVereditoDoEvento(r.Data);
    TFiscalContrato contrato(veredito);
    const std::optional<int> cStat = contrato.Codigo("cStat", true, true);
    std::string xMotivo = contrato.Texto("xMotivo");
    if (!cStat && contrato.Cumprido()) contrato.Quebrar("\"cStat\" ausente");
    if (cStat) FiscalExigirVeredito(contrato, *cStat, xMotivo);
    if (cStat) FiscalExigirSemDuplicidade(contrato, *cStat, xMotivo, "/nfe/cancelar");
    if (cStat) FiscalExigirCodigoDoFluxo(contrato, *cStat, FiscalCancelamentoRegistrado, xMotivo);
    FiscalExigirTipoEvento(contrato, r.Data, kTpEventoCancelamento);
    FiscalExigirAutorDoEvento(
        contrato, r.Data, kTpEventoCancelamento, chave, {}, modelo == 65 ? "da NFC-e" : "da NF-e"
    );
    // A cancellation's protocol is its event's own, never one the tenant holds for another event.
    const TFiscalDonoProtocolo dono{frNFe, id, fpCancelamento};
    const std::string nProt = TrimCopy(contrato.Texto("nProt"));
    // A cancellation the authority already holds is recorded only with its protocol and this NF-e's key named.
    const bool jaCancelada = cStat && FiscalJaCancelado(*cStat);
    if (jaCancelada && contrato.Texto("chNFe").empty()) contrato.Quebrar("chNFe ausente");
    if (cStat && (FiscalCancelamentoRegistrado(*cStat) || jaCancelada)) {
        FiscalExigirProtocoloDoRegistro(contrato, nProt, "cancelamento");
        if (contrato.Cumprido()) FiscalExigirProtocoloProprio(*this, contrato, nProt, dono);
    }
    // A verdict about another key, wherever the reply names it, is not this NF-e's.
    if (const std::string nomeada = contrato.Texto("chNFe"); !nomeada.empty() && nomeada != chave)
        contrato.Quebrar("chNFe: a resposta fala de outra chave");
    if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, chave); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");
    if (!contrato.Cumprido() || !cStat) {
        return reserva.Esperar("cancelar", FiscalMotivoJaCancelado(cStat, contrato), &r.Data);
    }
    const int codigo = *cStat;
    if (!FiscalCancelamentoRegistrado(codigo) && !jaCancelada) {
        if (xMotivo.empty()) xMotivo = r.Message;
        // The authority's refusal, stored as given on the NF-e, which stays authorised.
        const bool gravado = reserva.Registrar("cancelar", r.Data, [&](TTransaction& tx) {
            tx.Command(
                kSqlCancelamentoRecusado, {{"cstat", codigo}, {"msnstat", xMotivo}, {"id", id}, {"idemp", idemp}}
            );
        });
        if (!gravado) return reserva.NaoGravado();
        r.Status = rsError;
        r.Message = fmt::format("SEFAZ rejeitou o cancelamento (cStat {}): {}", codigo, xMotivo);
        return r;
    }
    const bool gravado = reserva.Registrar("cancelar", r.Data, [&](TTransaction& tx) {
        FiscalGuardarProtocoloProprio(tx, nProt, dono);
        tx.Command(
            kSqlCancelarNFe,
            {{"cstat", codigo},
             {"msnstat", xMotivo.empty() ? std::string("Evento registrado e vinculado a NF-e") : xMotivo},
             {"nprot_cancelamento", FiscalValorDoPar("NF-e", "nProt", nProt, 30)},
             {"id", id},
             {"idemp", idemp}}
        );
        tx.Command(kSqlCancelarIndice, {{"id", id}, {"emp", idemp}});
    });
    if (!gravado) return reserva.NaoGravado();
    r.Data["nfe_id"] = id;
    return r;
}

namespace {
constexpr TSql kSqlCCeLer{"fiscal.cce.ler", R"sql(
SELECT COALESCE(idnfe,'') AS idnfe, COALESCE(NULLIF(TRIM(CAST(mod AS text)), ''), '0') AS mod,
       COALESCE(situacao, '') AS situacao, COALESCE(status, 'A') = 'L' AS lixeira
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
// A correction takes the NF-e's mark for the call, so it never meets a transmission or a cancellation; only an
// authorised NF-e (not a denied or cancelled one) takes a letter.
constexpr TSql kSqlCCeTomar{"fiscal.cce.tomar", R"sql(
UPDATE nfe.nfe SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> ''
   AND COALESCE(status, 'A') <> 'L'
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
constexpr TSql kSqlCCeProxima{"fiscal.cce.proxima", R"sql(
SELECT COALESCE(MAX(num_evento),0) + 1 AS prox FROM nfe.cce WHERE idnfe = :doc
)sql"};
// Every row holds its number: a registered letter, or a pending one the authority may hold.
constexpr TSql kSqlCCeUsada{"fiscal.cce.usada", R"sql(
SELECT 1 FROM nfe.cce WHERE idnfe = :doc AND num_evento = :num_evento LIMIT 1
)sql"};
// The number is reserved by a pending row written under the draft's lock before the service is called, so two
// letters at once are numbered apart; the answer completes the row or removes it.
constexpr TSql kSqlCCeReservar{"fiscal.cce.reservar", R"sql(
INSERT INTO nfe.cce (idnfe, tpevento, xcorrecao, status, xretorno, num_evento)
VALUES (:doc, 110110, :correcao, 'PENDENTE', '', :num_evento)
RETURNING id
)sql"};
// A time in another form than the authority's "DD/MM/YYYY HH24:MI:SS" is read as absent, so an accepted letter
// is never lost to a conversion error.
constexpr TSql kSqlCCeInserir{"fiscal.cce.inserir", R"sql(
UPDATE nfe.cce
   SET dhevento = COALESCE(CASE WHEN CAST(:dhevento AS text) ~ '^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}'
                                THEN TO_TIMESTAMP(:dhevento, 'DD/MM/YYYY HH24:MI:SS') END, NOW()),
       status = :status, xretorno = :xretorno, nprot = :nprot
 WHERE id = :id AND status = 'PENDENTE'
)sql"};
constexpr TSql kSqlCCeDescartar{"fiscal.cce.descartar", R"sql(
DELETE FROM nfe.cce WHERE id = :id AND status = 'PENDENTE'
)sql"};
// A letter whose outcome is unknown keeps its number, pending, with the reason: the authority may hold it.
constexpr TSql kSqlCCeIncerta{"fiscal.cce.incerta", R"sql(
UPDATE nfe.cce SET xretorno = :xretorno WHERE id = :id AND status = 'PENDENTE'
)sql"};
// A pending letter's row is as old as its reservation; past a mark's fifteen minutes its call is over for sure.
constexpr TSql kSqlCCePendentes{"fiscal.cce.pendentes", R"sql(
SELECT id, num_evento, dhevento < LOCALTIMESTAMP - INTERVAL '15 minutes' AS vencida
  FROM nfe.cce WHERE idnfe = :doc AND status = 'PENDENTE'
 ORDER BY num_evento
)sql"};
constexpr TSql kSqlCCeLiberar{"fiscal.cce.liberar", R"sql(
DELETE FROM nfe.cce WHERE id = :id AND status = 'PENDENTE' AND dhevento < LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};
constexpr TFiscalFamiliaCCe kCartaCorrecaoNFe{
    "nesta NF-e",
    "A NF-e",
    "da NF-e",
    "chNFe",
    "nfe.cce",
    kSqlCCeProxima,
    kSqlCCeUsada,
    kSqlCCeReservar,
    kSqlCCeInserir,
    kSqlCCeDescartar,
    kSqlCCeIncerta,
    kSqlCCePendentes,
    kSqlCCeLiberar,
    frCCeNFe,
    "/nfe/cce"};
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalCCe(ordered_json& params, int modelo) {
    const int id = ReadLenientId(params, "nfe_id");
    if (id < 1) return Fail("nfe_id obrigatório");
    if (std::string recusa = FiscalRecusaTextoEvento(params, "correcao", kMaxCorrecao); !recusa.empty())
        return Fail(std::move(recusa));
    const std::string correcao = ReadText(params, "correcao");
    if (FiscalContarCaracteres(correcao) < kMinJustificativa) return Fail("Correção deve ter pelo menos 15 caracteres");
    const int sequencia = FiscalSequenciaCCePedida(params);
    if (sequencia < 0) return Fail(FiscalRecusaSequenciaCCe());
    TFiscalCCeReservada carta;
    std::string chave;
    // Only the server's members go out: the letter's key, text and sequence, the document's model and environment.
    ordered_json pedido = ordered_json::object();
    // Released when the call ends.
    TFiscalReserva marca(*this, kGuardaNFe, id);
    try {
        const TFiscalTomada t = marca.Tomar(kSqlCCeTomar, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (t == ftEmCurso || t == ftAguardando) return Fail(marca.MensagemMarca(t));
        const std::optional<ordered_json> row = QueryOne(kSqlCCeLer, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (!row) return Fail("Documento não encontrado");
        chave = ReadText(*row, "idnfe");
        if (chave.empty()) return Fail("Chave não disponível. Documento precisa estar Autorizado.");
        if (t != ftTomada && ReadBool(*row, "lixeira")) return Fail(std::string(kNaLixeira));
        if (t != ftTomada)
            return Fail(fmt::format(
                "Carta de correção só para NF-e autorizada (situação atual: {})", ReadText(*row, "situacao")
            ));
        ComModeloDoDocumento(pedido, *row, modelo);
        // The authority takes no correction letter for an NFC-e.
        if (FiscalSafeInt(pedido, "modelo", 0) == 65)
            return Fail("NFC-e não admite carta de correção: nada foi enviado");
        if (std::string recusa = FiscalReservarCCe(*this, kCartaCorrecaoNFe, id, correcao, sequencia, carta);
            !recusa.empty())
            return Fail(std::move(recusa));
        // The envelope takes the environment from the document ("nfe_id").
        pedido["nfe_id"] = id;
        pedido["chave"] = chave;
        pedido["correcao"] = correcao;
        pedido["nseq_evento"] = carta.Seq;
    } catch (const std::exception& e) {
        LogError("fiscal.cce", e);
        return Fail(std::string("Erro ao preparar CC-e: ") + AnswerText(e));
    }

    TServerResponse r = ProxyFiscal("/nfe/cce", pedido, kTimeoutPadraoMs);
    return FiscalConcluirCCe(
        *this, kCartaCorrecaoNFe, carta, {"nfe_id", id}, chave, std::move(r), FServico.UltimoDesfecho()
    );
}

namespace {
// A number an NF-e holds (any NF-e not in the bin: a draft would later go out under a voided number; one in the bin
// that holds a verdict or a mark) is not free to void.
constexpr TSql kSqlInutilizacaoNFeEmUso{"fiscal.inutilizar.ocupado", R"sql(
SELECT id, nnf AS numero,
       CASE WHEN em_processamento = 'infinity' THEN 'aguardando confirmação do VexaFiscal'
            WHEN em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes' THEN 'em processamento'
            ELSE COALESCE(situacao, '') END AS motivo
  FROM nfe.nfe
 WHERE idemp = :idemp AND COALESCE(NULLIF(TRIM(mod), ''), '55') = CAST(:modelo AS text) AND serie = :serie
   AND nnf BETWEEN :num_ini AND :num_fin
   AND (COALESCE(status, 'A') <> 'L' OR TRIM(COALESCE(nprot, '')) <> ''
        OR COALESCE(situacao, '') IN ('Autorizada', 'Cancelada', 'Denegada')
        OR em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
 ORDER BY nnf, id
 LIMIT 1
)sql"};
constexpr TFiscalFamiliaInutilizacao kInutilizacaoNFe{
    "NF-e",
    {55, 65},
    "Modelo deve ser 55 (NF-e) ou 65 (NFC-e): nada foi enviado",
    kSqlInutilizacaoNFeEmUso,
    "nfe.inutilizacao",
    true,
    "/nfe/inutilizar"};
}  // namespace

namespace {
// The members of a voiding the service takes; the shared check replaces each with its checked value, and the
// issuer's CNPJ and the environment are the company's.
constexpr std::string_view kMembrosInutilizacaoNFe[] = {"num_inicial", "num_final", "serie", "ano", "motivo", "modelo"};
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalInutilizar(ordered_json& params, int modelo) {
    CarregarEmpresa();
    ordered_json pedido = ordered_json::object();
    for (const std::string_view k : kMembrosInutilizacaoNFe)
        if (const auto it = params.find(std::string(k)); it != params.end()) pedido[std::string(k)] = *it;
    if (!pedido.contains("modelo")) pedido["modelo"] = modelo;
    return FiscalInutilizar(*this, pedido, kInutilizacaoNFe, FCNPJ, [this](ordered_json& p, TFiscalDesfecho& d) {
        TServerResponse r = ProxyFiscal("/nfe/inutilizar", p, kTimeoutPadraoMs);
        d = FServico.UltimoDesfecho();
        return r;
    });
}

namespace {
constexpr TSql kSqlLogoDanfe{"fiscal.danfe.logo", R"sql(
SELECT COALESCE(danfe_logo, '') AS logo_base64 FROM public.cfg_impressora WHERE idemp = :idemp
)sql"};
}  // namespace

void TCommandFiscal::AdicionarLogoDanfe(ordered_json& params) {
    if (params.contains("logo_base64")) return;
    try {
        const ordered_json rows = ExecuteQuery(kSqlLogoDanfe, {{"idemp", FServico.EmpresaID()}});
        if (rows.empty()) return;
        const std::string logo = ReadText(rows.at(0), "logo_base64");
        if (logo.empty()) return;
        Logger().Infof(
            "[Fiscal] Logotipo DANFE anexado | empresa={} | chars={}",
            FServico.EmpresaID(),
            FiscalContarCaracteres(logo)
        );
        params["logo_base64"] = logo;
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[Fiscal] DANFE seguirá sem logo: ") + e.what());
    }
}

namespace {
// The key, and the XML whose references the DANFE may print.
constexpr TSql kSqlDanfeChave{"fiscal.danfe.chave", R"sql(
SELECT TRIM(COALESCE(idnfe, '')) AS chave, concat_ws(E'\n', nfexml, xml_assinado) AS xml
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};

// A render that came back without the document's PDF is a failure, and nothing of the reply is answered. Only the
// render's own member goes on to the client.
TServerResponse DanfeConferido(TServerResponse r, std::string_view chave, std::string_view documento) {
    if (r.Status != rsSuccess) return r;
    if (const std::string recusa = FiscalRecusaPdf(r.Data, chave, documento); !recusa.empty())
        return TCommandBase::Fail("O VexaFiscal não retornou o PDF do DANFE: " + recusa);
    FiscalSoMembrosDoContrato(r.Data, {"pdf_base64"});
    return r;
}
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalDanfe(ordered_json& params, int modelo) {
    const int id = ReadLenientId(params, "nfe_id");
    if (!ReadBool(params, "previa", false)) {
        for (const char* membro : {"xml", "nfexml"})
            if (const std::string recusa = FiscalRecusaXmlForaDosLimites(ReadText(params, membro)); !recusa.empty())
                return Fail(recusa);
        // The stored NF-e's key, else the one of the XML sent: a PDF that names another is not this document's.
        std::string chave;
        std::string documento = ReadText(params, "nfexml") + "\n" + ReadText(params, "xml");
        if (id > 0)
            if (const std::optional<ordered_json> row =
                    QueryOne(kSqlDanfeChave, {{"id", id}, {"idemp", CurrentCompanyID()}})) {
                chave = ReadText(*row, "chave");
                documento += "\n" + ReadText(*row, "xml");
            }
        if (chave.empty()) chave = FiscalExtrairChaveDoXML(ReadText(params, "nfexml"));
        ComModeloSeAusente(params, modelo);
        FiscalSemAmbienteDoPedido(params);
        AdicionarLogoDanfe(params);
        return DanfeConferido(ProxyFiscal("/nfe/danfe", params, kTimeoutPadraoMs), chave, documento);
    }
    if (id < 1) throw std::runtime_error("Salve a nota antes de visualizar a previa");
    // Only the model and the INI: the client's other parameters are not sent.
    ordered_json previa = {{"modelo", modelo}, {"nfexml", GerarINIDocumento(id, modelo)}};
    AdicionarLogoDanfe(previa);
    return DanfeConferido(ProxyFiscal("/nfe/danfe", previa, kTimeoutPadraoMs), {}, {});
}

namespace {
// The stored key, else the signed XML that names it (a draft whose transmission lost its reply).
constexpr TSql kSqlStatusLer{"fiscal.atualizar_status.ler", R"sql(
SELECT TRIM(COALESCE(idnfe, '')) AS idnfe,
       CASE WHEN TRIM(COALESCE(idnfe, '')) = '' THEN COALESCE(xml_assinado, '') ELSE '' END AS xml_assinado,
       TRIM(COALESCE(idnfe, '')) <> '' AS guardada,
       COALESCE(tpamb, 2) AS tpamb, COALESCE(NULLIF(TRIM(CAST(mod AS text)), ''), '0') AS mod,
       COALESCE(situacao, '') = 'Denegada' AS denegada, COALESCE(status, 'A') = 'L' AS lixeira
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
// A code that decides nothing never replaces the verdict of a closed NF-e.
constexpr TSql kSqlStatusPendente{"fiscal.atualizar_status.pendente", R"sql(
UPDATE nfe.nfe SET cstat=:cstat, msnstat=:msnstat
 WHERE id=:id AND idemp=:idemp AND COALESCE(status, 'A') <> 'L'
   AND COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')
   AND NOT (situacao = 'Autorizada' AND TRIM(COALESCE(idnfe, '')) <> '' AND TRIM(COALESCE(nprot, '')) <> '')
)sql"};
constexpr TSql kSqlSituacaoAtual{"fiscal.atualizar_status.situacao", R"sql(
SELECT COALESCE(situacao, '') AS situacao, TRIM(COALESCE(nprot, '')) AS nprot
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalAtualizarStatus(ordered_json& params, int modelo) {
    TServerResponse r = AtualizarStatusNoServico(params, modelo);
    FiscalDizerSituacaoGravada(*this, kGuardaNFe, ReadLenientId(params, "nfe_id"), r);
    return r;
}

TServerResponse TCommandFiscal::AtualizarStatusNoServico(ordered_json& params, int modelo) {
    const int id = ReadLenientId(params, "nfe_id");
    if (id < 1) return Fail("nfe_id obrigatório");
    const int idemp = CurrentCompanyID();
    std::string chave;
    int tpAmb = 2;
    // The row as it stands before the query goes out: its verdict is stored only on this very row.
    TFiscalEspera visto;
    try {
        visto = FiscalVersaoAtual(*this, kGuardaNFe, id);
        const std::optional<ordered_json> row = QueryOne(kSqlStatusLer, {{"id", id}, {"idemp", idemp}});
        if (!row) return Fail("Documento não encontrado");
        if (ReadBool(*row, "denegada")) return Fail(std::string(kNFeDenegada));
        // A document in the bin is not recorded: the user restores it first.
        if (ReadBool(*row, "lixeira")) return Fail("NF-e na lixeira: restaure-a antes de consultar; nada foi enviado");
        chave = ReadText(*row, "idnfe");
        if (chave.empty()) chave = FiscalExtrairChaveDoXML(ReadText(*row, "xml_assinado"));
        tpAmb = ReadInt(*row, "tpamb", 2);
        if (chave.empty()) return Fail("Chave não disponível");
        // A key not yet stored (its signed XML's) is asked about only when it is the NF-e's own: the verdict on
        // another would be stored as this one's.
        if (std::string recusa =
                ReadBool(*row, "guardada") ? std::string() : Transmissao().RecusaChave(id, idemp, chave);
            !recusa.empty())
            return Fail("Chave da NF-e não corresponde ao documento: " + recusa);
        params["chave"] = chave;
        ComModeloDoDocumento(params, *row, modelo);
        // The document's environment, never the request's.
        params.erase("ambiente");
        params["tpamb"] = tpAmb;
    } catch (const std::exception& e) {
        LogError("fiscal.atualizar_status", e);
        return Fail(std::string("Erro ao preparar atualizar_status: ") + AnswerText(e));
    }

    // A send or cancellation out at the service is decided by its own reply.
    if (FiscalMarca(*this, kGuardaNFe, id) == fmEmCurso) return FiscalConsultaEmCurso(kGuardaNFe);
    TServerResponse r = ProxyFiscal("/nfe/consultar", params, kTimeoutPadraoMs);
    if (r.Status != rsSuccess) return r;
    TFiscalContrato contrato(r.Data);
    const int cStat = contrato.CodigoExigido("cStat", true, true);
    const std::string xMotivo = contrato.Texto("xMotivo");
    std::string nProt = contrato.Texto("nProt");
    std::string xml = contrato.Texto("xmlCompleto");
    if (xml.empty()) xml = contrato.Texto("xml_completo");
    // The verdict is about the key queried, and an XML it carries is this NF-e's own.
    if (const std::string nomeada = contrato.Texto("chNFe"); !nomeada.empty() && nomeada != chave)
        contrato.Quebrar("chNFe: a resposta fala de outra chave");
    else if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, chave); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");  // a nested record of another NF-e
    // The reply's XML, read once for every check and the store below.
    std::optional<TFiscalXml> lido;
    if (!xml.empty()) {
        lido.emplace(FiscalLerXml(xml));
        if (std::string recusa = Transmissao().RecusaXmlDeOutroDocumento(id, idemp, xml, &*lido); !recusa.empty())
            contrato.Quebrar("xmlCompleto: " + recusa);
    }
    // An authorisation names its protocol, or carries the record that holds it (of this key).
    if ((cStat == 100 || cStat == 150) && TrimCopy(nProt).empty() && contrato.Cumprido()) {
        const size_t prot = xml.find("<protNFe");
        const int inicio = prot == std::string::npos ? 1 : static_cast<int>(prot) + 1;
        if (prot != std::string::npos && TrimCopy(FiscalExtrairTagXML(xml, "chNFe", inicio)) == chave)
            nProt = TrimCopy(FiscalExtrairTagXML(xml, "nProt", inicio));
        if (TrimCopy(nProt).empty()) contrato.Quebrar("autorização sem protocolo");
    }
    if (FiscalVereditoConsulta(cStat) != fvNenhum) {
        // A cancellation is recorded only with its own protocol: never without one, nor under the authorisation's.
        const bool cancelamento = FiscalVereditoConsulta(cStat) == fvCancelado;
        if (cancelamento)
            FiscalExigirProtocoloDoRegistro(contrato, nProt, "cancelamento");
        else
            FiscalExigirProtocolo(contrato, nProt);
        // Stored as this NF-e's authorisation (or denial) or cancellation: never a protocol another record holds.
        const TFiscalEventoProtocolo evento = cancelamento ? fpCancelamento : fpAutorizacao;
        if (contrato.Cumprido())
            FiscalExigirProtocoloProprio(*this, contrato, nProt, {frNFe, id, evento, !cancelamento});
    }
    if (FiscalVereditoConsulta(cStat) == fvNaoConsta) FiscalExigirRecusaSemRegistro(contrato, r.Data, "/nfe/consultar");
    // The XML that comes with an authorisation records that authorisation, or the reply contradicts itself.
    if ((cStat == 100 || cStat == 150) && lido && contrato.Cumprido())
        if (const std::string contradiz = FiscalXmlContradizAutorizacao(*lido, chave, nProt); !contradiz.empty())
            contrato.Quebrar("xmlCompleto: " + contradiz);
    if (!contrato.Cumprido()) return FiscalConsultaForaDoContrato(kGuardaNFe, id, contrato, r.Data);
    const TFiscalVeredito veredito = FiscalVereditoConsulta(cStat);
    const bool aguardando = !visto.Operacao.empty();
    if (veredito == fvNenhum && aguardando)
        return FiscalConsultaSemVeredito(kGuardaNFe, id, fmt::format("cStat {}: {}", cStat, xMotivo));
    std::string situacao = "Pendente";
    if (veredito == fvAutorizado)
        situacao = "Autorizada";
    else if (veredito == fvCancelado)
        situacao = "Cancelada";
    else if (veredito == fvDenegado)
        situacao = "Denegada";
    bool decidido = false;
    bool emCurso = false;
    bool vencida = false;
    bool gravado = true;  // the NF-e holds what the reply says
    std::string atual;
    ordered_json cartas = ordered_json::array();  // the pending letters the reply decided
    try {
        // The authority's answer decides; a document awaiting confirmation stops waiting only once it is stored, and
        // a verdict it cannot take (a denial of an authorised NF-e, another protocol) decides nothing. A reply that
        // comes after the row moved on (another query's decision, an edit, a new send) stores nothing.
        TFiscalTransmissao transmissao = Transmissao();
        decidido = InTransaction([&](TTransaction& tx) {
            emCurso = FiscalEmCursoAoGravar(tx, kGuardaNFe, id, idemp);
            vencida = !emCurso && !FiscalVersaoVigente(tx, kGuardaNFe, id, idemp, visto);
            if (emCurso || vencida) return false;
            const TSqlParams porId{{"id", id}, {"idemp", idemp}};
            if (situacao != "Pendente")
                transmissao.AtualizarStatusNa(tx, id, chave, nProt, situacao, xMotivo, cStat, tpAmb);
            else
                gravado = tx.Command(
                              kSqlStatusPendente, {{"cstat", cStat}, {"msnstat", xMotivo}, {"id", id}, {"idemp", idemp}}
                          ) > 0;
            const std::optional<ordered_json> linha = tx.QueryOne(kSqlSituacaoAtual, porId);
            atual = linha ? ReadText(*linha, "situacao") : std::string();
            if (situacao != "Pendente")
                gravado = atual == situacao &&
                          (situacao != "Autorizada" || (linha && ReadText(*linha, "nprot") == TrimCopy(nProt)));
            const bool decide = veredito != fvNenhum && gravado;
            // The authority answered for the NF-e itself: its list of events decides the letters left pending.
            if (gravado && (veredito == fvAutorizado || veredito == fvCancelado))
                cartas = FiscalDecidirCCePendentes(*this, kCartaCorrecaoNFe, id, r.Data, chave);
            if (decide) FiscalConfirmar(tx, kGuardaNFe, id, idemp);
            return decide;
        });
        if (emCurso) return FiscalConsultaEmCurso(kGuardaNFe);
        if (vencida) return FiscalConsultaVencida(kGuardaNFe, id, fmt::format("cStat {}: {}", cStat, xMotivo));
        // The XML is kept only as the record of the verdict this reply gave and the NF-e took.
        if (lido && gravado && (situacao == "Autorizada" || situacao == "Cancelada"))
            SalvarXmlCompletoObtido(id, idemp, tpAmb, xml, situacao, &*lido);
    } catch (const std::exception& e) {
        Logger().Error(std::string("[Fiscal] Erro ao salvar resultado atualizar_status: ") + e.what());
        return Fail(std::string("Erro ao salvar o resultado da consulta: ") + AnswerText(e));
    }
    if (!decidido && veredito != fvNenhum && aguardando)
        return FiscalConsultaSemVeredito(
            kGuardaNFe, id, fmt::format("cStat {} não pôde ser gravado: {}", cStat, xMotivo)
        );
    // A reply the NF-e cannot take is told as the disagreement it is, never as an update.
    if (!gravado)
        return Fail(fmt::format(
            "Consulta da NF-e: a SEFAZ respondeu cStat {} ({}), que não foi gravado: a NF-e segue {}",
            cStat,
            xMotivo,
            atual
        ));
    r.Data["nfe_id"] = id;
    r.Data["situacao"] = situacao;
    if (!cartas.empty()) r.Data["cartas_correcao"] = std::move(cartas);
    r.Message = fmt::format("Status atualizado: {} — {}", situacao, xMotivo);
    return r;
}

namespace {
constexpr TSql kSqlEmailLer{"fiscal.email.ler", R"sql(
SELECT COALESCE(nnf::text,'') AS nnf, COALESCE(cli_email,'') AS cli_email, TRIM(COALESCE(idnfe, '')) AS chave
  FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlEmailContar{"fiscal.email.contar", R"sql(
UPDATE nfe.nfe SET emailsend = COALESCE(emailsend, 0) + 1 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandFiscal::ProcessFiscalEmail(ordered_json& params, int modelo) {
    try {
        const int id = ReadLenientId(params, "nfe_id");
        if (id < 1) return Fail("Parâmetro nfe_id obrigatório");
        const int idemp = CurrentCompanyID();
        // The mail and its DANFE present the NF-e as authorised: only one that is goes, read before its XML.
        const std::optional<std::string> recusa = FiscalRecusaEmail(*this, kGuardaNFe, id);
        const std::optional<ordered_json> row = QueryOne(kSqlEmailLer, {{"id", id}, {"idemp", idemp}});
        if (!recusa || !row) return Fail(fmt::format("Documento não encontrado: {}", id));
        if (!recusa->empty()) return Fail(*recusa);
        // One e-mail of a document at a time: a second request meanwhile would mail it again.
        const std::unique_ptr<TRunnerLock> trava = TryRunnerLock(TAdvisoryKey{"fiscal.email", id});
        if (!trava) return Fail("E-mail deste documento em processamento por outra requisição: aguarde o retorno");
        const std::string nnf = ReadText(*row, "nnf");
        std::string destinatario = TrimCopy(ReadText(params, "destinatario"));
        if (destinatario.empty()) destinatario = TrimCopy(ReadText(*row, "cli_email"));
        if (destinatario.empty())
            return Fail("Nenhum e-mail de destino informado e o cliente não tem e-mail cadastrado");
        if (!EnderecoEnvelopeValido(destinatario)) return Fail("E-mail de destino inválido: informe um único endereço");
        CarregarEmpresa();
        if (FEmailSmtp.empty()) return Fail("Servidor SMTP não configurado (Setup > Dados da Empresa)");
        // The authority's record as stored or recovered, never one signed again for the e-mail.
        const TResolvedFiscalDocument doc = ResolveDocumentoFiscal(id, "autorizado", "", false);
        if (doc.Xml.empty())
            return Fail("XML completo não disponível — verifique o status da NF-e antes de enviar por e-mail");
        if (FiscalExtrairChaveDoXML(doc.Xml) != ReadText(*row, "chave"))
            return Fail("XML obtido não é desta NF-e (chave diferente): nada foi enviado");

        ordered_json danfe = {{"nfexml", doc.Xml}, {"formato", "A4"}};
        if (modelo != 55) danfe["modelo"] = modelo;
        AdicionarLogoDanfe(danfe);
        const TServerResponse pdf =
            DanfeConferido(ProxyFiscal("/nfe/danfe", danfe, kTimeoutPadraoMs), ReadText(*row, "chave"), doc.Xml);
        if (pdf.Status != rsSuccess) return Fail("Falha ao gerar DANFE: " + pdf.Message);
        // A cancellation may have been committed while the DANFE was made: read again right before the mail goes.
        const std::optional<std::string> agora = FiscalRecusaEmail(*this, kGuardaNFe, id);
        if (!agora) return Fail(fmt::format("Documento não encontrado: {}", id));
        if (!agora->empty()) return Fail(*agora);

        ordered_json anexos = ordered_json::array();
        anexos.push_back({{"filename", fmt::format("NFe_{}.xml", nnf)}, {"content_base64", EncodeBase64(doc.Xml)}});
        anexos.push_back(
            {{"filename", fmt::format("DANFE_{}.pdf", nnf)}, {"content_base64", ReadText(pdf.Data, "pdf_base64")}}
        );
        ordered_json email = MontarEmail(
            destinatario,
            fmt::format("NF-e {} — {}", nnf, FEmpresaNome),
            fmt::format(
                "Olá,\n\nSegue em anexo a Nota Fiscal Eletrônica nº {}, com o XML e o DANFE (PDF).\n\n{}",
                nnf,
                FEmpresaNome
            ),
            std::move(anexos)
        );
        TServerResponse r = ProxyFiscal("/nfe/email", email, kTimeoutPadraoMs);
        if (r.Status != rsSuccess) return r;
        if (FiscalEmailRecusado(r, destinatario)) return r;
        ExecuteCommand(kSqlEmailContar, {{"id", id}, {"idemp", idemp}});
        if (!r.Data.contains("nfe_id")) r.Data["nfe_id"] = id;
        if (!r.Data.contains("destinatario")) r.Data["destinatario"] = destinatario;
        r.Message = "E-mail enviado para " + destinatario;
        return r;
    } catch (const std::exception& e) {
        LogError("fiscal.email", e);
        return Fail(std::string("Erro ao enviar e-mail: ") + AnswerText(e));
    }
}

ordered_json TCommandFiscal::MontarEmail(
    const std::string& destinatario, const std::string& assunto, const std::string& corpo, ordered_json anexos
) const {
    return {
        {"smtp_host", FEmailSmtp},
        {"smtp_port", FEmailSmtpPort},
        {"smtp_user", FEmailSmtpUser},
        {"smtp_passwd", FEmailSmtpPasswd},
        {"smtp_ssl", FEmailSmtpSsl},
        {"destinatario", destinatario},
        {"assunto", assunto},
        {"corpo", corpo},
        {"remetente_nome", FEmpresaNome},
        {"anexos", std::move(anexos)},
    };
}

TServerResponse TCommandFiscal::EnviarEmailTeste(const ordered_json& params, int modelo) {
    // The test proves the company's account reaches one recipient: its text is the server's, and it carries no
    // attachment and no environment of the client's (a client could otherwise mail anything as the company).
    const std::string destinatario = TrimCopy(ReadText(params, "destinatario"));
    if (destinatario.empty()) return Fail("Informe o e-mail de destino para o teste");
    if (!EnderecoEnvelopeValido(destinatario)) return Fail("E-mail de destino inválido: informe um único endereço");
    CarregarEmpresa();
    if (FEmailSmtp.empty()) return Fail("Servidor SMTP não configurado (Setup > Dados da Empresa)");
    // One test mail of a company at a time: repeated requests never queue mails on its account.
    const std::unique_ptr<TRunnerLock> trava = TryRunnerLock(TAdvisoryKey{"fiscal.emailtestar", CurrentCompanyID()});
    if (!trava) return Fail("E-mail de teste em processamento por outra requisição: aguarde o retorno");
    ordered_json email = MontarEmail(
        destinatario,
        fmt::format("Teste de e-mail — {}", FEmpresaNome),
        fmt::format(
            "Olá,\n\nEste é um e-mail de teste do envio de documentos fiscais.\nSe você o recebeu, a configuração "
            "SMTP está correta.\n\n{}",
            FEmpresaNome
        ),
        ordered_json::array()
    );
    email["modelo"] = modelo;
    TServerResponse r = ProxyFiscal("/nfe/email", email, kTimeoutPadraoMs);
    if (r.Status == rsSuccess) FiscalEmailRecusado(r, destinatario);
    return r;
}
