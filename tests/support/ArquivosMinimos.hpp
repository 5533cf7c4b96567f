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

// IHDR, the body in a text chunk, IEND.
inline std::string Png(std::string_view corpo) {
    const auto chunk = [](std::string_view tipo, std::string_view dados) {
        return Be32(static_cast<uint32_t>(dados.size())) + std::string(tipo) + std::string(dados) +
               std::string(4, '\0');
    };
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", std::string(13, '\x01')) + chunk("tEXt", corpo) +
           chunk("IEND", "");
}

inline std::string Jpeg(std::string_view corpo) {
    return "\xFF\xD8\xFF\xE0" + std::string(corpo) + "\xFF\xD9";
}

inline std::string Pdf(std::string_view corpo) {
    return "%PDF-1.4\n" + std::string(corpo) + "\n%%EOF\n";
}
}  // namespace arquivos
