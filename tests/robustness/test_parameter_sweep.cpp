#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/userverconfig.hpp"
#include "support/BuildPaths.hpp"
#include "support/MasterDb.hpp"

// Every action of every family's dispatch table, sent wrong-typed, out-of-range and malformed values in every
// parameter its family reads: no answer carries the database's or the JSON library's own text. The actions and
// keys are read from the families' sources, so a family added later joins the sweep.
namespace {
namespace fs = std::filesystem;

// Texts only PostgreSQL, libpq or the JSON library write.
constexpr std::string_view kSweepForeignTexts[] = {
    "ERROR:",
    "DETAIL:",
    "CONTEXT:",
    "HINT:",
    "violates",
    "invalid input syntax",
    "does not exist",
    "syntax error",
    "out of range for type",
    "value too long",
    "numeric field overflow",
    "operator does not exist",
    "unnamed portal",
    "duplicate key",
    "Failing row",
    "[json.exception",
    "type must be",
    "cannot use operator",
};

// Modules whose actions reach public services or send mail: not from a test.
constexpr std::string_view kSkippedModules[] = {"geral", "veiculo", "cobrancapix", "pixconfig", "docfinanceiro"};

struct TFamilySource {
    std::vector<std::string> Actions;
    std::set<std::string> Keys;
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The actions of each dispatch table and the keys its file reads from a request.
std::vector<TFamilySource> FamilySources() {
    static const std::regex kAction(R"re(\{\s*"([a-z0-9_]+\.[a-z0-9_.]+)",\s*&\w+::)re");
    static const std::regex kKey(
        R"re((?:Read\w*|Require\w*|GetIntField|GetStr\w*|Member|contains|value)\(\s*(?:params|p|data|request|req),\s*"([A-Za-z0-9_]+)")re"
    );
    std::vector<TFamilySource> families;
    for (const auto& f : fs::recursive_directory_iterator(fs::path(kSourceDir) / "src/commands")) {
        if (f.path().extension() != ".cpp") continue;
        const std::string text = ReadAll(f.path());
        TFamilySource family;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kAction); it != std::sregex_iterator(); ++it)
            family.Actions.push_back((*it)[1]);
        if (family.Actions.empty()) continue;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kKey); it != std::sregex_iterator(); ++it)
            family.Keys.insert((*it)[1]);
        families.push_back(std::move(family));
    }
    return families;
}

bool Skipped(std::string_view action) {
    const std::string_view module = action.substr(0, action.find('.'));
    for (const std::string_view m : kSkippedModules)
        if (module == m) return true;
    return false;
}

class ParameterSweep : public TMasterDb {};

TEST_F(ParameterSweep, NoAnswerCarriesTheDatabasesOrTheJsonLibrarysText) {
    ServerConfig().EmailCurlPath = std::string(kSourceDir) + "/tests/fakes/fake-curl";
    Sql("UPDATE usuario.\"user\" SET login = 'admin' WHERE cod = 1");  // every right: the deepest paths
    const std::vector<TFamilySource> families = FamilySources();
    ASSERT_GT(families.size(), 40u) << "the dispatch tables were not found";
    const ordered_json hostile[] = {
        "abc",
        1e20,
        -1e14,
        0.001,
        "2026-02-30",
        "-001-06-15",
        "10000-01-01",
        "NaN",
        "inf",
        99999999999LL,
        ordered_json{{"a", 1}},
        ordered_json::array({1, ordered_json::array({2}), nullptr, "A"}),
        std::string(300, 'x'),
        "{nao json",
    };
    int sent = 0;
    for (const TFamilySource& family : families) {
        for (const std::string& action : family.Actions) {
            if (Skipped(action)) continue;
            const std::vector<std::string> keys(family.Keys.begin(), family.Keys.end());
            size_t turn = 0;
            for (const ordered_json& value : hostile) {
                // Every key at once (the first reader refuses), then one key among plausible others (the value
                // gets past the readers of the keys before it), a different key for each value.
                ordered_json every = ordered_json::object();
                ordered_json one = ordered_json::object();
                for (const std::string& key : keys) {
                    every[key] = value;
                    one[key] = 1;
                }
                if (!keys.empty()) one[keys[turn++ % keys.size()]] = value;
                for (const ordered_json& data : {every, one}) {
                    const std::string token =
                        Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
                    const ordered_json answer = Answer(token, action, data);
                    ++sent;
                    const std::string text = answer.dump();
                    for (const std::string_view foreign : kSweepForeignTexts)
                        EXPECT_EQ(text.find(foreign), std::string::npos)
                            << action << " with " << data.dump().substr(0, 200) << ": " << text.substr(0, 400);
                }
            }
        }
    }
    RecordProperty("requests", sent);
}
}  // namespace
