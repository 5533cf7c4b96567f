/*
 * Exercises the PIX commands against a test database and a fake curl: settings, the test mail, the
 * monthly charging run, re-sends, history and schedules. A test sends a command through Request,
 * then compares its answer with the rows of financeiro.tb_cobranca_pix, read through Historico,
 * and with what curl was given, read by call number. The fake curl is also the control point for
 * failures: it can refuse addresses, exit with a chosen code or hold a mail under way. The
 * concurrency tests add further connections and threads, and wait until the other side is seen
 * blocked or mailing before they go on, so that the interleaving is fixed and not left to timing.
 */
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "sales/FakeCurl.hpp"
#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

namespace {
// Backends of the test's database waiting on an advisory key.
int WaitersOnAdvisoryKeys(TPgConnection& db) {
    // Restricted to the current database because pg_stat_activity covers the whole server, and
    // sessions of other databases must not be counted.
    return std::stoi(std::string(db.Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                         "AND wait_event_type = 'Lock' AND wait_event = 'advisory'")
                                     .Value(0, 0)));
}

// One row of a table of requests and expected answers. The text members are views, so what they
// point at must outlive the table, as string literals do; Data left as {} is a JSON null, which
// ExpectCases sends as an empty object.
struct TPixCase {
    std::string_view Name;
    std::string_view Command;
    ordered_json Data;
    std::string_view Status;
    std::string_view Message;
};

// Company 1 has PIX and SMTP settings. Schedules 45 (Ana, e-mail), 46 (Bruno, no e-mail), 47 (Carla, e-mail) and
// 49 (paused) are company 1's; 48 is company 3's (another group).
class TPix : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // The customers cover the cases the run has to tell apart: 78 has no address, 79 has a
        // blank name and is shown by the trade name, 80 is another group's and 81 is inactive. The
        // sequence is set to 100 so that a schedule created by a command gets 101 or more and
        // cannot collide with the seeded ids.
        Sql(R"sql(
            INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, stafisjrd, email, ativo) VALUES
                (77, 1, 'Ana', '', 'F', 'ana@example.com', TRUE), (78, 1, 'Bruno', '', 'F', NULL, TRUE),
                (79, 1, '', 'Carla Fantasia', 'J', 'carla@example.com', TRUE),
                (80, 3, 'Outro', '', 'F', 'outro@example.com', TRUE), (81, 1, 'Anaconda', '', 'F', '', FALSE);
            INSERT INTO config.pix_configuracao (idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta,
                                                 smtp_usuario, smtp_senha, smtp_remet_nome, smtp_remet_email)
            VALUES (1, 'chave@example.com', 'Matriz', 'São Paulo', 'smtp.example.com', 587, 'u', 'segredo-smtp',
                    'Matriz', 'matriz@example.com');
            INSERT INTO financeiro.tb_cobranca_prog (id, idemp, idfav, tipfav, vlr, diavnc, ativo) VALUES
                (45, 1, '77', 'F', 150, 10, 'S'), (46, 1, '78', 'F', 99.9, 28, 'S'), (47, 1, '79', 'J', 1234.5, 5, 'S'),
                (48, 3, '80', 'F', 10, 1, 'S'), (49, 1, '77', 'F', 20, 1, 'N');
            SELECT setval('financeiro.tb_cobranca_prog_id_seq', 100);
            UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;  -- the SMTP account needs the right
        )sql");
    }
    // The cases run in table order on one database, so a case sees what earlier ones changed and a
    // table can depend on its order. SCOPED_TRACE puts the case's name into a failure message.
    void ExpectCases(std::span<const TPixCase> cases) {
        for (const TPixCase& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_ANSWER(
                Request(std::string(c.Command), c.Data.is_null() ? ordered_json::object() : c.Data), c.Status, c.Message
            );
        }
    }
    // pix_enviado|status|obs_erro|dtavnc|pix_txid|email_dest of a schedule's row of a month.
    std::string Historico(int idProg, std::string_view mesref) {
        // A missing row reads "none", and a row without a note shows "-" in its place. The dash is
        // needed because concat_ws skips NULLs together with their separator, which would shift
        // the later fields to the left. A trailing "|" therefore means an empty recipient, not a
        // NULL one.
        return Scalar(fmt::format(
            "SELECT COALESCE((SELECT concat_ws('|', pix_enviado, status, COALESCE(obs_erro, '-'), dtavnc, pix_txid, "
            "email_dest) FROM financeiro.tb_cobranca_pix WHERE id_prog = {} AND mesref = '{}'), 'none')",
            idProg,
            mesref
        ));
    }
    // A run in which charges fail is still a "success"; the failures appear as counts in the
    // message, which is returned for the caller to compare. Some tests call this from a second
    // thread.
    std::string Processar(std::string_view mesref) {
        const ordered_json r = Request("cobrancapix.processar", {{"mesref", mesref}});
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        return r.value("message", "");
    }

    // Calls are numbered from 1 and the count runs on through all requests of a test, so a test
    // that looks at a later call has to allow for the mails sent before it.
    TFakeCurl Curl;
};

TEST_F(TPix, SettingsRoundTrip) {
    // Company 2 has no settings row, and asking for it still succeeds with blank values. The
    // answer tells whether a password is set through a flag and has no key for the password
    // itself.
    const ordered_json r = Request("pixconfig.obter", {{"idemp", 2}});
    EXPECT_ANSWER(r, "success", "Configuração obtida com sucesso");
    const ordered_json& cfg = r["data"]["config"];
    EXPECT_EQ(cfg["idemp"], 2);
    EXPECT_EQ(cfg["pix_chave"], "");
    EXPECT_EQ(cfg["smtp_host"], "");
    EXPECT_EQ(cfg["smtp_senha_definida"], false);
    EXPECT_FALSE(cfg.contains("smtp_senha"));

    const ordered_json salvar = {
        {"idemp", 2},
        {"pix_chave", "  chave-filial  "},
        {"pix_nome_titular", "Filial de Nome Muito Comprido"},  // 29 characters
        {"pix_cidade", "Águas de Lindóia"},                     // ó is bytes 15 and 16
        {"smtp_host", " smtp.filial.example.com "},
        {"smtp_porta", 0},
        {"smtp_senha", " primeira "}};
    EXPECT_ANSWER(Request("pixconfig.salvar", salvar), "success", "Configuração salva com sucesso");
    const std::string linha =
        "SELECT concat_ws('|', pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta, smtp_ssl, smtp_senha) "
        "FROM config.pix_configuracao WHERE idemp = 2";
    // The texts are stored trimmed and cut to size. The 29-character name keeps 25. The city may
    // take 15 bytes, but byte 15 is the first half of "ó", so the cut falls back to 14 bytes,
    // "Águas de Lind". Port 0 becomes 587, and the SSL flag, not sent, is stored as true.
    EXPECT_EQ(
        Scalar(linha), "chave-filial|Filial de Nome Muito Comp|Águas de Lind|smtp.filial.example.com|587|t|primeira"
    );

    // From here the request carries no password, which means "leave it as it is" as long as the
    // server stays the same. The port changes from 587 to 465, so the stored password is dropped.
    ordered_json semSenha = salvar;
    semSenha.erase("smtp_senha");
    semSenha["smtp_porta"] = 465;
    semSenha["smtp_ssl"] = false;
    EXPECT_EQ(Request("pixconfig.salvar", semSenha)["data"]["afetados"], 1);
    // The substring from the port onwards shows port, SSL flag and password. With the password
    // NULL, concat_ws leaves out its separator too, so the text ends at "f"; an empty password
    // would leave a further "|".
    EXPECT_EQ(Scalar(linha).substr(Scalar(linha).find("|465")), "|465|f") << "another port: the password is cleared";
    semSenha["smtp_senha"] = "segunda";
    Request("pixconfig.salvar", semSenha);
    EXPECT_EQ(Scalar(linha).substr(Scalar(linha).find("|465")), "|465|f|segunda");
    // Changing the SSL flag alone does not count as another server: host, port and user are the
    // same, so "segunda" stays.
    semSenha.erase("smtp_senha");
    semSenha["smtp_ssl"] = true;
    Request("pixconfig.salvar", semSenha);
    EXPECT_EQ(Scalar(linha).substr(Scalar(linha).find("|465")), "|465|t|segunda") << "same server: kept";

    const ordered_json lido = Request("pixconfig.obter", {{"idemp", 2}});
    EXPECT_EQ(lido["data"]["config"]["smtp_senha_definida"], true);
    // Searches the whole answer as text, so the password would be found under whatever key it
    // appeared.
    EXPECT_EQ(lido.dump().find("segunda"), std::string::npos);

    const TPixCase cases[] = {
        {"key of 78 bytes",
         "pixconfig.salvar",
         {{"idemp", 2}, {"pix_chave", std::string(78, 'k')}},
         "error",
         "Erro ao salvar configuração PIX: Chave PIX deve ter no máximo 77 bytes"},
        {"another group's company",
         "pixconfig.obter",
         {{"idemp", 3}},
         "error",
         "Erro ao obter configuração PIX: Usuário não possui acesso à empresa selecionada"},
        {"another group's company",
         "pixconfig.salvar",
         {{"idemp", 3}},
         "error",
         "Erro ao salvar configuração PIX: Usuário não possui acesso à empresa selecionada"},
        {"blank address",
         "pixconfig.testar",
         {{"email_destino", "   "}},
         "error",
         "Informe o email de destino para o teste"},
        {"unknown action", "pixconfig.apagar", {}, "invalid_command", "Comando não reconhecido: pixconfig.apagar"},
    };
    ExpectCases(cases);
    // The refusals above must have written nothing: company 3 has no row, and company 2 still has
    // the key saved before the 78-byte one was turned down. The request that follows shows 77
    // bytes to be the last length accepted.
    EXPECT_EQ(Scalar("SELECT count(*) FROM config.pix_configuracao WHERE idemp = 3"), "0");
    EXPECT_EQ(Scalar("SELECT pix_chave FROM config.pix_configuracao WHERE idemp = 2"), "chave-filial");
    EXPECT_ANSWER(
        Request("pixconfig.salvar", {{"idemp", 2}, {"pix_chave", std::string(77, 'k')}}),
        "success",
        "Configuração salva com sucesso"
    );
}

