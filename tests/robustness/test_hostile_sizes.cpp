#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "support/MasterDb.hpp"

// JSON carried inside text values and long lists, at sizes and depths no client sends: each is answered in the
// server's own words and the road goes on serving. Before, one payload nested 100 000 levels deep overflowed a
// request thread's stack while its NUL check recursed, and every tenant lost the server.
namespace {
class HostileSizes : public TMasterDb {};

std::string Nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct TTextCase {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string_view Message;  // the whole answer's message
    std::string Unchanged;     // a count a refusal leaves as it was
};

// The request whose JSON text sits at `pointer` inside `data`.
ordered_json With(ordered_json data, const std::string& pointer, const std::string& text) {
    data[ordered_json::json_pointer(pointer)] = text;
    return data;
}

TEST_F(HostileSizes, JsonTextsNestedPastTheRequestLimitAreRefusedInTheServersWords) {
    const ordered_json importar = {
        {"json",
         {{"modelo", {{"nome", "Importado"}}},
          {"etapas", {{{"id", 1}, {"nome", "E"}}}},
          {"checklists", {{{"id", 1}, {"idetapa", 1}, {"nome", "C"}, {"config", ""}}}}}}};
    struct TTarget {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Pointer;
        std::string_view Refusal;
        std::string Unchanged;
    };
    const TTarget targets[] = {
        {"inbox payload",
         "caixaentrada.publicar",
         {{"titulo", "x"}},
         "/payload",
         R"(Erro ao publicar entrada: Valor inválido em "payload")",
         "SELECT count(*) FROM integracao.caixa_entrada"},
        {"template metadata",
         "os_modelo.salvar",
         {{"nome", "x"}},
         "/metadata",
         R"(Valor inválido em "metadata")",
         "SELECT count(*) FROM workflow.modelo"},
        {"imported field configuration",
         "os_modelo.importar",
         importar,
         "/json/checklists/0/config",
         R"(Valor inválido em "config")",
         "SELECT count(*) FROM workflow.modelo"},
        {"diagnostic notice", "notificacoes.registrar", ordered_json::object(), "/notice", "", ""},
    };
    std::thread([&] {  // a request thread's own stack, as the server runs it
        for (const TTarget& t : targets) {
            for (const size_t depth : {size_t{513}, size_t{100000}, size_t{1000000}}) {
                SCOPED_TRACE(std::string(t.Name) + " at depth " + std::to_string(depth));
                const std::string before = t.Unchanged.empty() ? std::string() : Scalar(t.Unchanged);
                const ordered_json answer = Request(t.Command, With(t.Data, t.Pointer, Nested(depth)));
                EXPECT_EQ(answer.value("status", ""), "error") << answer.dump().substr(0, 300);
                const std::string message = answer.value("message", "");
                if (!t.Refusal.empty()) {
                    EXPECT_EQ(message, t.Refusal);
                } else {  // the notice has a size of its own before its shape
                    EXPECT_TRUE(
                        message == "Erro ao rotear comando: Diagnóstico inválido" ||
                        message == "Erro ao rotear comando: Diagnóstico ausente ou muito extenso"
                    ) << message;
                }
                if (!t.Unchanged.empty()) {
                    EXPECT_EQ(Scalar(t.Unchanged), before);
                }
                EXPECT_EQ(Request("caixaentrada.listar").value("status", ""), "success");  // still serving
            }
            SCOPED_TRACE(std::string(t.Name) + " at the limit");
            const ordered_json atLimit = Request(t.Command, With(t.Data, t.Pointer, Nested(kMaxJsonDepth)));
            EXPECT_EQ(atLimit.value("message", "").find("inválido em"), std::string::npos)
                << atLimit.dump().substr(0, 300);
        }
    })
        .join();
}
}  // namespace
