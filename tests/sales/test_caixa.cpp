/*
 * Drives the cash register commands, caixa.* for registers and their sessions and pdv.* for the
 * point of sale, and checks both the answer and what the tables hold afterwards. The fixture seeds
 * registers inside and outside the user's reach; tests then insert sessions and money lines by
 * SQL, send commands through Request and read the result back with Scalar. Steps within a test
 * share one database and build on each other, so a session closed early on is meant to be found
 * closed later. Tables of cases cover the refusals, and the expected totals are worked out from
 * the seeded amounts.
 */
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uPasswordHash.hpp"
#include "support/MasterDb.hpp"

namespace {
// One request and the answer it must get. Data written as {} is a JSON null, not an empty object,
// so whoever sends a case must turn null into an object first. The views point at string literals;
// a message built at run time would need an owner that outlives the case.
struct TCaixaCase {
    std::string_view Name;
    ordered_json Data;
    std::string_view Status;
    std::string_view Message;
};

// Registers 1 and 2 of company 1, 3 of company 2 (same group), 9 of company 3 (another group's). User 1 has the
// password "segredo", the sales right, and is employee 7 of companies 1 and 3.
class TCaixa : public TMasterDb {
protected:
    // The base set-up comes first: the UPDATE changes a user 1 that must already be there, and
    // would change nothing without complaint if he were not. The column receives what HashPassword
    // returns, while the tests send the plain word.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql("UPDATE usuario.\"user\" SET cod_resp = 7, md_vendas = TRUE, senha = '" + HashPassword("segredo") +
            "' WHERE cod = 1");
        // Employee number 7 exists in companies 1 and 3 under different names, so a lookup by
        // number that ignores the company could show "Operador alheio". Rows with a fixed cod do
        // not advance the sequence; after setval to 20 its next value is 21, clear of the numbers
        // 1, 2, 3 and 9 used here and of the 4 some tests add.
        Sql(R"sql(
            INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 7, 'Operador'), (3, 7, 'Operador alheio');
            INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Balcão'), (2, 1, 'Auxiliar'), (3, 2, 'Filial'),
                (9, 3, 'Alheio');
            SELECT setval('vendas.caixa_cod_seq', 20);
        )sql");
    }
    // A session of a register: 'A' open or 'F' closed, opened at `dtabrt`.
    std::string Session(int codcx, std::string_view status, std::string_view dtabrt, int codemp = 1) {
        // Writes the session row directly, without the opening command, so the register's
        // staabtrfch flag is not set here and a test that needs it sets it itself. The closing
        // date is pasted unquoted because now() and NULL must reach the server as SQL, not as
        // text. The opener is user 1 and the opening amount 100, which the balance test counts on.
        // The new number comes back as text, ready for SQL; JSON requests need std::stoi.
        return Scalar(fmt::format(
            "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, dtafch, rspbrt, vlrabrt) VALUES ({}, {}, '{}', "
            "'{}', {}, 1, 100) RETURNING cod",
            codemp,
            codcx,
            status,
            dtabrt,
            status == "F" ? "now()" : "NULL"
        ));
    }
    // Cases run in the order written against the same data, so one may rely on what the previous
    // one changed. The trace puts the case's name in a failure, since all of them fail at the same
    // line.
    void ExpectCases(std::string_view command, std::span<const TCaixaCase> cases) {
        for (const TCaixaCase& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_ANSWER(
                Request(std::string(command), c.Data.is_null() ? ordered_json::object() : c.Data), c.Status, c.Message
            );
        }
    }
};

