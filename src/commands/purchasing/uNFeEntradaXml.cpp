/*
 * Turns the text of a supplier's NF-e into plain structs by searching for tags. LerNFeXml reads
 * the header fields from the whole text, then hands each product block to LerItem and the billing
 * block to LerDuplicatas, all through one TLeitor that carries the trim choice. LerMarcasNFe is
 * separate and only tells which root elements appear. Nothing here refuses a document: what can't
 * be found stays empty or 0 for the caller to judge.
 */
#include "commands/purchasing/uNFeEntradaXml.hpp"

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/uplatform.hpp"

namespace {
bool Contem(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

class TLeitor {
public:
    explicit TLeitor(bool trim) : FTrim(trim) {}
    std::string Texto(std::string_view bloco, std::string_view tag) const {
        std::string texto = FiscalExtrairTagXML(bloco, tag);
        return FTrim ? TrimCopy(texto) : texto;
    }
    static double Numero(std::string_view bloco, std::string_view tag) {
        return FiscalDecimalXML(FiscalExtrairTagXML(bloco, tag));
    }

private:
    bool FTrim;
};

// Searches only inside the given block, so a tag missing from one product stays empty instead of
// being taken from the next.
TNFeXmlItem LerItem(const TLeitor& l, std::string_view prod) {
    TNFeXmlItem item;
    item.CProd = l.Texto(prod, "cProd");
    item.CEan = l.Texto(prod, "cEAN");
    item.XProd = l.Texto(prod, "xProd");
    item.Ncm = l.Texto(prod, "NCM");
    item.UCom = l.Texto(prod, "uCom");
    item.Cfop = l.Texto(prod, "CFOP");
    item.QCom = TLeitor::Numero(prod, "qCom");
    item.VUnCom = TLeitor::Numero(prod, "vUnCom");
    return item;
}

// Each "<dup>" ... "</dup>" of the first "<cobr>" ... "</cobr>", up to the first one left open.
std::vector<TNFeXmlDuplicata> LerDuplicatas(const TLeitor& l, std::string_view xml) {
    constexpr std::string_view kCobr = "<cobr>", kFimCobr = "</cobr>", kDup = "<dup>", kFimDup = "</dup>";
    std::vector<TNFeXmlDuplicata> dups;
    const size_t c = xml.find(kCobr);
    // With no closed block the list stays empty, and GravarFaturasNfe then falls back to one
    // instalment from tPag and vPag.
    if (c == std::string_view::npos) return dups;
    const size_t fc = xml.find(kFimCobr, c);
    if (fc == std::string_view::npos) return dups;
    const std::string_view cobr = xml.substr(c, fc + kFimCobr.size() - c);
    for (size_t pos = 0;;) {
        const size_t d = cobr.find(kDup, pos);
        if (d == std::string_view::npos) break;
        const size_t fd = cobr.find(kFimDup, d);
        if (fd == std::string_view::npos) break;
        const std::string_view dup = cobr.substr(d, fd + kFimDup.size() - d);
        // Resuming past the closing tag keeps the loop advancing and each instalment read once.
        pos = fd + kFimDup.size();
        dups.push_back({l.Texto(dup, "nDup"), l.Texto(dup, "dVenc"), TLeitor::Numero(dup, "vDup")});
    }
    return dups;
}
}  // namespace

TNFeXmlMarcas LerMarcasNFe(std::string_view xml) {
    // The markers are written in lower case, so they match only against this lowered copy. "<nfe"
    // needs its space or ">" because "<nfeProc" begins the same way.
    const std::string lower = ToLowerAscii(xml);
    return {
        Contem(lower, "<nfeproc"),
        Contem(lower, "<resnfe"),
        Contem(lower, "<nfe ") || Contem(lower, "<nfe>"),
        Contem(lower, "<protnfe"),
    };
}

TNFeXmlDocumento LerNFeXml(std::string_view xml, bool trim) {
    const TLeitor l(trim);
    TNFeXmlDocumento doc;
    doc.ChNFe = l.Texto(xml, "chNFe");
    doc.IdChave = FiscalExtrairChaveDoXML(xml);
    doc.Cnpj = l.Texto(xml, "CNPJ");
    doc.XNome = l.Texto(xml, "xNome");
    doc.DhEmi = l.Texto(xml, "dhEmi");
    doc.NNF = l.Texto(xml, "nNF");
    doc.Serie = l.Texto(xml, "serie");
    doc.NProt = l.Texto(xml, "nProt");
    doc.CStat = l.Texto(xml, "cStat");
    doc.TPag = l.Texto(xml, "tPag");
    doc.VNF = TLeitor::Numero(xml, "vNF");
    doc.VFrete = TLeitor::Numero(xml, "vFrete");
    doc.VDesc = TLeitor::Numero(xml, "vDesc");
    doc.VPag = TLeitor::Numero(xml, "vPag");
    for (const std::string_view prod : FiscalBlocosProdNFe(xml)) doc.Itens.push_back(LerItem(l, prod));
    doc.Duplicatas = LerDuplicatas(l, xml);
    return doc;
}
