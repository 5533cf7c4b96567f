/*
 * Runs functions, triggers and check constraints that live in the tenant database and compares
 * their answers with fixed text. Each test creates its own tenant, connects to it and seeds rows
 * by script where it needs them. Returned values are then read through Scalar, while refusals go
 * through DbErrorOf, which turns the exception into a string to match. The table-driven tests name
 * the current row with SCOPED_TRACE, so a failure inside a loop tells which case broke.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "database/uPgConnection.hpp"
#include "support/TenantDatabase.hpp"
#include "support/TestReads.hpp"

using ::testing::HasSubstr;

namespace {
// Gives the database's error text, or the literal "no error" when the script ran, so the same call
// can assert a refusal or an acceptance. Only TDbError is turned into text; any other exception
// leaves the helper and fails the test.
std::string DbErrorOf(TPgConnection& conn, const std::string& sql) {
    try {
        conn.ExecScript(sql);
    } catch (const TDbError& e) {
        return e.what();
    }
    return "no error";
}
}  // namespace

TEST(SchemaFunctions, CnpjValidity) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    struct TCase {
        const char* Name;
        // nullopt stands for SQL NULL, a different input from the empty string; both must come
        // back as a plain false.
        std::optional<std::string> Cnpj;
        const char* Valid;
    };
    // Worked example for 11222333000181: the weighted sum of the first twelve digits is 102, 102
    // mod 11 = 3, so the first check digit is 11 - 3 = 8. With it the second sum is 120, 120 mod
    // 11 = 10, giving 1. Fourteen zeros also satisfy this arithmetic (both sums are 0), so they
    // need a rule of their own to be refused.
    const TCase cases[] = {
        {"valid digits", "11222333000181", "t"},
        {"valid second example", "11444777000161", "t"},
        {"valid alphanumeric", "12ABC34501DE35", "t"},
        {"punctuation is the caller's job", "11.222.333/0001-81", "f"},
        {"fourteen zeros", "00000000000000", "f"},
        {"fourteen equal digits", "11111111111111", "f"},
        {"wrong second check digit", "11222333000182", "f"},
        {"wrong first check digit", "11222333000191", "f"},
        {"lower-case letters", "12abc34501DE35", "f"},
        {"letter in a check position", "12ABC34501DE3A", "f"},
        {"thirteen characters", "1122233300018", "f"},
        {"fifteen characters", "112223330001810", "f"},
        {"empty", "", "f"},
        {"null", std::nullopt, "f"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Scalar(*conn, "SELECT integracao.doc_cnpj_valido($1)", {{c.Cnpj, pgoid::kText}}), c.Valid);
    }
}

TEST(SchemaFunctions, PermissionRules) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    // User 1 has every flag off, so only the login can grant, and it must match despite the
    // capital and the trailing blank. User 2 has every flag on but is inactive. The module names
    // in funcao carry blanks and mixed case, so the lookup has to normalise them before it finds
    // FIN_PAGAR.
    conn->ExecScript(R"sql(
        INSERT INTO usuario."user" (cod, login, nome, status, md_financeiro, md_compras, md_config) VALUES
            (1, 'Admin ', 'Administrador', TRUE, FALSE, FALSE, FALSE),
            (2, 'suporte_off', 'Inativo', FALSE, TRUE, TRUE, TRUE),
            (3, 'maria', 'Maria', TRUE, TRUE, FALSE, FALSE),
            (4, 'joao', 'João', TRUE, FALSE, TRUE, FALSE),
            (5, 'ana', 'Ana', NULL, TRUE, TRUE, TRUE);
        UPDATE usuario."user" SET login = 'suporte' WHERE cod = 2;
        INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar, consulta, novo) VALUES
            (3, ' fin_pagar ', TRUE, NULL, FALSE),
            (4, ' Financeiro ', FALSE, TRUE, TRUE);
    )sql");
    struct TCase {
        const char* Name;
        int User;
        const char* Module;
        const char* Column;
        const char* Expected;
    };
    // The cases pin the order of the lookup: active status, administrator login, own module row,
    // parent row, module flag. User 3 shows why order matters: md_financeiro alone would let
    // FIN_PAGAR be read, but the own row has consulta NULL and decides, so the answer is "f". On
    // FIN_EXTRATO that user has no row at all, and the same flag gives "t" for consulta and "f"
    // for salvar.
    constexpr TCase kCases[] = {
        {"administrator login, any module", 1, "FIN_PAGAR", "salvar", "t"},
        {"administrator login, any column", 1, "QUALQUER", "deleta", "t"},
        {"inactive support login", 2, "FIN_PAGAR", "consulta", "f"},
        {"status NULL counts as inactive", 5, "FIN_PAGAR", "consulta", "f"},
        {"unknown user", 99, "FIN_PAGAR", "consulta", "f"},
        {"own module row grants", 3, "FIN_PAGAR", "salvar", "t"},
        {"own module row with NULL does not fall through", 3, "FIN_PAGAR", "consulta", "f"},
        {"parent row of FIN_ modules", 4, "FIN_EXTRATO", "novo", "t"},
        {"parent row refuses", 4, "FIN_EXTRATO", "salvar", "f"},
        {"module flag grants reading only", 3, "FIN_EXTRATO", "consulta", "t"},
        {"module flag never grants a write", 3, "FIN_EXTRATO", "salvar", "f"},
        {"CMP_ modules fall back to compras", 4, "CMP_FORNECEDORES", "consulta", "t"},
        {"other modules fall back to config", 4, "EMPRESA", "consulta", "f"},
        {"unknown column", 3, "FIN_PAGAR", "senha", "f"},
        {"column text is never SQL", 3, "FIN_PAGAR", "salvar OR TRUE", "f"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(
            Scalar(
                *conn,
                "SELECT integracao.doc_permissao($1, $2, $3)",
                {{std::to_string(c.User), pgoid::kInt4}, {c.Module, pgoid::kText}, {c.Column, pgoid::kText}}
            ),
            c.Expected
        );
    }
}

TEST(SchemaFunctions, ProductSupplierLinkResolvesTheOwningCompany) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript(R"sql(
        INSERT INTO estoque.prdto (codemp, cod, nome, multemp) VALUES
            (1, 10, 'PROPRIO', 'F'), (2, 20, 'COMPARTILHADO', 'T'),
            (2, 30, 'DUPLO A', 'T'), (3, 30, 'DUPLO B', 'T'), (2, 40, 'SO DA EMPRESA 2', 'F');
        INSERT INTO geral.frndor (cod, codemp, nome) VALUES (7, 1, 'FORNECEDOR');
        INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 10, 7, 'A'), (1, 20, 7, 'B');
    )sql");
    // The inserts leave codemp_produto out, so the database fills it. Product 10 is company 1's
    // own; product 20 is absent there and shared by company 2 alone, hence B=2.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT string_agg(cod_frn || '=' || codemp_produto, ',' ORDER BY cod_frn) FROM "
            "estoque.produto_fornecedores"
        ),
        "A=1,B=2"
    );
    // Companies 2 and 3 both share a product 30, so there are two candidates and neither may be
    // picked.
    EXPECT_THAT(
        DbErrorOf(
            *conn, "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 30, 7, 'C')"
        ),
        HasSubstr("Produto 30 indisponivel ou ambiguo para empresa 1")
    );
    // Product 40 exists only in company 2 and is not shared, which has its own message telling the
    // user what to enable.
    EXPECT_THAT(
        DbErrorOf(
            *conn, "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 40, 7, 'D')"
        ),
        HasSubstr(
            "Produto 40 nao disponivel na empresa 1. Se pertence a outra empresa, habilite Multiempresa (multemp = T) "
            "no cadastro do produto."
        )
    );
    // The update path runs the same rule.
    EXPECT_THAT(
        DbErrorOf(*conn, "UPDATE estoque.produto_fornecedores SET codprd = 40 WHERE cod_frn = 'A'"),
        HasSubstr("Produto 40 nao disponivel na empresa 1")
    );
    // The link follows the product of the company that owns it.
    conn->ExecScript("DELETE FROM estoque.prdto WHERE codemp = 2 AND cod = 20");
    // A is still linked to product 10 because the refused update changed nothing; only B hung on
    // the deleted product.
    EXPECT_EQ(Scalar(*conn, "SELECT string_agg(cod_frn, ',') FROM estoque.produto_fornecedores"), "A");
    // Product 10 resolves, so the missing supplier 8 is what fails, at the foreign key.
    EXPECT_THAT(
        DbErrorOf(
            *conn, "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 10, 8, 'E')"
        ),
        HasSubstr("fk_prdfrn_frndor")
    );
}

TEST(SchemaFunctions, NfeStockExitPostsEachProductLine) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    // Note 1 has a line without a product between two normal ones; note 2 has no lines.
    conn->ExecScript(R"sql(
        INSERT INTO nfe.nfe (id, idemp) VALUES (1, 4), (2, 4);
        INSERT INTO nfe.nfeprod (idnfe, idprod, qtda) VALUES (1, 10, 2), (1, NULL, 1), (1, 11, 3.5);
    )sql");
    // Without the stock subsystem the base function refuses, and nothing is marked as posted.
    EXPECT_THAT(DbErrorOf(*conn, "SELECT estoque.bxestnfe(1)"), HasSubstr("Movimentação de estoque não disponível"));
    EXPECT_EQ(Scalar(*conn, "SELECT bxestoque FROM nfe.nfe WHERE id = 1"), "N");

    // The replacement keeps the signature and records its arguments. The coalesce matters:
    // concat_ws skips NULLs, and without it the later fields would shift left. Its return value
    // 'ignorado' must not surface in the caller's result.
    conn->ExecScript(R"sql(
        CREATE TABLE estoque.saida_registrada (args text);
        CREATE OR REPLACE FUNCTION estoque.antrsaidmov(
            p_idemp integer, p_idprod integer, p_idlcstq integer, p_tipo integer, p_qtd numeric,
            p_es character varying, p_idvnd integer, p_iditem integer, p_hist character varying,
            p_lote character varying, p_validade date, p_idnfe integer, p_idcompra integer)
        RETURNS character varying LANGUAGE plpgsql AS $fn$
        BEGIN
            INSERT INTO estoque.saida_registrada VALUES (concat_ws('|', p_idemp, p_idprod, coalesce(p_idlcstq::text, 'NULL'),
                p_tipo, p_qtd, p_es, p_hist, p_idnfe));
            RETURN 'ignorado';
        END $fn$;
    )sql");
    EXPECT_EQ(Scalar(*conn, "SELECT estoque.bxestnfe(1)"), "");
    EXPECT_EQ(
        Scalar(*conn, "SELECT string_agg(args, ',' ORDER BY args) FROM estoque.saida_registrada"),
        "4|10|NULL|1|2.0000|S|LANCAMENTO GERADO NA NFe|1,4|11|NULL|1|3.5000|S|LANCAMENTO GERADO NA NFe|1"
    );
    EXPECT_EQ(Scalar(*conn, "SELECT bxestoque FROM nfe.nfe WHERE id = 1"), "S");
    // The function returns an empty string, and bxestoque still reads "N" because the outer query
    // sees the row as it was when the statement began. The next statement sees the "S".
    EXPECT_EQ(Scalar(*conn, "SELECT estoque.bxestnfe(2) || bxestoque FROM nfe.nfe WHERE id = 2"), "N");
    EXPECT_EQ(Scalar(*conn, "SELECT bxestoque FROM nfe.nfe WHERE id = 2"), "S");
    EXPECT_THAT(DbErrorOf(*conn, "SELECT estoque.bxestnfe(99)"), HasSubstr("NFe nao localizado"));
}

// Every table a due date computed from a base and a term lands in keeps it within the readable years, whichever
// road (order and portal instalments, point of sale, service order, purchase invoice, title) computed it.
TEST(SchemaFunctions, DueDatesPastTheReadableYearsAreRefusedWhereTheyAreStored) {
    TTestTenant tenant;
    auto conn = tenant.Connect();
    conn->ExecScript("INSERT INTO compras.entrada (id, idemp) VALUES (1, 1)");  // the instalments' receipt
    struct TCase {
        const char* Table;
        const char* Insert;  // {} takes the due date
        const char* Constraint;
    };
    const TCase cases[] = {
        {"titles",
         "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, vlr, vlrsld, dtavnc) VALUES (1, 1, 'C', 'A', 1, "
         "1, DATE '{}')",
         "ck_tb001_dtavnc"},
        {"order instalments",
         "INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot, dtavnc) VALUES (1, 1, DATE '{}')",
         "ck_extrcxfrmpgto_dtavnc"},
        {"point-of-sale payment forms",
         "INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, vlrtot, dtavnc) VALUES (1, 1, DATE '{}')",
         "ck_extrcaixafrmpgto_dtavnc"},
        {"service-order payment forms",
         "INSERT INTO servico.extrcxfrmpgto (cod, codos, vlrtot, dtavnc) VALUES "
         "(nextval('servico.extrcxfrmpgto_cod_seq'), "
         "1, 1, DATE '{}')",
         "ck_os_extrcxfrmpgto_dtavnc"},
        {"purchase invoices",
         "INSERT INTO compras.entrada_faturas (identrada, idemp, vlr, dtavnc) VALUES (1, 1, 1, DATE '{}')",
         "ck_entrada_faturas_dtavnc"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Table);
        // PostgreSQL's date type accepts both of these values, so only the named constraint can
        // refuse them. Matching its name keeps an unrelated error, such as a missing column, from
        // passing.
        EXPECT_THAT(DbErrorOf(*conn, fmt::format(fmt::runtime(c.Insert), "10000-01-30")), HasSubstr(c.Constraint));
        EXPECT_THAT(DbErrorOf(*conn, fmt::format(fmt::runtime(c.Insert), "0001-01-01 BC")), HasSubstr(c.Constraint));
        // The last accepted day; it also proves that the rest of the insert is valid, so the two
        // refusals above were about the date.
        EXPECT_EQ(DbErrorOf(*conn, fmt::format(fmt::runtime(c.Insert), "9999-12-31")), "no error");
    }
}
