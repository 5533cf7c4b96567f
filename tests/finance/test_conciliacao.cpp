#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "finance/FinanceDb.hpp"

namespace {
// Statement reconciliation on company 1's bank account; the rows of each case are inserted in the test body and
// named by their histcmp, the transactions by their memo.
class TConciliacao : public TFinanceDb {
protected:
    void SetUp() override {
        TFinanceDb::SetUp();
        Banco = Conta("Banco Azul");
        Caixa = Conta("Caixa Loja");
        Irma = Conta("Banco Filial", 2);
        Outra = Conta("Banco Outra", 3);
        // The history's chart accounts are company 1's: a posting copies only accounts the company may reach.
        Sql("INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) "
            "VALUES (40, 1, '3.1', 'Receita'), (41, 1, '1.1', 'Caixa')");
        Sql("INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d) VALUES (3, 'Tarifas', 40, 41)");
        // Importing and reconciling write the ledger.
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    }
    static ordered_json Tr(std::string_view memo, ordered_json dtposted, ordered_json trnamt) {
        return {{"dtposted", std::move(dtposted)}, {"trnamt", std::move(trnamt)}, {"memo", memo}};
    }
    using V = std::vector<std::string>;
    static V Nomes(const ordered_json& rows, std::string_view key) {
        V out;
        for (const ordered_json& r : rows) out.push_back(r.value(std::string(key), ""));
        return out;
    }
    std::string Linha(int id) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', idemp, status, iduserbx, log LIKE '% Conciliado via extrato bancário pelo usuário "
            "1') "
            "FROM financeiro.tb004 WHERE id = {}",
            id
        ));
    }

    int Banco = 0, Caixa = 0, Irma = 0, Outra = 0;
};

TEST_F(TConciliacao, ComparisonMatchesEachTransactionWithTheFirstFittingRow) {
    struct TRow {
        int Conta;  // 0: the bank account
        std::string_view Tiplnc, Status;
        double Vlr;
        std::string_view Dia, Nome;
        int Idemp = 1;
    };
    struct TCaso {
        std::string_view Name;
        std::vector<TRow> Rows;
        ordered_json Transacoes;
        V Matches, SoBanco, SoSistema;  // "memo=histcmp", memos, histcmps
    };
    const TCaso casos[] = {
        {"half a cent apart on the debit side",
         {{0, "D", "A", 150.01, "2026-03-10", "d15001"},
          {0, "C", "A", 150.00, "2026-03-10", "c150"},
          {0, "D", "A", 150.004, "2026-03-10", "d150004"}},
         {Tr("debito", "2026-03-10", -150.00)},
         {"debito=d150004"},
         {},
         {"c150", "d15001"}},
        {"neither a cent apart nor the other kind",
         {{0, "D", "A", 150.01, "2026-03-10", "d15001"}, {0, "C", "A", 150.00, "2026-03-10", "c150"}},
         {Tr("debito", "2026-03-10", -150.00)},
         {},
         {"debito"},
         {"c150", "d15001"}},
        {"two equal transactions, one row",
         {{0, "C", "A", 80, "2026-03-10", "c80"}},
         {Tr("primeira", "2026-03-10", 80), Tr("segunda", "2026-03-10", 80)},
         {"primeira=c80"},
         {"segunda"},
         {}},
        {"a date with a time matches nothing",
         {{0, "C", "A", 50, "2026-03-10", "c50"}},
         {Tr("com hora", "2026-03-10 00:00:00", 50)},
         {},
         {"com hora"},
         {"c50"}},
        {"a reconciled row is offered, a deleted one is not",
         {{0, "C", "L", 70, "2026-03-10", "excluida"}, {0, "C", "F", 70, "2026-03-10", "conciliada"}},
         {Tr("setenta", "2026-03-10", 70)},
         {"setenta=conciliada"},
         {},
         {}},
        {"an amount sent as text counts as zero",
         {{0, "C", "A", 50, "2026-03-10", "c50"}, {0, "C", "A", 0, "2026-03-10", "zero"}},
         {Tr("texto", "2026-03-10", "50.00")},
         {"texto=zero"},
         {},
         {"c50"}},
        {"other accounts and companies are no candidates",
         {{1, "C", "A", 60, "2026-03-10", "caixa"}, {2, "C", "A", 60, "2026-03-10", "irma", 2}},
         {Tr("sessenta", "2026-03-10", 60)},
         {},
         {"sessenta"},
         {}},
        {"outside the period",
         {{0, "C", "A", 60, "2026-03-09", "antes"}, {0, "C", "A", 60, "2026-03-12", "depois"}},
         {Tr("b", "2026-03-11", 60), Tr("a", "2026-03-10", 60)},
         {},
         {"b", "a"},
         {}},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004");
        for (const TRow& r : c.Rows)
            Lancamento(
                r.Conta == 0   ? Banco
                : r.Conta == 1 ? Caixa
                               : Irma,
                r.Tiplnc,
                r.Status,
                r.Vlr,
                r.Dia,
                r.Idemp,
                r.Nome
            );
        const ordered_json resp = Request("conciliacao.comparar", {{"idcnt", Banco}, {"transacoes", c.Transacoes}});
        EXPECT_ANSWER(
            resp,
            "success",
            fmt::format(
                "Comparação: {} matches, {} só no banco, {} só no sistema",
                c.Matches.size(),
                c.SoBanco.size(),
                c.SoSistema.size()
            )
        );
        const ordered_json& d = resp["data"];
        V matches;
        for (const ordered_json& m : d["matches"])
            matches.push_back(m["banco"].value("memo", "") + "=" + m["sistema"].value("histcmp", ""));
        EXPECT_EQ(matches, c.Matches);
        EXPECT_EQ(Nomes(d["somente_banco"], "memo"), c.SoBanco);
        EXPECT_EQ(Nomes(d["somente_sistema"], "histcmp"), c.SoSistema);
    }
}

