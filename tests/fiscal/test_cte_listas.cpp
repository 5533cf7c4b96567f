// The five child lists of a CT-e: insert, list, delete (and the documents' update), typed values, company scope.
#include <thread>

#include "fiscal/CTeDb.hpp"

namespace {
// Two CT-es are created for each test, one in the default session's company and one in Beta's, so
// that a request can be tried against a CT-e of its own company and against a foreign one.
class TCTeListas : public TCTeDbTest {
protected:
    void SetUp() override {
        // The base goes first, because Criar needs the database and the sessions it prepares.
        TCTeDbTest::SetUp();
        Cte1 = Criar();
        CteBeta = Criar(ordered_json::object(), &Beta);
    }
    // The rows of a child table joined as "col|col;..." in id order.
    std::string Linhas(const std::string& tabela, const std::string& colunas) {
        // concat_ws leaves out NULL columns together with their separator, so a row with a NULL
        // shows fewer parts; wrap the column in COALESCE when the NULL itself matters. The whole
        // table is read, not one CT-e's rows, and an empty table gives "".
        return Scalar("SELECT string_agg(concat_ws('|', " + colunas + "), ';' ORDER BY id) FROM cte." + tabela);
    }
    int64_t Cte1 = 0;
    int64_t CteBeta = 0;
};

// One list's round trip. Campos uses the member names of the request, Colunas the column names of
// the table, and the two differ in places: tp_doc is stored in tipo, resp_seg in responsavel.
// Gravado follows the order of Colunas.
struct TListaCase {
    const char* Lista;   // the action's middle word
    const char* Tabela;  // cte.<table>
    ordered_json Campos;
    const char* Colunas;
    const char* Gravado;               // the stored row
    std::vector<std::string> Membros;  // members of a listed row, in order
};

// The same steps run for the five lists: insert, compare the stored row, list, try from another
// company, delete. The stored row is read straight from the table, so a mistake made alike in
// inserting and listing cannot cancel itself out. Numbers travel as text and come back with the
// column's scale: "10,5", with a comma, is stored as 10.5000 and "8000" as 8000.00.
TEST_F(TCTeListas, EachListInsertsListsAndDeletes) {
    const TListaCase cases[] = {
        {"documento",
         "cte_documento",
         {{"tp_doc", "55"},
          {"chave", "35260311222333000181550010000000011000000011"},
          {"serie", "1"},
          {"numero", "77"},
          {"data_emissao", "2026-03-01 10:00:00"},
          {"valor_total", "1234.50"},
          {"peso_bruto", "10,5"}},
         "tipo, chave, serie, numero, data_emissao, valor_total, peso_bruto",
         "55|35260311222333000181550010000000011000000011|1|77|2026-03-01 10:00:00|1234.50|10.5000",
         {"id", "id_cte", "tp_doc", "chave", "serie", "numero", "data_emissao", "valor_total", "peso_bruto"}},
        {"veiculo",
         "cte_veiculo",
         {{"tipo", "02"},
          {"placa", "ABC1D23"},
          {"uf", "MT"},
          {"tara", "8000"},
          {"capacidade_kg", "27000"},
          {"capacidade_m3", "90"},
          {"proprietario_rntrc", "12345678"},
          {"proprietario_nome", "DONO"},
          {"proprietario_cpf_cnpj", "12345678909"},
          {"proprietario_ie", "ISENTO"},
          {"proprietario_uf", "MT"}},
         "tipo, placa, uf, tara, capacidade_kg, capacidade_m3, proprietario_rntrc, proprietario_nome, "
         "proprietario_cpf_cnpj, proprietario_ie, proprietario_uf",
         "02|ABC1D23|MT|8000.00|27000.00|90.00|12345678|DONO|12345678909|ISENTO|MT",
         {"id",
          "id_cte",
          "tipo",
          "placa",
          "uf",
          "tara",
          "capacidade_kg",
          "capacidade_m3",
          "proprietario_rntrc",
          "proprietario_nome",
          "proprietario_cpf_cnpj",
          "proprietario_ie",
          "proprietario_uf"}},
        {"condutor",
         "cte_condutor",
         {{"nome", "MOTORISTA"}, {"cpf", "12345678909"}},
         "nome, cpf",
         "MOTORISTA|12345678909",
         {"id", "id_cte", "nome", "cpf"}},
        {"componente",
         "cte_componente_valor",
         {{"nome", "FRETE PESO"}, {"valor", "1250.5"}},
         "nome, valor",
         "FRETE PESO|1250.50",
         {"id", "id_cte", "nome", "valor"}},
        {"seguro",
         "cte_seguro",
         {{"resp_seg", "4"}, {"nome_seg", "SEGURADORA"}, {"apol_seg", "AP-1"}, {"averbacao", "AV-9"}},
         "responsavel, seguradora_nome, apolice_numero, averba_numero",
         "4|SEGURADORA|AP-1|AV-9",
         {"id", "id_cte", "resp_seg", "nome_seg", "seguradora_cnpj", "apol_seg", "averbacao"}},
    };
    for (const TListaCase& c : cases) {
        SCOPED_TRACE(c.Lista);
        const std::string acao = std::string("cte.") + c.Lista;
        ordered_json pedido = c.Campos;
        // The parent's id is known only at run time, so it is added here and not in the table of
        // cases.
        pedido["id_cte"] = Cte1;
        const ordered_json inserido = Cte(acao + ".inserir", pedido);
        ASSERT_EQ(inserido["status"], "success") << inserido.dump();
        EXPECT_EQ(inserido["message"], "");
        const int64_t id = inserido["data"]["id"].get<int64_t>();
        EXPECT_EQ(Linhas(c.Tabela, c.Colunas), c.Gravado);

        const ordered_json lista = Cte(acao + ".listar", {{"id_cte", Cte1}});
        ASSERT_EQ(lista["data"]["items"].size(), 1u) << lista.dump();
        EXPECT_EQ(lista["data"].size(), 1u);  // items only
        std::vector<std::string> membros;
        // ordered_json keeps members in the order they were written, so this comparison covers the
        // order as well as the names. A member added to a listing must also be added at its place
        // in Membros.
        for (const auto& [k, v] : lista["data"]["items"][0].items()) membros.push_back(k);
        EXPECT_EQ(membros, c.Membros);
        EXPECT_EQ(lista["data"]["items"][0]["id"], id);
        // Another company's session sees nothing of it and cannot delete it.
        EXPECT_EQ(Cte(acao + ".listar", {{"id_cte", Cte1}}, &Beta)["data"]["items"].size(), 0u);
        // A deletion that matches no row of the company still answers success, so the status says
        // nothing about the effect. The table is read next to show that the row is still there.
        EXPECT_EQ(Cte(acao + ".excluir", {{"id", id}}, &Beta)["status"], "success");
        EXPECT_NE(Linhas(c.Tabela, "id"), "");

        const ordered_json excluido = Cte(acao + ".excluir", {{"id", id}});
        EXPECT_EQ(excluido["status"], "success");
        // The table must be empty again, which also shows that the owner's deletion did what the
        // foreign one did not.
        EXPECT_EQ(Linhas(c.Tabela, "id"), "");
    }
}

// Each list is read and sent whole: a CT-e holds at most 1000 rows of it, and two insertions at the last place
// cannot both take it.
TEST_F(TCTeListas, EachListStopsAtItsMaximumUnderConcurrency) {
    // A second session that can reach the same CT-e. With the two requests coming from different
    // sessions, the limit has to hold across sessions and not merely within one.
    const std::string outro = Sessions->CreateSessionForUser("limite-" + Name(), 1, 1, "", Name(), Name());
    const struct {
        const char* Lista;
        const char* Tabela;
        ordered_json Campos;  // the typed members a row needs
    } cases[] = {
        {"documento", "cte_documento", {{"tp_doc", "55"}, {"numero", "1"}, {"valor_total", "1"}, {"peso_bruto", "1"}}},
        {"veiculo", "cte_veiculo", {{"tipo", "02"}, {"tara", "1"}, {"capacidade_kg", "1"}, {"capacidade_m3", "1"}}},
        {"condutor", "cte_condutor", ordered_json::object()},
        {"componente", "cte_componente_valor", {{"valor", "1"}}},
        {"seguro", "cte_seguro", ordered_json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lista);
        // Every list gets a new CT-e, so its count starts from zero and is not touched by the
        // other cases.
        const int64_t id = Criar();
        // Fills the list to 999 straight in the table, which leaves exactly one place. Scalar
        // wants a single value, so the insertion sits in a WITH clause and its returned rows are
        // counted.
        Scalar(fmt::format(
            "WITH n AS (INSERT INTO cte.{} (id_cte) SELECT {} FROM generate_series(1, 999) RETURNING 1) "
            "SELECT count(*) FROM n",
            c.Tabela,
            id
        ));
        const std::string acao = fmt::format("cte.{}.inserir", c.Lista);
        ordered_json dados = c.Campos;
        dados["id_cte"] = id;
        // Each thread writes its own element, so no lock is needed, and the answers are read after
        // both joins.
        ordered_json respostas[2];
        std::thread a([&] { respostas[0] = Cte(acao, dados); });
        std::thread b([&] { respostas[1] = Cte(acao, dados, &outro); });
        a.join();
        b.join();
        // Which thread wins is open, so the answers are counted, not compared by position. The
        // loser must be refused with the message about the maximum; any other error, such as a
        // failed lock, makes the test fail.
        int aceitas = 0;
        for (const ordered_json& r : respostas) {
            if (r["status"] == "success") {
                ++aceitas;
                continue;
            }
            EXPECT_NE(
                r["message"].get<std::string>().find("Documento excede o máximo de 1000 itens"), std::string::npos
            ) << r.dump();
        }
        EXPECT_EQ(aceitas, 1);
        // The table confirms the answers: 999 + 1 = 1000 rows, with no row left behind by the
        // refused request.
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM cte.{} WHERE id_cte = {}", c.Tabela, id)), "1000");
        // A later request, with no competitor, must meet the same limit.
        const ordered_json r = Cte(acao, dados);
        EXPECT_EQ(r["status"], "error");
        EXPECT_NE(r["message"].get<std::string>().find("Documento excede o máximo de 1000 itens"), std::string::npos)
            << r.dump();
    }
}

// The listing offers seguradora_cnpj although the migrated table has no such column. The request
// must still succeed and give the member as empty text.
TEST_F(TCTeListas, InsurerCnpjIsListedOnAFreshlyMigratedDatabase) {
    // Pins the starting point: if a migration ever creates the column, this fails first and shows
    // that the rest no longer tests its absence.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'cte' AND table_name = "
               "'cte_seguro' AND column_name = 'seguradora_cnpj'"),
        "0"
    );
    Cte("cte.seguro.inserir", {{"id_cte", Cte1}, {"resp_seg", "0"}});
    const ordered_json lista = Cte("cte.seguro.listar", {{"id_cte", Cte1}});
    ASSERT_EQ(lista["status"], "success") << lista.dump();
    EXPECT_EQ(lista["data"]["items"][0]["seguradora_cnpj"], "");
    EXPECT_EQ(lista["data"]["items"][0]["resp_seg"], "0");
    // Listing again checks that the request can be repeated on whatever state the first one left.
    EXPECT_EQ(Cte("cte.seguro.listar", {{"id_cte", Cte1}})["status"], "success");
}

