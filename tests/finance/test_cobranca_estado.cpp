// Boletos through the fiscal layer's one state guard: each bank operation over one table of cases, against the fake
// service (the document kinds of the fiscal service have the same table in tests/fiscal).
#include <chrono>
#include <thread>

#include "finance/CobrancaDb.hpp"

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
        Outra = SessionIn(1);
        Sessions->UpdateSession(Outra, [&](TClientInfo& i) { i.VexaFiscalURL = Fake.Url(); });
    }
    static TFakeReply Resposta(const std::string& nosso = "NN-1") {
        return TFakeVexaFiscal::Boleto(
            "Feito",
            {{"linhaDigitavel", "LD-1"}, {"codigoBarras", "CB-1"}, {"nossoNumero", nosso}, {"pdfBase64", "JVBE"}},
            "RAW"
        );
    }
    void WaitForRequests(const std::string& path, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Fake.Count(path) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Fake.Count(path), count);
    }
    int Conta1 = 0;
    std::string Outra;
};

TEST_F(TCobrancaEstado, AnOperationOutAtTheBankIsNeitherRepeatedNorCancelledHere) {
    for (const TOperacao& o : kOperacoes) {
        SCOPED_TRACE(o.Name);
        const int64_t id = Boleto(Titulo(), Conta1, o.De);
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Held(Resposta()));
        ordered_json primeira;
        std::thread pedido([&] { primeira = Request(o.Acao, {{"id", id}}); });
        WaitForRequests(o.Caminho, 1);
        // Meanwhile: the same operation, a local cancel and a change of account are refused, nothing goes out.
        const ordered_json segunda = Answer(Outra, o.Acao, {{"id", id}});
        EXPECT_EQ(segunda["status"], "error");
        EXPECT_EQ(segunda["message"], "Cobrança em processamento por outra requisição: aguarde o retorno");
        EXPECT_EQ(Answer(Outra, "cobranca.cancelar", {{"id", id}})["status"], "error");
        Fake.ReleaseHeld();
        pedido.join();
        EXPECT_EQ(primeira["status"], "success") << primeira;
        EXPECT_EQ(Fake.Count(o.Caminho), 1u);
        EXPECT_EQ(Col(id, "status, em_processamento IS NULL"), std::string(o.Para) + "|t");
        Fake.Reply(o.Caminho, TFakeVexaFiscal::Ok());
    }
}

TEST_F(TCobrancaEstado, WhatTheBankReturnedIsKeptWhole) {
    const std::string nosso(40, '9');
    for (const TOperacao& o : kOperacoes) {
        if (std::string_view(o.Para) == "CANCELADA") continue;
        SCOPED_TRACE(o.Name);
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

TEST_F(TCobrancaEstado, ARegisteredBoletoKeepsItsAccount) {
    const int outraConta = ContaBoleto();
    for (const char* estado : {"REGISTRADA", "CANCELADA", "PAGA", "PENDENTE_GERACAO"}) {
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
}  // namespace
