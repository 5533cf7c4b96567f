// In-process driver: the server's processor, session manager and pool against the real database, driven through
// the line session from as many threads as the server has workers, as fast as they go. No socket and no rate rule
// (each thread's clock moves a whole rate window per line), so this is the capacity of the request path itself.
//
//   vexa-inproc --login LINE [--request LINE] [--mode read|login|sizes|reports] [--threads 2] [--duration 10]
//               [--warmup 2] [--label TEXT] [--requests FILE]
//
// Database: PGHOST/PGPORT name the server; VEXA_ROLE_PASSWORD is the tenant roles' password (the server's
// [Database] DefaultRolePassword). VEXA_BENCH_LOG_DIR: folder of the pool's connection log (default: logs/ beside
// the program). In read mode each thread logs in once with LINE and then sends the request,
// {token} replaced by its token; in login mode each thread logs in over and over, each time as a new connection,
// and closes that session again. In sizes mode (one thread, no duration) it prints how long JSON of 4 MiB of each
// shape takes to read (inside a text value and as a request line), or to refuse where it passes the server's bounds,
// beside the JSON library's own map-keyed parse of the same text,
// and the statement-plan cache's size after one listing with each list length from 1 to 1000; what the audit record
// of a refused write of 300,000 members costs and what copying a CT-e correction of 200,000 members costs; then the
// memory of 8 listings at once whose answers would each be about 90 MB; and how long the fiscal XML reader takes over
// 4 MiB of hostile XML (start tags past its bound, nesting past its depth, many elements within its bounds, one text
// node). In reports mode (one thread, no duration) it sends each line of FILE ("label<TAB>request", {token} replaced)
// once to warm up and then three times, and prints the median and the slowest time with the answer's size.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BenchText.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uClientSession.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uJsonStorable.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uCommandDeclarations.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uRepositoryValidator.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uAsyncServerHandler.hpp"
#include "server/uCommandProcessor.hpp"

namespace {
using Clock = std::chrono::steady_clock;

struct TOptions {
    std::string Mode = "read";
    int Threads = 2;
    double Duration = 10;
    double Warmup = 2;
    std::string Login;
    std::string Request;
    std::string Label = "inproc";
    std::string Requests;
};

[[noreturn]] void Die(const std::string& what) {
    BenchDie("vexa-inproc", what);
}

TOptions ParseArgs(int argc, char** argv) {
    TOptions o;
    ReadOptions("vexa-inproc", argc, argv, [&](std::string_view a, auto& next) {
        if (a == "--mode")
            o.Mode = next();
        else if (a == "--threads")
            o.Threads = std::atoi(next().c_str());
        else if (a == "--duration")
            o.Duration = std::atof(next().c_str());
        else if (a == "--warmup")
            o.Warmup = std::atof(next().c_str());
        else if (a == "--login")
            o.Login = next();
        else if (a == "--request")
            o.Request = next();
        else if (a == "--label")
            o.Label = next();
        else if (a == "--requests")
            o.Requests = next();
        else
            return false;
        return true;
    });
    if (o.Mode != "read" && o.Mode != "login" && o.Mode != "sizes" && o.Mode != "reports")
        Die("--mode must be read, login, sizes or reports");
    if (o.Mode == "reports" && o.Requests.empty()) Die("--requests is required in reports mode");
    if (o.Login.empty()) Die("--login is required");
    if (o.Mode == "read" && o.Request.empty()) Die("--request is required in read mode");
    if (o.Threads < 1 || o.Threads > 64) Die("--threads must be 1..64");
    if (o.Duration <= 0 || o.Duration > 600 || o.Warmup < 0 || o.Warmup > 60) Die("times out of range");
    return o;
}

int64_t ProcessCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

struct TNullBuf : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// What the host builds at start-up, in its order, minus the TCP server.
struct TServerParts {
    std::unique_ptr<TClientSessionManager> Sessions;
    std::unique_ptr<TDatabaseManager> Pool;
    std::unique_ptr<TCommandProcessor> Processor;

