/*
 * Turns a base64 length into kilobytes in floating point: 2048 gives 1.5, rounded to 2.
 */
#include "core/uTamanhoBase64.hpp"

#include <cmath>

int64_t TamanhoKbBase64(int64_t base64Length) {
    return static_cast<int64_t>(std::nearbyint(static_cast<double>(base64Length) * 3.0 / 4.0 / 1024.0));
}
