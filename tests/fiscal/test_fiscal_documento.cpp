/*
 * Exercises the writer that keeps the fiscal document index and the two commands that read it,
 * against a real database. The first fixture writes through the index object and reads rows back
 * as one joined string, so a test compares stored values and not return codes alone. The second
 * fixture seeds six rows whose dates sit on day boundaries and sends list and totals requests over
 * them. Expected orders and totals come from that seed, so a changed seed row changes several
 * tables of expectations.
 */
#include "commands/fiscal/uCommandFiscalDocumento.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "support/FiscalDb.hpp"

namespace {
class TFiscalDocumento : public TFiscalDbTest {
protected:
    // Fills a full set of index parameters for company 1. The key and the customer name carry
    // blanks at their ends, and the writer test expects both stored without them; the value 150.5
    // comes back as "150.50".
    TFiscalDocParams Nfe(int64_t idDocumento) {
        TFiscalDocParams p;
        p.Empresa = 1;
        p.Tipo = std::string(TD_NFE);
        p.Modelo = 55;
        p.IdDocumento = idDocumento;
        p.Numero = 123;
        p.Serie = 1;
        p.Chave = " 35240111222333000181550010000001231000001234 ";
        p.Protocolo = "135240000000001";
        p.DataEmissao = "2026-03-10 14:30:00";
        p.ClienteId = 5;
        p.NomeCliente = "  Maria Souza ";
        p.CpfCnpj = "12345678909";
        p.ValorTotal = 150.5;
        p.StatusFiscal = std::string(SF_RASCUNHO);
        p.Ambiente = 2;
        p.Origem = foPDV;
        p.PossuiXML = true;
        return p;
    }

    // Joins the asked columns with '|'. PostgreSQL's concat_ws drops a NULL together with its
    // separator, so a column that may be NULL is asked as "x IS NULL" to keep the positions fixed.
    std::string Row(int64_t id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM fiscal.documento WHERE id = {}", columns, id));
    }
};

TEST_F(TFiscalDocumento, IndexWriter) {
    TCommandFiscal cmd(*Sessions, *Pool, Alfa);
    TFiscalDocumentoIndex index(cmd);
    const int64_t id = index.Inserir(Nfe(900));
    ASSERT_GT(id, 0);
    EXPECT_EQ(
        Row(id,
            "empresa, tipo, modelo, id_documento, numero, serie, chave, nome_cliente, data_emissao, valor_total, "
            "status_fiscal, ambiente, origem, possui_xml, possui_pdf, status_operacional IS NULL"),
        "1|NFE|55|900|123|1|35240111222333000181550010000001231000001234|Maria Souza|2026-03-10 14:30:00|150.50|"
        "RASCUNHO|2|PDV|t|f|t"
    );

    // The same key again: 0 and nothing changes; another kind with the same document id is its own row.
    TFiscalDocParams again = Nfe(900);
    // Inserir must not act as an update: the second call brings another name, and the row still
    // holds the first.
    again.NomeCliente = "Outro";
    EXPECT_EQ(index.Inserir(again), 0);
    EXPECT_EQ(Row(id, "nome_cliente"), "Maria Souza");
    TFiscalDocParams nfce = Nfe(900);
    nfce.Tipo = std::string(TD_NFCE);
    nfce.Numero = 0;
    nfce.Serie = 0;
    nfce.ClienteId = 0;
    nfce.Chave = "  ";
    nfce.DataEmissao = " ";
    // 9 stands for a value outside the known origins; the row below shows it stored as ERP.
    nfce.Origem = static_cast<TFiscalOrigem>(9);
    const int64_t nfceId = index.Inserir(nfce);
    ASSERT_GT(nfceId, 0);
    EXPECT_NE(nfceId, id);
    EXPECT_EQ(
        Row(nfceId, "numero IS NULL, serie IS NULL, cliente_id IS NULL, chave IS NULL, data_emissao IS NULL, origem"),
        "t|t|t|t|t|ERP"
    );

    // The lookup needs kind, document id and company together: 900 exists under two kinds and
    // gives two ids, while another id or company 2 gives 0.
    EXPECT_EQ(index.BuscarId(TD_NFE, 900, 1), id);
    EXPECT_EQ(index.BuscarId(TD_NFCE, 900, 1), nfceId);
    EXPECT_EQ(index.BuscarId(TD_NFE, 901, 1), 0);
    EXPECT_EQ(index.BuscarId(TD_NFE, 900, 2), 0);

    // Number 0 and value 0 keep the stored ones; empty texts and series 0 clear.
    TFiscalDocParams change;
    // Only the status is filled in, so the other members keep their defaults: number 123 and value
    // 150.50 survive, while key, protocol and customer become NULL.
    change.StatusFiscal = std::string(SF_AUTORIZADO);
    index.Atualizar(id, change);
    EXPECT_EQ(
        Row(id,
            "numero, valor_total, status_fiscal, serie IS NULL, chave IS NULL, protocolo IS NULL, "
            "nome_cliente IS NULL, cliente_id IS NULL"),
        "123|150.50|AUTORIZADO|t|t|t|t|t"
    );

    // The second call passes an empty operational status, which leaves PENDENTE in place while the
    // fiscal status moves on.
    index.AtualizarStatus(id, SF_CANCELADO, SO_PENDENTE);
    index.AtualizarStatus(id, SF_AUTORIZADO, "");
    EXPECT_EQ(Row(id, "status_fiscal, status_operacional"), "AUTORIZADO|PENDENTE");
    index.AtualizarXML(id, false);
    EXPECT_EQ(Row(id, "possui_xml"), "f");
    index.Excluir(nfceId);
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "1");
}

