#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers/uStorageService.hpp"
#include "services/OrdemServicoDb.hpp"
#include "support/TestClock.hpp"

namespace fs = std::filesystem;

namespace {
constexpr const char* kHd = "SEQtQllURVMtMDAwMQ==";          // "HD-BYTES-0001"
constexpr const char* kThumb = "VEhVTUItMDE=";               // "THUMB-01"
constexpr const char* kAssinatura = "UE5HLVNJR05BVFVSRS0x";  // "PNG-SIGNATURE-1"
constexpr const char* kAssinatura2 = "UE5HLTJuZA==";         // "PNG-2nd"

class TFotosOS : public TOrdemServicoDb {
protected:
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Root = Dir.Path() + "/storage";
        InitStorage(Root);
        Os = InserirOS(1, "A");
    }

    std::string Arquivo(const std::string& relativo) {
        std::ifstream in(Root + "/" + relativo, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Existe(const std::string& relativo) { return fs::exists(Root + "/" + relativo); }
    // Regular files below a folder of the storage.
    int Arquivos(const std::string& pasta = "") {
        int n = 0;
        if (fs::exists(Root + "/" + pasta))
            for (const auto& e : fs::recursive_directory_iterator(Root + "/" + pasta)) n += e.is_regular_file();
        return n;
    }
    ordered_json Salvar(ordered_json data) {
        if (!data.contains("idos")) data["idos"] = Os;
        if (!data.contains("hd_dados")) data["hd_dados"] = kHd;
        if (!data.contains("thumb_dados")) data["thumb_dados"] = kThumb;
        return Request("os_foto.salvar", data);
    }
    std::string Pasta(int idos, const std::string& versao) const {
        const TLocalTime t = LocalTime(SystemNow());
        const std::string empresa = TStorageService::EmpresaFromSchema("cli-" + Tenant.Name());
        return fmt::format("{}/{:04}/{:02}/os/{:08}/{}/", empresa, t.Year, t.Month, idos, versao);
    }

    TTempDir Dir;
    std::string Root;
    int Os = 0;
};

TEST_F(TFotosOS, SaveListFetchAndDeleteThroughTheStorage) {
    const ordered_json salvo = Salvar(
        {{"tipo", "entrada"},
         {"sha256", "abc123"},
         {"sha256_hd", "d1"},
         {"latitude", "-23.55"},
         {"longitude", 46.63},
         {"idetapa", 0},
         {"idusuario", 1},
         {"nome_usuario", "Técnico Um"},
         {"largura", 1024}}
    );
    ASSERT_EQ(salvo["status"], "success") << salvo.dump();
    EXPECT_EQ(salvo["message"], "Foto salva com sucesso");
    const ordered_json& d = salvo["data"];
    const std::string uuid = d["uuid"];
    EXPECT_EQ(d["caminho_hd"], Pasta(Os, "hd") + uuid + ".webp");
    EXPECT_EQ(d["caminho_thumb"], Pasta(Os, "thumb") + uuid + ".webp");
    EXPECT_EQ(d["tamanho_hd"], 13);
    EXPECT_EQ(d["tamanho_thumb"], 8);
    EXPECT_EQ(Arquivo(d["caminho_hd"]), "HD-BYTES-0001");
    EXPECT_EQ(Arquivo(d["caminho_thumb"]), "THUMB-01");
    const int id = d["id"];
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', tipo, categoria, coalesce(idetapa::text, 'null'), idusuario, latitude, "
            "coalesce(longitude::text, 'null'), largura, coalesce(altura::text, 'null'), sha256_original, sha256_hd, "
            "coalesce(sha256_thumb, 'null'), uuid_arquivo) FROM servico.os_foto WHERE id = {}",
            id
        )),
        fmt::format("entrada|geral|null|1|-23.55000000|null|1024|null|abc123|d1|null|{}", uuid)
    );

    Salvar({{"tipo", "saida"}});
    EXPECT_EQ(Request("os_foto.listar", {{"idos", Os}})["message"], "2 foto(s)");
    const ordered_json filtrada = Request("os_foto.listar", {{"idos", Os}, {"tipo", "entrada"}});
    ASSERT_EQ(filtrada["data"]["fotos"].size(), 1u);
    EXPECT_EQ(filtrada["data"]["fotos"][0]["id"], id);
    EXPECT_EQ(Request("os_foto.listar", {{"idos", Os}, {"tipo", "Entrada"}})["data"]["fotos"].size(), 0u);

    const ordered_json hd = Request("os_foto.obter", {{"id", id}, {"versao", "hd"}});
    EXPECT_EQ(
        hd["data"].dump(),
        fmt::format(
            R"({{"id":{},"versao":"hd","mime_type":"image/webp","tamanho":13,)"
            R"("dados":"{}"}})",
            id,
            kHd
        )
    );
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}})["data"]["dados"], kThumb);
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}, {"versao", "HD"}})["data"]["dados"], kThumb);

    const ordered_json excluida = Request("os_foto.excluir", {{"id", id}});
    EXPECT_EQ(excluida["message"], "Foto excluída");
    EXPECT_EQ(excluida["data"]["removidos"], 1);
    EXPECT_FALSE(Existe(d["caminho_hd"]));
    EXPECT_FALSE(Existe(d["caminho_thumb"]));
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.os_foto WHERE id = {}", id)), "0");
    const ordered_json denovo = Request("os_foto.excluir", {{"id", id}});
    EXPECT_EQ(denovo["status"], "success");
    EXPECT_EQ(denovo["data"]["removidos"], 0);
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}})["message"], "Foto não encontrada");
}

