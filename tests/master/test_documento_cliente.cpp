/*
 * Runs three document functions through tables of cases and compares their outputs as well as
 * their return values. Normalizar reduces one text to digits, ResolverDocumentoCliente turns two
 * fields into one document and its type, and PrepararCadastroPessoa rewrites both fields and the
 * person type in place. Each loop names its row with SCOPED_TRACE, so a failure points to the row.
 * Error texts are compared in full, accents included.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/master/uDocumentoCliente.hpp"

namespace {
constexpr std::string_view kInvalidosCliente = "CPF/CNPJ do cliente contém caracteres inválidos. Confira o cadastro.";
constexpr std::string_view kDiferentes =
    "Cliente com documentos diferentes nos campos CPF e CNPJ. Confira o cadastro antes de emitir.";
constexpr std::string_view kNaoInformado = "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e.";
constexpr std::string_view kTamanho =
    "CPF/CNPJ do cliente com tamanho inválido: informe CPF com 11 dígitos ou CNPJ com 14 dígitos.";
constexpr std::string_view kTipoInvalido = "Tipo de pessoa inválido. Selecione Pessoa Física ou Jurídica.";
constexpr std::string_view kInvalidos = "CPF/CNPJ contém caracteres inválidos.";
constexpr std::string_view kDocumentoIncompativel =
    "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ.";

struct TNormalizarCase {
    std::string_view Name, Valor;
    bool Ok;
    // Compared only when Ok is true, so its value in a rejected row demands nothing of the output.
    std::string_view Digitos;
};
// Empty input succeeds with no digits: absence is not an error at this level. The bytes 0xC3 0xA9
// are é in UTF-8, both above 0x7F and so negative where char is signed.
constexpr TNormalizarCase kNormalizar[] = {
    {"separators around digits", " 12.345.678/0001-90\t\r\n", true, "12345678000190"},
    {"empty", "", true, ""},
    {"opening parenthesis", "(11) 123", false, "11"},
    {"letter", "123a", false, "123"},
    {"comma", "1,2", false, "1"},
    {"accented byte", "1\xc3\xa9", false, "1"},
};

TEST(DocumentoCliente, Normalizar) {
    for (const TNormalizarCase& c : kNormalizar) {
        SCOPED_TRACE(c.Name);
        // The old content must be replaced, not appended to: the empty row expects "" here, not
        // "stale".
        std::string digitos = "stale";
        EXPECT_EQ(Normalizar(c.Valor, digitos), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(digitos, c.Digitos);
        }
    }
}

struct TResolverCase {
    std::string_view Name, Cpf, Cgc;
    bool Obrigatorio, Ok;
    std::string_view Documento, Tipo, Erro;
};
// The digit count picks the type, not the field: 14 digits typed as CPF still give CNPJ. Fields
// are compared after separators are removed, so "12345678901" and "123.456.789-01" agree. A lone
// blank counts as absent, and Obrigatorio decides between success and error when both fields are
// absent.
constexpr TResolverCase kResolver[] = {
    {"cpf formatted", "123.456.789-01", "", true, true, "12345678901", "CPF", ""},
    {"same cpf in both fields", "12345678901", "123.456.789-01", true, true, "12345678901", "CPF", ""},
    {"11 digits only in cgc", "", "12345678901", true, true, "12345678901", "CPF", ""},
    {"cnpj", "", "12.345.678/0001-90", false, true, "12345678000190", "CNPJ", ""},
    {"cnpj written in cpf field", "12345678000190", "", true, true, "12345678000190", "CNPJ", ""},
    {"none, not required", "", " ", false, true, "", "", ""},
    {"none, required", "", "", true, false, "", "", kNaoInformado},
    {"different documents", "12345678901", "12345678000190", false, false, "", "", kDiferentes},
    {"12 digits", "123456789012", "", false, false, "", "", kTamanho},
    {"10 digits", "", "1234567890", true, false, "", "", kTamanho},
    {"letter", "1234567890x", "", false, false, "", "", kInvalidosCliente},
    {"letter in cgc", "", "12(345", false, false, "", "", kInvalidosCliente},
};

TEST(DocumentoCliente, ResolverDocumentoCliente) {
    for (const TResolverCase& c : kResolver) {
        SCOPED_TRACE(c.Name);
        // The "x" values prove that every output is written: a failure must clear documento and
        // tipo, and a success must clear erro.
        std::string documento = "x", tipo = "x", erro = "x";
        EXPECT_EQ(ResolverDocumentoCliente(c.Cpf, c.Cgc, c.Obrigatorio, documento, tipo, erro), c.Ok);
        EXPECT_EQ(documento, c.Documento);
        EXPECT_EQ(tipo, c.Tipo);
        EXPECT_EQ(erro, c.Erro);
    }
}

struct TPrepararCase {
    std::string_view Name, Cpf, Cgc, Tipo;
    bool Ok;
    std::string_view CpfOut, CgcOut, TipoOut, Erro;
};
// On success the digits move to the field their length calls for and the other is emptied: 14
// digits in cpf with " j " end in cgc with "J". A blank type follows the document, or becomes F
// without one. On failure the fields keep their contents, as "123.456.789-0a" shows, while a given
// type still comes back in upper case.
constexpr TPrepararCase kPreparar[] = {
    {"formatted cpf, no type", "123.456.789-01", "", "", true, "12345678901", "", "F", ""},
    {"lower j with 14 digits in cpf", "12345678000190", "", " j ", true, "", "12345678000190", "J", ""},
    {"cnpj, no type", "", "12.345.678/0001-90", "", true, "", "12345678000190", "J", ""},
    {"F without document", "", "", "F", true, "", "", "F", ""},
    {"no type, no document", "", "", "", true, "", "", "F", ""},
    {"X without document", "", "", "X", false, "", "", "X", kTipoInvalido},
    {"cnpj for natural person", "", "12345678000190", "F", false, "", "12345678000190", "F", kDocumentoIncompativel},
    {"cpf for legal entity", "12345678901", "", "j", false, "12345678901", "", "J", kDocumentoIncompativel},
    {"letter", "123.456.789-0a", "", "F", false, "123.456.789-0a", "", "F", kInvalidos},
    {"different documents", "12345678901", "10987654321", "", false, "12345678901", "10987654321", "", kDiferentes},
    {"wrong length", "1234", "", "F", false, "1234", "", "F", kTamanho},
};

TEST(DocumentoCliente, PrepararCadastroPessoa) {
    for (const TPrepararCase& c : kPreparar) {
        SCOPED_TRACE(c.Name);
        std::string cpf(c.Cpf), cgc(c.Cgc), tipo(c.Tipo), erro = "x";
        EXPECT_EQ(PrepararCadastroPessoa(cpf, cgc, tipo, erro), c.Ok);
        EXPECT_EQ(cpf, c.CpfOut);
        EXPECT_EQ(cgc, c.CgcOut);
        EXPECT_EQ(tipo, c.TipoOut);
        EXPECT_EQ(erro, c.Erro);
    }
}
}  // namespace