TEST_F(TConciliacao, ComparisonAnswerCarriesCopiesAndTheSummary) {
    Sql("INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, idhistp, dtalnc, vlr) "
        "VALUES (1, 'D', 'A', " +
        std::to_string(Banco) + ", 3, '2026-03-11', 9.90)");
    const int semHistorico = Lancamento(Banco, "C", "A", 20, "2026-03-12");
    Sql("UPDATE financeiro.tb004 SET histcmp = NULL WHERE id = " + std::to_string(semHistorico));
    Lancamento(Banco, "C", "A", 20, "2026-03-13");  // after the last transaction
    ordered_json tarifa = Tr("TARIFA", "2026-03-11", -9.9);
    tarifa["fitid"] = "X-1";
    const ordered_json transacoes = {Tr("OUTRO", "2026-03-12", 5), tarifa};
    const ordered_json r = Request("conciliacao.comparar", {{"idcnt", Banco}, {"transacoes", transacoes}});
    EXPECT_ANSWER(r, "success", "Comparação: 1 matches, 1 só no banco, 1 só no sistema");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["matches"][0]["banco"], tarifa);
    const ordered_json& sistema = d["matches"][0]["sistema"];
    EXPECT_EQ(sistema["dtalnc"], "2026-03-11 00:00:00");
    EXPECT_EQ(sistema["tiplnc"], "D");
    EXPECT_EQ(sistema["status"], "A");
    EXPECT_EQ(sistema["histcmp"], "");
    EXPECT_EQ(sistema["nomehistp"], "Tarifas");
    EXPECT_EQ(sistema["nomecnt"], "Banco Azul");
    EXPECT_EQ(d["somente_banco"][0], transacoes[0]);
    EXPECT_EQ(d["somente_sistema"][0]["id"], semHistorico);
    EXPECT_EQ(d["somente_sistema"][0]["nomehistp"], "Sem histórico");
    const ordered_json resumo = d["resumo"];
    EXPECT_EQ(resumo["tot_banco"], 2);
    EXPECT_EQ(resumo["tot_sistema"], 2);
    EXPECT_EQ(resumo["tot_matches"], 1);
    EXPECT_EQ(resumo["tot_somente_banco"], 1);
    EXPECT_EQ(resumo["tot_somente_sistema"], 1);
    EXPECT_EQ(resumo["periodo_dtaini"], "2026-03-11");
    EXPECT_EQ(resumo["periodo_dtafim"], "2026-03-12");
}

TEST_F(TConciliacao, RefusalsWriteNothing) {
    const int aberta = Lancamento(Banco, "C", "A", 10, "2026-03-10");
    const ordered_json uma = ordered_json::array({Tr("x", "2026-03-10", 10)});
    const std::string semAcesso = "Usuário não possui acesso à empresa selecionada";
    const TFinCase cases[] = {
        {"no account", "conciliacao.comparar", {{"transacoes", uma}}, "error", "Informe a conta caixa/banco"},
        {"account as text",
         "conciliacao.comparar",
         {{"idcnt", std::to_string(Banco)}, {"transacoes", uma}},
         "error",
         "Informe a conta caixa/banco"},
        {"no transactions",
         "conciliacao.comparar",
         {{"idcnt", Banco}},
         "error",
         "Informe as transações do extrato bancário"},
        {"transactions not an array",
         "conciliacao.comparar",
         {{"idcnt", Banco}, {"transacoes", {{"dtposted", "2026-03-10"}}}},
         "error",
         "Informe as transações do extrato bancário"},
        {"empty statement",
         "conciliacao.comparar",
         {{"idcnt", Banco}, {"transacoes", ordered_json::array()}},
         "error",
         "Nenhuma transação encontrada no arquivo"},
        {"another group's company",
         "conciliacao.comparar",
         {{"codemp", 3}, {"idcnt", Outra}, {"transacoes", uma}},
         "error",
         "Erro ao comparar: " + semAcesso},
        {"import without account",
         "conciliacao.importar",
         {{"transacoes", uma}},
         "error",
         "Informe a conta caixa/banco"},
        {"import without transactions",
         "conciliacao.importar",
         {{"idcnt", Banco}},
         "error",
         "Nenhuma transação para importar"},
        {"import into another group's company",
         "conciliacao.importar",
         {{"codemp", 3}, {"idcnt", Outra}, {"transacoes", uma}},
         "error",
         "Erro ao importar: " + semAcesso},
        {"import into a sister company's account",
         "conciliacao.importar",
         {{"idcnt", Irma}, {"transacoes", uma}},
         "error",
         "Erro ao importar: Conta caixa/banco não encontrada"},
        {"a memo past the history's width",
         "conciliacao.importar",
         {{"idcnt", Banco}, {"transacoes", ordered_json::array({Tr(std::string(201, 'm'), "2026-03-10", 10)})}},
         "error",
         "Erro ao importar: Campo \"memo\" excede o tamanho máximo de 200 caracteres"},
        {"no ids", "conciliacao.conciliar", {{"ids", " "}}, "error", "Informe os ids para conciliar"},
        {"ids not whole numbers",
         "conciliacao.conciliar",
         {{"ids", std::to_string(aberta) + ";0"}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"other action",
         "conciliacao.desfazer",
         {},
         "invalid_command",
         "Comando não reconhecido: conciliacao.desfazer"},
    };
    const TLogMark mark;
    ExpectCases(cases);
    EXPECT_TRUE(mark.Contains("Comando inválido em conciliacao: conciliacao.desfazer"));
    EXPECT_EQ(Scalar("SELECT concat_ws('|', count(*), min(status)) FROM financeiro.tb004"), "1|A");
}

TEST_F(TConciliacao, ImportInsertsReconciledRowsAndSkipsEmptyOnes) {
    const ordered_json transacoes = {
        Tr("Tarifa pacote", "2026-03-01", -45.5),
        Tr("zero", "2026-03-02", 0),
        Tr("sem data", "", 10),
        Tr("Depósito", "2026-03-05", 300),
    };
    ordered_json r = Request("conciliacao.importar", {{"idcnt", Banco}, {"idhistp", 3}, {"transacoes", transacoes}});
    EXPECT_ANSWER(r, "success", "2 lançamento(s) importado(s) com sucesso, 2 sem data ou sem valor e pulado(s)");
    EXPECT_EQ(r["data"]["importados"], 2);
    EXPECT_EQ(r["data"]["pulados"], 2);
    EXPECT_EQ(
        r["data"]["linhas_puladas"].dump(), R"([{"linha":2,"motivo":"valor zero"},{"linha":3,"motivo":"sem data"}])"
    );
    EXPECT_EQ(
        Scalar(
            "SELECT string_agg(concat_ws('|', idemp, iduser, tiplnc, status, idcnt = " + std::to_string(Banco) +
            ", idhistp, idplc_c, idplc_d, dtacd = CURRENT_DATE, dtalnc, vlr, histcmp, rat), ' / ' ORDER BY id) "
            "FROM financeiro.tb004"
        ),
        "1|1|D|F|t|3|40|41|t|2026-03-01|45.50|Tarifa pacote|N / 1|1|C|F|t|3|40|41|t|2026-03-05|300.00|Depósito|N"
    );

    r = Request(
        "conciliacao.importar", {{"codemp", 2}, {"idcnt", Irma}, {"transacoes", {Tr("filial", "2026-03-06", 7)}}}
    );
    EXPECT_ANSWER(r, "success", "1 lançamento(s) importado(s) com sucesso");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idemp, idhistp, idplc_c) FROM financeiro.tb004 WHERE histcmp = 'filial'"), "2"
    );

    r = Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", ordered_json::array()}});
    EXPECT_ANSWER(r, "success", "0 lançamento(s) importado(s) com sucesso");
    EXPECT_EQ(r["data"]["importados"], 0);
}

