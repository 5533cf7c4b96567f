/*
 * Stores attachments as files on disk, each tenant in its own folder below one root. A save builds
 * a dated relative path, puts the tenant's folder in front, checks the content against the
 * extension and hands the base64 to the provider; the relative path it returns, given with the
 * same tenant, is what later finds the file. Paths are checked twice by the same lexical rule: by
 * the service before the tenant's folder is added, and by the disk provider on the joined result.
 * InitStorage must finish before other threads call Storage(), because the shared pointer has no
 * lock.
 */
#include "peers/uStorageService.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/uBase64.hpp"
#include "core/uTipoConteudo.hpp"

namespace fs = std::filesystem;

namespace {
std::unique_ptr<TStorageService> GStorage;

// Lexical confinement: a relative path whose components can only name entries below the root.
bool IsConfined(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // A NUL would end the path early at c_str(), so the name opened would differ from the name
    // checked.
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    size_t pos = 0;
    while (true) {
        // Each part between slashes is judged alone: "a/../b" fails at its second part, and "a/"
        // fails because an empty part follows the last slash.
        const size_t end = path.find('/', pos);
        const std::string_view part = path.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        pos = end + 1;
    }
}

// A provider's failure told with the caller's relative path: the root and the tenant's folder, and so how the
// server lays out its tenants, never show in an answer. A system error (its text names the whole path) becomes
// `geral`.
[[noreturn]] void FalhaDoProvedor(
    const std::runtime_error& e, const std::string& full, const std::string& path, const std::string& geral
) {
    // Only texts starting with "Storage: " are passed on, with the first occurrence of the full
    // path swapped for the relative one: "Storage: erro de escrita em t1/001/x" is told as
    // "Storage: erro de escrita em 001/x". Filesystem errors also derive from std::runtime_error,
    // so they arrive here and are replaced by `geral`.
    std::string texto = e.what();
    if (!texto.starts_with("Storage: ")) throw std::runtime_error(geral);
    if (const size_t pos = texto.find(full); pos != std::string::npos) texto.replace(pos, full.size(), path);
    throw std::runtime_error(texto);
}

// The number in a Pascal-like "%.Nd": at least N digits, the sign before them.
std::string ZeroPadded(int64_t v, int digits) {
    // Padding is applied to the magnitude, so -5 with 3 digits gives "-005"; a longer number such
    // as 1234 is kept whole. The 64-bit parameter lets the callers' smallest int be negated
    // without overflow.
    return v < 0 ? fmt::format("-{:0{}}", -v, digits) : fmt::format("{:0{}}", v, digits);
}
}  // namespace

TDiskStorageProvider::TDiskStorageProvider(std::string root) : FBasePath(std::move(root)) {
    // The closing slash lets FullPath join by plain concatenation.
    if (FBasePath.empty() || FBasePath.back() != '/') FBasePath += '/';
    std::error_code ec;  // a root that cannot be made yet fails each save, not the server's start
    fs::create_directories(FBasePath, ec);
}

// Save, Load, Delete and Exists go through here before touching the disk. A refused path raises
// std::invalid_argument, which the service's handlers for std::runtime_error let through
// unchanged.
std::string TDiskStorageProvider::FullPath(const std::string& relativePath) const {
    if (!IsConfined(relativePath)) throw std::invalid_argument("Storage: caminho inválido: " + relativePath);
    return FBasePath + relativePath;
}