TEST_F(TFotosOS, AFailingThumbnailUndoesTheHdFileAndThePlaceholder) {
    const ordered_json falha = Salvar({{"thumb_dados", "!!!"}});
    EXPECT_EQ(falha["status"], "error");
    EXPECT_EQ(falha["message"].get<std::string>().rfind("os_foto.salvar: Storage: falha ao gravar [", 0), 0u)
        << falha.dump();
    EXPECT_NE(falha["message"].get<std::string>().find("/thumb/"), std::string::npos);  // the HD file was stored
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
}

TEST_F(TFotosOS, IntegersAreNumbersOnly) {
    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    const TCaso casos[] = {
        {"idos as text",
         "os_foto.salvar",
         {{"idos", std::to_string(Os)}, {"hd_dados", kHd}, {"thumb_dados", kThumb}},
         "idos, hd_dados e thumb_dados são obrigatórios"},
        {"no thumbnail",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", kHd}},
         "idos, hd_dados e thumb_dados são obrigatórios"},
        {"list with idos as text", "os_foto.listar", {{"idos", std::to_string(Os)}}, "idos obrigatório"},
        {"fetch with id as text", "os_foto.obter", {{"id", "1"}}, "id obrigatório"},
        {"delete without id", "os_foto.excluir", ordered_json::object(), "id obrigatório"},
        {"history without serial", "os_foto.historico", {{"eqp_serieplc", ""}}, "eqp_serieplc obrigatório"},
        {"signatures without idos", "os_foto.listar_assinaturas", {{"idos", "1"}}, "idos obrigatório"},
        {"signature without data",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}},
         "idos, tipo e dados obrigatórios"},
        {"signature fetch without kind", "os_foto.obter_assinatura", {{"idos", Os}}, "idos e tipo obrigatórios"},
        {"unknown action", "os_foto.girar", ordered_json::object(), "Comando não reconhecido: os_foto.girar"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_NE(answer["status"], "success");
        EXPECT_EQ(answer["message"], c.Message);
    }
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
}

