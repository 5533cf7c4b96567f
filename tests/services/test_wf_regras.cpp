/*
 * Checks the transition rules of a workflow as plain functions, without a database. LerControle
 * turns a template's metadata text into a TControleWorkflow, and AplicarRegras takes that control
 * with a TSituacaoTransicao and returns the decision, the message and the flags. The tests first
 * cover the reading of the settings, then a table of modes against situations, and last the
 * settings that change what a mode would decide.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/services/uWorkflowRegras.hpp"

namespace {
// Reading does not fail on bad input: an empty text, broken JSON and a document without "controle"
// all give the same defaults.
TEST(WfControle, DefaultsAndTypedKeys) {
    struct TCase {
        const char* Name;
        const char* Metadata;
        const char* Modo;
        bool Pular, Retrocesso, Excecao, Bloquear;
    };
    // A key of the wrong type counts as absent. In the last case the text "false" leaves
    // PermitirRetrocesso at its default true, and the number 1 leaves the mode at "orientado".
    const TCase cases[] = {
        {"no document", "", "orientado", false, true, true, false},
        {"bad text", "{nao", "orientado", false, true, true, false},
        {"no controle", R"({"aplicacao": "os"})", "orientado", false, true, true, false},
        {"mode in upper case", R"({"controle": {"modo": "RIGIDO"}})", "rigido", false, true, true, false},
        {"flags",
         R"({"controle": {"modo": "livre", "permitirPularEtapas": true, "permitirRetrocesso": false,
            "permitirExcecao": false, "bloquearEdicaoConcluida": true}})",
         "livre",
         true,
         false,
         false,
         true},
        {"flags as text are missing",
         R"({"controle": {"permitirRetrocesso": "false", "modo": 1}})",
         "orientado",
         false,
         true,
         true,
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TControleWorkflow w = LerControle(c.Metadata);
        EXPECT_EQ(w.Modo, c.Modo);
        EXPECT_EQ(w.PermitirPularEtapas, c.Pular);
        EXPECT_EQ(w.PermitirRetrocesso, c.Retrocesso);
        EXPECT_EQ(w.PermitirExcecao, c.Excecao);
        EXPECT_EQ(w.BloquearEdicaoConcluida, c.Bloquear);
        // No document above names these three, so they must keep their default true throughout.
        EXPECT_TRUE(w.ExigirMotivoExcecao && w.ExigirObrigatorios && w.ExigirAprovacoes);
    }
}

// The modes against each situation: a transition of another stage, required fields missing (plain, forced without
// and with a reason) and an approval demand.
TEST(WfRegras, ModeTable) {
    // Names whole situations; the loop below spreads each one over the separate flags of
    // TSituacaoTransicao.
    enum TSit { sFora, sFaltam, sForcarSemMotivo, sForcarComMotivo, sAprovacao, sAprovada };
    struct TCase {
        const char* Modo;
        TSit Sit;
        TDecisaoTransicao Decisao;
        const char* Mensagem;
        bool PermiteExcecao, Aviso, Excecao;
    };
    constexpr auto R = TDecisaoTransicao::dtRecusar;
    constexpr auto A = TDecisaoTransicao::dtSolicitarAprovacao;
    constexpr auto M = TDecisaoTransicao::dtMover;
    const char* fora = "Esta ação não pertence à etapa atual da Ordem de Serviço.";
    const char* faltam = "Existem itens obrigatórios não preenchidos nesta etapa.";
    const char* motivo = "Informe o motivo para prosseguir por exceção.";
    // "livre" lets a move with missing fields through with a warning, "orientado" wants it forced
    // with a reason, and "rigido" refuses even then. The unknown mode "outro" decides like
    // "orientado" in its rows, except that the refusal for missing fields does not offer the
    // exception.
    const TCase cases[] = {
        {"livre", sFora, M, "", false, false, false},
        {"livre", sFaltam, M, "", false, true, false},
        {"livre", sForcarSemMotivo, M, "", false, true, false},
        {"livre", sAprovacao, M, "", false, false, false},
        {"orientado", sFora, R, fora, false, false, false},
        {"orientado", sFaltam, R, faltam, true, false, false},
        {"orientado", sForcarSemMotivo, R, motivo, false, false, false},
        {"orientado", sForcarComMotivo, M, "", false, false, true},
        {"orientado", sAprovacao, A, "", false, false, false},
        {"orientado", sAprovada, M, "", false, false, false},
        {"rigido", sFora, R, fora, false, false, false},
        {"rigido", sFaltam, R, faltam, false, false, false},
        {"rigido", sForcarComMotivo, R, faltam, false, false, false},
        {"rigido", sAprovacao, A, "", false, false, false},
        {"outro", sFora, R, fora, false, false, false},
        {"outro", sFaltam, R, faltam, false, false, false},
        {"outro", sForcarComMotivo, M, "", false, false, true},
        {"outro", sAprovacao, A, "", false, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Modo) + " " + std::to_string(c.Sit));
        TControleWorkflow w;
        w.Modo = c.Modo;
        TSituacaoTransicao s;
        s.ForaDaEtapaAtual = c.Sit == sFora;
        // Forcing matters only where something is missing, so both forced situations set this flag
        // as well.
        s.FaltamObrigatorios = c.Sit == sFaltam || c.Sit == sForcarSemMotivo || c.Sit == sForcarComMotivo;
        s.Forcar = c.Sit == sForcarSemMotivo || c.Sit == sForcarComMotivo;
        s.MotivoInformado = c.Sit == sForcarComMotivo;
        s.ExigeAprovacao = c.Sit == sAprovacao || c.Sit == sAprovada;
        s.AprovacaoLiberada = c.Sit == sAprovada;
        const TResultadoRegras r = AplicarRegras(w, s);
        EXPECT_EQ(r.Decisao, c.Decisao);
        EXPECT_EQ(r.Mensagem, c.Mensagem);
        EXPECT_EQ(r.PermiteExcecao, c.PermiteExcecao);
        EXPECT_EQ(r.Aviso, c.Aviso);
        EXPECT_EQ(r.Excecao, c.Excecao);
        // True only when a granted approval is what let the move through, which in this table is
        // the "orientado" row with sAprovada.
        EXPECT_EQ(r.UsaAprovacao, c.Sit == sAprovada && c.Decisao == M && std::string(c.Modo) != "livre");
    }
}

TEST(WfRegras, FlagsBendTheModes) {
    TControleWorkflow w;  // orientado
    TSituacaoTransicao fora;
    fora.ForaDaEtapaAtual = true;
    // Allowing stages to be skipped turns the refusal of a transition from another stage into a
    // move.
    w.PermitirPularEtapas = true;
    EXPECT_EQ(AplicarRegras(w, fora).Decisao, TDecisaoTransicao::dtMover);

    TSituacaoTransicao volta;
    volta.Retrocede = true;
    EXPECT_EQ(AplicarRegras(w, volta).Decisao, TDecisaoTransicao::dtMover);
    // Once going back is forbidden, the mode no longer matters: even "livre" refuses.
    w.PermitirRetrocesso = false;
    for (const char* modo : {"livre", "orientado", "rigido"}) {
        SCOPED_TRACE(modo);
        w.Modo = modo;
        EXPECT_EQ(AplicarRegras(w, volta).Mensagem, "Este processo não permite retornar para uma etapa anterior.");
    }

    TControleWorkflow semExcecao;
    semExcecao.PermitirExcecao = false;
    TSituacaoTransicao forcado;
    // Forced and with a reason, which moves by default in "orientado". With exceptions switched
    // off it is refused for the missing fields, and no exception is offered.
    forcado.FaltamObrigatorios = forcado.Forcar = forcado.MotivoInformado = true;
    const TResultadoRegras r = AplicarRegras(semExcecao, forcado);
    EXPECT_EQ(r.Mensagem, "Existem itens obrigatórios não preenchidos nesta etapa.");
    EXPECT_FALSE(r.PermiteExcecao);

    TControleWorkflow semMotivo;
    semMotivo.ExigirMotivoExcecao = false;
    // Without a reason this would normally be refused; as the control no longer asks for one,
    // forcing is enough.
    forcado.MotivoInformado = false;
    EXPECT_TRUE(AplicarRegras(semMotivo, forcado).Excecao);
}
}  // namespace
