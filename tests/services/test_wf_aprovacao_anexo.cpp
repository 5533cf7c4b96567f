/*
 * Drives the workflow commands of a service order (approvals, field answers, timeline,
 * attachments) as JSON requests sent under a session, then reads the tables directly to see what
 * was written. Rows are made by plain SQL in the fixture and in the tests, so a test can set up a
 * state without going through the command it checks. The ids gathered in the fixture's members
 * link the two sides: requests name them and the closing queries filter on them. Most refusals are
 * followed by a look at the rows, since an error answer alone does not prove that nothing was
 * stored.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/uBase64.hpp"
#include "services/ServicesDb.hpp"
#include "support/ArquivosMinimos.hpp"

namespace {
// A template with stages A (current) and B, a field in each, a transition A→B; an order of company 1 with its
// instance at A, and an order of company 2 with an instance, an approval request and an attachment of its own.
// The session's user 1 is "admin" (holds the configuration right); user 2 holds none.
class TWfRuntimeTest : public TServicesDb {
protected:
    void SetUp() override {
        // The base set-up has to come first: the statements below already use Db.
        TServicesDb::SetUp();
        // The upsert gives users 1 and 2 known names even where those codes already exist, as the
        // event checks compare against "Admin". Setting the sequence to 10 makes the next
        // generated code 11, clear of the codes written by hand.
        Db->ExecScript(
            "INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (1, 'admin', 'Admin'), (2, 'bia', 'Bia') "
            "ON CONFLICT (cod) DO UPDATE SET login = EXCLUDED.login, nome = EXCLUDED.nome;"
            "SELECT setval('usuario.user_cod_seq', 10);"
        );
        // From here each insert returns an id that a later one needs, so the order is fixed:
        // template, stages, then the fields and the transition, then the instances.
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        A = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        B = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'B') RETURNING id", Modelo)
        );
        CampoA = Int(fmt::format("INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'a') RETURNING id", A));
        CampoB = Int(fmt::format("INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'b') RETURNING id", B));
        AB = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'Ir') RETURNING "
            "id",
            A,
            B
        ));
        Os = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
        Instancia = NewInstance(Os);
        // The other company's order runs on the same template and stands at the same stage, so the
        // company of the order is what sets the two instances apart in the tests.
        OsAlheia = Int("INSERT INTO servico.os (codemp) VALUES (2) RETURNING cod");
        InstanciaAlheia = NewInstance(OsAlheia);
        AprovacaoAlheia = Int(fmt::format(
            "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES ({}, {}) RETURNING id",
            InstanciaAlheia,
            AB
        ));
        // The content is the two bytes 01 02, which encode to "AQI=" in base64; the last test
        // reads them back in that form. Being written by SQL, they do not pass through the save
        // command's check of the content's type.
        AnexoAlheio = Int(fmt::format(
            "INSERT INTO workflow.anexo (idinstancia, nome, dados) VALUES ({}, 'x.jpg', '\\x0102') RETURNING id",
            InstanciaAlheia
        ));
    }
    // Places an order at stage A of the template. Modelo and A must already hold their ids, so
    // this may be called only after both are inserted.
    int NewInstance(int os) {
        return Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', {}, "
            "{}, "
            "{}) RETURNING id",
            os,
            Modelo,
            A
        ));
    }
    // Sends a command under the fixture's own session, user 1 of company 1. Tests that need
    // another user or company call Answer with a different token.
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // Folds an instance's events, in order of id, into one string to compare whole. concat_ws
    // skips NULL arguments but keeps empty ones, so "||" in an expected value means an empty
    // description was stored, while a NULL one would drop its separator. nome_user is coalesced to
    // the word NULL to stay visible. With no events string_agg yields NULL, which Scalar gives as
    // "(null)".
    std::string Events(int inst) {
        return Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', tipo, titulo, descricao, coalesce(nome_user, 'NULL'), coduser), ',' "
            "ORDER BY id) FROM workflow.evento WHERE idinstancia = {}",
            inst
        ));
    }

    // Ids returned by the inserts in SetUp; CampoA and CampoB are the fields of stages A and B, AB
    // the transition between them, and the Alheia and Alheio ones belong to company 2.
    int Modelo = 0, A = 0, B = 0, CampoA = 0, CampoB = 0, AB = 0, Os = 0, Instancia = 0, OsAlheia = 0;
    int InstanciaAlheia = 0, AprovacaoAlheia = 0, AnexoAlheio = 0;
};

TEST_F(TWfRuntimeTest, ApprovalsAreListedAndAnsweredOnlyByAHolderOfTheRight) {
    // Dated a day back so that it is older than the next request by its date as well as by its id.
    const int velha = Int(fmt::format(
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status, dtasolicit) VALUES ({}, {}, 'pendente', "
        "now() - interval '1 day') RETURNING id",
        Instancia,
        AB
    ));
    const int nova = Int(fmt::format(
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES ({}, {}) RETURNING id", Instancia, AB
    ));
    // Already answered, so the listing without a status must leave it out; its transition does not
    // exist, which checks that such a request is still listed, with a null label.
    const int feita = Int(fmt::format(
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES ({}, 999, 'reprovado') RETURNING id",
        Instancia
    ));
    // With no status given only the pending requests come back, 2 of this order's 3, the newest
    // first.
    const ordered_json pend = Call("os_workflow.aprovacao.listar", {{"idos", Os}});
    ASSERT_EQ(pend["data"]["aprovacoes"].size(), 2u) << pend.dump();
    EXPECT_EQ(pend["data"]["aprovacoes"][0]["id"], nova);
    EXPECT_EQ(pend["data"]["aprovacoes"][1]["id"], velha);
    EXPECT_EQ(pend["data"]["aprovacoes"][0]["transicao_label"], "Ir");
    // An empty status lifts the filter, unlike a missing one, so the answered request appears too
    // and, being the last inserted, comes first.
    const ordered_json todas = Call("os_workflow.aprovacao.listar", {{"idos", Os}, {"status", ""}});
    ASSERT_EQ(todas["data"]["aprovacoes"].size(), 3u);
    EXPECT_EQ(todas["data"]["aprovacoes"][0]["transicao_label"], nullptr);  // id 999 does not exist
    EXPECT_EQ(todas["data"]["aprovacoes"][0]["id"], feita);

    // Each case carries its own token because one of them is sent by a user without the right.
    struct TCase {
        const char* Name;
        std::string Token;
        ordered_json Data;
        const char* Message;
    };
    // User 2 in company 1: the company is the right one, so the refusal can come only from the
    // missing right.
    const std::string semDireito =
        Sessions->CreateSessionForUser("cli-bia-" + Tenant.Name(), 2, 1, "", Tenant.Name(), Tenant.Name());
    // The status is compared with its case, so "Aprovado" is refused. A request of another company
    // gets the same message as one that does not exist.
    const TCase refusals[] = {
        {"capital letter", Token, {{"id", nova}, {"status", "Aprovado"}}, "status deve ser aprovado ou reprovado"},
        {"no id", Token, {{"status", "aprovado"}}, "id obrigatório"},
        {"user without the right",
         semDireito,
         {{"id", nova}, {"status", "aprovado"}},
         "Sem permissão para responder aprovações"},
        {"another company's request",
         Token,
         {{"id", AprovacaoAlheia}, {"status", "aprovado"}},
         "Aprovação não encontrada"},
        {"missing request", Token, {{"id", 999999}, {"status", "aprovado"}}, "Aprovação não encontrada"},
    };
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Answer(c.Token, "os_workflow.aprovacao.responder", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // By id these are company 2's request, velha, nova and feita: the five refusals changed none
    // of them.
    EXPECT_EQ(
        Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM workflow.aprovacao"),
        "pendente,pendente,pendente,reprovado"
    );

    // Blanks around the status and the note are trimmed: " aprovado " is accepted, and " ok " is
    // read back below as "ok".
    const ordered_json ok =
        Call("os_workflow.aprovacao.responder", {{"id", nova}, {"status", " aprovado "}, {"obs", " ok "}});
    EXPECT_EQ(ok["message"], "Aprovado com sucesso");
    EXPECT_EQ(ok["data"], ordered_json({{"status", "aprovado"}}));
    const ordered_json no = Call("os_workflow.aprovacao.responder", {{"id", velha}, {"status", "reprovado"}});
    EXPECT_EQ(no["message"], "Reprovado");
    // Answering also records who answered and when; concat_ws writes the boolean as "t".
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status, coduser_aprov, obs, dtaresposta IS NOT NULL) FROM workflow.aprovacao "
            "WHERE id = {}",
            nova
        )),
        "aprovado|1|ok|t"
    );
    // Each answer leaves one event, with the note as its description. The rejection had no note
    // and stores an empty description; the user's code is kept but the name stays NULL.
    EXPECT_EQ(Events(Instancia), "aprovacao|Aprovação concedida|ok|NULL|1,aprovacao|Aprovação reprovada||NULL|1");
    // Approving does not carry out the transition: the instance still stands at A.
    EXPECT_EQ(Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", Instancia)), A);
}

TEST_F(TWfRuntimeTest, AnswersRespectTheLockOfFinishedStages) {
    // The instance stands at A, yet a field of B is accepted while the template does not lock.
    // Unlike an approval's note, the text keeps its outer blanks.
    const ordered_json r =
        Call("os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", CampoB}, {"valor_texto", " x "}});
    EXPECT_EQ(r["message"], "Resposta salva");
    EXPECT_EQ(r["data"], ordered_json({{"idinstancia", Instancia}, {"idchecklist", CampoB}}));
    EXPECT_EQ(Scalar(fmt::format("SELECT valor_texto FROM workflow.resposta WHERE idchecklist = {}", CampoB)), " x ");

    // The doubled braces are fmt's escape for single ones; the stored value is {"controle":
    // {"bloquearEdicaoConcluida": true}}.
    Db->ExecScript(fmt::format(
        "UPDATE workflow.modelo SET metadata = '{{\"controle\": {{\"bloquearEdicaoConcluida\": true}}}}' WHERE id = {}",
        Modelo
    ));
    // Stage B comes after the current one and was never completed, but it is refused all the same:
    // here the lock shuts a field outside the current stage. The earlier answer must survive, as
    // the next query checks.
    const ordered_json outra =
        Call("os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", CampoB}, {"valor_texto", "y"}});
    EXPECT_EQ(outra["status"], "error");
    EXPECT_EQ(outra["message"], "O processo rígido não permite alterar uma etapa já concluída.");
    EXPECT_EQ(Scalar(fmt::format("SELECT valor_texto FROM workflow.resposta WHERE idchecklist = {}", CampoB)), " x ");
    EXPECT_EQ(
        Call("os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", CampoA}, {"valor_texto", "1"}})["message"],
        "Resposta salva"
    );
    // An empty text is stored as NULL, so the field is unanswered again.
    Call("os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", CampoA}, {"valor_texto", ""}});
    // Clearing an answer keeps its row and its date; only the text becomes NULL.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', valor_texto IS NULL, dtaresposta IS NOT NULL) FROM workflow.resposta WHERE "
            "idchecklist = {}",
            CampoA
        )),
        "t|t"
    );
    const int semInstancia = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    // An order without an instance and an order of another company are answered alike.
    for (const int os : {semInstancia, OsAlheia}) {
        SCOPED_TRACE(os);
        const ordered_json n = Call("os_workflow.resposta.salvar", {{"idos", os}, {"idchecklist", CampoA}});
        EXPECT_EQ(n["message"], "Instância de workflow não encontrada para esta OS");
    }
    EXPECT_EQ(Call("os_workflow.resposta.salvar", {{"idos", Os}})["message"], "idchecklist obrigatório");
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.resposta WHERE idinstancia = {}", InstanciaAlheia)), 0);
}

TEST_F(TWfRuntimeTest, Timeline) {
    const int semInstancia = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    // Listing such an order gives an empty list and no error, while inserting into it fails.
    for (const int os : {semInstancia, OsAlheia}) {
        SCOPED_TRACE(os);
        EXPECT_TRUE(Call("os_timeline.listar", {{"idos", os}})["data"]["eventos"].empty());
        const ordered_json r = Call("os_timeline.inserir", {{"idos", os}, {"titulo", "Olá"}});
        EXPECT_EQ(r["status"], "error");  // nothing is written: answered as for a missing row
        EXPECT_EQ(r["message"], "OS não possui instância de workflow");
    }
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.evento"), 0);

    // Written by SQL to fix the date: the 59 seconds show that the listing's "14:07" cuts the
    // seconds off and does not round them to 14:08.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.evento (idinstancia, tipo, titulo, dtaevento) VALUES ({}, 'x', 'antigo', "
        "'2026-03-05 14:07:59')",
        Instancia
    ));
    EXPECT_EQ(
        Call("os_timeline.inserir", {{"idos", Os}, {"titulo", " Ligou "}, {"descricao", " cliente "}})["message"],
        "Evento registrado"
    );
    // The newer entry comes first. It was sent without a type, so it carries the default
    // "comentario", and its title has lost its outer blanks.
    const ordered_json lista = Call("os_timeline.listar", {{"idos", Os}});
    const ordered_json& ev = lista["data"]["eventos"];
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["titulo"], "Ligou");
    EXPECT_EQ(ev[0]["tipo"], "comentario");
    EXPECT_EQ(ev[0]["nome_user"], "Admin");
    // The text "null", not a JSON null: the column is answered as a string.
    EXPECT_EQ(ev[0]["dados"], "null");
    EXPECT_EQ(ev[1]["dtaevento"], "05/03/2026 14:07");
    // The limit's edges: 1 cuts the list to one event, 0 gives none, and a negative value does not
    // limit, so both events return.
    EXPECT_EQ(Call("os_timeline.listar", {{"idos", Os}, {"limite", 1}})["data"]["eventos"].size(), 1u);
    EXPECT_TRUE(Call("os_timeline.listar", {{"idos", Os}, {"limite", 0}})["data"]["eventos"].empty());
    EXPECT_EQ(Call("os_timeline.listar", {{"idos", Os}, {"limite", -1}})["data"]["eventos"].size(), 2u);
    // A title of blanks only counts as missing, since it is trimmed before the check.
    EXPECT_EQ(Call("os_timeline.inserir", {{"idos", Os}, {"titulo", " "}})["message"], "titulo obrigatório");
    EXPECT_EQ(Call("os_timeline.listar")["message"], "idos obrigatório");
}

TEST_F(TWfRuntimeTest, AttachmentsKeepTheirContentInTheDatabase) {
    // An attachment that is only a link: its content reads back as null, the item 0 as null, and
    // the type falls to the default image/jpeg, as none was sent. The meta object returns as text.
    const ordered_json url = Call(
        "os_anexo.salvar",
        {{"idos", Os}, {"url", " https://arquivos/x.pdf "}, {"tipo", "documento"}, {"iditem", 0}, {"meta", {{"p", 1}}}}
    );
    ASSERT_EQ(url["message"], "Anexo salvo com sucesso") << url.dump();
    const int semDados = url["data"]["id"];
    const ordered_json b = Call("os_anexo.buscar", {{"id", semDados}});
    EXPECT_EQ(b["data"]["anexo"]["dados_base64"], nullptr);
    EXPECT_EQ(b["data"]["anexo"]["iditem"], nullptr);
    EXPECT_EQ(b["data"]["anexo"]["mime"], "image/jpeg");
    EXPECT_EQ(b["data"]["anexo"]["meta"], "{\"p\": 1}");

    // Every byte value as a JPEG's coded data (after its frame and scan headers): the content must be of the type it
    // is stored as.
    const std::string base64 = Scalar(
        "SELECT translate(encode(decode('ffd8ffc0000b080001000101011100ffda0008010100003f00' || "
        "string_agg(lpad(to_hex(g), 2, '0'), '' ORDER BY g) || 'ffd9', 'hex'), 'base64'), E'\\n', '') "
        "FROM generate_series(0, 255) g"
    );
    const ordered_json bin = Call(
        "os_anexo.salvar",
        {{"idos", Os},
         {"iditem", CampoA},
         {"nome", "bytes.bin"},
         {"legenda", "todos"},
         {"dados_base64", base64},
         {"tamanho", 283}}
    );
    const int id = bin["data"]["id"];
    const ordered_json lido = Call("os_anexo.buscar", {{"id", id}});
    std::string texto = lido["data"]["anexo"]["dados_base64"];
    EXPECT_EQ(texto.find('\n'), 76u);  // the database's lines of 76 characters
    // The breaks are removed because the text sent had none; only then can the two be compared.
    std::erase(texto, '\n');
    EXPECT_EQ(texto, base64);
    EXPECT_EQ(Int(fmt::format("SELECT length(dados) FROM workflow.anexo WHERE id = {}", id)), 283);

    // The list describes the attachments without their content, which only os_anexo.buscar
    // returns.
    const ordered_json lista = Call("os_anexo.listar", {{"idos", Os}});
    ASSERT_EQ(lista["data"]["anexos"].size(), 2u);
    EXPECT_EQ(lista["data"]["anexos"][0]["id"], id);
    EXPECT_FALSE(lista["data"]["anexos"][0].contains("dados_base64"));
    EXPECT_FALSE(lista["data"]["anexos"][0].contains("dados"));
    EXPECT_EQ(Call("os_anexo.listar", {{"idos", Os}, {"iditem", CampoA}})["data"]["anexos"].size(), 1u);
    EXPECT_EQ(Call("os_anexo.listar", {{"idos", Os}, {"tipo", "documento"}})["data"]["anexos"][0]["id"], semDados);
    // The event's title uses the name, or the type when there is no name; the caption becomes its
    // description.
    EXPECT_EQ(Events(Instancia), "anexo|documento anexado||Admin|1,anexo|bytes.bin anexado|todos|Admin|1");

    // Text that is not base64 must leave neither the attachment nor its event behind.
    const ordered_json ruim = Call("os_anexo.salvar", {{"idos", Os}, {"nome", "ruim"}, {"dados_base64", "@@@"}});
    EXPECT_EQ(ruim["status"], "error");
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.anexo WHERE nome = 'ruim'"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.evento WHERE titulo = 'ruim anexado'"), 0);

    EXPECT_EQ(Call("os_anexo.excluir", {{"id", id}})["message"], "Anexo excluído");
    // Removing the same attachment again is not an error: the message is the same, and only
    // "excluido" tells that nothing was removed this time.
    const ordered_json again = Call("os_anexo.excluir", {{"id", id}});
    EXPECT_EQ(again["message"], "Anexo excluído");
    EXPECT_EQ(again["data"]["excluido"], false);
    EXPECT_EQ(Call("os_anexo.buscar", {{"id", id}})["message"], "Anexo não encontrado");
}

// A link kept with an attachment is an http or https address; the type kept is the content's, from the list.
TEST_F(TWfRuntimeTest, AttachmentLinksAndTypesAreOfTheAllowedForms) {
    struct TCaso {
        std::string Name;
        ordered_json Data;
        std::string Message;
    };
    // The link cases all fail on "url", the others on the type. A declared type has to agree with
    // the content: a PDF header followed by HTML is not enough, nor is a real PDF sent as
    // image/png. A type outside the list is refused even with no content.
    const TCaso casos[] = {
        {"script link", {{"url", "javascript:alert(1)"}}, "Valor inválido em \"url\""},
        {"data link", {{"url", "data:text/html,<script>alert(1)</script>"}}, "Valor inválido em \"url\""},
        {"link with CR LF", {{"url", "https://exemplo.com/a\r\nX-Evil: 1"}}, "Valor inválido em \"url\""},
        {"link with a user part", {{"url", "https://exemplo.com@evil.example/x"}}, "Valor inválido em \"url\""},
        {"another scheme", {{"url", "ftp://exemplo.com/x"}}, "Valor inválido em \"url\""},
        {"link closing its attribute",
         {{"url", "http://a.example/\"><script>alert(1)</script>"}},
         "Valor inválido em \"url\""},
        {"link with a single quote", {{"url", "https://a.example/x'onerror='alert(1)"}}, "Valor inválido em \"url\""},
        {"link with a backtick", {{"url", "https://a.example/`x`"}}, "Valor inválido em \"url\""},
        {"link sent as a list", {{"url", ordered_json::array({"http://a.example/"})}}, "Valor inválido em \"url\""},
        {"PDF header before HTML",
         {{"mime", "application/pdf"}, {"dados_base64", EncodeBase64("%PDF-1.4\n<html><script>alert(1)</script>")}},
         "Envie PDF, JPG, PNG ou WebP válido"},
        {"PDF named as PNG",
         {{"mime", "image/png"}, {"dados_base64", EncodeBase64(arquivos::Pdf("1 0 obj"))}},
         "Envie PDF, JPG, PNG ou WebP válido"},
        {"type outside the list", {{"mime", "text/html"}}, "Envie PDF, JPG, PNG ou WebP válido"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // Copied because the order's id has to be added and the case is const.
        ordered_json data = c.Data;
        data["idos"] = Os;
        const ordered_json r = Call("os_anexo.salvar", data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message) << r.dump();
    }
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.anexo WHERE idinstancia = {}", Instancia)), 0);
    // Content sent without a type is kept as the type its bytes are.
    const ordered_json png =
        Call("os_anexo.salvar", {{"idos", Os}, {"dados_base64", EncodeBase64(arquivos::Png("x"))}});
    ASSERT_EQ(png["status"], "success") << png.dump();
    EXPECT_EQ(Call("os_anexo.buscar", {{"id", png["data"]["id"]}})["data"]["anexo"]["mime"], "image/png");
}

// A name takes up to 255 characters while its event's title takes 200: the title cuts a longer name at a character
// and ends it with "…", for the attachment and for its removal alike.
TEST_F(TWfRuntimeTest, EveryNameAnAttachmentMayHaveIsAccepted) {
    // Repeats a whole character, however many bytes it has, so n counts characters: 255 of the
    // 4-byte one are 1020 bytes and still a name of allowed length.
    const auto repetido = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct TCaso {
        std::string Name;
        std::string Nome;
        std::string Anexado;   // the event's title
        std::string Excluido;  // the removal event's title
    };
    // " anexado" takes 8 of the title's 200 characters and leaves 192 for the name; " excluído"
    // takes 9 and leaves 191. So 191 fits both and 192 fits only the first. A longer name gives up
    // one more place to "…": 191 + 1 + 8 = 200 on saving and 190 + 1 + 9 = 200 on removal.
    const TCaso casos[] = {
        {"both whole", repetido("n", 191), repetido("n", 191) + " anexado", repetido("n", 191) + " excluído"},
        {"title full", repetido("n", 192), repetido("n", 192) + " anexado", repetido("n", 190) + "… excluído"},
        {"first cut", repetido("n", 193), repetido("n", 191) + "… anexado", repetido("n", 190) + "… excluído"},
        {"widest", repetido("n", 255), repetido("n", 191) + "… anexado", repetido("n", 190) + "… excluído"},
        {"widest in 4-byte characters",
         repetido("😀", 255),
         repetido("😀", 191) + "… anexado",
         repetido("😀", 190) + "… excluído"},
        {"accents", repetido("é", 254) + "x", repetido("é", 191) + "… anexado", repetido("é", 190) + "… excluído"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // Clears the events of the case before, so that the comparison below sees just this case's
        // pair.
        Db->ExecScript("DELETE FROM workflow.evento");
        const ordered_json r = Call("os_anexo.salvar", {{"idos", Os}, {"nome", c.Nome}, {"url", "https://a.example/"}});
        ASSERT_EQ(r["status"], "success") << r.dump().substr(0, 300);
        // Only the title is shortened; the attachment keeps its full name.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT nome FROM workflow.anexo WHERE id = {}", r["data"]["id"].get<int>())), c.Nome
        );
        ASSERT_EQ(Call("os_anexo.excluir", {{"id", r["data"]["id"]}})["message"], "Anexo excluído");
        EXPECT_EQ(Events(Instancia), fmt::format("anexo|{}||Admin|1,anexo|{}||Admin|1", c.Anexado, c.Excluido));
    }
}

// The order's view answers its attachments whole: past the maximum a save is refused and writes nothing.
// An attachment is kept as a field's answer is: a field of another template is none of the order's, and a template
// that locks finished stages shuts a stage's attachments with it, and every attachment once the workflow is concluded
// or stands on no stage; nothing is written or removed and no event recorded.
TEST_F(TWfRuntimeTest, AttachmentsRespectTheLockOfFinishedStages) {
    const int outroModelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Outro') RETURNING id");
    // One statement makes the other template's stage and a field in it, passing the new stage's id
    // through the WITH clause.
    const int campoAlheio = Int(fmt::format(
        "WITH e AS (INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id) "
        "INSERT INTO workflow.checklist (idetapa, nome) SELECT id, 'x' FROM e RETURNING id",
        outroModelo
    ));
    // Inserts directly, so no event is recorded and no lock applies. Item 0 becomes NULL through
    // NULLIF, which marks an attachment of the order itself and not of a field.
    const auto anexar = [&](int iditem) {
        return Int(fmt::format(
            "INSERT INTO workflow.anexo (idinstancia, iditem, nome, url) VALUES ({}, NULLIF({}, 0), 'p.jpg', "
            "'https://a.example/p') RETURNING id",
            Instancia,
            iditem
        ));
    };
    const int anexoA = anexar(CampoA), anexoB = anexar(CampoB), anexoOS = anexar(0);
    // These fragments are joined with ";" in the cases below to combine the lock with a concluded
    // workflow or one on no stage.
    const std::string travar = fmt::format(
        "UPDATE workflow.modelo SET metadata = '{{\"controle\": {{\"bloquearEdicaoConcluida\": true}}}}' WHERE id = {}",
        Modelo
    );
    const std::string concluir =
        fmt::format("UPDATE workflow.instancia SET status = 'concluido' WHERE id = {}", Instancia);
    const std::string semEtapa =
        fmt::format("UPDATE workflow.instancia SET idetapa_atual = NULL WHERE id = {}", Instancia);
    const std::string rigido = "O processo rígido não permite alterar uma etapa já concluída.";
    const auto salvar = [&](int iditem) {
        return ordered_json{{"idos", Os}, {"iditem", iditem}, {"url", "https://a.example/novo"}};
    };
    // The first case needs no lock: a field of another template is refused on any template. The
    // order's own attachments, having no stage, are shut only when the workflow is concluded or
    // has no current stage.
    const struct {
        const char* Name;
        std::string Setup;
        const char* Command;
        ordered_json Data;
        std::string Message;
    } casos[] = {
        {"a field of another template", "", "os_anexo.salvar", salvar(campoAlheio), "Campo não encontrado"},
        {"a locked template's field of a finished stage", travar, "os_anexo.salvar", salvar(CampoB), rigido},
        {"a locked template's concluded workflow", travar + ";" + concluir, "os_anexo.salvar", salvar(CampoA), rigido},
        {"the order's own, the workflow concluded", travar + ";" + concluir, "os_anexo.salvar", salvar(0), rigido},
        {"the order's own, on no stage", travar + ";" + semEtapa, "os_anexo.salvar", salvar(0), rigido},
        {"removing one of a finished stage", travar, "os_anexo.excluir", {{"id", anexoB}}, rigido},
        {"removing one, the workflow concluded", travar + ";" + concluir, "os_anexo.excluir", {{"id", anexoA}}, rigido},
        {"removing the order's own, on no stage",
         travar + ";" + semEtapa,
         "os_anexo.excluir",
         {{"id", anexoOS}},
         rigido},
    };
    // Takes in the table's rows of every instance, so a write to the wrong order would show as
    // well.
    const auto anexos = [&] {
        return Scalar(
            "SELECT string_agg(concat_ws('|', id, idinstancia, iditem, url), ',' ORDER BY id) FROM workflow.anexo"
        );
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        // Undoes the set-up of the case before: no lock, active, at stage A. Without it a lock or
        // a missing stage would leak into the next case.
        Db->ExecScript(fmt::format(
            "UPDATE workflow.modelo SET metadata = NULL WHERE id = {}; UPDATE workflow.instancia SET status = 'ativo', "
            "idetapa_atual = {} WHERE id = {}",
            Modelo,
            A,
            Instancia
        ));
        if (!c.Setup.empty()) Db->ExecScript(c.Setup);
        // Taken after the set-up and before the call, so any difference comes from the command
        // alone.
        const std::string antes = anexos(), eventos = Events(Instancia);
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(anexos(), antes);
        EXPECT_EQ(Events(Instancia), eventos);
    }

    // The current stage's field and the order's own stay open on a locked template; any template that does not lock
    // keeps taking them whatever the workflow's state.
    Db->ExecScript(fmt::format(
        "UPDATE workflow.instancia SET status = 'ativo', idetapa_atual = {} WHERE id = {}; {}", A, Instancia, travar
    ));
    for (const int iditem : {CampoA, 0}) {
        SCOPED_TRACE(iditem);
        EXPECT_EQ(Call("os_anexo.salvar", salvar(iditem))["message"], "Anexo salvo com sucesso");
    }
    EXPECT_EQ(Call("os_anexo.excluir", {{"id", anexoA}})["message"], "Anexo excluído");
    EXPECT_EQ(Call("os_anexo.excluir", {{"id", anexoOS}})["message"], "Anexo excluído");
    // The reverse combination: the workflow is concluded but the template no longer locks, so
    // stage B's field can be saved to and cleared.
    Db->ExecScript(fmt::format("UPDATE workflow.modelo SET metadata = NULL WHERE id = {}; {}", Modelo, concluir));
    EXPECT_EQ(Call("os_anexo.salvar", salvar(CampoB))["message"], "Anexo salvo com sucesso");
    EXPECT_EQ(Call("os_anexo.excluir", {{"id", anexoB}})["message"], "Anexo excluído");
    // The three saves accepted above: CampoA's, the order's own and CampoB's. None of the refused
    // ones, which used the same link, is among them.
    EXPECT_EQ(
        Int(fmt::format(
            "SELECT count(*) FROM workflow.anexo WHERE idinstancia = {} AND url = 'https://a.example/novo'", Instancia
        )),
        3
    );
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.anexo WHERE url = 'https://a.example/p'"), 0);
}

TEST_F(TWfRuntimeTest, AnOrderHoldsAtMostItsMaximumOfAttachments) {
    // Filled by SQL to one below the maximum of 200, so the next save is the last accepted and the
    // one after it the first refused.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.anexo (idinstancia, tipo, nome, url) "
        "SELECT {}, 'foto', 'a' || n, 'https://a.example/' FROM generate_series(1, 199) n",
        Instancia
    ));
    const ordered_json ultimo = Call("os_anexo.salvar", {{"idos", Os}, {"url", "https://a.example/200"}});
    ASSERT_EQ(ultimo["status"], "success") << ultimo.dump();
    const ordered_json alem = Call("os_anexo.salvar", {{"idos", Os}, {"url", "https://a.example/201"}});
    EXPECT_EQ(alem["message"], "OS excede o máximo de 200 anexos") << alem.dump();
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.anexo WHERE idinstancia = {}", Instancia)), 200);
    // The limit counts the attachments present, not those ever saved: removing one makes room for
    // another.
    ASSERT_EQ(Call("os_anexo.excluir", {{"id", ultimo["data"]["id"]}})["message"], "Anexo excluído");
    EXPECT_EQ(Call("os_anexo.salvar", {{"idos", Os}, {"url", "https://a.example/200"}})["status"], "success");
}

TEST_F(TWfRuntimeTest, AnotherCompanysOrderIsOutOfReach) {
    // Lists answer empty for another company's order, while saving, fetching and removing answer
    // with an error.
    EXPECT_TRUE(Call("os_workflow.aprovacao.listar", {{"idos", OsAlheia}})["data"]["aprovacoes"].empty());
    EXPECT_TRUE(Call("os_anexo.listar", {{"idos", OsAlheia}})["data"]["anexos"].empty());
    EXPECT_EQ(
        Call("os_anexo.salvar", {{"idos", OsAlheia}, {"url", "https://exemplo.com/u"}})["message"],
        "OS não possui instância de workflow"
    );
    EXPECT_EQ(Call("os_anexo.buscar", {{"id", AnexoAlheio}})["message"], "Anexo não encontrado");
    EXPECT_EQ(Call("os_anexo.excluir", {{"id", AnexoAlheio}})["message"], "Anexo não encontrado");
    // The one left is company 2's own: nothing was added by the save or taken by the removal.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.anexo"), 1);
    EXPECT_EQ(Scalar(fmt::format("SELECT status FROM workflow.aprovacao WHERE id = {}", AprovacaoAlheia)), "pendente");
    EXPECT_EQ(Events(InstanciaAlheia), "(null)");
    // Its owner reaches them.
    const std::string dono =
        Sessions->CreateSessionForUser("cli-2-" + Tenant.Name(), 1, 2, "", Tenant.Name(), Tenant.Name());
    EXPECT_EQ(Answer(dono, "os_anexo.buscar", {{"id", AnexoAlheio}})["data"]["anexo"]["dados_base64"], "AQI=");
    EXPECT_EQ(Answer(dono, "os_workflow.aprovacao.listar", {{"idos", OsAlheia}})["data"]["aprovacoes"].size(), 1u);
}
}  // namespace
