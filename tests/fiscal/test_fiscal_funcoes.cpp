/*
 * Pins down, row by row, how the fiscal helpers read access keys and protocol records out of XML,
 * map a service reply to a status, message and data, and check, describe and apply a fiscal
 * context. Most tests hold a local table of cases and a loop that calls one helper per row, with
 * SCOPED_TRACE naming the row when an expectation fails. Shared between tests are just the
 * constant key kChaveFuncoes and the builder ValidContext, which hands out a fresh context, so the
 * tests can run in any order. Expected messages are compared word for word in many rows, so
 * rewording one in the helpers means changing it here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commands/fiscal/uFiscalContexto.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"

namespace {
// Params is the whole JSON object handed to FiscalSafeInt, not the single value, so that a missing
// member can be a case of its own beside one that is null or of the wrong type.
struct TSafeIntCase {
    const char* Name;
    ordered_json Params;
    int Expected;
};

TEST(FiscalSafeInt, Cases) {
    // A conversion counts only if the whole value makes sense as an int. 65.9 gives 65, where
    // rounding would give 66, and " 12 " gives 12 once its blanks are gone. "6x5" yields the
    // fallback rather than its leading 6, true is not taken as 1, and 99999999999 lies beyond the
    // 2147483647 a 32-bit int holds, so it falls back instead of wrapping.
    const TSafeIntCase cases[] = {
        {"absent", ordered_json::object(), 55},
        {"number", {{"modelo", 65}}, 65},
        {"float truncated", {{"modelo", 65.9}}, 65},
        {"string between blanks", {{"modelo", " 12 "}}, 12},
        {"empty string", {{"modelo", "  "}}, 55},
        {"non-numeric string", {{"modelo", "6x5"}}, 55},
        {"boolean", {{"modelo", true}}, 55},
        {"null", {{"modelo", nullptr}}, 55},
        {"out of range", {{"modelo", "99999999999"}}, 55},
    };
    for (const TSafeIntCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fallback 55 differs from the values the convertible rows expect (65 and 12), so a
        // row that wrongly fell back cannot pass for one that was converted.
        EXPECT_EQ(FiscalSafeInt(c.Params, "modelo", 55), c.Expected);
    }
}

// Exactly 44 digits, the length the key readers demand. Rows derive their bad keys from it by
// position: substr(0, 43) drops the last digit, and substr(0, 20) + "X" + substr(21) swaps the
// 21st character while keeping the length at 44. Changing the length here would quietly change
// what those rows test.
const std::string kChaveFuncoes = "35240111222333000181550010000000011000000015";

TEST(FiscalXmlTexts, AccessKey) {
    // An empty Expected means the reader gave no key, whatever the reason. In the non-digit row
    // the length is still 44, so just the digit check can refuse it. The character references
    // spell the marker: &#78; is N and &#x46; is F, so the value reads "NFe" plus the key once
    // decoded. Several rows hold a perfectly good key in infNFe and still expect nothing, because
    // the XML around it is malformed or another Id names a different key.
    const struct {
        const char* Name;
        std::string Xml;
        std::string Expected;
    } cases[] = {
        {"44 digits", "<infNFe Id=\"NFe" + kChaveFuncoes + "\" versao=\"4.00\"></infNFe>", kChaveFuncoes},
        {"an Id elsewhere naming another key",
         "<r><a Id=\"NFe" + std::string(44, '9') + "\"/><infNFe Id=\"NFe" + kChaveFuncoes + "\"/></r>",
         ""},
        {"too short", "<infNFe Id=\"NFe" + kChaveFuncoes.substr(0, 43), ""},
        {"non-digit inside",
         "<infNFe Id=\"NFe" + kChaveFuncoes.substr(0, 20) + "X" + kChaveFuncoes.substr(21) + "\"/>",
         ""},
        {"no marker", "<infNFe Id=\"CTe" + kChaveFuncoes + "\"/>", ""},
        {"single quotes", "<infNFe Id='NFe" + kChaveFuncoes + "'/>", kChaveFuncoes},
        {"blanks around '='", "<infNFe versao=\"4.00\"\n  Id =\t'NFe" + kChaveFuncoes + "'/>", kChaveFuncoes},
        {"character references", "<infNFe Id=\"&#78;&#x46;e" + kChaveFuncoes + "\"/>", kChaveFuncoes},
        {"a prefixed element",
         "<nfe:infNFe xmlns:nfe=\"x\" Id=\"NFe" + kChaveFuncoes + "\"></nfe:infNFe>",
         kChaveFuncoes},
        {"a commented Id is no attribute",
         "<r><!-- <infNFe Id=\"NFe" + std::string(44, '9') + "\"> --><infNFe Id='NFe" + kChaveFuncoes + "'/></r>",
         kChaveFuncoes},
        {"a prefixed Id is another attribute", "<infNFe x:Id=\"NFe" + kChaveFuncoes + "\"/>", ""},
        {"two roots", "<a/><infNFe Id=\"NFe" + kChaveFuncoes + "\"/>", ""},
        {"an end tag of another element", "<NFe><infNFe Id=\"NFe" + kChaveFuncoes + "\"></NFe></infNFe>", ""},
        {"a document type", "<!DOCTYPE r [<!ENTITY k \"1\">]><infNFe Id=\"NFe" + kChaveFuncoes + "\"/>", ""},
        {"an unknown entity", "<infNFe Id=\"&k;NFe" + kChaveFuncoes + "\"/>", ""},
        {"a repeated attribute", "<infNFe Id=\"NFe" + kChaveFuncoes + "\" Id=\"NFe" + kChaveFuncoes + "\"/>", ""},
        {"attributes not apart", "<infNFe a=\"1\"Id=\"NFe" + kChaveFuncoes + "\"/>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Called without a prefix, the reader looks for the NFe family, which is why the row whose
        // Id starts with "CTe" finds no key. This function cannot tell a refusal from a document
        // that names nothing; FiscalChaveDoXML can, through its Recusa.
        EXPECT_EQ(FiscalExtrairChaveDoXML(c.Xml), c.Expected);
    }
}

// A document's key is the Id of its one body element: an Id elsewhere never vouches for a body, whatever the family.
TEST(FiscalXmlTexts, AKeyComesOnlyFromTheOneBody) {
    // 43 nines and a zero make 44 digits, so this is a well-formed key that merely differs from
    // kChaveFuncoes. A row that is refused on its account is refused for the conflict, not for a
    // bad length or a stray character.
    const std::string outra = std::string(43, '9') + "0";
    // The body's name cannot be built from the prefix: "inf" + "CTe" would give infCTe, while the
    // element is infCte. Hence the three names are listed side by side for each family.
    const struct {
        const char* Prefixo;
        const char* Raiz;
        const char* Corpo;
    } familias[] = {{"NFe", "NFe", "infNFe"}, {"CTe", "CTe", "infCte"}, {"MDFe", "MDFe", "infMDFe"}};
    for (const auto& f : familias) {
        // Builds the complete attribute, for example Id="NFe3524...", with the prefix of the
        // family under test. It captures f by reference, so it has to be made inside the loop.
        // Rows that want a bare key, or one with blanks or another prefix around it, pass the key
        // to the format directly instead.
        const auto id = [&](const std::string& chave) { return fmt::format("Id=\"{}{}\"", f.Prefixo, chave); };
        // The rows split on where another key turns up. In an Id of any case or prefix, a
        // signature's reference, an authority's chNFe or chCTe, or the key value of a QR code, it
        // makes the whole document refused. In refNFe, chave, urlChave, a comment or CDATA outside
        // the QR code it is ignored, since a document may quote other keys there. The same key
        // repeated in one of the checked places does no harm.
        const struct {
            const char* Name;
            std::string Xml;
            std::string Chave;
            // Tells apart the two ways of ending with an empty Chave. A document that names a key
            // that cannot be trusted to its body is refused, while the last row, which has neither
            // body nor Id, gives an empty key and no refusal.
            bool Recusado;
        } cases[] = {
            {"its one body",
             fmt::format("<{0}><{1} {2}><x/></{1}></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes)),
             kChaveFuncoes,
             false},
            {"a protocol record's Id beside the body",
             fmt::format(
                 "<p><{0}><{1} {2}/></{0}><infProt Id=\"{3}123456789012345\"/></p>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 f.Prefixo
             ),
             kChaveFuncoes,
             false},
            {"an Id on the root over another's body",
             fmt::format("<{0} {2}><{1} {3}><x/></{1}></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), id(outra)),
             "",
             true},
            {"an Id on the root naming the body's own key",
             fmt::format("<{0} {2}><{1} {2}><x/></{1}></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes)),
             kChaveFuncoes,
             false},
            {"a signature's Id naming another key",
             fmt::format("<{0}><{1} {2}/><Signature {3}/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), id(outra)),
             "",
             true},
            {"a signature's reference to another key",
             fmt::format(
                 "<{0}><{1} {2}/><Signature><SignedInfo><Reference URI=\"#{3}{4}\"/></SignedInfo></Signature></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 f.Prefixo,
                 outra
             ),
             "",
             true},
            {"a signature's reference to its own body",
             fmt::format(
                 "<{0}><{1} {2}/><Signature><SignedInfo><Reference URI=\"#{3}{4}\"/></SignedInfo></Signature></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 f.Prefixo,
                 kChaveFuncoes
             ),
             kChaveFuncoes,
             false},
            {"another key with blanks around it",
             fmt::format(
                 "<{0}><{1} {2}/><Signature Id=\" {3}{4} \"/></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 f.Prefixo,
                 outra
             ),
             "",
             true},
            {"another key in a lower-case id",
             fmt::format("<{0} id=\"{3}\"><{1} {2}/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), outra),
             "",
             true},
            {"another key in a prefixed Id on the body",
             fmt::format("<{0} xmlns:x=\"u\"><{1} {2} x:Id=\"{3}\"/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), outra),
             "",
             true},
            {"another family's body naming another key",
             fmt::format("<{0}><{1} {2}/><infXYZ Id=\"XYZ{3}\"/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), outra),
             "",
             true},
            {"an authority's record of another key",
             fmt::format(
                 "<p><{0}><{1} {2}/></{0}><protNFe><infProt><chNFe>{3}</chNFe></infProt></protNFe></p>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 outra
             ),
             "",
             true},
            {"an authority's record of another key, the other family's",
             fmt::format(
                 "<p><{0}><{1} {2}/></{0}><protCTe><infProt><chCTe> {3} </chCTe></infProt></protCTe></p>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 outra
             ),
             "",
             true},
            {"the authority's record of its key, other keys in element texts",
             fmt::format(
                 "<p><{0}><{1} {2}><refNFe>{3}</refNFe><chave>{3}</chave></{1}></{0}><protNFe><infProt><chNFe>{4}"
                 "</chNFe></infProt></protNFe></p>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 outra,
                 kChaveFuncoes
             ),
             kChaveFuncoes,
             false},
            {"another key as 44 digits alone, before the body",
             fmt::format("<{0}><x Id=\"{3}\"/><{1} {2}/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes), outra),
             "",
             true},
            {"another key in a comment or CDATA",
             fmt::format(
                 "<{0}><!-- <x {3}/> --><{1} {2}><![CDATA[<x {3}/>]]></{1}></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 id(outra)
             ),
             kChaveFuncoes,
             false},
            // The QR code a consumer scans names the key as its first "p=" value, or as "chNFe=".
            {"a QR code naming another key",
             fmt::format(
                 "<{0}><{1} {2}/><infNFeSupl><qrCode><![CDATA[https://sefaz.sp/qr?p={3}|2|1|1|ABC]]></qrCode>"
                 "</infNFeSupl></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 outra
             ),
             "",
             true},
            {"an older QR code naming another key",
             fmt::format(
                 "<{0}><{1} {2}/><infNFeSupl><qrCode>https://sefaz.sp/qr?chNFe={3}&amp;nVersao=100</qrCode>"
                 "</infNFeSupl></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 outra
             ),
             "",
             true},
            {"a QR code naming its own key",
             fmt::format(
                 "<{0}><{1} {2}/><infNFeSupl><qrCode>https://sefaz.sp/qr?p={3}|2|1|1|ABC</qrCode><urlChave>"
                 "https://sefaz.sp/p={4}</urlChave></infNFeSupl></{0}>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 kChaveFuncoes,
                 outra
             ),
             kChaveFuncoes,
             false},
            {"an empty first body before another's",
             fmt::format(
                 "<r><{0}><{1} {2}/></{0}><{0}><{1} {3}><x/></{1}></{0}></r>",
                 f.Raiz,
                 f.Corpo,
                 id(kChaveFuncoes),
                 id(outra)
             ),
             "",
             true},
            {"an Id on the root over a body without one",
             fmt::format("<{0} {2}><{1} versao=\"4.00\"><x/></{1}></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes)),
             "",
             true},
            {"an Id on the root and no body", fmt::format("<{0} {1}><x/></{0}>", f.Raiz, id(kChaveFuncoes)), "", true},
            {"a body Id of another family",
             fmt::format("<{0}><{1} Id=\"XYZ{2}\"/></{0}>", f.Raiz, f.Corpo, kChaveFuncoes),
             "",
             true},
            {"a body Id of 43 digits",
             fmt::format("<{0}><{1} {2}/></{0}>", f.Raiz, f.Corpo, id(kChaveFuncoes.substr(1))),
             "",
             true},
            {"unreadable", fmt::format("<{0}><{1} {2}>", f.Raiz, f.Corpo, id(kChaveFuncoes)), "", true},
            {"no key named at all", fmt::format("<{0}>assinado</{0}>", f.Raiz), "", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.Prefixo) + ": " + c.Name);
            const TFiscalChaveXml r = FiscalChaveDoXML(c.Xml, f.Prefixo);
            EXPECT_EQ(r.Chave, c.Chave);
            // The refusal text itself is not compared, as its wording depends on the row; it is
            // printed on failure so that one can see which rule fired.
            EXPECT_EQ(r.Recusa.empty(), !c.Recusado) << r.Recusa;
            // The short form must agree with the full one on the same input: a refused document
            // yields an empty key there too, never the key that was found before the conflict.
            EXPECT_EQ(FiscalExtrairChaveDoXML(c.Xml, f.Prefixo), c.Chave);
        }
    }
}

// A start tag of as many attributes as one may carry (the Id among them) is read, and a name repeated at its end still
// refuses it; one of tens of thousands is refused at the bound, before its names are compared.
TEST(FiscalXmlTexts, ManyAttributesAreCheckedForRepeatsAtOnce) {
    // atributos(2) gives ` a0="1" a1="1"`. The blank in front of each attribute lets the text
    // follow the Id's closing quote directly, and it lets a row cut off the last attribute by
    // searching for the last blank.
    const auto atributos = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += fmt::format(" a{}=\"1\"", i);
        return s;
    };
    // One less than the bound because the Id written in front of them counts as well. With the 64
    // named in the refusal text, this makes a0 to a62, 63 attributes, and the Id fills the last
    // place.
    const std::string cheio = atributos(kFiscalXmlMaxAtributosPorElemento - 1);
    // The second row removes the last attribute before adding a0 again, so the element stays at
    // the bound and the refusal can come from the repeated name alone. The value differs on
    // purpose ("2" against "1"): a repeat is a matter of the name, whatever the values are.
    const struct {
        const char* Name;
        std::string Atributos;
        std::string Chave;
        std::string_view Recusa;
    } cases[] = {
        {"all apart", cheio, kChaveFuncoes, ""},
        {"the first one repeated last", cheio.substr(0, cheio.rfind(' ')) + " a0=\"2\"", "", "atributo repetido"},
        {"tens of thousands", atributos(40000), "", "XML com um elemento de mais de 64 atributos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The steady clock does not jump when the system time is changed, so the measured span is
        // real. It is started before the call and takes in the building of the text as well.
        const auto inicio = std::chrono::steady_clock::now();
        const TFiscalChaveXml r =
            FiscalChaveDoXML("<NFe><infNFe Id=\"NFe" + kChaveFuncoes + "\"" + c.Atributos + "/></NFe>");
        // Comparing 40000 names pair by pair would take about 800 million comparisons; three
        // seconds leave ample room for a reader that stops at the bound, even on a slow machine.
        // The check runs after the call returns, so it reports a slow read but does not cut it
        // short.
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(3));
        EXPECT_EQ(r.Chave, c.Chave);
        // The empty text needs its own branch: searching for "" succeeds in any string, so find
        // would let an unexpected refusal through in the row that must be read.
        if (c.Recusa.empty()) {
            EXPECT_EQ(r.Recusa, "");
        } else {
            EXPECT_NE(r.Recusa.find(c.Recusa), std::string::npos) << r.Recusa;
        }
    }
}

// The one protocol record is found whatever prefix names it, and only in the document's elements.
TEST(FiscalXmlTexts, ProtocolRecord) {
    // The prefix is passed with its colon ("nfe:") or as "", because it is pasted as it stands in
    // front of each tag name, opening and closing alike.
    const auto prot = [](std::string_view prefixo, std::string_view chave, std::string_view cStat) {
        return fmt::format(
            "<{0}protNFe><{0}infProt><{0}chNFe>{1}</{0}chNFe><{0}nProt>135240000000001</{0}nProt><{0}cStat>{2}</"
            "{0}cStat>"
            "</{0}infProt></{0}protNFe>",
            prefixo,
            chave,
            cStat
        );
    };
    // Where a record must be ignored or makes a second one, it carries the code 110 while the
    // right one carries 100, so that picking the wrong record would show in the result. In the
    // CDATA row the code is written &#49;00, which becomes 100 because 49 is the character 1; the
    // key and the code therefore have to be read from decoded text, not from the raw bytes.
    const struct {
        const char* Name;
        std::string Xml;
        std::string Recusa;  // "" when read: then its key and code
        // Compared only for records that were read; the 0 in the refused rows is a filler.
        int CStat;
    } cases[] = {
        {"plain", "<nfeProc>" + prot("", kChaveFuncoes, "100") + "</nfeProc>", "", 100},
        {"prefixed", "<nfe:nfeProc xmlns:nfe=\"x\">" + prot("nfe:", kChaveFuncoes, "100") + "</nfe:nfeProc>", "", 100},
        {"a second one under a prefix",
         "<nfeProc>" + prot("", kChaveFuncoes, "100") + prot("p:", kChaveFuncoes, "110") + "</nfeProc>",
         "XML com mais de um protocolo (protNFe)",
         0},
        {"one in a comment is no record",
         "<nfeProc><!--" + prot("", kChaveFuncoes, "110") + "-->" + prot("", kChaveFuncoes, "100") + "</nfeProc>",
         "",
         100},
        {"a key in CDATA and a code by reference",
         "<nfeProc><protNFe><infProt><chNFe><![CDATA[" + kChaveFuncoes +
             "]]></chNFe><nProt>135240000000001</nProt><cStat>&#49;00</cStat></infProt></protNFe></nfeProc>",
         "",
         100},
        {"unfinished", "<nfeProc>" + prot("", kChaveFuncoes, "100"), "XML mal formado: XML incompleto", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFiscalRegistroXml r = FiscalRegistroDoXml(c.Xml);
        // Compared exactly, so a row that expects "" also proves that nothing was refused. The key
        // and code are looked at only then.
        EXPECT_EQ(r.Recusa, c.Recusa);
        if (c.Recusa.empty()) {
            EXPECT_EQ(r.Chave, kChaveFuncoes);
            EXPECT_EQ(r.CStat, c.CStat);
        }
    }
}

TEST(FiscalXmlTexts, TagAndWholeDocument) {
    const std::string xml = "<prot><cStat>100</cStat><nProt>1</nProt></prot><cStat>135</cStat><x a=\"1\">v</x>";
    const struct {
        const char* Name;
        const char* Tag;
        // Where the search begins, not which occurrence is wanted. The first <cStat> opens at the
        // seventh character of the text, right after <prot>, so a start of 10 falls inside that
        // tag; the search misses it and goes on to the later one with 135. A start beyond the text
        // gives an empty result rather than an error.
        int Start;
        std::string Expected;
    } cases[] = {
        {"first", "cStat", 1, "100"},
        {"from a later position", "cStat", 10, "135"},
        {"missing", "xMotivo", 1, ""},
        {"tag with attributes does not match", "x", 1, ""},
        {"start past the end", "cStat", 1000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FiscalExtrairTagXML(xml, c.Tag, c.Start), c.Expected);
    }
    // Despite the name, this is no check that the XML is finished: neither of the two accepted
    // texts closes its root. What counts is that a whole document opens in it (nfeProc or NFe
    // here), as opposed to a protocol record alone, which is refused although it is well formed.
    // Code that needs sound XML has to rely on the readers that parse it.
    EXPECT_TRUE(FiscalXmlPareceCompleto("<?xml?><nfeProc versao=\"4.00\">"));
    EXPECT_TRUE(FiscalXmlPareceCompleto("<NFe xmlns=\"x\">"));
    EXPECT_FALSE(FiscalXmlPareceCompleto("<protNFe><infProt/></protNFe>"));
    EXPECT_FALSE(FiscalXmlPareceCompleto("<nfe>"));  // case-sensitive
}

// One reply of the service and what it must be mapped to. Data is what is left of the reply's
// "data" member, and stays an empty object when that is missing or not an object.
struct TFuncaoReplyCase {
    const char* Name;
    long Http;
    std::string Body;
    TRequestStatus Status;
    std::string Message;
    ordered_json Data;
    bool Certo = true;  // the service's own verdict; otherwise what became of the request is unknown
};

TEST(FiscalReply, Mapping) {
    // The extra member z sits beside the envelope's own to show that it reaches neither Message
    // nor Data. The same text is used again with HTTP 422, where the status code overrules the
    // success it claims.
    const std::string ok = R"({"status":"success","message":"Autorizado","data":{"cStat":100,"x":{"y":[1]}},"z":1})";
    // The text comes from message, or from detail when message is missing, empty or not a string;
    // only when both fail does the mapper supply its own words. Outside 200 it is put behind
    // "VexaFiscal HTTP n". An error envelope is certain on 200 or an ordinary 4xx such as 409, but
    // not on 408 or a 5xx, which may come from something between us and the service after the
    // request went through. Data is kept on errors too, so a caller can still see the cStat.
    const TFuncaoReplyCase cases[] = {
        {"success with data", 200, ok, rsSuccess, "Autorizado", {{"cStat", 100}, {"x", {{"y", {1}}}}}},
        {"ok status", 200, R"({"status":"ok"})", rsSuccess, "", ordered_json::object()},
        // An HTTP error and a success envelope contradict each other: nothing certain.
        {"same body with HTTP 422",
         422,
         ok,
         rsError,
         "VexaFiscal HTTP 422: Autorizado",
         {{"cStat", 100}, {"x", {{"y", {1}}}}},
         false},
        {"the service's refusal on a 409",
         409,
         R"({"status":"error","message":"Documento inválido"})",
         rsError,
         "VexaFiscal HTTP 409: Documento inválido",
         ordered_json::object()},
        {"detail only with HTTP 500",
         500,
         R"({"detail":"falha interna"})",
         rsError,
         "VexaFiscal HTTP 500: falha interna",
         ordered_json::object(),
         false},
        {"a gateway's status over the envelope",
         504,
         R"({"status":"error","message":"upstream timed out"})",
         rsError,
         "VexaFiscal HTTP 504: upstream timed out",
         ordered_json::object(),
         false},
        {"a gateway's status without a message",
         503,
         R"({"x":1})",
         rsError,
         "VexaFiscal HTTP 503",
         ordered_json::object(),
         false},
        {"a request time-out",
         408,
         R"({"status":"error"})",
         rsError,
         "VexaFiscal HTTP 408",
         ordered_json::object(),
         false},
        // An error envelope whose data names an acceptance contradicts itself: the document may be out.
        {"an error envelope naming an authorisation",
         200,
         R"({"status":"error","message":"Falha ao gravar","data":{"cStat":"100","chNFe":"1"}})",
         rsError,
         "Falha ao gravar",
         {{"cStat", "100"}, {"chNFe", "1"}},
         false},
        {"an error envelope on a 4xx naming a registered event",
         422,
         R"({"status":"error","message":"Falha","data":{"cStat":135}})",
         rsError,
         "VexaFiscal HTTP 422: Falha",
         {{"cStat", 135}},
         false},
        {"an error envelope naming a cancellation out of time",
         200,
         R"({"status":"error","message":"Falha","data":{"cStat":155.0}})",
         rsError,
         "Falha",
         {{"cStat", 155.0}},
         false},
        {"an error envelope naming a protocol only",
         200,
         R"({"status":"error","message":"Falha","data":{"nProt":"135250000000001"}})",
         rsError,
         "Falha",
         {{"nProt", "135250000000001"}},
         false},
        {"an error envelope naming a rejection",
         200,
         R"({"status":"error","message":"Rejeição","data":{"cStat":"225","nProt":""}})",
         rsError,
         "Rejeição",
         {{"cStat", "225"}, {"nProt", ""}}},
        {"a refusal of the service without a message",
         200,
         R"({"status":"error"})",
         rsError,
         "VexaFiscal respondeu erro sem mensagem",
         ordered_json::object()},
        {"a status the envelope does not know",
         200,
         R"({"status":"processing","data":{"cStat":"103"}})",
         rsError,
         "Resposta do VexaFiscal fora do contrato: status \"processing\"",
         {{"cStat", "103"}},
         false},
        {"a status of another type",
         200,
         R"({"status":1})",
         rsError,
         "Resposta do VexaFiscal fora do contrato: status 1",
         ordered_json::object(),
         false},
        {"empty message falls back to detail",
         200,
         R"({"status":"error","message":"","detail":"d"})",
         rsError,
         "d",
         ordered_json::object()},
        {"status in capitals is an error",
         200,
         R"({"status":"OK"})",
         rsError,
         "Resposta do VexaFiscal fora do contrato: status \"OK\"",
         ordered_json::object(),
         false},
        {"status missing is an error", 200, R"({"message":"m","data":{"a":1}})", rsError, "m", {{"a", 1}}, false},
        {"the authority's fields without the envelope",
         200,
         R"({"cStat":"100","chCTe":"1","nProt":"2"})",
         rsError,
         "Resposta do VexaFiscal fora do contrato: sem status",
         ordered_json::object(),
         false},
        {"message of another type is absent",
         200,
         R"({"status":"ok","message":5,"detail":"d"})",
         rsSuccess,
         "d",
         ordered_json::object()},
        {"data not an object is dropped",
         200,
         R"({"status":"ok","data":[1,2]})",
         rsSuccess,
         "",
         ordered_json::object()},
        {"array",
         200,
         "[1,2]",
         rsError,
         "Resposta inválida do VexaFiscal (não é JSON object)",
         ordered_json::object(),
         false},
    };
    for (const TFuncaoReplyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts as the opposite of what is expected, so a mapper that forgets to write the flag
        // fails the row instead of passing by luck.
        bool certo = !c.Certo;
        const TServerResponse r = MapearRespostaFiscal(c.Http, c.Body, kRespostaNFe, &certo);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Message, c.Message);
        EXPECT_EQ(r.Data, c.Data);
        EXPECT_EQ(certo, c.Certo);
    }
    // A gateway's HTML page and an empty body are both no JSON at all. They must come back as an
    // ordinary error response, without an exception escaping. The call also shows that the
    // certainty flag may be left out.
    for (const char* body : {"<html><body>502 Bad Gateway</body></html>", ""}) {
        SCOPED_TRACE(body);
        const TServerResponse r = MapearRespostaFiscal(502, body);
        EXPECT_EQ(r.Status, rsError);
        // rfind with position 0 matches only at the very start, so this is a test for the
        // beginning of the text. What follows the colon is left open.
        EXPECT_EQ(r.Message.rfind("Erro ao parsear resposta do VexaFiscal: ", 0), 0u) << r.Message;
        EXPECT_EQ(r.Message.find("[json.exception"), std::string::npos)
            << r.Message;  // the parser's words stay in the log
    }
}

// An error envelope that names what its flow counts as registered, in any shape a reply may give it, leaves the outcome
// unknown (the document waits for a query); one naming no verdict of that flow is the service's refusal.
TEST(FiscalReply, AnErrorEnvelopeNamingItsFlowsVerdictIsNoRefusal) {
    // The authority's record as raw XML, carried inside a JSON string. One row wraps it in
    // prefixed tags that are never closed and still counts as a verdict: for this question the
    // text is searched even when it could not be parsed as a document, because missing an
    // authorisation would be worse than a needless query.
    const std::string infProt =
        "<protNFe><infProt><cStat>100</cStat><nProt>135260000000001</nProt></infProt></protNFe>";
    const struct {
        // Selects the vocabulary, so the same code can mean different things. 631 leaves /cte/cce
        // and /mdfe/encerrar open but is a plain refusal on /fiscal/transmitir; 573 leaves
        // /nfe/cce open but not /nfe/manifestacao. E10 counts when sending or querying an NFS-e
        // and not when cancelling one.
        const char* Caminho;
        // Must not hold a status of its own: the loop sets that member and would overwrite it.
        // Message, error, data or a bare cStat may stand here at any level, since the search has
        // to go through nested objects, lists and embedded XML.
        ordered_json Envelope;  // beside "status":"error"
        // True when the outcome must stay open, which is wider than "registered": it includes lots
        // still in process (103, 105) and codes saying that the authority already holds the
        // document, such as 539. Codes are read as numbers where they are whole, so "100.0" and "
        // 100 " count as 100 while "100.5" and "1e2x" count as nothing. A blank nProt names no
        // protocol. E10 has to stand alone as a word: "E10 - RPS" matches, "E101", "CE10" and
        // "E10A" do not.
        bool Registrado;
    } cases[] = {
        // Each flow's own set, whatever the family.
        {"/fiscal/transmitir", {{"data", {{"cStat", 204}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", "302"}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", 150}}}}, true},
        {"/cte/enviar", {{"data", {{"cStat", "204"}}}}, true},
        {"/mdfe/enviar", {{"data", {{"cStat", 301}}}}, true},
        {"/nfe/cancelar", {{"data", {{"cStat", 151}}}}, true},
        {"/cte/cancelar", {{"data", {{"cStat", "155"}}}}, true},
        {"/mdfe/cancelar", {{"data", {{"cStat", 101}}}}, true},
        {"/nfe/cce", {{"data", {{"cStat", 136}}}}, true},
        {"/cte/cce", {{"data", {{"cStat", "135"}}}}, true},
        {"/mdfe/encerrar", {{"data", {{"cStat", 132}}}}, true},
        // Another flow's code is no verdict of this one, nor its refusal; nor is a code by which the authority already
        // holds what was sent. A rejection is the refusal it says.
        {"/nfe/cancelar", {{"data", {{"cStat", 204}}}}, true},
        {"/nfe/cce", {{"data", {{"cStat", 100}}}}, true},
        {"/mdfe/encerrar", {{"data", {{"cStat", 101}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", 101}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", 539}, {"nProt", " "}}}}, true},
        {"/nfe/cancelar", {{"error", {{"cStat", "573"}}}}, true},
        {"/cte/cce", {{"cStat", 631}}, true},
        {"/mdfe/encerrar", {{"data", {{"cStat", "631"}}}}, true},
        {"/cte/enviar", {{"error", {{"codigo", 1}, {"cStat", "539"}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", 631}}}}, false},
        {"/fiscal/transmitir", {{"data", {{"cStat", 225}, {"nProt", " "}}}}, false},
        {"/nfe/manifestacao", {{"data", {{"cStat", 573}}}}, false},
        {"/fiscal/transmitir", {{"message", "Falha"}}, false},
        // The shapes a reply may give the code or protocol in.
        {"/fiscal/transmitir", {{"data", {{"cStat", "100.0"}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cStat", " 100 "}}}}, true},
        {"/fiscal/transmitir", {{"cStat", 100}}, true},
        {"/fiscal/transmitir", {{"nProt", "135260000000001"}}, true},
        {"/fiscal/transmitir", {{"data", {{"retorno", {{"cStat", 100}}}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"retorno", {{"nProt", "135260000000001"}}}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"cstat", 100}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"nprot", 135260000000001}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"xml", infProt}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"xml", "<nfe:protNFe>" + infProt + "<nfe:protNFe"}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"xml", "<infProt><cStat>539</cStat><nProt/></infProt>"}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"xml", "<infProt><cStat>225</cStat><nProt/></infProt>"}}}}, false},
        {"/fiscal/transmitir", {{"data", {{"cStat", "100.5"}}}}, false},
        {"/fiscal/transmitir", {{"data", {{"cStat", "1e2x"}}}}, false},
        // However deep the authority's own shapes nest it, in objects or arrays.
        {"/fiscal/transmitir",
         {{"data", {{"protNFe", {{"infProt", {{"cStat", "100"}, {"nProt", "135260000099999"}}}}}}}},
         true},
        {"/fiscal/transmitir", {{"data", {{"retEnviNFe", {{"protNFe", {{"infProt", {{"cStat", 100}}}}}}}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"a", {{"b", {{"c", {{"cStat", 100}}}}}}}}}}, true},
        {"/fiscal/transmitir", {{"data", {{"retorno", {{"retorno", {{"cStat", 204}}}}}}}}, true},
        {"/fiscal/transmitir", {{"data", ordered_json::array({{{"cStat", 100}}})}}, true},
        {"/fiscal/transmitir", {{"data", {{"lista", ordered_json::array({"x", {{"xml", infProt}}})}}}}, true},
        {"/nfe/cce",
         {{"data", {{"retEvento", {{"infEvento", {{"cStat", 135}, {"nProt", "135260000066666"}}}}}}}},
         true},
        {"/nfe/cancelar", {{"data", {{"RetEvento", {{"InfEvento", {{"CSTAT", "135"}}}}}}}}, true},
        {"/cte/cancelar", {{"data", {{"retEventoCTe", {{"infEvento", {{"cStat", 135}}}}}}}}, true},
        {"/nfe/cce", {{"data", {{"retEvento", {{"infEvento", {{"cStat", 573}}}}}}}}, true},
        {"/nfe/cce", {{"data", {{"retEvento", {{"infEvento", {{"cStat", 574}}}}}}}}, false},
        // A lot received or in process leaves the outcome open, as on the success path.
        {"/fiscal/transmitir", {{"message", "Lote em processamento"}, {"data", {{"cStat", 105}, {"nRec", "1"}}}}, true},
        {"/cte/enviar", {{"data", {{"cStat", "103"}}}}, true},
        // A voiding registers 102, and only that.
        {"/nfe/inutilizar", {{"data", {{"retInutNFe", {{"infInut", {{"cStat", 102}}}}}}}}, true},
        {"/cte/inutilizar", {{"data", {{"cStat", "102"}}}}, true},
        {"/nfe/inutilizar", {{"data", {{"cStat", 563}}}}, true},
        {"/nfe/inutilizar", {{"data", {{"cStat", 256}}}}, false},
        // The municipality's vocabulary, per flow: the send names the NFS-e, the cancellation names it cancelled.
        {"/nfse/enviar-lote", {{"message", "Lote com erro"}, {"data", {{"numero_nfse", "2026000077"}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"lote", {{"Codigo_Verificacao", "ABCD1234"}}}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"chave_nfse", "NFSE123"}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"xml", "<CompNfse><Numero>2026000079</Numero></CompNfse>"}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"xml", "<ns2:CompNfse><Numero>1</Numero>"}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"retorno", {{"situacao", "autorizada"}}}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"situacao", "REJEITADA"}, {"numero_nfse", ""}}}}, false},
        {"/nfse/enviar-lote", {{"data", {{"error", {{"mensagem", "valor < 0"}}}}}}, false},
        {"/nfse/enviar-lote", {{"error", {{"codigo", " e10 "}, {"mensagem", "RPS ja informado"}}}}, true},
        {"/nfse/enviar-lote", {{"error", {{"codigo", "E160"}, {"mensagem", "CNAE"}}}}, false},
        // Its E10 (the RPS already sent, its note issued), in whatever member, list entry, case or type it comes.
        {"/nfse/enviar-lote",
         {{"data", {{"erros", ordered_json::array({{{"codigo", "E160"}}, {{"codigo", "E10"}}})}}}},
         true},
        {"/nfse/enviar-lote", {{"data", {{"mensagens", ordered_json::array({"ok", "E10 - RPS ja informado"})}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"alertas", ordered_json::array({{{"Codigo", "e10"}}})}}}}, true},
        {"/nfse/enviar-lote", {{"data", {{"erros", ordered_json::array({{{"codigo", 10}}})}}}}, true},
        {"/nfse/enviar-lote", {{"error", {{"codigo", "E10"}, {"mensagem", "RPS ja informado"}}}}, true},
        {"/nfse/consultar", {{"data", {{"retorno", {{"mensagem", "Erro e10: RPS ja informado"}}}}}}, true},
        {"/nfse/enviar-lote",
         {{"data", {{"erros", ordered_json::array({{{"codigo", "E100"}, {"mensagem", "E101 CE10 E10A"}}})}}}},
         false},
        {"/nfse/cancelar", {{"data", {{"codigo", "E10"}}}}, false},
        {"/fiscal/transmitir", {{"data", {{"codigo", "E10"}}}}, false},
        {"/nfse/cancelar", {{"data", {{"situacao", "CANCELADA"}, {"protocolo_cancelamento", "PC1"}}}}, true},
        {"/nfse/cancelar", {{"data", {{"resultado", {{"situacao", "Cancelada"}}}}}}, true},
        {"/nfse/cancelar", {{"data", {{"numero_nfse", "2026000090"}, {"situacao", "NORMAL"}}}}, false},
        // The bank's: a registration names the charge's codes or its registered state, a write-off its state.
        {"/boleto/registrar", {{"data", {{"data", {{"situacao", "REGISTRADA"}, {"nossoNumero", "1"}}}}}}, true},
        {"/boleto/registrar", {{"data", {{"situacao", "REGISTRADA"}}}}, true},
        {"/boleto/gerar", {{"data", {{"data", {{"linhaDigitavel", "5151"}, {"codigoBarras", "5151"}}}}}}, true},
        {"/boleto/registrar", {{"data", {{"data", {{"situacao", "REJEITADA"}}}}}}, false},
        {"/boleto/cancelar", {{"data", {{"data", {{"situacao", "BAIXADA"}}}}}}, true},
        {"/boleto/cancelar", {{"data", {{"data", {{"situacao", "REGISTRADA"}}}}}}, false},
        // A vocabulary is its flow's own: an NF-e send names no NFS-e number.
        {"/fiscal/transmitir", {{"data", {{"numero_nfse", "1"}, {"situacao", "AUTORIZADA"}}}}, false},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and the status still has to be added.
        ordered_json body = c.Envelope;
        body["status"] = "error";
        SCOPED_TRACE(std::string(c.Caminho) + " " + body.dump());
        // Both codes leave the decision to the envelope's content, so the flag must come out the
        // same. A 408 or a 5xx could not be used here, as it makes the outcome uncertain by itself
        // and the rows that expect a clear refusal would fail. The message is not compared, since
        // the HTTP code would appear in it.
        for (const long http : {200L, 400L}) {
            // Again the opposite of the expected value, which is !c.Registrado, so that an
            // unwritten flag is noticed.
            bool certo = c.Registrado;
            const TServerResponse r = MapearRespostaFiscal(http, body.dump(), kRespostaNFe, &certo, c.Caminho);
            // A verdict found inside an error envelope never turns the reply into a success. The
            // status stays an error and the doubt travels through the flag alone, so a caller that
            // ignores the flag would take a document that may be registered for a refused one.
            EXPECT_EQ(r.Status, rsError);
            EXPECT_EQ(certo, !c.Registrado);
        }
    }
}

TEST(FiscalTexts, ExcerptAndPlainHttp) {
    // The limit counts characters, not bytes. In UTF-8 the ç takes two bytes, so "aç" is three
    // bytes long; a cut after two bytes would split the letter and leave invalid text.
    EXPECT_EQ(FiscalTrecho("ação", 2), "aç");
    EXPECT_EQ(FiscalTrecho("abc", 10), "abc");
    // Trims the end only: the leading blank must survive.
    EXPECT_EQ(FiscalTrimRight(" http://a/ \t\r\n"), " http://a/");
    const struct {
        const char* Url;
        bool Plain;
    } cases[] = {
        {"http://127.0.0.1:8001", false},
        {"http://localhost:8001/x", false},
        {"http://[::1]:8001", false},
        {"https://fiscal.example.com", false},
        {"http://fiscal.example.com:8001", true},
        {"HTTP://10.0.0.5", true},
        {"http://user@127.0.0.1.evil.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(FiscalUrlSemTls(c.Url), c.Plain);
    }
}

TEST(FiscalContextText, EnvironmentOfAnIni) {
    const struct {
        const char* Name;
        const char* Ini;
        // Without a usable line the result is 2, the test environment (Homologação), so a broken
        // or incomplete INI never turns into production by default. The key is case-sensitive,
        // blanks and a trailing carriage return around key and value are dropped, and the first
        // tpAmb line wins in whatever section it stands.
        int Expected;
    } cases[] = {
        {"no line", "[ide]\ncUF=35\n", 2},
        {"blanks around", "[ide]\r\n   tpAmb= 1 \r\nx=2", 1},
        {"capitals not recognised", "TPAMB=1\n", 2},
        {"not a number", "tpAmb=x\n", 2},
        {"first line wins", "tpAmb=1\ntpAmb=2\n", 1},
        {"sections ignored", "[a]\n[b]\ntpAmb=1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ExtrairTpAmbDoINI(c.Ini), c.Expected);
    }
}

TEST(FiscalContextText, Profiles) {
    const TDocFiscalProfile nfe = GetDocFiscalProfile(55);
    EXPECT_EQ(nfe.Nome, "NF-e");
    // The flags are joined in one expectation, so a failure says that one of them is wrong but not
    // which.
    EXPECT_TRUE(nfe.GeraDanfe && nfe.ExigeDestinatario && nfe.PermiteCCe && nfe.PermiteFrete);
    EXPECT_FALSE(nfe.UsaCSC || nfe.UsaQRCode || nfe.ImpressaoTermica || nfe.ExigeConsumidorFinal);
    const TDocFiscalProfile nfce = GetDocFiscalProfile(65);
    EXPECT_EQ(nfce.Nome, "NFC-e");
    EXPECT_TRUE(nfce.UsaCSC && nfce.UsaQRCode && nfce.ExigeOperacaoPresencial && nfce.PermiteInutilizacao);
    EXPECT_FALSE(nfce.GeraDanfe || nfce.PermiteCCe || nfce.PermiteTransportador);
    // Caught by hand because the exact message matters, not just that something is thrown. Without
    // the ADD_FAILURE a call that returned normally would let the test pass. Model 57 has no
    // profile here, although DescreverContextoFiscal knows its name.
    try {
        GetDocFiscalProfile(57);
        ADD_FAILURE() << "57 accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "GetDocFiscalProfile: modelo 57 não suportado");
    }
}

// Fills what ValidarContextoFiscal asks for, including the CSC pair, which an NF-e does not need;
// a test about a missing CSC therefore has to clear it. The issuer's CNPJ and name, the series and
// the document number are left for the tests that use them. The certificate text is 7 characters
// long, and the log test expects that number.
TFiscalContext ValidContext(int modelo) {
    TFiscalContext c;
    c.Modelo = modelo;
    c.TpAmb = 2;
    c.CertBase64 = "MIICERT";
    c.CertSenha = "senha-do-cert";
    c.UF = "SP";
    c.CSCId = "000001";
    c.CSCToken = "TOKEN-CSC";
    return c;
}

// Validation stops at the first fault, so a row that breaks several fields shows which check comes
// first. Breaking the environment, model and certificate together must report the environment;
// clearing the certificate and UF must report the certificate; clearing both CSC fields must
// report the id. Moving a check in the validator would change the message users see.
TEST(FiscalContextText, ChecksInOrder) {
    const struct {
        const char* Name;
        // A plain function pointer, to which a lambda converts only if it captures nothing. Each
        // change must therefore work on the context it is given and cannot use variables of the
        // test.
        void (*Change)(TFiscalContext&);
        int Modelo;
        const char* Expected;  // empty: passes
    } cases[] = {
        {"valid NF-e", [](TFiscalContext&) {}, 55, ""},
        {"NF-e without CSC passes",
         [](TFiscalContext& c) {
             c.CSCId.clear();
             c.CSCToken.clear();
         },
         55,
         ""},
        {"environment first",
         [](TFiscalContext& c) {
             c.TpAmb = 0;
             c.Modelo = 1;
             c.CertBase64.clear();
         },
         55,
         "[FiscalContext] tpAmb inválido: 0 (esperado 1=Produção ou 2=Homologação)"},
        {"model", [](TFiscalContext& c) { c.Modelo = 59; }, 55, "[FiscalContext] Modelo inválido: 59"},
        {"certificate before UF",
         [](TFiscalContext& c) {
             c.CertBase64.clear();
             c.UF.clear();
         },
         55,
         "[FiscalContext] Certificado digital não encontrado para esta empresa"},
        {"UF", [](TFiscalContext& c) { c.UF.clear(); }, 55, "[FiscalContext] UF não configurada na empresa"},
        {"NFC-e CSC id",
         [](TFiscalContext& c) {
             c.CSCId.clear();
             c.CSCToken.clear();
         },
         65,
         "[FiscalContext] NFC-e requer IdCSC (idcsc) preenchido na empresa"},
        {"NFC-e CSC token",
         [](TFiscalContext& c) { c.CSCToken.clear(); },
         65,
         "[FiscalContext] NFC-e requer CSC token preenchido na empresa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built anew for each row, so that what one row breaks does not carry over to the next.
        TFiscalContext ctx = ValidContext(c.Modelo);
        c.Change(ctx);
        // Stays empty when nothing is thrown, so one comparison covers both outcomes: a valid
        // context matches "", and an unexpected exception shows its message.
        std::string got;
        try {
            ValidarContextoFiscal(ctx);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.Expected);
    }
}

TEST(FiscalContextText, LogEntryHasNoSecrets) {
    TFiscalContext c = ValidContext(65);
    c.DocumentoID = 7;
    c.Serie = 3;
    c.CNPJ = "11222333000181";
    c.EmpresaNome = "Vexa";
    // The whole text is compared, with its CRLF line ends and no line end after the last rule. The
    // certificate appears only as its length, 7 for "MIICERT", and the CSC by its id without the
    // token.
    EXPECT_EQ(
        DescreverContextoFiscal(c),
        "========== FISCAL CONTEXT ==========\r\nDocumento : 7\r\nModelo    : NFC-e (65)\r\n"
        "TpAmb     : 2 (Homologação)\r\nEmpresa   : Vexa\r\nCNPJ      : 11222333000181\r\nUF        : SP\r\n"
        "Serie     : 3\r\nCSCId     : 000001\r\nCert      : OK (7 chars)\r\n===================================="
    );
    // A context that validation would refuse must still be described, not cause an exception,
    // because the log entry is most useful exactly then. Wrong or missing values get their own
    // wording, such as INVÁLIDO(3), (vazio) and AUSENTE.
    c.TpAmb = 3;
    c.Modelo = 57;
    c.CSCId.clear();
    c.CertBase64.clear();
    const std::string text = DescreverContextoFiscal(c);
    EXPECT_NE(text.find("TpAmb     : 3 (INVÁLIDO(3))"), std::string::npos) << text;
    EXPECT_NE(text.find("Modelo    : CT-e (57)"), std::string::npos);
    EXPECT_NE(text.find("CSCId     : (vazio)"), std::string::npos);
    EXPECT_NE(text.find("Cert      : AUSENTE"), std::string::npos);
    // The token and the password were never cleared from c, so these two searches prove that the
    // text leaves them out and not merely that there was nothing to print.
    EXPECT_EQ(text.find("TOKEN-CSC"), std::string::npos);
    EXPECT_EQ(text.find("senha-do-cert"), std::string::npos);
}

TEST(FiscalContextText, AppliedContextOverridesWhatTheClientSent) {
    TFiscalContext c = ValidContext(55);
    c.CNPJ = "11222333000181";
    // With no token in the context there is nothing to overwrite the client's "DO-CLIENTE" with,
    // so the member has to be removed outright. Replacing only the filled fields would let the
    // client's token through.
    c.CSCToken.clear();
    // Environment, state, issuer, certificate, CSC and model of the client never reach the service.
    ordered_json params = {
        {"tpamb", 1},
        {"ambiente", 1},
        {"uf", "RJ"},
        {"chave", "x"},
        {"cnpj", "99999999000191"},
        {"cert_base64", "QUJD"},
        {"cert_senha", "y"},
        {"csc_token", "DO-CLIENTE"},
        {"modelo", 65}};
    AplicarContextoEmParams(c, params);
    // The order shows how the members are replaced. The client's ambiente came before chave and
    // ends up last, so the old members are erased and the new ones appended; overwriting in place
    // would have kept their positions. tpamb disappears without a successor under that name,
    // csc_token is gone, and chave, which the context does not govern, is left as it was.
    const ordered_json expected = {
        {"chave", "x"},
        {"cert_base64", "MIICERT"},
        {"cert_senha", "senha-do-cert"},
        {"uf", c.UF},
        {"cnpj", "11222333000181"},
        {"csc_id", "000001"},
        {"modelo", 55},
        {"ambiente", 2}};
    EXPECT_EQ(params, expected);
    EXPECT_EQ(params.dump(), expected.dump());  // member order too
}
}  // namespace
