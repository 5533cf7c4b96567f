/*
 * Drives the parametros commands over a tenant database and checks both the JSON answer and what
 * is left in vendas.parametros. Requests go out on a session token, and Scalar then reads the
 * table directly, so a wrong answer and a wrong write show up separately. The settings row is
 * created by parametros.obter, not by a save or by parametros.obterconfig. Tests that need stored
 * settings therefore read once before they save.
 */
#include <string>
#include <string_view>
#include <vector>

#include "support/AdminDb.hpp"

namespace {
class TParametros : public TAdminDbTest {
protected:
    void SetUp() override {
        TAdminDbTest::SetUp();
        // The plate service's settings are written with the configuration right, which "admin" holds by name.
        Db().ExecScript("INSERT INTO usuario.\"user\" (cod, login, nome, status) VALUES (1, 'admin', 'Admin', TRUE)");
        // User 1 is the row inserted just above. The second argument is the company, and a 0 there
        // gives a session without one.
        Admin = Session(1, 1);
    }
    std::string Admin;
};

TEST_F(TParametros, FirstReadCreatesTheRowAndTheKeyIsNeverAnswered) {
    const ordered_json first = Request(Admin, "parametros.obter");
    ASSERT_EQ(first["status"], "success") << first.dump();
    EXPECT_EQ(first["message"], "Parâmetros padrão criados");
    // A reference into first, which therefore has to stay alive until the last comparison with p.
    const ordered_json& p = first["data"]["parametros"];
    EXPECT_EQ(p["idemp"], 1);
    EXPECT_EQ(p["viasn"], 1);
    EXPECT_EQ(p["veiculo_provider"], "brasilapi");
    EXPECT_TRUE(p["idtbprc"].is_null());
    // The key must be absent altogether; a null or blank member would fail here too.
    EXPECT_FALSE(p.contains("veiculo_api_key"));
    const ordered_json second = Request(Admin, "parametros.obter");
    EXPECT_EQ(second["message"], "Parâmetros obtidos com sucesso");
    // The same id, together with a count of one below, shows that the second read found the row
    // instead of inserting another.
    EXPECT_EQ(second["data"]["parametros"]["id"], p["id"]);
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.parametros"), "1");
}

TEST_F(TParametros, SaveBeforeAnyReadChangesNothing) {
    // Dropping the column imitates a table that lacks it, so its presence after the save proves
    // that the save added it.
    Db().ExecScript("ALTER TABLE vendas.parametros DROP COLUMN veiculo_api_email");
    const ordered_json r = Request(Admin, "parametros.salvar", {{"dscmax", 5}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Nenhum registro afetado — empresa não encontrada nos parâmetros");
    // Still no row: a save only updates, and the failed one must not create the settings as a side
    // effect.
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.parametros"), "0");
    // The late columns were added all the same.
    EXPECT_EQ(
        Scalar("SELECT column_default FROM information_schema.columns WHERE table_schema = 'vendas' "
               "AND table_name = 'parametros' AND column_name = 'veiculo_api_email'"),
        "''::character varying"
    );
}

TEST_F(TParametros, PartialSaveResetsOmittedColumnsButKeepsTheKey) {
    Db().ExecScript(R"sql(
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (2, 1, 'Depósito');
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado');
)sql");
    // Creates the row that the saves below update; without it they would answer with an error.
    Request(Admin, "parametros.obter");
    const ordered_json full = Request(
        Admin,
        "parametros.salvar",
        {{"idtbprc", 3},
         {"idlcstq", 2},
         {"casasdecimais", 4},
         {"viasn", 3},
         {"arredondar", true},
         {"veiculo_provider", "consultarplaca"},
         {"veiculo_api_key", "CHAVE-SECRETA"},
         {"veiculo_api_email", "a@b.c"},
         {"cfg_financeiro", "{\"x\":1}"},
         {"frazeorc", "Obrigado"}}
    );
    ASSERT_EQ(full["status"], "success") << full.dump();
    EXPECT_EQ(full["message"], "Parâmetros salvos com sucesso");
    // concat_ws skips NULL arguments, so an unset column would shorten the text rather than leave
    // an empty slot. Booleans come out as t or f.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idtbprc, idlcstq, casasdecimais, viasn, arredondar, veiculo_provider, "
               "veiculo_api_key, cfg_financeiro) FROM vendas.parametros"),
        "3|2|4|3|t|consultarplaca|CHAVE-SECRETA|{\"x\":1}"
    );

    // Omitted columns fall back to their defaults: casasdecimais goes from 4 to 2 and viasn from 3
    // to 1. A value of another JSON type counts as omitted, so the text "3" leaves idtbprc unset
    // and the number 1 leaves arredondar false. The blank key keeps the stored one, with the
    // provider and e-mail repeated unchanged.
    const ordered_json partial = Request(
        Admin,
        "parametros.salvar",
        {{"dscmax", 7.5},
         {"idtbprc", "3"},
         {"arredondar", 1},
         {"veiculo_api_key", ""},
         {"veiculo_provider", "consultarplaca"},
         {"veiculo_api_email", "a@b.c"}}
    );
    ASSERT_EQ(partial["status"], "success") << partial.dump();
    // coalesce gives an unset id a visible slot, read as 0. The last two flags differ on purpose:
    // an omitted cfg_financeiro becomes NULL, an omitted frazeorc an empty string.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', dscmax, coalesce(idtbprc, 0), coalesce(idlcstq, 0), casasdecimais, "
               "viasn, arredondar, veiculo_provider, veiculo_api_key, veiculo_api_email, "
               "cfg_financeiro IS NULL, frazeorc = '') FROM vendas.parametros"),
        "7.5000|0|0|2|1|f|consultarplaca|CHAVE-SECRETA|a@b.c|t|t"
    );

    // The order matters: both reads run while the key is still stored, and the empty save, which
    // clears it, comes last.
    for (const char* command : {"parametros.obter", "parametros.obterconfig", "parametros.salvar"}) {
        SCOPED_TRACE(command);
        // The raw answer line is searched, so the key is found at whatever depth it might appear.
        const std::string line = Line(Admin, command, ordered_json::object());
        EXPECT_EQ(line.find("veiculo_api_key"), std::string::npos);
        EXPECT_EQ(line.find("CHAVE-SECRETA"), std::string::npos);
    }
    // The empty save above moved the plate service back to its default: the key did not follow it.
    EXPECT_EQ(Scalar("SELECT veiculo_provider || '|' || veiculo_api_key FROM vendas.parametros"), "brasilapi|");

    // The default CFOP is one the tenant has.
    Db().ExecScript("INSERT INTO tributacao.cfop (id, codop, nome) VALUES (5, 5102, 'Venda')");
    EXPECT_EQ(
        Request(Admin, "parametros.salvar", {{"idcfop", 999999}})["message"],
        "Erro ao salvar parâmetros: CFOP não encontrado"
    );
    // The refused save left the column unset, which COALESCE shows as 0.
    EXPECT_EQ(Scalar("SELECT COALESCE(idcfop, 0) FROM vendas.parametros"), "0");
    EXPECT_EQ(Request(Admin, "parametros.salvar", {{"idcfop", 5}})["status"], "success");
    EXPECT_EQ(Scalar("SELECT idcfop FROM vendas.parametros"), "5");
}

