/*
 * Turns XML text into a flat list of elements in document order, and searches that list. Ler
 * checks the size and the number of tags, then Passo moves one cursor from construct to construct:
 * Abrir adds an element and stacks its index, text goes to the innermost open element, and Fechar
 * unstacks it and sets its Fim. The first error ends the reading. A text over the bounds yields no
 * elements, while a malformed one keeps those read before the error, so callers must look at Erro
 * first.
 */
#include "commands/fiscal/uFiscalXmlLeitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace {
bool Branco(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// '<' ends a name too, so a broken tag cannot swallow the one after it.
bool FimDeNome(char c) {
    return Branco(c) || c == '/' || c == '>' || c == '=' || c == '<';
}

// Drops the namespace prefix, so "nfe:infNFe" and "infNFe" are found under the same name.
std::string_view NomeLocal(std::string_view qualificado) {
    const size_t doisPontos = qualificado.rfind(':');
    return doisPontos == std::string_view::npos ? qualificado : qualificado.substr(doisPontos + 1);
}

// Expects a code point Decodificar has already checked. For example 0xE7 takes two bytes: 0xC0 | 3
// = 0xC3 and 0x80 | 0x27 = 0xA7.
void AcrescentarUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Character data with its references replaced; false on a reference no reader without a DTD knows.
bool Decodificar(std::string_view texto, std::string& out) {
    for (size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] != '&') {
            const size_t ate = std::min(texto.find('&', i), texto.size());
            out.append(texto.substr(i, ate - i));
            // The loop's own increment then lands on the '&', or on the end of the text.
            i = ate - 1;
            continue;
        }
        const size_t fim = texto.find(';', i);
        if (fim == std::string_view::npos) return false;
        const std::string_view ref = texto.substr(i + 1, fim - i - 1);
        i = fim;
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            // "&#xE7;" and "&#231;" both give 231. Zero, surrogates, values above 0x10FFFF,
            // overflow and stray characters after the digits are all refused below.
            const bool hex = ref[1] == 'x';
            const std::string_view digitos = ref.substr(hex ? 2 : 1);
            uint32_t cp = 0;
            const auto [fimNum, ec] =
                std::from_chars(digitos.data(), digitos.data() + digitos.size(), cp, hex ? 16 : 10);
            if (digitos.empty() || ec != std::errc() || fimNum != digitos.data() + digitos.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            AcrescentarUtf8(out, cp);
        } else {
            return false;
        }
    }
    return true;
}

class TLeitorXmlFiscal {
public:
    explicit TLeitorXmlFiscal(std::string_view xml) : FXml(xml) {}

    // Can be called once per reader, because the result is moved out of FSaida.
    TFiscalXml Ler() {
        if (FXml.size() > kFiscalXmlMaxBytes)
            return Excedido(fmt::format("XML com mais de {} MiB", kFiscalXmlMaxBytes >> 20));
        // One element per start tag at most: the vector is sized once, not grown by moving.
        size_t marcas = 0;
        // Counting stops just past the bound, so a huge text is not scanned to its end. A '<'
        // inside a comment or CDATA counts as well, which makes this an upper bound.
        for (size_t at = FXml.find('<'); at != std::string_view::npos && marcas <= kFiscalXmlMaxElementos;
             at = FXml.find('<', at + 1))
            if (at + 1 < FXml.size() && FXml[at + 1] != '/' && FXml[at + 1] != '!' && FXml[at + 1] != '?') ++marcas;
        // More start tags than the bound are refused before any is built.
        if (marcas > kFiscalXmlMaxElementos)
            return Excedido(fmt::format("XML com mais de {} elementos", kFiscalXmlMaxElementos));
        FSaida.Elementos.reserve(marcas);
        while (FPos < FXml.size() && FSaida.Erro.empty()) Passo();
        // Must come before the loop over FPilha below, whose indices would point at nothing once
        // the elements are cleared.
        if (FSaida.ForaDosLimites) {
            FSaida.Elementos.clear();
            return std::move(FSaida);
        }
        if (FSaida.Erro.empty() && !FPilha.empty()) FSaida.Erro = "XML incompleto";
        if (FSaida.Erro.empty() && FSaida.Elementos.empty()) FSaida.Erro = "XML sem elementos";
        // Elements left open by an error end where the list ends, so their ranges can still be
        // walked.
        for (const size_t i : FPilha) FSaida.Elementos[i].Fim = FSaida.Elementos.size();
        return std::move(FSaida);
    }

private:
    // Only a view: the text must outlive the reader.
    std::string_view FXml;
    size_t FPos = 0;
    // Holds indices into FSaida.Elementos, and is pushed and popped together with FQualificados so
    // that both tops name the same element.
    std::vector<size_t> FPilha;              // open elements
    std::vector<std::string> FQualificados;  // their names as written, for the end tags
    bool FRaizFechada = false;
    std::unordered_set<std::string_view> FNomesDoElemento;  // attribute names of the start tag being read
    TFiscalXml FSaida;

    // Attributes of the whole document so far, whereas the bound per element is checked on the
    // element's own list.
    size_t FAtributos = 0;

