/*
 * Sends the agenda commands through the in-process server and then reads the database directly to
 * see what they stored. Each test starts with the tenant the base fixture fills: the session
 * belongs to user 1 in company 1, who may also enter company 2 of the same group but not company
 * 3. Events get in by two roads: the command itself, which normalises and checks its values, or a
 * plain INSERT that bypasses the command, for rows in companies the session may not write to.
 * Requests and direct SQL use separate connections, so a check sees only what a command has
 * committed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/userverconfig.hpp"
#include "services/OrdemServicoDb.hpp"

namespace {
class TAgendaCmd : public TOrdemServicoDb {
protected:
    // Fills in only the keys that are absent, so a test can still send a blank or malformed value
    // and have it reach the command unchanged. The parameter is a copy, which leaves the caller's
    // object as it was.
    ordered_json Evento(ordered_json data) {
        if (!data.contains("titulo")) data["titulo"] = "Visita";
        if (!data.contains("inicio")) data["inicio"] = "2026-03-10 09:00:00";
        if (!data.contains("fim")) data["fim"] = "2026-03-10 10:00:00";
        return Request("agenda.novo", data);
    }
    // For tests that need the event to exist: a refusal is reported here together with the whole
    // answer. The result is 0 when the answer's data carries no cod.
    int Novo(const ordered_json& data) {
        const ordered_json answer = Evento(data);
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        return answer["data"].value("cod", 0);
    }
    // concat_ws drops NULL arguments along with their separator, so a nullable column has to be
    // wrapped in coalesce by the caller or the later values shift left. "prioridade,
    // integracao_status" reads as "1|LOCAL".
    std::string Linha(int cod, const std::string& cols) {
        return Sql(fmt::format("SELECT concat_ws('|', {}) FROM geral.agenda_eventos WHERE cod = {}", cols, cod));
    }
    // Bypasses the command, so it works for company 3 too, and every column not named here keeps
    // the table's default or NULL.
    int Inserir(int codemp, const std::string& inicio, const std::string& fim, const std::string& titulo = "Outro") {
        return Int(fmt::format(
            "INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim) VALUES ({}, '{}', '{}', '{}') "
            "RETURNING cod",
            codemp,
            titulo,
            inicio,
            fim
        ));
    }
    // Counts over all companies, so a row written to the wrong company shows up as well.
    int Contar() { return Int("SELECT count(*) FROM geral.agenda_eventos"); }
};

TEST_F(TAgendaCmd, CreateNormalisesItsValues) {
    // Nearly every value here is one the command has to change: out of range, blank, zero, in the
    // wrong letter case, padded with spaces or of the wrong JSON type.
    const int cod = Novo(
        {{"titulo", " Visita técnica "},
         {"prioridade", 7},
         {"antecedencia_min", -15},
         {"recurso_tipo", "veiculo"},
         {"recurso_id", 0},
         {"recurso_nome", ""},
         {"ordem_rota", 0},
         {"local", " Rua A "},
         {"integracao_provedor", "google"},
         {"integracao_status", "local"},
         {"integracao_evento_id", ""},
         {"responsavel_id", "9"}}
    );
    // Priority 7 is brought down to 3 and a lead time of -15 up to 0. Zero ids and empty texts
    // become NULL, while responsavel_id sent as the string "9" is stored as 0. Naming a provider
    // turns the requested "local" status into PENDENTE. Without an origem_chave there is no
    // sincronizado_em.
    EXPECT_EQ(
        Linha(
            cod,
            "titulo, tipo, status, inicio, fim, dia_inteiro, prioridade, antecedencia_min, recurso_tipo, "
            "coalesce(recurso_id::text, 'null'), coalesce(recurso_nome, 'null'), coalesce(ordem_rota::text, 'null'), "
            "local_evt, integracao_provedor, coalesce(integracao_evento_id, 'null'), integracao_status, "
            "coalesce(origem_chave, 'null'), coalesce(sincronizado_em::text, 'null'), responsavel_id"
        ),
        "Visita técnica|compromisso|agendado|2026-03-10 09:00:00|2026-03-10 10:00:00|f|3|0|VEICULO|null|null|null|"
        "Rua A|GOOGLE|null|PENDENTE|null|null|0"
    );
    // The lower end of the priority range is 1, so 0 is raised to it; with neither provider nor
    // status sent, the status is LOCAL.
    EXPECT_EQ(Linha(Novo({{"prioridade", 0}}), "prioridade, integracao_status"), "1|LOCAL");
    // Without a provider an explicit status is kept, only put in upper case.
    EXPECT_EQ(Linha(Novo({{"integracao_status", "erro"}}), "integracao_status"), "ERRO");

    // Editing without a provider goes back to LOCAL and keeps the integration ids.
    Db->Exec(fmt::format("UPDATE geral.agenda_eventos SET integracao_evento_id = 'g-1' WHERE cod = {}", cod));
    // An edit replaces the event rather than merging into it: recurso_tipo and the provider are
    // not sent, so both end up NULL. Priority -3 is raised to 1, the same range as on create.
    const ordered_json alterado = Request(
        "agenda.alterar",
        {{"cod", cod},
         {"titulo", "Visita"},
         {"inicio", "2026-03-11 09:00"},
         {"fim", "2026-03-11 11:00"},
         {"prioridade", -3},
         {"ordem_rota", 2},
         {"dia_inteiro", true}}
    );
    ASSERT_EQ(alterado["status"], "success") << alterado.dump();
    EXPECT_EQ(alterado["message"], "Evento atualizado com sucesso");
    EXPECT_EQ(
        Linha(
            cod,
            "titulo, inicio, dia_inteiro, prioridade, ordem_rota, coalesce(recurso_tipo, 'null'), "
            "coalesce(integracao_provedor, 'null'), integracao_evento_id, integracao_status"
        ),
        "Visita|2026-03-11 09:00:00|t|1|2|null|null|g-1|LOCAL"
    );
    // The answer is not looked at because the next check covers it: had the edit failed, the
    // provider would still be NULL, concat_ws would skip it and the line would read just "LOCAL".
    Request(
        "agenda.alterar",
        {{"cod", cod},
         {"titulo", "V"},
         {"inicio", "2026-03-11"},
         {"fim", "2026-03-11"},
         {"integracao_provedor", "outlook"}}
    );
    EXPECT_EQ(Linha(cod, "integracao_provedor, integracao_status"), "OUTLOOK|PENDENTE");
}

// A create whose origem_chave already exists in the company updates that event instead of adding
// one. Title, times and client follow the second call; observacao, dia_inteiro and origem stay as
// first written.
TEST_F(TAgendaCmd, OneKeyGivesOneEventThatKeepsItsFirstNotes) {
    const int primeiro =
        Novo({{"origem_chave", "VISITA:1:7"}, {"observacao", "primeira"}, {"dia_inteiro", true}, {"origem", "crm"}});
    // An event made with a key is stamped as synchronised, unlike the keyless one in the test
    // above.
    EXPECT_EQ(Linha(primeiro, "sincronizado_em IS NOT NULL"), "t");
    // The spaces around the key must be trimmed before the lookup, otherwise this would become a
    // second event.
    const int segundo = Novo(
        {{"origem_chave", " VISITA:1:7 "},
         {"observacao", "segunda"},
         {"titulo", "Remarcada"},
         {"inicio", "2026-04-01 08:00"},
         {"fim", "2026-04-01 09:00"},
         {"dia_inteiro", false},
         {"origem", "outro"},
         {"cliente", "Maria"}}
    );
    EXPECT_EQ(segundo, primeiro);
    EXPECT_EQ(Contar(), 1);
    EXPECT_EQ(
        Linha(primeiro, "titulo, inicio, cliente, observacao, dia_inteiro, origem"),
        "Remarcada|2026-04-01 08:00:00|Maria|primeira|t|crm"
    );
    // The same key in another company of the group is another event.
    EXPECT_NE(Novo({{"origem_chave", "VISITA:1:7"}, {"codemp", 2}}), primeiro);
}

TEST_F(TAgendaCmd, PeriodReturnsOverlappingEventsInOrder) {
    // Inserted ahead of the event that starts earlier, so that a list in insertion order would
    // fail the order check below.
    const int antes = Inserir(1, "2026-02-27 10:00", "2026-03-01 12:00", "Começa antes");
    const int cobre = Inserir(1, "2026-02-20 00:00", "2026-03-20 00:00", "Cobre o período");
    const int dentro = Inserir(1, "2026-03-05 10:00", "2026-03-05 11:00", "Dentro");
    // The period's end is a bare date and means midnight at the start of 8 March, so this event
    // begins one second too late. The next one ends one second before the period begins.
    Inserir(1, "2026-03-08 00:00:01", "2026-03-09 00:00", "Depois");
    Inserir(1, "2026-02-01 00:00", "2026-02-28 23:59:59", "Termina antes");
    Inserir(2, "2026-03-05 10:00", "2026-03-05 11:00", "Filial");
    Db->Exec(fmt::format(
        "UPDATE geral.agenda_eventos SET integracao_atualizado_em = '2026-03-01 07:08:09' WHERE cod = {}", dentro
    ));
    // No codemp is sent, so the session's company 1 applies and the branch's event stays out
    // although the user may enter company 2.
    const ordered_json answer = Request("agenda.periodo", {{"inicio", "2026-03-01 00:00"}, {"fim", "2026-03-08"}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "");
    std::vector<int> cods;
    for (const ordered_json& e : answer["data"]["eventos"]) cods.push_back(e["cod"]);
    // Ordered by start: 20 February, 27 February, 5 March.
    EXPECT_EQ(cods, (std::vector<int>{cobre, antes, dentro}));
    EXPECT_EQ(answer["data"]["total"], 3);
    // This is the event covering the whole period, inserted with four columns only. It shows how
    // unset values are answered: a NULL id as 0, NULL texts and times as empty strings.
    const ordered_json& e = answer["data"]["eventos"][0];
    EXPECT_EQ(e["inicio"], "2026-02-20T00:00:00");
    EXPECT_EQ(e["prioridade"], 2);
    EXPECT_EQ(e["recurso_id"], 0);
    EXPECT_EQ(e["local_evt"], "");
    EXPECT_EQ(e["integracao_status"], "LOCAL");
    EXPECT_EQ(e["integracao_atualizado_em"], "");
    EXPECT_EQ(answer["data"]["eventos"][2]["integracao_atualizado_em"], "2026-03-01T07:08:09");

    const ordered_json filial =
        Request("agenda.periodo", {{"codemp", 2}, {"inicio", "2026-03-01 00:00"}, {"fim", "2026-03-08"}});
    EXPECT_EQ(filial["data"]["total"], 1);
    const ordered_json ruim = Request("agenda.periodo", {{"inicio", "ontem"}, {"fim", "2026-03-08"}});
    EXPECT_EQ(ruim["status"], "error");
    // Only the prefix is compared; the rest is the detail of the failure.
    EXPECT_EQ(ruim["message"].get<std::string>().rfind("Erro ao listar eventos: ", 0), 0u) << ruim.dump();
}

TEST_F(TAgendaCmd, OtherCompaniesEventsAreOutOfReach) {
    const int filial = Inserir(2, "2026-03-05 10:00", "2026-03-05 11:00", "Filial");
    const int beta = Inserir(3, "2026-03-05 10:00", "2026-03-05 11:00", "Beta");
    const int propria = Inserir(1, "2026-03-05 10:00", "2026-03-05 11:00", "Própria");
    // One refused request per row; Name appears in the failure trace and Message must match the
    // answer exactly.
    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // Three kinds of refusal are mixed here. Another company of the group is simply "not found"
    // unless the command accepts its codemp, and agenda.obter does not even then. Another group
    // fails the access check. The rest fail on their parameters: a cod sent as the string "5"
    // counts as missing, and a blank title is reported before the missing end.
    const TCaso casos[] = {
        {"fetch of the group's other company even naming it",
         "agenda.obter",
         {{"cod", filial}, {"codemp", 2}},
         "Evento não encontrado"},
        {"edit of another company's event",
         "agenda.alterar",
         {{"cod", filial}, {"titulo", "x"}, {"inicio", "2026-01-01"}, {"fim", "2026-01-01"}},
         "Evento não encontrado ou sem permissão"},
        {"delete of another company's event",
         "agenda.excluir",
         {{"cod", filial}},
         "Evento não encontrado ou sem permissão"},
        {"period of another group",
         "agenda.periodo",
         {{"codemp", 3}, {"inicio", "2026-01-01"}, {"fim", "2026-12-31"}},
         "Erro ao listar eventos: Usuário não possui acesso à empresa selecionada"},
        {"create in another group",
         "agenda.novo",
         {{"codemp", 3}, {"titulo", "x"}, {"inicio", "2026-01-01"}, {"fim", "2026-01-01"}},
         "Erro ao criar evento: Usuário não possui acesso à empresa selecionada"},
        {"edit in another group",
         "agenda.alterar",
         {{"cod", beta}, {"codemp", 3}, {"titulo", "x"}, {"inicio", "2026-01-01"}, {"fim", "2026-01-01"}},
         "Erro ao alterar evento: Usuário não possui acesso à empresa selecionada"},
        {"delete in another group",
         "agenda.excluir",
         {{"cod", beta}, {"codemp", 3}},
         "Erro ao excluir evento: Usuário não possui acesso à empresa selecionada"},
        {"orders of another group",
         "agenda.sincronizar_pedidos",
         {{"codemp", 3}},
         "Erro na sincronização: Usuário não possui acesso à empresa selecionada"},
        // A batch that could select nothing because its date is no date answers so, never "concluída".
        {"orders changed after a word",
         "agenda.sincronizar_pedidos",
         {{"dtaapos", "ontem"}},
         "Erro na sincronização: Data inválida em \"dtaapos\""},
        {"orders changed after a day February lacks",
         "agenda.sincronizar_pedidos",
         {{"dtaapos", "2026-02-30"}},
         "Erro na sincronização: Data inválida em \"dtaapos\""},
        {"orders changed after year 10000",
         "agenda.sincronizar_pedidos",
         {{"dtaapos", "10000-01-01"}},
         "Erro na sincronização: Data inválida em \"dtaapos\""},
        {"orders changed after a number",
         "agenda.sincronizar_pedidos",
         {{"dtaapos", 5}},
         "Erro na sincronização: Data inválida em \"dtaapos\""},
        {"required period", "agenda.periodo", {{"inicio", "2026-01-01"}}, "Parâmetros inicio e fim são obrigatórios"},
        {"fetch without cod", "agenda.obter", {{"cod", "5"}}, "cod é obrigatório"},
        {"edit without cod", "agenda.alterar", {{"titulo", "x"}}, "cod é obrigatório"},
        {"delete without cod", "agenda.excluir", ordered_json::object(), "cod é obrigatório"},
        {"create without title", "agenda.novo", {{"titulo", "  "}, {"inicio", "2026-01-01"}}, "titulo é obrigatório"},
        {"create without end",
         "agenda.novo",
         {{"titulo", "x"}, {"inicio", "2026-01-01"}},
         "inicio e fim são obrigatórios"},
        {"edit without title", "agenda.alterar", {{"cod", propria}}, "titulo é obrigatório"},
        {"unknown action", "agenda.listar", ordered_json::object(), "Comando não reconhecido: agenda.listar"},
    };
    // Taken before the refused requests and compared after them, so a command that answers with an
    // error yet still writes is caught.
    const std::string antes =
        Sql("SELECT string_agg(concat_ws('|', cod, codemp, titulo, inicio), ';' ORDER BY cod) "
            "FROM geral.agenda_eventos");
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_NE(answer["status"], "success");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // The loop only requires a status other than success; an unknown action has a status of its
    // own.
    EXPECT_EQ(Request("agenda.listar")["status"], "invalid_command");
    EXPECT_EQ(
        Sql("SELECT string_agg(concat_ws('|', cod, codemp, titulo, inicio), ';' ORDER BY cod) FROM "
            "geral.agenda_eventos"),
        antes
    );

    // The session's own event is fetched and deleted; the group's other company is reached when named.
    const ordered_json obtido = Request("agenda.obter", {{"cod", propria}})["data"]["evento"];
    EXPECT_EQ(obtido["titulo"], "Própria");
    EXPECT_EQ(obtido["inicio"], "2026-03-05T10:00:00");
    // The single fetch leaves this field out, while the period list carries it.
    EXPECT_FALSE(obtido.contains("integracao_atualizado_em"));
    EXPECT_EQ(Request("agenda.excluir", {{"cod", propria}})["message"], "Evento excluído com sucesso");
    EXPECT_EQ(Request("agenda.excluir", {{"cod", filial}, {"codemp", 2}})["status"], "success");
    // Only company 3's event is left, so each delete removed its own row and nothing else.
    EXPECT_EQ(Sql("SELECT string_agg(cod::text, ',') FROM geral.agenda_eventos"), std::to_string(beta));
}

TEST_F(TAgendaCmd, MirroredEventsCanBeDeletedAndBadTimesAreAnswered) {
    const int os = InserirOS(1, "A", ", dtaentrg", ", '2026-05-20'");
    // The order was inserted directly; it is this edit through the command that creates the
    // mirrored event, under the key OS:company:order.
    Request("os.alterar", {{"cod", os}, {"eqp_dsc", "x"}, {"dtaentrg", "2026-05-20"}});
    const int espelho = Int(fmt::format("SELECT cod FROM geral.agenda_eventos WHERE origem_chave = 'OS:1:{}'", os));
    EXPECT_EQ(Request("agenda.excluir", {{"cod", espelho}})["status"], "success");

    const ordered_json ruim = Evento({{"inicio", "amanhã"}});
    EXPECT_EQ(ruim["status"], "error");
    EXPECT_EQ(ruim["message"].get<std::string>().rfind("Erro ao criar evento: ", 0), 0u) << ruim.dump();
    const int cod = Novo(ordered_json::object());
    // Sent with Request and not Evento, which would fill in the missing start and end.
    const ordered_json vazio = Request("agenda.alterar", {{"cod", cod}, {"titulo", "x"}});
    EXPECT_EQ(vazio["message"].get<std::string>().rfind("Erro ao alterar evento: ", 0), 0u) << vazio.dump();
    // The one event is the one from Novo: the mirrored event is gone and the refused create left
    // no row.
    EXPECT_EQ(Contar(), 1);
}

// Every text of an event is within a width, the observation (a text column) too: a month of events is read whole,
// so no event may make it unreadable. At the width it is stored; one character past it nothing is written.
TEST_F(TAgendaCmd, EventTextsAreBoundedOnEveryWrite) {
    // Chave is the key in the request and also the name the error quotes; Coluna is where it is
    // stored. They differ for "local", kept in local_evt.
    const struct {
        const char* Chave;
        const char* Coluna;
        size_t Largura;
    } cases[] = {
        {"observacao", "observacao", 10000},
        {"titulo", "titulo", 200},
        {"local", "local_evt", 200},
        {"responsavel", "responsavel", 100},
        {"cliente", "cliente", 100},
        {"recurso_nome", "recurso_nome", 100},
        {"tipo", "tipo", 30},
        {"status", "status", 20},
        {"origem", "origem", 30},
    };
    for (const char* acao : {"agenda.novo", "agenda.alterar"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", acao, c.Chave));
            const int cod = Novo(ordered_json::object());
            std::string cabe;
            // "é" takes two bytes in UTF-8, so 200 of them make 400 bytes and a limit counted in
            // bytes would refuse a title that fits.
            for (size_t i = 0; i < c.Largura; ++i) cabe += "é";  // counted in characters, not bytes
            ordered_json dados = {
                {"titulo", "Visita"}, {"inicio", "2026-03-10 09:00:00"}, {"fim", "2026-03-10 10:00:00"}};
            if (std::string_view(acao) == "agenda.alterar") dados["cod"] = cod;
            dados[c.Chave] = cabe;
            ordered_json r = Request(acao, dados);
            ASSERT_EQ(r["status"], "success") << r.dump().substr(0, 300);
            // An edit is checked on the event made above, a create on the new one its answer
            // names.
            const int gravado = std::string_view(acao) == "agenda.alterar" ? cod : r["data"]["cod"].get<int>();
            EXPECT_EQ(Linha(gravado, fmt::format("char_length({})", c.Coluna)), std::to_string(c.Largura));

            const int antes = Contar();
            dados[c.Chave] = cabe + "x";
            r = Request(acao, dados);
            EXPECT_EQ(r["status"], "error");
            EXPECT_NE(
                r["message"].get<std::string>().find(
                    fmt::format("Campo \"{}\" excede o tamanho máximo de {} caracteres", c.Chave, c.Largura)
                ),
                std::string::npos
            ) << r.dump().substr(0, 300);
            // The count catches a create that wrote despite the error, the length below an edit
            // that did.
            EXPECT_EQ(Contar(), antes);
            EXPECT_EQ(Linha(gravado, fmt::format("char_length({})", c.Coluna)), std::to_string(c.Largura));
        }
    }
}

TEST_F(TAgendaCmd, OrderSynchronisationWithAndWithoutAChangeDate) {
    // The two orders differ in dtalter, 1 January and 15 February, so a change date of 1 February
    // selects only the second.
    const int velho =
        Int("INSERT INTO vendas.vnd (codemp, stavnd, dtaentrg, codcli, dtalter) VALUES (1, 'A', '2026-03-01', 5, "
            "'2026-01-01') RETURNING cod");
    const int novo =
        Int("INSERT INTO vendas.vnd (codemp, stavnd, dtaentrg, codcli, dtalter) VALUES (1, 'A', '2026-03-02', 5, "
            "'2026-02-15') RETURNING cod");
    const auto eventos = [&] {
        return Sql(
            "SELECT coalesce(string_agg(origem_id::text, ',' ORDER BY origem_id), '') FROM geral.agenda_eventos "
            "WHERE origem = 'pedido'"
        );
    };
    const ordered_json recentes = Request("agenda.sincronizar_pedidos", {{"dtaapos", "2026-02-01"}});
    EXPECT_EQ(recentes["status"], "success");
    EXPECT_EQ(recentes["message"], "Sincronização de pedidos concluída");
    EXPECT_EQ(eventos(), std::to_string(novo));
    // Without dtaapos there is no lower bound and the older order gets its event too; the newer
    // one keeps its single event.
    EXPECT_EQ(Request("agenda.sincronizar_pedidos")["status"], "success");
    EXPECT_EQ(eventos(), fmt::format("{},{}", velho, novo));

    // The batch is one statement: an event held past the bound of a command's lock waits refuses it whole, in the
    // server's words, with no order's event changed; free, every one follows its order.
    ServerConfig().LockWaitTimeout = 1;
    // Both events are now due to change from agendado to concluido, so a batch applied in part
    // would show as a mix of the two.
    Db->Exec("UPDATE vendas.vnd SET stavnd = 'F' WHERE codemp = 1");
    const std::string estados = "SELECT string_agg(status, ',' ORDER BY origem_id) FROM geral.agenda_eventos";
    // The lock needs a connection and a transaction of its own, since a row lock holds back only
    // other transactions.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    // Only the newer order's event is locked. The older one is free, so it would turn concluido if
    // the orders were written one by one.
    trava->Exec(
        fmt::format("SELECT 1 FROM geral.agenda_eventos WHERE origem_chave = 'PEDIDO_VENDA:1:{}' FOR UPDATE", novo)
    );
    const ordered_json ocupada = Request("agenda.sincronizar_pedidos");
    // The request has already returned with its refusal; the lock has to go before the retry
    // below, which would otherwise be refused as well.
    trava->Exec("COMMIT");
    EXPECT_EQ(
        ocupada.value("message", ""),
        "Erro na sincronização: Servidor ocupado: o registro está bloqueado por outra operação; tente novamente em "
        "alguns segundos"
    ) << ocupada.dump();
    EXPECT_EQ(Sql(estados), "agendado,agendado");
    EXPECT_EQ(Request("agenda.sincronizar_pedidos")["status"], "success");
    EXPECT_EQ(Sql(estados), "concluido,concluido");
}
}  // namespace