// A transaction the import cannot read whole (a date that is no date, a value of another type than its field's)
// refuses the file: nothing is imported, and the corrected file imports once.
TEST_F(TConciliacao, ARefusedTransactionRollsTheWholeImportBack) {
    ordered_json fitidNumerico = Tr("segunda", "2026-03-02", 20);
    fitidNumerico["fitid"] = 77;
    const struct {
        const char* Name;
        ordered_json Segunda;
        const char* Message;
    } casos[] = {
        {"a date that is no date", Tr("segunda", "2026-02-30", 20), "Data inválida em \"dtposted\""},
        {"a date sent as a number", Tr("segunda", 20260302, 20), "Data inválida em \"dtposted\""},
        {"an amount sent as text", Tr("segunda", "2026-03-02", "150.00"), "Valor inválido em \"trnamt\""},
        {"an amount with a decimal comma", Tr("segunda", "2026-03-02", "150,00"), "Valor inválido em \"trnamt\""},
        {"an amount that is no number", Tr("segunda", "2026-03-02", "NaN"), "Valor inválido em \"trnamt\""},
        {"a memo sent as a number",
         {{"dtposted", "2026-03-02"}, {"trnamt", 20}, {"memo", 5}},
         "Valor inválido em \"memo\""},
        {"a bank id sent as a number", fitidNumerico, "Valor inválido em \"fitid\""},
        {"a transaction that is no object", ordered_json("2026-03-02;20"), "Valor inválido em \"transacoes\""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json arquivo = {Tr("primeira", "2026-03-01", 10), c.Segunda};
        EXPECT_ANSWER(
            Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", arquivo}}),
            "error",
            std::string("Erro ao importar: ") + c.Message
        );
        EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
    }

    const ordered_json corrigido = {Tr("primeira", "2026-03-01", 10), Tr("segunda", "2026-02-28", 20)};
    EXPECT_ANSWER(
        Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", corrigido}}),
        "success",
        "2 lançamento(s) importado(s) com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT string_agg(histcmp, ',' ORDER BY id) FROM financeiro.tb004"), "primeira,segunda");
}

// The bank's id is filed whole up to 255 characters, however many bytes they take; a longer one refuses the file,
// naming the limit, and nothing is written.
TEST_F(TConciliacao, BankIdsAreFiledUpToTheirWidth) {
    const auto repetir = [](std::string_view parte, int vezes) {
        std::string texto;
        for (int k = 0; k < vezes; ++k) texto += parte;
        return texto;
    };
    std::string misturado;  // no run a compression would shorten
    for (int k = 0; misturado.size() < 9000; ++k) misturado += std::to_string(k * 7919 % 100003);
    misturado.resize(9000);
    const struct {
        const char* Name;
        std::string Fitid;
        bool Aceito;
    } casos[] = {
        {"255 letters", repetir("F", 255), true},
        {"255 three-byte characters", repetir("\u6771", 255), true},
        {"255 four-byte characters", repetir("\U0001F355", 255), true},
        {"256 letters", repetir("F", 256), false},
        {"256 three-byte characters", repetir("\u6771", 256), false},
        {"9000 mixed digits", misturado, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004");
        ordered_json longa = Tr("longa", "2026-03-02", 20);
        longa["fitid"] = c.Fitid;
        const ordered_json r = Request(
            "conciliacao.importar", {{"idcnt", Banco}, {"transacoes", {Tr("primeira", "2026-03-01", 10), longa}}}
        );
        if (c.Aceito) {
            EXPECT_ANSWER(r, "success", "2 lançamento(s) importado(s) com sucesso");
            EXPECT_EQ(Scalar("SELECT fitid FROM financeiro.tb004 WHERE histcmp = 'longa'"), c.Fitid);
        } else {
            EXPECT_ANSWER(r, "error", "Erro ao importar: Campo \"fitid\" excede o tamanho máximo de 255 caracteres");
            EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
        }
    }
}

TEST_F(TConciliacao, AnotherGroupsHistoryCannotBeNamed) {
    Sql("INSERT INTO contabilidade.histpad (cod, idemp, nome, idplc_c, idplc_d) VALUES (9, 3, 'Outra', 50, 51)");
    const ordered_json r = Request(
        "conciliacao.importar", {{"idcnt", Banco}, {"idhistp", 9}, {"transacoes", {Tr("x", "2026-03-01", 10)}}}
    );
    EXPECT_ANSWER(r, "error", "Erro ao importar: Histórico padrão não encontrado");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
}

TEST_F(TConciliacao, ReconcileMarksOnlyTheSessionCompanysUnreconciledRows) {
    const int aberta = Lancamento(Banco, "C", "A", 10);
    const int excluida = Lancamento(Banco, "D", "L", 20);
    const int conciliada = Lancamento(Banco, "C", "F", 30);
    const int irma = Lancamento(Irma, "C", "A", 40, "2026-03-10", 2);
    const int outra = Lancamento(Outra, "C", "A", 50, "2026-03-10", 3);
    const std::string ids = fmt::format("{}, {},{} ,{},{}", aberta, excluida, conciliada, irma, outra);
    ordered_json r = Request("conciliacao.conciliar", {{"ids", ids}});
    EXPECT_ANSWER(r, "success", "1 lançamento(s) conciliado(s)");
    EXPECT_EQ(r["data"]["afetados"], 1);
    EXPECT_EQ(Linha(aberta), "1|F|1|t");
    EXPECT_EQ(Linha(excluida), "1|L");  // a deleted row is not brought back as a reconciled one
    EXPECT_EQ(Linha(conciliada), "1|F");
    EXPECT_EQ(Linha(irma), "2|A");
    EXPECT_EQ(Linha(outra), "3|A");

    r = Request("conciliacao.conciliar", {{"ids", std::to_string(conciliada)}});
    EXPECT_ANSWER(r, "success", "0 lançamento(s) conciliado(s)");
    EXPECT_EQ(r["data"]["afetados"], 0);
}
// A statement imported twice, in sequence or at once, is stored once: known by the bank's fitid, or by date,
// amount, memo and rank where the bank sends none. The skipped ones are counted in the answer.
TEST_F(TConciliacao, AStatementImportedTwiceIsStoredOnce) {
    const std::string outra = SessionIn(1);
    ordered_json comFitid = {Tr("Depósito", "2026-03-05", 422.30), Tr("Tarifa", "2026-03-05", -2.5)};
    comFitid[0]["fitid"] = "A1";
    comFitid[1]["fitid"] = "A2";
    // Two equal fees of one day without an id are two transactions.
    const ordered_json semFitid = {
        Tr("Tarifa DOC", "2026-03-06", -3), Tr("Tarifa DOC", "2026-03-06", -3), Tr("PIX recebido", "2026-03-06", 50)};
    struct TCaso {
        const char* Name;
        const ordered_json* Arquivo;
        bool Juntas;
        std::string Saldo;
    };
    const TCaso casos[] = {
        {"with fitid, in sequence", &comFitid, false, "419.80|2"},
        {"with fitid, at once", &comFitid, true, "419.80|2"},
        {"without fitid, in sequence", &semFitid, false, "44.00|3"},
        {"without fitid, at once", &semFitid, true, "44.00|3"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004");
        const ordered_json data = {{"idcnt", Banco}, {"transacoes", *c.Arquivo}};
        std::vector<ordered_json> r(2);
        if (c.Juntas) {
            std::thread first([&] { r[0] = Request("conciliacao.importar", data); });
            std::thread second([&] { r[1] = Answer(outra, "conciliacao.importar", data); });
            first.join();
            second.join();
            std::sort(r.begin(), r.end(), [](const ordered_json& a, const ordered_json& b) {
                return a["data"].value("importados", 0) > b["data"].value("importados", 0);
            });
        } else {
            r[0] = Request("conciliacao.importar", data);
            r[1] = Request("conciliacao.importar", data);
        }
        const int n = static_cast<int>(c.Arquivo->size());
        EXPECT_ANSWER(r[0], "success", fmt::format("{} lançamento(s) importado(s) com sucesso", n));
        EXPECT_ANSWER(
            r[1],
            "success",
            fmt::format("0 lançamento(s) importado(s) com sucesso, {} já importado(s) antes e ignorado(s)", n)
        );
        EXPECT_EQ(r[1]["data"]["ignorados"], n);
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', sum(CASE tiplnc WHEN 'C' THEN vlr ELSE -vlr END), count(*)) "
                "FROM financeiro.tb004 WHERE idcnt = {}",
                Banco
            )),
            c.Saldo
        );
    }
}

