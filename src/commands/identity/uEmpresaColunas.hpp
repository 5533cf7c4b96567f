#pragma once

#include <string_view>

class TCommandBase;

// Adds the company columns that older databases lack (series, PIX key, certificate, CSC, assistant), once per
// database per server process. Every action that reads or writes one of them calls it first.
void EnsureEmpresaColunas(TCommandBase& command);

// Whether a write would point a company's stored SMTP account (host, port, user) at another server; false for a
// company that does not exist (a port left empty is the default 587). A stored password belongs to the server
// it was saved for.
bool EmpresaSmtpMuda(
    TCommandBase& command, int cod, std::string_view host, std::string_view porta, std::string_view usuario
);
