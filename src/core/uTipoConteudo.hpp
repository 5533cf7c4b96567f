#pragma once

#include <string_view>

// Media types of the files the server keeps, recognised by their structure, not by a leading signature alone: a
// PDF's header and end-of-file mark; a JPEG's start and end markers with a frame header before its scan; a PNG's
// chunks (checksums right) from an IHDR of a size above 0 through image data to IEND; a WebP's RIFF size and chunks
// with a frame that is shown. The type a client names is never trusted on its own. The checks are of the structure
// only, cheap and linear: the coded pixels are not decoded.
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
// An image kept as text in a row (a product photo, a logo): a data URL "data:<type>;base64,<data>" or bare base64.
// The type of its content when that is PNG, JPEG or WebP and, in a data URL, is the type the URL names; else empty.
std::string_view TipoDaImagemEmTexto(std::string_view texto);
// A certificate kept as base64 text: one ASN.1 SEQUENCE spanning exactly the decoded bytes (DER, or BER with
// indefinite lengths), shaped as a PKCS#12 bundle (.pfx: version 3, then a ContentInfo opening with its type) or an
// X.509 certificate (signed part, algorithm, signature). Nothing else is kept as one.
bool CertificadoEmTexto(std::string_view texto);
