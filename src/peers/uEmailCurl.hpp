#pragma once

#include <string>
#include <string_view>
#include <vector>

// A company's outgoing-mail account, read from config.pix_configuracao.
struct TConfigSMTP {
    std::string Host;
    int Porta = 587;
    std::string Usuario;
    std::string Senha;
    bool SSL = true;  // stored only: TLS is always required
    std::string RemetNome = "Tarlix";
    std::string RemetEmail;
};

// How one curl run ended.
struct TResultadoCurl {
    int Codigo = -1;    // exit code (128 + signal when killed)
    std::string Saida;  // standard output and error together, trimmed
};

// The first maxBytes bytes of text, shortened further so that no UTF-8 character is split.
std::string CortarUtf8(std::string_view text, size_t maxBytes);
// A header value without CR, LF or any other control character, so it cannot add header lines.
std::string LimparCabecalho(std::string_view value);
std::string EscaparHtml(std::string_view value);
// An envelope address (MAIL FROM, RCPT TO) is one plain address: local part, one "@", domain; no blank, control
// character, angle bracket, quote, comma or semicolon, so it can neither add SMTP commands nor name a second
// recipient.
bool EnderecoEnvelopeValido(std::string_view endereco);

// "smtps://host:465" for port 465 (TLS from the first byte), else "smtp://host:port" (STARTTLS required).
std::string EnderecoSmtp(const TConfigSMTP& smtp);
// curl's arguments after the program name.
std::vector<std::string> ArgumentosCurl(
    const TConfigSMTP& smtp,
    std::string_view destinatario,
    const std::string& arquivoConfig,
    const std::string& arquivoMensagem
);

// Writes the message to a private temporary file named prefixo + stamp + a random part + ".eml" and the SMTP
// credentials to another, runs curl ([Email] CurlPath) without a shell and waits for it. Both files are removed
// in every outcome. Raises when the recipient (or a sender that is not empty) is not a valid envelope address,
// before anything is written or run, and when a file cannot be written or curl cannot be started.
TResultadoCurl EnviarViaCurl(
    const TConfigSMTP& smtp,
    std::string_view destinatario,
    std::string_view mensagem,
    std::string_view prefixo,
    std::string_view stamp
);
