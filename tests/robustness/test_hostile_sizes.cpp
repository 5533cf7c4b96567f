#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "commands/services/uCommandOSWorkflow.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uCommandBase.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uservertypes.hpp"
#include "support/BuildPaths.hpp"
#include "support/MasterDb.hpp"

// JSON carried inside text values, long lists and out-of-range sizes, as no client sends them: each is answered in
// the server's own words and the road goes on serving. Before, one payload nested 100 000 levels deep overflowed a
// request thread's stack while its NUL check recursed (every tenant lost the server), a list of 70 000 statuses
// took 22 s and left a statement plan per length, and a template's stored configuration came back 12 906 levels
// deep.
namespace {
class HostileSizes : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // The panels' and the configuration's rights, so each action reaches its readers.
        Sql("UPDATE usuario.\"user\" SET md_vendas = TRUE, md_financeiro = TRUE, md_config = TRUE WHERE cod = 1");
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    }

    // Every listed text and the workflow runtime view at their maxima in each kind of character: the listings
    // (listas) or the whole view (visao); one test each, so the two halves run side by side.
    void AnswersAtTheirMaxima(bool listas, bool visao);

    // The answer, checked to be in the server's words, then a request that must still be served.
    ordered_json Served(const std::string& command, const ordered_json& data) {
        const ordered_json answer = Request(command, data);
        const std::string message = answer.value("message", "");
        for (const std::string_view foreign : {"ERROR:", "CONTEXT", "syntax error", "[json.exception", "out of range"})
            EXPECT_EQ(message.find(foreign), std::string::npos) << message.substr(0, 300);
        // A listing that reads the database and none of the big rows some cases store.
        EXPECT_EQ(Request("caixaentrada.listar", {{"origem", "nenhuma"}}).value("status", ""), "success");
        return answer;
    }
};

std::string NestedSized(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Objects nested `depth` deep: a template's metadata must be an object at every depth.
std::string NestedObjects(size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
    return text + "{}" + std::string(depth - 1, '}');
}

// About `bytes` of one JSON object of small members.
std::string WideObject(size_t bytes) {
    std::string text = "{";
    for (size_t i = 0; text.size() < bytes; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
    return text + "}";
}

// The request with `value` at `pointer` inside `data`.
ordered_json With(ordered_json data, const std::string& pointer, ordered_json value) {
    data[ordered_json::json_pointer(pointer)] = std::move(value);
    return data;
}

struct TTextTarget {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string Pointer;
    std::string Refusal;    // the whole message past the limit; empty: the notice's own refusals
    std::string Unchanged;  // a count a refusal leaves as it was
    std::string TooLarge;   // the refusal of a text listings answer, past their maximum; empty: not bounded so
};

std::vector<TTextTarget> TextTargets() {
    const ordered_json importar = {
        {"json",
         {{"modelo", {{"nome", "Importado"}}},
          {"etapas", {{{"id", 1}, {"nome", "E"}}}},
          {"checklists", {{{"id", 1}, {"idetapa", 1}, {"nome", "C"}, {"config", ""}}}}}}};
    return {
        {"inbox payload",
         "caixaentrada.publicar",
         {{"titulo", "x"}},
         "/payload",
         R"(Erro ao publicar entrada: Valor inválido em "payload")",
         "SELECT count(*) FROM integracao.caixa_entrada",
         ""},
        {"template metadata",
         "os_modelo.salvar",
         {{"nome", "x"}},
         "/metadata",
         R"(Valor inválido em "metadata")",
         "SELECT count(*) FROM workflow.modelo",
         R"(Valor de "metadata" excede o máximo de 16 KiB)"},
        {"imported field configuration",
         "os_modelo.importar",
         importar,
         "/json/checklists/0/config",
         R"(Valor inválido em "config")",
         "SELECT count(*) FROM workflow.modelo",
         R"(Valor de "config" excede o máximo de 16 KiB)"},
        {"diagnostic notice", "notificacoes.registrar", ordered_json::object(), "/notice", "", "", ""},
    };
}

TEST_F(HostileSizes, JsonTextsNestedPastTheRequestLimitAreRefusedInTheServersWords) {
    std::thread([&] {  // a request thread's own stack, as the server runs it
        for (const TTextTarget& t : TextTargets()) {
            for (const size_t depth : {size_t{513}, size_t{100000}, size_t{1000000}}) {
                SCOPED_TRACE(std::string(t.Name) + " at depth " + std::to_string(depth));
                const std::string before = t.Unchanged.empty() ? std::string() : Scalar(t.Unchanged);
                const ordered_json answer = Served(t.Command, With(t.Data, t.Pointer, NestedSized(depth)));
                EXPECT_EQ(answer.value("status", ""), "error");
                const std::string message = answer.value("message", "");
                if (!t.TooLarge.empty() && 2 * depth > kMaxListedJsonBytes) {
                    // Past a listed text's size: refused for it before a byte is parsed.
                    EXPECT_EQ(message, t.TooLarge);
                } else if (!t.Refusal.empty()) {
                    EXPECT_EQ(message, t.Refusal);
                } else {  // the notice has a size of its own, checked before its shape
                    EXPECT_TRUE(
                        message == "Erro ao rotear comando: Diagnóstico inválido" ||
                        message == "Erro ao rotear comando: Diagnóstico ausente ou muito extenso"
                    ) << message;
                }
                if (!t.Unchanged.empty()) {
                    EXPECT_EQ(Scalar(t.Unchanged), before);
                }
            }
        }
    })
        .join();
}

// At the limit, and as an object of small members of 4 MiB, a JSON text is an ordinary value: read in time linear
// in its size (the order-keeping parse once took 33.7 s for 128 000 members). Where listings answer the text, 4 MiB
// is past their own maximum, which is refused as such.
TEST_F(HostileSizes, JsonTextsAtTheLimitAndObjectsOfManyMembersAreOrdinaryValues) {
    const std::string wide = WideObject(size_t{4} << 20);
    for (const TTextTarget& t : TextTargets()) {
        for (const std::string* text : {&wide, static_cast<const std::string*>(nullptr)}) {
            SCOPED_TRACE(std::string(t.Name) + (text ? " of 4 MiB" : " at the limit"));
            const ordered_json answer =
                Served(t.Command, With(t.Data, t.Pointer, text ? *text : NestedObjects(kMaxJsonDepth)));
            const std::string message = answer.value("message", "");
            EXPECT_EQ(message.find("inválido em"), std::string::npos) << message;
            if (t.Refusal.empty()) continue;  // a notice is an object of its own keys, and short
            if (text && !t.TooLarge.empty()) {
                EXPECT_EQ(message, t.TooLarge);
                continue;
            }
            EXPECT_EQ(answer.value("status", ""), "success") << message;
        }
    }
    // A listed text of 3 MB that is not even JSON is refused for its size, which is checked before any parse.
    const std::string torto = "{" + std::string(size_t{3} << 20, 'x');
    for (const TTextTarget& t : TextTargets()) {
        if (t.TooLarge.empty()) continue;
        SCOPED_TRACE(std::string(t.Name) + " of 3 MB, not JSON");
        const std::string before = Scalar(t.Unchanged);
        EXPECT_EQ(Served(t.Command, With(t.Data, t.Pointer, torto)).value("message", ""), t.TooLarge);
        EXPECT_EQ(Scalar(t.Unchanged), before);
    }
    // As a request line: the object of 4 MiB in "data" reaches the family (a lookup of an unknown entity).
    const ordered_json answer = Served("lookup.buscar", ParseJsonText(WideObject(size_t{4} << 20)));
    EXPECT_EQ(answer.value("status", ""), "error");
}

enum class TListForm { lfTexts, lfNumbers, lfIdText };

// A list of n elements of the form, with repeats.
ordered_json ListOf(TListForm form, size_t n) {
    if (form == TListForm::lfIdText) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i % 5000 + 1);
        return text;
    }
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < n; ++i) {
        if (form == TListForm::lfTexts)
            list.push_back(i % 2 ? "A" : "P");
        else
            list.push_back(i % 5000 + 1);
    }
    return list;
}

struct TListTarget {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string Key;
    TListForm Form;
};

TEST_F(HostileSizes, EveryListParameterHasAMaximumAndRunsAsOneStatement) {
    const TListTarget targets[] = {
        {"receivables by status",
         "financeiro.contas_receber",
         ordered_json::object(),
         "status_list",
         TListForm::lfTexts},
        {"payables by status", "financeiro.contas_pagar", ordered_json::object(), "status_list", TListForm::lfTexts},
        {"sales panel by customer",
         "dashboard.top_clientes",
         ordered_json::object(),
         "codcli_list",
         TListForm::lfNumbers},
        {"sales panel by status", "dashboard.top_clientes", ordered_json::object(), "stavnd_list", TListForm::lfTexts},
        {"sales panel by salesperson", "dashboard.status", ordered_json::object(), "codfun_list", TListForm::lfNumbers},
        {"sales panel by product",
         "dashboard.vendas_produto",
         ordered_json::object(),
         "codprod_list",
         TListForm::lfNumbers},
        {"fiscal index by kind", "fiscal.documento.listar", ordered_json::object(), "tipos", TListForm::lfTexts},
        {"fiscal index by status", "fiscal.documento.listar", ordered_json::object(), "status", TListForm::lfTexts},
        {"NF-e to the bin", "nfecns.excluir", ordered_json::object(), "ids", TListForm::lfNumbers},
        {"NF-e from the bin", "nfecns.restaurar", ordered_json::object(), "ids", TListForm::lfNumbers},
        {"stock balances", "estoque.saldolista", ordered_json::object(), "produtos", TListForm::lfNumbers},
        {"stages reordered", "os_modelo_etapa.reordenar", ordered_json::object(), "ids", TListForm::lfNumbers},
        {"fields reordered", "os_checklist.reordenar", ordered_json::object(), "ids", TListForm::lfNumbers},
        {"NF-e of grouped orders", "pedido.gerarnfe", {{"idos", 1}}, "idos_list", TListForm::lfNumbers},
        {"ledger rows reconciled", "extrato.conciliar", ordered_json::object(), "ids", TListForm::lfIdText},
        {"forecasts to the bin", "previsao.excluir", ordered_json::object(), "ids", TListForm::lfIdText},
        {"statement rows reconciled", "conciliacao.conciliar", ordered_json::object(), "ids", TListForm::lfIdText},
        {"remittance of charges", "cobranca.criarremessa", {{"idconta", 1}}, "ids", TListForm::lfIdText},
    };
    for (const TListTarget& t : targets) {
        size_t plans = 0;
        for (const size_t n : {size_t{1}, size_t{1000}, size_t{1001}, size_t{100000}}) {
            SCOPED_TRACE(std::string(t.Name) + " with " + std::to_string(n));
            const ordered_json answer = Served(t.Command, With(t.Data, "/" + t.Key, ListOf(t.Form, n)));
            if (n == 1000) plans = TCommandBase::StatementPlanCount();
            const std::string message = answer.value("message", "");
            const std::string refusal = "Lista \"" + t.Key + "\" excede o máximo de 10000 itens";
            if (n > TCommandBase::kMaxListItems) {
                EXPECT_EQ(answer.value("status", ""), "error");
                EXPECT_NE(message.find(refusal), std::string::npos) << message;
            } else {
                EXPECT_EQ(message.find(refusal), std::string::npos) << message;
            }
        }
        // A list is one statement text whatever its length: once 1000 elements planned the action's texts, 1001
        // plan none of their own.
        EXPECT_LE(TCommandBase::StatementPlanCount(), plans) << t.Name;
    }
}