    TServerParts() {
        TServerConfig& cfg = ServerConfig();
        const char* host = std::getenv("PGHOST");
        const char* port = std::getenv("PGPORT");
        const char* rolePassword = std::getenv("VEXA_ROLE_PASSWORD");
        cfg.LocalDBHost = host && *host ? host : "127.0.0.1";
        cfg.LocalDBPort = port && *port ? std::atoi(port) : 5432;
        cfg.DefaultRolePassword = rolePassword ? rolePassword : "";
        GValidator = std::make_unique<TRepositoryValidator>();
        RegisterAllDeclarations();
        GMetadata = std::make_unique<TMetadataCache>();
        GMetadata->SetOnLoaded(OnMetadataLoaded);
        LoadPipeline();
        Sessions = std::make_unique<TClientSessionManager>(1440, 60, 720);
        // The pool writes its connection log (two lines a statement), as in the server; VEXA_BENCH_LOG_DIR keeps
        // it out of the build folder.
        const char* logDir = std::getenv("VEXA_BENCH_LOG_DIR");
        if (!ConnDiag) ConnDiag = std::make_unique<TConnectionDiagnostics>(logDir ? logDir : "");
        Pool = std::make_unique<TDatabaseManager>(
            cfg.LocalDBHost, cfg.LocalDBPort, TPoolSettings{.MaxConnectionsPerClient = 10}
        );
        Processor = std::make_unique<TCommandProcessor>(*Sessions, *Pool);
    }
    // In the host's order; the connection log after the pool that writes to it, before the exit clean-up.
    ~TServerParts() {
        Processor.reset();
        Pool.reset();
        Sessions.reset();
        ConnDiag.reset();
        GMetadata.reset();
        GValidator.reset();
    }
    TServerParts(const TServerParts&) = delete;
    TServerParts& operator=(const TServerParts&) = delete;
};

// One thread's connection: a line session whose clock moves one rate window per line. Each thread is a client of
// its own address, as the TCP host would tell the login throttle.
class TDriverConnection {
public:
    TDriverConnection(TServerParts& parts, std::string address)
        : FLines(*parts.Sessions, *parts.Processor, address, [this] { return FTick += 1000; }),
          FAddress(std::move(address)) {}

    // Sends one line and returns its answer (empty when the session closed instead).
    std::string Call(std::string_view line) {
        const TLoginOrigem origin(FAddress, false);
        FIn.assign(line);
        FIn.push_back('\n');
        FOut.clear();
        if (FLines.OnRead(FIn, FOut) == TLineSession::TResult::Close) return {};
        if (!FOut.empty()) FOut.pop_back();
        return FOut;
    }

private:
    uint64_t FTick = 1'000'000;
    TLineSession FLines;
    std::string FAddress;
    std::string FIn, FOut;
};

struct TThreadResult {
    std::vector<int64_t> LatencyNs;
    uint64_t Errors = 0;
    std::string FirstError;
};

void NoteError(TThreadResult& r, std::string_view answer) {
    ++r.Errors;
    if (r.FirstError.empty()) r.FirstError = answer.empty() ? "(session closed)" : std::string(answer.substr(0, 300));
}

// Seconds per MiB of the fastest of three runs of `read` over `text`.
template <typename TRead>
double SecondsPerMiB(const std::string& text, TRead read) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        read(text);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best / (static_cast<double>(text.size()) / (1024.0 * 1024.0));
}

// About `bytes` of JSON of one shape.
std::string Shape(std::string_view shape, size_t bytes) {
    std::string text;
    if (shape == "object") {  // one object of small members
        text = "{";
        for (size_t i = 0; text.size() < bytes; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
        return text + "}";
    }
    if (shape == "numbers") {  // one array of small numbers
        text = "[";
        for (size_t i = 0; text.size() < bytes; ++i) text += (i ? "," : "") + std::to_string(i % 1000);
        return text + "]";
    }
    // rows: an array of small objects, 500 levels deep at the front
    text = std::string(500, '[') + std::string(500, ']');
    text = "[" + text;
    for (size_t i = 0; text.size() < bytes; ++i)
        text += R"(,{"id":)" + std::to_string(i) + R"(,"nome":"item","v":[1,2]})";
    return text + "]";
}

// Resident and peak resident memory of this process, KiB.
std::pair<long, long> OwnMemoryKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return {resident * (sysconf(_SC_PAGESIZE) / 1024), u.ru_maxrss};
}

