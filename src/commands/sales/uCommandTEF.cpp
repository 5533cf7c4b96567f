#include "commands/sales/uCommandTEF.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "commands/uTipoJson.hpp"
#include "core/uClientSession.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uJsonStorable.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "peers/uHttpGet.hpp"

namespace {
constexpr std::string_view kPendente = "TEF_TRANSACTION_PENDING";

bool IsPendingStatus(std::string_view status) {
    return status == "created" || status == "started" || status == "authorized" || status == "unknown";
}

// States a finishing call settled: no later query reply moves a row out of them.
bool IsSettledStatus(std::string_view status) {
    return status == "confirmed" || status == "reversed" || status == "cancelled";
}

TUpdateTimestampKind TimestampOfStatus(std::string_view status) {
    if (status == "authorized") return utkAutorizacao;
    if (status == "confirmed") return utkConfirmacao;
    if (status == "reversed") return utkDesfazimento;
    if (status == "cancelled") return utkCancelamento;
    return utkNone;
}

// The company's TEF settings: key, kind and the table's default.
enum class TSettingKind { skText, skInt, skBool };
struct TSetting {
    const char* Key;
    TSettingKind Kind;
    const char* Text = "";
    int Int = 0;
    bool Bool = false;
};
constexpr TSetting kSettings[] = {
    {"provedor", TSettingKind::skText, "mock"},
    {"ambiente", TSettingKind::skText, "homologacao"},
    {"vexatef_url", TSettingKind::skText, "http://127.0.0.1:8002"},
    {"timeout_segundos", TSettingKind::skInt, "", 120},
    {"pdc", TSettingKind::skText, ""},
    {"cnpj", TSettingKind::skText, ""},
    {"auto_confirmar", TSettingKind::skBool, "", 0, false},
    {"terminal_id", TSettingKind::skText, "CX01"},
    {"terminal_descricao", TSettingKind::skText, "Caixa 01"},
    {"pinpad_porta", TSettingKind::skText, "auto"},
    {"pgweblib_path", TSettingKind::skText, ""},
};

// Each setting from `source` (a request or a row), the default where it is missing or of another type.
ordered_json ReadSettings(const ordered_json& source) {
    ordered_json out = ordered_json::object();
    for (const TSetting& s : kSettings) {
        switch (s.Kind) {
            case TSettingKind::skText:
                out[s.Key] = TCommandBase::ReadText(source, s.Key, s.Text);
                break;
            case TSettingKind::skInt:
                out[s.Key] = TCommandBase::ReadInt(source, s.Key, s.Int);
                break;
            case TSettingKind::skBool:
                out[s.Key] = TCommandBase::ReadBool(source, s.Key, s.Bool);
                break;
        }
    }
    return out;
}

// What an answer says of a service result: the service's message, or, when it gave none, the server's own words
// (a station never shows a blank answer).
std::string TefMensagemDoResultado(const TTefProxyResult& r) {
    if (!TrimCopy(r.Message).empty()) return r.Message;
    if (r.Success) return "Operação TEF concluída";
    return fmt::format("VexaTEF retornou status={} sem mensagem", r.Status.empty() ? "error" : r.Status);
}
}  // namespace

TCommandTEF::~TCommandTEF() = default;

TServerResponse TCommandTEF::MakeError(std::string message) {
    return Fail(std::move(message));
}

std::string TCommandTEF::GetVexaTefURL(const ordered_json& params) {
    if (params.is_object() && params.contains("vexatef_url")) return ReadText(params, "vexatef_url", kVexaTefURLPadrao);
    return std::string(kVexaTefURLPadrao);
}

TCommandTEF::TTenantContext TCommandTEF::ExtractTenantContext(const ordered_json& params) {
    TTenantContext t{
        ReadText(params, "tenant_id"), ReadText(params, "estabelecimento_id"), ReadText(params, "terminal_id")};
    if (t.TenantID.empty() || t.TerminalID.empty()) {
        const auto tenant = params.is_object() ? params.find("tenant") : params.end();
        if (params.is_object() && tenant != params.end() && tenant->is_object()) {
            if (t.TenantID.empty()) t.TenantID = ReadText(*tenant, "tenant_id");
            if (t.EstabelecimentoID.empty()) t.EstabelecimentoID = ReadText(*tenant, "estabelecimento_id");
            if (t.TerminalID.empty()) t.TerminalID = ReadText(*tenant, "terminal_id");
        }
    }
    return t;
}

TServerResponse TCommandTEF::ProxyResultToResponse(TTefProxyResult result) {
    if (result.RequiresRecovery)
        return TServerResponse(
            rsError,
            "Estado desconhecido — consulte tef.status antes de prosseguir",
            {{"requires_recovery", true}, {"transaction_id", result.TransactionID}, {"transaction_status", "unknown"}}
        );
    if (result.Success)
        return Ok(
            TefMensagemDoResultado(result), result.Data.is_object() ? std::move(result.Data) : ordered_json::object()
        );
    ordered_json data = ordered_json::object();
    if (!result.TransactionID.empty()) data["transaction_id"] = result.TransactionID;
    if (!result.TransactionStatus.empty()) data["transaction_status"] = result.TransactionStatus;
    return TServerResponse(rsError, TefMensagemDoResultado(result), std::move(data));
}

namespace {
constexpr TSql kSqlUrlSalva{"tef.url_salva", R"sql(
SELECT vexatef_url FROM financeiro.tef_config WHERE codemp = :codemp
)sql"};
}  // namespace

// A request may only point at the company's saved address (saved by a holder of the configuration right) or a
// host and port the server's settings allow, so a client cannot make the server call anywhere else.
bool TCommandTEF::IsAllowedVexaTefURL(const std::string& url) {
    const std::optional<THttpUrlParts> parts = ParseHttpUrl(url);
    if (!parts) return false;
    if (IsAllowedTefTarget(parts->Host, parts->Port)) return true;
    try {
        const std::optional<ordered_json> row = QueryOne(kSqlUrlSalva, {{"codemp", CurrentCompanyID()}});
        return row && TefBaseURL(ReadText(*row, "vexatef_url")) == url;
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[TEF] tef_config não existe ainda: ") + e.what());
        return false;
    }
}

