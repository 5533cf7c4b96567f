/*
 * Checks that IsValidHostName accepts exactly one bare host, either a dotted name, an IPv4 address
 * or an IPv6 address in brackets, and that IsValidPort keeps to the range of TCP ports. A table
 * covers the forms, and the length and port limits follow it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/uHostName.hpp"

namespace {
struct THostCase {
    std::string_view Name, Host;
    bool Valid;
};
constexpr THostCase kHostCases[] = {
    {"plain name", "portal.alfa.com.br", true},
    {"single label", "localhost", true},
    {"IPv4", "10.0.0.15", true},
    {"IPv6 literal", "[2001:db8::1]", true},
    {"hyphen inside a label", "erp-01.alfa.com", true},
    {"empty", "", false},
    {"line break", "portal.alfa\r\nX: 1", false},
    {"tab", "portal\t.alfa", false},
    {"blank", "portal alfa", false},
    {"two hosts", "a.com,b.com", false},
    {"port", "portal.alfa:9090", false},
    {"user part", "x@evil.example", false},
    {"path", "portal.alfa/x", false},
    {"empty label", "portal..alfa", false},
    {"trailing dot", "portal.alfa.", false},
    {"leading hyphen", "-portal.alfa", false},
    {"IPv6 without brackets", "2001:db8::1", false},
    {"brackets around a name", "[portal.alfa]", false},
};

TEST(HostName, OneHostNameOnly) {
    for (const THostCase& c : kHostCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsValidHostName(c.Host), c.Valid);
    }
    // A DNS label may have at most 63 characters, so one more makes the name invalid.
    EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + ".com"));
    EXPECT_FALSE(IsValidHostName(std::string(64, 'a') + ".com"));
    EXPECT_FALSE(IsValidHostName(std::string(254, 'a')));
    EXPECT_FALSE(IsValidPort(0));
    EXPECT_FALSE(IsValidPort(-1));
    // Cut to 16 bits, 70000 would become 4464 and look valid, so the check must see the full
    // number.
    EXPECT_FALSE(IsValidPort(70000));
    EXPECT_TRUE(IsValidPort(1));
    EXPECT_TRUE(IsValidPort(65535));
}
}  // namespace
