#include <chrono>

#include "../support/TestClock.hpp"
#include "Fiscal/uCommandNFe.hpp"
#include "Fiscal/uFiscalXmlCache.hpp"
#include "FiscalDb.hpp"

namespace {
using std::chrono::seconds;

TEST(FiscalXmlCache, PositiveAndNegativeEntriesExpireAfterTheirWholeSeconds) {
    TManualClock clock;
    TFiscalXmlCache cache(clock.Fn());
    cache.Put("t1", 3, 1501, "<nfeProc/>", "Banco");
    cache.PutNegative("t1", 3, 1502);
    std::string xml, origem;
    clock.Advance(seconds(300));
    EXPECT_TRUE(cache.TryGet("t1", 3, 1501, xml, origem));
    EXPECT_EQ(xml, "<nfeProc/>");
    EXPECT_EQ(origem, "Banco");
    EXPECT_FALSE(cache.TryGet("t1", 3, 1502, xml, origem));  // a negative entry is never an XML
    EXPECT_TRUE(cache.IsNegativeCached("t1", 3, 1502));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 1501));
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.TryGet("t1", 3, 1501, xml, origem));
    clock.Advance(seconds(1499));
    EXPECT_TRUE(cache.IsNegativeCached("t1", 3, 1502));
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 1502));
    // Expired entries stay counted until replaced, invalidated or purged.
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.NegativeCount(), 1);

    cache.PutNegative("t1", 3, 7);
    cache.Put("t1", 3, 7, "<NFe/>", "Disco");
    EXPECT_TRUE(cache.TryGet("t1", 3, 7, xml, origem));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 7));
    cache.Invalidate("t1", 3, 7);
    EXPECT_FALSE(cache.TryGet("t1", 3, 7, xml, origem));
    EXPECT_EQ(cache.Count(), 2);
}

TEST(FiscalXmlCache, TenantDatabasesNeverShareAnEntry) {
    TFiscalXmlCache cache;
    cache.Put("tenant_a", 1, 10, "<NFe>a</NFe>", "Banco");
    cache.PutNegative("tenant_b", 1, 11);
    std::string xml, origem;
    EXPECT_FALSE(cache.TryGet("tenant_b", 1, 10, xml, origem));
    EXPECT_FALSE(cache.IsNegativeCached("tenant_a", 1, 11));
    EXPECT_NE(TFiscalXmlCache::MakeKey("a_1", 2, 3), TFiscalXmlCache::MakeKey("a", 12, 3));
}

TEST(FiscalXmlCache, PurgeRunsItsThreePassesOnlyFromTheLimit) {
    const struct {
        const char* Name;
        int Positivos, Negativos, Vencidos;
        int Depois, NegativosDepois;
    } cases[] = {
        {"below the limit nothing goes", 999, 0, 0, 1000, 0},
        {"fresh positives: map order down to 800", 1000, 0, 0, 801, 0},
        {"fresh negatives go first", 700, 300, 0, 701, 0},
        {"expired entries go first and suffice", 700, 50, 250, 751, 50},
        {"expired, then negatives", 700, 150, 150, 701, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TFiscalXmlCache cache(clock.Fn());
        int doc = 0;
        for (int i = 0; i < c.Vencidos; ++i) cache.Put("t", 1, ++doc, "<NFe/>", "Banco");
        clock.Advance(seconds(301));
        for (int i = 0; i < c.Positivos; ++i) cache.Put("t", 1, ++doc, "<NFe/>", "Banco");
        for (int i = 0; i < c.Negativos; ++i) cache.PutNegative("t", 1, ++doc);
        cache.Put("t", 1, ++doc, "<NFe>novo</NFe>", "VexaFiscal");
        EXPECT_EQ(cache.Count(), c.Depois);
        EXPECT_EQ(cache.NegativeCount(), c.NegativosDepois);
        std::string xml, origem;
        EXPECT_TRUE(cache.TryGet("t", 1, doc, xml, origem));
    }
}

TEST(ResolverStats, CountersAndTimesAddUpInTheSnapshot) {
    TManualClock clock;
    TResolverStats stats(clock.Fn());
    stats.Inc(&TResolverStatsData::TotalRequests);
    stats.Inc(&TResolverStatsData::TotalRequests);
    stats.Inc(&TResolverStatsData::Misses);
    stats.AddMs(&TResolverStatsData::MsTotalExterno, 40);
    const TResolverStatsData s = stats.Snapshot();
    EXPECT_EQ(s.TotalRequests, 2);
    EXPECT_EQ(s.Misses, 1);
    EXPECT_EQ(s.HitsCache, 0);
    EXPECT_EQ(s.MsTotalExterno, 40);
    EXPECT_EQ(s.ServerStarted, clock.Now());
}

const std::string kChave = "35261211222333000181550010000000011000043210";

class TNFeEventos : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
    }

    // A draft row of the company as the tests need it; its id.
    int Draft(
        const std::string& situacao,
        const std::string& chave,
        const std::string& nprot,
        int idemp = 1,
        const std::string& mod = "55"
    ) {
        const int id = std::stoi(Scalar(fmt::format(
            "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, situacao, idnfe, nprot, cstat, msnstat, "
            "xml_assinado) VALUES ({}, '{}', 1, (SELECT COALESCE(MAX(nnf), 0) + 1 FROM nfe.nfe), 2, '{}', "
            "NULLIF('{}', ''), NULLIF('{}', ''), 100, 'x', '<NFe/>') RETURNING id",
            idemp,
            mod,
            situacao,
            chave,
            nprot
        )));
        Db().ExecScript(fmt::format(
            "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, status_fiscal, ambiente, "
            "origem) VALUES ({}, 'NFE', 55, {}, 1, 'AUTORIZADO', 2, 'ERP')",
            idemp,
            id
        ));
        return id;
    }

    std::string Col(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfe.nfe WHERE id = {}", columns, id));
    }

    ordered_json Sent() { return ordered_json::parse(Fake.Requests().back().Body); }

    static std::string Reply(const ordered_json& data, const std::string& status = "success") {
        return ordered_json{{"status", status}, {"message", "resposta"}, {"data", data}}.dump();
    }

    TFakeHttpServer Fake;
};

