#pragma once

#include <string>
#include <string_view>

#include "core/uservertypes.hpp"
#include "peers/uTefAmount.hpp"

// Read time-outs of the card service's operations: those that wait for the card holder (start, reverse), and
// the quick ones (query, confirm, cancel, administrative).
inline constexpr long TEF_TIMEOUT_MS = 120000;
inline constexpr long TEF_TIMEOUT_RAPIDO_MS = 15000;

// Connect and read time-outs of one client, in milliseconds; tests shorten them.
struct TTefTimeouts {
    long PostConnectMs = 10000;
    long GetConnectMs = 5000;
    long LongMs = TEF_TIMEOUT_MS;
    long QuickMs = TEF_TIMEOUT_RAPIDO_MS;
    long HealthMs = 5000;
};

// One reply of the card service as the commands read it.
struct TTefProxyResult {
    bool Success = false;
    std::string Status;
    std::string Message;
    std::string TransactionID;
    std::string TransactionStatus;
    bool RequiresRecovery = false;
    ordered_json Data;              // a copy of the reply's data object, or null
    long HttpStatus = 0;            // 0 when no reply came
    bool NamesTransaction = false;  // the reply's data carries a transaction id or status, of any type
    std::string ContractFault;      // why a reply that came is outside the service's envelope; empty when within
};

// The service's transaction states (any case): the only words a reply may give a charge.
bool IsTefTransactionStatus(std::string_view status);

// A reply to a call about a charge that settles nothing: the request went out and no readable answer within the
// envelope came back (none at all, "unknown", a failure on the service's side, an empty or unreadable body, a value
// of the wrong type, a word outside the vocabulary), or a failure still names a charge. The charge may exist or have
// moved, so it waits for a query; a refusal of a busy terminal or a plain refusal is certain.
bool TefOutcomeUnknown(const TTefProxyResult& r);

// Client of the card service: one HTTP request per call, a new HTTP client each time, never raises.
class TProxyTEF {
public:
    explicit TProxyTEF(std::string_view vexaTefURL, TTefTimeouts timeouts = {});

    const std::string& BaseURL() const { return FVexaTefURL; }

    TTefProxyResult IniciarTransacao(
        const std::string& idempotencyKey,
        const std::string& terminalId,
        const std::string& estabelecimentoId,
        const std::string& tenantId,
        const std::string& operation,
        const std::string& paymentType,
        TTefCurrency amount,
        int installments,
        const std::string& reference
    );
    TTefProxyResult ConsultarTransacao(const std::string& transactionId);
    TTefProxyResult ConfirmarTransacao(
        const std::string& transactionId,
        const std::string& terminalId,
        const std::string& estabelecimentoId,
        const std::string& tenantId
    );
    TTefProxyResult DesfazerTransacao(
        const std::string& transactionId,
        const std::string& terminalId,
        const std::string& estabelecimentoId,
        const std::string& tenantId,
        const std::string& reason
    );
    TTefProxyResult CancelarTransacao(
        const std::string& transactionId,
        const std::string& terminalId,
        const std::string& estabelecimentoId,
        const std::string& tenantId,
        const std::string& reason
    );
    TTefProxyResult Administrativo(
        const std::string& operation,
        const std::string& terminalId,
        const std::string& estabelecimentoId,
        const std::string& tenantId
    );
    TTefProxyResult Health();

    // What a reply body and its HTTP status mean.
    static TTefProxyResult ParseResponse(const std::string& body, long httpStatus);

private:
    TTefProxyResult DoPost(std::string_view path, const ordered_json& body, long timeoutMs);
    TTefProxyResult DoGet(std::string_view path, long timeoutMs);

    std::string FVexaTefURL;
    TTefTimeouts FTimeouts;
};

// The plain loopback address of the card service.
inline constexpr std::string_view kVexaTefURLPadrao = "http://localhost:8002";

// The base address a client uses for this text: blanks and control characters at the end dropped, the plain
// loopback address when nothing is left.
std::string TefBaseURL(std::string_view vexaTefURL);

// A transaction id as one percent-encoded path segment: "/", "?", "#", "%" and dots cannot leave it.
std::string TefPathSegment(std::string_view transactionId);
