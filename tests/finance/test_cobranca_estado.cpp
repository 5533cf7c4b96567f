// Boletos through the fiscal layer's one state guard: each bank operation over one table of cases, against the fake
// service (the document kinds of the fiscal service have the same table in tests/fiscal).
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "finance/CobrancaDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
struct TOperacao {
    const char* Name;
    const char* Acao;
    const char* Caminho;
    const char* De;    // the status the boleto is taken from
    const char* Para;  // its status once the bank answered
};

constexpr TOperacao kOperacoes[] = {
    {"generation", "cobranca.solicitardocumento", "/boleto/gerar", "RASCUNHO", "GERADA"},
    {"registration", "cobranca.registrar", "/boleto/registrar", "GERADA", "REGISTRADA"},
    {"cancellation at the bank", "cobranca.cancelar", "/boleto/cancelar", "REGISTRADA", "CANCELADA"},
};

class TCobrancaEstado : public TCobrancaDb {
protected:
    void SetUp() override {
        TCobrancaDb::SetUp();
        Conta1 = ContaBoleto();
        OutraConta = ContaBoleto();
        Outra = SessionIn(1);
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // an outside result is a control
        // Settling a title writes the ledger: it needs the ledger's permission.
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
        Sessions->UpdateSession(Outra, [&](TClientInfo& i) { i.VexaFiscalURL = Fake.Url(); });
    }
    static TFakeReply Resposta(const std::string& nosso = NossoNovo()) {
        const TCodigosBoleto k = CodigosDoNosso(nosso);
        return TFakeVexaFiscal::Boleto(
            "Feito",
            {{"linhaDigitavel", k.Linha},
             {"codigoBarras", k.Barras},
             {"nossoNumero", nosso},
             {"pdfBase64", "JVBERi0="}},
            "RAW"
        );
    }
    void WaitForRequests(const std::string& path, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Fake.Count(path) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Fake.Count(path), count);
    }
    // previsao.alterar of a title as Titulo() made it, with `extra` changed.
    ordered_json AlterarTitulo(const std::string& sessao, int titulo, const ordered_json& extra) {
        ordered_json d = {
            {"id", titulo},
            {"idfav", 5},
            {"idcnt", Conta1},
            {"vlr", 1000.0},
            {"dtaemiss", "2026-01-05"},
            {"dtavnc", "2026-02-10"},
            {"tiplnc", "C"},
            {"ndoc", "NF 77"},
            {"histcmp", "Venda"},
            {"obs", "Nota"}};
        d.update(extra);
        return Answer(sessao, "previsao.alterar", d);
    }
    void TearDown() override {
        FiscalLimitarTempoLeituraMs(0);
        TCobrancaDb::TearDown();
    }
    int Conta1 = 0;
    int OutraConta = 0;
    std::string Outra;
};

TEST_F(TCobrancaEstado, AnOperationOutAtTheBankIsNeitherRepeatedNorCancelledHere) {
    for (const TOperacao& o : kOperacoes) {
        SCOPED_TRACE(o.Name);
        const int64_t id = Boleto(Titulo(), Conta1, o.De);
        // A write-off's reply names the bank's state: its codes alone are no write-off.
        Fake.Reply(
            o.Caminho,
            TFakeVexaFiscal::Held(
                std::string_view(o.Para) == "CANCELADA" ? TFakeVexaFiscal::Boleto("Baixado", {{"situacao", "BAIXADA"}})
                                                        : Resposta()
            )
        );
        ordered_json primeira;
        std::thread pedido([&] { primeira = Request(o.Acao, {{"id", id}}); });
        WaitForRequests(o.Caminho, 1);
        // Meanwhile: the same operation, a local cancel, a change of account and an outside result are refused,
        // nothing goes out and nothing is written.
        const std::string antes =
            Col(id, "idconta, status, nosso_numero, linha_digitavel, mensagem_erro, atualizado_em");
        const ordered_json segunda = Answer(Outra, o.Acao, {{"id", id}});
        EXPECT_EQ(segunda["status"], "error");
        EXPECT_EQ(segunda["message"], "Cobrança em processamento por outra requisição: aguarde o retorno");
        EXPECT_EQ(Answer(Outra, "cobranca.cancelar", {{"id", id}})["status"], "error");
        const int titulo = std::stoi(Col(id, "idtitulo"));
        EXPECT_EQ(
            Answer(Outra, "cobranca.preparar", {{"idtitulo", titulo}, {"idconta", OutraConta}})["status"], "error"
        );
        EXPECT_EQ(Answer(Outra, "cobranca.confirmardocumento", {{"id", id}, {"sucesso", true}})["status"], "error");
        // Nor does it go into a remittance while the bank's answer is pending.
        Answer(Outra, "cobranca.criarremessa", {{"idconta", Conta1}, {"ids", std::to_string(id)}});
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) FROM financeiro.cobranca_remessa_item WHERE idcobranca = {}", id)), "0"
        );
        EXPECT_EQ(Col(id, "idconta, status, nosso_numero, linha_digitavel, mensagem_erro, atualizado_em"), antes);
        Fake.ReleaseHeld();
        pedido.join();
        EXPECT_EQ(primeira["status"], "success") << primeira;
        EXPECT_EQ(Fake.Count(o.Caminho), 1u);
        EXPECT_EQ(Col(id, "status, em_processamento IS NULL"), std::string(o.Para) + "|t");
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Ok());
    }
}

TEST_F(TCobrancaEstado, WhatTheBankReturnedIsKeptWhole) {
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Para) == "CANCELADA") continue;
        SCOPED_TRACE(o.Name);
        const std::string nosso = std::string(39, '9') + std::to_string(&o - kOperacoes);
        const int64_t id = Boleto(Titulo(), Conta1, o.De);
        Fake.Reply(o.Caminho, Resposta(nosso));
        EXPECT_EQ(Request(o.Acao, {{"id", id}})["status"], "success");
        EXPECT_EQ(Col(id, "status, nosso_numero"), std::string(o.Para) + "|" + nosso);
        // Registered once: a second registration does not reach the bank.
        const size_t antes = Fake.Count("/boleto/registrar");
        if (std::string_view(o.Para) == "REGISTRADA") {
            EXPECT_EQ(Request(o.Acao, {{"id", id}})["message"], "Cobrança não pode ser registrada neste estado");
            EXPECT_EQ(Fake.Count("/boleto/registrar"), antes);
        }
    }
}

TEST_F(TCobrancaEstado, AGeneratedOrRegisteredBoletoKeepsItsAccount) {
    const int outraConta = ContaBoleto();
    for (const char* estado : {"GERADA", "REGISTRADA", "CANCELADA", "PAGA", "PENDENTE_GERACAO"}) {
        SCOPED_TRACE(estado);
        const int titulo = Titulo();
        const int64_t id = Boleto(titulo, Conta1, estado);
        const ordered_json r = Request("cobranca.preparar", {{"idtitulo", titulo}, {"idconta", outraConta}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(Col(id, "idconta"), std::to_string(Conta1));
    }
}

TEST_F(TCobrancaEstado, AnOutsideResultNeedsTheConfigurationRight) {
    const int64_t id = Boleto(Titulo(), Conta1, "PENDENTE_GERACAO");
    Sql("UPDATE usuario.\"user\" SET md_config = FALSE WHERE cod = 1");
    Permitir();  // the collection right alone is not enough
    const ordered_json retorno = {{"id", id}, {"sucesso", true}, {"nosso_numero", "NN"}};
    EXPECT_EQ(
        Request("cobranca.confirmardocumento", retorno)["message"], "Sem permissão: requer o direito de configuração"
    );
    EXPECT_EQ(Col(id, "status"), "PENDENTE_GERACAO");
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    EXPECT_EQ(Request("cobranca.confirmardocumento", retorno)["status"], "success");
    EXPECT_EQ(Col(id, "status, nosso_numero"), "GERADA|NN");
}

TEST_F(TCobrancaEstado, AnUnknownOutcomeAtTheBankWaitsForAQuery) {
    FiscalLimitarTempoLeituraMs(300);  // a reply later than this is a reply lost
    struct TComportamento {
        const char* Name;
        TFakeReply Reply;
        bool Tardia;
    };
    // The NUL case stores its nosso número: each boleto gets its own.
    const auto comportamentos = [&](const std::string& nn) -> std::vector<TComportamento> {
        return {
            {"a reply later than the read time-out", TFakeVexaFiscal::Held(Resposta()), true},
            {"the connection closed without a reply", TFakeVexaFiscal::Closed(), false},
            {"a NUL in a code",
             TFakeVexaFiscal::Boleto(
                 "Feito", {{"linhaDigitavel", std::string("LD\0", 3)}, {"nossoNumero", nn}, {"pdfBase64", "JVBERi0="}}
             ),
             false},
            {"a control character in a code",
             TFakeVexaFiscal::Boleto(
                 "Feito",
                 {{"situacao", "REGISTRADA"},
                  {"nossoNumero", "N\r\nX"},
                  {"linhaDigitavel", "L\tD"},
                  {"pdfBase64", "JVBERi0="}}
             ),
             false},
            {"codes as JSON numbers",
             TFakeVexaFiscal::Boleto(
                 "Feito", {{"linhaDigitavel", 1234567890}, {"nossoNumero", 42}, {"pdfBase64", "JVBERi0="}}
             ),
             false},
            {"an unreadable reply", TFakeVexaFiscal::Html(502), false},
            {"a gateway's 503 over a JSON body",
             TFakeVexaFiscal::Json(503, {{"detail", "Service Unavailable: bank gateway timeout"}}),
             false},
            {"a reply without the envelope",
             TFakeVexaFiscal::Json(200, {{"message", "Feito"}, {"data", {{"nossoNumero", "NN"}}}}),
             false},
            {"a status the envelope does not know", TFakeVexaFiscal::Json(200, {{"status", "processing"}}), false},
            // A success is the bank's word only with what names its result: else nothing is certain.
            {"an empty success", TFakeVexaFiscal::Ok(), false},
            {"a success whose data is null", TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", nullptr}}), false},
            {"a success whose data is a list",
             TFakeVexaFiscal::Json(200, {{"status", "success"}, {"data", ordered_json::array()}}),
             false},
            {"a success whose data is a text",
             TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", "Feito"}}),
             false},
            {"a success naming neither the bank's state nor its codes",
             TFakeVexaFiscal::Boleto("Operação realizada", {{"mensagem", "ok"}}, "RAW"),
             false},
        };
    };
    // What a query answers that decides nothing: the bank still processing, its error, a gateway, no reply.
    const TFakeReply nadaDecidem[] = {
        TFakeVexaFiscal::Boleto("Consulta realizada", {{"situacao", "EM_PROCESSAMENTO"}}),
        TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Falha na consulta"}}),
        TFakeVexaFiscal::Json(503, {{"detail", "Service Unavailable"}}),
        TFakeVexaFiscal::Closed(),
        TFakeVexaFiscal::Boleto("Solicitacao em processamento no banco", ordered_json::object(), "PROCESSANDO"),
    };
    // What a query answers that decides each operation, for a boleto whose nosso número is `nn`.
    const auto decide = [](size_t k, const std::string& nn) -> ordered_json {
        if (k == 0) {
            const TCodigosBoleto c = CodigosDoNosso(nn);
            return {
                {"pdfBase64", "JVBERi0="},
                {"nossoNumero", nn},
                {"linhaDigitavel", c.Linha},
                {"codigoBarras", c.Barras}};
        }
        if (k == 1) return {{"situacao", "REGISTRADO"}, {"nossoNumero", nn}};
        return {{"situacao", "BAIXADO"}};
    };
    // Per operation: an error envelope naming what the operation aims at, in the bank's words.
    const ordered_json feito[] = {
        {{"data", {{"nossoNumero", "00000000051"}, {"linhaDigitavel", "5151"}, {"codigoBarras", "5151"}}}},
        {{"data", {{"situacao", "REGISTRADA"}, {"nossoNumero", "00000000001"}}}},
        {{"data", {{"situacao", "BAIXADA"}}}},
    };
    // Per operation: a query's "not found" (or refusal) beside the operation's result named deeper in the reply.
    const ordered_json naoConstaComRegistro[] = {
        {{"situacao", "NAO_ENCONTRADO"}, {"boleto", {{"codigoBarras", "5151"}}}},
        {{"situacao", "NAO_REGISTRADA"}, {"registro", {{"situacao", "REGISTRADA"}, {"nossoNumero", "00000000041"}}}},
        {{"situacao", "NAO_ENCONTRADO"}, {"baixa", {{"situacao", "BAIXADA"}}}},
    };
    for (size_t k = 0; k < std::size(kOperacoes); ++k) {
        const TOperacao& o = kOperacoes[k];
        const std::string nul = NossoNovo();
        std::vector<TComportamento> casos = comportamentos(nul);
        casos.push_back(
            {"an error envelope naming the result",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Titulo ja existe"}, {"data", feito[k]}}),
             false}
        );
        casos.push_back(
            {"a 200 error envelope naming the result",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "x"}, {"data", feito[k]}}),
             false}
        );
        std::vector<TFakeReply> nadas(std::begin(nadaDecidem), std::end(nadaDecidem));
        nadas.push_back(TFakeVexaFiscal::Boleto("Consulta", naoConstaComRegistro[k]));
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(o.Name) + ": " + c.Name);
            const int64_t id = Boleto(Titulo(), Conta1, o.De);
            // The NUL case's boleto keeps the number the reply named; the others get their own.
            const std::string nn = std::string_view(c.Name) == "a NUL in a code" ? nul : NossoNovo();
            Fake.Reply(o.Caminho, c.Reply);
            const size_t antes = Fake.Count(o.Caminho);
            const ordered_json r = Request(o.Acao, {{"id", id}});
            if (c.Tardia) Fake.ReleaseHeld();
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
            const std::string aguarda = std::string(o.Caminho).substr(std::string("/boleto/").size());
            const std::string esperando = std::string_view(o.De) == "RASCUNHO" ? "PENDENTE_GERACAO" : o.De;
            EXPECT_EQ(
                Col(id, "status, em_processamento = 'infinity', aguarda_confirmacao"), esperando + "|t|" + aguarda
            );
            // What of a reply with a NUL can be stored is stored with the wait.
            if (std::string_view(c.Name) == "a NUL in a code") {
                EXPECT_EQ(Col(id, "nosso_numero"), nul);
            }
            // A code with a control character is none: nothing of it is stored.
            if (std::string_view(c.Name) == "a control character in a code") {
                EXPECT_EQ(Col(id, "concat(nosso_numero, linha_digitavel, codigo_barras) ~ '[[:cntrl:]]'"), "f");
            }
            // Neither a second request nor a local cancel or another account: the bank may hold the first.
            Fake.Reply(o.Caminho, Resposta());
            EXPECT_EQ(
                Request(o.Acao, {{"id", id}})["message"],
                "Cobrança aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"
            );
            EXPECT_EQ(Request("cobranca.cancelar", {{"id", id}})["status"], "error");
            EXPECT_EQ(Fake.Count(o.Caminho), antes + 1);
            // A query that learns nothing leaves it waiting.
            for (const TFakeReply& nada : nadas) {
                Fake.Reply("/boleto/consultar", nada);
                EXPECT_EQ(Request("cobranca.consultar", {{"id", id}})["status"], "error");
                EXPECT_EQ(
                    Col(id, "status, em_processamento = 'infinity', aguarda_confirmacao"), esperando + "|t|" + aguarda
                );
                EXPECT_EQ(Request(o.Acao, {{"id", id}})["status"], "error");
                EXPECT_EQ(Fake.Count(o.Caminho), antes + 1);
            }
            // The query decides: what it names is stored as the operation's result and the wait ends.
            Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Situação", decide(k, nn), "RAW"));
            const ordered_json q = Request("cobranca.consultar", {{"id", id}});
            EXPECT_EQ(q["status"], "success") << q;
            EXPECT_EQ(
                Col(id, "status, em_processamento IS NULL, aguarda_confirmacao IS NULL"), std::string(o.Para) + "|t|t"
            );
            // The answer says what the query stored.
            EXPECT_EQ(q.value("data", ordered_json::object()).value("situacao_gravada", ""), o.Para) << q;
            EXPECT_EQ(q.value("data", ordered_json::object()).value("aguardando_confirmacao", true), false) << q;
            EXPECT_EQ(Fake.Count(o.Caminho), antes + 1);
        }
    }
}