    TFiscalXml Excedido(std::string erro) {
        FSaida.Erro = std::move(erro);
        FSaida.ForaDosLimites = true;
        return std::move(FSaida);
    }

    // For a bound met in the middle of the reading: Ler drops the elements afterwards. Excedido
    // serves the checks made before any element exists.
    void Limite(std::string erro) {
        FSaida.Erro = std::move(erro);
        FSaida.ForaDosLimites = true;
    }

    bool Comeca(std::string_view s) const { return FXml.substr(FPos, s.size()) == s; }

    void Pular(std::string_view fecho, std::string_view erro) {
        const size_t fim = FXml.find(fecho, FPos);
        if (fim == std::string_view::npos) {
            FSaida.Erro = erro;
            return;
        }
        FPos = fim + fecho.size();
    }

    // Each step must move FPos or set Erro, or the loop in Ler would not end. Comments and CDATA
    // are tested before the general "<!", which would otherwise refuse them as a document type.
    void Passo() {
        if (FXml[FPos] != '<') return Texto();
        if (Comeca("<!--")) return Pular("-->", "comentário sem fim");
        if (Comeca("<?")) return Pular("?>", "instrução sem fim");
        if (Comeca("<![CDATA[")) {
            const size_t inicio = FPos + 9;
            const size_t fim = FXml.find("]]>", inicio);
            if (fim == std::string_view::npos || FPilha.empty()) {
                FSaida.Erro = "CDATA fora de um elemento";
                return;
            }
            // Taken as written, with no reference replaced: "&amp;" stays five characters. It
            // joins the text around it, so a<![CDATA[<]]>b reads as "a<b".
            FSaida.Elementos[FPilha.back()].Texto += FXml.substr(inicio, fim - inicio);
            FPos = fim + 3;
            return;
        }
        // Without a document type no entity can be declared, which is why Decodificar needs only
        // the five predefined names and the numeric references.
        if (Comeca("<!")) {
            FSaida.Erro = "XML com declaração de tipo de documento";
            return;
        }
        if (Comeca("</")) return Fechar();
        Abrir();
    }

    void Texto() {
        const size_t fim = std::min(FXml.find('<', FPos), FXml.size());
        const std::string_view bruto = FXml.substr(FPos, fim - FPos);
        FPos = fim;
        if (FPilha.empty()) {
            // Outside the root only blanks and the three bytes of the UTF-8 byte order mark may
            // appear.
            for (const char c : bruto)
                if (!Branco(c) && c != '\xEF' && c != '\xBB' && c != '\xBF') {
                    FSaida.Erro = "texto fora do elemento";
                    break;
                }
            return;
        }
        // Appends, since children split their parent's text: <a>1<b>2</b>3</a> gives "13" for a
        // and "2" for b.
        if (!Decodificar(bruto, FSaida.Elementos[FPilha.back()].Texto)) FSaida.Erro = "referência desconhecida";
    }

    std::string_view Nome() {
        const size_t inicio = FPos;
        while (FPos < FXml.size() && !FimDeNome(FXml[FPos])) ++FPos;
        return FXml.substr(inicio, FPos - inicio);
    }

    void PularBrancos() {
        while (FPos < FXml.size() && Branco(FXml[FPos])) ++FPos;
    }

    void Fechar() {
        FPos += 2;
        const std::string_view nome = Nome();
        PularBrancos();
        // The name is compared with its prefix, so <n:a> is closed by </n:a> and not by </a>. The
        // test for an empty stack must precede back(), which is undefined on an empty vector.
        if (FPos >= FXml.size() || FXml[FPos] != '>' || FPilha.empty() || FQualificados.back() != nome) {
            FSaida.Erro = "marca de fim sem o seu início";
            return;
        }
        ++FPos;
        // Fim is one past the last descendant. In <a><b/><c>1</c></a> the indices are 0, 1 and 2,
        // and the ends are 3, 2 and 3.
        FSaida.Elementos[FPilha.back()].Fim = FSaida.Elementos.size();
        FPilha.pop_back();
        FQualificados.pop_back();
        FRaizFechada = FPilha.empty();
    }

    // The element joins the list only when its start tag is complete, so a broken tag leaves no
    // half-read element behind.
    void Abrir() {
        ++FPos;
        const std::string_view nome = Nome();
        if (nome.empty() || FRaizFechada) {
            FSaida.Erro = nome.empty() ? "elemento sem nome" : "mais de um elemento raiz";
            return;
        }
        if (FSaida.Elementos.size() >= kFiscalXmlMaxElementos)
            return Limite(fmt::format("XML com mais de {} elementos", kFiscalXmlMaxElementos));
        if (FPilha.size() >= kFiscalXmlMaxProfundidade)
            return Limite(fmt::format("XML com mais de {} níveis de elementos", kFiscalXmlMaxProfundidade));
        TFiscalXmlElemento e;
        e.Nome = std::string(NomeLocal(nome));
        FNomesDoElemento.clear();
        for (;;) {
            // Taken before the blanks are skipped, to tell whether there were any: <a x="1"y="2">
            // stops at y.
            const size_t antes = FPos;
            PularBrancos();
            if (FPos >= FXml.size()) break;
            if (FXml[FPos] == '>' || Comeca("/>")) {
                const bool vazio = FXml[FPos] == '/';
                FPos += vazio ? 2 : 1;
                const size_t indice = FSaida.Elementos.size();
                FSaida.Elementos.push_back(std::move(e));
                if (vazio) {
                    FSaida.Elementos[indice].Fim = indice + 1;
                    // True when the empty element is itself the root, as in <a/>; another element
                    // after it is then refused.
                    FRaizFechada = FPilha.empty();
                } else {
                    FPilha.push_back(indice);
                    FQualificados.emplace_back(nome);
                }
                return;
            }
            if (FPos == antes) break;  // attributes are apart from the name and from each other
            if (!Atributo(e)) return;
        }
        if (FSaida.Erro.empty()) FSaida.Erro = "marca de início mal formada";
    }

