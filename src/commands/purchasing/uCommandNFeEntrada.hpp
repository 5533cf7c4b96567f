#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/uCommandBase.hpp"

struct TFiscalXml;
struct TNFeXmlDocumento;

// Module "nfeentrada": suppliers' NF-e issued against the company, fetched from the authority's distribution
// service through the fiscal service into a local inbox, manifested, imported from files and turned into goods
// receipts. The company's certificate and its password live only in this object for one request.
class TCommandNFeEntrada : public TCommandBase {
public:
    static constexpr long kTimeoutPadraoMs = 120000;

    TCommandNFeEntrada(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // One POST to the service under "/api/v1/nfe"; the company's keys are added when absent.
    TServerResponse ProxyVexaFiscal(std::string_view path, ordered_json params);
    void CarregarEmpresa();
    // The tables are created with the tenant's schema.
    void EnsureTabelas() {}
    // One distribution answer record of the company; its id (0 when none comes back).
    int64_t CriarConsulta(int cstat, std::string_view xmotivo, std::string_view ultNsu, std::string_view maxNsu);
    // Stores or enriches one inbox document; empty values never erase stored ones.
    void SalvarDocumento(const ordered_json& doc, int idemp, int64_t idConsulta);
    // Several documents in one statement, as SalvarDocumento stores each (a later one of the same key enriches it).
    // Answers how many were stored (a document without a sure key, or with values the database refuses, is skipped
    // and logged; `recusas`, when given, receives why each one was). A document addressed to another company is
    // never stored: why goes to `deOutraEmpresa` when given, else to `recusas`.
    size_t SalvarDocumentos(
        const std::vector<ordered_json>& docs,
        int idemp,
        int64_t idConsulta,
        std::vector<std::string>* recusas = nullptr,
        std::vector<std::string>* deOutraEmpresa = nullptr
    );

    const std::string& VexaFiscalURL() const { return FServico.Url(); }
    // Connect and read time-outs of the service calls (tests shorten them).
    void SetTimeoutMs(long ms) { FTimeoutMs = ms; }

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessManifestacoes(const ordered_json& params);
    TServerResponse ProcessSincronizar(const ordered_json& params);
    TServerResponse ProcessBuscarChave(const ordered_json& params);
    TServerResponse ProcessImportarXml(const ordered_json& params);
    TServerResponse ProcessEnviarCiencia(const ordered_json& params);
    TServerResponse ProcessManifestar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessGerarEntrada(const ordered_json& params);

    // Synchronisation: the first run only positions the cursor; later runs fetch rounds from it.
    TServerResponse PosicionarCursor();
    TServerResponse BaixarRodadas(std::string cursor);
    // One round's documents and the cursor, together; the number of documents stored.
    // A document addressed to another company is left out and counted in `alheios`: its NSU is delivered all the same.
    int GravarRodada(
        const ordered_json& data, int cstat, const std::string& ult, const std::string& maxNsu, int& alheios
    );
    void GravarCursor(std::string_view nsu);
    // A summary received by key is asked for again, for the whole document.
    void CompletarResumo(ordered_json& doc, const std::string& chave);
    // Why a manifestation of the key cannot go out ("" when it can): the request's form, a key the company issued, a
    // key outside its inbox.
    std::string RecusaManifestacao(const std::string& chave, const std::string& tipo, const ordered_json& params);
    // The manifestation's pending row, the mark a second request meanwhile finds; the refusal ("" when reserved), with
    // `registrada` the code of the same event already registered (0 when the refusal is a wait).
    std::string ReservarManifestacao(
        const std::string& chave,
        const std::string& tipo,
        const std::string& justificativa,
        int64_t& reserva,
        int& registrada
    );
    // The reply read by the event's verdict set: registered, refused (recorded by its code alone) or unknown (kept
    // pending).
    // `marcar` leaves the event's mark on the inbox row.
    TServerResponse ConcluirManifestacao(
        int64_t reserva, const std::string& chave, const std::string& tipo, TServerResponse r, bool marcar
    );
    TServerResponse GravarManifestacao(
        int64_t reserva,
        const std::string& chave,
        const std::string& tipo,
        int cStat,
        const std::string& nProt,
        const std::string& dhReg,
        bool marcar
    );
    // The answer to a verdict whose row the key query settled (or freed) meanwhile: what the row holds, and the
    // reply's own code and protocol when they differ (never stored over it).
    TServerResponse ManifestacaoJaDecidida(int64_t reserva, int cStat, const std::string& nProt);
    // The key's pending manifestations decided by a query that found the NF-e: its reply's "eventos" (the authority's
    // list of the NF-e's events, tpEvento, nSeqEvento, cStat, nProt, dhRegEvento) records one it lists as registered
    // under a protocol of its own, and frees one it does not list once its wait is over; a reply without the list
    // decides nothing. Each manifestation decided: {"tipo_manifestacao", "situacao"}.
    ordered_json DecidirManifestacoesPendentes(const std::string& chave, const ordered_json& dados);
    // "" when stored, else why nothing was.
    std::string GravarXmlImportado(const std::string& xml, const TFiscalXml& lido, const TNFeXmlDocumento& nota);

    TFiscalServiceClient FServico;
    long FTimeoutMs = kTimeoutPadraoMs;
    // What the last ProxyVexaFiscal came to.
    TFiscalDesfecho FDesfecho = fdRespondido;
    // Whether it came back as the service's own error envelope (not a gateway's page or status).
    bool FEnvelopeDeErro = false;
};