TEST_F(TCobrancaEstado, AGenerationLeftWaitingIsDecidedByTheOutsideResultOrAQueryThatFindsNone) {
    Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Closed());
    const int64_t porFora = Boleto(Titulo(), Conta1, "RASCUNHO");
    Request("cobranca.solicitardocumento", {{"id", porFora}});
    EXPECT_EQ(
        Request("cobranca.confirmardocumento", {{"id", porFora}, {"sucesso", true}, {"nosso_numero", "NN"}})["status"],
        "success"
    );
    EXPECT_EQ(
        Col(porFora, "status, nosso_numero, em_processamento IS NULL, aguarda_confirmacao IS NULL"), "GERADA|NN|t|t"
    );
    // A query whose reply says the bank holds no boleto: the generation did not happen, and it may be asked for
    // again.
    const int64_t nenhum = Boleto(Titulo(), Conta1, "RASCUNHO");
    Request("cobranca.solicitardocumento", {{"id", nenhum}});
    Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Não encontrado", {{"situacao", "NAO_ENCONTRADO"}}));
    EXPECT_EQ(Request("cobranca.consultar", {{"id", nenhum}})["status"], "success");
    EXPECT_EQ(Col(nenhum, "status, em_processamento IS NULL"), "REJEITADA|t");
    Fake.Reply("/boleto/gerar", Resposta());
    EXPECT_EQ(Request("cobranca.solicitardocumento", {{"id", nenhum}})["status"], "success");
    EXPECT_EQ(Col(nenhum, "status"), "GERADA");
    // A query naming the bank's codes without the PDF: the generation took effect, and the codes are kept.
    const int64_t codigos = Boleto(Titulo(), Conta1, "RASCUNHO");
    Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Closed());
    Request("cobranca.solicitardocumento", {{"id", codigos}});
    const std::string linha7 = CodigosDoNosso("NN-7").Linha;
    Fake.Reply(
        "/boleto/consultar",
        TFakeVexaFiscal::Boleto("Registrado", {{"nossoNumero", "NN-7"}, {"linhaDigitavel", linha7}})
    );
    EXPECT_EQ(Request("cobranca.consultar", {{"id", codigos}})["status"], "success");
    EXPECT_EQ(
        Col(codigos, "status, nosso_numero, linha_digitavel, em_processamento IS NULL"), "GERADA|NN-7|" + linha7 + "|t"
    );
}
TEST_F(TCobrancaEstado, TheBanksWordsInAnOperationsReplyAreReadAsAQuerysAre) {
    // Per operation: the bank's refusal is a refusal (nothing done, the mark released), a pending state waits for a
    // query, the state the operation aims at is stored.
    const struct {
        size_t Operacao;
        ordered_json Codigos;
        const char* Answer;
        const char* Row;  // status, mark released, awaiting
    } cases[] = {
        {0, {{"situacao", "REJEITADO"}}, "error", "REJEITADA|t|"},
        {0, {{"situacao", "EM_PROCESSAMENTO"}}, "error", "PENDENTE_GERACAO|f|gerar"},
        // A generation the bank names registered is stored registered: it is never registered again.
        {0,
         {{"situacao", "REGISTRADO"}, {"nossoNumero", "NN-G1"}, {"pdfBase64", "JVBERi0="}},
         "success",
         "REGISTRADA|t|"},
        {0, {{"situacao", "REGISTRADO"}}, "success", "REGISTRADA|t|"},
        {1, {{"situacao", "REJEITADO"}, {"nossoNumero", "00000000020"}}, "error", "GERADA|t|"},
        {1, {{"situacao", "NAO_REGISTRADO"}}, "error", "GERADA|t|"},
        {1, {{"situacao", "EM_PROCESSAMENTO"}}, "error", "GERADA|f|registrar"},
        {1, {{"situacao", "BAIXADO"}}, "error", "GERADA|f|registrar"},
        {1, {{"situacao", "REGISTRADO"}, {"nossoNumero", "NN-1"}}, "success", "REGISTRADA|t|"},
        {2, {{"situacao", "EM_BAIXA"}}, "error", "REGISTRADA|f|cancelar"},
        {2, {{"situacao", "REGISTRADO"}}, "error", "REGISTRADA|t|"},
        {2, {{"situacao", "REJEITADO"}}, "error", "REGISTRADA|t|"},
        {2, {{"situacao", "BAIXADO"}}, "success", "CANCELADA|t|"},
        // A refusal beside the operation's result named elsewhere in the reply contradicts itself: it waits.
        {0, {{"situacao", "REJEITADO"}, {"boleto", {{"linhaDigitavel", "5151"}}}}, "error", "PENDENTE_GERACAO|f|gerar"},
        {1,
         {{"situacao", "NAO_REGISTRADO"}, {"registro", {{"situacao", "REGISTRADA"}}}},
         "error",
         "GERADA|f|registrar"},
        {2, {{"situacao", "REJEITADO"}, {"baixa", {{"situacao", "BAIXADA"}}}}, "error", "REGISTRADA|f|cancelar"},
    };
    for (const auto& c : cases) {
        const TOperacao& o = kOperacoes[c.Operacao];
        SCOPED_TRACE(std::string(o.Name) + ": " + c.Codigos.dump());
        const int64_t id = Boleto(Titulo(), Conta1, o.De);
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Boleto("Resposta do banco", c.Codigos));
        const ordered_json r = Request(o.Acao, {{"id", id}});
        EXPECT_EQ(r["status"], c.Answer) << r;
        EXPECT_EQ(Col(id, "status, em_processamento IS NULL, COALESCE(aguarda_confirmacao, '')"), c.Row);
    }
}

