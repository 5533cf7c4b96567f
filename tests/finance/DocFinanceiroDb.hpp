/*
 * Runs bills through the upload, reading and posting commands of an in-process server, against a
 * seeded tenant. SetUp starts the server, seeds the rows, then opens the session whose Token goes
 * with Request. A test can take a reading from Conta, store it with Documento, which uploads a PDF
 * and sends the extraction, and post it with Processar, which returns the posting's result. Sql
 * and Scalar reach the tenant's database over Db, past the server, to prepare rows or look at what
 * a command left.
 */
#pragma once

// Bill intake behind the in-process road: a migrated tenant of its own, company 1 (CNPJ 11.222.333/0001-81)
// with account 1, history 1 and payment method 1, supplier 5 (11.444.777/0001-61) with its posting rules, user 1
// with every finance right, and the company registry on a fake peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/uBase64.hpp"
#include "core/uLookupConfig.hpp"
#include "database/uPgConnection.hpp"
#include "fakes/FakeHttpServer.hpp"
#include "support/InProcessServer.hpp"
#include "support/MasterDb.hpp"  // EXPECT_ANSWER
#include "support/TenantDatabase.hpp"

inline constexpr const char* kCnpjEmpresa = "11222333000181";
inline constexpr const char* kCnpjConhecido = "11444777000161";
// The seed gives this CNPJ a PAGAR rule, but no supplier row and no COMPROVANTE rule.
inline constexpr const char* kCnpjNovo = "33444555000181";