TEST_F(TParametros, ConfigJoinsNamesAndListsTheLookups) {
    // Each company-bound list gets a row that must be filtered out. Companies 1 and 2 share
    // idcliente 1 and company 3 has 2, so payment terms of 1 and 2 are listed and that of 3 is
    // not.
    Db().ExecScript(R"sql(
INSERT INTO geral.clientes (cod, codemp, nome) VALUES (10, 1, 'Consumidor Final');
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Loja'), (2, 1, 'Depósito'), (3, 2, 'Outra');
INSERT INTO vendas.tipvnd (id, idemp, nome, sigla) VALUES (1, 1, 'Varejo', 'VR'), (2, 2, 'Outra', 'OU');
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 1, 'Atacado'), (2, 1, 'Outra');
INSERT INTO financeiro.tb003 (id, nome, abv) VALUES (1, 'Dinheiro', 'DIN'), (2, 'Cartão', 'CRT');
INSERT INTO public.empresa (cod, nome, idcliente) VALUES (1, 'Matriz', 1), (2, 'Filial', 1), (3, 'Outra', 2);
INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (1, 1, 'À vista'), (2, 2, '30 dias'), (3, 3, 'Outro grupo');
INSERT INTO tributacao.cfop (id, codemp, codop, nome) VALUES (101, 1, 5102, 'Venda'), (102, 1, 5101, 'Produção'),
                                                           (103, 2, 6102, 'Outra');
)sql");
    const ordered_json empty = Request(Admin, "parametros.obterconfig");
    ASSERT_EQ(empty["status"], "success") << empty.dump();
    EXPECT_EQ(empty["message"], "Configuração obtida com sucesso");
    // Without a row the settings are an empty object, and the count below shows that this read
    // creates none.
    EXPECT_EQ(empty["data"]["parametros"], ordered_json::object());
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.parametros"), "0");

    Request(Admin, "parametros.obter");
    Request(
        Admin,
        "parametros.salvar",
        {{"idclientepadrao", 10},
         {"idlcstq", 2},
         {"idtipvnd", 1},
         {"idtbprc", 1},
         {"idfrmpgto", 2},
         {"codprzpgto", 1},
         {"idtipvndpdv", 0}}
    );
    const ordered_json r = Request(Admin, "parametros.obterconfig");
    const ordered_json& p = r["data"]["parametros"];
    EXPECT_EQ(p["nome_cliente_padrao"], "Consumidor Final");
    EXPECT_EQ(p["nome_local_estoque"], "Depósito");
    EXPECT_EQ(p["nome_tipo_venda"], "Varejo");
    // Id 0 matches no sale type, and the name is then an empty string, not null.
    EXPECT_EQ(p["nome_tipo_venda_pdv"], "");
    EXPECT_EQ(p["nome_forma_pgto"], "Cartão");
    EXPECT_EQ(p["nome_prazo_pgto"], "À vista");
    EXPECT_EQ(p["nome_tabela_preco"], "Atacado");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["locais_estoque"].size(), 2u);
    // ordered_json compares members in sequence, so this also fixes the order of cod, nome and
    // sigla.
    EXPECT_EQ(d["tipos_venda"], ordered_json::parse(R"([{"cod":1,"nome":"Varejo","sigla":"VR"}])"));
    EXPECT_EQ(d["tabelas_preco"].size(), 1u);
    EXPECT_EQ(d["formas_pgto"].size(), 2u);
    // Payment terms of the company's group only.
    EXPECT_EQ(d["prazos_pgto"], ordered_json::parse(R"([{"cod":2,"nome":"30 dias"},{"cod":1,"nome":"À vista"}])"));
    // The migrations' two repair codes (1915, 2915) come first.
    ASSERT_EQ(d["cfops"].size(), 4u) << d["cfops"].dump();
    // Sorted by codop, not id: 5101 (id 102) precedes 5102 (id 101). The id is answered as cod and
    // the codop as sigla.
    EXPECT_EQ(d["cfops"][2], ordered_json::parse(R"({"cod":102,"sigla":5101,"nome":"Produção"})"));
    EXPECT_EQ(d["cfops"][3], ordered_json::parse(R"({"cod":101,"sigla":5102,"nome":"Venda"})"));
}

