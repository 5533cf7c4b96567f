/*
 * Checks the storing of Base64 content on disk, from the name of the folder to the bytes in the
 * file, and the Base64 functions themselves. The service builds a relative path from company,
 * date, kind, record, variant and name, puts the tenant's folder in front, and passes the work to
 * a disk provider bound to one root. Content is decoded and compared with its extension before
 * anything is kept, and paths that could leave the root are refused. Errors name the relative path
 * only. The clock is fixed, so the dated part of each path is known beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/uBase64.hpp"
#include "peers/uStorageService.hpp"
#include "support/ArquivosMinimos.hpp"
#include "support/TestClock.hpp"

namespace fs = std::filesystem;

namespace {
// gtest builds a new fixture for each test. The member order matters: Service takes its root from
// Dir and its time from Clock, so both must be built before it and destroyed after it.
class TStorage : public ::testing::Test {
protected:
    // One level below the temporary directory, so a test can place a file beside the root, outside
    // it but still in the directory it owns.
    std::string Root() const { return Dir.Path() + "/storage"; }

    TTempDir Dir;
    TManualClock Clock{2026, 3, 20, 9, 0, 0};
    TStorageService Service{std::make_unique<TDiskStorageProvider>(Root()), Clock.Fn()};
};

using arquivos::Webp;

TEST_F(TStorage, SaveLoadDeleteRoundTrip) {
    // Starts with a zero byte, so the length is given; as a plain C string it would be empty. Such
    // bytes show that content is handled as binary.
    const std::string bytes = Webp(std::string("\0\x01\xFF", 3));
    const TStorageContext ctx{
        TStorageService::EmpresaFromSchema("cli_abc_7"), "os", TStorageService::FormatRegistroId(42)};
    int64_t size = 0;
    const std::string path = Service.Save("vexa_a", ctx, "hd", "webp", "U", EncodeBase64(bytes), size);
    // Company 007 from the schema's last part, 2026/03 from the clock, then kind, padded record,
    // variant and file name. The tenant's folder is left out of what the caller gets.
    EXPECT_EQ(path, "007/2026/03/os/00000042/hd/U.webp");
    // The size is that of the decoded bytes, not of the longer Base64 text.
    EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(fs::is_regular_file(Root() + "/vexa_a/" + path));

    // A second provider on the same root sees the file, since the state is on disk; at this level
    // the tenant's folder is part of the path.
    TDiskStorageProvider disk(Root());
    EXPECT_EQ(disk.BasePath(), Root() + "/");
    EXPECT_TRUE(disk.Exists("vexa_a/" + path));

    // A name is written once: a second file under it is refused and the first one stays.
    try {
        Service.Save("vexa_a", ctx, "hd", "webp", "U", EncodeBase64(Webp("outra")), size);
        FAIL() << "a stored file is never replaced";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Storage: arquivo já existe: " + path);  // the tenant's folder unsaid
    }

    // A write the system refuses names only the relative path, never the root or the tenant's folder.
    std::ofstream(Root() + "/vexa_b") << "x";  // a file where that tenant's folder would be
    try {
        Service.Save("vexa_b", ctx, "hd", "webp", "U", EncodeBase64(bytes), size);
        FAIL() << "no folder to write in";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Storage: falha ao gravar [" + path + "]");
    }

    int64_t loaded = 0;
    EXPECT_EQ(Service.Load("vexa_a", path, loaded), EncodeBase64(bytes));
    EXPECT_EQ(loaded, static_cast<int64_t>(bytes.size()));

    EXPECT_TRUE(Service.Delete("vexa_a", path));
    EXPECT_FALSE(disk.Exists("vexa_a/" + path));
    // Deleting a missing file answers false, while loading one throws.
    EXPECT_FALSE(Service.Delete("vexa_a", path));
    try {
        Service.Load("vexa_a", path, loaded);
        FAIL() << "a deleted file cannot be loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Storage: arquivo não encontrado: " + path);
        // It held the size from the earlier load, so a failed load must set it back to 0.
        EXPECT_EQ(loaded, 0);
    }
}

TEST_F(TStorage, ContentThatDecodesToNothingIsRefused) {
    const TStorageContext ctx{"001", "os", "00000001"};
    for (const std::string_view content : {"", "====", "não é base64!"}) {
        SCOPED_TRACE(content);
        // A value other than 0, so that the check below shows Save resetting it.
        int64_t size = 5;
        try {
            Service.Save("vexa_a", ctx, "hd", "jpg", "V", content, size);
            FAIL() << "nothing to write";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Storage: falha ao gravar [001/2026/03/os/00000001/hd/V.jpg]");
        }
        EXPECT_EQ(size, 0);
        // The refusal comes before any folder is made, so the tenant leaves no trace on disk.
        EXPECT_FALSE(fs::exists(Root() + "/vexa_a"));
    }
}

// Two tenants keep the same relative path apart: one tenant's delete or read never reaches the other's file.
TEST_F(TStorage, EachTenantHasItsOwnFolder) {
    const TStorageContext ctx{"000", "os", "00000001"};
    int64_t size = 0;
    const std::string a = Service.Save("vexa_demo", ctx, "hd", "webp", "U", EncodeBase64(Webp("A")), size);
    const std::string b = Service.Save("vexa_t2", ctx, "hd", "webp", "U", EncodeBase64(Webp("B")), size);
    // The rest proves something only if both tenants really hold the same relative path.
    ASSERT_EQ(a, b);
    EXPECT_EQ(Service.Load("vexa_t2", b, size), EncodeBase64(Webp("B")));
    EXPECT_TRUE(Service.Delete("vexa_t2", b));
    EXPECT_EQ(Service.Load("vexa_demo", a, size), EncodeBase64(Webp("A")));
    EXPECT_THROW(Service.Load("vexa_t2", b, size), std::runtime_error);
    // Without a tenant there is no folder to keep the file apart, so the call itself is invalid;
    // this is a different type from a failed write.
    EXPECT_THROW(Service.Save("", ctx, "hd", "webp", "U", EncodeBase64(Webp("C")), size), std::invalid_argument);

    struct TCase {
        std::string_view Tenant;
        std::string_view Folder;
    };
    // Bytes other than letters, digits, '-' and '_' become '%' and two hex digits, so the result
    // is one folder name with no dots or slashes. The percent sign is escaped too; otherwise "a/b"
    // and "a%2Fb" would share the folder "a%2Fb". Letters with accents are escaped byte by byte:
    // "ç" is C3 A7 in UTF-8.
    constexpr TCase kCases[] = {
        {"vexa_demo", "vexa_demo"},
        {"Vexa-2", "Vexa-2"},
        {"..", "%2E%2E"},
        {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},
        {"db@10.0.0.5:5433", "db%4010%2E0%2E0%2E5%3A5433"},
        {"ação", "a%C3%A7%C3%A3o"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Tenant);
        EXPECT_EQ(TStorageService::TenantFolder(c.Tenant), c.Folder);
    }
}

// What is stored is of the type its extension names: the bytes decide, never a client's label.
TEST_F(TStorage, ContentMustBeOfTheExtensionsType) {
    const TStorageContext ctx{"000", "os", "00000001"};
    struct TCase {
        std::string_view Name;
        std::string_view Extension;
        std::string Bytes;
        bool Stored;
    };
    const std::string png = arquivos::Png("x");
    // A PNG of the given IHDR and middle chunks, every checksum right.
    const auto pngDe = [](std::string_view ihdr, std::string_view tipo, std::string_view dados) {
        // A PNG chunk is the length of its data, its type, the data and a checksum. The length
        // counts the data alone, while the checksum covers type and data.
        const auto chunk = [](std::string_view t, std::string_view d) {
            const std::string c = std::string(t) + std::string(d);
            return arquivos::Be32(static_cast<uint32_t>(d.size())) + c + arquivos::Be32(arquivos::Crc32(c));
        };
        return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk(tipo, dados) + chunk("IEND", "");
    };
    const std::string html = "<html><script>alert(document.cookie)</script></html>";
    // The 13 bytes of an IHDR: width 1, height 1, then bit depth 8 and four zero fields. With it
    // the image has a valid size, so a refusal must have another cause.
    const std::string ihdr1x1 = arquivos::Be32(1) + arquivos::Be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
    std::string pngCrcErrado = png;
    // The closing IEND chunk takes 12 bytes (length, type and checksum, no data), so the 13th byte
    // from the end is the last one before it.
    pngCrcErrado[pngCrcErrado.size() - 13] ^= 1;  // the last byte of the IDAT checksum
    // A lossy WebP of a frame tag, the start code, then the frame's size and data.
    const auto webpVp8 = [](std::string_view etiqueta, std::string_view resto) {
        const std::string dados = std::string(etiqueta) + "\x9D\x01\x2A" + std::string(resto);
        std::string chunk = "VP8 " + arquivos::Le32(static_cast<uint32_t>(dados.size())) + dados;
        // RIFF chunks are padded to an even length, and the chunk's own length leaves the padding
        // out. The accepted key frame has 3 + 3 + 5 = 11 bytes, so one zero is added and the chunk
        // is 8 + 11 + 1 = 20 bytes long.
        if (dados.size() % 2) chunk += '\0';
        // The RIFF size counts all after its own eight bytes: "WEBP" and the chunk, so 4 + 20 = 24
        // for that key frame.
        return "RIFF" + arquivos::Le32(static_cast<uint32_t>(chunk.size() + 4)) + "WEBP" + chunk;
    };
    // Each refused shell breaks one thing in an otherwise plausible outline. For lossy WebP the
    // tag 30 00 00 means a key frame that is shown, with a first partition of one byte; three zero
    // bytes clear the shown bit. The accepted row then gives 1 x 1 and that one byte, while the
    // 0x0 row has the same tag and no size.
    const TCase kCases[] = {
        {"WebP as webp", "webp", Webp("x"), true},
        {"PNG as png", "png", png, true},
        {"JPEG as jpg", "jpg", arquivos::Jpeg("JFIF"), true},
        {"PDF as pdf", "pdf", arquivos::Pdf("1 0 obj"), true},
        {"HTML as webp", "webp", "<html><script>alert(1)</script></html>", false},
        {"PNG as webp", "webp", png, false},
        {"WebP as png", "png", Webp("x"), false},
        {"RIFF without WEBP", "webp", "RIFF\x10\0\0\0WAVEfmt ", false},
        {"WebP as html", "html", Webp("x"), false},
        // A type's leading bytes alone, before something else, are not that type.
        {"WebP signature before HTML",
         "webp",
         std::string("RIFF$\0\0\0WEBP", 12) + "VP8 <html><script>alert(1)</script></html>" + std::string(10, '\0'),
         false},
        {"WebP with a size other than the file's", "webp", Webp("x") + "<html>", false},
        {"PNG signature before HTML", "png", std::string("\x89PNG\r\n\x1A\n<html><script>", 22), false},
        {"PNG with HTML after its end", "png", png + "<html>", false},
        {"JPEG without its end marker", "jpg", "\xFF\xD8\xFF\xE0<html><script>alert(1)</script>", false},
        {"PDF header before HTML", "pdf", "%PDF-1.4\n<html><script>alert(1)</script>", false},
        // Shells: the right outline around no image.
        {"PNG of 0x0 holding HTML", "png", pngDe(std::string(13, '\0'), "tEXt", html), false},
        {"PNG without image data", "png", pngDe(ihdr1x1, "tEXt", html), false},
        {"PNG with a wrong checksum", "png", pngCrcErrado, false},
        {"JPEG without a frame header",
         "jpg",
         std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xDA\x00\x02", 12) + html + "\xFF\xD9",
         false},
        {"JPEG markers around HTML", "jpg", "\xFF\xD8\xFF\xE0" + html + "\xFF\xD9", false},
        {"WebP lossy frame not shown, HTML inside", "webp", webpVp8(std::string(3, '\0'), html), false},
        {"WebP lossy frame of 0x0", "webp", webpVp8(std::string("\x30\x00\x00", 3), std::string(5, '\0')), false},
        {"WebP lossy key frame",
         "webp",
         webpVp8(std::string("\x30\x00\x00", 3), std::string("\x01\x00\x01\x00\x00", 5)),
         true},
    };
    // The row's name becomes the file name, so each row writes to its own path and no refusal can
    // come from a file already there.
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        int64_t size = 0;
        if (c.Stored) {
            EXPECT_NO_THROW(Service.Save("vexa_a", ctx, "v", c.Extension, c.Name, EncodeBase64(c.Bytes), size));
        } else {
            EXPECT_THROW(
                Service.Save("vexa_a", ctx, "v", c.Extension, c.Name, EncodeBase64(c.Bytes), size), std::runtime_error
            );
            // Built by hand because Save threw and returned no path; a refused file must not be
            // left behind.
            EXPECT_FALSE(fs::exists(
                Root() + "/vexa_a/000/2026/03/os/00000001/v/" + std::string(c.Name) + "." + std::string(c.Extension)
            ));
        }
    }
}

TEST_F(TStorage, PathsOutsideTheRootAreRefused) {
    // A real file outside the root, so "../secret.txt" names something that exists and its refusal
    // is not just a missing file.
    std::ofstream(Dir.Path() + "/secret.txt") << "x";
    TDiskStorageProvider disk(Root());
    // Climbing, absolute, empty and dot parts, backslashes and a zero byte. All must give
    // invalid_argument: a path that is merely absent gives false or runtime_error instead, so this
    // type shows that the path itself was refused.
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
        // Valid Base64 for "x", so the content cannot be the reason for the refusal.
        EXPECT_THROW(disk.Save(path, "eA==", size), std::invalid_argument);
        EXPECT_THROW(disk.Delete(path), std::invalid_argument);
        EXPECT_THROW(disk.Exists(path), std::invalid_argument);
        EXPECT_THROW(Service.Load("vexa_a", path, size), std::invalid_argument);
        EXPECT_THROW(Service.Delete("vexa_a", path), std::invalid_argument);
    }
    // A context part that climbs out is refused the same way.
    int64_t size = 0;
    EXPECT_THROW(
        Service.Save("vexa_a", {"..", "..", ".."}, "..", "webp", "secret", EncodeBase64(Webp("x")), size),
        std::invalid_argument
    );
    // The file has outlived every delete and save tried above.
    EXPECT_TRUE(fs::exists(Dir.Path() + "/secret.txt"));
}

TEST(StorageNames, EmpresaAndRegistroId) {
    struct TCase {
        std::string_view Schema;
        std::string_view Expected;
    };
    // The number is the last part of a name with at least three parts, padded to three digits:
    // "a_b_c_12" gives 012. Too few parts, or a last part that is empty or not a number, give 000,
    // and a longer number such as 1234 is not cut.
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
    // Eight digits is a least width: a longer id keeps all its digits.
    EXPECT_EQ(TStorageService::FormatRegistroId(123456789), "123456789");
}

TEST(Base64, RoundTripAndRefusals) {
    // Lengths 0 to 6 cover each remainder of a division by three, hence no, one and two padding
    // signs.
    for (const std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(DecodeBase64(EncodeBase64(s)), std::string(s));
    }
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    // Line breaks are skipped and the closing padding may be missing.
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYg"), "foob");
    EXPECT_EQ(DecodeBase64("Zm9vYg=="), "foob");
    // The fifth character carries only six bits, too few for a byte, so the text is refused rather
    // than cut short.
    EXPECT_FALSE(DecodeBase64("Zm9vY"));
    // Padding is accepted only at the end, not between characters.
    EXPECT_FALSE(DecodeBase64("Zm=9v"));
    EXPECT_FALSE(DecodeBase64("Zm9v!"));
}
}  // namespace
