// CT-e with the fiscal service: transmission checks, numbering and outcomes, cancellation, query, recorded
// authorisation, DACTE and e-mail, against the fake service.
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/uBase64.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uplatform.hpp"
#include "fiscal/CTeDb.hpp"

namespace {
// Drives the CT-e commands from request to stored row: a test seeds rows, tells the fake service
// what to reply, sends a command through a session, then compares the answer, the columns and what
// the fake received. Valido builds a CT-e that passes the checks, and Autorizar makes one
// authorised by SQL, so later steps need no send. Where a reply carries the shared key,
// NomeadoPelaChave first gives the row the series and number that key names. Refusals are also
// checked by request counts, which show that nothing went out.
const std::string kChaveCTeEventos = "35260311222333000181570010000000421000000426";
// A signed CT-e naming its key.
std::string Assinado(const std::string& chave) {
    // Holds just the Id that names the key, "CTe" followed by the 44 digits; there is no signature
    // element in it.
    return "<CTe><infCte Id=\"CTe" + chave + "\"/></CTe>";
}
// The authorised XML: the signed CT-e with the record of its authorisation.
std::string Autorizado(const std::string& chave, const std::string& nprot) {
    // The key appears in the Id and again in chCTe, both from the same argument, so this XML
    // cannot contradict itself about which CT-e it belongs to.
    return "<cteProc>" + Assinado(chave) + "<protCTe><infProt><chCTe>" + chave + "</chCTe><nProt>" + nprot +
           "</nProt><cStat>100</cStat></infProt></protCTe></cteProc>";
}
// 44 digits with model 55, so a well-formed key of another kind of document. It serves as the note
// a CT-e carries, and also as the wrong key a client sends in place of the CT-e's own.
const std::string kChaveNFeReferida = "35260311222333000181550010000000011000000011";

// A request and its expected answer (a null message is not compared).
struct TPedidoCase {
    const char* Name;
    ordered_json Data;
    const char* Status;
    const char* Message;
};

class TCTeEventos : public TCTeDbTest {
protected:
    // A CT-e that passes every check, with one referenced NF-e; its id.
    int64_t Valido(const ordered_json& extra = ordered_json::object(), const std::string* token = nullptr) {
        // Three layers settle a field: extra wins over these values, and these win over the
        // defaults of Rascunho, because each layer is copied over the one below by key.
        // Valido({{"rntrc", ""}}) therefore gives a CT-e that lacks nothing but the RNTRC.
        ordered_json campos = {
            {"cfop", "5353"},
            {"rntrc", "12345678"},
            {"remetente_cpf_cnpj", "11222333000181"},
            {"xmun_ini", "Cuiabá"},
            {"uf_ini", "MT"},
            {"xmun_fim", "São Paulo"},
            {"uf_fim", "SP"},
            {"destinatario_email", "destino@example.com"},
        };
        for (const auto& [k, v] : extra.items()) campos[k] = v;
        const int64_t id = Criar(campos, token);
        // The referenced note goes in by SQL after creation. Without it the send would be refused
        // for having no document, and the other checks could not be tested one at a time.
        Db().ExecScript(fmt::format(
            "INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES ({}, '55', '{}', '10')",
            id,
            kChaveNFeReferida
        ));
        return id;
    }
    // Writes the authorised state straight into the row, without a send. Each CT-e passed here
    // gets the same key and the same protocol, 151260000000001, and its number is left alone, so
    // the row's number and the key need not agree.
    void Autorizar(int64_t id) {
        Db().ExecScript(fmt::format(
            "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = '{}', protocolo_autorizacao = "
            "'151260000000001', xml_autorizado = '<cteProc><CTe><infCte Id=\"CTe{}\"/></CTe></cteProc>' WHERE id = {}",
            kChaveCTeEventos,
            kChaveCTeEventos,
            id
        ));
    }
};

// A single problem is answered as its bare message; two or more come under a heading, with "\r\n"
// after each. Blank RNTRC alone gives one line, while blank RNTRC plus no document gives the
// heading and two.
TEST_F(TCTeEventos, ValidationCases) {
    struct TCase {
        const char* Name;
        const char* Change;  // SQL run on the valid CT-e {0}
        const char* Message;
    };
    // The components case adds 60 and 36 to 96.00, above the total of 50.00. In the municipality
    // case the company's state is SP, but 5103403 belongs to MT. An empty key is passed over in
    // silence, so that case also breaks the CFOP to have a message to compare.
    const TCase cases[] = {
        {"RNTRC alone", "UPDATE cte.cte SET rntrc = ' ' WHERE id = {0}", "RNTC do transportador não informado"},
        {"RNTRC and no document in the two-line form",
         "UPDATE cte.cte SET rntrc = '' WHERE id = {0}; DELETE FROM cte.cte_documento WHERE id_cte = {0}",
         "Corrija os seguintes campos antes de emitir:\nRNTC do transportador não informado\r\nNenhum documento "
         "referenciado (NF-e ou outro) informado\r\n"},
        {"a 43-digit key",
         "UPDATE cte.cte_documento SET chave = LEFT(chave, 43) WHERE id_cte = {0}",
         "Documento 1: chave de acesso inválida (43 dígitos, esperado 44)"},
        {"an empty key gives no key message",
         "UPDATE cte.cte_documento SET chave = '' WHERE id_cte = {0}; UPDATE cte.cte SET cfop = '0' WHERE id = {0}",
         "CFOP não informado"},
        {"an empty document number, even with a 44-digit key",
         "UPDATE cte.cte_documento SET numero = '' WHERE id_cte = {0}",
         "Documento 1: número da NF-e não informado"},
        {"a value of zero", "UPDATE cte.cte SET valor_total = 0 WHERE id = {0}", "Valor total deve ser maior que zero"},
        {"no emission date",
         "UPDATE cte.cte SET data_emissao = NULL, uf_fim = '' WHERE id = {0}",
         "Corrija os seguintes campos antes de emitir:\nData de emissão não informada\r\nUF de fim (destino) não "
         "informada\r\n"},
        // Components left above a total lowered afterwards: the breakdown would bill more than the service.
        {"components above the total",
         "UPDATE cte.cte SET valor_total = 50 WHERE id = {0};"
         "INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES ({0}, 'FRETE', 60), ({0}, 'PEDAGIO', 36)",
         "Valor dos componentes (R$ 96.00) acima do total do CT-e (R$ 50.00): nada foi lançado"},
        // Last: the company stays so for the checks below.
        {"a company whose municipality lies in another state",
         "UPDATE public.empresa SET codmuncp = 5103403 WHERE cod = 1; UPDATE cte.cte SET numero = NULL WHERE id = {0}",
         "UF da empresa (SP) não corresponde ao código do município (5103403): corrija o cadastro da empresa antes "
         "de emitir"},
    };
    int64_t id = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new CT-e per case keeps the changes from adding up. The company's row is shared by
        // them all, which is why the case that alters it must stay last; its id is used again
        // after the loop.
        id = Valido();
        // The SQL is picked at run time, so fmt needs runtime() to skip its compile-time check.
        // {0} may occur several times in one text.
        Db().ExecScript(fmt::format(fmt::runtime(c.Change), id));
        const ordered_json r = Cte("cte.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Fake.Count("/cte/enviar"), 0u);
    // Refused before a number is taken, and free to go once the company is mended. A new CT-e takes none either.
    EXPECT_EQ(Col(id, "COALESCE(numero, 0)"), "0");
    // Creation checks the company as well: the count taken here must be the same after the refused
    // cte.criar, so no half-made row stays behind.
    const std::string ctes = Scalar("SELECT count(*) FROM cte.cte");
    const ordered_json criado = Cte("cte.criar", Rascunho());
    EXPECT_EQ(criado["status"], "error");
    EXPECT_EQ(criado["message"], cases[std::size(cases) - 1].Message);
    EXPECT_EQ(Scalar("SELECT count(*) FROM cte.cte"), ctes);
    // São Paulo's municipality agrees with the company's state SP again, so the CT-e refused above
    // can now be sent unchanged.
    Db().ExecScript("UPDATE public.empresa SET codmuncp = 3550308 WHERE cod = 1");
    Fake.Reply("/cte/enviar", TFakeVexaFiscal::Json(422, {{"status", "error"}, {"detail", "falha"}}));
    EXPECT_EQ(Cte("cte.enviar", {{"id", id}})["message"], "VexaFiscal HTTP 422: falha");
    // The service refused with 422, yet the number stays: it is taken before the request goes out
    // and is not given back.
    EXPECT_NE(Col(id, "COALESCE(numero, 0)"), "0");
    EXPECT_EQ(Fake.Count("/cte/enviar"), 1u);
    // An id of 0 counts as missing, while an id that matches no row has a message of its own.
    EXPECT_EQ(Cte("cte.enviar", {{"id", 0}})["message"], "Parâmetro id obrigatório");
    EXPECT_EQ(Cte("cte.enviar", {{"id", 999999}})["message"], "CT-e não encontrado");
}

// Four rows bound the answer: in series 2 of company 1 the highest live number is 7, so the first
// draft gets 8. Counting the trash would give 10, the other series 31 and the other company 51.
TEST_F(TCTeEventos, NumberingWithinTheSeriesIgnoringTheTrash) {
    Db().ExecScript(R"sql(
INSERT INTO cte.cte (idemp, serie, numero, status) VALUES (1, '2', 7, 'A'), (1, '1', 30, 'A'), (1, '2', 9, 'L'),
                                                           (2, '2', 50, 'A');
)sql");
    // The series is a number however it was written: each draft follows the one numbered before it.
    int esperado = 8;
    for (const char* serie : {"2", "02", " 2"}) {
        SCOPED_TRACE(serie);
        // The blank RNTRC stops the send at the checks, which come after the number is assigned,
        // so numbering is tested without a reply from the service.
        const int64_t id = Valido({{"serie", serie}, {"rntrc", ""}});
        // Creation has already numbered the draft, so the number is cleared. The series is written
        // by SQL to keep its spelling exactly as given, leading zero or blank included.
        Db().ExecScript(fmt::format("UPDATE cte.cte SET numero = NULL, serie = '{}' WHERE id = {}", serie, id));
        const ordered_json r = Cte("cte.enviar", {{"id", id}});
        EXPECT_EQ(r["message"], "RNTC do transportador não informado");
        EXPECT_EQ(Col(id, "numero"), std::to_string(esperado));  // kept although the checks failed
        Cte("cte.enviar", {{"id", id}});
        EXPECT_EQ(Col(id, "numero"), std::to_string(esperado));  // a numbered CT-e keeps its number
        ++esperado;                                              // the trash's 9 holds no number
    }
}

// Two sessions of one company send eight unnumbered drafts at the same time. Reading the highest
// number and storing the next must act as one step, or two drafts would end up with the same one.
TEST_F(TCTeEventos, ConcurrentTransmissionsGetDistinctNumbers) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(Valido({{"rntrc", ""}}));
    // Drafts are numbered when created; clearing them all makes the sends compete for numbers
    // starting at 1.
    Db().ExecScript("UPDATE cte.cte SET numero = NULL");
    const std::string tokens[] = {
        Sessions->CreateSessionForUser("cli-a-" + Name(), 1, 1, "", Name(), Name()),
        Sessions->CreateSessionForUser("cli-b-" + Name(), 1, 1, "", Name(), Name())};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // Thread 0 takes indexes 0, 2, 4 and 6 and thread 1 takes 1, 3, 5 and 7, so no CT-e is
            // sent twice and the threads share the vector for reading alone.
            for (int i = t; i < 8; i += 2) Cte("cte.enviar", {{"id", ids[i]}}, &tokens[t]);
        });
    // Both must end before the query, and before the ids and tokens they hold by reference go out
    // of scope.
    for (std::thread& t : threads) t.join();
    // The ordered list shows at once that no number repeats and none is skipped. Which CT-e got
    // which number is left open, since it depends on timing.
    EXPECT_EQ(Scalar("SELECT string_agg(CAST(numero AS text), ',' ORDER BY numero) FROM cte.cte"), "1,2,3,4,5,6,7,8");
}