// One transaction met again with other spellings of its values, or with and without the bank's id, is stored
// once: its key is made of the date as stored, the signed amount in cents and the memo, and a bank id agrees
// with the key of the row it names.
TEST_F(TConciliacao, OtherSpellingsOfOneTransactionAreStoredOnce) {
    const auto comFitid = [](ordered_json t, std::string_view fitid) {
        t["fitid"] = fitid;
        return t;
    };
    struct TCaso {
        const char* Name;
        ordered_json Primeiro, Segundo;
        int Linhas;  // rows the account holds after both imports
    };
    const ordered_json base = Tr("Depósito", "2026-03-05", 10);
    const TCaso casos[] = {
        {"date and midnight", base, Tr("Depósito", "2026-03-05 00:00:00", 10), 1},
        {"date and a time after a T", base, Tr("Depósito", "2026-03-05T10:15:00", 10), 1},
        {"date and a time with a zone", base, Tr("Depósito", "2026-03-05T23:59:59-03:00", 10), 1},
        {"blanks around the date", base, Tr("Depósito", " 2026-03-05 ", 10), 1},
        {"without the bank's id, then with it", base, comFitid(base, "B7"), 1},
        {"with the bank's id, then without it", comFitid(base, "B7"), base, 1},
        {"with the bank's id and a time, then without",
         comFitid(Tr("Depósito", "2026-03-05T08:00", 10), "B7"),
         base,
         1},
        {"another day", base, Tr("Depósito", "2026-03-06", 10), 2},
        {"another sign", base, Tr("Depósito", "2026-03-05", -10), 2},
        {"the memo with blanks around", base, Tr("  Depósito ", "2026-03-05", 10), 1},
        {"the memo with blanks inside", Tr("PIX  JOAO", "2026-03-05", 10), Tr("PIX JOAO", "2026-03-05", 10), 1},
        {"the memo in other case", Tr("PIX JOAO", "2026-03-05", 10), Tr("pix joao", "2026-03-05", 10), 1},
        // Exports write Unicode spaces: no-break, em, narrow no-break, ideographic, a tab.
        {"the memo with a no-break space", Tr("PIX JOAO", "2026-03-05", 10), Tr("PIX\u00a0JOAO", "2026-03-05", 10), 1},
        {"the memo with an em space", Tr("PIX JOAO", "2026-03-05", 10), Tr("PIX\u2003JOAO", "2026-03-05", 10), 1},
        {"the memo with other spaces",
         Tr("PIX JOAO", "2026-03-05", 10),
         Tr("\u3000PIX\u202f\u00a0\tJOAO\u205f", "2026-03-05", 10),
         1},
        // Invisible and equivalent spellings: a byte-order mark, zero-width spaces, a soft hyphen inside a word,
        // full-width letters, and one accent composed or not.
        {"the memo after a byte-order mark",
         Tr("PIX JOAO", "2026-03-05", 10),
         Tr("\ufeffPIX JOAO", "2026-03-05", 10),
         1},
        {"the memo with zero-width spaces",
         Tr("PIXJOAO", "2026-03-05", 10),
         Tr("PIX\u200bJOAO\u200b\u180e", "2026-03-05", 10),
         1},
        {"a word and the word split by a zero-width space",
         Tr("PIX JOAO", "2026-03-05", 10),
         Tr("PIX\u200bJOAO", "2026-03-05", 10),
         2},
        {"the memo with a soft hyphen", Tr("DEPOSITO", "2026-03-05", 10), Tr("DEPO\u00adSITO", "2026-03-05", 10), 1},
        {"the memo in full-width letters",
         Tr("PIX JOAO", "2026-03-05", 10),
         Tr("\uff30\uff29\uff38\u3000\uff2a\uff2f\uff21\uff2f", "2026-03-05", 10),
         1},
        {"the memo composed and decomposed",
         Tr("Pix Jo\u00e3o", "2026-03-05", 10),
         Tr("Pix Joa\u0303o", "2026-03-05", 10),
         1},
        {"the memo in other case, then with the bank's id",
         Tr("PIX JOAO", "2026-03-05", 10),
         comFitid(Tr("Pix Joao ", "2026-03-05", 10), "B7"),
         1},
        // Exports write a memo with its accents or without them.
        {"the memo with and without accents",
         Tr("TARIFA BANCÁRIA", "2026-03-05", -123.45),
         Tr("TARIFA BANCARIA", "2026-03-05", -123.45),
         1},
        {"the memo without and with decomposed accents",
         Tr("Deposito Joao", "2026-03-05", 10),
         Tr("depósito joão", "2026-03-05", 10),
         1},
        {"another memo", base, Tr("Depósito em dinheiro", "2026-03-05", 10), 2},
        {"two bank ids of equal values", comFitid(base, "B7"), comFitid(base, "B8"), 2},
        // The bank's id in invisible and equivalent spellings is one id; its case is kept (ids may tell case).
        {"the bank's id with a zero-width space", comFitid(base, "B7"), comFitid(base, "B7\u200b"), 1},
        {"the bank's id after a byte-order mark and a no-break space",
         comFitid(base, "B7"),
         comFitid(base, "\ufeff\u00a0B7"),
         1},
        {"the bank's id in full-width letters", comFitid(base, "B7"), comFitid(base, "\uff22\uff17"), 1},
        {"the bank's id with a soft hyphen, of another memo",
         comFitid(base, "AB12"),
         comFitid(Tr("Outro", "2026-03-05", 10), "AB\u00ad12"),
         1},
        {"the bank's id in other case", comFitid(base, "B7"), comFitid(base, "b7"), 2},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004");
        for (const ordered_json* t : {&c.Primeiro, &c.Segundo}) {
            const ordered_json r =
                Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", ordered_json::array({*t})}});
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        }
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) FROM financeiro.tb004 WHERE idcnt = {}", Banco)),
            std::to_string(c.Linhas)
        );
        if (c.Linhas == 1) {
            EXPECT_EQ(Scalar("SELECT CAST(dtalnc AS text) FROM financeiro.tb004"), "2026-03-05");
        }
    }
    // A file that holds, without ids, what was imported with them is stored once; equal ones keep their count.
    Sql("DELETE FROM financeiro.tb004");
    const ordered_json comIds = {comFitid(base, "B1"), comFitid(base, "B2")};
    const ordered_json semIds = {base, base, base};
    EXPECT_ANSWER(
        Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", comIds}}),
        "success",
        "2 lançamento(s) importado(s) com sucesso"
    );
    EXPECT_ANSWER(
        Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", semIds}}),
        "success",
        "1 lançamento(s) importado(s) com sucesso, 2 já importado(s) antes e ignorado(s)"
    );
}