// Company 1 ends up with 252 registers: the two from SetUp plus 250 numbered lots. Registers 3 and
// 9 belong to other companies and must not enter the totals.
TEST_F(TCaixa, RegistersListSearchAndCreate) {
    Sql("INSERT INTO vendas.caixa (codemp, nome) SELECT 1, 'Lote ' || lpad(g::text, 3, '0') FROM generate_series(1, "
        "250) g");
    // The message gives the rows served and then the total. Without a limit 50 are served, and a
    // limit of 300 is cut to 200. Page 3 of 100 skips 200 rows and leaves 252 - 200 = 52.
    const TCaixaCase listar[] = {
        {"default page", {}, "success", "50 de 252 caixa(s)"},
        {"page 0 serves page 1", {{"pagina", 0}, {"limite", 10}}, "success", "10 de 252 caixa(s)"},
        {"limit above 200", {{"limite", 300}}, "success", "200 de 252 caixa(s)"},
        {"last page", {{"pagina", 3}, {"limite", 100}}, "success", "52 de 252 caixa(s)"},
        {"another company's",
         {{"codemp", 3}},
         "error",
         "Erro ao listar caixas: Usuário não possui acesso à empresa selecionada"},
    };
    ExpectCases("caixa.listar", listar);
    // By name, "Auxiliar" comes before "Balcão" and the lots, so it is first; by number it is
    // register 2, so it is second. The upper-case "NOME" shows that the order's name is accepted
    // in either case, and "dtacad" that an order outside the accepted ones is refused rather than
    // ignored.
    ordered_json r = Request("caixa.listar", {{"ordem", "NOME"}, {"limite", 2}});
    EXPECT_EQ(r["data"]["items"][0]["nome"], "Auxiliar");
    r = Request("caixa.listar", {{"ordem", "cod"}, {"limite", 2}});
    EXPECT_EQ(r["data"]["items"][1]["nome"], "Auxiliar");
    EXPECT_EQ(Request("caixa.listar", {{"ordem", "dtacad"}}).value("status", ""), "error");

    // A term of blanks counts as empty instead of matching everything. "lote" matches 250
    // registers, yet the answer stops at 50 and its message counts the rows returned, not the
    // matches.
    const TCaixaCase buscar[] = {
        {"blank term", {{"termo", "   "}}, "error", "Informe um termo para busca"},
        {"by name", {{"termo", "balc"}}, "success", "1 caixa(s) encontrado(s)"},
        {"capped at 50", {{"termo", "lote"}}, "success", "50 caixa(s) encontrado(s)"},
    };
    ExpectCases("caixa.buscar", buscar);

    struct TNovo {
        std::string_view Name;
        ordered_json Data;
        std::string_view Stored;
    };
    // Times of day are stored as timestamps on the fixed date 2000-01-01. An empty time is stored
    // as NULL, like one not sent. The flag is case-sensitive: "A" stores true, "a" stores false.
    const TNovo novos[] = {
        {"times and open flag",
         {{"nome", "N1"}, {"hrsabtr", "08:00"}, {"hrsfecha", "18:30:15"}, {"staabtrfch", "A"}},
         "2000-01-01 08:00:00|2000-01-01 18:30:15|t|f"},
        {"empty time, lower-case flag",
         {{"nome", "N2"}, {"hrsabtr", ""}, {"staabtrfch", "a"}, {"ctrlfnccxvnd", true}},
         "||f|t"},
    };
    for (const TNovo& n : novos) {
        SCOPED_TRACE(n.Name);
        r = Request("caixa.novo", n.Data);
        EXPECT_ANSWER(r, "success", "Caixa cadastrado com sucesso");
        // concat_ws skips NULL arguments, so the coalesce calls keep an empty place for each
        // missing time; that is how the second case reads "||f|t". Booleans passed to concat_ws
        // print as t or f, unlike a cast to text, which prints true or false.
        EXPECT_EQ(
            Scalar(
                "SELECT concat_ws('|', coalesce(hrsabtr::text, ''), coalesce(hrsfecha::text, ''), staabtrfch, "
                "ctrlfnccxvnd) FROM vendas.caixa WHERE cod = " +
                r["data"]["cod"].dump()
            ),
            n.Stored
        );
    }
    EXPECT_ANSWER(Request("caixa.novo"), "error", "Erro ao cadastrar caixa: Campo \"Nome\" é obrigatório");
    EXPECT_ANSWER(Request("caixa.obter", {{"cod", 1}}), "success", "Caixa obtido com sucesso");
    EXPECT_ANSWER(Request("caixa.obter", {{"cod", 999}}), "error", "Caixa não encontrado");
}

// Register 9 and its session belong to company 3, which user 1 may not enter. Commands that name
// them by number must answer just as for a number that does not exist, and must change nothing.
TEST_F(TCaixa, WritesByNumberStayWithinReach) {
    const std::string alheia = Session(9, "A", "2026-01-01 08:00", 3);
    const TCaixaCase cases[] = {
        {"change", {{"cod", 9}, {"nome", "X"}}, "error", "Caixa não encontrado"},
        {"delete", {{"cod", 9}}, "error", "Caixa não encontrado"},
        {"close", {{"codctrlcx", std::stoi(alheia)}}, "error", "Sessão de caixa não encontrada"},
        {"force-close", {{"codcx", 9}}, "error", "Caixa não encontrado"},
        {"repair", {{"codcx", 9}}, "error", "Caixa não encontrado"},
    };
    // Paired with the cases by position: commands[i] is sent with the data of cases[i]. Both
    // arrays must keep the same length and order, as the loop takes its bound from the cases
    // alone.
    const std::string_view commands[] = {
        "caixa.alterar", "caixa.excluir", "caixa.fechar", "caixa.forcararfechar", "caixa.corrigirstatus"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_ANSWER(
            Request(std::string(commands[i]), cases[i].Data.is_null() ? ordered_json::object() : cases[i].Data),
            cases[i].Status,
            cases[i].Message
        );
    }
    EXPECT_ANSWER(
        Request("pdv.sangria", {{"codctrlcx", std::stoi(alheia)}, {"valor", 5}}),
        "error",
        "Sessão de caixa não encontrada"
    );
    EXPECT_ANSWER(
        Request("pdv.entradacaixa", {{"codctrlcx", std::stoi(alheia)}, {"valor", 5}}),
        "error",
        "Erro ao registrar entrada: Sessão de caixa não encontrada"
    );
    // The window count is added to the name, so "Alheio1" says at once that the register still
    // exists and was not renamed. In the same way "A0" below says that the session is still open
    // and that neither the withdrawal nor the entry left a line.
    EXPECT_EQ(Scalar("SELECT nome || count(*) OVER () FROM vendas.caixa WHERE cod = 9"), "Alheio1");
    EXPECT_EQ(Scalar("SELECT status || (SELECT count(*) FROM vendas.extrcx) FROM vendas.ctrlcx"), "A0");
    // The sister company is in reach.
    EXPECT_ANSWER(
        Request("caixa.alterar", {{"cod", 3}, {"nome", "Filial 2"}}), "success", "Caixa alterado com sucesso"
    );
    EXPECT_ANSWER(Request("caixa.excluir", {{"cod", 2}}), "success", "Caixa excluído com sucesso");
}