TEST_F(TPix, TestMailThroughCurl) {
    EXPECT_ANSWER(
        Request("pixconfig.testar", {{"email_destino", " dest@example.com "}}),
        "success",
        "Email de teste enviado com sucesso para dest@example.com"
    );
    // Compares the complete message, so the CRLF line ends and the blank line between headers and
    // body are part of the check. The address was sent with spaces around it and appears here
    // trimmed.
    EXPECT_EQ(
        Curl.Ler(1, "eml"),
        "From: Matriz <matriz@example.com>\r\nTo: dest@example.com\r\nSubject: Teste de Email - Tarlix\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Este é um email de teste enviado pelo Tarlix.\r\n"
        "Se você recebeu este email, a configuração SMTP está correta!\r\n"
    );
    // The arguments are checked by position: the server URL at 1 and the temporary file's path at
    // 9. Adding or reordering curl options moves them.
    EXPECT_EQ(Curl.Args(1)[1], "smtp://smtp.example.com:587");
    EXPECT_NE(Curl.Args(1)[9].find("tarlixpix_test_"), std::string::npos);
    // The user and password reach curl through its configuration input, not the command line,
    // where other processes could read them.
    EXPECT_EQ(Curl.Ler(1, "conf"), "user = \"u:segredo-smtp\"\n");

    // The second call of this test: the refusal's exit code 67 and curl's own error text both have
    // to come through in the answer.
    Curl.Recusar("dest@example.com\n");
    EXPECT_ANSWER(
        Request("pixconfig.testar", {{"email_destino", "dest@example.com"}}),
        "error",
        "Falha no envio (curl código 67): curl: (67) Login denied"
    );
    const TPixCase cases[] = {
        {"no row",
         "pixconfig.testar",
         {{"idemp", 2}, {"email_destino", "d@example.com"}},
         "error",
         "Configuração SMTP não encontrada. Salve primeiro."},
    };
    ExpectCases(cases);
    Sql("UPDATE config.pix_configuracao SET smtp_host = '' WHERE idemp = 1");
    EXPECT_ANSWER(
        Request("pixconfig.testar", {{"email_destino", "d@example.com"}}), "error", "Servidor SMTP não configurado"
    );
    // Names a program that does not exist, so starting curl itself fails. The host is set again on
    // the next line because the request would otherwise stop at the missing-server check. The rest
    // of the message is not fixed here; rfind at position 0 tests just the prefix.
    ServerConfig().EmailCurlPath = "curl-que-nao-existe-vexa";
    Sql("UPDATE config.pix_configuracao SET smtp_host = 'h' WHERE idemp = 1");
    const ordered_json r = Request("pixconfig.testar", {{"email_destino", "d@example.com"}});
    EXPECT_EQ(r.value("message", "").rfind("Erro ao testar configuração: ", 0), 0u) << r.dump();
    // The temporary files are gone after success, refusal and failed launch alike. The count stays
    // at 2, the accepted and the refused mail, as a program that never started records no call.
    EXPECT_TRUE(Curl.TmpVazio());
    EXPECT_EQ(Curl.Chamadas(), 2);

    // The company's account mails an address of the request: only for a holder of the configuration right.
    Sql("UPDATE usuario.\"user\" SET md_config = FALSE WHERE cod = 1");
    EXPECT_ANSWER(
        Request("pixconfig.testar", {{"email_destino", "victim@example.com"}}),
        "error",
        "Erro ao testar configuração: Sem permissão: requer o direito de configuração"
    );
    EXPECT_EQ(Curl.Chamadas(), 2);
}

TEST_F(TPix, StoredPasswordNeverGoesToAnotherServer) {
    struct TMudanca {
        std::string_view Name;
        ordered_json Salvar;
    };
    // Each entry differs from the stored settings in one of host, port and user, and none sends a
    // password. Any one of the three differences is enough to drop the stored password.
    const TMudanca mudancas[] = {
        {"host", {{"smtp_host", "listener.example.net"}, {"smtp_porta", 587}, {"smtp_usuario", "u"}}},
        {"port", {{"smtp_host", "smtp.example.com"}, {"smtp_porta", 2525}, {"smtp_usuario", "u"}}},
        {"user", {{"smtp_host", "smtp.example.com"}, {"smtp_porta", 587}, {"smtp_usuario", "outro"}}},
    };
    int chamada = 0;
    for (const TMudanca& m : mudancas) {
        SCOPED_TRACE(m.Name);
        // Puts the original server and password back before each change, so that every entry
        // starts from a stored password and is judged alone.
        Sql("UPDATE config.pix_configuracao SET smtp_host = 'smtp.example.com', smtp_porta = 587, smtp_usuario = 'u', "
            "smtp_senha = 'segredo-smtp' WHERE idemp = 1");
        ordered_json salvar = m.Salvar;
        salvar["smtp_remet_email"] = "matriz@example.com";
        EXPECT_ANSWER(Request("pixconfig.salvar", salvar), "success", "Configuração salva com sucesso");
        // The COALESCE text tells a NULL password from an empty one.
        EXPECT_EQ(
            Scalar("SELECT COALESCE(smtp_senha, '(null)') FROM config.pix_configuracao WHERE idemp = 1"), "(null)"
        );
        EXPECT_EQ(Request("pixconfig.testar", {{"email_destino", "d@example.com"}})["status"], "success");
        // Each pass makes one curl call, so the counter, raised before use, is the number of this
        // pass's call. The mail is still sent, but without the old password in its configuration.
        EXPECT_EQ(Curl.Ler(++chamada, "conf").find("segredo-smtp"), std::string::npos);
    }
}

