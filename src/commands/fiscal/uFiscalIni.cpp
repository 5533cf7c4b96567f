#include "commands/fiscal/uFiscalIni.hpp"

#include <iterator>

#include "core/uValoresLinha.hpp"

void TFiscalIni::Secao(std::string_view nome) {
    fmt::format_to(std::back_inserter(FTexto), "[{}]\r\n", nome);
}

// Only at the start of a line: a value that ends in "[name]" is no section.
bool TFiscalIni::TemSecao(std::string_view nome) const {
    const std::string linha = fmt::format("[{}]\r\n", nome);
    return FTexto.starts_with(linha) || FTexto.find("\r\n" + linha) != std::string::npos;
}

std::string TFiscalIni::Numero(double valor, int casas) {
    // Rounded as the database rounds it (1.005 is 1.01, not binary 1.00499…); fmt ignores the locale: a point.
    return fmt::format("{:.{}f}", NaEscala(valor, casas), casas);
}

void TFiscalIni::Linha(std::string_view chave, std::string_view valor) {
    fmt::format_to(std::back_inserter(FTexto), "{}={}\r\n", chave, valor);
}
