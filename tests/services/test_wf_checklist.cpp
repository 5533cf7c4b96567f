/*
 * Runs the checklist, option, rule, component and field type commands by name and checks both the
 * JSON reply and the rows left in the workflow tables. The fixture seeds two companies' templates
 * with direct SQL, so a test holds ids that its caller owns and ids that it does not. Tests add
 * their own data through Save, which expects success, and use Call where the message or a refusal
 * is the point. Scalar and Int then read the tables directly, because the listings leave out
 * removed fields and rules. Commands within one test build on each other, so their order matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "services/ServicesDb.hpp"

namespace {
// Company 1's template with stage A; company 2's template with a stage, a field, an option, a rule and a
// permission that company 1 must neither see nor change.
class TWfChecklistTest : public TServicesDb {
protected:
    // The base set-up runs first, then parents go in before children, since each INSERT is
    // formatted with an id that an earlier RETURNING gave. Company 1's stage gets no field, so a
    // test's first saved field there takes order 1, while workflow.checklist already holds company
    // 2's single row.
    void SetUp() override {
        TServicesDb::SetUp();
        const int modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        Etapa = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", modelo)
        );
        const int alheio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Alheio') RETURNING id");
        EtapaAlheia = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id", alheio)
        );
        CampoAlheio = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'alheio') RETURNING id", EtapaAlheia
        ));
        OpcaoAlheia = Int(fmt::format(
            "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label) VALUES ({}, 1, 'v', 'V') RETURNING id",
            CampoAlheio
        ));
        RegraAlheia = Int(fmt::format(
            "INSERT INTO workflow.checklist_regra (idchecklist, acao) VALUES ({}, 'mostrar') RETURNING id", CampoAlheio
        ));
        PermissaoAlheia = Int(fmt::format(
            "INSERT INTO workflow.etapa_permissao (idetapa, perfil) VALUES ({}, 'x') RETURNING id", EtapaAlheia
        ));
    }
    // The reply comes back unchecked, so refusals can be inspected. Commands that need no input
    // can leave the data out and send an empty object.
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed save
    // is therefore recorded and the test goes on, with id 0 when the reply's data object carries
    // none.
    int Save(const std::string& command, const ordered_json& data) {
        const ordered_json r = Call(command, data);
        EXPECT_EQ(r["status"], "success") << command << " " << r.dump();
        return r["data"].value("id", 0);
    }
    // Flattens company 2's rows into one string, to be compared before and after a run of
    // commands; the seeded option, for example, contributes "V1" from its label and order. The
    // option, rule and permission subqueries have no company filter, so the comparison only holds
    // in a test that creates none of these itself.
    std::string ForeignRows() {
        return Scalar(
            "SELECT concat_ws('|', (SELECT string_agg(concat(nome, ordem, ativo), ',') FROM workflow.etapa e WHERE "
            "e.idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = 2)), "
            "(SELECT string_agg(concat(c.nome, c.ordem, c.ativo), ',') FROM workflow.checklist c JOIN workflow.etapa e "
            "ON "
            "e.id = c.idetapa JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = 2), "
            "(SELECT string_agg(concat(label, ordem), ',') FROM workflow.checklist_opcao), "
            "(SELECT string_agg(concat(acao, ativo), ',') FROM workflow.checklist_regra), "
            "(SELECT string_agg(perfil, ',') FROM workflow.etapa_permissao))"
        );
    }
    // Etapa belongs to company 1 and the other five ids to company 2; SetUp fills them again for
    // each test.
    int Etapa = 0, EtapaAlheia = 0, CampoAlheio = 0, OpcaoAlheia = 0, RegraAlheia = 0, PermissaoAlheia = 0;
};

// Saves with as few values as possible and reads the rows back to pin each default, then updates
// and deletes the same rows. The later counts depend on the earlier steps: three options, and
// three rules of which one is removed.
TEST_F(TWfChecklistTest, FieldOptionAndRuleDefaultsWithCounts) {
    const int campo = Save("os_checklist.salvar", {{"idetapa", Etapa}, {"nome", " Estado "}});
    // concat_ws skips SQL NULL, so the empty slot after the name proves that descricao is stored
    // as an empty string, and the text "null" proves that config holds a JSON null and not a
    // missing value. The name also lost the spaces it was sent with.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', ordem, nome, descricao, tipo, obrigatorio, config::text, ativo) FROM "
            "workflow.checklist WHERE id = {}",
            campo
        )),
        "1|Estado||checkbox|f|null|t"
    );
    // No order or valor is sent: the orders count up within the field as 1, 2, 3, and valor is
    // filled from the label.
    for (const char* label : {"Bom", "Ruim", "Péssimo"})
        Save("os_checklist_opcao.salvar", {{"iditem", campo}, {"label", label}});
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat(ordem, ':', valor, ':', label), ',' ORDER BY ordem) FROM "
            "workflow.checklist_opcao "
            "WHERE iditem = {}",
            campo
        )),
        "1:Bom:Bom,2:Ruim:Ruim,3:Péssimo:Péssimo"
    );
    const int alvo = Save("os_checklist.salvar", {{"idetapa", Etapa}, {"nome", "Obs"}});
    // A target of 0 is stored as NULL. Without operador and acao the rule gets "=" and "mostrar".
    const int regra =
        Save("os_checklist_regra.salvar", {{"idchecklist", campo}, {"campo_origem", campo}, {"campo_alvo", 0}});
    // On creation a blank operador is stored as NULL, unlike an absent one, which becomes "=".
    Save(
        "os_checklist_regra.salvar",
        {{"idchecklist", campo}, {"operador", " "}, {"acao", "ocultar"}, {"campo_alvo", alvo}}
    );
    // This third rule exists only to be removed. Removal clears ativo and keeps the row, which is
    // why the query below still finds it, ending in "f".
    const int removida = Save("os_checklist_regra.salvar", {{"idchecklist", campo}});
    EXPECT_EQ(Call("os_checklist_regra.excluir", {{"id", removida}})["message"], "Regra removida");
    // The coalesce calls make NULL columns visible as text; concat_ws would otherwise drop them
    // and shift the remaining values.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', coalesce(campo_origem::text, 'NULL'), coalesce(operador, 'NULL'), acao, "
            "coalesce(campo_alvo::text, 'NULL'), config::text, ativo), ',' ORDER BY id) FROM workflow.checklist_regra "
            "WHERE idchecklist = {}",
            campo
        )),
        fmt::format("{0}|=|mostrar|NULL|null|t,NULL|NULL|ocultar|{1}|null|t,NULL|=|mostrar|NULL|null|f", campo, alvo)
    );
    // An update stores a blank operator as sent.
    Save("os_checklist_regra.salvar", {{"id", regra}, {"operador", ""}, {"acao", "mostrar"}, {"campo_origem", campo}});
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat('[', operador, ']') FROM workflow.checklist_regra WHERE id = {}", regra)),
        "[]"
    );

    const ordered_json lista = Call("os_checklist.listar", {{"idetapa", Etapa}});
    ASSERT_EQ(lista["data"]["checklists"].size(), 2u);
    // The three options all count, but only two of the three rules do, because the removed one is
    // left out.
    EXPECT_EQ(lista["data"]["checklists"][0]["total_opcoes"], 3);
    EXPECT_EQ(lista["data"]["checklists"][0]["total_regras"], 2);
    // config is listed as JSON text, so an unset one arrives as the four-letter string and not as
    // a JSON null.
    EXPECT_EQ(lista["data"]["checklists"][0]["config"], "null");
    const ordered_json regras = Call("os_checklist_regra.listar", {{"idchecklist", campo}});
    ASSERT_EQ(regras["data"]["regras"].size(), 2u);
    EXPECT_EQ(regras["data"]["regras"][0]["nome_campo_origem"], "Estado");
    // The listing resolves field ids to names; a rule without a target gets a JSON null here
    // instead of being dropped from the list.
    EXPECT_EQ(regras["data"]["regras"][0]["nome_campo_alvo"], nullptr);
    EXPECT_EQ(regras["data"]["regras"][1]["nome_campo_alvo"], "Obs");

    // Option update always writes the order it is sent, 0 included; field update too.
    const int opcao =
        Int(fmt::format("SELECT id FROM workflow.checklist_opcao WHERE iditem = {} AND ordem = 2", campo));
    EXPECT_EQ(Call("os_checklist_opcao.salvar", {{"id", opcao}, {"label", "Regular"}})["message"], "Opção atualizada");
    // The option was "Ruim" with order 2 and valor "Ruim". The update sent only a label, so the
    // order became 0 and valor was taken from the new label.
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT concat_ws('|', ordem, valor, label) FROM workflow.checklist_opcao WHERE id = {}", opcao)
        ),
        "0|Regular|Regular"
    );
    EXPECT_EQ(Call("os_checklist.salvar", {{"id", campo}, {"nome", "Estado"}})["message"], "Item atualizado");
    EXPECT_EQ(Int(fmt::format("SELECT ordem FROM workflow.checklist WHERE id = {}", campo)), 0);
    // Unlike fields and rules, an option's row is really deleted: the count in the table goes from
    // 3 to 2.
    EXPECT_EQ(Call("os_checklist_opcao.excluir", {{"id", opcao}})["message"], "Opção excluída");
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.checklist_opcao WHERE iditem = {}", campo)), 2);
    EXPECT_EQ(Call("os_checklist_opcao.listar", {{"iditem", campo}})["data"]["opcoes"][0]["label"], "Bom");
}

// Any JSON value is accepted as config and keeps its type in the jsonb column. A missing config
// and an explicit null end up the same, as JSON null.
TEST_F(TWfChecklistTest, ConfigIsStoredAsItsJsonText) {
    // Stored is the jsonb type, a colon and the column's text; Listed is the string that the
    // listing returns for the same row.
    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Stored;
        const char* Listed;
    };
    // The expected object text has a space after the colon because PostgreSQL prints jsonb that
    // way, whatever spacing was sent. A string keeps its quotes in both forms, since it is shown
    // as JSON text.
    const TCase cases[] = {
        {"object", {{"config", {{"min", 0}}}}, "object:{\"min\": 0}", "{\"min\": 0}"},
        {"string", {{"config", "abc"}}, "string:\"abc\"", "\"abc\""},
        {"null", {{"config", nullptr}}, "null:null", "null"},
        {"missing", ordered_json::object(), "null:null", "null"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        data["idetapa"] = Etapa;
        data["nome"] = c.Name;
        const int id = Save("os_checklist.salvar", data);
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat(jsonb_typeof(config), ':', config::text) FROM workflow.checklist WHERE id = {}", id
            )),
            c.Stored
        );
        const ordered_json lista = Call("os_checklist.listar", {{"idetapa", Etapa}});
        // Each case adds its field after those of the earlier cases, so the one just saved is the
        // last in the list.
        EXPECT_EQ(lista["data"]["checklists"].back()["config"], c.Listed);
    }
}

// Removing a field clears ativo and touches neither its row nor its options, so the listing is
// empty while the table still has both.
TEST_F(TWfChecklistTest, RemovedFieldIsHiddenButKeptWithItsOptions) {
    const int campo = Save("os_checklist.salvar", {{"idetapa", Etapa}, {"nome", "Velho"}});
    Save("os_checklist_opcao.salvar", {{"iditem", campo}, {"label", "Sim"}});
    const ordered_json r = Call("os_checklist.excluir", {{"id", campo}});
    EXPECT_EQ(r["message"], "Item removido");
    EXPECT_EQ(r["data"]["id"], campo);
    EXPECT_TRUE(Call("os_checklist.listar", {{"idetapa", Etapa}})["data"]["checklists"].empty());
    EXPECT_EQ(Scalar(fmt::format("SELECT ativo FROM workflow.checklist WHERE id = {}", campo)), "f");
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.checklist_opcao WHERE iditem = {}", campo)), 1);
    // The removed field still counts for the next order.
    const int novo = Save("os_checklist.salvar", {{"idetapa", Etapa}, {"nome", "Novo"}});
    // "Velho" still holds order 1 though it is hidden, so "Novo" gets 2 and not 1.
    EXPECT_EQ(Int(fmt::format("SELECT ordem FROM workflow.checklist WHERE id = {}", novo)), 2);
    // Positions are given from 1 in the order of the list, and a removed field may take part:
    // "Novo" goes from 2 to 1 and "Velho" from 1 to 2.
    EXPECT_EQ(Call("os_checklist.reordenar", {{"ids", {novo, campo}}})["message"], "Itens reordenados");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat(nome, ordem), ',' ORDER BY ordem) FROM workflow.checklist WHERE idetapa = {}",
            Etapa
        )),
        "Novo1,Velho2"
    );
}

// Applying a component copies its fields to the end of the stage. The stage holds an active field
// at 2 and an inactive one at 4; the inactive one counts too, so the copies start at 5.
TEST_F(TWfChecklistTest, ComponentApplicationFollowsTheStageHighestOrder) {
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.checklist (idetapa, ordem, nome, ativo) VALUES ({0}, 2, 'a', TRUE), ({0}, 4, 'b', "
        "FALSE);",
        Etapa
    ));
    // Company 0 marks a component shared by every company. The next two belong to the caller and
    // to company 2, so the listing can show which ones the caller sees.
    const int comp =
        Int("INSERT INTO workflow.componente (codemp, categoria, nome) VALUES (0, 'Veículo', 'Vistoria') RETURNING id");
    const int proprio =
        Int("INSERT INTO workflow.componente (codemp, categoria, nome) VALUES (1, 'Veículo', 'Próprio') RETURNING id");
    const int alheio =
        Int("INSERT INTO workflow.componente (codemp, categoria, nome) VALUES (2, 'Veículo', 'Alheio') RETURNING id");
    // The fields are inserted as 3, 1, 2 so that copying by insertion order would show up as a
    // failure. "Km" has NULL in tipo, obrigatorio and config, which the copy must turn into
    // checkbox, false and JSON null. The doubled braces are fmt's escape for literal ones.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.componente (codemp, categoria, nome, ativo) VALUES (1, 'Veículo', 'Inativo', FALSE);"
        "INSERT INTO workflow.componente_campo (idcomp, ordem, nome, tipo, obrigatorio, config) VALUES "
        "({0}, 3, 'Placa', 'texto', TRUE, '{{\"mask\": \"AAA\"}}'), ({0}, 1, 'Km', NULL, NULL, NULL), "
        "({0}, 2, 'Foto', 'foto', FALSE, NULL), ({1}, 1, 'alheio', 'texto', FALSE, NULL);",
        comp,
        alheio
    ));
    const ordered_json r = Call("os_componente.aplicar", {{"idcomp", comp}, {"idetapa", Etapa}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Componente aplicado à etapa com sucesso");
    // total_campos is the highest order after the copy and not the number of fields copied: 4 plus
    // three fields gives 7, though the stage holds five rows.
    EXPECT_EQ(r["data"]["total_campos"], 7);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', ordem, nome, tipo, obrigatorio, config::text, ativo), ',' ORDER BY "
            "ordem) "
            "FROM workflow.checklist WHERE idetapa = {} AND ordem > 4",
            Etapa
        )),
        "5:Km:checkbox:f:null:t,6:Foto:foto:f:null:t,7:Placa:texto:t:{\"mask\": \"AAA\"}:t"
    );
    // Another company's component adds nothing and answers the highest order.
    EXPECT_EQ(Call("os_componente.aplicar", {{"idcomp", alheio}, {"idetapa", Etapa}})["data"]["total_campos"], 7);
    // Looking up company 2's component returns no fields, although it has one.
    EXPECT_TRUE(Call("os_componente.buscar", {{"id", alheio}})["data"]["campos"].empty());
    EXPECT_EQ(Call("os_componente.buscar", {{"id", comp}})["data"]["campos"][0]["nome"], "Km");

    const ordered_json lista = Call("os_componente.listar");
    // Four components exist, but company 2's and the inactive one are left out, which leaves the
    // caller's own and the shared one.
    ASSERT_EQ(lista["data"]["componentes"].size(), 2u);
    EXPECT_EQ(lista["data"]["componentes"][0]["id"], proprio);
    EXPECT_EQ(lista["data"]["componentes"][1]["total_campos"], 3);
    EXPECT_TRUE(Call("os_componente.listar", {{"categoria", "Outra"}})["data"]["componentes"].empty());
    EXPECT_EQ(Call("os_componente.aplicar", {{"idcomp", comp}})["message"], "idcomp e idetapa são obrigatórios");
}

// Pins the order of the types and the exact shape of an entry. Both are compared as text, so
// adding, moving or renaming a type or key needs a change here as well.
TEST_F(TWfChecklistTest, FieldTypeCatalogue) {
    const ordered_json r = Call("os_campo_tipo.listar");
    // This is a reference into the reply, so r has to be a named variable that outlives the loop
    // and the checks below.
    const ordered_json& tipos = r["data"]["tipos"];
    std::string names, withOptions;
    for (const ordered_json& t : tipos) {
        names += t["tipo"].get<std::string>() + ",";
        // The tipo is appended without a separator, so the result equals "lista" only if no other
        // type has options.
        if (t["tem_opcoes"] == true) withOptions += t["tipo"].get<std::string>();
    }
    EXPECT_EQ(names, "checkbox,texto,texto_grande,numero,moeda,data,hora,lista,foto,assinatura,barcode,qrcode,gps,");
    EXPECT_EQ(withOptions, "lista");
    // ordered_json keeps its keys in insertion order, so the dump also checks the order in which
    // the keys are sent.
    EXPECT_EQ(
        tipos[4].dump(),
        R"({"tipo":"moeda","label":"Moeda","icone":"DollarSign","descricao":"Valor monetário R$","tem_opcoes":false,"tem_config":false})"
    );
}

// Sends input that must be refused and checks the exact message. Where several things are wrong,
// the expected message shows which check comes first.
TEST_F(TWfChecklistTest, RefusalsCheckTheNameFirst) {
    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // A save with a blank name and no idetapa answers about the name, so the text is checked
    // before the parent id. The same holds for updates: id 5 with a blank text gets the text
    // message and not a lookup result. Booleans sent as the strings "false" or "1" are refused,
    // not converted, and an object does not pass as the ids list.
    const TCase cases[] = {
        {"os_checklist.salvar", {{"nome", " "}}, "Nome do item é obrigatório"},
        {"os_checklist.salvar", {{"id", 5}, {"nome", ""}}, "Nome do item é obrigatório"},
        {"os_checklist.salvar", {{"nome", "x"}}, "idetapa obrigatório"},
        {"os_checklist.salvar", {{"id", 5}, {"nome", "x"}, {"ativo", "false"}}, "Valor inválido em \"ativo\""},
        {"os_checklist.salvar", {{"nome", "x"}, {"obrigatorio", "1"}}, "Valor inválido em \"obrigatorio\""},
        {"os_checklist.listar", ordered_json::object(), "idetapa obrigatório"},
        {"os_checklist.excluir", ordered_json::object(), "id obrigatório"},
        {"os_checklist.reordenar", {{"ids", {{"a", 1}}}}, "ids[] obrigatório"},
        {"os_checklist_opcao.salvar", {{"valor", "v"}}, "label obrigatório"},
        {"os_checklist_opcao.salvar", {{"id", 5}, {"label", " "}}, "label obrigatório"},
        {"os_checklist_opcao.salvar", {{"label", "L"}}, "iditem obrigatório"},
        {"os_checklist_opcao.listar", ordered_json::object(), "iditem obrigatório"},
        {"os_checklist_regra.salvar", {{"acao", " "}}, "acao obrigatória"},
        {"os_checklist_regra.salvar", {{"id", 5}, {"acao", ""}}, "acao obrigatória"},
        {"os_checklist_regra.salvar", ordered_json::object(), "idchecklist obrigatório"},
        {"os_checklist_regra.listar", ordered_json::object(), "idchecklist obrigatório"},
        {"os_componente.buscar", ordered_json::object(), "id obrigatório"},
        {"os_checklist.Sumir", ordered_json::object(), "Comando não reconhecido: os_checklist.Sumir"},
    };
    for (const TCase& c : cases) {
        // The std::string in the middle is needed because two char pointers cannot be added.
        SCOPED_TRACE(c.Command + std::string(" ") + c.Data.dump());
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The one row is company 2's field from the fixture, so none of the refused saves left a field
    // behind.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.checklist"), 1);
}

// Every module against a stage, field, option, rule or permission of company 2's template: reads see nothing,
// writes and deletes by id change nothing and answer not found, creation under them is refused.
TEST_F(TWfChecklistTest, AnotherCompanysTemplateIsOutOfReach) {
    // Taken before the first command and compared once after the last, so a change made by any
    // case in between fails the test.
    const std::string before = ForeignRows();
    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Status;
        const char* Message;
    };
    // The message names the row that could not be reached. Creating an option or rule under
    // company 2's field reports the field ("Item não encontrado"), while updating one by its own
    // id reports the option or rule itself.
    const TCase cases[] = {
        {"os_modelo_etapa.salvar", {{"id", EtapaAlheia}, {"nome", "Z"}, {"ordem", 9}}, "error", "Etapa não encontrada"},
        {"os_modelo_etapa.excluir", {{"id", EtapaAlheia}}, "error", "Etapa não encontrada"},
        {"os_modelo_etapa.reordenar", {{"ids", {EtapaAlheia}}}, "error", "Etapa não encontrada"},
        {"os_modelo_etapa.permissao.salvar",
         {{"idetapa", EtapaAlheia}, {"perfil", "p"}},
         "error",
         "Etapa não encontrada"},
        {"os_modelo_etapa.permissao.salvar",
         {{"id", PermissaoAlheia}, {"perfil", "p"}},
         "error",
         "Permissão não encontrada"},
        {"os_modelo_etapa.permissao.excluir", {{"id", PermissaoAlheia}}, "error", "Permissão não encontrada"},
        {"os_checklist.salvar", {{"idetapa", EtapaAlheia}, {"nome", "n"}}, "error", "Etapa não encontrada"},
        {"os_checklist.salvar", {{"id", CampoAlheio}, {"nome", "n"}}, "error", "Item não encontrado"},
        {"os_checklist.excluir", {{"id", CampoAlheio}}, "error", "Item não encontrado"},
        {"os_checklist.reordenar", {{"ids", {CampoAlheio}}}, "error", "Item não encontrado"},
        {"os_checklist_opcao.salvar", {{"iditem", CampoAlheio}, {"label", "L"}}, "error", "Item não encontrado"},
        {"os_checklist_opcao.salvar", {{"id", OpcaoAlheia}, {"label", "L"}}, "error", "Opção não encontrada"},
        {"os_checklist_opcao.excluir", {{"id", OpcaoAlheia}}, "error", "Opção não encontrada"},
        {"os_checklist_regra.salvar", {{"idchecklist", CampoAlheio}}, "error", "Item não encontrado"},
        {"os_checklist_regra.salvar", {{"id", RegraAlheia}, {"acao", "ocultar"}}, "error", "Regra não encontrada"},
        {"os_checklist_regra.excluir", {{"id", RegraAlheia}}, "error", "Regra não encontrada"},
        {"os_componente.aplicar", {{"idcomp", 1}, {"idetapa", EtapaAlheia}}, "error", "Etapa não encontrada"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command + std::string(" ") + c.Data.dump());
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(ForeignRows(), before);
    // Each listing is asked for with the id of company 2's parent row, under the key that the
    // command expects; List is where the reply holds its array.
    const struct {
        const char* Command;
        const char* Key;
        int Id;
        const char* List;
    } reads[] = {
        {"os_modelo_etapa.listar", "idmodelo", Int("SELECT id FROM workflow.modelo WHERE codemp = 2"), "etapas"},
        {"os_modelo_etapa.permissao.listar", "idetapa", EtapaAlheia, "permissoes"},
        {"os_checklist.listar", "idetapa", EtapaAlheia, "checklists"},
        {"os_checklist_opcao.listar", "iditem", CampoAlheio, "opcoes"},
        {"os_checklist_regra.listar", "idchecklist", CampoAlheio, "regras"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.Command);
        const ordered_json a = Call(r.Command, {{r.Key, r.Id}});
        // Reading under a foreign parent is a success with an empty list, unlike the writes above,
        // which answer an error.
        EXPECT_EQ(a["status"], "success");
        EXPECT_TRUE(a["data"][r.List].empty()) << a.dump();
    }
    // A shared template is read by every company but written by none.
    Db->ExecScript(fmt::format("UPDATE workflow.modelo SET codemp = 0 WHERE codemp = 2"));
    // Moving the template to company 0 is enough to make its one field visible to company 1.
    EXPECT_EQ(Call("os_checklist.listar", {{"idetapa", EtapaAlheia}})["data"]["checklists"].size(), 1u);
    // Writing to the shared stage gets the same answer as writing to another company's stage, so
    // being able to read it gives no right to change it.
    EXPECT_EQ(
        Call("os_checklist.salvar", {{"idetapa", EtapaAlheia}, {"nome", "n"}})["message"], "Etapa não encontrada"
    );
}
}  // namespace
