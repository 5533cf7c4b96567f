#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Adds the company columns that older databases lack (series, PIX key, certificate, CSC, assistant), once per
// database per server process. Every action that reads or writes one of them calls it first.
void EnsureEmpresaColunas(TCommandBase& command);

// The refusal of a certificate text that is not one (CertificadoEmTexto), in both the families that store it.
inline constexpr std::string_view kCertificadoInvalido =
    "cert_base64 inválido: envie o certificado digital (PFX) em base64";

// Whether a write would point a company's stored SMTP account (host, port, user) at another server; false for a
// company that does not exist (a port left empty is the default 587). A stored password belongs to the server
// it was saved for.
bool EmpresaSmtpMuda(
    TCommandBase& command, int cod, std::string_view host, std::string_view porta, std::string_view usuario
);

// Writes a company's row (`atualizar`, with `values`) in one transaction under its lock; the rows written. The CNPJ
// and the municipality name the issuer every NFS-e and boleto operation speaks for: neither changes while an NFS-e
// is out at the municipality or awaits its confirmation, nor the CNPJ while a boleto is at the bank or awaits it
// (the refusal is thrown). A codmuncp of 0 keeps the stored one; `grupo` (0: any) and the session's reachable
// companies limit the row as the write does.
int AtualizarEmpresaEmissora(
    TCommandBase& command,
    const TSql& atualizar,
    const TSqlParams& values,
    int cod,
    int grupo,
    std::string_view cnpj,
    int codmuncp
);
