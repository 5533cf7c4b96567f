/*
 * Exercises the os_render.* commands against a tenant database: rows are inserted by SQL, a
 * command is sent under a session token, and the JSON reply or a follow-up query is checked. The
 * fixture leaves one answered order standing on a two-stage template, and the tests add what else
 * they need. The order of calls matters because the rendered structure is cached: a template
 * changed by plain SQL after a render keeps its old look until a publication, while writes through
 * the template's own commands show at once. The last test brings in a second company to show that
 * the cached structure does not cross over.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "services/ServicesDb.hpp"

namespace {
// Company 1's template with stages A (current) and B, fields with and without options, a transition A→B; an order
// of company 1 linked to its instance.
class TWfRenderTest : public TServicesDb {
protected:
    // Each insert needs the id returned by an earlier one: template, stages, fields and options,
    // then order, instance and answer. The order and its instance point at each other, so the
    // order goes in without the link and is updated once the instance exists.
    void SetUp() override {
        TServicesDb::SetUp();
        Modelo =
            Int("INSERT INTO workflow.modelo (codemp, nome, cor, icone) VALUES (1, 'Reparo', '#111', 'W') RETURNING id"
            );
        A = Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome, cor, sigla) VALUES ({}, 1, 'A', '#a', 'SA') RETURNING "
            "id",
            Modelo
        ));
        B = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'B') RETURNING id", Modelo)
        );
        // Braces are doubled because fmt takes a single one for a placeholder; the database
        // receives {"x": 1}.
        Lista = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config) VALUES ({}, 1, 'Estado', "
            "'lista', TRUE, '{{\"x\": 1}}') RETURNING id",
            A
        ));
        // Sets no type, config or options, which lets the render test tell a missing config (null)
        // from missing options (an empty array).
        Texto = Int(
            fmt::format("INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 2, 'Obs') RETURNING id", A)
        );
        // The options go in against their ordem, 2 before 1, so a reply that lists 'Bom' first
        // proves sorting by ordem and not by insertion.
        Db->ExecScript(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, ativo) VALUES ({0}, 3, 'off', FALSE);"
            "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label) VALUES ({1}, 2, 'r', 'Ruim'), ({1}, 1, "
            "'b', 'Bom');"
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({0}, {2}, 'Ir');",
            A,
            Lista,
            B
        ));
        const int cli =
            Int("INSERT INTO geral.clientes (codemp, nome, fone) VALUES (1, 'Maria', '5555') RETURNING cod");
        Os = Int(fmt::format(
            "INSERT INTO servico.os (codemp, codcli, dtalnc) VALUES (1, {}, '2026-03-01') RETURNING cod", cli
        ));
        Instancia = Instance(Os, A, 1);
        // Answers the one required field with 'b', the stored value of 'Bom'; this is what makes
        // stage A count as released.
        Db->ExecScript(fmt::format(
            "UPDATE servico.os SET idwf_instancia = {0} WHERE cod = {1};"
            "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) VALUES ({0}, {2}, 'b');",
            Instancia,
            Os,
            Lista
        ));
    }
    // Adds an instance of the fixture's template and returns its id without touching servico.os. A
    // caller that wants to reach it by idos must set idwf_instancia itself, as SetUp does. The
    // version is a parameter so that two instances of one template can differ in it.
    int Instance(int os, int etapa, int versao) {
        return Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}, {}) RETURNING id",
            os,
            Modelo,
            versao,
            etapa
        ));
    }
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // Ids given out by the database in SetUp. Tests build both their SQL and their expected keys
    // from them, never from assumed numbers.
    int Modelo = 0, A = 0, B = 0, Lista = 0, Texto = 0, Os = 0, Instancia = 0;
};

// Renders one instance three ways: by order, by instance, and by instance after its current stage
// is cleared.
TEST_F(TWfRenderTest, RenderByOrderAndByInstance) {
    const ordered_json r = Call("os_render.render", {{"idos", Os}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    // Refers into r, which must therefore outlive every check made through it.
    const ordered_json& d = r["data"];
    std::string keys;
    // ordered_json iterates in insertion order, so a key added, dropped or moved changes this
    // string.
    for (const auto& [key, value] : d.items()) keys += key + ",";
    EXPECT_EQ(
        keys,
        "tem_workflow,idinstancia,os,status,idmodelo,versao_modelo,idetapa_atual,modelo_nome,modelo_cor,modelo_icone,"
        "etapa_nome,etapa_cor,etapa_sigla,estrutura,respostas,respostas_total,transicoes,liberacao,eventos,anexos,"
        "anexos_total,"
    );
    EXPECT_EQ(d["respostas_total"], d["respostas"].size());
    EXPECT_EQ(d["os"]["cliente_fone"], "5555");
    EXPECT_EQ(d["os"]["dtaos"], "2026-03-01 00:00:00");
    EXPECT_EQ(d["etapa_sigla"], "SA");
    // The first stage is A by ordem, and its third field is inactive, hence two. The size is
    // asserted because the checks after it index both fields.
    const ordered_json& campos = d["estrutura"]["etapas"][0]["campos"];
    ASSERT_EQ(campos.size(), 2u);
    // The config travels as text and not as a nested object; a field without one gives a JSON null
    // instead.
    EXPECT_EQ(campos[0]["config"], "{\"x\": 1}");
    EXPECT_EQ(campos[0]["opcoes"][0]["label"], "Bom");
    EXPECT_EQ(campos[0]["opcoes"][0]["cor"], "");
    EXPECT_EQ(campos[1]["opcoes"], ordered_json::array());
    EXPECT_EQ(campos[1]["config"], nullptr);
    // Answers and releases are objects keyed by the id written as a string, not arrays.
    EXPECT_EQ(d["respostas"][std::to_string(Lista)]["valor_texto"], "b");
    EXPECT_EQ(d["liberacao"][std::to_string(A)]["etapa_liberada"], true);
    // A has one required field, 'Estado', and it is answered, so the count is 1; B has no fields,
    // so its total is 0.
    EXPECT_EQ(d["liberacao"][std::to_string(A)]["obrig_respondidos"], 1);
    EXPECT_EQ(d["liberacao"][std::to_string(B)]["total_campos"], 0);
    EXPECT_EQ(d["transicoes"][0]["destino_nome"], "B");
    // By instance: the same view, the order found through its link.
    const ordered_json porInstancia = Call("os_render.render", {{"idinstancia", Instancia}, {"idos", 0}});
    // The idos of 0 sent beside a valid idinstancia does not disturb the lookup.
    EXPECT_EQ(porInstancia["data"]["os"], d["os"]);

    // Without a current stage: no transitions and empty stage texts.
    Db->ExecScript(fmt::format("UPDATE workflow.instancia SET idetapa_atual = NULL WHERE id = {}", Instancia));
    const ordered_json semEtapa = Call("os_render.render", {{"idinstancia", Instancia}});
    EXPECT_EQ(semEtapa["data"]["transicoes"], ordered_json::array());
    EXPECT_EQ(semEtapa["data"]["etapa_nome"], "");
    EXPECT_EQ(semEtapa["data"]["etapa_cor"], "");
}

// An order that has no workflow is a normal, successful answer; missing arguments, ids of another
// company and unknown commands are errors with fixed texts.
TEST_F(TWfRenderTest, OrdersWithoutWorkflowAndRefusals) {
    const int semWf = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    const ordered_json r = Call("os_render.render", {{"idos", semWf}});
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "OS sem modelo de workflow");
    EXPECT_EQ(r["data"]["tem_workflow"], false);
    EXPECT_EQ(r["data"]["os"]["cod"], semWf);
    // The key is absent here, neither null nor empty, unlike in the full render.
    EXPECT_FALSE(r["data"]["os"].contains("cliente_fone"));

    const int alheia = Int("INSERT INTO servico.os (codemp) VALUES (2) RETURNING cod");
    // Company 2's instance stands on company 1's template, so its refusal has to come from the
    // company of the order and not from that of the template.
    const int instAlheia = Instance(alheia, A, 1);
    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // The second case sends the right order number as a string and is told the same as with no
    // argument at all: the id is not converted from text. The last one shows an unknown command
    // echoed in the letter case it was sent in.
    const TCase cases[] = {
        {"os_render.render", ordered_json::object(), "Informe idinstancia ou idos"},
        {"os_render.render", {{"idos", std::to_string(Os)}}, "Informe idinstancia ou idos"},
        {"os_render.render", {{"idos", alheia}}, "OS não encontrada"},
        {"os_render.render", {{"idinstancia", instAlheia}}, "Instância de workflow não encontrada"},
        {"os_render.preview", ordered_json::object(), "idmodelo obrigatório"},
        {"os_render.publicar", ordered_json::object(), "idmodelo obrigatório"},
        {"OS_RENDER.X", ordered_json::object(), "Comando OSRender não reconhecido: OS_RENDER.X"},
    };
    for (const TCase& c : cases) {
        // Several cases share a command, so the trace needs the data as well to tell which one
        // failed.
        SCOPED_TRACE(c.Command + std::string(" ") + c.Data.dump());
        const ordered_json a = Call(c.Command, c.Data);
        EXPECT_EQ(a["status"], "error");
        EXPECT_EQ(a["message"], c.Message);
    }
}

// Tells cached replies from fresh ones by renaming a stage behind the cache's back: 'A' means the
// reply came from the cache, 'A2' that it was read again.
TEST_F(TWfRenderTest, CachedStructureServesEveryVersionUntilPublication) {
    const int outra = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    // Rendered by idinstancia only, so its order needs no idwf_instancia link.
    const int v2 = Instance(outra, A, 2);
    // Fills the cache before the rename. Without this call the next render would read 'A2' from
    // the database and show nothing about caching.
    Call("os_render.render", {{"idinstancia", Instancia}});
    Db->ExecScript(fmt::format("UPDATE workflow.etapa SET nome = 'A2' WHERE id = {}", A));
    // Another version, another session of the same tenant: the cached structure still.
    const std::string outraSessao =
        Sessions->CreateSessionForUser("cli-b-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    EXPECT_EQ(
        Answer(outraSessao, "os_render.render", {{"idinstancia", v2}})["data"]["estrutura"]["etapas"][0]["nome"], "A"
    );

    // The template was inserted without a version, so the first publication gives 1 and the one
    // after it 2.
    const ordered_json p1 = Call("os_render.publicar", {{"idmodelo", Modelo}});
    EXPECT_EQ(p1["message"], "Modelo publicado — versão 1");
    EXPECT_EQ(p1["data"]["versao"], 1);
    // The publication came from the other session, yet this one sees the new name too.
    EXPECT_EQ(
        Answer(outraSessao, "os_render.render", {{"idinstancia", v2}})["data"]["estrutura"]["etapas"][0]["nome"], "A2"
    );
    EXPECT_EQ(Call("os_render.publicar", {{"idmodelo", Modelo}})["message"], "Modelo publicado — versão 2");
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', versao_atual, status) FROM workflow.modelo WHERE id = {}", Modelo)),
        "2|publicado"
    );

    // A stored snapshot of the instance's version is preferred on a miss.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.modelo_versao (idmodelo, versao, snapshot) VALUES ({}, 2, '{{\"modelo\": {{\"nome\": "
        "\"foto\"}}, "
        "\"etapas\": []}}')",
        Modelo
    ));
    // Publishing again drops the cached structure, so the next render has to load it. The instance
    // carries version 2, so it gets the snapshot stored for version 2, named 'foto', and not the
    // live template 'Reparo'.
    Call("os_render.publicar", {{"idmodelo", Modelo}});
    EXPECT_EQ(Call("os_render.render", {{"idinstancia", v2}})["data"]["estrutura"]["modelo"]["nome"], "foto");

    const int alheio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Alheio') RETURNING id");
    // A template of another company and an id that does not exist get the same text, so the reply
    // does not tell one from the other.
    for (const int id : {alheio, 999999}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Call("os_render.publicar", {{"idmodelo", id}})["message"], "Modelo não encontrado");
        EXPECT_EQ(Call("os_render.preview", {{"idmodelo", id}})["message"], "Modelo não encontrado");
    }
    // The refused publication wrote nothing: still no version, still a draft. PostgreSQL writes a
    // true boolean as "t" in concat_ws.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', versao_atual IS NULL, status) FROM workflow.modelo WHERE id = {}", alheio
        )),
        "t|rascunho"
    );
}

// A write of the template through its actions is seen by the next render, however recently it was cached.
TEST_F(TWfRenderTest, EveryWriteOfTheTemplateIsSeenByTheNextRender) {
    // Boils the first stage down to one line such as "A: Estado* Obs", where the star marks a
    // required field. Each call is a real render, so it also leaves the structure cached for the
    // write that follows.
    const auto etapaA = [&] {
        // Copied by value, as the reply it is taken from is a temporary that ends with the
        // statement.
        const ordered_json etapa =
            Call("os_render.render", {{"idinstancia", Instancia}})["data"]["estrutura"]["etapas"][0];
        std::string campos = etapa.value("nome", "") + ":";
        for (const ordered_json& c : etapa["campos"])
            campos += " " + c.value("nome", "") + (c.value("obrigatorio", false) ? "*" : "");
        return campos;
    };
    ASSERT_EQ(etapaA(), "A: Estado* Obs");
    // The cases build on each other and must keep their order: 'Placa*' added by the second is
    // still expected in the third and fourth. Data with an id changes that row, while a field sent
    // with idetapa and no id is created.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        std::string Etapa;
    } casos[] = {
        {"a required field made optional",
         "os_checklist.salvar",
         {{"id", Lista},
          {"nome", "Estado"},
          {"tipo", "lista"},
          {"ordem", 1},
          {"obrigatorio", false},
          {"config", {{"x", 1}}}},
         "A: Estado Obs"},
        {"a new required field",
         "os_checklist.salvar",
         {{"idetapa", A}, {"nome", "Placa"}, {"tipo", "texto"}, {"ordem", 4}, {"obrigatorio", true}},
         "A: Estado Obs Placa*"},
        {"a field removed", "os_checklist.excluir", {{"id", Texto}}, "A: Estado Placa*"},
        {"the stage renamed",
         "os_modelo_etapa.salvar",
         {{"id", A}, {"nome", "Abertura"}, {"ordem", 1}},
         "Abertura: Estado Placa*"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call(c.Command, c.Data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(etapaA(), c.Etapa);
    }
}

// Expects transitions as an object keyed by origin stage, holding active ones only and sorted by
// ordem within each origin.
TEST_F(TWfRenderTest, PreviewGroupsTransitionsByOrigin) {
    const int c =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 3, 'C') RETURNING id", Modelo));
    // Stage C gets a single outgoing transition, and an inactive one, so it must not appear as a
    // key.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, ordem) VALUES ({1}, {0}, 'Volta', 2), "
        "({1}, NULL, 'Fim', 1), ({0}, {2}, 'Pula', 5);"
        "INSERT INTO workflow.transicao (idetapa_origem, label, ativo) VALUES ({2}, 'off', FALSE);"
        "INSERT INTO workflow.checklist_regra (idchecklist, acao, config) VALUES ({3}, 'mostrar', NULL), ({4}, "
        "'ocultar', '{{\"a\": 1}}');"
        "INSERT INTO workflow.checklist_regra (idchecklist, acao, ativo) VALUES ({3}, 'x', FALSE);",
        A,
        B,
        c,
        Lista,
        Texto
    ));
    const ordered_json r = Call("os_render.preview", {{"idmodelo", Modelo}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const ordered_json& t = r["data"]["transicoes"];
    std::string keys;
    for (const auto& [key, value] : t.items()) keys += key + ":" + std::to_string(value.size()) + ",";
    // A has 'Ir' from SetUp and 'Pula'; B has 'Volta' and 'Fim'.
    EXPECT_EQ(keys, fmt::format("{}:2,{}:2,", A, B));
    // 'Fim' was inserted after 'Volta' but has ordem 1 against 2. It has no destination stage,
    // hence the null name.
    EXPECT_EQ(t[std::to_string(B)][0]["label"], "Fim");
    EXPECT_EQ(t[std::to_string(B)][0]["destino_nome"], nullptr);
    ASSERT_EQ(r["data"]["regras"].size(), 2u);
    // A rule stored without config comes back as the text "null", whereas the render gives a field
    // without config a JSON null.
    EXPECT_EQ(r["data"]["regras"][0]["config"], "null");
    EXPECT_EQ(r["data"]["regras"][1]["config"], "{\"a\": 1}");
    EXPECT_EQ(r["data"]["estrutura"]["etapas"].size(), 3u);

    // A template of company 0 can be previewed by company 1. With no transitions the result is an
    // empty object, keeping the shape of the keyed form, and not an empty array.
    const int vazio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (0, 'Vazio') RETURNING id");
    Db->ExecScript(fmt::format("INSERT INTO workflow.etapa (idmodelo, nome) VALUES ({}, 'só')", vazio));
    EXPECT_EQ(Call("os_render.preview", {{"idmodelo", vazio}})["data"]["transicoes"], ordered_json::object());
}
}  // namespace

namespace {
// Company 3 (another group) renders its own template, which puts its structure in the process-wide cache; an order
// of company 1 whose instance names that template (as a write before the reference check could leave) never gets
// it, from the cache or from the database.
TEST_F(TWfRenderTest, TheStructureCacheKeepsCompaniesOfOneTenantApart) {
    const int modelo3 =
        Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (3, 'BETA MODELO SECRETO') RETURNING id");
    const int etapa3 = Int(fmt::format(
        "INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'Etapa G3') RETURNING id", modelo3
    ));
    Db->ExecScript(
        fmt::format("INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'BETA CAMPO SIGILOSO')", etapa3)
    );
    // Creates order, instance and link for one company. The instance is inserted inside the WITH
    // clause so that its new id can feed the UPDATE of the order in the same statement.
    const auto instancia = [&](int codemp) {
        const int os = Int(fmt::format("INSERT INTO servico.os (codemp) VALUES ({}) RETURNING cod", codemp));
        Db->ExecScript(fmt::format(
            "WITH i AS (INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, "
            "idetapa_atual) VALUES ('os', {0}, {1}, 1, {2}) RETURNING id) "
            "UPDATE servico.os SET idwf_instancia = (SELECT id FROM i) WHERE cod = {0}",
            os,
            modelo3,
            etapa3
        ));
        return os;
    };
    const int os3 = instancia(3);
    const int os1 = instancia(1);
    const std::string token3 =
        Sessions->CreateSessionForUser("cli3-" + Tenant.Name(), 1, 3, "", Tenant.Name(), Tenant.Name());
    // Has to come before company 1's call, so that the structure is already cached when the other
    // company asks.
    const ordered_json proprio = Answer(token3, "os_render.render", {{"idos", os3}});
    ASSERT_EQ(proprio["status"], "success") << proprio.dump();
    // Shows that the field name does appear in a legitimate reply, which gives meaning to its
    // absence further down.
    EXPECT_NE(proprio.dump().find("BETA CAMPO SIGILOSO"), std::string::npos) << proprio.dump();

    const ordered_json alheio = Call("os_render.render", {{"idos", os1}});
    ASSERT_EQ(alheio["status"], "success") << alheio.dump();
    EXPECT_EQ(alheio["data"]["estrutura"], ordered_json::object());
    // Searches the whole reply and not just the structure, so a name leaking through another key,
    // such as modelo_nome, would fail as well.
    EXPECT_EQ(alheio.dump().find("BETA CAMPO SIGILOSO"), std::string::npos);
    EXPECT_EQ(alheio.dump().find("BETA MODELO SECRETO"), std::string::npos);
}
}  // namespace
