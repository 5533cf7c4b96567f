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
    std::string Erro;  // empty when the text is a well-formed document
};

TFiscalXml FiscalLerXml(std::string_view xml);
// The value of an unprefixed attribute, or nullptr.
const std::string* FiscalXmlAtributo(const TFiscalXmlElemento& e, std::string_view nome);
// The indexes of the elements of a local name, in document order, within [de, ate).
std::vector<size_t> FiscalXmlElementos(
    const TFiscalXml& x, std::string_view nome, size_t de = 0, size_t ate = SIZE_MAX
);
// The text of the first element of a local name within [de, ate), or empty.
std::string FiscalXmlTexto(const TFiscalXml& x, std::string_view nome, size_t de = 0, size_t ate = SIZE_MAX);
