#pragma once

#include <cstdint>

// Kilobytes of the file a base64 text of that length decodes to (length * 3/4 / 1024), rounded to the
// nearest integer with halves to even.
int64_t TamanhoKbBase64(int64_t base64Length);