TEST_F(TCaixa, Opening) {
    // Users named by coduser, all with the password "outra": 7 may enter only company 3 (another group), 8 may
    // enter company 1 without the sales right, 9 may enter company 1 with it; 10 holds it by a revoked grant.
    Sql("INSERT INTO usuario.\"user\" (cod, login, nome, senha, md_vendas, acesso_vendas) VALUES "
        "(7, 'g3user', 'Outro grupo', '" +
        HashPassword("outra") +
        "', TRUE, TRUE), "
        "(8, 'semdireito', 'Sem direito', '" +
        HashPassword("outra") +
        "', FALSE, FALSE), "
        "(9, 'operador', 'Operador', '" +
        HashPassword("outra") +
        "', FALSE, TRUE), "
        "(10, 'revogado', 'Revogado', '" +
        HashPassword("outra") + "', TRUE, TRUE)");
    // User 10 has a live grant to company 2 and a revoked one to company 1. He is therefore a
    // working user of the same group, and his refusal rests on the status of the grant to the very
    // company whose register he opens.
    Sql("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (7, 3, TRUE), (8, 1, TRUE), "
        "(9, 1, TRUE), (10, 1, FALSE), (10, 2, TRUE)");
    Sql("INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (4, 1, 'Terceiro')");
    // A wrong password, a register out of reach and a user without the right share one message, so
    // the answer does not tell which check failed. Naming company 3 outright is different: access
    // to the company is refused before the register matters.
    const TCaixaCase cases[] = {
        {"no register", {{"passuser", "segredo"}}, "error", "Código do caixa é obrigatório"},
        {"wrong password",
         {{"codcx", 1}, {"passuser", "errada"}},
         "error",
         "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
         "caixa."},
        {"another company's register",
         {{"codcx", 9}, {"passuser", "segredo"}},
         "error",
         "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
         "caixa."},
        {"another company",
         {{"codcx", 9}, {"codemp", 3}, {"passuser", "segredo"}},
         "error",
         "Erro ao abrir caixa: Usuário não possui acesso à empresa selecionada"},
        // An amount of another type would be opened as 0.00.
        {"opening cash as text",
         {{"codcx", 1}, {"passuser", "segredo"}, {"dnh", "100"}},
         "error",
         "Erro ao abrir caixa: Valor inválido em \"dnh\""},
        {"credit as text",
         {{"codcx", 1}, {"passuser", "segredo"}, {"crd", "5"}},
         "error",
         "Erro ao abrir caixa: Valor inválido em \"crd\""},
        {"debit as a word",
         {{"codcx", 1}, {"passuser", "segredo"}, {"deb", "abc"}},
         "error",
         "Erro ao abrir caixa: Valor inválido em \"deb\""},
        // Opened in another user's name with his password: he must be one who may enter the company and hold the
        // sales right.
        {"a user of another group",
         {{"codcx", 1}, {"coduser", 7}, {"passuser", "outra"}, {"dnh", 10}},
         "error",
         "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
         "caixa."},
        {"a user without the sales right",
         {{"codcx", 1}, {"coduser", 8}, {"passuser", "outra"}},
         "error",
         "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
         "caixa."},
        {"a user whose grant to the company is revoked",
         {{"codcx", 1}, {"coduser", 10}, {"passuser", "outra"}},
         "error",
         "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
         "caixa."},
    };
    ExpectCases("caixa.abrir", cases);
    // None of the refusals above may leave a trace, neither a session row nor a register flagged
    // as open. This has to be read before the successful openings below.
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.ctrlcx"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.caixa WHERE staabtrfch"), "0");

    // A user of the company with the right opens it in his own name.
    ordered_json outro = Request("caixa.abrir", {{"codcx", 4}, {"coduser", 9}, {"passuser", "outra"}});
    EXPECT_ANSWER(outro, "success", "Caixa aberto com sucesso");
    // The session is recorded under user 9, who was named in the request, not under user 1, who
    // sent it. The query has no filter because this is the only session so far; it must stay ahead
    // of the next opening.
    EXPECT_EQ(Scalar("SELECT concat_ws('|', codemp, codcx, rspbrt, status) FROM vendas.ctrlcx"), "1|4|9|A");

    // Blanks around the password are dropped before it is checked. The credit and debit amounts
    // are left out and add nothing, so the opening amount is the cash alone, 100.5 stored as
    // 100.50.
    ordered_json r = Request("caixa.abrir", {{"codcx", 1}, {"passuser", " segredo "}, {"dnh", 100.5}});
    EXPECT_ANSWER(r, "success", "Caixa aberto com sucesso");
    const int cod = r["data"]["codctrlcx"];
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', status, rspbrt, vlrabrt, dtafch IS NULL, (SELECT staabtrfch FROM vendas.caixa "
            "WHERE cod = 1)) FROM vendas.ctrlcx WHERE cod = " +
            std::to_string(cod)
        ),
        "A|1|100.50|t|t"
    );
    // The expected message is built from the date in the answer itself, as the moment of opening
    // is not known beforehand. The length check further down pins its form: 16 characters, a date
    // and a time to the minute.
    r = Request("caixa.abrir", {{"codcx", 1}, {"passuser", "segredo"}});
    const std::string dtabrt = r["data"]["dtabrt"];
    EXPECT_ANSWER(
        r,
        "error",
        "Este caixa já possui uma sessão aberta desde " + dtabrt +
            ". Feche a sessão atual antes de abrir uma nova (sessão: " + std::to_string(cod) + ")."
    );
    EXPECT_EQ(r["data"]["codctrlcx_aberto"], cod);
    EXPECT_EQ(dtabrt.size(), 16u);

    // The function's own refusal of an open register, unseen by the first lookup.
    Sql(R"sql(CREATE OR REPLACE FUNCTION vendas.f_abrircaixavendas(p_codcx INTEGER, p_codemp INTEGER, p_coduser INTEGER,
              p_senha TEXT, p_dnh NUMERIC, p_crd NUMERIC, p_deb NUMERIC, p_hora TEXT) RETURNS TEXT LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'Caixa Já esta aberto'; END $$)sql"
    );
    // Register 2 has no session, so the command's own lookup finds nothing and the call reaches
    // the replaced function, which raises. The error must be turned into a plain refusal, without
    // the date and session number that the lookup would have supplied.
    EXPECT_ANSWER(
        Request("caixa.abrir", {{"codcx", 2}, {"passuser", "segredo"}}),
        "error",
        "Este caixa já possui uma sessão aberta. Feche-a antes de abrir uma nova."
    );
}

