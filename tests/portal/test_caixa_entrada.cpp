/*
 * Drives the caixaentrada commands and the PublicarNaCaixa function against a real PostgreSQL
 * schema and checks both the answers and the rows left behind. Tests seed entries with direct SQL,
 * send requests through the session's token, then read the table and its history back as text
 * joined with bars. Seeding by SQL writes no history, so the history counts cover only what the
 * commands did. Company 3's entries are planted beside company 1's to show that no listing, count
 * or change reaches across. Within a test the steps often build on each other's rows, so their
 * order matters.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/portal/uCaixaEntradaPublisher.hpp"
#include "support/MasterDb.hpp"

namespace {
// A concrete command to hand to PublicarNaCaixa, which takes its command by pointer. The tests
// call nothing on it themselves.
class TPlainCommand : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    // Overridden so that the class can be instantiated; no test here reaches this answer.
    TServerResponse Execute(std::string_view, const ordered_json&) override { return Fail("sem ações"); }
};

// The inbox of company 1 (the session's); company 3 belongs to another group.
class TCaixaEntrada : public TMasterDb {
protected:
    // An entry of company `idemp` received `minutos` minutes ago; its id.
    int64_t Entrada(
        std::string_view titulo,
        std::string_view status,
        int prioridade,
        int minutos,
        int idemp = 1,
        std::string_view extra = "NULL"
    ) {
        // `extra` goes into the statement as a bare SQL expression, so a summary must bring its
        // own quotes ("'Confirmar PEDIDO 12'") while the default NULL stays a null. Title and
        // status are quoted here and must not contain an apostrophe. The age is taken from the
        // database's now(), which lets a test fix the order of arrival without waiting.
        return std::stoll(Scalar(fmt::format(
            "INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, "
            "recebido_em) VALUES ({}, 'INTEGRACAO', 'EVENTO', '{}', {}, '{}', {}, now() - interval '{} minutes') "
            "RETURNING id",
            idemp,
            status,
            prioridade,
            titulo,
            extra,
            minutos
        )));
    }
    // Titles of a listing, in answer order.
    static std::vector<std::string> Titulos(const ordered_json& answer) {
        // The answer is const, so operator[] cannot create a key that is absent: check for success
        // before calling this.
        std::vector<std::string> out;
        for (const ordered_json& row : answer["data"]["items"]) out.push_back(row.value("titulo", ""));
        return out;
    }
    // `expr` is any SQL expression over the row, not just a column name. A null result reads as
    // "(null)", but inside concat_ws a null is skipped together with its bar, so callers that must
    // see one wrap it in COALESCE.
    std::string Coluna(int64_t id, std::string_view expr) {
        return Scalar(fmt::format(
            "SELECT COALESCE(CAST({} AS text), '(null)') FROM integracao.caixa_entrada WHERE id = {}", expr, id
        ));
    }
    // Counts the entry's history rows of a single action, so rows written by other actions on the
    // same entry don't disturb the number.
    int Historicos(int64_t id, std::string_view acao) {
        return std::stoi(Scalar(fmt::format(
            "SELECT count(*) FROM integracao.caixa_entrada_historico WHERE identrada = {} AND acao = '{}'", id, acao
        )));
    }
    // Built over the fixture's own sessions, pool and token, so the publisher works in the same
    // database that the assertions read.
    std::unique_ptr<TPlainCommand> Command() { return std::make_unique<TPlainCommand>(*Sessions, *Pool, Token); }
};

// The total stays at 600 whatever the page size or offset, since it counts matches and not the
// rows returned.
TEST_F(TCaixaEntrada, ListingLimitsCountEveryMatch) {
    Sql("INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo) "
        "SELECT 1, 'INTEGRACAO', 'EVENTO', 'NOVO', 2, 'Lote ' || g FROM generate_series(1, 600) g");
    // Would make the total 601 if the listing let another company's rows in.
    Entrada("Alheia", "NOVO", 2, 1, 3);
    struct TCase {
        const char* Name;
        ordered_json Data;
        size_t Items;
    };
    // Limits are forced into a range instead of being refused: 0 falls back to 100 and 1000 is cut
    // to 500. A limit sent as text counts as not sent. Offset 590 with limit 50 leaves rows 591 to
    // 600, hence 10 items.
    const TCase cases[] = {
        {"no limit: 100", ordered_json::object(), 100},
        {"limit 0: 100", {{"limite", 0}}, 100},
        {"limit above 500: 500", {{"limite", 1000}}, 500},
        {"limit 7", {{"limite", 7}}, 7},
        {"limit as text is absent: 100", {{"limite", "7"}}, 100},
        {"offset near the end", {{"limite", 50}, {"offset", 590}}, 10},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Request("caixaentrada.listar", c.Data);
        ASSERT_EQ(a["status"], "success") << a.dump();
        EXPECT_EQ(a["data"]["items"].size(), c.Items);
        EXPECT_EQ(a["data"]["total"], 600);
    }
}

// The ages and priorities below are chosen so that each sort key is decided by some pair of rows.
// "Novo baixo" is the newest of its status yet comes last in it, because priority outranks age;
// "Novo recente" (5 minutes) beats "Novo antigo" (40) only on age, both having priority 3.
TEST_F(TCaixaEntrada, ListingFiltersOrderAndRowForm) {
    Entrada("Erro leve", "COM_ERRO", 1, 50);
    Entrada("Novo antigo", "NOVO", 3, 40);
    Entrada("Novo recente", "NOVO", 3, 5);
    Entrada("Novo baixo", "NOVO", 1, 1);
    Entrada("Em analise", "EM_ANALISE", 3, 2);
    Entrada("Feito", "PROCESSADO", 3, 3);
    Entrada("Ignorado", "IGNORADO", 3, 4);
    Entrada("Entrada axb", "AGUARDANDO", 2, 6);
    // The title has no "pedido" in it, so a search for that word can find this row only through
    // the summary, and only if case is ignored.
    Entrada("Outro", "NOVO", 2, 7, 1, "'Confirmar PEDIDO 12'");
    // Priority 3 and the newest of all: it would head the NOVO group if the company filter were
    // lost.
    Entrada("Novo da outra empresa", "NOVO", 3, 0, 3);
    // Entrada always writes the same origin and kind and sets no responsible, so one row is
    // altered afterwards to give those filters something to find.
    Sql("UPDATE integracao.caixa_entrada SET origem = 'VEXAPORTAL', tipo = 'NOVO_PEDIDO', responsavel_id = 9 "
        "WHERE titulo = 'Novo antigo'");

    struct TCase {
        const char* Name;
        ordered_json Data;
        std::vector<std::string> Titulos;
    };
    // Statuses sort by a rank of their own and not by the alphabet: COM_ERRO, NOVO, EM_ANALISE,
    // AGUARDANDO, PROCESSADO, IGNORADO. The pending filter drops the last two. The search text
    // works as a LIKE pattern, so "a_b" finds "axb" although no title contains an underscore.
    const TCase cases[] = {
        {"status order, then priority, then newest",
         ordered_json::object(),
         {"Erro leve",
          "Novo recente",
          "Novo antigo",
          "Outro",
          "Novo baixo",
          "Em analise",
          "Entrada axb",
          "Feito",
          "Ignorado"}},
        {"status in lower case", {{"status", " novo "}}, {"Novo recente", "Novo antigo", "Outro", "Novo baixo"}},
        {"pending hides the settled",
         {{"pendentes", true}},
         {"Erro leve", "Novo recente", "Novo antigo", "Outro", "Novo baixo", "Em analise", "Entrada axb"}},
        {"search ignores case, reaches the summary", {{"busca", "pedido"}}, {"Outro"}},
        {"underscore is a wildcard", {{"busca", "a_b"}}, {"Entrada axb"}},
        {"origin and kind in lower case", {{"origem", "vexaportal"}, {"tipo", "novo_pedido"}}, {"Novo antigo"}},
        {"responsible", {{"responsavel_id", 9}}, {"Novo antigo"}},
        {"priority", {{"prioridade", 1}}, {"Erro leve", "Novo baixo"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Request("caixaentrada.listar", c.Data);
        ASSERT_EQ(a["status"], "success") << a.dump();
        EXPECT_EQ(Titulos(a), c.Titulos);
        // Every case has fewer matches than the default limit of 100, so the total and the number
        // of items agree here.
        EXPECT_EQ(a["data"]["total"], c.Titulos.size());
    }

    // This row was inserted with a null summary and without reference or responsible, which makes
    // it the one to show how empty columns are answered.
    const ordered_json row = Request("caixaentrada.listar", {{"busca", "Erro leve"}})["data"]["items"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    // Compares the order as well as the names, since ordered_json keeps keys as they were written.
    // Adding, dropping or moving a field of the listing row needs the same change here.
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{
            "id",
            "idemp",
            "origem",
            "tipo",
            "status",
            "prioridade",
            "titulo",
            "resumo",
            "remetente",
            "referencia_tipo",
            "referencia_id",
            "referencia_chave",
            "mensagem_erro",
            "tentativas",
            "requer_acao",
            "responsavel_id",
            "responsavel_nome",
            "recebido_em",
            "atualizado_em"})
    );
    // A null reaches the client as an empty text or 0, not as a JSON null.
    EXPECT_EQ(row["resumo"], "");
    EXPECT_EQ(row["referencia_id"], 0);
    EXPECT_EQ(row["responsavel_id"], 0);
    EXPECT_EQ(row["requer_acao"], false);
    // Position 10 comes right after a ten-character date, so a 'T' there marks the ISO form.
    EXPECT_EQ(row["recebido_em"].get<std::string>().at(10), 'T') << row.dump();
}

// Entry c is settled, so it counts under its status but not among the origins, which cover pending
// entries only. Entry d belongs to company 3 and appears in neither list.
TEST_F(TCaixaEntrada, SummaryCountsByStatusAndPendingByOrigin) {
    Entrada("a", "NOVO", 2, 1);
    Entrada("b", "NOVO", 2, 1);
    Entrada("c", "PROCESSADO", 2, 1);
    Entrada("d", "NOVO", 2, 1, 3);
    Sql("UPDATE integracao.caixa_entrada SET origem = 'FISCAL' WHERE titulo = 'b'");
    const ordered_json a = Request("caixaentrada.resumo");
    ASSERT_EQ(a["status"], "success") << a.dump();
    // Whole arrays are compared, so an extra field, a status listed with zero or another order of
    // the groups would fail too.
    EXPECT_EQ(
        a["data"]["status"],
        ordered_json::parse(R"([{"status":"NOVO","quantidade":2},{"status":"PROCESSADO","quantidade":1}])")
    );
    EXPECT_EQ(
        a["data"]["origens"],
        ordered_json::parse(R"([{"origem":"FISCAL","quantidade":1},{"origem":"INTEGRACAO","quantidade":1}])")
    );
}

TEST_F(TCaixaEntrada, PublishingUpsertsByKeyAndRecordsEachArrival) {
    // The origin is trimmed and put in upper case, " erp " becoming "ERP". A referencia_id of 0 is
    // stored as null, which the joined text further down shows by having no fourth part.
    const ordered_json primeiro = Request(
        "caixaentrada.publicar",
        {{"titulo", " Primeiro "}, {"referencia_chave", "ERP:1"}, {"origem", " erp "}, {"referencia_id", 0}}
    );
    ASSERT_EQ(primeiro["status"], "success") << primeiro.dump();
    EXPECT_EQ(primeiro["message"], "Entrada registrada");
    const int64_t id = primeiro["data"]["id"];
    // Moves the entry off its initial status; otherwise a second arrival that reset it to NOVO
    // would look the same as one that left it alone.
    Request("caixaentrada.status", {{"id", id}, {"status", "AGUARDANDO"}});

    const ordered_json segundo =
        Request("caixaentrada.publicar", {{"titulo", "Segundo"}, {"referencia_chave", "ERP:1"}});
    EXPECT_EQ(segundo["data"]["id"], id);
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada"), "1");
    EXPECT_EQ(
        Coluna(id, "concat_ws('|', titulo, status, origem, referencia_id)"), "Segundo|AGUARDANDO|ERP"
    );  // the entry keeps its status, origin and reference
    EXPECT_EQ(Historicos(id, "RECEBIDO"), 2);
    // The history row describes the arrival, not the entry: NOVO and the default origin
    // INTEGRACAO, although the entry itself stays AGUARDANDO with origin ERP. The leading bar
    // shows that status_anterior is an empty text, since concat_ws would have skipped a null.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status_anterior, status_novo, observacao, usuario_nome, usuario_id) "
            "FROM integracao.caixa_entrada_historico WHERE identrada = {} AND acao = 'RECEBIDO' ORDER BY id DESC "
            "LIMIT 1",
            id
        )),
        "|NOVO|Entrada registrada por INTEGRACAO|Sistema|1"
    );

    // An error message is the exception to keeping the status: it moves even a known entry to
    // COM_ERRO.
    Request("caixaentrada.publicar", {{"titulo", "Terceiro"}, {"referencia_chave", "ERP:1"}, {"mensagem_erro", "x"}});
    EXPECT_EQ(Coluna(id, "status"), "COM_ERRO");

    // Without a key, or with an empty one, there is nothing to match on, so each publishing makes
    // an entry of its own.
    Request("caixaentrada.publicar", {{"titulo", "Sem chave"}});
    Request("caixaentrada.publicar", {{"titulo", "Sem chave"}, {"referencia_chave", ""}});
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada WHERE titulo = 'Sem chave'"), "2");
}

TEST_F(TCaixaEntrada, PublishingValues) {
    // Stored is the row read back as priority|payload|status, or "(none)" when the request must
    // leave no row.
    struct TCase {
        const char* Name;
        ordered_json Data;
        std::string Status, Message, Stored;
    };
    // Priority is held between 1 and 3: 9 becomes 3, 0 becomes 1, and an absent one becomes 2.
    // Only a payload sent as text is stored; an object is replaced by {}. Each case has its own
    // title because the title is how its row is found again.
    const TCase cases[] = {
        {"priority 9 stores 3", {{"titulo", "p9"}, {"prioridade", 9}}, "success", "Entrada registrada", "3|{}|NOVO"},
        {"priority 0 stores 1", {{"titulo", "p0"}, {"prioridade", 0}}, "success", "Entrada registrada", "1|{}|NOVO"},
        {"no priority stores 2", {{"titulo", "pn"}}, "success", "Entrada registrada", "2|{}|NOVO"},
        {"payload as an object stores {}",
         {{"titulo", "po"}, {"payload", {{"a", 1}}}},
         "success",
         "Entrada registrada",
         "2|{}|NOVO"},
        {"payload as text is kept",
         {{"titulo", "pt"}, {"payload", R"({"a": 1})"}, {"mensagem_erro", "falhou"}},
         "success",
         "Entrada registrada",
         R"(2|{"a": 1}|COM_ERRO)"},
        {"payload text that is not JSON",
         {{"titulo", "pi"}, {"payload", "{nao"}},
         "error",
         "Erro ao publicar entrada: Valor inválido em \"payload\"",
         "(none)"},
        {"no title", {{"titulo", "  "}}, "error", "titulo é obrigatório", "(none)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Request("caixaentrada.publicar", c.Data);
        EXPECT_EQ(a["status"], c.Status) << a.dump();
        EXPECT_TRUE(a.value("message", "").starts_with(c.Message)) << a.dump();
        const std::string titulo = c.Data.value("titulo", "");
        // Queried directly and not through Coluna, because a refused request has no id and no row
        // to read.
        const TPgResultSet rs = Db->Exec(fmt::format(
            "SELECT concat_ws('|', prioridade, payload, status) FROM integracao.caixa_entrada WHERE titulo = '{}'",
            titulo
        ));
        EXPECT_EQ(rs.Rows() == 0 ? "(none)" : std::string(rs.Value(0, 0)), c.Stored);
    }
    // Five of the seven cases are accepted and write one history row each; the two refused ones
    // write none. This count has to come before the loops below, which publish more.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada_historico"), "5");
    // A payload sent as an object or a list is not kept, and the answer says so; a text or none says nothing.
    for (const ordered_json& payload : {ordered_json{{"a", 1}}, ordered_json::array({1, 2})})
        EXPECT_EQ(
            Request("caixaentrada.publicar", {{"titulo", "pd"}, {"payload", payload}})["data"]["payload_descartado"],
            true
        );
    // The key is left out altogether when nothing was dropped; it is not sent as false.
    for (const ordered_json& payload : {ordered_json("{}"), ordered_json(nullptr)})
        EXPECT_FALSE(Request("caixaentrada.publicar", {{"titulo", "pk"}, {"payload", payload}})["data"].contains(
            "payload_descartado"
        ));
}

// The steps run on one entry in sequence, each starting from the status the previous one left.
TEST_F(TCaixaEntrada, StatusMovesKeepTheirTimesAndCounts) {
    const int64_t id = Entrada("Com erro", "COM_ERRO", 2, 10);
    const int64_t alheia = Entrada("Alheia", "NOVO", 2, 10, 3);
    struct TStep {
        const char* Name;
        ordered_json Data;
        std::string Message;
        std::string Stored;  // status|tentativas|iniciado_em set|processado_em set
    };
    // The status is validated before the entry is looked up, so a bad status with an unknown id
    // answers "Status inválido". Going from COM_ERRO into EM_ANALISE raises tentativas from 0 to
    // 1, and repeating EM_ANALISE leaves it at 1. PROCESSADO and IGNORADO both set processado_em,
    // and going back to AGUARDANDO clears it.
    const TStep steps[] = {
        {"outside the six, even for a missing id",
         {{"id", 999999}, {"status", "FEITO"}},
         "Status inválido",
         "COM_ERRO|0|f|f"},
        {"missing entry", {{"id", 999999}, {"status", "NOVO"}}, "Entrada não encontrada", "COM_ERRO|0|f|f"},
        {"another company's entry", {{"id", alheia}, {"status", "NOVO"}}, "Entrada não encontrada", "COM_ERRO|0|f|f"},
        {"from error into analysis", {{"id", id}, {"status", "em_analise"}}, "Situação atualizada", "EM_ANALISE|1|t|f"},
        {"analysis again counts nothing",
         {{"id", id}, {"status", "EM_ANALISE"}},
         "Situação atualizada",
         "EM_ANALISE|1|t|f"},
        {"done", {{"id", id}, {"status", "PROCESSADO"}}, "Situação atualizada", "PROCESSADO|1|t|t"},
        {"back to waiting clears done",
         {{"id", id}, {"status", "AGUARDANDO"}},
         "Situação atualizada",
         "AGUARDANDO|1|t|f"},
        {"dismissed", {{"id", id}, {"status", "IGNORADO"}}, "Situação atualizada", "IGNORADO|1|t|t"},
    };
    std::string iniciado;
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Name);
        const ordered_json a = Request("caixaentrada.status", s.Data);
        EXPECT_EQ(a.value("message", ""), s.Message) << a.dump();
        EXPECT_EQ(
            Coluna(id, "concat_ws('|', status, tentativas, iniciado_em IS NOT NULL, processado_em IS NOT NULL)"),
            s.Stored
        );
        // "|t|" can only match iniciado_em, because processado_em ends the text with no bar after
        // it. The time is captured at the first step that sets it, so the later steps have a
        // chance to overwrite it.
        if (iniciado.empty() && s.Stored.find("|t|") != std::string::npos) iniciado = Coluna(id, "iniciado_em");
    }
    EXPECT_EQ(Coluna(id, "iniciado_em"), iniciado);  // set once
    EXPECT_EQ(Coluna(alheia, "status"), "NOVO");

    const ordered_json h = Request("caixaentrada.historico", {{"id", id}});
    // Eight steps less the three refused ones. The repeated EM_ANALISE has its row too, although
    // it changed nothing in the entry. Newest comes first, so item 0 is the dismissal.
    ASSERT_EQ(h["data"]["items"].size(), 5u) << h.dump();
    const ordered_json& ultimo = h["data"]["items"][0];
    EXPECT_EQ(ultimo["status_anterior"], "AGUARDANDO");
    EXPECT_EQ(ultimo["status_novo"], "IGNORADO");
    EXPECT_EQ(ultimo["acao"], "ALTERACAO_STATUS");
    EXPECT_EQ(ultimo["usuario_nome"], "Teste");  // the session's user, whatever a request says
    // The history gives times in display form, 19 characters with slashes at 2 and 5 and a colon
    // at 13, unlike the ISO times of the listing.
    const std::string quando = ultimo["criado_em"];
    EXPECT_EQ(quando.size(), 19u);
    EXPECT_EQ(quando.substr(2, 1) + quando.substr(5, 1) + quando.substr(13, 1), "//:") << quando;
    // An unknown id gives an empty list here, not the "Entrada não encontrada" of the other
    // commands.
    EXPECT_EQ(Request("caixaentrada.historico", {{"id", 424242}})["data"]["items"], ordered_json::array());
}

// A change and its history row are one: when the history row is refused, the answer is an error and nothing of
// the change is stored, so a retry posts once.
TEST_F(TCaixaEntrada, AChangeAndItsHistoryRowCommitTogether) {
    // User 4 gets access to company 1 so that the assignment passes the check of the responsible
    // and really reaches the history insert, where the trigger raises. Without that access it
    // would be refused earlier and show nothing about the rollback.
    const int64_t id = Entrada("Nova", "NOVO", 2, 10);
    Sql(R"sql(
        INSERT INTO usuario."user" (cod, login, nome) VALUES (4, 'quatro', 'Quatro');
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (4, 1);
        CREATE FUNCTION integracao.recusa_historico() RETURNS trigger LANGUAGE plpgsql AS
        $$ BEGIN RAISE EXCEPTION 'histórico recusado'; END $$;
        CREATE TRIGGER recusa BEFORE INSERT ON integracao.caixa_entrada_historico
            FOR EACH ROW EXECUTE FUNCTION integracao.recusa_historico();
    )sql");
    // A picture of the whole table, not just of this entry, so a published row left behind is
    // noticed as well as a changed one.
    const std::string antes = Scalar(
        "SELECT string_agg(concat_ws('|', id, status, titulo, responsavel_id), ';' ORDER BY id) "
        "FROM integracao.caixa_entrada"
    );
    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Prefix;
    };
    const TCaso casos[] = {
        {"publishing",
         "caixaentrada.publicar",
         {{"titulo", "Pedido"}, {"referencia_chave", "K1"}},
         "Erro ao publicar entrada: "},
        {"publishing onto a key",
         "caixaentrada.publicar",
         {{"titulo", "Outro"}, {"referencia_chave", "K1"}},
         "Erro ao publicar entrada: "},
        {"a status change",
         "caixaentrada.status",
         {{"id", id}, {"status", "PROCESSADO"}},
         "Erro ao atualizar situação: "},
        {"an assignment",
         "caixaentrada.atribuir",
         {{"id", id}, {"responsavel_id", 4}},
         "Erro ao atribuir responsável: "},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Request(c.Command, c.Data);
        EXPECT_EQ(a.value("status", ""), "error") << a.dump();
        // rfind with position 0 matches only at the start. The rest of the message is the
        // database's own text and is left unchecked.
        EXPECT_EQ(a.value("message", "").rfind(c.Prefix, 0), 0u) << a.dump();
        EXPECT_EQ(
            Scalar("SELECT string_agg(concat_ws('|', id, status, titulo, responsavel_id), ';' ORDER BY id) "
                   "FROM integracao.caixa_entrada"),
            antes
        );
    }
}

TEST_F(TCaixaEntrada, AssignmentToNobodyStillStartsANewEntry) {
    const int64_t id = Entrada("Nova", "NOVO", 2, 10);
    // Gives the entry a responsible first, so that the assignment to 0 has something to clear.
    Sql(fmt::format("UPDATE integracao.caixa_entrada SET responsavel_id = 5 WHERE id = {}", id));
    // Id 0 clears the responsible but keeps the free name "Ana". The "Bia" sent as the acting user
    // is ignored: the history below names the session's user, "Teste".
    const ordered_json a = Request(
        "caixaentrada.atribuir",
        {{"id", id}, {"responsavel_id", 0}, {"responsavel_nome", "Ana"}, {"usuario_nome", "Bia"}}
    );
    EXPECT_ANSWER(a, "success", "Responsável atualizado");
    // The null id is turned into -1 because concat_ws would skip it and shift the other parts.
    EXPECT_EQ(
        Coluna(id, "concat_ws('|', COALESCE(responsavel_id, -1), responsavel_nome, status, iniciado_em IS NOT NULL)"),
        "-1|Ana|EM_ANALISE|t"
    );
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status_anterior, status_novo, acao, observacao, usuario_nome) "
               "FROM integracao.caixa_entrada_historico"),
        "NOVO|EM_ANALISE|ATRIBUICAO|Responsável: Ana|Teste"
    );
    // User 8 does not exist yet. The same id is used through the rest of the test, gaining first a
    // login, then access to company 1, and then being deactivated.
    const int64_t aguardando = Entrada("Aguardando", "AGUARDANDO", 2, 10);
    EXPECT_ANSWER(
        Request("caixaentrada.atribuir", {{"id", aguardando}, {"responsavel_id", 8}}),
        "error",
        "Usuário responsável não encontrado"
    );
    EXPECT_EQ(Coluna(aguardando, "concat_ws('|', COALESCE(responsavel_id, -1), status)"), "-1|AGUARDANDO");
    // A user who reaches only another company is no one this company's entry is assigned to.
    Sql(R"sql(INSERT INTO usuario."user" (cod, login, nome) VALUES (8, 'oito', 'Oito');
              INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (8, 3, TRUE))sql");
    EXPECT_ANSWER(
        Request("caixaentrada.atribuir", {{"id", aguardando}, {"responsavel_id", 8}, {"responsavel_nome", "Administrador"}}),
        "error",
        "Usuário responsável não encontrado"
    );
    EXPECT_EQ(Coluna(aguardando, "concat_ws('|', COALESCE(responsavel_id, -1), status)"), "-1|AGUARDANDO");
    // Once he reaches it, he is named as the server knows him.
    Sql("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (8, 1, TRUE)");
    // With a real user the name sent is overridden by the one in the user table, "Oito". The
    // status stays AGUARDANDO, since of the two entries assigned so far only the NOVO one was
    // moved into analysis.
    Request(
        "caixaentrada.atribuir",
        {{"id", aguardando}, {"responsavel_id", 8}, {"responsavel_nome", "Administrador"}, {"usuario_nome", "Bia"}}
    );
    EXPECT_EQ(Coluna(aguardando, "concat_ws('|', responsavel_id, responsavel_nome, status)"), "8|Oito|AGUARDANDO");
    // A deactivated user, whom the login turns away, is put in charge of nothing.
    const int64_t inativo = Entrada("Inativo", "NOVO", 2, 10);
    // His access to company 1 is still in place, so the refusal can come only from his own status.
    Sql(R"sql(UPDATE usuario."user" SET status = FALSE WHERE cod = 8)sql");
    EXPECT_ANSWER(
        Request("caixaentrada.atribuir", {{"id", inativo}, {"responsavel_id", 8}}),
        "error",
        "Usuário responsável não encontrado"
    );
    // Still NOVO: a refused assignment does not start the entry either.
    EXPECT_EQ(Coluna(inativo, "concat_ws('|', COALESCE(responsavel_id, -1), status)"), "-1|NOVO");
    EXPECT_ANSWER(Request("caixaentrada.atribuir", {{"id", 999999}}), "error", "Entrada não encontrada");
}

TEST_F(TCaixaEntrada, ObtainingOneEntryAndAnUnknownAction) {
    const int64_t id = Entrada("Uma", "NOVO", 2, 10);
    const ordered_json a = Request("caixaentrada.obter", {{"id", id}});
    ASSERT_EQ(a["status"], "success") << a.dump();
    // The single item carries fields the listing row does not have, among them processado_em and
    // recebido_em_iso.
    const ordered_json& item = a["data"]["item"];
    EXPECT_EQ(item["titulo"], "Uma");
    EXPECT_TRUE(item.contains("processado_em"));
    EXPECT_EQ(item["recebido_em_iso"].get<std::string>().at(10), 'T');
    // Another company's entry gets the same answer as an id that does not exist, so the answer
    // does not reveal that it is there.
    EXPECT_ANSWER(
        Request("caixaentrada.obter", {{"id", Entrada("Alheia", "NOVO", 2, 1, 3)}}), "error", "Entrada não encontrada"
    );
    // The unknown command is quoted back in the case in which it was sent.
    EXPECT_ANSWER(Request("CaixaEntrada.Apagar"), "invalid_command", "Comando não reconhecido: CaixaEntrada.Apagar");
}

TEST_F(TCaixaEntrada, PublisherPostsWithoutHistoryAndNeverRaises) {
    const std::unique_ptr<TPlainCommand> command = Command();
    // Each of the three calls lacks one thing the publisher needs: a company, a title that is not
    // blank, a command. The other arguments are good, so the empty table can be put down to that
    // one alone, and none of the calls reports an error to its caller.
    PublicarNaCaixa(
        command.get(), 0, "vexaportal", "novo_pedido", "Sem empresa", "", "", "pedido", "K:0", 1, 3, "{}", ""
    );
    PublicarNaCaixa(command.get(), 1, "vexaportal", "novo_pedido", "   ", "", "", "pedido", "K:1", 1, 3, "{}", "");
    PublicarNaCaixa(nullptr, 1, "vexaportal", "novo_pedido", "Sem comando", "", "", "pedido", "K:2", 1, 3, "{}", "");
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada"), "0");

    // The same key twice gives one row with the later title, as with the publicar command, and
    // origin, kind and reference type are stored in upper case.
    PublicarNaCaixa(
        command.get(), 1, "vexaPortal", "novo_pedido", "Pedido 7", "1 item(ns)", "Cli", "pedido", "K:7", 7, 3, "{}", ""
    );
    PublicarNaCaixa(
        command.get(), 1, "vexaPortal", "novo_pedido", "Pedido 7 de novo", "", "Cli", "pedido", "K:7", 7, 3, "{}", ""
    );
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', count(*), max(origem), max(tipo), max(referencia_tipo), max(titulo), max(status), "
            "max(prioridade)) FROM integracao.caixa_entrada"
        ),
        "1|VEXAPORTAL|NOVO_PEDIDO|PEDIDO|Pedido 7 de novo|NOVO|3"
    );
    // Unlike caixaentrada.publicar, which records every arrival, the publisher leaves the history
    // empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada_historico"), "0");

    // Renaming the table makes the next insert fail in the database. The publisher must swallow
    // that and leave a log line, so that the caller's own work goes on.
    Sql("ALTER TABLE integracao.caixa_entrada RENAME TO caixa_entrada_fora");
    EXPECT_NO_THROW(PublicarNaCaixa(command.get(), 1, "x", "y", "Falha", "", "", "", "K:9", 0, 3, "{}", ""));
    EXPECT_GE(CountInLog("CaixaEntradaPublisher: "), 1);
}
}  // namespace