TEST_F(TFiscalDocumento, IndexWriterNeverRaisesAndStaysInReach) {
    Db().ExecScript("INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (5, 'OUTRA', '', 2);");
    const int64_t foreign = std::stoll(Scalar(
        "INSERT INTO fiscal.documento (empresa, tipo, id_documento, status_fiscal) VALUES (5, 'NFE', 1, 'RASCUNHO') "
        "RETURNING id"
    ));
    TCommandFiscal cmd(*Sessions, *Pool, Alfa);
    TFiscalDocumentoIndex index(cmd);
    // Company 5 belongs to another group, so both calls must pass without touching its row;
    // reading RASCUNHO afterwards rules out the update and the delete at once.
    index.AtualizarStatus(foreign, SF_CANCELADO, "");
    index.Excluir(foreign);
    EXPECT_EQ(Row(foreign, "status_fiscal"), "RASCUNHO");

    TFiscalDocParams bad = Nfe(1);
    bad.DataEmissao = "não é data";
    EXPECT_EQ(index.Inserir(bad), 0);
    EXPECT_GT(CountInLog("FiscalDocumentoIndex.Inserir: "), 0);
    // With the table gone each statement below fails in the database. The calls must swallow that:
    // an exception would end the test, and the two that answer give 0.
    Db().ExecScript("DROP TABLE fiscal.documento;");
    EXPECT_EQ(index.Inserir(Nfe(2)), 0);
    EXPECT_EQ(index.BuscarId(TD_NFE, 2, 1), 0);
    index.Atualizar(1, Nfe(2));
    index.AtualizarStatus(1, SF_CANCELADO, "");
    index.AtualizarXML(1, true);
    index.Excluir(1);
    EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(foAPI), "API");
    EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(foImportado), "IMPORTADO");
}

class TFiscalLista : public TFiscalDocumento {
protected:
    // The base set-up runs first because these rows go into the database it prepares. Dates at
    // 23:59:59 on the 9th and 00:00:00 on the 11th sit just around the filter limits.
    void SetUp() override {
        TFiscalDocumento::SetUp();
        Db().ExecScript(R"sql(
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, chave, data_emissao, nome_cliente,
                              cpf_cnpj, valor_total, status_fiscal, ambiente)
VALUES (1, 'NFE', 55, 1, 101, '3524A', '2026-03-09 23:59:59', 'Maria Souza', '12345678909', 100, 'AUTORIZADO', 1),
       (1, 'NFE', 55, 2, 102, NULL, '2026-03-10 00:00:00', 'João', NULL, 50, 'CANCELADO', 2),
       (1, 'NFCE', 65, 3, 103, NULL, '2026-03-10 23:59:00', NULL, NULL, 30, 'AUTORIZADO', 2),
       (1, 'CTE', 57, 4, 104, NULL, '2026-03-11 00:00:00', 'Transp', NULL, 70, 'AUTORIZADO', 2),
       (1, 'NFE', 55, 5, 105, NULL, '2026-03-08 10:00:00', 'Zeca', NULL, 20, 'RASCUNHO', 2),
       (2, 'NFE', 55, 6, 106, NULL, '2026-03-10 12:00:00', 'Maria Filial', NULL, 999, 'AUTORIZADO', 2);
)sql");
    }

    // Keeps the order of the reply, so comparing with an expected list checks the sorting as well
    // as the selection.
    std::vector<int> Numbers(const ordered_json& data) {
        std::vector<int> n;
        for (const ordered_json& d : data["documentos"]) n.push_back(d["numero"]);
        return n;
    }
};