// Four stations open the same register at once, a race that a lookup followed by an insert could
// lose. Exactly one must succeed, and the table must hold one session.
TEST_F(TCaixa, ConcurrentOpeningsMakeOneSession) {
    constexpr int kStations = 4;
    // Sized before the threads start, so that each writes its own element and nothing is
    // reallocated under them; no lock is needed. The results are read after all threads are
    // joined.
    std::vector<std::string> status(kStations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&, i] {
            status[i] = Request("caixa.abrir", {{"codcx", 1}, {"passuser", "segredo"}}).value("status", "");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(status.begin(), status.end(), "success"), 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.ctrlcx WHERE codcx = 1"), "1");
}

TEST_F(TCaixa, ClosingForceClosingAndRepair) {
    const std::string velha = Session(1, "A", "2026-01-01 08:00");
    const std::string nova = Session(1, "A", "2026-01-02 08:00");
    Session(2, "A", "2026-01-02 08:00");
    // Session does not touch the registers, so their open flag is set by hand; the closing below
    // must then be seen to clear it for register 1 and leave it for register 2.
    Sql("UPDATE vendas.caixa SET staabtrfch = TRUE");
    // A count of another type would close the session counted as 0.00, and a closed session never reopens.
    const TCaixaCase contagens[] = {
        {"count as text",
         {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", "10"}},
         "error",
         "Erro ao fechar caixa: Valor inválido em \"vlrfchm\""},
        {"count with an exponent",
         {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", "1e3"}},
         "error",
         "Erro ao fechar caixa: Valor inválido em \"vlrfchm\""},
        {"count as a word",
         {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", "abc"}},
         "error",
         "Erro ao fechar caixa: Valor inválido em \"vlrfchm\""},
        {"count as a list",
         {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", ordered_json::array({10})}},
         "error",
         "Erro ao fechar caixa: Valor inválido em \"vlrfchm\""},
    };
    ExpectCases("caixa.fechar", contagens);
    // Both sessions of register 1 are still open after the refused counts. Closing cannot be
    // undone, so a bad count must be caught before anything is written.
    EXPECT_EQ(Scalar("SELECT string_agg(status, '' ORDER BY cod) FROM vendas.ctrlcx WHERE codcx = 1"), "AA");

    // Closing one session closes the other open ones of its register too, hence 2. The count
    // belongs to the session named: the newer one gets 250.25, the older one 0.00.
    ordered_json r = Request("caixa.fechar", {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", 250.25}});
    EXPECT_ANSWER(r, "success", "Caixa fechado com sucesso");
    EXPECT_EQ(r["data"]["sessoes_fechadas"], 2);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrfchm, rspfch, dtafch IS NOT NULL), ',' ORDER BY cod) FROM "
               "vendas.ctrlcx WHERE codcx = 1"),
        "F:0.00:1:t,F:250.25:1:t"
    );
    // Ordered by number, these are registers 1 and 2: the first has no open session left, the
    // second keeps its own. The cast to text is why the values read false and true.
    EXPECT_EQ(
        Scalar("SELECT string_agg(staabtrfch::text, ',' ORDER BY cod) FROM vendas.caixa WHERE codemp = 1"), "false,true"
    );
    // The older session was closed along with the newer one, so naming it now reports a closed
    // session, while a number that was never used reports a missing one.
    const TCaixaCase fechar[] = {
        {"again", {{"codctrlcx", std::stoi(velha)}}, "error", "Sessão não encontrada ou caixa já fechado"},
        {"no number", {}, "error", "Código da sessão do caixa é obrigatório"},
        {"unknown", {{"codctrlcx", 999}}, "error", "Sessão de caixa não encontrada"},
    };
    ExpectCases("caixa.fechar", fechar);
    // Nobody closes in another user's name; the session's own id is taken as sent.
    Sql("INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (4, 1, 'Extra')");
    const std::string outro = Session(4, "A", "2026-01-04 08:00");
    // Both cases use the same session, so the order matters: the refusal must leave it open for
    // the second case to close.
    const TCaixaCase responsavel[] = {
        {"another user",
         {{"codctrlcx", std::stoi(outro)}, {"rspfch", 2}},
         "error",
         "O fechamento é registrado em nome do usuário da sessão"},
        {"own id", {{"codctrlcx", std::stoi(outro)}, {"rspfch", 1}}, "success", "Caixa fechado com sucesso"},
    };
    ExpectCases("caixa.fechar", responsavel);
    EXPECT_EQ(Scalar("SELECT concat_ws(':', status, rspfch) FROM vendas.ctrlcx WHERE cod = " + outro), "F:1");
    // The same close sent again after the register was opened anew leaves the new session open, to be counted.
    const std::string reaberta = Session(1, "A", "2026-01-05 08:00");
    // The close applies to the session number sent, not to whatever is open on its register. The
    // next request proves it, since session reaberta can still be closed with its own count of 80.
    EXPECT_ANSWER(
        Request("caixa.fechar", {{"codctrlcx", std::stoi(nova)}, {"vlrfchm", 250.25}}),
        "error",
        "Sessão não encontrada ou caixa já fechado"
    );
    EXPECT_ANSWER(
        Request("caixa.fechar", {{"codctrlcx", std::stoi(reaberta)}, {"vlrfchm", 80}}),
        "success",
        "Caixa fechado com sucesso"
    );
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrfchm), ',' ORDER BY cod) FROM vendas.ctrlcx WHERE codcx = 1"
        ),
        "F:0.00,F:250.25,F:80.00"
    );

    // The first case closes the one open session of register 2, which is what makes the second
    // find none. "Operador" is the name of employee 7 of company 1, reached through the opener's
    // cod_resp. A forced close has no count and stores 0.00.
    const TCaixaCase forcar[] = {
        {"open session",
         {{"codcx", 2}},
         "success",
         "1 sessão(ões) forçadamente fechada(s). Responsável original: Operador"},
        {"none open", {{"codcx", 2}}, "error", "Não há sessão em aberto para este caixa"},
    };
    ExpectCases("caixa.forcararfechar", forcar);
    EXPECT_EQ(Scalar("SELECT concat_ws(':', status, vlrfchm, rspfch) FROM vendas.ctrlcx WHERE codcx = 2"), "F:0.00:1");
    // An opener without an employee record is named by his user name, never "desconhecido".
    Sql("UPDATE usuario.\"user\" SET cod_resp = NULL WHERE cod = 1");
    Session(2, "A", "2026-01-03 08:00");
    const std::string semFuncionario = "1 sessão(ões) forçadamente fechada(s). Responsável original: " +
                                       Scalar("SELECT nome FROM usuario.\"user\" WHERE cod = 1");
    EXPECT_ANSWER(Request("caixa.forcararfechar", {{"codcx", 2}}), "success", semFuncionario);
    Sql("UPDATE usuario.\"user\" SET cod_resp = 7 WHERE cod = 1");

    // Register 1 is flagged open although all its sessions are closed, so the repair must clear
    // the flag. Register 3 has an open session and already carries the flag from the UPDATE above,
    // so there it must stay set.
    Sql("UPDATE vendas.caixa SET staabtrfch = TRUE WHERE cod = 1");
    Session(3, "A", "2026-01-03 08:00");
    struct TRepair {
        int Codcx;
        bool Aberto;
        std::string_view Message;
    };
    const TRepair repairs[] = {
        {1, false, "Status corrigido: caixa marcado como FECHADO (nenhuma sessão ativa)."},
        {3, true, "Status corrigido: caixa marcado como ABERTO (sessão ativa encontrada)."},
    };
    for (const TRepair& c : repairs) {
        SCOPED_TRACE(c.Codcx);
        r = Request("caixa.corrigirstatus", {{"codcx", c.Codcx}});
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"]["aberto"], c.Aberto);
        EXPECT_EQ(
            Scalar("SELECT staabtrfch FROM vendas.caixa WHERE cod = " + std::to_string(c.Codcx)), c.Aberto ? "t" : "f"
        );
    }
}

