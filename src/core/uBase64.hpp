#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet) with '=' padding.
std::string EncodeBase64(std::string_view bytes);
// Line breaks and blanks are skipped and padding may be left out; any other character outside the alphabet, or a
// length no encoder produces, gives nothing.
std::optional<std::string> DecodeBase64(std::string_view text);
