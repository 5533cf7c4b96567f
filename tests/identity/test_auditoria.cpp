/*
 * Checks the audit trail of write commands: which ones are recorded, under what action and origin,
 * how secrets are masked and sizes bounded, and how events and approvals are read back. The first
 * tests call the rules of TCommandAuditoria directly, with no database. The rest send commands
 * through a session and then look at auditoria.evento for the event, auditoria.campo for its
 * changed fields and auditoria.aprovacao for approvals. Request members beginning with an
 * underscore feed the event, and the session's company limits what the audit commands answer.
 */
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/identity/uCommandAuditoria.hpp"
#include "support/AdminDb.hpp"

namespace {
using A = TCommandAuditoria;

// The three answers are independent: a command that is not recorded still gets an action and an
// origin, with ALTERACAO and ERP where nothing more specific matches. compras.receber is BAIXA yet
// not recorded, and Produto.Novo shows that capitals do not matter.
TEST(AuditRules, RecordedCommandsActionsAndOrigins) {
    struct TCase {
        std::string_view Command;
        bool Recorded;
        std::string_view Acao;
        std::string_view Origem;
    };
    const TCase cases[] = {
        {"produto.listar", false, "ALTERACAO", "ERP"},
        {"cliente.buscar", false, "ALTERACAO", "ERP"},
        {"produto.alterar", true, "ALTERACAO", "ERP"},
        {"Produto.Novo", true, "CRIACAO", "ERP"},
        {"nfe.cancelar", true, "CANCELAMENTO", "VEXAFISCAL"},
        {"compras.receber", false, "BAIXA", "ERP"},
        {"titulo.baixar", true, "BAIXA", "ERP"},
        {"produto.fornecedores.vincular", false, "ALTERACAO", "ERP"},
        {"pedido.gerar_parcelas", true, "ALTERACAO", "ERP"},
        {"cte.status_servico", true, "ALTERACAO", "VEXAFISCAL"},
        {"os_workflow.transicao.salvar", true, "ALTERACAO", "VEXAFLOW"},
        {"empresa.vexaflow_ai_salvar", false, "ALTERACAO", "VEXAFLOW"},
        {"portal.pedido.criar", true, "CRIACAO", "VEXAPORTAL"},
        {"fiscal.inutilizar.excluir", true, "EXCLUSAO", "VEXAFISCAL"},
        {"caixa.desfazer", true, "ESTORNO", "ERP"},
        {"pedido.finalizar", true, "FINALIZACAO", "ERP"},
        {"pedido.aprovar", true, "APROVACAO", "ERP"},
        {"auditoria.aprovacao_solicitar", false, "ALTERACAO", "ERP"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command);
        EXPECT_EQ(A::IsRecorded(c.Command), c.Recorded);
        EXPECT_EQ(A::DetectAction(c.Command), c.Acao);
        EXPECT_EQ(A::DetectOrigin(c.Command, ordered_json::object()), c.Origem);
    }
    // A filled _origem wins over the origin taken from the command, trimmed and in capitals; a
    // blank one counts as absent, so nfe.emitir falls back to VEXAFISCAL.
    EXPECT_EQ(A::DetectOrigin("nfe.emitir", {{"_origem", "  pdv  "}}), "PDV");
    EXPECT_EQ(A::DetectOrigin("nfe.emitir", {{"_origem", "   "}}), "VEXAFISCAL");
}

// In the first case id is "0", which counts as no id, so cod gives 57; in the second "abc" is no
// number and cod gives 3. 9000000000 does not fit in 32 bits, so the result has to be 64-bit. A
// boolean or an unknown key yields 0, meaning no entity.
TEST(AuditRules, EntityIdIsTheFirstNonZeroKey) {
    EXPECT_EQ(A::DetectEntityId({{"id", "0"}, {"cod", 57}}), 57);
    EXPECT_EQ(A::DetectEntityId({{"cod", 3}, {"id", "abc"}}), 3);
    EXPECT_EQ(A::DetectEntityId({{"numero", "9000000000"}}), 9000000000LL);
    EXPECT_EQ(A::DetectEntityId({{"outro", 5}, {"id", true}}), 0);
    EXPECT_EQ(A::DetectEntityId({{"ID", 5}}), 0);  // keys are exact-case
}

// The key decides, not the value: uf and qtd pass through beside masked neighbours, and Smtp_Senha
// is caught inside an object two arrays deep. The whole text is compared, so the member order has
// to survive too.
TEST(AuditRules, SanitiserMasksSensitiveKeysAtEveryDepth) {
    const ordered_json in = {
        {"nome", "A"},
        {"senha", "abc"},
        {"empresa", {{"cert_base64", "MII..."}, {"pwdcert", "x"}, {"uf", "SP"}}},
        {"itens", {{{"csc_token", "t"}, {"qtd", 1}}, 7, {{{"Smtp_Senha", "s"}}}}},
        {"nfse_frase", "f"},
    };
    const ordered_json out = A::SanitizeObject(in);
    EXPECT_EQ(
        out.dump(),
        R"({"nome":"A","senha":"[PROTEGIDO]","empresa":{"cert_base64":"[PROTEGIDO]","pwdcert":"[PROTEGIDO]",)"
        R"("uf":"SP"},"itens":[{"csc_token":"[PROTEGIDO]","qtd":1},7,[{"Smtp_Senha":"[PROTEGIDO]"}]],)"
        R"("nfse_frase":"[PROTEGIDO]"})"
    );
    EXPECT_EQ(A::SanitizeObject(ordered_json()).dump(), "{}");
    for (const std::string_view name :
         {"email_smtppasswd",
          "chave_privada",
          "PDF_BASE64",
          "certificado_base64",
          "veiculo_api_key",
          "apikey",
          "senha_hash",
          "Secret",
          "access_token"}) {
        EXPECT_TRUE(A::IsSensitive(name)) << name;
    }
    EXPECT_FALSE(A::IsSensitive("descricao"));
}

// The digest is longer than the 32-character token, so the search would find a token carried
// inside it. Equal tokens must give equal digests, and an empty token gives an empty one.
TEST(AuditRules, SessionDigestIsOneWay) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string d = A::SessionDigest(token);
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(d.find(token), std::string::npos);
    EXPECT_EQ(d, A::SessionDigest(token));
    EXPECT_EQ(A::SessionDigest(""), "");
}