// An id text of nothing but commas and blanks, as long as a request line allows, names no row: each action answers
// that ids are missing, read in one pass (no copy per empty item).
TEST_F(HostileSizes, IdTextsOfBareCommasNameNoRow) {
    const std::string virgulas = std::string((4u << 20) - 4096, ',') + " , ,";
    const struct {
        std::string_view Command;
        std::string Message;
    } cases[] = {
        {"previsao.excluir", "Informe os ids para excluir"},
        {"previsao.desfazerexcl", "Informe os ids para restaurar"},
        {"previsao.desfazerbaixa", "Informe os ids para desfazer baixa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        const ordered_json answer = Served(std::string(c.Command), {{"ids", virgulas}});
        EXPECT_EQ(answer.value("status", ""), "error");
        EXPECT_NE(answer.value("message", "").find(c.Message), std::string::npos) << answer.value("message", "");
    }
}

// Lists whose elements are checked and written one by one (a document's lines, payments, prices, imported
// transactions) have a smaller maximum: past it they are refused before any statement runs, whatever the elements.
TEST_F(HostileSizes, ListsWrittenLineByLineHaveTheirOwnMaximum) {
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Key;
        size_t Max = kMaxLinhas;
        std::string Refusal = {};  // when the action words its own
    } targets[] = {
        {"settlement lines", "previsao.baixar", {{"ids", "1"}}, "lancamentos"},
        {"sale prices", "entrada.atualizar_precos", ordered_json::object(), "itens"},
        {"sale split", "pdv.dividirvenda", {{"codvnd", 1}}, "itens"},
        {"sale payments", "pdv.finalizarvenda", {{"codvnd", 1}}, "pagamentos"},
        {"order parts", "os.itens.salvar", {{"idos", 1}}, "itens"},
        {"order services", "os.servicos.salvar", {{"idos", 1}}, "servicos"},
        {"order payments", "os.finalizar", {{"idos", 1}}, "formas"},
        {"statement import", "conciliacao.importar", {{"idcnt", 1}, {"idhistp", 1}}, "transacoes"},
        {"statement comparison", "conciliacao.comparar", {{"idcnt", 1}}, "transacoes"},
        {"purchase receipt", "compras.receber", {{"pedido_id", 1}}, "itens"},
        {"portal order",
         "portal.pedido_criar",
         {{"slug", "loja"}, {"codcli", 1}},
         "itens",
         100,
         "O pedido excede o limite de 100 itens"},
    };
    for (const auto& t : targets) {
        const std::string refusal =
            !t.Refusal.empty() ? t.Refusal
                               : "Lista \"" + t.Key + "\" excede o máximo de " + std::to_string(t.Max) + " itens";
        for (const size_t n : {t.Max, t.Max + 1, size_t{100000}}) {
            SCOPED_TRACE(std::string(t.Name) + " with " + std::to_string(n));
            const ordered_json list(n, ordered_json::object());
            const ordered_json answer = Served(t.Command, With(t.Data, "/" + t.Key, list));
            const std::string message = answer.value("message", "");
            if (n > t.Max) {
                EXPECT_EQ(answer.value("status", ""), "error");
                EXPECT_NE(message.find(refusal), std::string::npos) << message;
            } else {
                EXPECT_EQ(message.find(refusal), std::string::npos) << message;
            }
        }
    }
}

// A document's lines (and a sales order's or an NF-e draft's instalments) added one request at a time stop where a list
// of lines sent whole does: the 1000th is taken, the next refused and not written. Before, one sale could be given
// lines without end, and every later reading, total and fiscal document of it walked them all.
TEST_F(HostileSizes, DocumentLinesAddedOneAtATimeStopAtTheListMaximum) {
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (1, 1, 'Produto');
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (700, 1, 'A'), (701, 1, 'A');
        INSERT INTO compras.cmp (id, idemp, status) VALUES (702, 1, 'A');
        INSERT INTO compras.entrada (id, idemp, status) VALUES (703, 1, 'A');
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot)
            SELECT v, 1, 1, 2, 2 FROM generate_series(1, 999) g, (VALUES (700), (701)) AS d (v);
        INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit, vlrtot) SELECT 702, g, 1, 1, 2, 2
            FROM generate_series(1, 999) g;
        INSERT INTO compras.entrada_itens (identrada, qtde, vlrunit, vlrtot) SELECT 703, 1, 2, 2
            FROM generate_series(1, 999) g;
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (704, 1, 'A');
        INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'Dinheiro') ON CONFLICT DO NOTHING;
        INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot) SELECT 704, 1, 2 FROM generate_series(1, 999) g;
        INSERT INTO nfe.nfe (id, idemp, mod, situacao) VALUES (705, 1, '55', 'Em Digitação');
        INSERT INTO nfe.nfeprod (idnfe, nomeprd, qtda, vunit, vtot) SELECT 705, 'x', 1, 2, 2
            FROM generate_series(1, 999);
        INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) SELECT 705, DATE '2027-01-01', 2
            FROM generate_series(1, 999);
    )sql");
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Prefix;  // the action's failure prefix
        std::string Count;
    } targets[] = {
        {"sale",
         "pdv.adicionaritem",
         {{"codvnd", 700}, {"codprod", 1}, {"qtde", 1}, {"vlrunit", 2}},
         "Erro ao adicionar item: ",
         "SELECT count(*) FROM vendas.vnditns WHERE codvnd = 700"},
        {"sales order",
         "pedido.item_inserir",
         {{"codvnd", 701}, {"codprod", 1}, {"qtde", 1}, {"vlrunit", 2}},
         "Erro ao adicionar item: ",
         "SELECT count(*) FROM vendas.vnditns WHERE codvnd = 701"},
        {"purchase order",
         "compras.item_inserir",
         {{"idcmp", 702}, {"idprod", 1}, {"qtde", 1}, {"vlrunit", 2}},
         "Erro ao inserir item: ",
         "SELECT count(*) FROM compras.cmpitens WHERE idcmp = 702"},
        {"purchase receipt",
         "entrada.adicionar_item",
         {{"identrada", 703}, {"orig_desc", "x"}, {"orig_qtde", 1}, {"orig_vlrunit", 2}},
         "Erro ao adicionar item: ",
         "SELECT count(*) FROM compras.entrada_itens WHERE identrada = 703"},
        {"sales order instalments",
         "pedido.parcela_inserir",
         {{"codvnd", 704}, {"codfrmpgto", 1}, {"vlrtot", 2}},
         "Erro ao adicionar parcela: ",
         "SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = 704"},
        {"NF-e draft",
         "nfe.item_inserir",
         {{"idnfe", 705}, {"nomeprd", "x"}, {"qtda", 1}, {"vunit", 2}},
         "Erro ao inserir item: ",
         "SELECT count(*) FROM nfe.nfeprod WHERE idnfe = 705"},
        {"NF-e draft instalments",
         "nfe.duplicata_inserir",
         {{"nfe_id", 705}, {"dtavnc", "2027-01-01"}, {"vlrprc", 2}},
         "Erro ao inserir duplicata: ",
         "SELECT count(*) FROM nfe.nfeduplicatas WHERE idnfe = 705"},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(std::string(t.Name));
        const ordered_json ultima = Served(t.Command, t.Data);
        EXPECT_EQ(ultima.value("status", ""), "success") << ultima.dump();
        const ordered_json alem = Served(t.Command, t.Data);
        EXPECT_EQ(alem.value("status", ""), "error");
        EXPECT_EQ(alem.value("message", ""), t.Prefix + "Documento excede o máximo de 1000 itens");
        EXPECT_EQ(Scalar(t.Count), "1000");
    }
}

