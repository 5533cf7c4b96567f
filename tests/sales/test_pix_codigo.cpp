/*
 * Tests the PIX charge command: the text code with its checksum, the txid and amount texts, the
 * reading of a reference month, the HTML body and the e-mail sent through curl. The code tests
 * pass the result of GerarPixPayload to CodigoValido, which recomputes the closing checksum with a
 * second algorithm and returns the elements for comparison. Elementos is applied again to elements
 * 26 and 62, whose values are element lists themselves. The e-mail tests run against TFakeCurl and
 * read back what call n received, so the numbers follow the order of the sends within a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sales/uCommandCobrancaPix.hpp"
#include "core/userverconfig.hpp"
#include "sales/FakeCurl.hpp"

using Pix = TCommandCobrancaPix;

namespace {
// CRC-16/CCITT-FALSE through a lookup table, written apart from the code under test.
uint16_t Crc16Tabela(const std::string& s) {
    // The lambda fills the table on the first call, and later calls reuse it.
    static const std::vector<uint16_t> tabela = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            unsigned v = i << 8;
            // For i = 1, seven shifts take 0x0100 to 0x8000, and the eighth moves that bit out and
            // mixes in the polynomial, giving 0x11021. Bits above the sixteenth pile up in v,
            // since just bit 15 is tested, and the cast below cuts them off: t[1] is 0x1021.
            for (int b = 0; b < 8; ++b) v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
            t[i] = static_cast<uint16_t>(v);
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    // For a first byte '1' (0x31) the index is 0xFF ^ 0x31 = 0xCE. The cast drops what crc << 8
    // pushes beyond 16 bits. An empty text skips the loop and returns 0xFFFF.
    for (const unsigned char c : s) crc = static_cast<uint16_t>((crc << 8) ^ tabela[((crc >> 8) ^ c) & 0xFF]);
    return crc;
}

// Top-level elements of a code, by id; fails the test on a malformed length.
std::map<std::string, std::string> Elementos(const std::string& s) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        // ASSERT macros need a void function, so the failure is recorded here and the break below
        // keeps substr within the text.
        EXPECT_LE(i + 4, s.size()) << s;
        if (i + 4 > s.size()) break;
        const std::string id = s.substr(i, 2);
        // The length is two decimal digits, so a value holds at most 99 bytes. "540512.50" reads
        // as id 54, length 5 and value 12.50, and i moves on by 9.
        const size_t len = std::stoul(s.substr(i + 2, 2));
        EXPECT_LE(i + 4 + len, s.size()) << s;
        // On an overlong length substr clips the value, and the step below carries i past the end,
        // which stops the loop. A repeated id keeps its last value.
        out[id] = s.substr(i + 4, len);
        i += 4 + len;
    }
    return out;
}

// Checks the closing CRC with the independent table and returns the elements.
std::map<std::string, std::string> CodigoValido(const std::string& codigo) {
    EXPECT_GE(codigo.size(), 8u);
    // The checksum covers its own id and length, "6304", so just the last four digits are left out
    // of the sum.
    const std::string corpo = codigo.substr(0, codigo.size() - 4);
    char hex[5];
    // The padding matters for values below 0x1000, which must still give four digits. The fifth
    // byte of hex is the terminator.
    std::snprintf(hex, sizeof hex, "%04X", Crc16Tabela(corpo));
    EXPECT_EQ(codigo.substr(codigo.size() - 8, 4), "6304");
    EXPECT_EQ(codigo.substr(codigo.size() - 4), hex) << codigo;
    return Elementos(codigo);
}
}  // namespace

// 0x29B1 is the well-known check value of this CRC for "123456789", so a wrong polynomial or start
// value shows up here without the table above. An empty value still gets its length: "0500".
TEST(PixBrCode, CrcOfTheStandardCheckString) {
    EXPECT_EQ(Pix::CalcularCRC16("123456789"), 0x29B1);
    EXPECT_EQ(Pix::CalcularCRC16(""), 0xFFFF);
    EXPECT_EQ(Pix::BuildTLV("54", "12.50"), "540512.50");
    EXPECT_EQ(Pix::BuildTLV("05", ""), "0500");
}

// Lengths can be checked by adding up: element 26 holds 18 + 15 + 16 = 49 bytes and element 62
// holds 4 + 12 = 16.
TEST(PixBrCode, WholeCodeOfASimpleCharge) {
    const std::string codigo = Pix::GerarPixPayload("12345678900", "Fulano de Tal", "Brasilia", 10, "PIX1C2012026");
    // Worked out by hand, CRC by a separate implementation.
    EXPECT_EQ(
        codigo,
        "00020126490014br.gov.bcb.pix0111123456789000212PIX1C2012026520400005303986540510.005802BR5913Fulano de "
        "Tal6008Brasilia62160512PIX1C2012026630410FD"
    );
    CodigoValido(codigo);
    // The same arguments must give the same code, so neither the clock nor a counter may enter it.
    EXPECT_EQ(codigo, Pix::GerarPixPayload("12345678900", "Fulano de Tal", "Brasilia", 10, "PIX1C2012026"));
}

// The same txid appears twice with different limits: whole in element 26 when there is room, and
// cut to 25 bytes in element 62. The name is cut to 25 bytes and the city to 15, counted in bytes
// but without splitting an accented letter. In "Campos do Jordão" the ã takes bytes 15 and 16, so
// the cut falls back to 14 bytes.
TEST(PixBrCode, LengthsAndCuts) {
    const std::string txid30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    const std::string nome40 = "Empresa de Nome Bem Comprido Limitada SA";
    const std::string cidade = "São José dos Campos";  // each accented letter is two bytes
    struct TCaso {
        const char* Nome;
        double Valor;
        std::string Txid, Titular, Cidade;
        // The expected texts, named after the element that carries them.
        std::string Tx26, Tx62, Valor54, Nome59, Cidade60;
    };
    const TCaso casos[] = {
        {"txid of 30 bytes", 1, txid30, "A", "B", txid30, txid30.substr(0, 25), "1.00", "A", "B"},
        {"amount 12.5", 12.5, "T", "A", "B", "T", "T", "12.50", "A", "B"},
        {"amount zero", 0, "T", "A", "B", "T", "T", "0.00", "A", "B"},
        {"half cent rounds up", 0.005, "T", "A", "B", "T", "T", "0.01", "A", "B"},
        {"name of 40", 1, "T", nome40, "B", "T", "T", "1.00", nome40.substr(0, 25), "B"},
        {"accented city", 1, "T", "A", cidade, "T", "T", "1.00", "A", "São José dos "},
        {"accent ending on byte 15", 1, "T", "A", "Mogi das Cruzés", "T", "T", "1.00", "A", "Mogi das Cruzé"},
        {"accent across byte 15", 1, "T", "A", "Campos do Jordão", "T", "T", "1.00", "A", "Campos do Jord"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Nome);
        auto e = CodigoValido(Pix::GerarPixPayload("chave@example.com", c.Titular, c.Cidade, c.Valor, c.Txid));
        // e[...] inserts an empty text for a missing id, which then fails its comparison, while
        // at() throws. Either way a missing element fails the test.
        const auto conta = Elementos(e["26"]);
        EXPECT_EQ(conta.at("00"), "br.gov.bcb.pix");
        EXPECT_EQ(conta.at("01"), "chave@example.com");
        EXPECT_EQ(conta.at("02"), c.Tx26);
        EXPECT_EQ(Elementos(e["62"]).at("05"), c.Tx62);
        EXPECT_EQ(e["54"], c.Valor54);
        EXPECT_EQ(e["59"], c.Nome59);
        EXPECT_EQ(e["60"], c.Cidade60);
        EXPECT_EQ(e["00"], "01");
        EXPECT_EQ(e["52"], "0000");
        EXPECT_EQ(e["53"], "986");
        EXPECT_EQ(e["58"], "BR");
        // count is used because e["01"] would create the element it is looking for.
        EXPECT_EQ(e.count("01"), 0u);
    }
}

// Element 26 holds at most 99 bytes: 18 go to the fixed first part, 4 plus its length to the key,
// and 4 to the txid's id and length. A key of 60 leaves 99 - 18 - 64 - 4 = 13 bytes of txid. At 73
// an empty txid element still fits, and at 77 there is no room for its header, so it is left out.
TEST(PixBrCode, LongKeysKeepTheKeyAndShortenTheTxid) {
    const std::string txid = "PIX123456C789012026ABCDEF";
    struct TCaso {
        size_t Chave;
        std::string Tx26;  // "-" when the element cannot fit at all
    };
    const TCaso casos[] = {{48, txid}, {60, txid.substr(0, 13)}, {73, ""}, {77, "-"}};
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Chave);
        const std::string chave(c.Chave, 'k');
        auto e = CodigoValido(Pix::GerarPixPayload(chave, "Nome", "Cidade", 5, txid));
        EXPECT_LE(e["26"].size(), 99u);
        const auto conta = Elementos(e["26"]);
        EXPECT_EQ(conta.at("01"), chave);
        if (c.Tx26 == "-") {
            EXPECT_EQ(conta.count("02"), 0u);
        } else {
            EXPECT_EQ(conta.at("02"), c.Tx26);
        }
        // Element 62 has its own room, so a long key does not shorten the txid there.
        EXPECT_EQ(Elementos(e["62"]).at("05"), txid);
    }
}

// Each variant differs from the base in one argument. A 16-bit checksum can collide in general, so
// the test holds for these chosen inputs.
TEST(PixBrCode, AnyChangedInputChangesTheCrc) {
    const std::string base = Pix::GerarPixPayload("k", "Nome", "Cidade", 5, "T1");
    const std::string variantes[] = {
        Pix::GerarPixPayload("x", "Nome", "Cidade", 5, "T1"),
        Pix::GerarPixPayload("k", "Nomf", "Cidade", 5, "T1"),
        Pix::GerarPixPayload("k", "Nome", "Cidadf", 5, "T1"),
        Pix::GerarPixPayload("k", "Nome", "Cidade", 5.01, "T1"),
        Pix::GerarPixPayload("k", "Nome", "Cidade", 5, "T2"),
    };
    for (const std::string& v : variantes) {
        CodigoValido(v);
        EXPECT_NE(v.substr(v.size() - 4), base.substr(base.size() - 4)) << v;
    }
}

// The escape works on bytes, so Ç becomes %C3%87. A space becomes %20 and a plus %2B, while - . _
// ~ stay as they are. The slash that ends the base address is not doubled.
TEST(PixBrCode, PictureAddressEncodesEveryReservedByte) {
    ServerConfig().PixQrCodeBaseUrl = "https://qr.example.com/";
    EXPECT_EQ(
        Pix::GerarQRCodeURL("a b/c@d-e.f_g~h+Ç"),
        "https://qr.example.com/v1/create-qr-code/?size=250x250&data=a%20b%2Fc%40d-e.f_g~h%2B%C3%87"
    );
    const std::string codigo = Pix::GerarPixPayload("fulano@example.com", "Nome", "São Paulo", 1, "T");
    const std::string url = Pix::GerarQRCodeURL(codigo);
    EXPECT_NE(url.find("fulano%40example.com"), std::string::npos);
    EXPECT_NE(url.find("S%C3%A3o%20Paulo"), std::string::npos);
}

// An empty first part reads as 0. The txid is cut to 25 bytes: "PIX1234567890C1234567" takes 21,
// so four digits of "012026" remain. FormatarValor rounds before it groups, so 999.999 carries
// into a new thousand.
TEST(PixCharge, TxidAndAmountTexts) {
    EXPECT_EQ(Pix::MontarTxid("77", 45, "012026"), "PIX77C45012026");
    EXPECT_EQ(Pix::MontarTxid("", 45, "012026"), "PIX0C45012026");
    EXPECT_EQ(Pix::MontarTxid("1234567890", 1234567, "012026"), "PIX1234567890C12345670120");
    EXPECT_EQ(Pix::MontarTxid("1234567890", 1234567, "012026").size(), 25u);
    EXPECT_EQ(Pix::FormatarValor(1234567.891), "1.234.567,89");
    EXPECT_EQ(Pix::FormatarValor(0), "0,00");
    EXPECT_EQ(Pix::FormatarValor(999.999), "1.000,00");
}

// A reference month is read whole: every spelling of a month is that month, anything else is none (never a guess
// from the clock).
TEST(PixCharge, ReferenceMonthSpellings) {
    struct TGrafia {
        std::string_view Texto;
        int Mes;  // 0: refused
        int Ano;
    };
    // Without a separator the text must have six digits. With one separator the month has one or
    // two digits and the year two or four, a two-digit year counting from 2000. Years 1999 and
    // 9999 are refused, and 2099 is accepted. The zero-width space is written as two literals
    // because a hex escape would otherwise swallow the digits after it.
    const TGrafia grafias[] = {
        {"012025", 1, 2025},
        {"01/2025", 1, 2025},
        {"1/2025", 1, 2025},
        {" 1.2025 ", 1, 2025},
        {"01-2025", 1, 2025},
        {"01 2025", 1, 2025},
        {"01/25", 1, 2025},
        {"1/25", 1, 2025},
        {"122031", 12, 2031},
        {"12.2031", 12, 2031},
        {"", 0, 0},
        {"ab2025", 0, 0},
        {"01/2025xyz", 0, 0},
        {"0120250", 0, 0},
        {"12025", 0, 0},
        {"0125", 0, 0},
        {"01//2025", 0, 0},
        {"13/2025", 0, 0},
        {"00/2025", 0, 0},
        {"012025 1", 0, 0},
        {"110000", 0, 0},
        {"-12026", 0, 0},
        {"01\xE2\x80\x8B"
         "2025",
         0,
         0},
        {"01/+025", 0, 0},
        {"01/2025\n2", 0, 0},
        {"1x2025", 0, 0},
        {"011/2025", 0, 0},
        {"2025-01", 0, 0},
        {"01/0001", 0, 0},
        {"1/0099", 0, 0},
        {"01/9999", 0, 0},
        {"01/1999", 0, 0},
        {"12/2099", 12, 2099},
    };
    for (const TGrafia& g : grafias) {
        SCOPED_TRACE(g.Texto);
        const std::optional<TMesRef> m = Pix::LerMesRef(g.Texto);
        ASSERT_EQ(m.has_value(), g.Mes != 0);
        if (m) {
            EXPECT_EQ(m->Mes, g.Mes);
            EXPECT_EQ(m->Ano, g.Ano);
        }
    }
}

// Markup characters in the name, the code and the reference must arrive as entities, the quote
// included, so that a value cannot open a tag or end an attribute.
TEST(PixCharge, HtmlBodyEscapesValues) {
    const std::string html =
        Pix::MontarEmailHTML("<b>Zé & Cia</b>", "1.234,56", "10/01/2026", "0002012633\"x", "T<1>", "01/2026");
    EXPECT_NE(html.find("Olá, <strong>&lt;b&gt;Zé &amp; Cia&lt;/b&gt;</strong>!"), std::string::npos);
    EXPECT_EQ(html.find("<b>Zé"), std::string::npos);
    EXPECT_NE(html.find("R$ 1.234,56"), std::string::npos);
    EXPECT_NE(html.find("Referência: T&lt;1&gt;"), std::string::npos);
    EXPECT_NE(html.find("0002012633&quot;x"), std::string::npos);
    EXPECT_NE(html.find("alt=\"QR Code PIX\" width=\"220\" height=\"220\""), std::string::npos);
    EXPECT_NE(html.find("<title>Cobrança PIX</title>"), std::string::npos);
    EXPECT_NE(html.find("Sua cobrança referente ao mês <strong>01/2026</strong>"), std::string::npos);
}

// gtest builds a new fixture for each test, so the fake's calls count from 1 again.
class TEmailCurl : public ::testing::Test {
protected:
    TFakeCurl Curl;
};

TEST_F(TEmailCurl, MessageFileAndArgumentsPerPort) {
    TConfigSMTP smtp;
    smtp.Host = "mail.example.com";
    smtp.Usuario = "user@example.com";
    // The quote and the backslash must be escaped in curl's config file, where the value stands
    // between quotes.
    smtp.Senha = "s3cr\"et\\x";
    // Line breaks are removed from header values. Kept, this one would add a Bcc header of its
    // own.
    smtp.RemetNome = "Loja\r\nBcc: vitima@example.com";
    smtp.RemetEmail = "loja@example.com";
    struct TCaso {
        int Porta;
        bool Ssl;
        std::string Url;
    };
    // Port 465 speaks TLS from the start, hence smtps even with SSL false. The other two use smtp,
    // with --ssl-reqd demanding the upgrade.
    const TCaso casos[] = {
        {465, false, "smtps://mail.example.com:465"},
        {587, true, "smtp://mail.example.com:587"},
        {25, true, "smtp://mail.example.com:25"},
    };
    int n = 0;
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Porta);
        smtp.Porta = c.Porta;
        smtp.SSL = c.Ssl;
        ASSERT_TRUE(Pix::EnviarEmail("cliente@example.com", "Zé\nX-Evil: 1", "Cobrança PIX - 01/2026", "<p>x</p>", smtp)
        );
        ++n;
        const std::vector<std::string> args = Curl.Args(n);
        // Stops here on a wrong count, since the loop and args[9] index by position.
        ASSERT_EQ(args.size(), 17u);
        // "*" marks the two paths, which are not compared with a fixed text.
        const std::vector<std::string> esperados = {
            "--url",
            c.Url,
            "--config",
            "*",
            "--mail-from",
            "loja@example.com",
            "--mail-rcpt",
            "cliente@example.com",
            "--upload-file",
            "*",
            "--ssl-reqd",
            "--silent",
            "--show-error",
            "--connect-timeout",
            "20",
            "--max-time",
            "120"};
        for (size_t i = 0; i < args.size(); ++i) {
            if (esperados[i] != "*") {
                EXPECT_EQ(args[i], esperados[i]) << i;
            }
            // Command-line arguments can be read by other local users, so the password travels in
            // the config file.
            EXPECT_EQ(args[i].find("s3cr"), std::string::npos);
        }
        EXPECT_NE(args[9].find("/tmp/tarlixpix_"), std::string::npos);
        EXPECT_EQ(args[9].substr(args[9].size() - 4), ".eml");
        EXPECT_EQ(Curl.Ler(n, "conf"), "user = \"user@example.com:s3cr\\\"et\\\\x\"\n");
        EXPECT_EQ(Curl.Ler(n, "mode"), "600\n");
        EXPECT_EQ(
            Curl.Ler(n, "eml"),
            "From: LojaBcc: vitima@example.com <loja@example.com>\r\n"
            "To: ZéX-Evil: 1 <cliente@example.com>\r\n"
            "Subject: Cobrança PIX - 01/2026\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "X-Mailer: Tarlix-AppServer\r\n"
            "\r\n"
            "<p>x</p>"
        );
        EXPECT_TRUE(Curl.TmpVazio());
    }
}

// A refused recipient still counts as a call, while a program that cannot be started, by name or
// by path, adds none. In the three cases the temporary files must be gone afterwards.
TEST_F(TEmailCurl, FailuresReturnFalseAndLeaveNoFile) {
    TConfigSMTP smtp;
    smtp.Host = "mail.example.com";
    Curl.Recusar("recusado@example.com\n");
    EXPECT_FALSE(Pix::EnviarEmail("recusado@example.com", "X", "S", "B", smtp));
    EXPECT_EQ(Curl.Chamadas(), 1);
    EXPECT_TRUE(Curl.TmpVazio());

    ServerConfig().EmailCurlPath = "curl-que-nao-existe-vexa";
    EXPECT_FALSE(Pix::EnviarEmail("cliente@example.com", "X", "S", "B", smtp));
    ServerConfig().EmailCurlPath = (Curl.Base() / "nao-existe" / "curl").string();
    EXPECT_FALSE(Pix::EnviarEmail("cliente@example.com", "X", "S", "B", smtp));
    EXPECT_TRUE(Curl.TmpVazio());
    EXPECT_EQ(Curl.Chamadas(), 1);
}

// args[9] is the uploaded message file. A name built from the time alone would repeat here.
TEST_F(TEmailCurl, TwoMessagesInOneSecondGetTheirOwnFiles) {
    TConfigSMTP smtp;
    smtp.Host = "h";
    ASSERT_TRUE(Pix::EnviarEmail("a@example.com", "A", "S", "corpo A", smtp));
    ASSERT_TRUE(Pix::EnviarEmail("b@example.com", "B", "S", "corpo B", smtp));
    EXPECT_NE(Curl.Args(1)[9], Curl.Args(2)[9]);
    EXPECT_NE(Curl.Ler(1, "eml").find("corpo A"), std::string::npos);
    EXPECT_NE(Curl.Ler(2, "eml").find("corpo B"), std::string::npos);
}
