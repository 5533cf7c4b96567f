/*
 * Answers two commands: the XML resolver's counters alone, or a full diagnosis of the server, its
 * database, the fiscal service and the current company's certificate and CSC. The diagnosis runs
 * its checks one after another and stores each one's JSON object under its own key; since those
 * checks catch their exceptions, a failing part does not stop the others. Start time, session
 * count and fiscal address are fixed when the command object is built.
 */
#include "commands/identity/uCommandSistemaDiag.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "commands/fiscal/uFiscalXmlCache.hpp"
#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "peers/uHttpGet.hpp"

namespace {
constexpr std::string_view kVersao = "2.6.0";
constexpr std::string_view kFiscalPadrao = "http://127.0.0.1:8001";
constexpr long kFiscalConnectMs = 5000;
constexpr long kFiscalReadMs = 8000;

// The cast drops the unfinished minute: 119 seconds give 1.
int64_t MinutesSince(TSystemTime start, TSystemTime now) {
    return std::chrono::duration_cast<std::chrono::minutes>(now - start).count();
}

int64_t RoundHalfEven(double v) {
    return static_cast<int64_t>(std::nearbyint(v));  // the default rounding mode: to nearest, ties to even
}

// Takes the first address that is not blank: the session's own, then the environment variable,
// then the local default. An empty token or an unknown session simply moves on to the next source.
std::string FiscalURL(const TClientSessionManager& sessions, const std::string& token) {
    std::string url;
    if (!token.empty())
        if (const TClientInfoPtr info = sessions.GetClientInfo(token)) url = TrimCopy(info->VexaFiscalURL);
    if (url.empty())
        if (const char* env = std::getenv("VEXAFISCAL_URL")) url = TrimCopy(env);
    if (url.empty()) url = kFiscalPadrao;
    // back() needs a non-empty string, which the default above guarantees. One trailing slash
    // goes, so that appending "/health" does not double it.
    if (url.back() == '/') url.pop_back();
    return url;
}

const char* TrueFalse(const ordered_json& v) {
    return v.is_boolean() && v.get<bool>() ? "True" : "False";
}
}  // namespace

ordered_json ResolverStatsJson(
    const TResolverFigures& s, TSystemTime now, const std::optional<TXmlCacheFigures>& cache
) {
    // With no requests yet the divisor becomes 1, so the percentages come out as 0 instead of
    // dividing by zero.
    const double total = s.TotalRequests == 0 ? 1.0 : static_cast<double>(s.TotalRequests);
    // The four sources other than cache and database count as external. With 200 requests, 120
    // from the cache, 30 from the database and 25 external, pct_banco is 75 and pct_externo is
    // 12.5, rounded to 12. Cache hits enter pct_banco but not avg_ms_banco, which divides by
    // database hits only.
    const int64_t externos = s.HitsVexaFiscal + s.HitsDisco + s.HitsDistrib + s.HitsReconstruct;
    ordered_json r = {
        {"disponivel", true},
        {"uptime_min", MinutesSince(s.ServerStarted, now)},
        {"total_requests", s.TotalRequests},
        {"hits_cache", s.HitsCache},
        {"hits_banco", s.HitsBanco},
        {"hits_vexafiscal", s.HitsVexaFiscal},
        {"hits_disco", s.HitsDisco},
        {"hits_distribuicao", s.HitsDistrib},
        {"hits_reconstruido", s.HitsReconstruct},
        {"misses", s.Misses},
        {"pct_banco", RoundHalfEven(static_cast<double>(s.HitsCache + s.HitsBanco) * 100.0 / total)},
        {"pct_externo", RoundHalfEven(static_cast<double>(externos) * 100.0 / total)},
        {"avg_ms_banco",
         s.HitsBanco == 0 ? 0 : RoundHalfEven(static_cast<double>(s.MsTotalBanco) / static_cast<double>(s.HitsBanco))},
        {"avg_ms_externo",
         externos == 0 ? 0 : RoundHalfEven(static_cast<double>(s.MsTotalExterno) / static_cast<double>(externos))},
    };
    // Without a cache the two keys are left out, so a client can tell "no cache" from an empty
    // one.
    if (cache) {
        r["cache_entries"] = cache->Entries;
        r["cache_negativo"] = cache->Negative;
    }
    return r;
}

