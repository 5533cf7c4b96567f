#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/uCommandBase.hpp"
#include "peers/uProxyTEF.hpp"

// Which timestamp column a journal update stamps with the database's current time.
enum TUpdateTimestampKind { utkNone, utkAutorizacao, utkConfirmacao, utkCancelamento, utkDesfazimento };

// Module "tef": card payments through the card service, with a per-company journal that makes a payment start
// idempotent (a repeated start never charges twice), recovery after a failure, settings and a diagnostic.
class TCommandTEF : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    ~TCommandTEF() override;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    struct TTenantContext {
        std::string TenantID, EstabelecimentoID, TerminalID;
    };
    struct TJournalRow {
        int64_t Cod = 0;
        std::string Status, TransactionID;
        double Valor = 0;
    };
    // A journal status update; the service's NSU, authorisation, brand, acquirer, error code and raw reply
    // are not kept, so those columns are always written NULL.
    struct TStatusUpdate {
        int64_t Cod = 0;
        std::string Status, TransactionID, ErroMensagem;
        bool RequiresRecovery = false;
        TUpdateTimestampKind Timestamp = utkNone;
    };
    enum class TFinishKind { fkConfirmar, fkDesfazer, fkCancelar };
    // What a payment start asks the card service for.
    struct TChargeStart {
        TTenantContext Tenant;
        std::string Key, Reference, Operation, PaymentType;
        TTefCurrency Amount = 0;
        int Installments = 1;
    };

    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessStatus(const ordered_json& params);
    TServerResponse ProcessConfirmar(const ordered_json& params);
    TServerResponse ProcessDesfazer(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessAdministrativo(const ordered_json& params);
    TServerResponse ProcessHealth(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);
    TServerResponse ProcessRecuperar(const ordered_json& params);
    TServerResponse ProcessConfigObter(const ordered_json& params);
    TServerResponse ProcessConfigSalvar(const ordered_json& params);
    TServerResponse ProcessDiagnostico(const ordered_json& params);

    // The answer to a start whose key the journal already holds: pending (refused) or final (idempotent).
    static TServerResponse RepeatedKeyAnswer(const std::string& key, const TJournalRow& row);
    // Journal row first, then the card service, then the row's status from the reply.
    TServerResponse StartCharge(const TChargeStart& c);
    // The service's state of a journal row's transaction, written back to the row when they differ.
    TServerResponse RecoverFromService(int64_t cod, const std::string& txn, const std::string& statusBanco);
    // The service's id for a station's key, unique per tenant and company.
    std::string ServiceKey(const std::string& key);
    // The journal row's state from a start's reply; turns the reply into a recovery case when the row cannot say
    // whether a charge exists. False when the row could not take the reply's charge id (the result says why).
    bool RecordStart(int64_t cod, TTefProxyResult& result);
    // Why the journal row `cod` cannot keep this charge id (too long, a NUL, held by another row); empty when it can.
    std::string UnstorableTransactionId(int64_t cod, const std::string& transactionId);
    // The charge id recovery asks the service about for a journal row; empty when the start must be sent again.
    std::string RecoveryTransactionId(int64_t cod, const ordered_json& row);
    // Sends the start of a keyless row again under its own key, which the service keeps one charge for.
    TServerResponse ResendStart(int64_t cod, const ordered_json& row, const ordered_json& params);
    // An error answer when the reply names a transaction other than the one asked.
    static std::optional<TServerResponse> AnotherTransaction(const std::string& txn, const TTefProxyResult& r);
    // Stores what a query reply says of the row (caller holds the row's turn); an answer when it is out of contract.
    std::optional<TServerResponse> SettleFromQuery(
        int64_t cod, const std::string& txn, const std::string& atual, const TTefProxyResult& r
    );
    // Confirm, reverse or cancel, and the journal row of that transaction.
    TServerResponse FinishTransaction(const ordered_json& params, TFinishKind kind);

    static TServerResponse MakeError(std::string message);
    static std::string GetVexaTefURL(const ordered_json& params);
    static TTenantContext ExtractTenantContext(const ordered_json& params);
    static TServerResponse ProxyResultToResponse(TTefProxyResult result);
    // Creates FProxy for the request's address; an answer when that address is refused.
    std::optional<TServerResponse> OpenProxy(const ordered_json& params);
    bool IsAllowedVexaTefURL(const std::string& url);

    std::optional<TJournalRow> FindByIdempotency(const std::string& key);
    int64_t InsertTefTransacao(
        const std::string& key,
        const std::string& terminalId,
        const std::string& operacao,
        const std::string& forma,
        TTefCurrency valor,
        int parcelas
    );
    // Marks the row "unknown" with recovery needed, keeping the service's id in retorno_json.
    void MarkForRecovery(const TStatusUpdate& u, std::string_view falha);
    bool UpdateTefStatus(const TStatusUpdate& update);  // false when only the recovery mark could be stored
    // The journal row of a transaction id in the session's company; 0 when there is none or the read fails.
    TServerResponse UnknownTransaction(const std::string& transactionId);
    int64_t FindByTransactionID(const std::string& transactionId);

    std::unique_ptr<TProxyTEF> FProxy;
};