// An imported template's stages, fields and options each have a maximum, and the three together one more: past
// them nothing is written. Before, 200 000 stages took 30 s to write, and 14 000 fields x 19 000 options took every
// later reader of the template 13.5 s.
TEST_F(HostileSizes, ImportedTemplateListsHaveTheirMaximum) {
    const ordered_json umaEtapa = ordered_json::array({{{"id", 1}}});
    const struct {
        std::string_view Name;
        std::string Key;
        size_t Max;
        ordered_json Element;
        ordered_json Etapas;  // the stages beside the list
    } lists[] = {
        {"stages", "etapas", 200, ordered_json::object(), ordered_json::array()},
        {"fields", "checklists", 2000, {{"idetapa", 1}}, umaEtapa},
        {"options", "opcoes", 400, {{"iditem", 1}, {"label", "x"}}, ordered_json::array()},
    };
    for (const auto& l : lists) {
        const std::string refusal = "Lista \"" + l.Key + "\" excede o máximo de " + std::to_string(l.Max) + " itens";
        for (const size_t n : {l.Max, l.Max + 1, size_t{100000}}) {
            SCOPED_TRACE(std::string(l.Name) + " with " + std::to_string(n));
            ordered_json doc = {{"modelo", {{"nome", "grande"}}}, {"etapas", l.Etapas}};
            doc[l.Key] = ordered_json(n, l.Element);
            const std::string before = Scalar("SELECT count(*) FROM workflow.modelo");
            const ordered_json answer = Served("os_modelo.importar", {{"json", doc}});
            if (n > l.Max) {
                EXPECT_EQ(answer.value("message", ""), refusal);
                EXPECT_EQ(Scalar("SELECT count(*) FROM workflow.modelo"), before);
            } else {
                ASSERT_EQ(answer.value("status", ""), "success") << answer.dump().substr(0, 300);
                const int id = answer["data"]["id"];
                EXPECT_EQ(
                    Scalar(fmt::format(
                        "SELECT (SELECT count(*) FROM workflow.etapa e WHERE e.idmodelo = {0}) + "
                        "(SELECT count(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa "
                        "WHERE e.idmodelo = {0})",
                        id
                    )),
                    std::to_string(
                        l.Key == "etapas"       ? n
                        : l.Key == "checklists" ? n + 1
                                                : 0
                    )
                );
            }
        }
    }
    const ordered_json todos = {
        {"modelo", {{"nome", "grande"}}},
        {"etapas", ordered_json(200, ordered_json::object())},
        {"checklists", ordered_json(2000, {{"idetapa", 0}})},
        {"opcoes", ordered_json(7801, ordered_json::object())},
    };
    const std::string before = Scalar("SELECT count(*) FROM workflow.modelo");
    EXPECT_EQ(
        Served("os_modelo.importar", {{"json", todos}}).value("message", ""),
        "Lista \"opcoes\" excede o máximo de 400 itens"  // the options' own maximum comes first
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM workflow.modelo"), before);
}

// Where a rule brings a size or a level into its range, a value of any size is brought there, never refused.
TEST_F(HostileSizes, SizesAndLevelsOutOfRangeAreClampedWhereTheRulesClamp) {
    constexpr uint64_t kMaxU64 = 18446744073709551615ULL;
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
    } cases[] = {
        {"inbox page", "caixaentrada.listar", {{"limite", 1099511627776}}},
        {"inbox page beyond 64 bits", "caixaentrada.listar", {{"limite", kMaxU64}}},
        {"lookup page and size", "lookup.buscar", {{"entity", "cliente"}, {"pagina", 1e30}, {"limite", kMaxU64}}},
        {"sales orders", "pedido.listar", {{"limite", 1e30}}},
        {"employees of the order screen", "pedido.buscar_funcionarios", {{"limite", kMaxU64}}},
        {"NF-e", "nfe.listar", {{"limite", 1e30}}},
        {"NF-e queue monitor", "nfecns.monitorfila", {{"limite", 1099511627776}}},
        {"fiscal index", "fiscal.documento.listar", {{"limit", 1e30}}},
        {"audit", "auditoria.listar", {{"limite", kMaxU64}}},
        {"receivables", "financeiro.contas_receber", {{"limit", 1099511627776}}},
        {"cash projection", "financeiro.fluxo_caixa", {{"dias", 1099511627776}}},
        {"ledger page", "extrato.listar", {{"pagina", 1e30}, {"limite", kMaxU64}}},
        {"products", "produto.listar", {{"limite", 1e20}}},
        {"products beyond 64 bits", "produto.listar", {{"limite", ordered_json::parse("18446744073709551616")}}},
        {"products of a size below zero", "produto.listar", {{"limite", -1e20}}},
        {"products of any size", "produto.listar", {{"limite", 1e300}}},
        {"code table", "cfop.listar", {{"limite", 1e19}}},
        {"code table beyond 64 bits", "cfop.listar", {{"limite", ordered_json::parse("18446744073709551616")}}},
        {"code table of any size", "cfop.listar", {{"limite", 1e300}}},
        {"dashboard report", "dashboard.produtos_top", {{"limit", 1e20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Served(c.Command, c.Data);
        EXPECT_EQ(answer.value("status", ""), "success") << answer.dump().substr(0, 300);
    }
    // A code table leaves a size below zero to the database, whatever its size.
    EXPECT_EQ(Served("cfop.listar", {{"limite", -1e20}}), Served("cfop.listar", {{"limite", -1}}));
    for (const auto& [asked, stored] : {std::pair{ordered_json(1099511627776), "3"}, {ordered_json(-1e30), "1"}}) {
        SCOPED_TRACE(asked.dump());
        Sql("DELETE FROM integracao.caixa_entrada");
        EXPECT_EQ(
            Served("caixaentrada.publicar", {{"titulo", "x"}, {"prioridade", asked}}).value("status", ""), "success"
        );
        EXPECT_EQ(Scalar("SELECT prioridade FROM integracao.caixa_entrada"), stored);
    }
}

// Stored texts each accepted one by one (3 MB, under a request line) sum to answers of any size: the answer of a
// listing or an export once held them all (87 MB lines, 2 GB for 8 at once) and was cut by the write time-out.
// Now: two such texts come back whole; three pass the answer's bound and are refused when written; six pass what a
// request may read from the database and are refused while their rows are read, before they are all held.
struct TBigAnswer {
    std::string_view Name;
    std::string Command;
    std::string Key;                             // the request's key naming what was stored
    std::function<std::string(int, int)> Store;  // SQL storing n texts of 3 MB under key k
    bool Listing;                                // its texts are rows, so more of them can be asked for
};

constexpr std::string_view kBigJson = "jsonb_build_object('x', repeat('x', 3000000))";
constexpr std::string_view kBigText = "repeat('x', 3000000)";

std::string Template(int k, int n) {
    return fmt::format(
        "INSERT INTO workflow.modelo (id, codemp, nome) VALUES ({0}, 1, 'Grande');"
        "INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES ({0}, {0}, 1, 'E');"
        "INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, config, ativo) "
        "SELECT {0} * 100 + g, {0}, g, 'c' || g, 'texto', to_jsonb(repeat('x', 3000000)), TRUE "
        "FROM generate_series(1, {1}) g",
        k,
        n
    );
}

// One row of `table` (its id k, then the fixed values), whose last columns are, for the first n of them, a text of
// 3 MB (`big`), the others their `empty`.
std::string OneRow(
    std::string_view table,
    std::string_view fixed,
    int k,
    int n,
    std::initializer_list<std::pair<std::string_view, std::string_view>> columns
) {
    std::string values;
    for (const auto& [big, empty] : columns) {
        values += std::string(", ") + std::string(n > 0 ? big : empty);
        --n;
    }
    return fmt::format("INSERT INTO {} VALUES ({}, {}{})", table, k, fixed, values);
}

TEST_F(HostileSizes, AnswersPastTheirBoundAreRefusedInTheServersWords) {
    const TBigAnswer targets[] = {
        {"template fields", "os_checklist.listar", "idetapa", Template, true},
        {"template export", "os_modelo.exportar", "id", Template, true},
        {"audit event",
         "auditoria.obter",
         "id",
         [](int k, int n) {
             return OneRow(
                 "auditoria.evento (id, idemp, modulo, entidade, acao, comando, origem, dados_anteriores, dados_novos, "
                 "resultado)",
                 "1, 'm', 'e', 'a', 'c', 'o'",
                 k,
                 n,
                 {{kBigJson, "'{}'"}, {kBigJson, "'{}'"}, {kBigJson, "'{}'"}}
             );
         },
         false},
        {"inbox entry",
         "caixaentrada.obter",
         "id",
         [](int k, int n) {
             return OneRow(
                 "integracao.caixa_entrada (id, idemp, titulo, payload, resumo, mensagem_erro)",
                 "1, 't'",
                 k,
                 n,
                 {{kBigJson, "'{}'"}, {kBigText, "''"}, {kBigText, "''"}}
             );
         },
         false},
    };
    int key = 100;
    for (const TBigAnswer& t : targets) {
        for (const int n : {2, 3, 6}) {
            if (n == 6 && !t.Listing) continue;
            SCOPED_TRACE(std::string(t.Name) + " with " + std::to_string(n) + " texts of 3 MB");
            Sql(t.Store(++key, n));
            const ordered_json answer = Served(t.Command, {{t.Key, key}});
            const std::string message = answer.value("message", "");
            if (n == 2) {
                EXPECT_EQ(answer.value("status", ""), "success") << message;
                EXPECT_GT(answer.dump().size(), size_t{6000000});
            } else {
                EXPECT_EQ(answer.value("status", ""), "error");
                const std::string_view refusal = n == 3 ? kAnswerTooLarge : kRowsTooLarge;
                EXPECT_TRUE(message.ends_with(refusal)) << message;
            }
        }
    }
}

// A JSON object whose text is exactly `bytes` long.
std::string ObjectOfBytes(size_t bytes) {
    return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

// A JSON text that listings or renders answer among many others is stored only up to 16 KiB, in every family that
// stores one: nine templates of 1 MB metadata made the listing of templates fail for every user of the company.
TEST_F(HostileSizes, JsonThatListingsAnswerIsStoredUpToItsMaximum) {
    Sql(R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (300, 1, 'Listado');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (300, 300, 1, 'E'), (301, 300, 2, 'F');
        INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, ativo) VALUES (300, 300, 1, 'c', 'texto', TRUE);
        INSERT INTO servico.os (cod, codemp) VALUES (300, 1);
        INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', 300, 300, 300);
        INSERT INTO usuario.funcao (nome_modulo, cod_user, novo, salvar, alterar, consulta) VALUES
          ('financeiro', 1, TRUE, TRUE, TRUE, TRUE), ('FIN_CONFIG', 1, TRUE, TRUE, TRUE, TRUE);
    )sql");
    struct TListed {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Pointer;
        bool AsText;  // sent as a JSON text in a string, else as the value itself
        std::string Key;
        std::string Count;
    };
    const TListed targets[] = {
        {"template metadata", "os_modelo.salvar", {{"nome", "m"}}, "/metadata", true, "metadata", "workflow.modelo"},
        {"imported field configuration",
         "os_modelo.importar",
         {{"json",
           {{"modelo", {{"nome", "I"}}},
            {"etapas", {{{"id", 1}, {"nome", "E"}}}},
            {"checklists", {{{"id", 1}, {"idetapa", 1}, {"nome", "C"}}}}}}},
         "/json/checklists/0/config",
         true,
         "config",
         "workflow.modelo"},
        {"field configuration",
         "os_checklist.salvar",
         {{"idetapa", 300}, {"nome", "c"}},
         "/config",
         false,
         "config",
         "workflow.checklist"},
        {"field rule configuration",
         "os_checklist_regra.salvar",
         {{"idchecklist", 300}},
         "/config",
         false,
         "config",
         "workflow.checklist_regra"},
        {"transition action",
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", 300}, {"idetapa_destino", 301}},
         "/acao_config",
         false,
         "acao_config",
         "workflow.transicao"},
        {"attachment details",
         "os_anexo.salvar",
         {{"idos", 300}, {"url", "https://arquivos/x.pdf"}, {"tipo", "documento"}},
         "/meta",
         false,
         "meta",
         "workflow.anexo"},
        {"document rule choices",
         "docfinanceiro.regra",
         {{"cnpj", "11222333000181"}, {"tipo", "PAGAR"}},
         "/escolhas",
         false,
         "escolhas",
         "integracao.documento_financeiro_regra"},
    };
    for (const TListed& t : targets) {
        for (const size_t bytes : {kMaxListedJsonBytes + 1, kMaxListedJsonBytes}) {
            SCOPED_TRACE(std::string(t.Name) + " of " + std::to_string(bytes) + " bytes");
            const std::string text = ObjectOfBytes(bytes);
            const std::string count = "SELECT count(*) FROM " + t.Count;
            const std::string before = Scalar(count);
            const ordered_json value = t.AsText ? ordered_json(text) : ParseJsonText(text);
            const ordered_json answer = Served(t.Command, With(t.Data, t.Pointer, value));
            const std::string message = answer.value("message", "");
            if (bytes > kMaxListedJsonBytes) {
                EXPECT_EQ(message, fmt::format("Valor de \"{}\" excede o máximo de 16 KiB", t.Key));
                EXPECT_EQ(Scalar(count), before);
            } else {
                EXPECT_EQ(answer.value("status", ""), "success") << message;
                EXPECT_EQ(Scalar(count), std::to_string(std::stoi(before) + 1));
            }
        }
        // 60 numbers in 400 bytes that the database writes out as 18 KB.
        SCOPED_TRACE(std::string(t.Name) + " of numbers written out when stored");
        std::string numbers = R"({"a":[1e308)";
        for (int i = 1; i < 60; ++i) numbers += ",1e308";
        numbers += "]}";
        const std::string count = "SELECT count(*) FROM " + t.Count;
        const std::string before = Scalar(count);
        const ordered_json value = t.AsText ? ordered_json(numbers) : ParseJsonText(numbers);
        EXPECT_EQ(
            Served(t.Command, With(t.Data, t.Pointer, value)).value("message", ""),
            fmt::format("Valor de \"{}\" excede o máximo de 16 KiB", t.Key)
        );
        EXPECT_EQ(Scalar(count), before);
    }
    // Texts listed and rendered with a template have a width too.
    const struct {
        std::string Command;
        ordered_json Data;
        std::string Key;
        size_t Width;
        std::string Stored;
        std::string Prefix = {};  // before a refusal
    } texts[] = {
        {"os_modelo.salvar", {{"nome", "d"}}, "descricao", 4000, "Modelo criado com sucesso"},
        {"os_checklist_opcao.salvar", {{"iditem", 300}}, "label", 1000, "Opção criada"},
        {"os_checklist_opcao.salvar", {{"iditem", 300}, {"label", "l"}}, "valor", 1000, "Opção criada"},
        {"os_checklist_regra.salvar", {{"idchecklist", 300}}, "valor", 1000, "Regra criada"},
        {"os_workflow.transicao.salvar",
         {{"idetapa_origem", 300}, {"idetapa_destino", 301}},
         "condicao_valor",
         1000,
         "Transição criada"},
        {"os_timeline.inserir", {{"idos", 300}, {"titulo", "t"}}, "descricao", 4000, "Evento registrado"},
        {"os_workflow.resposta.salvar", {{"idos", 300}, {"idchecklist", 300}}, "valor_texto", 4000, "Resposta salva"},
        {"os_anexo.salvar",
         {{"idos", 300}, {"url", "https://arquivos/x.pdf"}, {"tipo", "documento"}},
         "legenda",
         1000,
         "Anexo salvo com sucesso"},
        {"caixaentrada.publicar",
         {{"titulo", "t"}},
         "resumo",
         2000,
         "Entrada registrada",
         "Erro ao publicar entrada: "},
    };
    for (const auto& t : texts) {
        for (const size_t chars : {t.Width + 1, t.Width}) {
            SCOPED_TRACE(t.Key + " of " + std::to_string(chars));
            ordered_json data = t.Data;
            data[t.Key] = std::string(chars, 'd');
            EXPECT_EQ(
                Served(t.Command, data).value("message", ""),
                chars > t.Width
                    ? t.Prefix + fmt::format("Campo \"{}\" excede o tamanho máximo de {} caracteres", t.Key, t.Width)
                    : t.Stored
            );
        }
    }
}

// The configurations of one template's fields are parsed by its render, which every user reads: together they stay
// within 1 MiB and 65536 values, however they are written (field by field, by a component, by an import), so the
// render always answers. A 600 KB configuration made it fail for everyone.
TEST_F(HostileSizes, FieldConfigurationsOfOneTemplateStayWithinWhatItsRenderReads) {
    std::string zeros = "[0";
    while (zeros.size() + 3 <= kMaxListedJsonBytes) zeros += ",0";
    zeros += "]";  // 8192 values in 16 383 bytes
    struct TTotal {
        std::string_view Name;
        std::string Config;
        int Accepted;  // fields that fit; the next is refused
    };
    const TTotal totals[] = {
        {"bytes", ObjectOfBytes(kMaxListedJsonBytes), 63},  // stored as 16 385 bytes of text
        {"values", zeros, 8},
    };
    const std::string refusal = "Configurações dos campos do modelo excedem o máximo de 1 MiB ou de 65536 valores";
    int id = 310;
    for (const TTotal& t : totals) {
        SCOPED_TRACE(t.Name);
        ++id;
        Sql(fmt::format(
            "INSERT INTO workflow.modelo (id, codemp, nome) VALUES ({0}, 1, 'Cheio');"
            "INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES ({0}, {0}, 1, 'E');",
            id
        ));
        const ordered_json config = ParseJsonText(t.Config);
        for (int n = 1; n <= t.Accepted + 1; ++n) {
            const ordered_json answer = Request(
                "os_checklist.salvar", {{"idetapa", id}, {"nome", "c" + std::to_string(n)}, {"config", config}}
            );
            if (n <= t.Accepted) {
                ASSERT_EQ(answer.value("status", ""), "success") << n << " " << answer.value("message", "");
            } else {
                EXPECT_EQ(answer.value("message", ""), refusal);
            }
        }
        const std::string campos = fmt::format(
            "SELECT count(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = {}",
            id
        );
        EXPECT_EQ(Scalar(campos), std::to_string(t.Accepted));
        const ordered_json render = Served("os_modelo.render", {{"id", id}});
        EXPECT_EQ(render.value("status", ""), "success") << render.value("message", "");

        ordered_json checklists = ordered_json::array();
        for (int n = 1; n <= t.Accepted + 1; ++n) checklists.push_back({{"id", n}, {"idetapa", 1}, {"config", config}});
        const std::string modelos = "SELECT count(*) FROM workflow.modelo";
        const std::string before = Scalar(modelos);
        const ordered_json doc = {
            {"modelo", {{"nome", "I"}}}, {"etapas", {{{"id", 1}, {"nome", "E"}}}}, {"checklists", checklists}};
        EXPECT_EQ(Served("os_modelo.importar", {{"json", doc}}).value("message", ""), refusal);
        EXPECT_EQ(Scalar(modelos), before);
    }
}

// A stored JSON text parsed for an answer takes several times its size once parsed: that is taken from the
// request's budget before parsing (three configurations of 4.5 MB took 85 MB of one request). Twelve of 20 000
// members are 3 MB of rows and a 4 MB answer, but about 18 MB parsed: refused without being parsed.
TEST_F(HostileSizes, StoredJsonParsedForAnAnswerCountsAgainstTheBudget) {
    for (const int n : {1, 12}) {
        SCOPED_TRACE(std::to_string(n) + " configurations of 20 000 members");
        const int k = 200 + n;
        Sql(fmt::format(
            "INSERT INTO workflow.modelo (id, codemp, nome) VALUES ({0}, 1, 'Largo');"
            "INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES ({0}, {0}, 1, 'E');"
            "INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, config, ativo) "
            "SELECT {0} * 100 + g, {0}, g, 'c' || g, 'texto', "
            "(SELECT jsonb_object_agg('m' || i, 1) FROM generate_series(1, 20000) i), TRUE "
            "FROM generate_series(1, {1}) g",
            k,
            n
        ));
        const ordered_json answer = Served("os_modelo.render", {{"id", k}});
        const std::string message = answer.value("message", "");
        if (n == 1) {
            EXPECT_EQ(answer.value("status", ""), "success") << message;
            EXPECT_EQ(answer["data"]["etapas"][0]["campos"][0]["config"].size(), 20000u);
        } else {
            EXPECT_EQ(answer.value("status", ""), "error");
            EXPECT_TRUE(message.ends_with(kParsedTooLarge)) << message;
        }
    }
}

// A template whose field configuration was stored nesting deeper than a request may (before the limit, the
// database took up to some thousands of levels) renders without it; one at the limit renders with its innermost
// levels as text, so the answer stays within what a client reads.
TEST_F(HostileSizes, RenderedTemplatesNeverNestDeeperThanARequest) {
    Sql(R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (17, 1, 'Fundo');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (171, 17, 1, 'E');
        INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, config, ativo)
        VALUES (1711, 171, 1, 'fundo', 'texto', CAST(repeat('{"a":', 4999) || '{}' || repeat('}', 4999) AS jsonb),
                TRUE),
               (1712, 171, 2, 'no limite', 'texto', CAST(repeat('{"a":', 511) || '{}' || repeat('}', 511) AS jsonb),
                TRUE);
    )sql");
    const std::string line = AnswerLine(Token, "os_modelo.render", {{"id", 17}});
    const ordered_json answer = ParseJsonText(line);
    ASSERT_FALSE(answer.is_discarded()) << line.substr(0, 200);
    EXPECT_EQ(answer.value("status", ""), "success");
    const ordered_json& campos = answer["data"]["etapas"][0]["campos"];
    ASSERT_EQ(campos.size(), 2u);
    EXPECT_EQ(campos[0]["config"], ordered_json::object());  // deeper than a request may be: not read
    // The configuration opens at level 7 of the line; from level 513 on it is its own text.
    const ordered_json* deepest = &campos[1]["config"];
    size_t levels = 0;
    for (; deepest->is_object() && deepest->contains("a"); deepest = &(*deepest)["a"]) ++levels;
    EXPECT_EQ(levels, static_cast<size_t>(kMaxJsonDepth) - 6);
    ASSERT_TRUE(deepest->is_string()) << deepest->dump().substr(0, 100);
    std::string rest;  // the 6 innermost levels, in the wire layout
    for (size_t i = 1; i < 6; ++i) rest += R"({"a":)";
    EXPECT_EQ(deepest->get<std::string>(), ToWireJson(ParseJsonText(rest + "{}" + std::string(5, '}'))));
}

// Listings and renders that every user of a company reads answer whatever the caps let users store: the template
// listing pages (200 templates at their widths, escaped two to six times, once passed an answer line), and a
// field's configuration is read once, not once per option (1 500 options of a 16 KiB configuration passed what a
// request may read).
TEST_F(HostileSizes, ListingsAndRendersAnswerWhatTheCapsAllowStoring) {
    const std::string before = Scalar("SELECT count(*) FROM workflow.modelo WHERE ativo AND codemp IN (1, 0)");
    Sql(R"sql(
        INSERT INTO workflow.modelo (codemp, nome, descricao, metadata)
        SELECT 1, 'Largo ' || g, repeat(chr(1), 4000), jsonb_build_object('a', repeat('"', 8180))
          FROM generate_series(1, 200) g;
    )sql");
    const int64_t total = std::stoll(before) + 200;
    const struct {
        std::string_view Name;
        ordered_json Data;
        int64_t Items;
        int64_t Limite;
    } pages[] = {
        {"without paging", ordered_json::object(), 50, 50},
        {"a size past the maximum", {{"limite", 1e30}}, 100, 100},
        {"the last page", {{"pagina", (total + 49) / 50}}, total - (total - 1) / 50 * 50, 50},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.Name);
        const ordered_json answer = Served("os_modelo.listar", p.Data);
        ASSERT_EQ(answer.value("status", ""), "success") << answer.value("message", "");
        EXPECT_EQ(answer["data"]["total"], total);
        EXPECT_EQ(answer["data"]["limite"], p.Limite);
        ASSERT_EQ(static_cast<int64_t>(answer["data"]["items"].size()), p.Items);
        EXPECT_TRUE(answer["data"]["items"][0]["metadata"].is_string());
    }
    const ordered_json primeira = Served("os_modelo.listar", ordered_json::object());
    EXPECT_EQ(ParseJsonText(primeira["data"]["items"][0]["metadata"].get<std::string>())["a"], std::string(8180, '"'));

    Sql(R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (400, 1, 'Opções');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (400, 400, 1, 'E');
        INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, config, ativo)
        VALUES (400, 400, 1, 'c', 'selecao', jsonb_build_object('a', repeat('x', 16370)), TRUE);
        INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label)
        SELECT 400, g, 'v' || g, 'Opção ' || g FROM generate_series(1, 1500) g;
        INSERT INTO servico.os (cod, codemp) VALUES (400, 1);
        INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, idetapa_atual)
        VALUES (400, 'os', 400, 400, 400);
        UPDATE servico.os SET idwf_instancia = 400 WHERE cod = 400;
    )sql");
    for (const auto& [command, data] :
         {std::pair{"os_render.render", ordered_json{{"idos", 400}}},
          {"os_render.preview", ordered_json{{"idmodelo", 400}}}}) {
        SCOPED_TRACE(command);
        const ordered_json answer = Served(command, data);
        ASSERT_EQ(answer.value("status", ""), "success") << answer.value("message", "");
        const ordered_json& campo = answer["data"]["estrutura"]["etapas"][0]["campos"][0];
        EXPECT_EQ(ParseJsonText(campo["config"].get<std::string>())["a"], std::string(16370, 'x'));
        ASSERT_EQ(campo["opcoes"].size(), 1500u);
        EXPECT_EQ(campo["opcoes"][1499]["label"], "Opção 1500");
    }
}