TEST_F(TCTeEventos, AuthorisedReplyIsStoredWithTheIndex) {
    const int64_t id = Valido();
    // The key in the reply names series 1 and number 42, so the row must hold them for the reply
    // to be about this CT-e.
    NomeadoPelaChave(id);
    Fake.Reply(
        "/cte/enviar",
        TFakeVexaFiscal::Ok(
            {{"cStat", "100"},
             {"chCTe", kChaveCTeEventos},
             {"nProt", "151260000000001"},
             {"xMotivo", "Autorizado o uso do CT-e"},
             {"xmlAssinado", Assinado(kChaveCTeEventos)},
             {"xmlCompleto", Autorizado(kChaveCTeEventos, "151260000000001")}},
            "Autorizado"
        )
    );
    // Everything here but the id is bait: another environment, another CNPJ, another document's
    // key and a foreign XML. The checks below look for each of them in what went out.
    const ordered_json r =
        Cte("cte.enviar",
            {{"id", id},
             {"ambiente", 1},
             {"observacao", "do cliente"},
             {"cnpj", "99888777000166"},
             {"chave", kChaveNFeReferida},
             {"xml", "<CTe/>"}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Autorizado");
    EXPECT_EQ(r["data"]["nProt"], "151260000000001");
    // The signed XML and the authorised XML land in separate columns: the first comes from
    // xmlAssinado, the second from xmlCompleto.
    EXPECT_EQ(
        Col(id,
            "status, situacao, chave_acesso, protocolo_autorizacao, cstat, msnstat, xml_cte_original, "
            "xml_autorizado"),
        "Autorizado|2|" + kChaveCTeEventos + "|151260000000001|100|Autorizado o uso do CT-e|" +
            Assinado(kChaveCTeEventos) + "|" + Autorizado(kChaveCTeEventos, "151260000000001")
    );
    EXPECT_EQ(Indice(id, "status_fiscal, possui_xml"), "AUTORIZADO|t");
    // What went out: the id, the description, the company's context and the row's environment (2, not the 1 sent);
    // nothing else the client sent.
    const ordered_json body = Fake.LastBody("/cte/enviar");
    for (const char* alheio : {"observacao", "chave", "xml", "id"}) EXPECT_FALSE(body.contains(alheio)) << alheio;
    EXPECT_EQ(body["cnpj"], "11222333000181");
    EXPECT_EQ(body["cte_id"], id);
    EXPECT_EQ(body["ambiente"], 2);
    EXPECT_EQ(std::string(body["ini_cte"]).rfind("[CTe001]\r\n", 0), 0u);
    // The line breaks on both sides make this match a whole line; a value such as 21, or a longer
    // name ending in tpAmb, would not satisfy it.
    EXPECT_NE(std::string(body["ini_cte"]).find("\r\ntpAmb=2\r\n"), std::string::npos);
}

TEST_F(TCTeEventos, RefusalsOfTheAuthority) {
    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Message;
        const char* Stored;
    };
    // A missing reason gives the answer a general text, "[226] Rejeição SEFAZ", but that text is
    // not stored. The closing "|" in the expected row means msnstat is an empty string, because
    // concat_ws would leave out a null together with its separator.
    const TCase cases[] = {
        {"a rejection with its reason",
         {{"cStat", "226"}, {"chCTe", kChaveCTeEventos}, {"xMotivo", "Rejeição: Código da UF do Emitente diverge"}},
         "[226] Rejeição: Código da UF do Emitente diverge",
         "Rejeitado|0|226|Rejeição: Código da UF do Emitente diverge"},
        {"a rejection without a reason",
         {{"cStat", "226"}, {"chCTe", kChaveCTeEventos}},
         "[226] Rejeição SEFAZ",
         "Rejeitado|0|226|"},
        {"no key: the rejection stored",
         {{"cStat", "225"}, {"xMotivo", "Falha no schema"}},
         "[225] Falha no schema",
         "Rejeitado|0|225|Falha no schema"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = Valido();
        // Each case needs number 42 for itself. The CT-e of the case before gives it up and moves
        // to the highest number in use plus its own id.
        NomeadoPelaChave(id);
        Fake.Reply("/cte/enviar", TFakeVexaFiscal::Ok(c.Data));
        const ordered_json r = Cte("cte.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
        // An error answer still carries the service's data, so a caller can read the code without
        // taking the message apart.
        EXPECT_EQ(r["data"]["cStat"], c.Data["cStat"]);  // the service's data stays
        EXPECT_EQ(Col(id, "status, situacao, cstat, msnstat"), c.Stored);
    }
    // The service's own refusal is the answer, unchanged (a gateway's status leaves the outcome unknown).
    Fake.Reply("/cte/enviar", TFakeVexaFiscal::Json(422, {{"status", "error"}, {"detail", "falha"}}));
    EXPECT_EQ(Cte("cte.enviar", {{"id", Valido()}})["message"], "VexaFiscal HTTP 422: falha");
}

TEST_F(TCTeEventos, AnAuthorisedCTeIsNeverMovedBack) {
    const int64_t id = Valido();
    Autorizar(id);
    // This reply, with another key, is what would overwrite the row if the send went through. The
    // zero count below shows it is never asked for.
    Fake.Reply(
        "/cte/enviar",
        TFakeVexaFiscal::Ok(
            {{"cStat", "204"}, {"chCTe", "5126030000000000000057001000000999100000099"}, {"xMotivo", "Duplicidade"}}
        )
    );
    // Refused before the service is called.
    EXPECT_EQ(Cte("cte.enviar", {{"id", id}})["message"], "CT-e não pode ser transmitido (situação atual: Autorizado)");
    EXPECT_EQ(Fake.Count("/cte/enviar"), 0u);
    EXPECT_EQ(Col(id, "status, situacao, chave_acesso"), "Autorizado|2|" + kChaveCTeEventos);
}

TEST_F(TCTeEventos, CancellationKeepsTheStoredKey) {
    const int64_t id = Valido();
    Autorizar(id);
    // The reply brings no key, only the protocol of the cancellation. That protocol has its own
    // column, so the one of the authorisation must still be there afterwards.
    Fake.Reply(
        "/cte/cancelar",
        TFakeVexaFiscal::Ok({{"cStat", "101"}, {"nProt", "151260000000099"}, {"xMotivo", "Cancelamento homologado"}})
    );
    const ordered_json r =
        Cte("cte.cancelar",
            {{"id", id},
             {"justificativa", "Erro de digitação no valor"},
             {"ambiente", 1},
             {"cnpj", "99888777000166"},
             {"chave", kChaveNFeReferida},
             {"xml", "<CTe/>"}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    // cstat now holds 101, the code of the last event, while the key and the authorisation
    // protocol are the ones stored before.
    EXPECT_EQ(
        Col(id, "status, situacao, chave_acesso, protocolo_autorizacao, protocolo_cancelamento, cstat"),
        "Cancelado|3|" + kChaveCTeEventos + "|151260000000001|151260000000099|101"
    );
    EXPECT_EQ(Indice(id, "status_fiscal"), "CANCELADO");
    const ordered_json body = Fake.LastBody("/cte/cancelar");
    EXPECT_EQ(body["cte_id"], id);
    EXPECT_EQ(body["ambiente"], 2);
    EXPECT_EQ(body["justificativa"], "Erro de digitação no valor");
    EXPECT_EQ(body["cnpj"], "11222333000181");
    // The client sent the key of a note under this same name; the stored key replaced it.
    EXPECT_EQ(body["chave"], kChaveCTeEventos);
    for (const char* alheio : {"xml", "id"}) EXPECT_FALSE(body.contains(alheio)) << alheio;
    // Another code is the authority's refusal: answered as one and stored as given, the CT-e still authorised.
    const int64_t outro = Valido();
    Autorizar(outro);
    Fake.Reply("/cte/cancelar", TFakeVexaFiscal::Ok({{"cStat", "220"}, {"xMotivo", "Rejeição: Prazo"}}));
    const ordered_json recusa = Cte("cte.cancelar", {{"id", outro}});
    EXPECT_EQ(recusa["status"], "error");
    EXPECT_EQ(recusa["message"], "[220] Rejeição: Prazo");
    // The refusal's code and reason are kept for the user to see, but status and situacao do not
    // move: a refused cancellation leaves a valid CT-e.
    EXPECT_EQ(Col(outro, "status, situacao, cstat, msnstat"), "Autorizado|2|220|Rejeição: Prazo");
}

// The events of a CT-e name the stored CT-e of the session's company, under its mark: never a key the client sends.
TEST_F(TCTeEventos, EventsNameOnlyTheStoredCTeOfTheCompany) {
    // Sets up one CT-e the events may name and two they may not. The other company's is authorised
    // too, and with the same key, so its refusal rests on the company and not on its state.
    const int64_t id = Valido();
    Autorizar(id);
    const int64_t alheio = Valido({}, &Beta);
    Autorizar(alheio);
    const int64_t rascunho = Valido();
    const std::string outraChave = "41261211444777000161570010000000771000000011";
    // The mark is spliced in as SQL, so it can be NULL or LOCALTIMESTAMP. It is always set on the
    // first CT-e, whichever row the case goes on to name.
    const auto comMarca = [&](const char* marca) {
        Db().Exec(fmt::format("UPDATE cte.cte SET em_processamento = {} WHERE id = {}", marca, id));
    };
    // The cancellation has to be last: it is answered with 101 and changes the CT-e's state, after
    // which the correction letter would be refused for that reason.
    const struct {
        const char* Acao;
        const char* Caminho;
        ordered_json Pedido;
    } eventos[] = {
        {"cte.cce", "/cte/cce", {{"correcoes", ordered_json::array({{{"campo", "xObs"}}})}}},
        {"cte.consultar", "/cte/consultar", ordered_json::object()},
        {"cte.cancelar", "/cte/cancelar", {{"justificativa", "Erro de digitação no valor"}}},
    };
    Fake.Reply("/cte/cancelar", TFakeVexaFiscal::Ok({{"cStat", "101"}, {"nProt", "151260000000099"}}));
    for (const auto& e : eventos) {
        const struct {
            const char* Name;
            int64_t Id;  // 0: none
            const char* Marca;
        } cases[] = {
            {"no id", 0, "NULL"},
            {"another company's", alheio, "NULL"},
            {"a draft", rascunho, "NULL"},
            {"its send or cancellation out", id, "LOCALTIMESTAMP"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.Acao) + ": " + c.Name);
            comMarca(c.Marca);
            ordered_json pedido = e.Pedido;
            // A key of some other document goes with each request, also when there is no id, so a
            // handler that trusted the client's key would send something and change the count.
            pedido["chave"] = outraChave;
            if (c.Id > 0) pedido["id"] = c.Id;
            const size_t antes = Fake.Count(e.Caminho);
            EXPECT_EQ(Cte(e.Acao, pedido)["status"], "error");
            EXPECT_EQ(Fake.Count(e.Caminho), antes);
        }
        // The last case leaves its mark on the CT-e; until it is cleared, the request that should
        // go out would be refused as well.
        comMarca("NULL");
        SCOPED_TRACE(e.Acao);
        ordered_json pedido = e.Pedido;
        pedido["chave"] = outraChave;
        pedido["id"] = id;
        Cte(e.Acao, pedido);
        // The answer itself is not looked at. What matters is that the stored key went out and the
        // client's did not.
        EXPECT_EQ(Fake.LastBody(e.Caminho)["chave"], kChaveCTeEventos);
        EXPECT_EQ(Fake.LastBody(e.Caminho)["cte_id"], id);
    }
    // Even the right key does not stand in for the id.
    EXPECT_EQ(Cte("cte.cancelar", {{"chave", kChaveCTeEventos}})["message"], "Parâmetro id obrigatório");
}

TEST_F(TCTeEventos, QueryNeedsAKeyAndGeneratesTheSignedXmlFirst) {
    // Never sent, so it has no key, and the query stops before the service is asked.
    const int64_t nunca = Valido();
    EXPECT_EQ(Cte("cte.consultar", {{"id", nunca}})["message"], "CT-e não possui chave de acesso — emita primeiro.");
    EXPECT_EQ(Fake.Count("/cte/consultar"), 0u);

    const int64_t id = Valido();
    NomeadoPelaChave(id);
    // A key without a signed XML is the state that forces the extra step: the query first asks for
    // the XML, stores it, and sends it along as xml_cte_original.
    Db().ExecScript(
        fmt::format("UPDATE cte.cte SET chave_acesso = '{}', status = 'Rejeitado' WHERE id = {}", kChaveCTeEventos, id)
    );
    Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok({{"xmlAssinado", Assinado(kChaveCTeEventos)}}));
    Fake.Reply(
        "/cte/consultar",
        TFakeVexaFiscal::Ok(
            {{"cStat", "100"},
             {"nProt", "151260000000002"},
             {"xmlCompleto", Autorizado(kChaveCTeEventos, "151260000000002")}}
        )
    );
    const ordered_json r =
        Cte("cte.consultar",
            {{"id", id},
             {"chave", "OUTRA"},
             {"ambiente", 1},
             {"cnpj", "99888777000166"},
             {"xml", "<CTe/>"},
             {"observacao", "do cliente"}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    const ordered_json gerar = Fake.LastBody("/cte/gerar-xml");
    EXPECT_EQ(gerar["cte_id"], id);
    EXPECT_EQ(gerar["ambiente"], 2);
    EXPECT_EQ(std::string(gerar["ini_cte"]).rfind("[CTe001]", 0), 0u);
    const ordered_json consulta = Fake.LastBody("/cte/consultar");
    for (const char* alheio : {"observacao", "xml", "id"}) EXPECT_FALSE(consulta.contains(alheio)) << alheio;
    EXPECT_EQ(consulta["cnpj"], "11222333000181");
    EXPECT_EQ(consulta["cte_id"], id);
    EXPECT_EQ(consulta["chave"], kChaveCTeEventos);
    EXPECT_EQ(consulta["ambiente"], 2);
    EXPECT_EQ(consulta["xml_cte_original"], Assinado(kChaveCTeEventos));
    // One query filled three things: the generated XML, the protocol from the reply and the
    // authorised XML. The status went from Rejeitado to Autorizado on code 100.
    EXPECT_EQ(
        Col(id, "status, situacao, protocolo_autorizacao, xml_cte_original, xml_autorizado"),
        "Autorizado|2|151260000000002|" + Assinado(kChaveCTeEventos) + "|" +
            Autorizado(kChaveCTeEventos, "151260000000002")
    );
    // With the signed XML stored, no generation.
    Cte("cte.consultar", {{"id", id}});
    // Still 1 after two queries, since the second found the XML that the first had stored.
    EXPECT_EQ(Fake.Count("/cte/gerar-xml"), 1u);
}

TEST_F(TCTeEventos, AStoredSignedXmlCarriesTheStoredKey) {
    // An authorisation whose signed XML names another key keeps the key, not that XML; a generated XML of another
    // key is never stored beside a key.
    const int64_t id = Valido();
    NomeadoPelaChave(id);
    // Same company, series and month as the shared key, but number 99 instead of 42: close enough
    // that a loose comparison would let it pass.
    const std::string outra = "35260311222333000181570010000000991000000990";
    Fake.Reply(
        "/cte/enviar",
        TFakeVexaFiscal::Ok(
            {{"cStat", "100"},
             {"chCTe", kChaveCTeEventos},
             {"nProt", "151260000000001"},
             {"xmlAssinado", Assinado(outra)}}
        )
    );
    ASSERT_EQ(Cte("cte.enviar", {{"id", id}})["status"], "success");
    // The authorisation counts although its XML was turned away; losing it would leave an
    // authorised CT-e looking like one still to be sent.
    EXPECT_EQ(Col(id, "status, chave_acesso, xml_cte_original IS NULL"), "Autorizado|" + kChaveCTeEventos + "|t");
    const int64_t rejeitado = Valido();
    Db().Exec(fmt::format(
        "UPDATE cte.cte SET chave_acesso = '{}', status = 'Rejeitado' WHERE id = {}", kChaveCTeEventos, rejeitado
    ));
    // The same rule on the other path: here the wrong key arrives in the XML generated before a
    // query, and the column must stay null.
    Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok({{"xmlAssinado", Assinado(outra)}}));
    Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok({{"cStat", "217"}}));
    Cte("cte.consultar", {{"id", rejeitado}});
    EXPECT_EQ(Col(rejeitado, "xml_cte_original IS NULL"), "t");
}

TEST_F(TCTeEventos, DacteWithAndWithoutStoredXml) {
    const int64_t rascunho = Valido();
    const int64_t autorizado = Valido();
    Autorizar(autorizado);
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", "JVBERi0="}}));
    EXPECT_EQ(Cte("cte.dacte", {{"id", autorizado}})["data"]["pdf_base64"], "JVBERi0=");
    // With an authorised XML stored, that XML is what gets rendered.
    EXPECT_EQ(
        Fake.LastBody("/cte/dacte")["xml_cte"],
        "<cteProc><CTe><infCte Id=\"CTe" + kChaveCTeEventos + "\"/></CTe></cteProc>"
    );
    EXPECT_EQ(Fake.LastBody("/cte/dacte")["cte_id"], autorizado);
    Cte("cte.dacte", {{"id", rascunho}});
    // A draft has no XML, so its request carries the description built from the row in ini_cte.
    EXPECT_FALSE(Fake.LastBody("/cte/dacte").contains("xml_cte"));
    EXPECT_TRUE(Fake.LastBody("/cte/dacte").contains("ini_cte"));
    // For a rendering, an XML given by the client takes precedence over the stored one.
    Cte("cte.dacte", {{"id", autorizado}, {"xml_cte", "<do cliente/>"}});
    EXPECT_EQ(Fake.LastBody("/cte/dacte")["xml_cte"], "<do cliente/>");
    EXPECT_EQ(Cte("cte.dacte", ordered_json::object())["message"], "Parâmetro id obrigatório para DACTE");

    // The DACTE prints its own key and those of the notes it carries, and only its PDF goes on; a PDF that writes
    // another document's key is not this CT-e's.
    const std::string carregada = "35261211222333000181550010000000011000043213";
    const std::string outra = "35261211222333000181550010000000021000043210";
    // The CT-e's own note now has this key, which makes it one of the two keys its PDF may print.
    Db().ExecScript(fmt::format("UPDATE cte.cte_documento SET chave = '{}' WHERE id_cte = {}", carregada, autorizado));
    // Writes a minimal PDF with its text uncompressed, so the keys inside can be read once the
    // base64 is undone.
    const auto pdf = [](const std::string& texto) { return EncodeBase64("%PDF-1.4\nBT (" + texto + ") Tj ET\n"); };
    const std::string proprio = pdf("CTe" + kChaveCTeEventos + " NF-e " + carregada);
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", proprio}, {"x", 1}}));
    // The reply also had a member "x". Whole-object equality shows that nothing but the PDF is
    // handed on.
    EXPECT_EQ(Cte("cte.dacte", {{"id", autorizado}})["data"], (ordered_json{{"pdf_base64", proprio}}));
    // The text holds the right key first and a stranger second. Finding the CT-e's own key is not
    // enough; one key that is neither its own nor a carried note's spoils the PDF, and the message
    // names it.
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", pdf(kChaveCTeEventos + " " + outra)}}));
    const ordered_json alheio = Cte("cte.dacte", {{"id", autorizado}});
    EXPECT_EQ(alheio["status"], "error");
    EXPECT_EQ(
        alheio["message"],
        "O VexaFiscal não retornou o PDF do DACTE: \"pdf_base64\" traz a chave de outro documento (" + outra + ")"
    );
}

TEST_F(TCTeEventos, MembersTheHandlerAddsAreRefusedFromTheClient) {
    const int64_t id = Valido();
    // cte_id is a member the handler adds by itself. A client that sends one is refused, rather
    // than having its value overwritten or sent twice.
    const ordered_json r = Cte("cte.enviar", {{"id", id}, {"cte_id", 5}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Erro ao enviar CT-e: Membro \"cte_id\" já existe na requisição");
    EXPECT_EQ(Fake.Count("/cte/enviar"), 0u);
    // A DACTE's request is built from the CT-e: a client's description never goes out.
    Cte("cte.dacte", {{"id", id}, {"ini_cte", "[x]"}});
    // The default passed to value() is the client's text, so the check fails both when that text
    // went out and when the member is missing.
    EXPECT_NE(Fake.LastBody("/cte/dacte").value("ini_cte", "[x]"), "[x]");
}

TEST_F(TCTeEventos, EmailDestinationSubjectAndAttachments) {
    Db().ExecScript(
        "UPDATE public.empresa SET email_smtp = 'smtp.alfa', email_smtpport = '465', email_smtpuser = 'u' WHERE cod = 1"
    );
    // Fixes the number at 42, because the subject, the body and both file names are built from it.
    const int64_t id = Valido({{"numero", "42"}});
    Autorizar(id);
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", "JVBERi0="}}));
    // Only the first two cases may reach the mail path, which the count of 2 below relies on. An
    // address made of blanks is not the same as no address: it does not fall back to the stored
    // one. A line break is refused because it would start a new mail header.
    const TPedidoCase cases[] = {
        {"the recipient's stored address", {{"id", id}}, "success", "E-mail enviado para destino@example.com"},
        {"the request's address, trimmed",
         {{"id", std::to_string(id)}, {"email", " outro@example.com "}},
         "success",
         "E-mail enviado para outro@example.com"},
        {"blanks only: no destination",
         {{"id", id}, {"email", "   "}},
         "error",
         "Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado"},
        {"two addresses",
         {{"id", id}, {"email", "a@example.com,b@example.com"}},
         "error",
         "E-mail de destino inválido: informe um único endereço"},
        {"a header injected",
         {{"id", id}, {"email", "a@example.com\r\nBcc: b@example.com"}},
         "error",
         "E-mail de destino inválido: informe um único endereço"},
        {"no id", ordered_json::object(), "error", "Parâmetro id obrigatório"},
        {"another company's", {{"id", Valido({}, &Beta)}}, "error", nullptr},
    };
    for (const TPedidoCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte("cte.enviar_email", c.Data);
        EXPECT_EQ(r["status"], c.Status);
        if (c.Message) {
            EXPECT_EQ(r["message"], c.Message);
        }
    }
    const std::vector<ordered_json> emails = Fake.Bodies("/nfe/email");
    ASSERT_EQ(emails.size(), 2u);
    // The mail of the first case, the one sent to the recipient's stored address.
    const ordered_json& e = emails[0];
    std::vector<std::string> membros;
    for (const auto& [k, v] : e.items()) membros.push_back(k);
    // Checks the names and order of the first ten members; what follows them is not compared.
    EXPECT_EQ(
        std::vector<std::string>(membros.begin(), membros.begin() + 10),
        (std::vector<std::string>{
            "smtp_host",
            "smtp_port",
            "smtp_user",
            "smtp_passwd",
            "smtp_ssl",
            "destinatario",
            "assunto",
            "corpo",
            "remetente_nome",
            "anexos"})
    );
    // Stored as the text '465' and sent as a number.
    EXPECT_EQ(e["smtp_port"], 465);
    EXPECT_EQ(e["smtp_passwd"], "senha-smtp-alfa");
    EXPECT_EQ(e["assunto"], "CT-e nº 42 — Alfa");
    EXPECT_EQ(
        e["corpo"],
        "Olá,\n\nSegue em anexo o Conhecimento de Transporte Eletrônico nº 42, com o XML e o DACTE (PDF).\n\nAlfa"
    );
    EXPECT_EQ(e["anexos"][0]["filename"], "CTe_42.xml");
    // The attachment is the stored authorised XML, byte for byte, encoded as base64.
    EXPECT_EQ(
        e["anexos"][0]["content_base64"],
        EncodeBase64("<cteProc><CTe><infCte Id=\"CTe" + kChaveCTeEventos + "\"/></CTe></cteProc>")
    );
    EXPECT_EQ(e["anexos"][1]["filename"], "DACTE_42.pdf");
    EXPECT_EQ(e["anexos"][1]["content_base64"], "JVBERi0=");
    EXPECT_EQ(Col(id, "enviar_email"), "t");
    // The SMTP password goes to the e-mail path only.
    for (const TFakeRequest& req : Fake.Requests())
        if (req.Path != TFakeVexaFiscal::Api("/nfe/email")) {
            // Covers the DACTE request too, which is made as part of the same mailing and has no
            // use for the password.
            EXPECT_EQ(req.Body.find("senha-smtp-alfa"), std::string::npos) << req.Path;
        }
    EXPECT_EQ(ReadServerLog().find("senha-smtp-alfa"), std::string::npos);
}

// Walks the checks in their order: stored XML, mail server, DACTE, then the mail itself. The CT-e
// without XML gets the XML message although no mail server is set either, so the XML is looked at
// first.
TEST_F(TCTeEventos, EmailStopsBeforeSending) {
    const int64_t id = Valido();
    const int64_t semXml = Valido();
    Autorizar(id);
    EXPECT_EQ(
        Cte("cte.enviar_email", {{"id", semXml}})["message"],
        "XML do CT-e não disponível — emita o CT-e antes de enviar por e-mail"
    );
    EXPECT_EQ(
        Cte("cte.enviar_email", {{"id", id}})["message"], "Servidor SMTP não configurado (Setup > Dados da Empresa)"
    );
    Db().ExecScript("UPDATE public.empresa SET email_smtp = 'smtp.alfa' WHERE cod = 1");
    // The mail server is configured by now, so the next obstacle is the rendering; its error is
    // passed on behind "Falha ao gerar DACTE: ".
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Json(500, {{"detail", "falha"}}));
    EXPECT_EQ(Cte("cte.enviar_email", {{"id", id}})["message"], "Falha ao gerar DACTE: VexaFiscal HTTP 500: falha");
    EXPECT_EQ(Fake.Count("/nfe/email"), 0u);
    EXPECT_EQ(Col(id, "enviar_email"), "f");
    EXPECT_EQ(Cte("cte.enviar_email", {{"id", 999999}})["message"], "CT-e não encontrado: 999999");
    // The mail server's refusal is a failure, and the CT-e is not marked as mailed.
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", "JVBERi0="}}));
    // The envelope says ok, and the refusal sits inside the data as enviado = false. A handler
    // that read the envelope alone would report a mail that was never accepted.
    Fake.Reply("/nfe/email", TFakeVexaFiscal::Ok({{"enviado", false}, {"erro", "SMTP 550 recusado"}}));
    const ordered_json recusado = Cte("cte.enviar_email", {{"id", id}, {"email", "x@example.com"}});
    EXPECT_EQ(recusado["status"], "error");
    EXPECT_EQ(recusado["message"], "E-mail não enviado para x@example.com: SMTP 550 recusado");
    EXPECT_EQ(Col(id, "enviar_email"), "f");
}

// A DACTE reply that brings no PDF of the CT-e is a failure: the DACTE is not answered and no mail goes out.
TEST_F(TCTeEventos, ADacteWithoutTheCTesPdfIsAFailureAndMailsNothing) {
    Db().ExecScript("UPDATE public.empresa SET email_smtp = 'smtp.alfa' WHERE cod = 1");
    const int64_t id = Valido();
    Autorizar(id);
    Fake.Reply("/nfe/email", TFakeVexaFiscal::Ok({{"enviado", true}}));
    const std::string outro = "35261211222333000181570010000000991000000990";
    // The valid case must be last. It marks the CT-e as mailed, and the failing cases expect the
    // mark to be still off.
    const struct {
        const char* Name;
        ordered_json Data;
        std::string Motivo;  // "" when the DACTE is this CT-e's PDF
    } cases[] = {
        {"no PDF", ordered_json::object(), "resposta sem \"pdf_base64\""},
        {"not base64, with a NUL", {{"pdf_base64", std::string("!!!notbase64\0", 13)}}, "\"pdf_base64\" não é base64"},
        {"a number", {{"pdf_base64", 123}}, "\"pdf_base64\" não é um texto"},
        {"base64 of no PDF", {{"pdf_base64", "UERG"}}, "\"pdf_base64\" não traz um PDF"},
        {"another CT-e's", {{"pdf_base64", "JVBERi0="}, {"chCTe", outro}}, "chCTe: a resposta fala de outro documento"},
        {"another CT-e's, bare in a list of events",
         {{"pdf_base64", "JVBERi0="}, {"eventos", ordered_json::array({kChaveCTeEventos, "CTe" + outro})}},
         "eventos: a resposta fala de outro documento"},
        {"this CT-e's", {{"pdf_base64", "JVBERi0="}, {"chCTe", kChaveCTeEventos}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok(c.Data));
        // Taken before both commands, so a mail sent by either of them would show.
        const size_t antes = Fake.Count("/nfe/email");
        const ordered_json dacte = Cte("cte.dacte", {{"id", id}});
        const ordered_json email = Cte("cte.enviar_email", {{"id", id}, {"email", "x@example.com"}});
        if (c.Motivo.empty()) {
            EXPECT_EQ(dacte["data"]["pdf_base64"], "JVBERi0=") << dacte;
            EXPECT_EQ(email["status"], "success") << email;
            EXPECT_EQ(Fake.Count("/nfe/email"), antes + 1);
            EXPECT_EQ(Col(id, "enviar_email"), "t");
            continue;
        }
        EXPECT_EQ(dacte["status"], "error") << dacte;
        EXPECT_EQ(dacte["message"], "O VexaFiscal não retornou o PDF do DACTE: " + c.Motivo);
        // The mailing asks for its own DACTE and meets the same failure, so its message is the
        // DACTE's with a prefix.
        EXPECT_EQ(email["message"], "Falha ao gerar DACTE: O VexaFiscal não retornou o PDF do DACTE: " + c.Motivo);
        EXPECT_EQ(Fake.Count("/nfe/email"), antes);
        EXPECT_EQ(Col(id, "enviar_email"), "f");
    }
}

TEST_F(TCTeEventos, RecordedAuthorisationOnlyForTheSessionCompanysCTe) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // an outside record is a control
    const int64_t alheio = Valido({}, &Beta);
    const int64_t meu = Valido({{"numero", 42}});  // the number kChaveCTeEventos names
    // The first four are refused and leave both rows as they were, so the last case starts from a
    // draft. A key of blanks counts as missing.
    const TPedidoCase cases[] = {
        {"no id", {{"chave", kChaveCTeEventos}, {"nprot", "1"}}, "error", "id do CT-e é obrigatório"},
        {"no key", {{"id", meu}, {"chave", "  "}, {"nprot", "1"}}, "error", "chave de acesso é obrigatória"},
        {"no protocol", {{"id", meu}, {"chave", kChaveCTeEventos}}, "error", "protocolo de autorização é obrigatório"},
        {"another company's CT-e",
         {{"id", alheio}, {"chave", kChaveCTeEventos}, {"nprot", "151260000000151"}},
         "error",
         "CT-e não encontrado"},
        {"its own, id as text",
         {{"id", std::to_string(meu)}, {"chave", kChaveCTeEventos}, {"nprot", " 151260000000151 "}},
         "success",
         "CT-e registrado como Autorizado (protocolo 151260000000151)"},
    };
    for (const TPedidoCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte("cte.registrar_autorizacao", c.Data);
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
    }
    // The closing "|" means the key is an empty string, not null. The other company's CT-e took
    // nothing from the refused request.
    EXPECT_EQ(Col(alheio, "status, situacao, chave_acesso"), "A|0|");
    // Code 100 is written although no service replied; it comes with recording the authorisation.
    // The protocol is stored trimmed, while the audit trail below keeps it with the blanks the
    // client sent.
    EXPECT_EQ(
        Col(meu, "status, situacao, chave_acesso, protocolo_autorizacao, cstat"),
        "Autorizado|2|" + kChaveCTeEventos + "|151260000000151|100"
    );
    EXPECT_EQ(Indice(meu, "status_fiscal"), "AUTORIZADO");
    // The audit trail holds who recorded which protocol for which CT-e; a member named "chave" is masked there
    // like every sensitive name (the key itself is in the row above).
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', usuario_id, dados_novos ->> 'id', dados_novos ->> 'chave', dados_novos ->> "
               "'nprot') FROM auditoria.evento WHERE comando = 'cte.registrar_autorizacao' AND sucesso"),
        "1|" + std::to_string(meu) + "|[PROTEGIDO]| 151260000000151 "
    );
}

TEST_F(TCTeEventos, PassThroughPaths) {
    const int64_t autorizado = Valido();
    Autorizar(autorizado);
    struct TCase {
        const char* Command;
        const char* Path;
        ordered_json Data;
    };
    // The client tries three spellings of the environment: ambiente, tpAmb and tpamb. The
    // session's company works in 2, so a 1 in the body could have come from the client alone.
    const TCase cases[] = {
        {"cte.status_servico", "/cte/verificar-servico", {{"ambiente", "1"}, {"tpAmb", 1}, {"tpamb", 1}}},
        {"cte.dacte", "/cte/dacte", {{"id", autorizado}, {"tpAmb", 1}, {"tpamb", 1}, {"ambiente", 1}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command);
        // A DACTE comes back with its PDF, or it is a failure.
        Fake.Reply(c.Path, TFakeVexaFiscal::Ok({{"cStat", "107"}, {"pdf_base64", "JVBERi0="}}, "ok"));
        const ordered_json r = Cte(c.Command, c.Data);
        EXPECT_EQ(r["status"], "success");
        // A render answers only its PDF; the service status passes through.
        if (std::string_view(c.Path) == "/cte/dacte")
            EXPECT_EQ(r["data"], (ordered_json{{"pdf_base64", "JVBERi0="}}));
        else
            EXPECT_EQ(r["data"]["cStat"], "107");
    }
    EXPECT_EQ(Fake.LastBody("/cte/verificar-servico")["ambiente"], 2);  // a text takes the company's
    EXPECT_EQ(Fake.LastBody("/cte/verificar-servico")["tenant_id"], 1);
    // The environment is the company's or the document's, never in a spelling of the client's.
    for (const TCase& c : cases) {
        const ordered_json body = Fake.LastBody(c.Path);
        EXPECT_EQ(body["ambiente"], 2) << c.Path;
        EXPECT_FALSE(body.contains("tpAmb") || body.contains("tpamb")) << body.dump();
    }
}

// A flat object of many members, from the client or in the service's reply, is copied member by member in one pass:
// compared with every member before it, 200 000 members held a request thread for about a minute.
TEST_F(TCTeEventos, FlatObjectsOfManyMembersAreCopiedInLinearTime) {
    constexpr size_t kMembros = 200000;
    const auto larga = [](ordered_json base) {
        // Works on the vector beneath the ordered object. Its emplace_back does no search for an
        // equal key, so the names must differ by themselves: k0, k1 and so on never meet "id" or
        // "cStat".
        auto& membros = base.get_ref<ordered_json::object_t&>();  // appended: a test built by lookup is as slow
        for (size_t i = 0; i < kMembros; ++i) membros.emplace_back("k" + std::to_string(i), 1);
        return base;
    };
    const int64_t id = Valido();
    Autorizar(id);
    Fake.Reply("/cte/verificar-servico", TFakeVexaFiscal::Ok(larga({{"cStat", "107"}}), "ok"));
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Status;
        std::string Message;
        // The reply case expects 200001: the 200000 added members plus cStat. Refusals answer with
        // no data, hence 0.
        size_t Answered;  // members of the answer's data
    } cases[] = {
        {"a correction letter",
         "cte.cce",
         larga({{"id", id}}),
         "error",
         "A correção excede 10000 caracteres: nada foi enviado",
         0},
        {"a cancellation",
         "cte.cancelar",
         larga({{"id", id}}),
         "error",
         "O cancelamento excede 10000 caracteres: nada foi enviado",
         0},
        {"a reply of the service", "cte.status_servico", ordered_json::object(), "success", "ok", kMembros + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Copied in their square, each took 35 s or more here (the bench's sizes mode prints the figure).
        const ordered_json r = ParseJsonTextOrThrow(Line(Alfa, c.Command, c.Data));
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(r["data"].size(), c.Answered);
        if (c.Answered > 0) {
            // The last member made it through, so the copy did not stop partway.
            EXPECT_EQ(r["data"].back(), 1);
        }
    }
    EXPECT_EQ(Fake.Count("/cte/cce") + Fake.Count("/cte/cancelar"), 0u);
}

// A correction letter reserves its sequence before it goes out, so one sequence never carries two letters; the reply
// is read by the CC-e's verdicts (135/136) and must name its own protocol, this CT-e's key and this letter (a reply
// about a cancellation or another sequence is no verdict of it). A registered letter is
// stored with its protocol, a refusal gives the sequence back, and an unknown outcome keeps it pending.
TEST_F(TCTeEventos, ACorrectionLetterIsRecordedOnceUnderItsOwnProtocolAndKey) {
    const int64_t id = Valido();
    Autorizar(id);
    const std::string outraChave = "41261211444777000161570010000000771000000011";
    const int64_t outro = Valido();
    // A second authorised CT-e with its own key and protocol. The table uses both as foreign
    // values, and later parts use the CT-e itself, which has no letter yet.
    Db().ExecScript(fmt::format(
        "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = '{}', protocolo_autorizacao = "
        "'151260000000077' WHERE id = {}",
        outraChave,
        outro
    ));
    const ordered_json carta = {{"id", id}, {"grupo", "ide"}, {"campo", "xObs"}, {"valor", "Entrega no galpão 2"}};
    const auto ok = [](const ordered_json& data) { return TFakeVexaFiscal::Ok(data, "Evento registrado"); };
    const auto erro = [](const ordered_json& data) {
        return TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Falha"}, {"data", data}});
    };
    FiscalLimitarTempoLeituraMs(300);  // a reply later than this is a reply lost
    struct TCase {
        const char* Name;
        TFakeReply Reply;
        const char* Row;  // the letter's row afterwards: its status, "" when the sequence was given back
    };
    // The order matters: "another letter's protocol" repeats 135260000000101, which the first case
    // must have registered already. Code 128 speaks for the batch, so the nested event decides:
    // 135 inside registers the letter and 631 inside leaves it pending.
    const TCase cases[] = {
        {"registered, naming this CT-e and this letter",
         ok({{"cStat", "135"},
             {"nProt", "135260000000101"},
             {"chCTe", kChaveCTeEventos},
             {"tpEvento", "110110"},
             {"nSeqEvento", 1}}),
         "135"},
        {"registered unlinked", ok({{"cStat", 136}, {"nProt", "135260000000102"}}), "136"},
        {"refused by the authority", ok({{"cStat", "574"}, {"xMotivo", "Rejeição: Autor do evento diverge"}}), ""},
        {"an error envelope naming no verdict", erro({{"cStat", 999}}), ""},
        {"a closed connection", TFakeVexaFiscal::Closed(), "PENDENTE"},
        {"a reply later than the read time-out", TFakeVexaFiscal::Held(ok({{"cStat", 135}})), "PENDENTE"},
        {"a gateway's page", TFakeVexaFiscal::Html(), "PENDENTE"},
        {"another CT-e's key", ok({{"cStat", "135"}, {"nProt", "135260000000103"}, {"chCTe", outraChave}}), "PENDENTE"},
        {"another CT-e's key in the nested event",
         ok({{"cStat", 135}, {"nProt", "135260000000104"}, {"retEventoCTe", {{"infEvento", {{"chCTe", outraChave}}}}}}),
         "PENDENTE"},
        {"registered without a protocol", ok({{"cStat", "135"}, {"chCTe", kChaveCTeEventos}}), "PENDENTE"},
        {"this CT-e's authorisation protocol", ok({{"cStat", 135}, {"nProt", "151260000000001"}}), "PENDENTE"},
        {"another CT-e's authorisation protocol", ok({{"cStat", 135}, {"nProt", "151260000000077"}}), "PENDENTE"},
        {"another letter's protocol", ok({{"cStat", 135}, {"nProt", "135260000000101"}}), "PENDENTE"},
        {"an error envelope with the registered event nested",
         erro({{"retEventoCTe", {{"infEvento", {{"cStat", "135"}, {"nProt", "135260000000105"}}}}}}),
         "PENDENTE"},
        {"a lot in processing", ok({{"cStat", 105}}), "PENDENTE"},
        // The letter already registered (a repeat whose first reply was lost), or another flow's code, is no refusal.
        {"the letter already registered", ok({{"cStat", "631"}, {"xMotivo", "Duplicidade de evento"}}), "PENDENTE"},
        {"an error envelope naming the letter already registered", erro({{"cStat", 631}}), "PENDENTE"},
        {"another flow's code", ok({{"cStat", "101"}, {"xMotivo", "Cancelamento homologado"}}), "PENDENTE"},
        {"the letter already registered beside the batch's code",
         ok({{"cStat", "128"}, {"retEventoCTe", {{"infEvento", {{"cStat", "631"}}}}}}),
         "PENDENTE"},
        {"the letter registered beside the batch's code",
         ok({{"cStat", "128"},
             {"chCTe", kChaveCTeEventos},
             {"retEventoCTe", {{"infEvento", {{"cStat", "135"}, {"nProt", "135260000000108"}}}}}}),
         "135"},
        {"a cancellation's record",
         ok({{"cStat", "135"},
             {"nProt", "135260000000106"},
             {"chCTe", kChaveCTeEventos},
             {"tpEvento", "110111"},
             {"nSeqEvento", "7"}}),
         "PENDENTE"},
        {"another letter's sequence",
         ok({{"cStat", 135}, {"nProt", "135260000000107"}, {"tpEvento", 110110}, {"nSeqEvento", 99}}),
         "PENDENTE"},
    };
    std::vector<std::string> linhas;  // the rows expected, by sequence
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.Reply("/cte/cce", c.Reply);
        const size_t antes = Fake.Count("/cte/cce");
        const ordered_json r = Cte("cte.cce", carta);
        // Lets the fake finish its delayed reply after the command has given up on it. The row is
        // read afterwards, so a late 135 that still registered the letter would be noticed.
        if (c.Reply.Held) Fake.ReleaseHeld();
        const std::string row = c.Row;
        // Rows that stay determine the next sequence. The first two letters take 1 and 2; the
        // refused ones give 3 back and the pending ones are deleted below, so the case with the
        // nested 135 gets 3 again.
        const int seq = static_cast<int>(linhas.size()) + 1;
        // Stops the test if nothing went out, because LastBody would then describe the request of
        // an earlier case.
        ASSERT_EQ(Fake.Count("/cte/cce"), antes + 1);
        const ordered_json enviado = Fake.LastBody("/cte/cce");
        EXPECT_EQ(enviado["nseq_evento"], seq);
        EXPECT_EQ(enviado["chave"], kChaveCTeEventos);
        EXPECT_EQ(enviado["valor"], "Entrega no galpão 2");
        // The conditional binds more loosely than ||, so both codes together are the condition.
        EXPECT_EQ(r["status"], row == "135" || row == "136" ? "success" : "error") << r;
        // The flag tells a caller that the outcome is unknown, as opposed to refused. It may be
        // absent, which reads as false.
        EXPECT_EQ(r["data"].value("aguardando_confirmacao", false), row == "PENDENTE") << r;
        if (row == "135" || row == "136") {
            EXPECT_EQ(r["data"]["cte_id"], id);
            EXPECT_EQ(r["data"]["num_evento"], seq);
        }
        // A refused letter adds no entry, which is how the expected list says that its sequence
        // was given back.
        if (!row.empty()) linhas.push_back(fmt::format("{}:{}", seq, row));
        std::string esperado;
        for (const std::string& l : linhas) esperado += (esperado.empty() ? "" : ",") + l;
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT string_agg(num_evento || ':' || status, ',' ORDER BY num_evento) FROM cte.cce WHERE id_cte = "
                "{}",
                id
            )),
            linhas.empty() ? "<null>" : esperado
        );
        if (row == "PENDENTE") {
            // The next letter waits for this one's outcome; the query that frees it is stood in for here.
            EXPECT_NE(
                Cte("cte.cce", carta)["message"].get<std::string>().find("aguardando confirmação do VexaFiscal"),
                std::string::npos
            );
            EXPECT_EQ(Fake.Count("/cte/cce"), antes + 1);
            // Removes the pending row by hand, and the list drops its entry with it; otherwise the
            // following cases would be stopped before sending.
            Db().Exec(fmt::format("DELETE FROM cte.cce WHERE id_cte = {} AND status = 'PENDENTE'", id));
            linhas.pop_back();
        }
    }
    // Undone before the part with two connections, where the first letter is held on purpose and
    // must not be given up after 300 ms.
    FiscalLimitarTempoLeituraMs(0);
    // What was registered is stored with its protocol and the correction; a late reply stored nothing.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', num_evento, status, nprot, correcao::jsonb ->> 'campo'), ',' ORDER BY "
            "num_evento) FROM cte.cce WHERE id_cte = {} AND status <> 'PENDENTE'",
            id
        )),
        "1|135|135260000000101|xObs,2|136|135260000000102|xObs,3|135|135260000000108|xObs"
    );
    // None of the letters touched the CT-e itself: its state and its authorisation protocol are as
    // Autorizar left them.
    EXPECT_EQ(Col(id, "status, situacao, protocolo_autorizacao"), "Autorizado|2|151260000000001");

    // A sequence already held never goes out again; nor one outside 1..20.
    const size_t antes = Fake.Count("/cte/cce");
    Fake.Reply("/cte/cce", ok({{"cStat", 135}, {"nProt", "135260000000199"}}));
    // Both sequences belong to registered letters. Asking for one of them by number is refused,
    // not moved on to the next free one.
    for (const int seq : {1, 2}) {
        ordered_json repetida = carta;
        repetida["nseq_evento"] = seq;
        EXPECT_EQ(
            Cte("cte.cce", repetida)["message"],
            fmt::format(
                "Sequência {} da CC-e já usada neste CT-e (registrada ou aguardando confirmação): nada foi enviado", seq
            )
        );
    }
    ordered_json fora = carta;
    fora["nseq_evento"] = 21;
    EXPECT_EQ(Cte("cte.cce", fora)["message"], "nseq_evento deve ser um número inteiro de 1 a 20: nada foi enviado");
    EXPECT_EQ(Fake.Count("/cte/cce"), antes);

    // Not authorised, in the bin, cancelled, or under a live mark: refused before anything goes out.
    const struct {
        const char* Name;
        const char* Estado;  // SQL SET list
        const char* Message;
    } recusas[] = {
        {"a draft", "status = 'A', situacao = 0", "CT-e não pode ser corrigido (situação atual: Rascunho)"},
        {"in the bin", "status = 'L'", "CT-e na lixeira não pode ser corrigido"},
        {"cancelled", "status = 'Cancelado', situacao = 3", "CT-e não pode ser corrigido (situação atual: Cancelado)"},
        {"a send out", "em_processamento = LOCALTIMESTAMP", nullptr},
        {"awaiting a query", "em_processamento = 'infinity', aguarda_confirmacao = 'cancelar'", nullptr},
    };
    for (const auto& c : recusas) {
        SCOPED_TRACE(c.Name);
        // The states are put on the second CT-e one at a time and taken off at the end of the
        // loop, so a refusal has one cause. A null message means that the wording is not compared.
        Db().ExecScript(fmt::format("UPDATE cte.cte SET {} WHERE id = {}", c.Estado, outro));
        const ordered_json r = Cte("cte.cce", {{"id", outro}, {"campo", "xObs"}});
        EXPECT_EQ(r["status"], "error");
        if (c.Message) {
            EXPECT_EQ(r["message"], c.Message);
        }
        Db().ExecScript(fmt::format(
            "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, em_processamento = NULL, aguarda_confirmacao = "
            "NULL WHERE id = {}",
            outro
        ));
    }
    EXPECT_EQ(Fake.Count("/cte/cce"), antes);
    // The refusals came before a sequence was reserved, so the next letter of this CT-e starts at
    // 1.
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM cte.cce WHERE id_cte = {}", outro)), "0");

    // Two letters at once from two connections: the second is refused while the first is out, and one goes out.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    // A session made inside a test does not have the fake's address yet; SetUp gave it to Alfa and
    // Beta alone.
    PointAt(outra, Fake.Url());
    // The reply is kept back until ReleaseHeld, so the first letter is surely still out when the
    // second is tried.
    Fake.Reply("/cte/cce", TFakeVexaFiscal::Held(ok({{"cStat", 135}, {"nProt", "135260000000200"}})));
    ordered_json primeira;
    std::thread envio([&] { primeira = Cte("cte.cce", {{"id", outro}, {"campo", "xObs"}}); });
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the fake has the first letter, for 30 seconds at most. Without this the second
    // request could arrive first and be the one that goes out.
    while (Fake.Count("/cte/cce") < antes + 1 && std::chrono::steady_clock::now() < prazo)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ordered_json segunda = Cte("cte.cce", {{"id", outro}, {"campo", "xObs"}}, &outra);
    EXPECT_NE(segunda["message"].get<std::string>().find("em processamento"), std::string::npos) << segunda;
    // Has to come before the join: the thread waits for this reply. The join in turn must come
    // before primeira is read, since the thread writes it.
    Fake.ReleaseHeld();
    envio.join();
    EXPECT_EQ(primeira["status"], "success") << primeira;
    EXPECT_EQ(Fake.Count("/cte/cce"), antes + 1);
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', num_evento, status, nprot) FROM cte.cce WHERE id_cte = {}", outro)),
        "1|135|135260000000200"
    );
}

