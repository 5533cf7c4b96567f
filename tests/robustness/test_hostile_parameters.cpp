#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/MasterDb.hpp"

// The worst parameter of each family whose readers were tightened, sent through the real request road: each is
// answered in the server's own words (never the database's or the JSON library's text), and a refused write
// leaves no row behind.
namespace {
class HostileParameters : public TMasterDb {};

// Texts that only PostgreSQL or the JSON library write.
constexpr std::string_view kForeignTexts[] = {
    "ERROR:",
    "HINT",
    "CONTEXT",
    "invalid input syntax",
    "out of range",
    "value too long",
    "numeric field overflow",
    "[json.exception",
    "syntax error",
    "does not exist",
};

struct TCase {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string_view Status;     // "success" or "error"
    std::string_view Contains;   // part of the message
    std::string Unchanged = {};  // a count that must stay 0
};

TEST_F(HostileParameters, WorstParameterOfEachFamilyIsAnsweredCleanly) {
    const std::string placaLonga(100000, 'A');
    constexpr uint64_t kMaxU64 = 18446744073709551615ULL;
    const TCase cases[] = {
        {"nf-e draft without dates",
         "nfe.inserir",
         ordered_json::object(),
         "error",
         "Campo \"demi\" é obrigatório",
         "SELECT count(*) FROM nfe.nfe"},
        {"nf-e draft change with a malformed date",
         "nfe.atualizar",
         {{"nfe_id", 1}, {"demi", "abc"}, {"dsaient", "2026-01-01"}},
         "error",
         "Data inválida em \"demi\""},
        {"nf-e instalment out of the calendar",
         "nfe.duplicata_inserir",
         {{"nfe_id", 1}, {"dtavnc", "2026-13-45"}},
         "error",
         "Data inválida em \"dtavnc\"",
         "SELECT count(*) FROM nfe.nfeduplicatas"},
        {"purchase change without dates",
         "compras.alterar",
         {{"id", 1}},
         "error",
         "Campo \"dtaemissao\" é obrigatório"},
        {"purchase freight no column holds",
         "compras.novo",
         {{"vlrfrete", 1e308}},
         "error",
         "Valor fora do intervalo em \"vlrfrete\"",
         "SELECT count(*) FROM compras.cmp"},
        {"purchase listing from a malformed date",
         "compras.listar",
         {{"dataini", "abc"}},
         "error",
         "Data inválida em \"dataini\""},
        {"sales order discount no column holds",
         "pedido.novo",
         {{"codcli", 1}, {"dsctotvlr", 9.3e18}},
         "error",
         "Valor fora do intervalo em \"dsctotvlr\"",
         "SELECT count(*) FROM vendas.vnd"},
        {"company parameter wider than numeric(9,4)",
         "parametros.salvar",
         {{"dscmax", 2147483648ULL}},
         "error",
         "Valor fora do intervalo em \"dscmax\""},
        {"vehicle plate of 100,000 characters",
         "veiculo.salvar",
         {{"placa", placaLonga}},
         "error",
         "Campo \"placa\" excede o tamanho máximo de 60 caracteres",
         "SELECT count(*) FROM servico.veiculo"},
        {"customer name longer than its column",
         "cliente.novo",
         {{"nome", std::string(151, 'n')}},
         "error",
         "Campo \"nome\" excede o tamanho máximo de 150 caracteres",
         "SELECT count(*) FROM geral.clientes"},
        // Families without widths of their own: the database's refusal is answered in the server's words,
        // naming the parameter, and the failed statement (or its transaction) leaves nothing.
        {"supplier name longer than its column, inside a transaction",
         "fornecedor.novo",
         {{"nome", std::string(61, 'n')}},
         "error",
         "Campo \"nome\" excede o tamanho máximo de 60 caracteres",
         "SELECT count(*) FROM geral.frndor"},
        {"customer group name longer than its column",
         "clientegrupo.novo",
         {{"nome", std::string(101, 'g')}},
         "error",
         "Campo \"nome\" excede o tamanho máximo de 100 caracteres",
         "SELECT count(*) FROM geral.clientesgrupo"},
        {"customer birth date out of the calendar",
         "cliente.alterar",
         {{"cod", 1}, {"nome", "X"}, {"dtansc", "2026-02-30"}},
         "error",
         "Data inválida em \"dtansc\""},
        {"customer page beyond 64 bits", "cliente.listar", {{"pagina", kMaxU64}, {"limite", -5}}, "success", ""},
        {"supplier listing at a negative offset", "fornecedor.listar", {{"offset", -3}}, "success", ""},
        {"employee listing at a negative offset", "colaborador.listar", {{"offset", -3}}, "success", ""},
        {"ct-e listing with negative limit and offset", "cte.listar", {{"limite", -1}, {"offset", -1}}, "success", ""},
        {"nfs-e listing with negative limit and a bad date",
         "nfse.listar",
         {{"limite", -1}, {"dt_ini", "abc"}},
         "error",
         "Data inválida em \"dt_ini\""},
        {"mdf-e listing with negative limit and offset",
         "mdfe.listar",
         {{"limite", -1}, {"offset", -1}},
         "success",
         ""},
        {"mdf-e emission at hour 25",
         "mdfe.criar",
         {{"dhemi", "2026-01-01 25:00"}},
         "error",
         "Data inválida em \"dhemi\"",
         "SELECT count(*) FROM mdfe.mdfe"},
        {"bank statement change without a date",
         "extrato.alterar",
         {{"id", 1}, {"idfav", 1}, {"vlr", 10}},
         "error",
         "Campo \"dtalnc\" é obrigatório"},
        {"forecast settled on a malformed date",
         "previsao.baixar",
         {{"ids", "1"}, {"dtabaixa", "2026-13-45"}},
         "error",
         "Data inválida em \"dtabaixa\""},
        {"service order id of 2^64 - 1",
         "os.finalizar",
         {{"idos", kMaxU64}},
         "error",
         "Valor fora do intervalo em \"idos\""},
        {"service order closed on a malformed date",
         "os.finalizar",
         {{"idos", 1}, {"dtabx", "abc"}},
         "error",
         "Data inválida em \"dtabx\""},
        {"agenda period out of the calendar",
         "agenda.periodo",
         {{"inicio", "2026-13-45T10:00"}, {"fim", "x"}},
         "error",
         "Data inválida em \"inicio\""},
        {"stock statement from a malformed date",
         "estoque.extrato",
         {{"codprd", 1}, {"dtainicio", "abc"}},
         "error",
         "Data inválida em \"dtainicio\""},
        {"monthly taxation of month 13",
         "tributacaomensal.salvar",
         {{"competencia", "2026-13"}},
         "error",
         "Competência"},
        {"sales dashboard list with a null element",
         "dashboard.kpis",
         {{"codcli_list", {1, nullptr}}},
         "error",
         "Valor inválido em \"codcli_list\""},
        {"notice that is not JSON",
         "notificacoes.registrar",
         {{"notice", "{\"id\": "}},
         "error",
         "Diagnóstico inválido"},
    };
    Sql("UPDATE usuario.\"user\" SET md_vendas = TRUE WHERE cod = 1");  // the sales panels' right
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name));
        const ordered_json answer = Request(c.Command, c.Data);
        const std::string message = answer.value("message", "");
        EXPECT_EQ(answer.value("status", ""), c.Status) << answer.dump();
        EXPECT_NE(message.find(c.Contains), std::string::npos) << message;
        for (const std::string_view foreign : kForeignTexts)
            EXPECT_EQ(message.find(foreign), std::string::npos) << message;
        if (!c.Unchanged.empty()) {
            EXPECT_EQ(Scalar(c.Unchanged), "0");
        }
    }
}
}  // namespace
