#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A fiscal XML read as an XML reader reads it: attributes in either quote with blanks around '=', character and
// entity references decoded, CDATA as text, comments and processing instructions skipped, and element names
// compared without their namespace prefix. Only what the identity checks need; no DTD (a document type is refused).
struct TFiscalXmlElemento {
    std::string Nome;                                            // local name, prefix dropped
    std::vector<std::pair<std::string, std::string>> Atributos;  // qualified name, decoded value
    std::string Texto;                                           // decoded character data directly inside
    size_t Fim = 0;  // one past its last descendant in TFiscalXml::Elementos (document order)
};

struct TFiscalXml {
    std::vector<TFiscalXmlElemento> Elementos;
    std::string Erro;         // empty when the text is a well-formed document
    bool ForaDosLimites = false;  // Erro says which bound below the text passed (reading stopped there)
};

// Bounds no fiscal document reaches (one NF-e of 990 items with every group filled: 2.9 MB, 123 thousand elements,
// a thousand attributes, 10 levels), so a hostile text costs at most these before it is refused.
inline constexpr size_t kFiscalXmlMaxBytes = size_t{8} << 20;
inline constexpr size_t kFiscalXmlMaxElementos = 400000;
inline constexpr size_t kFiscalXmlMaxAtributos = 20000;
inline constexpr size_t kFiscalXmlMaxAtributosPorElemento = 64;
inline constexpr size_t kFiscalXmlMaxProfundidade = 64;

// Reads without recursion, in time linear in the text; past a bound it stops and says so.
TFiscalXml FiscalLerXml(std::string_view xml);
// The refusal of a text read ("" when it was read whole): a bound passed as it stands, else "XML mal formado: ...".
std::string FiscalRecusaXmlLido(const TFiscalXml& lido);
// For a text only passed on (a render's input): the refusal of one past the bounds, "" otherwise.
std::string FiscalRecusaXmlForaDosLimites(std::string_view xml);
// The value of an unprefixed attribute, or nullptr.
const std::string* FiscalXmlAtributo(const TFiscalXmlElemento& e, std::string_view nome);
// The indexes of the elements of a local name, in document order, within [de, ate).
std::vector<size_t> FiscalXmlElementos(
    const TFiscalXml& x, std::string_view nome, size_t de = 0, size_t ate = SIZE_MAX
);
// The text of the first element of a local name within [de, ate), or empty.
std::string FiscalXmlTexto(const TFiscalXml& x, std::string_view nome, size_t de = 0, size_t ate = SIZE_MAX);