// A voiding names numbers no CT-e holds, goes out for the company as the service's request, and the numbers it voids
// or claims are never given to a CT-e again (another model's voidings are not the CT-e's).
// A correction letter carries a correction and nothing else: its group, field, value and item number, each a text or
// number of bounded width, alone or as a list of such objects. Any other member, or a member nested deeper, is refused
// before a sequence is reserved or anything goes out.
TEST_F(TCTeEventos, ACorrectionLetterCarriesOnlyTheMembersOfACorrection) {
    const int64_t id = Valido();
    Autorizar(id);
    const auto invalido = [](const char* membro) {
        return fmt::format("Valor inválido em \"{}\": nada foi enviado", membro);
    };
    // The number of braces decides the shape: {{"campo", "xObs"}} is an object, and one more pair
    // around it makes a list holding that object. The bounds shown are 20 characters for a field,
    // where 21 fail, and an item number that is whole and below 1000.
    const struct {
        const char* Name;
        ordered_json Correcao;
        std::string Message;
    } recusas[] = {
        {"an unlisted member", {{"campo", "xObs"}, {"valor", "x"}, {"xml", "<evento/>"}}, invalido("xml")},
        {"a value nested in an object", {{"campo", "xObs"}, {"valor", {{"texto", "x"}}}}, invalido("valor")},
        {"a value nested in a list", {{"campo", "xObs"}, {"valor", {"x", "y"}}}, invalido("valor")},
        {"a field as a number", {{"campo", 7}, {"valor", "x"}}, invalido("campo")},
        {"a group as a boolean", {{"grupo", true}, {"campo", "xObs"}}, invalido("grupo")},
        {"a field wider than a tag",
         {{"campo", std::string(21, 'x')}},
         "Campo \"campo\" excede 20 caracteres: nada foi enviado"},
        {"an item number of text", {{"campo", "xObs"}, {"nro_item", "um"}}, invalido("nro_item")},
        {"an item number out of range", {{"campo", "xObs"}, {"nro_item", 1000}}, invalido("nro_item")},
        {"an item number with a fraction", {{"campo", "xObs"}, {"nro_item", 1.5}}, invalido("nro_item")},
        {"a list of texts", {{"correcoes", {"xObs"}}}, invalido("correcoes")},
        {"an empty list", {{"correcoes", ordered_json::array()}}, invalido("correcoes")},
        {"a list as an object", {{"correcoes", {{"campo", "xObs"}}}}, invalido("correcoes")},
        {"an empty object in the list", {{"correcoes", {ordered_json::object()}}}, invalido("correcoes")},
        {"an unlisted member in the list", {{"correcoes", {{{"campo", "xObs"}, {"extra", "x"}}}}}, invalido("extra")},
        {"a list nested in the list",
         {{"correcoes", {{{"campo", "xObs"}, {"correcoes", {{{"campo", "xObs"}}}}}}}},
         invalido("correcoes")},
    };
    for (const auto& c : recusas) {
        SCOPED_TRACE(c.Name);
        ordered_json pedido = c.Correcao;
        // Added after the correction's members, and from outside the table, so the message can
        // only be about the member a case is named for.
        pedido["id"] = id;
        const ordered_json r = Cte("cte.cce", pedido);
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_EQ(r["message"], c.Message) << r;
    }
    EXPECT_EQ(Fake.Count("/cte/cce"), 0u);
    // Not even a pending row is left, so the accepted letters below start at sequence 1.
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM cte.cce WHERE id_cte = {}", id)), "0");

    // A value may be text or a number, and an item number may be digits in text. A list of
    // corrections goes out as one letter under one sequence.
    const ordered_json aceitas[] = {
        {{"grupo", "compl"}, {"campo", "xObs"}, {"valor", "Entrega no galpão 2"}},
        {{"grupo", "infQ"}, {"campo", "qCarga"}, {"valor", 12.5}, {"nro_item", 2}},
        {{"grupo", "infQ"}, {"campo", "qCarga"}, {"valor", "3"}, {"nro_item", "3"}},
        {{"correcoes",
          {{{"grupo", "compl"}, {"campo", "xObs"}, {"valor", "Galpão 3"}},
           {{"grupo", "infQ"}, {"campo", "qCarga"}, {"valor", 4}, {"nro_item", 1}}}}},
    };
    int seq = 0;
    std::set<std::string> envelope;
    for (const ordered_json& correcao : aceitas) {
        SCOPED_TRACE(correcao.dump());
        ++seq;
        // Gives each letter its own protocol, 135260000000201 for the first and 135260000000202
        // for the second; a repeated one would leave the letter pending.
        Fake.Reply(
            "/cte/cce", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", fmt::format("1352600000002{:02}", seq)}})
        );
        ordered_json pedido = correcao;
        pedido["id"] = id;
        const ordered_json r = Cte("cte.cce", pedido);
        EXPECT_EQ(r["status"], "success") << r;
        // The correction as given, with the server's own members (the letter's identity and the envelope) only.
        const ordered_json corpo = Fake.LastBody("/cte/cce");
        // Splits the body in two: members the client gave must come out with their values
        // unchanged, and the rest are the server's. The first letter fixes which those are, and
        // the others must show the same set.
        std::set<std::string> doServidor;
        for (const auto& [membro, valor] : corpo.items())
            if (correcao.contains(membro))
                EXPECT_EQ(valor, correcao[membro]) << membro;
            else
                doServidor.insert(membro);
        EXPECT_EQ(corpo["chave"], kChaveCTeEventos);
        EXPECT_EQ(corpo["nseq_evento"], seq);
        if (seq == 1) envelope = doServidor;
        EXPECT_EQ(doServidor, envelope);
    }
    EXPECT_EQ(Fake.Count("/cte/cce"), std::size(aceitas));
}