// The amounts per session follow from credits less debits, with other marks left out: the closed
// January session has 50 - 10 = 40 and its 'X' line of 99 does not count, the February one has 30,
// the open January one 7 and the March one nothing. The session of company 3 must not appear in
// any list.
TEST_F(TCaixa, SessionListPerStatusAndDates) {
    const std::string fechadaJan = Session(1, "F", "2026-01-10 08:00");
    const std::string fechadaFev = Session(1, "F", "2026-02-10 08:00");
    const std::string abertaJan = Session(2, "A", "2026-01-15 08:00");
    const std::string abertaMar = Session(3, "A", "2026-03-01 08:00");
    Session(9, "A", "2026-01-12 08:00", 3);
    Sql("INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'Dinheiro'), (2, 'Cartão')");
    Sql(fmt::format(
        "INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot) VALUES ({0}, 1, 'C', 50), "
        "({0}, 1, 'D', 10), ({1}, 2, 'C', 30), ({2}, NULL, 'C', 7), ({0}, 2, 'X', 99)",
        fechadaJan,
        fechadaFev,
        abertaJan
    ));
    struct TList {
        std::string_view Name;
        ordered_json Data;
        std::string Cods;
        double TotalGeral;
    };
    // A piece of a JSON object without its braces, spliced into the requests below so that they
    // share the same period.
    const std::string jan = R"("dataini":"2026-01-01","datafim":"2026-01-31")";
    // Status 'A' applies the dates to open sessions, so March drops out. With 'F' or no status the
    // dates limit the closed ones and open sessions are kept whatever their date: 40 + 7 + 0 = 47.
    // Without dates the total is 40 + 30 + 7 = 77. Rows come newest opening first, not highest
    // number first: the February session precedes the open January one, which was inserted after
    // it.
    const TList cases[] = {
        {"open in January", ordered_json::parse("{\"status\":\"A\"," + jan + "}"), abertaJan, 7},
        {"closed in January and every open",
         ordered_json::parse("{\"status\":\"F\"," + jan + "}"),
         abertaMar + "," + abertaJan + "," + fechadaJan,
         47},
        {"any in January and every open",
         ordered_json::parse("{" + jan + "}"),
         abertaMar + "," + abertaJan + "," + fechadaJan,
         47},
        {"every session",
         ordered_json::object(),
         abertaMar + "," + fechadaFev + "," + abertaJan + "," + fechadaJan,
         77},
        {"one register", {{"codcx", 1}}, fechadaFev + "," + fechadaJan, 70},
    };
    for (const TList& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("caixa.ctrllistar", c.Data);
        std::string cods;
        for (const ordered_json& s : r["data"]["sessoes"]) cods += (cods.empty() ? "" : ",") + s["cod"].dump();
        EXPECT_EQ(cods, c.Cods) << r.dump();
        EXPECT_DOUBLE_EQ(r["data"]["totalGeral"].get<double>(), c.TotalGeral);
    }
    // Another group's sessions stay out of reach.
    EXPECT_ANSWER(
        Request("caixa.ctrllistar", {{"codemp", 3}}),
        "error",
        "Erro ao listar controle de caixa: Usuário não possui acesso à empresa selecionada"
    );
    const ordered_json resumo = Request("caixa.ctrllistar")["data"]["resumoFrmPgto"];
    // Comparing the dumped text also fixes the order of rows and keys and the decimal form of the
    // amounts. Lines without a payment form are grouped under a null code named "Outro".
    EXPECT_EQ(
        resumo.dump(),
        R"([{"codfrmpgto":1,"nome":"Dinheiro","vlrtot":40.0},{"codfrmpgto":2,"nome":"Cartão","vlrtot":30.0},)"
        R"({"codfrmpgto":null,"nome":"Outro","vlrtot":7.0}])"
    );
}

