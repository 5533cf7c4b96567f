#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/uPgConnection.hpp"

// Where a tenant created by the fixture lives; the role owns the database and logs in with Password.
struct TTenantDb {
    std::string Host;
    int Port = 5432;
    std::string Database;
    std::string Role;
    std::string Password;

    TPgConnectParams Params() const;
};

// A role created by the fixture (LOGIN, password), dropped in TearDown.
struct TTestRole {
    std::string Name;
    std::string Password;
};

// Superuser access to the throwaway cluster of the test run (PGHOST, PGPORT, PGUSER, PGPASSWORD, as set by
// pg_virtualenv). Every role and database it creates has a unique name, so tests run in parallel, and is
// dropped in TearDown.
class TPgFixture : public ::testing::Test {
protected:
    void TearDown() override;

    // A role (LOGIN, random password) and a database owned by it. name is a readable part of the unique
    // names; templateDb, when given, is copied (CREATE DATABASE ... TEMPLATE).
    TTenantDb CreateTenant(std::string_view name = "t", const std::string& templateDb = {});
    // password empty: a random one.
    TTestRole CreateRole(std::string_view name = "r", const std::string& password = {});

    // Runs SQL as the superuser on a database ("postgres" by default); values are bound.
    TPgResultSet ExecAsSuperuser(
        const std::string& sql, const std::vector<TPgParam>& params = {}, const std::string& database = "postgres"
    );
    // Ends every backend of a role (pg_terminate_backend) and waits until they are gone; returns how many.
    int TerminateBackends(const std::string& role);

    // A lower-case identifier unique within this run: prefix, process id and a counter.
    static std::string UniqueName(std::string_view prefix);
    static std::string QuoteIdent(const std::string& ident);
    static std::string RandomPassword();
    static TPgConnectParams SuperuserParams(const std::string& database = "postgres");

private:
    TPgConnection& Superuser(const std::string& database);

    struct TSuperConn {
        std::string Database;
        std::unique_ptr<TPgConnection> Conn;
    };
    std::vector<TSuperConn> FSuper;
    std::vector<std::string> FDatabases;
    std::vector<std::string> FRoles;
};
