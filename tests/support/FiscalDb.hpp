#pragma once

// A migrated tenant with two companies of one group and a fake fiscal service the sessions point at.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "fakes/FakeHttpServer.hpp"
#include "support/AdminDb.hpp"

class TFiscalDbTest : public TAdminDbTest {
protected:
    void SetUp() override {
        TAdminDbTest::SetUp();
        if (const char* env = std::getenv("VEXAFISCAL_URL")) FSavedEnv = env;
        ::unsetenv("VEXAFISCAL_URL");
        Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, fantazia, cnpj, uf, idcliente, operacional, cert_base64, pwdcert, idcsc, csc,
                            email_smtppasswd)
VALUES (1, 'ALFA LTDA', 'Alfa', '11222333000181', 'SP', 1, 'false', 'MIICERT-ALFA', 'senha-cert-alfa', '000001',
        'TOKEN-CSC-ALFA', 'senha-smtp-alfa'),
       (2, 'BETA LTDA', NULL, '', '', 1, 'true', NULL, 'senha-sem-cert', '', '', NULL);
INSERT INTO usuario."user" (cod, login, nome) VALUES (1, 'fiscal', 'Fiscal');
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE);
)sql");
        Alfa = Session(1, 1);
        Beta = Session(1, 2);
    }

    void TearDown() override {
        if (FSavedEnv) ::setenv("VEXAFISCAL_URL", FSavedEnv->c_str(), 1);
        TAdminDbTest::TearDown();
    }

    void PointAt(const std::string& token, const std::string& url, int ambiente = 0) {
        Sessions->UpdateSession(token, [&](TClientInfo& i) {
            i.VexaFiscalURL = url;
            i.AmbienteNfe = ambiente;
        });
    }

    // Polls (with a deadline) until `count` sessions of this database wait for an advisory lock held by a test.
    void WaitForAdvisoryWaiters(int count) { WaitForLockWaiters(count, true); }
    // The same for a wait on any lock (a table lock held by a test, or an advisory one behind it, or a row lock the
    // test's connection holds: that wait names no database).
    void WaitForLockWaiters(int count, bool advisoryOnly = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto waiting = [&] {
            return std::stoi(Scalar(
                std::string("SELECT count(*) FROM pg_locks WHERE NOT granted AND ") +
                (advisoryOnly ? "locktype = 'advisory' AND " : "") +
                "(database = (SELECT oid FROM pg_database WHERE datname = current_database())" +
                (advisoryOnly ? ")" : " OR pg_backend_pid() = ANY(pg_blocking_pids(pid)))")
            ));
        };
        while (waiting() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::unique_ptr<TCommandFiscal> Fiscal(const std::string& token) {
        return std::make_unique<TCommandFiscal>(*Sessions, *Pool, token);
    }

    std::string Alfa, Beta;

private:
    std::optional<std::string> FSavedEnv;
};