TEST_F(TCaixa, StatementAndDrawerBalance) {
    const std::string s = Session(1, "A", "2026-01-10 08:00");
    // The sale line is 55 gross, 5 discount and 50 net, so a total that used the wrong column
    // would show. Product 6 is sold without being registered, which makes the statement fall back
    // to "Produto #6" and an empty unit.
    Sql(fmt::format(
        R"sql(
        INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN');
        INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'Dinheiro');
        INSERT INTO estoque.prdto (cod, codemp, nome, codund) VALUES (5, 1, 'Parafuso', 1);
        INSERT INTO vendas.vnd (cod, codemp, obs) VALUES (70, 1, 'Ficha 7');
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrtot) VALUES (70, 5, 2, 30), (70, 6, 1, 20);
        INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd, codvnd)
            VALUES (1, {0}, 1, '2026-01-10 09:00', 55, 5, 50, 'C', 70);
        INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot) VALUES ({0}, 1, 'C', 50);
        )sql",
        s
    ));
    const int cod = std::stoi(s);
    EXPECT_ANSWER(
        Request("pdv.entradacaixa", {{"codctrlcx", cod}, {"valor", 20}, {"hist", "  Troco  "}}),
        "success",
        "Entrada registrada com sucesso"
    );
    EXPECT_ANSWER(
        Request("pdv.sangria", {{"codctrlcx", cod}, {"valor", 30}, {"hist", " Banco "}}),
        "success",
        "Sangria registrada com sucesso"
    );
    // The brackets make outer blanks visible: the entry's text is stored trimmed, the withdrawal's
    // exactly as sent. Lines without a sale number are the two drawer movements just made.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', stadebcrd, vlrtot, vlrtotliq, '[' || hist || ']', coduser, codemp), "
               "',' ORDER BY cod) FROM vendas.extrcx WHERE codvnd IS NULL"),
        "C:20.00:20.00:[Troco]:1:1,D:30.00:30.00:[ Banco ]:1:1"
    );

    // Entries are the net sale and the cash put in, 50 + 20 = 70; less the 30 withdrawn that
    // leaves 40. The opening amount of 100 is not part of the statement's totals.
    ordered_json r = Request("caixa.extrato", {{"codctrlcx", cod}});
    EXPECT_ANSWER(r, "success", "3 movimento(s)");
    EXPECT_EQ(r["data"]["totentradas"], 70.0);
    EXPECT_EQ(r["data"]["totsaidas"], 30.0);
    EXPECT_EQ(r["data"]["totliquido"], 40.0);
    EXPECT_EQ(r["data"]["sessao"]["nomerspbrt"], "Operador");
    EXPECT_EQ(r["data"]["movimentos"][0]["obsficha"], "Ficha 7");
    EXPECT_EQ(r["data"]["movimentos"][1]["nomeuser"], "Operador");
    EXPECT_EQ(r["data"]["formaspgto"][0]["qtdlanc"], 1);
    EXPECT_EQ(
        r["data"]["produtos"].dump(),
        R"([{"codprod":5,"nomeprod":"Parafuso","qtde":2.0,"vlrtot":30.0,"undnome":"UN"},)"
        R"({"codprod":6,"nomeprod":"Produto #6","qtde":1.0,"vlrtot":20.0,"undnome":""}])"
    );
    EXPECT_ANSWER(Request("caixa.extrato", {{"codctrlcx", 999}}), "error", "Sessão de caixa não encontrada");

    r = Request("pdv.saldocaixa", {{"codctrlcx", cod}});
    // Unlike the statement, the balance starts from the opening amount: 100 + 50 + 20 - 30 = 140.
    // Its movements come newest first, so the withdrawal leads and the sale is last, named by its
    // number as it has no text of its own.
    EXPECT_ANSWER(r, "success", "Saldo: R$ 140.00");
    EXPECT_EQ(r["data"]["vlrvendas"], 50.0);
    EXPECT_EQ(r["data"]["vlrentradas"], 20.0);
    EXPECT_EQ(r["data"]["vlrsangrias"], 30.0);
    EXPECT_EQ(r["data"]["movimentos"][0]["tipo"], "sangria");
    EXPECT_EQ(r["data"]["movimentos"][2]["hist"], "Venda #70");

    // A sale line marked 'D' counts as a sale by its net amount and as a withdrawal by its amount.
    Sql("INSERT INTO vendas.extrcx (codemp, codctrlcx, vlrtot, vlrtotliq, stadebcrd, codvnd) VALUES (1, " + s +
        ", 12, 10, 'D', 71)");
    r = Request("pdv.saldocaixa", {{"codctrlcx", cod}});
    // From 140, the new line adds its net 10 as a sale and takes its 12 as a withdrawal: 140 + 10
    // - 12 = 138.
    EXPECT_ANSWER(r, "success", "Saldo: R$ 138.00");
}