// Code points drawn as nothing or as blank space: the statement import files the bank's id and the memo followed by one
// as the ones already imported; the portal's display name refuses one alone and drops, refuses or keeps it inside a
// name. A visible mark or sign keeps the value apart and stays in a name.
TEST_F(TConciliacao, InvisibleSpellingsAreOneValueOnEveryRoad) {
    struct TCaso {
        std::string_view Name, Ponto;
        bool Mesmo;                // the import files it as the plain value
        std::string_view Nome;     // "A", it, "B" as the display name is stored; empty: refused
        bool Sozinho;              // it alone is a display name
        std::string_view Dentro;   // "A", it, "B" as the keys hold it
        std::string_view Antes{};  // what the value first imported ends with (it, composed)
        std::optional<bool> MemoMesmo{};  // the memo followed by it is the plain memo, when not as Mesmo says
    };
    const TCaso casos[] = {
        {"variation selector 16", "\ufe0f", true, "AB", false, "AB"},
        {"variation selector 1", "\ufe00", true, "AB", false, "AB"},
        {"variation selector 17", "\U000e0100", true, "AB", false, "AB"},
        {"tag space", "\U000e0020", true, "", false, "AB"},
        {"language tag", "\U000e0001", true, "", false, "AB"},
        {"Hangul filler", "\u3164", true, "", false, "AB"},
        {"Hangul choseong filler", "\u115f", true, "", false, "AB"},
        {"Hangul jungseong filler", "\u1160", true, "", false, "AB"},
        {"half-width Hangul filler", "\uffa0", true, "", false, "AB"},
        {"braille blank", "\u2800", true, "A\u2800B", false, "A B"},
        {"Mongolian free variation selector 1", "\u180b", true, "", false, "AB"},
        {"Mongolian free variation selector 4", "\u180f", true, "", false, "AB"},
        {"Khmer inherent vowel", "\u17b4", true, "", false, "AB"},
        {"combining grapheme joiner", "\u034f", true, "", false, "AB"},
        {"soft hyphen", "\u00ad", true, "", false, "AB"},
        {"shorthand format control", "\U0001bca0", true, "", false, "AB"},
        {"musical begin beam", "\U0001d173", true, "", false, "AB"},
        {"zero-width joiner", "\u200d", true, "", false, "AB"},
        {"right-to-left override", "\u202e", true, "", false, "AB"},
        {"left-to-right isolate", "\u2066", true, "", false, "AB"},
        {"invisible operator slot", "\u2065", true, "", false, "AB"},
        {"reserved specials", "\ufff0", true, "", false, "AB"},
        {"interlinear annotation anchor", "\ufff9", true, "", false, "AB"},
        {"no-break space", "\u00a0", true, "A\u00a0B", false, "A B"},
        {"ideographic space", "\u3000", true, "A\u3000B", false, "A B"},
        {"zero-width space", "\u200b", true, "", false, "AB"},
        {"byte-order mark", "\ufeff", true, "", false, "AB"},
        {"word joiner", "\u2060", true, "", false, "AB"},
        {"Mongolian vowel separator", "\u180e", true, "", false, "AB"},
        {"combining acute accent", "\u0301", false, "A\u0301B", false, "\u00c1B", {}, true},
        {"Arabic number sign", "\u0600", false, "A\u0600B", true, "A\u0600B"},
        {"grapheme joiner before an accent", "E\u034f\u0301", true, "", false, "A\u00c9B", "\u00c9"},
        {"zero-width joiner before an accent", "E\u200d\u0301", true, "", false, "A\u00c9B", "\u00c9"},
        {"soft hyphen before a cedilla", "c\u00ad\u0327", true, "", false, "A\u00e7B", "\u00e7"},
    };
    // The fold of the base schema and the one the import puts in place are one text.
    const std::string dobra =
        "SELECT regexp_replace(prosrc, '\\s+', ' ', 'g') FROM pg_proc WHERE proname = 'texto_extrato'";
    const std::string doEsquema = Scalar(dobra);
    const auto importar = [&](std::string_view memo, std::string_view fitid) {
        ordered_json t = Tr(memo, "2026-05-20", 88);
        if (!fitid.empty()) t["fitid"] = fitid;
        return Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", ordered_json::array({t})}});
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string ponto(c.Ponto);
        const std::string antes(c.Antes);
        for (const auto& [memo, fitid] :
             {std::pair<std::string, std::string>{"BOLETO X", "ABC123"}, {"PIX JOAO", ""}}) {
            const bool mesmo = fitid.empty() && c.MemoMesmo ? *c.MemoMesmo : c.Mesmo;
            const std::string outra = mesmo ? "0 lançamento(s) importado(s) com sucesso, 1 já importado(s) antes e "
                                              "ignorado(s)"
                                            : "1 lançamento(s) importado(s) com sucesso";
            Sql("DELETE FROM financeiro.tb004");
            EXPECT_ANSWER(
                importar(fitid.empty() ? memo + antes : memo, fitid.empty() ? fitid : fitid + antes),
                "success",
                "1 lançamento(s) importado(s) com sucesso"
            );
            EXPECT_ANSWER(
                importar(fitid.empty() ? memo + ponto : memo, fitid.empty() ? fitid : fitid + ponto), "success", outra
            );
        }
        // Inside a bank id, one drawn as nothing leaves the id whole.
        if (c.Dentro == "AB") {
            Sql("DELETE FROM financeiro.tb004");
            EXPECT_ANSWER(importar("BOLETO X", "ABC123"), "success", "1 lançamento(s) importado(s) com sucesso");
            EXPECT_ANSWER(
                importar("BOLETO X", "ABC" + ponto + "123"),
                "success",
                "0 lançamento(s) importado(s) com sucesso, 1 já importado(s) antes e ignorado(s)"
            );
        }
    }
    EXPECT_EQ(Scalar(dobra), doEsquema);
    // Folding a folded text changes nothing, so the keys re-filed at a start are re-filed once. Inside a word a
    // blank splits it and a code point drawn as nothing leaves it whole.
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Scalar(fmt::format("SELECT financeiro.texto_extrato('A{}B')", c.Ponto)), std::string(c.Dentro));
        const std::string texto =
            "PIX " + std::string(c.Ponto) + " J" + std::string(c.Ponto) + "OAO" + std::string(c.Ponto);
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT financeiro.texto_extrato(financeiro.texto_extrato(t)) = financeiro.texto_extrato(t) "
                "AND financeiro.memo_extrato(financeiro.memo_extrato(t)) = financeiro.memo_extrato(t) "
                "FROM (SELECT '{}' AS t) v",
                texto
            )),
            "t"
        );
    }

    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the portal's settings need the right
    const auto salvar = [&](const std::string& nome) {
        return Request("portal.configuracao_salvar", {{"slug", "alfa"}, {"nome_exibicao", nome}});
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string ponto(c.Ponto);
        EXPECT_ANSWER(salvar("Antes"), "success", "Configuração do VexaPortal salva");
        const ordered_json dentro = salvar("A" + ponto + "B");
        EXPECT_EQ(dentro.value("status", ""), c.Nome.empty() ? "error" : "success") << dentro.dump();
        EXPECT_EQ(
            Scalar("SELECT nome_exibicao FROM integracao.portal_config"), c.Nome.empty() ? "Antes" : std::string(c.Nome)
        );
        const ordered_json so = salvar(ponto);
        EXPECT_EQ(so.value("status", ""), c.Sozinho ? "success" : "error") << so.dump();
    }
}