class TAuditoria : public TAdminDbTest {
protected:
    // The base fixture is set up first, since Db() and Session() come from it. maria's nome is two
    // blanks, which the test on failed commands relies on.
    void SetUp() override {
        TAdminDbTest::SetUp();
        Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj) VALUES (1, 'ALFA', '11222333000181'), (2, 'BETA', '11444777000161');
INSERT INTO usuario."user" (cod, login, senha, nome, status) VALUES
    (1, 'admin', 'x', 'Administrador', TRUE), (2, 'maria', 'x', '  ', TRUE);
)sql");
        Admin = Session(1, 1);
    }

    std::string Events(const std::string& where = "TRUE") {
        return Scalar("SELECT count(*) FROM auditoria.evento WHERE " + where);
    }

    std::string Admin;
};

// preco goes from 10 to 12 and extra is new, so these two give a field row. nome is equal on both
// sides, and the changed password inside cfg gives no row either.
TEST_F(TAuditoria, RecordedChangeKeepsFieldDifferencesAndMasksPasswords) {
    const ordered_json data = {
        {"cod", 1},
        {"nome", "Administrador"},
        {"_entidade", " Usuario "},
        {"_entidade_chave", " ADM-1 "},
        {"_dados_anteriores", {{"preco", 10}, {"nome", "A"}, {"cfg", {{"senha", "velha"}}}}},
        {"_dados_novos", {{"preco", 12}, {"nome", "A"}, {"cfg", {{"senha", "nova"}}}, {"extra", {{"a", 1}}}}},
        {"_terminal", "CAIXA-01"},
        {"_ip", " 10.1.2.3 "},
        {"_origem", " pdv "},
        {"_aprovacao_id", 77},
        {"acesso", {{"smtp", {{"smtp_senha", "segredo"}}}}},
    };
    const ordered_json r = Request(Admin, "usuario.atualizar", data);
    ASSERT_EQ(r["status"], "success") << r.dump();
    // concat_ws skips NULLs, so a missing value would shorten the text and fail the comparison.
    // entidade is stored trimmed in small letters and origem in capitals; resumo falls back to the
    // command name, and 64 is the length of the session digest.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idemp, modulo, entidade, entidade_id, entidade_chave, acao, comando, origem, "
               "usuario_id, usuario_nome, terminal, host(endereco_ip), aprovacao_id, resumo, sucesso, "
               "mensagem_erro IS NULL, length(sessao_id)) FROM auditoria.evento"),
        "1|usuario|usuario|1|ADM-1|ALTERACAO|usuario.atualizar|PDV|1|Administrador|CAIXA-01|10.1.2.3|77|"
        "usuario.atualizar|t|t|64"
    );
    EXPECT_EQ(Scalar("SELECT dados_novos #>> '{cfg,senha}' FROM auditoria.evento"), "[PROTEGIDO]");
    EXPECT_EQ(Scalar("SELECT count(*) FROM auditoria.evento WHERE dados_novos::text LIKE '%nova%'"), "0");
    // extra had no previous value: concat_ws leaves the NULL out, so the new value follows the
    // label directly.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('=', campo, rotulo, valor_anterior, coalesce(valor_novo, '-'), sensivel), "
               "';' ORDER BY campo COLLATE \"C\") FROM auditoria.campo"),
        "extra=extra={\"a\": 1}=f;preco=preco=10=12=f"
    );
    // Without "_dados_novos" the whole request is the new state, the audit keys included.
    Request(Admin, "usuario.atualizar", {{"cod", 1}, {"nome", "X"}, {"_dados_anteriores", {{"nome", "X"}}}});
    // nome is X on both sides and gives no row, while cod is missing from the previous state and
    // does. The NULL entidade_chave keeps out the event of the first request, which had ADM-1.
    EXPECT_EQ(
        Scalar(
            "SELECT string_agg(campo, ',' ORDER BY campo COLLATE \"C\") FROM auditoria.campo c JOIN auditoria.evento e "
            "ON e.id = c.idevento WHERE e.dados_anteriores <> '{}' AND e.entidade_chave IS NULL"
        ),
        "_dados_anteriores,cod"
    );
}

