/*
 * Feeds the same two constants to this process's configuration and to INI text.
 */
#include "support/TestPasswordCost.hpp"

#include <fmt/format.h>

#include "core/userverconfig.hpp"

void UseTestPasswordCost() {
    ServerConfig().PasswordHashPasses = kTestHashPasses;
    ServerConfig().PasswordHashMemoryKiB = kTestHashMemoryKiB;
}

std::string TestPasswordCostIni() {
    // The leading newline ends an INI's unterminated last line.
    return fmt::format(
        "\n[Server]\nPasswordHashPasses={}\nPasswordHashMemoryKiB={}\n", kTestHashPasses, kTestHashMemoryKiB
    );
}
