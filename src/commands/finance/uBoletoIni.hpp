#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uIniSafe.hpp"

// The boleto described as INI text for the fiscal service ("ini_titulo"): plain functions over the values read
// for one boleto, without a database. The layout is fixed by the service.

// The values of one boleto, as its query derives them (texts already '' where the row holds NULL).
struct TBoletoIniDados {
    int64_t TituloId = 0;
    std::string NumeroDocumento;  // the title's id as text
    std::string Emissao;          // "DD/MM/YYYY"
    std::string Vencimento;       // "DD/MM/YYYY"
    double Valor = 0;
    std::string TituloDocumento, TituloHistorico;
    std::string Banco;    // three digits
    int BancoLegado = 0;  // the account's cobbanco
    std::string Agencia, AgenciaDig, Conta, ContaDig, Carteira, Variacao, CodCedente, Convenio, LocalPgto, Instrucao;
    std::string Aceite = "N", Especie = "DM";
    double PercJuros = 0, PercMulta = 0;  // monthly percentages
    int DiasProtesto = 0;
    std::string DataMora, DataProt;  // "DD/MM/YYYY"
    std::string Sacado, Documento, Endereco, Numero, Complemento, Bairro, Cidade, Uf, Cep, Email, Telefone;
    std::string Cedente, CnpjCedente, CedenteEndereco, CedenteNumero, CedenteBairro, CedenteCidade, CedenteCep,
        CedenteUf, CedenteTelefone;
};

// A number with `decimals` decimals and a point as separator, whatever the locale ("0.00", "0.0000").
std::string FormatarDecimal(double value, int decimals);
// A percentage as the account stores it ("2,5", "2.5"): 0 when blank; nothing when it is not a finite number from
// 0 to 100 (NaN and the infinities in any spelling, "abc", "-1", "1e20").
std::optional<double> PercentualDoTexto(std::string_view text);
// The same, 0 for what PercentualDoTexto refuses.
double LerPercentual(std::string_view text);
// The bank's number: the account's bank code, else its collection bank, zero-padded to three digits.
std::string NumeroBanco(std::string_view bancoCodigo, int cobbanco);
// The nosso número by the account's collection bank: 3 seven digits, 8 the convênio then the id, 11 five
// digits, any other eleven.
std::string NossoNumeroBoleto(int bancoLegado, int64_t tituloId, std::string_view convenio);
// The INI text, CR LF after every line. Raises "Nome do cedente não cadastrado nos dados da empresa" or
// "CNPJ do cedente não cadastrado nos dados da empresa".
std::string ComporIniTitulo(const TBoletoIniDados& d);