// A free text whose column has no width (an observation, a line's history, a name typed beside a record) is
// refused past its width in the server's words, and nothing is stored: three such texts of 3 MB once made a
// company's sales list, an order, its photos, a ledger and an inbox entry's history fail for everyone, and a fiscal
// document's complementary information of 3.5 MB went out to the fiscal service.
TEST_F(HostileSizes, FreeTextsPastTheirWidthAreRefusedAndNothingIsStored) {
    Sql(R"sql(
        INSERT INTO servico.os (cod, codemp) VALUES (600, 1);
        INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (1, 1, 'Peça');
        INSERT INTO vendas.vnd (cod, codemp, stavnd, obs) VALUES (600, 1, 'A', 'antes');
        INSERT INTO integracao.caixa_entrada (id, idemp, titulo) VALUES (600, 1, 't');
    )sql");
    const std::string longo(kTextoLivre.Chars + 1, 'z');
    const struct {
        std::string_view Key;
        std::string Command;
        ordered_json Data;
        std::string Pointer;
        std::string Unchanged;
    } cases[] = {
        {"observacao",
         "caixaentrada.status",
         {{"id", 600}, {"status", "AGUARDANDO"}},
         "/observacao",
         "SELECT (SELECT count(*) FROM integracao.caixa_entrada_historico) || status FROM integracao.caixa_entrada "
         "WHERE id = 600"},
        {"titulo",
         "caixaentrada.publicar",
         ordered_json::object(),
         "/titulo",
         "SELECT count(*) FROM integracao.caixa_entrada"},
        {"nome_cliente",
         "os_foto.salvar_assinatura",
         {{"idos", 600}, {"tipo", "cliente"}, {"dados", "iVBORw0KGgo="}},
         "/nome_cliente",
         "SELECT count(*) FROM servico.os_assinatura"},
        {"hist",
         "os.itens.salvar",
         {{"idos", 600}, {"itens", {{{"codprod", 1}, {"qtde", 1}, {"vlrunit", 1}}}}},
         "/itens/0/hist",
         "SELECT count(*) FROM servico.ositens"},
        {"hist",
         "os.servicos.salvar",
         {{"idos", 600}, {"servicos", {{{"codprod", 1}, {"qtde", 1}, {"vlrunit", 1}}}}},
         "/servicos/0/hist",
         "SELECT count(*) FROM servico.ossrv"},
        {"obs", "pdv.atualizarobsvenda", {{"codvnd", 600}}, "/obs", "SELECT obs FROM vendas.vnd WHERE cod = 600"},
        {"obs",
         "extrato.novo",
         {{"idcnt", 1}, {"tiplnc", "C"}, {"vlr", 1}, {"dtalnc", "2026-12-01"}},
         "/obs",
         "SELECT count(*) FROM financeiro.tb004"},
        {"infcpl", "mdfe.criar", ordered_json::object(), "/infcpl", "SELECT count(*) FROM mdfe.mdfe"},
        {"infcpl",
         "nfe.inserir",
         {{"demi", "2026-03-10"}, {"dsaient", "2026-03-10"}},
         "/infcpl",
         "SELECT count(*) FROM nfe.nfe"},
        {"adicionais",
         "nfe.inserir",
         {{"demi", "2026-03-10"}, {"dsaient", "2026-03-10"}},
         "/adicionais",
         "SELECT count(*) FROM nfe.nfe"},
        {"informacoes_complementares",
         "cte.criar",
         ordered_json::object(),
         "/informacoes_complementares",
         "SELECT count(*) FROM cte.cte"},
        {"obs", "cte.criar", ordered_json::object(), "/obs", "SELECT count(*) FROM cte.cte"},
        {"srv_discriminacao",
         "nfse.criar",
         ordered_json::object(),
         "/srv_discriminacao",
         "SELECT count(*) FROM nfse.nfse"},
        {"nfe_frase",
         "empresamgr.salvar",
         {{"nome", "Nova"}, {"cnpj", "11222333000181"}},
         "/nfe_frase",
         "SELECT count(*) FROM public.empresa"},
        {"nfse_frase",
         "empresamgr.salvar",
         {{"nome", "Nova"}, {"cnpj", "11222333000181"}},
         "/nfse_frase",
         "SELECT count(*) FROM public.empresa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        const std::string before = Scalar(c.Unchanged);
        const ordered_json answer = Served(c.Command, With(c.Data, c.Pointer, longo));
        EXPECT_EQ(answer.value("status", ""), "error");
        EXPECT_NE(
            answer.value("message", "")
                .find(fmt::format("Campo \"{}\" excede o tamanho máximo de {} caracteres", c.Key, kTextoLivre.Chars)),
            std::string::npos
        ) << answer.value("message", "");
        EXPECT_EQ(Scalar(c.Unchanged), before);
    }
}

// A search term has the width of what it searches: one of megabytes, matched case-blind against a thousand customers,
// held its request and database connection for minutes (the term is folded again for every row and column).
TEST_F(HostileSizes, SearchTermsPastTheirWidthAreRefusedBeforeAnySearch) {
    Sql("UPDATE usuario.\"user\" SET login = 'admin' WHERE cod = 1");  // every right: each search reads its term
    Sql("INSERT INTO geral.clientes (cod, codemp, nome, ativo) SELECT 1000 + g, 1, 'Cliente ' || g, TRUE "
        "FROM generate_series(1, 1000) AS g");
    const struct {
        std::string Command;
        std::string Key;
        ordered_json Data = ordered_json::object();
    } cases[] = {
        {"lookup.buscar", "texto", {{"entity", "cliente"}}},
        {"pdv.buscarprodutos", "termo"},
        {"pdv.buscarcliente", "termo"},
        {"pdv.buscarfuncionarios", "termo"},
        {"pdv.listarvendas", "busca"},
        {"pedido.buscar_produtos", "busca"},
        {"pedido.listar", "busca"},
        {"cobrancapix.buscarcliente", "busca"},
        {"dashboard.vendas_produto", "produto_nome"},
        {"fiscal.documento.listar", "busca"},
        {"mdfe.listar", "filtro"},
        {"cte.listar", "filtro"},
        {"nfse.listar", "filtro"},
        {"cliente.listar", "busca"},
        {"cliente.buscar", "termo"},
        {"produto.listar", "busca"},
        {"uf.buscar", "termo"},
        {"os.listar", "busca"},
        {"estoque.mvlistar", "busca"},
        {"previsao.listar", "busca"},
        {"auditoria.listar", "busca"},
        {"caixaentrada.listar", "busca"},
        {"nfeentrada.listar", "busca"},
        {"compras.listar", "busca"},
        {"veiculo.historico", "query"},
        {"veiculo.historico", "placa"},
        {"veiculo.resolver", "query"},
        {"veiculo.resolver", "placa"},
        {"veiculo.resolver", "searchby"},
    };
    const std::string refusal = fmt::format("excede o tamanho máximo de {} caracteres", kTextoBusca.Chars);
    for (const auto& c : cases) {
        for (const size_t n : {kTextoBusca.Chars, kTextoBusca.Chars + 1, size_t{3} << 20}) {
            SCOPED_TRACE(c.Command + " with " + std::to_string(n));
            const ordered_json answer = Served(c.Command, With(c.Data, "/" + c.Key, std::string(n, 'x')));
            const std::string message = answer.value("message", "");
            if (n > kTextoBusca.Chars) {
                EXPECT_EQ(answer.value("status", ""), "error");
                EXPECT_NE(message.find("Campo \"" + c.Key + "\" " + refusal), std::string::npos) << message;
            } else {
                EXPECT_EQ(message.find(refusal), std::string::npos) << message;
            }
        }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.clientes WHERE cod > 1000"), "1000");
}

// Texts stored before their width was checked (three of 3 MB pass an answer line) come back cut to that width and
// marked, so an order's render, its timeline and attachments, the inbox and the templates keep answering.
TEST_F(HostileSizes, TextsStoredBeforeTheirWidthComeBackCut) {
    Sql(R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (500, 1, 'Antigo');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (500, 500, 1, 'E');
        INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, ativo)
        SELECT 500 + g, 500, g, 'c' || g, 'texto', TRUE FROM generate_series(1, 3) g;
        INSERT INTO servico.os (cod, codemp) VALUES (500, 1);
        INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, idetapa_atual)
        VALUES (500, 'os', 500, 500, 500);
        UPDATE servico.os SET idwf_instancia = 500 WHERE cod = 500;
    )sql");
    const std::string big = "repeat('y', 3000000)";
    const struct {
        std::string_view Name;
        std::string Store;  // three rows of 3 MB
        std::string Command;
        ordered_json Data;
        std::string Pointer;  // the first cut text in the answer
        size_t Width;
    } cases[] = {
        {"answers in the render",
         "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) SELECT 500, 500 + g, " + big +
             " FROM generate_series(1, 3) g",
         "os_render.render",
         {{"idos", 500}},
         "/data/respostas/501/valor_texto",
         4000},
        {"descriptions in the render",
         "INSERT INTO workflow.evento (idinstancia, tipo, descricao) SELECT 500, 'nota', " + big +
             " FROM generate_series(1, 3)",
         "os_render.render",
         {{"idos", 500}},
         "/data/eventos/0/descricao",
         4000},
        {"captions in the render",
         "INSERT INTO workflow.anexo (idinstancia, legenda) SELECT 500, " + big + " FROM generate_series(1, 3)",
         "os_render.render",
         {{"idos", 500}},
         "/data/anexos/0/legenda",
         1000},
        {"timeline", "", "os_timeline.listar", {{"idos", 500}}, "/data/eventos/0/descricao", 4000},
        {"attachments", "", "os_anexo.listar", {{"idos", 500}}, "/data/anexos/0/legenda", 1000},
        {"inbox summaries",
         "INSERT INTO integracao.caixa_entrada (idemp, titulo, resumo) SELECT 1, 't', " + big +
             " FROM generate_series(1, 3)",
         "caixaentrada.listar",
         ordered_json::object(),
         "/data/items/0/resumo",
         2000},
        {"inbox titles",
         "INSERT INTO integracao.caixa_entrada (idemp, titulo, prioridade) SELECT 1, " + big +
             ", 3 FROM generate_series(1, 3)",
         "caixaentrada.listar",
         ordered_json::object(),
         "/data/items/0/titulo",
         1000},
        {"template descriptions",
         "INSERT INTO workflow.modelo (codemp, nome, status, descricao) SELECT 1, 'm', 'antigo', " + big +
             " FROM generate_series(1, 3)",
         "os_modelo.listar",
         {{"status", "antigo"}},
         "/data/items/0/descricao",
         4000},
        {"rule values",
         "INSERT INTO workflow.checklist_regra (idchecklist, valor) SELECT 501, " + big + " FROM generate_series(1, 3)",
         "os_checklist_regra.listar",
         {{"idchecklist", 501}},
         "/data/regras/0/valor",
         1000},
        {"rule values in the preview", "", "os_render.preview", {{"idmodelo", 500}}, "/data/regras/0/valor", 1000},
        {"transition values",
         "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, condicao_valor) SELECT 500, 500, " + big +
             " FROM generate_series(1, 3)",
         "os_workflow.transicao.listar",
         {{"idetapa_origem", 500}},
         "/data/transicoes/0/condicao_valor",
         1000},
        {"transition values in the preview",
         "",
         "os_render.preview",
         {{"idmodelo", 500}},
         "/data/transicoes/500/0/condicao_valor",
         1000},
        {"an inbox entry's history",
         "INSERT INTO integracao.caixa_entrada_historico (idemp, identrada, acao, observacao, usuario_nome) "
         "SELECT 1, 900, 'ALTERACAO_STATUS', " +
             big + ", " + big + " FROM generate_series(1, 3)",
         "caixaentrada.historico",
         {{"id", 900}},
         "/data/items/0/observacao",
         1000},
        {"an order's photos",
         "INSERT INTO servico.os_foto (idos, obs, nome_usuario) SELECT 500, " + big +
             ", 'u' FROM generate_series(1, 3)",
         "os_foto.listar",
         {{"idos", 500}},
         "/data/fotos/0/obs",
         1000},
        {"an order's signatures",
         "INSERT INTO servico.os_assinatura (idos, tipo, nome_cliente, caminho) SELECT 500, 't' || g, " + big +
             ", '-' FROM generate_series(1, 3) g",
         "os_foto.listar_assinaturas",
         {{"idos", 500}},
         "/data/assinaturas/0/nome_cliente",
         1000},
        {"an order's part lines",
         "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot, hist) SELECT 500, 1, 1, 1, 1, " + big +
             " FROM generate_series(1, 3)",
         "os.obter",
         {{"cod", 500}},
         "/data/itens/0/hist",
         1000},
        {"an order's service lines",
         "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot, hist) SELECT 500, 1, 1, 1, 1, " + big +
             " FROM generate_series(1, 3)",
         "os.obter",
         {{"cod", 500}},
         "/data/servicos/0/hist",
         1000},
        {"an order's timeline in the fetch",
         "INSERT INTO servico.tbupdmsn (idemp, idos, dtacd, obs) SELECT 1, 500, now() - g * interval '1 s', " + big +
             " FROM generate_series(1, 3) g",
         "os.obter",
         {{"cod", 500}},
         "/data/timeline/0/obs",
         1000},
        {"an order's timeline", "", "os.timeline.listar", {{"idos", 500}}, "/data/items/0/obs", 1000},
        {"descriptions in the runtime view",
         "",
         "workflow.runtime",
         {{"idos", 500}},
         "/data/timeline/0/descricao",
         4000},
        {"answers in the runtime view", "", "workflow.runtime", {{"idos", 500}}, "/data/respostas/0/valor_texto", 4000},
        {"captions in the runtime view", "", "workflow.runtime", {{"idos", 500}}, "/data/anexos/0/legenda", 1000},
        {"sales",
         "INSERT INTO vendas.vnd (codemp, stavnd, obs) SELECT 1, 'A', " + big + " FROM generate_series(1, 3)",
         "pdv.listarvendas",
         ordered_json::object(),
         "/data/vendas/0/obs",
         1000},
        {"a sales order's lines",
         "INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (500, 1, 'A'); "
         "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot, hist) SELECT 500, 1, 1, 1, 1, " +
             big + " FROM generate_series(1, 3)",
         "pedido.itens",
         {{"codvnd", 500}},
         "/data/itens/0/hist",
         1000},
        {"a ledger",
         "INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (1, 1, 'Caixa'); "
         "INSERT INTO financeiro.tb004 (idemp, tiplnc, idcnt, dtalnc, vlr, obs) SELECT 1, 'C', 1, CURRENT_DATE, 1, " +
             big + " FROM generate_series(1, 3)",
         "extrato.listar",
         {{"idcnt", 1}},
         "/data/items/0/obs",
         1000},
        {"titles",
         "INSERT INTO financeiro.tb001 (idemp, tiplnc, dtavnc, vlr, vlrsld, obs) SELECT 1, 'C', CURRENT_DATE, 1, 1, " +
             big + " FROM generate_series(1, 3)",
         "previsao.listar",
         ordered_json::object(),
         "/data/items/0/obs",
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Store.empty()) Sql(c.Store);
        const ordered_json answer = Served(c.Command, c.Data);
        ASSERT_EQ(answer.value("status", ""), "success") << answer.value("message", "");
        EXPECT_EQ(answer.value(ordered_json::json_pointer(c.Pointer), ""), std::string(c.Width, 'y') + "\u2026");
    }
}
// Rows every user may add to one record without end (an order's timeline, a sales order's lines, a register's open
// sales, the notices of a company) come back as the newest that fit, with the count of all of them: before, 450
// timeline notes of 10 000 quotes, 431 lines or 300 notices of 30 KB made the order, the sales order or the notice
// centre fail for everyone.
TEST_F(HostileSizes, HistoriesAnswerTheirNewestRowsWithTheCountOfAll) {
    Sql(R"sql(
        INSERT INTO servico.os (cod, codemp) VALUES (600, 1);
        INSERT INTO servico.tbupdmsn (idemp, idos, dtacd, obs)
        SELECT 1, 600, TIMESTAMP '2026-01-01' + g * interval '1 min', 'n' || g || repeat('"', 9990)
          FROM generate_series(1, 600) g;
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (600, 1, 'A');
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot, hist)
        SELECT 600, 1, 1, 1, 1, repeat('"', 10000) FROM generate_series(1, 1001);
        INSERT INTO vendas.vnd (cod, codemp, codcx, stavnd, obs) SELECT 10000 + g, 1, 9, 'A', 'n' || g
          FROM generate_series(1, 1001) g;
        INSERT INTO suporte.notificacao_acesso (idemp, usuario) VALUES (1, 1);
        INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload, atualizado_em)
        SELECT 1, 1 + g % 2, lpad(g::text, 36, '0'), 1,
               jsonb_build_object('id', lpad(g::text, 36, '0'), 'description', repeat('"', 4000),
                                  'title', repeat('"', 4000), 'key', repeat('"', 4000), 'module', repeat('"', 4000)),
               TIMESTAMP '2026-01-01' + g * interval '1 min'
          FROM generate_series(1, 600) g;
    )sql");
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Rows;   // pointer to the rows
        std::string Total;  // pointer to the count of all
        int64_t Stored;
        size_t MaxRows;
        std::string NewestPointer;  // where the newest row is: its first characters
        std::string Newest;
    } cases[] = {
        {"an order's timeline in the fetch",
         "os.obter",
         {{"cod", 600}},
         "/data/timeline",
         "/data/timeline_total",
         600,
         kMaxHistoricoListado,
         "/data/timeline/499/obs",
         "n600"},
        {"an order's timeline",
         "os.timeline.listar",
         {{"idos", 600}},
         "/data/items",
         "/data/total",
         600,
         kMaxHistoricoListado,
         "/data/items/499/obs",
         "n600"},
        {"a sales order's lines",
         "pedido.itens",
         {{"codvnd", 600}},
         "/data/itens",
         "/data/total",
         1001,
         kMaxLinhas,
         "",
         ""},
        {"a register's open sales",
         "pdv.listarvendasabertas",
         {{"codcx", 9}},
         "/data/fichas",
         "/data/total",
         1001,
         kMaxLinhas,
         "/data/fichas/999/obs",
         "n1001"},
        {"the notices of a company",
         "notificacoes.listar",
         ordered_json::object(),
         "/data/items",
         "/data/total",
         600,
         500,
         "/data/items/0/payload",
         R"({"id": "000000000000000000000000000000000600")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Served(c.Command, c.Data);
        ASSERT_EQ(answer.value("status", ""), "success") << answer.value("message", "").substr(0, 300);
        EXPECT_LT(answer.dump().size(), size_t{5} << 20);
        const ordered_json& rows = answer[ordered_json::json_pointer(c.Rows)];
        EXPECT_GT(rows.size(), 0u);
        EXPECT_LE(rows.size(), c.MaxRows);
        EXPECT_EQ(answer[ordered_json::json_pointer(c.Total)], c.Stored);
        if (!c.Newest.empty()) {
            EXPECT_EQ(
                answer.value(ordered_json::json_pointer(c.NewestPointer), "").substr(0, c.Newest.size()), c.Newest
            );
        }
        for (const ordered_json& row : rows) EXPECT_FALSE(row.contains("total"));
    }
}