TEST_F(TPix, EnvelopeAddressesCannotCarrySmtpCommands) {
    // Addresses that would either break out of the SMTP command line (line breaks, angle
    // brackets), name more than one recipient, or not be a single plain address at all. All are
    // refused with the same message.
    const std::string_view destinos[] = {
        "d@example.com\r\nDATA\r\nSubject: forjado\r\n.\r\n",
        "d@example.com>\r\nRCPT TO:<x@example.net",
        "d@example.com, x@example.net",
        "<d@example.com>",
        "Nome d@example.com",
        "sem-arroba",
        "a@b@example.com",
        "d@exa\tmple.com",
    };
    for (const std::string_view destino : destinos) {
        // The address is dumped as JSON so that its control characters appear escaped in a failure
        // message.
        SCOPED_TRACE(ordered_json(std::string(destino)).dump());
        EXPECT_ANSWER(
            Request("pixconfig.testar", {{"email_destino", std::string(destino)}}), "error", "Email de destino inválido"
        );
    }
    // The doubled backslashes reach SQL as \r\n inside an E'' string, so the column holds real
    // line breaks. This shows that the sender from the settings is checked as the requested
    // recipient is.
    Sql("UPDATE config.pix_configuracao SET smtp_remet_email = E'm@example.com\\r\\nRCPT TO:<x@example.net>' "
        "WHERE idemp = 1");
    EXPECT_ANSWER(
        Request("pixconfig.testar", {{"email_destino", "d@example.com"}}),
        "error",
        "Email do remetente inválido na configuração SMTP"
    );
    // Restores the sender so that the customer's address is the only bad one in the run that
    // follows. Ana's charge then fails with its own note and an empty recipient, and the run goes
    // on to the other charges.
    Sql("UPDATE config.pix_configuracao SET smtp_remet_email = 'matriz@example.com' WHERE idemp = 1");
    Sql("UPDATE geral.clientes SET email = E'ana@example.com\\r\\nRCPT TO:<x@example.net>' WHERE cod = 77");
    Processar("012027");
    EXPECT_EQ(Historico(45, "012027"), "N|E|Email do cliente inválido|10/01/2027|PIX77C45012027|");
    EXPECT_EQ(Curl.Chamadas(), 1) << "only Carla's charge went out";
    for (const std::string& arg : Curl.Args(1)) EXPECT_EQ(arg.find("x@example.net"), std::string::npos);
}

TEST_F(TPix, MonthlyRunsSendRetryAndCountErrors) {
    // Of company 1's three active schedules Ana's is sent, Bruno's has no address and Carla's is
    // refused, hence 1 sent and 2 errors. Bruno's never reaches curl, so there are two calls.
    Curl.Recusar("carla@example.com\n");
    EXPECT_EQ(Processar(" 012026 "), "Processamento concluído: 1 enviado(s), 2 erro(s)");
    EXPECT_EQ(Curl.Chamadas(), 2);
    // The reference is built from customer, schedule and month: PIX, 77, C, 45, 012026. The due
    // date joins the schedule's day 10 to the same month.
    EXPECT_EQ(Historico(45, "012026"), "S|S|-|10/01/2026|PIX77C45012026|ana@example.com");
    EXPECT_EQ(Historico(46, "012026"), "N|E|Cliente sem email cadastrado|28/01/2026|PIX78C46012026|");
    EXPECT_EQ(Historico(47, "012026"), "N|E|Falha no envio do email|05/01/2026|PIX79C47012026|carla@example.com");
    // Another group's schedule and a paused one get no row at all, not even a failed one.
    EXPECT_EQ(Historico(48, "012026"), "none");
    EXPECT_EQ(Historico(49, "012026"), "none");

    const std::string eml = Curl.Ler(1, "eml");
    EXPECT_NE(eml.find("To: Ana <ana@example.com>\r\n"), std::string::npos);
    EXPECT_NE(eml.find("Subject: Cobrança PIX - 01/2026 - R$ 150,00\r\n"), std::string::npos);
    EXPECT_NE(eml.find("Referência: PIX77C45012026"), std::string::npos);
    EXPECT_NE(eml.find("0117chave@example.com0214PIX77C45012026"), std::string::npos);
    // The length counts bytes, not characters: "São Paulo" has 9 characters, but "ã" takes two
    // bytes, which gives 10.
    EXPECT_NE(eml.find("6010São Paulo"), std::string::npos) << "city element";
    EXPECT_NE(Curl.Ler(2, "eml").find("Olá, <strong>Carla Fantasia</strong>!"), std::string::npos);
    EXPECT_NE(Curl.Ler(2, "eml").find("R$ 1.234,50"), std::string::npos);
    for (const std::string& a : Curl.Args(1)) EXPECT_EQ(a.find("segredo-smtp"), std::string::npos);

    // The next run retries only the failure and the customer still without e-mail.
    Curl.Recusar("");
    // Ana's charge is already sent, so her new address must not make it due again in this month;
    // the next month's run uses it.
    Sql("UPDATE geral.clientes SET email = 'novo@example.com' WHERE cod = 77");
    EXPECT_EQ(Processar("012026"), "Processamento concluído: 1 enviado(s), 1 erro(s)");
    EXPECT_EQ(Curl.Chamadas(), 3);
    // The third call overall is this run's only one, and its recipient argument shows that it is
    // Carla's retry.
    EXPECT_EQ(Curl.Args(3)[7], "carla@example.com");
    // Sent at last: the failure it superseded is no longer the charge's note.
    EXPECT_EQ(Historico(47, "012026"), "S|S|-|05/01/2026|PIX79C47012026|carla@example.com");
    EXPECT_EQ(Historico(46, "012026"), "N|E|Cliente sem email cadastrado|28/01/2026|PIX78C46012026|");
    // With Carla's sent, nothing is left to mail, but Bruno's missing address is met again on each
    // run and counted as an error again. The retries updated their rows, so there are still three.
    EXPECT_EQ(Processar("012026"), "Processamento concluído: 0 enviado(s), 1 erro(s)");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb_cobranca_pix"), "3");

    // February keeps the 28th.
    EXPECT_EQ(Processar("022026"), "Processamento concluído: 2 enviado(s), 1 erro(s)");
    // Bruno's schedule falls on day 28, the latest day a schedule may have, and one that every
    // month contains.
    EXPECT_NE(Historico(46, "022026").find("|28/02/2026|"), std::string::npos);

    EXPECT_ANSWER(
        Request("cobrancapix.historico", {{"mesref", "012026"}}), "success", "3 registro(s) no histórico de 012026"
    );
    const ordered_json h = Request("cobrancapix.historico", {{"mesref", "012026"}, {"id_prog", 45}});
    EXPECT_EQ(h["data"]["total"], 1);
    EXPECT_EQ(h["data"]["items"][0]["nome_cliente"], "Ana");
}

