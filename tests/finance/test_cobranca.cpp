/*
 * Follows a boleto through its commands, from the draft made out of a title and an account to
 * generation, registration, query, cancellation and the agent's report. A fake HTTP service stands
 * in for the fiscal service: a test sets its reply for a path, sends the command, and then checks
 * the answer, the calls that reached the fake and the stored row. Helpers create titles, accounts
 * and boletos directly in a chosen state, and Col reads the row back as column values joined by
 * '|'. The state of the row decides which commands are accepted, and the tests check that a
 * refused or failed command leaves it as the rules demand.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/finance/uCommandCobrancaBancaria.hpp"
#include "finance/CobrancaDb.hpp"

namespace {
using TCobrancaTest = TCobrancaDb;

// The whole text of title 42's boleto: bank 1 without a bank code, interest 2,5 a month, fine 2, protest after
// 5 days, an instruction with a line break, a payer with a trade name on boletos and a CNPJ.
const std::string kIniTitulo42 =
    "[Cedente]\r\nCNPJCPF=11222333000181\r\nNome=Vexa Demo\r\nLogradouro=Av. Paulista\r\nNumero=900\r\n"
    "Bairro=Bela Vista\r\nCidade=São Paulo\r\nCEP=01310100\r\nUF=SP\r\nTelefone=1133334444\r\nTipoPessoa=1\r\n"
    "RespEmis=0\r\nCodigoCedente=555\r\nConvenio=1234567\r\nModalidade=019\r\nCaracTitulo=0\r\n"
    "[Conta]\r\nAgencia=1234\r\nDigitoAgencia=5\r\nConta=98765\r\nDigitoConta=0\r\n"
    "[Banco]\r\nNumero=001\r\n"
    "[Titulo1]\r\nNumeroDocumento=42\r\nNossoNumero=00000000042\r\nCarteira=17\r\nCarteiraVariacao=019\r\n"
    "DataDocumento=05/01/2026\r\nDataProcessamento=05/01/2026\r\nSeuNumero=NF 77\r\nVencimento=10/02/2026\r\n"
    "ValorDocumento=1000.00\r\nAceite=N\r\nEspecieDoc=DM\r\nLocalPagamento=Pagável em qualquer banco\r\n"
    "Instrucao1=Linha um  Linha dois\r\nPercentualMoraJuros=2.5000\r\nValorMoraJuros=0.83\r\n"
    "DataMoraJuros=11/02/2026\r\nPercentualMulta=2.0000\r\nDataMulta=11/02/2026\r\nDataProtesto=15/02/2026\r\n"
    "Mensagem=N Doc: NF 77|Venda|Linha um  Linha dois|Apos o vencimento cobrar juros de 2.50% (0.83 por dia).\r\n"
    "Sacado.NomeSacado=CLIENTE CINCO LTDA\r\nSacado.CNPJCPF=45.997.418/0001-53\r\nSacado.Pessoa=1\r\n"
    "Sacado.Logradouro=Rua Augusta\r\nSacado.Numero=1500\r\nSacado.Complemento=\r\nSacado.Bairro=Consolação\r\n"
    "Sacado.Cidade=São Paulo\r\nSacado.UF=SP\r\nSacado.CEP=01304001\r\nSacado.Email=c5@example.com\r\n"
    "Sacado.Fone=11987654321\r\n";

// The one test that goes from preparar to the stored PDF and compares the whole text sent. The
// account's texts are converted on the way: '2,5' becomes 2.5000, which on 1000.00 is 25 a month
// or 0.83 a day over 30 days. Interest and fine start on 11/02/2026, the day after the due date,
// and protest five days after it, on 15/02/2026. The line break in the instruction becomes two
// spaces, which keeps each value on one line.
TEST_F(TCobrancaTest, GenerationSendsTheIniTextAndStoresTheBoleto) {
    // Every column that feeds the expected text is set here, so a changed value must be changed in
    // the constant above as well.
    const int conta = ContaBoleto(
        1,
        "cobbanco = 1, cobag = '1234', cobagdig = '5', cobcnt = '98765', cobcntdig = '0', cobcarteira = '17', "
        "cobcarteiravariacao = '019', cobcodcedente = '555', cobconvenio = '1234567', "
        "coblocalpgto = 'Pagável em qualquer banco', cobinst = E'Linha um\\r\\nLinha dois', cobpercjuros = '2,5', "
        "cobmulta = '2', cobdiasprotsto = '5', cobranca_ambiente = 'PRODUCAO'"
    );
    Sql(R"sql(
        INSERT INTO financeiro.tb001 (id, idemp, tiplnc, status, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, tipfav,
                                      idfav)
        VALUES (42, 1, 'C', 'A', '2026-01-05', '2026-02-10', 1000, 1000, 'Venda', 'NF 77', 'C', 5);
    )sql");
    // The draft is created by the command itself and not by a helper, so its environment and
    // amount come from the account and the title.
    const ordered_json preparada = Request("cobranca.preparar", {{"idtitulo", 42}, {"idconta", conta}});
    EXPECT_ANSWER(preparada, "success", "Cobrança preparada");
    const int64_t id = preparada["data"].value("id", int64_t{0});
    const TCodigosBoleto k = CodigosNovos();
    // The reply must be in place before the request, because the command calls the service while
    // it runs. The last argument is the bank's raw answer, expected back in retorno_banco.
    Fake.Reply(
        "/boleto/gerar",
        TFakeVexaFiscal::Boleto("Boleto gerado", Codigos("JVBERi0xLjQ=", "12345670000000042", k), "RAW-BANCO")
    );

    // A client's address for the service is no key of this family's request.
    const ordered_json r =
        Request("cobranca.solicitardocumento", {{"id", id}, {"vexafiscal_url", "http://127.0.0.1:1"}});
    EXPECT_ANSWER(r, "success", "Boleto gerado");
    // Compares the whole object, so an additional field in the answer, such as the codes or the
    // bank's raw text, would fail here.
    EXPECT_EQ(r["data"], (ordered_json{{"id", id}, {"pdf_base64", "JVBERi0xLjQ="}}));

    // Stops the test if the call did not arrive, since the body read next would then mean nothing.
    ASSERT_EQ(Fake.Count("/boleto/gerar"), 1u);
    // The account's 'PRODUCAO' is sent as ambiente 1. The address given by the client and the
    // boleto's own id must not be passed on to the service.
    const ordered_json body = Fake.LastBody("/boleto/gerar");
    EXPECT_EQ(body.value("ini_titulo", ""), kIniTitulo42);
    EXPECT_EQ(body.value("ambiente", 0), 1);
    EXPECT_EQ(body.value("tenant_id", 0), 1);
    EXPECT_EQ(body.value("cnpj", ""), "11222333000181");
    EXPECT_FALSE(body.contains("vexafiscal_url"));
    EXPECT_FALSE(body.contains("id"));

    // The NULL error is turned into '-' so that it can be told from an empty text.
    EXPECT_EQ(
        Col(id,
            "status, pdf_base64, linha_digitavel, codigo_barras, nosso_numero, retorno_banco, "
            "coalesce(mensagem_erro, '-'), gerado_em IS NOT NULL"),
        "GERADA|JVBERi0xLjQ=|" + k.Linha + "|" + k.Barras + "|12345670000000042|RAW-BANCO|-|t"
    );
    EXPECT_EQ(Col(id, "ini_titulo"), kIniTitulo42);
    // The number given by the bank is also written to the title, so it can be found there without
    // the boleto row.
    EXPECT_EQ(Scalar("SELECT nosso_numero_boleto FROM financeiro.tb001 WHERE id = 42"), "12345670000000042");
}

// One variation of the rows behind the text. Conta, Titulo and Empresa are fragments for an SQL
// SET, and an empty one keeps the defaults. A filled Erro makes the case expect a failure, and the
// expected and absent lines are then not looked at.
struct TIniCaso {
    std::string_view Name;
    std::string Conta;     // columns of the account
    std::string Titulo;    // columns of the title
    std::string Empresa;   // columns of company 1
    std::string Esperado;  // lines the text holds
    std::string Ausente;   // a line it lacks
    std::string Erro;      // or the failure
};

// Calls the text builder directly instead of going through a request, so the text and the failures
// are seen without the service or the router in between.
TEST_F(TCobrancaTest, IniTextFollowsTheRowsOfTheBoleto) {
    // With both columns filled, banco_codigo 237 wins over cobbanco 8. Without interest the
    // percentages are written as zeros and the message ends after the title's own texts, while a
    // protest of '0' days drops its line entirely. For a supplier the payer fields stay empty, and
    // the house number must be empty too and not 0.
    const TIniCaso casos[] = {
        {"bank code and convenio form of the nosso numero",
         "banco_codigo = '237', cobbanco = 8, cobconvenio = '1234567', cobcarteira = '09'",
         "",
         "",
         "[Banco]\r\nNumero=237\r\n",
         "Modalidade=\r\n",
         ""},
        {"no interest and no protest",
         "cobpercjuros = NULL, cobdiasprotsto = '0'",
         "",
         "",
         "PercentualMoraJuros=0.0000\r\nValorMoraJuros=0.00\r\nPercentualMulta=0.0000\r\nMensagem=N Doc: NF "
         "77|Venda|\r\n",
         "DataProtesto=",
         ""},
        {"a counterparty that is not a customer has no payer",
         "",
         "tipfav = 'F', idfav = 6",
         "",
         "Sacado.NomeSacado=\r\nSacado.CNPJCPF=\r\nSacado.Pessoa=0\r\nSacado.Logradouro=\r\nSacado.Numero=\r\n",
         "Sacado.Numero=0",
         ""},
        {"a title without a document number", "", "ndoc = NULL", "", "SeuNumero=\r\n", "", ""},
        {"company without a trade name uses its name", "", "", "fantazia = '  '", "Nome=Matriz\r\n", "", ""},
        {"company without a CNPJ", "", "", "cnpj = ' '", "", "", "CNPJ do cedente não cadastrado nos dados da empresa"},
        {"company without names",
         "",
         "",
         "fantazia = NULL, nome = ''",
         "",
         "",
         "Nome do cedente não cadastrado nos dados da empresa"},
    };
    for (const TIniCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // Some cases blank the names or the CNPJ of company 1, so its row is restored before each
        // case; otherwise the next case would fail for the previous one's reason.
        Sql("UPDATE public.empresa SET fantazia = 'Vexa Demo', nome = 'Matriz', cnpj = '11222333000181' WHERE cod = 1");
        const int conta = ContaBoleto(1, c.Conta);
        const int titulo = Titulo();
        // An empty fragment would leave an UPDATE without columns, which is a syntax error, so the
        // statement is skipped.
        if (!c.Titulo.empty()) Sql(fmt::format("UPDATE financeiro.tb001 SET {} WHERE id = {}", c.Titulo, titulo));
        if (!c.Empresa.empty()) Sql(fmt::format("UPDATE public.empresa SET {} WHERE cod = 1", c.Empresa));
        const int64_t id = Boleto(titulo, conta, "RASCUNHO");
        // A new command object for each case, built with the same session token that the requests
        // use.
        TCommandCobrancaBancaria cmd(*Sessions, *Pool, Token);
        if (!c.Erro.empty()) {
            try {
                cmd.GerarIniTitulo(id);
                // Reached only when the expected exception did not come. ADD_FAILURE records the
                // failure without throwing, so the catch below does not swallow it.
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.Erro);
            }
            continue;
        }
        const std::string ini = cmd.GerarIniTitulo(id);
        // Looks for a run of neighbouring lines, so the order of the lines inside a fragment is
        // checked as well. The whole text is printed on failure.
        EXPECT_NE(ini.find(c.Esperado), std::string::npos) << ini;
        // An empty text is found at position 0 of any string, so without this test the cases that
        // name no absent line would fail.
        if (!c.Ausente.empty()) {
            EXPECT_EQ(ini.find(c.Ausente), std::string::npos) << ini;
        }
    }
    // The convenio form, checked apart since it names the title's id.
    Sql("UPDATE public.empresa SET fantazia = 'Vexa Demo', nome = 'Matriz', cnpj = '11222333000181' WHERE cod = 1");
    // With bank 8 and a convenio of seven digits, the number is the convenio followed by the
    // title's id without padding: title 12 would give 765432112.
    const int conta = ContaBoleto(1, "cobbanco = 8, cobconvenio = '7654321'");
    const int titulo = Titulo();
    const std::string ini =
        TCommandCobrancaBancaria(*Sessions, *Pool, Token).GerarIniTitulo(Boleto(titulo, conta, "RASCUNHO"));
    EXPECT_NE(ini.find(fmt::format("NossoNumero=7654321{}\r\n", titulo)), std::string::npos) << ini;

    // Another company's boleto is not found.
    const int64_t alheio = Boleto(Titulo("C", "A", 3), ContaBoleto(3), "RASCUNHO", 3);
    try {
        TCommandCobrancaBancaria(*Sessions, *Pool, Token).GerarIniTitulo(alheio);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Cobrança não encontrada");
    }
}

// A title has one boleto: preparing it again changes the existing row instead of adding a second
// one. The two accounts differ in environment, which makes the switch visible.
TEST_F(TCobrancaTest, PrepararTwiceRepointsTheSameBoleto) {
    const int titulo = Titulo();
    const int primeira = ContaBoleto(1, "cobranca_ambiente = 'PRODUCAO', cobranca_modalidade = 'CNAB'");
    const int segunda = ContaBoleto();
    const ordered_json r1 = Request("cobranca.preparar", {{"idtitulo", titulo}, {"idconta", primeira}});
    EXPECT_ANSWER(r1, "success", "Cobrança preparada");
    const int64_t id = r1["data"].value("id", int64_t{0});
    // Number, due date and amount are copied from the title, environment and modality from the
    // account, and the issue date is the current day of the database.
    EXPECT_EQ(
        Col(id,
            "idemp, idtitulo, idconta, status, ambiente, modalidade, numero_documento, data_emissao = CURRENT_DATE, "
            "data_vencimento, valor"),
        fmt::format("1|{}|{}|RASCUNHO|PRODUCAO|CNAB|NF 77|t|2026-02-10|1000.00", titulo, primeira)
    );
    // The row is moved out of the draft state by hand, to see whether the second preparation keeps
    // the state or resets it. It is expected to keep it.
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET status = 'REJEITADA' WHERE id = {}", id));

    const ordered_json r2 = Request("cobranca.preparar", {{"idtitulo", titulo}, {"idconta", segunda}});
    EXPECT_ANSWER(r2, "success", "Cobrança preparada");
    EXPECT_EQ(r2["data"].value("id", int64_t{0}), id);
    // Re-pointed, it takes the new account's environment.
    EXPECT_EQ(Col(id, "idconta, status, ambiente"), fmt::format("{}|REJEITADA|HOMOLOGACAO", segunda));
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_bancaria"), "1");

    // A title without a document number is numbered by its id.
    const int semNdoc = Titulo();
    // The open balance is made negative as well, and the boleto takes its absolute value: -250
    // becomes 250.00.
    Sql(fmt::format("UPDATE financeiro.tb001 SET ndoc = NULL, vlrsld = -250 WHERE id = {}", semNdoc));
    const ordered_json r3 = Request("cobranca.preparar", {{"idtitulo", semNdoc}, {"idconta", segunda}});
    EXPECT_EQ(Col(r3["data"].value("id", int64_t{0}), "numero_documento, valor"), fmt::format("{}|250.00", semNdoc));
}

// Covers the conditions on title and account one at a time: in the cases with a bad account the
// title is good, and the other way round, so the refusal has a single cause.
TEST_F(TCobrancaTest, PrepararRefusesInvalidTitlesAndAccounts) {
    const int conta = ContaBoleto();
    const int semBoleto = Conta("Sem boleto");
    const int inativa = ContaBoleto(1, "ativo = FALSE");
    const int outraConta = ContaBoleto(3);
    // This open title is shared by the account cases. That works because each of them is refused
    // and no boleto gets attached to it.
    const int aberto = Titulo();
    constexpr std::string_view kInvalidos = "Erro ao preparar cobrança: Título ou conta inválidos para cobrança";
    // There are two levels of refusal. An id that is missing or is not a number, even the right
    // one sent as text, is reported as required. All other causes share one text, so a title of
    // another group is answered like one that does not exist.
    const TFinCase casos[] = {
        {"no title",
         "cobranca.preparar",
         {{"idconta", conta}},
         "error",
         "Erro ao preparar cobrança: Título e conta financeira são obrigatórios"},
        {"account as text",
         "cobranca.preparar",
         {{"idtitulo", aberto}, {"idconta", std::to_string(conta)}},
         "error",
         "Erro ao preparar cobrança: Título e conta financeira são obrigatórios"},
        {"payable title",
         "cobranca.preparar",
         {{"idtitulo", Titulo("D")}, {"idconta", conta}},
         "error",
         std::string(kInvalidos)},
        {"settled title",
         "cobranca.preparar",
         {{"idtitulo", Titulo("C", "F")}, {"idconta", conta}},
         "error",
         std::string(kInvalidos)},
        {"deleted title",
         "cobranca.preparar",
         {{"idtitulo", Titulo("C", "L")}, {"idconta", conta}},
         "error",
         std::string(kInvalidos)},
        {"account without boletos",
         "cobranca.preparar",
         {{"idtitulo", aberto}, {"idconta", semBoleto}},
         "error",
         std::string(kInvalidos)},
        {"inactive account",
         "cobranca.preparar",
         {{"idtitulo", aberto}, {"idconta", inativa}},
         "error",
         std::string(kInvalidos)},
        {"another group's account",
         "cobranca.preparar",
         {{"idtitulo", aberto}, {"idconta", outraConta}},
         "error",
         std::string(kInvalidos)},
        {"another group's title",
         "cobranca.preparar",
         {{"idtitulo", Titulo("C", "A", 3)}, {"idconta", conta}},
         "error",
         std::string(kInvalidos)},
        {"missing title",
         "cobranca.preparar",
         {{"idtitulo", 99999}, {"idconta", conta}},
         "error",
         std::string(kInvalidos)},
    };
    ExpectCases(casos);
    // The refusals came before anything was written, so the table is still empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_bancaria"), "0");
}

// Draft, rejected and generated boletos may be sent to the service. The others are refused before
// any call, which matters because a second generation could create a second charge at the bank.
TEST_F(TCobrancaTest, GenerationIsRequestedOnlyFromItsStates) {
    const int conta = ContaBoleto();
    for (const std::string_view estado : {"PENDENTE_GERACAO", "REGISTRADA", "CANCELADA", "PAGA"}) {
        SCOPED_TRACE(estado);
        const int64_t id = Boleto(Titulo(), conta, estado);
        EXPECT_ANSWER(
            Request("cobranca.solicitardocumento", {{"id", id}}), "error", "Cobrança não pode ser gerada neste estado"
        );
        // The refusal must not move the boleto, not even to the pending state that a generation
        // passes through.
        EXPECT_EQ(Col(id, "status"), estado);
    }
    // A draft would be a valid state, so here only the company stands in the way, and the answer
    // is the same as for a wrong state.
    EXPECT_ANSWER(
        Request("cobranca.solicitardocumento", {{"id", Boleto(Titulo("C", "A", 3), ContaBoleto(3), "RASCUNHO", 3)}}),
        "error",
        "Cobrança não pode ser gerada neste estado"
    );
    // None of the five refusals reached the service.
    EXPECT_EQ(Fake.Count("/boleto/gerar"), 0u);

    // A rejected or generated boleto may be generated again.
    for (const std::string_view estado : {"REJEITADA", "GERADA"}) {
        SCOPED_TRACE(estado);
        // The reply is set anew in each round, with another number from the bank for the new
        // title.
        Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Boleto("Boleto gerado", Codigos("JVBERi0xLjQ=", NossoNovo())));
        const int64_t id = Boleto(Titulo(), conta, estado);
        // An old error is planted to show that a successful generation clears it: the check below
        // expects NULL, shown as '-'.
        Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET mensagem_erro = 'antes' WHERE id = {}", id));
        EXPECT_ANSWER(Request("cobranca.solicitardocumento", {{"id", id}}), "success", "Boleto gerado");
        EXPECT_EQ(Col(id, "status, coalesce(mensagem_erro, '-')"), "GERADA|-");
    }
}

// What a failed generation does to the row depends on what is known about the bank. A call that
// certainly failed rejects the boleto, a reply with codes counts as generated, and a success
// without content leaves it pending. The company's CNPJ is removed last because the steps before
// it need it.
TEST_F(TCobrancaTest, FailedGenerationRejectsThePendingBoleto) {
    const int conta = ContaBoleto();

    // The service unreachable.
    const std::string fechado = fmt::format("http://127.0.0.1:{}", ClosedLoopbackPort());
    // Points the service address at a port on which nothing listens, so the connection itself is
    // refused. It must be set back to the fake before the next step.
    PointAt(fechado);
    const int64_t semServico = Boleto(Titulo(), conta, "RASCUNHO");
    const ordered_json r1 = Request("cobranca.solicitardocumento", {{"id", semServico}});
    EXPECT_EQ(r1.value("status", ""), "error");
    const std::string m1 = r1.value("message", "");
    // rfind with position 0 can match only at the beginning, so this tests the prefix. The part
    // after it is the network library's own wording and is left open.
    EXPECT_EQ(m1.rfind("VexaFiscal indisponível: ", 0), 0u) << m1;
    EXPECT_NE(m1.find("(URL: " + fechado + "/api/v1/boleto/gerar)"), std::string::npos) << m1;
    // The stored error is the same text that the client received.
    EXPECT_EQ(Col(semServico, "status, mensagem_erro"), "REJEITADA|" + m1);
    PointAt(Fake.Url());

    // A reply with the bank's codes but without the PDF: the charge exists at the bank, and its codes are kept.
    const TCodigosBoleto semPdfCodigos = CodigosNovos();
    Fake.Reply(
        "/boleto/gerar",
        TFakeVexaFiscal::Boleto("Boleto em processamento", Codigos("", "12345670000000042", semPdfCodigos))
    );
    const int64_t semPdf = Boleto(Titulo(), conta, "RASCUNHO");
    const ordered_json r2 = Request("cobranca.solicitardocumento", {{"id", semPdf}});
    // Although the text tells of a missing PDF, the status is success, and pdf_disponivel tells
    // the client not to expect one. Reporting an error here would invite a second charge for the
    // same title.
    EXPECT_ANSWER(r2, "success", "O VexaFiscal não retornou o PDF do boleto: Boleto em processamento");
    EXPECT_EQ(r2["data"]["pdf_disponivel"], false);
    // The last value is f, so the time of generation is set even though no PDF arrived.
    EXPECT_EQ(
        Col(semPdf, "status, coalesce(mensagem_erro, '-'), linha_digitavel, nosso_numero, gerado_em IS NULL"),
        "GERADA|-|" + semPdfCodigos.Linha + "|12345670000000042|f"
    );
    // A success without anything of the boleto: what the bank holds is unknown, and it waits for a query.
    Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Boleto("Boleto em processamento", ordered_json::object()));
    const int64_t semNada = Boleto(Titulo(), conta, "RASCUNHO");
    EXPECT_EQ(Request("cobranca.solicitardocumento", {{"id", semNada}})["status"], "error");
    // The pending state together with the mark 'gerar' records which operation still waits for an
    // answer. Rejecting the boleto here would allow a new generation while the first might exist
    // at the bank.
    EXPECT_EQ(Col(semNada, "status, aguarda_confirmacao"), "PENDENTE_GERACAO|gerar");

    // The service's own error status.
    Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Json(422, {{"status", "error"}, {"message", "Convênio inválido"}}));
    // An HTTP error status is a definite refusal, so unlike the empty success before it the boleto
    // is rejected, and the code 422 becomes part of the message.
    const int64_t recusado = Boleto(Titulo(), conta, "RASCUNHO");
    EXPECT_ANSWER(
        Request("cobranca.solicitardocumento", {{"id", recusado}}), "error", "VexaFiscal HTTP 422: Convênio inválido"
    );
    EXPECT_EQ(Col(recusado, "status, mensagem_erro"), "REJEITADA|VexaFiscal HTTP 422: Convênio inválido");

    // A company without a CNPJ: no call at all.
    Sql("UPDATE public.empresa SET cnpj = '' WHERE cod = 1");
    // Earlier steps of this test have already called the service, so the count is taken here and
    // compared afterwards instead of expecting 0.
    const size_t chamadas = Fake.Count("/boleto/gerar");
    const int64_t semCnpj = Boleto(Titulo(), conta, "GERADA");
    EXPECT_ANSWER(
        Request("cobranca.solicitardocumento", {{"id", semCnpj}}),
        "error",
        "CNPJ do cedente não cadastrado nos dados da empresa"
    );
    EXPECT_EQ(Col(semCnpj, "status"), "GERADA");  // the bank still holds the charge generated before
    EXPECT_EQ(Fake.Count("/boleto/gerar"), chamadas);
}

// Registration is tried from a draft and refused for cancelled and paid boletos. What the service
// leaves out of its reply must not erase what the row already holds.
TEST_F(TCobrancaTest, RegistrarCallsTheServiceUnlessCancelledOrPaid) {
    const int conta = ContaBoleto();
    const std::string linha = CodigosNovos().Linha;
    // The reply has no barcode and an empty number from the bank. These are the two values
    // expected to survive from the row seeded next.
    Fake.Reply(
        "/boleto/registrar",
        TFakeVexaFiscal::Boleto("Registro 998877", {{"linhaDigitavel", linha}, {"nossoNumero", ""}}, "RAW-REG")
    );
    const int64_t rascunho = Boleto(Titulo(), conta, "RASCUNHO");
    // Plants a number, a barcode and an old error. The first two must be kept and the error
    // cleared.
    Sql(fmt::format(
        "UPDATE financeiro.cobranca_bancaria SET nosso_numero = 'NN-1', codigo_barras = 'CB-1', "
        "mensagem_erro = 'antes' WHERE id = {}",
        rascunho
    ));
    const ordered_json r = Request("cobranca.registrar", {{"id", rascunho}});
    EXPECT_ANSWER(r, "success", "Registro 998877");
    EXPECT_EQ(r["data"], (ordered_json{{"id", rascunho}}));
    EXPECT_EQ(Fake.Count("/boleto/registrar"), 1u);
    // The new line is stored, while CB-1 and NN-1 remain because the reply brought nothing for
    // them. The service's message is kept as the external protocol.
    EXPECT_EQ(
        Col(rascunho,
            "status, linha_digitavel, codigo_barras, nosso_numero, protocolo_externo, retorno_banco, "
            "coalesce(mensagem_erro, '-'), registrado_em IS NOT NULL"),
        "REGISTRADA|" + linha + "|CB-1|NN-1|Registro 998877|RAW-REG|-|t"
    );

    for (const std::string_view estado : {"CANCELADA", "PAGA"}) {
        SCOPED_TRACE(estado);
        const int64_t id = Boleto(Titulo(), conta, estado);
        EXPECT_ANSWER(
            Request("cobranca.registrar", {{"id", id}}), "error", "Cobrança não pode ser registrada neste estado"
        );
        // The state is unchanged and no registration time was written, so the refusal came before
        // the update.
        EXPECT_EQ(Col(id, "status, registrado_em IS NULL"), std::string(estado) + "|t");
    }
    // The count is still the 1 of the successful registration, so neither refused request was
    // sent.
    EXPECT_EQ(Fake.Count("/boleto/registrar"), 1u);
}

// A query is informative: its result goes to the columns for the bank's situation and raw answer,
// while the state stays GERADA in the steps below, even when the query fails.
TEST_F(TCobrancaTest, ConsultarRecordsTheSituationAndAFailureKeepsTheState) {
    const int conta = ContaBoleto();
    const int64_t id = Boleto(Titulo(), conta, "GERADA");
    // The reply carries no situation of its own, so its message is stored in that place.
    Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Título em aberto no banco", {}, "RAW-C"));
    EXPECT_ANSWER(Request("cobranca.consultar", {{"id", id}}), "success", "Título em aberto no banco");
    EXPECT_EQ(
        Col(id, "status, situacao_banco, retorno_banco, consultado_em IS NOT NULL"),
        "GERADA|Título em aberto no banco|RAW-C|t"
    );

    // HTTP 200 alone is no success: the status inside the body decides. The failure records its
    // message and leaves the last known situation in place.
    Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Json(200, {{"status", "erro"}, {"message", "Banco fora do ar"}}));
    EXPECT_ANSWER(Request("cobranca.consultar", {{"id", id}}), "error", "Banco fora do ar");
    EXPECT_EQ(Col(id, "status, mensagem_erro, situacao_banco"), "GERADA|Banco fora do ar|Título em aberto no banco");

    // A long situation is kept whole: what the bank returned is never cut.
    const std::string longa(80, 'x');
    Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto(longa, {}));
    EXPECT_ANSWER(Request("cobranca.consultar", {{"id", id}}), "success", longa);
    EXPECT_EQ(Col(id, "situacao_banco"), longa);

    // A file that is no PDF (a page with a script) is neither passed on nor kept: the stored PDF stays.
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET pdf_base64 = 'JVBERi0xLjQ=' WHERE id = {}", id));
    Fake.Reply(
        "/boleto/consultar",
        TFakeVexaFiscal::Boleto(
            "Em aberto", {{"pdfBase64", "PGh0bWw+PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0PjwvaHRtbD4="}}, "RAW-H"
        )
    );
    const ordered_json html = Request("cobranca.consultar", {{"id", id}});
    // The query itself still succeeds. The unusable file is dropped from the answer without
    // turning the whole reply into an error.
    EXPECT_ANSWER(html, "success", "Em aberto");
    EXPECT_FALSE(html["data"].contains("pdf_base64")) << html;
    // The raw answer RAW-H was stored, so the rest of the reply was processed and only the file
    // was held back.
    EXPECT_EQ(Col(id, "status, pdf_base64, retorno_banco"), "GERADA|JVBERi0xLjQ=|RAW-H");
}

// A boleto that is not yet registered is closed in the database alone. A registered one must first
// be cancelled by the bank, and its row changes to CANCELADA only if the bank agrees.
TEST_F(TCobrancaTest, CancelIsLocalUnlessTheBoletoIsRegistered) {
    const int conta = ContaBoleto();
    const int64_t gerada = Boleto(Titulo(), conta, "GERADA");
    EXPECT_ANSWER(Request("cobranca.cancelar", {{"id", gerada}}), "success", "Cobrança cancelada");
    EXPECT_EQ(Col(gerada, "status, cancelado_em IS NOT NULL"), "CANCELADA|t");
    EXPECT_EQ(Fake.Count("/boleto/cancelar"), 0u);

    // Here the reply has both a message and a situation: the message goes to the client and
    // \"BAIXADA\" into the row.
    Fake.Reply("/boleto/cancelar", TFakeVexaFiscal::Boleto("Baixa solicitada", {{"situacao", "BAIXADA"}}, "RAW-X"));
    const int64_t registrada = Boleto(Titulo(), conta, "REGISTRADA");
    EXPECT_ANSWER(Request("cobranca.cancelar", {{"id", registrada}}), "success", "Baixa solicitada");
    EXPECT_EQ(Fake.Count("/boleto/cancelar"), 1u);
    EXPECT_EQ(
        Col(registrada, "status, situacao_banco, retorno_banco, cancelado_em IS NOT NULL"), "CANCELADA|BAIXADA|RAW-X|t"
    );

    // A failed cancel at the bank keeps the boleto registered.
    Fake.Reply("/boleto/cancelar", TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Título já baixado"}}));
    const int64_t falha = Boleto(Titulo(), conta, "REGISTRADA");
    EXPECT_ANSWER(Request("cobranca.cancelar", {{"id", falha}}), "error", "Título já baixado");
    // Marking it cancelled here would hide a charge that the customer can still pay, so the state
    // stays and the bank's reason is recorded.
    EXPECT_EQ(Col(falha, "status, mensagem_erro"), "REGISTRADA|Título já baixado");

    const int64_t paga = Boleto(Titulo(), conta, "PAGA");
    const int64_t cancelada = Boleto(Titulo(), conta, "CANCELADA");
    const int64_t alheia = Boleto(Titulo("C", "A", 3), ContaBoleto(3), "GERADA", 3);
    // Paid, already cancelled, another company's and missing boletos get one common answer. The
    // literal is written as int64_t so that all elements of the list have the same type, as the
    // loop needs.
    for (const int64_t id : {paga, cancelada, alheia, int64_t{99999}}) {
        SCOPED_TRACE(id);
        EXPECT_ANSWER(Request("cobranca.cancelar", {{"id", id}}), "error", "Cobrança não pode ser cancelada");
    }
    EXPECT_EQ(Col(paga, "status"), "PAGA");
    EXPECT_EQ(Col(alheia, "status, cancelado_em IS NULL"), "GERADA|t");
    // The two calls are those of the two registered boletos. The local cancellation and the four
    // refusals added none.
    EXPECT_EQ(Fake.Count("/boleto/cancelar"), 2u);
}

// An outside agent reports the result of a generation. The report is accepted only for a boleto
// that waits for it, so a second or late report cannot overwrite the first.
TEST_F(TCobrancaTest, ConfirmarDocumentoNeedsTheRightAndAPendingBoleto) {
    const int conta = ContaBoleto();
    // The boleto is put straight into the pending state, so the fake service plays no part in this
    // test.
    const int64_t id = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
    const TCodigosBoleto k = CodigosNovos();
    // The tenant's name is part of the protocol so that the line counted in the log below belongs
    // to this test's data. The same request is sent twice, first without the right and then with
    // it.
    const ordered_json retorno = {
        {"id", id},
        {"sucesso", true},
        {"nosso_numero", "NN-EXT"},
        {"linha_digitavel", k.Linha},
        {"codigo_barras", k.Barras},
        {"protocolo", "PROT-" + Tenant.Name()}};

    // A result reported by an outside agent needs the configuration right; the collection right is not enough.
    Permitir();
    EXPECT_ANSWER(
        Request("cobranca.confirmardocumento", retorno), "error", "Sem permissão: requer o direito de configuração"
    );
    // The row still waits, so the refused report can be sent again once the right is there.
    EXPECT_EQ(Col(id, "status"), "PENDENTE_GERACAO");

    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    EXPECT_ANSWER(Request("cobranca.confirmardocumento", retorno), "success", "Retorno do boleto registrado");
    // The error column holds an empty text, not NULL: concatenation shows nothing between the last
    // two separators.
    EXPECT_EQ(
        Col(id,
            "status, nosso_numero, linha_digitavel, codigo_barras, protocolo_externo, mensagem_erro, "
            "gerado_em IS NOT NULL"),
        "GERADA|NN-EXT|" + k.Linha + "|" + k.Barras + "|PROT-" + Tenant.Name() + "||t"
    );
    // The refused request carried the same values, so a count of 1 means that just one of the two
    // was logged with its details.
    EXPECT_EQ(
        CountInLog(fmt::format(
            "Action: cobranca.confirmardocumento | id={} | sucesso=true | nosso_numero=NN-EXT | linha_digitavel={} | "
            "codigo_barras={} | protocolo=PROT-{} | erro=",
            id,
            k.Linha,
            k.Barras,
            Tenant.Name()
        )),
        1
    );

    // A late report changes nothing.
    ordered_json tardio = retorno;
    // The late report contradicts the first one. If it were taken, the generated boleto would turn
    // into a rejected one.
    tardio["sucesso"] = false;
    tardio["erro"] = "Falhou";
    EXPECT_ANSWER(Request("cobranca.confirmardocumento", tardio), "error", "Cobrança não aguarda retorno");
    EXPECT_EQ(Col(id, "status, mensagem_erro"), "GERADA|");

    const int64_t outro = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
    // sucesso is sent as the text \"true\" and not as a boolean, and it does not count as success:
    // the boleto is rejected with the given error and gets no time of generation.
    EXPECT_ANSWER(
        Request("cobranca.confirmardocumento", {{"id", outro}, {"sucesso", "true"}, {"erro", "Rejeitado pelo banco"}}),
        "success",
        "Retorno do boleto registrado"
    );
    EXPECT_EQ(Col(outro, "status, mensagem_erro, gerado_em IS NULL"), "REJEITADA|Rejeitado pelo banco|t");
}

// The agent's codes are texts within their columns: a code of another JSON type, or a nosso número longer than its
// column, is refused whole; the boleto stays as it was.
TEST_F(TCobrancaTest, ConfirmarDocumentoTakesItsCodesOnlyAsTexts) {
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const int conta = ContaBoleto();
    const TCodigosBoleto k = CodigosNovos();
    // A complete report that would be accepted. Each refusal below replaces a single field in a
    // copy, so the refusal can be traced to that field.
    const ordered_json valido = {
        {"sucesso", true},
        {"nosso_numero", "00012345"},
        {"linha_digitavel", k.Linha},
        {"codigo_barras", k.Barras},
        {"protocolo", "PROT-1"},
        {"erro", ""}};
    // A whole number, a fraction, a boolean, an array and an object. The number matters most: as
    // JSON, 00012345 could only arrive as 12345, without the leading zeros that belong to the
    // code.
    const ordered_json hostis[] = {
        12345, 0.5, true, ordered_json::array({"00012345"}), ordered_json{{"v", "00012345"}}};
    // The time of the last update is among the columns, so even a write that changes no other
    // value is noticed.
    const std::string colunas =
        "status, COALESCE(nosso_numero, '-'), COALESCE(linha_digitavel, '-'), COALESCE(codigo_barras, '-'), "
        "COALESCE(protocolo_externo, '-'), COALESCE(mensagem_erro, '-'), gerado_em IS NULL, "
        "atualizado_em::text";
    // Sends a report that must be refused. It takes a new pending boleto each time, so a report
    // accepted by mistake cannot affect the following checks, and it requires the message to name
    // the field in quotes.
    const auto recusado = [&](const ordered_json& pedido, const std::string& chave, const std::string& porque) {
        SCOPED_TRACE(chave + ": " + porque);
        const int64_t id = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
        const std::string antes = Col(id, colunas);
        ordered_json p = pedido;
        p["id"] = id;
        const ordered_json r = Request("cobranca.confirmardocumento", p);
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("\"" + chave + "\""), std::string::npos) << r;
        EXPECT_EQ(Col(id, colunas), antes);
    };
    // Five fields with five wrong types make 25 refusals. The error text is held to the same rule
    // as the codes.
    for (const char* chave : {"nosso_numero", "linha_digitavel", "codigo_barras", "protocolo", "erro"})
        for (const ordered_json& v : hostis) {
            ordered_json pedido = valido;
            pedido[chave] = v;
            recusado(pedido, chave, v.dump());
        }
    ordered_json longo = valido;
    // One character more than the 30 that are accepted at the end of this test. The number must be
    // refused and not shortened, because a cut number would name another boleto.
    longo["nosso_numero"] = std::string(31, '7');
    recusado(longo, "nosso_numero", "31 characters");
    // A control character makes a code no code at all.
    const std::pair<const char*, std::string> controles[] = {
        {"nosso_numero", "12\r\n34"},
        {"protocolo", "P\r\nX"},
        {"linha_digitavel", k.Linha + "\t"},
        {"codigo_barras", k.Barras + "\x7f"},
        {"nosso_numero", std::string("1\x01")}};
    for (const auto& [chave, v] : controles) {
        ordered_json pedido = valido;
        pedido[chave] = v;
        recusado(pedido, chave, "a control character");
    }
    // At its column's width, as texts, it is recorded.
    const int64_t id = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
    ordered_json pedido = valido;
    pedido["id"] = id;
    pedido["nosso_numero"] = std::string(30, '7');
    EXPECT_ANSWER(Request("cobranca.confirmardocumento", pedido), "success", "Retorno do boleto registrado");
    // All 30 characters were stored, so the limit lies exactly between 30 and 31.
    EXPECT_EQ(Col(id, "status, nosso_numero"), "GERADA|" + std::string(30, '7'));
}

// Reads the stored PDF and codes without calling the service.
TEST_F(TCobrancaTest, PdfAnswersTheStoredCodes) {
    const int conta = ContaBoleto();
    const int64_t id = Boleto(Titulo(), conta, "GERADA", 1, "JVBERi0x");
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET linha_digitavel = 'LD' WHERE id = {}", id));
    const ordered_json r = Request("cobranca.pdf", {{"id", id}});
    EXPECT_ANSWER(r, "success", "");
    // The barcode and the bank's number are NULL in the row and come back as empty texts, so all
    // four keys are present with the same type.
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"pdf_base64", "JVBERi0x"}, {"linha_digitavel", "LD"}, {"codigo_barras", ""}, {"nosso_numero", ""}})
    );
    const int64_t semPdf = Boleto(Titulo(), conta, "RASCUNHO");
    const int64_t alheio = Boleto(Titulo("C", "A", 3), ContaBoleto(3), "GERADA", 3, "JVBERi0x");
    // A boleto without a PDF, one of another company that does have a PDF, and a missing id are
    // answered alike, so the answer does not reveal that the foreign boleto exists.
    for (const int64_t i : {semPdf, alheio, int64_t{99999}}) {
        SCOPED_TRACE(i);
        EXPECT_ANSWER(Request("cobranca.pdf", {{"id", i}}), "error", "PDF do boleto ainda não foi gerado");
    }
}

// The rows are created in an order unlike the expected one, so a list in order of creation would
// fail. Dates are chosen against the states: the rejected boleto is due last and comes first,
// while the cancelled one is due first and comes last.
TEST_F(TCobrancaTest, ListarOrdersByStateThenDueDateThenCustomer) {
    const int conta = ContaBoleto();
    const int64_t gerada = Boleto(Titulo("C", "A", 1, "2026-01-01"), conta, "GERADA", 1, "JVBERi0x");
    // Two drafts share the due date of 1 March, so the customer decides between them. This one is
    // created first and must come second.
    const int64_t rascunhoZeca = Boleto(Titulo("C", "A", 1, "2026-03-01", 9, "Z-1"), conta, "RASCUNHO");
    const int64_t rascunhoAna = Boleto(Titulo("C", "A", 1, "2026-03-01", 8, "A-1"), conta, "RASCUNHO");
    const int64_t rascunhoCedo = Boleto(Titulo("C", "A", 1, "2026-02-01"), conta, "RASCUNHO");
    const int64_t rejeitada = Boleto(Titulo("C", "A", 1, "2026-12-01"), conta, "REJEITADA");
    const int64_t paga = Boleto(Titulo(), conta, "PAGA");
    const int64_t cancelada = Boleto(Titulo("C", "A", 1, "2025-01-01"), conta, "CANCELADA");
    const int64_t registrada = Boleto(Titulo(), conta, "REGISTRADA");
    const int64_t pendente = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
    // A rejected boleto of company 3 would stand among the first if the list were not limited to
    // the session's group.
    Boleto(Titulo("C", "A", 3), ContaBoleto(3), "REJEITADA", 3);

    const ordered_json r = Request("cobranca.listar");
    EXPECT_ANSWER(r, "success", "");
    std::vector<int64_t> ordem;
    for (const ordered_json& item : r["data"]["items"]) ordem.push_back(item.value("id", int64_t{0}));
    // The states rank as rejected, draft, pending, generated, registered, paid and cancelled.
    // Within the drafts the one due in February comes first, then Ana's before Zeca's.
    EXPECT_EQ(
        ordem,
        (std::vector<int64_t>{
            rejeitada, rascunhoCedo, rascunhoAna, rascunhoZeca, pendente, gerada, registrada, paga, cancelada})
    );
    EXPECT_EQ(r["data"].value("total", 0), 9);
    // Position 5 is the generated boleto, after the rejected one, three drafts and the pending
    // one. It is the one created with a PDF.
    const ordered_json& item = r["data"]["items"][5];
    EXPECT_TRUE(item.value("pdf_disponivel", false));
    EXPECT_EQ(item.value("cliente", ""), "Cliente Cinco");
    EXPECT_EQ(item.value("conta", ""), "Cobrança 1");
    EXPECT_EQ(item.value("ndoc", ""), "NF 77");
    // The PDF, the text sent to the service and the bank's raw answer are left out of the list;
    // pdf_disponivel tells whether a PDF can be fetched separately.
    EXPECT_FALSE(item.contains("pdf_base64"));
    EXPECT_FALSE(item.contains("ini_titulo"));
    EXPECT_FALSE(item.contains("retorno_banco"));
    EXPECT_FALSE(item.contains("consultado_em"));
    EXPECT_TRUE(item.contains("situacao_banco"));
    // The default is true, so a missing field fails here, just as the default false does in the
    // check for the generated boleto.
    EXPECT_FALSE(r["data"]["items"][0].value("pdf_disponivel", true));

    // Surrounding spaces and lower case in the state are tolerated, and the three drafts are
    // found.
    const ordered_json porEstado = Request("cobranca.listar", {{"status", " rascunho "}});
    EXPECT_EQ(porEstado["data"].value("total", 0), 3);
    // The search finds the customer's name regardless of case, and the next one finds a document
    // number. The totals are asserted before the first item is read.
    const ordered_json porNome = Request("cobranca.listar", {{"busca", "ZECA"}});
    ASSERT_EQ(porNome["data"].value("total", 0), 1);
    EXPECT_EQ(porNome["data"]["items"][0].value("id", int64_t{0}), rascunhoZeca);
    const ordered_json porDocumento = Request("cobranca.listar", {{"busca", "A-1"}});
    ASSERT_EQ(porDocumento["data"].value("total", 0), 1);
    EXPECT_EQ(porDocumento["data"]["items"][0].value("id", int64_t{0}), rascunhoAna);
}

// Lists the titles for which a boleto can still be prepared, earliest due date first and cut at
// 500. The titles that must stay out are due before all others, so one let in by mistake would
// appear at the top and not be lost behind the limit.
TEST_F(TCobrancaTest, TitulosDisponiveisLeavesOutTitlesWithABoletoAndStopsAt500) {
    const int conta = ContaBoleto();
    // 505 titles are due from 2 January 2026 on. They alone exceed the limit, so the 500 expected
    // below prove the cut.
    Sql(R"sql(
        INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc, vlr, vlrsld, ndoc, tipfav, idfav)
        SELECT 1, 'C', 'A', DATE '2026-01-01' + g, 100, 100, 'LOTE-' || g, 'C', 5 FROM generate_series(1, 505) g;
    )sql");
    const int comBoleto = Titulo("C", "A", 1, "2025-01-01");
    // Even a cancelled boleto keeps its title out of the list.
    Boleto(comBoleto, conta, "CANCELADA");
    // A title with status P counts as open, like one with status A. Due in June 2025, it is the
    // earliest of the valid ones and must come first.
    const int primeiro = Titulo("C", "P", 1, "2025-06-01");
    Sql(fmt::format("UPDATE financeiro.tb001 SET vlrsld = -40 WHERE id = {}", primeiro));
    // A payable title, a settled one and one of another group, all due before the expected first
    // item.
    Titulo("D", "A", 1, "2025-01-02");
    Titulo("C", "F", 1, "2025-01-03");
    Titulo("C", "A", 3, "2025-01-04");

    const ordered_json r = Request("cobranca.titulosdisponiveis");
    EXPECT_ANSWER(r, "success", "");
    const ordered_json& items = r["data"]["items"];
    // Asserted and not merely expected, because the following lines read the first item.
    ASSERT_EQ(items.size(), 500u);
    EXPECT_FALSE(r["data"].contains("total"));
    EXPECT_EQ(items[0].value("id", 0), primeiro);
    // The stored balance is -40 and the list shows its absolute value.
    EXPECT_EQ(items[0].value("valor", 0.0), 40.0);
    EXPECT_EQ(items[0].value("cliente", ""), "Cliente Cinco");
    for (const ordered_json& item : items) EXPECT_NE(item.value("id", 0), comBoleto);
}

// Distinguishes two sources of failure: an action that does not exist, and a database error inside
// a known action. The boleto is created first, because the table is renamed later on.
TEST_F(TCobrancaTest, DatabaseFailuresAndUnknownActionsAnswerLikeTheRouter) {
    const int64_t id = Boleto(Titulo(), ContaBoleto(), "GERADA", 1, "JVBERi0x");
    EXPECT_ANSWER(
        Request("cobranca.xyz", {{"id", id}}), "invalid_command", "Comando de cobrança não reconhecido: cobranca.xyz"
    );
    // Without the right, the agent's report would be refused before it touched the table, and the
    // test would see another message.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    // Renaming the table makes each statement that names it fail with a real database error.
    Sql("ALTER TABLE financeiro.cobranca_bancaria RENAME TO cobranca_bancaria_fora");
    // These three leave the error to the router, which adds its own prefix. Only the beginning is
    // compared, since the rest is the database's wording.
    for (const std::string_view comando : {"cobranca.pdf", "cobranca.confirmardocumento", "cobranca.cancelar"}) {
        SCOPED_TRACE(comando);
        const ordered_json r = Request(std::string(comando), {{"id", id}});
        EXPECT_EQ(r.value("status", ""), "error");
        EXPECT_EQ(r.value("message", "").rfind("Erro ao rotear comando: ", 0), 0u) << r.dump();
    }
    // The list of titles reads the renamed table too, in order to leave out titles with a boleto,
    // but it reports the failure under its own prefix and not the router's.
    const ordered_json l = Request("cobranca.titulosdisponiveis");
    EXPECT_EQ(l.value("message", "").rfind("Erro ao carregar títulos: ", 0), 0u) << l.dump();
}
}  // namespace