// What one user adds row by row is bounded where it is added: a sale takes as many lines as a request may carry, and
// each user keeps a bounded number of notices, the oldest read one giving way to a new one.
TEST_F(HostileSizes, RowsAddedOneByOneHaveTheirMaximum) {
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, staprod, multemp) VALUES (700, 1, 'P', 1, TRUE, 'F');
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (700, 1, 'A');
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot)
        SELECT 700, 700, 1, 1, 1 FROM generate_series(1, 999);
        INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload, atualizado_em)
        SELECT 1, 1, lpad(g::text, 36, '0'), 1, jsonb_build_object('read', g IN (300, 301)),
               TIMESTAMP '2026-01-01' + g * interval '1 min'
          FROM generate_series(1, 499) g;
        INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload)
        SELECT 1, 2, lpad(g::text, 36, 'b'), 1, '{}' FROM generate_series(1, 10) g;
    )sql");
    for (const std::string command : {"pedido.item_inserir", "pdv.adicionaritem"}) {
        SCOPED_TRACE(command);
        const ordered_json linha = {{"codvnd", 700}, {"codprod", 700}, {"qtde", 1}, {"vlrunit", 1}};
        Sql("DELETE FROM vendas.vnditns WHERE codvnd = 700 AND cod > (SELECT min(cod) + 998 FROM vendas.vnditns "
            "WHERE codvnd = 700)");
        const ordered_json aceita = Served(command, linha);
        EXPECT_EQ(aceita.value("status", ""), "success") << aceita.value("message", "");
        const ordered_json recusa = Served(command, linha);
        EXPECT_EQ(recusa.value("status", ""), "error");
        EXPECT_NE(recusa.value("message", "").find("Documento excede o máximo de 1000 itens"), std::string::npos)
            << recusa.value("message", "");
        EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.vnditns WHERE codvnd = 700"), "1000");
    }

    const auto aviso = [](std::string_view id) {
        return ordered_json{
            {"notice", ordered_json{{"id", id}, {"revision", 1}, {"level", "error"}, {"title", "t"}}.dump()}};
    };
    const std::string novos[] = {
        "aaaaaaaa-0000-0000-0000-000000000001",
        "aaaaaaaa-0000-0000-0000-000000000002",
        "aaaaaaaa-0000-0000-0000-000000000003"};
    for (const std::string& id : novos)
        EXPECT_EQ(Served("notificacoes.registrar", aviso(id)).value("status", ""), "success");
    // 499 + 3 = 502: the two read ones gave way, then nothing more; the other user's notices stay.
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao WHERE usuario = 1"), "500");
    EXPECT_EQ(
        Scalar(
            "SELECT count(*) FROM suporte.notificacao WHERE usuario = 1 AND id IN ('" + std::string(33, '0') +
            "300', '" + std::string(33, '0') + "301')"
        ),
        "0"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao WHERE usuario = 1 AND id LIKE 'aaaaaaaa-%'"), "3");
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao WHERE usuario = 2"), "10");
    // Past that, the oldest unread one gives way.
    EXPECT_EQ(
        Served("notificacoes.registrar", aviso("aaaaaaaa-0000-0000-0000-000000000004")).value("status", ""), "success"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao WHERE usuario = 1"), "500");
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao WHERE id = '" + std::string(35, '0') + "1'"), "0");
}

// A line that replaces an order's lines is an object naming its product: anything else is refused before the
// stored lines are touched. Before, [5], ["x"], [null] or [{}] were saved as a blank line, answered as success,
// and the order's real lines were gone.
TEST_F(HostileSizes, ReplacingLinesTakesOnlyObjectsNamingTheirProduct) {
    Sql(R"sql(
        INSERT INTO servico.os (cod, codemp, staos) VALUES (800, 1, 'A');
        INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot) VALUES (800, 1, 2, 5, 10);
        INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot) VALUES (800, 1, 1, 7, 7);
    )sql");
    const struct {
        std::string_view Name;
        ordered_json Element;
        std::string Refusal;  // past 'Item 2 de "<key>" '
    } elements[] = {
        {"a number", 5, "não é um objeto"},
        {"a text", "x", "não é um objeto"},
        {"an array", ordered_json::array(), "não é um objeto"},
        {"null", nullptr, "não é um objeto"},
        {"a deep array", ordered_json::parse(std::string(500, '[') + std::string(500, ']')), "não é um objeto"},
        {"an empty object", ordered_json::object(), "sem \"codprod\""},
        {"an object without its product", {{"qtde", 1}, {"vlrunit", 3}}, "sem \"codprod\""},
    };
    for (const auto& [command, key, table] :
         {std::tuple{"os.itens.salvar", "itens", "servico.ositens"},
          {"os.servicos.salvar", "servicos", "servico.ossrv"}}) {
        for (const auto& e : elements) {
            SCOPED_TRACE(std::string(command) + " with " + std::string(e.Name));
            const ordered_json linhas = {{{"codprod", 1}, {"qtde", 1}}, e.Element};
            const ordered_json answer = Served(command, {{"idos", 800}, {key, linhas}});
            EXPECT_EQ(answer.value("status", ""), "error");
            EXPECT_NE(
                answer.value("message", "").find(fmt::format("Item 2 de \"{}\" {}", key, e.Refusal)), std::string::npos
            ) << answer.value("message", "");
            EXPECT_EQ(
                Scalar(fmt::format("SELECT count(*) || ':' || max(codprod) FROM {} WHERE idos = 800", table)), "1:1"
            );
        }
        // A list of another type is not "no list", and a product is a number, never text that would store product 0.
        const struct {
            std::string_view Name;
            ordered_json Lista;
            std::string Refusal;  // {} is the list's key
        } listas[] = {
            {"a text as the list", "x", "Valor inválido em \"{}\""},
            {"an object as the list", {{"codprod", 1}}, "Valor inválido em \"{}\""},
            {"a number as the list", 5, "Valor inválido em \"{}\""},
            {"a product as numeric text", {{{"codprod", "1"}, {"qtde", 1}}}, "Valor inválido em \"codprod\""},
            {"a null product", {{{"codprod", nullptr}, {"qtde", 1}}}, "Valor inválido em \"codprod\""},
        };
        for (const auto& l : listas) {
            SCOPED_TRACE(std::string(command) + " with " + std::string(l.Name));
            const ordered_json answer = Served(command, {{"idos", 800}, {key, l.Lista}});
            EXPECT_EQ(answer.value("status", ""), "error");
            EXPECT_NE(answer.value("message", "").find(fmt::format(fmt::runtime(l.Refusal), key)), std::string::npos)
                << answer.value("message", "");
            EXPECT_EQ(
                Scalar(fmt::format("SELECT count(*) || ':' || max(codprod) FROM {} WHERE idos = 800", table)), "1:1"
            );
        }
        SCOPED_TRACE(command);
        // A line of product 0 (a free line described by its history) is still a line.
        const ordered_json livre = {{{"codprod", 0}, {"hist", "Mão de obra"}, {"qtde", 1}, {"vlrunit", 4}}};
        EXPECT_EQ(Served(command, {{"idos", 800}, {key, livre}}).value("status", ""), "success");
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) || ':' || max(codprod) FROM {} WHERE idos = 800", table)), "1:0");
    }
}