// A month is charged once however it is spelt: it is stored in one spelling, another spelling of a month already
// charged sends nothing and writes no second row, and a failed send is retried on its first row. A text that names no
// month (or one the calendar lacks) is refused before anything is sent or written: no month is taken from the clock.
TEST_F(TPix, AMonthIsChargedOnceHoweverItIsSpelt) {
    Curl.Recusar("carla@example.com\n");
    EXPECT_EQ(Processar("01/2025"), "Processamento concluído: 1 enviado(s), 2 erro(s)");
    // Joins all rows into one text in schedule order, so a second row for a month, a changed
    // spelling or a lost due date each break the comparison.
    const std::string linhas =
        "SELECT string_agg(concat_ws(':', id_prog, mesref, dtavnc, pix_txid, pix_enviado), ',' ORDER BY id_prog) "
        "FROM financeiro.tb_cobranca_pix";
    EXPECT_EQ(
        Scalar(linhas),
        "45:012025:10/01/2025:PIX77C45012025:S,46:012025:28/01/2025:PIX78C46012025:N,"
        "47:012025:05/01/2025:PIX79C47012025:N"
    );
    EXPECT_NE(Curl.Ler(1, "eml").find("Subject: Cobrança PIX - 01/2025 - R$ 150,00\r\n"), std::string::npos);

    Curl.Recusar("");
    // All six spellings mean January 2025. The first run retries Carla's failed send, and the
    // others find nothing left to mail; the one error that stays in every answer is Bruno's
    // missing address.
    const std::string_view grafias[] = {"012025", "1/2025", " 1.2025 ", "01-2025", "01/25", "1/25"};
    for (const std::string_view g : grafias) {
        SCOPED_TRACE(g);
        const int chamadas = Curl.Chamadas();
        // The comparison is by text, and the first entry is the only one spelt this way, so it is
        // true in the first pass alone.
        const bool primeira = g == grafias[0];
        EXPECT_EQ(
            Processar(g),
            primeira ? "Processamento concluído: 1 enviado(s), 1 erro(s)"
                     : "Processamento concluído: 0 enviado(s), 1 erro(s)"
        );
        EXPECT_EQ(Curl.Chamadas(), chamadas + (primeira ? 1 : 0)) << "only Carla's failed send, once";
        EXPECT_EQ(
            Scalar(linhas),
            "45:012025:10/01/2025:PIX77C45012025:S,46:012025:28/01/2025:PIX78C46012025:N,"
            "47:012025:05/01/2025:PIX79C47012025:S"
        );
    }
    const ordered_json h = Request("cobrancapix.historico", {{"mesref", "1/2025"}});
    EXPECT_EQ(h.value("message", ""), "3 registro(s) no histórico de 012025") << h.dump();

    const int chamadas = Curl.Chamadas();
    // Each text is near a valid month but refused: extra characters or digits, a sign, the year
    // first, month 13 or 00, year 0000. The one with \x8B holds an invisible zero-width space, and
    // its literal is split because a hex escape takes in all hex digits that follow, so "2025"
    // would be read as part of it.
    for (const std::string_view m :
         {"01/2025xyz",
          "ab2025",
          "0120250",
          "01\xE2\x80\x8B"
          "2025",
          "12025",
          "13/2025",
          "00/2025",
          "110000",
          "10000",
          "-12026",
          "2025-01",
          "01/0001"}) {
        SCOPED_TRACE(m);
        // The run and the history query refuse the same texts, each with its own prefix before the
        // shared part of the message.
        for (const std::string_view comando : {"cobrancapix.processar", "cobrancapix.historico"})
            EXPECT_EQ(
                Request(std::string(comando), {{"mesref", m}}).value("message", ""),
                comando == "cobrancapix.processar" ? "Erro ao processar cobranças: Valor inválido em \"mesref\""
                                                   : "Erro ao consultar histórico: Valor inválido em \"mesref\""
            );
    }
    // A month of another JSON type is no absent month (the current one): 012025 sent as a number is 12025.
    for (const ordered_json& m :
         {ordered_json(12025),
          ordered_json(1.5),
          ordered_json(true),
          ordered_json::array(),
          ordered_json({{"a", 1}})}) {
        SCOPED_TRACE(m.dump());
        EXPECT_EQ(
            Request("cobrancapix.processar", {{"mesref", m}}).value("message", ""),
            "Erro ao processar cobranças: Valor inválido em \"mesref\""
        );
    }
    // None of the refused requests mailed anything or added a row.
    EXPECT_EQ(Curl.Chamadas(), chamadas);
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb_cobranca_pix"), "3");
}

// Rows written before a month was read as one whatever its spelling hold its own text and maybe no due date: a month
// sent under one of those spellings is not sent again, and Carla's failed row of it is not retried.
TEST_F(TPix, AMonthSentUnderAnOlderSpellingIsNotSentAgain) {
    Curl.Recusar("carla@example.com\n");
    // Leaves Ana's charge sent, Bruno's without an address and Carla's failed under "062026"; that
    // failed row is the one a later run would normally retry.
    EXPECT_EQ(Processar("062026"), "Processamento concluído: 1 enviado(s), 2 erro(s)");
    Curl.Recusar("");
    for (const std::string_view grafia : {"06/2026", " 06.2026 ", "6/2026", "6-2026"}) {
        SCOPED_TRACE(grafia);
        // Removes the oddly spelt row of the previous pass and keeps Carla's failed "062026" row,
        // then adds a sent row under this spelling. Each spelling is thus tested alone.
        Sql(fmt::format(
            "DELETE FROM financeiro.tb_cobranca_pix WHERE id_prog = 47 AND mesref <> '062026'; "
            "INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, pix_enviado, status) VALUES (47, '{}', 'S', 'S')",
            grafia
        ));
        const int chamadas = Curl.Chamadas();
        // The one error is Bruno's. Carla's charge is neither mailed nor counted, because the
        // month is found sent under the other spelling, and her own row keeps its failed state.
        EXPECT_EQ(Processar("062026"), "Processamento concluído: 0 enviado(s), 1 erro(s)");
        EXPECT_EQ(Curl.Chamadas(), chamadas);
        EXPECT_EQ(Historico(47, "062026").substr(0, 4), "N|E|");
    }
    // Another month's text is another month.
    Sql("UPDATE financeiro.tb_cobranca_pix SET mesref = '07/2026' WHERE id_prog = 47 AND mesref <> '062026'");
    EXPECT_EQ(Processar("062026"), "Processamento concluído: 1 enviado(s), 1 erro(s)");
    EXPECT_EQ(Historico(47, "062026").substr(0, 4), "S|S|");
}