TEST_F(TFotosOS, HistoryShowsTheNewestOrdersOfReachableCompanies) {
    for (int i = 0; i < 21; ++i)
        InserirOS(1, "F", ", eqp_serieplc, dtalnc", fmt::format(", 'SN-1', DATE '2025-01-01' + {}", i));
    const int filial = InserirOS(2, "A", ", eqp_serieplc, dtalnc", ", 'SN-1', '2026-02-01'");
    InserirOS(3, "A", ", eqp_serieplc, dtalnc", ", 'SN-1', '2026-03-01'");  // another group: never shown
    InserirOS(1, "A", ", eqp_serieplc, dtalnc", ", 'sn-1', '2026-04-01'");  // the serial is matched exactly
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.os_foto (idos, tipo, caminho_hd, caminho_thumb) VALUES "
        "({0}, 'b', 'x', '000/2026/01/os/missing.webp'), ({0}, 'a', 'x', '-');",
        filial
    ));
    const ordered_json com = Salvar({{"idos", Os}});
    Db->Exec(fmt::format("UPDATE servico.os SET eqp_serieplc = 'SN-1', dtalnc = '2026-01-15' WHERE cod = {}", Os));

    const ordered_json answer = Request("os_foto.historico", {{"eqp_serieplc", "SN-1"}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["data"]["serial"], "SN-1");
    const ordered_json& h = answer["data"]["historico"];
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(h[0]["idos"], filial);
    EXPECT_EQ(h[0]["dtalnc"], "2026-02-01 00:00:00");
    ASSERT_EQ(h[0]["fotos"].size(), 2u);
    EXPECT_EQ(h[0]["fotos"][0]["tipo"], "a");
    EXPECT_EQ(h[0]["fotos"][1]["thumb_dados"], "");
    EXPECT_EQ(h[1]["idos"], Os);
    EXPECT_EQ(h[1]["fotos"][0]["id"], com["data"]["id"]);
    EXPECT_EQ(h[1]["fotos"][0]["thumb_dados"], kThumb);
    EXPECT_FALSE(h[1]["fotos"][0].contains("caminho_thumb"));
    EXPECT_EQ(h[19]["dtalnc"], "2025-01-04 00:00:00");
}

TEST_F(TFotosOS, ASecondSignatureOfAKindReplacesTheRow) {
    const ordered_json primeira = Request(
        "os_foto.salvar_assinatura",
        {{"idos", Os},
         {"tipo", "cliente"},
         {"dados", kAssinatura},
         {"nome_cliente", "Maria"},
         {"idusuario", 1},
         {"nome_usuario", "Técnico Um"}}
    );
    ASSERT_EQ(primeira["status"], "success") << primeira.dump();
    EXPECT_EQ(primeira["message"], "Assinatura salva");
    const std::string caminho1 = Sql("SELECT caminho FROM servico.os_assinatura");
    EXPECT_EQ(caminho1.rfind(Pasta(Os, "assinatura"), 0), 0u) << caminho1;
    EXPECT_EQ(caminho1.substr(caminho1.size() - 4), ".png");
    EXPECT_EQ(Arquivo(caminho1), "PNG-SIGNATURE-1");
    Db->Exec("UPDATE servico.os_assinatura SET dtacad = '2020-01-01'");

    const ordered_json segunda = Request(
        "os_foto.salvar_assinatura",
        {{"idos", Os},
         {"tipo", "cliente"},
         {"dados", kAssinatura2},
         {"nome_cliente", "Maria Souza"},
         {"idusuario", 9},
         {"nome_usuario", "Outro"}}
    );
    EXPECT_EQ(segunda["data"]["id"], primeira["data"]["id"]);
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', count(*), min(nome_cliente), min(tamanho), min(idusuario), min(nome_usuario), "
            "min(dtacad) > '2020-01-01', min(caminho) <> '" +
            caminho1 + "') FROM servico.os_assinatura"),
        "1|Maria Souza|7|1|Técnico Um|t|t"
    );
    EXPECT_TRUE(Existe(caminho1));  // the replaced file stays in storage

    const ordered_json obtida = Request("os_foto.obter_assinatura", {{"idos", Os}, {"tipo", "cliente"}});
    EXPECT_EQ(obtida["data"].dump(), fmt::format(R"({{"tipo":"cliente","tamanho":7,"dados":"{}"}})", kAssinatura2));
    const ordered_json lista = Request("os_foto.listar_assinaturas", {{"idos", Os}});
    ASSERT_EQ(lista["data"]["assinaturas"].size(), 1u);
    EXPECT_EQ(lista["data"]["assinaturas"][0]["nome_cliente"], "Maria Souza");
    EXPECT_EQ(
        Request("os_foto.obter_assinatura", {{"idos", Os}, {"tipo", "tecnico"}})["message"], "Assinatura não encontrada"
    );
}