// A rule's or a transition's value sent as another JSON type is refused, never stored as an empty text that would
// then match an empty answer.
TEST_F(HostileSizes, ComparedValuesOfAnotherTypeAreRefused) {
    Sql(R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (600, 1, 'Tipos');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (600, 600, 1, 'E'), (601, 600, 2, 'F');
        INSERT INTO workflow.checklist (id, idetapa, ordem, nome, tipo, ativo) VALUES (600, 600, 1, 'c', 'texto', TRUE);
    )sql");
    const struct {
        std::string Command;
        ordered_json Data;
        std::string Key;
        std::string Count;
    } targets[] = {
        {"os_checklist_regra.salvar", {{"idchecklist", 600}}, "valor", "workflow.checklist_regra"},
        {"os_workflow.transicao.salvar",
         {{"idetapa_origem", 600}, {"idetapa_destino", 601}},
         "condicao_valor",
         "workflow.transicao"},
    };
    for (const auto& t : targets) {
        const std::string before = Scalar("SELECT count(*) FROM " + t.Count);
        for (const ordered_json& value :
             {ordered_json(5), ordered_json(true), ordered_json::array({"a"}), ordered_json{{"a", 1}}}) {
            SCOPED_TRACE(t.Key + " = " + value.dump());
            ordered_json data = t.Data;
            data[t.Key] = value;
            EXPECT_EQ(Served(t.Command, data).value("message", ""), fmt::format("Valor inválido em \"{}\"", t.Key));
            EXPECT_EQ(Scalar("SELECT count(*) FROM " + t.Count), before);
        }
        ordered_json data = t.Data;
        data[t.Key] = " 5 ";
        EXPECT_EQ(Served(t.Command, data).value("status", ""), "success");
        EXPECT_EQ(Scalar("SELECT " + t.Key + " FROM " + t.Count + " ORDER BY id DESC LIMIT 1"), "5");
    }
}