// A session number with no session answers as missing, even when lines carry it; a session without an opening
// amount or date counts them as 0 and empty.
TEST_F(TCaixa, BalanceOfAMissingSessionAndTheNewestLines) {
    Sql("INSERT INTO vendas.extrcx (codemp, codctrlcx, vlrtot, vlrtotliq, stadebcrd, hist) SELECT 1, 500, 1, 1, 'C', "
        "'L' || g FROM generate_series(1, 25) g");
    EXPECT_ANSWER(Request("pdv.saldocaixa", {{"codctrlcx", 500}}), "error", "Sessão de caixa não encontrada");
    Sql("INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (500, 1, 'Caixa 500')");
    Sql("INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt, vlrabrt) VALUES (500, 1, 500, 'A', NULL, NULL)"
    );
    const ordered_json r = Request("pdv.saldocaixa", {{"codctrlcx", 500}});
    // All 25 lines of 1.00 count towards the balance, though the list below is cut to the newest
    // 20, L25 down to L6.
    EXPECT_ANSWER(r, "success", "Saldo: R$ 25.00");
    EXPECT_EQ(r["data"]["vlrabrt"], 0.0);
    EXPECT_EQ(r["data"]["dtabrt"], "");
    // An ASSERT, not an EXPECT: reading element 19 of a shorter constant array below would be
    // undefined behaviour.
    ASSERT_EQ(r["data"]["movimentos"].size(), 20u);
    EXPECT_EQ(r["data"]["movimentos"][0]["hist"], "L25");
    EXPECT_EQ(r["data"]["movimentos"][19]["hist"], "L6");
}