// 30 field configurations of 3 MB in stage 1 of the demo template (each accepted alone), then 8 listings of that
// stage at once, each of which would answer about 90 MB: the refusals and the memory they cost. The fields go away
// again afterwards.
bool LargeAnswers(TServerParts& parts, const TOptions&, const std::string& token) {
    TDriverConnection conn(parts, "127.0.0.1");
    const std::string config(3'000'000, 'x');
    std::vector<int64_t> ids;
    for (int i = 0; i < 30; ++i) {
        const std::string answer = conn.Call(
            R"({"command":"os_checklist.salvar","token":")" + token + R"(","data":{"idetapa":1,"nome":"bench)" +
            std::to_string(i) + R"(","config":")" + config + R"("}})"
        );
        const ordered_json parsed = ParseJsonText(answer);
        if (!IsSuccess(answer) || parsed.is_discarded()) {
            std::printf("large-answers: skipped (stage 1 of the demo template not writable)\n");
            break;
        }
        ids.push_back(parsed["data"].value("id", int64_t{0}));
    }
    bool ok = true;
    if (ids.size() == 30) {
        constexpr int kAtOnce = 8;
        const auto [rssBefore, peakBefore] = OwnMemoryKiB();
        std::vector<std::string> answers(kAtOnce);
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (int i = 0; i < kAtOnce; ++i)
            threads.emplace_back([&, i] {
                TDriverConnection c(parts, "127.0.0.1");
                answers[static_cast<size_t>(i)] =
                    c.Call(R"({"command":"os_checklist.listar","token":")" + token + R"(","data":{"idetapa":1}})");
            });
        for (std::thread& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto [rssAfter, peakAfter] = OwnMemoryKiB();
        size_t refused = 0, longest = 0;
        for (const std::string& a : answers) {
            longest = std::max(longest, a.size());
            if (a.find("excede") != std::string::npos) ++refused;
        }
        ok = refused == kAtOnce;
        std::printf(
            "large-answers: stored=30x3MB at_once=%d refused=%zu longest_line=%zu seconds=%.2f rss_kib_before=%ld "
            "rss_kib_after=%ld peak_rss_kib_before=%ld peak_rss_kib_after=%ld\n",
            kAtOnce,
            refused,
            longest,
            seconds,
            rssBefore,
            rssAfter,
            peakBefore,
            peakAfter
        );
    }
    for (const int64_t id : ids)
        conn.Call(
            R"({"command":"os_checklist.excluir","token":")" + token + R"(","data":{"id":)" + std::to_string(id) + "}}"
        );
    std::fflush(stdout);
    return ok;
}

// A write refused at once (no user code) whose data holds 300,000 members: the audit trail records every refused
// write, within its bounds. Its time beside the same line sent as a read, which is not recorded: the difference is
// what the record of the refusal costs.
bool AuditOfAWideRefusal(TServerParts& parts, const std::string& token) {
    TDriverConnection conn(parts, "127.0.0.1");
    std::string members;
    for (int i = 0; i < 300000; ++i) members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
    const auto best = [&](std::string_view command) {
        const std::string line =
            R"({"command":")" + std::string(command) + R"(","token":")" + token + R"(","data":{)" + members + "}}";
        double fastest = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            conn.Call(line);
            fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return fastest;
    };
    const double recorded = best("usuario.atualizar");
    const double unrecorded = best("usuario.listar");
    std::printf(
        "audit-wide-refusal: members=300000 recorded_ms=%.1f read_ms=%.1f audit_ms=%.1f\n",
        recorded * 1e3,
        unrecorded * 1e3,
        (recorded - unrecorded) * 1e3
    );
    std::fflush(stdout);
    return true;
}