// How many bytes `text` takes as the answer writes it.
size_t WrittenBytes(const std::string& text) {
    return ToWireJson(ordered_json(text)).size() - 2;
}

// Every answer whose rows are bounded holds at most its rows of texts cut by the bytes the answer writes, never by
// characters alone: before, 4-byte characters or control characters (written as "\u0001") in a thousand lines and
// five hundred events made an order fail to open for everyone. The cut never splits a character.
void HostileSizes::AnswersAtTheirMaxima(bool listas, bool visao) {
    const struct {
        std::string_view Name;
        std::string Unit;  // one character as stored
    } kinds[] = {
        {"plain letters", "a"},
        {"4-byte characters", "\U0001F600"},
        {"control characters", "\x01"},
        {"quotes", "\""},
    };
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Rows;
        std::string Total;  // empty: every stored row is answered
        int64_t Stored;
        size_t MaxRows;
        std::string Text;  // the cut member of each row
        size_t Bytes;      // what it may take written, before the mark
    } cases[] = {
        {"an order's part lines", "os.obter", {{"cod", 700}}, "/data/itens", "", 1000, 1000, "hist", 1000},
        {"an order's service lines", "os.obter", {{"cod", 700}}, "/data/servicos", "", 1000, 1000, "hist", 1000},
        {"an order's timeline in the fetch",
         "os.obter",
         {{"cod", 700}},
         "/data/timeline",
         "/data/timeline_total",
         600,
         500,
         "obs",
         1000},
        {"an order's timeline",
         "os.timeline.listar",
         {{"idos", 700}},
         "/data/items",
         "/data/total",
         600,
         500,
         "obs",
         1000},
        {"a sales order's lines",
         "pedido.itens",
         {{"codvnd", 700}},
         "/data/itens",
         "/data/total",
         1001,
         1000,
         "hist",
         1000},
        {"a sale's lines",
         "pdv.listaritens",
         {{"codvnd", 700}},
         "/data/itens",
         "/data/total",
         1001,
         1000,
         "hist",
         1000},
        {"a sale with its lines",
         "pdv.obtervenda",
         {{"codvnd", 700}},
         "/data/itens",
         "/data/itens_total",
         1001,
         1000,
         "hist",
         1000},
        {"approval requests",
         "os_workflow.aprovacao.listar",
         {{"idos", 700}},
         "/data/aprovacoes",
         "/data/total",
         600,
         500,
         "obs",
         1000},
        {"attachments", "os_anexo.listar", {{"idos", 700}}, "/data/anexos", "/data/total", 1001, 1000, "legenda", 4000},
        {"approval requests in the runtime view",
         "workflow.runtime",
         {{"idos", 700}},
         "/data/aprovacoes",
         "/data/aprovacoes_total",
         600,
         500,
         "obs",
         1000},
        {"attachments in the runtime view",
         "workflow.runtime",
         {{"idos", 700}},
         "/data/anexos",
         "/data/anexos_total",
         1001,
         1000,
         "legenda",
         4000},
        {"an order's part lines in the runtime view",
         "workflow.runtime",
         {{"idos", 700}},
         "/data/pecas",
         "/data/pecas_total",
         1001,
         1000,
         "descricao",
         250},
        {"an order's service lines in the runtime view",
         "workflow.runtime",
         {{"idos", 700}},
         "/data/servicos",
         "/data/servicos_total",
         1001,
         1000,
         "descricao",
         250},
    };
    // The tables the runtime view reads through the search path, so its lines are there to bound.
    std::ifstream searchPath(std::string(kSourceDir) + "/tests/sql/wf_runtime_sem_esquema.sql");
    std::stringstream searchPathSql;
    searchPathSql << searchPath.rdbuf();
    ASSERT_FALSE(searchPathSql.str().empty());
    Sql(searchPathSql.str());
    for (const auto& k : kinds) {
        if (!visao && k.Unit == "a") continue;
        SCOPED_TRACE(k.Name);
        const auto repeated = [&](size_t times) {
            std::string hex;
            for (const unsigned char c : k.Unit) hex += fmt::format("{:02x}", c);
            return fmt::format("repeat(convert_from('\\x{}', 'UTF8'), {})", hex, times);
        };
        const std::string text = repeated(2000);
        // Every field of a template answered at the answer's width, and one more.
        const std::string respostaLarga = repeated(TCommandOSWorkflow::kTextoLongo.Chars);
        Sql(fmt::format(
            R"sql(
            DELETE FROM workflow.anexo; DELETE FROM workflow.aprovacao; DELETE FROM servico.ositens;
            DELETE FROM servico.ossrv; DELETE FROM servico.tbupdmsn; DELETE FROM servico.os; DELETE FROM workflow.instancia;
            DELETE FROM vendas.vnditns; DELETE FROM vendas.vnd; DELETE FROM estoque.prdto;
            INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (1, 1, 'Peça');
            INSERT INTO servico.os (cod, codemp) VALUES (700, 1);
            INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot, hist)
            SELECT 700, 1, 1, 1, 1, {0} FROM generate_series(1, 1000);
            INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot, hist)
            SELECT 700, 1, 1, 1, 1, {0} FROM generate_series(1, 1000);
            INSERT INTO servico.tbupdmsn (idemp, idos, dtacd, obs)
            SELECT 1, 700, TIMESTAMP '2026-01-01' + g * interval '1 min', {0} FROM generate_series(1, 600) g;
            INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (700, 1, 'A');
            INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot, hist)
            SELECT 700, 1, 1, 1, 1, {0} FROM generate_series(1, 1001);
            INSERT INTO workflow.modelo (id, codemp, nome) VALUES (700, 1, 'M') ON CONFLICT DO NOTHING;
            INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (700, 700, 1, 'E') ON CONFLICT DO NOTHING;
            INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, idetapa_atual)
            VALUES (700, 'os', 700, 700, 700);
            UPDATE servico.os SET idwf_instancia = 700 WHERE cod = 700;
            INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status, obs)
            SELECT 700, g, 'pendente', {0} FROM generate_series(1, 600) g;
            INSERT INTO workflow.anexo (idinstancia, legenda) SELECT 700, {0} FROM generate_series(1, 1001);
            DELETE FROM servico.os_item;
            INSERT INTO servico.os_item (codos, tipo, codprd, descricao)
            SELECT 700, t, 1, {0} FROM generate_series(1, 1001), unnest(ARRAY['P', 'S']) t;
            INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto)
            SELECT 700, g, {1} FROM generate_series(1, {2}) g;
            )sql",
            text,
            respostaLarga,
            kMaxCamposModelo + 1
        ));
        // Plain letters only matter to the view's answers, which fit their bytes whole.
        for (const auto& c : cases) {
            if (!listas || k.Unit == "a") break;
            SCOPED_TRACE(c.Name);
            const ordered_json answer = Served(c.Command, c.Data);
            ASSERT_EQ(answer.value("status", ""), "success") << answer.value("message", "").substr(0, 300);
            const ordered_json& rows = answer[ordered_json::json_pointer(c.Rows)];
            if (!c.Total.empty()) {
                EXPECT_EQ(answer[ordered_json::json_pointer(c.Total)], c.Stored);
            }
            EXPECT_EQ(rows.size(), c.MaxRows);
            for (const ordered_json& row : rows) {
                const std::string cut = row.value(c.Text, "");
                ASSERT_TRUE(cut.ends_with(kMarcaTextoCortado)) << cut.substr(0, 40);
                const std::string shown = cut.substr(0, cut.size() - kMarcaTextoCortado.size());
                EXPECT_LE(WrittenBytes(shown), c.Bytes);
                // The longest start within the bound: whole characters, one more would pass it.
                EXPECT_EQ(shown.size() % k.Unit.size(), 0u);
                EXPECT_TRUE(WrittenBytes(shown + k.Unit) > c.Bytes || shown.size() == 1000 * k.Unit.size());
                EXPECT_EQ(shown.find_first_not_of(k.Unit), std::string::npos);
                EXPECT_FALSE(row.contains("total"));
            }
        }
        // The runtime view answers all of it at once, well under the answer's maximum: the answers come by id, each
        // whole where its characters fit its bytes, while their texts fit 1 MiB as written; before, 2,000 answers of
        // 4,000 plain letters passed the maximum alone, and the order's lines had no limit.
        if (!visao) continue;
        SCOPED_TRACE("the whole runtime view");
        const ordered_json view = Served("workflow.runtime", {{"idos", 700}});
        ASSERT_EQ(view.value("status", ""), "success") << view.value("message", "").substr(0, 300);
        EXPECT_LT(ToWireJson(view).size(), kMaxAnswerBytes - (size_t{1} << 20));
        const ordered_json& respostas = view["data"]["respostas"];
        EXPECT_EQ(view["data"]["respostas_total"], kMaxCamposModelo + 1);
        ASSERT_FALSE(respostas.empty());
        std::string stored;
        for (size_t i = 0; i < TCommandOSWorkflow::kTextoLongo.Chars; ++i) stored += k.Unit;
        const std::string first = respostas[0].value("valor_texto", "");
        const size_t bytesDaResposta = 4 * TCommandOSWorkflow::kTextoLongo.Chars;  // what any printable text takes
        if (WrittenBytes(stored) <= bytesDaResposta) {
            EXPECT_EQ(first, stored);
        } else {
            ASSERT_TRUE(first.ends_with(kMarcaTextoCortado));
            EXPECT_LE(WrittenBytes(first.substr(0, first.size() - kMarcaTextoCortado.size())), bytesDaResposta);
        }
        constexpr size_t kTextosDasRespostas = size_t{1} << 20;
        size_t written = 0;
        int64_t previous = 0;
        for (const ordered_json& row : respostas) {
            EXPECT_EQ(row.value("valor_texto", ""), first);
            EXPECT_GT(row.value("id", int64_t{0}), previous);
            previous = row.value("id", int64_t{0});
            written += WrittenBytes(first) + 2;  // with its quotes
            EXPECT_FALSE(row.contains("total"));
        }
        // Within the bound, and filled to within about one answer of it.
        EXPECT_LE(written, kTextosDasRespostas);
        EXPECT_GT(written + 2 * (WrittenBytes(first) + 2 + kMarcaTextoCortado.size()), kTextosDasRespostas);
    }
}

