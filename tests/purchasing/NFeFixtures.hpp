#pragma once

// Small supplier NF-e texts: an authorised nfeProc built from its lines, instalments and payment, and the
// distribution summary (resNFe) of a key.
#include <fmt/format.h>

#include <string>
#include <vector>

namespace nfe_fixture {

// Supplier "Distribuidora Ltda" (CNPJ 60701190000104) to company CNPJ 11222333000181.
inline const std::string kChave = "35261260701190000104550010000012341000012345";
inline const std::string kChave2 = "35261260701190000104550010000012351000012350";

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
    std::vector<TLinha> Linhas = {
        {"A1", "7890001", "ARROZ TIPO 1 5KG", "5102", "10.5000", "2.0000"},
        {"F2", "SEM GTIN", "FEIJAO CARIOCA 1KG", "5102", "2.0000", "10.0000"},
    };
    std::vector<TDup> Dups = {{"001", "2027-01-10", "20.50"}, {"002", "2027-02-10", "20.50"}};
    std::string TPag = "15", VPag = "41.00";
    bool ChNFe = true;      // the protocol names the key
    bool Protocolo = true;  // protNFe present
    std::string CStat = "100";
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
    if (!n.Dups.empty()) {
        cobr = "<cobr><fat><nFat>1234</nFat><vLiq>41.00</vLiq></fat>";
        for (const TDup& d : n.Dups)
            cobr += fmt::format("<dup><nDup>{}</nDup><dVenc>{}</dVenc><vDup>{}</vDup></dup>", d.NDup, d.DVenc, d.VDup);
        cobr += "</cobr>";
    }
    const std::string prot =
        n.Protocolo ? fmt::format(
                          "<protNFe versao=\"4.00\"><infProt><tpAmb>1</tpAmb>{}<dhRecbto>2026-12-01T10:31:00-03:00"
                          "</dhRecbto><nProt>135260000012345</nProt><cStat>{}</cStat></infProt></protNFe>",
                          n.ChNFe ? "<chNFe>" + n.Chave + "</chNFe>" : "",
                          n.CStat
                      )
                    : "";
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\" "
        "xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
        "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" Id=\"NFe{}\"><ide><cUF>35</cUF>"
        "<serie>1</serie><nNF>1234</nNF><dhEmi>{}</dhEmi></ide><emit><CNPJ>{}</CNPJ><xNome>{}</xNome></emit><dest>"
        "<CNPJ>11222333000181</CNPJ><xNome>Matriz</xNome></dest>{}<total><ICMSTot><vFrete>3.00</vFrete>"
        "<vDesc>1.00</vDesc><vNF>41.00</vNF></ICMSTot></total>{}<pag><detPag><tPag>{}</tPag><vPag>{}</vPag></detPag>"
        "</pag></infNFe></NFe>{}</nfeProc>",
        n.Chave,
        n.DhEmi,
        n.Cnpj,
        n.Nome,
        det,
        cobr,
        n.TPag,
        n.VPag,
        prot
    );
}

inline std::string NfeProc() {
    return NfeProc(TNota{});
}

inline std::string ResNFe(const std::string& chave = kChave) {
    return fmt::format(
        "<resNFe versao=\"1.01\" xmlns=\"http://www.portalfiscal.inf.br/nfe\"><chNFe>{}</chNFe>"
        "<CNPJ>60701190000104</CNPJ><xNome>Distribuidora Ltda</xNome><dhEmi>2026-12-01T10:30:00-03:00</dhEmi>"
        "<vNF>41.00</vNF><nProt>135260000012345</nProt><cSitDFe>1</cSitDFe></resNFe>",
        chave
    );
}

}  // namespace nfe_fixture
