/*
 * Runs the os_foto commands as a client would, against a test database and a storage folder on
 * disk, and checks the answer, the rows and the files together. A request carries base64 images;
 * the rows keep relative paths and the files sit below the tenant's own folder under one shared
 * root. Most checks therefore compare three views of a save: the JSON answer, an SQL query and the
 * bytes read straight from disk. A refused request has to leave rows and files as they were, which
 * is why the number of files is checked so often.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uBase64.hpp"
#include "core/userverconfig.hpp"
#include "peers/uStorageService.hpp"
#include "services/OrdemServicoDb.hpp"
#include "support/ArquivosMinimos.hpp"
#include "support/LockWaiters.hpp"
#include "support/TestClock.hpp"

namespace fs = std::filesystem;

namespace {
// Files of the types the photos and signatures are stored as.
using arquivos::Png;
using arquivos::Webp;
// Each image exists in two forms: the raw bytes, compared with disk contents and stored sizes, and
// their base64 text, which requests send and answers return. The payloads differ, so a check that
// receives the wrong image fails instead of passing by coincidence.
const std::string kHdBytes = Webp("HD-BYTES-0001");
const std::string kHd = EncodeBase64(kHdBytes);
const std::string kThumbBytes = Webp("THUMB-01");
const std::string kThumb = EncodeBase64(kThumbBytes);
const std::string kAssinaturaBytes = Png("SIGNATURE-1");
const std::string kAssinatura = EncodeBase64(kAssinaturaBytes);
// Shorter than the first signature, so a replaced row must also show a changed size.
const std::string kAssinatura2Bytes = Png("2nd");
const std::string kAssinatura2 = EncodeBase64(kAssinatura2Bytes);

// Fixture that adds a storage root and one open order of company 1 to the database fixture.
// Requests go through the server's commands, while the file helpers below go directly to disk, so
// a mistake in the service's own path handling cannot hide itself.
class TFotosOS : public TOrdemServicoDb {
protected:
    // The base setup has to come first, because InserirOS writes to the database it prepares. The
    // storage is pointed at the temporary folder before any test sends a request.
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Root = Dir.Path() + "/storage";
        InitStorage(Root);
        Os = InserirOS(1, "A");
    }

    // The tenant's folder of the storage: the paths rows keep are inside it.
    std::string Pasta(const TTestTenant& tenant) const {
        // Absolute path, unlike the other Pasta overload, which gives the relative part that rows
        // store. Joining the two gives a file's place on disk.
        return Root + "/" + TStorageService::TenantFolder(tenant.Name());
    }
    std::string Arquivo(const std::string& relativo) { return Arquivo(Tenant, relativo); }
    std::string Arquivo(const TTestTenant& tenant, const std::string& relativo) {
        // Opened in binary so the bytes compare exactly. A missing file gives an empty string and
        // no error, so a comparison with real image bytes fails plainly when the file is not
        // there.
        std::ifstream in(Pasta(tenant) + "/" + relativo, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Existe(const std::string& relativo) { return fs::exists(Pasta(Tenant) + "/" + relativo); }
    // Puts a file in place without the service, so a test can have contents or sizes that a save
    // would refuse. The parent folders are created first because ofstream does not create them;
    // the temporary stream closes at the end of the statement, so the file is complete for the
    // next request.
    void Gravar(const TTestTenant& tenant, const std::string& relativo, const std::string& bytes) {
        const fs::path caminho = Pasta(tenant) + "/" + relativo;
        fs::create_directories(caminho.parent_path());
        std::ofstream(caminho, std::ios::binary) << bytes;
    }
    // Regular files below the storage root.
    int Arquivos() {
        // Counts across all tenants, since the root lies above their folders. Folders are not
        // counted, so the empty ones a rolled back save may leave do not matter. The existence
        // check is needed because the iterator throws on a missing root.
        int n = 0;
        if (fs::exists(Root))
            for (const auto& e : fs::recursive_directory_iterator(Root)) n += e.is_regular_file();
        return n;
    }
    // Fills in only the keys the test left out, so a test names just what it is about: passing
    // thumb_dados alone still sends a valid HD image for the fixture's order. The data is taken by
    // value, so the caller's object is not changed.
    ordered_json Salvar(ordered_json data) {
        if (!data.contains("idos")) data["idos"] = Os;
        if (!data.contains("hd_dados")) data["hd_dados"] = kHd;
        if (!data.contains("thumb_dados")) data["thumb_dados"] = kThumb;
        return Request("os_foto.salvar", data);
    }
    // Relative folder a save made now is expected to use, with a trailing slash so the file name
    // can be appended. The year and month come from the current local time and the order number is
    // padded to eight digits: order 7 saved in March 2026 with version hd gives
    // "<empresa>/2026/03/os/00000007/hd/".
    std::string Pasta(int idos, const std::string& versao) const {
        const TLocalTime t = LocalTime(SystemNow());
        const std::string empresa = TStorageService::EmpresaFromSchema("cli-" + Tenant.Name());
        return fmt::format("{}/{:04}/{:02}/os/{:08}/{}/", empresa, t.Year, t.Month, idos, versao);
    }

    TTempDir Dir;
    std::string Root;
    int Os = 0;
};

// Follows one photo through its whole life. The later steps depend on the earlier ones: the HD
// file is removed by hand before the delete, so the delete also has to succeed when one of its
// files is already gone.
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
    // Both versions share one uuid and differ only in their folder, so either path can be derived
    // from the other.
    EXPECT_EQ(d["caminho_hd"], Pasta(Os, "hd") + uuid + ".webp");
    EXPECT_EQ(d["caminho_thumb"], Pasta(Os, "thumb") + uuid + ".webp");
    EXPECT_EQ(d["tamanho_hd"], kHdBytes.size());
    EXPECT_EQ(d["tamanho_thumb"], kThumbBytes.size());
    EXPECT_EQ(Arquivo(d["caminho_hd"]), kHdBytes);
    EXPECT_EQ(Arquivo(d["caminho_thumb"]), kThumbBytes);
    const int id = d["id"];
    // Shows how the fields sent are kept: latitude sent as text is stored, longitude sent as a
    // number becomes null, idetapa 0 becomes null and a missing categoria becomes "geral". The
    // nullable columns are wrapped in coalesce because concat_ws skips nulls, which would shift
    // the values after them.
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
    // The tipo filter is exact: "entrada" finds the first photo, while "Entrada" finds none and is
    // still answered with an empty list.
    const ordered_json filtrada = Request("os_foto.listar", {{"idos", Os}, {"tipo", "entrada"}});
    ASSERT_EQ(filtrada["data"]["fotos"].size(), 1u);
    EXPECT_EQ(filtrada["data"]["fotos"][0]["id"], id);
    EXPECT_EQ(Request("os_foto.listar", {{"idos", Os}, {"tipo", "Entrada"}})["data"]["fotos"].size(), 0u);

    const ordered_json hd = Request("os_foto.obter", {{"id", id}, {"versao", "hd"}});
    // Compares the dumped text, so the order of the keys is fixed too, not just their values.
    // Doubled braces are how fmt writes a literal brace.
    EXPECT_EQ(
        hd["data"].dump(),
        fmt::format(
            R"({{"id":{},"versao":"hd","mime_type":"image/webp","tamanho":{},)"
            R"("dados":"{}"}})",
            id,
            kHdBytes.size(),
            kHd
        )
    );
    // The thumbnail is the default version, and "HD" in capitals also falls back to it: only the
    // exact text "hd" gives the large image.
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}})["data"]["dados"], kThumb);
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}, {"versao", "HD"}})["data"]["dados"], kThumb);
    // A file gone from storage is answered as not found, without the path it was stored under.
    fs::remove(Pasta(Tenant) + "/" + d["caminho_hd"].get<std::string>());
    EXPECT_EQ(
        Request("os_foto.obter", {{"id", id}, {"versao", "hd"}})["message"],
        "os_foto.obter: Storage: arquivo não encontrado"
    );

    const ordered_json excluida = Request("os_foto.excluir", {{"id", id}});
    EXPECT_EQ(excluida["message"], "Foto excluída");
    // Counts rows, not files: it is 1 although two paths belonged to the photo and one file was
    // already gone.
    EXPECT_EQ(excluida["data"]["removidos"], 1);
    EXPECT_FALSE(Existe(d["caminho_hd"]));
    EXPECT_FALSE(Existe(d["caminho_thumb"]));
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.os_foto WHERE id = {}", id)), "0");
    // Deleting the same id again succeeds with 0 removed, so a client may repeat a delete.
    // Fetching it, in contrast, is answered as not found.
    const ordered_json denovo = Request("os_foto.excluir", {{"id", id}});
    EXPECT_EQ(denovo["status"], "success");
    EXPECT_EQ(denovo["data"]["removidos"], 0);
    EXPECT_EQ(Request("os_foto.obter", {{"id", id}})["message"], "Foto não encontrada");
}

// The text "!!!" is not base64, so the thumbnail fails after the HD file is written. Finding
// "/thumb/" in the message shows the failure came at the second file; without that, zero files
// could simply mean that nothing had been written yet. The rfind with position 0 is a test for a
// beginning.
TEST_F(TFotosOS, AFailingThumbnailUndoesTheHdFileAndThePlaceholder) {
    const ordered_json falha = Salvar({{"thumb_dados", "!!!"}});
    EXPECT_EQ(falha["status"], "error");
    EXPECT_EQ(falha["message"].get<std::string>().rfind("os_foto.salvar: Storage: falha ao gravar [", 0), 0u)
        << falha.dump();
    EXPECT_NE(falha["message"].get<std::string>().find("/thumb/"), std::string::npos);  // the HD file was stored
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
}

// An order takes at most 500 photos and 500 kinds of signature, as many as its lists show; the one past it is
// refused and leaves no file. Files are written before their row, and taken back when the row does not commit.
TEST_F(TFotosOS, AnOrderTakesAsManyPhotosAndSignaturesAsItsListsShow) {
    // Starts just below both limits: 498 photos and 499 kinds of signature, k1 to k499. These rows
    // are inserted directly and have no files, so the file counts below come from the requests
    // alone.
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.os_foto (idos, tipo) SELECT {0}, 'antiga' FROM generate_series(1, 498);"
        "INSERT INTO servico.os_assinatura (idos, tipo, caminho) SELECT {0}, 'k' || i, '-' FROM generate_series(1, "
        "499) i",
        Os
    ));
    ASSERT_EQ(Salvar({{"tipo", "a"}})["status"], "success");
    // Gives the total, then the rows of tipo 'antiga'. The second number tells the seeded photos
    // from those saved by requests: 500|499 means exactly one photo came from a request.
    const std::string contagem =
        "SELECT concat_ws('|', count(*), count(*) FILTER (WHERE tipo = 'antiga')) FROM servico.os_foto";

    // The 500th photo while the test holds the order: the request waits, the test adds one meanwhile, the request
    // then finds the order full and its two files, already written, go with its transaction.
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    // The lock needs a second connection with its own open transaction, because it has to be held
    // while the request runs on another one. FOR NO KEY UPDATE conflicts with itself, so two
    // transactions taking it on the same order run one after the other.
    outra->Exec("BEGIN");
    outra->Exec(fmt::format("SELECT cod FROM servico.os WHERE cod = {} FOR NO KEY UPDATE", Os));
    ordered_json r;
    // The request runs in a thread because it blocks until the commit below. The thread writes r,
    // so r may be read only after the join.
    std::thread salvar([&] { r = Salvar({{"tipo", "b"}}); });
    // The insert must wait until the request is really blocked; otherwise the request might start
    // after the commit and find the order full without having waited. This is an EXPECT because an
    // ASSERT would leave the test with the thread still joinable, which ends the whole program.
    EXPECT_TRUE(WaitForRowLockWaiters(*Db, 1));
    outra->Exec(fmt::format("INSERT INTO servico.os_foto (idos, tipo) VALUES ({}, 'antiga')", Os));
    // The commit releases the order and has to come before the join, or the test would wait for a
    // request that is waiting for the test.
    outra->Exec("COMMIT");
    salvar.join();
    EXPECT_EQ(r["message"], "os_foto.salvar: OS excede o máximo de 500 fotos") << r.dump();
    EXPECT_EQ(Sql(contagem), "500|499");
    EXPECT_EQ(Arquivos(), 2);  // the first save's

    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
        const char* Linhas;  // photos, signatures
        int Arquivos;
    };
    // The cases run in this order and build on each other. The first signature fills the 500th
    // place and takes the files from 2 to 3; the next new kind is refused and leaves 3. Signing
    // 'cliente' again is accepted although the order is full, because it replaces a row, and the
    // count stays at 3 because the old file goes.
    const TCaso casos[] = {
        {"a 501st photo",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", kHd}, {"thumb_dados", kThumb}},
         "os_foto.salvar: OS excede o máximo de 500 fotos",
         "500|499",
         2},
        {"a 500th kind of signature",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}, {"dados", kAssinatura}},
         "Assinatura salva",
         "500|500",
         3},
        {"a 501st kind of signature",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "tecnico"}, {"dados", kAssinatura}},
         "os_foto.salvar_assinatura: OS excede o máximo de 500 assinaturas",
         "500|500",
         3},
        {"a kind signed again",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}, {"dados", kAssinatura2}},
         "Assinatura salva",
         "500|500",
         3},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request(c.Command, c.Data)["message"], c.Message);
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', (SELECT count(*) FROM servico.os_foto WHERE idos = {0}), "
                "(SELECT count(*) FROM servico.os_assinatura WHERE idos = {0}))",
                Os
            )),
            c.Linhas
        );
        EXPECT_EQ(Arquivos(), c.Arquivos);
    }
    // The row has to point to the second signature's bytes; the unchanged file count alone would
    // also fit a replacement that never took place.
    EXPECT_EQ(Arquivo(Sql("SELECT caminho FROM servico.os_assinatura WHERE tipo = 'cliente'")), kAssinatura2Bytes);
    EXPECT_EQ(Request("os_foto.listar", {{"idos", Os}})["message"], "500 foto(s)");

    // A deleted photo frees its place and its files.
    const std::string id = Sql("SELECT id FROM servico.os_foto WHERE tipo = 'a'");
    // Photo 'a' is the one with real files, so its delete takes the count from 3 to 1, leaving the
    // signature. The save that follows brings the order back to 500 photos and adds two files, 3
    // again.
    EXPECT_EQ(Request("os_foto.excluir", {{"id", std::stoi(id)}})["data"]["removidos"], 1);
    EXPECT_EQ(Arquivos(), 1);
    EXPECT_EQ(Salvar({{"tipo", "c"}})["status"], "success");
    EXPECT_EQ(Sql(contagem), "500|499");
    EXPECT_EQ(Arquivos(), 3);
}

// An integer sent as text is treated as if it were missing and gets the same message as an absent
// key. An empty serial counts as missing too.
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
        // Only success is ruled out here, since the cases include an unknown command as well as
        // missing fields; the message is what identifies each refusal.
        EXPECT_NE(answer["status"], "success");
        EXPECT_EQ(answer["message"], c.Message);
    }
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
}

TEST_F(TFotosOS, HistoryShowsTheNewestOrdersOfReachableCompanies) {
    // Gives 21 orders dated 2025-01-01 to 2025-01-21. With the two newer ones below, 23 orders
    // match, three more than a history shows, so the cut at 20 is put to the test.
    for (int i = 0; i < 21; ++i)
        InserirOS(1, "F", ", eqp_serieplc, dtalnc", fmt::format(", 'SN-1', DATE '2025-01-01' + {}", i));
    const int filial = InserirOS(2, "A", ", eqp_serieplc, dtalnc", ", 'SN-1', '2026-02-01'");
    // Another group's company: never shown, even to a user granted it too.
    InserirOS(3, "A", ", eqp_serieplc, dtalnc", ", 'SN-1', '2026-03-01'");
    Db->Exec("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE)");
    InserirOS(1, "A", ", eqp_serieplc, dtalnc", ", 'sn-1', '2026-04-01'");  // the serial is matched exactly
    // Inserted as 'b' then 'a' and expected back as 'a' then 'b', so the answer's order cannot be
    // the order of insertion. Neither thumbnail path leads to a file, and the history must still
    // list both photos.
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.os_foto (idos, tipo, caminho_hd, caminho_thumb) VALUES "
        "({0}, 'b', 'x', '000/2026/01/os/missing.webp'), ({0}, 'a', 'x', '-');",
        filial
    ));
    // The photo is saved through the service so that one thumbnail really loads. The order gets
    // its serial and date afterwards, which places it second, behind the branch's order of
    // February 2026.
    const ordered_json com = Salvar({{"idos", Os}});
    Db->Exec(fmt::format("UPDATE servico.os SET eqp_serieplc = 'SN-1', dtalnc = '2026-01-15' WHERE cod = {}", Os));

    const ordered_json answer = Request("os_foto.historico", {{"eqp_serieplc", "SN-1"}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["data"]["serial"], "SN-1");
    const ordered_json& h = answer["data"]["historico"];
    ASSERT_EQ(h.size(), 20u);
    // The history reaches company 2, although the single commands refuse that company's orders to
    // the same session, as a later test shows.
    EXPECT_EQ(h[0]["idos"], filial);
    EXPECT_EQ(h[0]["dtalnc"], "2026-02-01 00:00:00");
    ASSERT_EQ(h[0]["fotos"].size(), 2u);
    EXPECT_EQ(h[0]["fotos"][0]["tipo"], "a");
    EXPECT_EQ(h[0]["fotos"][1]["thumb_dados"], "");
    EXPECT_EQ(h[1]["idos"], Os);
    EXPECT_EQ(h[1]["fotos"][0]["id"], com["data"]["id"]);
    EXPECT_EQ(h[1]["fotos"][0]["thumb_dados"], kThumb);
    // The stored path is internal: the history gives the image itself and leaves the path out.
    EXPECT_FALSE(h[1]["fotos"][0].contains("caminho_thumb"));
    // Places 0 and 1 go to the two orders of 2026, so places 2 to 19 hold 18 of the 21 older ones,
    // from 2025-01-21 back to 2025-01-04. The three oldest are cut off.
    EXPECT_EQ(h[19]["dtalnc"], "2025-01-04 00:00:00");
}

// A thumbnail is stored up to 128 KiB, and an equipment's history answers thumbnails up to 4 MiB in all: one stored
// before the limit, or past that total, comes empty, as one that cannot be loaded does. A history of 41 such
// photos once passed an answer line and failed for everyone.
TEST_F(TFotosOS, ThumbnailsHaveAMaximumAndTheHistoryAlwaysAnswers) {
    // The limit is 131072 bytes for the finished file, and Webp adds its own bytes around the
    // payload: 131047 payload bytes come to exactly the limit, and one more goes past it. The two
    // asserts confirm this, so a change in the helper shows up here and not as a confusing
    // refusal.
    const std::string noLimite = Webp(std::string((size_t{128} << 10) - 25, 'm'));
    const std::string alem = Webp(std::string((size_t{128} << 10) - 24, 'm'));
    ASSERT_EQ(noLimite.size(), size_t{128} << 10);
    ASSERT_GT(alem.size(), size_t{128} << 10);
    const ordered_json recusada = Salvar({{"thumb_dados", EncodeBase64(alem)}});
    EXPECT_EQ(recusada["message"], "thumb_dados excede o máximo de 128 KiB");
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
    const ordered_json aceita = Salvar({{"thumb_dados", EncodeBase64(noLimite)}});
    // Prints only the start of the answer, as a failure could otherwise put a very long text in
    // the log.
    ASSERT_EQ(aceita["status"], "success") << aceita.dump().substr(0, 300);

    // Rows stored before the limit: a thumbnail of 1 MiB first, then 40 at the limit.
    Db->Exec(fmt::format("UPDATE servico.os SET eqp_serieplc = 'SN-7' WHERE cod = {}", Os));
    const std::string pasta = Pasta(Os, "thumb");
    // Written directly to disk because a save would refuse this size. Its tipo 'a' puts it first
    // in the history, where it shows that an oversized thumbnail is left empty without stopping
    // the ones after it.
    Gravar(Tenant, pasta + "antiga.webp", Webp(std::string(size_t{1} << 20, 'a')));
    std::string linhas = fmt::format("({}, 'a', 'x', '{}antiga.webp')", Os, pasta);
    for (int i = 0; i < 40; ++i) {
        Gravar(Tenant, fmt::format("{}n{}.webp", pasta, i), noLimite);
        linhas += fmt::format(", ({}, 'b', 'x', '{}n{}.webp')", Os, pasta, i);
    }
    Db->Exec("INSERT INTO servico.os_foto (idos, tipo, caminho_hd, caminho_thumb) VALUES " + linhas);

    const ordered_json answer = Request("os_foto.historico", {{"eqp_serieplc", "SN-7"}});
    ASSERT_EQ(answer["status"], "success") << answer.value("message", "");
    const ordered_json& fotos = answer["data"]["historico"][0]["fotos"];
    // The accepted save, the 1 MiB thumbnail and the 40 at the limit: every photo is listed,
    // including those whose image is left out.
    ASSERT_EQ(fotos.size(), 42u);
    EXPECT_EQ(fotos[0]["thumb_dados"], "");
    EXPECT_EQ(fotos[1]["thumb_dados"], EncodeBase64(noLimite));
    size_t answered = 0, bytes = 0;
    for (const ordered_json& f : fotos) {
        answered += !f["thumb_dados"].get<std::string>().empty();
        bytes += f["thumb_dados"].get<std::string>().size();
    }
    // The total is measured in base64 text, not in file bytes. A file of 131072 bytes becomes
    // 174764 characters, and 4194304 / 174764 gives 23 whole thumbnails; counting file bytes would
    // have allowed 32. The 1 MiB one uses up none of the total, or fewer than 23 would fit.
    EXPECT_EQ(answered, (size_t{4} << 20) / EncodeBase64(noLimite).size());
    EXPECT_LE(bytes, size_t{4} << 20);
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
    EXPECT_EQ(Arquivo(caminho1), kAssinaturaBytes);
    // Moves the date back so that the second signature has to renew it; two saves made moments
    // apart would be hard to tell from each other.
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
    // The same id shows the existing row was updated, not deleted and inserted again.
    EXPECT_EQ(segunda["data"]["id"], primeira["data"]["id"]);
    // The collecting user is the session's, whatever the request names.
    const std::string autor = Sql("SELECT COALESCE(nome, login) FROM usuario.\"user\" WHERE cod = 1");
    // The min calls only allow the columns to stand beside count(*), and with a single row they
    // return its values. The two trailing t values say that the date was renewed and that the new
    // file has a path of its own. The size is that of the decoded bytes, not of the base64 text.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', count(*), min(nome_cliente), min(tamanho), min(idusuario), min(nome_usuario), "
            "min(dtacad) > '2020-01-01', min(caminho) <> '" +
            caminho1 + "') FROM servico.os_assinatura"),
        fmt::format("1|Maria Souza|{}|1|{}|t|t", kAssinatura2Bytes.size(), autor)
    );
    // The replaced file goes once the new row is committed; only the new one stays.
    EXPECT_FALSE(Existe(caminho1));
    EXPECT_EQ(Arquivos(), 1);

    const ordered_json obtida = Request("os_foto.obter_assinatura", {{"idos", Os}, {"tipo", "cliente"}});
    EXPECT_EQ(
        obtida["data"].dump(),
        fmt::format(R"({{"tipo":"cliente","tamanho":{},"dados":"{}"}})", kAssinatura2Bytes.size(), kAssinatura2)
    );
    const ordered_json lista = Request("os_foto.listar_assinaturas", {{"idos", Os}});
    ASSERT_EQ(lista["data"]["assinaturas"].size(), 1u);
    EXPECT_EQ(lista["data"]["assinaturas"][0]["nome_cliente"], "Maria Souza");
    EXPECT_EQ(
        Request("os_foto.obter_assinatura", {{"idos", Os}, {"tipo", "tecnico"}})["message"], "Assinatura não encontrada"
    );
    // Replaces the signature once more, going back to the first image, to check that repeated
    // signing does not pile up files.
    const ordered_json terceira =
        Request("os_foto.salvar_assinatura", {{"idos", Os}, {"tipo", "cliente"}, {"dados", kAssinatura}});
    ASSERT_EQ(terceira["status"], "success") << terceira.dump();
    EXPECT_EQ(Arquivos(), 1);
}

// A photo's and a signature's author is the session's user: an id or name the request brings is not stored.
// Deleting the order takes its photos and signatures with it, rows and files.
TEST_F(TFotosOS, TheAuthorIsTheSessionsUserAndTheOrdersDeleteTakesItsFiles) {
    const ordered_json foto = Salvar({{"idusuario", 99999}, {"nome_usuario", "Administrador"}});
    ASSERT_EQ(foto["status"], "success") << foto.dump();
    const ordered_json assinatura = Request(
        "os_foto.salvar_assinatura",
        {{"idos", Os}, {"tipo", "cliente"}, {"dados", kAssinatura}, {"idusuario", 8}, {"nome_usuario", "Administrador"}}
    );
    ASSERT_EQ(assinatura["status"], "success") << assinatura.dump();
    const std::string autor = Sql("SELECT COALESCE(nome, login) FROM usuario.\"user\" WHERE cod = 1");
    // Builds "id|name" for the photo and for the signature, separated by a space. Both must name
    // user 1, although the two requests sent 99999 and 8 with another name.
    EXPECT_EQ(
        Sql("SELECT concat_ws(' ', (SELECT string_agg(concat_ws('|', idusuario, nome_usuario), ';') FROM "
            "servico.os_foto), (SELECT string_agg(concat_ws('|', idusuario, nome_usuario), ';') FROM "
            "servico.os_assinatura))"),
        fmt::format("1|{0} 1|{0}", autor)
    );
    // One HD image, one thumbnail and one signature. Checking this before the delete gives the
    // zero at the end its meaning.
    EXPECT_EQ(Arquivos(), 3);
    const ordered_json excluida = Request("os.excluir", {{"cod", Os}});
    ASSERT_EQ(excluida["status"], "success") << excluida.dump();
    EXPECT_EQ(
        Sql("SELECT concat_ws(',', (SELECT count(*) FROM servico.os), (SELECT count(*) FROM servico.os_foto), "
            "(SELECT count(*) FROM servico.os_assinatura))"),
        "0,0,0"
    );
    EXPECT_EQ(Arquivos(), 0);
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
    // The HD file really exists, so a refusal cannot be due to a missing file, and a request that
    // did get through would return or delete it.
    Gravar(Tenant, "a/hd.webp", Webp("filial"));

    struct TCaso {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // The answers are those for something that does not exist, so they do not reveal that the id
    // belongs to another company. The delete is an error here, unlike the repeated delete of a
    // removed photo, which succeeds with 0 removed.
    const TCaso casos[] = {
        {"os_foto.obter", {{"id", foto}, {"versao", "hd"}}, "Foto não encontrada"},
        {"os_foto.excluir", {{"id", foto}}, "Foto não encontrada"},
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
    // The lists answer with no items instead of an error for an order out of reach.
    EXPECT_EQ(Request("os_foto.listar", {{"idos", filial}})["data"]["fotos"].size(), 0u);
    EXPECT_EQ(Request("os_foto.listar_assinaturas", {{"idos", filial}})["data"]["assinaturas"].size(), 0u);
    EXPECT_EQ(Sql("SELECT concat_ws('|', count(*), min(id)) FROM servico.os_foto"), fmt::format("1|{}", foto));
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_assinatura"), "1");
    EXPECT_EQ(Arquivos(), 1);  // only the file placed above
}

TEST_F(TFotosOS, PathsOutsideTheStorageRootAreNeitherReadNorDeleted) {
    const std::string fora = Dir.Path() + "/fora.webp";
    std::ofstream(fora) << "segredo";
    // Three forms of path: one that begins by climbing up, one that is absolute and one that
    // climbs from the middle. They are inserted directly into the row, since a save builds its own
    // paths.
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
        // Searches the whole answer, so the file's content may not appear in any field, the error
        // message included.
        EXPECT_EQ(answer.dump().find("segredo"), std::string::npos);
    }
    // Paths that are refused do not keep the row from being deleted: the row goes and the outside
    // file stays.
    const ordered_json excluir = Request("os_foto.excluir", {{"id", foto}});
    EXPECT_EQ(excluir["status"], "success");
    EXPECT_EQ(excluir["data"]["removidos"], 1);
    EXPECT_TRUE(fs::exists(fora));
}

// Two tenants whose rows carry the same ids and the same relative paths (as a copied database would): every file
// action of one tenant reads, writes and deletes only in its own folder.
TEST_F(TFotosOS, TwoTenantsWithTheSameIdsKeepTheirFilesApart) {
    TTestTenant outro(TTenantKind::tkMigrated);
    // The same script runs in both databases, which is what makes every id and path equal. ON
    // CONFLICT DO NOTHING lets it run where the company, user or access row already exists.
    const std::string linhas = fmt::format(
        "INSERT INTO public.empresa (cod, nome, idcliente, status) VALUES (1, 'Empresa', 10, TRUE) "
        "ON CONFLICT (cod) DO NOTHING;"
        "INSERT INTO usuario.\"user\" (cod, login, nome, status) VALUES (1, 'tecnico', 'Técnico', TRUE) "
        "ON CONFLICT (cod) DO NOTHING;"
        "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE) "
        "ON CONFLICT DO NOTHING;"
        "INSERT INTO servico.os (cod, codemp, staos, eqp_dsc, eqp_serieplc) VALUES (901, 1, 'A', 'Notebook', 'SN-9');"
        "INSERT INTO servico.os_foto (id, idos, caminho_hd, caminho_thumb) "
        "VALUES (901, 901, 'demo/os/foto-hd.webp', 'demo/os/foto-thumb.webp');"
        "INSERT INTO servico.os_assinatura (idos, tipo, caminho, tamanho) VALUES (901, 'cliente', 'demo/os/a.png', 9);"
    );
    Db->ExecScript(linhas);
    outro.Connect()->ExecScript(linhas);
    ConnectAsSuperuser()->Exec(
        fmt::format("ALTER ROLE \"{}\" PASSWORD '{}'", outro.Name(), ServerConfig().DefaultRolePassword)
    );
    const std::string sessaoOutro = Sessions->CreateSessionForUser("cli-outro", 1, 1, "", outro.Name(), outro.Name());
    // The three arrays go together by index: tenants[t] is reached with tokens[t], and its files
    // carry the letter donos[t]. Equal paths with different bytes mean that reading from the wrong
    // folder gives the wrong letter, not a missing file.
    const TTestTenant* tenants[] = {&Tenant, &outro};
    const std::string tokens[] = {Token, sessaoOutro};
    const std::string donos[] = {"A", "B"};
    for (int t = 0; t < 2; ++t) {
        Gravar(*tenants[t], "demo/os/foto-hd.webp", Webp("hd-" + donos[t]));
        Gravar(*tenants[t], "demo/os/foto-thumb.webp", Webp("th-" + donos[t]));
        Gravar(*tenants[t], "demo/os/a.png", Png("sig-" + donos[t]));
    }

    // Each case serves both tenants: Dono builds the expected bytes from the owner's letter, so
    // "A" and "B" use the same command and data and differ only in the result.
    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Chave;                                    // the answer's key that carries a file
        std::function<std::string(const std::string&)> Dono;  // the bytes of that tenant's file
    };
    const TCaso leituras[] = {
        {"photo, HD",
         "os_foto.obter",
         {{"id", 901}, {"versao", "hd"}},
         "dados",
         [](const std::string& d) { return Webp("hd-" + d); }},
        {"photo, thumbnail",
         "os_foto.obter",
         {{"id", 901}},
         "dados",
         [](const std::string& d) { return Webp("th-" + d); }},
        {"signature",
         "os_foto.obter_assinatura",
         {{"idos", 901}, {"tipo", "cliente"}},
         "dados",
         [](const std::string& d) { return Png("sig-" + d); }},
    };
    for (const TCaso& c : leituras)
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE(std::string(c.Name) + " in tenant " + donos[t]);
            const ordered_json r = Answer(tokens[t], c.Command, c.Data);
            ASSERT_EQ(r["status"], "success") << r.dump();
            EXPECT_EQ(r["data"][c.Chave], EncodeBase64(c.Dono(donos[t])));
        }
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(std::string("history in tenant ") + donos[t]);
        const ordered_json h = Answer(tokens[t], "os_foto.historico", {{"eqp_serieplc", "SN-9"}});
        ASSERT_EQ(h["data"]["historico"].size(), 1u) << h.dump();
        EXPECT_EQ(h["data"]["historico"][0]["fotos"][0]["thumb_dados"], EncodeBase64(Webp("th-" + donos[t])));
    }

    // The same photo id deleted in the second tenant: its files go, the first tenant's stay and still load.
    const ordered_json excluida = Answer(sessaoOutro, "os_foto.excluir", {{"id", 901}});
    EXPECT_EQ(excluida["data"]["removidos"], 1) << excluida.dump();
    EXPECT_FALSE(fs::exists(Pasta(outro) + "/demo/os/foto-hd.webp"));
    EXPECT_EQ(Arquivo(Tenant, "demo/os/foto-hd.webp"), Webp("hd-A"));
    EXPECT_EQ(Arquivo(Tenant, "demo/os/foto-thumb.webp"), Webp("th-A"));
    EXPECT_EQ(Request("os_foto.obter", {{"id", 901}, {"versao", "hd"}})["data"]["dados"], EncodeBase64(Webp("hd-A")));

    // New files land in their tenant's folder, whatever ids the two databases share.
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(std::string("saves in tenant ") + donos[t]);
        const ordered_json foto = Answer(
            tokens[t],
            "os_foto.salvar",
            {{"idos", 901}, {"hd_dados", EncodeBase64(Webp("novo-" + donos[t]))}, {"thumb_dados", kThumb}}
        );
        ASSERT_EQ(foto["status"], "success") << foto.dump();
        // Looks in the tenant's own folder on disk. The signature below is read back through the
        // service, so both ways of finding a new file are covered.
        EXPECT_EQ(Arquivo(*tenants[t], foto["data"]["caminho_hd"]), Webp("novo-" + donos[t]));
        const ordered_json assinatura = Answer(
            tokens[t],
            "os_foto.salvar_assinatura",
            {{"idos", 901}, {"tipo", "tecnico"}, {"dados", EncodeBase64(Png("t-" + donos[t]))}}
        );
        ASSERT_EQ(assinatura["status"], "success") << assinatura.dump();
        const ordered_json lida = Answer(tokens[t], "os_foto.obter_assinatura", {{"idos", 901}, {"tipo", "tecnico"}});
        EXPECT_EQ(lida["data"]["dados"], EncodeBase64(Png("t-" + donos[t])));
    }
}

// A photo or signature is stored only as the image type the server keeps it as, judged by its bytes; the type a
// client names is never stored on its own.
TEST_F(TFotosOS, ImagesAreCheckedByTheirContent) {
    std::string aleatorio(2621440, '\0');  // 2.5 MiB
    // A xorshift generator with a fixed start gives the same bytes on every run, so a failure can
    // be repeated. The start must not be zero, because shifts and xors of zero stay zero and the
    // data would be all zeros.
    uint32_t x = 2463534242u;
    for (char& c : aleatorio) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;  // the answer's beginning
    };
    // Each case spoils one part of a request that would otherwise be accepted. The PNG thumbnail
    // comes after a valid HD image, so it also checks that the first file is taken back. The
    // strings with a type's leading bytes are given a length because the WebP one contains zero
    // bytes; without it the text would end after "RIFF$".
    const TCaso casos[] = {
        {"photo sent as text/html",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", kHd}, {"thumb_dados", kThumb}, {"mime_type", "text/html"}},
         "mime_type não permitido"},
        {"photo type with CR LF",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", kHd}, {"thumb_dados", kThumb}, {"mime_type", "image/webp\r\nX-Evil: 1"}},
         "mime_type não permitido"},
        {"photo of HTML",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", EncodeBase64("<html><script>alert(1)</script></html>")}, {"thumb_dados", kThumb}},
         "os_foto.salvar: Storage: conteúdo não é image/webp"},
        {"photo of 2.5 MiB of random bytes",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", EncodeBase64(aleatorio)}, {"thumb_dados", kThumb}},
         "os_foto.salvar: Storage: conteúdo não é image/webp"},
        {"thumbnail of PNG bytes",
         "os_foto.salvar",
         {{"idos", Os}, {"hd_dados", kHd}, {"thumb_dados", kAssinatura}},
         "os_foto.salvar: Storage: conteúdo não é image/webp"},
        {"signature of WebP bytes",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}, {"dados", kHd}},
         "os_foto.salvar_assinatura: Storage: conteúdo não é image/png"},
        {"signature of HTML",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente"}, {"dados", EncodeBase64("<svg onload=alert(1)>")}},
         "os_foto.salvar_assinatura: Storage: conteúdo não é image/png"},
        // A type's leading bytes before other content are not that type.
        {"photo of a WebP signature before HTML",
         "os_foto.salvar",
         {{"idos", Os},
          {"hd_dados",
           EncodeBase64(
               std::string("RIFF$\0\0\0WEBP", 12) + "VP8 <html><script>alert(1)</script></html>" + std::string(10, '\0')
           )},
          {"thumb_dados", kThumb}},
         "os_foto.salvar: Storage: conteúdo não é image/webp"},
        {"signature of a PNG signature before HTML",
         "os_foto.salvar_assinatura",
         {{"idos", Os},
          {"tipo", "cliente"},
          {"dados", EncodeBase64(std::string("\x89PNG\r\n\x1A\n", 8) + "<html><script>alert(1)</script></html>")}},
         "os_foto.salvar_assinatura: Storage: conteúdo não é image/png"},
        {"signature kind with CR LF",
         "os_foto.salvar_assinatura",
         {{"idos", Os}, {"tipo", "cliente\r\n<script>"}, {"dados", kAssinatura}},
         "Valor inválido em \"tipo\""},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_EQ(answer["status"], "error");
        // Compares only the beginning, so details that follow in a message do not matter.
        EXPECT_EQ(answer["message"].get<std::string>().rfind(c.Message, 0), 0u) << answer.dump();
    }
    // Checked once after all the cases, so a file or row left behind by any of them shows up here.
    EXPECT_EQ(Arquivos(), 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_foto"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os_assinatura"), "0");

    // The type kept is the one the files are stored as.
    const ordered_json salvo = Salvar({{"mime_type", "image/webp"}});
    ASSERT_EQ(salvo["status"], "success") << salvo.dump();
    EXPECT_EQ(Sql("SELECT mime_type FROM servico.os_foto"), "image/webp");
}
}  // namespace