std::optional<TServerResponse> TCommandTEF::OpenProxy(const ordered_json& params) {
    if (FProxy) return std::nullopt;
    const std::string requested = GetVexaTefURL(params);
    const std::string url = TefBaseURL(requested);
    if (url != kVexaTefURLPadrao && !IsAllowedVexaTefURL(url)) {
        Logger().Warningf("[TEF] Endereço do VexaTEF recusado | empresa={} | url={}", CurrentCompanyID(), requested);
        return MakeError("Endereço do VexaTEF não autorizado: " + requested);
    }
    FProxy = std::make_unique<TProxyTEF>(url);
    return std::nullopt;
}

namespace {
constexpr TSql kSqlFindByIdempotency{"tef.find_idempotency", R"sql(
SELECT cod, status, COALESCE(transaction_id, '') AS transaction_id, COALESCE(valor, 0) AS valor
  FROM financeiro.tef_transacao
 WHERE codemp = :codemp AND idempotency_key = :key
 ORDER BY cod
 LIMIT 1
)sql"};

constexpr TSql kSqlInsert{"tef.insert", R"sql(
INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, forma, valor, parcelas, status)
VALUES (:codemp, :key, :terminal, :operacao, :forma, CAST(:valor AS numeric), :parcelas, 'created')
RETURNING cod
)sql"};

constexpr TSql kSqlUpdateStatus{"tef.update_status", R"sql(
UPDATE financeiro.tef_transacao
   SET status = :status,
       requires_recovery = :recovery,
       transaction_id = NULLIF(CAST(:txn AS text), ''),
       nsu = NULL, autorizacao = NULL, bandeira = NULL, adquirente = NULL, erro_codigo = NULL, retorno_json = NULL,
       erro_mensagem = NULLIF(CAST(:mensagem AS text), ''),
       dtaautorizacao = CASE WHEN :kind = 1 THEN CURRENT_TIMESTAMP ELSE dtaautorizacao END,
       dtaconfirmacao = CASE WHEN :kind = 2 THEN CURRENT_TIMESTAMP ELSE dtaconfirmacao END,
       dtacancelamento = CASE WHEN :kind = 3 THEN CURRENT_TIMESTAMP ELSE dtacancelamento END,
       dtadesfazimento = CASE WHEN :kind = 4 THEN CURRENT_TIMESTAMP ELSE dtadesfazimento END
 WHERE cod = :cod AND codemp = :codemp
)sql"};

// When the full update cannot be stored, the row still says a charge may exist and keeps the service's id for
// recovery to ask about.
constexpr TSql kSqlMarkRecovery{"tef.mark_recovery", R"sql(
UPDATE financeiro.tef_transacao
   SET status = 'unknown', requires_recovery = TRUE, erro_mensagem = :mensagem, retorno_json = :retorno
 WHERE cod = :cod AND codemp = :codemp
)sql"};

constexpr std::size_t kStatusWidth = 30;         // financeiro.tef_transacao.status
constexpr std::size_t kTransactionIdWidth = 80;  // financeiro.tef_transacao.transaction_id, in characters

constexpr TSql kSqlIdDeOutraLinha{"tef.id_de_outra_linha", R"sql(
SELECT COALESCE(MAX(cod), 0) FROM financeiro.tef_transacao WHERE transaction_id = :txn AND cod <> :cod
)sql"};

std::string TefRetornoNaoGravado(int64_t cod) {
    return fmt::format("Retorno do VexaTEF não registrado (cod={}): a transação segue aguardando recuperação", cod);
}

std::size_t TefUtf8Chars(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

constexpr TSql kSqlStatusAtual{"tef.status_atual", R"sql(
SELECT status FROM financeiro.tef_transacao WHERE cod = :cod
)sql"};

constexpr TSql kSqlFindByTransaction{"tef.find_transaction", R"sql(
SELECT cod FROM financeiro.tef_transacao WHERE codemp = :codemp AND transaction_id = :txn ORDER BY cod LIMIT 1
)sql"};
}  // namespace

std::optional<TCommandTEF::TJournalRow> TCommandTEF::FindByIdempotency(const std::string& key) {
    try {
        const std::optional<ordered_json> row =
            QueryOne(kSqlFindByIdempotency, {{"codemp", CurrentCompanyID()}, {"key", key}});
        if (!row) return std::nullopt;
        return TJournalRow{
            ReadInt64(*row, "cod"),
            ReadText(*row, "status"),
            ReadText(*row, "transaction_id"),
            ReadDecimal(*row, "valor")};
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[TEF] FindByIdempotency falhou: ") + e.what());
        return std::nullopt;
    }
}

int64_t TCommandTEF::InsertTefTransacao(
    const std::string& key,
    const std::string& terminalId,
    const std::string& operacao,
    const std::string& forma,
    TTefCurrency valor,
    int parcelas
) {
    try {
        return ValueInt64(ExecuteScalar(
            kSqlInsert,
            {{"codemp", CurrentCompanyID()},
             {"key", key},
             {"terminal", terminalId},
             {"operacao", operacao},
             {"forma", forma},
             {"valor", TefCurrencyText(valor)},
             {"parcelas", parcelas}}
        ));
    } catch (const std::exception& e) {
        Logger().Error(std::string("[TEF] InsertTefTransacao falhou: ") + e.what());
        return 0;
    }
}

bool TCommandTEF::UpdateTefStatus(const TStatusUpdate& u) {
    if (u.Cod <= 0) return false;
    std::string status = u.Status;
    if (status.size() > kStatusWidth) {
        Logger().Warningf("[TEF] status cortado para {} caracteres | cod={} | status={}", kStatusWidth, u.Cod, status);
        status.resize(kStatusWidth);
    }
    try {
        ExecuteCommand(
            kSqlUpdateStatus,
            {{"status", status},
             {"recovery", u.RequiresRecovery},
             {"txn", u.TransactionID},
             {"mensagem", u.ErroMensagem},
             {"kind", static_cast<int>(u.Timestamp)},
             {"cod", static_cast<long long>(u.Cod)},
             {"codemp", CurrentCompanyID()}}
        );
        return true;
    } catch (const std::exception& e) {
        Logger().Errorf("[TEF] UpdateTefStatus cod={} falhou: {}", u.Cod, e.what());
        MarkForRecovery(u, e.what());
        return false;
    }
}