// The base class is built first and takes the token, which is why the address is looked up with
// CurrentToken(): the parameter has been moved from by then.
TCommandSistemaDiag::TCommandSistemaDiag(
    TClientSessionManager& sessions,
    TDatabaseManager& pool,
    std::string token,
    TSystemTime startTime,
    int activeSessions
)
    : TCommandBase(sessions, pool, std::move(token)),
      FStartTime(startTime),
      FVexaFiscalURL(FiscalURL(sessions, CurrentToken())),
      FActiveSessions(activeSessions) {}

namespace {
constexpr std::string_view kSqlPing = "SELECT 1 AS ping";
}  // namespace

ordered_json TCommandSistemaDiag::CheckPostgreSQL() {
    // Taken outside the try block so a failed query reports its elapsed time as well.
    const uint64_t start = TickMs();
    try {
        ExecuteQuery(kSqlPing);
        const auto ms = static_cast<int64_t>(TickMs() - start);
        Logger().Debugf("[SistemaDiag] PostgreSQL online | {}ms", ms);
        return {{"online", true}, {"ping_ms", ms}};
    } catch (const std::exception& e) {
        Logger().Errorf("[SistemaDiag] PostgreSQL offline: {}", e.what());
        return {{"online", false}, {"ping_ms", static_cast<int64_t>(TickMs() - start)}, {"erro", e.what()}};
    }
}

ordered_json TCommandSistemaDiag::CheckVexaFiscal() {
    ordered_json r = {{"url", FVexaFiscalURL}};
    const uint64_t start = TickMs();
    try {
        const THttpAnswer a =
            HttpGet(FVexaFiscalURL + "/health", {"Accept: application/json"}, kFiscalConnectMs, kFiscalReadMs);
        const auto ms = static_cast<int64_t>(TickMs() - start);
        // A status outside 200 to 299 counts as offline even though the service answered; the
        // latency is still reported.
        if (a.Status < 200 || a.Status > 299) {
            r.update({{"online", false}, {"latencia_ms", ms}, {"erro", fmt::format("HTTP {}", a.Status)}});
            return r;
        }
        // A 2xx answer is online whatever its body holds: without a JSON object the status stays
        // "ok" and the version empty.
        std::string status = "ok", versao;
        const ordered_json body = ParseJsonText(a.Body);  // a body that is not JSON is ignored
        if (body.is_object()) {
            status = ReadText(body, "status", "ok");
            versao = ReadText(body, "versao");
        }
        r.update({{"online", true}, {"latencia_ms", ms}, {"versao", versao}, {"api_status", status}});
    } catch (const std::exception& e) {
        r.update({{"online", false}, {"latencia_ms", static_cast<int64_t>(TickMs() - start)}, {"erro", e.what()}});
    }
    return r;
}