// A CT-e correction of 200,000 members, refused for its size once the server's own members are left out, beside the
// same line sent as a read that copies nothing: the difference is what copying the members costs.
bool CopyOfAWideCorrection(TServerParts& parts, const std::string& token) {
    TDriverConnection conn(parts, "127.0.0.1");
    std::string members;
    for (int i = 0; i < 200000; ++i) members += ",\"k" + std::to_string(i) + "\":1";
    const auto timed = [&](std::string_view command) {
        const std::string line = R"({"command":")" + std::string(command) + R"(","token":")" + token +
                                 R"(","data":{"id":1)" + members + "}}";
        const auto t0 = Clock::now();
        conn.Call(line);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const double copied = timed("cte.cce");
    const double read = timed("usuario.listar");
    std::printf(
        "copy-wide-correction: members=200000 cce_ms=%.1f read_ms=%.1f copy_ms=%.1f\n",
        copied * 1e3,
        read * 1e3,
        (copied - read) * 1e3
    );
    std::fflush(stdout);
    return true;
}

int RunSizes(TServerParts& parts, const TOptions& opt) {
    constexpr size_t kBytes = size_t{4} << 20;
    // A shape past the server's bounds (values or nesting) is refused by its readers: the time of the refusal is
    // the figure then. The library reads every shape, so a refusal is a bound, never text that is not JSON.
    for (const std::string_view shape : {"object", "numbers", "rows"}) {
        const std::string text = Shape(shape, kBytes);
        bool refused = false, checkRefused = false;
        const double ours =
            SecondsPerMiB(text, [&](const std::string& t) { refused = ParseJsonText(t).is_discarded(); });
        const double library = SecondsPerMiB(text, [](const std::string& t) { nlohmann::json::parse(t).clear(); });
        // What a JSON text value to be stored costs (a payload): checked, never built.
        const double checked = SecondsPerMiB(text, [&](const std::string& t) { checkRefused = !JsonTextStorable(t); });
        if (checkRefused != refused) Die("our check and our parse disagree on the " + std::string(shape) + " text");
        // The same text as a request line's "data", read and answered by the processor (a ping).
        const std::string line = R"({"command":"ping","data":)" + text + "}";
        bool lineRefused = false;
        const double road = SecondsPerMiB(line, [&](const std::string& l) {
            const std::string answer = parts.Processor->ProcessRequest(l);
            lineRefused = answer.find("pong") == std::string::npos;
            if (lineRefused && answer.find("\"error\"") == std::string::npos) Die("the ping line was not answered");
        });
        if (lineRefused != refused)
            Die("the request line and our parse disagree on the " + std::string(shape) + " text");
        std::printf(
            "parse-%.*s: bytes=%zu refused=%s ms_per_mib=%.2f library_map_ms_per_mib=%.2f "
            "stored_text_check_ms_per_mib=%.2f\n",
            static_cast<int>(shape.size()),
            shape.data(),
            text.size(),
            refused ? "yes" : "no",
            ours * 1e3,
            library * 1e3,
            checked * 1e3
        );
        std::printf(
            "line-%.*s: bytes=%zu refused=%s ms_per_mib=%.2f\n",
            static_cast<int>(shape.size()),
            shape.data(),
            line.size(),
            lineRefused ? "yes" : "no",
            road * 1e3
        );
    }
    // Hostile XML of 4 MiB through the fiscal reader: refused at a bound, or read whole within them.
    for (const std::string_view shape : {"elements", "nested", "bounded", "text"}) {
        std::string xml = "<r>";
        const std::string_view parte = shape == "elements" ? "<x/>" : shape == "nested" ? "<a>" : "<x>1</x>";
        if (shape == "text") {
            xml += std::string(kBytes, 'x');
        } else {
            // "bounded": just under the element bound, the most a text within the bounds builds.
            const size_t vezes = shape == "bounded" ? kFiscalXmlMaxElementos - 2 : kBytes / parte.size();
            xml.reserve(parte.size() * vezes + 8);
            for (size_t i = 0; i < vezes; ++i) xml += parte;
        }
        if (shape != "nested") xml += "</r>";
        const double leitura = SecondsPerMiB(xml, [](const std::string& t) {
            if (FiscalLerXml(t).Elementos.size() > kFiscalXmlMaxElementos) Die("the reader passed its bound");
        });
        std::printf(
            "xml-%.*s: bytes=%zu ms_per_mib=%.2f refused=%s\n",
            static_cast<int>(shape.size()),
            shape.data(),
            xml.size(),
            leitura * 1e3,
            FiscalLerXml(xml).ForaDosLimites ? "yes" : "no"
        );
    }

    // The plan cache after one listing per list length.
    TDriverConnection conn(parts, "127.0.0.1");
    const auto token = TokenOf(conn.Call(opt.Login));
    if (!token) Die("login failed");
    const size_t before = TCommandBase::StatementPlanCount();
    const uint64_t builtBefore = TCommandBase::StatementPlansBuilt();
    std::string list;
    uint64_t errors = 0;
    for (int n = 1; n <= 1000; ++n) {
        list += (n > 1 ? ",\"" : "\"") + std::string(n % 2 ? "A" : "P") + "\"";
        const std::string answer = conn.Call(
            R"({"command":"financeiro.contas_receber","token":")" + *token + R"(","data":{"status_list":[)" + list +
            "]}}"
        );
        if (!IsSuccess(answer)) ++errors;
    }
    std::printf(
        "plan-cache: lengths=1000 plans_before=%zu plans_after=%zu plans_built=%llu errors=%llu\n",
        before,
        TCommandBase::StatementPlanCount(),
        static_cast<unsigned long long>(TCommandBase::StatementPlansBuilt() - builtBefore),
        static_cast<unsigned long long>(errors)
    );
    std::fflush(stdout);
    return errors == 0 && AuditOfAWideRefusal(parts, *token) && CopyOfAWideCorrection(parts, *token) &&
                   LargeAnswers(parts, opt, *token)
               ? 0
               : 1;
}
// Each request of the file, one at a time: the time of a whole answer of a report over the data in place.
int RunReports(TServerParts& parts, const TOptions& opt) {
    std::ifstream in(opt.Requests);
    if (!in) Die("cannot read " + opt.Requests);
    TDriverConnection conn(parts, "127.0.0.1");
    const std::optional<std::string> token = TokenOf(conn.Call(opt.Login));
    if (!token) Die("login failed");
    int errors = 0;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string request = Replace(line.substr(tab + 1), "{token}", *token);
        std::string answer = conn.Call(request);
        std::vector<int64_t> ns;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            answer = conn.Call(request);
            ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        }
        std::sort(ns.begin(), ns.end());
        const bool ok = IsSuccess(answer);
        if (!ok) ++errors;
        std::printf(
            "report-%s: median_ms=%.1f max_ms=%.1f bytes=%zu ok=%s\n",
            line.substr(0, tab).c_str(),
            static_cast<double>(ns[1]) / 1e6,
            static_cast<double>(ns[2]) / 1e6,
            answer.size(),
            ok ? "yes" : "no"
        );
        if (!ok) std::printf("report-%s: answer: %s\n", line.substr(0, tab).c_str(), answer.substr(0, 300).c_str());
        std::fflush(stdout);
    }
    return errors == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    const TOptions opt = ParseArgs(argc, argv);
    TNullBuf sink;
    std::streambuf* console = std::cout.rdbuf(&sink);  // the start-up banners are not figures
    Logger().SetLogToConsole(false);
    TServerParts parts;
    std::cout.rdbuf(console);
    if (opt.Mode == "sizes") return RunSizes(parts, opt);
    if (opt.Mode == "reports") return RunReports(parts, opt);

    std::atomic<bool> ready{true};
    std::vector<TThreadResult> results(static_cast<size_t>(opt.Threads));
    // In read mode the warm-up starts once every thread has logged in: logins hash passwords, and on a busy
    // machine they could otherwise eat into the measured time.
    Clock::time_point recordFrom, stopAt;
    auto setTimes = [&]() noexcept {
        const auto start = Clock::now();
        recordFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.Warmup));
        stopAt = recordFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.Duration));
    };
    setTimes();
    std::barrier loggedIn(opt.Threads, setTimes);

    // Process CPU time (all threads: ours and libpq's) over the measured window, taken by the first thread
    // to enter it and the first to leave it.
    std::atomic<int> cpuMark{0};
    int64_t cpuStartUs = 0, cpuEndUs = 0;
    auto address = [&](const TThreadResult& r) { return "127.0.1." + std::to_string(2 + (&r - results.data())); };
    auto readLoop = [&](TThreadResult& r) {
        TDriverConnection conn(parts, address(r));
        const std::string login = conn.Call(opt.Login);
        const auto token = TokenOf(login);
        if (!token || !IsSuccess(login)) {
            NoteError(r, "login: " + login);
            ready = false;
            loggedIn.arrive_and_drop();
            return;
        }
        loggedIn.arrive_and_wait();
        const std::string request = Replace(opt.Request, "{token}", *token);
        for (auto now = Clock::now(); now < stopAt && ready; now = Clock::now()) {
            const std::string answer = conn.Call(request);
            const auto done = Clock::now();
            if (now < recordFrom) continue;
            if (cpuMark.load(std::memory_order_relaxed) == 0 && cpuMark.exchange(1) == 0) cpuStartUs = ProcessCpuUs();
            r.LatencyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(done - now).count());
            if (!IsSuccess(answer)) NoteError(r, answer);
        }
        if (cpuMark.exchange(2) == 1) cpuEndUs = ProcessCpuUs();
    };
    auto loginLoop = [&](TThreadResult& r) {
        for (auto now = Clock::now(); now < stopAt; now = Clock::now()) {
            TDriverConnection conn(parts, address(r));  // each login arrives on a new connection
            const std::string answer = conn.Call(opt.Login);
            const auto done = Clock::now();
            const auto token = TokenOf(answer);
            if (token) parts.Sessions->RemoveSession(*token);  // as closing that connection does
            if (now < recordFrom) continue;
            r.LatencyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(done - now).count());
            if (!token || !IsSuccess(answer)) NoteError(r, answer);
        }
    };

    std::vector<std::thread> threads;
    for (TThreadResult& r : results)
        threads.emplace_back([&, rp = &r] { opt.Mode == "read" ? readLoop(*rp) : loginLoop(*rp); });
    for (std::thread& t : threads) t.join();

    std::vector<int64_t> all;
    uint64_t errors = 0;
    std::string firstError;
    for (const TThreadResult& r : results) {
        all.insert(all.end(), r.LatencyNs.begin(), r.LatencyNs.end());
        errors += r.Errors;
        if (firstError.empty()) firstError = r.FirstError;
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "%s: threads=%d duration=%.0fs requests=%zu errors=%llu rps=%.1f p50_ms=%.3f p90_ms=%.3f "
        "p99_ms=%.3f max_ms=%.3f",
        opt.Label.c_str(),
        opt.Threads,
        opt.Duration,
        all.size(),
        static_cast<unsigned long long>(errors),
        static_cast<double>(all.size()) / opt.Duration,
        Percentile(all, 0.50),
        Percentile(all, 0.90),
        Percentile(all, 0.99),
        all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6
    );
    if (cpuEndUs > cpuStartUs && !all.empty())
        std::printf(
            " cpu_us_per_req=%.1f", static_cast<double>(cpuEndUs - cpuStartUs) / static_cast<double>(all.size())
        );
    std::printf("\n");
    if (!firstError.empty()) std::printf("%s: first error answer: %s\n", opt.Label.c_str(), firstError.c_str());
    std::fflush(stdout);
    return errors == 0 && ready ? 0 : 1;
}
