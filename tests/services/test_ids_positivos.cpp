#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "services/OrdemServicoDb.hpp"

// Ids that name rows are positive, periods end at or after they start and warranty days are never negative: each
// such request is refused before anything is written. User 1 holds the configuration right.
namespace {
class TIdsPositivos : public TOrdemServicoDb {
protected:
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        Etapa = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        Campo = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'Laudo') RETURNING id", Etapa
        ));
        Os = InserirOS(1, "A");
        Db->Exec(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {})",
            Os,
            Modelo,
            Etapa
        ));
    }
    int Modelo = 0, Etapa = 0, Campo = 0, Os = 0;
};

constexpr std::string_view kSqlEscritas = R"sql(
SELECT concat_ws(',', (SELECT count(*) FROM workflow.checklist_regra), (SELECT count(*) FROM workflow.anexo),
                      (SELECT count(*) FROM workflow.transicao), (SELECT count(*) FROM servico.ositens),
                      (SELECT count(*) FROM servico.os), (SELECT count(*) FROM geral.agenda_eventos),
                      (SELECT count(*) FROM integracao.portal_config))
)sql";

TEST_F(TIdsPositivos, NegativeIdsReversedPeriodsAndNegativeWarrantiesAreRefused) {
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;  // contained in the answer's message
    };
    const TCaso casos[] = {
        {"rule fields",
         "os_checklist_regra.salvar",
         {{"idchecklist", Campo}, {"campo_origem", -7}, {"campo_alvo", INT_MIN}},
         "Valor inválido em \"campo_origem\""},
        {"rule target",
         "os_checklist_regra.salvar",
         {{"idchecklist", Campo}, {"campo_alvo", -2}},
         "Valor inválido em \"campo_alvo\""},
        {"attachment item", "os_anexo.salvar", {{"idos", Os}, {"iditem", -7}}, "Valor inválido em \"iditem\""},
        {"attachment item as text",
         "os_anexo.salvar",
         {{"idos", Os}, {"iditem", "-7"}, {"mime", "image/png"}},
         "Valor inválido em \"iditem\""},
        {"attachment item as a fraction",
         "os_anexo.salvar",
         {{"idos", Os}, {"iditem", -7.5}, {"mime", "image/png"}},
         "Valor inválido em \"iditem\""},
        {"transition condition",
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", Etapa}, {"condicao_campo", -7}},
         "Valor inválido em \"condicao_campo\""},
        {"transition destination",
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", Etapa}, {"idetapa_destino", -1}},
         "Valor inválido em \"idetapa_destino\""},
        {"order part",
         "os.itens.salvar",
         {{"idos", Os}, {"itens", {{{"codprod", -7}, {"qtde", 1}}}}},
         "Valor inválido em \"codprod\""},
        {"order part unit",
         "os.itens.salvar",
         {{"idos", Os}, {"itens", {{{"codprod", 7}, {"qtde", 1}, {"codund", -1}}}}},
         "Valor inválido em \"codund\""},
        {"order customer", "os.novo", {{"eqp_dsc", "Notebook"}, {"codcli", -5}}, "Cliente não encontrado"},
        {"order customer as text", "os.novo", {{"eqp_dsc", "Notebook"}, {"codcli", "-5"}}, "Cliente não encontrado"},
        {"order template", "os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", -1}}, "Modelo não encontrado"},
        {"warranty days",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"garantiadias", -5}},
         "Valor não pode ser negativo em \"garantiadias\""},
        {"warranty days as text",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"garantiadias", "-5"}},
         "Valor inválido em \"garantiadias\""},
        {"warranty days past a hundred years",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"garantiadias", 36501}},
         "Valor fora do intervalo em \"garantiadias\""},
        {"warranty days as a fraction",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"garantiadias", 2.5}},
         "Valor inválido em \"garantiadias\""},
        {"event ending before it starts",
         "agenda.novo",
         {{"titulo", "Visita"}, {"inicio", "2026-03-02 10:00"}, {"fim", "2026-03-02 09:59"}},
         "fim não pode ser anterior a inicio"},
        {"event customer",
         "agenda.novo",
         {{"titulo", "Visita"}, {"inicio", "2026-03-02 10:00"}, {"fim", "2026-03-02 11:00"}, {"cliente_id", -1}},
         "Valor inválido em \"cliente_id\""},
        {"event resource",
         "agenda.novo",
         {{"titulo", "Visita"}, {"inicio", "2026-03-02 10:00"}, {"fim", "2026-03-02 11:00"}, {"recurso_id", -4}},
         "Valor inválido em \"recurso_id\""},
        {"portal salesperson",
         "portal.configuracao_salvar",
         {{"slug", "alfa"}, {"nome_exibicao", "Alfa"}, {"codfun_padrao", -3}},
         "Valor inválido em \"codfun_padrao\""},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string antes = Sql(std::string(kSqlEscritas));
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_NE(r.value("message", std::string()).find(c.Message), std::string::npos) << r.dump();
        EXPECT_EQ(Sql(std::string(kSqlEscritas)), antes);
    }
    // The same requests with the ids left out (0: none) and a period of one instant are written.
    EXPECT_EQ(Request("os.novo", {{"eqp_dsc", "Notebook"}, {"garantiadias", 0}})["status"], "success");
    EXPECT_EQ(
        Request(
            "agenda.novo", {{"titulo", "Lembrete"}, {"inicio", "2026-03-02 10:00"}, {"fim", "2026-03-02 10:00"}}
        )["status"],
        "success"
    );
}
}  // namespace
