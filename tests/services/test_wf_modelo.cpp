/*
 * Sends workflow template commands (list, save, delete, load, render, duplicate, export, import)
 * as JSON requests and checks both the answer and the rows left in the workflow schema. SetUp
 * writes one template by plain SQL and keeps the ids of its stages and active fields in the
 * fixture, and the tests build their requests and expected texts from them. A test usually goes
 * from Call to a look at the answer, then to Scalar or CountOf for what was stored. Many expected
 * counts include the fixture's own rows, so adding a row to SetUp shifts them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "services/ServicesDb.hpp"

namespace {
// Company 1's session; a template "Reparo" with stages Recepção (1) and Reparo (2), fields (one inactive), options,
// a rule, transitions and a published version.
class TWfModeloTest : public TServicesDb {
protected:
    // The base SetUp runs first because the inserts below go through the database helpers it
    // prepares. After that the order is parent before child: each RETURNING id is formatted into
    // the next insert.
    void SetUp() override {
        TServicesDb::SetUp();
        // versao_atual 2 agrees with the two modelo_versao rows inserted at the end. The mode
        // "rigido" in the metadata is read back by the listing and duplication tests. This string
        // does not pass through fmt::format, so its braces stand single.
        Modelo =
            Int("INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, status, versao_atual, metadata) "
                "VALUES (1, 'Reparo', 'Conserto', '#111111', 'Wrench', 'publicado', 2, "
                "'{\"controle\": {\"modo\": \"rigido\"}}') RETURNING id");
        // finaliza is NULL here and TRUE in the second stage, so that rendering can be checked on
        // both: a NULL has to come out as false.
        Recepcao = Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome, sigla, finaliza) VALUES ({}, 1, 'Recepção', 'REC', "
            "NULL) RETURNING id",
            Modelo
        ));
        Reparo = Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome, finaliza, entrega) VALUES ({}, 2, 'Reparo', TRUE, "
            "TRUE) RETURNING id",
            Modelo
        ));
        // The doubled braces are for fmt::format; the database receives {"multi": false}.
        // PostgreSQL prints that text back with the same spacing, and several tests compare it
        // literally.
        Estado = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config) VALUES "
            "({}, 1, 'Estado', 'lista', TRUE, '{{\"multi\": false}}') RETURNING id",
            Recepcao
        ));
        // The awkward field: no type, no required flag, and a configuration that is an array.
        // Rendering must turn these into "checkbox", false and an empty object, while duplication
        // must carry the array over as it is.
        Laudo = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config) VALUES "
            "({}, 1, 'Laudo', NULL, NULL, '[1]') RETURNING id",
            Reparo
        ));
        // The options go in with order 2 before order 1, so an answer that followed insertion
        // order instead of the order column would show "ruim" first and fail. The inactive field
        // and the inactive transition are there to be left out: counts of active rows give two
        // fields and one transition.
        Db->ExecScript(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, ativo) VALUES ({0}, 2, 'Antigo', FALSE);"
            "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor) VALUES "
            "({1}, 2, 'ruim', 'Ruim', 'red'), ({1}, 1, 'bom', 'Bom', NULL);"
            "INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, acao) VALUES ({2}, {1}, 'mostrar');"
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({0}, {3}, 'Ir');"
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, ativo) "
            "VALUES ({3}, {0}, 'Voltar', FALSE);"
            "INSERT INTO workflow.modelo_versao (idmodelo, versao, dtacad) VALUES ({4}, 1, '2026-01-01 08:00:00'), "
            "({4}, 2, '2026-02-01 09:30:00');",
            Recepcao,
            Estado,
            Laudo,
            Reparo,
            Modelo
        ));
    }

    // Asks under Token, the session of company 1. A command without arguments gets an empty
    // object, not a JSON null.
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // Opens a further session for the given company under the same tenant name, so that a test can
    // ask as the owner of a row that company 1 may not see.
    std::string TokenOf(int company) {
        return Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 1, company, "", Tenant.Name(), Tenant.Name());
    }
    // The argument is whatever follows FROM, so it may carry joins and a WHERE clause, as in
    // "workflow.modelo WHERE nome = 'X'".
    int CountOf(const std::string& from) { return Int("SELECT count(*) FROM " + from); }

    int Modelo = 0, Recepcao = 0, Reparo = 0, Estado = 0, Laudo = 0;
};

// Five templates exist once the script has run, and three are expected: the foreign one and the
// inactive one drop out. By name alone "Compartilhado" would stand between "Auditoria" and
// "Reparo"; its place at the end shows that the company's own templates come first and the shared
// ones after them.
TEST_F(TWfModeloTest, ListsOwnThenSharedWithCountsAndNeverForeignOrInactive) {
    Db->ExecScript(
        "INSERT INTO workflow.modelo (codemp, nome) VALUES (0, 'Compartilhado'), (2, 'Alheio');"
        "INSERT INTO workflow.modelo (codemp, nome, ativo) VALUES (1, 'Inativo', FALSE);"
        "INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES (1, 'Auditoria', NULL);"
    );
    const ordered_json r = Call("os_modelo.listar");
    ASSERT_EQ(r["status"], "success") << r.dump();
    const ordered_json& items = r["data"]["items"];
    ASSERT_EQ(r["data"]["total"], 3);
    EXPECT_EQ(items[0]["nome"], "Auditoria");
    // Metadata travels as text in this answer, so a NULL column arrives as the four letters null
    // and not as a JSON null. The same holds for "Reparo" below, whose metadata has to be parsed
    // before its keys can be read.
    EXPECT_EQ(items[0]["metadata"], "null");
    EXPECT_EQ(items[0]["ultima_publicacao"], nullptr);
    EXPECT_EQ(items[0]["status"], "rascunho");
    EXPECT_EQ(items[0]["versao_atual"], nullptr);
    EXPECT_EQ(items[2]["nome"], "Compartilhado");
    const ordered_json& reparo = items[1];
    EXPECT_EQ(reparo["id"], Modelo);
    // The later of the two published versions; a template without any, like "Auditoria", gives a
    // JSON null.
    EXPECT_EQ(reparo["ultima_publicacao"], "2026-02-01 09:30:00");
    EXPECT_EQ(reparo["total_etapas"], 2);
    // "Estado" and "Laudo"; the inactive "Antigo" is not counted.
    EXPECT_EQ(reparo["total_campos"], 2);
    // Stays 0 although the fixture holds a checklist_regra row: a rule between fields does not
    // enter this total.
    EXPECT_EQ(reparo["total_regras"], 0);
    // "Ir" counts, the inactive "Voltar" does not.
    EXPECT_EQ(reparo["total_transicoes"], 1);
    EXPECT_EQ(ordered_json::parse(reparo["metadata"].get<std::string>())["controle"]["modo"], "rigido");

    // The filter is trimmed and compared without regard to case, so " PUBLICADO " finds the stored
    // "publicado".
    const ordered_json publicados = Call("os_modelo.listar", {{"status", " PUBLICADO "}});
    ASSERT_EQ(publicados["data"]["total"], 1);
    EXPECT_EQ(publicados["data"]["items"][0]["id"], Modelo);
}

// Follows one template through creation, refused updates and an accepted update. The later checks
// depend on the values stored by the earlier ones, so the order of the calls matters.
TEST_F(TWfModeloTest, SaveInsertsAndUpdatesWithMetadataOnlyFromText) {
    const ordered_json criado =
        Call("os_modelo.salvar", {{"nome", "  Instalação "}, {"metadata", R"({"aplicacao": "os"})"}, {"cor", ""}});
    ASSERT_EQ(criado["status"], "success") << criado.dump();
    EXPECT_EQ(criado["message"], "Modelo criado com sucesso");
    const int id = criado["data"]["id"];
    // concat_ws skips a NULL but keeps an empty string. The two bars in a row after the name
    // therefore prove that the empty colour was stored as '' and not as NULL or as the default
    // colour. The icon, which was not sent, does get its default.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, nome, cor, icone, ativo, status, versao_atual IS NULL, metadata::text) "
            "FROM workflow.modelo WHERE id = {}",
            id
        )),
        "1|Instalação||ClipboardList|t|rascunho|t|{\"aplicacao\": \"os\"}"
    );

    // A document sent as another type than text, or a text holding another JSON type than an object, is refused,
    // and the stored one stays.
    for (const ordered_json& outro :
         {ordered_json{{"a", 1}},
          ordered_json::array({1}),
          ordered_json(7),
          ordered_json("[1,2]"),
          ordered_json("\"txt\""),
          ordered_json("7"),
          ordered_json("null")}) {
        SCOPED_TRACE(outro.dump());
        // The request also carries a new name. Finding the old name afterwards shows that a bad
        // document stops the whole update and not just the metadata column.
        const ordered_json recusado =
            Call("os_modelo.salvar", {{"id", id}, {"nome", "Instalação 2"}, {"metadata", outro}});
        EXPECT_EQ(recusado["message"], "Valor inválido em \"metadata\"") << recusado.dump();
        EXPECT_EQ(
            Scalar(fmt::format("SELECT concat_ws('|', nome, metadata::text) FROM workflow.modelo WHERE id = {}", id)),
            "Instalação|{\"aplicacao\": \"os\"}"
        );
    }
    // Without a document, "{}" is stored.
    const ordered_json atualizado = Call("os_modelo.salvar", {{"id", id}, {"nome", "Instalação 2"}, {"ativo", false}});
    EXPECT_EQ(atualizado["message"], "Modelo atualizado com sucesso");
    EXPECT_EQ(atualizado["data"]["id"], id);
    // An update writes defaults for what the request leaves out instead of keeping the old values:
    // the colour goes from '' to #3B82F6, and the metadata from the "aplicacao" document to {}. A
    // caller that wants to keep a value has to send it again.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', nome, cor, ativo, metadata::text) FROM workflow.modelo WHERE id = {}", id
        )),
        "Instalação 2|#3B82F6|f|{}"
    );

    // The name is trimmed before it is tested, so two spaces count as no name.
    const ordered_json semNome = Call("os_modelo.salvar", {{"id", id}, {"nome", "  "}});
    EXPECT_EQ(semNome["status"], "error");
    EXPECT_EQ(semNome["message"], "Nome do modelo é obrigatório");
    const ordered_json ruim = Call("os_modelo.salvar", {{"nome", "X"}, {"metadata", "{nao json"}});
    EXPECT_EQ(ruim["status"], "error");
    EXPECT_EQ(ruim["message"], "Valor inválido em \"metadata\"");  // parsed before the database sees it
    EXPECT_EQ(CountOf("workflow.modelo WHERE nome = 'X'"), 0);
}

// Company 0 marks a shared template, which company 1 may read but not change; a template of
// company 2 is out of its reach for both. A refused write answers "not found" in either case, even
// for the shared one that can be read.
TEST_F(TWfModeloTest, SharedAndForeignTemplatesAreNotWrittenByAnotherCompany) {
    const int shared = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (0, 'Comum') RETURNING id");
    const int foreign = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Alheio') RETURNING id");
    for (const int id : {shared, foreign}) {
        SCOPED_TRACE(id);
        const ordered_json s = Call("os_modelo.salvar", {{"id", id}, {"nome", "Trocado"}});
        EXPECT_EQ(s["message"], "Modelo não encontrado");
        const ordered_json e = Call("os_modelo.excluir", {{"id", id}});
        EXPECT_EQ(e["status"], "error");
        EXPECT_EQ(e["message"], "Modelo não encontrado");
        // Reads the active flag along with the name, because a refused delete must not fall back
        // to deactivating the template either.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT concat_ws('|', nome, ativo) FROM workflow.modelo WHERE id = {}", id)),
            id == shared ? "Comum|t" : "Alheio|t"
        );
    }
    // Reading is wider than writing: the same shared id that was refused above is answered here.
    EXPECT_EQ(Call("os_modelo.buscar", {{"id", shared}})["data"]["modelo"]["nome"], "Comum");
    EXPECT_EQ(Call("os_modelo.carregar", {{"id", shared}})["message"], "Modelo carregado");
    // Exporting and duplicating belong in this list because their answer or their copy would hand
    // the foreign content to company 1.
    for (const std::string cmd :
         {"os_modelo.buscar", "os_modelo.carregar", "os_modelo.render", "os_modelo.exportar", "os_modelo.duplicar"}) {
        SCOPED_TRACE(cmd);
        const ordered_json r = Call(cmd, {{"id", foreign}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Modelo não encontrado");
    }
    // The owner still sees its own template.
    const std::string other = TokenOf(2);
    // Shows that the refusals above came from the company of the session and not from a missing
    // row.
    EXPECT_EQ(Answer(other, "os_modelo.buscar", {{"id", foreign}})["data"]["modelo"]["nome"], "Alheio");
}

// Deletion has two outcomes, taken here on the same template in turn: while an order uses it, the
// template is only deactivated; once the order is gone, it is removed with everything below it.
TEST_F(TWfModeloTest, DeleteInUseDeactivatesElseRemovesEverythingOfTheTemplate) {
    // The order belongs to company 2 while the template belongs to company 1: use by any company's
    // order is enough to keep the template.
    Db->ExecScript(fmt::format("INSERT INTO servico.os (codemp, idwf_modelo) VALUES (2, {})", Modelo));
    const ordered_json emUso = Call("os_modelo.excluir", {{"id", Modelo}});
    ASSERT_EQ(emUso["status"], "success") << emUso.dump();
    EXPECT_EQ(emUso["message"], "Modelo desativado (em uso em 1 OS)");
    EXPECT_EQ(emUso["data"]["id"], Modelo);
    EXPECT_EQ(Scalar(fmt::format("SELECT ativo FROM workflow.modelo WHERE id = {}", Modelo)), "f");
    // An id of 0 is treated as no id and refused before any template is looked for.
    EXPECT_EQ(Call("os_modelo.excluir", {{"id", 0}})["message"], "id obrigatório");

    // Unused: the instance of a service order, its stage history and the rows below the template go.
    Db->ExecScript(fmt::format(
        "DELETE FROM servico.os;"
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', 9, {0}, "
        "{1});"
        "INSERT INTO workflow.instancia_estado (idinstancia, idetapa) SELECT id, {1} FROM workflow.instancia;",
        Modelo,
        Recepcao
    ));
    // The template is already inactive from the first call, which does not prevent its removal.
    // The instance names order 9, but no order row is left, so it does not count as use and goes
    // with the template.
    const ordered_json excluido = Call("os_modelo.excluir", {{"id", Modelo}});
    EXPECT_EQ(excluido["message"], "Modelo excluído com sucesso");
    // One digit for each table, and a single leftover row shows by its position. Only the first
    // two counts are limited to this template; the others take whole tables, which works because
    // the rows in them all belong to it.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', (SELECT count(*) FROM workflow.modelo WHERE id = {0}), "
            "(SELECT count(*) FROM workflow.etapa WHERE idmodelo = {0}), (SELECT count(*) FROM workflow.checklist), "
            "(SELECT count(*) FROM workflow.checklist_opcao), (SELECT count(*) FROM workflow.checklist_regra), "
            "(SELECT count(*) FROM workflow.transicao), (SELECT count(*) FROM workflow.instancia), "
            "(SELECT count(*) FROM workflow.instancia_estado), (SELECT count(*) FROM workflow.modelo_versao))",
            Modelo
        )),
        "0|0|0|0|0|0|0|0|0"
    );
}

// An order whose workflow was started on the template (without naming it in idwf_modelo) keeps its instance,
// events and answers: the template is in use.
TEST_F(TWfModeloTest, ATemplateWithALiveInstanceIsInUse) {
    // The order leaves idwf_modelo empty, so the instance below, which carries the order's cod as
    // its entidade_id, is the only link between order and template.
    const int os = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    const int inst = Int(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', {}, {}, "
        "{}) RETURNING id",
        os,
        Modelo,
        Recepcao
    ));
    // An event and an answer are what a removal of the instance would lose, so they are counted
    // after the call.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.evento (idinstancia, tipo, titulo) VALUES ({0}, 'criada', 'Workflow iniciado');"
        "INSERT INTO workflow.resposta (idinstancia, idchecklist) VALUES ({0}, {1});",
        inst,
        Estado
    ));
    const ordered_json r = Call("os_modelo.excluir", {{"id", Modelo}});
    EXPECT_EQ(r["message"], "Modelo desativado (em uso em 1 OS)");
    // Instance, event and answer are still there, and bool_and(NOT ativo) is true because the
    // template was switched off instead of removed.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT count(*) FROM workflow.instancia), (SELECT count(*) FROM "
               "workflow.evento), (SELECT count(*) FROM workflow.resposta), (SELECT bool_and(NOT ativo) FROM "
               "workflow.modelo))"),
        "1|1|1|t"
    );
}

// An instance of another record type blocks the deletion by its mere existence: no record with id
// 5 is created here, and the template is kept all the same. An instance of type "os" behaves
// differently and blocks only while its order exists. The message tells the two kinds of use
// apart.
TEST_F(TWfModeloTest, DeleteKeepsTheHistoryOfSalesOrders) {
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('pedido', 5, "
        "{}, {})",
        Modelo,
        Recepcao
    ));
    const ordered_json r = Call("os_modelo.excluir", {{"id", Modelo}});
    EXPECT_EQ(r["message"], "Modelo desativado (em uso em 1 instâncias de outros registros)");
    EXPECT_EQ(Scalar(fmt::format("SELECT ativo FROM workflow.modelo WHERE id = {}", Modelo)), "f");
    EXPECT_EQ(CountOf("workflow.instancia"), 1);
    // Both stages stay, since the kept instance points at one of them.
    EXPECT_EQ(CountOf(fmt::format("workflow.etapa WHERE idmodelo = {}", Modelo)), 2);
}

// Compares the two ways to read a template. Loading returns flat lists of stages, fields and
// options, with values close to the rows; rendering nests the options in fields and the fields in
// stages, and replaces NULLs by usable values.
TEST_F(TWfModeloTest, LoadAndRenderShapes) {
    const ordered_json c = Call("os_modelo.carregar", {{"id", Modelo}});
    ASSERT_EQ(c["status"], "success") << c.dump();
    const ordered_json& d = c["data"];
    // Compares the dumped text, so the order of the keys is checked too: ordered_json keeps them
    // as they were inserted. It also shows that the metadata is not part of this object.
    EXPECT_EQ(
        d["modelo"].dump(),
        fmt::format(
            R"({{"id":{},"codemp":1,"nome":"Reparo","descricao":"Conserto","cor":"#111111","icone":"Wrench","ativo":true}})",
            Modelo
        )
    );
    ASSERT_EQ(d["etapas"].size(), 2u);
    EXPECT_EQ(d["etapas"][0]["sigla"], "REC");
    ASSERT_EQ(d["checklists"].size(), 2u);  // the inactive field is left out
    // Loading gives the configuration as text; rendering, further down, gives the same value as a
    // JSON object.
    EXPECT_EQ(d["checklists"][0]["config"], "{\"multi\": false}");
    EXPECT_EQ(d["checklists"][1]["nome"], "Laudo");
    ASSERT_EQ(d["opcoes"].size(), 2u);
    EXPECT_EQ(d["opcoes"][0]["valor"], "bom");  // by option order

    const ordered_json r = Call("os_modelo.render", {{"id", Modelo}});
    EXPECT_EQ(r["message"], "Modelo renderizado");
    const ordered_json& etapas = r["data"]["etapas"];
    ASSERT_EQ(etapas.size(), 2u);
    EXPECT_EQ(etapas[0]["finaliza"], false);  // NULL in the row
    EXPECT_EQ(etapas[1]["finaliza"], true);
    // A missing description becomes an empty string, but a missing colour stays null. The options
    // follow their order column, "bom" (1) before "ruim" (2), against the order in which they were
    // inserted.
    EXPECT_EQ(
        etapas[0]["campos"].dump(),
        fmt::format(
            R"([{{"id":{},"nome":"Estado","descricao":"","tipo":"lista","obrigatorio":true,"ordem":1,)"
            R"("config":{{"multi":false}},"opcoes":[{{"valor":"bom","label":"Bom","cor":null}},)"
            R"({{"valor":"ruim","label":"Ruim","cor":"red"}}]}}])",
            Estado
        )
    );
    const ordered_json& laudo = etapas[1]["campos"][0];
    // The row has NULL in both tipo and obrigatorio; rendering fills in "checkbox" and false.
    EXPECT_EQ(laudo["tipo"], "checkbox");
    EXPECT_EQ(laudo["obrigatorio"], false);
    EXPECT_EQ(laudo["config"], ordered_json::object());  // an array is not a configuration object
}

TEST_F(TWfModeloTest, DuplicateCopiesStagesActiveFieldsAndOptionsOnly) {
    const ordered_json r = Call("os_modelo.duplicar", {{"id", Modelo}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Modelo duplicado com sucesso");
    EXPECT_EQ(r["data"]["nome"], "Reparo (cópia)");
    const int copia = r["data"]["id"];
    // The copy starts as a draft without a current version, although its source is published at
    // version 2. Look and metadata come along, so the copy keeps the mode "rigido".
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, descricao, cor, icone, ativo, status, versao_atual IS NULL, "
            "metadata->'controle'->>'modo') FROM workflow.modelo WHERE id = {}",
            copia
        )),
        "1|Conserto|#111111|Wrench|t|rascunho|t|rigido"
    );
    // Folds the whole copy into one text, a stage and field per part, with the option labels
    // gathered by the inner string_agg. "Laudo" has no options, so that aggregate is NULL,
    // concat_ws skips it and the part ends at [1]. An inactive field copied by mistake would
    // appear as a third part.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', e.ordem, e.nome, c.nome, c.config::text, "
            "(SELECT string_agg(o.label, ',' ORDER BY o.ordem) FROM workflow.checklist_opcao o WHERE o.iditem = c.id)"
            "), ' / ' ORDER BY e.ordem, c.ordem) FROM workflow.etapa e LEFT JOIN workflow.checklist c "
            "ON c.idetapa = e.id WHERE e.idmodelo = {}",
            copia
        )),
        "1:Recepção:Estado:{\"multi\": false}:Bom,Ruim / 2:Reparo:Laudo:[1]"
    );
    const std::string stagesOfCopy = fmt::format("(SELECT id FROM workflow.etapa WHERE idmodelo = {})", copia);
    // The transitions and the field rule of the source are not copied. The query looks at the
    // stages of the copy, as the source's own rows are still in these tables.
    EXPECT_EQ(CountOf("workflow.transicao WHERE idetapa_origem IN " + stagesOfCopy), 0);
    EXPECT_EQ(
        CountOf(
            "workflow.checklist_regra r JOIN workflow.checklist c ON c.id = r.idchecklist WHERE c.idetapa IN " +
            stagesOfCopy
        ),
        0
    );
    // A name in the request is trimmed and used as it is; the "(cópia)" suffix is added when none
    // is sent.
    EXPECT_EQ(Call("os_modelo.duplicar", {{"id", Modelo}, {"nome", " Outro "}})["data"]["nome"], "Outro");
}

TEST_F(TWfModeloTest, ExportThenImportRecreatesTheStructureUnderNewIds) {
    // Import reads a null as its default, so the round trip starts from rows without NULLs.
    Db->ExecScript(
        "UPDATE workflow.etapa SET finaliza = FALSE WHERE finaliza IS NULL;"
        "UPDATE workflow.checklist SET tipo = 'texto', obrigatorio = FALSE WHERE tipo IS NULL;"
    );
    // Exports the fixture's template, imports the document and exports the result again. Comparing
    // two exports keeps the test free of the column lists.
    const ordered_json exp = Call("os_modelo.exportar", {{"id", Modelo}});
    ASSERT_EQ(exp["message"], "Modelo exportado");
    const ordered_json doc = exp["data"]["json"];
    EXPECT_EQ(doc["versao"], "1.0");
    // A date and time to the second, such as 2026-02-01T09:30:00, has 19 characters, and the T
    // sits at index 10, right after the ten characters of the date.
    EXPECT_EQ(doc["exportado"].get<std::string>().size(), 19u);
    EXPECT_EQ(doc["exportado"].get<std::string>()[10], 'T');
    // Since the document does not carry the metadata, the imported template ends up with {} and
    // not with the source's "rigido", as checked below.
    EXPECT_FALSE(doc["modelo"].contains("metadata"));

    const ordered_json imp = Call("os_modelo.importar", {{"json", doc}});
    ASSERT_EQ(imp["status"], "success") << imp.dump();
    EXPECT_EQ(imp["message"], "Modelo importado com sucesso");
    const int novo = imp["data"]["id"];
    EXPECT_NE(novo, Modelo);
    EXPECT_EQ(Scalar(fmt::format("SELECT metadata::text FROM workflow.modelo WHERE id = {}", novo)), "{}");
    // The structure read back equals the exported one but for the ids.
    const ordered_json again = Call("os_modelo.exportar", {{"id", novo}})["data"]["json"];
    // Takes the rows by value, so the erasing works on a copy and the ids are still there for the
    // comparison after it. Erasing a key that a row does not have does nothing, which lets one
    // list of keys serve all three kinds of row.
    const auto strip = [](ordered_json rows) {
        for (ordered_json& row : rows)
            for (const char* key : {"id", "idmodelo", "idetapa", "iditem"}) row.erase(key);
        return rows;
    };
    for (const char* part : {"etapas", "checklists", "opcoes"}) {
        SCOPED_TRACE(part);
        EXPECT_EQ(strip(again[part]), strip(doc[part]));
        // Equal content alone would also fit an import that reused the old rows; a different id
        // shows that new ones were made.
        EXPECT_NE(again[part][0]["id"], doc[part][0]["id"]);
    }
    EXPECT_EQ(again["checklists"][0]["config"], "{\"multi\": false}");
}

TEST_F(TWfModeloTest, ImportRefusalsAndAFieldPointingNowhereLeaveNothing) {
    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    // The document to import must be a JSON object, and the same content sent as text is refused.
    // Metadata in a save works the other way round and must be text.
    const TCase cases[] = {
        {"no json", ordered_json::object(), "Campo json obrigatório (objeto exportado)"},
        {"json as text", {{"json", "{}"}}, "Campo json obrigatório (objeto exportado)"},
        {"no modelo", {{"json", {{"etapas", ordered_json::array()}}}}, "JSON inválido: campo modelo ausente"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call("os_modelo.importar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The fixture already holds a template, so the test compares with a count taken beforehand
    // instead of with 0.
    const int before = CountOf("workflow.modelo");
    // The field refers to stage 11 while the document defines only stage 10. Template and stage
    // are fine by themselves, so this shows that one broken reference further down leaves neither
    // of them behind.
    const ordered_json doc = {
        {"modelo", {{"nome", "Quebrado"}}},
        {"etapas", {{{"id", 10}, {"nome", "A"}}}},
        {"checklists", {{{"id", 20}, {"idetapa", 11}, {"nome", "perdido"}}}},
    };
    const ordered_json r = Call("os_modelo.importar", {{"json", doc}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Registro referenciado em \"idetapa\" não encontrado");
    EXPECT_EQ(CountOf("workflow.modelo"), before);
    EXPECT_EQ(CountOf("workflow.etapa WHERE nome = 'A'"), 0);

    // Defaults of a minimal document: names, orders and JSON null for a field without configuration.
    const ordered_json minimo = {
        {"modelo", ordered_json::object()},
        {"etapas", {{{"id", 10}}}},
        {"checklists", {{{"idetapa", 10}, {"config", "null"}}, {{"idetapa", 10}, {"config", {{"min", 0}}}}}},
    };
    const ordered_json ok = Call("os_modelo.importar", {{"json", minimo}});
    ASSERT_EQ(ok["status"], "success") << ok.dump();
    // The two fields get the orders 1 and 2 from their position in the list. Their configurations
    // arrive in different forms, the text "null" and an object, and both are accepted. The "null"
    // after "1:checkbox" proves a stored JSON null: concat_ws would have skipped an SQL NULL and
    // left "1:checkbox".
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', m.nome, m.cor, m.icone, e.ordem, string_agg(concat_ws(':', c.ordem, c.tipo, "
            "c.config::text), ',' ORDER BY c.ordem)) FROM workflow.modelo m JOIN workflow.etapa e ON e.idmodelo = "
            "m.id JOIN workflow.checklist c ON c.idetapa = e.id WHERE m.id = {} GROUP BY m.id, e.id",
            ok["data"]["id"].get<int>()
        )),
        "Modelo importado|#3B82F6|ClipboardList|1|1:checkbox:null,2:checkbox:{\"min\": 0}"
    );
}

// A template holds at most 400 options, however its fields share them; at that count, with every text at its width
// and escaped at 6 bytes a character, each answer that carries them all still fits.
TEST_F(TWfModeloTest, OptionsOfATemplateHaveAMaximumItsAnswersHold) {
    // Control characters inside (a trimmed text keeps them there): 6 bytes each once escaped.
    const std::string largo = "x" + std::string(998, '\x01') + "x";
    // 1 + 18 + 1 = 20 characters, as wide as the colours written by the script below.
    const std::string cor = "x" + std::string(18, '\x01') + "x";
    // Writes straight into the table to avoid 397 requests. With the fixture's two options that
    // makes 399, one below the maximum, and the orders continue from 3.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor) "
        "SELECT {}, 2 + g, repeat(chr(1), 1000), repeat(chr(1), 1000), repeat(chr(1), 20) "
        "FROM generate_series(1, 397) g",
        Estado
    ));
    const auto opcoes = [&] {
        return CountOf(fmt::format(
            "workflow.checklist_opcao o JOIN workflow.checklist c ON c.id = o.iditem JOIN workflow.etapa e ON e.id = "
            "c.idetapa WHERE e.idmodelo = {}",
            Modelo
        ));
    };
    ASSERT_EQ(opcoes(), 399);
    // The 400th option goes to the other field. "Laudo" then holds one option and "Estado" 399, so
    // the refusals that follow for both fields show that the count is taken over the template and
    // not per field.
    const ordered_json ultima =
        Call("os_checklist_opcao.salvar", {{"iditem", Laudo}, {"label", largo}, {"valor", largo}, {"cor", cor}});
    // A dump of these answers can be very long, so the failure message shows only its start.
    ASSERT_EQ(ultima["status"], "success") << ultima.dump().substr(0, 300);
    for (const int campo : {Estado, Laudo}) {
        SCOPED_TRACE(campo);
        const ordered_json alem = Call("os_checklist_opcao.salvar", {{"iditem", campo}, {"label", "x"}});
        EXPECT_EQ(alem["status"], "error");
        EXPECT_EQ(alem["message"], "Modelo excede o máximo de 400 opções");
    }
    EXPECT_EQ(opcoes(), 400);
    // At the maximum an existing option can still be edited, because an update adds no row.
    const ordered_json editada = Call(
        "os_checklist_opcao.salvar", {{"id", ultima["data"]["id"]}, {"label", largo}, {"valor", largo}, {"cor", cor}}
    );
    EXPECT_EQ(editada["message"], "Opção atualizada");

    // The commands place the options at different depths of their answers, so each case brings its
    // own function to count them.
    struct TLeitura {
        const char* Command;
        ordered_json Data;
        std::function<size_t(const ordered_json&)> Options;
    };
    // Adds up the options field by field for the answers that nest them in stages.
    const auto porCampo = [](const ordered_json& etapas) {
        size_t n = 0;
        for (const ordered_json& e : etapas)
            for (const ordered_json& c : e["campos"]) n += c["opcoes"].size();
        return n;
    };
    const TLeitura leituras[] = {
        {"os_modelo.render", {{"id", Modelo}}, [&](const ordered_json& d) { return porCampo(d["etapas"]); }},
        {"os_modelo.carregar", {{"id", Modelo}}, [](const ordered_json& d) { return d["opcoes"].size(); }},
        {"os_modelo.exportar", {{"id", Modelo}}, [](const ordered_json& d) { return d["json"]["opcoes"].size(); }},
        {"os_render.preview",
         {{"idmodelo", Modelo}},
         [&](const ordered_json& d) { return porCampo(d["estrutura"]["etapas"]); }},
        {"os_checklist_opcao.listar", {{"iditem", Estado}}, [](const ordered_json& d) { return d["opcoes"].size(); }},
    };
    for (const TLeitura& l : leituras) {
        SCOPED_TRACE(l.Command);
        // Takes the answer as raw text, because its length in bytes is what matters here; parsing
        // would turn the escapes back into single characters.
        const std::string line = AnswerLine(Token, l.Command, l.Data);
        const ordered_json r = ordered_json::parse(line);
        ASSERT_EQ(r["status"], "success") << r.value("message", "");
        // Listing covers one field, "Estado", so it lacks the option that was saved under "Laudo".
        EXPECT_EQ(l.Options(r["data"]), std::string_view(l.Command) == "os_checklist_opcao.listar" ? 399u : 400u);
        // Two texts of 1000 characters at 6 bytes make 12000 bytes an option, and 400 of them
        // 4800000. The fixture's own two options are short, and the colours, up to 20 x 6 = 120
        // bytes each, and the key names make up for them.
        EXPECT_GT(line.size(), size_t{400} * 12000);  // every text came escaped
    }

    // An import holds the same maximum and the same widths, refused before anything is written.
    const auto documento = [](size_t n, const std::string& label) {
        // All n options hang on the one field with id 20, so the size of the list and the width of
        // the label are the only things that vary between documents.
        ordered_json lista = ordered_json::array();
        for (size_t i = 0; i < n; ++i) lista.push_back({{"iditem", 20}, {"label", label}});
        return ordered_json{
            {"modelo", {{"nome", "Importado"}}},
            {"etapas", {{{"id", 10}, {"nome", "A"}}}},
            {"checklists", {{{"id", 20}, {"idetapa", 10}, {"nome", "lista"}}}},
            {"opcoes", std::move(lista)},
        };
    };
    struct TImport {
        const char* Name;
        ordered_json Doc;
        const char* Message;
    };
    // Each document goes one step over a single limit, 401 options or 1001 characters, and keeps
    // within the other, so each message can only come from the limit it names.
    const TImport imports[] = {
        {"one option past the maximum", documento(401, "x"), "Lista \"opcoes\" excede o máximo de 400 itens"},
        {"a label past its width",
         documento(1, std::string(1001, 'x')),
         "Campo \"label\" excede o tamanho máximo de 1000 caracteres"},
    };
    const int modelos = CountOf("workflow.modelo");
    for (const TImport& c : imports) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call("os_modelo.importar", {{"json", c.Doc}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(CountOf("workflow.modelo"), modelos);
    }
    // The counterpart of the refusals: exactly 400 options with labels of exactly 1000 characters
    // are accepted, and the count below shows that they were all written.
    const ordered_json cheio = Call("os_modelo.importar", {{"json", documento(400, largo)}});
    ASSERT_EQ(cheio["status"], "success") << cheio.dump().substr(0, 300);
    EXPECT_EQ(
        CountOf(fmt::format(
            "workflow.checklist_opcao o JOIN workflow.checklist c ON c.id = o.iditem JOIN workflow.etapa e ON "
            "e.id = c.idetapa WHERE e.idmodelo = {}",
            cheio["data"]["id"].get<int>()
        )),
        400
    );
}

// Every row kind that one later request answers whole (the preview, render, export, runtime) has a maximum per
// template: saves one at a time fill it and the next is refused, nothing written. Each case fills its kind to one
// below the maximum straight into the table, then saves one row (taken) and one more (refused).
TEST_F(TWfModeloTest, RowsAddedOneAtATimeStopAtTheTemplatesMaximum) {
    // A component with two active fields, used after the loop, when the template has no room left
    // for fields.
    const int componente = Int("INSERT INTO workflow.componente (codemp, nome) VALUES (1, 'Dupla') RETURNING id");
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.componente_campo (idcomp, ordem, nome) VALUES ({0}, 1, 'A'), ({0}, 2, 'B')", componente
    ));
    // Ends inside a WHERE clause on purpose: a case puts its own tables in front, separated by a
    // comma, and appends its conditions with AND.
    const std::string porModelo = fmt::format("workflow.etapa e WHERE e.idmodelo = {}", Modelo);
    // The whole array is built before the first case runs, so the lookup of the inactive field's
    // id sees only the fixture's rows. That case sends an update and not an insert: restoring a
    // removed field raises the number of active ones and must meet the same maximum.
    const struct {
        const char* Name;
        // The number of rows to add is the maximum less one, less what the fixture already counts:
        // 199 - 2 = 197 stages, 1999 - 2 = 1997 fields, 199 - 1 = 198 rules, 999 - 1 = 998
        // transitions and 999 - 0 permissions.
        std::string Enche;  // rows up to one below the maximum, with the fixture's own
        const char* Command;
        ordered_json Data, Outra;  // the last row taken; the one refused
        // Has to count the same rows as the command does: inactive fields, rules and transitions
        // take no place, so these cases filter on ativo.
        std::string Contagem;      // FROM clause of the kind's rows that count
        int Maximo;
        const char* Message;
    } casos[] = {
        {"stages",
         fmt::format(
             "INSERT INTO workflow.etapa (idmodelo, ordem, nome) SELECT {}, 2 + g, 'E' FROM generate_series(1, 197) g",
             Modelo
         ),
         "os_modelo_etapa.salvar",
         {{"idmodelo", Modelo}, {"nome", "Última"}},
         {{"idmodelo", Modelo}, {"nome", "Além"}},
         porModelo,
         200,
         "Modelo excede o máximo de 200 etapas"},
        {"active fields, a removed one restored",
         fmt::format(
             "INSERT INTO workflow.checklist (idetapa, ordem, nome) SELECT {}, 2 + g, 'C' FROM generate_series(1, "
             "1997) g",
             Recepcao
         ),
         "os_checklist.salvar",
         {{"idetapa", Recepcao}, {"nome", "Último"}},
         {{"id", Int(fmt::format("SELECT id FROM workflow.checklist WHERE idetapa = {} AND NOT ativo", Recepcao))},
          {"nome", "Antigo"},
          {"ativo", true}},
         fmt::format("workflow.checklist c, {} AND c.idetapa = e.id AND c.ativo", porModelo),
         2000,
         "Modelo excede o máximo de 2000 campos"},
        {"active rules",
         fmt::format(
             "INSERT INTO workflow.checklist_regra (idchecklist, acao) SELECT {}, 'mostrar' FROM generate_series(1, "
             "198) g",
             Laudo
         ),
         "os_checklist_regra.salvar",
         {{"idchecklist", Laudo}, {"acao", "mostrar"}},
         {{"idchecklist", Estado}, {"acao", "ocultar"}},
         fmt::format(
             "workflow.checklist_regra r JOIN workflow.checklist c ON c.id = r.idchecklist, {} AND c.idetapa = "
             "e.id AND r.ativo",
             porModelo
         ),
         200,
         "Modelo excede o máximo de 200 regras"},
        {"active transitions",
         fmt::format(
             "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) SELECT {}, {}, 'T' FROM "
             "generate_series(1, 998) g",
             Reparo,
             Recepcao
         ),
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", Recepcao}, {"idetapa_destino", Reparo}, {"label", "Última"}},
         {{"idetapa_origem", Reparo}, {"label", "Além"}},
         fmt::format("workflow.transicao t, {} AND t.idetapa_origem = e.id AND t.ativo", porModelo),
         1000,
         "Modelo excede o máximo de 1000 transições"},
        {"stage permissions",
         fmt::format(
             "INSERT INTO workflow.etapa_permissao (idetapa, perfil) SELECT {}, 'P' || g FROM generate_series(1, 999) "
             "g",
             Reparo
         ),
         "os_modelo_etapa.permissao.salvar",
         {{"idetapa", Recepcao}, {"perfil", "Última"}},
         {{"idetapa", Reparo}, {"perfil", "Além"}},
         fmt::format("workflow.etapa_permissao p, {} AND p.idetapa = e.id", porModelo),
         1000,
         "Modelo excede o máximo de 1000 permissões"},
    };
    // The cases run on one database and their rows stay. They do not disturb each other, since
    // each fills another table, and the full set of fields is needed again after the loop.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        Db->ExecScript(c.Enche);
        // Checks the arithmetic of the fill; a changed fixture would fail here and not at a
        // confusing message further on.
        ASSERT_EQ(CountOf(c.Contagem), c.Maximo - 1);
        const ordered_json ultima = Call(c.Command, c.Data);
        EXPECT_EQ(ultima["status"], "success") << ultima.dump();
        const ordered_json alem = Call(c.Command, c.Outra);
        EXPECT_EQ(alem["status"], "error");
        EXPECT_EQ(alem["message"], c.Message);
        // One row more than before the two calls: the first was written, the second was not.
        EXPECT_EQ(CountOf(c.Contagem), c.Maximo);
    }
    // A component's fields past the maximum: none of them is applied.
    const ordered_json aplicado = Call("os_componente.aplicar", {{"idcomp", componente}, {"idetapa", Reparo}});
    // The field case left 2000 active fields, so neither of the component's two fits. "Reparo"
    // must still hold "Laudo" alone.
    EXPECT_EQ(aplicado["message"], "Modelo excede o máximo de 2000 campos");
    EXPECT_EQ(CountOf(fmt::format("workflow.checklist WHERE idetapa = {}", Reparo)), 1);
}

// The prefix in upper case still reaches the template commands, as the "OSModelo" in the message
// shows, while the command is quoted with its original capitals and not in a folded form.
TEST_F(TWfModeloTest, UnknownCommandIsAPlainErrorWithTheCommandAsReceived) {
    const ordered_json r = Call("OS_MODELO.Apagar");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Comando OSModelo não reconhecido: OS_MODELO.Apagar");
}
}  // namespace
