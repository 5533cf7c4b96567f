/*
 * Checks the INI texts built for sending an RPS, cancelling an invoice and querying one, with no
 * database involved. One sample row and its complete expected text serve as the reference: the
 * first test compares them whole, the second repeats that under another global locale, and the
 * variants change a few fields of the row and look for the lines that must differ. A change in the
 * layout therefore has to be made in the reference text as well.
 */
#include <gtest/gtest.h>

#include <locale>

#include "commands/fiscal/uNFSeRps.hpp"

namespace {
// A draft joined with its company as the RPS query answers it.
ordered_json LinhaRps() {
    // Both tax numbers are filled, so the reference text shows that the CNPJ wins over the CPF.
    // The nulls are deliberate as well: a null amount must be written as 0.00, and a null contact
    // or CEP as a key with no value. Amounts are JSON numbers and codes are texts, a difference
    // one of the variants depends on.
    return {
        {"numero", 42},
        {"serie", 1},
        {"tipo", 1},
        {"dtamss", "2025-03-09 14:00:00"},
        {"tomador_cpf", "12345678909"},
        {"tomador_cnpj", "45723174000110"},
        {"tomador_inscst", "ISENTO"},
        {"tomador_razao", "Cliente Serviços Ltda"},
        {"tomador_end", "Rua A"},
        {"tomador_num", "10"},
        {"tomador_bairro", "Centro"},
        {"tomador_codmuncp", "3550308"},
        {"tomador_cep", "01001000"},
        {"tomador_uf", "SP"},
        {"tomador_contato", nullptr},
        {"tomador_email", "c@cliente.com"},
        {"srv_codigocnae", "14.01"},
        {"srv_discriminacao", "Manutenção"},
        {"exigibilidadeiss", 1},
        {"valorservicos", 1000.5},
        {"valordeducoes", nullptr},
        {"valorpis", 0.0},
        {"valorcofins", 0.0},
        {"valorinss", 0.0},
        {"valorir", 0.0},
        {"valorcsll", 0.0},
        {"valoriss", 50.03},
        {"valorissretido", 50.03},
        {"outrasretencoes", 0.0},
        {"basecalculo", 1000.5},
        {"aliquota", 5.0},
        {"valorliquidonfse", 950.47},
        {"dscincondicionado", 0.0},
        {"dsccondicionado", 0.0},
        {"emit_cnpj", "11222333000181"},
        {"emit_razao", "Alfa"},
        {"end", "Av. Central"},
        {"num", "500"},
        {"bairro", "Jardim"},
        {"codmuncp", "3550308"},
        {"uf", "SP"},
        {"cep", nullptr},
        {"nfse_regime", 1},
    };
}

constexpr std::string_view kRps =
    "[Lote]\r\nNumeroLote=1\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nQuantidadeRps=1\r\n\r\n"
    "[RPS001]\r\nNumero=42\r\nSerie=1\r\nTipo=1\r\nDataEmissao=09/03/2025\r\nNaturezaOperacao=1\r\n"
    "RegimeEspecialTributacao=1\r\nOptanteSimplesNacional=1\r\nIncentivadorCultural=2\r\nStatus=1\r\n"
    "Competencia=09/03/2025\r\n\r\n"
    "[Prestador]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nRazaoSocial=Alfa\r\nEndereco=Av. Central\r\n"
    "EnderecoNumero=500\r\nBairro=Jardim\r\nCodigoMunicipio=3550308\r\nUF=SP\r\nCEP=\r\n\r\n"
    "[Tomador]\r\nCpfCnpj=45723174000110\r\nRazaoSocial=Cliente Serviços Ltda\r\nInscricaoEstadual=ISENTO\r\n"
    "Endereco=Rua A\r\nEnderecoNumero=10\r\nBairro=Centro\r\nCodigoMunicipio=3550308\r\nUF=SP\r\nCEP=01001000\r\n"
    "Contato=\r\nEmail=c@cliente.com\r\n\r\n"
    "[Servico]\r\nItemListaServico=14.01\r\nCodigoTributacaoMunicipio=\r\nDiscriminacao=Manutenção\r\n"
    "CodigoMunicipio=3550308\r\nExigibilidadeISS=1\r\n\r\n"
    "[Valores]\r\nValorServicos=1000.50\r\nValorDeducoes=0.00\r\nValorPis=0.00\r\nValorCofins=0.00\r\n"
    "ValorInss=0.00\r\nValorIr=0.00\r\nValorCsll=0.00\r\nIssRetido=1\r\nValorIss=50.03\r\nValorIssRetido=50.03\r\n"
    "OutrasRetencoes=0.00\r\nBaseCalculo=1000.50\r\nAliquota=5.0000\r\nValorLiquidoNfse=950.47\r\n"
    "DescontoIncondicionado=0.00\r\nDescontoCondicionado=0.00\r\n";

// Changes only the decimal sign and leaves grouping as in the classic locale, so a difference in
// the text can only be a comma in place of a point.
struct TVirgulaDecimalRps : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

// The second argument is the date for rows that have none. This row has one, so 01/01/2000 must
// not appear.
TEST(NFSeRps, GoldenText) {
    EXPECT_EQ(MontarRpsINI(LinhaRps(), "01/01/2000"), kRps);
}

TEST(NFSeRps, AmountsKeepThePointUnderACommaLocale) {
    // The new locale owns the facet and deletes it, so there is no `delete` here. The global
    // locale is put back before the comparison, which keeps the comma out of later tests even when
    // the expectation fails.
    const std::locale antes = std::locale::global(std::locale(std::locale::classic(), new TVirgulaDecimalRps));
    const std::string texto = MontarRpsINI(LinhaRps(), "01/01/2000");
    std::locale::global(antes);
    EXPECT_EQ(texto, kRps);
}

// Each case starts from the same row and changes only the fields it names, so a missing line
// points to that change.
TEST(NFSeRps, Variants) {
    struct TCaso {
        const char* Name;
        // Keys to overwrite in the sample row. A null value sets the field to null and doesn't
        // remove it.
        ordered_json Change;
        std::vector<std::string> Lines;  // each must appear whole (between CR LF)
    };
    // Most fragments carry the CR LF around the line, so `Numero=0` can't be found inside a longer
    // key or value. In the last case CR and LF each become one space: "Cliente", CR LF,
    // "[Valores]" gives two spaces, and the lone LF gives one.
    const TCaso cases[] = {
        {"CPF when the CNPJ is empty", {{"tomador_cnpj", ""}}, {"[Tomador]\r\nCpfCnpj=12345678909\r\n"}},
        {"CPF when the CNPJ is NULL", {{"tomador_cnpj", nullptr}}, {"[Tomador]\r\nCpfCnpj=12345678909\r\n"}},
        {"not withheld", {{"valorissretido", 0.0}}, {"\r\nIssRetido=2\r\n", "\r\nValorIssRetido=0.00\r\n"}},
        {"NULL number and series, date without time",
         {{"numero", nullptr}, {"serie", nullptr}, {"dtamss", "2025-12-31"}},
         {"\r\nNumero=0\r\nSerie=1\r\n", "\r\nDataEmissao=31/12/2025\r\n", "\r\nCompetencia=31/12/2025\r\n"}},
        {"no date: today", {{"dtamss", nullptr}}, {"\r\nDataEmissao=01/01/2000\r\n"}},
        {"rate with four decimals", {{"aliquota", 2.5}}, {"\r\nAliquota=2.5000\r\n"}},
        {"a number where a text is read is empty", {{"tomador_num", 10}}, {"\r\nEnderecoNumero=\r\nBairro=Centro\r\n"}},
        {"line breaks in a name add no line",
         {{"tomador_razao", "Cliente\r\n[Valores]\nValorIss=0"}},
         {"\r\nRazaoSocial=Cliente  [Valores] ValorIss=0\r\nInscricaoEstadual=ISENTO\r\n"}},
    };
    for (const TCaso& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh copy per case, so no change carries over into the next.
        ordered_json row = LinhaRps();
        for (const auto& [k, v] : c.Change.items()) row[k] = v;
        const std::string texto = MontarRpsINI(row, "01/01/2000");
        for (const std::string& line : c.Lines) EXPECT_NE(texto.find(line), std::string::npos) << texto;
        // The number of lines must equal that of the reference, so empty or null values may not
        // drop a key and a line break in a value may not add one.
        EXPECT_EQ(std::count(texto.begin(), texto.end(), '\n'), std::count(kRps.begin(), kRps.end(), '\n'));
        // The first and the last match are the same position only if a single line starts with
        // `[Valores]`, so text from a field can't open a second section.
        EXPECT_EQ(texto.find("\r\n[Valores]"), texto.rfind("\r\n[Valores]"));
    }
}

// The reason of a cancellation is free text and gets the same treatment as a name: CR LF becomes
// two spaces, so "Motivo=outro" stays inside the value. The cancellation code is 1 although no
// argument gives it.
TEST(NFSeRps, CancellationAndQueryTexts) {
    EXPECT_EQ(
        MontarCancelamentoINI("11222333000181", "3550308", "900", "Erro\r\nMotivo=outro"),
        "[Cancelamento]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=3550308\r\n"
        "NumeroNFSe=900\r\nCodigoCancelamento=1\r\nMotivo=Erro  Motivo=outro\r\n"
    );
    // An empty municipality code leaves its key in place with no value.
    EXPECT_EQ(
        MontarConsultaINI("11222333000181", "", "900"),
        "[ConsultaNFSe]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=\r\nNumeroNFSe=900\r\n"
    );
}
}  // namespace
