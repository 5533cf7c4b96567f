#pragma once

#include <memory>
#include <string>

#include "database/uPgConnection.hpp"

// Tenant databases for tests. A template database per kind is built once per cluster (shared by every test
// process of a run) from db/base and, for tkMigrated, the schema migrations; each test copies it into a
// database of its own, owned (with every object inside) by a role no other live tenant has. Roles are leased from
// slots and kept for the run, each with its own copy of the template: a test's tenant costs a copy and a drop.
enum class TTenantKind { tkBase, tkMigrated };

// A superuser connection from the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD).
std::unique_ptr<TPgConnection> ConnectAsSuperuser(const std::string& database = "postgres");

// Name of the template database of that kind, building it when missing.
std::string TenantTemplate(TTenantKind kind);

class TTestTenant {
public:
    explicit TTestTenant(TTenantKind kind = TTenantKind::tkMigrated);
    ~TTestTenant();
    TTestTenant(const TTestTenant&) = delete;
    TTestTenant& operator=(const TTestTenant&) = delete;

    // The role and the database share this name.
    const std::string& Name() const { return FName; }
    const std::string& Password() const { return FPassword; }
    // Logs in as the tenant role with its password, as the server's pool does.
    std::unique_ptr<TPgConnection> Connect() const;
    // A superuser connection to the tenant database.
    std::unique_ptr<TPgConnection> ConnectAdmin() const { return ConnectAsSuperuser(FName); }

private:
    std::string FName;
    std::string FPassword;
    int FLockFd = -1;                       // the slot's lock, held from creation to drop
    std::unique_ptr<TPgConnection> FAdmin;  // to "postgres", held from creation to drop
};