// Rows filed before the memo rule changed (a byte-order mark or full-width letters kept in the key) are filed again
// under the rule at the first import on the database: the same transaction sent again is known. A key filed when a
// zero-width space was made a space is filed again from the memo as imported, when that memo gave it; one whose memo
// does not (another text, none) keeps its words.
TEST_F(TConciliacao, KeysFiledUnderAnEarlierMemoRuleAreFiledAgain) {
    Sql(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr, chave_extrato, histcmp) VALUES "
        "(1, 'C', 'F', {0}, '2026-03-05', 10, '2026-03-05|1000|\ufeffpix joao#1', NULL), "
        "(1, 'C', 'F', {0}, '2026-03-05', 10, '2026-03-05|1000|\uff50\uff49\uff58 joao#1', NULL), "
        "(1, 'C', 'F', {0}, '2026-03-05', 10, '2026-03-05|1000|pix\u3164joao\ufe0f#1', NULL), "
        "(1, 'C', 'F', {0}, '2026-03-06', 10, '2026-03-06|1000|pix joao#1', 'PIX\u200bJOAO'), "
        "(1, 'C', 'F', {0}, '2026-03-06', 10, '2026-03-06|1000|pix joao#2', 'Pix Joao'), "
        "(1, 'C', 'F', {0}, '2026-03-06', 10, '2026-03-06|1000|pix joao#3', 'Outro'), "
        "(1, 'C', 'F', {0}, '2026-03-07', 10, '2026-03-07|1000|pix joao#1', 'PIX\ufeffJOAO'), "
        "(1, 'C', 'F', {0}, '2026-03-08', 10, '2026-03-08|1000|pix joao#1', 'PIX\u3164JOAO'), "
        "(1, 'C', 'F', {0}, '2026-03-09', 10, '2026-03-09|1000|tarifa bancária#1', 'TARIFA BANCÁRIA')",
        Banco
    ));
    EXPECT_ANSWER(
        Request(
            "conciliacao.importar",
            {{"idcnt", Banco},
             {"transacoes",
              {Tr("PIX JOAO", "2026-03-05", 10),
               Tr("PIX\u200bJOAO", "2026-03-06", 10),
               Tr("PIX\u2060JOAO", "2026-03-07", 10),
               Tr("PIX\uffa0JOAO", "2026-03-08", 10),
               Tr("TARIFA BANCARIA", "2026-03-09", 10)}}}
        ),
        "success",
        "0 lançamento(s) importado(s) com sucesso, 5 já importado(s) antes e ignorado(s)"
    );
    EXPECT_EQ(
        Scalar("SELECT string_agg(chave_extrato, ',' ORDER BY id) FROM financeiro.tb004"),
        "2026-03-05|1000|pix joao#1,2026-03-05|1000|pix joao#2,2026-03-05|1000|pixjoao#1,"
        "2026-03-06|1000|pixjoao#1,2026-03-06|1000|pix joao#1,2026-03-06|1000|pix joao#2,2026-03-07|1000|pixjoao#1,"
        "2026-03-08|1000|pixjoao#1,2026-03-09|1000|tarifa bancaria#1"
    );
}