TEST_F(TCobrancaEstado, TheBanksStateAQueryNamesIsStoredAsGivenWhateverItWasSentToDecide) {
    Fake.Reply("/boleto/gerar", TFakeVexaFiscal::Closed());
    Fake.Reply("/boleto/registrar", TFakeVexaFiscal::Closed());
    const ordered_json registrado = {{"situacao", "REGISTRADO"}};
    const ordered_json baixado = {{"situacao", "BAIXADO"}};
    const struct {
        const char* Name;
        const char* De;      // the boleto's status before the query
        const char* Espera;  // the operation left waiting ("" for none; "marca" for one out at the bank)
        ordered_json Data;   // what the query's reply names
        const char* Answer;
        const char* Row;                            // status, situacao_banco, awaited operation
        const char* Cancel;                         // the answer of a cancel afterwards ("" when it goes to the bank)
        const char* Message = "Boleto registrado";  // the reply's message
        bool Registra = false;                      // a registration afterwards still goes to the bank
    } cases[] = {
        {"generated, named registered", "GERADA", "", registrado, "success", "REGISTRADA|REGISTRADO|", ""},
        {"generated, named written off",
         "GERADA",
         "",
         baixado,
         "success",
         "CANCELADA|BAIXADO|",
         "Cobrança não pode ser cancelada"},
        {"rejected, named registered", "REJEITADA", "", registrado, "success", "REGISTRADA|REGISTRADO|", ""},
        {"generation awaited, named registered with its document",
         "RASCUNHO",
         "gerar",
         {{"situacao", "REGISTRADO"}, {"nossoNumero", "NN-Q1"}, {"pdfBase64", "JVBERi0="}},
         "success",
         "REGISTRADA|REGISTRADO|",
         ""},
        {"generation awaited, named registered",
         "RASCUNHO",
         "gerar",
         registrado,
         "success",
         "REGISTRADA|REGISTRADO|",
         ""},
        {"generation awaited, named written off",
         "RASCUNHO",
         "gerar",
         baixado,
         "success",
         "CANCELADA|BAIXADO|",
         "Cobrança não pode ser cancelada"},
        {"registration awaited, named written off",
         "GERADA",
         "registrar",
         baixado,
         "success",
         "CANCELADA|BAIXADO|",
         "Cobrança não pode ser cancelada"},
        // Paid and cancelled never move back; the bank's state is kept beside them.
        {"paid, named registered",
         "PAGA",
         "",
         registrado,
         "success",
         "PAGA|REGISTRADO|",
         "Cobrança não pode ser cancelada"},
        {"cancelled, named registered",
         "CANCELADA",
         "",
         registrado,
         "success",
         "CANCELADA|REGISTRADO|",
         "Cobrança não pode ser cancelada"},
        // An operation out at the bank decides by its own reply; the bank's state, kept, still bars a local cancel.
        {"generated and out at the bank, named registered",
         "GERADA",
         "marca",
         registrado,
         "error",
         "GERADA|REGISTRADO|",
         "Cobrança registrada no banco: consulte a situação e cancele-a pelo banco; cancelá-la aqui não a baixa no "
         "banco: nada foi alterado"},
        // Registered here while its generation was still awaited: the document is kept and the wait ends.
        {"registered with its generation awaited, named registered with its document",
         "RASCUNHO",
         "gerar/REGISTRADA",
         {{"situacao", "REGISTRADO"}, {"nossoNumero", "NN-Q2"}, {"pdfBase64", "JVBERi0="}},
         "success",
         "REGISTRADA|REGISTRADO|",
         ""},
        // Once named registered, "not registered" is no verdict: the wait stays and nothing goes out again.
        {"registration awaited, once named registered, then named not registered",
         "GERADA",
         "registrar/REGISTRADO",
         {{"situacao", "NAO_REGISTRADA"}},
         "error",
         "GERADA|REGISTRADO|registrar",
         "Cobrança aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"},
        // A message is no state: it is kept, and bars nothing.
        {"draft, a message saying registered",
         "RASCUNHO",
         "",
         ordered_json::object(),
         "success",
         "RASCUNHO|Registrada|",
         "Cobrança aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente",
         "Registrada",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = Boleto(Titulo(), Conta1, c.De);
        const std::string espera = std::string(c.Espera).substr(0, std::string_view(c.Espera).find('/'));
        if (espera == "gerar") Request("cobranca.solicitardocumento", {{"id", id}});
        if (std::string_view(c.Espera) == "gerar/REGISTRADA")
            Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET status = 'REGISTRADA' WHERE id = {}", id));
        if (espera == "registrar") Request("cobranca.registrar", {{"id", id}});
        if (std::string_view(c.Espera) == "registrar/REGISTRADO")
            Sql(fmt::format(
                "UPDATE financeiro.cobranca_bancaria SET registrada_no_banco = TRUE, situacao_banco = 'REGISTRADO' "
                "WHERE id = {}",
                id
            ));
        if (espera == "marca")
            Sql(fmt::format(
                "UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP WHERE id = {}", id
            ));
        if (espera == "gerar" || espera == "registrar") {
            ASSERT_EQ(Col(id, "aguarda_confirmacao"), espera);
        }
        Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto(c.Message, c.Data, "RAW-Q"));
        const ordered_json q = Request("cobranca.consultar", {{"id", id}});
        EXPECT_EQ(q["status"], c.Answer) << q;
        EXPECT_EQ(Col(id, "status, situacao_banco, COALESCE(aguarda_confirmacao, '')"), c.Row);
        if (std::string_view(c.Espera) == "registrar/REGISTRADO") {
            EXPECT_EQ(Col(id, "registrada_no_banco"), "t");
            EXPECT_NE(q["message"].get<std::string>().find("nada foi alterado"), std::string::npos) << q;
        }
        if (std::string_view(c.Answer) == "success") {
            EXPECT_EQ(q["data"].value("aguardando_confirmacao", true), false) << q;
        }
        if (espera == "marca")
            Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET em_processamento = NULL WHERE id = {}", id));
        // The bank holds it: never registered again, and a cancel goes to the bank or is refused.
        const size_t registros = Fake.Count("/boleto/registrar");
        const ordered_json registro = Request("cobranca.registrar", {{"id", id}});
        EXPECT_EQ(registro["status"], "error") << registro;
        EXPECT_EQ(Fake.Count("/boleto/registrar"), registros + (c.Registra ? 1 : 0)) << registro;
        const size_t baixas = Fake.Count("/boleto/cancelar");
        Fake.Reply("/boleto/cancelar", TFakeVexaFiscal::Boleto("Baixado", {{"situacao", "BAIXADA"}}));
        const ordered_json cancelado = Request("cobranca.cancelar", {{"id", id}});
        if (std::string_view(c.Cancel).empty()) {
            EXPECT_EQ(cancelado["status"], "success") << cancelado;
            EXPECT_EQ(Fake.Count("/boleto/cancelar"), baixas + 1);
            EXPECT_EQ(Col(id, "status, situacao_banco"), "CANCELADA|BAIXADA");
        } else {
            EXPECT_EQ(cancelado["message"], c.Cancel) << cancelado;
            EXPECT_EQ(Fake.Count("/boleto/cancelar"), baixas);
        }
    }
}

TEST_F(TCobrancaEstado, ATitleKeepsWhatTheBankHoldsOfItsBoleto) {
    const auto titulo = [&](int id) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', tiplnc, vlr, vlrsld, dtavnc, dtaemiss, ndoc, histcmp, idfav, obs) "
            "FROM financeiro.tb001 WHERE id = {}",
            id
        ));
    };
    const struct {
        const char* Name;
        ordered_json Extra;
        bool Banco;          // touches what the bank holds
        const char* Titulo;  // the title's columns before the change
    } mudancas[] = {
        {"the value", {{"vlr", 1.0}}, true, ""},
        {"the due date", {{"dtavnc", "2026-06-30"}}, true, ""},
        {"the payer", {{"idfav", 8}}, true, ""},
        {"the kind: a payable", {{"tiplnc", "D"}}, true, ""},
        {"the document", {{"ndoc", "OUTRO-DOC"}}, true, ""},
        {"the history", {{"histcmp", "mudado"}}, true, ""},
        {"the emission date", {{"dtaemiss", "2020-01-01"}}, true, ""},
        {"the open balance of a part-paid title", {{"obs", "So uma nota"}}, true, "status = 'P', vlrsld = 600"},
        {"a note only", {{"obs", "Outra nota"}}, false, ""},
    };
    for (const char* estado : {"GERADA", "REGISTRADA", "RASCUNHO", "REJEITADA", "CANCELADA"}) {
        const bool noBanco = std::string_view(estado) == "GERADA" || std::string_view(estado) == "REGISTRADA";
        for (const auto& m : mudancas) {
            SCOPED_TRACE(std::string(estado) + ": " + m.Name);
            const int t = Titulo();
            Boleto(t, Conta1, estado);
            if (*m.Titulo) Sql(fmt::format("UPDATE financeiro.tb001 SET {} WHERE id = {}", m.Titulo, t));
            const std::string antes = titulo(t);
            const ordered_json r = AlterarTitulo(Token, t, m.Extra);
            if (noBanco && m.Banco) {
                EXPECT_EQ(r["status"], "error") << r;
                EXPECT_NE(r["message"].get<std::string>().find("não podem ser alterados"), std::string::npos) << r;
                EXPECT_EQ(titulo(t), antes);
            } else {
                EXPECT_EQ(r["status"], "success") << r;
            }
        }
    }
    // While the registration is out at the bank, nothing of the title changes.
    const int t = Titulo();
    const int64_t id = Boleto(t, Conta1, "GERADA");
    Fake.Reply("/boleto/registrar", TFakeVexaFiscal::Held(Resposta()));
    ordered_json registro;
    std::thread registrar([&] { registro = Request("cobranca.registrar", {{"id", id}}); });
    WaitForRequests("/boleto/registrar", 1);
    const std::string antes = titulo(t);
    const ordered_json r = AlterarTitulo(Outra, t, {{"obs", "Durante o registro"}});
    EXPECT_NE(
        r["message"].get<std::string>().find("Cobrança em processamento por outra requisição: aguarde o retorno"),
        std::string::npos
    ) << r;
    EXPECT_EQ(titulo(t), antes);
    Fake.ReleaseHeld();
    registrar.join();
    EXPECT_EQ(registro["status"], "success") << registro;
}

TEST_F(TCobrancaEstado, AnAccountOrIssuerWithBoletosAtTheBankKeepsWhereTheBankHoldsThem) {
    const struct {
        const char* Name;
        const char* Status;
        const char* Marca;  // em_processamento
        bool NoBanco;
    } estados[] = {
        {"draft", "RASCUNHO", "NULL", false},
        {"draft under a registration", "RASCUNHO", "LOCALTIMESTAMP", true},
        {"awaiting a generation's confirmation", "PENDENTE_GERACAO", "'infinity'", true},
        {"generated", "GERADA", "NULL", true},
        {"registered", "REGISTRADA", "NULL", true},
        {"cancelled", "CANCELADA", "NULL", false},
    };
    // Each change from the row as read: the account's bank identity, a setting of new boletos only, the issuer's
    // CNPJ (the boleto text's beneficiary).
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        bool Identidade;
    } mudancas[] = {
        {"agreement", "cntfin.alterar", {{"cobconvenio", "7777777"}}, true},
        {"bank and agency", "cntfin.alterar", {{"cobbanco", 237}, {"banco_codigo", "237"}, {"cobag", "9999"}}, true},
        {"instructions only", "cntfin.alterar", {{"cobinst", "Nao receber apos o vencimento"}}, false},
        {"issuer's CNPJ", "empresa.atualizar", {{"cod", 1}, {"nome", "Vexa"}, {"cnpj", "11444777000161"}}, true},
        {"issuer's phone", "empresa.atualizar", {{"cod", 1}, {"nome", "Vexa"}, {"cnpj", "11222333000181"}}, false},
    };
    Request("cobranca.listar", ordered_json::object());  // the family's first use
    const std::string conta =
        "SELECT concat_ws('|', cobconvenio, cobbanco, cobag, cobinst) FROM financeiro.tb002 WHERE id = ";
    for (const auto& e : estados) {
        for (const auto& m : mudancas) {
            SCOPED_TRACE(std::string(e.Name) + ": " + m.Name);
            const int c = ContaBoleto(1, "cobconvenio = '1234567', cobag = '1234', banco_codigo = '001'");
            const int64_t id = Boleto(Titulo(), c, e.Status);
            Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET em_processamento = {} WHERE id = {}", e.Marca, id)
            );
            Sql("UPDATE public.empresa SET cnpj = '11222333000181' WHERE cod = 1");
            ordered_json d = m.Data;
            if (std::string_view(m.Command) == "cntfin.alterar") {
                d = Request("cntfin.obter", {{"id", c}})["data"]["cntfin"];
                d.update(m.Data);
            }
            const std::string antes =
                Scalar(conta + std::to_string(c)) + Scalar("SELECT cnpj FROM public.empresa WHERE cod = 1");
            const ordered_json r = Request(m.Command, d);
            if (e.NoBanco && m.Identidade) {
                EXPECT_EQ(r["status"], "error") << r;
                EXPECT_NE(r["message"].get<std::string>().find("não pode"), std::string::npos) << r;
                EXPECT_EQ(
                    Scalar(conta + std::to_string(c)) + Scalar("SELECT cnpj FROM public.empresa WHERE cod = 1"), antes
                );
            } else {
                EXPECT_EQ(r["status"], "success") << r;
            }
            Sql(fmt::format(
                "UPDATE financeiro.cobranca_bancaria SET status = 'CANCELADA', em_processamento = NULL "
                "WHERE id = {}",
                id
            ));
        }
    }
}

