/*
 * Reads, saves and tries out one company's row in config.pix_configuracao, which holds both its
 * PIX data and its SMTP account. Execute picks a handler by command name, and each handler settles
 * which company it may act for before it touches the table. Reading reports only whether a
 * password is stored, while the test loads the password itself to log in to the mail server. The
 * test works from the saved row and not from the request, so changed settings must be saved before
 * they can be tried.
 */
#include "commands/sales/uCommandPixConfig.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "core/uHostName.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uEmailCurl.hpp"

namespace {
// Its element (4 + key bytes) must fit the 99 bytes of the BR Code's account template beside "br.gov.bcb.pix".
constexpr size_t kMaxChavePix = 77;

// The password is reduced to the Boolean smtp_senha_definida, so a client can show that one exists
// without receiving it. NULL settings become empty text, port 587 or TRUE.
constexpr TSql kSqlObter{"pixconfig.obter", R"sql(
SELECT id, idemp, COALESCE(pix_chave, '') AS pix_chave, COALESCE(pix_nome_titular, '') AS pix_nome_titular,
       COALESCE(pix_cidade, '') AS pix_cidade, COALESCE(smtp_host, '') AS smtp_host,
       COALESCE(smtp_porta, 587) AS smtp_porta, COALESCE(smtp_usuario, '') AS smtp_usuario,
       COALESCE(smtp_ssl, TRUE) AS smtp_ssl, COALESCE(smtp_remet_nome, '') AS smtp_remet_nome,
       COALESCE(smtp_remet_email, '') AS smtp_remet_email,
       COALESCE(smtp_senha, '') <> '' AS smtp_senha_definida
  FROM config.pix_configuracao
 WHERE idemp = :idemp
)sql"};

// DO NOTHING lets two first reads of the same company overlap: the later insert changes nothing,
// and the query that follows it finds the row already there.
constexpr TSql kSqlCriar{"pixconfig.obter.criar", R"sql(
INSERT INTO config.pix_configuracao (idemp) VALUES (:idemp) ON CONFLICT (idemp) DO NOTHING
)sql"};

// An unsent password keeps the stored one only while the account stays on its server (host, port and user).
constexpr TSql kSqlSalvar{"pixconfig.salvar", R"sql(
INSERT INTO config.pix_configuracao (idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta,
                                     smtp_usuario, smtp_senha, smtp_ssl, smtp_remet_nome, smtp_remet_email)
VALUES (:idemp, :pix_chave, :pix_nome_titular, :pix_cidade, :smtp_host, :smtp_porta, :smtp_usuario,
        NULLIF(CAST(:smtp_senha AS text), ''), :smtp_ssl, :smtp_remet_nome, :smtp_remet_email)
ON CONFLICT (idemp) DO UPDATE
   SET pix_chave = EXCLUDED.pix_chave, pix_nome_titular = EXCLUDED.pix_nome_titular,
       pix_cidade = EXCLUDED.pix_cidade, smtp_host = EXCLUDED.smtp_host, smtp_porta = EXCLUDED.smtp_porta,
       smtp_usuario = EXCLUDED.smtp_usuario,
       smtp_senha = CASE
           WHEN EXCLUDED.smtp_senha IS NOT NULL THEN EXCLUDED.smtp_senha
           WHEN (config.pix_configuracao.smtp_host, config.pix_configuracao.smtp_porta,
                 config.pix_configuracao.smtp_usuario)
                IS DISTINCT FROM (EXCLUDED.smtp_host, EXCLUDED.smtp_porta, EXCLUDED.smtp_usuario)
           THEN NULL ELSE config.pix_configuracao.smtp_senha END,
       smtp_ssl = EXCLUDED.smtp_ssl, smtp_remet_nome = EXCLUDED.smtp_remet_nome,
       smtp_remet_email = EXCLUDED.smtp_remet_email
)sql"};

// NULLIF comes before COALESCE because a save without a sender name stores empty text, not NULL;
// both must end up as the fallback name.
constexpr TSql kSqlSmtp{"pixconfig.testar", R"sql(
SELECT COALESCE(smtp_host, '') AS smtp_host, COALESCE(smtp_porta, 587) AS smtp_porta,
       COALESCE(smtp_usuario, '') AS smtp_usuario, COALESCE(smtp_senha, '') AS smtp_senha,
       COALESCE(NULLIF(smtp_remet_nome, ''), 'Tarlix') AS smtp_remet_nome,
       COALESCE(smtp_remet_email, '') AS smtp_remet_email
  FROM config.pix_configuracao
 WHERE idemp = :idemp
)sql"};
}  // namespace

