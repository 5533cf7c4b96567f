/*
 * Checks the logger that writes one file per request with its SQL statements, parameters and
 * results. A request runs from BeginRequest through SetRequestContext, SetSQL, AddParam and
 * SetSuccess or SetError to Finalize, after which the tests look for the file. The fixture
 * supplies a temporary directory, a debug.ini and a clock moved by hand, so file names, times and
 * the re-reading of the configuration can be foretold. The last test shares one logger between
 * threads.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uDebugLogger.hpp"
#include "support/TestClock.hpp"

namespace fs = std::filesystem;

namespace {
// GoogleTest builds a new fixture object for each test, so no test sees another's files or clock.
class TDebugLog : public ::testing::Test {
protected:
    std::string CfgFile() const { return Dir.Path() + "/debug.ini"; }
    std::string LogDir() const { return Dir.Path() + "/logs/debug"; }
    // Replaced in one step, as an editor that saves through a temporary file does.
    void WriteCfg(const std::string& text) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename. A reader therefore meets the old text or the new one, not
        // half of it.
        std::ofstream(CfgFile() + ".tmp", std::ios::trunc) << text;
        fs::rename(CfgFile() + ".tmp", CfgFile());
    }

    // Every file the logger wrote, as "<day>/<name>".
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a missing log directory gives an empty walk instead of an
        // exception, which the tests that expect no file rely on. The order of the entries is
        // unspecified, so callers use the first name only when there is just one.
        for (const auto& e : fs::recursive_directory_iterator(LogDir(), ec)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), LogDir()).string());
        }
        return out;
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(LogDir() + "/" + rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // One request of the given company that runs one statement.
    static void OneStatement(TVexaDebugLogger& log, int company, const std::string& reqId = "REQ00001") {
        log.BeginRequest(reqId, "cli-1", "teste.sql", 1, company, "");
        log.SetRequestContext(1, company);
        log.SetSQL("SELECT 1");
        log.SetSuccess(1, 0);
        log.Finalize();
    }

    TTempDir Dir;
    TManualClock Clock;  // 2026-12-14 10:20:30
};

TEST_F(TDebugLog, WritesOneFileWithItsSectionsAndMasksSecrets) {
    WriteCfg("[Debug]\nEnabled=1\n");
    TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
    log.BeginRequest("ABCDEF0123456789", "cli-9", "usuario.alterar", 0, 0, "10.0.0.8");
    // The request began with user 0 and company 0; the header must show the 3 and 7 given here.
    log.SetRequestContext(3, 7);
    log.SetSQL("UPDATE usuario.\"user\" SET senha = :nova_senha WHERE login = :login");
    // The second argument is the value as received and the last one its converted form. The
    // converted form is printed only when it differs, as for "1,5" and "1.5". Masking goes by the
    // parameter's name whatever its letter case, so API_Key is hidden too.
    log.AddParam("nova_senha", "segredo", "string", "segredo");
    log.AddParam("API_Key", "k-123", "string", "k-123");
    log.AddParam("login", "maria", "string", "maria");
    log.AddParam("cod", "", "integer", "");
    log.AddParam("valor", "1,5", "float", "1.5");
    // The arguments are the row count and the milliseconds. The header adds up the times: 4 + 2 =
    // 6 ms, as the other two statements report none.
    log.SetSuccess(1, 4);
    log.SetSQL("SELECT * FROM integracao.documento_financeiro WHERE id = :id");
    // Expected as [oculto] although neither the name nor the value looks like a password, so
    // masking is not limited to such names.
    log.AddParam("id", "42", "integer", "42");
    log.SetSuccess(3, 2);
    log.SetSQL("DELETE FROM geral.clientes WHERE cod = :cod");
    // The error section takes the place of the result, and without AddParam there is no parameter
    // section, even though the SQL has a placeholder.
    log.SetError("violação de chave estrangeira", "");
    log.SetSQL("SELECT now()");  // still open when the request ends: written as it stands
    log.Finalize();

    ASSERT_EQ(Files(), std::vector<std::string>{"2026-12-14/10-20-30_ABCDEF01.log"});
    std::string expected;
    // The character takes several bytes in UTF-8, so the line is built by appending a string; the
    // std::string constructor that repeats a single char cannot do it.
    for (int i = 0; i < 59; ++i) expected += "═";
    const std::string sep = expected;
    expected +=
        "\n2026-12-14 10:20:30.000\nRequestId : ABCDEF0123456789\nMódulo    : cli-9\n"
        "Operação  : usuario.alterar\nUsuário   : 3\nEmpresa   : 7\nIP        : 10.0.0.8\n"
        "SQL calls : 4\nTempo SQL : 6 ms\n" +
        sep +
        "\n"
        "\n─── SQL #1 ───────────────────────────────────────────\n\n"
        "UPDATE usuario.\"user\" SET senha = :nova_senha WHERE login = :login\n"
        "\nPARÂMETROS\n──────────\n"
        "  nova_senha                     = [oculto]  [String]\n"
        "  API_Key                        = [oculto]  [String]\n"
        "  login                          = maria  [String]\n"
        "  cod                            = (vazio)  [Integer]\n"
        "  valor                          = 1,5  [Float → convertido: 1.5]\n"
        "\nRESULTADO:  1 registro  |  4 ms\n"
        "\n─── SQL #2 ───────────────────────────────────────────\n\n"
        "SELECT * FROM integracao.documento_financeiro WHERE id = :id\n"
        "\nPARÂMETROS\n──────────\n"
        "  id                             = [oculto]  [Integer]\n"
        "\nRESULTADO:  3 registros  |  2 ms\n"
        "\n─── SQL #3 ───────────────────────────────────────────\n\n"
        "DELETE FROM geral.clientes WHERE cod = :cod\n"
        "\nERRO\n────\n  violação de chave estrangeira\n"
        "\n─── SQL #4 ───────────────────────────────────────────\n\n"
        "SELECT now()\n"
        "\nRESULTADO:  (nenhum registro)  |  0 ms\n";
    EXPECT_EQ(Read(Files()[0]), expected);
}

TEST_F(TDebugLog, KeysNamedInPortugueseAreMasked) {
    WriteCfg("[Debug]\nEnabled=1\n");
    TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
    log.BeginRequest("0123456789ABCDEF", "cli-9", "empresa.vexaflow_ai_salvar", 3, 7, "");
    log.SetSQL("UPDATE public.empresa SET vexaflow_ai_key = :chave, pix_chave = :pix_chave WHERE cod = :cod");
    log.AddParam("chave", "sk-assistente", "string", "sk-assistente");
    log.AddParam("pix_chave", "chave-pix-123", "string", "chave-pix-123");
    log.AddParam("cod", "7", "integer", "7");
    log.SetSuccess(1, 1);
    log.Finalize();
    ASSERT_EQ(Files().size(), 1U);
    const std::string text = Read(Files()[0]);
    // The search covers the whole file, so the secret may show neither as received nor as
    // converted.
    EXPECT_EQ(text.find("sk-assistente"), std::string::npos) << text;
    EXPECT_EQ(text.find("chave-pix-123"), std::string::npos) << text;
    // An ordinary parameter must stay readable; without this check, a log that hid or dropped
    // every parameter would pass.
    EXPECT_NE(text.find("  cod                            = 7  [Integer]"), std::string::npos) << text;
}

TEST_F(TDebugLog, WhenNoFileIsWritten) {
    struct TCase {
        std::string_view Name;
        std::string Cfg;  // empty: no debug.ini
        int Company;
        bool RunsSql;
        bool Written;
    };
    // Enabled=2 switches logging on just as 1 does. In the last row "x" is read as 0, which lets
    // company 0 through.
    const TCase cases[] = {
        {"company listed", "[Debug]\nEnabled=1\nCompanies= 3, 7\n", 7, true, true},
        {"company filtered out", "[Debug]\nEnabled=1\nCompanies= 3, 7\n", 5, true, false},
        {"no SQL ran", "[Debug]\nEnabled=1\n", 7, false, false},
        {"switched off", "[Debug]\nEnabled=0\n", 7, true, false},
        {"no configuration file", "", 7, true, false},
        {"a list entry that is no number counts as company 0", "[Debug]\nEnabled=2\nCompanies=x,9\n", 0, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The rows share one directory, so the files and the configuration of the row before must
        // go first, or they would be counted or read again.
        fs::remove_all(LogDir());
        fs::remove(CfgFile());
        if (!c.Cfg.empty()) WriteCfg(c.Cfg);
        // A new logger for each row, since an existing one would keep its configuration for 30
        // seconds.
        TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
        log.BeginRequest("R1", "cli-1", "teste.sql", 1, 0, "");
        // The request began with company 0, so the filter must go by the company set here.
        log.SetRequestContext(1, c.Company);
        if (c.RunsSql) {
            log.SetSQL("SELECT 1");
            log.SetSuccess(1, 0);
        }
        log.Finalize();
        EXPECT_EQ(Files().size(), c.Written ? 1U : 0U);
    }
}

TEST_F(TDebugLog, ConfigurationIsReadAgainAfterThirtySeconds) {
    WriteCfg("[Debug]\nEnabled=1\n");
    TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
    // The logger has already read the first text when it was built, so this change waits for the
    // next reading.
    WriteCfg("[Debug]\nEnabled=1\nCompanies=3\n");
    Clock.Advance(std::chrono::seconds(29));
    OneStatement(log, 5, "A");
    EXPECT_EQ(Files().size(), 1U) << "the change is not seen before 30 s";

    // 29 + 1 makes exactly 30 seconds, which is already enough for a new reading.
    Clock.Advance(std::chrono::seconds(1));
    OneStatement(log, 5, "B");
    EXPECT_EQ(Files().size(), 1U) << "company 5 is now filtered out";
    OneStatement(log, 3, "C");
    EXPECT_EQ(Files().size(), 2U);

    fs::remove(CfgFile());
    Clock.Advance(std::chrono::seconds(30));
    OneStatement(log, 3, "D");
    EXPECT_EQ(Files().size(), 2U) << "a deleted debug.ini switches logging off";
}

TEST_F(TDebugLog, StatementCallsWithoutARequestDoNothing) {
    WriteCfg("[Debug]\nEnabled=1\n");
    TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
    log.SetRequestContext(1, 1);
    log.SetSQL("SELECT 1");
    log.AddParam("a", "b", "string", "b");
    log.SetSuccess(1, 1);
    log.SetError("x", "");
    log.Finalize();
    // Logging is enabled, so the absence of files comes from the missing BeginRequest alone.
    EXPECT_TRUE(Files().empty());
}

TEST_F(TDebugLog, ConcurrentRequestsWhileTheConfigurationChanges) {
    WriteCfg("[Debug]\nEnabled=1\nCompanies=1,2,3\n");
    TVexaDebugLogger log(CfgFile(), LogDir(), Clock.Fn());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            WriteCfg(i % 2 ? "[Debug]\nEnabled=1\nCompanies=1,2,3,4,5,6\n" : "[Debug]\nEnabled=1\nCompanies=1\n");
            // 31 seconds is past the reading interval, so every round makes the configuration due
            // again while the workers are logging.
            Clock.Advance(std::chrono::seconds(31));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // The logger is shared by reference on purpose, but t is copied because the loop goes on
        // changing it.
        workers.emplace_back([&log, t] {
            // An id such as T0N00000 has exactly eight characters, the part that goes into the
            // file name. The 4 × 200 requests therefore get 800 different names, even within one
            // second of the clock.
            for (int i = 0; i < 200; ++i) OneStatement(log, 1, fmt::format("T{}N{:05}", t, i));
        });
    }
    for (std::thread& w : workers) w.join();
    // Stopped only after the workers are done, so the configuration keeps changing during all
    // their requests. Both joins must come before the logger and the flag go out of scope.
    stop = true;
    writer.join();
    EXPECT_EQ(Files().size(), 800U);  // company 1 is in every version of the list
}
}  // namespace
