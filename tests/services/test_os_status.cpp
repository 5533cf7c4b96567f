/*
 * Checks how service orders change status by sending the os.* commands through Request and then
 * reading the stored rows back with SQL. The fixture inserts orders, lines and cash sessions
 * directly, and its readers flatten rows into pipe-separated text, so one string comparison covers
 * several columns. Accepted commands are checked against combinations of the order, its timeline,
 * its payment forms and its agenda event. Refusals are checked by their exact message, often
 * together with proof that the stored rows did not move. Within a test, the steps often build on
 * the state left by earlier ones.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/userverconfig.hpp"
#include "services/OrdemServicoDb.hpp"

namespace {
// Readers build their text with concat_ws, which drops a NULL together with its separator. A
// column whose absence matters must therefore be wrapped in coalesce, or the remaining fields
// shift left unnoticed.
class TStatusOS : public TOrdemServicoDb {
protected:
    // An order of company 1 with a part of 100 and a service of 35 whose stored totals are still 0.
    int OrdemComLinhas(const std::string& staos = "A") {
        // Customer 5 and a delivery date are filled in. The tests that read an agenda event all
        // start from an order made here.
        const int cod = InserirOS(1, staos, ", codcli, dtaentrg", ", 5, '2026-05-20'");
        // The lines go in by plain SQL and the order's own totals are not touched, so a later
        // 135.00 (100 + 35) can only have been worked out by the command under test.
        Db->ExecScript(fmt::format(
            "INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 100, 100);"
            "INSERT INTO servico.ossrv (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 35, 35);",
            cod
        ));
        return cod;
    }
    // An open cash session of the company; its number.
    int SessaoAberta(int codemp) {
        // The cash register comes first because the session row stores its generated number in
        // codcx.
        const int caixa =
            Int(fmt::format("INSERT INTO vendas.caixa (codemp, nome) VALUES ({}, 'Caixa') RETURNING cod", codemp));
        return Int(fmt::format(
            "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt) VALUES ({}, {}, 'A', '2026-04-01') RETURNING "
            "cod",
            codemp,
            caixa
        ));
    }
    // Entries are ordered by id and joined with ' / '. string_agg over no rows gives NULL, which
    // coalesce turns into an empty string, so comparing with "" means that no entry was written.
    std::string Timeline(int cod) {
        return Sql(fmt::format(
            "SELECT coalesce(string_agg(concat_ws('|', idemp, iduser, idmsn, obs), ' / ' ORDER BY id), '') "
            "FROM servico.tbupdmsn WHERE idos = {}",
            cod
        ));
    }
    // cols is pasted into the query as it stands, so callers can pass expressions such as
    // coalesce(idmsn::text, 'null') as well as column names.
    std::string Os(int cod, const std::string& cols) {
        return Sql(fmt::format("SELECT concat_ws('|', {}) FROM servico.os WHERE cod = {}", cols, cod));
    }
    // A form with no codextr shows as 'aberta', while NULL in dtavnc or ndoc simply vanishes. A
    // row with only form 1, value 10 and codextr 77 reads "1|10.00|77".
    std::string Formas(int cod) {
        return Sql(fmt::format(
            "SELECT coalesce(string_agg(concat_ws('|', codfrmpgto, vlrtot, dtavnc, ndoc, coalesce(codextr::text, "
            "'aberta')), ' / ' ORDER BY cod), '') FROM servico.extrcxfrmpgto WHERE codos = {}",
            cod
        ));
    }
    // The key has company 1 written into it, so this finds events for that company's orders only.
    std::string AgendaStatus(int cod) {
        return Sql(fmt::format("SELECT status FROM geral.agenda_eventos WHERE origem_chave = 'OS:1:{}'", cod));
    }
};

TEST_F(TStatusOS, AdvanceStoresAnyLetterWithItsTimelineText) {
    struct TCaso {
        const char* Enviado;
        const char* Letra;
        const char* Texto;
    };
    // " e " shows that the letter is trimmed and put in upper case. Z has no description of its
    // own, so the timeline falls back to the letter itself.
    const TCaso casos[] = {{" e ", "E", "Em Atendimento"}, {"p", "P", "Aguardando Peças"}, {"Z", "Z", "Z"}};
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Enviado);
        const int cod = InserirOS(1, "A");
        // cod travels as text here and as a number further down; the command must take both.
        const ordered_json answer = Request("os.avancar", {{"cod", std::to_string(cod)}, {"staos", c.Enviado}});
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(answer["message"], std::string("OS atualizada para: ") + c.Letra);
        EXPECT_EQ(answer["data"]["staos"], c.Letra);
        EXPECT_EQ(Os(cod, "staos, idmsn"), std::string(c.Letra) + "|21");
        EXPECT_EQ(Timeline(cod), std::string("1|1|21|Status alterado para: ") + c.Texto);
    }

    // The agenda follows: C shows as concluded.
    const int cod = OrdemComLinhas();
    Request("os.avancar", {{"cod", cod}, {"staos", "c"}});
    EXPECT_EQ(AgendaStatus(cod), "concluido");

    // A company without message types gets the change without an event.
    Db->Exec("DELETE FROM vendas.vndmsn WHERE idemp = 1");
    const int semTipo = InserirOS(1, "A");
    EXPECT_EQ(Request("os.avancar", {{"cod", semTipo}, {"staos", "E"}})["status"], "success");
    EXPECT_EQ(Os(semTipo, "staos, coalesce(idmsn::text, 'null')"), "E|null");
    EXPECT_EQ(Timeline(semTipo), "");
}

TEST_F(TStatusOS, ConcludeRefusesOnlyConcludedOrders) {
    // The order goes from P straight to C, so concluding does not require passing through E first.
    const int aguardando = InserirOS(1, "P");
    const ordered_json answer = Request("os.concluir", {{"cod", aguardando}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS concluída com sucesso");
    EXPECT_EQ(Os(aguardando, "staos, idmsn"), "C|21");
    EXPECT_EQ(Timeline(aguardando), "1|1|21|OS concluída pelo workflow");
    // A cancelled order stays cancelled: its cancellation took back what it posted.
    const int cancelada = InserirOS(1, "X");

    struct TCaso {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    // The first case relies on the successful conclusion above. Adding 100 to the newest order
    // number gives one that no order in this test has.
    const TCaso casos[] = {
        {"already concluded", {{"cod", aguardando}}, "OS já está concluída"},
        {"cancelled", {{"cod", cancelada}}, "Erro ao concluir OS: OS cancelada não pode ser reaberta"},
        {"unknown order", {{"cod", cancelada + 100}}, "OS não encontrada"},
        {"no cod", ordered_json::object(), "cod é obrigatório"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request("os.concluir", c.Data)["message"], c.Message);
    }
    // Still a single entry: the refused second conclusion added nothing to the timeline.
    EXPECT_EQ(Timeline(aguardando), "1|1|21|OS concluída pelo workflow");
    // "X|" is the unchanged status, the separator and an empty timeline.
    EXPECT_EQ(Os(cancelada, "staos") + "|" + Timeline(cancelada), "X|");
}

TEST_F(TStatusOS, CancelFromFinishedWithoutEventAndCancelsTheAgendaEvent) {
    const int cod = OrdemComLinhas();
    Request("os.alterar", {{"cod", cod}, {"eqp_dsc", "Notebook"}, {"codcli", 5}, {"dtaentrg", "2026-05-20"}});
    // The event has to stand as agendado first, so that cancelado further down is seen to be a
    // change made by os.cancelar.
    EXPECT_EQ(AgendaStatus(cod), "agendado");
    // F is set by SQL instead of os.finalizar, which would write a timeline entry of its own and
    // spoil the check for an empty timeline.
    Db->Exec(fmt::format("UPDATE servico.os SET staos = 'F' WHERE cod = {}", cod));
    const ordered_json answer = Request("os.cancelar", {{"cod", std::to_string(cod)}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS cancelada");
    EXPECT_EQ(answer["data"]["cod"], cod);
    EXPECT_EQ(Os(cod, "staos"), "X");
    EXPECT_EQ(Timeline(cod), "");
    EXPECT_EQ(AgendaStatus(cod), "cancelado");
    EXPECT_EQ(Request("os.cancelar", ordered_json::object())["message"], "Código da OS é obrigatório");
}

// A status change, its timeline entry and its agenda event are one transaction: the event's row held past the bound
// of a command's lock waits refuses the change whole, with nothing of it written; free, all of it goes in.
TEST_F(TStatusOS, AStatusChangeCommitsWithItsTimelineAndAgendaEventOrNotAtAll) {
    // A small bound, because each of the three blocked requests in the loop waits it out before
    // giving up.
    ServerConfig().LockWaitTimeout = 1;
    const int cod = OrdemComLinhas();
    // FOR UPDATE locks only rows it finds. The agenda event must exist before the loop, or the
    // first request would meet no lock and succeed.
    ASSERT_EQ(Request("os.avancar", {{"cod", cod}, {"staos", "E"}})["status"], "success");
    // One line holding status, message type, number of timeline entries and the event with its
    // dtalter. Going from E to P leaves the event at agendado, so dtalter is included to show a
    // rewrite that keeps the same status.
    const std::string estado = fmt::format(
        "SELECT concat_ws(' | ', o.staos, o.idmsn, (SELECT count(*) FROM servico.tbupdmsn WHERE idos = o.cod), "
        "(SELECT string_agg(status || ':' || dtalter, ',') FROM geral.agenda_eventos WHERE origem_chave = 'OS:1:{0}')) "
        "FROM servico.os o WHERE o.cod = {0}",
        cod
    );
    struct TCaso {
        const char* Command;
        ordered_json Data;
        const char* Staos;
        const char* Agenda;
    };
    // The cases run in sequence on one order, E to P to C to X, each starting from what the
    // previous one committed. The last also shows that a concluded order can be cancelled.
    const TCaso casos[] = {
        {"os.avancar", {{"cod", cod}, {"staos", "P"}}, "P", "agendado"},
        {"os.concluir", {{"cod", cod}}, "C", "concluido"},
        {"os.cancelar", {{"cod", cod}}, "X", "cancelado"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Command);
        const std::string antes = Sql(estado);
        // The lock needs a connection of its own, since a transaction is never blocked by row
        // locks it holds itself.
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        // Without an explicit transaction the row lock would end with the SELECT and hold nobody
        // back.
        trava->Exec("BEGIN");
        trava->Exec(fmt::format("SELECT 1 FROM geral.agenda_eventos WHERE origem_chave = 'OS:1:{}' FOR UPDATE", cod));
        const ordered_json recusada = Request(c.Command, c.Data);  // given up after the bound
        // Released before the checks and the second attempt, which would otherwise run into the
        // same lock.
        trava->Exec("COMMIT");
        EXPECT_EQ(recusada.value("status", ""), "error") << recusada.dump();
        EXPECT_NE(recusada.value("message", "").find("bloqueado por outra operação"), std::string::npos)
            << recusada.dump();
        EXPECT_EQ(Sql(estado), antes);

        // The very same request now passes, so the lock alone was the reason for the refusal.
        const ordered_json aceita = Request(c.Command, c.Data);
        ASSERT_EQ(aceita.value("status", ""), "success") << aceita.dump();
        EXPECT_EQ(Os(cod, "staos"), c.Staos);
        EXPECT_EQ(AgendaStatus(cod), c.Agenda);
    }
    // Three entries for four accepted changes: the first advance, P and the conclusion. The
    // cancellation writes none, and neither did the refused attempts.
    EXPECT_EQ(
        Timeline(cod),
        "1|1|21|Status alterado para: Em Atendimento / 1|1|21|Status alterado para: Aguardando Peças / "
        "1|1|21|OS concluída pelo workflow"
    );
}

TEST_F(TStatusOS, WarrantyFinishingSetsFAndTheClosingDateWithoutMoney) {
    const int cod = OrdemComLinhas("E");
    // The discount separates the two totals: gross is 100 + 35 = 135.00, net is 135.00 - 0.50 =
    // 134.50, and the timeline quotes the net one.
    Db->Exec(fmt::format("UPDATE servico.os SET dsctotvlr = 0.5 WHERE cod = {}", cod));
    // No cash session is sent; a finishing without money does not ask for one. dtabx becomes the
    // closing date.
    const ordered_json answer =
        Request("os.finalizar", {{"idos", cod}, {"sem_financeiro", true}, {"dtabx", "2026-04-10"}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS em garantia baixada sem gerar financeiro");
    // The dump is compared as text, so the order of the keys counts too.
    EXPECT_EQ(answer["data"].dump(), R"({"staos":"F","sem_financeiro":true})");
    // Unlike an advance, this finishing leaves the order's own idmsn empty although its timeline
    // entry carries 21.
    EXPECT_EQ(
        Os(cod, "staos, dtafch, vlrtotbrt, vlrtotliq, coalesce(idmsn::text, 'null')"), "F|2026-04-10|135.00|134.50|null"
    );
    EXPECT_EQ(Timeline(cod), "1|1|21|OS finalizada sem financeiro. Valor: R$ 134.50");
    EXPECT_EQ(Formas(cod), "");
    EXPECT_EQ(AgendaStatus(cod), "concluido");

    // sem_financeiro sent as text is not a warranty finishing.
    const int outra = OrdemComLinhas();
    // Only the boolean true skips the money. The text "true" is handled as an ordinary finishing,
    // which then lacks its session.
    EXPECT_EQ(Request("os.finalizar", {{"idos", outra}, {"sem_financeiro", "true"}})["message"], "Selecione o caixa");
    EXPECT_EQ(Request("os.finalizar", {{"sem_financeiro", true}})["message"], "idos é obrigatório");
    // The gross total is still 0.00, so the refused finishing did not leave recalculated totals
    // behind either.
    EXPECT_EQ(Os(outra, "staos, vlrtotbrt"), "A|0.00");
}

TEST_F(TStatusOS, PaymentFormsArePostedByAnOpenSession) {
    const int cod = OrdemComLinhas();
    const int sessao = SessaoAberta(1);
    // The entry with codfrmpgto 0 is skipped along with its 7, leaving 100 + 35 = 135. An empty
    // dtavnc falls back to dtabx, so the second stored form is due on 2026-04-10.
    const ordered_json answer = Request(
        "os.finalizar",
        {{"idos", cod},
         {"idcxvnd", std::to_string(sessao)},
         {"dtabx", "2026-04-10"},
         {"formas",
          {{{"codfrmpgto", 1}, {"vlrtot", 100}, {"dtavnc", "2026-05-01"}},
           {{"codfrmpgto", 0}, {"vlrtot", 7}},
           {{"codfrmpgto", 2}, {"vlrtot", 35}, {"dtavnc", ""}}}}}
    );
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS finalizada com sucesso");
    EXPECT_EQ(answer["data"]["staos"], "F");
    // The document number is "000." plus the order number, and the last field is the session.
    // Order 12 in session 3 would give "1|100.00|2026-05-01|000.12|3" for the first form.
    EXPECT_EQ(
        Formas(cod), fmt::format("1|100.00|2026-05-01|000.{0}|{1} / 2|35.00|2026-04-10|000.{0}|{1}", cod, sessao)
    );
    EXPECT_EQ(Timeline(cod), "1|1|21|OS faturada no financeiro. Valor: R$ 135.00. Isto não significa NF-e autorizada.");
    EXPECT_EQ(AgendaStatus(cod), "concluido");
}

// A finishing the session refuses changes nothing: the forms it would have replaced stay as they were.
TEST_F(TStatusOS, AnUnknownSessionLeavesTheOrderAndItsFormsUnchanged) {
    const int cod = OrdemComLinhas();
    // One existing form carries a codextr and the other has none, so a deletion or replacement of
    // either kind would show.
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.extrcxfrmpgto (cod, codos, codfrmpgto, vlrtot, codextr) VALUES "
        "(nextval('servico.extrcxfrmpgto_cod_seq'), {0}, 1, 10, 77), "
        "(nextval('servico.extrcxfrmpgto_cod_seq'), {0}, 2, 20, NULL);",
        cod
    ));
    // Three shapes of list: one whose only form would be skipped, one with a usable form, and an
    // empty one. None may clear the stored forms before the session is found to be unknown.
    const ordered_json casos[] = {
        {{"idos", cod}, {"idcxvnd", 999}, {"dtabx", "2026-04-10"}, {"formas", {{{"codfrmpgto", 0}}}}},
        {{"idos", cod}, {"idcxvnd", 999}, {"dtabx", "2026-04-10"}, {"formas", {{{"codfrmpgto", 3}, {"vlrtot", 5}}}}},
        {{"idos", cod}, {"idcxvnd", 999}, {"formas", ordered_json::array()}},
    };
    for (const ordered_json& c : casos) {
        SCOPED_TRACE(c.dump());
        const ordered_json answer = Request("os.finalizar", c);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], "OS não foi finalizada — verifique o caixa e tente novamente");
        EXPECT_EQ(Formas(cod), "1|10.00|77 / 2|20.00|aberta");
    }
    EXPECT_EQ(Os(cod, "staos, vlrtotliq"), "A|0.00");
    EXPECT_EQ(Timeline(cod), "");

    // A session of another company does not post this company's order.
    const int alheia = SessaoAberta(2);
    EXPECT_EQ(
        Request("os.finalizar", {{"idos", cod}, {"idcxvnd", alheia}})["message"],
        "OS não foi finalizada — verifique o caixa e tente novamente"
    );
}

TEST_F(TStatusOS, NFeHandOverGoesToTheSalesPreparation) {
    const int cod = InserirOS(1, "C");
    // The answers compared without their time, which may fall in the next second.
    const auto semHora = [](ordered_json r) {
        r.erase("timestamp");
        return r.dump();
    };
    const ordered_json porCod = Request("os.gerarnfe", {{"cod", cod}});
    // The same order goes to the sales command under idos. Equal answers, down to the sales
    // wording about a missing customer, show that os.gerarnfe passes the work on.
    const ordered_json vendas = Request("pedido.gerarnfe", {{"idos", cod}});
    EXPECT_EQ(semHora(porCod), semHora(vendas));
    EXPECT_EQ(porCod["message"], "Pedido sem cliente vinculado — obrigatório para emissão de NF-e");
    // A request codemp does not reach the preparation: the order stays the session company's.
    EXPECT_EQ(semHora(Request("os.gerarnfe", {{"cod", cod}, {"codemp", 2}})), semHora(porCod));

    struct TCaso {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    // modelo is read from a number or from numeric text, and other text is an error naming the
    // field. idos gets no such leniency: sent as text, it counts as missing.
    const TCaso casos[] = {
        {"model 65", {{"idos", cod}, {"modelo", 65}}, "Ordem de Serviço permite emissão de NF-e modelo 55"},
        {"no order", {{"modelo", 55}}, "idos é obrigatório"},
        {"idos as text is not read", {{"idos", std::to_string(cod)}}, "idos é obrigatório"},
        {"model 65 as text", {{"idos", cod}, {"modelo", "65"}}, "Ordem de Serviço permite emissão de NF-e modelo 55"},
        {"a model that is no number", {{"idos", cod}, {"modelo", "NF-e"}}, "Valor inválido em \"modelo\""},
        {"a cancelled order", {{"idos", InserirOS(1, "X")}}, "OS cancelada não gera documento fiscal"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request("os.gerarnfe", c.Data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
}

TEST_F(TStatusOS, AnotherCompanysOrderIsNotFoundAndUnchanged) {
    const int filial = InserirOS(2, "E", ", dtaentrg", ", '2026-05-20'");
    // With a line of 9, a finishing that got through would store a gross total other than 0.00.
    Db->Exec(fmt::format("INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({}, 1, 9, 9)", filial));
    // A valid session of company 1, so the finishing with payment forms can fail only because of
    // the order.
    const int sessao = SessaoAberta(1);
    struct TCaso {
        const char* Command;
        ordered_json Data;
    };
    const TCaso casos[] = {
        {"os.avancar", {{"cod", filial}, {"staos", "C"}}},
        {"os.concluir", {{"cod", filial}}},
        {"os.cancelar", {{"cod", filial}}},
        {"os.finalizar", {{"idos", filial}, {"sem_financeiro", true}}},
        {"os.finalizar", {{"idos", filial}, {"idcxvnd", sessao}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", 9}}}}}},
        {"os.gerarnfe", {{"idos", filial}}},
    };
    // The answer matches the one for an order number that does not exist, so the caller cannot
    // tell that another company has it.
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Data.dump());
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], "OS não encontrada");
    }
    // Status, total and closing date are read together, since a finishing would change all three.
    EXPECT_EQ(Os(filial, "staos, vlrtotbrt, coalesce(dtafch::text, 'null')"), "E|0.00|null");
    EXPECT_EQ(Timeline(filial), "");
    EXPECT_EQ(Formas(filial), "");
    EXPECT_EQ(Sql("SELECT count(*) FROM nfe.nfe"), "0");
}
}  // namespace
