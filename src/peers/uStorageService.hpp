#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/uplatform.hpp"

// Where a stored file belongs: company (three digits), module and record id (eight digits).
struct TStorageContext {
    std::string Empresa;
    std::string Modulo;
    std::string RegistroId;
};

// A backing store of files addressed by relative paths with '/' separators; contents travel as base64.
class IStorageProvider {
public:
    virtual ~IStorageProvider() = default;
    // False, writing nothing, when the content decodes to nothing. A new file only: an existing one raises.
    virtual bool Save(const std::string& relativePath, std::string_view base64, int64_t& size) = 0;
    virtual std::string Load(const std::string& relativePath, int64_t& size) = 0;
    virtual bool Delete(const std::string& relativePath) = 0;
    virtual bool Exists(const std::string& relativePath) = 0;
};

// Files under a root folder. Every path must stay under the root: absolute paths, "..", "." and empty
// components, backslashes and NUL are refused.
class TDiskStorageProvider : public IStorageProvider {
public:
    explicit TDiskStorageProvider(std::string root);
    const std::string& BasePath() const { return FBasePath; }

    bool Save(const std::string& relativePath, std::string_view base64, int64_t& size) override;
    std::string Load(const std::string& relativePath, int64_t& size) override;
    bool Delete(const std::string& relativePath) override;
    bool Exists(const std::string& relativePath) override;

private:
    std::string FullPath(const std::string& relativePath) const;

    std::string FBasePath;  // ends with '/'
};

// Stores attachments as company/yyyy/mm/module/record/version/uuid.ext inside the tenant's own folder, so an id or a
// path of one tenant never reaches another's file: the relative paths callers keep are those inside that folder.
// A file's content must be of the type its extension names (TipoDaExtensao).
class TStorageService {
public:
    explicit TStorageService(std::unique_ptr<IStorageProvider> provider, TClock clock = SystemNow);

    std::string BuildPath(
        const TStorageContext& ctx, std::string_view version, std::string_view uuid, std::string_view extension
    ) const;
    // The relative path written, always a new file (callers name it by a fresh UUID); empty content raises
    // "Storage: falha ao gravar [path]", content of another type "Storage: conteúdo não é <type> [path]".
    std::string Save(
        std::string_view tenant,
        const TStorageContext& ctx,
        std::string_view version,
        std::string_view extension,
        std::string_view uuid,
        std::string_view base64,
        int64_t& size
    );
    std::string Load(std::string_view tenant, const std::string& relativePath, int64_t& size);
    bool Delete(std::string_view tenant, const std::string& relativePath);

    // The tenant's folder under the root: letters, digits, "_" and "-" as they are, any other byte as "%XX", so
    // two tenants never share a folder and none climbs out. An empty tenant is refused.
    static std::string TenantFolder(std::string_view tenant);
    // The last of three or more "_"-separated parts as three digits ("000" otherwise).
    static std::string EmpresaFromSchema(std::string_view schema);
    // Eight digits with leading zeros.
    static std::string FormatRegistroId(int id);

private:
    // The provider's path of a tenant's relative path; a path that is not confined raises.
    static std::string ProviderPath(std::string_view tenant, const std::string& relativePath);

    std::unique_ptr<IStorageProvider> FProvider;
    TClock FClock;
};

// Replaces the process-wide storage with one on a disk root; called by the host at start-up.
void InitStorage(const std::string& root);
// The process-wide storage, or null before InitStorage.
TStorageService* Storage();