class TDocFinanceiroDb : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Db = Tenant.Connect();
        // Companies 1 and 2 share idcliente 1 and company 3 has 2, while user 1 is given access to
        // company 1 alone. The rules are keyed by the bare digits of the CNPJ, although company
        // and supplier are stored with punctuation.
        Db->ExecScript(R"sql(
            INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES
                (1, 'Matriz', '11.222.333/0001-81', 1), (2, 'Filial', '', 1), (3, 'Outra', '', 2);
            INSERT INTO usuario."user" (cod, login, nome) VALUES (1, 'joao', 'João');
            INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (1, 1);
            INSERT INTO usuario.funcao (nome_modulo, cod_user, novo, salvar, alterar, consulta) VALUES
                ('financeiro', 1, TRUE, TRUE, TRUE, TRUE), ('compras', 1, TRUE, TRUE, TRUE, TRUE);
            INSERT INTO financeiro.tb002 (id, idemp, nome, cobag, cobcnt, cobcntdig) VALUES (1, 1, 'BANCO', '1234', '56789', '0');
            INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (1, 5, 'ADMINISTRATIVO');
            INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (7, 1, '2.1', 'Fornecedores'), (8, 1, '4.1', 'Despesas');
            INSERT INTO contabilidade.histpad (cod, nome, financeiro, tipo, idccusto, idsetor, idplc_c, idplc_d)
                VALUES (1, 'PAGAMENTOS', TRUE, 'D', 5, 6, 7, 8);
            INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'PIX'), (2, 'BOLETO');
            INSERT INTO geral.frndor (cod, codemp, nome, cgc) VALUES (5, 1, 'FORNECEDOR CONHECIDO', '11.444.777/0001-61');
            INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id) VALUES
                (1, '11444777000161', 'PAGAR', '{"idhistp": 1, "idcnt": 1, "idforma": 1}', 1),
                (1, '11444777000161', 'COMPROVANTE', '{"idhistp": 1, "idcnt": 1, "idforma": 1}', 1),
                (1, '33444555000181', 'PAGAR', '{"idhistp": 1, "idcnt": 1, "idforma": 1}', 1);
        )sql");
        Token = SessionFor(1);
        // Company lookups go to the fake peer instead of the public service, so the replies are
        // the test's to script.
        LookupConfig().BrasilApiURL = Registry.Url() + "/";
    }
    void TearDown() override {
        // Closes the test's connection before the base class tears down and before Tenant is
        // destroyed with the fixture.
        Db.reset();
        TInProcessServer::TearDown();
    }

    // The client id holds user and tenant but not the company: sessions of one user in two
    // companies share it.
    std::string SessionFor(int user, int company = 1) {
        return Sessions->CreateSessionForUser(
            "cli-" + std::to_string(user) + "-" + Tenant.Name(), user, company, "", Tenant.Name(), Tenant.Name()
        );
    }
    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // First column of the first row. No row and an SQL null both come back as the text "NULL".
    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : std::string("NULL");
    }
    void Sql(const std::string& script) { Db->ExecScript(script); }

    // A small PDF whose bytes differ by text.
    static std::string Pdf(const std::string& text) { return "%PDF-1.4\n" + text + "\n%%EOF\n"; }
    ordered_json Upload(
        const std::string& bytes, const std::string& mime = "application/pdf", const std::string& nome = "nota.pdf"
    ) {
        return Request("docfinanceiro.receber", {{"arquivo", EncodeBase64(bytes)}, {"mime", mime}, {"nome", nome}});
    }
    // Gives 0 for an empty list; an answer without data or items throws from at().
    static int64_t FirstId(const ordered_json& answer) {
        const ordered_json& items = answer.at("data").at("items");
        return items.empty() ? 0 : items.at(0).at("id").get<int64_t>();
    }

    // A bill of the known supplier that posts automatically; override keys per case.
    ordered_json Conta(const ordered_json& extra = ordered_json::object()) {
        // The dates are counted from the database's current_date, so the bill is never overdue,
        // whenever the test runs.
        ordered_json e = {
            {"tipo", "PAGAR"},
            {"quantidade_documentos", 1},
            {"confianca", 0.99},
            {"alertas", ordered_json::array()},
            {"fornecedor_cnpj", "11.444.777/0001-61"},
            {"pagador_cnpj", "11.222.333/0001-81"},
            {"moeda", "BRL"},
            {"valor", "150.00"},
            {"numero", "NF 123"},
            {"descricao", "Serviço"},
            {"emissao", Scalar("SELECT to_char(current_date - 1, 'YYYY-MM-DD')")},
            {"vencimento", Scalar("SELECT to_char(current_date + 10, 'YYYY-MM-DD')")},
        };
        // Replaces whole top-level keys: a null in extra is stored as null and does not remove the
        // key.
        e.update(extra);
        return e;
    }
    // A document of company 1 holding this reading, as a client leaves it after uploading and reading.
    int64_t Documento(const ordered_json& extraido) {
        // The reading is also the PDF's text, so different readings give files with different
        // bytes.
        const int64_t id = FirstId(Upload(Pdf(extraido.dump())));
        EXPECT_GT(id, 0);
        const ordered_json a = Request("docfinanceiro.extracao", {{"id", id}, {"extraido", extraido}});
        EXPECT_EQ(a.value("status", ""), "success") << a.dump();
        return id;
    }
    // The posting's answer: the function's result object.
    ordered_json Processar(int64_t id, const ordered_json& extra = ordered_json::object()) {
        ordered_json data = {{"id", id}};
        data.update(extra);
        const ordered_json a = Request("docfinanceiro.processar", data);
        EXPECT_EQ(a.value("status", ""), "success") << a.dump();
        const ordered_json& r = a.at("data").at("items").at(0).at("resultado");
        // The result may arrive as an object or as JSON text; both end up as an object.
        const ordered_json resultado = r.is_string() ? ordered_json::parse(r.get<std::string>()) : r;
        // whether anything was posted, and why not, is said beside the result
        const bool lancado = resultado.value("status", "") == "PROCESSADO";
        // The default is the opposite of what is expected, so an answer without lancado fails too.
        EXPECT_EQ(a.at("data").value("lancado", !lancado), lancado) << a.dump();
        // A posted bill must carry no reason; otherwise the reason must equal the one inside the
        // result.
        EXPECT_EQ(a.at("data").value("motivo", ""), lancado ? "" : resultado.value("motivo", "")) << a.dump();
        return resultado;
    }

    // Declared before Db so that it is destroyed after it.
    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
    TFakeHttpServer Registry;
};