// Three requests must leave nothing: a read, a command of the audit module itself and a write from
// a session whose company is 0. A write from company 1 is then recorded.
TEST_F(TAuditoria, ReadsAndCompanylessSessionsLeaveNoEvent) {
    Request(Admin, "usuario.listar", {{"senha", "x"}});
    Request(Admin, "auditoria.aprovacao_solicitar", {{"entidade", "pedido"}, {"tipo", "desconto"}});
    const std::string semEmpresa = Session(1, 0);
    Request(semEmpresa, "usuario.atualizar", {{"cod", 1}, {"nome", "Administrador"}});
    EXPECT_EQ(Events(), "0");
    // Without "_dados_anteriores": an empty previous state and no field rows.
    Request(Admin, "usuario.atualizar", {{"cod", 1}, {"nome", "Administrador"}, {"senha", "abc"}});
    EXPECT_EQ(Events("dados_anteriores = '{}' AND dados_novos->>'senha' = '[PROTEGIDO]'"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM auditoria.campo"), "0");
}

TEST_F(TAuditoria, FailedCommandIsRecordedWithItsMessageAndUserName) {
    // maria's name is blank: her login is recorded, never the database role.
    const std::string maria = Session(2, 1);
    const ordered_json r = Request(maria, "usuario.atualizar", {{"cod", 1}});
    ASSERT_EQ(r["status"], "error");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', sucesso, mensagem_erro, usuario_nome) FROM auditoria.evento"),
        "f|" + r["message"].get<std::string>() + "|maria"
    );
    // _usuario_nome takes the place of the user's own name, and both texts are cut to their
    // limits: 300 characters to 160 and 2000 to 1000.
    Request(
        maria,
        "usuario.atualizar",
        {{"cod", 1}, {"_usuario_nome", std::string(300, 'u')}, {"_resumo_auditoria", std::string(2000, 'r')}}
    );
    EXPECT_EQ(Events("length(usuario_nome) = 160 AND length(resumo) = 1000"), "1");
}

// Every recorded request is kept, refused ones too: its data is kept bounded (each text cut and marked, members
// past the whole's bound left out and counted), so no request grows the database by its size. Secrets stay masked.
TEST_F(TAuditoria, RecordedDataIsBoundedWhateverTheRequestHeld) {
    ordered_json muitos = ordered_json::object();
    for (int i = 0; i < 20000; ++i) muitos["m" + std::to_string(i)] = std::string(20, 'm');
    // Two limits act here. A text keeps its first 1024 characters plus the mark, so 3145728
    // letters n become 1030 characters. A member that does not fit the whole is dropped and
    // counted under the key [...]; in the last case the 300000 zeros go, yet nome, which comes
    // after them, is kept. A password is replaced, not cut.
    const struct {
        std::string_view Name;
        ordered_json Data;
        std::string Check;  // true of the stored event
    } cases[] = {
        {"one long text",
         {{"cod", 1}, {"nome", std::string(3 << 20, 'n')}, {"senha", std::string(3 << 20, 's')}},
         "dados_novos->>'nome' = repeat('n', 1024) || ' [...]' AND dados_novos->>'senha' = '[PROTEGIDO]'"},
        {"a long text deep inside",
         {{"cod", 1}, {"cfg", {{"lista", {{{"texto", std::string(1 << 20, 't')}}}}}}},
         "dados_novos #>> '{cfg,lista,0,texto}' = repeat('t', 1024) || ' [...]'"},
        {"many small members",
         muitos,
         "dados_novos->>'m0' = repeat('m', 20) AND dados_novos->>'[...]' LIKE '% membro(s) omitido(s)'"},
        {"one member of many values",
         {{"cod", 1}, {"cfg", ordered_json(std::vector<int>(300000, 0))}, {"nome", "fica"}},
         "dados_novos->>'cod' = '1' AND dados_novos->>'nome' = 'fica' AND "
         "dados_novos->>'[...]' = '1 membro(s) omitido(s)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Db().ExecScript("DELETE FROM auditoria.evento");
        const ordered_json r = Request(Admin, "usuario.atualizar", c.Data);
        // The status of the answer is not checked, because a refused request has to be recorded as
        // well.
        EXPECT_EQ(Events(), "1") << r.dump().substr(0, 300);
        // The database writes the bounded text back with a blank after each colon and comma.
        EXPECT_EQ(Events("octet_length(dados_novos::text) <= 73728 AND " + c.Check), "1");
    }
}

// The same request is sent with and without the audit schema, and the answers have to be equal
// apart from their timestamp. The first must come before the DROP and must succeed, or two equal
// errors would pass.
TEST_F(TAuditoria, AuditFailureNeverChangesTheAnswer) {
    const std::string falha = "[AUDITORIA] Operação principal preservada; falha ao auditar usuario.atualizar: ";
    // The log may already hold such lines, so the test counts them first and looks for one more.
    const int logged = CountInLog(falha);
    const auto answer = [&](ordered_json data) {
        ordered_json r = Request(Admin, "usuario.atualizar", data);
        r.erase("timestamp");
        return r;
    };
    const ordered_json data = {{"cod", 1}, {"nome", "Administrador"}};
    const ordered_json before = answer(data);
    ASSERT_EQ(before["status"], "success") << before.dump();
    Db().ExecScript("DROP SCHEMA auditoria CASCADE");
    EXPECT_EQ(answer(data), before);
    EXPECT_EQ(CountInLog(falha), logged + 1);
}

// jsonb refuses a NUL: one in a field the action never reads, in a key or in an audit field must not keep the
// write out of the trail. Such values are stored escaped.
TEST_F(TAuditoria, AWriteWithANulInAnyFieldIsAudited) {
    // The length is given because a string built from the literal alone would stop at the NUL. The
    // key below is built the same way: chave, the NUL and x make 7.
    const std::string nul("a\0b", 3);
    const ordered_json r = Request(
        Admin,
        "usuario.atualizar",
        {{"cod", 1},
         {"nome", "Administrador"},
         {"obs", nul},
         {"lista", {nul, {{"k", nul}}}},
         {std::string("chave\0x", 7), 1},
         {"_terminal", nul},
         {"_entidade_chave", nul},
         {"_aprovacao_id", 18446744073709551615ULL}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', sucesso, terminal, entidade_chave, aprovacao_id IS NULL, dados_novos->>'obs', "
               "dados_novos #>> '{lista,1,k}', dados_novos ? 'chave\\u0000x') FROM auditoria.evento"),
        "t|a\\u0000b|a\\u0000b|t|a\\u0000b|a\\u0000b|t"
    );
    // A NUL in a field the action reads is refused, and the refusal is audited too.
    const ordered_json refused = Request(Admin, "usuario.atualizar", {{"cod", 1}, {"nome", nul}});
    ASSERT_EQ(refused["status"], "error");
    EXPECT_EQ(Events("NOT sucesso AND dados_novos->>'nome' = 'a\\u0000b'"), "1");
}

// The texts fail in different ways: 300 is over 255, g is no hexadecimal digit, 33 is more than
// the 32 prefix bits of IPv4, and the last holds quotes. The write must succeed and its event must
// exist, with the address left NULL.
TEST_F(TAuditoria, AnAddressTheDatabaseCannotReadIsStoredAsNull) {
    const std::string_view enderecos[] = {"x.y", "10.1.2.300", "::g", "10.0.0.1/33", "10.0.0.1' OR '1"};
    for (const std::string_view ip : enderecos) {
        SCOPED_TRACE(ip);
        Db().ExecScript("DELETE FROM auditoria.campo; DELETE FROM auditoria.evento");
        const ordered_json r =
            Request(Admin, "usuario.atualizar", {{"cod", 1}, {"nome", "Administrador"}, {"_ip", std::string(ip)}});
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(Events("endereco_ip IS NULL AND comando = 'usuario.atualizar'"), "1");
    }
    Request(Admin, "usuario.atualizar", {{"cod", 1}, {"nome", "Administrador"}, {"_ip", "2001:db8::1"}});
    EXPECT_EQ(Events("host(endereco_ip) = '2001:db8::1'"), "1");
}

TEST_F(TAuditoria, ListingFiltersPagesAndStaysInTheCompany) {
    // Company 1 gets 602 events: 600 generated ones a minute apart, alternating in action, one nfe
    // event of now and one deletion 40 days old. Company 2 gets an event with the same entity and
    // id as that nfe one, which must stay out of the answers to company 1.
    Db().ExecScript(R"sql(
INSERT INTO auditoria.evento (idemp, modulo, entidade, entidade_id, acao, comando, origem, usuario_id, usuario_nome,
                              resumo, criado_em)
SELECT 1, 'produto', 'produto', g, CASE WHEN g % 2 = 0 THEN 'CRIACAO' ELSE 'ALTERACAO' END, 'produto.salvar',
       'ERP', 1, 'Administrador', 'Resumo ' || g, now() - g * INTERVAL '1 minute'
  FROM generate_series(1, 600) g;
INSERT INTO auditoria.evento (idemp, modulo, entidade, entidade_id, acao, comando, origem, resumo, endereco_ip,
                              criado_em)
VALUES (1, 'nfe', 'nfe', 9, 'CANCELAMENTO', 'nfe.cancelar', 'VEXAFISCAL', 'Nota 50%_off', '10.0.0.9', now()),
       (2, 'nfe', 'nfe', 9, 'CANCELAMENTO', 'nfe.cancelar', 'VEXAFISCAL', 'outra empresa', NULL, now()),
       (1, 'produto', 'produto', 1, 'EXCLUSAO', 'produto.excluir', 'ERP', 'antigo', NULL, now() - INTERVAL '40 days');
)sql");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        size_t Items;
        int64_t Total;
    };
    // Items is the size of the page and Total the matches before paging. From offset 550, 52 of
    // 602 are left; criacao matches the 300 even numbers; resumo 59 is found in 59 and in 590 to
    // 599, so 11. The user filter gives 600 because the other two events have no usuario_id.
    const TCase cases[] = {
        {"default page", ordered_json::object(), 100, 602},
        {"limit 0 is 100", {{"limite", 0}}, 100, 602},
        {"limit above 500", {{"limite", 1000}}, 500, 602},
        {"offset", {{"limite", 500}, {"offset", 550}}, 52, 602},
        {"action", {{"acao", " criacao "}}, 100, 300},
        {"module and origin", {{"modulo", "NFE"}, {"origem", "vexafiscal"}}, 1, 1},
        {"search", {{"busca", "resumo 59"}}, 11, 11},
        {"search with its own wildcards", {{"busca", "NOTA 50%_OFF"}}, 1, 1},
        {"user", {{"usuario_id", 1}}, 100, 600},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Admin, "auditoria.listar", c.Data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["message"], "");
        EXPECT_EQ(r["data"]["items"].size(), c.Items);
        EXPECT_EQ(r["data"]["total"], c.Total);
    }
    // Newest first: the youngest generated event is a minute older than this one. NULL columns are
    // answered as an empty text or 0, and the T at index 10 separates date and time, as in ISO
    // 8601.
    const ordered_json first = Request(Admin, "auditoria.listar", {{"limite", 1}})["data"]["items"][0];
    EXPECT_EQ(first["comando"], "nfe.cancelar");
    EXPECT_EQ(first["endereco_ip"], "10.0.0.9");
    EXPECT_EQ(first["entidade_chave"], "");
    EXPECT_EQ(first["usuario_id"], 0);
    EXPECT_EQ(first["criado_em"].get<std::string>().at(10), 'T');

    // ALTERACAO and CRIACAO both count 300, so this also fixes the order of a tie. ERP stands at
    // 600, not 601, because the old deletion is missing here too.
    const ordered_json resumo = Request(Admin, "auditoria.resumo")["data"];
    EXPECT_EQ(resumo["acoes"][0], (ordered_json{{"acao", "ALTERACAO"}, {"quantidade", 300}}));
    EXPECT_EQ(resumo["acoes"].size(), 3u);  // the 40-day-old deletion is left out
    EXPECT_EQ(resumo["origens"][0], (ordered_json{{"origem", "ERP"}, {"quantidade", 600}}));

    // Entity id 9 belongs to an nfe event in each company and to a generated produto; entity and
    // company together leave one.
    const ordered_json timeline = Request(Admin, "auditoria.timeline", {{"entidade", "NFE"}, {"entidade_id", 9}});
    ASSERT_EQ(timeline["data"]["items"].size(), 1u);
    EXPECT_EQ(timeline["data"]["items"][0]["resumo"], "Nota 50%_off");
}