// Values are sent as text, and the column's type decides whether they fit. A blank date becomes
// NULL, but a JSON number in valor_total is not read as a value: 1234.5 fails just like a missing
// member.
TEST_F(TCTeListas, DocumentValuesAreTextTypedByTheColumn) {
    struct TCase {
        const char* Name;
        ordered_json Campos;
        const char* Status;
        // A null pointer here means that the request must fail and leave the table empty.
        const char* Gravado;  // data_emissao and valor_total when stored
    };
    const TCase cases[] = {
        {"value as text", {{"valor_total", "1234.50"}}, "success", "NULL|1234.50"},
        {"blanks-only date stored as NULL", {{"valor_total", "1"}, {"data_emissao", "   "}}, "success", "NULL|1.00"},
        {"value as a JSON number counts as missing", {{"valor_total", 1234.5}}, "error", nullptr},
        {"value missing", ordered_json::object(), "error", nullptr},
        {"a text where the column wants a number", {{"valor_total", "abc"}}, "error", nullptr},
        {"a bad date", {{"valor_total", "1"}, {"data_emissao", "31/02/2026 x"}}, "error", nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json pedido = c.Campos;
        pedido["id_cte"] = Cte1;
        // Sent in every case, so that a failure comes from the member under test and not from a
        // missing weight.
        pedido["peso_bruto"] = "0";
        // Linhas reads the whole table, so a row left by an earlier case would mix with this one.
        Db().ExecScript("DELETE FROM cte.cte_documento");
        const ordered_json r = Cte("cte.documento.inserir", pedido);
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        // The date goes through COALESCE because concat_ws would drop a NULL, and "NULL|1234.50"
        // would shrink to "1234.50".
        if (c.Gravado)
            EXPECT_EQ(Linhas("cte_documento", "COALESCE(CAST(data_emissao AS text), 'NULL'), valor_total"), c.Gravado);
        else
            EXPECT_EQ(Linhas("cte_documento", "id"), "");
    }
    // The database's text, without a prefix.
    const ordered_json semValor = Cte("cte.documento.inserir", {{"id_cte", Cte1}, {"peso_bruto", "0"}});
    // Naming the column shows that the database's own reason reaches the caller.
    EXPECT_NE(std::string(semValor["message"]).find("valor_total"), std::string::npos) << semValor.dump();
    EXPECT_EQ(std::string(semValor["message"]).rfind("Erro", 0), std::string::npos);
    // At least one, not exactly one, because the failing cases of the loop above go through the
    // same command.
    EXPECT_GE(CountInLog("[CTe] Execute erro | cmd=cte.documento.inserir | "), 1);
}

// A foreign CT-e, the id 0 and an id that does not exist must be answered alike, with the list's
// own message, so the answer does not tell whether a CT-e exists in another company.
TEST_F(TCTeListas, InsertsOnlyIntoTheSessionCompanysCTe) {
    const std::pair<const char*, const char*> listas[] = {
        {"documento", "Falha ao inserir documento"},
        {"veiculo", "Falha ao inserir veículo"},
        {"condutor", "Falha ao inserir condutor"},
        {"componente", "Falha ao inserir componente"},
        {"seguro", "Falha ao inserir seguro"},
    };
    // int64_t{0} and int64_t{999999} give the braced list a single element type; with plain int
    // literals beside CteBeta it would not compile.
    for (const auto& [lista, falha] : listas)
        for (const int64_t idCte : {CteBeta, int64_t{0}, int64_t{999999}}) {
            SCOPED_TRACE(std::string(lista) + " " + std::to_string(idCte));
            // One request carries the typed members of all five lists, so the CT-e's id is what
            // makes it fail and not a missing number.
            const ordered_json r =
                Cte(std::string("cte.") + lista + ".inserir",
                    {{"id_cte", idCte},
                     {"valor_total", "1"},
                     {"peso_bruto", "1"},
                     {"valor", "1"},
                     {"tara", "1"},
                     {"capacidade_kg", "1"},
                     {"capacidade_m3", "1"},
                     {"tipo", "01"}});
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], falha);
        }
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM cte.cte_documento) + (SELECT count(*) FROM cte.cte_veiculo)"), "0");
    // A listing request without id_cte yields no rows instead of those of the whole company.
    EXPECT_EQ(Cte("cte.documento.listar", ordered_json::object())["data"]["items"].size(), 0u);
}

