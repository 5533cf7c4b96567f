/*
 * Calls the TEF service's JSON API and turns every reply or transport failure into a
 * TTefProxyResult. Each operation builds a path, and a body for a POST, and goes through DoPost or
 * DoGet; both hand the reply to ParseResponse, which separates success, refusal, unknown outcome
 * and replies that break the contract. DoPost also tells a request that may have arrived from one
 * that never left, since repeating the first could charge twice. TefOutcomeUnknown reads the
 * finished result and says whether the fate of the charge is still open.
 */
#include "peers/uProxyTEF.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>

#include "core/uJsonErrorText.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uHttpGet.hpp"

namespace {
// 4194304 bytes (4 MiB), applied to POST replies; DoGet works under HttpGet's own bound.
constexpr size_t kMaxReplyBytes = 4u << 20;
constexpr std::string_view kTransactions = "/api/v1/tef/transactions";

// Blanks and control characters at the end of the address are dropped (every byte at or below the space).
std::string TrimRightControls(std::string_view text) {
    // The cast keeps bytes from 0x80 up from counting as negative and being trimmed. Leading
    // blanks stay.
    size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return std::string(text.substr(0, end));
}

std::string TextMember(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    // An absent member, a null and a value that is not text all give an empty string, so the
    // caller cannot tell them apart.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's charge id: a text, or an integer taken as its decimal text (a number with a fraction names none).
std::string TransactionIdMember(const ordered_json& object) {
    const auto it = object.find("transaction_id");
    if (it == object.end()) return {};
    // The unsigned test comes first because is_number_integer is true for unsigned values as well,
    // and one above the int64 maximum would be misread. 42 gives "42"; 4.5 gives an empty text.
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return it->is_string() ? it->get<std::string>() : std::string();
}

ordered_json TenantObject(
    const std::string& tenantId, const std::string& estabelecimentoId, const std::string& terminalId
) {
    return {{"tenant_id", tenantId}, {"estabelecimento_id", estabelecimentoId}, {"terminal_id", terminalId}};
}

std::string TransactionPath(const std::string& transactionId, std::string_view action = {}) {
    // The id is encoded, so it stays one segment: "a/b" with "/confirm" ends in
    // /transactions/a%2Fb/confirm.
    return fmt::format("{}/{}{}", kTransactions, TefPathSegment(transactionId), action);
}

// Top-level status words of a reply that is not an HTTP refusal.
bool IsTefEnvelopeStatus(std::string_view status) {
    // Compared exactly, letter case included, unlike the transaction status words.
    return status == "ok" || status == "error" || status == "unknown";
}

std::string TefFaultText(std::string_view detail) {
    return fmt::format("Resposta do VexaTEF fora do contrato: {}", detail);
}

// Why a reply's top-level status or data object is outside the envelope; empty when within.
std::string TefEnvelopeFault(const ordered_json& reply) {
    // The checks run from the outside in and the first fault found is the one reported.
    const auto status = reply.find("status");
    if (status == reply.end() || status->is_null()) return TefFaultText("sem status");
    if (!status->is_string()) return TefFaultText("status não é texto");
    if (!IsTefEnvelopeStatus(status->get_ref<const std::string&>()))
        return TefFaultText(fmt::format("status '{}'", status->get_ref<const std::string&>()));
    const auto data = reply.find("data");
    // A reply without data is within the envelope; only data that is present gets checked further.
    if (data == reply.end() || data->is_null()) return {};
    if (!data->is_object()) return TefFaultText("data não é um objeto");
    if (const auto id = data->find("transaction_id"); id != data->end() && !id->is_null()) {
        // A text id must hold no zero byte. An integer id is accepted as well, matching what
        // TransactionIdMember can read; a fraction, a boolean or an object is a fault.
        const bool texto = id->is_string() && id->get_ref<const std::string&>().find('\0') == std::string::npos;
        if (!texto && !id->is_number_integer()) return TefFaultText("transaction_id não é texto nem inteiro");
    }
    if (const auto st = data->find("status"); st != data->end() && !st->is_null()) {
        if (!st->is_string()) return TefFaultText("status da transação não é texto");
        if (!IsTefTransactionStatus(st->get_ref<const std::string&>()))
            return TefFaultText(fmt::format("status da transação '{}' desconhecido", st->get_ref<const std::string&>())
            );
    }
    return {};
}
}  // namespace

bool IsTefTransactionStatus(std::string_view status) {
    static constexpr std::string_view kWords[] = {
        "created",
        "started",
        "waiting_card",
        "card_read",
        "processing",
        "authorized",
        "confirmed",
        "declined",
        "reversed",
        "cancelled",
        "timeout",
        "error",
        "unknown"};
    // Letter case does not matter here: "Authorized" is known, while an empty text is not.
    const std::string lower = ToLowerAscii(status);
    return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

bool TefOutcomeUnknown(const TTefProxyResult& r) {
    // A 5xx leaves open what the service did before it failed, whatever the body says.
    if (r.RequiresRecovery || r.HttpStatus >= 500) return true;
    // A contract fault counts only when an HTTP reply came back, that is with a status above 0.
    if (r.HttpStatus > 0 && !r.ContractFault.empty()) return true;
    // A failed reply that names a charge leaves its state open: a 400 carrying a transaction_id
    // gives true, the same 400 without one gives false. 423 is the busy-terminal refusal and is
    // exempt.
    return !r.Success && r.NamesTransaction && r.HttpStatus != 423;
}

std::string TefPathSegment(std::string_view transactionId) {
    std::string out;
    out.reserve(transactionId.size());
    for (const char ch : transactionId) {
        const auto c = static_cast<unsigned char>(ch);
        // The dot is encoded here, unlike in UrlEncode, so "v1.2" becomes "v1%2E2" and no id can
        // stand as a plain dot segment of the path.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string TefBaseURL(std::string_view vexaTefURL) {
    // Trimming comes first so that a setting made only of blanks also falls back to the default
    // address.
    std::string url = TrimRightControls(vexaTefURL);
    if (url.empty()) url = std::string(kVexaTefURLPadrao);
    return url;
}

TProxyTEF::TProxyTEF(std::string_view vexaTefURL, TTefTimeouts timeouts)
    : FVexaTefURL(TefBaseURL(vexaTefURL)), FTimeouts(timeouts) {}

TTefProxyResult TProxyTEF::ParseResponse(const std::string& body, long httpStatus) {
    TTefProxyResult r;
    r.HttpStatus = httpStatus;
    // A body nobody can read says nothing of what the service did with the request.
    if (body.empty()) {
        // Setting ContractFault as well as Message makes TefOutcomeUnknown answer true for, say,
        // an HTTP 200 without a body.
        r.Message = r.ContractFault = fmt::format("VexaTEF retornou body vazio (HTTP {})", httpStatus);
        return r;
    }
    ordered_json reply;
    try {
        reply = ParseJsonTextOrThrow(body);
    } catch (const std::exception& e) {
        r.Message = r.ContractFault = fmt::format("Erro ao parsear resposta do VexaTEF: {}", JsonErrorText(e));
        return r;
    }
    if (!reply.is_object()) {
        r.Message = r.ContractFault = "Resposta inválida do VexaTEF (não é JSON object)";
        return r;
    }
    const auto status = reply.find("status");
    // A missing status, or one that is not text, is read as "error", so it can never pass for
    // success.
    r.Status = status != reply.end() && status->is_string() ? status->get<std::string>() : "error";
    const std::string message = TextMember(reply, "message");
    r.Message = message.empty() ? TextMember(reply, "detail") : message;
    // An HTTP refusal may come in any JSON object (a framework's {"detail": ...}); every other reply keeps to the
    // envelope.
    if (r.Status == "unknown" || httpStatus < 400 || httpStatus >= 500) r.ContractFault = TefEnvelopeFault(reply);
    bool keepData = true;
    // Tested before the HTTP codes, so an "unknown" keeps its meaning and its data even when it
    // comes with a 4xx or 5xx.
    if (r.Status == "unknown") {
        const auto flag = reply.find("requires_recovery");
        // Only an explicit false switches recovery off. A missing flag, a null or the text "false"
        // all leave it on.
        r.RequiresRecovery = flag == reply.end() || !flag->is_boolean() || flag->get<bool>();
        r.TransactionStatus = "unknown";
        Logger().Warning("[TEF] Proxy: estado UNKNOWN recebido — requer recuperação");
    } else if (httpStatus == 423) {
        r.Message = "Terminal ocupado: " + r.Message;
        keepData = false;
    } else if (httpStatus >= 400) {
        r.Message = fmt::format("VexaTEF HTTP {}: {}", httpStatus, r.Message);
        keepData = false;
    } else if (r.Status != "ok") {
        r.Message = fmt::format("VexaTEF retornou status={}: {}", r.Status, r.Message);
        keepData = false;
    } else {
        // Success needs both status "ok" and an HTTP status below 400. It can stand beside a
        // ContractFault: a 200 "ok" whose data has an unrecognised transaction status sets both,
        // and TefOutcomeUnknown then answers true. Callers must therefore not decide on Success
        // alone.
        r.Success = true;
    }
    // A failed reply may still name a charge: the commands must not read it as "no charge".
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
        // Data is passed on for a success or an unknown outcome only; the id and status below are
        // taken from failed replies too.
        if (keepData) r.Data = *data;
        for (const char* key : {"transaction_id", "status"}) {
            const auto it = data->find(key);
            // Any value but null counts as naming a charge, even one that cannot be read: an id of
            // 4.5 sets this flag and leaves TransactionID empty.
            if (it != data->end() && !it->is_null()) r.NamesTransaction = true;
        }
        if (data->contains("transaction_id")) r.TransactionID = TransactionIdMember(*data);
        // A status inside data replaces the "unknown" set above, so an unknown reply can still
        // report, for example, "processing".
        if (data->contains("status")) r.TransactionStatus = TextMember(*data, "status");
    }
    return r;
}

TTefProxyResult TProxyTEF::DoPost(std::string_view path, const ordered_json& body, long timeoutMs) {
    TTefProxyResult r;
    const std::string url = FVexaTefURL + std::string(path);
    Logger().Info("[TEF] Proxy POST → " + url);
    try {
        // The replace handler turns invalid UTF-8 in a field into a replacement character; with
        // the default handler dump would throw and nothing would be sent.
        const THttpAnswer answer = HttpPost(
            url,
            {"Content-Type: application/json", "Accept: application/json"},
            body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
            FTimeouts.PostConnectMs,
            timeoutMs,
            kMaxReplyBytes
        );
        // Only the first 300 bytes of the body are logged, or 500 for an error.
        if (answer.Status < 400)
            Logger().Infof("[TEF] HTTP OK {} | url={} | body={}", answer.Status, url, answer.Body.substr(0, 300));
        else
            Logger().Errorf("[TEF] HTTP ERRO {} | url={} | body={}", answer.Status, url, answer.Body.substr(0, 500));
        r = ParseResponse(answer.Body, answer.Status);
    } catch (const THttpNoReply& e) {
        // The request went out and no answer came back: the service may hold the charge, so the outcome is
        // unknown (never a plain failure a new try would repeat).
        r = TTefProxyResult{};
        // This handler must come before the one for std::exception, which THttpNoReply derives
        // from. The recovery flag is what makes TefOutcomeUnknown true here, as no HTTP status was
        // received.
        r.Status = r.TransactionStatus = "unknown";
        r.RequiresRecovery = true;
        r.Message = fmt::format("VexaTEF não respondeu: {} (URL: {})", e.what(), url);
        Logger().Error(fmt::format("[TEF] HTTP SEM RESPOSTA | url={} | erro={}", url, e.what()));
    } catch (const std::exception& e) {
        // Failures before the request left end up here: a refused connection, an unresolved name
        // or a full peer gate. No recovery is asked for.
        r = TTefProxyResult{};
        r.Message = fmt::format("VexaTEF indisponível: {} (URL: {})", e.what(), url);
        Logger().Error(fmt::format("[TEF] HTTP FALHOU | url={} | erro={}", url, e.what()));
    }
    Logger().Infof(
        "[TEF] Proxy POST FIM | path={} | ok={} | txn={} | txn_status={}",
        path,
        r.Success ? "TRUE" : "FALSE",
        r.TransactionID,
        r.TransactionStatus
    );
    return r;
}

TTefProxyResult TProxyTEF::DoGet(std::string_view path, long timeoutMs) {
    const std::string url = FVexaTefURL + std::string(path);
    Logger().Info("[TEF] Proxy GET → " + url);
    // A query starts no charge, so a lost reply is handled like any other failure and THttpNoReply
    // is not told apart.
    try {
        const THttpAnswer answer = HttpGet(url, {"Accept: application/json"}, FTimeouts.GetConnectMs, timeoutMs);
        return ParseResponse(answer.Body, answer.Status);
    } catch (const std::exception& e) {
        TTefProxyResult r;
        r.Message = fmt::format("VexaTEF indisponível: {}", e.what());
        Logger().Error(fmt::format("[TEF] GET FALHOU | url={} | erro={}", url, e.what()));
        return r;
    }
}

TTefProxyResult TProxyTEF::IniciarTransacao(
    const std::string& idempotencyKey,
    const std::string& terminalId,
    const std::string& estabelecimentoId,
    const std::string& tenantId,
    const std::string& operation,
    const std::string& paymentType,
    TTefCurrency amount,
    int installments,
    const std::string& reference
) {
    // The key travels in the body, not in a header. The members are sent in the order written
    // here, which ordered_json keeps.
    const ordered_json body = {
        {"idempotency_key", idempotencyKey},
        {"operation", operation},
        {"amount", TefAmountJSON(amount)},
        {"reference", reference},
        {"payment", {{"type", paymentType}, {"installments", installments}}},
        {"tenant", TenantObject(tenantId, estabelecimentoId, terminalId)}};
    // The time-out bounds the wait for reply data; HttpPost adds the connect time-out to it for
    // the whole call.
    return DoPost(kTransactions, body, FTimeouts.LongMs);
}

TTefProxyResult TProxyTEF::ConsultarTransacao(const std::string& transactionId) {
    return DoGet(TransactionPath(transactionId), FTimeouts.QuickMs);
}

TTefProxyResult TProxyTEF::ConfirmarTransacao(
    const std::string& transactionId,
    const std::string& terminalId,
    const std::string& estabelecimentoId,
    const std::string& tenantId
) {
    // The tenant fields sit at the top level of this body, while IniciarTransacao and
    // Administrativo nest them under "tenant". pdc_config goes as an empty object, not as null.
    ordered_json body = TenantObject(tenantId, estabelecimentoId, terminalId);
    body["pdc_config"] = ordered_json::object();
    return DoPost(TransactionPath(transactionId, "/confirm"), body, FTimeouts.QuickMs);
}

TTefProxyResult TProxyTEF::DesfazerTransacao(
    const std::string& transactionId,
    const std::string& /*terminalId*/,
    const std::string& /*estabelecimentoId*/,
    const std::string& /*tenantId*/,
    const std::string& reason
) {
    // The id goes twice: encoded in the path and unchanged in the body.
    const ordered_json body = {{"transaction_id", transactionId}, {"reason", reason}};
    return DoPost(TransactionPath(transactionId, "/reverse"), body, FTimeouts.LongMs);
}

TTefProxyResult TProxyTEF::CancelarTransacao(
    const std::string& transactionId,
    const std::string& /*terminalId*/,
    const std::string& /*estabelecimentoId*/,
    const std::string& /*tenantId*/,
    const std::string& reason
) {
    const ordered_json body = {{"transaction_id", transactionId}, {"reason", reason}};
    // The body matches that of a reversal, but the action differs and the shorter-named QuickMs
    // applies. If no reply comes in that time, the result is unknown and asks for recovery, as
    // with every POST.
    return DoPost(TransactionPath(transactionId, "/cancel"), body, FTimeouts.QuickMs);
}

TTefProxyResult TProxyTEF::Administrativo(
    const std::string& operation,
    const std::string& terminalId,
    const std::string& estabelecimentoId,
    const std::string& tenantId
) {
    const ordered_json body = {
        {"operation", operation}, {"tenant", TenantObject(tenantId, estabelecimentoId, terminalId)}};
    return DoPost("/api/v1/tef/administrative", body, FTimeouts.QuickMs);
}

TTefProxyResult TProxyTEF::Health() {
    // The reply passes through ParseResponse like any other, so success needs a JSON object with
    // status "ok"; a 200 with an empty body counts as a failure.
    return DoGet("/health", FTimeouts.HealthMs);
}
