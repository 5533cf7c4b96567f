#pragma once

// A migrated tenant with two companies of one group (FiscalDb), the schema metadata the server loads (typed
// request values need it), a fake fiscal service the sessions point at, and helpers for CT-e requests.
#include <memory>
#include <string>

#include "database/uMetadataCache.hpp"
#include "fakes/FakeVexaFiscal.hpp"
#include "support/FiscalDb.hpp"

class TCTeDbTest : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        GMetadata = std::make_unique<TMetadataCache>();
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
        Db().ExecScript(R"sql(
INSERT INTO geral.uf (cod, nome) VALUES ('MT', 'Mato Grosso'), ('SP', 'São Paulo');
INSERT INTO geral.muncp (cod, codest, nome) VALUES (5103403, 'MT', 'CUIABÁ'), (3550308, 'SP', 'SÃO PAULO');
-- The other company issues CT-e of its own: it has a state.
UPDATE public.empresa SET uf = 'MT' WHERE cod = 2;
)sql");
    }

    void TearDown() override {
        TFiscalDbTest::TearDown();
        GMetadata.reset();
    }

    ordered_json Cte(const std::string& command, const ordered_json& data, const std::string* token = nullptr) {
        return Request(token ? *token : Alfa, command, data);
    }

    // A draft request the database accepts: every numeric NOT NULL column given, plus the extra keys.
    static ordered_json Rascunho(const ordered_json& extra = ordered_json::object()) {
        ordered_json d = {
            {"serie", "1"},
            {"tipo_servico", "0"},
            {"tomador_servico", "3"},
            {"valor_total", "1500.50"},
            {"valor_receber", "1500,50"},
            {"quantidade", "10"},
            {"icms_aliquota", "12"},
            {"icms_valor", "180.06"},
            {"ppis", "0"},
            {"pcofins", "0"},
            {"natureza_carga", "PRESTACAO DE SERVICO"},
            {"data_emissao", "2026-03-10 08:30:00"},
            {"remetente_razao_social", "REMETENTE SA"},
            {"destinatario_razao_social", "DESTINO LTDA"},
            {"destinatario_cpf_cnpj", "12345678000199"},
        };
        for (const auto& [k, v] : extra.items()) d[k] = v;
        return d;
    }

    // Creates a draft of the session's company; its id.
    int64_t Criar(const ordered_json& extra = ordered_json::object(), const std::string* token = nullptr) {
        const ordered_json r = Cte("cte.criar", Rascunho(extra), token);
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["data"].value("id", int64_t{0});
    }

    // Makes a CT-e of company 1 the one the test key 3526031122233300018157001000000042100000042x names: series 1,
    // number 42, code 42. A live CT-e that held number 42 steps aside past every number in use (one number per
    // live CT-e).
    void NomeadoPelaChave(int64_t id) {
        Db().ExecScript(fmt::format(
            "UPDATE cte.cte SET numero = (SELECT MAX(numero) FROM cte.cte) + id WHERE idemp = 1 AND numero = 42 "
            "AND id <> {0};"
            "UPDATE cte.cte SET serie = '1', numero = 42, cct = 42 WHERE id = {0}",
            id
        ));
    }

    // Columns of one CT-e joined by "|".
    std::string Col(int64_t id, const std::string& columns) {
        return Scalar("SELECT concat_ws('|', " + columns + ") FROM cte.cte WHERE id = " + std::to_string(id));
    }
    // The index row of a CT-e, or "" when there is none.
    std::string Indice(int64_t id, const std::string& columns) {
        return Scalar(
            "SELECT concat_ws('|', " + columns +
            ") FROM fiscal.documento WHERE tipo = 'CTE' AND id_documento = " + std::to_string(id)
        );
    }

    TFakeVexaFiscal Fake;
};