TEST_F(TNFeEventos, CancellationChecksItsInputAndRecordsOnlyARegisteredEvent) {
    const int autorizada = Draft("Autorizada", kChave, "135260000000001");
    const int semProtocolo = Draft("Autorizada", kChave, "");
    const int semChave = Draft("Assinada", "", "");
    const std::string motivo15 = "Emissão errônea";  // 15 characters, 17 bytes
    ASSERT_EQ(motivo15.size(), 17u);
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"no id", {{"motivo", motivo15}}, "Parâmetro nfe_id obrigatório"},
        {"14 characters",
         {{"nfe_id", autorizada}, {"motivo", "Emissão erônea"}},
         "Motivo deve ter pelo menos 15 caracteres"},
        {"unknown", {{"nfe_id", 999999}, {"motivo", motivo15}}, "Documento não encontrado: 999999"},
        {"no key",
         {{"nfe_id", semChave}, {"motivo", motivo15}},
         "Chave não disponível. Documento precisa estar Autorizado."},
        {"no protocol",
         {{"nfe_id", semProtocolo}, {"motivo", motivo15}},
         "Protocolo não disponível. Documento precisa estar Autorizado."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "nfe.cancelar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_TRUE(Fake.Requests().empty());

    // Another company's draft is not found.
    EXPECT_EQ(
        Request(Beta, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}})["message"],
        fmt::format("Documento não encontrado: {}", autorizada)
    );

    Fake.Script("/api/v1/nfe/cancelar", {200, Reply({{"cStat", 573}, {"xMotivo", "Duplicidade de evento"}})});
    const ordered_json recusado = Request(Alfa, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}});
    EXPECT_EQ(recusado["status"], "error");
    EXPECT_EQ(recusado["message"], "SEFAZ rejeitou o cancelamento (cStat 573): Duplicidade de evento");
    EXPECT_EQ(Col(autorizada, "situacao, cstat"), "Autorizada|100");

    Fake.Script("/api/v1/nfe/cancelar", {200, Reply({{"cStat", "155"}})});
    const ordered_json ok = Request(Alfa, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}});
    ASSERT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(ok["data"]["nfe_id"], autorizada);
    const ordered_json sent = Sent();
    EXPECT_EQ(sent["chave"], kChave);
    EXPECT_EQ(sent["nprot"], "135260000000001");
    EXPECT_EQ(sent["motivo"], motivo15);
    EXPECT_EQ(sent["modelo"], 55);
    EXPECT_EQ(sent["ambiente"], 2);
    EXPECT_EQ(
        Col(autorizada, "situacao, cstat, msnstat, dtaaut IS NOT NULL"),
        "Cancelada|135|Evento registrado e vinculado a NF-e|t"
    );
    EXPECT_EQ(
        Scalar(fmt::format("SELECT status_fiscal FROM fiscal.documento WHERE id_documento = {}", autorizada)),
        "CANCELADO"
    );

    // Without a code the service's success is the registered event.
    const int outra = Draft("Autorizada", kChave, "135260000000002");
    Fake.Script("/api/v1/nfe/cancelar", {200, Reply(ordered_json::object())});
    EXPECT_EQ(Request(Alfa, "fiscal.cancelar", {{"nfe_id", outra}, {"motivo", motivo15}})["status"], "success");
    EXPECT_EQ(Col(outra, "situacao, cstat"), "Cancelada|135");
}

