/*
 * Checks password hashing, verification and the cost settings that hashing reads. Verification
 * takes a typed password and a stored string, which may be an argon2id hash, an MD5 digest or
 * plain text, and gives back whether it matched and whether the stored value should be rewritten.
 * Most expectations sit in tables walked by a loop, with a trace naming the row that failed. The
 * cost test changes the process-wide server configuration, so it saves that first and puts it back
 * at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/uPasswordHash.hpp"
#include "core/userverconfig.hpp"

namespace {

// MD5("segredo"), checked against md5sum.
constexpr std::string_view kMd5Segredo = "40847951488f9395f242f30ed27cdc47";

// One row of the verification table: the password as typed, the value as stored, and the two
// answers expected.
struct TVerifyCase {
    std::string_view Name;
    std::string Typed;
    std::string Stored;
    bool Ok;
    // Compared only when the password is accepted, so in a refused row this value is not checked.
    bool NeedsUpgrade;
};

}  // namespace

TEST(PasswordHash, Md5IsLowerHexOfTheBytes) {
    // Empty input is hashed like any other, giving the MD5 of zero bytes, and is not refused here.
    EXPECT_EQ(CriptografarSenha(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CriptografarSenha("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CriptografarSenha("segredo"), kMd5Segredo);
}

TEST(PasswordHash, NewHashIsArgon2idAndVerifiesTrimmed) {
    // The blanks are dropped before hashing, which is why the bare password and one with other
    // blanks around it both verify below.
    const std::string h = HashPassword("  Segredo1 ");
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=")) << h;
    EXPECT_NE(h, HashPassword("Segredo1"));  // salted
    const TPasswordCheck ok = VerifyPassword("Segredo1", h);
    EXPECT_TRUE(ok.Ok);
    EXPECT_FALSE(ok.NeedsUpgrade);
    EXPECT_TRUE(VerifyPassword(" Segredo1\t", h).Ok);
    EXPECT_FALSE(VerifyPassword("segredo1", h).Ok);  // the strong form keeps letter case
    EXPECT_FALSE(VerifyPassword(h, h).Ok);           // typing the stored string never matches
}

TEST(PasswordHash, VerifyCases) {
    const std::string md5 = std::string(kMd5Segredo);
    std::string md5Upper = md5;
    // The cast matters because toupper is undefined for a negative char other than EOF.
    for (char& c : md5Upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const TVerifyCase cases[] = {
        {"md5 digest matches", "segredo", md5, true, true},
        {"md5 digest stored in capitals", "segredo", md5Upper, true, true},
        {"md5 digest with blanks around the stored value", "segredo", "  " + md5 + " ", true, true},
        {"md5 digest is case-sensitive on the password", "Segredo", md5, false, true},
        {"typing the stored digest is refused", md5, md5, false, true},
        {"typing the stored digest in capitals is refused", md5Upper, md5, false, true},
        {"plain text matches", "segredo", "segredo", true, true},
        // Rewriting from a typed variant would replace the password the user chose.
        {"plain text in another A-Z case logs in and keeps the row", " SEGREDO ", "Segredo", true, false},
        {"plain text as stored, blanks aside, is rewritten", " Segredo ", "Segredo ", true, true},
        {"plain text keeps accented letters exact", "JOÃO", "joão", false, true},
        {"plain text accented same", "joão", "joão", true, true},
        {"plain text wrong", "outra", "segredo", false, true},
        {"plain text prefix is not enough", "segred", "segredo", false, true},
        {"empty stored never matches", "", "", false, false},
        {"empty stored refuses any password", "x", "   ", false, false},
        {"empty typed refused", "", "segredo", false, false},
        {"malformed argon2 string is not plain text", "$argon2id$bad", "$argon2id$bad", false, false},
        {"31 hex characters are plain text", md5.substr(1), md5.substr(1), true, true},
    };
    for (const TVerifyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPasswordCheck r = VerifyPassword(c.Typed, c.Stored);
        EXPECT_EQ(r.Ok, c.Ok);
        // A refused login leaves nothing to rewrite, so the upgrade flag is looked at only after a
        // match.
        if (r.Ok) {
            EXPECT_EQ(r.NeedsUpgrade, c.NeedsUpgrade);
        }
    }
}

TEST(PasswordHash, FormDetection) {
    EXPECT_TRUE(LooksLikeMd5Digest(std::string(kMd5Segredo)));
    // This has the 32 characters of a digest but starts with g, which is not a hex digit; the next
    // one fails on length.
    EXPECT_FALSE(LooksLikeMd5Digest("g11e07c2d1d2a0d4e6e9ec2fbc2bd5c9"));
    EXPECT_FALSE(LooksLikeMd5Digest("abc"));
    EXPECT_TRUE(LooksLikeArgon2(" $argon2id$v=19$m=65536,t=2,p=1$x$y"));
    EXPECT_FALSE(LooksLikeArgon2("argon2"));
}

// The server's own cost is libsodium's interactive one (the tests hash at a smaller one); a stored hash carries its
// cost, so it verifies whatever the server's, and is rewritten only when it costs less than the server's.
TEST(PasswordHash, TheDefaultCostIsTheInteractiveOneAndAStoredHashKeepsItsOwn) {
    // A copy, not a reference, because the lines below write to the shared configuration. The
    // checks are EXPECT, which do not leave the test, so the restore at the end still runs after
    // one fails.
    const TServerConfig before = ServerConfig();
    // Read from [Server], clamped to what libsodium takes.
    const std::filesystem::path ini =
        std::filesystem::temp_directory_path() / ("ph_" + std::to_string(::getpid()) + ".ini");
    // Without the keys the defaults 2 and 65536 apply; values in range are kept; 0 passes is
    // raised to 1 and 4 KiB to 8.
    const struct {
        const char* Ini;
        int Passes, MemoryKiB;
    } lidos[] = {
        {"[Server]\n", 2, 65536},
        {"[Server]\nPasswordHashPasses=3\nPasswordHashMemoryKiB=131072\n", 3, 131072},
        {"[Server]\nPasswordHashPasses=0\nPasswordHashMemoryKiB=4\n", 1, 8},
    };
    for (const auto& l : lidos) {
        SCOPED_TRACE(l.Ini);
        // The temporary stream closes at the end of this statement, so the text is on file before
        // it is loaded. Opening it again truncates the previous case.
        std::ofstream(ini) << l.Ini;
        LoadServerConfig(ini.string());
        EXPECT_EQ(ServerConfig().PasswordHashPasses, l.Passes);
        EXPECT_EQ(ServerConfig().PasswordHashMemoryKiB, l.MemoryKiB);
    }
    std::filesystem::remove(ini);
    const TServerConfig defaults;
    EXPECT_EQ(defaults.PasswordHashPasses, 2);
    EXPECT_EQ(defaults.PasswordHashMemoryKiB, 65536);
    // The last file loaded left 1 pass and 8 KiB in the shared configuration, so the defaults must
    // be set before the dear hash is made.
    ServerConfig().PasswordHashPasses = defaults.PasswordHashPasses;
    ServerConfig().PasswordHashMemoryKiB = defaults.PasswordHashMemoryKiB;
    const std::string dear = HashPassword("Segredo1");
    EXPECT_TRUE(dear.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << dear;
    // HashPassword takes its cost from the configuration at the time of the call, so the same
    // password now gives m=1024,t=1.
    ServerConfig().PasswordHashPasses = 1;
    ServerConfig().PasswordHashMemoryKiB = 1024;
    const std::string cheap = HashPassword("Segredo1");
    EXPECT_TRUE(cheap.starts_with("$argon2id$v=19$m=1024,t=1,p=1$")) << cheap;
    // Under the smaller cost the dear hash verifies and is kept.
    TPasswordCheck r = VerifyPassword("Segredo1", dear);
    EXPECT_TRUE(r.Ok);
    EXPECT_FALSE(r.NeedsUpgrade);
    EXPECT_FALSE(VerifyPassword("Segredo2", dear).Ok);
    // Under the default the cheap one verifies and is rewritten.
    ServerConfig().PasswordHashPasses = defaults.PasswordHashPasses;
    ServerConfig().PasswordHashMemoryKiB = defaults.PasswordHashMemoryKiB;
    // The hash carries 1024 KiB and 1 pass against the server's 65536 and 2, so it matches and
    // asks to be rewritten.
    r = VerifyPassword("Segredo1", cheap);
    EXPECT_TRUE(r.Ok);
    EXPECT_TRUE(r.NeedsUpgrade);
    r = VerifyPassword("Segredo1", dear);
    EXPECT_TRUE(r.Ok);
    EXPECT_FALSE(r.NeedsUpgrade);
    // Later tests in this process would otherwise hash under the costs set here.
    ServerConfig() = before;
}
