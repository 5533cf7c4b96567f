/*
 * Sends requests that carry values a register must not take (negative ids, fractions, text,
 * reversed periods, rates over a hundred) and checks that each is refused with nothing written.
 * The fixture seeds a workflow template, an order and the ids that the cases refer to. Each test
 * then walks a table of cases: it takes a snapshot of the tables by SQL, sends the request, looks
 * for the expected text in the error and compares a second snapshot with the first. Both tests end
 * with accepted requests at the bounds, so a check that refuses too much fails as well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "services/OrdemServicoDb.hpp"

// Ids that name rows are positive, periods end at or after they start and warranty days are never negative: each
// such request is refused before anything is written. User 1 holds the configuration right.
namespace {
// Holds real ids for the fields that a case is not about, so that a refusal comes from the value
// under test and not from a template, step or order that does not exist.
class TIdsPositivos : public TOrdemServicoDb {
protected:
    // The base fixture is set up first because the statements below run on its database. After
    // that the order is parent before child: each insert stores the id that an earlier one
    // returned.
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        // An UPDATE grants the right only to a user row that exists already; without user 1 it
        // would change nothing and raise no error. With no configuration right, commands that ask
        // for it could be refused for that reason instead of for their data.
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        Etapa = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        // The checklist field hangs on the step, which hangs on the template. The rule cases send
        // this id as a valid idchecklist beside their bad field ids.
        Campo = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'Laudo') RETURNING id", Etapa
        ));
        Os = InserirOS(1, "A");
        // Puts the order into the workflow at the step created above, so order, template, step and
        // checklist field belong together.
        Db->Exec(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {})",
            Os,
            Modelo,
            Etapa
        ));
    }
    // Zero only until SetUp fills them. GoogleTest builds a new fixture object for each test, so
    // no id carries over from one test to the next.
    int Modelo = 0, Etapa = 0, Campo = 0, Os = 0;
};

// One line with the row counts of the seven tables the cases could write to. A count shows a row
// added or removed, which is what these commands would do: a deleted order would lower the count
// of servico.os by one. A new case whose command writes to another table needs that table added
// here, or its check proves nothing.
constexpr std::string_view kSqlEscritas = R"sql(
SELECT concat_ws(',', (SELECT count(*) FROM workflow.checklist_regra), (SELECT count(*) FROM workflow.anexo),
                      (SELECT count(*) FROM workflow.transicao), (SELECT count(*) FROM servico.ositens),
                      (SELECT count(*) FROM servico.os), (SELECT count(*) FROM geral.agenda_eventos),
                      (SELECT count(*) FROM integracao.portal_config))
)sql";

// The same id field is tried as a negative number, as text, as a fraction, as a Boolean and as a
// word, because each of these can reach the database by a different conversion.
TEST_F(TIdsPositivos, NegativeIdsReversedPeriodsAndNegativeWarrantiesAreRefused) {
    // Name serves only to label a failure; Command and Data are sent as they stand.
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;  // contained in the answer's message
    };
    // The fractions are built on the real order: if Os is 1, then 1.5 cut to a whole number is 1,
    // and os.excluir would delete an order nobody named. The limit of 36500 warranty days is 100
    // times 365, so 36501 is the first value past it. A customer or template below zero is
    // expected to be answered as not found, while the other ids are reported as invalid by field
    // name. In the event cases with a bad id the period is valid, so only the id can be the cause.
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
        {"order deleted by a fraction of its code", "os.excluir", {{"cod", Os + 0.5}}, "Valor inválido em \"cod\""},
        {"order parts saved on a fraction of the order",
         "os.itens.salvar",
         {{"idos", Os + 0.25}, {"itens", {{{"codprod", 7}, {"qtde", 1}}}}},
         "Valor inválido em \"idos\""},
        {"order template as a Boolean",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"idwf_modelo", true}},
         "Valor inválido em \"idwf_modelo\""},
        {"order event on an order in words",
         "os.timeline.add",
         {{"idos", "um"}, {"titulo", "Contato"}},
         "Valor inválido em \"idos\""},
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
    // The checks are EXPECT and not ASSERT, so one failing case does not hide the results of those
    // after it.
    for (const TCaso& c : casos) {
        // Adds the case's name to any failure in this round; without it they would all point at
        // the same few lines.
        SCOPED_TRACE(c.Name);
        // Taken again for each case, so a case that does write is reported once and does not make
        // the following ones fail too.
        const std::string antes = Sql(std::string(kSqlEscritas));
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        // A missing message becomes an empty string, which fails the search instead of throwing.
        // Only a part is looked for, since a command may put its own words before the text.
        EXPECT_NE(r.value("message", std::string()).find(c.Message), std::string::npos) << r.dump();
        EXPECT_EQ(Sql(std::string(kSqlEscritas)), antes);
    }
    // The same requests with the ids left out (0: none) and a period of one instant are written.
    EXPECT_EQ(Request("os.novo", {{"eqp_dsc", "Notebook"}, {"garantiadias", 0}})["status"], "success");
    // Start and end are both 10:00. The case above with an end at 09:59 is refused, so the
    // comparison must be "before" and not "before or equal".
    EXPECT_EQ(
        Request(
            "agenda.novo", {{"titulo", "Lembrete"}, {"inicio", "2026-03-02 10:00"}, {"fim", "2026-03-02 10:00"}}
        )["status"],
        "success"
    );
}

// A hash of the full contents and not a count, because some cases alter an existing row and a
// count would stay the same. Each row is cast to text and sorted, so the physical order of rows
// does not matter. An empty table gives NULL, which concat_ws leaves out, but its first row would
// still change the hash.
constexpr std::string_view kSqlCadastros = R"sql(
SELECT md5(concat_ws('|', (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM geral.uf t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM estoque.prdto t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM tributacao.trib t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM estoque.lotefab t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM fiscal.config_tributaria_mensal t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM geral.frndor t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM servico.os_foto t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM servico.os_assinatura t),
                          (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM usuario."user" t)))
)sql";

// Rates are percentages of 0 to 100, periods of stored registers end at or after they start, and ids of users and
// municipalities are never negative, in every register that stores them.
TEST_F(TIdsPositivos, RatesOutsideAHundredReversedPeriodsAndNegativeIdsOfRegistersAreRefused) {
    // A state with a valid rate, for the cases that alter it. Its id is also used by the accepted
    // change to 100 at the end.
    const int uf = Int("INSERT INTO geral.uf (cod, nome, aliqicms) VALUES ('ZZ', 'Zeta', 18) RETURNING id");
    // A lot with a valid period, so that lotefab.alterar is refused for the new dates and not for
    // an unknown id.
    const int lote =
        Int("INSERT INTO estoque.lotefab (idemp, nome, dtafab, dtavnc) VALUES (1, 'L1', '2026-01-01', '2026-12-31') "
            "RETURNING id");
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;  // contained in the answer's message
    };
    // The common start of the range messages; each case adds its field name in quotes, giving for
    // example: Valor fora do intervalo em "icms".
    const std::string foraDoIntervalo = "Valor fora do intervalo em ";
    // Values just outside the range (-0.01, 100.5, 101) test the bounds, while 1e20 and 1e308 are
    // still finite doubles and must be refused as out of range, not fail later in a conversion.
    // The lot that expires at 2026-05-01T23:59:59 is one second short of its production day, so a
    // time of day in the value must not get it past the check.
    const TCaso casos[] = {
        {"state ICMS rate above a hundred",
         "uf.novo",
         {{"cod", "YY"}, {"nome", "Ypsilon"}, {"aliqicms", 101}},
         foraDoIntervalo + "\"aliqicms\""},
        {"state ICMS rate below zero",
         "uf.alterar",
         {{"id", uf}, {"cod", "ZZ"}, {"nome", "Zeta"}, {"aliqicms", -0.01}},
         foraDoIntervalo + "\"aliqicms\""},
        {"service invoice rate of a product",
         "produto.novo",
         {{"nome", "Serviço"}, {"codund", 1}, {"aliqnfse", 150}},
         foraDoIntervalo + "\"aliqnfse\""},
        {"tax profile ICMS", "trib.novo", {{"nome", "T"}, {"icms", 100.5}}, foraDoIntervalo + "\"icms\""},
        {"tax profile PIS", "trib.novo", {{"nome", "T"}, {"pis", -1}}, foraDoIntervalo + "\"pis\""},
        {"tax profile COFINS", "trib.novo", {{"nome", "T"}, {"cofins", 1e20}}, foraDoIntervalo + "\"cofins\""},
        {"tax profile ISS", "trib.novo", {{"nome", "T"}, {"iss", 101}}, foraDoIntervalo + "\"iss\""},
        {"tax profile transport ICMS",
         "trib.novo",
         {{"nome", "T"}, {"aliq_icms_cte", 1e308}},
         foraDoIntervalo + "\"aliq_icms_cte\""},
        {"lot expiring before it is made",
         "lotefab.novo",
         {{"nome", "L2"}, {"dtafab", "2026-05-02"}, {"dtavnc", "2026-05-01"}},
         "Data de validade não pode ser anterior a Data de fabricação"},
        {"lot changed to expire before it is made",
         "lotefab.alterar",
         {{"id", lote}, {"nome", "L1"}, {"dtafab", "2026-05-02"}, {"dtavnc", "2026-05-01T23:59:59"}},
         "Data de validade não pode ser anterior a Data de fabricação"},
        {"monthly tax validity ending before it starts",
         "tributacaomensal.salvar",
         {{"competencia", "2026-03"},
          {"aliquota_efetiva_simples", 6},
          {"percentual_iss", 2},
          {"fonte", "Contabilidade"},
          {"validade_inicial", "2026-03-10"},
          {"validade_final", "2026-03-09"}},
         "validade_final não pode ser anterior a validade_inicial"},
        {"supplier municipality", "fornecedor.novo", {{"nome", "F"}, {"codmun", -5}}, "Valor inválido em \"codmun\""},
        {"photo user",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", "eA=="}, {"thumb_dados", "eA=="}, {"idusuario", -1}},
         "Valor inválido em \"idusuario\""},
        {"signature user",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}, {"dados", "eA=="}, {"idusuario", -1}},
         "Valor inválido em \"idusuario\""},
        {"user's manager",
         "usuario.inserir",
         {{"login", "novo"}, {"senha", "Segredo#2026"}, {"nome", "Novo"}, {"cod_resp", -1}},
         "Valor inválido em \"cod_resp\""},
    };
    // The state and the lot keep their first values through the whole loop, since each case that
    // alters them has to be refused.
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string antes = Sql(std::string(kSqlCadastros));
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_NE(r.value("message", std::string()).find(c.Message), std::string::npos) << r.dump();
        // Equal hashes mean that no row of the nine tables was added, removed or changed.
        EXPECT_EQ(Sql(std::string(kSqlCadastros)), antes);
    }
    // The bounds themselves are taken, an excise rate past a hundred stays a number, and a lot may expire the day it
    // is made.
    EXPECT_EQ(
        Request("uf.alterar", {{"id", uf}, {"cod", "ZZ"}, {"nome", "Zeta"}, {"aliqicms", 100}})["status"], "success"
    );
    // Takes 0, the lower bound, for icms. The ipi of 300 shows that this field must not share the
    // limit of 100 that the other rates have.
    EXPECT_EQ(Request("trib.novo", {{"nome", "Fumo"}, {"icms", 0}, {"ipi", 300}})["status"], "success");
    // Both dates are 2026-05-02; one day less for the expiry is refused above.
    EXPECT_EQ(
        Request("lotefab.novo", {{"nome", "L3"}, {"dtafab", "2026-05-02"}, {"dtavnc", "2026-05-02"}})["status"],
        "success"
    );
}
}  // namespace