TEST_F(TNFeEventos, CorrectionLetterSequenceCodesAndStorage) {
    const int id = Draft("Autorizada", kChave, "135260000000001");
    const std::string texto = "Correção do CFOP informado";
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", "Correção curta"}})["message"],
        "Correção deve ter pelo menos 15 caracteres"
    );
    EXPECT_EQ(Request(Alfa, "nfe.cce", {{"correcao", texto}})["message"], "nfe_id obrigatório");
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", Draft("Assinada", "", "")}, {"correcao", texto}})["message"],
        "Chave não disponível. Documento precisa estar Autorizado."
    );

    Fake.Script(
        "/api/v1/nfe/cce",
        {200,
         Reply(
             {{"cStat", 135}, {"xMotivo", "Evento registrado e vinculado a NF-e"}, {"dhEvento", "05/03/2024 14:07:00"}}
         )}
    );
    ordered_json r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Sent()["nseq_evento"], 1);
    EXPECT_EQ(Sent()["chave"], kChave);
    EXPECT_EQ(Sent()["modelo"], 55);
    EXPECT_EQ(r["data"]["num_evento"], 1);
    EXPECT_EQ(r["data"]["nfe_id"], id);

    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", "136"}})});  // no time: stored with the current one
    EXPECT_EQ(Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 2}})["status"], "success");
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 0}});
    EXPECT_EQ(Sent()["nseq_evento"], 3);
    EXPECT_EQ(r["data"]["num_evento"], 3);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', num_evento, tpevento, status, xretorno, xcorrecao, "
            "CASE WHEN num_evento = 1 THEN to_char(dhevento, 'YYYY-MM-DD HH24:MI:SS') "
            "ELSE (dhevento > now() - interval '1 hour')::text END), ';' ORDER BY num_evento) FROM nfe.cce WHERE idnfe "
            "= {}",
            id
        )),
        "1|110110|135|Evento registrado e vinculado a NF-e|" + texto + "|2024-03-05 14:07:00;2|110110|136||" + texto +
            "|true;3|110110|136||" + texto + "|true"
    );

    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 573}, {"xMotivo", "Rejeição: Duplicidade de evento"}})});
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 3}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "SEFAZ rejeitou a CC-e (cStat 573): Rejeição: Duplicidade de evento");
    Fake.Script("/api/v1/nfe/cce", {200, Reply(ordered_json::object())});
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}})["message"],
        "SEFAZ rejeitou a CC-e (cStat 0): SEFAZ rejeitou o evento"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.cce"), "3");

    // Accepted by the authority but not stored: the answer says so.
    Db().ExecScript("ALTER TABLE nfe.cce ADD CONSTRAINT sem_novas CHECK (num_evento < 0) NOT VALID");
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 135}})});
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 4}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("CC-e aceita pela SEFAZ, mas falhou ao salvar no banco: ", 0), 0u)
        << r.dump();
}

TEST_F(TNFeEventos, DisablementDefaultsAndItsRowWhateverTheCode) {
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"no first number", {{"serie", 1}, {"motivo", "Numeração pulada"}}, "num_inicial obrigatório"},
        {"last below first",
         {{"num_inicial", 10}, {"num_final", 9}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "num_final deve ser >= num_inicial"},
        {"no series", {{"num_inicial", 10}, {"motivo", "Numeração pulada"}}, "serie obrigatório"},
        {"short reason",
         {{"num_inicial", 10}, {"serie", 1}, {"motivo", "Pulada"}},
         "Motivo deve ter pelo menos 15 caracteres"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request(Alfa, "nfe.inutilizar", c.Data)["message"], c.Message);
    }
    EXPECT_EQ(
        Request(Beta, "nfe.inutilizar", {{"num_inicial", 5}, {"serie", 1}, {"motivo", "Numeração pulada!"}})["message"],
        "CNPJ da empresa não disponível"
    );
    EXPECT_TRUE(Fake.Requests().empty());

    Fake.Script(
        "/api/v1/nfe/inutilizar",
        {200, Reply({{"cStat", 241}, {"xMotivo", "Rejeição: Um número da faixa já foi utilizado"}, {"nProt", ""}})}
    );
    const ordered_json r = Request(
        Alfa, "nfe.inutilizar", {{"num_inicial", "7"}, {"num_final", 0}, {"serie", 2}, {"motivo", "Numeração pulada!"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["num_inicial"], 7);
    EXPECT_EQ(r["data"]["num_final"], 7);
    EXPECT_EQ(r["data"]["serie"], 2);
    const ordered_json sent = Sent();
    EXPECT_EQ(sent["num_final"], 7);
    EXPECT_EQ(sent["ano"], LocalTime(SystemNow()).Year);
    EXPECT_EQ(sent["cnpj"], "11222333000181");
    EXPECT_EQ(sent["modelo"], 55);
    EXPECT_EQ(sent["ambiente"], 2);  // the company's
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idemp, serie, num_ini, num_fin, ano > 2000, motivo, cstat, xmotivo) FROM "
               "nfe.inutilizacao"),
        "1|2|7|7|t|Numeração pulada!|241|Rejeição: Um número da faixa já foi utilizado"
    );
}