TEST_F(TCobrancaEstado, ATitleLeavesTheOpenOnesOnlyWhenItsBoletoIsNotOutAtTheBank) {
    Sql("INSERT INTO contabilidade.histpad (cod, nome) VALUES (3, 'Recebimentos')");
    // Every road that closes a receivable: settled, binned, taken back with its sale or order (the database
    // function os.cancelar, pdv.cancelarvenda and pedido.desfazer run).
    const struct {
        const char* Name;
        const char* Status;            // the title's, once done
        std::function<bool(int)> Run;  // true when done
    } caminhos[] = {
        {"settled",
         "F",
         [&](int t) {
             return Request(
                        "previsao.baixar",
                        {{"ids", std::to_string(t)},
                         {"dtabaixa", "2026-04-10"},
                         {"lancamentos", {{{"idcnt", Conta1}, {"idhistp", 3}, {"idtipdoc", 1}, {"vlr", 1000}}}}}
                    )["status"] == "success";
         }},
        {"binned",
         "L",
         [&](int t) {
             return Request("previsao.excluir", {{"ids", std::to_string(t)}})["status"] == "success";
         }},
        {"taken back with its sale",
         "C",
         [&](int t) {
             Sql(fmt::format("UPDATE financeiro.tb001 SET idvnd = {0} WHERE id = {0}", t));
             try {
                 Sql(fmt::format("SELECT financeiro.estornar_origem(1, 1, {}, NULL)", t));
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
    };
    const struct {
        const char* Name;
        const char* Status;
        const char* Marca;
        bool Quitar;  // may be settled (the customer paid the boleto)
        bool Fechar;  // may be binned or taken back
    } estados[] = {
        {"draft", "RASCUNHO", "NULL", true, true},
        {"draft under a registration", "RASCUNHO", "LOCALTIMESTAMP", false, false},
        {"generated", "GERADA", "NULL", true, false},
        {"registered", "REGISTRADA", "NULL", true, false},
        {"registered, write-off awaiting confirmation", "REGISTRADA", "'infinity'", false, false},
        {"registered, old mark of a stopped server", "REGISTRADA", "LOCALTIMESTAMP - interval '1 hour'", true, false},
        {"cancelled", "CANCELADA", "NULL", true, true},
    };
    Request("previsao.listar", ordered_json::object());  // the family's first use
    for (const auto& e : estados) {
        for (const auto& c : caminhos) {
            SCOPED_TRACE(std::string(e.Name) + ": " + c.Name);
            const int t = Titulo();
            const int64_t id = Boleto(t, Conta1, e.Status);
            Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET em_processamento = {} WHERE id = {}", e.Marca, id)
            );
            const bool pode = std::string_view(c.Status) == "F" ? e.Quitar : e.Fechar;
            EXPECT_EQ(c.Run(t), pode);
            EXPECT_EQ(
                Scalar(fmt::format("SELECT status FROM financeiro.tb001 WHERE id = {}", t)), pode ? c.Status : "A"
            );
            EXPECT_EQ(Col(id, "status"), e.Status);
        }
    }
    // A title closed, or turned into a payable, before its boleto is taken is neither generated nor registered at
    // the bank.
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Para) == "CANCELADA") continue;
        for (const char* mudanca : {"status = 'F', vlrsld = 0", "tiplnc = 'D'"}) {
            SCOPED_TRACE(std::string(o.Name) + ": " + mudanca);
            const int t = Titulo();
            const int64_t id = Boleto(t, Conta1, o.De);
            Sql(fmt::format("UPDATE financeiro.tb001 SET {} WHERE id = {}", mudanca, t));
            const ordered_json r = Request(o.Acao, {{"id", id}});
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r.value("message", "").find("nada foi enviado ao banco"), std::string::npos) << r;
            EXPECT_EQ(Fake.Count(o.Caminho), 0u);
            EXPECT_EQ(Col(id, "em_processamento IS NULL"), "t");
        }
    }
}

TEST_F(TCobrancaEstado, TheBankGetsTheTitleAsItStandsWhenTheBoletoIsTaken) {
    // And in the environment its account is in then (prepared under homologation, the account now in production).
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Para) == "CANCELADA") continue;
        for (const char* estado : {"RASCUNHO", "REJEITADA"}) {
            SCOPED_TRACE(std::string(o.Name) + " of " + estado);
            const int t = Titulo();
            const int64_t id = Boleto(t, Conta1, estado);
            Sql(fmt::format(
                "UPDATE financeiro.tb001 SET vlr = 300, vlrsld = 300, dtavnc = '2027-09-15' WHERE id = {}; "
                "UPDATE financeiro.cobranca_bancaria SET ambiente = 'HOMOLOGACAO' WHERE id = {}; "
                "UPDATE financeiro.tb002 SET cobranca_ambiente = 'PRODUCAO' WHERE id = {}",
                t,
                id,
                Conta1
            ));
            Fake.Reply(o.Caminho, Resposta());
            EXPECT_EQ(Request(o.Acao, {{"id", id}})["status"], "success");
            const ordered_json pedido = Fake.LastBody(o.Caminho);
            const std::string ini = pedido["ini_titulo"];
            EXPECT_NE(ini.find("ValorDocumento=300.00"), std::string::npos) << ini;
            EXPECT_NE(ini.find("Vencimento=15/09/2027"), std::string::npos) << ini;
            EXPECT_EQ(pedido["ambiente"], 1);
            EXPECT_EQ(Col(id, "valor, data_vencimento, ambiente"), "300.00|2027-09-15|PRODUCAO");
            Sql(fmt::format("UPDATE financeiro.tb002 SET cobranca_ambiente = 'HOMOLOGACAO' WHERE id = {}", Conta1));
        }
    }
    // A generated boleto keeps the environment its document was made in.
    const int64_t gerada = Boleto(Titulo(), Conta1, "GERADA");
    Sql(fmt::format(
        "UPDATE financeiro.cobranca_bancaria SET ambiente = 'HOMOLOGACAO' WHERE id = {}; "
        "UPDATE financeiro.tb002 SET cobranca_ambiente = 'PRODUCAO' WHERE id = {}",
        gerada,
        Conta1
    ));
    Fake.Reply("/boleto/registrar", Resposta());
    EXPECT_EQ(Request("cobranca.registrar", {{"id", gerada}})["status"], "success");
    EXPECT_EQ(Fake.LastBody("/boleto/registrar")["ambiente"], 2);
    EXPECT_EQ(Col(gerada, "ambiente"), "HOMOLOGACAO");
}
TEST_F(TCobrancaEstado, AGeneratedBoletoGoesToTheBankWithTheTermsItsDocumentPrints) {
    const int64_t id = Boleto(Titulo(), Conta1, "RASCUNHO");
    const std::string nosso = NossoNovo();
    Fake.Reply("/boleto/gerar", Resposta(nosso));
    ASSERT_EQ(Request("cobranca.solicitardocumento", {{"id", id}})["status"], "success");
    const std::string gerado = Col(id, "ini_titulo");
    ASSERT_EQ(Fake.LastBody("/boleto/gerar")["ini_titulo"], gerado);
    // The account's terms change after the document was made.
    Sql(fmt::format(
        "UPDATE financeiro.tb002 SET cobpercjuros = '9.99', cobmulta = '7.5', cobinst = 'INSTRUCAO NOVA', "
        "coblocalpgto = 'LOCAL NOVO', cobdiasprotsto = '30' WHERE id = {}",
        Conta1
    ));
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.De) == "RASCUNHO") continue;
        SCOPED_TRACE(o.Name);
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Boleto("Feito", {{"situacao", o.Para == std::string_view("CANCELADA") ? "BAIXADA" : "REGISTRADA"}, {"nossoNumero", nosso}}));
        const ordered_json r = Request(o.Acao, {{"id", id}});
        EXPECT_EQ(r["status"], "success") << r;
        const std::string enviado = Fake.LastBody(o.Caminho)["ini_titulo"];
        EXPECT_EQ(enviado, gerado);
        EXPECT_EQ(enviado.find("INSTRUCAO NOVA"), std::string::npos) << enviado;
        EXPECT_EQ(Col(id, "status, ini_titulo"), std::string(o.Para) + "|" + gerado);
    }
}

// A generation or registration whose reply the connection lost is asked about, and later cancelled, with the text it
// went out with: the account's terms changed meanwhile never reach the bank for it.
TEST_F(TCobrancaEstado, ABoletoAwaitingItsOutcomeIsAskedAboutAndCancelledWithTheTextItWentOutWith) {
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Caminho) == "/boleto/cancelar") continue;
        SCOPED_TRACE(o.Name);
        Sql(fmt::format(
            "UPDATE financeiro.tb002 SET cobpercjuros = '1', cobmulta = '2', cobinst = 'INSTRUCAO ANTIGA', "
            "coblocalpgto = 'LOCAL ANTIGO' WHERE id = {}",
            Conta1
        ));
        const int64_t id = Boleto(Titulo(), Conta1, "RASCUNHO");
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Closed());
        const ordered_json saiu = Request(o.Acao, {{"id", id}});
        EXPECT_EQ(saiu["status"], "error") << saiu;
        const std::string enviado = Fake.LastBody(o.Caminho)["ini_titulo"];
        ASSERT_NE(enviado.find("INSTRUCAO ANTIGA"), std::string::npos) << enviado;
        // Stored as it went out, though no reply came.
        EXPECT_EQ(Col(id, "ini_titulo"), enviado);
        Sql(fmt::format(
            "UPDATE financeiro.tb002 SET cobpercjuros = '9.99', cobmulta = '7.5', cobinst = 'INSTRUCAO NOVA', "
            "coblocalpgto = 'LOCAL NOVO', cobconvenio = '999999', cobcarteira = '99', cobcodcedente = '88888' "
            "WHERE id = {}",
            Conta1
        ));
        const std::string nosso = NossoNovo();
        const TCodigosBoleto k = CodigosDoNosso(nosso);
        Fake.Reply(
            "/boleto/consultar",
            TFakeVexaFiscal::Boleto(
                "Consulta realizada",
                {{"situacao", "REGISTRADA"},
                 {"nossoNumero", nosso},
                 {"linhaDigitavel", k.Linha},
                 {"codigoBarras", k.Barras},
                 {"pdfBase64", "JVBERi0="}}
            )
        );
        const ordered_json consulta = Request("cobranca.consultar", {{"id", id}});
        EXPECT_EQ(consulta["status"], "success") << consulta;
        EXPECT_EQ(Fake.LastBody("/boleto/consultar")["ini_titulo"], enviado);
        EXPECT_EQ(Col(id, "status, ini_titulo, nosso_numero"), "REGISTRADA|" + enviado + "|" + nosso);
        Fake.Reply("/boleto/cancelar", TFakeVexaFiscal::Boleto("Feito", {{"situacao", "BAIXADA"}}));
        const ordered_json cancelada = Request("cobranca.cancelar", {{"id", id}});
        EXPECT_EQ(cancelada["status"], "success") << cancelada;
        EXPECT_EQ(Fake.LastBody("/boleto/cancelar")["ini_titulo"], enviado);
        EXPECT_EQ(Col(id, "status, ini_titulo"), "CANCELADA|" + enviado);
    }
}

