/*
 * Builds NF-e XML texts for purchasing tests out of plain structs and string templates. A test
 * changes fields of TNota and passes it to NfeProc, which writes lines, instalments, payment and
 * protocol from it; ResNFe and ProcEventoNFe give the summary and the cancellation of a key. The
 * default key ties them together, so the three texts describe one note unless a test passes
 * another. Values are inserted as given, without XML escaping, and the totals are fixed text that
 * does not follow the lines.
 */
#pragma once

// Small supplier NF-e texts: an authorised nfeProc built from its lines, instalments and payment, and the
// distribution summary (resNFe) of a key.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace nfe_fixture {

// Supplier "Distribuidora Ltda" (CNPJ 60701190000104) to company CNPJ 11222333000181: NF-e 1234 and 1235 of series 1.
inline const std::string kChave = "35261260701190000104550010000012341000056786";
// Only the number differs from kChave, 1235 for 1234, and with it the check digit. The changed
// digit has weight 3, so the weighted sum goes from 500 to 503, the remainder by 11 from 5 to 8
// and the check digit from 6 to 3.
inline const std::string kChave2 = "35261260701190000104550010000012351000056783";

// A well-formed NF-e key (check digit included) of an issuer's series and number, issued in December 2026.
inline std::string ChaveNFe(const std::string& cnpj, int numero, int serie = 1, const std::string& aamm = "2612") {
    // Needs a 14-digit cnpj and a 4-digit aamm: 2+4+14+2+3+9+9 gives the 43 digits before the
    // check digit, and NfeProc reads the series and number back from fixed positions.
    std::string k = fmt::format("35{}{}55{:03d}{:09d}100056781", aamm, cnpj, serie, numero).substr(0, 43);
    // Modulo 11 check digit: weights run 2 to 9 from the right and start over, and a remainder of
    // 0 or 1 gives 0. For CNPJ 60701190000104, number 1234 and series 1 the sum is 528, the
    // remainder 0 and the digit 0.
    int soma = 0, peso = 2;
    for (auto c = k.rbegin(); c != k.rend(); ++c) {
        soma += (*c - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    return k + std::to_string(soma % 11 < 2 ? 0 : 11 - soma % 11);
}

struct TLinha {
    std::string CProd, CEan, XProd, Cfop, QCom, VUnCom;
};
struct TDup {
    std::string NDup, DVenc, VDup;
};

struct TNota {
    std::string Chave = kChave;
    std::string Cnpj = "60701190000104";
    std::string Nome = "Distribuidora Ltda";
    std::string DhEmi = "2026-12-01T10:30:00-03:00";
    // The default amounts agree: 10.5 x 2.00 plus 2 x 10.00 is 41.00, the same as two instalments
    // of 20.50, the payment and the fixed vNF. A test that changes the lines still gets the old
    // totals in the text.
    std::vector<TLinha> Linhas = {
        {"A1", "7890001", "ARROZ TIPO 1 5KG", "5102", "10.5000", "2.0000"},
        {"F2", "SEM GTIN", "FEIJAO CARIOCA 1KG", "5102", "2.0000", "10.0000"},
    };
    std::vector<TDup> Dups = {{"001", "2027-01-10", "20.50"}, {"002", "2027-02-10", "20.50"}};
    std::string TPag = "15", VPag = "41.00";
    bool ChNFe = true;      // the protocol names the key
    bool Protocolo = true;  // protNFe present
    std::string CStat = "100";
    std::string Dest = "11222333000181";
    std::string ChaveProtocolo;  // the protocol's key when not the body's
    std::string NProt = "135260000012345";
    std::string TpNF, IE, DigVal;  // written only when given
};

inline std::string NfeProc(const TNota& n) {
    std::string det;
    int item = 0;
    for (const TLinha& l : n.Linhas)
        det += fmt::format(
            "<det nItem=\"{}\"><prod><cProd>{}</cProd><cEAN>{}</cEAN><xProd>{}</xProd><NCM>10063021</NCM>"
            "<CFOP>{}</CFOP><uCom>UN</uCom><qCom>{}</qCom><vUnCom>{}</vUnCom></prod><imposto><vTotTrib>0.00</vTotTrib>"
            "</imposto></det>",
            ++item,
            l.CProd,
            l.CEan,
            l.XProd,
            l.Cfop,
            l.QCom,
            l.VUnCom
        );
    std::string cobr;
    // Without instalments the whole cobr group is left out, not written empty.
    if (!n.Dups.empty()) {
        cobr = "<cobr><fat><nFat>1234</nFat><vLiq>41.00</vLiq></fat>";
        for (const TDup& d : n.Dups)
            cobr += fmt::format("<dup><nDup>{}</nDup><dVenc>{}</dVenc><vDup>{}</vDup></dup>", d.NDup, d.DVenc, d.VDup);
        cobr += "</cobr>";
    }
    const std::string prot =
        n.Protocolo
            ? fmt::format(
                  "<protNFe versao=\"4.00\"><infProt><tpAmb>1</tpAmb>{}<dhRecbto>2026-12-01T10:31:00-03:00"
                  "</dhRecbto><nProt>{}</nProt><cStat>{}</cStat></infProt></protNFe>",
                  n.ChNFe ? "<chNFe>" + (n.ChaveProtocolo.empty() ? n.Chave : n.ChaveProtocolo) + "</chNFe>" : "",
                  n.NProt,
                  n.CStat
              )
            : "";
    // The series and number the key names (a key of another form: 1 and 1234).
    const bool digitos = n.Chave.size() == 44 && n.Chave.find_first_not_of("0123456789") == std::string::npos;
    // stoi drops the leading zeros, so positions 22 to 24 holding 001 become 1 and 25 to 33
    // holding 000001234 become 1234. The digit test before it keeps a malformed key from making
    // substr or stoi throw.
    const int serie = digitos ? std::stoi(n.Chave.substr(22, 3)) : 1;
    const int numero = digitos ? std::stoi(n.Chave.substr(25, 9)) : 1234;
    const auto opcional = [](std::string_view tag, const std::string& v) {
        return v.empty() ? std::string() : fmt::format("<{0}>{1}</{0}>", tag, v);
    };
    const std::string assinatura = n.DigVal.empty() ? std::string()
                                                    : "<Signature><SignedInfo><Reference><DigestValue>" + n.DigVal +
                                                          "</DigestValue></Reference></SignedInfo></Signature>";
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\" "
        "xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
        "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" Id=\"NFe{}\"><ide><cUF>35</cUF>"
        "<serie>{}</serie><nNF>{}</nNF><dhEmi>{}</dhEmi>{}</ide><emit><CNPJ>{}</CNPJ><xNome>{}</xNome>{}</emit><dest>"
        "<CNPJ>{}</CNPJ><xNome>Matriz</xNome></dest>{}<total><ICMSTot><vFrete>3.00</vFrete>"
        "<vDesc>1.00</vDesc><vNF>41.00</vNF></ICMSTot></total>{}<pag><detPag><tPag>{}</tPag><vPag>{}</vPag></detPag>"
        "</pag></infNFe>{}</NFe>{}</nfeProc>",
        n.Chave,
        serie,
        numero,
        n.DhEmi,
        opcional("tpNF", n.TpNF),
        n.Cnpj,
        n.Nome,
        opcional("IE", n.IE),
        n.Dest,
        det,
        cobr,
        n.TPag,
        n.VPag,
        assinatura,
        prot
    );
}

inline std::string NfeProc() {
    return NfeProc(TNota{});
}

// Only the key varies; issuer, value and protocol stay those of the default TNota, whatever key is
// given.
inline std::string ResNFe(const std::string& chave = kChave) {
    return fmt::format(
        "<resNFe versao=\"1.01\" xmlns=\"http://www.portalfiscal.inf.br/nfe\"><chNFe>{}</chNFe>"
        "<CNPJ>60701190000104</CNPJ><xNome>Distribuidora Ltda</xNome><dhEmi>2026-12-01T10:30:00-03:00</dhEmi>"
        "<vNF>41.00</vNF><nProt>135260000012345</nProt><cSitDFe>1</cSitDFe></resNFe>",
        chave
    );
}

// The supplier's cancellation of the key as the authority registered it: the body names the NF-e's protocol, the
// reply the event's own.
inline const std::string kProtocoloCancelamento = "135260000099999";
// The key appears three times through {0}: inside the event Id, between the event type and a
// two-digit sequence, and in both the event and the reply.
inline std::string ProcEventoNFe(const std::string& chave = kChave) {
    return fmt::format(
        "<procEventoNFe versao=\"1.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\"><evento versao=\"1.00\">"
        "<infEvento Id=\"ID110111{0}01\"><cOrgao>35</cOrgao><tpAmb>1</tpAmb><CNPJ>60701190000104</CNPJ>"
        "<chNFe>{0}</chNFe><dhEvento>2026-12-05T09:00:00-03:00</dhEvento><tpEvento>110111</tpEvento>"
        "<nSeqEvento>1</nSeqEvento><verEvento>1.00</verEvento><detEvento versao=\"1.00\">"
        "<descEvento>Cancelamento</descEvento><nProt>135260000012345</nProt><xJust>Pedido cancelado pelo cliente"
        "</xJust></detEvento></infEvento></evento><retEvento versao=\"1.00\"><infEvento><tpAmb>1</tpAmb>"
        "<cStat>135</cStat><xMotivo>Evento registrado e vinculado a NF-e</xMotivo><chNFe>{0}</chNFe>"
        "<tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>2026-12-05T09:01:00-03:00</dhRegEvento>"
        "<nProt>{1}</nProt></infEvento></retEvento></procEventoNFe>",
        chave,
        kProtocoloCancelamento
    );
}

}  // namespace nfe_fixture