TEST_F(TParametros, SessionWithoutCompanyAndUnknownAction) {
    struct TLinha {
        std::string Text;
        int Before;
    };
    // Counts are taken before any request, because the log may already hold the same lines.
    std::vector<TLinha> linhas;
    for (const std::string_view text : {
             "Erro em parametros.obter: Empresa não identificada na sessão",
             "Erro em parametros.obterConfig: Empresa não identificada na sessão",
             "Comando inválido recebido: Parametros.Apagar",
         }) {
        linhas.push_back({std::string(text), CountInLog(text)});
    }
    const std::string semEmpresa = Session(1, 0);
    struct TCase {
        std::string_view Command, Message;
    };
    const TCase cases[] = {
        {"parametros.obter", "Erro ao obter parâmetros: Empresa não identificada na sessão"},
        {"parametros.salvar", "Erro ao salvar parâmetros: Empresa não identificada na sessão"},
        {"parametros.obterconfig", "Erro ao obter configuração: Empresa não identificada na sessão"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command);
        const ordered_json r = Request(semEmpresa, std::string(c.Command));
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // Sent with a valid company, so only the action is at fault; the answer repeats the name in
    // the case it was sent.
    const ordered_json unknown = Request(Admin, "Parametros.Apagar");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Comando não reconhecido: Parametros.Apagar");

    // Exactly one more of each, so a missing line and a doubled one both fail.
    for (const TLinha& l : linhas) EXPECT_EQ(CountInLog(l.Text), l.Before + 1) << l.Text;
}
}  // namespace