TEST_F(TNFeEventos, SignatureRemovalCases) {
    const struct {
        const char* Situacao;
        const char* Chave;
        const char* Protocolo;
        const char* Message;  // nullptr: removed
    } cases[] = {
        {"Assinada", "", "", nullptr},
        {"Rejeitada", kChave.c_str(), "", nullptr},
        {"Autorizada", kChave.c_str(), "", nullptr},
        {"Autorizada",
         kChave.c_str(),
         "135260000000001",
         "NF-e realmente autorizada pela SEFAZ (chave e protocolo preenchidos) — use Cancelar, não é possível remover "
         "a "
         "assinatura."},
        {"Em Digitação",
         "",
         "",
         "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"Em Digitação\")."},
        {"", "", "", "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Situacao);
        const int id = Draft(c.Situacao, c.Chave, c.Protocolo);
        const std::string antes = Col(id, "nnf, situacao, idnfe, nprot, cstat");
        const ordered_json r = Request(Alfa, "nfe.removerassinatura", {{"nfe_id", id}});
        if (c.Message) {
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], c.Message);
            EXPECT_EQ(Col(id, "nnf, situacao, idnfe, nprot, cstat"), antes);
        } else {
            EXPECT_EQ(r["status"], "success");
            EXPECT_EQ(r["message"], "Assinatura removida — NF-e voltou para \"Em Digitação\"");
            EXPECT_EQ(
                Col(id,
                    "situacao, nnf::text = split_part('" + antes +
                        "', '|', 1), idnfe IS NULL, nprot IS NULL, "
                        "cstat IS NULL, msnstat IS NULL, xml_assinado IS NULL"),
                "Em Digitação|t|t|t|t|t|t"
            );
        }
    }
    const int alheia = Draft("Assinada", "", "", 2);
    EXPECT_EQ(Request(Alfa, "nfe.removerassinatura", {{"nfe_id", alheia}})["message"], "NF-e não encontrada");
    EXPECT_EQ(Request(Alfa, "nfe.removerassinatura", {{"nfe_id", "5"}})["message"], "Parâmetro nfe_id obrigatório");
}

TEST_F(TNFeEventos, CorrectionLetterListOfTheCompanysDraft) {
    const int id = Draft("Autorizada", kChave, "1");
    EXPECT_EQ(Request(Alfa, "nfe.cce_listar", {{"nfe_id", 0}})["message"], "nfe_id obrigatório");
    ordered_json r = Request(Alfa, "nfe.cce_listar", {{"nfe_id", id}});
    EXPECT_EQ(r["message"], "0 carta(s) de correção");
    EXPECT_EQ(r["data"]["cartas"], ordered_json::array());
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.cce (idnfe, dhevento, xcorrecao, status, xretorno, num_evento) VALUES "
        "({0}, '2024-03-05 14:07:00', 'Segunda correção do texto', '135', NULL, 2), "
        "({0}, '2024-03-01 09:00:00', 'Primeira correção do texto', '135', 'Evento registrado', 1)",
        id
    ));
    r = Request(Alfa, "nfe.cce_listar", {{"nfe_id", id}});
    EXPECT_EQ(r["message"], "2 carta(s) de correção");
    EXPECT_EQ(
        r["data"]["cartas"],
        ordered_json::parse(R"([
        {"num_evento":1,"dhevento":"2024-03-01T09:00:00","xcorrecao":"Primeira correção do texto","status":"135","xretorno":"Evento registrado"},
        {"num_evento":2,"dhevento":"2024-03-05T14:07:00","xcorrecao":"Segunda correção do texto","status":"135","xretorno":""}])"
        )
    );
    // Letters of another company's draft are not shown.
    EXPECT_EQ(Request(Beta, "nfe.cce_listar", {{"nfe_id", id}})["message"], "0 carta(s) de correção");
}

TEST_F(TNFeEventos, NfceModuleHasNoEventActions) {
    for (const char* command :
         {"nfce.cancelar", "nfce.cce", "nfce.inutilizar", "nfce.cce_listar", "nfce.removerassinatura"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(Alfa, command, {{"nfe_id", 1}});
        EXPECT_EQ(r["status"], "invalid_command");
        EXPECT_EQ(r["message"], std::string("Comando Fiscal não reconhecido: ") + command);
    }
}
}  // namespace
