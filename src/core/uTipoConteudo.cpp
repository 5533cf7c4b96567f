#include "core/uTipoConteudo.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

uint32_t Crc32(std::string_view b) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : b) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t Be16(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1]));
}

// The signature, then chunks (length, a four-letter type, data, CRC of type and data) from IHDR (a width and a
// height above 0) through at least one IDAT to IEND, which ends the file.
bool Png(std::string_view b) {
    if (!b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return false;
    size_t pos = 8;
    bool primeiro = true;
    bool dados = false;
    while (b.size() - pos >= 12) {
        const uint32_t tamanho = Be32(b, pos);
        const std::string_view tipo = b.substr(pos + 4, 4);
        if (!Letras(tipo) || tamanho > b.size() - pos - 12) return false;
        if (Crc32(b.substr(pos + 4, 4 + tamanho)) != Be32(b, pos + 8 + tamanho)) return false;
        if (primeiro && (tipo != "IHDR" || tamanho != 13 || Be32(b, pos + 8) == 0 || Be32(b, pos + 12) == 0))
            return false;
        primeiro = false;
        dados = dados || tipo == "IDAT";
        pos += 12 + tamanho;
        if (tipo == "IEND") return tamanho == 0 && dados && pos == b.size();
    }
    return false;
}

// Start of image, marker segments up to the start of scan with a frame header (SOF, a width above 0) among them,
// and the end-of-image marker closing the file.
bool Jpeg(std::string_view b) {
    if (b.size() < 6 || !b.starts_with("\xFF\xD8") || !b.ends_with("\xFF\xD9")) return false;
    const size_t fim = b.size() - 2;
    size_t pos = 2;
    bool quadro = false;
    while (pos + 4 <= fim) {
        if (b[pos] != '\xFF') return false;
        const auto marcador = static_cast<unsigned char>(b[pos + 1]);
        if (marcador == 0xFF) {  // a fill byte
            ++pos;
            continue;
        }
        const uint32_t tamanho = Be16(b, pos + 2);
        if (tamanho < 2 || tamanho > fim - pos - 2) return false;
        if (marcador == 0xDA) return quadro;  // start of scan: the coded data follows
        if (marcador >= 0xC0 && marcador <= 0xCF && marcador != 0xC4 && marcador != 0xC8 && marcador != 0xCC) {
            if (tamanho < 8 || Be16(b, pos + 7) == 0) return false;
            quadro = true;
        }
        pos += 2 + tamanho;
    }
    return false;
}

// A lossy key frame that is shown, with its start code, a first partition inside the chunk and a size above 0; or a
// lossless frame with its signature byte and version 0.
bool QuadroWebp(std::string_view tipo, std::string_view dados) {
    if (tipo == "VP8L")
        return dados.size() >= 5 && dados[0] == '\x2F' && (static_cast<unsigned char>(dados[4]) >> 5) == 0;
    if (tipo != "VP8 " || dados.size() < 10 || dados.substr(3, 3) != "\x9D\x01\x2A") return false;
    const uint32_t etiqueta = static_cast<uint32_t>(static_cast<unsigned char>(dados[0])) |
                              static_cast<uint32_t>(static_cast<unsigned char>(dados[1])) << 8 |
                              static_cast<uint32_t>(static_cast<unsigned char>(dados[2])) << 16;
    const bool chave = (etiqueta & 1u) == 0;
    const bool mostrado = (etiqueta >> 4 & 1u) == 1;
    const uint32_t particao = etiqueta >> 5;
    const uint32_t largura = Le32(dados, 6) & 0x3FFFu;
    const uint32_t altura = Le32(dados, 6) >> 16 & 0x3FFFu;
    return chave && mostrado && (etiqueta >> 1 & 7u) <= 3 && particao > 0 && particao <= dados.size() - 10 &&
           largura > 0 && altura > 0;
}

// RIFF whose size is the file's, WEBP, then chunks (type, size, data padded to even) ending the file; the first is
// a frame (QuadroWebp), or the extended header followed by a frame or an animation frame.
bool Webp(std::string_view b) {
    if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
    if (Le32(b, 4) != b.size() - 8) return false;
    size_t pos = 12;
    bool primeiro = true;
    bool quadro = false;
    while (pos < b.size()) {
        if (b.size() - pos < 8) return false;
        const std::string_view tipo = b.substr(pos, 4);
        const uint32_t tamanho = Le32(b, pos + 4);
        if (tamanho > b.size() - pos - 8) return false;
        const std::string_view dados = b.substr(pos + 8, tamanho);
        if (primeiro) {
            const bool estendido = tipo == "VP8X" && tamanho == 10;
            if (!estendido && !QuadroWebp(tipo, dados)) return false;
            quadro = !estendido;
            primeiro = false;
        } else if (!quadro) {
            quadro = QuadroWebp(tipo, dados) || tipo == "ANMF";
        }
        pos += 8 + tamanho + (tamanho % 2);
        if (pos > b.size()) return false;
    }
    return quadro && pos == b.size();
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

namespace {
// One BER/DER element: its tag, where its contents start and end, and where the element ends.
struct TElementoAsn1 {
    unsigned char Tag = 0;
    size_t Inicio = 0, Fim = 0, Proximo = 0;
};

// Reads the element at `at`, ending by `limite`. An indefinite length (constructed only) runs to its end-of-contents
// mark, found by walking its children; nesting is bounded so a hostile text cannot exhaust the stack.
std::optional<TElementoAsn1> LerElementoAsn1(std::string_view b, size_t at, size_t limite, int profundidade = 0) {
    if (profundidade > 32 || limite > b.size() || at + 2 > limite) return std::nullopt;
    TElementoAsn1 e;
    e.Tag = static_cast<unsigned char>(b[at]);
    if ((e.Tag & 0x1F) == 0x1F) return std::nullopt;  // no certificate part uses a high tag number
    const unsigned char primeiro = static_cast<unsigned char>(b[at + 1]);
    e.Inicio = at + 2;
    if (primeiro == 0x80) {
        if ((e.Tag & 0x20) == 0) return std::nullopt;
        size_t pos = e.Inicio;
        while (true) {
            if (pos + 2 > limite) return std::nullopt;
            if (b[pos] == 0 && b[pos + 1] == 0) break;
            const std::optional<TElementoAsn1> filho = LerElementoAsn1(b, pos, limite, profundidade + 1);
            if (!filho) return std::nullopt;
            pos = filho->Proximo;
        }
        e.Fim = pos;
        e.Proximo = pos + 2;
        return e;
    }
    size_t tamanho = primeiro;
    if (primeiro > 0x80) {
        const size_t n = primeiro & 0x7F;
        if (n > 4 || e.Inicio + n > limite) return std::nullopt;
        tamanho = 0;
        for (size_t i = 0; i < n; ++i) tamanho = tamanho << 8 | static_cast<unsigned char>(b[e.Inicio + i]);
        e.Inicio += n;
    }
    if (tamanho > limite - e.Inicio) return std::nullopt;
    e.Fim = e.Proximo = e.Inicio + tamanho;
    return e;
}

// The children of a constructed element, which must fill its contents exactly.
std::optional<std::vector<TElementoAsn1>> FilhosAsn1(std::string_view b, const TElementoAsn1& pai) {
    std::vector<TElementoAsn1> filhos;
    for (size_t pos = pai.Inicio; pos < pai.Fim;) {
        const std::optional<TElementoAsn1> filho = LerElementoAsn1(b, pos, pai.Fim, 1);
        if (!filho) return std::nullopt;
        filhos.push_back(*filho);
        pos = filho->Proximo;
    }
    return filhos;
}
}  // namespace

bool CertificadoEmTexto(std::string_view texto) {
    constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kOid = 0x06, kBitString = 0x03;
    const std::optional<std::string> bytes = DecodeBase64(texto);
    if (!bytes) return false;
    const std::string_view b(*bytes);
    const std::optional<TElementoAsn1> raiz = LerElementoAsn1(b, 0, b.size());
    if (!raiz || raiz->Tag != kSequence || raiz->Proximo != b.size()) return false;
    const std::optional<std::vector<TElementoAsn1>> filhos = FilhosAsn1(b, *raiz);
    if (!filhos || filhos->size() < 2) return false;
    const std::vector<TElementoAsn1>& f = *filhos;
    // PKCS#12: version 3, then the ContentInfo of the bundle, which opens with its content type.
    if (f[0].Tag == kInteger) {
        if (f[0].Fim - f[0].Inicio != 1 || b[f[0].Inicio] != 3 || f[1].Tag != kSequence) return false;
        const std::optional<std::vector<TElementoAsn1>> conteudo = FilhosAsn1(b, f[1]);
        return conteudo && !conteudo->empty() && (*conteudo)[0].Tag == kOid;
    }
    // X.509: the signed part, the signature's algorithm and the signature.
    return f.size() == 3 && f[0].Tag == kSequence && f[1].Tag == kSequence && f[2].Tag == kBitString;
}
