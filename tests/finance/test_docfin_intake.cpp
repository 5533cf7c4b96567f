/*
 * Covers the docfinanceiro.* requests that take in a financial document: upload, reading, state
 * changes, supplier rules and the rights each one needs. A test uploads a small generated file,
 * follows the returned id through later requests, and reads the integracao tables to confirm the
 * document, its event trail or the absence of both. Uploads are recognised by content, so tests
 * that need separate documents must upload different text. Table-driven cases share one database
 * within a test, which makes their order matter where later checks name ids.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/uPasswordHash.hpp"
#include "finance/DocFinanceiroDb.hpp"
#include "support/ArquivosMinimos.hpp"

using DocFinanceiroIntake = TDocFinanceiroDb;

TEST_F(DocFinanceiroIntake, UploadRefusalsStoreNothing) {
    const std::string png = arquivos::Png("imagem");
    struct TCase {
        const char* Name;
        std::string Arquivo;
        std::string Mime;
        const char* Message;
    };
    // The size is checked twice. 2 MiB is 2097152 bytes, which Base64 writes in 2796204
    // characters, so 2796205 is refused by length alone. 2097153 bytes also take exactly 2796204
    // characters, pass that check and are caught only after decoding, hence the other message. The
    // 16 subtracted leaves room for what Pdf adds around the text. In "JVBERi1=" the last digit
    // carries a set bit that decoding would drop, so it is not the canonical form. The RIFF text
    // needs its explicit length because it contains zero bytes.
    const TCase kCases[] = {
        {"empty", "", "application/pdf", "Arquivo deve ter até 2 MB"},
        {"one character too long", std::string(2796205, 'A'), "application/pdf", "Arquivo deve ter até 2 MB"},
        {"decodes to one byte over 2 MiB",
         EncodeBase64(Pdf(std::string(2097153 - 16, 'x'))),
         "application/pdf",
         "Arquivo inválido"},
        {"line break inside", "JVBER\ni0x", "application/pdf", "Arquivo inválido"},
        {"padding left out", "JVBERi0", "application/pdf", "Arquivo inválido"},
        {"non-zero padding bits", "JVBERi1=", "application/pdf", "Arquivo inválido"},
        {"not Base64", "%PDF-1.4", "application/pdf", "Arquivo inválido"},
        {"PNG sent as JPEG", EncodeBase64(png), "image/jpeg", "Envie PDF, JPG, PNG ou WebP válido"},
        {"type in another case", EncodeBase64(Pdf("a")), "APPLICATION/PDF", "Envie PDF, JPG, PNG ou WebP válido"},
        {"RIFF without WEBP",
         EncodeBase64(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)),
         "image/webp",
         "Envie PDF, JPG, PNG ou WebP válido"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("docfinanceiro.receber", {{"arquivo", c.Arquivo}, {"mime", c.Mime}}), "error", c.Message);
    }
    // Checked once after all the cases, so a row left by any of the refusals fails the test.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.documento_financeiro"), "0");
}

TEST_F(DocFinanceiroIntake, UploadStoresEachTypeWithItsHashAndPlainName) {
    const std::string webp = arquivos::Webp("dados");
    const std::string jpeg = arquivos::Jpeg("jfif");
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Mime;
        std::string Nome;
        std::string Stored;
    };
    // Folders are cut at both kinds of slash. The long name has 150 + 60 = 210 characters and is
    // kept to its first 180; the two letters show that the end is dropped and not the beginning.
    const TCase kCases[] = {
        {"pdf under folders", Pdf("um"), "application/pdf", "C:\\docs\\2026/dez/boleto.pdf", "boleto.pdf"},
        {"webp", webp, "image/webp", "foto.webp", "foto.webp"},
        {"jpeg with a long name",
         jpeg,
         "image/jpeg",
         std::string(150, 'a') + std::string(60, 'b'),
         std::string(150, 'a') + std::string(30, 'b')},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Upload(c.Bytes, c.Mime, c.Nome);
        EXPECT_ANSWER(a, "success", "");
        const int64_t id = FirstId(a);
        EXPECT_EQ(a["data"]["items"][0]["status"], "NOVO");
        // The hash is taken over the raw bytes and not over their Base64 text. The two trailing
        // ones are the company and the user of the session.
        EXPECT_EQ(
            Scalar(
                "SELECT concat_ws('|', nome, mime, hash, idemp, usuario_id) FROM integracao.documento_financeiro"
                " WHERE id = " +
                std::to_string(id)
            ),
            c.Stored + "|" + c.Mime + "|" + CriptografarSenha(c.Bytes) + "|1|1"
        );
    }
    // The list never carries the file; obter does.
    const ordered_json lista = Request("docfinanceiro.listar");
    // The newest document comes first, so item 0 is the JPEG uploaded last, and FirstId(lista)
    // below picks that same document.
    ASSERT_EQ(lista["data"]["items"].size(), 3u);
    EXPECT_FALSE(lista["data"]["items"][0].contains("arquivo"));
    EXPECT_EQ(lista["data"]["items"][0]["nome"], std::string(150, 'a') + std::string(30, 'b'));
    const ordered_json obtido = Request("docfinanceiro.obter", {{"id", FirstId(lista)}});
    // The file comes back as the same Base64 text that encoding the original bytes gives.
    EXPECT_EQ(obtido["data"]["items"][0]["arquivo"], EncodeBase64(jpeg));
}

TEST_F(DocFinanceiroIntake, SameFileTwiceIsOneDocumentAndAHashConflictIsRefused) {
    const int64_t id = FirstId(Upload(Pdf("conta")));
    ASSERT_GT(id, 0);
    // Storing a reading moves the document from NOVO to PENDENTE, which lets the repeated upload
    // show that it returns the existing row and does not reset it.
    Request("docfinanceiro.extracao", {{"id", id}, {"extraido", {{"tipo", "PAGAR"}}}});
    const ordered_json again = Upload(Pdf("conta"), "application/pdf", "outro-nome.pdf");
    EXPECT_ANSWER(again, "success", "");
    // The new file name makes no difference: the same content gives the same document.
    EXPECT_EQ(FirstId(again), id);
    EXPECT_EQ(again["data"]["items"][0]["status"], "PENDENTE");  // the state it has reached

    // Another file stored under the hash of this one.
    const std::string bytes = Pdf("colisao");
    // The row carries the hash of one file and the content of another. An upload that matched on
    // the hash alone would hand back this unrelated document as if it were the uploaded one.
    Sql("INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash) VALUES (1, 1, "
        "'x.pdf', 'application/pdf', 'JVBERi0xLjQK', '" +
        CriptografarSenha(bytes) + "')");
    EXPECT_ANSWER(Upload(bytes), "error", "Conflito de integridade do arquivo");
    // The first document and the planted row; neither the repeated upload nor the refused one
    // added a third.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.documento_financeiro"), "2");
}

TEST_F(DocFinanceiroIntake, PermissionGate) {
    // User 2 has a function row for reading but no module flag, user 3 has the flag but no row,
    // user 4 has both but is inactive, and user 5 has neither.
    Sql(R"sql(
        INSERT INTO usuario."user" (cod, login, nome, status, md_financeiro) VALUES
            (2, 'leitor', 'Leitor', TRUE, FALSE), (3, 'modulo', 'Módulo', TRUE, TRUE),
            (4, 'inativo', 'Inativo', FALSE, TRUE), (5, 'nada', 'Nada', TRUE, FALSE);
        INSERT INTO usuario.funcao (nome_modulo, cod_user, consulta) VALUES ('financeiro', 2, TRUE), ('financeiro', 4, TRUE);
    )sql");
    struct TCase {
        const char* Name;
        int User;
        int Company;
        const char* Command;
        const char* Status;
        const char* Message;
    };
    // The flag or the row is enough to read, yet neither gives the right to upload, and the flag
    // does not allow writing a rule. User 5 gets the permission error for an unknown command while
    // user 2 is told that it is unknown, so the right to read is checked before the command name.
    // Company 0 stands for a session without a company.
    constexpr TCase kCases[] = {
        {"financeiro row granting consulta lists", 2, 1, "docfinanceiro.listar", "success", ""},
        {"financeiro row does not grant novo",
         2,
         1,
         "docfinanceiro.receber",
         "error",
         "Sem permissão: FIN_PAGAR / novo"},
        {"enabled module lists", 3, 1, "docfinanceiro.listar", "success", ""},
        {"enabled module cannot upload", 3, 1, "docfinanceiro.receber", "error", "Sem permissão: FIN_PAGAR / novo"},
        {"enabled module cannot write a rule",
         3,
         1,
         "docfinanceiro.regra",
         "error",
         "Sem permissão: FIN_CONFIG / salvar"},
        {"inactive user nothing", 4, 1, "docfinanceiro.listar", "error", "Sem permissão: FIN_PAGAR / consulta"},
        {"unknown command still needs reading",
         5,
         1,
         "docfinanceiro.apagar_tudo",
         "error",
         "Sem permissão: FIN_PAGAR / consulta"},
        {"unknown command", 2, 1, "docfinanceiro.apagar_tudo", "error", "Comando de documento financeiro desconhecido"},
        {"no company", 1, 0, "docfinanceiro.listar", "error", "Sessão operacional necessária"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        // A valid file goes with every command, so an upload can be refused only for lack of
        // permission and not for its content.
        const ordered_json a = Answer(
            SessionFor(c.User, c.Company), c.Command, {{"arquivo", EncodeBase64(Pdf("p"))}, {"mime", "application/pdf"}}
        );
        EXPECT_ANSWER(a, c.Status, c.Message);
        if (std::string(c.Status) == "success") {
            EXPECT_TRUE(a["data"]["items"].is_array()) << a.dump();
        }
    }
    // No case in the table may upload, so the table must still be empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.documento_financeiro"), "0");
}

TEST_F(DocFinanceiroIntake, AllRightsLoginsAreATenantSetting) {
    // Neither user gets a module flag or a function row here, so whatever they may do comes from
    // the list of logins.
    Sql(R"sql(
        INSERT INTO usuario."user" (cod, login, nome) VALUES (6, ' Suporte ', 'Suporte'), (7, 'auditor', 'Auditor');
    )sql");
    // Each call below uses its own text; a repeated one would be answered with the document
    // already stored.
    const auto upload = [&](int user, const std::string& text) {
        return Answer(
            SessionFor(user),
            "docfinanceiro.receber",
            {{"arquivo", EncodeBase64(Pdf(text))}, {"mime", "application/pdf"}}
        );
    };
    EXPECT_ANSWER(upload(6, "a"), "success", "");  // the default list, trimmed and in any case
    EXPECT_ANSWER(upload(7, "b"), "error", "Sem permissão: FIN_PAGAR / consulta");

    // The configured list replaces the default instead of extending it, so Suporte loses its
    // rights. The capital in Auditor shows that case is ignored on this side as well.
    Sql("UPDATE integracao.documento_financeiro_config SET logins_privilegiados = ARRAY['Auditor']");
    EXPECT_ANSWER(upload(6, "c"), "error", "Sem permissão: FIN_PAGAR / consulta");
    EXPECT_ANSWER(upload(7, "d"), "success", "");

    Sql("DELETE FROM integracao.documento_financeiro_config");  // no row: the built-in list again
    EXPECT_ANSWER(upload(6, "e"), "success", "");
}

TEST_F(DocFinanceiroIntake, ReadingIsKeptAgainstAStaleExpectation) {
    const int64_t id = FirstId(Upload(Pdf("leitura")));
    const ordered_json primeira = {{"tipo", "PAGAR"}, {"valor", "10.00"}};
    const ordered_json segunda = {{"tipo", "PAGAR"}, {"valor", "12.00"}};
    // Without "esperado" nothing is compared, and without "acao" the event is recorded as LEITURA.
    EXPECT_ANSWER(Request("docfinanceiro.extracao", {{"id", id}, {"extraido", primeira}}), "success", "");
    // "esperado" must equal the reading now stored. It does here, so 10.00 gives way to 12.00 and
    // the event takes the action sent.
    EXPECT_ANSWER(
        Request(
            "docfinanceiro.extracao", {{"id", id}, {"extraido", segunda}, {"esperado", primeira}, {"acao", "REVISAO"}}
        ),
        "success",
        ""
    );
    // A client still holding the first reading.
    EXPECT_ANSWER(
        Request("docfinanceiro.extracao", {{"id", id}, {"extraido", {{"tipo", "X"}}}, {"esperado", primeira}}),
        "error",
        "Documento não editável ou não encontrado"
    );
    // The refused request left the second reading in place.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, extraido->>'valor') FROM integracao.documento_financeiro"),
        "PENDENTE|12.00"
    );
    // Two events for three requests: a refused reading leaves no trace in the history. Each event
    // keeps the values of its own time, so 10.00 can still be found after the change.
    EXPECT_EQ(
        Scalar("SELECT string_agg(acao || ':' || (dados->>'valor'), ',' ORDER BY id) FROM "
               "integracao.documento_financeiro_evento"),
        "LEITURA:10.00,REVISAO:12.00"
    );
    // The history runs from newest to oldest, the reverse of the query above.
    const ordered_json historico = Request("docfinanceiro.historico", {{"id", id}});
    EXPECT_EQ(historico["data"]["items"][0]["acao"], "REVISAO");

    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    // An object sent as text counts as no reading. An id that matches no document gets the same
    // answer as a stale expectation, so a client cannot tell the two apart by the message.
    const TCase kCases[] = {
        {"no reading", {{"id", id}}, "Dados de leitura ausentes"},
        {"reading not an object", {{"id", id}, {"extraido", "{}"}}, "Dados de leitura ausentes"},
        {"reading too large",
         {{"id", id}, {"extraido", {{"texto", std::string(16000, 'x')}}}},
         "Dados de leitura muito grandes"},
        {"another company's id",
         {{"id", id + 1000}, {"extraido", primeira}},
         "Documento não editável ou não encontrado"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("docfinanceiro.extracao", c.Data), "error", c.Message);
    }
}

TEST_F(DocFinanceiroIntake, ErroIgnorarLimparFollowTheStates) {
    // Uploads a document and writes its state straight into the table, so a case can start from
    // PROCESSADO without a posting. The planted event gives the limpar case something to remove.
    // The text must be new each time, or the upload would return an earlier document.
    const auto doc = [&](const std::string& text, const std::string& status) {
        const int64_t id = FirstId(Upload(Pdf(text)));
        Sql("UPDATE integracao.documento_financeiro SET status = '" + status + "' WHERE id = " + std::to_string(id));
        Sql("INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao) VALUES (" +
            std::to_string(id) + ", 1, 'LEITURA')");
        return id;
    };
    // max over no rows gives null and still returns one row, so a deleted document reads as
    // APAGADO instead of an empty result.
    const auto status = [&](int64_t id) {
        return Scalar(
            "SELECT coalesce(max(status), 'APAGADO') FROM integracao.documento_financeiro WHERE id = " +
            std::to_string(id)
        );
    };
    struct TCase {
        const char* Name;
        const char* From;
        const char* Command;
        ordered_json Extra;
        const char* Message;  // an error, or "" for success
        bool Changed;         // items holds the id
        const char* To;
    };
    // Commands differ when the state does not allow them: erro and ignorar succeed with an empty
    // list, while limpar and extracao answer with an error. PROCESSADO is final for all four.
    const TCase kCases[] = {
        {"erro on new", "NOVO", "docfinanceiro.erro", {{"motivo", "Ilegível"}}, "", true, "ERRO"},
        {"erro on pending", "PENDENTE", "docfinanceiro.erro", ordered_json::object(), "", true, "ERRO"},
        {"erro on ignored matches nothing",
         "IGNORADO",
         "docfinanceiro.erro",
         ordered_json::object(),
         "",
         false,
         "IGNORADO"},
        {"erro on posted matches nothing",
         "PROCESSADO",
         "docfinanceiro.erro",
         ordered_json::object(),
         "",
         false,
         "PROCESSADO"},
        {"ignorar on error", "ERRO", "docfinanceiro.ignorar", ordered_json::object(), "", true, "IGNORADO"},
        {"ignorar on posted matches nothing",
         "PROCESSADO",
         "docfinanceiro.ignorar",
         ordered_json::object(),
         "",
         false,
         "PROCESSADO"},
        {"limpar on ignored", "IGNORADO", "docfinanceiro.limpar", ordered_json::object(), "", true, "APAGADO"},
        {"limpar on posted",
         "PROCESSADO",
         "docfinanceiro.limpar",
         ordered_json::object(),
         "Documento já lançado ou não encontrado",
         false,
         "PROCESSADO"},
        {"extracao on posted",
         "PROCESSADO",
         "docfinanceiro.extracao",
         {{"extraido", {{"tipo", "PAGAR"}}}},
         "Documento não editável ou não encontrado",
         false,
         "PROCESSADO"},
    };
    // Document ids follow the order of the cases, starting at 1, and the checks after the loop
    // name ids 1, 2, 5 and 7. Add new cases at the end, or adjust those ids.
    int n = 0;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = doc("estado " + std::to_string(++n), c.From);
        ordered_json data = {{"id", id}};
        // Merges the extra fields of the case into the request beside the id.
        data.update(c.Extra);
        const ordered_json a = Request(c.Command, data);
        if (*c.Message) {
            EXPECT_ANSWER(a, "error", c.Message);
        } else {
            EXPECT_ANSWER(a, "success", "");
            // FirstId is expected to give 0 for an empty list, which marks a success that changed
            // nothing.
            EXPECT_EQ(FirstId(a), c.Changed ? id : 0);
        }
        EXPECT_EQ(status(id), c.To);
    }
    EXPECT_EQ(Scalar("SELECT motivo FROM integracao.documento_financeiro WHERE id = 1"), "Ilegível");
    // The second case sent no reason, so the default text is stored.
    EXPECT_EQ(Scalar("SELECT motivo FROM integracao.documento_financeiro WHERE id = 2"), "Falha na leitura");
    // The planted event of document 5 was LEITURA; the newest one shows that ignoring a document
    // is recorded as well.
    EXPECT_EQ(
        Scalar("SELECT acao FROM integracao.documento_financeiro_evento WHERE documento_id = 5 ORDER BY id DESC LIMIT 1"
        ),
        "IGNORADO"
    );
    // Document 7 was the one cleared. It had a planted event, so 0 means that its history went
    // with it.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.documento_financeiro_evento WHERE documento_id = 7"), "0");
    // Another company's document answers as a missing one.
    EXPECT_ANSWER(
        Answer(SessionFor(1, 2), "docfinanceiro.limpar", {{"id", 1}}), "error", "Documento já lançado ou não encontrado"
    );
}

TEST_F(DocFinanceiroIntake, RulesNeedAPlainValidCnpj) {
    const ordered_json escolhas = {{"idhistp", 1}, {"idcnt", 1}, {"idforma", 2}};
    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    // The first number has correct check digits and is refused for its punctuation alone. The
    // second is plain but ends in 82 where the digits before it call for 81.
    const TCase kCases[] = {
        {"punctuated CNPJ",
         {{"cnpj", "33.444.555/0001-81"}, {"tipo", "PAGAR"}, {"escolhas", escolhas}},
         "CNPJ inválido para regra"},
        {"wrong check digit",
         {{"cnpj", "33444555000182"}, {"tipo", "PAGAR"}, {"escolhas", escolhas}},
         "CNPJ inválido para regra"},
        {"no choices", {{"cnpj", kCnpjNovo}, {"tipo", "PAGAR"}}, "Escolhas ausentes"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("docfinanceiro.regra", c.Data), "error", c.Message);
    }
    const ordered_json tipo =
        Request("docfinanceiro.regra", {{"cnpj", kCnpjNovo}, {"tipo", "BOLETO"}, {"escolhas", escolhas}});
    // Only the status is compared, since the refusal comes from the database. The default "" makes
    // a missing status fail the comparison instead of throwing.
    EXPECT_EQ(tipo.value("status", ""), "error");  // the table's check

    EXPECT_ANSWER(
        Request("docfinanceiro.regra", {{"cnpj", kCnpjNovo}, {"tipo", "PAGAR"}, {"escolhas", escolhas}}), "success", ""
    );
    // The ->> operator returns text, so the number 2 sent above is compared as "2".
    EXPECT_EQ(
        Scalar(
            "SELECT escolhas->>'idforma' FROM integracao.documento_financeiro_regra WHERE cnpj = '" +
            std::string(kCnpjNovo) + "' AND tipo = 'PAGAR'"
        ),
        "2"
    );
    const ordered_json regras = Request("docfinanceiro.regras");
    // Two rules exist before this test, and the one saved above makes three. The refused requests,
    // BOLETO included, added none.
    ASSERT_EQ(regras["data"]["items"].size(), 3u);
    EXPECT_EQ(regras["data"]["items"][2]["cnpj"], kCnpjNovo);
    const ordered_json removida = Request("docfinanceiro.remover_regra", {{"cnpj", kCnpjNovo}, {"tipo", "PAGAR"}});
    // Removing a rule answers with the rule that was removed.
    EXPECT_EQ(removida["data"]["items"][0]["cnpj"], kCnpjNovo);
    // Back to the two rules present at the start, so the removal touched only its own CNPJ and
    // type.
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.documento_financeiro_regra"), "2");
}