TEST_F(HostileSizes, BoundedAnswersFitWhateverTheCharacters) {
    AnswersAtTheirMaxima(true, false);
}

TEST_F(HostileSizes, TheRuntimeViewFitsWithEverySectionAtItsMaximum) {
    AnswersAtTheirMaxima(false, true);
}
}  // namespace

namespace {
// A runtime view gathers sections each bounded on its own: answers within their bytes and count, with the count of
// all, and past one answer's room the later sections cut and marked with their totals, so the view is answered
// whatever its sections hold. Before, an order's answers came all at their width (2,001 of 4,000 letters, 8 MB), and
// a work order's fields at their width beside its other sections passed the answer's maximum: neither view opened.
TEST_F(HostileSizes, RuntimeViewsKeepTheirSectionsWithinOneAnswer) {
    Sql(fmt::format(
        R"sql(
        INSERT INTO servico.os (cod, codemp, idwf_instancia) VALUES (700, 1, 700);
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (700, 1, 'A');
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (700, 1, 'M');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (700, 700, 1, 'E');
        INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, idetapa_atual, status)
        VALUES (700, 'os', 700, 700, 700, 'ativo'), (701, 'pedido', 700, 700, 700, 'ativo');
        INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto)
        SELECT i, g, repeat('r', {}) FROM generate_series(1, {}) g, unnest(ARRAY[700, 701]) i;
        )sql",
        TCommandOSWorkflow::kTextoLongo.Chars,
        kMaxCamposModelo + 1
    ));
    const struct {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Wide;  // the section that holds the template's fields
        size_t WideTotal;  // what it is marked to have had, once cut
    } views[] = {
        {"a work order's runtime", "workflow.runtime", {{"idos", 700}}, "campos", 1500},
        {"a sale order's runtime", "pedido.workflow_runtime", {{"codvnd", 700}}, "campos", 1500},
        // The structure: the template and its stages (with their fields).
        {"a work order's form", "os_render.render", {{"idos", 700}}, "estrutura", 2},
    };
    const auto viewOf = [&](const auto& v) {
        const ordered_json answer = Served(v.Command, v.Data);
        EXPECT_EQ(answer.value("status", ""), "success") << answer.value("message", "").substr(0, 300);
        EXPECT_LE(ToWireJson(answer).size(), kMaxAnswerBytes);
        return answer.value("data", ordered_json::object());
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.Name);
        const ordered_json data = viewOf(v);
        EXPECT_EQ(data["respostas_total"], kMaxCamposModelo + 1);
        const ordered_json& respostas = data["respostas"];
        EXPECT_GT(respostas.size(), 0u);
        EXPECT_LT(respostas.size(), kMaxCamposModelo);
        if (v.Command == "pedido.workflow_runtime") {
            EXPECT_LE(ToWireJson(respostas).size(), static_cast<size_t>(kBytesRespostasRuntime));
        }
    }
    // The instances move to a template whose current stage has fields at their configuration's width: alone they
    // pass one answer's room (a template of its own, as the form's structure is kept per template once read).
    constexpr int kCampos = 1500;
    Sql(fmt::format(
        R"sql(
        INSERT INTO workflow.modelo (id, codemp, nome) VALUES (701, 1, 'Largo');
        INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (701, 701, 1, 'E');
        INSERT INTO workflow.checklist (idetapa, nome, tipo, ordem, ativo, config)
        SELECT 701, 'C', 'texto', g, TRUE, jsonb_build_object('d', repeat('c', 6000)) FROM generate_series(1, {}) g;
        UPDATE workflow.instancia SET idmodelo = 701, idetapa_atual = 701 WHERE id IN (700, 701);
        )sql",
        kCampos
    ));
    for (const auto& v : views) {
        SCOPED_TRACE(std::string(v.Name) + ", with wide fields");
        const ordered_json data = viewOf(v);
        EXPECT_EQ(data[v.Wide + "_total"], v.WideTotal);
        EXPECT_GT(data[v.Wide].size(), 0u);
        EXPECT_LT(data[v.Wide].size(), v.WideTotal);
        // Later sections keep the totals they had.
        EXPECT_EQ(data["respostas_total"], kMaxCamposModelo + 1);
    }
}
}  // namespace