TEST_F(TFiscalLista, Filters) {
    const struct {
        const char* Name;
        ordered_json Params;
        std::vector<int> Expected;
    } cases[] = {
        {"all of the company, newest first", ordered_json::object(), {104, 103, 102, 101, 105}},
        {"kinds and status", {{"tipos", {"NFE", "NFCE"}}, {"status", {"AUTORIZADO"}}}, {103, 101}},
        {"tipos not an array is empty", {{"tipos", "NFE"}}, {104, 103, 102, 101, 105}},
        {"environment 1", {{"ambiente", 1}}, {101}},
        {"environment 0 lists both", {{"ambiente", 0}}, {104, 103, 102, 101, 105}},
        {"the whole end day", {{"data_ini", "2026-03-09"}, {"data_fim", "2026-03-10"}}, {103, 102, 101}},
        {"start day only", {{"data_ini", "2026-03-10"}}, {104, 103, 102}},
        {"search name, any case", {{"busca", "maria"}}, {101}},
        {"search document", {{"busca", "456789"}}, {101}},
        {"search key", {{"busca", "524a"}}, {101}},
        {"search number", {{"busca", "103"}}, {103}},
        {"paging", {{"limit", 2}, {"offset", 1}}, {103, 102}},
    };
    for (const auto& c : cases) {
        // "total" is compared with the rows returned, not with the matches: limit 2 at offset 1
        // leaves 103 and 102, and total is 2 although five rows match.
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "fiscal.documento.listar", c.Params);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["message"], "Documentos fiscais listados");
        EXPECT_EQ(Numbers(r["data"]), c.Expected);
        EXPECT_EQ(r["data"]["total"], c.Expected.size());
    }
    const ordered_json row = Request(Alfa, "FISCAL.DOCUMENTO.LISTAR", {{"busca", "Zeca"}})["data"]["documentos"][0];
    EXPECT_EQ(row["cpf_cnpj"], "");
    EXPECT_EQ(row["status_operacional"], "");
    EXPECT_EQ(row["origem"], "ERP");
    EXPECT_EQ(row["data_emissao"], "2026-03-08 10:00:00");
    EXPECT_EQ(row["valor_total"], 20.0);
    EXPECT_TRUE(row.contains("criado_em") && row.contains("atualizado_em"));
    // The other company of the group sees only its own row.
    EXPECT_EQ(Numbers(Request(Beta, "fiscal.documento.listar")["data"]), std::vector<int>{106});
}

TEST_F(TFiscalLista, PagingLimitsAndBadDates) {
    Db().ExecScript(R"sql(
INSERT INTO fiscal.documento (empresa, tipo, id_documento, numero, data_emissao, status_fiscal)
SELECT 1, 'NFSE', g, 1000 + g, TIMESTAMP '2026-01-01' + g * INTERVAL '1 minute', 'AUTORIZADO'
  FROM generate_series(1, 250) g;
)sql");
    // Without a kind filter the 250 new rows join the five seeded ones of company 1, which is why
    // a limit of 5000, cut to 1000, yields 255.
    const struct {
        const char* Name;
        ordered_json Params;
        int64_t Rows, Offset, Limit;
    } cases[] = {
        {"250 rows, limit 100, offset 200", {{"tipos", {"NFSE"}}, {"limit", 100}, {"offset", 200}}, 50, 200, 100},
        {"default limit", {{"tipos", {"NFSE"}}}, 100, 0, 100},
        {"limit clamped up to 1", {{"limit", 0}}, 1, 0, 1},
        {"limit clamped down to 1000", {{"limit", 5000}}, 255, 0, 1000},
        {"negative offset", {{"offset", -5}, {"limit", 1}}, 1, 0, 1},
        {"huge offset", {{"offset", 9223372036854775807LL}}, 0, 9223372036854775807LL, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "fiscal.documento.listar", c.Params);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["data"]["documentos"].size(), static_cast<size_t>(c.Rows));
        EXPECT_EQ(r["data"]["total"], c.Rows);
        EXPECT_EQ(r["data"]["offset"], c.Offset);
        EXPECT_EQ(r["data"]["limit"], c.Limit);
    }
    const ordered_json bad = Request(Alfa, "fiscal.documento.kpis", {{"data_ini", "10/03/2026x"}});
    EXPECT_EQ(bad["status"], "error");
    EXPECT_FALSE(bad["message"].get<std::string>().empty());
}

TEST_F(TFiscalLista, Kpis) {
    // The window takes 101, 102 and 103. The authorised value of NFE is 100 and not 150, because
    // the 50 of the cancelled 102 does not count.
    const ordered_json r =
        Request(Alfa, "Fiscal.Documento.KPIs", {{"data_ini", "2026-03-09"}, {"data_fim", "2026-03-10"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "KPIs fiscais");
    const ordered_json expected = ordered_json::parse(R"([
        {"tipo":"NFCE","total":1,"autorizados":1,"cancelados":0,"rejeitados":0,"rascunhos":0,"valor_autorizado":30.0},
        {"tipo":"NFE","total":2,"autorizados":1,"cancelados":1,"rejeitados":0,"rascunhos":0,"valor_autorizado":100.0}
    ])");
    EXPECT_EQ(r["data"]["kpis"], expected);
    // With nothing to total the reply holds an empty array, not null, so a caller can loop over it
    // directly.
    const std::string vazia = Session(1, 9);
    EXPECT_EQ(Request(vazia, "fiscal.documento.kpis")["data"]["kpis"], ordered_json::array());
}
}  // namespace
