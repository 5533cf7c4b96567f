/*
 * Tests the commands that save, list, reorder and delete a template's stages, and those for stage
 * permissions. Most tests create stages through Save and then compare Orders, a one-line picture
 * of the template, so a write that touched a neighbouring stage shows up too. Refused commands are
 * followed by the same comparison to prove that nothing was kept. The last test adds a second
 * connection and a thread, to delete a stage while another transaction is moving an instance into
 * it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "services/ServicesDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Starts each test with one template of company 1 that has no stages, so the first stage saved
// without an order gets 1.
class TWfEtapaTest : public TServicesDb {
protected:
    void SetUp() override {
        TServicesDb::SetUp();
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
    }
    ordered_json Call(const std::string& command, const ordered_json& data) { return Answer(Token, command, data); }
    // A refused save is recorded as a failure but does not stop the test; the id is then 0 if the
    // reply's data object has none.
    int Save(const ordered_json& data) {
        const ordered_json r = Call("os_modelo_etapa.salvar", data);
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["data"].value("id", 0);
    }
    // Sorted by id, which is creation order, and not by ordem. A stage therefore keeps its place
    // in the string and only its number changes when it is moved.
    std::string Orders() {
        return Scalar(fmt::format(
            "SELECT string_agg(concat(nome, '=', ordem), ',' ORDER BY id) FROM workflow.etapa WHERE idmodelo = {}",
            Modelo
        ));
    }
    int Modelo = 0;
};

// The steps run in sequence on the same template, and each expected string includes what the
// earlier steps left.
TEST_F(TWfEtapaTest, StageOrders) {
    struct TStep {
        const char* Name;
        ordered_json Data;  // "id" -1: the first stage
        const char* Orders;
    };
    int first = 0;
    // A new stage gets the highest order plus one: after 5 comes 6, and the gap at 3 and 4 stays
    // open. On update 0 means keep the current order, and moving "A" to 3 does not shift the
    // others.
    const TStep steps[] = {
        {"first without order gets 1", {{"nome", "A"}}, "A=1"},
        {"next gets 2", {{"nome", "B"}}, "A=1,B=2"},
        {"given 5 keeps 5", {{"nome", "C"}, {"ordem", 5}}, "A=1,B=2,C=5"},
        {"then 6", {{"nome", "D"}}, "A=1,B=2,C=5,D=6"},
        {"update with 0 keeps its place", {{"id", -1}, {"nome", "A"}, {"ordem", 0}}, "A=1,B=2,C=5,D=6"},
        {"update with 3 moves it alone", {{"id", -1}, {"nome", "A"}, {"ordem", 3}}, "A=3,B=2,C=5,D=6"},
    };
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Name);
        ordered_json data = s.Data;
        // Ids are known only at run time, so they are put in here: an update gets the first
        // stage's id and a creation gets the template.
        if (data.contains("id"))
            data["id"] = first;
        else
            data["idmodelo"] = Modelo;
        const int id = Save(data);
        // Only the first step sets this; later saves return other ids, and the updates must keep
        // pointing at "A".
        if (first == 0) first = id;
        EXPECT_EQ(Orders(), s.Orders);
    }
    // The idmodelo of 999 must be ignored, since an update does not move a stage to another
    // template. No ordem is sent, so the stage keeps the 3 from the last step.
    const ordered_json r = Call(
        "os_modelo_etapa.salvar",
        {{"id", first}, {"idmodelo", 999}, {"nome", " Recepção "}, {"sigla", "REC"}, {"finaliza", true}}
    );
    EXPECT_EQ(r["message"], "Etapa atualizada");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', idmodelo = {}, nome, sigla, finaliza, entrega, ordem) FROM workflow.etapa "
            "WHERE id = {}",
            Modelo,
            first
        )),
        "t|Recepção|REC|t|f|3"
    );
    const ordered_json lista = Call("os_modelo_etapa.listar", {{"idmodelo", Modelo}});
    ASSERT_EQ(lista["data"]["etapas"].size(), 4u);
    // The listing follows ordem: "B" has 2 and comes before the renamed first stage, which has 3.
    EXPECT_EQ(lista["data"]["etapas"][0]["nome"], "B");
    EXPECT_EQ(lista["data"]["etapas"][0]["total_checklists"], 0);
}

TEST_F(TWfEtapaTest, ReorderGivesPositionsAndWritesNothingWithABadElement) {
    const int a = Save({{"idmodelo", Modelo}, {"nome", "A"}});
    const int b = Save({{"idmodelo", Modelo}, {"nome", "B"}});
    const int c = Save({{"idmodelo", Modelo}, {"nome", "C"}});
    // One id is sent as a string of digits, which the list accepts. The positions give C 1, A 2
    // and B 3.
    const ordered_json r = Call("os_modelo_etapa.reordenar", {{"ids", {c, a, std::to_string(b)}}});
    EXPECT_EQ(r["message"], "Etapas reordenadas");
    EXPECT_EQ(Orders(), "A=2,B=3,C=1");

    // An object, a number and a string of comma-separated ids are each refused, because ids must
    // be an array.
    for (const ordered_json& ids : {ordered_json{{"x", 1}}, ordered_json(3), ordered_json("1,2")}) {
        SCOPED_TRACE(ids.dump());
        const ordered_json bad = Call("os_modelo_etapa.reordenar", {{"ids", ids}});
        EXPECT_EQ(bad["status"], "error");
        EXPECT_EQ(bad["message"], "ids[] obrigatório");
    }
    const ordered_json half = Call("os_modelo_etapa.reordenar", {{"ids", {b, "x", a}}});
    EXPECT_EQ(half["status"], "error");
    EXPECT_EQ(Orders(), "A=2,B=3,C=1");  // one transaction: the element before the bad one is not kept

    // One statement for the list: a repeated id takes its last position, as it would one update at a time.
    EXPECT_EQ(Call("os_modelo_etapa.reordenar", {{"ids", {a, b, a, c}}})["message"], "Etapas reordenadas");
    // The repeat uses up a position: A is at 1 and 3 and keeps 3, B gets 2 and C gets 4, so no
    // stage has order 1.
    EXPECT_EQ(Orders(), "A=3,B=2,C=4");
    // One unknown id refuses the whole list; otherwise C would have moved from 4 to 1.
    const ordered_json missing = Call("os_modelo_etapa.reordenar", {{"ids", {c, 999999, a}}});
    EXPECT_EQ(missing["message"], "Etapa não encontrada");
    EXPECT_EQ(Orders(), "A=3,B=2,C=4");
}

// A new permission may only view unless more is sent. The test then updates and deletes it, and at
// last deletes the stage.
TEST_F(TWfEtapaTest, PermissionDefaultsAndWrites) {
    const int etapa = Save({{"idmodelo", Modelo}, {"nome", "A"}});
    const ordered_json criada = Call("os_modelo_etapa.permissao.salvar", {{"idetapa", etapa}, {"perfil", " tecnico "}});
    EXPECT_EQ(criada["message"], "Permissão criada");
    const int id = criada["data"]["id"];
    Call("os_modelo_etapa.permissao.salvar", {{"idetapa", etapa}, {"perfil", "admin"}, {"pode_aprovar", true}});
    const ordered_json lista = Call("os_modelo_etapa.permissao.listar", {{"idetapa", etapa}});
    ASSERT_EQ(lista["data"]["permissoes"].size(), 2u);
    // "admin" was created second but is listed first, so the list does not follow creation order.
    EXPECT_EQ(lista["data"]["permissoes"][0]["perfil"], "admin");
    // Comparing the dump also pins the order of the keys. The doubled braces are fmt's escape for
    // literal ones.
    EXPECT_EQ(
        lista["data"]["permissoes"][1].dump(),
        fmt::format(
            R"({{"id":{},"idetapa":{},"perfil":"tecnico","pode_visualizar":true,"pode_editar":false,)"
            R"("pode_aprovar":false,"pode_avancar":false}})",
            id,
            etapa
        )
    );
    const ordered_json upd = Call(
        "os_modelo_etapa.permissao.salvar",
        {{"id", id}, {"perfil", "tecnico"}, {"pode_visualizar", false}, {"pode_avancar", true}}
    );
    EXPECT_EQ(upd["message"], "Permissão atualizada");
    // pode_anexar is read from the table because the listing above does not return it; it stays
    // false as it was never sent.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', pode_visualizar, pode_avancar, pode_anexar) FROM workflow.etapa_permissao "
            "WHERE id = {}",
            id
        )),
        "f|t|f"
    );
    EXPECT_EQ(Call("os_modelo_etapa.permissao.excluir", {{"id", id}})["message"], "Permissão excluída");
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.etapa_permissao"), 1);
    // The stage still has the "admin" permission here, and that does not stop the delete.
    EXPECT_EQ(Call("os_modelo_etapa.excluir", {{"id", etapa}})["data"]["id"], etapa);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.etapa"), 0);
}

TEST_F(TWfEtapaTest, RefusalsAndUnknownCommand) {
    const int etapa = Save({{"idmodelo", Modelo}, {"nome", "A"}});
    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // idmodelo must be a number: the same id sent as a string counts as missing, unlike the
    // elements of a reorder list. In perfil, outer spaces are trimmed, but a line break or tab
    // inside the text is refused.
    const TCase cases[] = {
        {"os_modelo_etapa.salvar", {{"idmodelo", Modelo}, {"nome", "  "}}, "Nome da etapa é obrigatório"},
        {"os_modelo_etapa.salvar", {{"id", etapa}, {"nome", ""}}, "Nome da etapa é obrigatório"},
        {"os_modelo_etapa.salvar", {{"nome", "X"}}, "idmodelo obrigatório"},
        {"os_modelo_etapa.salvar", {{"idmodelo", std::to_string(Modelo)}, {"nome", "X"}}, "idmodelo obrigatório"},
        {"os_modelo_etapa.listar", ordered_json::object(), "idmodelo obrigatório"},
        {"os_modelo_etapa.excluir", ordered_json::object(), "id obrigatório"},
        {"os_modelo_etapa.permissao.listar", ordered_json::object(), "idetapa obrigatório"},
        {"os_modelo_etapa.permissao.salvar", {{"idetapa", etapa}, {"perfil", " "}}, "perfil obrigatório"},
        {"os_modelo_etapa.permissao.salvar", {{"perfil", "x"}}, "idetapa obrigatório"},
        {"os_modelo_etapa.permissao.salvar",
         {{"idetapa", etapa}, {"perfil", "admin\r\nX-Perfil: outro"}, {"pode_avancar", true}},
         "perfil contém caractere de controle"},
        {"os_modelo_etapa.permissao.salvar",
         {{"idetapa", etapa}, {"perfil", "ad\tmin"}},
         "perfil contém caractere de controle"},
        {"os_modelo_etapa.Sumir", ordered_json::object(), "Comando não reconhecido: os_modelo_etapa.Sumir"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command + std::string(" ") + c.Data.dump());
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // Still one stage with its old name: no refused creation was kept and the blank rename changed
    // nothing.
    EXPECT_EQ(Orders(), "A=1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM workflow.etapa_permissao"), "0");
}
// A stage an instance stands in is not deleted, even while an advance moves the instance into it: the test holds
// the move open on a second connection, so the delete waits for it and then finds the instance there.
TEST_F(TWfEtapaTest, AStageAnInstanceStandsInIsNotDeleted) {
    const int x = Save({{"idmodelo", Modelo}, {"nome", "X"}, {"ordem", 1}});
    const int y = Save({{"idmodelo", Modelo}, {"nome", "Y"}, {"ordem", 2}});
    const int inst = Int(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', 1, {}, "
        "{}) RETURNING id",
        Modelo,
        x
    ));
    EXPECT_EQ(
        Call("os_modelo_etapa.excluir", {{"id", x}})["message"],
        "Etapa em uso: 1 instância(s) de workflow estão nesta etapa"
    );
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    // Left uncommitted, so other connections still see the instance in X while this transaction
    // holds the lock on its row.
    outra->Exec(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", y, inst));
    outra->Exec(fmt::format("INSERT INTO workflow.instancia_estado (idinstancia, idetapa) VALUES ({}, {})", inst, y));
    ordered_json r;
    // The delete has to run in its own thread because it blocks until the other connection
    // commits. The reply is read only after join, so the two threads never use r at the same time.
    std::thread excluir([&] { r = Call("os_modelo_etapa.excluir", {{"id", y}}); });
    // Committing before the delete is waiting would leave the race untested. This is an EXPECT
    // because an early return from ASSERT would destroy a thread that is still joinable and end
    // the process.
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    outra->Exec("COMMIT");
    excluir.join();
    // The delete counted the instance in Y, which it could see only after the commit.
    EXPECT_EQ(r["message"], "Etapa em uso: 1 instância(s) de workflow estão nesta etapa");
    EXPECT_EQ(Orders(), "X=1,Y=2");
    // Once the instance is cancelled the stage may go.
    Db->Exec(fmt::format("UPDATE workflow.instancia SET status = 'cancelada' WHERE id = {}", inst));
    // Only the status was changed, so the instance still points at Y; a cancelled instance no
    // longer counts as using the stage.
    EXPECT_EQ(Call("os_modelo_etapa.excluir", {{"id", y}})["message"], "Etapa excluída");
}
}  // namespace