bool TDiskStorageProvider::Save(const std::string& relativePath, std::string_view base64, int64_t& size) {
    const std::string full = FullPath(relativePath);
    const std::optional<std::string> bytes = DecodeBase64(base64);
    size = bytes ? static_cast<int64_t>(bytes->size()) : 0;  // text that is not base64 decodes to nothing
    // Returning before the folders are made means that empty or undecodable content leaves nothing
    // on disk.
    if (size == 0) return false;
    fs::create_directories(fs::path(full).parent_path());
    // Created, never replaced: a file another row names is never overwritten, and a half-written one never stays.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (errno == EEXIST) throw std::runtime_error("Storage: arquivo já existe: " + relativePath);
        throw std::runtime_error("Storage: erro de escrita em " + relativePath);
    }
    // write() may take fewer bytes than asked, so the view shrinks by what was accepted until
    // nothing is left; an interrupted call is simply repeated.
    std::string_view resto(*bytes);
    bool gravado = true;
    while (gravado && !resto.empty()) {
        const ssize_t n = ::write(fd, resto.data(), resto.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            gravado = false;
        else
            resto.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // save.
    if (::close(fd) != 0) gravado = false;
    // The partial file has to go: with O_EXCL, a leftover would make a second try under the same
    // name fail as already existing.
    if (!gravado) {
        ::unlink(full.c_str());
        throw std::runtime_error("Storage: erro de escrita em " + relativePath);
    }
    return true;
}

std::string TDiskStorageProvider::Load(const std::string& relativePath, int64_t& size) {
    size = 0;
    const std::string full = FullPath(relativePath);
    if (!fs::is_regular_file(full)) throw std::runtime_error("Storage: arquivo não encontrado: " + relativePath);
    std::ifstream in(full, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // The test is on `in`, which fails when the file cannot be opened. Inserting an empty file
    // sets the fail bit of `s` instead, so an empty file is returned with size 0 and is not taken
    // for an error.
    if (!in) throw std::runtime_error("Storage: erro de leitura em " + relativePath);
    const std::string bytes = s.str();
    size = static_cast<int64_t>(bytes.size());
    return EncodeBase64(bytes);
}

bool TDiskStorageProvider::Delete(const std::string& relativePath) {
    // False means there was nothing to remove; a system failure raises a filesystem error.
    return fs::remove(FullPath(relativePath));
}

bool TDiskStorageProvider::Exists(const std::string& relativePath) {
    return fs::exists(FullPath(relativePath));
}

TStorageService::TStorageService(std::unique_ptr<IStorageProvider> provider, TClock clock)
    : FProvider(std::move(provider)), FClock(std::move(clock)) {}

std::string TStorageService::BuildPath(
    const TStorageContext& ctx, std::string_view version, std::string_view uuid, std::string_view extension
) const {
    // The folder follows the clock at the moment of the call, so the path has to be kept, not
    // rebuilt later. With Year 2025, Month 3, company 001, module m, record 00000042, version v1,
    // uuid u and extension pdf it is "001/2025/03/m/00000042/v1/u.pdf".
    const TLocalTime now = LocalTime(FClock());
    return fmt::format(
        "{}/{:04}/{:02}/{}/{}/{}/{}.{}",
        ctx.Empresa,
        now.Year,
        now.Month,
        ctx.Modulo,
        ctx.RegistroId,
        version,
        uuid,
        extension
    );
}

std::string TStorageService::TenantFolder(std::string_view tenant) {
    if (tenant.empty()) throw std::invalid_argument("Storage: tenant não identificado");
    std::string folder;
    for (const char c : tenant) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The ASCII limit keeps the result independent of the locale, where isalnum may accept
        // higher bytes. "%" is itself encoded, which keeps names distinct: "a/b" becomes "a%2Fb",
        // while a tenant literally called "a%2Fb" becomes "a%252Fb".
        if (std::isalnum(u) && u < 0x80)
            folder += c;
        else if (c == '_' || c == '-')
            folder += c;
        else
            folder += fmt::format("%{:02X}", u);
    }
    return folder;
}

std::string TStorageService::ProviderPath(std::string_view tenant, const std::string& relativePath) {
    // The caller's part is checked before joining; as the tenant's folder contains no slash, the
    // result stays inside that folder.
    if (!IsConfined(relativePath)) throw std::invalid_argument("Storage: caminho inválido: " + relativePath);
    return TenantFolder(tenant) + "/" + relativePath;
}

std::string TStorageService::Save(
    std::string_view tenant,
    const TStorageContext& ctx,
    std::string_view version,
    std::string_view extension,
    std::string_view uuid,
    std::string_view base64,
    int64_t& size
) {
    size = 0;
    const std::string path = BuildPath(ctx, version, uuid, extension);
    const std::string full = ProviderPath(tenant, path);
    // Decoded here only to inspect the bytes; the provider receives the original base64 and
    // decodes it again.
    const std::optional<std::string> bytes = DecodeBase64(base64);
    if (!bytes || bytes->empty()) throw std::runtime_error("Storage: falha ao gravar [" + path + "]");
    const std::string_view tipo = TipoDaExtensao(extension);
    if (tipo.empty() || !ConteudoDoTipo(tipo, *bytes))
        throw std::runtime_error(fmt::format("Storage: conteúdo não é {} [{}]", tipo.empty() ? "permitido" : tipo, path)
        );
    // A false return is raised inside the try as well; its text already holds the relative path,
    // so the handler passes it on unchanged.
    try {
        if (!FProvider->Save(full, base64, size)) throw std::runtime_error("Storage: falha ao gravar [" + path + "]");
    } catch (const std::runtime_error& e) {
        FalhaDoProvedor(e, full, path, "Storage: falha ao gravar [" + path + "]");
    }
    return path;
}

std::string TStorageService::Load(std::string_view tenant, const std::string& relativePath, int64_t& size) {
    size = 0;
    const std::string full = ProviderPath(tenant, relativePath);
    if (!FProvider->Exists(full)) throw std::runtime_error("Storage: arquivo não encontrado: " + relativePath);
    try {
        return FProvider->Load(full, size);
    } catch (const std::runtime_error& e) {
        FalhaDoProvedor(e, full, relativePath, "Storage: erro de leitura em " + relativePath);
    }
}

bool TStorageService::Delete(std::string_view tenant, const std::string& relativePath) {
    return FProvider->Delete(ProviderPath(tenant, relativePath));
}

std::string TStorageService::EmpresaFromSchema(std::string_view schema) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (true) {
        const size_t end = schema.find('_', pos);
        parts.push_back(schema.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    // "a_b_7" gives "007", whereas "b_7" has only two parts and gives "000". The last part must be
    // a number to its end: "7x", an empty part or a value too large for int also gives "000".
    if (parts.size() < 3) return "000";
    const std::string_view last = parts.back();
    int v = 0;
    const auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
    if (ec != std::errc() || p != last.data() + last.size()) v = 0;
    return ZeroPadded(v, 3);
}

std::string TStorageService::FormatRegistroId(int id) {
    return ZeroPadded(id, 8);
}

void InitStorage(const std::string& root) {
    // The old service is destroyed first, so pointers obtained earlier from Storage() are no
    // longer valid after this call.
    GStorage.reset();
    GStorage = std::make_unique<TStorageService>(std::make_unique<TDiskStorageProvider>(root));
}

TStorageService* Storage() {
    return GStorage.get();
}