int TCommandPixConfig::ReadIdEmp(const ordered_json& params) {
    const int idemp = ReadCompanyCode(params, "idemp", CurrentCompanyID());
    // The code may come from the request, so it is checked before a query uses it. No result is
    // tested here: a refusal has to leave by exception.
    CheckCompanyScope(idemp);
    return idemp;
}

// A read that may write: the first call for a company without a row inserts one, then queries
// again so the answer has the same columns and defaults as any later read.
TServerResponse TCommandPixConfig::ProcessObter(const ordered_json& params) {
    const int idemp = ReadIdEmp(params);
    Logger().Debugf("pixconfig.obter | idemp={}", idemp);
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"idemp", idemp}});
    if (!row) {
        CheckWritableCompany(*this, idemp);  // the default row is written only where a write may go
        ExecuteCommand(kSqlCriar, {{"idemp", idemp}});
        row = QueryOne(kSqlObter, {{"idemp", idemp}});
    }
    if (!row) return Fail("Não foi possível criar/obter configuração");
    Logger().Debug("pixconfig.obter concluído");
    return Ok("Configuração obtida com sucesso", {{"config", std::move(*row)}});
}

// Replaces the whole row: a text field missing from the request is saved as empty, so a client
// must send every setting, not just the changed ones. The password is the exception.
TServerResponse TCommandPixConfig::ProcessSalvar(const ordered_json& params) {
    // Saving demands a company open to writing, a stricter check than the ReadIdEmp used by the
    // other two handlers.
    const int idemp = ReadWritableCodEmp(*this, params, "idemp");
    const std::string chave = ReadText(params, "pix_chave", {}, true);
    // The limit follows from 99 - (4 + 14) - 4 = 77, where 14 is the length of "br.gov.bcb.pix".
    // size() counts bytes, so an accented UTF-8 letter takes two. A longer key is refused, not cut
    // like the name and city below, since a shortened key would no longer be the same key.
    if (chave.size() > kMaxChavePix) Refuse(fmt::format("Chave PIX deve ter no máximo {} bytes", kMaxChavePix));
    const std::string host = ReadHostName(params, "smtp_host");  // one server: curl is told where to connect
    int porta = ReadInt(params, "smtp_porta", 587);
    // Zero or a negative number counts as "not given": 0 and -1 both become 587, while 70000 goes
    // on to the range check.
    if (porta <= 0) porta = 587;
    if (!IsValidPort(porta)) Refuse("Valor fora do intervalo em \"smtp_porta\"");
    Logger().Debugf("pixconfig.salvar | idemp={} | smtp_host={} | pix_chave={}", idemp, host, chave);
    // An empty password reaches the statement as NULL. With port 587 stored, sending 465 and no
    // password clears the stored one; sending 587 with the same host and user keeps it.
    const int afetados = ExecuteCommand(
        kSqlSalvar,
        {{"idemp", idemp},
         {"pix_chave", chave},
         {"pix_nome_titular", CortarUtf8(ReadText(params, "pix_nome_titular", {}, true), 25)},
         {"pix_cidade", CortarUtf8(ReadText(params, "pix_cidade", {}, true), 15)},
         {"smtp_host", host},
         {"smtp_porta", porta},
         {"smtp_usuario", ReadText(params, "smtp_usuario", {}, true)},
         {"smtp_senha", ReadText(params, "smtp_senha", {}, true)},
         {"smtp_ssl", ReadBool(params, "smtp_ssl", true)},
         {"smtp_remet_nome", ReadText(params, "smtp_remet_nome", {}, true)},
         {"smtp_remet_email", ReadText(params, "smtp_remet_email", {}, true)}}
    );
    LogAudit("pixconfig.salvar", params);
    Logger().Infof("pixconfig.salvar | idemp={} | smtp_host={}", idemp, host);
    return Ok("Configuração salva com sucesso", {{"afetados", afetados}});
}