TEST_F(TCobrancaEstado, AReplyNamingAnotherBoletosNossoNumeroLeavesTheBoletoAwaitingAQuery) {
    const struct {
        size_t Operacao;
        const char* Nosso;  // the reply's; another boleto holds "00000000021"
        bool MesmaConta;    // that other boleto is of this boleto's account
    } cases[] = {
        {0, "00000000021", true},
        {0, " 21", true},
        {1, "0000000000021", true},
        {0, "00000000021", false},
        {1, "00000000021", false},
    };
    const std::string codigos =
        "COALESCE(nosso_numero, '-'), COALESCE(linha_digitavel, '-'), COALESCE(codigo_barras, '-')";
    for (const auto& c : cases) {
        const TOperacao& o = kOperacoes[c.Operacao];
        SCOPED_TRACE(std::string(o.Name) + ": '" + c.Nosso + "'" + (c.MesmaConta ? " same account" : ""));
        const int conta = ContaBoleto();
        const int64_t outro = Boleto(Titulo(), c.MesmaConta ? conta : ContaBoleto(), "REGISTRADA");
        Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET nosso_numero = '00000000021' WHERE id = {}", outro));
        const int t = Titulo();
        const int64_t id = Boleto(t, conta, o.De);
        const auto resposta = [&](const std::string& nosso) {
            const TCodigosBoleto k = CodigosNovos();
            ordered_json d = {{"nossoNumero", nosso}, {"linhaDigitavel", k.Linha}, {"codigoBarras", k.Barras}};
            if (c.Operacao == 0) d["pdfBase64"] = "JVBERi0=";
            if (c.Operacao == 1) d["situacao"] = "REGISTRADO";
            return TFakeVexaFiscal::Boleto("Situação", d);
        };
        Fake.Reply(o.Caminho, resposta(c.Nosso));
        const ordered_json r = Request(o.Acao, {{"id", id}});
        if (!c.MesmaConta) {
            EXPECT_EQ(r["status"], "success") << r;
            EXPECT_EQ(Col(id, "status, nosso_numero"), std::string(o.Para) + "|" + c.Nosso);
            continue;
        }
        // Nothing of the reply is stored; the bank may hold the request, so the boleto waits for a query.
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
        const std::string aguarda = std::string(o.Caminho).substr(std::string("/boleto/").size());
        const std::string esperando =
            (std::string_view(o.De) == "RASCUNHO" ? "PENDENTE_GERACAO" : o.De) + std::string("|t|") + aguarda;
        EXPECT_EQ(Col(id, "status, em_processamento = 'infinity', aguarda_confirmacao"), esperando);
        EXPECT_EQ(Col(id, codigos), "-|-|-");
        const std::string tituloNosso =
            fmt::format("SELECT COALESCE(nosso_numero_boleto, '-') FROM financeiro.tb001 WHERE id = {}", t);
        EXPECT_EQ(Scalar(tituloNosso), "-");
        // A query naming it again is out of contract: nothing stored, the wait kept.
        Fake.Reply("/boleto/consultar", resposta(c.Nosso));
        const ordered_json q = Request("cobranca.consultar", {{"id", id}});
        EXPECT_EQ(q["status"], "error") << q;
        EXPECT_NE(q["message"].get<std::string>().find("fora do contrato"), std::string::npos) << q;
        EXPECT_EQ(Col(id, "status, em_processamento = 'infinity', aguarda_confirmacao"), esperando);
        EXPECT_EQ(Col(id, codigos), "-|-|-");
        // The bank's word naming a number of this boleto decides.
        Fake.Reply("/boleto/consultar", resposta("00000000022"));
        EXPECT_EQ(Request("cobranca.consultar", {{"id", id}})["status"], "success");
        EXPECT_EQ(Col(id, "status, nosso_numero, em_processamento IS NULL"), std::string(o.Para) + "|00000000022|t");
        EXPECT_EQ(Col(outro, "status, nosso_numero"), "REGISTRADA|00000000021");
    }
    // An outside result naming it is refused the same way: nothing written.
    const int conta = ContaBoleto();
    const int64_t outro = Boleto(Titulo(), conta, "GERADA");
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET nosso_numero = '00000000021' WHERE id = {}", outro));
    const int64_t id = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
    for (const bool sucesso : {true, false}) {
        const ordered_json r =
            Request("cobranca.confirmardocumento", {{"id", id}, {"sucesso", sucesso}, {"nosso_numero", "021"}});
        EXPECT_EQ(r["message"], "Nosso número de outra cobrança da conta: nada foi gravado") << r;
        EXPECT_EQ(Col(id, "status, " + codigos), "PENDENTE_GERACAO|-|-|-");
    }
    EXPECT_EQ(
        Request("cobranca.confirmardocumento", {{"id", id}, {"sucesso", true}, {"nosso_numero", "022"}})["status"],
        "success"
    );
    EXPECT_EQ(Col(id, "status, nosso_numero"), "GERADA|022");
}

TEST_F(TCobrancaEstado, AGeneratedBoletoAskedForItsDocumentAgainStaysGenerated) {
    FiscalLimitarTempoLeituraMs(300);
    // The bank holds the charge generated first whatever the second request gives: its codes stay, and its title
    // stays bound to it.
    enum TDecide { dNada, dConsulta, dPorFora, dSucessoPorFora, dConsultaSoNosso };
    struct TCaso {
        const char* Name;
        std::function<TFakeReply(const std::string&)> Reply;  // given the boleto's nosso número
        bool Quitado;                                         // its title settled before the request: nothing is sent
        TDecide Decide;                                       // what ends a wait
        const char* Row;  // status, linha_digitavel, codigo_barras, pdf_base64, mark cleared, awaiting
    };
    const auto sempre = [](const TFakeReply& r) { return [r](const std::string&) { return r; }; };
    const TCaso cases[] = {
        {"the service refuses",
         sempre(TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Servico de boletos em manutencao"}})),
         false,
         dNada,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the bank refuses",
         sempre(TFakeVexaFiscal::Boleto("Recusado", {{"situacao", "REJEITADO"}})),
         false,
         dNada,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"its title settled meanwhile", Resposta, true, dNada, "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the connection closed", sempre(TFakeVexaFiscal::Closed()), false, dNada, "GERADA|LD-0|CB-0|PDF-0|f|gerar"},
        {"the connection closed, a query finds none",
         sempre(TFakeVexaFiscal::Closed()),
         false,
         dConsulta,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the connection closed, an outside failure",
         sempre(TFakeVexaFiscal::Closed()),
         false,
         dPorFora,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the connection closed, an outside success naming no code",
         sempre(TFakeVexaFiscal::Closed()),
         false,
         dSucessoPorFora,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the connection closed, a query naming only the nosso número",
         sempre(TFakeVexaFiscal::Closed()),
         false,
         dConsultaSoNosso,
         "GERADA|LD-0|CB-0|PDF-0|t|"},
        {"the bank answers", Resposta, false, dNada, "GERADA|{linha}|{barras}|JVBERi0=|t|"},
    };
    Request("previsao.listar", ordered_json::object());  // the family's first use
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int t = Titulo();
        const int64_t id = Boleto(t, Conta1, "GERADA");
        const std::string nosso = NossoNovo();
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET nosso_numero = '{0}', linha_digitavel = 'LD-0', "
            "codigo_barras = 'CB-0', pdf_base64 = 'PDF-0' WHERE id = {1}; "
            "UPDATE financeiro.tb001 SET nosso_numero_boleto = '{0}' WHERE id = {2}",
            nosso,
            id,
            t
        ));
        if (c.Quitado) Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 WHERE id = {}", t));
        const size_t antes = Fake.Count("/boleto/gerar");
        Fake.Reply("/boleto/gerar", c.Reply(nosso));
        Request("cobranca.solicitardocumento", {{"id", id}});
        EXPECT_EQ(Fake.Count("/boleto/gerar"), antes + (c.Quitado ? 0 : 1));
        if (c.Decide == dConsulta) {
            Fake.Reply(
                "/boleto/consultar", TFakeVexaFiscal::Boleto("Não encontrado", {{"situacao", "NAO_ENCONTRADO"}})
            );
            EXPECT_EQ(Request("cobranca.consultar", {{"id", id}})["status"], "success");
        }
        if (c.Decide == dPorFora) {
            EXPECT_EQ(
                Request("cobranca.confirmardocumento", {{"id", id}, {"sucesso", false}, {"erro", "falhou"}})["status"],
                "success"
            );
        }
        if (c.Decide == dSucessoPorFora) {
            EXPECT_EQ(Request("cobranca.confirmardocumento", {{"id", id}, {"sucesso", true}})["status"], "success");
        }
        if (c.Decide == dConsultaSoNosso) {
            Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Consulta ok", {{"nossoNumero", nosso}}));
            Request("cobranca.consultar", {{"id", id}});
        }
        EXPECT_EQ(
            Col(id,
                "status, linha_digitavel, codigo_barras, pdf_base64, em_processamento IS NULL, "
                "COALESCE(aguarda_confirmacao, '')"),
            fmt::format(
                fmt::runtime(c.Row),
                fmt::arg("linha", CodigosDoNosso(nosso).Linha),
                fmt::arg("barras", CodigosDoNosso(nosso).Barras)
            )
        );
        EXPECT_EQ(Col(id, "nosso_numero"), nosso);
        EXPECT_EQ(Scalar(fmt::format("SELECT nosso_numero_boleto FROM financeiro.tb001 WHERE id = {}", t)), nosso);
        if (c.Quitado) continue;
        // Its title is not binned while the bank holds the charge.
        EXPECT_EQ(Request("previsao.excluir", {{"ids", std::to_string(t)}})["status"], "error");
        EXPECT_EQ(Scalar(fmt::format("SELECT status FROM financeiro.tb001 WHERE id = {}", t)), "A");
    }
}

