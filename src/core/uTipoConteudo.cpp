#include "core/uTipoConteudo.hpp"

std::string_view TipoDoConteudo(std::string_view bytes) {
    if (bytes.starts_with("%PDF-")) return kMimePdf;
    if (bytes.starts_with("\xFF\xD8\xFF")) return kMimeJpeg;
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return kMimePng;
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return kMimeWebp;
    return {};
}

bool ConteudoDoTipo(std::string_view mime, std::string_view bytes) {
    const std::string_view tipo = TipoDoConteudo(bytes);
    return !tipo.empty() && tipo == mime;
}

std::string_view TipoDaExtensao(std::string_view extension) {
    if (extension == "pdf") return kMimePdf;
    if (extension == "jpg" || extension == "jpeg") return kMimeJpeg;
    if (extension == "png") return kMimePng;
    if (extension == "webp") return kMimeWebp;
    return {};
}