// Two documents, one per company, get the same change from the default session. Both answers say
// success, so the final reading of the table is what tells them apart: the own row changes and the
// foreign one does not.
TEST_F(TCTeListas, DocumentUpdateStaysWithinTheCompany) {
    const ordered_json base = {
        {"tp_doc", "55"}, {"chave", "K"}, {"serie", "1"}, {"numero", "1"}, {"valor_total", "10"}, {"peso_bruto", "1"}};
    ordered_json pedido = base;
    pedido["id_cte"] = Cte1;
    const int64_t meu = Cte("cte.documento.inserir", pedido)["data"]["id"].get<int64_t>();
    pedido["id_cte"] = CteBeta;
    const int64_t alheio = Cte("cte.documento.inserir", pedido, &Beta)["data"]["id"].get<int64_t>();
    // Starts from the full set of members and overrides three, so the request carries the
    // unchanged values too. The date is new: neither document had one when inserted.
    ordered_json mudanca = base;
    mudanca["numero"] = "2";
    mudanca["valor_total"] = "20.5";
    mudanca["data_emissao"] = "2026-04-01";
    mudanca["id_cte"] = CteBeta;  // never moves the row
    mudanca["id"] = meu;
    const ordered_json r = Cte("cte.documento.atualizar", mudanca);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "");
    EXPECT_EQ(r["data"], ordered_json::object());
    mudanca["id"] = alheio;
    EXPECT_EQ(Cte("cte.documento.atualizar", mudanca)["status"], "success");
    // Rows come in id order, the own one first. It keeps Cte1 as parent, 20.5 is stored as 20.50
    // and the bare date gets midnight. The foreign row shows three parts instead of four because
    // its date is still NULL and concat_ws leaves it out.
    EXPECT_EQ(
        Linhas("cte_documento", "id_cte, numero, valor_total, data_emissao"),
        fmt::format("{}|2|20.50|2026-04-01 00:00:00;{}|1|10.00", Cte1, CteBeta)
    );
}
}  // namespace
