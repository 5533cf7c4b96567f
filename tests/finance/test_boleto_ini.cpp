/*
 * Pins the INI text that ComporIniTitulo writes for a boleto, and how boleto codes are read,
 * stored and checked. The BoletoIni tests start from Base(), whose full output is kGolden; they
 * change a few fields and either swap the matching lines of the golden text with Trocar, so that
 * an unexpected change elsewhere fails as well, or look for single lines. The BoletoCodigos test
 * starts from one typeable line and its barcode, and goes from reading them, through their
 * spellings and the due factor, to the reasons for which codes are refused as another boleto's.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/finance/uBoletoCodigos.hpp"
#include "commands/finance/uBoletoIni.hpp"

namespace {
// Title 42 of 1000.00 due 10/02/2026, account of bank 3 without interest, fine or protest, payer with a CPF.
TBoletoIniDados Base() {
    // The dates are ready-made text that the composer copies. DataMora and DataProt are filled
    // although the golden text shows neither: they appear once there is interest, a fine or
    // protest days.
    TBoletoIniDados d;
    d.TituloId = 42;
    d.NumeroDocumento = "42";
    d.Emissao = "05/01/2026";
    d.Vencimento = "10/02/2026";
    d.Valor = 1000;
    d.TituloDocumento = "NF 77";
    d.TituloHistorico = "Venda";
    // Banco is the text printed under [Banco]; BancoLegado is the number that picks the shape of
    // the nosso número. A test that changes one has to decide about the other.
    d.Banco = "003";
    d.BancoLegado = 3;
    d.Agencia = "1234";
    d.AgenciaDig = "5";
    d.Conta = "98765";
    d.ContaDig = "0";
    d.Carteira = "17";
    d.Variacao = "019";
    d.CodCedente = "555";
    d.Convenio = "1234567";
    d.LocalPgto = "Pagável em qualquer banco";
    d.Instrucao = "Não receber após 30 dias";
    d.DataMora = "11/02/2026";
    d.DataProt = "10/02/2026";
    d.Sacado = "Maria Lima";
    d.Documento = "529.982.247-25";
    d.Endereco = "Rua Augusta";
    d.Numero = "1500";
    d.Bairro = "Consolação";
    d.Cidade = "São Paulo";
    d.Uf = "SP";
    d.Cep = "01304001";
    d.Email = "maria@example.com";
    d.Telefone = "11987654321";
    d.Cedente = "Vexa Demo";
    d.CnpjCedente = "11222333000181";
    d.CedenteEndereco = "Av. Paulista";
    d.CedenteNumero = "900";
    d.CedenteBairro = "Bela Vista";
    d.CedenteCidade = "São Paulo";
    d.CedenteCep = "01310100";
    d.CedenteUf = "SP";
    d.CedenteTelefone = "1133334444";
    return d;
}

// Compared byte for byte, CRLF included. The nosso número is title id 42 padded to seven digits,
// Modalidade repeats the Carteira, and Mensagem joins document, history and instruction with "|".
// Without interest or fine the percentage lines stay, at zero, but their date lines are left out.
const std::string kGolden =
    "[Cedente]\r\nCNPJCPF=11222333000181\r\nNome=Vexa Demo\r\nLogradouro=Av. Paulista\r\nNumero=900\r\n"
    "Bairro=Bela Vista\r\nCidade=São Paulo\r\nCEP=01310100\r\nUF=SP\r\nTelefone=1133334444\r\nTipoPessoa=1\r\n"
    "RespEmis=0\r\nCodigoCedente=555\r\nConvenio=1234567\r\nModalidade=17\r\nCaracTitulo=0\r\n"
    "[Conta]\r\nAgencia=1234\r\nDigitoAgencia=5\r\nConta=98765\r\nDigitoConta=0\r\n"
    "[Banco]\r\nNumero=003\r\n"
    "[Titulo1]\r\nNumeroDocumento=42\r\nNossoNumero=0000042\r\nCarteira=17\r\nCarteiraVariacao=019\r\n"
    "DataDocumento=05/01/2026\r\nDataProcessamento=05/01/2026\r\nSeuNumero=NF 77\r\nVencimento=10/02/2026\r\n"
    "ValorDocumento=1000.00\r\nAceite=N\r\nEspecieDoc=DM\r\nLocalPagamento=Pagável em qualquer banco\r\n"
    "Instrucao1=Não receber após 30 dias\r\nPercentualMoraJuros=0.0000\r\nValorMoraJuros=0.00\r\n"
    "PercentualMulta=0.0000\r\nMensagem=N Doc: NF 77|Venda|Não receber após 30 dias\r\n"
    "Sacado.NomeSacado=Maria Lima\r\nSacado.CNPJCPF=529.982.247-25\r\nSacado.Pessoa=0\r\n"
    "Sacado.Logradouro=Rua Augusta\r\nSacado.Numero=1500\r\nSacado.Complemento=\r\nSacado.Bairro=Consolação\r\n"
    "Sacado.Cidade=São Paulo\r\nSacado.UF=SP\r\nSacado.CEP=01304001\r\nSacado.Email=maria@example.com\r\n"
    "Sacado.Fone=11987654321\r\n";

// The golden text with one line replaced (or removed when `novo` is empty), or a line added after another.
std::string Trocar(std::string texto, const std::string& antigo, const std::string& novo) {
    // Finds the first occurrence only, so a text that appears twice needs a longer anchor. If
    // nothing matches, EXPECT_NE records it and replace() then throws out_of_range, which ends the
    // test. The text is taken by value, so kGolden stays as it is.
    const size_t at = texto.find(antigo);
    EXPECT_NE(at, std::string::npos) << antigo;
    return texto.replace(at, antigo.size(), novo);
}

TEST(BoletoIni, GoldenTextWithoutInterest) {
    EXPECT_EQ(ComporIniTitulo(Base()), kGolden);
}

TEST(BoletoIni, NossoNumeroByCollectionBank) {
    struct TCase {
        const char* Name;
        int Banco;
        const char* Nosso;
    };
    // Only BancoLegado changes, so the rest of the golden text, "Numero=003" included, must stay.
    // For bank 8 the id follows the convenio without padding: "1234567" and "42" give "123456742".
    const TCase cases[] = {
        {"bank 3: seven digits", 3, "0000042"},
        {"bank 8: convenio then the id", 8, "123456742"},
        {"bank 11: five digits", 11, "00042"},
        {"bank 0: eleven digits", 0, "00000000042"},
        {"bank 237: eleven digits", 237, "00000000042"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBoletoIniDados d = Base();
        d.BancoLegado = c.Banco;
        EXPECT_EQ(
            ComporIniTitulo(d),
            Trocar(kGolden, "NossoNumero=0000042\r\n", std::string("NossoNumero=") + c.Nosso + "\r\n")
        );
    }
}

TEST(BoletoIni, InterestFineAndProtestLines) {
    TBoletoIniDados d = Base();
    // 2.5% of 1000.00 is 25.00, and a thirtieth of that is 0.8333, printed as 0.83 a day. The
    // interest and fine dates both come from DataMora, the day after the due date.
    d.PercJuros = LerPercentual("2,5");
    d.PercMulta = LerPercentual("2");
    d.DiasProtesto = 5;
    d.DataProt = "15/02/2026";
    std::string esperado = Trocar(
        kGolden,
        "PercentualMoraJuros=0.0000\r\nValorMoraJuros=0.00\r\nPercentualMulta=0.0000\r\n",
        "PercentualMoraJuros=2.5000\r\nValorMoraJuros=0.83\r\nDataMoraJuros=11/02/2026\r\nPercentualMulta=2.0000\r\n"
        "DataMulta=11/02/2026\r\nDataProtesto=15/02/2026\r\n"
    );
    // The instruction also ends the Instrucao1 line, which comes first. The trailing "Sacado."
    // makes the match fall on Mensagem, the one line that gains the interest note; there the rate
    // has two decimals, not four.
    esperado = Trocar(
        esperado,
        "Não receber após 30 dias\r\nSacado.",
        "Não receber após 30 dias|Apos o vencimento cobrar juros de 2.50% (0.83 por dia).\r\nSacado."
    );
    EXPECT_EQ(ComporIniTitulo(d), esperado);

    // DataProt is still set here: it is the number of days that decides whether the protest line
    // is written.
    d.DiasProtesto = 0;
    EXPECT_EQ(ComporIniTitulo(d).find("DataProtesto"), std::string::npos);
}

TEST(BoletoIni, PayerBankAndLineBreaks) {
    TBoletoIniDados d = Base();
    // A CNPJ makes the payer Pessoa=1, where the CPF of Base() gives 0.
    d.Documento = "45.997.418/0001-53";
    // Each CR or LF becomes one space, so a CRLF leaves two. A raw line break would end the INI
    // value early.
    d.Instrucao = "Linha 1\r\nLinha 2\nfim";
    // With no bank text, the number is padded to three digits: 1 becomes "001".
    d.Banco = NumeroBanco("", 1);
    d.BancoLegado = 1;
    const std::string ini = ComporIniTitulo(d);
    EXPECT_NE(ini.find("\r\nSacado.Pessoa=1\r\n"), std::string::npos);
    EXPECT_NE(ini.find("\r\nInstrucao1=Linha 1  Linha 2 fim\r\n"), std::string::npos);
    EXPECT_NE(ini.find("|Linha 1  Linha 2 fim\r\n"), std::string::npos);
    EXPECT_NE(ini.find("[Banco]\r\nNumero=001\r\n"), std::string::npos);
    EXPECT_NE(ini.find("\r\nModalidade=019\r\n"), std::string::npos);  // the variation for bank 1

    TBoletoIniDados semSacado = Base();
    // Without a document the line is still written, empty, and the payer counts as Pessoa=0.
    semSacado.Sacado = semSacado.Documento = "";
    EXPECT_NE(ComporIniTitulo(semSacado).find("\r\nSacado.CNPJCPF=\r\nSacado.Pessoa=0\r\n"), std::string::npos);
}

TEST(BoletoIni, ValuesAndRefusals) {
    // The bank text, trimmed, wins over the number.
    EXPECT_EQ(NumeroBanco(" 341 ", 1), "341");
    EXPECT_EQ(NumeroBanco("", 0), "000");
    EXPECT_EQ(LerPercentual(""), 0);
    EXPECT_EQ(LerPercentual("abc"), 0);
    EXPECT_EQ(LerPercentual(" 1.75 "), 1.75);
    // LerPercentual turns whatever is not a finite number from zero up into 0, while
    // PercentualDoTexto reports it as no value. NaN needs its own refusal because it compares
    // false with everything, so a plain "less than zero" test would let it through; "1e400" is
    // beyond the range of a double.
    for (const std::string_view naoNumero : {"nan", "NaN", "-nan", "inf", "INFINITY", "-inf", "1e400", "-1", "abc"}) {
        SCOPED_TRACE(std::string(naoNumero));
        EXPECT_EQ(LerPercentual(naoNumero), 0);
        EXPECT_FALSE(PercentualDoTexto(naoNumero).has_value());
    }
    // A blank field is a valid zero, unlike text that is not a number.
    EXPECT_EQ(PercentualDoTexto(" "), 0.0);
    EXPECT_EQ(PercentualDoTexto("2,5"), 2.5);
    // Checks just that thousands are not grouped and the decimal mark is no comma. The last digit
    // is left open, since 1234567.005 has no exact binary form.
    EXPECT_EQ(FormatarDecimal(1234567.005, 2).find(','), std::string::npos);
    EXPECT_EQ(IniSafe("a\r\nb\nc\rd"), "a  b c d");

    TBoletoIniDados d = Base();
    // With a blank number the 42 can only come from TituloId.
    d.NumeroDocumento = "  ";
    EXPECT_NE(ComporIniTitulo(d).find("NumeroDocumento=42\r\n"), std::string::npos);
    d.Cedente = " ";
    EXPECT_THROW(
        {
            try {
                ComporIniTitulo(d);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Nome do cedente não cadastrado nos dados da empresa");
                // Rethrown so that EXPECT_THROW still sees the exception after its message has
                // been compared.
                throw;
            }
        },
        std::runtime_error
    );
    // Starts afresh: the blank Cedente left in d would be refused as well, with its own message.
    d = Base();
    d.CnpjCedente = "";
    try {
        ComporIniTitulo(d);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CNPJ do cedente não cadastrado nos dados da empresa");
    }
}
}  // namespace

TEST(BoletoCodigos, ALineIsReadAsItsBarcodeAndCheckedAgainstTheBoleto) {
    // The line and the barcode hold the same digits in another order. The barcode is bank and
    // currency "0019", general digit 2, due factor 0000, amount 0000100000 (1000.00) and 25 free
    // digits. The line splits the free digits 5, 10 and 10 over three fields, each closed by its
    // own check digit (9, 4 and 4), and moves the general digit, factor and amount to the end.
    const std::string linha = "00190.00009 01234.567004 00000.000174 2 00000000100000";
    const std::string barras = "00192000000001000000000001234567000000000017";
    EXPECT_EQ(BoletoBarrasDaLinha(linha).value_or("-"), barras);
    EXPECT_EQ(BoletoBarrasDaLinha("00190000090123456700400000000174200000000100000").value_or("-"), barras);
    EXPECT_EQ(BoletoBarras("", barras).value_or("-"), barras);
    EXPECT_EQ(BoletoBarras(linha, "").value_or("-"), barras);
    // The last one has the length of a line but ends in a letter.
    for (const char* fora : {"LD-1", "", "0019.0", "00190.00009 01234.567004 00000.000172 1 0000000010000X"})
        EXPECT_FALSE(BoletoBarrasDaLinha(fora)) << fora;
    EXPECT_FALSE(BoletoBarrasDoCodigo("0019100000000100000000000123456700000000001"));  // 43 digits
    // Separators are the bank's spelling: the digits are the code; a barcode is kept as its digits, a line in the
    // printed spelling as sent and in another one as its digits.
    const std::string tracos = "00190-00009-01234-567004-00000-000174-2-00000000100000";
    EXPECT_EQ(BoletoBarrasDaLinha(tracos).value_or("-"), barras);
    EXPECT_EQ(BoletoBarrasDoCodigo("0019200000000100000000000123456700000000001-7").value_or("-"), barras);
    // The rows keep c_str() pointers, so linha, tracos and barras must outlive the table
    // unchanged.
    const struct {
        const char* Codigo;
        bool Barras;
        const char* Guardado;
    } grafias[] = {
        {linha.c_str(), false, linha.c_str()},
        {tracos.c_str(), false, "00190000090123456700400000000174200000000100000"},
        {"00190.00009-01234.567004 00000.000174 2 00000000100000",
         false,
         "00190000090123456700400000000174200000000100000"},
        // Only the printed grouping is kept as sent: any other grouping of spaces and dots is stored as digits.
        {"0019.00000.9 01234.567004 00000.000174 2 00000000100000",
         false,
         "00190000090123456700400000000174200000000100000"},
        {"0 0 1 9 0 0 0 0 0 9 0 1 2 3 4 5 6 7 0 0 4 0 0 0 0 0 0 0 0 1 7 4 2 0 0 0 0 0 0 0 0 1 0 0 0 0 0",
         false,
         "00190000090123456700400000000174200000000100000"},
        {"00190.00009 01234.567004 00000.000174 200000000100000",
         false,
         "00190000090123456700400000000174200000000100000"},
        {"00190.00009  01234.567004 00000.000174 2 00000000100000",
         false,
         "00190000090123456700400000000174200000000100000"},
        {"00190.00009 01234.567004 00000.000174 2 00000000100000 ",
         false,
         "00190000090123456700400000000174200000000100000"},
        {"00190000090123456700400000000174200000000100000", false, "00190000090123456700400000000174200000000100000"},
        {"0019000009 0123456700 4000000001 74200000000100000",
         false,
         "00190000090123456700400000000174200000000100000"},
        {barras.c_str(), true, barras.c_str()},
        {"00192 000000001000000000001234567000000000017", true, barras.c_str()},
        {"0019200000000100000000000123456700000000001-7", true, barras.c_str()},
        {"LD-1", false, "LD-1"},  // no code: left for the checks to refuse
        {"0019200000000100000000000123456700000000001/7", true, "0019200000000100000000000123456700000000001/7"},
    };
    // Barras says which of the two codes the text is meant to be. A slash is no separator, so that
    // last barcode comes back as it was sent, like "LD-1".
    for (const auto& g : grafias) EXPECT_EQ(BoletoCodigoNormalizado(g.Codigo, g.Barras), g.Guardado) << g.Codigo;
    // The due factor: days after 1997-10-07, 9999 on 2025-02-21 and 1000 again the day after.
    for (const auto& [dias, fator] : {std::pair<int64_t, int>{1000, 1000}, {9999, 9999}, {10000, 1000}, {10353, 1353}})
        EXPECT_EQ(BoletoFatorVencimento(dias).value_or(-1), fator) << dias;
    // From 1000 on the factor repeats after 9000 days: 10353 is 9353 past day 1000, leaving 353,
    // hence 1353. Day 999 lies before the first factor and gets none.
    EXPECT_FALSE(BoletoFatorVencimento(999));

    // Each row is a pair of codes set against a boleto's amount in centavos, bank, stored codes
    // and due date. Factor 1234 fits day 10234, which is 1234 plus 9000, but not 10235, while
    // factor 0000 fits either. The general digit is 11 minus the weighted sum modulo 11, with 10
    // and 11 written as 1. For the base barcode the sum is 284, remainder 9, digit 2; factor 1234
    // adds 60, giving 344, remainder 3, digit 8. It is therefore never 0. An empty bank skips the
    // bank check.
    const struct {
        const char* Linha;
        const char* Barras;
        int64_t Centavos;
        const char* Banco;
        const char* Motivo;  // a piece of the refusal, "" when the codes may be the boleto's
        const char* LinhaGuardada = "";
        const char* BarrasGuardadas = "";
        int64_t Dias = -1;  // the boleto's due date as days after 1997-10-07, -1 for none
    } cases[] = {
        {linha.c_str(), barras.c_str(), 100000, "001", ""},
        {linha.c_str(), "", 100000, "", ""},
        {"", barras.c_str(), 100000, "001", ""},
        // Outside the interbank layout: no charge a check can read, never this boleto's.
        {"LD-1", "CB-1", 100000, "001", "fora do padrão"},
        {"", "CB-1", 100000, "001", "codigoBarras fora do padrão"},
        {"00190.00009 01234.567004 00000.000174 2 0000000010000", "", 100000, "001", "linhaDigitavel fora do padrão"},
        {"00190.00009 01234.567004 00000.000174 2 00000000100000/", "", 100000, "001", "fora do padrão"},
        {linha.c_str(), "0019200000000100000000000123456700000000001", 100000, "001", "codigoBarras fora do padrão"},
        // Dashes between the digits: the same checks as the printed spelling.
        {tracos.c_str(), "0019200000000100000000000123456700000000001-7", 100000, "001", ""},
        {"00190-00009-01234-567004-00000-000175-2-00000000100000", "", 100000, "001", "campo"},
        {tracos.c_str(), "", 200000, "001", "valor 1000,00"},
        {tracos.c_str(), "", 100000, "237", "banco 001"},
        // The due factor: the boleto's due date, or none printed.
        {"", "00198123400001000000000001234567000000000017", 100000, "001", "", "", "", 10234},
        {"", "00198123400001000000000001234567000000000017", 100000, "001", "fator de vencimento 1234", "", "", 10235},
        {"", "00192000000001000000000001234567000000000017", 100000, "001", "", "", "", 10235},
        {linha.c_str(), "00191000000001000000000001234567000000000027", 100000, "", "outro código de barras"},
        {linha.c_str(), barras.c_str(), 100000, "237", "banco 001"},
        {linha.c_str(), barras.c_str(), 200000, "001", "valor 1000,00"},
        {"", "00191000000000000000000001234567000000000017", 200000, "001", ""},  // no amount printed
        // Corrupted codes: the due factor moved with the general digit left, or set to any digit but its own.
        {"", "00192123400001000000000001234567000000000017", 100000, "001", "dígito verificador geral"},
        {"", "00193123400001000000000001234567000000000027", 100000, "001", "dígito verificador geral"},
        {"", "00190000000001000000000001234567000000000017", 100000, "001", "dígito verificador geral"},
        {"00190.00009 01234.567004 00000.000174 3 00000000100000", "", 100000, "001", "dígito verificador geral"},
        {"00190.00009 01234.567004 00000.000174 2 12340000100000", "", 100000, "001", "dígito verificador geral"},
        // A field digit off, or a free-field digit changed under its field digit.
        {"00191.00009 01234.567004 00000.000174 2 00000000100000", "", 100000, "001", "campo"},
        {"00190.00009 01234.567005 00000.000174 2 00000000100000", "", 100000, "001", "campo"},
        {"00190.00009 01234.567004 00000.000175 2 00000000100000", "", 100000, "001", "campo"},
        {"00190.00009 01234.567004 00000.000274 2 00000000100000", "", 100000, "001", "campo"},
        // A code given alone is one code with the one the boleto keeps.
        {linha.c_str(), "", 100000, "001", "", "", barras.c_str()},
        {"", barras.c_str(), 100000, "001", "", linha.c_str(), ""},
        {"", "00198123400001000000000001234567000000000017", 100000, "001", "guardada", linha.c_str(), ""},
        {"00190.00009 01234.567004 00000.000174 8 12340000100000", "", 100000, "001", "guardado", "", barras.c_str()},
        {linha.c_str(), barras.c_str(), 100000, "001", "", "00190.00009 01234.567004 00000.000273 1 00000000100000"},
        {"", barras.c_str(), 100000, "001", "", "LD-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Linha) + " / " + c.Barras);
        // The stored codes matter when one code arrives alone: it must then name the same charge
        // as the stored other one. Rows that send both codes pass whatever line is stored, and a
        // stored text that cannot be read, such as "LD-1", does not block a good barcode. A
        // negative Dias stands for a boleto without a due date to compare.
        const std::string motivo = BoletoCodigosDeOutro(
            c.Linha,
            c.Barras,
            c.Centavos,
            c.Banco,
            c.LinhaGuardada,
            c.BarrasGuardadas,
            c.Dias < 0 ? std::nullopt : std::optional<int64_t>(c.Dias)
        );
        // Accepted codes need an exact comparison: find("") succeeds in any text, so the search
        // below would pass even on a refusal.
        if (std::string_view(c.Motivo).empty())
            EXPECT_EQ(motivo, "") << c.Linha << " / " << c.Barras;
        else
            EXPECT_NE(motivo.find(c.Motivo), std::string::npos) << motivo;
    }
}
