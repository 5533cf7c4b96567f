#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

// A JSON text a request stores where listings and renders hand it back among many others (a template's control
// document, a field's or a rule's configuration, a transition's action, an attachment's details, a document rule's
// choices). Each stays this small, so that hundreds of such rows fit in one answer and no user can make a listing
// or a render that every other user reads fail for its size.
inline constexpr size_t kMaxListedJsonBytes = size_t{16} << 10;

// Raises 'Valor de "<key>" excede o máximo de 16 KiB' when `text` is longer than kMaxListedJsonBytes.
inline void CheckListedJsonSize(std::string_view key, std::string_view text) {
    if (text.size() > kMaxListedJsonBytes)
        throw std::invalid_argument(
            fmt::format("Valor de \"{}\" excede o máximo de {} KiB", key, kMaxListedJsonBytes >> 10)
        );
}
