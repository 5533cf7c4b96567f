/*
 * Tests the CNPJ and plate rules on their own, then the postal code, plate and vehicle commands
 * against a tenant database, a separate plate cache database and a fake HTTP peer standing for the
 * public services. The fixture points the shared look-up configuration at the fake, so a command's
 * outgoing requests can be counted and their headers read. A vehicle look-up goes through the
 * tenant's own service orders, then the shared cache, then the provider chosen by the company's
 * parameters. Tests therefore check the answer, the requests made and the cache row together,
 * since a right answer may come from the wrong source.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/master/uCommandGeral.hpp"
#include "commands/master/uCommandVeiculo.hpp"
#include "core/uLookupConfig.hpp"
#include "fakes/FakeHttpServer.hpp"
#include "peers/uHttpGet.hpp"
#include "support/BuildPaths.hpp"
#include "support/MasterDb.hpp"

namespace {
constexpr const char* kConta = "conta@x";
constexpr const char* kChave = "chave-secreta";
// Basic authentication sends the base64 form of account, colon and key, so this text has to change
// whenever either constant above does.
constexpr const char* kBasic = "Basic Y29udGFAeDpjaGF2ZS1zZWNyZXRh";  // conta@x:chave-secreta

// The first case works out as follows: the first twelve digits weighted 5,4,3,2,9,8,7,6,5,4,3,2
// add up to 102, which leaves 3 modulo 11, and 11 - 3 gives 8. Weighting thirteen digits from 6
// gives 120, remainder 10, so the last digit is 1. Fourteen zeros give 0 and 0 by the same sums,
// hence the need for a separate rule on equal digits.
TEST(CnpjRule, CheckDigits) {
    struct TCase {
        const char* Cnpj;
        bool Valid;
    };
    const TCase cases[] = {
        {"11222333000181", true},
        {"11.222.333/0001-81", true},
        {"04.252.011/0001-10", true},
        {"11222333000191", false},  // thirteenth digit changed
        {"11222333000182", false},  // fourteenth digit changed
        {"00000000000000", false},  // equal digits, although their check digits compute
        {"1122233300018", false},
        {"112223330001810", false},
        {"", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Cnpj);
        EXPECT_EQ(TCommandGeral::ValidarCNPJ(c.Cnpj), c.Valid);
    }
}

TEST(PlateRule, KeepsLettersAndDigitsOnly) {
    EXPECT_EQ(NormalizaPlaca("abc-1d23"), "ABC1D23");
    // Dropping & and = joins what follows to the plate, so x=1 ends up as the letters X1 and
    // cannot open a second query parameter.
    EXPECT_EQ(NormalizaPlaca(" ABC 1D23&x=1 "), "ABC1D23X1");
    // The accented letters are bytes outside ASCII and are dropped whole. The %20 is not decoded:
    // the percent sign goes and its digits stay, giving O120.
    EXPECT_EQ(NormalizaPlaca("ção/1%20"), "O120");
    // Encoding works on UTF-8 bytes, so é becomes the two groups %C3%A9, while the tilde is an
    // unreserved character and stays as it is.
    EXPECT_EQ(UrlEncode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

TEST(VehicleProviders, StalledOrUnconfiguredProvidersFindNothing) {
    TFakeHttpServer fake;
    fake.Script("/api/vehicles/v1/ABC1D23", {200, "", "application/json", true});
    fake.Script("/v2/consultarPlaca", {200, "", "application/json", true});
    // A stalled peer is given up after the read time-out.
    EXPECT_FALSE(TBrasilAPIProvider(fake.Url(), 2000, 200).Resolve("abc-1d23", "placa"));
    // The mode is given in capitals here and still leads to a request, so its comparison ignores
    // case.
    EXPECT_FALSE(TConsultarPlacaProvider(fake.Url(), kConta, kChave, 2000, 200).Resolve("ABC1D23", "PLACA"));
    // A false result alone could also come from a refusal before sending. The count proves that
    // both calls reached the peer and gave up waiting.
    EXPECT_EQ(fake.Requests().size(), 2u);
    // No account, or another mode: no request at all.
    EXPECT_FALSE(TConsultarPlacaProvider(fake.Url(), "", kChave).Resolve("ABC1D23", "placa"));
    EXPECT_FALSE(TConsultarPlacaProvider(fake.Url(), kConta, "").Resolve("ABC1D23", "placa"));
    EXPECT_FALSE(TBrasilAPIProvider(fake.Url()).Resolve("ABC1D23", "serie"));
    EXPECT_EQ(fake.Requests().size(), 2u);
}

// Binary mode hands the bytes over unchanged, with no newline translation. A file that cannot be
// opened yields an empty string without raising an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A tenant, the shared plate cache in a database of its own, and the public services on a fake peer.
class PlateServices : public TMasterDb {
protected:
    // The base set-up has to come first because the cache's name, owner and login are taken from
    // the tenant. The cache must exist with its tables before a command looks into it, and the
    // configuration is pointed at it last.
    void SetUp() override {
        TMasterDb::SetUp();
        CacheName = "vc_" + Tenant.Name();
        const auto superuser = ConnectAsSuperuser();
        // The tenant's name is its slot's, used again later: a test process that died may have left the cache.
        superuser->ExecScript("DROP DATABASE IF EXISTS \"" + CacheName + "\" WITH (FORCE)");
        // The tenant's role owns the database so that the connection below, which logs in as that
        // role, may create the cache tables. PostgreSQL refuses to create or drop a database
        // inside a transaction block, a reason to keep the two statements in separate scripts.
        superuser->ExecScript("CREATE DATABASE \"" + CacheName + "\" OWNER \"" + Tenant.Name() + "\"");
        Cache = CacheConnection();
        // A directory iterator gives no defined order, so if this directory holds more than one
        // script they must work in whatever order they come.
        for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(kSourceDir) / "db/cache"))
            Cache->ExecScript(ReadFile(f.path()));
        // The reference matters: these assignments have to reach the shared configuration that the
        // commands read, not a copy of it.
        TLookupConfig& cfg = LookupConfig();
        cfg.VeiculoCacheDB = CacheName;
        cfg.VeiculoCacheRole = Tenant.Name();
        cfg.ViaCepURL = Fake.Url();
        // This address ends in a slash, unlike its neighbours, while the tests expect paths
        // beginning with a single one. Joining the address and the path must therefore not double
        // it.
        cfg.BrasilApiURL = Fake.Url() + "/";
        cfg.ConsultarPlacaURL = Fake.Url();
        cfg.ConsultarPlacaEmail = kConta;
        cfg.ConsultarPlacaApiKey = kChave;
    }
    // The test's own connection is closed before its database is dropped, and FORCE ends sessions
    // that are still open there. CacheName is a member of its own, so it can still be used after
    // the base has torn the tenant down.
    void TearDown() override {
        Cache.reset();
        TMasterDb::TearDown();
        ConnectAsSuperuser()->ExecScript("DROP DATABASE IF EXISTS \"" + CacheName + "\" WITH (FORCE)");
    }
    // PGHOST and PGPORT replace the default host and port only when they are set, so the tests can
    // run against a server elsewhere.
    std::unique_ptr<TPgConnection> CacheConnection() const {
        TPgConnectParams p;
        if (const char* host = std::getenv("PGHOST")) p.Host = host;
        if (const char* port = std::getenv("PGPORT")) p.Port = std::atoi(port);
        p.Database = CacheName;
        p.User = Tenant.Name();
        p.Password = Tenant.Password();
        return TPgConnection::Connect(p);
    }
    // Reads the first column of the first row, so the queries passed here are written to give one
    // text. The value is copied into a string before the temporary result is destroyed.
    std::string CacheScalar(const std::string& sql) { return std::string(Cache->Exec(sql).Value(0, 0)); }
    ordered_json Resolver(const ordered_json& data) { return Request("veiculo.resolver", data); }

    TFakeHttpServer Fake;
    std::string CacheName;
    std::unique_ptr<TPgConnection> Cache;
};

TEST_F(PlateServices, PostalCodeAnswers) {
    Fake.Script(
        "/ws/01001000/json/",
        {200, R"({"cep":"01001-000","logradouro":"Praça da Sé","uf":"SP","ibge":3550308,"localidade":"São Paulo"})"}
    );
    // ViaCEP reports an unknown postal code with HTTP 200 and an erro field, so the status code
    // alone does not tell that the address was found.
    Fake.Script("/ws/99999999/json/", {200, R"({"erro":true})"});
    Fake.Script("/ws/11111111/json/", {200, ""});
    Fake.Script("/ws/22222222/json/", {500, "{}"});
    Fake.Script("/ws/33333333/json/", {200, "[1,2]"});
    Fake.Script("/ws/44444444/json/", {200, "<html>"});
    Fake.Script("/ws/66666666/json/", {200, R"({"status":"ok","data":{}})"});
    // The body is a complete address, but of postal code 99999-999. Accepting it would attach a
    // street to the wrong code, so the reply has to name the code that was asked.
    Fake.Script("/ws/01310200/json/", {200, R"({"cep":"99999-999","logradouro":"Rua X","uf":"SP","localidade":"X"})"});
    // A redirect on the service's own host is followed; the page it leads to answers about the CEP asked.
    Fake.Script("/ws/55555555/json/", {302, "", "", false, {"Location: " + Fake.Url() + "/v2/ws/55555555/json/"}});
    Fake.Script("/v2/ws/55555555/json/", {200, R"({"cep":"55555-555","uf":"PE","localidade":"Garanhuns"})"});
    struct TCase {
        const char* Cep;
        const char* Status;
        const char* Message;
    };
    // The mask characters are removed before the path is built: 01.001-000 must reach the reply
    // scripted for 01001000. The failures keep separate messages for an empty body, an HTTP error,
    // JSON that is not an object and text that is not JSON.
    const TCase cases[] = {
        {"01.001-000", "success", "CEP encontrado"},
        {"99999-999", "error", "CEP não encontrado"},
        {"11111111", "error", "Serviço ViaCEP não respondeu"},
        {"22222222", "error", "Erro ao consultar CEP: ViaCEP respondeu HTTP 500"},
        {"33333333", "error", "Erro ao consultar CEP: resposta do ViaCEP não é um objeto JSON"},
        {"44444444", "error", "Erro ao consultar CEP: resposta do ViaCEP não é JSON válido"},
        {"55555555", "success", "CEP encontrado"},
        {"66666666", "error", "ViaCEP respondeu sem endereço para o CEP"},  // no address: nothing confirmed
        {"01310200", "error", "ViaCEP respondeu sobre outro CEP (99999-999)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Cep);
        EXPECT_ANSWER(Request("geral.consultarcep", {{"cep", c.Cep}}), c.Status, c.Message);
    }
    // Taken after the cases so that the two requests below can be told apart: the valid one adds 1
    // and the refused one adds nothing.
    const size_t before = Fake.Requests().size();
    // The command is also accepted with CEP in capitals, and spaces around the value are ignored.
    const ordered_json found = Request("geral.consultarCEP", {{"cep", " 01001-000 "}});
    // Fields the service left out are answered as empty texts, so a client finds the same keys
    // each time. The scripted ibge is a number, not a text, and is answered empty as well.
    // Comparing the dump also fixes the order of the keys.
    EXPECT_EQ(
        found["data"].dump(),
        R"({"cep":"01001-000","logradouro":"Praça da Sé","complemento":"","bairro":"","localidade":"São Paulo",)"
        R"("uf":"SP","ibge":"","ddd":""})"
    );
    EXPECT_EQ(Fake.Requests().back().Path, "/ws/01001000/json/");
    // Seven digits are refused before any request.
    EXPECT_ANSWER(Request("geral.consultarcep", {{"cep", "0100-100"}}), "error", "CEP inválido. Informe 8 dígitos");
    EXPECT_EQ(Fake.Requests().size(), before + 1);
}

TEST_F(PlateServices, CnpjAnswerCarriesTheDigits) {
    const ordered_json valid = Request("geral.validarcnpj", {{"cnpj", " 11.222.333/0001-81 "}});
    EXPECT_ANSWER(valid, "success", "CNPJ válido");
    EXPECT_EQ(valid["data"].dump(), R"({"cnpj":"11222333000181","valido":true})");
    const ordered_json invalid = Request("geral.validarcnpj", {{"cnpj", "11.222.333/0001-82"}});
    EXPECT_ANSWER(invalid, "error", "CNPJ inválido");
    // An invalid number is answered as an error but still carries data, with the mask removed and
    // valido set to false.
    EXPECT_EQ(invalid["data"].dump(), R"({"cnpj":"11222333000182","valido":false})");
    EXPECT_ANSWER(Request("geral.outra"), "invalid_command", "Comando não reconhecido: geral.outra");
}

TEST_F(PlateServices, PlateQuerySendsTheNormalisedPlateWithBasicAuthentication) {
    Fake.Script(
        "/v2/consultarPlaca",
        {200,
         R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":"FIAT","modelo":"UNO","ano_fabricacao":"2010","ano_modelo":"2011","cor":"Prata","combustivel":"Flex"}}}})"}
    );
    // The text after the plate imitates an attempt to add a query parameter. Its letters and
    // digits become part of the plate, which is then sent as one value.
    const ordered_json r = Request("geral.consultarplaca", {{"placa", "abc-1d23&x=1"}});
    EXPECT_ANSWER(r, "success", "Veículo encontrado");
    EXPECT_EQ(
        r["data"].dump(),
        R"({"marca":"FIAT","modelo":"UNO","ano_fabricacao":"2010","ano_modelo":"2011","cor":"Prata","combustivel":"Flex"})"
    );
    ASSERT_EQ(Fake.Requests().size(), 1u);
    const TFakeRequest sent = Fake.Requests()[0];
    EXPECT_EQ(sent.Path, "/v2/consultarPlaca?placa=ABC1D23X1");  // "&x=1" never becomes a parameter
    EXPECT_EQ(sent.Header("authorization"), kBasic);
    EXPECT_EQ(sent.Header("accept"), "application/json");
    // The account key goes out in the request header and must not come back in the answer to the
    // client.
    EXPECT_EQ(r.dump().find(kChave), std::string::npos);

    struct TCase {
        const char* Name;
        TFakeReply Reply;
        const char* Message;
    };
    // The order of the checks shows in the messages: for missing credits the error type wins over
    // the service's own text, so Outra is not shown. A refusal otherwise passes on the service's
    // message, or a general one when there is none. Vehicle fields of the wrong type count as
    // absent, and a reply naming another plate is refused with that plate in the message.
    const TCase cases[] = {
        {"credits",
         {200, R"({"status":"erro","tipo_do_erro":"credito_insuficiente","mensagem":"Outra"})"},
         "Créditos insuficientes na conta ConsultarPlaca"},
        {"refusal with message", {200, R"({"status":"erro","mensagem":"Placa inexistente"})"}, "Placa inexistente"},
        {"refusal without message", {200, R"({"status":"OK"})"}, "Placa não encontrada"},
        {"no vehicle data",
         {200, R"({"status":"ok","dados":{"informacoes_veiculo":[]}})"},
         "Dados não disponíveis para esta placa"},
        {"vehicle data of other types",
         {200, R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":[1],"modelo":{}}}}})"},
         "ConsultarPlaca respondeu sem dados do veículo para a placa"},
        {"another plate's vehicle",
         {200,
          R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"placa":"ZZZ9Z99","marca":"FIAT","modelo":"UNO"}}}})"},
         "ConsultarPlaca respondeu sobre outra placa (ZZZ9Z99)"},
        {"empty body", {200, ""}, "API ConsultarPlaca não respondeu"},
        {"HTTP error", {403, "{}"}, "Erro ao consultar placa: ConsultarPlaca respondeu HTTP 403"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The reply scripted last for a path is the one the next request gets, so each case sees
        // its own.
        Fake.Script("/v2/consultarPlaca", c.Reply);
        EXPECT_ANSWER(Request("geral.consultarplaca", {{"placa", "ABC1D23"}}), "error", c.Message);
    }
    const size_t before = Fake.Requests().size();
    // The value normalises to ABC12, which is too short for a plate, and is refused before a
    // request is made.
    EXPECT_ANSWER(Request("geral.consultarplaca", {{"placa", "AB-C1 2"}}), "error", "Placa inválida");
    EXPECT_EQ(Fake.Requests().size(), before);
}

TEST_F(PlateServices, RedirectToAnotherHostDropsTheAuthorization) {
    TFakeHttpServer other;
    other.Script(
        "/v2/consultarPlaca",
        {200, R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":"VW"}}}})"}
    );
    // The second peer listens on a port of its own and is addressed as localhost, so the redirect
    // leaves the configured service. Its address carries the plate itself, as a redirect replaces
    // the whole URL.
    const std::string elsewhere =
        "http://localhost:" + std::to_string(other.Port()) + "/v2/consultarPlaca?placa=ABC1D23";
    Fake.Script("/v2/consultarPlaca", {302, "", "", false, {"Location: " + elsewhere}});
    EXPECT_ANSWER(Request("geral.consultarplaca", {{"placa", "ABC1D23"}}), "success", "Veículo encontrado");
    ASSERT_EQ(Fake.Requests().size(), 1u);
    EXPECT_EQ(Fake.Requests()[0].Header("authorization"), kBasic);
    // The redirect is still followed and its answer used; what must not travel along are the
    // credentials meant for the first host.
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Requests()[0].Header("authorization"), "");
}

TEST_F(PlateServices, VehicleFoundInTheHistoryNeedsNoRequest) {
    // Orders 10 and 11 hold the same plate in two spellings for company 1. Order 12 is newer but
    // belongs to company 2: if companies were mixed, the answer would describe a Gol instead of
    // the Uno.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome) VALUES (5, 1, 'João');
        INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 2, 'Téc');
        INSERT INTO servico.os (codemp, codcli, codfun, idos, staos, dtalnc, eqp_serieplc, eqp_dsc, eqp_marca, eqp_modelo, vlrtotliq)
            VALUES (1, 5, 2, 10, 'E', DATE '2026-01-05', 'abc-1d23', 'Uno', 'Fiat', 'Uno Mille', 80),
                   (1, 5, NULL, 11, 'A', DATE '2025-12-07', 'ABC-1D23', 'Uno', '', '', NULL),
                   (2, 5, NULL, 12, 'A', DATE '2026-03-01', 'ABC1D23', 'Outra empresa', 'VW', 'Gol', 0);
    )sql");
    const ordered_json r = Resolver({{"placa", "abc 1d23"}});
    EXPECT_ANSWER(r, "success", "Veículo encontrado no histórico");
    // The latest matching order, number 10, supplies the description, customer and date. Orders
    // are counted by the plate as stored, so total_os is 1 although order 11 has the same plate in
    // capitals.
    EXPECT_EQ(
        r["data"]["resultado"].dump(),
        R"({"encontrado":true,"origem":"local","confirmacao_necessaria":false,"veiculo":{"placa":"ABC1D23",)"
        R"("descricao":"Uno","marca":"Fiat","modelo":"Uno Mille","cor":"","combustivel":"","chassi":"","ano":0,)"
        R"("km_ultimo":0,"total_os":1,"codcli":5,"ultima_os":"05/01/2026","cliente":"João"}})"
    );
    EXPECT_TRUE(Fake.Requests().empty());
    // A vehicle found in the tenant's own orders stays there; the look-up does not copy it to the
    // cache shared between tenants.
    EXPECT_EQ(CacheScalar("SELECT count(*) FROM geral.veiculo_cache"), "0");

    // The history, unlike the count above, joins both spellings of the plate and puts the newest
    // order first. An order without a total gives 0.0 and one without a technician gives an empty
    // name.
    const ordered_json h = Request("veiculo.history", {{"query", "ABC-1D23"}});
    EXPECT_ANSWER(h, "success", "");
    EXPECT_EQ(
        h["data"].dump(),
        R"({"historico":[{"idos":10,"staos":"E","dtalnc":"05/01/2026","defeito":"","laudo":"","vlrtot":80.0,"tecnico":"Téc"},)"
        R"({"idos":11,"staos":"A","dtalnc":"07/12/2025","defeito":"","laudo":"","vlrtot":0.0,"tecnico":""}],)"
        R"("query":"ABC1D23"})"
    );
    // Both spellings of the command are accepted and must give the same list.
    for (const char* command : {"veiculo.listarcliente", "veiculo.listarcliante"}) {
        SCOPED_TRACE(command);
        // One row per stored key ("abc-1d23" and "ABC-1D23"), in the collation's order.
        const ordered_json l = Request(command, {{"codcli", 5}});
        ASSERT_EQ(l["data"]["veiculos"].size(), 2u) << l.dump();
        std::vector<std::string> rows;
        for (const ordered_json& v : l["data"]["veiculos"]) rows.push_back(v.dump());
        // The database's collation decides which spelling comes first, so the rows are sorted here
        // as text. They first differ at marca, where the closing quote of the empty value sorts
        // before the F of Fiat.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(
            rows[0],
            R"({"placa":"ABC1D23","descricao":"Uno","marca":"","modelo":"","ultima_os":"07/12/2025","total_os":1})"
        );
        EXPECT_EQ(
            rows[1],
            R"({"placa":"ABC1D23","descricao":"Uno","marca":"Fiat","modelo":"Uno Mille","ultima_os":"05/01/2026","total_os":1})"
        );
    }
    // A customer code of 0 counts as missing. The two searches after it hold no letter or digit,
    // so nothing is left to look for once they are normalised.
    EXPECT_ANSWER(Request("veiculo.listarcliente", {{"codcli", 0}}), "error", "Código do cliente não informado");
    EXPECT_ANSWER(Request("veiculo.historico", {{"query", "-"}}), "error", "Chave de busca não informada");
    EXPECT_ANSWER(Resolver({{"query", "  "}}), "error", "Informe a chave de busca (placa, série, patrimônio...)");
    EXPECT_ANSWER(Request("veiculo.apagar"), "invalid_command", "Ação veiculo desconhecida: apagar");
}

TEST_F(PlateServices, StaleCacheRowIsRefreshedFromTheProvider) {
    // An age of 181 days puts the row past the time a cached vehicle is served without asking
    // again. The chassis and the count of 4 are there to show what a refresh keeps.
    Cache->ExecScript(R"sql(
        INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, chassi_parcial, fonte, consulta_count, consultado_em)
        VALUES ('XYZ9A87', 'Velha', 'Antigo', 1999, '9BWZZZ', 'brasilapi', 4, now() - INTERVAL '181 days');
    )sql");
    // The keys come in capitals and the colour is a number, so the reply needs both renaming and a
    // check of types.
    Fake.Script("/api/vehicles/v1/XYZ9A87", {200, R"({"MARCA":"Nova","MODELO":"Polo","ANO":"2020","COR":7})"});
    const ordered_json r = Resolver({{"query", "xyz-9a87"}});
    EXPECT_ANSWER(r, "success", "Veículo encontrado via API");
    // The answer keeps the provider's fields as they came and adds the lower-case ones beside
    // them. The numeric colour stays 7 under COR but leaves cor empty. Data fresh from a provider
    // is marked for the operator to confirm.
    EXPECT_EQ(
        r["data"]["resultado"].dump(),
        R"({"encontrado":true,"origem":"brasilapi","confirmacao_necessaria":true,"veiculo":{"MARCA":"Nova",)"
        R"("MODELO":"Polo","ANO":"2020","COR":7,"marca":"Nova","modelo":"Polo","ano":"2020","cor":"","placa":"XYZ9A87"}})"
    );
    ASSERT_EQ(Fake.Requests().size(), 1u);
    EXPECT_EQ(Fake.Requests()[0].Header("user-agent"), "Tarlix-ERP/2.0");
    // Refreshed: new data, the old chassis kept (the new one is empty), one more look-up, fresh again.
    EXPECT_EQ(
        CacheScalar("SELECT concat_ws('|', marca, modelo, ano_modelo, chassi_parcial, fonte, consulta_count, "
                    "consultado_em > now() - INTERVAL '1 minute') FROM geral.veiculo_cache"),
        "Nova|Polo|2020|9BWZZZ|brasilapi|5|t"
    );
    // Now fresh: answered from the cache without a request, counted.
    const ordered_json again = Resolver({{"placa", "XYZ9A87"}});
    EXPECT_ANSWER(again, "success", "Veículo encontrado na base Tarlix");
    EXPECT_EQ(again["data"]["resultado"]["origem"], "cache");
    // The answer carries the count as it stood before this look-up; the row itself then goes from
    // 5 to 6, as checked below.
    EXPECT_EQ(again["data"]["resultado"]["veiculo"]["consultas"], 5);
    EXPECT_EQ(Fake.Requests().size(), 1u);
    // The row also records who asked last: the client name of the session and the company's code.
    EXPECT_EQ(
        CacheScalar("SELECT concat_ws('|', consulta_count, ultima_empresa, ultimo_codemp) FROM geral.veiculo_cache"),
        "6|cli-" + Tenant.Name() + "|1"
    );
}

TEST_F(PlateServices, ProviderChoiceFollowsTheCompanyParameters) {
    // Dropping the column imitates a tenant whose parameters table lacks it. Resolving a plate has
    // to add it back, which the query on information_schema confirms.
    Sql(R"sql(
        ALTER TABLE vendas.parametros DROP COLUMN veiculo_api_email;
        INSERT INTO servico.os (codemp, idos, dtalnc, eqp_serieplc, eqp_dsc) VALUES (1, 1, DATE '2026-01-02', 'SER-77', 'Compressor');
    )sql");
    // No parameter row: BrasilAPI, which knows nothing here; another mode skips cache and providers.
    EXPECT_ANSWER(Resolver({{"query", "QQQ0000"}}), "success", "Veículo não encontrado");
    // The fake has no reply scripted for this plate. The request is still recorded, which shows
    // that a provider is asked even when the company has no parameter row.
    EXPECT_EQ(Fake.Requests().size(), 1u);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'vendas' "
               "AND table_name = 'parametros' AND column_name = 'veiculo_api_email'"),
        "1"
    );
    // The mode is written with a capital and still recognised as a serial number. Providers know
    // plates alone, so the count of requests stays at 1.
    const ordered_json serie = Resolver({{"query", "ZZZ"}, {"search_by", "Serie"}});
    EXPECT_ANSWER(serie, "success", "Veículo não encontrado");
    EXPECT_EQ(
        serie["data"]["resultado"].dump(),
        R"({"encontrado":false,"origem":"none","confirmacao_necessaria":false,"veiculo":{}})"
    );
    EXPECT_EQ(Fake.Requests().size(), 1u);

    // The provider's name is read without regard to case or to the spaces around it. This value
    // switches providers off, while the tenant's own history goes on being searched.
    Sql("INSERT INTO vendas.parametros (idemp, veiculo_provider) VALUES (1, ' Nenhum ')");
    // The search has no hyphen and is in lower case, but finds the stored SER-77 because both
    // sides are normalised before they are compared.
    const ordered_json local = Resolver({{"query", "ser77"}});
    EXPECT_ANSWER(local, "success", "Veículo no histórico");
    EXPECT_EQ(local["data"]["resultado"]["encontrado"], true);
    EXPECT_EQ(local["data"]["resultado"]["origem"], "local");
    EXPECT_EQ(local["data"]["resultado"]["api_configurada"], false);
    const ordered_json none = Resolver({{"query", "QQQ0000"}});
    EXPECT_ANSWER(none, "success", "API de placas não configurada");
    // Having no provider is not an error: the status stays success, and api_configurada lets the
    // client tell this case from a vehicle that nobody knows.
    EXPECT_EQ(
        none["data"]["resultado"].dump(),
        R"({"encontrado":false,"origem":"none","confirmacao_necessaria":false,"veiculo":{},"api_configurada":false})"
    );

    // The key is stored with spaces around it. They must be trimmed before the header is built, or
    // the expected authorization below would differ.
    Sql("UPDATE vendas.parametros SET veiculo_provider = 'ConsultarPlaca', veiculo_api_key = ' k2 ', "
        "veiculo_api_email = 'e2'");
    Fake.Script(
        "/v2/consultarPlaca",
        {200,
         R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":"Honda","modelo":"Fit","ano_modelo":"2015","ano_fabricacao":"x","chassi":"123456789012345678901234","uf_municipio":"RS"}}}})"}
    );
    const ordered_json ext = Resolver({{"query", "qqq-0000"}});
    EXPECT_ANSWER(ext, "success", "Veículo encontrado via API");
    // The year is taken from ano_modelo and answered as a number. A manufacture year that is not
    // numeric becomes 0, uf_municipio is answered as uf, and missing fields are empty texts.
    EXPECT_EQ(
        ext["data"]["resultado"]["veiculo"].dump(),
        R"({"placa":"QQQ0000","marca":"Honda","modelo":"Fit","ano":2015,"ano_fabricacao":0,"cor":"","combustivel":"",)"
        R"("chassi":"123456789012345678901234","municipio":"","uf":"RS","procedencia":""})"
    );
    EXPECT_EQ(Fake.Requests().back().Header("authorization"), "Basic ZTI6azI=");  // e2:k2
    EXPECT_EQ(ext.dump().find("k2"), std::string::npos);
    // The cache keeps the first 20 characters of the chassis, although the answer above shows its
    // 24. The unreadable manufacture year, answered as 0, is stored as NULL.
    EXPECT_EQ(
        CacheScalar("SELECT concat_ws('|', chassi_parcial, ano_fabricacao IS NULL, fonte) FROM geral.veiculo_cache"),
        "12345678901234567890|t|consultarplaca"
    );

    Fake.Script("/v2/consultarPlaca", {200, R"({"status":"erro","tipo_do_erro":"credito_insuficiente"})"});
    // Within a vehicle look-up a provider's refusal becomes a plain not found. The service's
    // reason is shown by geral.consultarplaca, not here.
    EXPECT_ANSWER(Resolver({{"query", "NNN1111"}}), "success", "Veículo não encontrado");

    // A reply with no make nor model is no vehicle: neither answered as found nor cached.
    Fake.Script(
        "/v2/consultarPlaca",
        {200, R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":[1],"modelo":{}}}}})"}
    );
    EXPECT_ANSWER(Resolver({{"query", "MMM2222"}}), "success", "Veículo não encontrado");
    // Without a parameter row the look-up goes back to BrasilAPI, which is why the next reply is
    // scripted on that service's path.
    Sql("DELETE FROM vendas.parametros");
    Fake.Script("/api/vehicles/v1/MMM3333", {200, R"({"MARCA":[1],"MODELO":{},"COR":"Azul"})"});
    EXPECT_ANSWER(Resolver({{"query", "MMM3333"}}), "success", "Veículo não encontrado");
    EXPECT_EQ(CacheScalar("SELECT count(*) FROM geral.veiculo_cache WHERE placa IN ('MMM2222', 'MMM3333')"), "0");
}

// A provider's vehicle of another plate is neither answered nor cached for every tenant under the plate asked; the
// same plate written in its older form is the same vehicle.
TEST_F(PlateServices, AProvidersVehicleOfAnotherPlateIsNeverCached) {
    // The cases hold a bare pointer into this string, so it has to stay unchanged and outlive the
    // loop.
    const std::string kCorLonga = R"({"MARCA":"VW","MODELO":"Gol","COR":")" + std::string(5000, 'A') + R"("})";
    struct TCase {
        const char* Name;
        const char* Provider;  // vendas.parametros.veiculo_provider
        const char* Path;
        const char* Body;
        bool Found;
    };
    // In the older form a plate has a digit where the newer one has a letter in fifth place, with
    // A as 0, B as 1, C as 2 and D as 3. ABC1D23 and ABC-1323 are therefore one vehicle. The last
    // case has to stay the valid ConsultarPlaca one, because the check after the loop uses its
    // parameters and its reply again.
    const TCase cases[] = {
        {"BrasilAPI naming another plate",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"placa":"ZZZ9Z99","MARCA":"VW","MODELO":"Gol"})",
         false},
        {"BrasilAPI naming it in capitals",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"PLACA":"ZZZ-9Z99","MARCA":"VW","MODELO":"Gol"})",
         false},
        {"ConsultarPlaca naming another plate",
         "consultarplaca",
         "/v2/consultarPlaca",
         R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"placa":"ZZZ9Z99","marca":"VW","modelo":"Gol"}}}})",
         false},
        // A reply the vehicle register would not keep is a failure: neither answered nor cached for every tenant.
        {"BrasilAPI with a year of five digits",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"MARCA":"VW","MODELO":"Gol","ANO":"99999"})",
         false},
        {"BrasilAPI with a colour wider than the register keeps",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         kCorLonga.c_str(),
         false},
        {"BrasilAPI with a state that is none",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"MARCA":"VW","MODELO":"Gol","UF":"XX"})",
         false},
        {"BrasilAPI with markup for a municipality",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"MARCA":"VW","MODELO":"Gol","MUNICIPIO":"<script>"})",
         false},
        {"ConsultarPlaca with a control character in the model",
         "consultarplaca",
         "/v2/consultarPlaca",
         R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":"VW","modelo":"Gol\u0007"}}}})",
         false},
        {"BrasilAPI naming the older form of the plate",
         "brasilapi",
         "/api/vehicles/v1/ABC1D23",
         R"({"placa":"ABC-1323","MARCA":"VW","MODELO":"Gol"})",
         true},
        {"ConsultarPlaca naming the plate",
         "consultarplaca",
         "/v2/consultarPlaca",
         R"({"status":"ok","dados":{"informacoes_veiculo":{"dados_veiculo":{"placa":"abc1d23","marca":"VW","modelo":"Gol","ano_modelo":"2027","uf_municipio":"PR","municipio":"Santa Bárbara d'Oeste"}}}})",
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one plate. A row left by an earlier case would answer the look-up
        // without a request and hide what the provider's reply does.
        Cache->ExecScript("DELETE FROM geral.veiculo_cache");
        Sql(fmt::format(
            "DELETE FROM vendas.parametros; INSERT INTO vendas.parametros (idemp, veiculo_provider, veiculo_api_key, "
            "veiculo_api_email) VALUES (1, '{}', 'k', 'e')",
            c.Provider
        ));
        Fake.Script(c.Path, {200, c.Body});
        const size_t before = Fake.Requests().size();
        const ordered_json r = Resolver({{"placa", "ABC-1D23"}});
        // A rejected reply is not reported to the client as a failure; it looks the same as a
        // vehicle that was not found.
        EXPECT_ANSWER(r, "success", c.Found ? "Veículo encontrado via API" : "Veículo não encontrado");
        EXPECT_EQ(r["data"]["resultado"]["encontrado"], c.Found) << r;
        // One request in either outcome: a rejected reply is neither asked for again nor replaced
        // by asking the other provider.
        EXPECT_EQ(Fake.Requests().size(), before + 1);
        EXPECT_EQ(
            CacheScalar("SELECT COALESCE(string_agg(concat_ws('|', placa, marca, modelo), ','), '') FROM "
                        "geral.veiculo_cache"),
            c.Found ? "ABC1D23|VW|Gol" : ""
        );
    }
    // A row an older reply left in the cache is read as none: the provider is asked again, and its vehicle kept.
    Cache->ExecScript(
        "DELETE FROM geral.veiculo_cache; INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, uf, "
        "fonte) VALUES ('ABC1D23', 'VW', 'Gol', 99999, 'XX', 'brasilapi')"
    );
    const size_t before = Fake.Requests().size();
    EXPECT_ANSWER(Resolver({{"placa", "ABC1D23"}}), "success", "Veículo encontrado via API");
    EXPECT_EQ(Fake.Requests().size(), before + 1);
    // These values come from the last case of the loop, whose reply is still scripted. They show
    // that 99999 and XX were replaced and not merged with the new data.
    EXPECT_EQ(CacheScalar("SELECT concat_ws('|', ano_modelo, uf) FROM geral.veiculo_cache"), "2027|PR");
}

TEST_F(PlateServices, SavedVehiclesAndOperatorEntriesInTheCache) {
    Sql("INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8, 1, 'Cliente')");
    const ordered_json first = Request(
        "veiculo.salvar",
        {{"placa", "kkk-1234"},
         {"codcli", 8},
         {"descricao", "Carro"},
         {"marca", "Ford"},
         {"modelo", "Ka"},
         {"ano", 2018}}
    );
    EXPECT_ANSWER(first, "success", "Ativo salvo");
    EXPECT_GT(first["data"]["id"].get<int>(), 0);
    EXPECT_EQ(first["data"]["placa"], "KKK1234");
    // The command's other name and the plate without its hyphen must reach the same vehicle, so
    // the id is the one from the first save.
    const ordered_json second = Request(
        "veiculo.save", {{"placa", "KKK1234"}, {"codcli", 0}, {"descricao", "Outro"}, {"modelo", "Ka+"}, {"ano", 0}}
    );
    EXPECT_EQ(second["data"]["id"], first["data"]["id"]);
    // A customer code of 0 keeps customer 8, and the first description stays. The brand was not
    // sent and is emptied, while year 0 is stored as NULL. concat_ws skips NULL but not empty
    // texts, so the two bars after Carro mean an empty brand; the year needs its own IS NULL test
    // for the same reason.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codcli, descricao, marca, modelo, ano IS NULL) FROM servico.veiculo"),
        "8|Carro||Ka+|t"
    );
    EXPECT_ANSWER(Request("veiculo.salvar", {{"placa", "--"}}), "error", "Placa/chave não informada");

    // Only the first save named a brand: one operator entry in the cache, marked with this tenant.
    EXPECT_EQ(
        CacheScalar("SELECT concat_ws('|', placa, marca, ano_modelo, fonte, usuario_tenant, consulta_count) "
                    "FROM geral.veiculo_cache"),
        "KKK1234|Ford|2018|usuario|" + Tenant.Name() + "|1"
    );
    // No service order names this plate, so the look-up passes the history and is answered by the
    // operator's entry in the cache, without confirmation because this tenant typed it.
    const ordered_json own = Resolver({{"placa", "KKK1234"}});
    EXPECT_ANSWER(own, "success", "Veículo encontrado na base Tarlix");
    EXPECT_EQ(own["data"]["resultado"]["confirmacao_necessaria"], false);
    // Typed by another tenant's operator: offered only for confirmation.
    Cache->ExecScript("UPDATE geral.veiculo_cache SET usuario_tenant = 'outro_tenant'");
    const ordered_json alheio = Resolver({{"placa", "KKK1234"}});
    EXPECT_ANSWER(alheio, "success", "Veículo encontrado na base Tarlix");
    EXPECT_EQ(alheio["data"]["resultado"]["confirmacao_necessaria"], true);
    // Entries typed by operators were recent enough in both look-ups, so no provider was asked,
    // whoever had typed them.
    EXPECT_TRUE(Fake.Requests().empty());

    // A provider's entry, verified for another tenant: an operator's save keeps its data as the tenant's own vehicle
    // and leaves the shared entry as verified.
    Cache->ExecScript(R"sql(
        INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, fonte, consulta_count, consultado_em)
        VALUES ('ABC1D23', 'Fiat', 'Uno', 2015, 'brasilapi', 3, now());
    )sql");
    // The dash stands for a missing tenant. Without COALESCE, concat_ws would drop the NULL and
    // shift the count into its place.
    const std::string verificada =
        "SELECT concat_ws('|', marca, modelo, ano_modelo, fonte, COALESCE(usuario_tenant, '-'), consulta_count) "
        "FROM geral.veiculo_cache WHERE placa = 'ABC1D23'";
    EXPECT_ANSWER(
        Request("veiculo.salvar", {{"placa", "ABC1D23"}, {"marca", "FORJADA"}, {"modelo", "Hack"}, {"ano", 2024}}),
        "success",
        "Ativo salvo"
    );
    // The count of 3 is unchanged too: a save that may not replace the entry does not count as a
    // look-up of it.
    EXPECT_EQ(CacheScalar(verificada), "Fiat|Uno|2015|brasilapi|-|3");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', marca, modelo, ano) FROM servico.veiculo WHERE placa = 'ABC1D23'"),
        "FORJADA|Hack|2024"
    );
    // An operator's entry gives way to a provider's find.
    Cache->ExecScript(
        "UPDATE geral.veiculo_cache SET consultado_em = now() - INTERVAL '181 days' WHERE placa = 'KKK1234'"
    );
    // The aged row makes the look-up ask again, and the different model and year show whose data
    // ends up in the cache.
    Fake.Script("/api/vehicles/v1/KKK1234", {200, R"({"MARCA":"Ford","MODELO":"Ka SE","ANO":"2019"})"});
    EXPECT_ANSWER(Resolver({{"placa", "KKK1234"}}), "success", "Veículo encontrado via API");
    // The source becomes the provider and the tenant's mark is cleared, so the entry is no longer
    // treated as something an operator typed.
    EXPECT_EQ(
        CacheScalar("SELECT concat_ws('|', marca, modelo, ano_modelo, fonte, COALESCE(usuario_tenant, '-')) "
                    "FROM geral.veiculo_cache WHERE placa = 'KKK1234'"),
        "Ford|Ka SE|2019|brasilapi|-"
    );
}

// What an operator typed is his group's: served as confirmed, chassis included, only to the companies of his group
// in his tenant; to anyone else only for confirmation and without the chassis. Nobody else's save replaces it.
TEST_F(PlateServices, TypedVehiclesStayTheirGroups) {
    // Opens a session for user 1 in the given company of this tenant. The company's number is part
    // of the client name, so sessions for different companies do not share one.
    const auto sessao = [&](int codemp) {
        return Sessions->CreateSessionForUser(
            fmt::format("cli{}-{}", codemp, Tenant.Name()), 1, codemp, "", Tenant.Name(), Tenant.Name()
        );
    };
    // Company 3 belongs to group 2, while company 2 shares group 1 with company 1, the company
    // Resolver and Request act for. The three together cover a stranger, a sister and the group's
    // own view.
    const std::string grupo2 = sessao(3), irma = sessao(2);
    // The query ends at the equals sign; each use appends the quoted plate it wants to read.
    const std::string cache =
        "SELECT concat_ws('|', marca, modelo, chassi_parcial, fonte, usuario_tenant, usuario_grupo, consulta_count) "
        "FROM geral.veiculo_cache WHERE placa = ";
    const ordered_json digitado{
        {"placa", "ZZC7D77"}, {"marca", "G3MARCA"}, {"modelo", "G3MODELO"}, {"chassi", "9BWZZZ377VT004252"}};
    EXPECT_ANSWER(Answer(grupo2, "veiculo.salvar", digitado), "success", "Ativo salvo");
    // The text stops before the look-up count, so the same row can be compared again later with a
    // different number at its end.
    const std::string dogrupo2 = "G3MARCA|G3MODELO|9BWZZZ377VT004252|usuario|" + Tenant.Name() + "|grupo:2|";
    EXPECT_EQ(CacheScalar(cache + "'ZZC7D77'"), dogrupo2 + "1");

    // Another group's company of the same tenant: for confirmation, without the chassis.
    const ordered_json alheio = Resolver({{"placa", "ZZC7D77"}})["data"]["resultado"];
    EXPECT_EQ(alheio["origem"], "cache") << alheio.dump();
    EXPECT_EQ(alheio["confirmacao_necessaria"], true) << alheio.dump();
    EXPECT_EQ(alheio["veiculo"]["marca"], "G3MARCA") << alheio.dump();
    EXPECT_EQ(alheio["veiculo"]["chassi"], "") << alheio.dump();
    // The whole answer is searched for the start of the chassis, so it cannot slip through under
    // some other field.
    EXPECT_EQ(alheio.dump().find("9BWZZZ"), std::string::npos) << alheio.dump();
    // Its save keeps its own vehicle and leaves the entry as the other group typed it (the look-up counted once).
    EXPECT_ANSWER(
        Request("veiculo.salvar", {{"placa", "ZZC7D77"}, {"marca", "G1MARCA"}, {"chassi", "G1CHASSI"}}),
        "success",
        "Ativo salvo"
    );
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codemp, marca, chassi) FROM servico.veiculo WHERE codemp = 1"),
        "1|G1MARCA|G1CHASSI"
    );
    // The first save counted 1 and the look-up by company 1 made it 2. The save by company 1
    // changed neither the data nor the count.
    EXPECT_EQ(CacheScalar(cache + "'ZZC7D77'"), dogrupo2 + "2");
    // The group that typed it gets it whole, as confirmed data.
    const ordered_json proprio = Answer(grupo2, "veiculo.resolver", {{"placa", "ZZC7D77"}})["data"]["resultado"];
    EXPECT_EQ(proprio["confirmacao_necessaria"], false) << proprio.dump();
    EXPECT_EQ(proprio["veiculo"]["chassi"], "9BWZZZ377VT004252") << proprio.dump();

    // A sister company's typing is the group's: confirmed, whole, and the group may correct it.
    EXPECT_ANSWER(
        Answer(irma, "veiculo.salvar", {{"placa", "IRM1A23"}, {"marca", "Irma"}, {"chassi", "CHASSIIRMA"}}),
        "success",
        "Ativo salvo"
    );
    // Company 1 looks up what company 2 typed. Both are in group 1, so the entry counts as the
    // group's own.
    const ordered_json grupo = Resolver({{"placa", "IRM1A23"}})["data"]["resultado"];
    EXPECT_EQ(grupo["confirmacao_necessaria"], false) << grupo.dump();
    EXPECT_EQ(grupo["veiculo"]["chassi"], "CHASSIIRMA") << grupo.dump();
    EXPECT_ANSWER(Request("veiculo.salvar", {{"placa", "IRM1A23"}, {"marca", "Irmã"}}), "success", "Ativo salvo");
    // The correction sent no chassis, and the one typed earlier is kept. The count reaches 3
    // through the first save, the look-up and this second save, which counts because the group may
    // change its entry.
    EXPECT_EQ(CacheScalar(cache + "'IRM1A23'"), "Irmã||CHASSIIRMA|usuario|" + Tenant.Name() + "|grupo:1|3");

    // Another tenant's typing (the same group number there means nothing here): kept, and offered for confirmation.
    Cache->ExecScript("UPDATE geral.veiculo_cache SET usuario_tenant = 'outro_tenant' WHERE placa = 'IRM1A23'");
    // The entry still says grupo:1, the same text as the session's own group. The tenant has to be
    // compared along with the group, or this save would replace another tenant's data.
    EXPECT_ANSWER(Request("veiculo.salvar", {{"placa", "IRM1A23"}, {"marca", "Troca"}}), "success", "Ativo salvo");
    EXPECT_EQ(CacheScalar(cache + "'IRM1A23'"), "Irmã||CHASSIIRMA|usuario|outro_tenant|grupo:1|3");
    const ordered_json outro = Resolver({{"placa", "IRM1A23"}})["data"]["resultado"];
    // The comparison of tenants applies to reading as well: the vehicle is offered for
    // confirmation and its chassis is left out.
    EXPECT_EQ(outro["confirmacao_necessaria"], true) << outro.dump();
    EXPECT_EQ(outro["veiculo"]["chassi"], "") << outro.dump();
    EXPECT_TRUE(Fake.Requests().empty());
}
}  // namespace