TEST_F(TCTeEventos, ADisablementSparesNumbersInUseAndNumberingSkipsVoidedOnes) {
    // The number stays taken for any state that went out or might have. Even the CT-e in the bin
    // holds its number here, because it has a key; further down, one without a key does not.
    const struct {
        const char* Motivo;
        const char* Estado;  // SQL SET list putting the CT-e in that state
    } emUso[] = {
        {"Autorizado", "status = 'Autorizado', situacao = 2, chave_acesso = 'K1', protocolo_autorizacao = 'P1'"},
        {"Cancelado", "status = 'Cancelado', situacao = 3, chave_acesso = 'K2', protocolo_autorizacao = 'P2'"},
        {"Lixeira", "status = 'L', chave_acesso = 'K3'"},
        {"aguardando confirmação do VexaFiscal", "em_processamento = 'infinity', aguarda_confirmacao = 'enviar'"},
        {"em processamento", "em_processamento = LOCALTIMESTAMP"},
        {"Rascunho", "status = 'A'"},
    };
    // xJust is not a member of a voiding. It stays in each request to show that it is not sent on.
    const ordered_json pedido = {{"serie", "1"}, {"motivo", "Numeração pulada na série"}, {"xJust", "livre"}};
    const auto faixa = [&](int inicial, int final) {
        ordered_json d = pedido;
        d["num_inicial"] = inicial;
        d["num_final"] = final;
        return d;
    };
    int numero = 100;
    for (const auto& c : emUso) {
        SCOPED_TRACE(c.Motivo);
        const int64_t id = Criar();
        Db().Exec(fmt::format("UPDATE cte.cte SET numero = {}, {} WHERE id = {}", numero, c.Estado, id));
        // The range takes one number on either side: 99 to 101 around 100, then 101 to 103 around
        // 102. Steps of two leave the odd numbers free, so a range holds exactly one number in
        // use.
        EXPECT_EQ(
            Cte("cte.inutilizar", faixa(numero - 1, numero + 1))["message"],
            fmt::format("Número {} pertence à CT-e {} ({}): não pode ser inutilizado", numero, id, c.Motivo)
        );
        numero += 2;
    }
    // Refused before anything is claimed or sent.
    const std::vector<std::pair<ordered_json, std::string>> recusas = {
        {{{"modelo", 55}}, "Modelo deve ser 57 (CT-e): nada foi enviado"},
        {{{"modelo", "abc"}}, "Modelo deve ser 57 (CT-e): nada foi enviado"},
        {{{"num_inicial", nullptr}}, "num_inicial obrigatório"},
        {{{"serie", "1a"}}, "serie deve ser um número inteiro de 1 a 999: nada foi enviado"},
        {{{"motivo", "curto"}}, "Motivo deve ter pelo menos 15 caracteres"},
        {{{"motivo", std::string(256, 'x')}}, "Motivo deve ter no máximo 255 caracteres: nada foi enviado"},
        {{{"num_final", 2147483648LL}}, "Valor fora do intervalo em \"num_final\": nada foi enviado"},
        {{{"num_final", 1e10}}, "Valor fora do intervalo em \"num_final\": nada foi enviado"},
        {{{"num_final", ""}}, "Valor inválido em \"num_final\": nada foi enviado"},
        {{{"num_inicial", 200.9}}, "Valor inválido em \"num_inicial\": nada foi enviado"},
        {{{"num_final", -201}}, "num_final deve ser >= num_inicial"},
        {{{"num_final", 10200}},
         "Faixa de 10001 números: a SEFAZ inutiliza no máximo 10000 números por pedido; divida a faixa: nada foi "
         "enviado"},
        {{{"num_inicial", 1}, {"num_final", 999999999}},
         "Faixa de 999999999 números: a SEFAZ inutiliza no máximo 10000 números por pedido; divida a faixa: nada foi "
         "enviado"},
        {{{"ano", -2026}},
         fmt::format(
             "Ano -2026 não pode ser inutilizado: use {0} ou {1}: nada foi enviado",
             LocalTime(SystemNow()).Year,
             LocalTime(SystemNow()).Year - 1
         )},
    };
    for (const auto& [mudanca, mensagem] : recusas) {
        SCOPED_TRACE(mudanca.dump());
        // Starts from a valid range, 200 to 201, and lays the one change over it, so the message
        // has a single cause.
        ordered_json d = faixa(200, 201);
        for (const auto& [k, v] : mudanca.items()) d[k] = v;
        EXPECT_EQ(Cte("cte.inutilizar", d)["message"], mensagem);
    }
    EXPECT_EQ(Cte("cte.inutilizar", faixa(200, 201), &Beta)["message"], "CNPJ da empresa não disponível");
    EXPECT_EQ(Fake.Count("/cte/inutilizar"), 0u);
    // A voiding claims its range with a row in this table, so an empty table means that none of
    // the refused requests claimed anything.
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.inutilizacao"), "0");

    // A CT-e in the bin that never went out holds nothing: its number is voided with the range, and the answer is
    // the service's.
    const int64_t descartado = Criar();
    // Number 200 with status L and no key: this CT-e was thrown away before it was ever sent.
    Db().Exec(fmt::format("UPDATE cte.cte SET numero = 200, status = 'L' WHERE id = {}", descartado));
    Fake.Reply("/cte/inutilizar", TFakeVexaFiscal::Ok({{"cStat", "102"}, {"nProt", "151260000000102"}}));
    ordered_json d = faixa(200, 202);
    // The company works in environment 2; the check on the body below shows that this 1 was
    // replaced.
    d["ambiente"] = 1;
    const ordered_json r = Cte("cte.inutilizar", d);
    ASSERT_EQ(r["status"], "success") << r;
    EXPECT_EQ(r["data"], ordered_json({{"cStat", "102"}, {"nProt", "151260000000102"}}));
    const ordered_json enviado = Fake.LastBody("/cte/inutilizar");
    EXPECT_EQ(enviado["cnpj"], "11222333000181");
    EXPECT_EQ(enviado["ambiente"], 2);  // never the client's: the company's
    EXPECT_EQ(enviado["modelo"], 57);
    EXPECT_EQ(enviado["serie"], 1);
    EXPECT_EQ(enviado["num_final"], 202);
    EXPECT_EQ(enviado["motivo"], "Numeração pulada na série");
    EXPECT_FALSE(enviado.contains("xJust")) << enviado;  // only the voiding's own members go out
    // The row of the claim now holds the code and protocol, and its mark is cleared: the range is
    // voided for good and no longer waiting.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', modelo, serie, num_ini, num_fin, cstat, nprot, em_processamento IS NULL) FROM "
               "nfe.inutilizacao"),
        "57|1|200|202|102|151260000000102|t"
    );
    // Nor does that CT-e come back from the bin holding the voided number.
    EXPECT_EQ(
        Cte("cte.restaurar", {{"id", descartado}})["message"],
        "Número 200 da série 1 está inutilizado (inutilização dos números 200 a 202): o CT-e não pode ser restaurado"
    );
    EXPECT_EQ(Col(descartado, "status"), "L");

    // Creation numbers past the voided range; a send numbers a draft past one claimed by a voiding still out.
    EXPECT_EQ(Col(Criar(), "numero"), "203");
    // A voiding with no result yet: the mark is set and there is no code. Its numbers, 204 and
    // 205, must be treated as taken until the outcome is known.
    Db().Exec(
        "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, modelo, em_processamento) "
        "VALUES (1, 1, 204, 205, 2026, 57, 'infinity')"
    );
    const int64_t semNumero = Valido();
    // Creation has numbered this one too; clearing it makes the send choose, which is the path
    // under test.
    Db().Exec(fmt::format("UPDATE cte.cte SET numero = NULL WHERE id = {}", semNumero));
    Fake.Reply("/cte/enviar", TFakeVexaFiscal::Ok({{"cStat", "225"}, {"xMotivo", "Rejeicao"}}));
    Cte("cte.enviar", {{"id", semNumero}});
    // 203 is held by the CT-e created above and 204 to 205 are claimed, which leaves 206.
    EXPECT_EQ(Col(semNumero, "numero"), "206");
    // A draft typed into a voided number is never sent.
    const size_t envios = Fake.Count("/cte/enviar");
    const int64_t digitado = Valido();
    // Puts a voided number into the row by SQL, past the numbering that would have skipped it, so
    // the send has to check the number for itself.
    Db().Exec(fmt::format("UPDATE cte.cte SET numero = 201 WHERE id = {}", digitado));
    EXPECT_EQ(
        Cte("cte.enviar", {{"id", digitado}})["message"],
        "Número 201 da série 1 está inutilizado (inutilização dos números 200 a 202): o CT-e não pode ser transmitido"
    );
    EXPECT_EQ(Fake.Count("/cte/enviar"), envios);
    // The refusal left no processing mark behind, so the draft can be renumbered and sent.
    EXPECT_EQ(Col(digitado, "em_processamento IS NULL"), "t");
    // The NF-e family's voidings of the same series (a model, or none from before models were kept) are not the
    // CT-e's.
    Db().Exec(
        "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, modelo, cstat) "
        "VALUES (1, 1, 207, 208, 2026, 55, 102), (1, 1, 207, 208, 2026, NULL, 102)"
    );
    // The highest number in use is 206, so 207 comes next. Just the two rows of the other family
    // cover 207, and had they counted the answer would be 209.
    EXPECT_EQ(Col(Criar(), "numero"), "207");
}
}  // namespace
