/*
 * Routes the "fiscal.*" commands of a session to their handlers and passes the work on to two
 * helpers: the service client FServico and the signing and transmission object that Transmissao()
 * builds anew at each call. Execute stores the command text and then lets its table choose the
 * handler; handlers that change their parameters work on a copy, with model 55 as the default. A
 * consultation first looks the document up in the database and builds its request from the stored
 * row, and only then calls the service. The remaining methods read stored XML and append to the
 * document history, where a failure is logged and never reaches the caller.
 */
#include "commands/fiscal/uCommandFiscal.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "commands/fiscal/uCommandFiscalDocumento.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Only 1 is labelled production; 0, 2 or any other number reads as "Homologacao". The constructor
// logs the raw number beside the label, so an unexpected value still shows.
const char* NomeAmbienteLog(int ambiente) {
    return ambiente == 1 ? "Producao" : "Homologacao";
}
}  // namespace

// FServico receives this object while it is still being constructed, after the base has taken the
// token. The reference members of the class bind to FServico.EmpresaLida(), so FServico has to
// stay declared ahead of them.
TCommandFiscal::TCommandFiscal(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCommandBase(sessions, pool, std::move(token)), FServico(*this, kPerfilFiscal) {
    Logger().Infof(
        "[Fiscal] INIT | url={} | ambiente={} ({})",
        FiscalTrecho(FServico.Url(), 200),
        FServico.Ambiente(),
        NomeAmbienteLog(FServico.Ambiente())
    );
}

std::string TCommandFiscal::BancoDoCache() const {
    // Without a token the tenant is not asked for at all.
    if (CurrentToken().empty()) return {};
    return CurrentTenant();
}

void TCommandFiscal::CarregarEmpresa() {
    // The returned value is dropped on purpose: the call is made for the settings it leaves in
    // EmpresaLida(), which FCertBase64, FUF and the other reference members read.
    FServico.Empresa();
}

int TCommandFiscal::ObterTpAmbDocumento(int docId) {
    return FServico.ObterTpAmbDocumento(docId);
}

TServerResponse TCommandFiscal::ProxyFiscal(std::string_view path, ordered_json& params, long ioTimeoutMs) {
    return FServico.ProxyFiscal(path, params, ioTimeoutMs);
}

TFiscalContext TCommandFiscal::CriarContextoFiscal(int docId, int modelo) {
    return FServico.CriarContextoFiscal(docId, modelo);
}

void TCommandFiscal::LogContextoFiscal(const TFiscalContext& ctx) {
    Logger().Info(DescreverContextoFiscal(ctx));
}

// ---- Signing, transmission and the records of a draft ----

TFiscalTransmissao TCommandFiscal::Transmissao() {
    // The lambda goes through the virtual GerarINIDocumento, so a derived family's INI text is
    // used even though the signing code sits in another class. It captures this, so the returned
    // object must not outlive the command; the callers here use it as a temporary within one
    // statement.
    return TFiscalTransmissao(
        *this, FServico, [this](int docId, int modelo) { return GerarINIDocumento(docId, modelo); }, BancoDoCache()
    );
}

TServerResponse TCommandFiscal::ProcessFiscalAssinar(const ordered_json& params, int modelo) {
    return Transmissao().Assinar(params, modelo);
}

TServerResponse TCommandFiscal::ProcessFiscalTransmitir(const ordered_json& params, int modelo) {
    return Transmissao().Transmitir(params, modelo);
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
    Transmissao().AtualizarStatus(docId, empId, chave, protocolo, situacao, msgStatus, digVal, cstat, tpAmb);
}

void TCommandFiscal::SalvarXmlCompletoObtido(
    int docId, int empId, int tpAmb, std::string_view xmlCompleto, std::string_view situacao, const TFiscalXml* lido
) {
    Transmissao().SalvarXmlCompletoObtido(docId, empId, tpAmb, xmlCompleto, situacao, lido);
}

std::string TCommandFiscal::RecusaXmlDeOutroDocumento(
    int docId, int empId, std::string_view xml, const TFiscalXml* lido
) {
    return Transmissao().RecusaXmlDeOutroDocumento(docId, empId, xml, lido);
}

std::string TCommandFiscal::RecusaConteudoDiferente(
    int docId, int empId, std::string_view xml, const TFiscalXml* lido
) {
    // The empty fourth argument is an input of the underlying check that callers of this wrapper
    // cannot set.
    return Transmissao().RecusaConteudoDiferente(docId, empId, xml, {}, lido);
}

// An empty optional means there is no objection and the caller may go on; a filled one is the
// reply to send back.
std::optional<TServerResponse> TCommandFiscal::RecusaNumeroInutilizado(int id, std::string_view acao) {
    return Transmissao().RecusaNumeroInutilizado(id, acao);
}

void TCommandFiscal::GarantirColunaXmlAssinado() {
    Transmissao().GarantirColunaXmlAssinado();
}

void TCommandFiscal::GarantirInutilizacao() {
    Transmissao().GarantirInutilizacao();
}

std::string_view TCommandFiscal::StatusFiscalDaSituacao(std::string_view situacao) {
    return TFiscalTransmissao::StatusFiscalDaSituacao(situacao);
}

bool TCommandFiscal::FiscalDebugLigado() {
    return TFiscalTransmissao::DebugLigado();
}

// Reached through the callback in Transmissao() when the object's class has no override. It throws
// instead of returning an empty text, so a missing override cannot pass for a document with no
// content.
std::string TCommandFiscal::GerarINIDocumento(int docId, int modelo) {
    throw std::runtime_error(fmt::format(
        "GerarINIDocumento não implementado para modelo={} (doc_id={}). Subclasse deve sobrescrever este método.",
        modelo,
        docId
    ));
}

namespace {
// Both statements match id and idemp together, so a document id that belongs to another company
// reads as no row.
constexpr TSql kSqlObterAutorizado{"fiscal.obter_xml.autorizado", R"sql(
SELECT nfexml FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlObterAssinado{"fiscal.obter_xml.assinado", R"sql(
SELECT xml_assinado FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

std::string TCommandFiscal::ObterXMLBanco(int docId, int empId, std::string_view tipoXML) {
    // The flag chooses the statement here and the column name in the ReadText call below; the two
    // choices must stay in step, because each statement selects just one of the columns.
    const bool autorizado = ToLowerAscii(tipoXML) == "autorizado";
    const std::optional<ordered_json> row =
        QueryOne(autorizado ? kSqlObterAutorizado : kSqlObterAssinado, {{"id", docId}, {"idemp", empId}});
    // A missing row gives the same empty text as a row whose XML is empty, so the caller cannot
    // tell the two apart.
    if (!row) return {};
    return ReadText(*row, autorizado ? "nfexml" : "xml_assinado");
}

namespace {
// to_regclass gives NULL for a table that does not exist, so the CREATE is not even attempted on a
// database that has it. The schema nfe must already be there, since nothing in this block creates
// it.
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

// idusuario and origem are not supplied and stay NULL; created_at takes its default, which in
// PostgreSQL is the start time of the transaction.
constexpr TSql kSqlInserirHistorico{"fiscal.historico.inserir", R"sql(
INSERT INTO nfe.historico_documento (doc_id, idemp, evento, detalhe) VALUES (:doc_id, :idemp, :evento, :detalhe)
)sql"};
}  // namespace

// The inner handlers log what failed, and the outer one catches anything else, including an
// exception thrown while logging. Being noexcept, the method would end the process if one escaped.
void TCommandFiscal::GravarHistoricoDocumento(
    int docId, int empId, std::string_view evento, std::string_view detalhe
) noexcept {
    try {
        try {
            EnsureOnce("nfe.historico_documento", kSqlGarantirHistorico);
        } catch (const std::exception& e) {
            Logger().Warning(fmt::format("[Resolver] CREATE historico_documento: {}", e.what()));
            // Stops here because the insert below depends on the table.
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

// ---- Actions ----

TServerResponse TCommandFiscal::ProcessFiscalVerificarServico(ordered_json& params, int modelo) {
    // A "modelo" already in the request wins over the argument, which only fills the gap.
    if (!params.contains("modelo")) params["modelo"] = modelo;
    FiscalSemAmbienteDoPedido(params);
    return ProxyFiscal("/nfe/verificar-servico", params, kTimeoutPadraoMs);
}

TServerResponse TCommandFiscal::ProcessVerificarServico(const ordered_json& params) {
    // The copy is needed because the handler writes into its parameters while params is const.
    // Anything that is not an object becomes an empty one, so the key lookups and insertions that
    // follow work on an object.
    ordered_json p = params.is_object() ? params : ordered_json::object();
    return ProcessFiscalVerificarServico(p, GetIntField(p, "modelo", 55));
}

TServerResponse TCommandFiscal::ProcessAssinar(const ordered_json& params) {
    return ProcessFiscalAssinar(params, GetIntField(params, "modelo", 55));
}

TServerResponse TCommandFiscal::ProcessTransmitir(const ordered_json& params) {
    return ProcessFiscalTransmitir(params, GetIntField(params, "modelo", 55));
}

TServerResponse TCommandFiscal::ProcessConsultar(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    // Supplies the fallback that ConsultarNFeNoServico uses when the stored row has neither model
    // 55 nor 65.
    if (!p.contains("modelo")) p["modelo"] = 55;
    return ConsultarNFeNoServico(p);
}

namespace {
// The company's NF-e the query names, by id or else by its key; another company's answers as a missing one.
constexpr TSql kSqlConsultaDocumento{"fiscal.consultar.documento", R"sql(
SELECT id, TRIM(COALESCE(idnfe, '')) AS idnfe, COALESCE(tpamb, 2) AS tpamb,
       CASE WHEN TRIM(mod) IN ('55', '65') THEN CAST(TRIM(mod) AS integer) ELSE 0 END AS modelo
  FROM nfe.nfe
 WHERE idemp = :idemp
   AND (id = :id OR (:id < 1 AND :chave <> '' AND TRIM(COALESCE(idnfe, '')) = :chave))
 ORDER BY id
 LIMIT 1
)sql"};
}  // namespace

// The id takes precedence: the statement compares the key only when the id is below 1. With nfe_id
// 120 and some other document's key, row 120 is found and its own key is sent; with nfe_id 0, the
// row with the lowest id holding that key is taken.
TServerResponse TCommandFiscal::ConsultarNFeNoServico(ordered_json& params) {
    const int64_t pedido = ReadLenientId(params, "nfe_id");
    std::string chave;
    // PostgreSQL text cannot hold a NUL character, so a key containing one is treated as not given
    // instead of being bound. Without an id, such a request ends in the "obrigatório" reply below.
    if (const auto it = params.find("chave");
        it != params.end() && it->is_string() && it->get_ref<const std::string&>().find('\0') == std::string::npos)
        chave = TrimCopy(it->get<std::string>());
    if (pedido < 1 && chave.empty()) return Fail("nfe_id ou chave obrigatório");
    // Only a document the company holds is asked about, with its own key, model and environment: never the
    // company's certificate for another's id or key, nor an environment the client chose.
    const std::optional<ordered_json> doc =
        QueryOne(kSqlConsultaDocumento, {{"idemp", CurrentCompanyID()}, {"id", pedido}, {"chave", chave}});
    if (!doc) return Fail("Documento não encontrado");
    const int64_t id = ReadInt64(*doc, "id");
    const int modelo = ReadInt(*doc, "modelo");
    // A new object, so no other field of the request travels to the service. The statement yields
    // 0 for a stored model other than 55 or 65, and only then does the request's model count:
    // stored 65 with requested 55 sends 65, stored 0 with requested 65 sends 65.
    ordered_json consulta = {
        {"nfe_id", id},
        {"modelo", modelo == 55 || modelo == 65 ? modelo : FiscalSafeInt(params, "modelo", 55)},
        {"tpamb", ReadInt(*doc, "tpamb", 2)}};
    // A document with no stored key goes out without "chave", and the key the client sent is not
    // used in its place.
    if (const std::string guardada = ReadText(*doc, "idnfe"); !guardada.empty()) consulta["chave"] = guardada;
    TServerResponse r = ProxyFiscal("/nfe/consultar", consulta, kTimeoutPadraoMs);
    // A failed reply goes back as received; only a successful one is completed with what the
    // stored NF-e holds.
    if (r.Status != rsSuccess) return r;
    FiscalDizerSituacaoGravada(*this, kGuardaNFe, id, r);
    return r;
}

TServerResponse TCommandFiscal::ProcessDocumento(const ordered_json& params) {
    // Two table entries share this handler, whose signature carries no command name. FComando
    // tells them apart, and the second object looks it up in its own table.
    TCommandFiscalDocumento documento = SameSessionCommand<TCommandFiscalDocumento>();
    return documento.Execute(FComando, params);
}

// The target is a template argument, so each instantiation has the plain one-parameter signature
// the action table stores, while the handler still receives an editable copy and the model.
template <TServerResponse (TCommandFiscal::*Handler)(ordered_json&, int)>
TServerResponse TCommandFiscal::ComModelo(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    return (this->*Handler)(p, GetIntField(p, "modelo", 55));
}

TServerResponse TCommandFiscal::Execute(std::string_view command, const ordered_json& params) {
    Logger().Infof("[Fiscal] Execute | cmd={} | empresa={}", command, CurrentCompanyID());
    // Must be set before Dispatch, because ProcessDocumento reads it. It is an owned copy, since
    // the view belongs to the caller.
    FComando = std::string(command);
    // Cancellation, DANFE and e-mail join this table as they are built.
    static constexpr TAction<TCommandFiscal> kActions[] = {
        {"fiscal.verificarservico", &TCommandFiscal::ProcessVerificarServico, "", "fiscal.verificarservico"},
        {"fiscal.assinar", &TCommandFiscal::ProcessAssinar, "", "fiscal.assinar"},
        {"fiscal.transmitir", &TCommandFiscal::ProcessTransmitir, "", "fiscal.transmitir"},
        {"fiscal.consultar", &TCommandFiscal::ProcessConsultar, "", "fiscal.consultar"},
        {"fiscal.documento.listar", &TCommandFiscal::ProcessDocumento, "", "fiscal.documento.listar"},
        {"fiscal.documento.kpis", &TCommandFiscal::ProcessDocumento, "", "fiscal.documento.kpis"},
        {"fiscal.cancelar", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalCancelar>, "", "fiscal.cancelar"},
        {"fiscal.cce", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalCCe>, "", "fiscal.cce"},
        {"fiscal.atualizar_status",
         &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalAtualizarStatus>,
         "",
         "fiscal.atualizar_status"},
        {"fiscal.danfe", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalDanfe>, "", "fiscal.danfe"},
        {"fiscal.email", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalEmail>, "", "fiscal.email"},
        {"fiscal.inutilizar",
         &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalInutilizar>,
         "",
         "fiscal.inutilizar"},
    };
    return Dispatch(
        kActions, command, params, TUnknownAction{"[Fiscal] Comando inválido: ", "Comando Fiscal não reconhecido: "}
    );
}