TEST_F(TCobrancaEstado, ATitleChangedWhileItsBoletoIsTakenReachesTheBankAsItStandsOrIsRefused) {
    // The title's row held from a second connection, so the change and the taking of its boleto meet: the one that
    // comes first decides. A change first: the bank gets the changed title. A taking first: the change is refused.
    Request("previsao.listar", ordered_json::object());  // the family's first use
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Para) == "CANCELADA") continue;
        for (const bool alterarPrimeiro : {true, false}) {
            SCOPED_TRACE(std::string(o.Name) + (alterarPrimeiro ? ", change first" : ", taking first"));
            const int t = Titulo();
            const int64_t id = Boleto(t, Conta1, "RASCUNHO");
            Fake.Reply(o.Caminho, TFakeVexaFiscal::Held(Resposta()));
            const size_t pedidos = Fake.Count(o.Caminho);
            std::unique_ptr<TPgConnection> trava = Tenant.Connect();
            trava->Exec("BEGIN");
            trava->Exec(fmt::format("SELECT 1 FROM financeiro.tb001 WHERE id = {} FOR UPDATE", t));
            ordered_json alterou, tomou;
            const auto alterar = [&] { alterou = AlterarTitulo(Outra, t, {{"vlr", 111.0}, {"dtavnc", "2027-06-30"}}); };
            const auto tomar = [&] { tomou = Request(o.Acao, {{"id", id}}); };
            std::thread primeiro(alterarPrimeiro ? std::function<void()>(alterar) : std::function<void()>(tomar));
            const bool um = WaitForLockWaiters(*Db, 1);
            std::thread segundo(alterarPrimeiro ? std::function<void()>(tomar) : std::function<void()>(alterar));
            const bool ambos = WaitForLockWaiters(*Db, 2);
            trava->Exec("COMMIT");
            (alterarPrimeiro ? primeiro : segundo).join();
            WaitForRequests(o.Caminho, pedidos + 1);
            Fake.ReleaseHeld();
            (alterarPrimeiro ? segundo : primeiro).join();
            ASSERT_TRUE(um && ambos);
            EXPECT_EQ(tomou["status"], "success") << tomou;
            const std::string ini = Fake.LastBody(o.Caminho)["ini_titulo"];
            const std::string titulo =
                Scalar(fmt::format("SELECT concat_ws('|', vlr, dtavnc) FROM financeiro.tb001 WHERE id = {}", t));
            if (alterarPrimeiro) {
                EXPECT_EQ(alterou["status"], "success") << alterou;
                EXPECT_EQ(titulo, "111.00|2027-06-30");
                EXPECT_NE(ini.find("ValorDocumento=111.00"), std::string::npos) << ini;
                EXPECT_NE(ini.find("Vencimento=30/06/2027"), std::string::npos) << ini;
                EXPECT_EQ(Col(id, "valor, data_vencimento"), "111.00|2027-06-30");
            } else {
                EXPECT_NE(alterou.value("message", "").find("Cobrança em processamento"), std::string::npos) << alterou;
                EXPECT_EQ(titulo, "1000.00|2026-02-10");
                EXPECT_NE(ini.find("ValorDocumento=1000.00"), std::string::npos) << ini;
                EXPECT_EQ(Col(id, "valor, data_vencimento"), "1000.00|2026-02-10");
            }
            Fake.Reply(o.Caminho, TFakeVexaFiscal::Ok());
        }
    }
}