// The run reads its pending list once: a month's row sent while the run works through the list (a re-send) is
// neither sent again nor marked unsent, also when it is a row of the month under another spelling; a row still unsent
// is sent. The other connection holds the row meanwhile.
TEST_F(TPix, ARowSentDuringTheRunIsNotSentAgain) {
    struct TMeio {
        std::string_view Name;
        std::string_view Mesref;
        std::string_view Set;  // what the other connection writes on Carla's failed row while the run waits
        std::string_view Message;
        int Sends;
        std::string_view Row;
        std::string_view Outra{};  // the row written on instead: an older unsent one of the month, so spelt
    };
    // Each case uses a month of its own, so the rows of one do not affect the next. In the last
    // case the sent mark lands on the "05/2026" row, so Carla's "052026" row is expected to keep
    // its old failure.
    const TMeio cases[] = {
        {"re-sent meanwhile",
         "032026",
         "pix_enviado = 'S', pix_dtenvio = now(), status = 'S', obs_erro = NULL",
         "Processamento concluído: 0 enviado(s), 1 erro(s)",
         0,
         "S|S|-"},
        {"still unsent",
         "042026",
         "obs_erro = 'visto'",
         "Processamento concluído: 1 enviado(s), 1 erro(s)",
         1,
         "S|S|-"},
        {"re-sent meanwhile under another spelling",
         "052026",
         "pix_enviado = 'S', pix_dtenvio = now(), status = 'S', obs_erro = NULL",
         "Processamento concluído: 0 enviado(s), 1 erro(s)",
         0,
         "N|E|Falha no envio do email",
         "05/2026"},
    };
    // A separate connection for watching, since the one in "lock" is inside the transaction that
    // blocks the run.
    std::unique_ptr<TPgConnection> watch = Tenant.Connect();
    for (const TMeio& c : cases) {
        SCOPED_TRACE(c.Name);
        Curl.Recusar("carla@example.com\n");
        EXPECT_EQ(Processar(c.Mesref), "Processamento concluído: 1 enviado(s), 2 erro(s)");
        Curl.Recusar("");
        const int chamadas = Curl.Chamadas();
        std::unique_ptr<TPgConnection> lock = Tenant.Connect();
        lock->Exec("BEGIN");
        const std::string_view linha = c.Outra.empty() ? c.Mesref : c.Outra;
        // The row is inserted outside the open transaction, so it is committed and visible to the
        // run; the update that follows then holds a lock on it.
        if (!c.Outra.empty())
            Sql(fmt::format(
                "INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, pix_enviado, status) VALUES (47, '{}', 'N', "
                "'E')",
                c.Outra
            ));
        // Stays uncommitted, so the run reads its pending list with the row still unsent and then
        // blocks when it comes to the locked row.
        lock->Exec(
            fmt::format("UPDATE financeiro.tb_cobranca_pix SET {} WHERE id_prog = 47 AND mesref = '{}'", c.Set, linha)
        );
        std::string message;
        std::thread run([&] { message = Processar(c.Mesref); });
        // The commit may come only after the run is seen waiting. Committed earlier, the change
        // could already be in the list the run reads, and the test would no longer cover the time
        // between reading and sending.
        ASSERT_TRUE(WaitForLockWaiters(*watch, 1));
        lock->Exec("COMMIT");
        run.join();
        EXPECT_EQ(message, c.Message);
        EXPECT_EQ(Curl.Chamadas(), chamadas + c.Sends);
        // Compares the leading fields together with the "|" after them, so a longer note that
        // merely starts with the same text does not pass.
        EXPECT_EQ(Historico(47, c.Mesref).substr(0, c.Row.size() + 1), std::string(c.Row) + "|");
    }
}

