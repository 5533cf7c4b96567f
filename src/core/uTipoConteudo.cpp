#include "core/uTipoConteudo.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "core/uBase64.hpp"

namespace {
uint32_t Be32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint32_t Le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool Letras(std::string_view tipo) {
    for (const char c : tipo)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

bool Digito(char c) {
    return c >= '0' && c <= '9';
}

// The signature, then chunks (length, a four-letter type, data, CRC) from IHDR to IEND, which ends the file.
bool Png(std::string_view b) {
    if (!b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return false;
    size_t pos = 8;
    bool primeiro = true;
    while (b.size() - pos >= 12) {
        const uint32_t tamanho = Be32(b, pos);
        const std::string_view tipo = b.substr(pos + 4, 4);
        if (!Letras(tipo) || tamanho > b.size() - pos - 12) return false;
        if (primeiro && (tipo != "IHDR" || tamanho != 13)) return false;
        primeiro = false;
        pos += 12 + tamanho;
        if (tipo == "IEND") return tamanho == 0 && pos == b.size();
    }
    return false;
}

// Start of image, a marker, and the end-of-image marker closing the file.
bool Jpeg(std::string_view b) {
    return b.size() >= 6 && b.starts_with("\xFF\xD8\xFF") && static_cast<unsigned char>(b[3]) >= 0xC0 &&
           b.ends_with("\xFF\xD9");
}

// RIFF whose size is the file's, WEBP, then chunks (type, size, data padded to even) ending the file; the first is
// a lossy frame with its start code, a lossless one with its signature byte, or the extended header.
bool Webp(std::string_view b) {
    if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
    if (Le32(b, 4) != b.size() - 8) return false;
    size_t pos = 12;
    bool primeiro = true;
    while (pos < b.size()) {
        if (b.size() - pos < 8) return false;
        const std::string_view tipo = b.substr(pos, 4);
        const uint32_t tamanho = Le32(b, pos + 4);
        if (tamanho > b.size() - pos - 8) return false;
        const std::string_view dados = b.substr(pos + 8, tamanho);
        if (primeiro) {
            const bool vp8 = tipo == "VP8 " && tamanho >= 10 && dados.substr(3, 3) == "\x9D\x01\x2A";
            const bool vp8l = tipo == "VP8L" && tamanho >= 5 && dados[0] == '\x2F';
            const bool vp8x = tipo == "VP8X" && tamanho == 10;
            if (!vp8 && !vp8l && !vp8x) return false;
            primeiro = false;
        }
        pos += 8 + tamanho + (tamanho % 2);
        if (pos > b.size()) return false;
    }
    return !primeiro && pos == b.size();
}

// "%PDF-" with its version, and the end-of-file mark within the last kilobyte.
bool Pdf(std::string_view b) {
    if (b.size() < 8 || !b.starts_with("%PDF-") || !Digito(b[5]) || b[6] != '.' || !Digito(b[7])) return false;
    const size_t cauda = b.size() > 1024 ? b.size() - 1024 : 0;
    return b.find("%%EOF", cauda) != std::string_view::npos;
}
}  // namespace

std::string_view TipoDoConteudo(std::string_view bytes) {
    if (Pdf(bytes)) return kMimePdf;
    if (Jpeg(bytes)) return kMimeJpeg;
    if (Png(bytes)) return kMimePng;
    if (Webp(bytes)) return kMimeWebp;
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

std::string_view TipoDaImagemEmTexto(std::string_view texto) {
    const bool url = texto.starts_with("data:");
    std::string_view nomeado;
    if (url) {
        const size_t virgula = texto.find(',');
        if (virgula == std::string_view::npos) return {};
        const std::string_view cabecalho = texto.substr(5, virgula - 5);
        constexpr std::string_view kBase64 = ";base64";
        if (!cabecalho.ends_with(kBase64)) return {};
        nomeado = cabecalho.substr(0, cabecalho.size() - kBase64.size());
        texto.remove_prefix(virgula + 1);
    }
    const std::optional<std::string> bytes = DecodeBase64(texto);
    if (!bytes) return {};
    const std::string_view tipo = TipoDoConteudo(*bytes);
    if (tipo != kMimePng && tipo != kMimeJpeg && tipo != kMimeWebp) return {};
    if (url && nomeado != tipo) return {};
    return tipo;
}