TEST_F(TCobrancaEstado, AQuerysLateVerdictNeverOverridesADecisionTakenMeanwhile) {
    // A wait left by a lost reply; query A's reply is held at the bank (a second fake, so B is answered meanwhile)
    // while query B decides the other way; then the operation is sent again and left waiting, or not. A's verdict
    // comes last and stores nothing.
    TFakeVexaFiscal lenta;
    Sessions->UpdateSession(Outra, [&](TClientInfo& i) { i.VexaFiscalURL = lenta.Url(); });
    const ordered_json feito[] = {
        {{"pdfBase64", "JVBERi0="}, {"nossoNumero", "NN-TARDIO-0"}, {"linhaDigitavel", CodigosNovos().Linha}},
        {{"situacao", "REGISTRADO"}, {"nossoNumero", "NN-TARDIO-1"}, {"linhaDigitavel", CodigosNovos().Linha}},
        {{"situacao", "BAIXADO"}},
    };
    const ordered_json naoFeito[] = {
        {{"situacao", "NAO_ENCONTRADO"}},
        {{"situacao", "NAO_ENCONTRADO"}},
        {{"situacao", "REGISTRADO"}},
    };
    for (size_t k = 0; k < std::size(kOperacoes); ++k) {
        const TOperacao& o = kOperacoes[k];
        const std::string aguarda = std::string(o.Caminho).substr(std::string("/boleto/").size());
        for (const bool deNovo : {false, true}) {
            SCOPED_TRACE(std::string(o.Name) + (deNovo ? ", sent again" : ""));
            const int64_t id = Boleto(Titulo(), Conta1, o.De);
            Fake.Reply(o.Caminho, TFakeVexaFiscal::Closed());
            Request(o.Acao, {{"id", id}});
            ASSERT_EQ(Col(id, "COALESCE(aguarda_confirmacao, '')"), aguarda);
            const std::string decidido = k == 0 ? "REJEITADA" : o.De;  // what B leaves
            const size_t consultas = lenta.Count("/boleto/consultar");
            lenta.Reply("/boleto/consultar", TFakeVexaFiscal::Held(TFakeVexaFiscal::Boleto("Situação", feito[k])));
            ordered_json tardia;
            std::thread a([&] { tardia = Answer(Outra, "cobranca.consultar", {{"id", id}}); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (lenta.Count("/boleto/consultar") == consultas && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Situação", naoFeito[k]));
            EXPECT_EQ(Request("cobranca.consultar", {{"id", id}})["status"], "success");
            EXPECT_EQ(Col(id, "status, COALESCE(aguarda_confirmacao, '')"), decidido + "|");
            if (deNovo) Request(o.Acao, {{"id", id}});
            const std::string antes = Col(id, "status, nosso_numero, linha_digitavel, aguarda_confirmacao");
            lenta.ReleaseHeld();
            a.join();
            EXPECT_EQ(tardia["status"], "error") << tardia;
            EXPECT_NE(tardia.value("message", "").find("chegou depois"), std::string::npos) << tardia;
            EXPECT_EQ(Col(id, "status, nosso_numero, linha_digitavel, aguarda_confirmacao"), antes);
            EXPECT_EQ(Col(id, "COALESCE(aguarda_confirmacao, '')"), deNovo ? aguarda : "");
        }
    }
}

TEST_F(TCobrancaEstado, ABlankCodeOrAnotherNossoNumeroNeverReplacesWhatTheBankHolds) {
    // A generated boleto holding the bank's codes, on every road that stores codes. A code that shows nothing (blanks,
    // a no-break or zero-width space) is absent; once the boleto went out in a sent remittance, a result naming
    // another nosso número is not the charge the bank holds: the operation waits for a query, nothing of it stored.
    const ordered_json brancos = {
        {"linhaDigitavel", " "},
        {"codigoBarras", "\t"},
        {"nossoNumero", "\xc2\xa0\xe2\x80\x8b"},
        {"pdfBase64", "JVBERi0="}};
    // A registration's reply names its state: blank codes beside it are no evidence and replace nothing.
    ordered_json registrada = brancos;
    registrada["situacao"] = "REGISTRADA";
    const auto codigos = [](const std::string& nosso) {
        const TCodigosBoleto k = CodigosDoNosso(nosso);
        return ordered_json{
            {"linhaDigitavel", k.Linha}, {"codigoBarras", k.Barras}, {"nossoNumero", nosso}, {"pdfBase64", "JVBERi0="}};
    };
    struct TCaso {
        const char* Name;
        const char* Remessa;  // status of the remittance holding the boleto, "" for none
        bool Aguarda;         // left awaiting its generation's outcome
        const char* Acao;
        ordered_json Pedido;   // beyond the id
        ordered_json Retorno;  // what the bank answers ("" for a new nosso número), null when nothing goes out
        const char* Status;
        const char* Row;    // status, linha_digitavel, codigo_barras, pdf_base64, awaiting
        bool NossoMantido;  // the boleto and its title keep the nosso número
    };
    const TCaso cases[] = {
        {"generation again, blank codes",
         "",
         false,
         "cobranca.solicitardocumento",
         {},
         brancos,
         "success",
         "GERADA|LD-0|CB-0|JVBERi0=|",
         true},
        {"registration, blank codes",
         "",
         false,
         "cobranca.registrar",
         {},
         registrada,
         "success",
         "REGISTRADA|LD-0|CB-0|PDF-0|",
         true},
        {"a query deciding the generation, blank codes",
         "",
         true,
         "cobranca.consultar",
         {},
         brancos,
         "success",
         "GERADA|LD-0|CB-0|JVBERi0=|",
         true},
        {"an outside result, blank codes",
         "",
         true,
         "cobranca.confirmardocumento",
         {{"sucesso", true},
          {"nosso_numero", " "},
          {"linha_digitavel", "\xc2\xa0"},
          {"codigo_barras", "\t"},
          {"protocolo", " "}},
         nullptr,
         "success",
         "GERADA|LD-0|CB-0|PDF-0|",
         true},
        {"generation again naming another nosso número, remittance sent",
         "ENVIADA",
         false,
         "cobranca.solicitardocumento",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|gerar",
         true},
        {"registration of a boleto in a sent remittance: refused, nothing goes out",
         "ENVIADA",
         false,
         "cobranca.registrar",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|",
         true},
        {"a query naming another nosso número, remittance sent",
         "ENVIADA",
         true,
         "cobranca.consultar",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|gerar",
         true},
        {"an outside result naming another nosso número, remittance sent",
         "ENVIADA",
         true,
         "cobranca.confirmardocumento",
         {{"sucesso", true}, {"nosso_numero", "OUTRO-NOSSO"}},
         nullptr,
         "error",
         "GERADA|LD-0|CB-0|PDF-0|gerar",
         true},
        // The number fixed at generation is on the document the customer holds: kept whatever the remittance.
        {"generation again naming another nosso número, remittance not sent yet",
         "GERADA",
         false,
         "cobranca.solicitardocumento",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|gerar",
         true},
        {"registration naming another nosso número, no remittance",
         "",
         false,
         "cobranca.registrar",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|registrar",
         true},
        {"a query naming another nosso número, no remittance",
         "",
         true,
         "cobranca.consultar",
         {},
         "",
         "error",
         "GERADA|LD-0|CB-0|PDF-0|gerar",
         true},
    };
    Request("previsao.listar", ordered_json::object());  // the family's first use
    int numero = 0;
    for (const TCaso& c : cases) {
        SCOPED_TRACE(c.Name);
        const int t = Titulo();
        const int64_t id = Boleto(t, Conta1, "GERADA");
        const std::string nosso = NossoNovo();
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET nosso_numero = '{0}', linha_digitavel = 'LD-0', "
            "codigo_barras = 'CB-0', pdf_base64 = 'PDF-0' WHERE id = {1}; "
            "UPDATE financeiro.tb001 SET nosso_numero_boleto = '{0}' WHERE id = {2}",
            nosso,
            id,
            t
        ));
        if (c.Aguarda)
            Sql(fmt::format(
                "UPDATE financeiro.cobranca_bancaria SET em_processamento = 'infinity', aguarda_confirmacao = 'gerar' "
                "WHERE id = {}",
                id
            ));
        if (*c.Remessa)
            Sql(fmt::format(
                "WITH r AS (INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, status, quantidade) "
                "VALUES (1, {}, {}, '{}', 1) RETURNING id) "
                "INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca) SELECT id, {} FROM r",
                Conta1,
                ++numero,
                c.Remessa,
                id
            ));
        const std::string novo = NossoNovo();
        if (!c.Retorno.is_null()) {
            const std::string caminho =
                std::string("/boleto/") + (std::string_view(c.Acao) == "cobranca.solicitardocumento" ? "gerar"
                                           : std::string_view(c.Acao) == "cobranca.registrar"        ? "registrar"
                                                                                                     : "consultar");
            Fake.Reply(caminho, TFakeVexaFiscal::Boleto("Feito", c.Retorno.is_string() ? codigos(novo) : c.Retorno));
        }
        ordered_json pedido = c.Pedido;
        pedido["id"] = id;
        const ordered_json r = Request(c.Acao, pedido);
        EXPECT_EQ(r["status"], c.Status) << r;
        EXPECT_EQ(
            Col(id, "status, linha_digitavel, codigo_barras, pdf_base64, COALESCE(aguarda_confirmacao, '')"), c.Row
        );
        const std::string esperado = c.NossoMantido ? nosso : novo;
        EXPECT_EQ(Col(id, "nosso_numero"), esperado);
        EXPECT_EQ(Scalar(fmt::format("SELECT nosso_numero_boleto FROM financeiro.tb001 WHERE id = {}", t)), esperado);
    }
}

TEST_F(TCobrancaEstado, ALineOrBarcodeThatIsNotThisBoletosIsNeverStoredNorEvidence) {
    // The boleto's own codes (bank 001, 1000.00); another boleto of this account holds one line, one of company 2
    // (same tenant) one barcode.
    const std::string linha = "00190.00009 01234.567004 00000.000174 2 00000000100000";
    const std::string barras = "00192000000001000000000001234567000000000017";
    const std::string linhaAlheia = "00190.00009 01234.567004 00000.000273 1 00000000100000";
    const std::string barrasAlheias = "00197000000001000000000001234567000000000099";
    const int conta = ContaBoleto(1, "banco_codigo = '001'");
    Sql(fmt::format(
        "UPDATE financeiro.cobranca_bancaria SET linha_digitavel = '{}' WHERE id = {}",
        linhaAlheia,
        Boleto(Titulo(), conta, "REGISTRADA")
    ));
    Sql(fmt::format(
        "UPDATE financeiro.cobranca_bancaria SET codigo_barras = '{}' WHERE id = {}",
        barrasAlheias,
        Boleto(Titulo("C", "A", 2), ContaBoleto(2), "REGISTRADA", 2)
    ));
    // The same charge due on the boleto's day (factor 1353: 2026-02-10) or the day after.
    const std::string livre = barras.substr(19);
    const TCodigosBoleto noDia = CodigosDaCobranca(livre, 1353, 100000);
    const TCodigosBoleto diaSeguinte = CodigosDaCobranca(livre, 1354, 100000);
    const auto tracos = [](std::string codigo) {
        for (char& ch : codigo)
            if (ch == ' ' || ch == '.') ch = '-';
        return codigo;
    };
    const std::string digitosDaLinha = "00190000090123456700400000000174200000000100000";
    const struct {
        const char* Name;
        std::string Linha, Barras;
        const char* Banco;  // the account's bank code
        bool Proprios;
        std::string Guardados = "";  // "line|barcode" as stored (empty when absent), when not as sent
    } cases[] = {
        {"own line and barcode", linha, barras, "001", true},
        {"own codes due on the boleto's day", noDia.Linha, noDia.Barras, "001", true},
        // Another spelling of the own codes: read as their digits, checked, stored in the layout's spelling.
        {"own line with dashes", tracos(linha), barras, "001", true, digitosDaLinha + "|" + barras},
        {"own line with a dash before each field",
         "00190.00009-01234.567004-00000.000174-2-00000000100000",
         "",
         "001",
         true,
         digitosDaLinha + "|"},
        {"own barcode with its last digit apart",
         "",
         barras.substr(0, 43) + "-" + barras.substr(43),
         "001",
         true,
         "|" + barras},
        {"own barcode in groups",
         "",
         barras.substr(0, 4) + " " + barras.substr(4, 20) + "." + barras.substr(24),
         "001",
         true,
         "|" + barras},
        // Spellings no check can read: never stored, never evidence.
        {"codes outside the interbank layout", "LD-X", "CB-X", "001", false},
        {"a line with a letter among its digits",
         "00190.00009 01234.567004 00000.000174 2 0000000010000O",
         "",
         "001",
         false},
        {"a line with slashes", "00190/00009 01234/567004 00000/000174 2 00000000100000", "", "001", false},
        {"a line with a tab", "00190.00009\t01234.567004 00000.000174 2 00000000100000", "", "001", false},
        {"a line one digit short", "00190.00009 01234.567004 00000.000174 2 0000000100000", "", "001", false},
        {"a barcode of 45 digits", "", barras + "7", "001", false},
        {"a line's 47 digits given as the barcode", "", digitosDaLinha, "001", false},
        // Another boleto's codes, or this one's for another day, in another spelling.
        {"another boleto's line with dashes", tracos(linhaAlheia), "", "001", false},
        {"another company's barcode with a dash",
         "",
         barrasAlheias.substr(0, 4) + "-" + barrasAlheias.substr(4),
         "001",
         false},
        {"own codes due the day after", diaSeguinte.Linha, diaSeguinte.Barras, "001", false},
        {"own codes due the day after, with dashes", tracos(diaSeguinte.Linha), "", "001", false},
        {"a line with dashes whose field digit is off",
         "00190-00009-01234-567004-00000-000175-2-00000000100000",
         "",
         "001",
         false},
        {"another boleto's line alone", linhaAlheia, "", "001", false},
        {"a barcode of another company's boleto", "", barrasAlheias, "001", false},
        {"a line of another barcode", linha, "00195000000001000000000001234567000000000055", "001", false},
        {"another bank", linha, barras, "237", false},
        {"another amount", "", "00195000000002000000000001234567000000000017", "001", false},
        // Another boleto's charge (bank and free field) under another due date and its own general digit.
        {"another boleto's charge due another day", "", "00192123400001000000000001234567000000000099", "001", false},
        {"a barcode whose general digit is off", "", "00193123400001000000000001234567000000000017", "001", false},
        {"a line whose field digit is off", "00190.00009 01234.567004 00000.000175 2 00000000100000", "", "001", false},
    };
    const std::string codigos = "COALESCE(linha_digitavel, '-'), COALESCE(codigo_barras, '-')";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql(fmt::format("UPDATE financeiro.tb002 SET banco_codigo = '{}' WHERE id = {}", c.Banco, conta));
        ordered_json dados = ordered_json::object();
        if (!c.Linha.empty()) dados["linhaDigitavel"] = c.Linha;
        if (!c.Barras.empty()) dados["codigoBarras"] = c.Barras;
        // As stored: a registration keeps a code it was not given (none here), an outside result stores it empty.
        const std::string guardados = c.Guardados.empty() ? c.Linha + "|" + c.Barras : c.Guardados;
        const size_t barra = guardados.find('|');
        const std::string esperados = (barra == 0 ? "-" : guardados.substr(0, barra)) + "|" +
                                      (barra + 1 == guardados.size() ? "-" : guardados.substr(barra + 1));
        // The registration's own reply naming no state: the codes alone are its evidence only when they are its own.
        const int64_t id = Boleto(Titulo(), conta, "GERADA");
        Fake.Reply("/boleto/registrar", TFakeVexaFiscal::Boleto("Registro", dados));
        const ordered_json r = Request("cobranca.registrar", {{"id", id}});
        if (c.Proprios) {
            EXPECT_EQ(r["status"], "success") << r;
            EXPECT_EQ(Col(id, "status, " + codigos), "REGISTRADA|" + esperados);
        } else {
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
            EXPECT_EQ(Col(id, "status, aguarda_confirmacao, " + codigos), "GERADA|registrar|-|-");
            // A query naming the boleto registered with them is out of contract: the wait is kept.
            ordered_json registrada = dados;
            registrada["situacao"] = "REGISTRADA";
            Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Situação", registrada));
            const ordered_json q = Request("cobranca.consultar", {{"id", id}});
            EXPECT_EQ(q["status"], "error") << q;
            EXPECT_NE(q["message"].get<std::string>().find("fora do contrato"), std::string::npos) << q;
            EXPECT_EQ(Col(id, "status, aguarda_confirmacao, " + codigos), "GERADA|registrar|-|-");
        }
        // The own codes are this case's only: the other boletos of the test are other charges.
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET linha_digitavel = NULL, codigo_barras = NULL WHERE id = {}", id
        ));
        // An outside result of a generation is refused the same way, nothing written.
        const int64_t pendente = Boleto(Titulo(), conta, "PENDENTE_GERACAO");
        const ordered_json o = Request(
            "cobranca.confirmardocumento",
            {{"id", pendente}, {"sucesso", true}, {"linha_digitavel", c.Linha}, {"codigo_barras", c.Barras}}
        );
        EXPECT_EQ(o["status"], c.Proprios ? "success" : "error") << o;
        EXPECT_EQ(
            Col(pendente, "status, " + codigos),
            c.Proprios ? "GERADA|" + guardados : std::string("PENDENTE_GERACAO|-|-")
        );
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET linha_digitavel = NULL, codigo_barras = NULL WHERE id = {}",
            pendente
        ));
    }
    // A barcode given alone is stored beside the line the boleto keeps: another due date makes them two codes.
    Sql(fmt::format("UPDATE financeiro.tb002 SET banco_codigo = '001' WHERE id = {}", conta));
    const int64_t id = Boleto(Titulo(), conta, "GERADA");
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET linha_digitavel = '{}' WHERE id = {}", linha, id));
    Fake.Reply(
        "/boleto/registrar",
        TFakeVexaFiscal::Boleto("Registro", {{"codigoBarras", "00198123400001000000000001234567000000000017"}})
    );
    EXPECT_EQ(Request("cobranca.registrar", {{"id", id}})["status"], "error");
    EXPECT_EQ(Col(id, "status, aguarda_confirmacao, " + codigos), "GERADA|registrar|" + linha + "|-");
}

// Two boletos given one charge at once (two outside results, or the bank's reply and an outside result) meet at the
// charge's lock, held here from a second connection until both wait on it: one stores the codes, the other finds
// them another boleto's and stores nothing of them.
TEST_F(TCobrancaEstado, OneChargeGivenToTwoBoletosAtOnceIsStoredOnOne) {
    for (const bool doBanco : {false, true}) {
        SCOPED_TRACE(doBanco ? "the bank's reply and an outside result" : "two outside results");
        const TCodigosBoleto k = CodigosNovos();
        const int64_t a = Boleto(Titulo(), Conta1, doBanco ? "RASCUNHO" : "PENDENTE_GERACAO");
        const int64_t b = Boleto(Titulo(), Conta1, "PENDENTE_GERACAO");
        Fake.Reply(
            "/boleto/gerar",
            TFakeVexaFiscal::Boleto(
                "Feito",
                {{"linhaDigitavel", k.Linha},
                 {"codigoBarras", k.Barras},
                 {"nossoNumero", NossoNovo()},
                 {"pdfBase64", "JVBERi0="}}
            )
        );
        const auto confirmar = [&](const std::string& sessao, int64_t id) {
            return Answer(
                sessao,
                "cobranca.confirmardocumento",
                {{"id", id}, {"sucesso", true}, {"linha_digitavel", k.Linha}, {"codigo_barras", k.Barras}}
            );
        };
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->Exec(fmt::format(
            "SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.cobranca'), hashtext('{}'))",
            k.Barras.substr(0, 3) + k.Barras.substr(19)
        ));
        ordered_json ra, rb;
        std::thread primeiro([&] {
            ra = doBanco ? Request("cobranca.solicitardocumento", {{"id", a}}) : confirmar(Token, a);
        });
        const bool um = WaitForLockWaiters(*Db, 1);
        std::thread segundo([&] { rb = confirmar(Outra, b); });
        const bool ambos = WaitForLockWaiters(*Db, 2);
        trava->Exec("COMMIT");
        primeiro.join();
        segundo.join();
        ASSERT_TRUE(um && ambos);
        const std::string codigos = "COALESCE(linha_digitavel, '-'), COALESCE(codigo_barras, '-')";
        const bool ficouComA = Col(a, "COALESCE(codigo_barras, '-')") == k.Barras;
        const int64_t perdedor = ficouComA ? b : a;
        EXPECT_EQ((ficouComA ? ra : rb)["status"], "success") << ra << rb;
        EXPECT_EQ(Col(ficouComA ? a : b, "status, " + codigos), "GERADA|" + k.Linha + "|" + k.Barras);
        const ordered_json& recusa = ficouComA ? rb : ra;
        EXPECT_EQ(recusa["status"], "error") << recusa;
        EXPECT_EQ(Col(perdedor, codigos), "-|-");
        // The bank's reply left unstored: the boleto waits for a query, never sendable again.
        const bool doBancoRecusado = doBanco && perdedor == a;
        if (!doBancoRecusado) {
            EXPECT_EQ(
                recusa["message"],
                "Códigos que não são desta cobrança (linhaDigitavel ou codigoBarras de outro boleto): nada foi gravado"
            );
        }
        EXPECT_EQ(
            Col(perdedor, "status, COALESCE(aguarda_confirmacao, '-')"),
            doBancoRecusado ? "PENDENTE_GERACAO|gerar" : "PENDENTE_GERACAO|-"
        );
    }
}

