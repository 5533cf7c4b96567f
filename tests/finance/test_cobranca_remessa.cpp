/*
 * Drives the cobranca remittance actions through Request and checks both the answer and the rows
 * left in PostgreSQL. A batch is made from a list of boleto ids, handed out, confirmed with its
 * file and marked as sent, so its status goes from EM_PREPARACAO to AGUARDANDO_GERACAO, GERADA and
 * ENVIADA, or to ERRO when the file is reported failed. The fixture gives company 1 an account
 * whose counter stands at 7: a first batch takes number 8, and a counter still at 7 shows that a
 * refused creation used up nothing. Tests bring a batch to a state either by those actions or by
 * writing its rows directly, which also allows states the actions would refuse.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/uAnswerBounds.hpp"
#include "core/uplatform.hpp"
#include "finance/CobrancaDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Remittance batches of company 1's collection account; boletos of every state put in by the test.
class TRemessaTest : public TCobrancaDb {
protected:
    void SetUp() override {
        // The base fixture is set up first because ContaBoleto already writes to the database.
        TCobrancaDb::SetUp();
        // Starting at 7 rather than 0 makes the numbers telling: 8 can only be this counter's next
        // one. The layout '400' is read back from the batch itself in the inclusion test.
        ContaId = ContaBoleto(1, "ultnumremessa = 7, coblayoutremss = '400'");
    }
    // Columns of one batch joined by "|".
    std::string Lote(int64_t id, const std::string& columns) {
        // concat_ws leaves out a NULL column together with its bar but keeps an empty string, so
        // NULL, 'a' gives "a" while '', 'a' gives "|a". Ask for "col IS NULL" where the difference
        // matters; booleans come back as t or f.
        return Scalar(
            "SELECT concat_ws('|', " + columns + ") FROM financeiro.cobranca_remessa WHERE id = " + std::to_string(id)
        );
    }
    // Makes a batch by the real action, so it takes the account's next number and passes the
    // creation checks. A conta of 0 stands for the fixture's account.
    int64_t Criar(const std::string& ids, int conta = 0) {
        const ordered_json r = Request("cobranca.criarremessa", {{"idconta", conta ? conta : ContaId}, {"ids", ids}});
        EXPECT_ANSWER(r, "success", "Lote de remessa criado");
        return r["data"].value("id", int64_t{0});
    }
    // Reads the last number given out, not the next one, as text and afresh from the table at each
    // call.
    std::string Contador() {
        return Scalar(fmt::format("SELECT ultnumremessa FROM financeiro.tb002 WHERE id = {}", ContaId));
    }
    // A batch straight into the table, in a state, with one item; its id.
    int64_t LoteEm(std::string_view status, int numero) {
        // The boleto is GERADA, in the fixture's account and with an open title, so the checks
        // made at later steps find nothing wrong with it unless a test changes it.
        const int64_t boleto = Boleto(Titulo(), ContaId, "GERADA");
        // Written past criarremessa, so the account's counter does not move. The caller picks
        // numero and must not repeat one within the account, since a unique key covers it. The
        // quantity of 1 agrees with the single item added below.
        const std::string id = Scalar(fmt::format(
            "INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, status, quantidade, valor_total) "
            "VALUES (1, {}, {}, '{}', 1, 1000) RETURNING id",
            ContaId,
            numero,
            status
        ));
        Sql(fmt::format(
            "INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca) VALUES ({}, {})", id, boleto
        ));
        return std::stoll(id);
    }

    // Filled in by SetUp for each test. Zero is not a usable account here, which is why Criar can
    // take it to mean "not given".
    int ContaId = 0;
};

TEST_F(TRemessaTest, IdListIsCheckedBeforeAnythingIsWritten) {
    // Three kinds of refusal: a missing field, where a JSON number in ids counts as no list at
    // all; a malformed list; and an account out of the company's reach. Blanks around an id are
    // accepted elsewhere, so in "1, 2 ," it is the trailing comma that fails. The twenty nines
    // exceed the 64-bit maximum of 9223372036854775807 and are refused as malformed instead of
    // wrapping round to some other id.
    const TFinCase casos[] = {
        {"no account",
         "cobranca.criarremessa",
         {{"ids", "1"}},
         "error",
         "Erro ao criar remessa: Conta e cobranças são obrigatórias"},
        {"blank list",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "   "}},
         "error",
         "Erro ao criar remessa: Conta e cobranças são obrigatórias"},
        {"list as a number",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", 5}},
         "error",
         "Erro ao criar remessa: Conta e cobranças são obrigatórias"},
        {"semicolon",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "1;2"}},
         "error",
         "Erro ao criar remessa: Lista de cobranças inválida"},
        {"minus sign",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "-1"}},
         "error",
         "Erro ao criar remessa: Lista de cobranças inválida"},
        {"empty element",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "1,,2"}},
         "error",
         "Erro ao criar remessa: Lista de cobranças inválida"},
        {"trailing comma",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "1, 2 ,"}},
         "error",
         "Erro ao criar remessa: Lista de cobranças inválida"},
        {"number beyond 64 bits",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "99999999999999999999"}},
         "error",
         "Erro ao criar remessa: Lista de cobranças inválida"},
        {"another group's account",
         "cobranca.criarremessa",
         {{"idconta", ContaBoleto(3)}, {"ids", "1"}},
         "error",
         "Erro ao criar remessa: Conta financeira não encontrada"},
    };
    ExpectCases(casos);
    // Checked once after all the cases: a row or a number left behind by any one of them would
    // show here.
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "0");
    EXPECT_EQ(Contador(), "7");
}

TEST_F(TRemessaTest, OnlyGeneratedAndRegisteredBoletosOfTheAccountAreIncluded) {
    // Two boletos that qualify, then four that each fail for one reason: draft, cancelled, another
    // account, another company.
    const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
    const int64_t registrada = Boleto(Titulo(), ContaId, "REGISTRADA");
    // The other boleto keeps the default value of 1000, so a total of 1250.50 can only be the sum
    // of these two.
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET valor = 250.50 WHERE id = {}", registrada));
    const int64_t rascunho = Boleto(Titulo(), ContaId, "RASCUNHO");
    const int64_t cancelada = Boleto(Titulo(), ContaId, "CANCELADA");
    const int64_t outraConta = Boleto(Titulo(), ContaBoleto(), "GERADA");
    const int64_t outraEmpresa = Boleto(Titulo("C", "A", 3), ContaBoleto(3), "GERADA", 3);
    // Taken before the batch is made and compared at the end, since putting a boleto in a batch
    // must not change the boleto's own status.
    const std::string estados = Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM financeiro.cobranca_bancaria");

    // Eight entries with uneven blanks, one boleto named twice and one unknown id. Only two
    // boletos come through: entries that do not qualify are dropped without an error as long as
    // something is left to send.
    const int64_t id = Criar(fmt::format(
        " {} , {},{} ,{}, {}, {} , {}, 99999 ",
        gerada,
        registrada,
        gerada,
        rascunho,
        cancelada,
        outraConta,
        outraEmpresa
    ));
    // The number is 7 + 1 = 8 and the layout comes from the account. The boleto named twice counts
    // once, both in the quantity of 2 and in the total.
    EXPECT_EQ(
        Lote(id, "idemp, idconta, numero, layout_cnab, status, quantidade, valor_total"),
        fmt::format("1|{}|8|400|EM_PREPARACAO|2|1250.50", ContaId)
    );
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(idcobranca || ':' || status, ',' ORDER BY idcobranca) FROM "
            "financeiro.cobranca_remessa_item WHERE idremessa = {}",
            id
        )),
        fmt::format("{}:INCLUIDA,{}:INCLUIDA", gerada, registrada)
    );

    // A boleto already in a batch goes into no other: the batch naming it is refused and the number given back.
    EXPECT_ANSWER(
        Request("cobranca.criarremessa", {{"idconta", ContaId}, {"ids", fmt::format("{},{}", rascunho, gerada)}}),
        "error",
        fmt::format(
            "Erro ao criar remessa: Cobrança {} já está na remessa 8 (em_preparacao): vai ao banco por ela", gerada
        )
    );
    // The refused list also named a draft, which alone would only be dropped. A boleto held by
    // another batch refuses the whole request instead, so the caller learns of it.
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "1");
    // Still the first batch's number; an increment kept from the refused request would show 9.
    EXPECT_EQ(Contador(), "8");
    // No boleto changed state and the fiscal service heard nothing.
    EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM financeiro.cobranca_bancaria"), estados);
    EXPECT_TRUE(Fake.Requests().empty());
}

TEST_F(TRemessaTest, ConcurrentCreationsTakeDistinctConsecutiveNumbers) {
    // Each thread names a boleto of its own, so the account's counter is what they compete for.
    constexpr int kThreads = 6;
    std::vector<int64_t> boletos;
    for (int t = 0; t < kThreads; ++t) boletos.push_back(Boleto(Titulo(), ContaId, "GERADA"));
    // Sized before the threads start: each one writes only its own slot and the vector never
    // grows, so no lock is needed.
    std::vector<std::string> status(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A missing status reads as an empty string and is then counted as a failure, not
            // thrown inside the thread, where an exception would end the whole process.
            status[t] = Request(
                            "cobranca.criarremessa", {{"idconta", ContaId}, {"ids", std::to_string(boletos[t])}}
            ).value("status", "");
        });
    // The joins must come before the slots are read; until then a thread may still be writing.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(status.begin(), status.end(), "success"), kThreads);
    // Six batches, six distinct numbers, lowest 8 and highest 13 (7 + 6): distinct values filling
    // the whole range leave neither a gap nor a repeat. The quantities add up to 6, one boleto in
    // each batch.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), count(DISTINCT numero), min(numero), max(numero), sum(quantidade)) "
               "FROM financeiro.cobranca_remessa"),
        "6|6|8|13|6"
    );
    EXPECT_EQ(Contador(), "13");
}

// Batches made at once naming one boleto: one holds it, the others are refused and give their numbers back.
TEST_F(TRemessaTest, ConcurrentCreationsNamingOneBoletoMakeOneBatch) {
    // The single boleto is what the threads fight over here; on its own, any one of these requests
    // would succeed.
    const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
    constexpr int kThreads = 6;
    std::vector<std::string> status(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            status[t] = Request(
                            "cobranca.criarremessa", {{"idconta", ContaId}, {"ids", std::to_string(gerada)}}
            ).value("status", "");
        });
    for (std::thread& t : threads) t.join();
    // Which thread wins is not fixed, so only the number of successes is checked, not its
    // position.
    EXPECT_EQ(std::count(status.begin(), status.end(), "success"), 1);
    // The surviving batch has number 8 whatever order the threads ran in, because a refused
    // attempt's increment is undone and the next attempt starts again from 7.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), min(numero), sum(quantidade)) FROM financeiro.cobranca_remessa"),
        "1|8|1"
    );
    EXPECT_EQ(Contador(), "8");
}

// A list naming no boleto of the company (unknown ids, another company's boletos) creates no batch and keeps the
// account's counter: before, an empty batch was answered as created and took the next remittance number.
TEST_F(TRemessaTest, AListOfNoBoletoOfTheCompanyCreatesNoBatch) {
    // A real boleto in good state, in company 3: the id exists, and only the company keeps it out.
    const int64_t outraEmpresa = Boleto(Titulo("C", "A", 3), ContaBoleto(3), "GERADA", 3);
    std::string mil;
    // The ids begin just above the newest boleto, so none of the thousand exists. The first goes
    // in without a comma, as an empty element would be refused as a malformed list instead.
    for (int i = 1; i <= 1000; ++i) mil += (i > 1 ? "," : "") + std::to_string(outraEmpresa + i);
    // The same text for unknown ids and for another company's boleto, so the answer does not
    // reveal that such an id exists elsewhere.
    const std::string refusal = "Erro ao criar remessa: Nenhuma cobrança da empresa na lista";
    // 1099511627776 is 2 to the 40th: too wide for a 32-bit id but well inside 64 bits. It passes
    // the check of the list's form and must end as an unknown id, not as a conversion error.
    const TFinCase casos[] = {
        {"unknown id", "cobranca.criarremessa", {{"idconta", ContaId}, {"ids", "999999"}}, "error", refusal},
        {"id beyond 32 bits",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", "1099511627776"}},
         "error",
         refusal},
        {"another company's boleto",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", std::to_string(outraEmpresa)}},
         "error",
         refusal},
        {"a thousand unknown ids", "cobranca.criarremessa", {{"idconta", ContaId}, {"ids", mil}}, "error", refusal},
    };
    ExpectCases(casos);
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa_item"), "0");
    // No number was used up, so the next batch made would still be number 8.
    EXPECT_EQ(Contador(), "7");
}

// A list of the company's boletos none of which can go in the account's batch makes no batch: before, an empty
// batch was answered as created and used up the number.
TEST_F(TRemessaTest, ABatchThatWouldHoldNothingIsRefusedAndKeepsTheNumber) {
    // Right account and right status: only the settled title can cause this refusal. The update
    // reaches the title through the boleto's idtitulo.
    const int64_t quitada = Boleto(Titulo(), ContaId, "GERADA");
    Sql(fmt::format(
        "UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 "
        "WHERE id = (SELECT idtitulo FROM financeiro.cobranca_bancaria WHERE id = {})",
        quitada
    ));
    const int64_t emCurso = Boleto(Titulo(), ContaId, "GERADA");
    Request("cobranca.registrar", {{"id", 999999}});  // the guard adds the mark's columns on first use
    // The mark is set to the present moment because its age counts: in the hand-out test below,
    // one that is an hour old no longer holds the boleto back.
    Sql(fmt::format("UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP WHERE id = {}", emCurso)
    );
    // Unlike the refusal for a list naming nothing of the company, these ids are the company's own
    // but do not qualify, and the message says so.
    const std::string refusal = "Erro ao criar remessa: Nenhuma cobrança gerada ou registrada desta conta na lista";
    // The boletos named inside the cases are created while this table is being built, so they are
    // all in place before the first request goes out.
    const TFinCase casos[] = {
        {"drafts",
         "cobranca.criarremessa",
         {{"idconta", ContaId},
          {"ids", fmt::format("{},{}", Boleto(Titulo(), ContaId, "RASCUNHO"), Boleto(Titulo(), ContaId, "REJEITADA"))}},
         "error",
         refusal},
        {"cancelled and paid",
         "cobranca.criarremessa",
         {{"idconta", ContaId},
          {"ids", fmt::format("{},{}", Boleto(Titulo(), ContaId, "CANCELADA"), Boleto(Titulo(), ContaId, "PAGA"))}},
         "error",
         refusal},
        {"a boleto of another account",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", std::to_string(Boleto(Titulo(), ContaBoleto(), "GERADA"))}},
         "error",
         refusal},
        {"its title settled",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", std::to_string(quitada)}},
         "error",
         refusal},
        {"out at the bank",
         "cobranca.criarremessa",
         {{"idconta", ContaId}, {"ids", std::to_string(emCurso)}},
         "error",
         refusal},
    };
    ExpectCases(casos);
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa_item"), "0");
    EXPECT_EQ(Contador(), "7");
}

// A boleto a remittance file takes to the bank reaches it by that file only: no second batch, no registration by the
// service, and no local cancellation once the file is handed out (the bank would keep the charge). A failed batch
// holds nothing.
TEST_F(TRemessaTest, ABoletoInABatchReachesTheBankByThatBatchOnly) {
    const struct {
        const char* Lote;  // the status of the batch holding the boleto
        bool OutroLote;    // a second batch may take it
        bool Registro;     // the service may register it
        bool Cancela;      // it may be cancelled locally
    } casos[] = {
        {"EM_PREPARACAO", false, false, true},
        {"AGUARDANDO_GERACAO", false, false, false},
        {"GERADA", false, false, false},
        {"ENVIADA", false, false, false},
        {"ERRO", true, true, true},
    };
    // LoteEm gets 41 to 45, well away from the counter's next number 8, so the batch that
    // criarremessa makes in the ERRO case does not run into the unique key.
    int numero = 40;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Lote);
        const int64_t lote = LoteEm(c.Lote, ++numero);
        // LoteEm returns only the batch's id; its single item leads back to the boleto.
        const int64_t boleto = std::stoll(
            Scalar(fmt::format("SELECT idcobranca FROM financeiro.cobranca_remessa_item WHERE idremessa = {}", lote))
        );
        // The message names the batch by number, not by id, and writes the status in lower case.
        const std::string emOutra = fmt::format(
            "Cobrança {} já está na remessa {} ({}): vai ao banco por ela", boleto, numero, ToLowerAscii(c.Lote)
        );
        // Read again in every round, so the comparison does not depend on what earlier cases did
        // to the counter.
        const std::string contador = Contador();
        const ordered_json criado =
            Request("cobranca.criarremessa", {{"idconta", ContaId}, {"ids", std::to_string(boleto)}});
        if (c.OutroLote) {
            EXPECT_EQ(criado["status"], "success") << criado;
            // The new batch would itself be in preparation and hold the boleto, and the
            // registration tried next would then be refused because of it. Deleting it leaves the
            // boleto in the ERRO batch alone.
            Sql(fmt::format("DELETE FROM financeiro.cobranca_remessa WHERE id = {}", criado["data"].value("id", 0)));
        } else {
            EXPECT_ANSWER(criado, "error", "Erro ao criar remessa: " + emOutra);
            EXPECT_EQ(Contador(), contador);
        }

        // The fake service keeps its requests from one case to the next, so calls are checked as a
        // difference from this count.
        const size_t antes = Fake.Requests().size();
        const ordered_json registro = Request("cobranca.registrar", {{"id", boleto}});
        if (c.Registro) {
            // Only the call to the service matters here, whatever it answered; the answer is
            // printed if the check fails.
            EXPECT_EQ(Fake.Requests().size(), antes + 1) << registro;
        } else {
            EXPECT_ANSWER(
                registro,
                "error",
                fmt::format(
                    "Cobrança está na remessa {} ({}): o banco a recebe pelo arquivo", numero, ToLowerAscii(c.Lote)
                )
            );
            EXPECT_EQ(Fake.Requests().size(), antes);
            // The refusal also leaves no processing mark behind; a boleto still marked would look
            // as if it were out at the bank.
            EXPECT_EQ(Col(boleto, "status, em_processamento IS NULL"), "GERADA|t");
        }

        if (c.Registro) continue;  // registered (or refused) by the service: its cancellation is the bank's
        const ordered_json cancelado = Request("cobranca.cancelar", {{"id", boleto}});
        if (c.Cancela) {
            EXPECT_ANSWER(cancelado, "success", "Cobrança cancelada");
            EXPECT_EQ(Col(boleto, "status"), "CANCELADA");
        } else {
            EXPECT_ANSWER(
                cancelado,
                "error",
                fmt::format(
                    "Cobrança está na remessa {} ({}): o banco a recebe pelo arquivo; cancelá-la aqui não a baixa no "
                    "banco: nada foi alterado",
                    numero,
                    ToLowerAscii(c.Lote)
                )
            );
            EXPECT_EQ(Col(boleto, "status, cancelado_em IS NULL"), "GERADA|t");
        }
        // Holds for both outcomes: neither a local cancellation nor a refused one calls the
        // service.
        EXPECT_EQ(Fake.Requests().size(), antes);
    }
}

// Two batches made before a boleto was kept to one may share it: the first to move on takes it, the other is refused
// at each step.
TEST_F(TRemessaTest, OfTwoBatchesSharingABoletoOnlyTheFirstToMoveOnTakesIt) {
    // confirmarremessa is refused to a user without the configuration right, which would hide the
    // refusals this test is after.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const int64_t primeiro = Criar(std::to_string(Boleto(Titulo(), ContaId, "GERADA")));
    const int64_t boleto = std::stoll(
        Scalar(fmt::format("SELECT idcobranca FROM financeiro.cobranca_remessa_item WHERE idremessa = {}", primeiro))
    );
    // Inserted by hand because criarremessa would refuse a boleto already held by a batch in
    // preparation. Number 50 keeps clear of the first batch's 8.
    const std::string segundo = Scalar(fmt::format(
        "INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, status, quantidade, valor_total) "
        "VALUES (1, {}, 50, 'EM_PREPARACAO', 1, 1000) RETURNING id",
        ContaId
    ));
    Sql(fmt::format(
        "INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca) VALUES ({}, {})", segundo, boleto
    ));
    EXPECT_ANSWER(
        Request("cobranca.solicitarremessa", {{"id", primeiro}}),
        "success",
        "Remessa pronta para geração pelo VexaFiscal"
    );
    // Names the first batch, number 8, in the state it has just moved to, and advises making a new
    // batch. It is compared with the end of the message only, so any text in front of it is left
    // open.
    const std::string recusa = fmt::format(
        "Cobrança {} já está na remessa 8 (aguardando_geracao): vai ao banco por ela: monte um novo lote", boleto
    );
    const ordered_json pedido = Request("cobranca.solicitarremessa", {{"id", std::stoll(segundo)}});
    EXPECT_EQ(pedido["status"], "error");
    EXPECT_TRUE(pedido.value("message", "").ends_with(recusa)) << pedido;
    EXPECT_EQ(Lote(std::stoll(segundo), "status"), "EM_PREPARACAO");
    // Moved on by hand past the check: its file is neither confirmed nor sent.
    Sql(fmt::format("UPDATE financeiro.cobranca_remessa SET status = 'AGUARDANDO_GERACAO' WHERE id = {}", segundo));
    EXPECT_TRUE(Request("cobranca.confirmarremessa", {{"id", std::stoll(segundo)}, {"sucesso", true}})
                    .value("message", "")
                    .ends_with(recusa));
    EXPECT_EQ(Lote(std::stoll(segundo), "status"), "AGUARDANDO_GERACAO");
    // Both handed out: neither file is taken until one is reported failed.
    const ordered_json confirmar = {{"id", primeiro}, {"sucesso", true}, {"nome_arquivo", "CB.REM"}};
    // The same report is refused here and accepted below; the only change in between is that the
    // second batch goes to ERRO, which frees the boleto.
    EXPECT_EQ(Request("cobranca.confirmarremessa", confirmar)["status"], "error");
    EXPECT_ANSWER(
        Request("cobranca.confirmarremessa", {{"id", std::stoll(segundo)}, {"sucesso", false}, {"erro", "duplicado"}}),
        "success",
        "Retorno da remessa registrado"
    );
    EXPECT_ANSWER(Request("cobranca.confirmarremessa", confirmar), "success", "Retorno da remessa registrado");
    EXPECT_EQ(Lote(primeiro, "status"), "GERADA");
}

TEST_F(TRemessaTest, ARepeatedNumberFailsAndLeavesNothing) {
    const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
    // An account that has never sent a remittance may hold NULL here; it counts as zero, so the
    // first number is 1.
    Sql(fmt::format("UPDATE financeiro.tb002 SET ultnumremessa = NULL WHERE id = {}", ContaId));
    EXPECT_EQ(Lote(Criar(std::to_string(gerada)), "numero"), "1");

    // The counter set back: number 1 again is refused by the unique key, and the number is given back.
    Sql(fmt::format("UPDATE financeiro.tb002 SET ultnumremessa = 0 WHERE id = {}", ContaId));
    // This boleto is also held by batch 1, yet the answer speaks of the number: the clash on the
    // key is what gets reported.
    const ordered_json r = Request("cobranca.criarremessa", {{"idconta", ContaId}, {"ids", std::to_string(gerada)}});
    EXPECT_EQ(r.value("status", ""), "error");
    const std::string m = r.value("message", "");
    // Compared in full, so the key violation has to be turned into this sentence and not passed on
    // in the database's own words.
    EXPECT_EQ(m, "Erro ao criar remessa: Número de remessa já usado nesta conta");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "1");
    // The step from 0 to 1 was undone together with the refused batch.
    EXPECT_EQ(Contador(), "0");
}

TEST_F(TRemessaTest, AFailureWhileFillingLeavesNoHalfFilledBatch) {
    const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
    // Makes the insert of an item fail. An item carries its batch's id, so the failure comes after
    // the batch row has been written, and only a rollback of the whole creation can remove it.
    Sql(R"sql(
        CREATE FUNCTION falha_item_teste() RETURNS trigger LANGUAGE plpgsql AS $f$
        BEGIN
            RAISE EXCEPTION 'item recusado';
        END
        $f$;
        CREATE TRIGGER falha_item BEFORE INSERT ON financeiro.cobranca_remessa_item
            FOR EACH ROW EXECUTE FUNCTION falha_item_teste();
    )sql");
    const ordered_json r = Request("cobranca.criarremessa", {{"idconta", ContaId}, {"ids", std::to_string(gerada)}});
    // The text raised in the trigger is passed on after the usual prefix, without the context
    // lines PostgreSQL adds to an error.
    EXPECT_EQ(r.value("message", ""), "Erro ao criar remessa: item recusado") << r.dump();
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.cobranca_remessa"), "0");
    EXPECT_EQ(Contador(), "7");
}

TEST_F(TRemessaTest, SolicitarHandsOutTheWholeBatch) {
    const int titulo = Titulo();
    // The last argument is the boleto's stored document, expected back unchanged as pdf_base64.
    const int64_t gerada = Boleto(titulo, ContaId, "GERADA", 1, "JVBERi0x");
    const int fornecedor = Titulo();
    // With tipfav 'F' the title no longer points to a customer, so there is no payer to send. The
    // item must still go out with a null pagador; an inner join to the customers would lose it.
    Sql(fmt::format("UPDATE financeiro.tb001 SET tipfav = 'F', idfav = 6 WHERE id = {}", fornecedor));
    const int64_t semPagador = Boleto(fornecedor, ContaId, "REGISTRADA");
    const int64_t id = Criar(fmt::format("{},{}", gerada, semPagador));
    // An old error text planted by hand: handing the batch out has to clear it, and it is checked
    // below to be null.
    Sql(fmt::format("UPDATE financeiro.cobranca_remessa SET mensagem_erro = 'antes' WHERE id = {}", id));

    const ordered_json r = Request("cobranca.solicitarremessa", {{"id", id}});
    EXPECT_ANSWER(r, "success", "Remessa pronta para geração pelo VexaFiscal");
    EXPECT_EQ(r["data"].value("integracao_pendente", false), true);
    const ordered_json& lote = r["data"]["requisicao_vexafiscal"];
    std::vector<std::string> chaves;
    // ordered_json keeps the keys in the order they arrived, so the comparison fixes the order of
    // the fields as well as their names.
    for (const auto& [k, v] : lote.items()) chaves.push_back(k);
    EXPECT_EQ(
        chaves,
        (std::vector<std::string>{
            "id",
            "idemp",
            "idconta",
            "numero",
            "layout_cnab",
            "status",
            "nome_arquivo",
            "hash_arquivo",
            "quantidade",
            "valor_total",
            "mensagem_erro",
            "criado_em",
            "gerado_em",
            "enviado_em",
            "processado_em",
            "itens"})
    );
    EXPECT_EQ(lote.value("status", ""), "AGUARDANDO_GERACAO");
    EXPECT_TRUE(lote["mensagem_erro"].is_null());
    EXPECT_EQ(lote.value("quantidade", 0), 2);
    // The items arrive as a string holding a JSON array, not as an array, and need a parse of
    // their own. The check stops the test here, since get would throw on another type.
    ASSERT_TRUE(lote["itens"].is_string());
    const ordered_json itens = ordered_json::parse(lote["itens"].get<std::string>());
    ASSERT_EQ(itens.size(), 2u);
    // The order of the items is not relied on: each is recognised by its boleto's id.
    for (const ordered_json& item : itens) {
        const int64_t boleto = item["cobranca"].value("id", int64_t{0});
        SCOPED_TRACE(boleto);
        EXPECT_EQ(item["cobranca"].value("idconta", 0), ContaId);
        EXPECT_EQ(item["titulo"].value("id", 0), boleto == gerada ? titulo : fornecedor);
        EXPECT_TRUE(item["titulo"].contains("vlrsld"));
        if (boleto == gerada) {
            EXPECT_EQ(item["cobranca"].value("pdf_base64", ""), "JVBERi0x");
            EXPECT_EQ(item["pagador"].value("nome", ""), "Cliente Cinco");
            EXPECT_EQ(item["pagador"].value("cgc", ""), "45.997.418/0001-53");
        } else {
            // Rules out a stray third id: an item that is not the first boleto has to be the
            // second.
            EXPECT_EQ(boleto, semPagador);
            EXPECT_TRUE(item["pagador"].is_null());
        }
    }
    // Asked twice: the batch no longer waits in preparation.
    EXPECT_ANSWER(Request("cobranca.solicitarremessa", {{"id", id}}), "error", "Remessa vazia ou em estado inválido");
}

// The batch handed out is read one item a row, so the row budget cuts between items; a customer's notes (of any
// size, repeated in every item of the customer) are not part of it. A batch whose content cannot be answered is
// refused before its state moves: it still waits in preparation and can be asked for again.
TEST_F(TRemessaTest, ABatchIsHandedOutOnlyWhileItsBoletosStayAtTheBankUntouched) {
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the file's results are controls
    // Each change touches one boleto of a batch of two, so a single bad one must hold back the
    // whole batch. The processing mark goes by age: one set now blocks, one an hour old does not,
    // and 'infinity' is later than any time and so never grows old. The last case changes nothing
    // of substance and shows that the step succeeds by itself.
    const struct {
        const char* Name;
        const char* Mudanca;  // what happened to one boleto ({0}) or its title after the batch was made
        bool Segue;
    } cases[] = {
        {"written off at the bank",
         "UPDATE financeiro.cobranca_bancaria SET status = 'CANCELADA' WHERE id = {0}",
         false},
        {"paid", "UPDATE financeiro.cobranca_bancaria SET status = 'PAGA' WHERE id = {0}", false},
        {"a write-off out at the bank",
         "UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP WHERE id = {0}",
         false},
        {"a write-off awaiting confirmation",
         "UPDATE financeiro.cobranca_bancaria SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' "
         "WHERE id = {0}",
         false},
        {"its title settled",
         "UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 "
         "WHERE id = (SELECT idtitulo FROM financeiro.cobranca_bancaria WHERE id = {0})",
         false},
        {"an old mark of a stopped server",
         "UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP - interval '1 hour' WHERE id = {0}",
         true},
        {"nothing", "UPDATE financeiro.cobranca_bancaria SET atualizado_em = atualizado_em WHERE id = {0}", true},
    };
    // Each step the batch takes towards the bank checks its boletos again: handed out, its file confirmed, sent.
    const struct {
        const char* Name;
        const char* Antes;   // the batch's status before the step
        const char* Depois;  // after it
        // Takes the batch's id and returns the action's answer, so the loop can run a step either
        // as preparation or as the one under test.
        std::function<ordered_json(int64_t)> Passo;
    } passos[] = {
        {"hand-out",
         "EM_PREPARACAO",
         "AGUARDANDO_GERACAO",
         [&](int64_t id) {
             return Request("cobranca.solicitarremessa", {{"id", id}});
         }},
        {"file confirmed",
         "AGUARDANDO_GERACAO",
         "GERADA",
         [&](int64_t id) {
             return Request("cobranca.confirmarremessa", {{"id", id}, {"sucesso", true}, {"nome_arquivo", "CB.REM"}});
         }},
        {"sent",
         "GERADA",
         "ENVIADA",
         [&](int64_t id) {
             return Request("cobranca.marcarremessaenviada", {{"id", id}});
         }},
    };
    // Three steps by seven cases: 21 batches, each with boletos of its own, so a refused one does
    // not disturb the next.
    for (size_t k = 0; k < std::size(passos); ++k) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(passos[k].Name) + ": " + c.Name);
            const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
            const int64_t registrada = Boleto(Titulo(), ContaId, "REGISTRADA");
            const int64_t id = Criar(fmt::format("{},{}", gerada, registrada));
            // Runs the earlier steps while the boletos are still good. For "sent", k = 2, these
            // are the hand-out and the confirmation, which bring the batch to GERADA.
            for (size_t antes = 0; antes < k; ++antes) ASSERT_EQ(passos[antes].Passo(id)["status"], "success");
            ASSERT_EQ(Lote(id, "status"), passos[k].Antes);
            // The change comes after the earlier steps and just before the one under test,
            // otherwise an earlier step would already refuse. fmt::runtime is needed because the
            // format string comes from the table and cannot be checked at compile time.
            Sql(fmt::format(fmt::runtime(c.Mudanca), registrada));
            const ordered_json r = passos[k].Passo(id);
            EXPECT_EQ(r["status"], c.Segue ? "success" : "error") << r;
            // A refused step leaves the status where it was, so the batch is neither lost nor half
            // moved.
            EXPECT_EQ(Lote(id, "status"), c.Segue ? passos[k].Depois : passos[k].Antes);
            if (!c.Segue) {
                // The message must name the boleto at fault, so the user knows which of the two to
                // deal with.
                EXPECT_NE(
                    r["message"].get<std::string>().find(fmt::format("{} da remessa", registrada)), std::string::npos
                ) << r;
            }
        }
    }
    // A boleto whose title was settled is not put in a batch at all.
    const int64_t quitada = Boleto(Titulo(), ContaId, "REGISTRADA");
    Sql(fmt::format(
        "UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 "
        "WHERE id = (SELECT idtitulo FROM financeiro.cobranca_bancaria WHERE id = {})",
        quitada
    ));
    // Creation is milder than the later steps: the settled boleto is left out and the other one
    // makes a batch of 1, whereas a batch already made is refused as a whole.
    const int64_t lote = Criar(fmt::format("{},{}", quitada, Boleto(Titulo(), ContaId, "GERADA")));
    EXPECT_EQ(Lote(lote, "quantidade"), "1");
}

TEST_F(TRemessaTest, ASettlementInFlightIsWaitedForAndKeepsItsBoletoOutOfTheBatch) {
    // The title's settlement is held open from a second connection (its trigger holds the boleto): each step meets
    // it, waits, and then sees the title settled.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the file's results are controls
    // Creation has no Passo because it takes a list of ids and not a batch; the thread below calls
    // it directly when k is 0.
    const struct {
        const char* Name;
        const char* Antes;  // the batch's status the step starts from ("" for the creation)
        std::function<ordered_json(int64_t)> Passo;
    } passos[] = {
        {"creation", "", nullptr},
        {"hand-out",
         "EM_PREPARACAO",
         [&](int64_t id) {
             return Request("cobranca.solicitarremessa", {{"id", id}});
         }},
        {"file confirmed",
         "AGUARDANDO_GERACAO",
         [&](int64_t id) {
             return Request("cobranca.confirmarremessa", {{"id", id}, {"sucesso", true}, {"nome_arquivo", "CB.REM"}});
         }},
        {"sent",
         "GERADA",
         [&](int64_t id) {
             return Request("cobranca.marcarremessaenviada", {{"id", id}});
         }},
    };
    for (size_t k = 0; k < std::size(passos); ++k) {
        SCOPED_TRACE(passos[k].Name);
        const int64_t gerada = Boleto(Titulo(), ContaId, "GERADA");
        const int titulo = Titulo();
        const int64_t registrada = Boleto(titulo, ContaId, "REGISTRADA");
        const std::string ids = fmt::format("{},{}", gerada, registrada);
        int64_t id = 0;
        if (k > 0) {
            id = Criar(ids);
            // Starts at 1 to skip the creation, whose function is empty and would throw if called;
            // Criar has already done its part.
            for (size_t antes = 1; antes < k; ++antes) ASSERT_EQ(passos[antes].Passo(id)["status"], "success");
            ASSERT_EQ(Lote(id, "status"), passos[k].Antes);
        }
        // A second connection is needed for a transaction of its own: its uncommitted update keeps
        // the rows locked against the request under test.
        std::unique_ptr<TPgConnection> baixa = Tenant.Connect();
        baixa->Exec("BEGIN");
        baixa->Exec(fmt::format("UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 WHERE id = {}", titulo));
        ordered_json r;
        // The request blocks until the settlement commits. Run on this thread it would never
        // return, as the COMMIT further down would not be reached.
        std::thread passo([&] {
            r = k == 0 ? Request("cobranca.criarremessa", {{"idconta", ContaId}, {"ids", ids}}) : passos[k].Passo(id);
        });
        // Commits only once a session is seen waiting for a lock; without this the settlement
        // might be over before the request met it. The result is kept and checked after the join,
        // because leaving the test while the thread is still joinable would end the process.
        const bool esperou = WaitForLockWaiters(*Db, 1);
        baixa->Exec("COMMIT");
        passo.join();
        EXPECT_TRUE(esperou);
        // A new batch simply leaves out the boleto whose title is now settled: two ids were given
        // and one is taken. Had the request not waited, it would have counted both.
        if (k == 0) {
            ASSERT_EQ(r["status"], "success") << r;
            EXPECT_EQ(Lote(r["data"]["id"].get<int64_t>(), "quantidade"), "1");
            continue;
        }
        // A batch already made cannot drop a boleto, so the step is refused, names it and leaves
        // the status as it was.
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r.value("message", "").find(fmt::format("{} da remessa", registrada)), std::string::npos) << r;
        EXPECT_EQ(Lote(id, "status"), passos[k].Antes);
    }
}

TEST_F(TRemessaTest, ABatchTooLargeToHandOutStaysInPreparation) {
    // Customer 5 is the payer of the titles made here. With 6 million characters of notes repeated
    // in forty items, the answer would reach 240 million if the notes were included.
    Sql("UPDATE geral.clientes SET obs = repeat('o', 3000000), obsped = repeat('p', 3000000) WHERE cod = 5");
    // Two limits are told apart. Three rows of 3 million characters and one row of 9 million hold
    // the same amount, yet the first is refused as an answer and the second already as rows.
    const struct {
        std::string_view Name;
        int Boletos;
        int Documento;            // bytes of each boleto's stored document
        std::string_view Recusa;  // empty: handed out
    } casos[] = {
        {"the customer's notes in forty items", 40, 0, ""},
        {"three documents of 3 MB", 3, 3000000, kAnswerTooLarge},
        {"six documents of 3 MB", 6, 3000000, kRowsTooLarge},
        {"one document wider than an answer", 1, 9000000, kRowsTooLarge},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        std::vector<int64_t> boletos;
        for (int i = 0; i < c.Boletos; ++i) boletos.push_back(Boleto(Titulo(), ContaId, "GERADA"));
        // The same text serves as the ids of the request and as the IN list of the update.
        const std::string lista = fmt::format("{}", fmt::join(boletos, ","));
        // repeat with a count of 0 gives an empty string, so the first case carries no document
        // and tests the notes alone.
        Sql(fmt::format(
            "UPDATE financeiro.cobranca_bancaria SET pdf_base64 = repeat('J', {}) WHERE id IN ({})", c.Documento, lista
        ));
        // Creation succeeds at any size, as it stores only the items; the limits are met when the
        // contents are read for the hand-out.
        const int64_t id = Criar(lista);
        const ordered_json r = Request("cobranca.solicitarremessa", {{"id", id}});
        // An empty Recusa marks the case that must go through.
        if (!c.Recusa.empty()) {
            EXPECT_EQ(r.value("status", ""), "error");
            EXPECT_TRUE(r.value("message", "").ends_with(c.Recusa)) << r.value("message", "");
            EXPECT_EQ(Lote(id, "status"), "EM_PREPARACAO");
            continue;
        }
        EXPECT_ANSWER(r, "success", "Remessa pronta para geração pelo VexaFiscal");
        EXPECT_EQ(Lote(id, "status"), "AGUARDANDO_GERACAO");
        const ordered_json itens = ordered_json::parse(r["data"]["requisicao_vexafiscal"]["itens"].get<std::string>());
        ASSERT_EQ(itens.size(), static_cast<size_t>(c.Boletos));
        for (const ordered_json& item : itens) {
            EXPECT_EQ(item["pagador"].value("nome", ""), "Cliente Cinco");
            // The payer and the title go out without their notes, which is what keeps forty items
            // within the limits.
            EXPECT_FALSE(item["pagador"].contains("obs") || item["pagador"].contains("obsped"));
            EXPECT_FALSE(item["titulo"].contains("obs"));
        }
    }
}

TEST_F(TRemessaTest, ResultNeedsTheRightAndIsTakenOnce) {
    const int64_t aguardando = LoteEm("AGUARDANDO_GERACAO", 20);
    // Sent three times without change: refused for lack of the right, accepted, then refused
    // because the batch no longer waits. Only the user's right or the batch's state can explain
    // each answer.
    const ordered_json retorno = {
        {"id", aguardando},
        {"sucesso", true},
        {"nome_arquivo", "CB" + Tenant.Name() + ".REM"},
        {"hash_arquivo", "ab12cd"}};
    // The collection right alone is not enough: a result reported from outside the service is a control, and so
    // is the report that the file reached the bank.
    Permitir();
    EXPECT_ANSWER(
        Request("cobranca.confirmarremessa", retorno), "error", "Sem permissão: requer o direito de configuração"
    );
    EXPECT_EQ(Lote(aguardando, "status"), "AGUARDANDO_GERACAO");
    // In the one state that marcarremessaenviada accepts, so the refusal can only come from the
    // missing right.
    const int64_t gerada = LoteEm("GERADA", 22);
    EXPECT_ANSWER(
        Request("cobranca.marcarremessaenviada", {{"id", gerada}}),
        "error",
        "Sem permissão: requer o direito de configuração"
    );
    EXPECT_EQ(Lote(gerada, "status"), "GERADA");

    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    EXPECT_ANSWER(Request("cobranca.confirmarremessa", retorno), "success", "Retorno da remessa registrado");
    // The double bar shows that mensagem_erro was stored as an empty string: a NULL would have
    // vanished along with its bar.
    EXPECT_EQ(
        Lote(aguardando, "status, nome_arquivo, hash_arquivo, mensagem_erro, gerado_em IS NOT NULL"),
        "GERADA|CB" + Tenant.Name() + ".REM|ab12cd||t"
    );
    // One line, though the report has been sent twice by now: the attempt without the right leaves
    // none. The count is taken before the repeat below, and the tenant's name in the file name
    // sets this line apart from those of other tenants.
    EXPECT_EQ(
        CountInLog(fmt::format(
            "Action: cobranca.confirmarremessa | id={} | sucesso=true | nome_arquivo=CB{}.REM | hash_arquivo=ab12cd | "
            "erro=",
            aguardando,
            Tenant.Name()
        )),
        1
    );
    EXPECT_ANSWER(Request("cobranca.confirmarremessa", retorno), "error", "Remessa não aguarda retorno");

    const int64_t falhou = LoteEm("AGUARDANDO_GERACAO", 21);
    EXPECT_ANSWER(
        Request("cobranca.confirmarremessa", {{"id", falhou}, {"sucesso", false}, {"erro", "Layout inválido"}}),
        "success",
        "Retorno da remessa registrado"
    );
    // A failed file keeps the reason it was reported with and gets no generation time.
    EXPECT_EQ(Lote(falhou, "status, mensagem_erro, gerado_em IS NULL"), "ERRO|Layout inválido|t");

    // ERRO and ENVIADA are final; only a generated batch is sent.
    EXPECT_ANSWER(Request("cobranca.marcarremessaenviada", {{"id", falhou}}), "error", "Remessa ainda não foi gerada");
    EXPECT_ANSWER(
        Request("cobranca.confirmarremessa", {{"id", falhou}, {"sucesso", true}}),
        "error",
        "Remessa não aguarda retorno"
    );
    EXPECT_ANSWER(
        Request("cobranca.marcarremessaenviada", {{"id", aguardando}}), "success", "Remessa marcada como enviada"
    );
    EXPECT_EQ(Lote(aguardando, "status, enviado_em IS NOT NULL"), "ENVIADA|t");
    EXPECT_ANSWER(
        Request("cobranca.marcarremessaenviada", {{"id", aguardando}}), "error", "Remessa ainda não foi gerada"
    );
    EXPECT_ANSWER(
        Request("cobranca.solicitarremessa", {{"id", aguardando}}), "error", "Remessa vazia ou em estado inválido"
    );
}

TEST_F(TRemessaTest, ListingAndStateMovesStayInTheCompany) {
    const int64_t antigo = LoteEm("GERADA", 30);
    const int64_t novo = LoteEm("EM_PREPARACAO", 31);
    // Both batches are made within moments of each other; moving one back a day settles their
    // order, so the listing can be checked as newest first.
    Sql(fmt::format(
        "UPDATE financeiro.cobranca_remessa SET criado_em = criado_em - interval '1 day' WHERE id = {}", antigo
    ));
    const int contaAlheia = ContaBoleto(3);
    // GERADA is the state that may be marked as sent, so only its company stands in the way of
    // this batch.
    const std::string alheio = Scalar(fmt::format(
        "INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, status, quantidade) VALUES (3, {}, 1, "
        "'GERADA', 1) RETURNING id",
        contaAlheia
    ));

    const ordered_json r = Request("cobranca.remessas");
    EXPECT_ANSWER(r, "success", "");
    // Three batches exist and two are listed; the total leaves out the other company's batch just
    // as the items do.
    EXPECT_EQ(r["data"].value("total", 0), 2);
    ASSERT_EQ(r["data"]["items"].size(), 2u);
    EXPECT_EQ(r["data"]["items"][0].value("id", int64_t{0}), novo);
    EXPECT_EQ(r["data"]["items"][1].value("id", int64_t{0}), antigo);
    // The account is given by its name and not by its id, so the listing can be shown as it is.
    EXPECT_EQ(r["data"]["items"][0].value("conta", ""), "Cobrança 1");
    EXPECT_TRUE(r["data"]["items"][0].contains("processado_em"));

    // With the right granted, the refusals that follow cannot be put down to a missing permission.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const int64_t id = std::stoll(alheio);
    // The answer is the one given for a wrong state, so it does not tell the caller that the id
    // belongs to another company.
    EXPECT_ANSWER(Request("cobranca.marcarremessaenviada", {{"id", id}}), "error", "Remessa ainda não foi gerada");
    EXPECT_ANSWER(
        Request("cobranca.confirmarremessa", {{"id", id}, {"sucesso", true}}), "error", "Remessa não aguarda retorno"
    );
    EXPECT_EQ(Lote(id, "status"), "GERADA");

    // Takes the table away from under the listing so that its query fails; the failure must come
    // back as an answer and not as an exception.
    Sql("ALTER TABLE financeiro.cobranca_remessa RENAME TO cobranca_remessa_fora");
    const ordered_json falha = Request("cobranca.remessas");
    // rfind with position 0 tests whether the message starts with this prefix; the database's own
    // text after it is left open.
    EXPECT_EQ(falha.value("message", "").rfind("Erro ao rotear comando: ", 0), 0u) << falha.dump();
}
}  // namespace
