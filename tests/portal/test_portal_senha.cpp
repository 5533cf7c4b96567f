/*
 * Checks how portal passwords are made, hashed and verified. The generators are held to their
 * shape and to giving a new value on a second call, and the legacy digest is pinned to one known
 * salt and password. The verification table then reuses that same pair beside a hash made at run
 * time by HashPassword, so old and new row formats go through one function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "commands/portal/uPortalSenha.hpp"

namespace {
bool AllUpperHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}
}  // namespace

TEST(PortalSenha, SaltIsBracedUpperHexOf34Characters) {
    const std::string salt = NewSalt();
    ASSERT_EQ(salt.size(), 34u);
    EXPECT_EQ(salt.front(), '{');
    EXPECT_EQ(salt.back(), '}');
    EXPECT_TRUE(AllUpperHex(salt.substr(1, 32))) << salt;
    EXPECT_NE(NewSalt(), salt);
}

TEST(PortalSenha, TemporaryPasswordIsTenUpperHexDigits) {
    const std::string senha = NewTemporaryPassword();
    EXPECT_EQ(senha.size(), 10u);
    EXPECT_TRUE(AllUpperHex(senha)) << senha;
    EXPECT_NE(NewTemporaryPassword(), senha);
}

TEST(PortalSenha, LegacyHashIsMd5OfSaltColonPassword) {
    EXPECT_EQ(PasswordHash("{0123456789ABCDEF0123456789ABCDEF}", "segredo"), "6ee7fb094ee47c212e526b2bb2763814");
}

TEST(PortalSenha, Verification) {
    const std::string salt = "{0123456789ABCDEF0123456789ABCDEF}";
    const std::string legado = "6ee7fb094ee47c212e526b2bb2763814";
    const std::string forte = HashPassword("segredo");
    struct TCase {
        const char* Name;
        std::string Senha, Hash, Salt;
        bool Ok, Upgrade;
    };
    // The strong rows are given the legacy salt too: the stored hash alone decides which format is
    // checked. Only a correct password on a legacy row asks for rewriting.
    const TCase cases[] = {
        {"legacy row, right password: due for rewriting", "segredo", legado, salt, true, true},
        {"legacy row in capitals", "segredo", "6ECF46F6F8A7E09D9F3EE54D877E8054", salt, true, true},
        {"legacy row, wrong password", "segredo2", legado, salt, false, false},
        {"legacy row, another salt", "segredo", legado, "{FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF}", false, false},
        {"the stored digest typed as the password", legado, legado, salt, false, false},
        {"strong row", "segredo", forte, salt, true, false},
        {"strong row, wrong password", "errada", forte, salt, false, false},
        {"a plain-text row never matches", "segredo", "segredo", salt, false, false},
        {"empty password", "", legado, salt, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPasswordCheck r = VerificarSenhaPortal(c.Senha, c.Hash, c.Salt);
        EXPECT_EQ(r.Ok, c.Ok);
        // NeedsUpgrade is compared for accepted passwords only; the false in a refused row is a
        // filler that nothing asserts.
        if (c.Ok) {
            EXPECT_EQ(r.NeedsUpgrade, c.Upgrade);
        }
    }
}
