/*
 * Sends delete, cancel, change and undo commands to the command layer and checks both the answer
 * and the database around it. The fixture seeds one set of rows, and each test walks a table of
 * cases over them: take a text snapshot of the tables, send the request, compare the answer, take
 * the snapshot again. The first test expects an error with an exact message, the second a success
 * whose data reports zero or false. The cases of a test share one database, which works because a
 * passing case leaves it as it was.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/MasterDb.hpp"

// An action on a row of another company, on a number that names no row, or on a row not in the state the action
// works on is answered as the refusal it is, never as a success that did nothing, and writes nothing. User 1 works
// in company 1 (group 1, with company 2); company 3 is another group.
namespace {
// Rows of company 3 stand for what user 1 may not touch and rows of company 1 for what is theirs,
// so the reason for a refusal follows from which number a case sends. The numbers 899 and 999 are
// left unseeded on purpose, as the cases use them for rows that do not exist; keep them free when
// adding seeds.
class TNoOpAnswers : public TMasterDb {
protected:
    // The base set-up has to come first: the script updates user 1 instead of creating it, and
    // refers to companies it does not insert.
    void SetUp() override {
        TMasterDb::SetUp();
        // Parents are inserted before the rows that name them. Many workflow rows carry no company
        // of their own: permission 852 leads to stage 851, that to template 850, and only there
        // stands company 3. Foreign rows are in a state the action would otherwise accept, such as
        // order 800 in 'A' or stock document 900 in 'F', so the company is what refuses them. The
        // letters differ by table: 'C' is a confirmed receipt but a cancelled order, and a
        // cancelled receipt is 'X'.
        Sql(R"sql(
            UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;
            INSERT INTO geral.frndor (cod, codemp, nome) VALUES (7, 1, 'Distribuidora'), (8, 3, 'Alheio');
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (5, 1, 'Depósito'), (6, 3, 'Outro');
            INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (101, 1, 'Arroz', 'F'), (301, 3, 'Alheio', 'F');
            INSERT INTO estoque.produto_fornecedores (id, codemp, codprd, codfrn, cod_frn) VALUES (70, 3, 301, 8, 'X');
            INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq) VALUES
                (900, 3, 'E', 'F', 6), (910, 1, 'E', 'A', 5);
            INSERT INTO compras.cmp (id, idemp, idfrn, status) VALUES (800, 3, 8, 'A'), (801, 1, 7, 'P'), (802, 1, 7, 'F');
            INSERT INTO compras.entrada (id, idemp, idfrn, status) VALUES (810, 3, 8, 'P'), (811, 1, 7, 'C'), (812, 1, 7, 'A');
            INSERT INTO compras.entrada_itens (id, identrada, orig_codigo) VALUES (820, 810, 'X'), (821, 811, 'Y');
            INSERT INTO compras.entrada (id, idemp, idfrn, status) VALUES (814, 1, 7, 'X');
            INSERT INTO compras.entrada_faturas (id, identrada, idemp, vlr) VALUES (830, 810, 3, 10), (831, 814, 1, 10);
            INSERT INTO compras.divergencia_recebimento (id, idemp, idcmp, identrada, codprd, tipo, esperado, recebido)
                VALUES (870, 3, 800, 810, 301, 'QUANTIDADE', 10, 8);
            INSERT INTO servico.os (cod, codemp) VALUES (840, 3);
            INSERT INTO servico.os_foto (id, idos) VALUES (841, 840);
            INSERT INTO workflow.modelo (id, codemp, nome) VALUES (850, 3, 'Alheio');
            INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (851, 850, 1, 'E');
            INSERT INTO workflow.etapa_permissao (id, idetapa, perfil) VALUES (852, 851, 'p');
            INSERT INTO workflow.checklist (id, idetapa, nome) VALUES (853, 851, 'Campo');
            INSERT INTO workflow.checklist_opcao (id, iditem, label) VALUES (854, 853, 'L');
            INSERT INTO workflow.checklist_regra (id, idchecklist) VALUES (855, 853);
            INSERT INTO workflow.transicao (id, idetapa_origem, idetapa_destino, label) VALUES (856, 851, 851, 'T');
            INSERT INTO workflow.instancia (id, entidade_tipo, entidade_id, idmodelo, idetapa_atual)
                VALUES (857, 'os', 840, 850, 851);
            INSERT INTO workflow.anexo (id, idinstancia, nome, coduser) VALUES (858, 857, 'a.jpg', 1);
        )sql");
    }
};

// Every row a case may touch, as one text: equal before and after means nothing was written.
constexpr std::string_view kSqlEstado = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(concat_ws(',', id, ativo), ';' ORDER BY id) FROM estoque.produto_fornecedores),
  (SELECT string_agg(concat_ws(',', cod, staabrfch, protocolo), ';' ORDER BY cod) FROM estoque.entsdaprd),
  (SELECT count(*) FROM estoque.mvprd),
  (SELECT string_agg(concat_ws(',', id, status, ndoc), ';' ORDER BY id) FROM compras.cmp),
  (SELECT string_agg(concat_ws(',', id, status), ';' ORDER BY id) FROM compras.entrada),
  (SELECT count(*) FROM compras.entrada_itens), (SELECT count(*) FROM compras.entrada_faturas),
  (SELECT string_agg(concat_ws(',', id, status), ';' ORDER BY id) FROM compras.divergencia_recebimento),
  (SELECT count(*) FROM servico.os_foto),
  (SELECT string_agg(concat_ws(',', id, ativo), ';' ORDER BY id) FROM workflow.modelo),
  (SELECT count(*) FROM workflow.etapa), (SELECT count(*) FROM workflow.etapa_permissao),
  (SELECT string_agg(concat_ws(',', id, ativo), ';' ORDER BY id) FROM workflow.checklist),
  (SELECT count(*) FROM workflow.checklist_opcao),
  (SELECT string_agg(concat_ws(',', id, ativo), ';' ORDER BY id) FROM workflow.checklist_regra),
  (SELECT string_agg(concat_ws(',', id, ativo), ';' ORDER BY id) FROM workflow.transicao),
  (SELECT count(*) FROM workflow.anexo), (SELECT count(*) FROM workflow.evento))
)sql";

// Foreign and missing orders must give the same text: 800 and 899 both answer "Compra não
// encontrada", so the answer does not reveal that 800 exists elsewhere.
TEST_F(TNoOpAnswers, ForeignMissingOrWrongStateRowsAreRefusedAndNothingIsWritten) {
    // These fields are filled plausibly, with the company's own supplier 7, so that the order
    // number added to each copy is what decides the answer.
    const ordered_json datas = {{"dtaemissao", "2026-01-01"}, {"dtaentrada", "2026-01-01"}, {"idfrn", 7}};
    ordered_json alterarAlheio = datas, alterarAusente = datas, alterarRecebido = datas;
    // One copy for each ground of refusal: 800 belongs to company 3, 899 names no order, and 801
    // is the company's own but in status 'P'.
    alterarAlheio["id"] = 800;
    alterarAusente["id"] = 899;
    alterarRecebido["id"] = 801;
    struct TCaso {
        // Views are enough here because the table fills them from string literals, which live as
        // long as the program.
        std::string_view Name, Command;
        ordered_json Data;
        // The whole expected text, including the prefix some entrada commands put before the
        // reason, such as "Erro ao cancelar: ".
        std::string_view Message;
    };
    const TCaso casos[] = {
        // Another group's row.
        {"template", "os_modelo.excluir", {{"id", 850}}, "Modelo não encontrado"},
        {"stage", "os_modelo_etapa.excluir", {{"id", 851}}, "Etapa não encontrada"},
        {"stage permission", "os_modelo_etapa.permissao.excluir", {{"id", 852}}, "Permissão não encontrada"},
        {"field", "os_checklist.excluir", {{"id", 853}}, "Item não encontrado"},
        {"field option", "os_checklist_opcao.excluir", {{"id", 854}}, "Opção não encontrada"},
        {"field rule", "os_checklist_regra.excluir", {{"id", 855}}, "Regra não encontrada"},
        {"transition", "os_workflow.transicao.excluir", {{"id", 856}}, "Transição não encontrada"},
        {"attachment", "os_anexo.excluir", {{"id", 858}}, "Anexo não encontrado"},
        {"photo", "os_foto.excluir", {{"id", 841}}, "Foto não encontrada"},
        {"supplier link", "produto.fornecedores.desvincular", {{"id", 70}}, "Vínculo não encontrado"},
        {"stock document undo", "estoque.docdesfin", {{"cod", 900}}, "Documento não encontrado"},
        {"receipt divergence",
         "estoque.dashboard_divergencia_resolver",
         {{"id", 870}, {"status", "ACEITA"}},
         "Divergência não encontrada"},
        {"order change", "compras.alterar", alterarAlheio, "Compra não encontrada"},
        {"order cancel", "compras.cancelar", {{"id", 800}}, "Compra não encontrada"},
        {"receipt line",
         "entrada.remover_item",
         {{"identrada", 810}, {"id", 820}},
         "Erro ao remover item: Entrada não encontrada"},
        {"receipt cancel", "entrada.cancelar", {{"id", 810}}, "Erro ao cancelar: Entrada não encontrada"},
        {"receipt instalment",
         "entrada.excluir_fatura",
         {{"id", 830}},
         "Erro ao excluir fatura: Fatura não encontrada"},
        // A number that names no row, where no success is pinned for it.
        {"missing stock document", "estoque.docdesfin", {{"cod", 999}}, "Documento não encontrado"},
        {"missing order", "compras.alterar", alterarAusente, "Compra não encontrada"},
        {"missing order cancel", "compras.cancelar", {{"id", 899}}, "Compra não encontrada"},
        {"missing receipt", "entrada.cancelar", {{"id", 899}}, "Erro ao cancelar: Entrada não encontrada"},
        {"missing receipt line",
         "entrada.remover_item",
         {{"identrada", 812}, {"id", 899}},
         "Erro ao remover item: Item não encontrado"},
        {"another receipt's line",
         "entrada.remover_item",
         {{"identrada", 812}, {"id", 821}},
         "Erro ao remover item: Item não encontrado"},
        // An own row not in the state the action works on.
        {"open stock document undone", "estoque.docdesfin", {{"cod", 910}}, "Documento não está finalizado"},
        {"order received in part changed", "compras.alterar", alterarRecebido, "Pedido não está em aberto"},
        {"order received whole cancelled", "compras.cancelar", {{"id", 802}}, "Pedido não está em aberto"},
        {"instalment added to a cancelled receipt",
         "entrada.salvar_fatura",
         {{"identrada", 814}, {"vlr", 3}},
         "Erro ao salvar fatura: Entrada cancelada — as faturas não podem ser alteradas"},
        {"instalment of a cancelled receipt removed",
         "entrada.excluir_fatura",
         {{"id", 831}},
         "Erro ao excluir fatura: Entrada cancelada — as faturas não podem ser alteradas"},
        {"line of a confirmed receipt",
         "entrada.remover_item",
         {{"identrada", 811}, {"id", 821}},
         "Erro ao remover item: Entrada já confirmada ou cancelada — itens não podem ser removidos"},
    };
    for (const TCaso& c : casos) {
        // All cases fail on the same source lines, so the trace is what tells which one it was.
        SCOPED_TRACE(c.Name);
        // Taken anew for each case, so a write made by one case is reported there and does not
        // make the later ones fail too.
        const std::string antes = Scalar(std::string(kSqlEstado));
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), "error", c.Message);
        // A removed row changes a count or a list, and a row switched off or cancelled changes the
        // flag or status next to its number: cancelling order 800 would alter the 'A' after 800.
        EXPECT_EQ(Scalar(std::string(kSqlEstado)), antes);
    }
}

// A retried delete or cancel of the company's own row, already done, stays a success whose data says nothing
// changed.
TEST_F(TNoOpAnswers, RetriesOfOwnRowsStaySuccessesThatSaySo) {
    // These rows are already in the end state their action leads to: order 803 and receipt 813 are
    // cancelled, transition 862 is inactive. Transition 862 reaches company 1 through stage 861
    // and template 860, so it counts as an own row. They must be in place before the loop takes
    // its first snapshot.
    Sql("INSERT INTO compras.cmp (id, idemp, idfrn, status) VALUES (803, 1, 7, 'C');"
        "INSERT INTO compras.entrada (id, idemp, idfrn, status) VALUES (813, 1, 7, 'X');"
        "INSERT INTO workflow.modelo (id, codemp, nome) VALUES (860, 1, 'Próprio');"
        "INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) VALUES (861, 860, 1, 'E');"
        "INSERT INTO workflow.transicao (id, idetapa_origem, idetapa_destino, label, ativo) "
        "VALUES (862, 861, 861, 'T', FALSE)");
    // Adds to the message the one field of the answer's data that tells a repeated action from one
    // that changed something.
    struct TCaso {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Message, Key;
        // Kept as JSON because some commands report a number and others a boolean; the comparison
        // respects the type, so 0 does not match false.
        ordered_json Value;
    };
    // Stage, photo, supplier link and instalment answer a missing number with success, while the
    // foreign rows 851, 841, 70 and 830 of the test above are refused. A change to these commands
    // has to keep the two apart.
    const TCaso casos[] = {
        {"cancelled order", "compras.cancelar", {{"id", 803}}, "Pedido cancelado", "afetados", 0},
        {"cancelled receipt", "entrada.cancelar", {{"id", 813}}, "Entrada cancelada", "afetados", 0},
        {"missing instalment", "entrada.excluir_fatura", {{"id", 899}}, "Fatura excluída", "afetados", 0},
        {"removed transition", "os_workflow.transicao.excluir", {{"id", 862}}, "Transição removida", "excluido", false},
        {"missing stage", "os_modelo_etapa.excluir", {{"id", 899}}, "Etapa excluída", "excluido", false},
        {"missing photo", "os_foto.excluir", {{"id", 899}}, "Foto excluída", "removidos", 0},
        {"missing supplier link", "produto.fornecedores.desvincular", {{"id", 899}}, "Vínculo removido", "afetados", 0},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string antes = Scalar(std::string(kSqlEstado));
        // Not const, because the subscripts below use the inserting operator: a key absent from
        // the data reads as null, which differs from the expected value and fails the case.
        ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"][std::string(c.Key)], c.Value) << r.dump();
        // The message and the zero are only what the command claims; this confirms that the tables
        // agree.
        EXPECT_EQ(Scalar(std::string(kSqlEstado)), antes);
    }
}
}  // namespace
