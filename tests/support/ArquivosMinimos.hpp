#pragma once

// The smallest files of each stored type that the content check accepts, carrying a body of the test's own.
#include <cstdint>
#include <string>
#include <string_view>

namespace arquivos {
inline std::string Le32(uint32_t n) {
    return {
        static_cast<char>(n & 0xFF),
        static_cast<char>(n >> 8 & 0xFF),
        static_cast<char>(n >> 16 & 0xFF),
        static_cast<char>(n >> 24 & 0xFF)};
}

inline std::string Be32(uint32_t n) {
    return {
        static_cast<char>(n >> 24 & 0xFF),
        static_cast<char>(n >> 16 & 0xFF),
        static_cast<char>(n >> 8 & 0xFF),
        static_cast<char>(n & 0xFF)};
}

// A lossless WebP frame: its signature byte, the four bytes of its size, then the body.
inline std::string Webp(std::string_view corpo) {
    std::string chunk =
        "VP8L" + Le32(static_cast<uint32_t>(corpo.size() + 5)) + '\x2F' + std::string(4, '\0') + std::string(corpo);
    if ((corpo.size() + 5) % 2) chunk += '\0';
    return "RIFF" + Le32(static_cast<uint32_t>(chunk.size() + 4)) + "WEBP" + chunk;
}

inline uint32_t Crc32(std::string_view b) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : b) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A 1x1 IHDR, the body as the image data, IEND; each chunk with its checksum.
inline std::string Png(std::string_view corpo) {
    const auto chunk = [](std::string_view tipo, std::string_view dados) {
        const std::string corpoDoChunk = std::string(tipo) + std::string(dados);
        return Be32(static_cast<uint32_t>(dados.size())) + corpoDoChunk + Be32(Crc32(corpoDoChunk));
    };
    const std::string ihdr = Be32(1) + Be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", corpo) + chunk("IEND", "");
}

// A 1x1 baseline frame header, a scan header, the body as the coded data, the end marker.
inline std::string Jpeg(std::string_view corpo) {
    const std::string sof("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13);
    const std::string sos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    return "\xFF\xD8" + sof + sos + std::string(corpo) + "\xFF\xD9";
}

inline std::string Pdf(std::string_view corpo) {
    return "%PDF-1.4\n" + std::string(corpo) + "\n%%EOF\n";
}
// A certificate's outline: a PKCS#12 bundle of `tamanho` bytes in all (260 to 65539), DER, whose data is
// `recheio` repeated: SEQUENCE { INTEGER 3, SEQUENCE { OID data, [0] { OCTET STRING } } }.
inline std::string Certificado(size_t tamanho, char recheio = 'M') {
    const auto cabecalho = [](std::string_view tag, size_t n) {
        return std::string(tag) + '\x82' + static_cast<char>(n >> 8 & 0xFF) + static_cast<char>(n & 0xFF);
    };
    const std::string oid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    return cabecalho("\x30", tamanho - 4) + std::string("\x02\x01\x03", 3) + cabecalho("\x30", tamanho - 11) + oid +
           cabecalho("\xA0", tamanho - 26) + cabecalho("\x04", tamanho - 30) + std::string(tamanho - 30, recheio);
}
}  // namespace arquivos