    bool Atributo(TFiscalXmlElemento& e) {
        if (e.Atributos.size() >= kFiscalXmlMaxAtributosPorElemento || ++FAtributos > kFiscalXmlMaxAtributos) {
            Limite(
                e.Atributos.size() >= kFiscalXmlMaxAtributosPorElemento
                    ? fmt::format("XML com um elemento de mais de {} atributos", kFiscalXmlMaxAtributosPorElemento)
                    : fmt::format("XML com mais de {} atributos", kFiscalXmlMaxAtributos)
            );
            return false;
        }
        const std::string_view nome = Nome();
        PularBrancos();
        if (nome.empty() || FPos >= FXml.size() || FXml[FPos] != '=') {
            FSaida.Erro = "atributo mal formado";
            return false;
        }
        ++FPos;
        PularBrancos();
        const char aspa = FPos < FXml.size() ? FXml[FPos] : '\0';
        // The value ends at the same kind of quote that opened it, so "it's" keeps its apostrophe.
        const size_t fim = aspa == '"' || aspa == '\'' ? FXml.find(aspa, FPos + 1) : std::string_view::npos;
        const std::string_view bruto =
            fim == std::string_view::npos ? std::string_view() : FXml.substr(FPos + 1, fim - FPos - 1);
        std::string valor;
        if (fim == std::string_view::npos || bruto.find('<') != std::string_view::npos || !Decodificar(bruto, valor)) {
            FSaida.Erro = "valor de atributo mal formado";
            return false;
        }
        // A set, not a scan of the ones before: a tag of many thousands of attributes stays linear.
        if (!FNomesDoElemento.insert(nome).second) {
            FSaida.Erro = "atributo repetido";
            return false;
        }
        FPos = fim + 1;
        // Unlike an element's, an attribute's name keeps its prefix, and FiscalXmlAtributo must be
        // given it in full.
        e.Atributos.emplace_back(std::string(nome), std::move(valor));
        return true;
    }
};
}  // namespace

// Malformed text is reported in Erro, not raised.
TFiscalXml FiscalLerXml(std::string_view xml) {
    return TLeitorXmlFiscal(xml).Ler();
}

// Answers only for the bounds: malformed text within them gives "", and text without any '<' is
// not read at all.
std::string FiscalRecusaXmlForaDosLimites(std::string_view xml) {
    if (xml.find('<') == std::string_view::npos) return {};
    TFiscalXml lido = FiscalLerXml(xml);
    return lido.ForaDosLimites ? std::move(lido.Erro) : std::string();
}

// Works on a reading already made, which spares a second pass. A broken bound keeps its own
// message; other errors get the prefix, as in "XML mal formado: XML incompleto".
std::string FiscalRecusaXmlLido(const TFiscalXml& lido) {
    if (lido.Erro.empty()) return {};
    return lido.ForaDosLimites ? lido.Erro : "XML mal formado: " + lido.Erro;
}

// Null means the attribute is absent, while an empty value gives a pointer to "". The pointer is
// valid only as long as the element and its attributes stay in place.
const std::string* FiscalXmlAtributo(const TFiscalXmlElemento& e, std::string_view nome) {
    for (const auto& [n, v] : e.Atributos)
        if (n == nome) return &v;
    return nullptr;
}

// Looks from `de` up to but not including `ate`, at whatever depth. To search below element i,
// pass i + 1 and its Fim.
std::vector<size_t> FiscalXmlElementos(const TFiscalXml& x, std::string_view nome, size_t de, size_t ate) {
    std::vector<size_t> out;
    for (size_t i = de; i < std::min(ate, x.Elementos.size()); ++i)
        if (x.Elementos[i].Nome == nome) out.push_back(i);
    return out;
}

// Takes the first match in document order. An absent element and an empty one both give "", so
// callers that must tell them apart need FiscalXmlElementos.
std::string FiscalXmlTexto(const TFiscalXml& x, std::string_view nome, size_t de, size_t ate) {
    for (size_t i = de; i < std::min(ate, x.Elementos.size()); ++i)
        if (x.Elementos[i].Nome == nome) return x.Elementos[i].Texto;
    return {};
}