// Bank ids stored as sent before (a zero-width space, full-width letters) take the key's form at the first import
// on the database, so the same transaction sent again with the plain id is known; one that would meet a plain id
// of its account stays as it was.
TEST_F(TConciliacao, BankIdsStoredAsSentAreFiledAgain) {
    Sql(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr, fitid) VALUES "
        "(1, 'C', 'F', {0}, '2026-03-06', 5, 'A9\u200b'), (1, 'C', 'F', {0}, '2026-03-06', 6, '\uff21\uff18'), "
        "(1, 'C', 'F', {0}, '2026-03-06', 7, 'A7'), (1, 'C', 'F', {0}, '2026-03-06', 8, 'A7\u200b'), "
        "(1, 'C', 'F', {0}, '2026-03-06', 9, 'A6\U000e0020\ufe0f'), (1, 'C', 'F', {0}, '2026-03-06', 4, 'A7\u2800')",
        Banco
    ));
    const ordered_json transacoes = ordered_json::array(
        {{{"dtposted", "2026-03-06"}, {"trnamt", 5}, {"memo", "x"}, {"fitid", "A9"}},
         {{"dtposted", "2026-03-06"}, {"trnamt", 6}, {"memo", "y"}, {"fitid", "A8"}},
         {{"dtposted", "2026-03-06"}, {"trnamt", 7}, {"memo", "z"}, {"fitid", "A7"}},
         {{"dtposted", "2026-03-06"}, {"trnamt", 9}, {"memo", "w"}, {"fitid", "A6"}}}
    );
    EXPECT_ANSWER(
        Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", transacoes}}),
        "success",
        "0 lançamento(s) importado(s) com sucesso, 4 já importado(s) antes e ignorado(s)"
    );
    EXPECT_EQ(
        Scalar("SELECT string_agg(fitid, ',' ORDER BY id) FROM financeiro.tb004"), "A9,A8,A7,A7\u200b,A6,A7\u2800"
    );
}

// The comparison files the rows by key: thousands of transactions pair as the first fitting row would.
TEST_F(TConciliacao, ALargeComparisonPairsEveryTransaction) {
    Sql(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr) SELECT 1, 'C', 'A', {}, "
        "DATE '2026-03-01' + (g % 28), g FROM generate_series(1, 999) g",
        Banco
    ));
    ordered_json transacoes = ordered_json::array();
    for (int g = 1000; g >= 1; --g)
        transacoes.push_back(Tr("t", fmt::format("2026-03-{:02}", 1 + g % 28), static_cast<double>(g)));
    const ordered_json r = Request("conciliacao.comparar", {{"idcnt", Banco}, {"transacoes", transacoes}});
    EXPECT_ANSWER(r, "success", "Comparação: 999 matches, 1 só no banco, 0 só no sistema");
    EXPECT_EQ(r["data"]["somente_banco"][0]["trnamt"], 1000.0);
}
}  // namespace

