#pragma once

#include <string>
#include <string_view>
#include <vector>

// A supplier's NF-e read by plain substring search (incoming documents are never parsed into a tree): each text is
// the one between the first <tag> of its block and the next </tag>, as written or trimmed; a missing or unclosed
// tag reads as "" and a number that cannot be read as 0.

// The `prod` block of one line ("<det ...>").
struct TNFeXmlItem {
    std::string CProd;
    std::string CEan;
    std::string XProd;
    std::string Ncm;
    std::string UCom;
    std::string Cfop;
    double QCom = 0;
    double VUnCom = 0;
};

// One <dup> of the document's first <cobr> block.
struct TNFeXmlDuplicata {
    std::string NDup;
    std::string DVenc;
    double VDup = 0;
};

struct TNFeXmlDocumento {
    std::string ChNFe;    // the protocol's key
    std::string IdChave;  // the 44 digits after the first Id="NFe, "" when fewer follow
    std::string Cnpj;     // the first in the text: the issuer's
    std::string XNome;    // idem
    std::string DhEmi;
    std::string NNF;
    std::string Serie;
    std::string NProt;
    std::string CStat;
    std::string TPag;  // the first payment's
    double VNF = 0;
    double VFrete = 0;
    double VDesc = 0;
    double VPag = 0;
    std::vector<TNFeXmlItem> Itens;  // lines without a whole `prod` block are left out
    std::vector<TNFeXmlDuplicata> Duplicatas;

    // The protocol's key, else the Id attribute's.
    const std::string& Chave() const { return ChNFe.empty() ? IdChave : ChNFe; }
};

// The elements that make a text a whole authorised NF-e, looked for in any case.
struct TNFeXmlMarcas {
    bool NfeProc = false;  // "<nfeproc"
    bool ResNFe = false;   // "<resnfe": only the distribution summary
    bool NFe = false;      // "<nfe " or "<nfe>"
    bool ProtNFe = false;  // "<protnfe"
};

TNFeXmlMarcas LerMarcasNFe(std::string_view xml);
// Texts trimmed when asked (numbers are always read trimmed).
TNFeXmlDocumento LerNFeXml(std::string_view xml, bool trim = false);
