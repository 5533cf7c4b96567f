#pragma once

#include <string>
#include <string_view>

// A customer's tax document: CPF (11 digits, natural person) or CNPJ (14 digits, legal entity). Plain functions
// without state or database; a failure is a false result with a message for the user in `erro`. Lengths and
// characters only, no check digits. Every out text starts empty on each call.

// The digits of `valor`, skipping blanks (tab, line feed, carriage return, space), '-', '.' and '/'; any other
// byte gives false.
bool Normalizar(std::string_view valor, std::string& digitos);

// The document to put on a fiscal document: `documento` and its `tipo` ("CPF" or "CNPJ"). With neither field
// filled the result is true (empty document) unless `obrigatorio`.
bool ResolverDocumentoCliente(
    std::string_view cpf,
    std::string_view cgc,
    bool obrigatorio,
    std::string& documento,
    std::string& tipo,
    std::string& erro
);

// Checks and rewrites the three fields of a customer before it is stored: `tipoPessoa` "F" with its digits in
// `cpf`, or "J" with its digits in `cgc`, the other field empty. `tipoPessoa` is always trimmed and
// upper-cased; the documents change only on a true result.
bool PrepararCadastroPessoa(std::string& cpf, std::string& cgc, std::string& tipoPessoa, std::string& erro);