// A run stops trying a mail server it could not reach, and stops starting sends at its time limit: the charges not
// tried are left with no row, due for the next run, and the answer says how many.
TEST_F(TPix, ARunGivesUpAnUnreachableServerAndItsTimeLimit) {
    // In the first two cases the first charge meets the dead server and is written as a failure,
    // and the two after it are put off: 1 error, 2 deferred. With a limit of 0 seconds no charge
    // is begun, so all 3 are deferred and there is no error.
    const struct {
        const char* Name;
        const char* Mesref;
        int Sair;      // curl's code for every call
        int Segundos;  // one mail's time limit, and the run's
        const char* Message;
        int Chamadas;
        const char* Linha45;
        const char* Linha47;
    } cases[] = {
        {"server never greets",
         "012026",
         28,
         60,
         "Processamento concluído: 0 enviado(s), 1 erro(s); 2 cobrança(s) para a próxima execução: Servidor SMTP "
         "smtp.example.com não respondeu (curl código 28)",
         1,
         "N|E|Falha no envio do email",
         "none"},
        {"server refuses connections",
         "022026",
         7,
         60,
         "Processamento concluído: 0 enviado(s), 1 erro(s); 2 cobrança(s) para a próxima execução: Servidor SMTP "
         "smtp.example.com não respondeu (curl código 7)",
         1,
         "N|E|Falha no envio do email",
         "none"},
        {"time limit already reached",
         "032026",
         0,
         0,
         "Processamento concluído: 0 enviado(s), 0 erro(s); 3 cobrança(s) para a próxima execução: Tempo limite do "
         "processamento atingido",
         0,
         "none",
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Curl.Sair(c.Sair);
        // One setting bounds both a single mail and the whole run, so 0 means that the run's time
        // is already over when it starts.
        ServerConfig().EmailMaxTime = c.Segundos;
        const int antes = Curl.Chamadas();
        const ordered_json r = Request("cobrancapix.processar", {{"mesref", c.Mesref}});
        EXPECT_ANSWER(r, "success", c.Message);
        // The number of deferred charges follows from the calls: three charges less the one tried,
        // or all three when none was.
        EXPECT_EQ(r["data"]["total_adiados"], c.Chamadas == 1 ? 2 : 3);
        EXPECT_EQ(Curl.Chamadas(), antes + c.Chamadas);
        // Linha45 is compared as a prefix because a due date and a reference follow it when a row
        // exists. Schedules 46 and 47 come after the stop and must have no row, which keeps them
        // due.
        EXPECT_EQ(Historico(45, c.Mesref).substr(0, std::string_view(c.Linha45).size()), c.Linha45);
        EXPECT_EQ(Historico(46, c.Mesref), "none");
        EXPECT_EQ(Historico(47, c.Mesref), c.Linha47);

        // The server back: the next run sends what was left.
        Curl.Sair(0);
        ServerConfig().EmailMaxTime = 120;
        const ordered_json depois = Request("cobrancapix.processar", {{"mesref", c.Mesref}});
        EXPECT_ANSWER(depois, "success", "Processamento concluído: 2 enviado(s), 1 erro(s)");
        // The key is missing, not zero, when nothing was deferred.
        EXPECT_FALSE(depois["data"].contains("total_adiados"));
        EXPECT_EQ(Historico(45, c.Mesref).substr(0, 4), "S|S|");
        EXPECT_EQ(Historico(47, c.Mesref).substr(0, 4), "S|S|");
    }
}

// While a charge's mail is under way its row is already committed, and no lock of the run's sits on the history.
TEST_F(TPix, AChargeIsClaimedAndCommittedBeforeItsMailLeaves) {
    std::unique_ptr<TPgConnection> watch = Tenant.Connect();
    // Set before the thread starts, so the first mail is already held when it reaches curl and
    // stays under way until Soltar.
    Curl.Segurar();
    std::string message;
    std::thread run([&] { message = Processar("012026"); });
    // Waits for the first mail with a bound of 30 seconds, so a run that never reaches curl fails
    // the check below and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Curl.Chamadas() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Curl.Chamadas(), 1);
    // Another connection sees committed rows only, so finding the row here proves that it was
    // committed before the mail ended. It reads as not sent and status "N", with the recipient
    // already recorded.
    EXPECT_EQ(
        watch
            ->Exec("SELECT concat_ws('|', pix_enviado, status, email_dest) FROM financeiro.tb_cobranca_pix "
                   "WHERE id_prog = 45 AND mesref = '012026'")
            .Value(0, 0),
        "N|N|ana@example.com"
    );
    // pg_locks covers the whole server, hence the filter on the database; the watching session's
    // own locks are left out. A lock held during the mail would make others wait as long as the
    // mail server takes.
    EXPECT_EQ(
        watch
            ->Exec("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE c.relname IN ('tb_cobranca_pix', 'tb_cobranca_prog') AND l.pid <> pg_backend_pid() "
                   "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())")
            .Value(0, 0),
        "0"
    );
    Curl.Soltar();
    run.join();
    EXPECT_EQ(message, "Processamento concluído: 2 enviado(s), 1 erro(s)");
    EXPECT_EQ(Historico(45, "012026").substr(0, 4), "S|S|");
}

TEST_F(TPix, RunsRefuseMissingSettingsAndOverlap) {
    // Takes the advisory lock a run takes, from the test's own session. Such a lock can be taken
    // again by the session that holds it, so the refusal depends on the command running in another
    // session. The run does not wait for it but answers at once.
    Sql("SELECT pg_advisory_lock(hashtext('cobrancapix.processar'), 1)");
    EXPECT_ANSWER(Request("cobrancapix.processar", {{"mesref", "012026"}}), "error", "Processamento já em andamento");
    Sql("SELECT pg_advisory_unlock(hashtext('cobrancapix.processar'), 1)");
    Sql("UPDATE config.pix_configuracao SET smtp_host = ''");
    EXPECT_ANSWER(
        Request("cobrancapix.processar"), "error", "SMTP não configurado. Configure em config.pix_configuracao."
    );
    // Now both the key and the SMTP host are missing, and the message names the key: it is checked
    // first. Clearing both from the start would hide the SMTP message.
    Sql("UPDATE config.pix_configuracao SET pix_chave = NULL");
    EXPECT_ANSWER(
        Request("cobrancapix.processar"), "error", "Chave PIX não configurada. Configure em config.pix_configuracao."
    );
    EXPECT_EQ(Curl.Chamadas(), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb_cobranca_pix"), "0");
}

TEST_F(TPix, ResendAndHistoryWrites) {
    Curl.Recusar("carla@example.com\n");
    Processar("012026");
    // A sent row on company 3's schedule. The cases below must neither send it again nor delete
    // it.
    Sql("INSERT INTO financeiro.tb_cobranca_pix (id, id_prog, mesref, vlr, dtavnc, pix_txid, pix_enviado, email_dest, "
        "status) VALUES (900, 48, '012026', 10, '01/01/2026', 'PIX80C48012026', 'S', 'outro@example.com', 'S')");
    // These ids come from a sequence, so they are read back and not assumed.
    const std::string id47 = Scalar("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 47");
    const std::string id45 = Scalar("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 45");

    // Swaps the refused address: Ana's charge, already sent, will now fail on the re-send, and
    // Carla's, which had failed, will go through.
    Curl.Recusar("ana@example.com\n");
    const TPixCase cases[] = {
        {"no id", "cobrancapix.reenviar", {}, "error", "ID do envio é obrigatório"},
        {"another group's row", "cobrancapix.reenviar", {{"id", 900}}, "error", "Registro de envio não encontrado"},
        {"failure",
         "cobrancapix.reenviar",
         {{"id", std::stoi(id45)}},
         "error",
         "Falha ao reenviar email para ana@example.com"},
        {"success",
         "cobrancapix.reenviar",
         {{"id", std::stoi(id47)}},
         "success",
         "PIX reenviado com sucesso para carla@example.com"},
        {"delete another group's row",
         "cobrancapix.excluirhistorico",
         {{"id", 900}},
         "error",
         "Registro não encontrado"},
        {"delete without id", "cobrancapix.excluirhistorico", {}, "error", "ID do histórico é obrigatório"},
    };
    ExpectCases(cases);
    // The failed resend of a charge that went out keeps it sent and notes the attempt.
    EXPECT_EQ(Historico(45, "012026"), "S|S|Falha no reenvio|10/01/2026|PIX77C45012026|ana@example.com");
    EXPECT_EQ(Historico(47, "012026"), "S|S|-|05/01/2026|PIX79C47012026|carla@example.com");
    // Carla's re-send is the latest call here, because the delete cases after it mail nothing.
    const int n = Curl.Chamadas();
    EXPECT_NE(
        Curl.Ler(n, "eml").find("Subject: [REENVIO] Cobrança PIX - 01/2026 - R$ 1.234,50\r\n"), std::string::npos
    );
    EXPECT_NE(Curl.Ler(n, "eml").find("Vencimento</div><div style=\"font-size:16px;\">05/01/2026"), std::string::npos);
    // A row written under another spelling of its month goes out again under that month.
    Sql("INSERT INTO financeiro.tb_cobranca_pix (id, id_prog, mesref, vlr, dtavnc, pix_txid, pix_enviado, email_dest, "
        "status) VALUES (902, 47, ' 1.2025', 20, '05/01/2025', 'PIX79C47 1.2025', 'N', '', 'E')");
    // The mail shows R$ 20,00, the amount kept in the history row, not the 1.234,50 of schedule
    // 47, and the row's " 1.2025" is read as 01/2025.
    EXPECT_ANSWER(
        Request("cobrancapix.reenviar", {{"id", 902}}), "success", "PIX reenviado com sucesso para carla@example.com"
    );
    EXPECT_NE(
        Curl.Ler(n + 1, "eml").find("Subject: [REENVIO] Cobrança PIX - 01/2025 - R$ 20,00\r\n"), std::string::npos
    );
    // Removes the extra row of schedule 47, which the query at the end would otherwise list.
    Sql("DELETE FROM financeiro.tb_cobranca_pix WHERE id = 902");

    // A charge that went out is the record that stops the month's charge going out again: it stays. One that
    // failed may go.
    EXPECT_ANSWER(
        Request("cobrancapix.excluirhistorico", {{"id", std::stoi(id47)}}),
        "error",
        "Cobrança já enviada não pode ser excluída do histórico"
    );
    Sql("INSERT INTO financeiro.tb_cobranca_pix (id, id_prog, mesref, pix_enviado, status) "
        "VALUES (901, 45, '022026', 'N', 'E')");
    EXPECT_ANSWER(
        Request("cobrancapix.excluirhistorico", {{"id", 901}}), "success", "Registro excluído do histórico com sucesso"
    );
    // What remains is Carla's sent row and the other group's row 900: both refused deletes left
    // their rows in place, and the failed row 901 is gone.
    EXPECT_EQ(
        Scalar("SELECT string_agg(CAST(id AS text), ',' ORDER BY id) FROM financeiro.tb_cobranca_pix "
               "WHERE id IN (900, 901) OR id_prog = 47"),
        id47 + ",900"
    );
}

// A resend takes the row's turn: a second request meanwhile is refused and mails nothing. A failed resend of a row
// that never went out still reads as failed.
TEST_F(TPix, AResendIsOneAtATime) {
    Curl.Recusar("carla@example.com\n");
    Processar("012026");
    const std::string id45 = Scalar("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 45");
    const std::string id47 = Scalar("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 47");
    const std::string antes = Historico(45, "012026");
    const int chamadas = Curl.Chamadas();
    // Holds the advisory key of one row's re-send, made of the command's name and the row's id, as
    // a request under way would.
    Sql("SELECT pg_advisory_lock(hashtext('cobrancapix.reenviar'), " + id45 + ")");
    EXPECT_ANSWER(
        Request("cobrancapix.reenviar", {{"id", std::stoi(id45)}}),
        "error",
        "Reenvio deste PIX em processamento por outra requisição: aguarde o retorno"
    );
    EXPECT_EQ(Curl.Chamadas(), chamadas);
    // The refused request must not touch the row either: no failure note is added and the sent
    // state stays.
    EXPECT_EQ(Historico(45, "012026"), antes);
    // Another row's resend is not held up.
    EXPECT_ANSWER(
        Request("cobrancapix.reenviar", {{"id", std::stoi(id47)}}),
        "error",
        "Falha ao reenviar email para carla@example.com"
    );
    EXPECT_EQ(Historico(47, "012026"), "N|E|Falha no reenvio|05/01/2026|PIX79C47012026|carla@example.com");
    // With the key released, the same request that was refused above goes through.
    Sql("SELECT pg_advisory_unlock(hashtext('cobrancapix.reenviar'), " + id45 + ")");
    EXPECT_ANSWER(
        Request("cobrancapix.reenviar", {{"id", std::stoi(id45)}}),
        "success",
        "PIX reenviado com sucesso para ana@example.com"
    );
}

// The monthly run and a resend take one turn per charge: of the two at once, a run waits for the resend under way
// and then finds the month sent; a resend asked while the run mails the charge is refused. The customer gets one mail.
TEST_F(TPix, TheMonthlyRunAndAResendTakeOneTurnPerCharge) {
    // Makes the bound on a command's lock waits short enough for the 1500 ms pause further down to
    // exceed it.
    ServerConfig().LockWaitTimeout = 1;
    const struct {
        const char* Name;
        const char* Mesref;
        bool ReenvioPrimeiro;
        const char* Reenvio;   // the resend's answer
        const char* Execucao;  // the run's
    } cases[] = {
        {"the resend first",
         "022026",
         true,
         "PIX reenviado com sucesso para ana@example.com",
         "Processamento concluído: 1 enviado(s), 1 erro(s)"},
        {"the run first",
         "032026",
         false,
         "Reenvio deste PIX em processamento por outra requisição: aguarde o retorno",
         "Processamento concluído: 2 enviado(s), 1 erro(s)"},
    };
    std::unique_ptr<TPgConnection> watch = Tenant.Connect();
    // Polls until the condition holds or 30 seconds pass, and does not report which of the two
    // happened, so the callers check the state themselves afterwards.
    const auto aguardar = [](const std::function<bool()>& feito) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!feito() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A month whose charges failed: schedule 45's row waits to go out again.
        Curl.Recusar("ana@example.com\ncarla@example.com\n");
        Processar(c.Mesref);
        Curl.Recusar("");
        const int id45 = std::stoi(Scalar(
            fmt::format("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 45 AND mesref = '{}'", c.Mesref)
        ));
        // Counts the mails to Ana alone, since the run also mails Carla and the total would not
        // show a duplicate.
        const int antes = Curl.ChamadasPara("ana@example.com");
        // Must come before the first thread starts: with its mail held, the first operation keeps
        // the charge's turn while the second one is started.
        Curl.Segurar();
        // Atomic because this thread polls it while another sets it. It is set after the answer is
        // stored, and the answers themselves are read only once both threads are joined.
        std::atomic<bool> reenviado{false};
        ordered_json reenvio;
        std::string execucao;
        const auto reenviar = [&] {
            reenvio = Request("cobrancapix.reenviar", {{"id", id45}});
            reenviado = true;
        };
        // One branch is wrapped in std::function because the two lambdas have different types, and
        // a conditional expression needs one common type.
        std::thread primeiro(c.ReenvioPrimeiro ? std::function<void()>(reenviar) : [&] {
            execucao = Processar(c.Mesref);
        });
        // Waits until the first operation's mail is under way before starting the second; without
        // this either could win the turn.
        aguardar([&] { return Curl.ChamadasPara("ana@example.com") == antes + 1; });
        ASSERT_EQ(Curl.ChamadasPara("ana@example.com"), antes + 1);
        std::thread segundo(
            c.ReenvioPrimeiro ? [&] { execucao = Processar(c.Mesref); } : std::function<void()>(reenviar)
        );
        // The second one waits for the charge's turn (the run) or is answered at once (the resend); a second mail
        // to the customer is the fault.
        aguardar([&] {
            return Curl.ChamadasPara("ana@example.com") > antes + 1 ||
                   (c.ReenvioPrimeiro ? WaitersOnAdvisoryKeys(*watch) == 1 : reenviado.load());
        });
        // The run waits its turn past the bound of a command's lock waits, never counting it an error.
        if (c.ReenvioPrimeiro) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        Curl.Soltar();
        primeiro.join();
        segundo.join();
        EXPECT_EQ(Curl.ChamadasPara("ana@example.com"), antes + 1);
        EXPECT_ANSWER(reenvio, c.ReenvioPrimeiro ? "success" : "error", c.Reenvio);
        // With the re-send first, the run finds Ana's charge sent and counts just Carla's: 1 sent.
        // With the run first it mails both: 2 sent. The one error in each is Bruno's missing
        // address.
        EXPECT_EQ(execucao, c.Execucao);
        EXPECT_EQ(Historico(45, c.Mesref).substr(0, 4), "S|S|");
    }
}

TEST_F(TPix, Schedules) {
    // Gives schedule 45 one history row, which is what makes its delete below refused with a count
    // of 1.
    Sql("INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, pix_enviado, status) VALUES (45, '012026', 'S', "
        "'S')");
    const TPixCase cases[] = {
        {"blank customer",
         "cobrancapix.novo",
         {{"idfav", " "}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 5}},
         "error",
         "Erro ao cadastrar cobrança: Campo \"ID do Cliente (idfav)\" é obrigatório"},
        {"blank type",
         "cobrancapix.novo",
         {{"idfav", "77"}, {"vlr", 10}, {"diavnc", 5}},
         "error",
         "Erro ao cadastrar cobrança: Campo \"Tipo do favorecido (tipfav)\" é obrigatório"},
        {"amount as text",
         "cobrancapix.novo",
         {{"idfav", "77"}, {"tipfav", "F"}, {"vlr", "10"}, {"diavnc", 5}},
         "error",
         "Erro ao cadastrar cobrança: Valor inválido em \"vlr\""},
        {"day 29",
         "cobrancapix.novo",
         {{"idfav", "77"}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 29}},
         "error",
         "Dia de vencimento deve ser entre 1 e 28"},
        {"another group's company",
         "cobrancapix.novo",
         {{"idemp", 3}, {"idfav", "80"}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 5}},
         "error",
         "Erro ao cadastrar cobrança: Usuário não possui acesso à empresa selecionada"},
        // The registers a charge names are kept as text: each must name a row of the session's reach.
        {"sector as a negative id",
         "cobrancapix.novo",
         {{"idfav", "77"}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 5}, {"idsetor", "-9"}},
         "error",
         "Erro ao cadastrar cobrança: Setor não encontrado"},
        {"account as letters",
         "cobrancapix.novo",
         {{"idfav", "77"}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 5}, {"idcnt", "abc"}},
         "error",
         "Erro ao cadastrar cobrança: Conta financeira não encontrada"},
        {"change to a missing sector",
         "cobrancapix.alterar",
         {{"id", 45}, {"idsetor", "900"}},
         "error",
         "Erro ao alterar cobrança: Setor não encontrado"},
        {"change day 31",
         "cobrancapix.alterar",
         {{"id", 45}, {"diavnc", 31}},
         "error",
         "Dia de vencimento deve ser entre 1 e 28"},
        {"change another group's",
         "cobrancapix.alterar",
         {{"id", 48}, {"vlr", 1}},
         "error",
         "Cobrança não encontrada para alteração"},
        {"pause another group's", "cobrancapix.desativar", {{"id", 48}}, "error", "Cobrança não encontrada"},
        {"resume without id", "cobrancapix.ativar", {}, "error", "ID da cobrança é obrigatório"},
        {"delete another group's",
         "cobrancapix.excluir",
         {{"id", 48}},
         "error",
         "Cobrança não encontrada para exclusão"},
        {"delete with history",
         "cobrancapix.excluir",
         {{"id", 45}},
         "error",
         "Não é possível excluir: existem 1 envio(s) no histórico. Use cobrancapix.desativar para pausar."},
        {"delete", "cobrancapix.excluir", {{"id", 49}}, "success", "Cobrança excluída com sucesso"},
        {"get missing", "cobrancapix.obter", {{"id", 999}}, "error", "Configuração de cobrança não encontrada"},
        {"unknown action", "cobrancapix.x", {}, "invalid_command", "Comando não reconhecido: cobrancapix.x"},
    };
    ExpectCases(cases);
    // Schedule 49 is the only one gone, and the refused creations added none.
    EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM financeiro.tb_cobranca_prog"), "45,46,47,48");

    // The customer id comes with spaces and a leading zero and still finds customer 79, as the
    // name read back further down shows. Day 28 is the highest accepted; 29 was refused above.
    ordered_json r = Request(
        "cobrancapix.novo", {{"idfav", " 079 "}, {"tipfav", "J"}, {"vlr", 12.5}, {"diavnc", 28}, {"obs", " nota "}}
    );
    EXPECT_ANSWER(r, "success", "Cobrança cadastrada com sucesso");
    const int id = r["data"]["id"];
    // These registers are added after the table of cases so that the change below has rows to
    // name: account 9, history 4 and sector 6.
    Sql("INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (9, 1, 'Conta Pix');"
        "INSERT INTO contabilidade.histpad (cod, nome) VALUES (4, 'Mensalidades');"
        "INSERT INTO geral.setor (id, nome) VALUES (6, 'Balcão')");
    // A register named by its number is kept as its digits; another type is refused and changes nothing.
    EXPECT_EQ(Request("cobrancapix.alterar", {{"id", id}, {"idsetor", true}}).value("status", ""), "error");
    EXPECT_EQ(Scalar(fmt::format("SELECT idsetor FROM financeiro.tb_cobranca_prog WHERE id = {}", id)), "");
    // In a change, zero and blank mean "not given": the amount stays 12.5, the day 28 and the note
    // "nota". The register ids are brought to plain digits, so " 04" is stored as "4" and the
    // number 6 as "6".
    EXPECT_ANSWER(
        Request(
            "cobrancapix.alterar",
            {{"id", id}, {"vlr", 0}, {"diavnc", 0}, {"idcnt", "9"}, {"idhistp", " 04"}, {"obs", "  "}, {"idsetor", 6}}
        ),
        "success",
        "Cobrança alterada com sucesso"
    );
    // The account and the history a charge names are in use: their deletes are refused.
    EXPECT_EQ(Request("cntfin.excluir", {{"id", 9}}).value("status", ""), "error");
    EXPECT_EQ(Request("histpad.excluir", {{"cod", 4}}).value("status", ""), "error");
    EXPECT_EQ(
        Scalar("SELECT (SELECT count(*) FROM financeiro.tb002 WHERE id = 9) + (SELECT count(*) FROM "
               "contabilidade.histpad WHERE cod = 4)"),
        "2"
    );
    // Pausing 46 sets up the listing below: 45, 47 and the new schedule are active, 46 is paused,
    // and 49 was deleted.
    EXPECT_ANSWER(Request("cobrancapix.desativar", {{"id", 46}}), "success", "Cobrança desativada com sucesso");
    r = Request("cobrancapix.obter", {{"id", id}});
    EXPECT_EQ(r["data"]["cobranca"]["vlr"], 12.5);
    EXPECT_EQ(r["data"]["cobranca"]["diavnc"], 28);
    EXPECT_EQ(r["data"]["cobranca"]["idcnt"], "9");
    EXPECT_EQ(r["data"]["cobranca"]["idhistp"], "4");
    EXPECT_EQ(r["data"]["cobranca"]["idsetor"], "6");
    EXPECT_EQ(r["data"]["cobranca"]["obs"], "nota");
    EXPECT_EQ(r["data"]["cobranca"]["idemp"], 1);
    EXPECT_EQ(r["data"]["cobranca"]["nome_cliente"], "Carla Fantasia");

    struct TListar {
        std::string_view Ativo;
        std::string_view Message;
    };
    // Schedule 48 is another group's: never listed.
    const TListar listar[] = {
        {"", "3 cobrança(s) encontrada(s)"},
        {" s ", "3 cobrança(s) encontrada(s)"},
        {"x", "3 cobrança(s) encontrada(s)"},
        {"N", "1 cobrança(s) encontrada(s)"},
        {"SIM", "1 cobrança(s) encontrada(s)"},
        {"t", "4 cobrança(s) encontrada(s)"},
    };
    // An empty filter, " s " and the unknown "x" all give the 3 active schedules, "N" and "SIM"
    // give 1, and "t" gives all 4. The filter is trimmed and its case ignored.
    for (const TListar& l : listar) {
        SCOPED_TRACE(l.Ativo);
        EXPECT_ANSWER(Request("cobrancapix.listar", {{"ativo", l.Ativo}}), "success", l.Message);
    }
    r = Request("cobrancapix.listar", {{"ativo", "T"}});
    EXPECT_EQ(r["data"]["items"][0]["nome_cliente"], "Ana");
    EXPECT_EQ(r["data"]["items"][0]["email"], "ana@example.com");

    // The search ignores case. "Anaconda" matches the text as well, but that customer is inactive,
    // so Ana alone is found.
    r = Request("cobrancapix.buscarcliente", {{"busca", "ANA"}});
    EXPECT_ANSWER(r, "success", "1 cliente(s) encontrado(s)");
    EXPECT_EQ(r["data"]["items"][0]["id"], 77);
    EXPECT_EQ(r["data"]["items"][0]["tipfav"], "F");
    // Customer 79 has a blank name, so this match comes from the trade name.
    EXPECT_ANSWER(
        Request("cobrancapix.buscarcliente", {{"busca", "fantasia"}}), "success", "1 cliente(s) encontrado(s)"
    );
    // Customer 80 is another group's.
    EXPECT_ANSWER(Request("cobrancapix.buscarcliente"), "success", "3 cliente(s) encontrado(s)");
}

