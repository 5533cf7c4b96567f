#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/uBase64.hpp"
#include "peers/uStorageService.hpp"
#include "support/TestClock.hpp"

namespace fs = std::filesystem;

namespace {
class TStorage : public ::testing::Test {
protected:
    std::string Root() const { return Dir.Path() + "/storage"; }

    TTempDir Dir;
    TManualClock Clock{2026, 3, 20, 9, 0, 0};
    TStorageService Service{std::make_unique<TDiskStorageProvider>(Root()), Clock.Fn()};
};

TEST_F(TStorage, SaveLoadDeleteRoundTrip) {
    const std::string bytes("RIFF\0\x01\xFFwebp", 10);
    const TStorageContext ctx{
        TStorageService::EmpresaFromSchema("cli_abc_7"), "os", TStorageService::FormatRegistroId(42)};
    int64_t size = 0;
    const std::string path = Service.Save(ctx, "hd", "webp", "U", EncodeBase64(bytes), size);
    EXPECT_EQ(path, "007/2026/03/os/00000042/hd/U.webp");
    EXPECT_EQ(size, 10);
    EXPECT_TRUE(fs::is_regular_file(Root() + "/" + path));

    TDiskStorageProvider disk(Root());
    EXPECT_EQ(disk.BasePath(), Root() + "/");
    EXPECT_TRUE(disk.Exists(path));

    int64_t loaded = 0;
    EXPECT_EQ(Service.Load(path, loaded), EncodeBase64(bytes));
    EXPECT_EQ(loaded, 10);

    EXPECT_TRUE(Service.Delete(path));
    EXPECT_FALSE(disk.Exists(path));
    EXPECT_FALSE(Service.Delete(path));
    try {
        Service.Load(path, loaded);
        FAIL() << "a deleted file cannot be loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Storage: arquivo não encontrado: " + path);
        EXPECT_EQ(loaded, 0);
    }
}

TEST_F(TStorage, ContentThatDecodesToNothingIsRefused) {
    const TStorageContext ctx{"001", "os", "00000001"};
    for (const std::string_view content : {"", "====", "não é base64!"}) {
        SCOPED_TRACE(content);
        int64_t size = 5;
        try {
            Service.Save(ctx, "hd", "jpg", "V", content, size);
            FAIL() << "nothing to write";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Storage: falha ao gravar [001/2026/03/os/00000001/hd/V.jpg]");
        }
        EXPECT_EQ(size, 0);
        EXPECT_FALSE(fs::exists(Root() + "/001"));
    }
}

TEST_F(TStorage, PathsOutsideTheRootAreRefused) {
    std::ofstream(Dir.Path() + "/secret.txt") << "x";
    TDiskStorageProvider disk(Root());
    const std::string bad[] = {
        "../secret.txt",
        "001/../../secret.txt",
        "/etc/passwd",
        "001//x",
        "./x",
        "001\\..\\x",
        std::string("a\0b", 3),
        "",
    };
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        int64_t size = 0;
        EXPECT_THROW(disk.Load(path, size), std::invalid_argument);
        EXPECT_THROW(disk.Save(path, "eA==", size), std::invalid_argument);
        EXPECT_THROW(disk.Delete(path), std::invalid_argument);
        EXPECT_THROW(disk.Exists(path), std::invalid_argument);
    }
    // A context part that climbs out is refused the same way.
    int64_t size = 0;
    EXPECT_THROW(Service.Save({"..", "..", ".."}, "..", "txt", "secret", "eA==", size), std::invalid_argument);
    EXPECT_TRUE(fs::exists(Dir.Path() + "/secret.txt"));
}

TEST(StorageNames, EmpresaAndRegistroId) {
    struct TCase {
        std::string_view Schema;
        std::string_view Expected;
    };
    constexpr TCase kCases[] = {
        {"cli_abc_7", "007"},
        {"a_b_c_12", "012"},
        {"cli_7", "000"},
        {"semparte", "000"},
        {"cli_abc_x", "000"},
        {"cli_abc_", "000"},
        {"a_b_1234", "1234"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Schema);
        EXPECT_EQ(TStorageService::EmpresaFromSchema(c.Schema), c.Expected);
    }
    EXPECT_EQ(TStorageService::FormatRegistroId(42), "00000042");
    EXPECT_EQ(TStorageService::FormatRegistroId(123456789), "123456789");
}

TEST(Base64, RoundTripAndRefusals) {
    for (const std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(DecodeBase64(EncodeBase64(s)), std::string(s));
    }
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYg"), "foob");
    EXPECT_EQ(DecodeBase64("Zm9vYg=="), "foob");
    EXPECT_FALSE(DecodeBase64("Zm9vY"));
    EXPECT_FALSE(DecodeBase64("Zm=9v"));
    EXPECT_FALSE(DecodeBase64("Zm9v!"));
}
}  // namespace