TServerResponse TCommandPixConfig::ProcessTestar(const ordered_json& params) {
    const std::string destino = ReadText(params, "email_destino", {}, true);
    if (destino.empty()) return Fail("Informe o email de destino para o teste");
    if (!EnderecoEnvelopeValido(destino)) return Fail("Email de destino inválido");
    const int idemp = ReadIdEmp(params);
    Logger().Debugf("pixconfig.testar | idemp={} | dest={}", idemp, destino);
    const std::optional<ordered_json> row = QueryOne(kSqlSmtp, {{"idemp", idemp}});
    if (!row) return Fail("Configuração SMTP não encontrada. Salve primeiro.");
    TConfigSMTP smtp;
    smtp.Host = ReadText(*row, "smtp_host");
    // A row alone does not mean mail is set up: ProcessObter creates one from the company code
    // only.
    if (smtp.Host.empty()) return Fail("Servidor SMTP não configurado");
    smtp.Porta = ReadInt(*row, "smtp_porta", 587);
    // The query's COALESCE replaces only NULL, so a stored 0 is turned into 587 here.
    if (smtp.Porta <= 0) smtp.Porta = 587;
    smtp.Usuario = ReadText(*row, "smtp_usuario");
    smtp.Senha = ReadText(*row, "smtp_senha");
    smtp.RemetNome = ReadText(*row, "smtp_remet_nome", "Tarlix");
    smtp.RemetEmail = ReadText(*row, "smtp_remet_email");
    // ProcessSalvar stores this address without checking its form, so it is checked before use.
    if (!smtp.RemetEmail.empty() && !EnderecoEnvelopeValido(smtp.RemetEmail))
        return Fail("Email do remetente inválido na configuração SMTP");

    // Each header ends in CRLF and an empty line starts the body. A line break inside a name or
    // address would end its header early, hence LimparCabecalho on each inserted value.
    const std::string mensagem = fmt::format(
        "From: {} <{}>\r\nTo: {}\r\nSubject: Teste de Email - Tarlix\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n"
        "Este é um email de teste enviado pelo Tarlix.\r\n"
        "Se você recebeu este email, a configuração SMTP está correta!\r\n",
        LimparCabecalho(smtp.RemetNome),
        LimparCabecalho(smtp.RemetEmail),
        LimparCabecalho(destino)
    );
    const TResultadoCurl r = EnviarViaCurl(smtp, destino, mensagem, "tarlixpix_test_", std::to_string(TickMs()));
    // Zero means curl finished the exchange with the mail server, not that the message reached the
    // inbox. Otherwise curl's own output goes to the log and the caller, to show what to correct.
    if (r.Codigo != 0) {
        Logger().Warning("pixconfig.testar | curl falhou: " + r.Saida);
        return Fail(fmt::format("Falha no envio (curl código {}): {}", r.Codigo, r.Saida));
    }
    Logger().Info("pixconfig.testar | email enviado para " + destino);
    return Ok("Email de teste enviado com sucesso para " + destino);
}

TServerResponse TCommandPixConfig::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandPixConfig.Execute: " + std::string(command));
    using T = TCommandPixConfig;
    // A new command needs a row here. The third column ends in a colon and space because it is the
    // prefix for the error's text.
    static constexpr TAction<T> kActions[] = {
        {"pixconfig.obter", &T::ProcessObter, "Erro ao obter configuração PIX: ", "pixconfig.obter"},
        {"pixconfig.salvar", &T::ProcessSalvar, "Erro ao salvar configuração PIX: ", "pixconfig.salvar"},
        {"pixconfig.testar", &T::ProcessTestar, "Erro ao testar configuração: ", "pixconfig.testar"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em pixconfig: "});
}
