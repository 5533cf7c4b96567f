#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

class TCommandBase;
struct TFiscalXml;
class TFiscalReserva;
class TFiscalServiceClient;
class TTransaction;

// The table of voided number ranges, created or brought up to date once per process and tenant; every writer or
// reader of a draft's number reads it.
void FiscalGarantirInutilizacao(TCommandBase& command);
// Inside a transaction (the table ensured): why the NF-e's number may not be used, voided or claimed by a voiding
// out at the service ("" when it may); `acao` ends the refusal ("restaurada").
std::string FiscalRecusaNumeroInutilizadoNFe(TTransaction& tx, int id, int idemp, std::string_view acao);

// Signing and transmission of one NF-e/NFC-e draft ("nfe_id") of the session's company, and the recording of the
// authority's verdicts. Statements run through the command that holds it (its session, company and connection),
// calls go through that command's fiscal client; the fiscal family and order emission both use it.
class TFiscalTransmissao {
public:
    // The draft's INI text; raises with the reason it cannot be described.
    using TGeradorIni = std::function<std::string(int docId, int modelo)>;

    // `bancoDoCache` names the tenant in the resolver's cache (empty: no cache to keep in step).
    TFiscalTransmissao(
        TCommandBase& command, TFiscalServiceClient& cliente, TGeradorIni gerarIni, std::string bancoDoCache = {}
    );

    // An answer always: refusals and failures before the call are answered, not raised.
    TServerResponse Assinar(const ordered_json& params, int modelo);
    TServerResponse Transmitir(const ordered_json& params, int modelo);
    // The last Assinar or Transmitir was refused because another request holds the draft's mark (in progress or
    // awaiting confirmation): a race lost, not a fault of the draft.
    bool MarcadoPorOutra() const { return FMarcadoPorOutra; }

    // Records a verdict of the authority on the draft and on its index row, together; failures reach the caller.
    void AtualizarStatus(
        int docId,
        int empId,
        std::string_view chave,
        std::string_view protocolo,
        std::string_view situacao,
        std::string_view msgStatus,
        std::string_view digVal,
        int cstat,
        int tpAmb
    );
    // AtualizarStatus inside the caller's transaction; false when a closed document was left alone.
    bool AtualizarStatusNa(
        TTransaction& tx,
        int docId,
        std::string_view chave,
        std::string_view protocolo,
        std::string_view situacao,
        std::string_view msgStatus,
        int cstat,
        int tpAmb
    );
    // Stores a complete XML obtained from a consultation when its protocol record is the verdict ("Autorizada" or
    // "Cancelada") the consultation gave; any other XML is neither stored nor used. `lido`: the text as the request
    // already read it (read here when null).
    void SalvarXmlCompletoObtido(
        int docId,
        int empId,
        int tpAmb,
        std::string_view xmlCompleto,
        std::string_view situacao,
        const TFiscalXml* lido = nullptr
    );
    // Records the verdict of an XML's one protocol record only when it is the given one; false otherwise.
    // `lido`: the text as the request already read it (read here when null).
    bool RegistrarVereditoDoXml(
        int docId,
        int empId,
        int tpAmb,
        std::string_view xml,
        std::string_view situacao,
        const TFiscalXml* lido = nullptr
    );
    // The signed-XML column, ensured once per database per process.
    void GarantirColunaXmlAssinado();
    // The voidings' table (with the claim a voiding out holds on its numbers), ensured once per database per process.
    void GarantirInutilizacao();
    // The refusal of signing or sending an NF-e whose number is voided or claimed by a voiding out at the service.
    std::optional<TServerResponse> RecusaNumeroInutilizado(int id, std::string_view acao);
    // Why an XML cannot be stored for the document ("" when it can): it must carry the document's key (the stored
    // one, else the one its signed XML names); a document with neither takes no key another document of the
    // company holds, nor another number or series.
    std::string RecusaXmlDeOutroDocumento(int docId, int empId, std::string_view xml, const TFiscalXml* lido = nullptr);
    // Why an XML is not the stored NF-e's content ("" when it is): issuer, recipient, number, series, the kind of
    // operation (tpNF), the totals vNF and vProd (in cents) and the count of items must be the document's own, each
    // stated (a value left out disagrees); dhEmi must fall in the month its key carries, and the file's lines must
    // add up to its vProd. `chaveConferida`: the key the issuer, series and number are read from (a signature just
    // made), else the one the NF-e holds, else its draft's own.
    std::string RecusaConteudoDiferente(
        int docId,
        int empId,
        std::string_view xml,
        std::string_view chaveConferida = {},
        const TFiscalXml* lido = nullptr
    );
    // Why an access key is not the NF-e's own ("" when it is): issuer state and CNPJ, the emission month (an NFC-e's
    // the emission time this server sent when signing, when given, else its stored signature's), model, emission
    // type, series, number and check digit; for an outside record also no other NF-e of the company holding it.
    std::string RecusaChave(
        int docId, int empId, std::string_view chave, bool registro = false, std::string_view emissaoEnviada = {}
    );

