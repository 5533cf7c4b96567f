/*
 * Sends malformed, oversized or wrongly typed parameters as requests, then checks both the answer
 * and the rows in the database. Each test builds its table of requests first, sends them one after
 * another through Request and reads row counts back through Scalar. The first two tests share
 * TCase and expect counts of 0; the others cross a list of roads with a list of bad values,
 * putting each value into a copy of the road's body. Requests of one test run in order, so a row
 * left by one shows in the counts read after it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/MasterDb.hpp"

// The worst parameter of each family whose readers were tightened, sent through the real request road: each is
// answered in the server's own words (never the database's or the JSON library's text), and a refused write
// leaves no row behind.
namespace {
// GoogleTest builds a new fixture and runs SetUp for every TEST_F, so the rights granted here hold
// at the start of each test. A right that one test alone needs, such as md_vendas, is granted
// inside that test before its loop.
class HostileParameters : public TMasterDb {
protected:
    // The base SetUp has to run first, because both statements need the database it prepares. The
    // rights matter to the checks themselves: the cases look for a message about a parameter, so
    // an answer refusing the user for want of a right would fail them even though nothing was
    // written.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the company's settings need the right
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)"
        );  // the ledger's
    }
};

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

// One request with its expected answer, used by the first two tests. The string_view members do
// not own their text, so they must point at literals or at strings that outlive the table;
// Command, Data and Unchanged hold copies and may be built from temporaries.
struct TCase {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string_view Status;     // "success" or "error"
    // Matched as a substring, so a case may pin the whole sentence or just its telling part:
    // "Competência" accepts any wording about the month, and "vcarga" asks only that the message
    // name the key.
    std::string_view Contains;   // part of the message
    // Holds the query, not the number: a SELECT giving one count, run after the answer arrives.
    // Left at its default, the case checks the answer alone, as the listings and the changes of
    // existing rows do.
    std::string Unchanged = {};  // a count that must stay 0
};

// Walks one table in which refusals and successes are mixed on purpose. Writes and malformed dates
// must be refused, while listings given a negative limit or offset, or a page number beyond 64-bit
// signed range, must still succeed. The nfs-e listing shows both rules at once: its limite of -1
// is not what the answer complains about, its dt_ini of "abc" is.
TEST_F(HostileParameters, WorstParameterOfEachFamilyIsAnsweredCleanly) {
    // Far past the 60 characters the expected message allows, so the refusal must come from a
    // length check and the message must quote the limit, not the text.
    const std::string placaLonga(100000, 'A');
    // The largest unsigned 64-bit value, 2^64 - 1, which a signed 64-bit integer cannot hold. The
    // same number has two right answers below: as a page of cliente.listar it succeeds, as the
    // idos of os.finalizar it is out of range, since an id must name one exact row.
    constexpr uint64_t kMaxU64 = 18446744073709551615ULL;
    // Many values sit just past a limit, so that a check off by one is caught: 151 characters
    // against 150, 61 against 60, 101 against 100, and 2147483648, which is one more than a signed
    // 32-bit integer holds. Others are finite doubles far too large for an amount: 1e308 is near
    // the top of the double range, and 9.3e18 is slightly above 2^63, about 9.22e18. Keep such a
    // value next to its limit when a column's width changes, and change the number in the expected
    // message with it.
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
    // Must come before the loop: the dashboard.kpis case expects a complaint about codcli_list,
    // which an answer about the user's rights would not contain.
    Sql("UPDATE usuario.\"user\" SET md_vendas = TRUE WHERE cod = 1");  // the sales panels' right
    for (const TCase& c : cases) {
        // Names the case in every failure reported until the end of this iteration. The checks
        // below do not stop the test, so one run lists every case that went wrong.
        SCOPED_TRACE(std::string(c.Name));
        const ordered_json answer = Request(c.Command, c.Data);
        // value() returns the given default when the answer has no such key, so an answer without
        // a message reaches the checks below as a failed comparison instead of ending the test
        // with an exception.
        const std::string message = answer.value("message", "");
        EXPECT_EQ(answer.value("status", ""), c.Status) << answer.dump();
        EXPECT_NE(message.find(c.Contains), std::string::npos) << message;
        // Runs for successful answers too, and is independent of Contains: a message that holds
        // the expected sentence but appends the database's own error still fails here. The
        // comparison is case-sensitive and the listed texts are English, while the messages
        // expected from the server are Portuguese.
        for (const std::string_view foreign : kForeignTexts)
            EXPECT_EQ(message.find(foreign), std::string::npos) << message;
        if (!c.Unchanged.empty()) {
            // Scalar yields text, hence the comparison with "0". The count is of the whole table
            // and not a difference, so it needs a table that was empty when the test began. A case
            // added here that writes to a counted table would make the later cases on that table
            // fail.
            EXPECT_EQ(Scalar(c.Unchanged), "0");
        }
    }
}

// Values no column may take (NaN and the infinities in any spelling, amounts wider than their column or rounding to
// zero there, negative amounts, dates outside 0001-9999 or off the calendar, malformed JSON texts) are refused by
// the readers in finance, fiscal, services and portal before any statement runs: nothing is written.
TEST_F(HostileParameters, WrongValuesAreRefusedBeforeAnyStatementRuns) {
    // A complete forecast body from which each case spoils one member. As the other members keep
    // plausible values, the message can be expected to name the spoiled key.
    const ordered_json titulo = {{"idfav", 1}, {"idhistp", 1}, {"idtipdoc", 1}, {"idcnt", 1}, {"vlr", 10}};
    // Takes the base by value, so the shared constant is never changed, and lets the extra members
    // win over those of the same name. com(titulo, {{"vlr", 1e14}}) keeps the four ids and
    // replaces vlr 10 by 1e14; with {{"dtavnc", "2026-02-30"}} nothing is replaced and the date is
    // added to the five members.
    const auto com = [](ordered_json base, const ordered_json& extra) {
        base.update(extra);
        return base;
    };
    // The ledger's counterpart of titulo: the same members, except that idfrmpgto stands where the
    // forecast has idtipdoc.
    const ordered_json lancamento = {{"idfav", 1}, {"idhistp", 1}, {"idfrmpgto", 1}, {"idcnt", 1}, {"vlr", 10}};
    // Wraps one bank transaction in the body the conciliacao commands take. The explicit array()
    // matters: a single object in plain braces can be taken by the JSON library as that object
    // itself instead of a list holding it, and the command would then get a transacoes of the
    // wrong type.
    const auto transacao = [](const ordered_json& t) {
        return ordered_json{{"idcnt", 1}, {"transacoes", ordered_json::array({t})}};
    };
    // Counts shared by several cases are named once, here and in the next three lines. Cases that
    // compare or filter without writing leave Unchanged at its default.
    const std::string titulos = "SELECT count(*) FROM financeiro.tb001";
    const std::string razao = "SELECT count(*) FROM financeiro.tb004";
    const std::string nfse = "SELECT count(*) FROM nfse.nfse";
    const std::string mdfe = "SELECT count(*) FROM mdfe.mdfe";
    // Three refusals of an amount are kept apart. A bank transaction that rounds to zero cents,
    // such as 0.001 or -0.004, is answered as zero; -0.005 and 10.001 do not round to zero and are
    // answered as having too many decimals; 1e14 is out of range. The till deposit of
    // 99999999999999.99 is below 1e14 yet also out of range: doubles of that size lie 1/64, about
    // 0.016, apart, so neighbouring cents cannot be told from each other. The template cases count
    // by name, so other rows of workflow.modelo do not disturb them.
    const TCase cases[] = {
        // finance
        {"forecast wider than its column",
         "previsao.novo",
         com(titulo, {{"vlr", 1e14}}),
         "error",
         "Valor fora do intervalo em \"vlr\"",
         titulos},
        {"forecast of a part of a cent",
         "previsao.novo",
         com(titulo, {{"vlr", 0.004}}),
         "error",
         "Valor com mais de 2 casas decimais em \"vlr\"",
         titulos},
        {"forecast due in 1 BC",
         "previsao.novo",
         com(titulo, {{"dtavnc", "-001-06-15"}}),
         "error",
         "Data inválida em \"dtavnc\"",
         titulos},
        {"forecast due in year 10000",
         "previsao.novo",
         com(titulo, {{"dtavnc", "10000-01-01"}}),
         "error",
         "Data inválida em \"dtavnc\"",
         titulos},
        {"forecast due on February 30th",
         "previsao.novo",
         com(titulo, {{"dtavnc", "2026-02-30"}}),
         "error",
         "Data inválida em \"dtavnc\"",
         titulos},
        {"ledger entry of a tenth of a cent",
         "extrato.novo",
         com(lancamento, {{"vlr", 0.001}}),
         "error",
         "Valor com mais de 2 casas decimais em \"vlr\"",
         razao},
        // Half a cent is refused, never stored as a whole one; 16 significant digits no double carries exactly.
        {"ledger entry of half a cent",
         "extrato.novo",
         com(lancamento, {{"vlr", 10.005}}),
         "error",
         "Valor com mais de 2 casas decimais em \"vlr\"",
         razao},
        {"bank transaction of half a cent",
         "conciliacao.importar",
         transacao({{"dtposted", "2026-01-05"}, {"trnamt", -0.005}}),
         "error",
         "Valor com mais de 2 casas decimais em \"trnamt\"",
         razao},
        {"statement compared with a part of a cent",
         "conciliacao.comparar",
         transacao({{"dtposted", "2026-03-10"}, {"trnamt", -150.004}}),
         "error",
         "Valor com mais de 2 casas decimais em \"trnamt\""},
        {"statement imported with a part of a cent",
         "conciliacao.importar",
         transacao({{"dtposted", "2026-03-05"}, {"trnamt", 10.001}}),
         "error",
         "Valor com mais de 2 casas decimais em \"trnamt\"",
         razao},
        {"till withdrawal of half a cent",
         "pdv.sangria",
         {{"codctrlcx", 1}, {"valor", 0.005}},
         "error",
         "Valor com mais de 2 casas decimais em \"valor\"",
         "SELECT count(*) FROM vendas.extrcx"},
        {"till deposit of 16 significant digits",
         "pdv.entradacaixa",
         {{"codctrlcx", 1}, {"valor", 99999999999999.99}},
         "error",
         "Valor fora do intervalo em \"valor\"",
         "SELECT count(*) FROM vendas.extrcx"},
        {"ledger entry wider than its column",
         "extrato.novo",
         com(lancamento, {{"vlr", 1e14}}),
         "error",
         "Valor fora do intervalo em \"vlr\"",
         razao},
        {"ledger entry in year 10000",
         "extrato.novo",
         com(lancamento, {{"dtalnc", "10000-01-01"}}),
         "error",
         "Data inválida em \"dtalnc\"",
         razao},
        {"bank transaction of a tenth of a cent",
         "conciliacao.importar",
         transacao({{"dtposted", "2026-01-05"}, {"trnamt", 0.001}}),
         "error",
         "Valor não pode ser zero em \"trnamt\"",
         razao},
        {"negative bank transaction rounding to zero",
         "conciliacao.importar",
         transacao({{"dtposted", "2026-01-05"}, {"trnamt", -0.004}}),
         "error",
         "Valor não pode ser zero em \"trnamt\"",
         razao},
        {"bank transaction in year 10000",
         "conciliacao.importar",
         transacao({{"dtposted", "10000-01-01"}, {"trnamt", 5}}),
         "error",
         "Data inválida em \"dtposted\"",
         razao},
        {"bank transaction wider than the ledger",
         "conciliacao.importar",
         transacao({{"dtposted", "2026-01-05"}, {"trnamt", 1e14}}),
         "error",
         "Valor fora do intervalo em \"trnamt\"",
         razao},
        {"statement compared on February 30th",
         "conciliacao.comparar",
         transacao({{"dtposted", "2026-02-30"}, {"trnamt", 5}}),
         "error",
         "Data inválida em \"dtposted\""},
        {"receivables filtered by values that are no status",
         "financeiro.contas_receber",
         {{"status_list", ordered_json::parse(R"([{"a":1},[1,2],null,true,1.5,"A"])")}},
         "error",
         "Valor inválido em \"status_list\""},
        {"account whose boleto interest is NaN",
         "cntfin.novo",
         {{"nome", "Banco"}, {"cobpercjuros", "nan"}},
         "error",
         "Valor inválido em \"cobpercjuros\"",
         "SELECT count(*) FROM financeiro.tb002"},
        {"account whose boleto fine is infinite",
         "cntfin.novo",
         {{"nome", "Banco"}, {"cobmulta", "inf"}},
         "error",
         "Valor inválido em \"cobmulta\"",
         "SELECT count(*) FROM financeiro.tb002"},
        {"PIX charges of month 13",
         "cobrancapix.processar",
         {{"mesref", "132026"}},
         "error",
         "Valor inválido em \"mesref\""},
        // fiscal
        {"monthly ISS percentage NaN",
         "tributacaomensal.salvar",
         {{"competencia", "2026-01"}, {"percentual_iss", "NaN"}, {"aliquota_efetiva_simples", 6}, {"fonte", "X"}},
         "error",
         "Percentual de ISS inválido",
         "SELECT count(*) FROM fiscal.config_tributaria_mensal"},
        {"monthly ISS percentage infinite",
         "tributacaomensal.salvar",
         {{"competencia", "2026-01"}, {"percentual_iss", "-Infinity"}, {"aliquota_efetiva_simples", 6}, {"fonte", "X"}},
         "error",
         "Percentual de ISS inválido",
         "SELECT count(*) FROM fiscal.config_tributaria_mensal"},
        {"nfs-e services worth 1e20",
         "nfse.criar",
         {{"valorservicos", 1e20}},
         "error",
         "Valor fora do intervalo em \"valorservicos\"",
         nfse},
        {"nfs-e services worth NaN",
         "nfse.criar",
         {{"valorservicos", "NaN"}},
         "error",
         "Valor inválido em \"valorservicos\"",
         nfse},
        {"nfs-e deductions of inf",
         "nfse.criar",
         {{"valordeducoes", "inf"}},
         "error",
         "Valor inválido em \"valordeducoes\"",
         nfse},
        {"nfs-e negative ISS",
         "nfse.criar",
         {{"valoriss", -1}},
         "error",
         "Valor não pode ser negativo em \"valoriss\"",
         nfse},
        {"nfs-e negative RPS number",
         "nfse.criar",
         {{"numero", -5}},
         "error",
         "Valor não pode ser negativo em \"numero\"",
         nfse},
        {"nfs-e issued in year 10000",
         "nfse.criar",
         {{"dtamss", "10000-01-01"}},
         "error",
         "Data inválida em \"dtamss\"",
         nfse},
        {"mdf-e cargo worth 1e14",
         "mdfe.criar",
         {{"vcarga", 1e14}},
         "error",
         "Valor fora do intervalo em \"vcarga\"",
         mdfe},
        {"mdf-e cargo worth NaN", "mdfe.criar", {{"vcarga", "NaN"}}, "error", "vcarga", mdfe},
        {"mdf-e invoice worth 1e14",
         "mdfe.nf.inserir",
         {{"idmdfe", 1}, {"vnf", 1e14}},
         "error",
         "Valor fora do intervalo em \"vnf\"",
         "SELECT count(*) FROM mdfe.mdfe_nf"},
        // a document named by a fraction, a Boolean or words is none: never truncated into another's id
        {"nf-e cancellation naming a fraction of a document",
         "fiscal.cancelar",
         {{"nfe_id", 1.5}, {"justificativa", "Cancelamento por erro de digitação"}},
         "error",
         "Valor inválido em \"nfe_id\""},
        {"nf-e signature naming its document by a Boolean",
         "fiscal.assinar",
         {{"nfe_id", true}},
         "error",
         "Valor inválido em \"nfe_id\""},
        {"nf-e status naming its document in words",
         "fiscal.atualizar_status",
         {{"nfe_id", "um"}},
         "error",
         "Valor inválido em \"nfe_id\""},
        {"ct-e authorisation recorded on a fraction of a document",
         "cte.registrar_autorizacao",
         {{"id", 2.5}},
         "error",
         "Valor inválido em \"id\""},
        {"mdf-e ciot asked for a fraction of a document",
         "mdfe.gerar_ciot",
         {{"id", 1.5}},
         "error",
         "Valor inválido em \"id\""},
        {"nf-e instalment deleted by a fraction of its id",
         "nfe.duplicata_excluir",
         {{"id", 2.5}},
         "error",
         "Valor inválido em \"id\""},
        {"portal access blocked for a customer named by a Boolean",
         "portal.acesso_bloquear",
         {{"codcli", true}},
         "error",
         "Valor inválido em \"codcli\""},
        {"nf-e listing filtered by a fraction of a sale",
         "nfecns.listar",
         {{"idvnd", "1.5"}},
         "error",
         "Valor inválido em \"idvnd\""},
        {"mdf-e instalment below zero",
         "mdfe.parcela.inserir",
         {{"idmdfe", 1}, {"vparcela", -0.5}},
         "error",
         "Valor não pode ser negativo em \"vparcela\"",
         "SELECT count(*) FROM mdfe.mdfe_parcela"},
        // services
        {"agenda change without its times",
         "agenda.alterar",
         {{"cod", 1}, {"titulo", "Visita"}},
         "error",
         "inicio e fim são obrigatórios"},
        {"agenda event on February 30th",
         "agenda.novo",
         {{"titulo", "Visita"}, {"inicio", "2026-02-30T10:00"}, {"fim", "2026-03-01T10:00"}},
         "error",
         "Data inválida em \"inicio\"",
         "SELECT count(*) FROM geral.agenda_eventos"},
        {"service template metadata that is not JSON",
         "os_modelo.salvar",
         {{"nome", "Modelo"}, {"metadata", "{not json"}},
         "error",
         "Valor inválido em \"metadata\"",
         "SELECT count(*) FROM workflow.modelo WHERE nome = 'Modelo'"},
        {"service template metadata holding a NUL",
         "os_modelo.salvar",
         {{"nome", "Modelo"}, {"metadata", R"({"a":"x\u0000y"})"}},
         "error",
         "Valor inválido em \"metadata\"",
         "SELECT count(*) FROM workflow.modelo WHERE nome = 'Modelo'"},
        {"photo at latitude abc",
         "os_foto.salvar",
         {{"idos", 1}, {"hd_dados", "AA"}, {"thumb_dados", "AA"}, {"latitude", "abc"}},
         "error",
         "Valor inválido em \"latitude\"",
         "SELECT count(*) FROM servico.os_foto"},
        {"photo at latitude NaN",
         "os_foto.salvar",
         {{"idos", 1}, {"hd_dados", "AA"}, {"thumb_dados", "AA"}, {"latitude", "NaN"}},
         "error",
         "Valor inválido em \"latitude\"",
         "SELECT count(*) FROM servico.os_foto"},
        {"buyers report from abc",
         "cliente.relatorio_compradores",
         {{"dtainicio", "abc"}},
         "error",
         "Data inválida em \"dtainicio\""},
        {"purchasing report from abc",
         "compras.dashboard_kpis",
         {{"dataini", "abc"}},
         "error",
         "Data inválida em \"dataini\""},
        // portal
        {"inbox payload that is not JSON",
         "caixaentrada.publicar",
         {{"titulo", "Aviso"}, {"payload", "{nao"}},
         "error",
         "Valor inválido em \"payload\"",
         "SELECT count(*) FROM integracao.caixa_entrada"},
    };
    // The same checks as in the previous test, but here every case expects an error. No request
    // may therefore write, and the counts must stay 0 through the whole list. Several cases share
    // a count, so one leaked row also fails those after it: the first failing trace names the
    // request to look at.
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

// An amount, price or quantity of a road that posts stock or money, sent as another JSON type, is refused naming its
// key: read as absent it would be stored as 0 or the default (a target balance of "50" posted an exit of the whole
// stock) and answered as success. Every spelling is refused before anything is written.
TEST_F(HostileParameters, AmountsSentAsAnotherTypeAreRefusedOnEveryPostingRoad) {
    // One amount on one command. The test fills in the bad value itself, so an entry says only
    // where the amount goes; an entry with InItem set must carry a non-empty "itens" in Data.
    struct TChave {
        std::string_view Name;
        std::string Command;
        ordered_json Data;  // the rest of a request that would be taken
        std::string Key;
        bool InItem = false;  // the key sits in the first element of "itens"
    };
    // One sale line serves both the point of sale and the sales order commands. It has no vlrtot,
    // so the case on the line total adds that key, whereas the other cases overwrite a valid
    // number.
    const ordered_json linha = {{"codvnd", 1}, {"codprod", 1}, {"qtde", 2}, {"vlrunit", 7}, {"vlrdsc", 1}};
    // Shared by the two point of sale changes and pedido.item_alterar, and carries both coditm and
    // cod beside the sale.
    const ordered_json alterar = {{"codvnd", 1}, {"coditm", 1}, {"cod", 1}, {"qtde", 2}, {"vlrunit", 7}};
    const ordered_json compra = {{"idcmp", 1}, {"idprod", 1}, {"qtde", 2}, {"vlrunit", 7}, {"vlrdsc", 1}};
    const ordered_json entrada = {{"identrada", 1}, {"codprd", 1}, {"orig_qtde", 4}, {"orig_vlrunit", 10}};
    // Used for creating and for changing an order; the discount is the member that gets spoiled in
    // both.
    const ordered_json cabecalho = {{"codvnd", 1}, {"dsctotvlr", 5}};
    // A new command that posts stock or money belongs in this list, one entry for each amount it
    // reads: a key that is not listed is not tried. If it writes to a table that the sum below
    // does not count, that table has to be added there as well.
    const TChave chaves[] = {
        {"point of sale line quantity", "pdv.adicionaritem", linha, "qtde"},
        {"point of sale line price", "pdv.adicionaritem", linha, "vlrunit"},
        {"point of sale line discount", "pdv.adicionaritem", linha, "vlrdsc"},
        {"point of sale quantity change", "pdv.alteraritemqtde", alterar, "qtde"},
        {"point of sale price change", "pdv.alteraritemvalor", alterar, "vlrunit"},
        {"sales order line quantity", "pedido.item_inserir", linha, "qtde"},
        {"sales order line price", "pedido.item_inserir", linha, "vlrunit"},
        {"sales order line discount", "pedido.item_inserir", linha, "vlrdsc"},
        {"sales order line total", "pedido.item_inserir", linha, "vlrtot"},
        {"sales order line change", "pedido.item_alterar", alterar, "vlrunit"},
        {"sales order discount on creation", "pedido.novo", cabecalho, "dsctotvlr"},
        {"sales order discount on change", "pedido.alterar", cabecalho, "dsctotvlr"},
        {"service order line discount",
         "os.itens.salvar",
         {{"idos", 1}, {"itens", {{{"codprod", 0}, {"qtde", 1}, {"vlrunit", 100}, {"vlrdsc", 50}}}}},
         "vlrdsc",
         true},
        {"purchase order freight", "compras.novo", {{"idfrn", 1}, {"vlrfrete", 5}}, "vlrfrete"},
        {"purchase order line quantity", "compras.item_inserir", compra, "qtde"},
        {"purchase order line price", "compras.item_inserir", compra, "vlrunit"},
        {"purchase order line discount", "compras.item_inserir", compra, "vlrdsc"},
        {"purchase order receipt",
         "compras.receber",
         {{"pedido_id", 1}, {"itens", {{{"item_id", 1}, {"quantidade", 3}}}}},
         "quantidade",
         true},
        {"goods receipt line quantity", "entrada.adicionar_item", entrada, "orig_qtde"},
        {"goods receipt line cost", "entrada.adicionar_item", entrada, "orig_vlrunit"},
        {"goods receipt sale prices",
         "entrada.atualizar_precos",
         {{"itens", {{{"codprd", 1}, {"vlrvnd", 9}}}}},
         "vlrvnd",
         true},
        {"stock target balance", "estoque.ajustarsaldo", {{"codprd", 1}, {"slddesejado", 50}}, "slddesejado"},
        {"portal minimum order",
         "portal.configuracao_salvar",
         {{"slug", "loja"}, {"nome_exibicao", "Loja"}, {"pedido_minimo", 10}},
         "pedido_minimo"},
    };
    // The four other JSON types an amount could arrive in: a string, a Boolean, an array and an
    // object. Three of them carry the number 50 inside, so a reader that converts or unwraps
    // leniently would find a usable amount and the request would not be refused. The string
    // matters most, since "50" looks like a valid number to a person.
    const ordered_json outrosTipos[] = {"50", true, ordered_json::array({50}), {{"v", 50}}};
    // Adds up the rows of eight tables that these roads write to. Counts cannot be negative, so
    // the sum is 0 exactly when each table is empty, and one query at the end covers every
    // request. It includes vendas.vnd, so sale 1, named in the bodies, does not exist: the
    // expected message about the amount needs its type to be checked before the sale is looked up.
    const std::string escritos =
        "SELECT (SELECT count(*) FROM vendas.vnd) + (SELECT count(*) FROM vendas.vnditns) + "
        "(SELECT count(*) FROM servico.ositens) + (SELECT count(*) FROM compras.cmp) + "
        "(SELECT count(*) FROM compras.cmpitens) + (SELECT count(*) FROM compras.entrada_itens) + "
        "(SELECT count(*) FROM estoque.mvprd) + (SELECT count(*) FROM integracao.portal_config)";
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the portal settings' right
    // Every amount meets every wrong type: 23 entries by 4 values, 92 requests.
    for (const TChave& c : chaves)
        for (const ordered_json& valor : outrosTipos) {
            SCOPED_TRACE(fmt::format("{}: {}", c.Name, valor.dump()));
            // A fresh copy for each request, because the next line writes into it. The parentheses
            // choose the object that gets the value, the first element of "itens" or the body
            // itself, and the assignment replaces the key or adds it. For "stock target balance"
            // and true, the body becomes codprd 1 with slddesejado true.
            ordered_json data = c.Data;
            (c.InItem ? data["itens"][0] : data)[c.Key] = valor;
            const ordered_json answer = Request(c.Command, data);
            EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
            // An error status alone would prove little, since these bodies could be refused for
            // other reasons. The message must quote the very key that was spoiled, which ties the
            // refusal to the type of the amount.
            EXPECT_NE(
                answer.value("message", "").find(fmt::format("Valor inválido em \"{}\"", c.Key)), std::string::npos
            ) << answer.dump();
        }
    // A target below zero is no count either.
    const ordered_json negativo = Request("estoque.ajustarsaldo", {{"codprd", 1}, {"slddesejado", -30}});
    // The type is right this time, so only the sign can cause the refusal, and the wording differs
    // from that for a wrong type.
    EXPECT_NE(negativo.value("message", "").find("Valor não pode ser negativo em \"slddesejado\""), std::string::npos)
        << negativo.dump();
    // Read once, after the negative balance as well. A failure here does not say which request
    // wrote; to find it, move the query into the loop.
    EXPECT_EQ(Scalar(escritos), "0");
}
// A date money is posted or due on, on every road that posts it (titles, their settlement and its ledger lines, the
// ledger, a bank statement, a service order's settlement and its forms, a sale's boleto, an order's instalment, a
// goods receipt and its invoice), is of the years 1900 to 2100: year 1 or 10000 would be a row no period report,
// overdue list or bank places. Each is refused naming its key before anything is written.
TEST_F(HostileParameters, MoneyDatesOutsideTheirYearsAreRefusedOnEveryPostingRoad) {
    // One date on one command, sent once with each bad date. When List is set, Data must already
    // hold that list with at least one element, because the date is written into its first one.
    struct TRoad {
        std::string_view Name;
        std::string Command;
        ordered_json Data;  // the rest of a request that would be taken
        std::string Key;
        std::string_view List = {};  // the key sits in the first element of this list
    };
    const ordered_json titulo = {{"idfav", 1}, {"idhistp", 1}, {"idtipdoc", 1}, {"idcnt", 1}, {"vlr", 10}};
    const auto com = [](ordered_json base, const ordered_json& extra) {
        base.update(extra);
        return base;
    };
    // A ledger line as it is nested in a settlement's lancamentos, not a sale line as in the test
    // above. It carries no date of its own until the loop puts one there.
    const ordered_json linha = {{"idcnt", 1}, {"idhistp", 1}, {"idtipdoc", 1}, {"vlr", 10}};
    const ordered_json lancamento = {{"idfav", 1}, {"idhistp", 1}, {"idfrmpgto", 1}, {"idcnt", 1}, {"vlr", 10}};
    // Both dates of a title, valid and in order, for the roads that change one. com(com(titulo,
    // datas), {{"id", 1}}) has eight members; the loop then overwrites the date under test and the
    // other stays valid, so the refusal can only be about the first.
    const ordered_json datas = {{"dtaemiss", "2026-12-01"}, {"dtavnc", "2026-12-20"}};
    const TRoad roads[] = {
        {"title due date", "previsao.novo", titulo, "dtavnc"},
        {"title issue date", "previsao.novo", titulo, "dtaemiss"},
        {"title change of due date", "previsao.alterar", com(com(titulo, datas), {{"id", 1}}), "dtavnc"},
        {"title change of issue date", "previsao.alterar", com(com(titulo, datas), {{"id", 1}}), "dtaemiss"},
        {"settlement date",
         "previsao.baixar",
         {{"ids", "1"}, {"lancamentos", ordered_json::array({linha})}},
         "dtabaixa"},
        {"settlement ledger line",
         "previsao.baixar",
         {{"ids", "1"}, {"lancamentos", ordered_json::array({linha})}},
         "dtalnc",
         "lancamentos"},
        {"ledger entry", "extrato.novo", lancamento, "dtalnc"},
        {"ledger entry change", "extrato.alterar", com(lancamento, {{"id", 1}}), "dtalnc"},
        {"bank statement transaction",
         "conciliacao.importar",
         {{"idcnt", 1}, {"transacoes", ordered_json::array({{{"trnamt", 5}, {"fitid", "F1"}}})}},
         "dtposted",
         "transacoes"},
        {"service order settlement", "os.finalizar", {{"idos", 1}, {"idcxvnd", 1}}, "dtabx"},
        {"service order payment form",
         "os.finalizar",
         {{"idos", 1}, {"idcxvnd", 1}, {"formas", ordered_json::array({{{"codfrmpgto", 1}, {"vlrtot", 10}}})}},
         "dtavnc",
         "formas"},
        {"point of sale boleto",
         "pdv.finalizarvenda",
         {{"codvnd", 1}, {"pagamentos", ordered_json::array({{{"idforma", 1}, {"valor", 10}}})}},
         "dtavnc",
         "pagamentos"},
        {"sales order instalment",
         "pedido.parcela_inserir",
         {{"codvnd", 1}, {"codfrmpgto", 1}, {"vlrtot", 10}},
         "dtavnc"},
        {"goods receipt entry date", "entrada.iniciar", {{"idfrn", 1}}, "dtaentrada"},
        {"goods receipt issue date", "entrada.iniciar", {{"idfrn", 1}}, "dtaemissao"},
        {"goods receipt invoice", "entrada.salvar_fatura", {{"identrada", 1}, {"vlr", 10}}, "dtavnc"},
    };
    // Refusal is a format pattern whose {} takes the key of the road, so one date serves roads
    // with different keys.
    struct TDate {
        std::string_view Text, Refusal;
    };
    // 1899-12-31 and 2101-01-01 are the closest days outside the accepted years, so they catch a
    // bound that is off by one. 0001-01-01 is a real calendar date and must be refused for its
    // range, whereas 10000-01-01 is refused as no valid date at all, with the other message. If
    // the accepted years change, both near dates and the years in the text change together.
    constexpr TDate dates[] = {
        {"0001-01-01", "Data fora do intervalo em \"{}\" (anos de 1900 a 2100)"},
        {"1899-12-31", "Data fora do intervalo em \"{}\" (anos de 1900 a 2100)"},
        {"2101-01-01", "Data fora do intervalo em \"{}\" (anos de 1900 a 2100)"},
        {"10000-01-01", "Data inválida em \"{}\""},
    };
    const std::string escritos =
        "SELECT (SELECT count(*) FROM financeiro.tb001) + (SELECT count(*) FROM financeiro.tb004) + "
        "(SELECT count(*) FROM servico.extrcxfrmpgto) + (SELECT count(*) FROM vendas.extrcx) + "
        "(SELECT count(*) FROM vendas.extrcxfrmpgto) + (SELECT count(*) FROM vendas.extrcaixafrmpgto) + "
        "(SELECT count(*) FROM compras.entrada) + (SELECT count(*) FROM compras.entrada_faturas)";
    // Taken before the first request and compared after the last, so rows that are already in
    // these eight tables do not matter, unlike in the tests that expect 0.
    const std::string antes = Scalar(escritos);
    for (const TRoad& r : roads)
        for (const TDate& d : dates) {
            SCOPED_TRACE(fmt::format("{}: {}", r.Name, d.Text));
            // Each request starts from an unspoiled copy. For "service order payment form" the
            // date goes to formas[0].dtavnc; for "service order settlement" the list is empty and
            // it goes to dtabx in the body itself.
            ordered_json data = r.Data;
            (r.List.empty() ? data : data[std::string(r.List)][0])[r.Key] = d.Text;
            const ordered_json answer = Request(r.Command, data);
            EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
            // fmt::runtime is needed because the pattern comes from the table, and fmt otherwise
            // wants a format string it can check at compile time. For dtabx and 1899-12-31 it
            // gives: Data fora do intervalo em "dtabx" (anos de 1900 a 2100).
            EXPECT_NE(answer.value("message", "").find(fmt::format(fmt::runtime(d.Refusal), r.Key)), std::string::npos)
                << answer.dump();
        }
    EXPECT_EQ(Scalar(escritos), antes);
}

// Hostile XML shapes, each wrapped in what looks like an authorised NF-e, on every action that takes an XML from the
// client: each is answered in the server's words before any of it is stored, and the server goes on serving.
TEST_F(HostileParameters, HostileXmlIsRefusedOnEveryRoadThatTakesXml) {
    // The same key stands in the Id of infNFe, in chNFe and in the chave parameter of two roads,
    // so a disagreement between them cannot be the reason for a refusal.
    const std::string chave = "35261245997418000153550010000000011000000019";
    // Ends inside infNFe, after dest, and fim begins by closing infNFe. Whatever is put between
    // the two therefore becomes content of the invoice itself, and the reader meets it only after
    // a plausible header.
    const std::string inicio =
        "<?xml version=\"1.0\"?><nfeProc versao=\"4.00\"><NFe><infNFe Id=\"NFe" + chave +
        "\" versao=\"4.00\"><ide><nNF>1</nNF><serie>1</serie><mod>55</mod></ide><emit><CNPJ>11222333000181</CNPJ>"
        "</emit><dest><CNPJ>45997418000153</CNPJ></dest>";
    const std::string fim = "</infNFe></NFe><protNFe><infProt><chNFe>" + chave +
                            "</chNFe><nProt>135260000000001</nProt><cStat>100</cStat></infProt></protNFe></nfeProc>";
    // Reserves the exact final size first, so that a million appends do not reallocate.
    // repetido("<x/>", 1000000) gives 4,000,000 bytes.
    const auto repetido = [](std::string_view parte, size_t vezes) {
        std::string s;
        s.reserve(parte.size() * vezes);
        for (size_t i = 0; i < vezes; ++i) s += parte;
        return s;
    };
    // One element with the attributes a0 to a299999. The names must differ, because XML forbids
    // repeating an attribute in an element and the text would then be refused as malformed instead
    // of for its number of attributes.
    std::string atributos = "<x";
    for (int i = 0; i < 300000; ++i) atributos += fmt::format(" a{}=\"1\"", i);
    atributos += "/>";
    struct TShape {
        std::string_view Name;
        std::string Xml;
        // The 4 MiB text node is the largest shape in bytes and still the only one not marked: the
        // bounds concern the number and nesting of parts, not the length.
        bool Bound;  // past a bound of the reader (the text node is not)
    };
    // The unclosed shape is not well-formed, as fim closes infNFe while a million other elements
    // are open. It is marked as past a bound all the same, so the reader must stop while it
    // counts, before it reaches the mismatched end tag.
    const TShape shapes[] = {
        {"1M elements", inicio + repetido("<x/>", 1000000) + fim, true},
        {"500k nested", inicio + repetido("<a>", 500000) + repetido("</a>", 500000) + fim, true},
        {"1M unclosed", inicio + repetido("<a>", 1000000) + fim, true},
        {"300k attributes", inicio + atributos + fim, true},
        {"4 MiB text node", inicio + "<infCpl>" + std::string(size_t{4} << 20, 'x') + "</infCpl>" + fim, false},
    };
    struct TRoad {
        std::string_view Command;
        std::string_view Member;  // where the XML goes
        ordered_json Data;
        // When false, the test asks only for an error in the server's words, without fixing which.
        // Setting it to true for a road demands the bound's own message for every shape marked
        // Bound.
        bool ReadsXml;  // the reader answers the bound (others refuse first, or never read the text)
    };
    const TRoad roads[] = {
        {"nfeentrada.importar_xml", "xml", ordered_json::object(), true},
        {"nfe.importarxml", "xml", {{"nfe_id", 1}}, true},
        {"fiscal.danfe", "xml", ordered_json::object(), true},
        {"cte.dacte", "xml_cte", {{"id", 1}}, true},
        {"cte.registrar_autorizacao",
         "xml_cte",
         {{"id", 1}, {"chave", chave}, {"nprot", "135260000000001"}},
         false},
        {"entrada.importar_nfe", "xml", {{"chave", chave}}, false},
    };
    // The rows an XML could reach, in the tables that exist yet.
    const std::string stored =
        "SELECT COALESCE(sum((xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %s', t), false, "
        "true, '')))[1]::text::int), 0) FROM unnest(ARRAY['nfe.nfe', 'nfe.distribuicao_documentos', 'compras.entrada', "
        "'cte.cte']) t WHERE to_regclass(t) IS NOT NULL";
    // The query filters table names through to_regclass, which gives NULL for a table that does
    // not exist, and counts the rest by name through query_to_xml; naming an absent table directly
    // would make the whole statement fail. COALESCE turns a sum over no table into 0. A table
    // created during the test adds its rows to the sum, so it changes nothing while it is empty.
    const std::string before = Scalar(stored);
    for (const TShape& s : shapes)
        for (const TRoad& r : roads) {
            SCOPED_TRACE(fmt::format("{} on {}", s.Name, r.Command));
            ordered_json data = r.Data;
            // Adds the XML under the name this road expects, in a copy of its other parameters.
            // Five shapes on six roads make 30 requests of about 3 to 4 MB each.
            data[std::string(r.Member)] = s.Xml;
            const ordered_json answer = Request(std::string(r.Command), data);
            const std::string message = answer.value("message", "");
            EXPECT_EQ(answer.value("status", ""), "error") << message;
            // The search for foreign texts passes trivially on an empty message, so a refusal
            // without any explanation has to be caught here.
            EXPECT_FALSE(message.empty());
            for (const std::string_view foreign : kForeignTexts)
                EXPECT_EQ(message.find(foreign), std::string::npos) << message;
            // Holds for four shapes on four roads, 16 of the 30 requests. The others may be
            // refused for another reason.
            if (s.Bound && r.ReadsXml) {
                // With 0 as its last argument rfind can match at the start alone, so this tests a
                // prefix: the result is 0 when the message begins with "XML com " and npos
                // otherwise.
                EXPECT_EQ(message.rfind("XML com ", 0), 0u) << message;
            }
            // Compared after every request instead of once at the end, so the trace names the
            // shape and the road that stored something. The ping that follows shows that the
            // server survived this very request.
            EXPECT_EQ(Scalar(stored), before);
            // The server serves the next request.
            EXPECT_EQ(Request("ping").value("status", ""), "success");
        }
}
}  // namespace