namespace {
// Importing and reconciling write the account's ledger: they need the ledger's permission (FIN_EXTRATO / salvar,
// given by its own row, by the finance module's row, or by an administrator's login); without it nothing is written.
// Comparing writes nothing and needs none.
TEST_F(TConciliacao, ImportAndReconcileNeedTheLedgersPermission) {
    const int aberta = Lancamento(Banco, "C", "A", 10);
    const struct {
        std::string_view Name, Funcao, Login;  // Funcao: the user's permission rows
        bool MdFinanceiro, Permitido;
    } casos[] = {
        {"no permission", "", "teste", false, false},
        {"the finance module merely enabled", "", "teste", true, false},
        {"the ledger's consultation only", "('FIN_EXTRATO', 1, FALSE, TRUE)", "teste", true, false},
        {"another finance module's right", "('FIN_PAGAR', 1, TRUE, TRUE)", "teste", true, false},
        {"the finance module's right", "('financeiro', 1, TRUE, TRUE)", "teste", false, true},
        {"the ledger's right", "('FIN_EXTRATO', 1, TRUE, TRUE)", "teste", false, true},
        {"an administrator's login", "", "admin", false, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM usuario.funcao");
        Sql("UPDATE financeiro.tb004 SET status = 'A' WHERE id = " + std::to_string(aberta));
        Sql("DELETE FROM financeiro.tb004 WHERE id <> " + std::to_string(aberta));
        if (!c.Funcao.empty())
            Sql(fmt::format("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar, consulta) VALUES {}", c.Funcao)
            );
        Sql(fmt::format(
            "UPDATE usuario.\"user\" SET login = '{}', md_financeiro = {} WHERE cod = 1", c.Login, c.MdFinanceiro
        ));
        const ordered_json importado =
            Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", {Tr("tarifa", "2026-03-10", -2)}}});
        const ordered_json conciliado = Request("conciliacao.conciliar", {{"ids", std::to_string(aberta)}});
        if (c.Permitido) {
            EXPECT_ANSWER(importado, "success", "1 lançamento(s) importado(s) com sucesso");
            EXPECT_ANSWER(conciliado, "success", "1 lançamento(s) conciliado(s)");
        } else {
            EXPECT_ANSWER(importado, "error", "Erro ao importar: Sem permissão: FIN_EXTRATO / salvar");
            EXPECT_ANSWER(conciliado, "error", "Erro ao conciliar: Sem permissão: FIN_EXTRATO / salvar");
        }
        EXPECT_EQ(
            Scalar("SELECT concat_ws('|', count(*), min(status)) FROM financeiro.tb004"), c.Permitido ? "2|F" : "1|A"
        );
        EXPECT_ANSWER(
            Request("conciliacao.comparar", {{"idcnt", Banco}, {"transacoes", {Tr("x", "2026-03-10", 10)}}}),
            "success",
            c.Permitido ? "Comparação: 1 matches, 0 só no banco, 1 só no sistema"
                        : "Comparação: 1 matches, 0 só no banco, 0 só no sistema"
        );
    }
}

// The transactions of one file are filed in its order, each seeing what the ones before it filed: an id met twice is
// one transaction, a transaction met first without its id and then with it learns the id, equal values with other
// ids are other transactions.
TEST_F(TConciliacao, TransactionsOfOneFileSeeTheOnesBeforeThem) {
    const auto t = [](std::string_view fitid, double valor = 10) {
        ordered_json tr = Tr("PIX JOAO", "2026-03-05", valor);
        if (!fitid.empty()) tr["fitid"] = fitid;
        return tr;
    };
    const struct {
        std::string_view Name;
        ordered_json Arquivo;
        int Importados, Ignorados;
        std::string_view Linhas;  // the account's rows: key and bank id, in order
    } casos[] = {
        {"one id twice", {t("A1"), t("A1")}, 1, 1, "2026-03-05|1000|pix joao#1:A1"},
        {"without the id, then with it", {t(""), t("A1")}, 1, 1, "2026-03-05|1000|pix joao#1:A1"},
        {"with the id, then without it", {t("A1"), t("")}, 1, 1, "2026-03-05|1000|pix joao#1:A1"},
        {"two ids of equal values",
         {t("A1"), t("A2")},
         2,
         0,
         "2026-03-05|1000|pix joao#1:A1,2026-03-05|1000|pix joao#2:A2"},
        {"two without ids, then one id",
         {t(""), t(""), t("A1")},
         2,
         1,
         "2026-03-05|1000|pix joao#1:A1,2026-03-05|1000|pix joao#2:"},
        {"an id, two without, another id",
         {t("A1"), t(""), t(""), t("A2")},
         2,
         2,
         "2026-03-05|1000|pix joao#1:A1,2026-03-05|1000|pix joao#2:A2"},
        {"other values keep their own ranks",
         {t("A1"), t("", 11), t("A2", 11)},
         2,
         1,
         "2026-03-05|1000|pix joao#1:A1,2026-03-05|1100|pix joao#1:A2"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004");
        const ordered_json r = Request("conciliacao.importar", {{"idcnt", Banco}, {"transacoes", c.Arquivo}});
        EXPECT_EQ(r["data"].value("importados", -1), c.Importados) << r.dump();
        EXPECT_EQ(r["data"].value("ignorados", -1), c.Ignorados) << r.dump();
        EXPECT_EQ(
            Scalar("SELECT string_agg(chave_extrato || ':' || COALESCE(fitid, ''), ',' ORDER BY chave_extrato) "
                   "FROM financeiro.tb004"),
            c.Linhas
        );
    }
}

// A statement of the most transactions a file may hold, on an account that already holds rows of equal values with
// other bank ids (their ranks are looked past) and rows filed without ids (they learn theirs): every transaction is
// filed once, and the same file again is skipped whole, whatever the account holds.
TEST_F(TConciliacao, AStatementOfTheMostTransactionsImportsOnceOnAGrownAccount) {
    constexpr int kLinhas = 1000;  // the most a statement may hold
    // 250 values each held under ranks 1-3 with other ids (value 1 under ranks 1-40), and 50 values filed without
    // an id that the file now sends with one.
    Sql(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr, histcmp, fitid, chave_extrato) "
        "SELECT 1, 'C', 'F', {0}, DATE '2026-03-05', g + 1, 'm', 'X' || g || '-' || r, "
        "       '2026-03-05|' || (g + 1) * 100 || '|m#' || r "
        "  FROM generate_series(0, 499, 2) g, generate_series(1, 3) r "
        "UNION ALL SELECT 1, 'C', 'F', {0}, DATE '2026-03-05', 1, 'm', 'Y' || r, '2026-03-05|100|m#' || r "
        "  FROM generate_series(4, 40) r "
        "UNION ALL SELECT 1, 'C', 'F', {0}, DATE '2026-03-05', g + 1, 'm', NULL, '2026-03-05|' || (g + 1) * 100 || "
        "'|m#1' "
        "  FROM generate_series(500, 549) g",
        Banco
    ));
    const std::string antes = Scalar("SELECT count(*) FROM financeiro.tb004");
    ordered_json transacoes = ordered_json::array();
    for (int g = 0; g < kLinhas; ++g) {
        ordered_json tr = Tr("m", "2026-03-05", g + 1);
        if (g % 2 == 0 || (g >= 500 && g < 550)) tr["fitid"] = fmt::format("F{}", g);
        transacoes.push_back(std::move(tr));
    }
    const ordered_json data = {{"idcnt", Banco}, {"transacoes", transacoes}};
    // 50 rows filed without ids learn theirs; the others are new.
    EXPECT_ANSWER(
        Request("conciliacao.importar", data),
        "success",
        fmt::format("{} lançamento(s) importado(s) com sucesso, 50 já importado(s) antes e ignorado(s)", kLinhas - 50)
    );
    EXPECT_ANSWER(
        Request("conciliacao.importar", data),
        "success",
        fmt::format("0 lançamento(s) importado(s) com sucesso, {} já importado(s) antes e ignorado(s)", kLinhas)
    );
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), count(*) FILTER (WHERE fitid LIKE 'F%'), "
               "max(chave_extrato) FILTER (WHERE fitid = 'F0'), "
               "max(chave_extrato) FILTER (WHERE fitid = 'F500')) FROM financeiro.tb004"),
        fmt::format("{}|{}|2026-03-05|100|m#41|2026-03-05|50100|m#1", std::stoi(antes) + kLinhas - 50, 525)
    );
}
}  // namespace