TEST_F(TFotosOS, AnotherCompanysOrderIsOutOfReach) {
    const int filial = InserirOS(2, "A");
    const int foto = Int(fmt::format(
        "INSERT INTO servico.os_foto (idos, caminho_hd, caminho_thumb) VALUES ({}, 'a/hd.webp', 'a/th.webp') "
        "RETURNING id",
        filial
    ));
    Db->Exec(
        fmt::format("INSERT INTO servico.os_assinatura (idos, tipo, caminho) VALUES ({}, 'cliente', 'a/s.png')", filial)
    );
    fs::create_directories(Root + "/a");
    std::ofstream(Root + "/a/hd.webp") << "filial";

    struct TCaso {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    const TCaso casos[] = {
        {"os_foto.obter", {{"id", foto}, {"versao", "hd"}}, "Foto não encontrada"},
        {"os_foto.salvar",
         {{"idos", filial}, {"hd_dados", kHd}, {"thumb_dados", kThumb}},
         "os_foto.salvar: OS não encontrada"},
        {"os_foto.salvar_assinatura",
         {{"idos", filial}, {"tipo", "tecnico"}, {"dados", kAssinatura}},
         "os_foto.salvar_assinatura: OS não encontrada"},
        {"os_foto.obter_assinatura", {{"idos", filial}, {"tipo", "cliente"}}, "Assinatura não encontrada"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Command);
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    EXPECT_EQ(Request("os_foto.listar", {{"idos", filial}})["data"]["fotos"].size(), 0u);
    EXPECT_EQ(Request("os_foto.listar_assinaturas", {{"idos", filial}})["data"]["assinaturas"].size(), 0u);
    const ordered_json excluir = Request("os_foto.excluir", {{"id", foto}});
    EXPECT_EQ(excluir["data"]["removidos"], 0);
    EXPECT_EQ(Sql("SELECT concat_ws('|', count(*), min(id)) FROM servico.os_foto"), fmt::format("1|{}", foto));
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_assinatura"), "1");
    EXPECT_EQ(Arquivos(), 1);  // only the file placed above
}

TEST_F(TFotosOS, PathsOutsideTheStorageRootAreNeitherReadNorDeleted) {
    const std::string fora = Dir.Path() + "/fora.webp";
    std::ofstream(fora) << "segredo";
    const int foto = Int(fmt::format(
        "INSERT INTO servico.os_foto (idos, caminho_hd, caminho_thumb, caminho_original) VALUES ({}, '../fora.webp', "
        "'{}', '000/../../fora.webp') RETURNING id",
        Os,
        fora
    ));
    for (const char* versao : {"hd", "thumb"}) {
        SCOPED_TRACE(versao);
        const ordered_json answer = Request("os_foto.obter", {{"id", foto}, {"versao", versao}});
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"].get<std::string>().rfind("os_foto.obter: Storage: caminho inválido: ", 0), 0u)
            << answer.dump();
        EXPECT_EQ(answer.dump().find("segredo"), std::string::npos);
    }
    const ordered_json excluir = Request("os_foto.excluir", {{"id", foto}});
    EXPECT_EQ(excluir["status"], "success");
    EXPECT_EQ(excluir["data"]["removidos"], 1);
    EXPECT_TRUE(fs::exists(fora));
}
}  // namespace
