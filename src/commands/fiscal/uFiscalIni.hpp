#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "core/uIniSafe.hpp"

// The one writer of the INI texts the fiscal service reads (NF-e, CT-e, MDF-e, RPS, boleto): "[section]" and
// "key=value" lines, each ended by CR LF. Every text value passes through IniSafe, so no value adds a line, a key
// or a section; numbers are written with a point whatever the locale.
class TFiscalIni {
public:
    explicit TFiscalIni(TIniQuebra quebra = TIniQuebra::Espaco) : FQuebra(quebra) {}

    void Secao(std::string_view nome);
    // A text cleaned by IniSafe; an integer (or any other number) as fmt writes it.
    template <typename T>
    void Valor(std::string_view chave, const T& valor) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            Linha(chave, IniSafe(valor, FQuebra));
        } else {
            static_assert(std::is_arithmetic_v<T>, "a value is a text or a number");
            Linha(chave, fmt::format("{}", valor));
        }
    }
    // A number with exactly `casas` decimals.
    void Decimal(std::string_view chave, double valor, int casas) { Linha(chave, Numero(valor, casas)); }
    // The blank line some layouts put after a section.
    void Vazia() { FTexto += "\r\n"; }
    bool TemSecao(std::string_view nome) const;
    std::string Texto() && { return std::move(FTexto); }

    // A number with exactly `casas` decimals and a point.
    static std::string Numero(double valor, int casas);

private:
    void Linha(std::string_view chave, std::string_view valor);

    TIniQuebra FQuebra;
    std::string FTexto;
};
