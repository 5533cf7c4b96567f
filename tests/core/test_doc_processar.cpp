/*
 * Runs the database function integracao.doc_processar and reads back both its JSON answer and the
 * tables it wrote. Each test creates its own tenant, loads the shared scenario, adds documents
 * with pg_temp.doc, processes them through Processar and compares the stored rows. The pg_temp
 * helper exists only in the session that created it, so scenario, documents and calls must share
 * one connection. Three outcomes are covered: the document is posted, it is held as PENDENTE with
 * a reason, or the call raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "database/uPgConnection.hpp"
#include "support/TenantDatabase.hpp"
#include "support/TestReads.hpp"

using ::testing::HasSubstr;

namespace {
// Company 1 pays supplier 11.444.777/0001-61 from account 1 (agency 1234, account 56789-0).
constexpr const char* kSqlCenario = R"sql(
INSERT INTO public.empresa (cod, nome, cnpj) VALUES (1, 'EMPRESA', '11.222.333/0001-81');
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (1, 'admin', 'Administrador', TRUE), (2, 'joao', 'João', TRUE);
INSERT INTO financeiro.tb002 (id, idemp, nome, cobag, cobcnt, cobcntdig) VALUES (1, 1, 'BANCO', '1234', '56789', '0');
INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (1, 5, 'ADMINISTRATIVO');
INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (7, 1, '2.1', 'Fornecedores'), (8, 1, '4.1', 'Despesas');
INSERT INTO contabilidade.histpad (cod, nome, financeiro, tipo, idccusto, idsetor, idplc_c, idplc_d)
VALUES (1, 'PAGAMENTOS', TRUE, 'D', 5, 6, 7, 8);
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'PIX');
INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id) VALUES
    (1, '11444777000161', 'PAGAR', '{"idhistp": 1, "idcnt": 1, "idforma": 1}', 1),
    (1, '11444777000161', 'COMPROVANTE', '{"idhistp": 1, "idcnt": 1, "idforma": 1}', 1);
CREATE FUNCTION pg_temp.doc(docid bigint, extra jsonb) RETURNS bigint LANGUAGE sql AS $$
    INSERT INTO integracao.documento_financeiro (id, idemp, usuario_id, nome, mime, arquivo, hash, extraido)
    VALUES (docid, 1, 1, 'doc.pdf', 'application/pdf', 'x', 'hash' || docid,
            jsonb_build_object('tipo', 'PAGAR', 'quantidade_documentos', 1, 'confianca', 0.99, 'alertas', '[]'::jsonb,
                               'fornecedor_cnpj', '11.444.777/0001-61', 'pagador_cnpj', '11222333000181',
                               'moeda', 'BRL', 'valor', '150.00', 'numero', 'NF 123', 'descricao', 'Serviço',
                               'emissao', to_char(current_date - 1, 'YYYY-MM-DD'),
                               'vencimento', to_char(current_date + 10, 'YYYY-MM-DD')) || extra)
    RETURNING id
$$;
)sql";

// The single quotes are part of the string, which makes it an SQL literal ready to be pasted into
// the call. Its razao_social and numero are the values later expected in the supplier's nome and
// numend.
constexpr const char* kCadastro =
    R"('{"cnpj": "11444777000161", "razao_social": "FORNECEDOR X LTDA", "situacao_cadastral": "2", "numero": "100", "municipio": "Curitiba"}')";

// Answers the function's result as text; an error raised by the function arrives as TDbError. The
// arguments are pasted into the SQL as they stand, so `escolhas` must be an SQL expression: the
// default is the keyword NULL, and a JSON value would need its own quotes, as kCadastro has.
std::string Processar(
    TPgConnection& conn, int docid, int user = 1, bool manual = false, const char* escolhas = "NULL"
) {
    return Scalar(
        conn,
        "SELECT integracao.doc_processar(1, " + std::to_string(user) + ", " + std::to_string(docid) + ", " +
            (manual ? "TRUE" : "FALSE") + ", " + escolhas + ", " + kCadastro + ")"
    );
}
}  // namespace

TEST(DocProcessar, PayableCreatesSupplierAndTitleOnceOnly) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript(kSqlCenario);
    // The extra object is merged over the defaults with ||, where the right side wins, so an empty
    // one leaves a payable of 150.00 due in ten days.
    conn->ExecScript("SELECT pg_temp.doc(1, '{}')");

    const std::string first = Processar(*conn, 1);
    EXPECT_THAT(first, HasSubstr(R"("status": "PROCESSADO")"));
    EXPECT_THAT(first, HasSubstr(R"("fornecedor_criado": true)"));
    EXPECT_THAT(first, HasSubstr(R"("movimento_id": null)"));
    EXPECT_EQ(
        Scalar(*conn, "SELECT format('%s|%s|%s|%s|%s', nome, cgc, numend, stafisjrd, obs) FROM geral.frndor"),
        "FORNECEDOR X LTDA|11444777000161|100|J|Cadastro automático por documento; fonte BrasilAPI"
    );
    // The two tables are joined without a condition, which gives a single row only while each
    // holds one, so this must run before the second supplier is inserted below. The 5 and 8 come
    // from idccusto and idplc_d of the seeded history.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT format('%s|%s|%s|%s|%s|%s|%s|%s', t.vlr, t.vlrsld, t.ndoc, t.status, t.idccusto, t.idplc_d, t.obs, "
            "t.idfav = f.cod) FROM financeiro.tb001 t, geral.frndor f"
        ),
        "150.00|150.00|NF 123|A|5|8|Importação documento #1|t"
    );
    // The key joins the type, the supplier's digits, the number and the due date. The expected
    // date is read from the database, like the document's own, so both follow the same clock and
    // time zone.
    EXPECT_EQ(
        Scalar(*conn, "SELECT status || '|' || chave_negocio FROM integracao.documento_financeiro WHERE id = 1"),
        "PROCESSADO|PAGAR:11444777000161:NF 123:" + Scalar(*conn, "SELECT to_char(current_date + 10, 'YYYY-MM-DD')")
    );
    EXPECT_EQ(Scalar(*conn, "SELECT acao FROM integracao.documento_financeiro_evento"), "LANCAMENTO_AUTOMATICO");
    // Suppliers numbered by the database afterwards do not collide with the one numbered here.
    conn->ExecScript("INSERT INTO geral.frndor (codemp, nome) VALUES (1, 'OUTRO')");
    EXPECT_EQ(Scalar(*conn, "SELECT count(DISTINCT cod) FROM geral.frndor"), "2");

    // A second call answers the stored result and posts nothing.
    EXPECT_EQ(Processar(*conn, 1), first);
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM financeiro.tb001"), "1");

    // Another upload of the same obligation is held for review, and the block's work is undone.
    conn->ExecScript("SELECT pg_temp.doc(2, '{}')");
    // Document 2 has a different hash ('hash2') but the same type, supplier, number and due date,
    // so the repeat is recognised by what the document says and not by its file.
    EXPECT_THAT(Processar(*conn, 2), HasSubstr("Documento já lançado pela importação 1"));
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM financeiro.tb001"), "1");
    EXPECT_EQ(Scalar(*conn, "SELECT status FROM integracao.documento_financeiro WHERE id = 2"), "PENDENTE");
}

// The history is shared by the tenant: a chart account or cost centre of a company outside the document company's
// group is left off the posting; the group's own stay.
TEST(DocProcessar, AnotherGroupsAccountsOnTheSharedHistoryAreNotPosted) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript(kSqlCenario);
    conn->ExecScript(R"sql(
UPDATE public.empresa SET idcliente = 10 WHERE cod = 1;
INSERT INTO public.empresa (cod, nome, idcliente) VALUES (2, 'FILIAL', 10), (3, 'OUTRA', 20);
INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (3, 9, 'DE OUTRO GRUPO');
INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (20, 2, '2.2', 'Filial'), (30, 3, '9.9', 'Outra');
UPDATE contabilidade.histpad SET idplc_c = 20, idplc_d = 30, idccusto = 9 WHERE cod = 1;
SELECT pg_temp.doc(1, '{}');
)sql");
    EXPECT_THAT(Processar(*conn, 1), HasSubstr(R"("status": "PROCESSADO")"));
    // Companies 1 and 2 share idcliente 10, while company 3 has 20. Account 20 belongs to company
    // 2 and is kept; account 30 and cost centre 9 belong to company 3 and are left empty, hence
    // "20||".
    EXPECT_EQ(Scalar(*conn, "SELECT format('%s|%s|%s', idplc_c, idplc_d, idccusto) FROM financeiro.tb001"), "20||");
}

TEST(DocProcessar, RefusalsBeforeAndInsideTheReviewBlock) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript(kSqlCenario);
    conn->ExecScript("SELECT pg_temp.doc(1, '{}')");

    // Without the permission the call raises and the row is left untouched.
    try {
        // User 2 gets an exception and nothing is stored, whereas the review cases below return an
        // answer and record a reason.
        Processar(*conn, 1, 2);
        FAIL() << "expected a refusal";
    } catch (const TDbError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Sem permissão para lançar contas a pagar"));
    }
    EXPECT_EQ(Scalar(*conn, "SELECT status FROM integracao.documento_financeiro WHERE id = 1"), "NOVO");

    struct TCase {
        const char* Name;
        const char* Extra;
        const char* Motivo;
    };
    // Each case changes one field of a document that would otherwise be posted, so the reason
    // reported must come from that field. A confidence of 0.95 falls short where the default 0.99
    // passes, the changed last digit of 11444777000162 breaks the CNPJ's check, and a due date of
    // 2000-01-01 lies before yesterday's issue date.
    constexpr TCase kCases[] = {
        {"low confidence", R"({"confianca": 0.95})", "Confira os campos: a leitura indicou dúvida ou baixa confiança"},
        {"alerts", R"({"alertas": ["valor"]})", "Confira os campos: a leitura indicou dúvida ou baixa confiança"},
        {"not a payable", R"({"tipo": "OUTRO"})", "Documento não identificado como conta a pagar ou comprovante"},
        {"two documents", R"({"quantidade_documentos": 2})", "Separe cada obrigação ou parcela em um arquivo"},
        {"invalid supplier number",
         R"({"fornecedor_cnpj": "11444777000162"})",
         "CNPJ do fornecedor ausente ou inválido"},
        {"another payer",
         R"({"pagador_cnpj": "11444777000161"})",
         "O CPF/CNPJ do pagador não corresponde à empresa ativa"},
        {"amount with one decimal", R"({"valor": "150.0"})", "Confira moeda e valor (BRL com duas casas decimais)"},
        {"zero amount", R"({"valor": "0.00"})", "Valor deve ser maior que zero"},
        {"already paid",
         R"({"situacao_pagamento": "EFETIVADO"})",
         "Documento já pago ou cancelado: confira a movimentação antes de criar uma conta aberta"},
        {"impossible date", R"({"vencimento": "2026-02-30"})", "Confira emissão e vencimento"},
        {"due before issue", R"({"vencimento": "2000-01-01"})", "Datas de emissão/vencimento inconsistentes"},
        {"no number nor barcode",
         R"({"numero": " "})",
         "Informe o número do título ou código de barras para impedir duplicidade"},
    };
    int docid = 10;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        // Incremented before use, so the twelve cases take ids 11 to 22, clear of document 1.
        ++docid;
        conn->ExecScript("SELECT pg_temp.doc(" + std::to_string(docid) + ", '" + c.Extra + "')");
        const std::string answer = Processar(*conn, docid);
        EXPECT_THAT(answer, HasSubstr(R"("status": "PENDENTE")"));
        EXPECT_THAT(answer, HasSubstr(c.Motivo));
        // The answer alone is not enough: the reason and the event must be stored as well. A
        // document without an event would drop out of the join and yield no row.
        EXPECT_EQ(
            Scalar(
                *conn,
                "SELECT d.status || '|' || d.motivo || '|' || e.acao FROM integracao.documento_financeiro d "
                "JOIN integracao.documento_financeiro_evento e ON e.documento_id = d.id WHERE d.id = " +
                    std::to_string(docid)
            ),
            std::string("PENDENTE|") + c.Motivo + "|REVISAO_NECESSARIA"
        );
    }
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM financeiro.tb001"), "0");
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM geral.frndor"), "0");
}

TEST(DocProcessar, ReceiptSettlesTheOneMatchingTitle) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript(kSqlCenario);
    // The supplier already exists with the document's CNPJ, so none is created, and title 40
    // agrees with the first receipt in supplier, number and amount.
    conn->ExecScript(R"sql(
        INSERT INTO geral.frndor (cod, codemp, nome, cgc) VALUES (3, 1, 'FORNECEDOR X', '11.444.777/0001-61');
        INSERT INTO financeiro.tb001 (id, idemp, tiplnc, status, tipfav, idfav, ndoc, vlr, vlrsld, dtavnc)
        VALUES (40, 1, 'D', 'A', 'F', 3, 'NF 777', 80, 80, current_date);
    )sql");
    // The paying account '1234 56789-0' is the agency, account and digit of seeded account 1; the
    // second receipt gives the same digits without separators.
    conn->ExecScript(
        R"sql(SELECT pg_temp.doc(1, jsonb_build_object('tipo', 'COMPROVANTE', 'situacao_pagamento', 'EFETIVADO',
        'direcao', 'SAIDA', 'pagamento', to_char(current_date, 'YYYY-MM-DD'), 'transacao', 'TX-1', 'numero', 'NF 777',
        'valor', '80.00', 'conta_pagadora', '1234 56789-0')))sql"
    );

    const std::string answer = Processar(*conn, 1);
    EXPECT_THAT(answer, HasSubstr(R"("titulo_id": 40)"));
    EXPECT_THAT(answer, HasSubstr(R"("fornecedor_criado": false)"));
    // The open title (A, balance 80) is now F with balance 0.00, settled today by user 1, the
    // default user of Processar. Joining with || writes a boolean as 'true', where format prints
    // 't'.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT status || '|' || vlrsld || '|' || (dtabx = current_date) || '|' || iduserbx FROM financeiro.tb001"
        ),
        "F|0.00|true|1"
    );
    EXPECT_EQ(
        Scalar(*conn, "SELECT format('%s|%s|%s|%s', vlr, idstb001, idfav, obs) FROM financeiro.tb004"),
        "80.00|40|3|Comprovante #1; transação TX-1; conciliação bancária pendente"
    );

    // Without any matching title only the ledger row is written.
    conn->ExecScript(
        R"sql(SELECT pg_temp.doc(2, jsonb_build_object('tipo', 'COMPROVANTE', 'situacao_pagamento', 'EFETIVADO',
        'direcao', 'SAIDA', 'pagamento', to_char(current_date, 'YYYY-MM-DD'), 'transacao', 'TX-2', 'numero', 'NF 888',
        'valor', '12.34', 'conta_pagadora', '1234567890')))sql"
    );
    EXPECT_THAT(Processar(*conn, 2), HasSubstr(R"("titulo_id": null)"));
    // A NULL would read as "40,NULL", so the nothing after the comma means the ledger row without
    // a title holds an empty string. Ordering by id puts the first receipt's row first.
    EXPECT_EQ(
        Scalar(*conn, "SELECT string_agg(coalesce(idstb001, 'NULL'), ',' ORDER BY id) FROM financeiro.tb004"), "40,"
    );
}