// A send records the address it used, also on a row a first attempt left without one; a re-send goes to the
// customer's current address and records it.
TEST_F(TPix, SendsRecordTheAddressTheyUsed) {
    // Ana's and Carla's charges go out, while Bruno's is recorded as failed with an empty
    // recipient. Once he has an address, the next run finds his row alone still due and fills in
    // the recipient.
    EXPECT_EQ(Processar("032026"), "Processamento concluído: 2 enviado(s), 1 erro(s)");
    EXPECT_EQ(Historico(46, "032026"), "N|E|Cliente sem email cadastrado|28/03/2026|PIX78C46032026|");
    Sql("UPDATE geral.clientes SET email = 'bruno@example.com' WHERE cod = 78");
    EXPECT_EQ(Processar("032026"), "Processamento concluído: 1 enviado(s), 0 erro(s)");
    EXPECT_EQ(Historico(46, "032026"), "S|S|-|28/03/2026|PIX78C46032026|bruno@example.com");

    // The address changes after the charge went out. The re-send must use the customer's address
    // of now, not the one in the history row, and overwrite the latter.
    Sql("UPDATE geral.clientes SET email = 'bruno.novo@example.com' WHERE cod = 78");
    const std::string id = Scalar("SELECT id FROM financeiro.tb_cobranca_pix WHERE id_prog = 46");
    EXPECT_ANSWER(
        Request("cobrancapix.reenviar", {{"id", std::stoi(id)}}),
        "success",
        "PIX reenviado com sucesso para bruno.novo@example.com"
    );
    // The number of calls is also the number of the latest one, so this reads the mail just sent.
    EXPECT_NE(Curl.Ler(Curl.Chamadas(), "eml").find("bruno.novo@example.com"), std::string::npos);
    EXPECT_EQ(Historico(46, "032026"), "S|S|-|28/03/2026|PIX78C46032026|bruno.novo@example.com");

    // The row still holds the last address used, but the re-send does not fall back on it: without
    // a current address it is refused before curl is called.
    Sql("UPDATE geral.clientes SET email = NULL WHERE cod = 78");
    const int chamadas = Curl.Chamadas();
    EXPECT_ANSWER(Request("cobrancapix.reenviar", {{"id", std::stoi(id)}}), "error", "Cliente sem email cadastrado");
    EXPECT_EQ(Curl.Chamadas(), chamadas);
}
}  // namespace