TEST_F(TAuditoria, ObterAnswersTheEventAndItsFields) {
    Request(
        Admin, "usuario.atualizar", {{"cod", 1}, {"nome", "Administrador"}, {"_dados_anteriores", {{"nome", "Adm"}}}}
    );
    const std::string id = Scalar("SELECT id FROM auditoria.evento");
    // This row is put in by hand with readable values and sensivel set, which shows that masking
    // is also applied when an event is read.
    Db().ExecScript(
        "INSERT INTO auditoria.campo (idevento, idemp, campo, valor_anterior, valor_novo, sensivel) "
        "VALUES (" +
        id + ", 1, 'senha', 'a', 'b', TRUE)"
    );
    const ordered_json r = Request(Admin, "auditoria.obter", {{"id", std::stoll(id)}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["item"]["comando"], "usuario.atualizar");
    EXPECT_EQ(r["data"]["item"]["criado_em_formatado"].get<std::string>().size(), 19u);
    // Keyed by name, so the test does not depend on the order of the fields.
    std::map<std::string, ordered_json> campos;
    for (const ordered_json& c : r["data"]["campos"]) campos[c["campo"].get<std::string>()] = c;
    ASSERT_EQ(campos.size(), 4u) << r.dump();  // _dados_anteriores, cod, nome, senha
    EXPECT_EQ(
        campos["nome"],
        (ordered_json{{"campo", "nome"}, {"rotulo", "nome"}, {"valor_anterior", "Adm"}, {"valor_novo", "Administrador"}}
        )
    );
    EXPECT_EQ(campos["senha"]["valor_anterior"], "[PROTEGIDO]");
    EXPECT_EQ(campos["cod"]["valor_anterior"], "");

    // Asked from company 2, an existing id gets the answer of an event that is not there.
    const ordered_json outra = Request(Session(1, 2), "auditoria.obter", {{"id", std::stoll(id)}});
    EXPECT_EQ(outra["status"], "error");
    EXPECT_EQ(outra["message"], "Evento não encontrado");
    const ordered_json unknown = Request(Admin, "Auditoria.Apagar");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Comando de auditoria não reconhecido: Auditoria.Apagar");
}

TEST_F(TAuditoria, ApprovalsAreRequestedAndDecidedBySomeoneElse) {
    Db().ExecScript("INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (42, 1, 'A')");
    const ordered_json missing = Request(Admin, "auditoria.aprovacao_solicitar", {{"entidade", "pedido"}});
    EXPECT_EQ(missing["message"], "Entidade e tipo são obrigatórios");
    const ordered_json pedido = Request(
        Admin,
        "auditoria.aprovacao_solicitar",
        {{"entidade", " Pedido "}, {"entidade_id", 42}, {"tipo", "desconto"}, {"justificativa", " acima do limite "}}
    );
    ASSERT_EQ(pedido["status"], "success") << pedido.dump();
    EXPECT_EQ(pedido["message"], "Aprovação solicitada");
    const int64_t id = pedido["data"]["id"].get<int64_t>();
    // entidade is stored trimmed and in small letters, tipo in capitals, and the request starts as
    // PENDENTE under the session's user.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', entidade, entidade_id, tipo, solicitado_por, justificativa, status) "
               "FROM auditoria.aprovacao"),
        "pedido|42|DESCONTO|1|acima do limite|PENDENTE"
    );

    struct TCase {
        std::string_view Name;
        int User;
        std::string_view Status;
        std::string_view Message;
        std::string_view Stored;
    };
    // The cases run in this order on one approval, and Stored is its state after each. The fourth
    // approves it, so the fifth finds it decided: the message is the same as on success, and the
    // unchanged state tells them apart.
    const TCase cases[] = {
        {"unknown decision", 2, "talvez", "Decisão inválida", "PENDENTE"},
        {"requester approves own", 1, "aprovada", "O solicitante não pode decidir a própria aprovação", "PENDENTE"},
        {"other company's user", 2, "APROVADA", "Aprovação não encontrada", "PENDENTE"},
        {"another user approves", 2, " aprovada ", "Aprovação atualizada", "APROVADA"},
        {"no longer pending", 2, "REJEITADA", "Aprovação atualizada", "APROVADA"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The company is chosen by the text of Name, so renaming that case would send it from
        // company 1 and approve the request too early.
        const std::string token = c.Name == "other company's user" ? Session(c.User, 2) : Session(c.User, 1);
        const ordered_json r =
            Request(token, "auditoria.aprovacao_decidir", {{"id", id}, {"status", c.Status}, {"justificativa", "ok"}});
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(Scalar("SELECT status FROM auditoria.aprovacao"), c.Stored);
    }
    EXPECT_EQ(Scalar("SELECT concat_ws('|', decidido_por, justificativa) FROM auditoria.aprovacao"), "2|ok");

    const ordered_json lista = Request(Admin, "auditoria.aprovacoes", {{"status", "aprovada"}});
    ASSERT_EQ(lista["data"]["items"].size(), 1u);
    EXPECT_EQ(lista["data"]["items"][0]["id"], id);
    EXPECT_EQ(lista["data"]["items"][0]["solicitado_em_formatado"].get<std::string>().size(), 19u);
    EXPECT_TRUE(Request(Admin, "auditoria.aprovacoes", {{"status", "PENDENTE"}})["data"]["items"].empty());
    EXPECT_TRUE(Request(Session(1, 2), "auditoria.aprovacoes")["data"]["items"].empty());
    // A requester may still withdraw their own pending request.
    const int64_t outro =
        Request(Admin, "auditoria.aprovacao_solicitar", {{"entidade", "x"}, {"tipo", "y"}})["data"]["id"];
    // User 1 could not approve their own request above but may cancel this one. Two approvals
    // exist by now, so the status is read by id.
    Request(Admin, "auditoria.aprovacao_decidir", {{"id", outro}, {"status", "CANCELADA"}});
    EXPECT_EQ(Scalar("SELECT status FROM auditoria.aprovacao WHERE id = " + std::to_string(outro)), "CANCELADA");
}
}  // namespace