    // The index's status for a draft's situation.
    static std::string_view StatusFiscalDaSituacao(std::string_view situacao);
    // FISCAL_DEBUG_LOG is exactly "1"; read at every use.
    static bool DebugLigado();

private:
    std::string RecusaChaveAssinada(int docId, std::string_view chave, std::string_view emissao);
    std::optional<TServerResponse> AssinaturaExistente(int id);
    // Drops the resolver's cached answers for a document whose XML or state was just stored.
    void EsquecerCache(int docId, int empId);
    // The refusal for a cancelled document or one authorised with key and protocol; `acao` names the step.
    std::optional<TServerResponse> RecusaDocumentoFechado(int id, std::string_view acao);
    // Why the draft's sale keeps it from being signed or sent ("" when nothing does).
    std::string RecusaDaVenda(int id, std::string_view acao);
    // `cnf` receives the key's numeric code the INI text names.
    std::optional<TServerResponse> PrepararAssinatura(int id, int modelo, ordered_json& p, std::optional<int>& cnf);
    // Marks the draft for its signing (the state guard's mark); a refusal is the answer.
    std::optional<TServerResponse> TomarParaAssinar(TFiscalReserva& reserva, int id);
    // `emissao`: the emission time the INI sent for signing stated.
    void GuardarAssinado(
        TFiscalReserva& reserva, int id, TServerResponse& r, std::optional<int> cnf, std::string_view emissao
    );
    // Takes the draft for one transmission (the state guard's mark); a refusal is the answer.
    std::optional<TServerResponse> TomarParaTransmitir(TFiscalReserva& reserva, int id);
    std::optional<TServerResponse> PrepararTransmissao(int id, int modelo, ordered_json& p, int& tpAmb);
    // A verdict as AtualizarStatus records it.
    struct TStatus {
        std::string_view Chave, Protocolo, Situacao, MsgStatus, DigVal;
        int CStat = 0;
        int TpAmb = 0;
    };
    // The verdict's statements inside the result's transaction; false when a closed document was left alone.
    bool AtualizarStatusEm(TTransaction& tx, int docId, int empId, const TStatus& s);
    // What the transmission's answer says about the draft; stored with the mark cleared in one transaction.
    struct TVeredito;
    // The answer: the service's, or the wait for a query when the reply breaks its contract or cannot be stored.
    TServerResponse RegistrarVeredito(int id, int tpAmb, TServerResponse& r, TFiscalReserva& reserva);
    void RegistrarJaAutorizada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r);
    void RegistrarAutorizada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r);
    void RegistrarDenegada(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r);
    void RegistrarRejeicao(TTransaction& tx, int id, int tpAmb, TVeredito& v, TServerResponse& r);

    TCommandBase& FCommand;
    TFiscalServiceClient& FCliente;
    TGeradorIni FGerarIni;
    std::string FBancoDoCache;
    bool FMarcadoPorOutra = false;
};
