#pragma once

// The fake curl of tests/fakes in a folder of the test's own, with the process's temporary folder beside it so a
// test can see that no message or credentials file is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/userverconfig.hpp"
#include "support/BuildPaths.hpp"

class TFakeCurl {
public:
    TFakeCurl() {
        const std::string nome = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        FBase = std::filesystem::temp_directory_path() / ("vexa-pix-" + nome + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(FBase);
        std::filesystem::create_directories(FBase / "tmp");
        std::filesystem::create_directories(FBase / "curl");
        ::setenv("TMPDIR", (FBase / "tmp").c_str(), 1);
        ::setenv("FAKE_CURL_DIR", (FBase / "curl").c_str(), 1);
        ServerConfig().EmailCurlPath = std::string(kSourceDir) + "/tests/fakes/fake-curl";
        ServerConfig().EmailConnectTimeout = 20;
        ServerConfig().EmailMaxTime = 120;
    }
    ~TFakeCurl() {
        ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(FBase, ec);
    }
    TFakeCurl(const TFakeCurl&) = delete;
    TFakeCurl& operator=(const TFakeCurl&) = delete;

    // Recipients the fake refuses from now on (none when empty).
    void Recusar(const std::string& linhas) {
        if (linhas.empty())
            std::filesystem::remove(FBase / "curl" / "fail");
        else
            std::ofstream(FBase / "curl" / "fail") << linhas;
    }
    // Every call from now on ends with this curl code (none when 0).
    void Sair(int codigo) {
        if (codigo == 0)
            std::filesystem::remove(FBase / "curl" / "exit");
        else
            std::ofstream(FBase / "curl" / "exit") << codigo;
    }
    // Calls from now on stay under way (after being recorded) until Soltar().
    void Segurar() { std::ofstream(FBase / "curl" / "hold") << "1"; }
    void Soltar() { std::filesystem::remove(FBase / "curl" / "hold"); }
    // Calls that mailed `destinatario`.
    int ChamadasPara(const std::string& destinatario) const {
        int n = 0;
        for (int i = 1; i <= Chamadas(); ++i) {
            const std::vector<std::string> a = Args(i);
            for (size_t k = 0; k + 1 < a.size(); ++k)
                if (a[k] == "--mail-rcpt" && a[k + 1] == destinatario) ++n;
        }
        return n;
    }
    // A file the fake recorded for call n: "args", "conf", "mode" or "eml".
    std::string Ler(int n, const std::string& tipo) const {
        std::ifstream f(FBase / "curl" / (std::to_string(n) + "." + tipo), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Args(int n) const {
        std::vector<std::string> out;
        std::istringstream in(Ler(n, "args"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    int Chamadas() const {
        int n = 0;
        while (std::filesystem::exists(FBase / "curl" / (std::to_string(n + 1) + ".args"))) ++n;
        return n;
    }
    bool TmpVazio() const { return std::filesystem::is_empty(FBase / "tmp"); }
    const std::filesystem::path& Base() const { return FBase; }

private:
    std::filesystem::path FBase;
};