void TCommandTEF::MarkForRecovery(const TStatusUpdate& u, std::string_view falha) {
    // Only what a json column could hold is kept: recovery reads it back as JSON.
    std::string retorno = ordered_json{{"transaction_id", u.TransactionID}, {"status", u.Status}}.dump(
        -1, ' ', false, ordered_json::error_handler_t::replace
    );
    if (!JsonTextStorable(retorno))
        retorno = ordered_json{{"status", u.Status}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    try {
        ExecuteCommand(
            kSqlMarkRecovery,
            {{"mensagem", fmt::format("Retorno do VexaTEF não registrado: {}", falha)},
             {"retorno", retorno},
             {"cod", static_cast<long long>(u.Cod)},
             {"codemp", CurrentCompanyID()}}
        );
        Logger().Warningf("[TEF] cod={} marcado para recuperação | txn={}", u.Cod, u.TransactionID);
    } catch (const std::exception& e) {
        Logger().Errorf("[TEF] cod={} não pôde ser marcado para recuperação: {}", u.Cod, e.what());
    }
}

std::string TCommandTEF::UnstorableTransactionId(int64_t cod, const std::string& transactionId) {
    if (transactionId.empty()) return {};
    if (transactionId.find('\0') != std::string::npos) return "transaction_id com caractere nulo";
    if (const std::size_t n = TefUtf8Chars(transactionId); n > kTransactionIdWidth)
        return fmt::format("transaction_id com {} caracteres (máximo {})", n, kTransactionIdWidth);
    // Two rows never share a charge: the other row's client would finish this one's.
    try {
        if (ValueInt64(ExecuteScalar(kSqlIdDeOutraLinha, {{"txn", transactionId}, {"cod", static_cast<long long>(cod)}})
            ) > 0)
            return fmt::format("transaction_id {} já pertence a outra transação", transactionId);
    } catch (const std::exception& e) {
        Logger().Warningf("[TEF] Verificação de transaction_id falhou | cod={} | {}", cod, e.what());
    }
    return {};
}

int64_t TCommandTEF::FindByTransactionID(const std::string& transactionId) {
    try {
        return ValueInt64(ExecuteScalar(kSqlFindByTransaction, {{"codemp", CurrentCompanyID()}, {"txn", transactionId}})
        );
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[TEF] FindByTransactionID falhou: ") + e.what());
        return 0;
    }
}

// The service knows every company's charges by id alone: only a charge in this company's journal is queried,
// confirmed, reversed or cancelled from its sessions.
TServerResponse TCommandTEF::UnknownTransaction(const std::string& transactionId) {
    Logger().Warningf(
        "[TEF] Transação fora do registro da empresa | empresa={} | txn={}", CurrentCompanyID(), transactionId
    );
    return MakeError("Transação TEF não encontrada nesta empresa: " + transactionId);
}

namespace {
constexpr int64_t kTefParcelasMaximo = 99;  // no card plan reaches it: a larger count is a slip, never sent
constexpr std::string_view kTefParcelasInvalidas = "tef.iniciar: installments deve ser um número inteiro de 1 a 99";

// Instalments only as a whole JSON number: read as the default, a text, a fraction or a Boolean would charge the
// card in one instalment instead of the plan asked. The count, or the refusal's text in `recusa`.
int LerParcelasTef(const ordered_json& params, std::string& recusa) {
    int64_t n = 1;
    try {
        RequireJsonKind(params, "installments", TJsonKind::jkNumber);
        n = TCommandBase::ReadWholeNumber(params, "installments", INT64_MIN, INT64_MAX, 1);
    } catch (const std::invalid_argument&) {
        recusa = kTefParcelasInvalidas;
        return 0;
    }
    if (n < 1)
        recusa = "tef.iniciar: installments deve ser maior que zero";
    else if (n > kTefParcelasMaximo)
        recusa = kTefParcelasInvalidas;
    return recusa.empty() ? static_cast<int>(n) : 0;
}
}  // namespace

TServerResponse TCommandTEF::ProcessIniciar(const ordered_json& params) {
    // The router hands a missing "data" over as an empty object: it counts as absent.
    if (!params.is_object() || params.empty()) return MakeError("Parâmetros obrigatórios ausentes em tef.iniciar");
    const std::optional<TTefCurrency> amount =
        TefCurrencyFromDouble(ReadDecimal(params, "amount", 0, TNumericWidth{}));  // range checked below
    std::string recusaParcelas;
    TChargeStart c{
        ExtractTenantContext(params),
        ReadText(params, "idempotency_key"),
        ReadText(params, "reference"),
        ReadText(params, "operation", "sale"),
        ReadText(params, "payment_type", "credit"),
        amount.value_or(0),
        LerParcelasTef(params, recusaParcelas)};
    if (c.Key.empty()) return MakeError("tef.iniciar: idempotency_key obrigatório");
    if (c.Tenant.TerminalID.empty()) return MakeError("tef.iniciar: terminal_id obrigatório");
    if (!amount) return MakeError("tef.iniciar: amount fora do intervalo");
    if (c.Amount <= 0) return MakeError("tef.iniciar: amount deve ser maior que zero");
    // The journal keeps cents: a charge that rounds to no cent there would be sent and recorded as 0.00.
    if (c.Amount < kTefCurrencyScale / 200) return MakeError("tef.iniciar: amount abaixo de um centavo");
    c.Amount = TefCurrencyToCents(c.Amount);
    if (!recusaParcelas.empty()) return MakeError(std::move(recusaParcelas));
    if (auto refused = OpenProxy(params)) return *refused;
    if (const std::optional<TJournalRow> row = FindByIdempotency(c.Key)) return RepeatedKeyAnswer(c.Key, *row);
    return StartCharge(c);
}

TServerResponse TCommandTEF::RepeatedKeyAnswer(const std::string& key, const TJournalRow& row) {
    if (IsPendingStatus(row.Status)) {
        Logger().Warningf(
            "[TEF] BLOQUEIO idempotência: key={} cod={} status={} — transação pendente, não inicia nova cobrança",
            key,
            row.Cod,
            row.Status
        );
        TServerResponse r = MakeError(std::string(kPendente));
        r.Data = {
            {"code", kPendente},
            {"transaction_id", row.TransactionID},
            {"status", row.Status},
            {"valor", row.Valor},
            {"requires_recovery", row.Status == "unknown"}};
        return r;
    }
    Logger().Infof("[TEF] Idempotência (final): key={} cod={} status={}", key, row.Cod, row.Status);
    return Ok(
        "Transação já registrada (idempotência)",
        {{"transaction_id", row.TransactionID}, {"transaction_status", row.Status}, {"idempotent", true}}
    );
}

TServerResponse TCommandTEF::StartCharge(const TChargeStart& c) {
    // The row is committed before the service is called, so no charge ever starts without its journal entry.
    const int64_t cod =
        InsertTefTransacao(c.Key, c.Tenant.TerminalID, c.Operation, c.PaymentType, c.Amount, c.Installments);
    if (cod == 0)
        return MakeError("Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao.");
    Logger().Infof(
        "[TEF] Iniciando | terminal={} | valor={:.2f} | key={} | cod={}",
        c.Tenant.TerminalID,
        TefCurrencyToDouble(c.Amount),
        c.Key,
        cod
    );
    // The start holds the row's turn while it waits, so recovery never resends a start that is still under way.
    const std::unique_ptr<TRunnerLock> vez = TryRunnerLock(TAdvisoryKey{"tef.transacao", static_cast<int>(cod)});
    TTefProxyResult result = FProxy->IniciarTransacao(
        ServiceKey(c.Key),
        c.Tenant.TerminalID,
        c.Tenant.EstabelecimentoID,
        c.Tenant.TenantID,
        c.Operation,
        c.PaymentType,
        c.Amount,
        c.Installments,
        c.Reference
    );
    RecordStart(cod, result);
    return ProxyResultToResponse(std::move(result));
}

// The service keeps one charge per idempotency key, whoever sends it: the key it sees names this tenant and
// company, so two tenants' stations using the same key never share a charge.
std::string TCommandTEF::ServiceKey(const std::string& key) {
    const std::shared_ptr<const TClientInfo> sessao = CurrentSession();
    return fmt::format("{}/{}/{}", sessao ? sessao->DatabaseName : std::string(), CurrentCompanyID(), key);
}

bool TCommandTEF::RecordStart(int64_t cod, TTefProxyResult& result) {
    // An id the row cannot keep names no charge this row could finish: the start stays awaiting recovery.
    const std::string idRecusado = UnstorableTransactionId(cod, result.TransactionID);
    if (!idRecusado.empty()) {
        Logger().Warningf("[TEF] Início com transaction_id recusado | cod={} | {}", cod, idRecusado);
        result.Message = result.ContractFault = fmt::format("Resposta do VexaTEF fora do contrato: {}", idRecusado);
        result.Success = false;
        result.RequiresRecovery = true;
        result.TransactionID.clear();
        result.TransactionStatus.clear();
    }
    // A reply that may have charged (none, unreadable, empty, a wrong type, a word outside the vocabulary, a failure
    // naming a charge) is never stored as given: the row keeps only that a charge may exist, and why. So does a
    // success that names no charge: it could not be confirmed or reversed later.
    if (TefOutcomeUnknown(result)) {
        Logger().Warningf("[TEF] Início sem desfecho certo | cod={} | txn={}", cod, result.TransactionID);
        if (!result.ContractFault.empty()) result.Message = result.ContractFault;
        result.Success = false;
        result.RequiresRecovery = true;
    } else if (result.Success && result.TransactionID.empty()) {
        Logger().Warningf("[TEF] Início sem transaction_id utilizável | cod={}", cod);
        result.Success = false;
        result.RequiresRecovery = true;
    }
    // A plain refusal may name another charge (the one holding a busy terminal): none of it is this row's.
    if (!result.Success && !result.RequiresRecovery) {
        result.TransactionID.clear();
        result.TransactionStatus.clear();
    }
    TStatusUpdate u{cod, "error", result.TransactionID, result.Message, result.RequiresRecovery};
    if (result.RequiresRecovery) {
        u.Status = "unknown";
    } else if (result.Success) {
        u.Status = result.TransactionStatus.empty() ? "started" : ToLowerAscii(result.TransactionStatus);
        if (u.Status == "authorized") u.Timestamp = utkAutorizacao;
    }
    // A reply the journal cannot store whole leaves the row marked for recovery: never answered as a plain success.
    const bool gravado = UpdateTefStatus(u);
    if (!gravado) {
        result.Success = false;
        result.RequiresRecovery = true;
        result.Message = TefRetornoNaoGravado(cod);
    }
    return gravado && idRecusado.empty();
}

TServerResponse TCommandTEF::ProcessStatus(const ordered_json& params) {
    const std::string txn = ReadText(params, "transaction_id");
    if (txn.empty()) return MakeError("tef.status: transaction_id obrigatório");
    const int64_t cod = FindByTransactionID(txn);
    if (cod == 0) return UnknownTransaction(txn);
    if (auto refused = OpenProxy(params)) return *refused;
    // The query runs in the row's turn: a reply older than a finishing call must not land over its outcome.
    const std::unique_ptr<TRunnerLock> vez = TryRunnerLock(TAdvisoryKey{"tef.transacao", static_cast<int>(cod)});
    if (!vez) return MakeError("Transação TEF em processamento por outra requisição: " + txn);
    const std::string atual = ValueText(ExecuteScalar(kSqlStatusAtual, {{"cod", static_cast<long long>(cod)}}));
    TTefProxyResult result = FProxy->ConsultarTransacao(txn);
    if (auto outra = AnotherTransaction(txn, result)) return *outra;
    if (auto fora = SettleFromQuery(cod, txn, atual, result)) return *fora;
    return ProxyResultToResponse(std::move(result));
}

std::optional<TServerResponse> TCommandTEF::SettleFromQuery(
    int64_t cod, const std::string& txn, const std::string& atual, const TTefProxyResult& r
) {
    if (r.RequiresRecovery) {
        if (!IsSettledStatus(atual) && !UpdateTefStatus({cod, "unknown", txn, "", true}))
            return MakeError(TefRetornoNaoGravado(cod));
        return std::nullopt;
    }
    if (!r.Success) return std::nullopt;
    const std::string status = ToLowerAscii(r.TransactionStatus);
    if (!status.empty() && !IsTefTransactionStatus(status)) {
        Logger().Warningf("[TEF] Status fora do vocabulário | txn={} | status={}", txn, r.TransactionStatus);
        return MakeError(fmt::format(
            "Resposta do VexaTEF fora do contrato (status '{}' desconhecido para a transação {}): nada foi gravado",
            r.TransactionStatus,
            txn
        ));
    }
    if (!r.ContractFault.empty()) {
        Logger().Warningf("[TEF] Consulta fora do contrato | txn={} | {}", txn, r.ContractFault);
        return MakeError(fmt::format("{} (transação {}): nada foi gravado", r.ContractFault, txn));
    }
    // A reply without a status tells nothing about the charge: the journal keeps what it had.
    if (status.empty()) return std::nullopt;
    if (IsSettledStatus(atual) && status != atual) {
        Logger().Warningf(
            "[TEF] Consulta contradiz estado final | txn={} | banco={} | resposta={}", txn, atual, status
        );
        return MakeError(fmt::format(
            "Resposta do VexaTEF fora do contrato (status {} para a transação {}, já {}): nada foi gravado",
            status,
            txn,
            atual
        ));
    }
    if (status == atual && status != "unknown") return std::nullopt;
    if (!UpdateTefStatus({cod, status, txn, "", status == "unknown", TimestampOfStatus(status)}))
        return MakeError(TefRetornoNaoGravado(cod));
    return std::nullopt;
}

// A reply about another charge says nothing of this one: nothing is stored from it.
std::optional<TServerResponse> TCommandTEF::AnotherTransaction(const std::string& txn, const TTefProxyResult& r) {
    if (r.TransactionID.empty() || r.TransactionID == txn) return std::nullopt;
    Logger().Warningf("[TEF] Resposta sobre outra transação | pedida={} | resposta={}", txn, r.TransactionID);
    return MakeError(fmt::format(
        "Resposta do VexaTEF fora do contrato (fala da transação {}, não de {}): nada foi gravado", r.TransactionID, txn
    ));
}

TServerResponse TCommandTEF::FinishTransaction(const ordered_json& params, TFinishKind kind) {
    struct TRule {
        std::string_view Command, Reason, Done;
        TUpdateTimestampKind Timestamp;
    };
    static constexpr TRule kRules[] = {
        {"tef.confirmar", "", "confirmed", utkConfirmacao},
        {"tef.desfazer", "Estorno solicitado pelo operador", "reversed", utkDesfazimento},
        {"tef.cancelar", "Cancelado pelo operador", "cancelled", utkCancelamento},
    };
    const TRule& rule = kRules[static_cast<int>(kind)];
    const std::string txn = ReadText(params, "transaction_id");
    if (txn.empty()) return MakeError(fmt::format("{}: transaction_id obrigatório", rule.Command));
    const int64_t cod = FindByTransactionID(txn);
    if (cod == 0) return UnknownTransaction(txn);
    const TTenantContext t = ExtractTenantContext(params);
    if (auto refused = OpenProxy(params)) return *refused;
    // One finishing call per charge at a time, and none after the money went back: a second reversal, or a
    // confirmation after one, would reach the service for a charge that is closed.
    const std::unique_ptr<TRunnerLock> vez = TryRunnerLock(TAdvisoryKey{"tef.transacao", static_cast<int>(cod)});
    if (!vez) return MakeError("Transação TEF em processamento por outra requisição: " + txn);
    const std::string atual = ValueText(ExecuteScalar(kSqlStatusAtual, {{"cod", static_cast<long long>(cod)}}));
    if (atual == "reversed" || atual == "cancelled")
        return MakeError(
            fmt::format("Transação TEF {} já {}: nada foi enviado", txn, atual == "reversed" ? "desfeita" : "cancelada")
        );
    // While a call's outcome is unknown the money may already have moved: only a query decides what may follow.
    if (atual == "unknown")
        return MakeError(fmt::format(
            "Transação TEF {} em estado desconhecido — consulte tef.status antes de prosseguir: nada foi enviado", txn
        ));
    TTefProxyResult result;
    if (kind == TFinishKind::fkConfirmar) {
        Logger().Info("[TEF] Confirmando | txn=" + txn);
        result = FProxy->ConfirmarTransacao(txn, t.TerminalID, t.EstabelecimentoID, t.TenantID);
    } else {
        const std::string reason = ReadText(params, "reason", rule.Reason);
        if (kind == TFinishKind::fkDesfazer) {
            Logger().Warning("[TEF] Desfazendo | txn=" + txn + " | motivo=" + reason);
            result = FProxy->DesfazerTransacao(txn, t.TerminalID, t.EstabelecimentoID, t.TenantID, reason);
        } else {
            Logger().Info("[TEF] Cancelando | txn=" + txn);
            result = FProxy->CancelarTransacao(txn, t.TerminalID, t.EstabelecimentoID, t.TenantID, reason);
        }
    }
    // The outcome is stored only as the reply states it: the asked state for this very charge. Anything else that
    // may have moved the money waits for a query; a plain refusal keeps the charge's state and records why.
    TStatusUpdate u{cod, atual, txn, result.Message, false};
    bool incerto = TefOutcomeUnknown(result);
    if (result.Success) {
        const bool mesma = result.TransactionID.empty() || result.TransactionID == txn;
        if (mesma && ToLowerAscii(result.TransactionStatus) == rule.Done) {
            u.Status = std::string(rule.Done);
            u.ErroMensagem.clear();
            u.Timestamp = rule.Timestamp;
        } else {
            incerto = true;
            u.ErroMensagem = fmt::format(
                "Resposta do VexaTEF não confirma '{}' (transação {}, status {})",
                rule.Done,
                result.TransactionID.empty() ? txn : result.TransactionID,
                result.TransactionStatus.empty() ? "ausente" : result.TransactionStatus
            );
            result.Message = u.ErroMensagem;
        }
    }
    if (incerto) {
        u.Status = "unknown";
        u.Timestamp = utkNone;
        if (u.ErroMensagem.empty())
            u.ErroMensagem = result.ContractFault.empty() ? result.Message : result.ContractFault;
        u.RequiresRecovery = true;
        result.Success = false;
        result.RequiresRecovery = true;
        if (!result.TransactionID.empty()) result.TransactionID = txn;  // the answer speaks of the charge asked
    }
    // An outcome the row could not keep is answered as the row stands: awaiting a query.
    if (!UpdateTefStatus(u) && result.Success) {
        result.Success = false;
        result.RequiresRecovery = true;
    }
    return ProxyResultToResponse(std::move(result));
}

TServerResponse TCommandTEF::ProcessConfirmar(const ordered_json& params) {
    return FinishTransaction(params, TFinishKind::fkConfirmar);
}

TServerResponse TCommandTEF::ProcessDesfazer(const ordered_json& params) {
    return FinishTransaction(params, TFinishKind::fkDesfazer);
}

TServerResponse TCommandTEF::ProcessCancelar(const ordered_json& params) {
    return FinishTransaction(params, TFinishKind::fkCancelar);
}

TServerResponse TCommandTEF::ProcessAdministrativo(const ordered_json& params) {
    const std::string operation = ReadText(params, "operation");
    if (operation.empty()) return MakeError("tef.administrativo: operation obrigatório");
    const TTenantContext t = ExtractTenantContext(params);
    if (auto refused = OpenProxy(params)) return *refused;
    Logger().Info("[TEF] Administrativo | op=" + operation + " | terminal=" + t.TerminalID);
    return ProxyResultToResponse(FProxy->Administrativo(operation, t.TerminalID, t.EstabelecimentoID, t.TenantID));
}

TServerResponse TCommandTEF::ProcessHealth(const ordered_json& params) {
    if (auto refused = OpenProxy(params)) return *refused;
    return ProxyResultToResponse(FProxy->Health());
}

namespace {
constexpr TSql kSqlHistorico{"tef.historico", R"sql(
SELECT cod, terminal_id, operacao, COALESCE(forma, '') AS forma, COALESCE(valor, 0) AS valor, parcelas, status,
       COALESCE(transaction_id, '') AS transaction_id, COALESCE(nsu, '') AS nsu,
       COALESCE(autorizacao, '') AS autorizacao, COALESCE(bandeira, '') AS bandeira,
       COALESCE(adquirente, '') AS adquirente, requires_recovery,
       COALESCE(to_char(dtainicio, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtainicio,
       COALESCE(to_char(dtaautorizacao, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtaautorizacao,
       COALESCE(to_char(dtaconfirmacao, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtaconfirmacao,
       COALESCE(to_char(dtacancelamento, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtacancelamento,
       COALESCE(to_char(dtadesfazimento, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtadesfazimento,
       COALESCE(erro_mensagem, '') AS erro_mensagem, idempotency_key
  FROM financeiro.tef_transacao
 WHERE codemp = :codemp
   AND (CAST(:terminal AS text) = '' OR terminal_id = :terminal)
   AND (CAST(:status AS text) = '' OR status = :status)
 ORDER BY dtainicio DESC, cod DESC
 LIMIT :limite
)sql"};
constexpr int kHistoricoPadrao = 50;
constexpr int kHistoricoMaximo = 1000;  // a list size is always clamped
}  // namespace

TServerResponse TCommandTEF::ProcessHistorico(const ordered_json& params) {
    const int limit = ReadLimit(params, "limit", kHistoricoPadrao, kHistoricoMaximo);
    ordered_json rows = ExecuteQuery(
        kSqlHistorico,
        {{"codemp", CurrentCompanyID()},
         {"terminal", ReadText(params, "terminal_id")},
         {"status", ReadText(params, "status")},
         {"limite", limit}}
    );
    return Ok("Histórico TEF obtido", {{"transacoes", rows.is_array() ? std::move(rows) : ordered_json::array()}});
}

namespace {
constexpr TSql kSqlRecuperarLer{"tef.recuperar_ler", R"sql(
SELECT COALESCE(transaction_id, '') AS transaction_id,
       CASE WHEN transaction_id IS NULL AND requires_recovery THEN COALESCE(retorno_json, '') ELSE '' END AS retorno,
       status, idempotency_key, terminal_id, operacao, COALESCE(forma, '') AS forma, valor, parcelas,
       COALESCE(erro_mensagem, '') AS erro_mensagem
  FROM financeiro.tef_transacao
 WHERE cod = :cod AND codemp = :codemp
)sql"};

// A start whose row may stand for a charge the service holds under its key: it got no usable answer, its process
// stopped while it waited, or an earlier build stored an unreadable reply to it as a plain failure.
bool TefInicioSemDesfecho(std::string_view status, std::string_view erro) {
    if (status == "unknown" || status == "created") return true;
    return status == "error" && (erro.starts_with("VexaTEF retornou body vazio") ||
                                 erro.starts_with("Erro ao parsear resposta do VexaTEF") ||
                                 erro.starts_with("Resposta inválida do VexaTEF"));
}

// What a row without a charge id says of its start: it never reached the service (or the row tells nothing more),
// or the service answered it with a refusal that named no charge.
std::string SemTransacao(std::string_view status, std::string_view erro) {
    if (status == "error" && !erro.empty() && !erro.starts_with("VexaTEF indisponível"))
        return fmt::format("Transação recusada pelo VexaTEF, sem cobrança a recuperar — status: {}", status);
    return fmt::format("Transação não chegou ao VexaTEF — status: {}", status);
}
}  // namespace

// The row's charge id, else the one its unstored reply named when the row could keep it; empty when neither.
std::string TCommandTEF::RecoveryTransactionId(int64_t cod, const ordered_json& row) {
    if (std::string txn = ReadText(row, "transaction_id"); !txn.empty()) return txn;
    const ordered_json retorno = ParseJsonText(ReadText(row, "retorno"));
    if (!retorno.is_object()) return {};
    const auto it = retorno.find("transaction_id");
    if (it == retorno.end() || !it->is_string()) return {};
    const std::string txn = it->get<std::string>();
    if (const std::string falha = UnstorableTransactionId(cod, txn); !falha.empty()) {
        Logger().Warningf("[TEF] Id guardado para recuperação recusado | cod={} | {}", cod, falha);
        return {};
    }
    return txn;
}

TServerResponse TCommandTEF::ProcessRecuperar(const ordered_json& params) {
    const int64_t cod = ReadInt64(params, "cod");
    if (cod <= 0) return MakeError("tef.recuperar: cod obrigatório");
    const std::optional<ordered_json> row =
        QueryOne(kSqlRecuperarLer, {{"cod", static_cast<long long>(cod)}, {"codemp", CurrentCompanyID()}});
    if (!row) return MakeError(fmt::format("tef.recuperar: transação não encontrada (cod={})", cod));
    const std::string txn = RecoveryTransactionId(cod, *row);
    const std::string statusBanco = ReadText(*row, "status");
    // Such a start is sent again with its key, and the service answers with the charge it keeps for it.
    if (txn.empty() && TefInicioSemDesfecho(statusBanco, ReadText(*row, "erro_mensagem"))) {
        if (auto refused = OpenProxy(params)) return *refused;
        return ResendStart(cod, *row, params);
    }
    if (txn.empty())
        return Ok(
            SemTransacao(statusBanco, ReadText(*row, "erro_mensagem")),
            {{"cod", cod},
             {"status_banco", statusBanco},
             {"status_vexatef", ""},
             {"sincronizado", false},
             {"pode_confirmar", false},
             {"pode_desfazer", false}}
        );
    if (auto refused = OpenProxy(params)) return *refused;
    const std::unique_ptr<TRunnerLock> vez = TryRunnerLock(TAdvisoryKey{"tef.transacao", static_cast<int>(cod)});
    if (!vez) return MakeError(fmt::format("Transação TEF em processamento por outra requisição: cod={}", cod));
    return RecoverFromService(
        cod, txn, ValueText(ExecuteScalar(kSqlStatusAtual, {{"cod", static_cast<long long>(cod)}}))
    );
}

TServerResponse TCommandTEF::ResendStart(int64_t cod, const ordered_json& row, const ordered_json& params) {
    const std::unique_ptr<TRunnerLock> vez = TryRunnerLock(TAdvisoryKey{"tef.transacao", static_cast<int>(cod)});
    if (!vez) return MakeError(fmt::format("Transação TEF em processamento por outra requisição: cod={}", cod));
    // Read again under the turn: the start it waited for may have stored its reply meanwhile.
    const std::optional<ordered_json> atual =
        QueryOne(kSqlRecuperarLer, {{"cod", static_cast<long long>(cod)}, {"codemp", CurrentCompanyID()}});
    if (!atual) return MakeError(fmt::format("tef.recuperar: transação não encontrada (cod={})", cod));
    const std::string statusBanco = ReadText(*atual, "status");
    if (const std::string txn = RecoveryTransactionId(cod, *atual); !txn.empty())
        return RecoverFromService(cod, txn, statusBanco);
    if (!TefInicioSemDesfecho(statusBanco, ReadText(*atual, "erro_mensagem")))
        return MakeError(fmt::format("tef.recuperar: a transação cod={} já tem o status {}", cod, statusBanco));
    const TTenantContext t = ExtractTenantContext(params);
    const std::optional<TTefCurrency> valor = TefCurrencyFromDouble(ReadDecimal(row, "valor"));
    Logger().Warningf("[TEF] Recuperando início sem id | cod={} | key={}", cod, ReadText(row, "idempotency_key"));
    TTefProxyResult result = FProxy->IniciarTransacao(
        ServiceKey(ReadText(row, "idempotency_key")),
        ReadText(row, "terminal_id"),
        t.EstabelecimentoID,
        t.TenantID,
        ReadText(row, "operacao"),
        ReadText(row, "forma"),
        valor.value_or(0),
        ReadInt(row, "parcelas", 1),
        ReadText(params, "reference")
    );
    // A plain refusal of the repeat tells nothing of the first start: the row keeps waiting.
    const bool sabe = result.Success || TefOutcomeUnknown(result);
    std::string statusVexaTef = "unknown";
    if (sabe) {
        // The answer speaks only of what the row now holds.
        if (!RecordStart(cod, result)) return MakeError(TefMensagemDoResultado(result));
        if (!result.RequiresRecovery) statusVexaTef = ToLowerAscii(result.TransactionStatus);
        if (statusVexaTef.empty()) statusVexaTef = "started";
    }
    const bool sincronizado = sabe && !result.RequiresRecovery;
    ordered_json d{
        {"cod", cod},
        {"transaction_id", result.TransactionID},
        {"status_banco", statusBanco},
        {"status_vexatef", sabe ? statusVexaTef : "not_found_in_vexatef"},
        {"sincronizado", sincronizado},
        {"pode_confirmar", sincronizado && statusVexaTef == "authorized"},
        {"pode_desfazer", sincronizado && statusVexaTef == "authorized"}};
    if (!sincronizado) d["mensagem"] = TefMensagemDoResultado(result);
    return Ok("Recuperação concluída", std::move(d));
}

TServerResponse TCommandTEF::RecoverFromService(int64_t cod, const std::string& txn, const std::string& statusBanco) {
    Logger().Infof("[TEF] Recuperando | cod={} | txn={} | banco={}", cod, txn, statusBanco);
    const TTefProxyResult result = FProxy->ConsultarTransacao(txn);
    if (auto outra = AnotherTransaction(txn, result)) return *outra;
    std::string statusVexaTef = "not_found_in_vexatef";
    bool sincronizado = false, podeConfirmar = false, podeDesfazer = false;
    if (result.RequiresRecovery) {
        // The service does not know the outcome either: the row waits, and nothing may follow yet.
        statusVexaTef = "unknown";
        if (auto fora = SettleFromQuery(cod, txn, statusBanco, result)) return *fora;
    } else if (result.Success && (!result.TransactionStatus.empty() || !result.ContractFault.empty())) {
        statusVexaTef = ToLowerAscii(result.TransactionStatus);
        if (auto fora = SettleFromQuery(cod, txn, statusBanco, result)) return *fora;
        podeConfirmar = podeDesfazer = statusVexaTef == "authorized";
        sincronizado = statusVexaTef != "unknown";
        if (statusBanco != statusVexaTef)
            Logger().Infof("[TEF] Recuperar: banco {} → {}", statusBanco, statusVexaTef);
        else
            Logger().Info("[TEF] Recuperar: banco já atualizado (" + statusVexaTef + ")");
    }
    ordered_json d{
        {"cod", cod},
        {"transaction_id", txn},
        {"status_banco", statusBanco},
        {"status_vexatef", statusVexaTef},
        {"sincronizado", sincronizado},
        {"pode_confirmar", podeConfirmar},
        {"pode_desfazer", podeDesfazer}};
    // An unreadable reply, or a failure on the service's side, does not say the charge is missing.
    if (!sincronizado && (TefOutcomeUnknown(result) || statusVexaTef == "unknown")) {
        d["status_vexatef"] = "unknown";
        d["mensagem"] = result.Message.empty() ? "VexaTEF não sabe o desfecho da transação" : result.Message;
    }
    return Ok("Recuperação concluída", std::move(d));
}

namespace {
constexpr TSql kSqlConfigObter{"tef.config_obter", R"sql(
SELECT provedor, ambiente, vexatef_url, timeout_segundos, pdc, cnpj, auto_confirmar, terminal_id,
       terminal_descricao, pinpad_porta, pgweblib_path
  FROM financeiro.tef_config
 WHERE codemp = :codemp
)sql"};

constexpr TSql kSqlConfigSalvar{"tef.config_salvar", R"sql(
INSERT INTO financeiro.tef_config (codemp, provedor, ambiente, vexatef_url, timeout_segundos, pdc, cnpj,
                                   auto_confirmar, terminal_id, terminal_descricao, pinpad_porta, pgweblib_path)
VALUES (:codemp, :provedor, :ambiente, :vexatef_url, :timeout_segundos, :pdc, :cnpj, :auto_confirmar, :terminal_id,
        :terminal_descricao, :pinpad_porta, :pgweblib_path)
ON CONFLICT (codemp) DO UPDATE
   SET provedor = EXCLUDED.provedor, ambiente = EXCLUDED.ambiente, vexatef_url = EXCLUDED.vexatef_url,
       timeout_segundos = EXCLUDED.timeout_segundos, pdc = EXCLUDED.pdc, cnpj = EXCLUDED.cnpj,
       auto_confirmar = EXCLUDED.auto_confirmar, terminal_id = EXCLUDED.terminal_id,
       terminal_descricao = EXCLUDED.terminal_descricao, pinpad_porta = EXCLUDED.pinpad_porta,
       pgweblib_path = EXCLUDED.pgweblib_path, atualizado_em = CURRENT_TIMESTAMP
)sql"};
}  // namespace

TServerResponse TCommandTEF::ProcessConfigObter(const ordered_json& /*params*/) {
    std::optional<ordered_json> row;
    try {
        row = QueryOne(kSqlConfigObter, {{"codemp", CurrentCompanyID()}});
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[TEF] tef_config não existe ainda: ") + e.what());
    }
    if (!row) return Ok("Configuração TEF padrão (não salva)", ReadSettings(ordered_json::object()));
    return Ok("Configuração TEF obtida", ReadSettings(*row));
}

TServerResponse TCommandTEF::ProcessConfigSalvar(const ordered_json& params) {
    if (!params.is_object() || params.empty()) return MakeError("tef.config.salvar: parâmetros ausentes");
    const ordered_json s = ReadSettings(params);
    TSqlParams args{{"codemp", CurrentCompanyID()}};
    for (const auto& [key, value] : s.items()) args.push_back({key, TSqlValue::FromJson(value)});
    ExecuteCommand(kSqlConfigSalvar, args);
    Logger().Infof(
        "[TEF] Config salva: codemp={} provedor={} terminal={}",
        CurrentCompanyID(),
        ReadText(s, "provedor"),
        ReadText(s, "terminal_id")
    );
    return Ok("Configuração TEF salva", {{"salvo", true}});
}

namespace {
constexpr TSql kSqlDiagnosticoConfig{"tef.diagnostico_config", R"sql(
SELECT provedor, terminal_id, pdc, pgweblib_path FROM financeiro.tef_config WHERE codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandTEF::ProcessDiagnostico(const ordered_json& params) {
    std::string provedor = "mock", terminal, pdc, pgweblib;
    bool salva = false;
    try {
        if (const std::optional<ordered_json> row = QueryOne(kSqlDiagnosticoConfig, {{"codemp", CurrentCompanyID()}})) {
            salva = true;
            provedor = ReadText(*row, "provedor");
            terminal = ReadText(*row, "terminal_id");
            pdc = ReadText(*row, "pdc");
            pgweblib = ReadText(*row, "pgweblib_path");
        }
    } catch (const std::exception&) {
        // settings are optional here: the diagnostic goes on with the defaults
    }
    if (auto refused = OpenProxy(params)) return *refused;
    const TTefProxyResult health = FProxy->Health();
    const bool online = health.Success;
    const bool withData = online && health.Data.is_object();
    const ordered_json& info = withData ? health.Data : ordered_json::object();
    ordered_json d = {
        {"vexatef_online", online},
        {"vexatef_version", withData ? ReadText(info, "version") : ""},
        {"config_salva", salva},
        {"terminal_id", terminal},
        {"provedor", provedor},
        {"backend", withData ? ToLowerAscii(ReadText(info, "backend", "mock")) : provedor},
        {"dll_carregada", ReadBool(info, "dll_carregada")},
        {"abi_version", ReadText(info, "abi_version")},
        {"acbr_inicializado", ReadBool(info, "acbr_inicializado")},
        {"pgweblib_encontrada", ReadBool(info, "pgweblib_encontrada")},
        {"pgweblib_version", ReadText(info, "pgweblib_version")},
        {"pinpad_detectado", ReadBool(info, "pinpad_detectado")},
        {"pinpad_info", ReadText(info, "pinpad_info")}};
    if (!withData) d["vexatef_error"] = online ? health.Message : TefMensagemDoResultado(health);
    d["pdc_configurado"] = !pdc.empty();
    d["pdc_valor"] = pdc;
    d["pgweblib_path_config"] = pgweblib;
    return Ok("Diagnóstico TEF obtido", std::move(d));
}

TServerResponse TCommandTEF::Execute(std::string_view command, const ordered_json& params) {
    Logger().Info(fmt::format("[TEF] Comando: {}", command));
    // Failures the handlers leave uncaught are answered as the router answers them.
    static constexpr std::string_view kRoteamento = "Erro ao rotear comando: ";
    static constexpr TAction<TCommandTEF> kActions[] = {
        {"tef.iniciar", &TCommandTEF::ProcessIniciar, kRoteamento, "tef.iniciar"},
        {"tef.status", &TCommandTEF::ProcessStatus, kRoteamento, "tef.status"},
        {"tef.confirmar", &TCommandTEF::ProcessConfirmar, kRoteamento, "tef.confirmar"},
        {"tef.desfazer", &TCommandTEF::ProcessDesfazer, kRoteamento, "tef.desfazer"},
        {"tef.cancelar", &TCommandTEF::ProcessCancelar, kRoteamento, "tef.cancelar"},
        {"tef.administrativo", &TCommandTEF::ProcessAdministrativo, kRoteamento, "tef.administrativo"},
        {"tef.health", &TCommandTEF::ProcessHealth, kRoteamento, "tef.health"},
        {"tef.historico", &TCommandTEF::ProcessHistorico, kRoteamento, "tef.historico"},
        {"tef.recuperar", &TCommandTEF::ProcessRecuperar, kRoteamento, "tef.recuperar"},
        {"tef.config.obter", &TCommandTEF::ProcessConfigObter, kRoteamento, "tef.config.obter"},
        {"tef.config.salvar",
         &TCommandTEF::ProcessConfigSalvar,
         "Falha ao salvar configuração: ",
         "tef.config.salvar",
         {},
         "[TEF] tef.config.salvar falhou: "},
        {"tef.diagnostico", &TCommandTEF::ProcessDiagnostico, kRoteamento, "tef.diagnostico"},
    };
    TServerResponse r = Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