TEST_F(TCaixa, PointOfSaleChecksAndOpenSession) {
    // No session exists yet, so these answers come from checks on the request made before any
    // session is looked up. The entry command puts its own prefix before the same messages; the
    // withdrawal does not.
    const TCaixaCase cases[] = {
        {"withdrawal of 0", {{"codctrlcx", 1}, {"valor", 0}}, "error", "Valor deve ser maior que zero"},
        {"withdrawal without session", {{"valor", 5}}, "error", "codctrlcx é obrigatório para sangria"},
        {"balance without session", {}, "error", "codctrlcx é obrigatório"},
        {"entry of 0",
         {{"codctrlcx", 1}, {"valor", 0}},
         "error",
         "Erro ao registrar entrada: Valor deve ser maior que zero"},
        {"entry without session", {{"valor", 5}}, "error", "Erro ao registrar entrada: codctrlcx é obrigatório"},
    };
    // Paired with the cases by position, so a case added above needs its command at the same place
    // here.
    const std::string_view commands[] = {
        "pdv.sangria", "pdv.sangria", "pdv.saldocaixa", "pdv.entradacaixa", "pdv.entradacaixa"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_ANSWER(
            Request(std::string(commands[i]), cases[i].Data.is_null() ? ordered_json::object() : cases[i].Data),
            cases[i].Status,
            cases[i].Message
        );
    }
    EXPECT_ANSWER(Request("pdv.naoexiste"), "invalid_command", "Comando PDV não reconhecido: pdv.naoexiste");

    Session(1, "F", "2026-01-01 08:00");
    // Finding no open register is an answer, not an error: success with "aberto" false. The closed
    // session alone must not count.
    ordered_json r = Request("pdv.caixaaberto");
    EXPECT_ANSWER(r, "success", "Nenhum caixa aberto encontrado");
    EXPECT_EQ(r["data"]["aberto"], false);
    Session(1, "A", "2026-01-02 08:00");
    const std::string ultima = Session(1, "A", "2026-01-03 08:00");
    Session(2, "A", "2026-01-01 08:00");
    // Register 1 has two open sessions and the one opened last is returned. In the answer
    // codctrlcx is the session's number and cod the register's; dump turns the former into text to
    // match what Session returned.
    r = Request("pdv.caixaaberto", {{"codcx", 1}});
    EXPECT_ANSWER(r, "success", "Caixa aberto encontrado");
    EXPECT_EQ(r["data"]["codctrlcx"].dump(), ultima);
    EXPECT_EQ(r["data"]["nomecx"], "Balcão");
    EXPECT_EQ(Request("pdv.caixaaberto", {{"codcx", 2}})["data"]["cod"], 2);
}
}  // namespace