namespace {
constexpr std::string_view kSqlColunaValidade =
    "ALTER TABLE public.empresa ADD COLUMN IF NOT EXISTS dtavld_cert date NULL";

// Without a stored date valido_ate is empty and dias_restantes is -1, the same number as for a
// certificate that ended yesterday, so read the two together. One ending today gives 0.
constexpr std::string_view kSqlCertificado = R"sql(
SELECT (cert_base64 IS NOT NULL AND cert_base64 <> '') AS presente,
       COALESCE(to_char(dtavld_cert, 'YYYY-MM-DD'), '') AS valido_ate,
       COALESCE(dtavld_cert - CURRENT_DATE, -1) AS dias_restantes
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

ordered_json TCommandSistemaDiag::CheckCertificado() {
    try {
        // Must come before the query, which fails on a database whose table lacks this column.
        EnsureOnce("public.empresa.dtavld_cert", kSqlColunaValidade);
        const ordered_json rows = ExecuteQuery(kSqlCertificado, {{"cod", CurrentCompanyID()}});
        if (rows.empty()) return {{"presente", false}, {"erro", "Empresa não encontrada"}};
        const ordered_json& row = rows[0];
        // The name and the type are fixed values; only the other three fields come from the
        // company's row.
        return {
            {"presente", row.at("presente")},
            {"nome", ""},
            {"tipo", "A1"},
            {"valido_ate", row.at("valido_ate")},
            {"dias_restantes", row.at("dias_restantes")},
        };
    } catch (const std::exception& e) {
        return {{"presente", false}, {"erro", e.what()}};
    }
}

namespace {
// Only whether the code is set: the code itself never leaves the database.
constexpr std::string_view kSqlCsc = R"sql(
SELECT COALESCE(idcsc, '') AS idcsc, btrim(COALESCE(csc, '')) <> '' AS tem_csc
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

ordered_json TCommandSistemaDiag::CheckCSC() {
    try {
        const ordered_json rows = ExecuteQuery(kSqlCsc, {{"cod", CurrentCompanyID()}});
        if (rows.empty()) return {{"configurado", false}};
        const std::string id = TrimCopy(ReadText(rows[0], "idcsc"));
        // Both halves are needed: an id without a code, or a code with a blank id, counts as not
        // configured.
        return {{"configurado", !id.empty() && ReadBool(rows[0], "tem_csc")}, {"id_csc", id}};
    } catch (const std::exception& e) {
        return {{"configurado", false}, {"erro", e.what()}};
    }
}

ordered_json TCommandSistemaDiag::CheckResolverStats() {
    TResolverFigures f;
    // Used when there is no statistics object: the counters stay at zero and the uptime runs from
    // the start time given to the constructor.
    f.ServerStarted = FStartTime;
    if (GResolverStats) {
        const TResolverStatsData s = GResolverStats->Snapshot();
        // Filled by position, so the order must follow the declaration of TResolverFigures. The
        // ten counters share one type, and two swapped ones would compile unnoticed.
        f = TResolverFigures{
            s.TotalRequests,
            s.HitsCache,
            s.HitsBanco,
            s.HitsVexaFiscal,
            s.HitsDisco,
            s.HitsDistrib,
            s.HitsReconstruct,
            s.Misses,
            s.MsTotalBanco,
            s.MsTotalExterno,
            s.ServerStarted};
    }
    std::optional<TXmlCacheFigures> cache;
    if (GFiscalXmlCache) cache = TXmlCacheFigures{GFiscalXmlCache->Count(), GFiscalXmlCache->NegativeCount()};
    return ResolverStatsJson(f, SystemNow(), cache);
}

TServerResponse TCommandSistemaDiag::Execute(std::string_view command, const ordered_json&) {
    const std::string lower = ToLowerAscii(command);
    if (lower == "sistema.resolverstats") return Ok("Estatísticas do resolvedor", {{"resolver", CheckResolverStats()}});
    if (lower != "sistema.diagnostico")
        return Fail(std::string(kComandoNaoReconhecido) + std::string(command), rsInvalidCommand);
    Logger().Info("[SistemaDiag] Iniciando diagnóstico completo");
    const TSystemTime now = SystemNow();
    ordered_json data = {
        {"vexaserver",
         {{"online", true},
          {"uptime_min", MinutesSince(FStartTime, now)},
          {"sessions", FActiveSessions},
          {"versao", kVersao},
          {"server_time", FormatDateTime(now)}}},
    };
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // sections in the answer.
    data["postgresql"] = CheckPostgreSQL();
    data["vexafiscal"] = CheckVexaFiscal();
    data["certificado"] = CheckCertificado();
    data["csc"] = CheckCSC();
    // Must read the results before the return below moves them away.
    Logger().Infof(
        "[SistemaDiag] Concluído | db_online={} fiscal_online={}",
        TrueFalse(data["postgresql"]["online"]),
        TrueFalse(data["vexafiscal"]["online"])
    );
    return Ok("Diagnóstico concluído", std::move(data));
}