// Two boletos of one account given one nosso número at once, leading zeros aside (two outside results, or the bank's
// reply to a registration and an outside result), meet at the number's lock, held here from a second connection until
// both wait on it: one stores the number, the other stores nothing.
TEST_F(TCobrancaEstado, OneNossoNumeroGivenToTwoBoletosAtOnceIsStoredOnOne) {
    for (const bool doBanco : {false, true}) {
        SCOPED_TRACE(doBanco ? "the bank's reply and an outside result" : "two outside results");
        const std::string nn = "9" + std::to_string(Conta1) + (doBanco ? "02" : "01");
        const int64_t a = Boleto(Titulo(), Conta1, doBanco ? "GERADA" : "PENDENTE_GERACAO");
        const int64_t b = Boleto(Titulo(), Conta1, "PENDENTE_GERACAO");
        Fake.Reply(
            "/boleto/registrar", TFakeVexaFiscal::Boleto("Registro", {{"situacao", "REGISTRADA"}, {"nossoNumero", nn}})
        );
        const auto confirmar = [&](const std::string& sessao, int64_t id, const std::string& nosso) {
            return Answer(
                sessao, "cobranca.confirmardocumento", {{"id", id}, {"sucesso", true}, {"nosso_numero", nosso}}
            );
        };
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->Exec(fmt::format(
            "SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.nosso_numero'), hashtext('{}/{}'))",
            Conta1,
            nn
        ));
        ordered_json ra, rb;
        std::thread primeiro([&] {
            ra = doBanco ? Request("cobranca.registrar", {{"id", a}}) : confirmar(Token, a, nn);
        });
        const bool um = WaitForLockWaiters(*Db, 1);
        std::thread segundo([&] { rb = confirmar(Outra, b, "00" + nn); });
        const bool ambos = WaitForLockWaiters(*Db, 2);
        trava->Exec("COMMIT");
        primeiro.join();
        segundo.join();
        ASSERT_TRUE(um && ambos);
        const std::string nosso = "COALESCE(nosso_numero, '-')";
        const bool ficouComA = Col(a, nosso) == nn;
        EXPECT_EQ(Col(ficouComA ? b : a, nosso), "-");
        EXPECT_EQ(Col(ficouComA ? a : b, nosso), ficouComA ? nn : "00" + nn);
        EXPECT_EQ((ficouComA ? ra : rb)["status"], "success") << ra << rb;
        const ordered_json& recusa = ficouComA ? rb : ra;
        EXPECT_EQ(recusa["status"], "error") << recusa;
        // The bank's reply left unstored: the registration waits for a query.
        const bool doBancoRecusado = doBanco && !ficouComA;
        if (!doBancoRecusado) {
            EXPECT_EQ(recusa["message"], "Nosso número de outra cobrança da conta: nada foi gravado");
        }
        EXPECT_EQ(
            Col(ficouComA ? b : a, "status, COALESCE(aguarda_confirmacao, '-')"),
            doBancoRecusado ? "GERADA|registrar" : "PENDENTE_GERACAO|-"
        );
    }
}

// A boleto moved to another account takes its nosso número there: an outside result giving that number to a boleto
// of the account at the same time meets the move at the number's lock (held here from a second connection until
// both wait on it), and the account ends with one boleto holding it; a move onto a number the account already holds
// is refused and changes nothing.
TEST_F(TCobrancaEstado, ABoletoMovedToAnotherAccountNeverSharesItsNossoNumeroThere) {
    const std::string nn = "8" + std::to_string(Conta1) + "07";
    const int64_t a = Boleto(Titulo(), Conta1, "PENDENTE_GERACAO");
    const int tituloMovido = Titulo();
    const int64_t b = Boleto(tituloMovido, OutraConta, "REJEITADA");
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET nosso_numero = '00{}' WHERE id = {}", nn, b));
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec(fmt::format(
        "SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.nosso_numero'), hashtext('{}/{}'))",
        Conta1,
        nn
    ));
    ordered_json ra, rb;
    std::thread confirmar([&] {
        ra = Answer(Token, "cobranca.confirmardocumento", {{"id", a}, {"sucesso", true}, {"nosso_numero", nn}});
    });
    const bool um = WaitForLockWaiters(*Db, 1);
    std::thread mover([&] {
        rb = Answer(Outra, "cobranca.preparar", {{"idtitulo", tituloMovido}, {"idconta", Conta1}});
    });
    const bool ambos = WaitForLockWaiters(*Db, 2);
    trava->Exec("COMMIT");
    confirmar.join();
    mover.join();
    ASSERT_TRUE(um && ambos);
    const std::string naConta = fmt::format(
        "SELECT count(*) FROM financeiro.cobranca_bancaria WHERE idconta = {} AND ltrim(nosso_numero, '0') = '{}'",
        Conta1,
        nn
    );
    EXPECT_EQ(Scalar(naConta), "1");
    const bool moveu = std::stoi(Col(b, "idconta")) == Conta1;
    EXPECT_EQ((moveu ? rb : ra)["status"], "success") << ra << rb;
    EXPECT_EQ((moveu ? ra : rb)["status"], "error") << ra << rb;
    if (moveu) {
        EXPECT_EQ(ra["message"], "Nosso número de outra cobrança da conta: nada foi gravado");
        EXPECT_EQ(Col(a, "status, COALESCE(nosso_numero, '-')"), "PENDENTE_GERACAO|-");
    } else {
        EXPECT_EQ(
            rb["message"],
            "Erro ao preparar cobrança: Nosso número da cobrança já é de outra cobrança da conta: nada foi alterado"
        );
        EXPECT_EQ(Col(a, "status, nosso_numero"), "GERADA|" + nn);
    }

    // One at a time: the number already held in the account keeps the boleto where it is.
    const int outroTitulo = Titulo();
    const int64_t c = Boleto(outroTitulo, OutraConta, "RASCUNHO");
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET nosso_numero = ' {}' WHERE id = {}", nn, c));
    const std::string antes = Col(c, "idconta, status, nosso_numero, atualizado_em");
    const ordered_json r = Answer(Outra, "cobranca.preparar", {{"idtitulo", outroTitulo}, {"idconta", Conta1}});
    EXPECT_EQ(
        r["message"],
        "Erro ao preparar cobrança: Nosso número da cobrança já é de outra cobrança da conta: nada foi alterado"
    );
    EXPECT_EQ(Col(c, "idconta, status, nosso_numero, atualizado_em"), antes);
    EXPECT_EQ(Scalar(naConta), "1");
}

TEST_F(TCobrancaEstado, AnOperationCutByAStopWaitsForAQueryOnceItsMarkLapses) {
    // What the bank says of each operation once queried: nothing happened (or, for a write-off, still registered).
    const ordered_json semEfeito[] = {
        {{"situacao", "NAO_ENCONTRADA"}},
        {{"situacao", "NAO_ENCONTRADA"}},
        {{"situacao", "REGISTRADA"}},
    };
    for (size_t k = 0; k < std::size(kOperacoes); ++k) {
        const TOperacao& o = kOperacoes[k];
        SCOPED_TRACE(o.Name);
        const std::string operacao = std::string(o.Caminho).substr(std::string("/boleto/").size());
        // The mark names its operation from the take on.
        const int64_t held = Boleto(Titulo(), Conta1, o.De);
        const TFakeReply feito = k == 2 ? TFakeVexaFiscal::Boleto("Baixa", {{"situacao", "BAIXADA"}}) : Resposta();
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Held(feito));
        const size_t antes = Fake.Count(o.Caminho);
        ordered_json r;
        std::thread t([&] { r = Request(o.Acao, {{"id", held}}); });
        WaitForRequests(o.Caminho, antes + 1);
        EXPECT_EQ(Col(held, "em_processamento <> 'infinity', aguarda_confirmacao"), "t|" + operacao);
        Fake.ReleaseHeld();
        t.join();
        EXPECT_EQ(Col(held, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");

        // The row as a process stopped mid-call leaves it, sixteen minutes later: the operation's wait.
        const std::string de = std::string_view(o.De) == "RASCUNHO" ? "PENDENTE_GERACAO" : o.De;
        const int64_t id = Boleto(Titulo(), Conta1, de);
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP - INTERVAL '16 minutes', "
            "aguarda_confirmacao = '{}' WHERE id = {}",
            operacao,
            id
        ));
        Fake.Reply(o.Caminho, Resposta());
        const size_t enviados = Fake.Requests().size();
        for (const char* acao : {o.Acao, "cobranca.cancelar"}) {
            const ordered_json again = Request(acao, {{"id", id}});
            EXPECT_EQ(again["status"], "error") << acao << again;
            EXPECT_NE(again["message"].get<std::string>().find("aguardando confirmação"), std::string::npos) << again;
        }
        EXPECT_EQ(Fake.Requests().size(), enviados);  // nothing went out
        EXPECT_EQ(Col(id, "status, em_processamento = 'infinity', aguarda_confirmacao"), de + "|t|" + operacao);
        // The query decides it.
        Fake.Reply("/boleto/consultar", TFakeVexaFiscal::Boleto("Situação", semEfeito[k]));
        const ordered_json q = Request("cobranca.consultar", {{"id", id}});
        EXPECT_EQ(q["status"], "success") << q;
        EXPECT_EQ(Col(id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
    }
}

TEST_F(TCobrancaEstado, ABoletoRegisteredThroughTheServiceNeverGoesInARemittance) {
    const int64_t online = Boleto(Titulo(), Conta1, "GERADA");
    Fake.Reply("/boleto/registrar", TFakeVexaFiscal::Boleto("Registro", {{"situacao", "REGISTRADA"}}));
    ASSERT_EQ(Request("cobranca.registrar", {{"id", online}})["status"], "success");
    const int64_t gerada = Boleto(Titulo(), Conta1, "GERADA");
    const std::string remessas = "SELECT count(*) FROM financeiro.cobranca_remessa";
    const std::string antes = Scalar(remessas);
    for (const std::string& ids : {std::to_string(online), std::to_string(gerada) + "," + std::to_string(online)}) {
        const ordered_json r = Request("cobranca.criarremessa", {{"idconta", Conta1}, {"ids", ids}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("já registrada no banco"), std::string::npos) << r;
        EXPECT_EQ(Scalar(remessas), antes);
    }
    EXPECT_EQ(
        Request("cobranca.criarremessa", {{"idconta", Conta1}, {"ids", std::to_string(gerada)}})["status"], "success"
    );
}

}  // namespace
