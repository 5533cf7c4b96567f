/*
 * Checks three readings of NF-e XML. LerNFeXml pulls the header, lines and instalments out of a
 * supplier's document and tolerates damaged parts; LerMarcasNFe reports which main elements are
 * present; FiscalLerXml reads a whole element list under fixed bounds and refuses what breaks
 * them. The first is tested by altering one part of a sample document and comparing a one-line
 * summary, so a case shows both what changed and that the rest was still read.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/purchasing/uNFeEntradaXml.hpp"

namespace {
// Forty-four digits, the length the reader needs before it takes a key from the Id attribute. The
// sample carries it twice, in the protocol and in the Id, so a case can remove either source.
const std::string kChave = "35261260701190000104550010000012341000012345";

// A supplier's authorised NF-e; each part can be replaced by a case.
struct TPartes {
    std::string Ide = "<ide><serie>1</serie><nNF>1234</nNF><dhEmi>2026-12-01T10:30:00-03:00</dhEmi></ide>";
    std::string Emit = "<emit><CNPJ>60701190000104</CNPJ><xNome>Distribuidora Ltda</xNome></emit>";
    // The values show what stays text and what becomes a number: the NCM 07133319 keeps its
    // leading zero and "SEM GTIN" is passed on as written, while 10.5000 is read as 10.5.
    std::string Det =
        "<det nItem=\"1\"><prod><cProd>A1</cProd><cEAN>7890001</cEAN><xProd>ARROZ</xProd><NCM>10063021</NCM>"
        "<CFOP>5102</CFOP><uCom>UN</uCom><qCom>10.5000</qCom><vUnCom>2.0000</vUnCom></prod></det>"
        "<det nItem=\"2\"><prod><cProd>F2</cProd><cEAN>SEM GTIN</cEAN><xProd>FEIJAO</xProd><NCM>07133319</NCM>"
        "<CFOP>6102</CFOP><uCom>KG</uCom><qCom>2</qCom><vUnCom>10</vUnCom></prod></det>";
    std::string Total = "<total><ICMSTot><vFrete>3.00</vFrete><vDesc>1.00</vDesc><vNF>41.00</vNF></ICMSTot></total>";
    std::string Cobr =
        "<cobr><fat><nFat>1234</nFat></fat><dup><nDup>001</nDup><dVenc>2027-01-10</dVenc><vDup>20.50</vDup></dup>"
        "<dup><nDup>002</nDup><dVenc>2027-02-10</dVenc><vDup>20.50</vDup></dup></cobr>";
    std::string Pag = "<pag><detPag><tPag>15</tPag><vPag>41.00</vPag></detPag></pag>";
    std::string Prot = "<protNFe versao=\"4.00\"><infProt><chNFe>" + kChave +
                       "</chNFe><nProt>135260000012345</nProt><cStat>100</cStat></infProt></protNFe>";
    std::string Id = "NFe" + kChave;

    // The issuer comes before the recipient, and both have a CNPJ and an xNome. That order matters
    // to the case without an issuer's name, where the first xNome found is the recipient's.
    std::string Xml() const {
        return "<?xml version=\"1.0\"?><nfeProc versao=\"4.00\"><NFe><infNFe versao=\"4.00\" Id=\"" + Id + "\">" + Ide +
               Emit + "<dest><CNPJ>11222333000181</CNPJ><xNome>Matriz</xNome></dest>" + Det + Total + Cobr + Pag +
               "</infNFe></NFe>" + Prot + "</nfeProc>";
    }
};

// Header|lines|instalments of a reading, in one line.
std::string Resumo(const TNFeXmlDocumento& d) {
    std::string itens, dups;
    for (const TNFeXmlItem& i : d.Itens)
        itens +=
            fmt::format("[{}/{}/{}/{}/{}/{}/{}/{}]", i.CProd, i.CEan, i.XProd, i.Ncm, i.UCom, i.Cfop, i.QCom, i.VUnCom);
    for (const TNFeXmlDuplicata& u : d.Duplicatas) dups += fmt::format("[{}/{}/{}]", u.NDup, u.DVenc, u.VDup);
    // Fourteen header fields joined by slashes. A key equal to kChave prints as "key", and other
    // keys print in full so that a mismatch can be seen. The last field is "prot" when ChNFe was
    // filled and "id" otherwise, so "id" also appears when no key was found at all.
    return fmt::format(
        "{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}/{}|{}|{}",
        d.Chave() == kChave ? "key" : d.Chave(),
        d.Cnpj,
        d.XNome,
        d.DhEmi,
        d.NNF,
        d.Serie,
        d.NProt,
        d.CStat,
        d.TPag,
        d.VNF,
        d.VFrete,
        d.VDesc,
        d.VPag,
        d.ChNFe.empty() ? "id" : "prot",
        itens,
        dups
    );
}

// Follows the field order in Resumo; the closing numbers are VNF, VFrete, VDesc and VPag. A field
// added to Resumo must be added here, in semCabecalho and in the headers written out in the cases.
const std::string kCabecalho =
    "key/60701190000104/Distribuidora Ltda/2026-12-01T10:30:00-03:00/1234/1/"
    "135260000012345/100/15/41/3/1/41/prot";
const std::string kItens = "[A1/7890001/ARROZ/10063021/UN/5102/10.5/2][F2/SEM GTIN/FEIJAO/07133319/KG/6102/2/10]";
const std::string kDups = "[001/2027-01-10/20.5][002/2027-02-10/20.5]";

TEST(NFeXmlReader, CompleteDocument) {
    const TNFeXmlDocumento d = LerNFeXml(TPartes{}.Xml());
    EXPECT_EQ(Resumo(d), kCabecalho + "|" + kItens + "|" + kDups);
    EXPECT_EQ(d.ChNFe, kChave);
    EXPECT_EQ(d.IdChave, kChave);
}

TEST(NFeXmlReader, MissingBlocksAndMalformedText) {
    struct TCaso {
        std::string_view Name;
        std::string Xml;
        bool Trim;
        std::string Esperado;
    };
    // Each case alters a fresh TPartes, so no change carries over from one case to the next.
    const auto com = [](auto&& muda) {
        TPartes p;
        muda(p);
        return p.Xml();
    };
    // Nine empty texts, four zero amounts, and "id" because ChNFe is empty.
    const std::string semCabecalho = "/////////0/0/0/0/id";
    // The expected text keeps every field the damage should not touch. For the billing block left
    // open, the substr drops the seven characters of the closing cobr tag; both instalments inside
    // are still complete, yet none is reported.
    const TCaso casos[] = {
        {"no protocol: the key comes from the Id attribute",
         com([](TPartes& p) { p.Prot.clear(); }),
         false,
         "key/60701190000104/Distribuidora Ltda/2026-12-01T10:30:00-03:00/1234/1///15/41/3/1/41/id|" + kItens + "|" +
             kDups},
        {"no key anywhere: an Id of fewer than 44 digits gives none",
         com([](TPartes& p) {
             // The protocol has to go as well, or the key would still come from its chNFe and the
             // short Id would not be tested.
             p.Prot.clear();
             p.Id = "NFe3526";
         }),
         false,
         "/60701190000104/Distribuidora Ltda/2026-12-01T10:30:00-03:00/1234/1///15/41/3/1/41/id|" + kItens + "|" +
             kDups},
        {"no billing block: no instalments",
         com([](TPartes& p) { p.Cobr.clear(); }),
         false,
         kCabecalho + "|" + kItens + "|"},
        {"billing block left open: no instalments",
         com([](TPartes& p) { p.Cobr = p.Cobr.substr(0, p.Cobr.size() - 7); }),
         false,
         kCabecalho + "|" + kItens + "|"},
        {"an instalment left open ends the list",
         com([](TPartes& p) { p.Cobr = "<cobr><dup><nDup>001</nDup><vDup>5</vDup></dup><dup><nDup>002</nDup></cobr>"; }
         ),
         false,
         kCabecalho + "|" + kItens + "|[001//5]"},
        {"a line without its product block is left out, an open line ends the lines",
         com([](TPartes& p) {
             // Three lines: one with only taxes, the sample's first line cut off just before its
             // second, and one whose det is never closed. Only A1 is expected; the product X is
             // dropped although its own block is complete.
             p.Det = "<det nItem=\"1\"><imposto/></det>" + p.Det.substr(0, p.Det.find("<det nItem=\"2\"")) +
                     "<det nItem=\"3\"><prod><cProd>X</cProd></prod>";
         }),
         false,
         kCabecalho + "|[A1/7890001/ARROZ/10063021/UN/5102/10.5/2]|" + kDups},
        {"no lines", com([](TPartes& p) { p.Det.clear(); }), false, kCabecalho + "||" + kDups},
        {"texts as written; a number that cannot be read is 0",
         com([](TPartes& p) {
             // With no dhEmi the date is empty, and since trimming is off the spaces around 1234
             // are kept.
             p.Ide = "<ide><nNF> 1234 </nNF><serie>1</serie></ide>";
             // Spaces around a number do no harm, so 41.00 is still read, but a decimal comma
             // does: 3,00 gives 0 and not 3. The amounts are found here without the total and
             // ICMSTot elements around them.
             p.Total = "<vNF> 41.00 </vNF><vFrete>3,00</vFrete><vDesc>x</vDesc>";
         }),
         false,
         "key/60701190000104/Distribuidora Ltda// 1234 /1/135260000012345/100/15/41/0/0/41/prot|" + kItens + "|" +
             kDups},
        {"texts trimmed when asked; without the issuer's name the first one is the recipient's",
         com([](TPartes& p) {
             p.Ide = "<ide><nNF> 1234 </nNF><serie>1</serie></ide>";
             // The tab and the space around the CNPJ are removed by trimming. The search for the
             // name does not stop at the end of the issuer's block, hence "Matriz" in the result.
             p.Emit = "<emit><CNPJ>\t60701190000104 </CNPJ></emit>";
         }),
         true,
         "key/60701190000104/Matriz//1234/1/135260000012345/100/15/41/3/1/41/prot|" + kItens + "|" + kDups},
        {"a tag left open reads empty",
         com([](TPartes& p) { p.Ide = "<ide><nNF>1234<serie>1</serie>"; }),
         false,
         "key/60701190000104/Distribuidora Ltda///1/135260000012345/100/15/41/3/1/41/prot|" + kItens + "|" + kDups},
        {"not XML at all", "nota fiscal", false, semCabecalho + "||"},
        {"empty text", "", true, semCabecalho + "||"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Resumo(LerNFeXml(c.Xml, c.Trim)), c.Esperado);
    }
}

TEST(NFeXmlReader, MarksOfAWholeDocument) {
    struct TCaso {
        std::string_view Name;
        std::string Xml;
        bool NfeProc, ResNFe, NFe, ProtNFe;
    };
    // A mark needs the whole element name, in any case, and may be followed by attributes or close
    // itself. That is why neither nfeProc, protNFe nor NFeX sets the NFe mark, and why resNFe
    // alone leaves it unset.
    const TCaso casos[] = {
        {"whole document", TPartes{}.Xml(), true, false, true, true},
        {"any case", "<NFEPROC><nfe><PROTNFE/></NFEPROC>", true, false, true, true},
        {"summary only", "<resNFe versao=\"1.01\"><chNFe>1</chNFe></resNFe>", false, true, false, false},
        {"document without its wrapper", "<NFe xmlns=\"x\"><infNFe/></NFe><protNFe/>", false, false, true, true},
        {"another element that starts like NFe", "<nfeProc><NFeX/><protNFe/></nfeProc>", true, false, false, true},
        {"no protocol", "<nfeProc><NFe></NFe></nfeProc>", true, false, true, false},
        {"empty", "", false, false, false, false},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const TNFeXmlMarcas m = LerMarcasNFe(c.Xml);
        EXPECT_EQ(m.NfeProc, c.NfeProc);
        EXPECT_EQ(m.ResNFe, c.ResNFe);
        EXPECT_EQ(m.NFe, c.NFe);
        EXPECT_EQ(m.ProtNFe, c.ProtNFe);
    }
}
}  // namespace

namespace {
// Reserves the full length first, as the bound cases build very long strings.
std::string Repetido(std::string_view parte, size_t vezes) {
    std::string s;
    s.reserve(parte.size() * vezes);
    for (size_t i = 0; i < vezes; ++i) s += parte;
    return s;
}
}  // namespace

// The reader's bounds stand well above the largest NF-e (990 items, each with every group a line may carry), which is
// read whole; one element, level or attribute past a bound stops the reading, and says which.
TEST(FiscalXmlReader, BoundsAboveTheLargestNFe) {
    // Wraps the fields in an element named nome, each holding the same 12.34. Only the number and
    // nesting of elements matter here, not their values.
    const auto grupo = [](std::string_view nome, std::initializer_list<std::string_view> campos) {
        std::string s = fmt::format("<{}>", nome);
        for (const std::string_view c : campos) s += fmt::format("<{0}>12.34</{0}>", c);
        return s + fmt::format("</{}>", nome);
    };
    // With 25 fields this is 26 elements. Its closing tag is cut off in the loop below, by the 7
    // characters of its length, so that the batches and the medicine group land inside the
    // product.
    const std::string prod =
        grupo("prod", {"cProd", "cEAN", "xProd", "NCM", "NVE", "CEST", "indEscala", "cBenef", "CFOP", "uCom", "qCom",
                       "vUnCom", "vProd", "cEANTrib", "uTrib", "qTrib", "vUnTrib", "vFrete", "vSeg", "vDesc", "vOutro",
                       "indTot", "xPed", "nItemPed", "nFCI"});
    const std::string rastro = Repetido(grupo("rastro", {"nLote", "qLote", "dFab", "dVal", "cAgreg"}), 3);
    const std::string icms = "<ICMS>" +
                             grupo("ICMS10", {"orig", "CST", "modBC", "vBC", "pICMS", "vICMS", "vBCFCP", "pFCP", "vFCP",
                                              "modBCST", "pMVAST", "pRedBCST", "vBCST", "pICMSST", "vICMSST",
                                              "vBCFCPST", "pFCPST", "vFCPST"}) +
                             "</ICMS>";
    const std::string impostos =
        icms + "<IPI><cEnq>999</cEnq>" + grupo("IPITrib", {"CST", "vBC", "pIPI", "vIPI"}) + "</IPI><PIS>" +
        grupo("PISAliq", {"CST", "vBC", "pPIS", "vPIS"}) + "</PIS><COFINS>" +
        grupo("COFINSAliq", {"CST", "vBC", "pCOFINS", "vCOFINS"}) + "</COFINS>" +
        grupo("ICMSUFDest", {"vBCUFDest", "vBCFCPUFDest", "pFCPUFDest", "pICMSUFDest", "pICMSInter", "pICMSInterPart",
                             "vFCPUFDest", "vICMSUFDest", "vICMSUFRemet"}) +
        "<IBSCBS><CST>000</CST><gIBSCBS><vBC>1</vBC><gIBSUF>" + grupo("gDif", {"pDif", "vDif"}) +
        grupo("gRed", {"pRedAliq", "pAliqEfet"}) + "</gIBSUF>" + grupo("gIBSMun", {"pIBSMun", "vIBSMun"}) +
        grupo("gCBS", {"pCBS", "vCBS"}) + "</gIBSCBS></IBSCBS>";
    std::string xml = "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe><infNFe Id=\"NFe" +
                      kChave + "\" versao=\"4.00\">";
    // Each line comes to 116 elements: 26 for the product, 18 for the three batches, 3 for the
    // medicine group, 67 for the taxes with their imposto, and the det and infAdProd themselves.
    // Over 990 lines that is 114840.
    for (int i = 1; i <= 990; ++i)
        xml += fmt::format("<det nItem=\"{}\">", i) + prod.substr(0, prod.size() - 7) + rastro +
               "<med><cProdANVISA>1</cProdANVISA><vPMC>1</vPMC></med></prod><imposto>" + impostos +
               "</imposto><infAdProd>" + std::string(170, 'I') + "</infAdProd></det>";
    xml += Repetido(grupo("dup", {"nDup", "dVenc", "vDup"}), 120) + "</infNFe></NFe></nfeProc>";
    const TFiscalXml lido = FiscalLerXml(xml);
    // A reading that stops returns no elements, so the counts below would say nothing after an
    // error.
    ASSERT_EQ(lido.Erro, "");
    EXPECT_GT(lido.Elementos.size(), size_t{100000});
    // Room is kept for three times the elements and twice the bytes. Adding groups to the sample,
    // or lowering a bound, can break these before real reading fails: about 115000 elements times
    // three is already near 345000 of the 400000.
    EXPECT_LT(lido.Elementos.size() * 3, kFiscalXmlMaxElementos);
    EXPECT_LT(xml.size() * 2, kFiscalXmlMaxBytes);

    std::string atributosDeUm = "<r", atributos = "<r>";
    // Running to <= writes one attribute more than the bound, 65 for 64. The names differ because
    // XML forbids repeating an attribute in one element.
    for (size_t i = 0; i <= kFiscalXmlMaxAtributosPorElemento; ++i) atributosDeUm += fmt::format(" a{}=\"1\"", i);
    // One attribute per element keeps clear of the per-element bound, and some 20000 elements stay
    // far below the element bound, so only the total can stop this reading.
    for (size_t i = 0; i <= kFiscalXmlMaxAtributos; ++i) atributos += "<x a=\"1\"/>";
    // Each input goes just past one bound: the root is the one element too many, the nesting is 65
    // deep, and the size case fills the limit with text before its tags are added. Inputs come
    // from the constants but the messages spell the numbers out, so a changed bound means
    // revisiting both.
    const struct {
        std::string_view Name;
        std::string Xml;
        std::string_view Erro;
    } casos[] = {
        {"elements", "<r>" + Repetido("<x/>", kFiscalXmlMaxElementos) + "</r>", "XML com mais de 400000 elementos"},
        {"levels",
         Repetido("<a>", kFiscalXmlMaxProfundidade + 1) + Repetido("</a>", kFiscalXmlMaxProfundidade + 1),
         "XML com mais de 64 níveis de elementos"},
        {"attributes of one element", atributosDeUm + "/>", "XML com um elemento de mais de 64 atributos"},
        {"attributes", atributos + "</r>", "XML com mais de 20000 atributos"},
        {"size", "<r>" + std::string(kFiscalXmlMaxBytes, 'x') + "</r>", "XML com mais de 8 MiB"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.Name));
        const TFiscalXml r = FiscalLerXml(c.Xml);
        EXPECT_TRUE(r.ForaDosLimites);
        EXPECT_EQ(r.Erro, c.Erro);
        // Nothing read before the stop is handed over, so a caller cannot mistake part of a
        // document for the whole.
        EXPECT_TRUE(r.Elementos.empty());
        // The refusal repeats the bound's message as it is, without the "XML mal formado" lead
        // that the malformed text below receives.
        EXPECT_EQ(FiscalRecusaXmlLido(r), c.Erro);
    }
    // A text only malformed is not past a bound, and is answered as malformed.
    const TFiscalXml mal = FiscalLerXml("<r><x></r>");
    // The end tag of r arrives while x is still open. LerNFeXml tolerates an unclosed tag by
    // reading it as empty, whereas this reader refuses the text.
    EXPECT_FALSE(mal.ForaDosLimites);
    EXPECT_EQ(FiscalRecusaXmlLido(mal), "XML mal formado: marca de fim sem o seu início");
}
