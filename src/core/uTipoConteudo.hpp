#pragma once

#include <string_view>

// Media types of the files the server keeps, recognised by their structure, not by a leading signature alone: a
// PDF's header and end-of-file mark, a JPEG's start and end markers, a PNG's chunks from IHDR to IEND, a WebP's
// RIFF size and chunks with its frame header. The type a client names is never trusted on its own.
inline constexpr std::string_view kMimePdf = "application/pdf";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeWebp = "image/webp";

// The type the content announces among the four, or empty.
std::string_view TipoDoConteudo(std::string_view bytes);
// The content is of exactly this type (one of the four).
bool ConteudoDoTipo(std::string_view mime, std::string_view bytes);
// The type stored with a file extension ("pdf", "jpg", "png", "webp"); empty for any other.
std::string_view TipoDaExtensao(std::string_view extension);
