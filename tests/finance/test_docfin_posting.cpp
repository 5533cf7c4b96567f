/*
 * Posts financial documents read from files and checks, by SQL, what reached the payables, the
 * ledger, the supplier register and the document's own row. The posting tests store a reading with
 * Documento(Conta(...)), where the entries given to Conta vary a reading that posts without them,
 * then send it with Processar and compare the answer with the tables. A scripted local registry
 * answers the CNPJ lookups, so a test can also check what was asked of it. A document ends
 * PROCESSADO with the ids of what it posted, or PENDENTE with a reason that is answered and
 * stored. The last test leaves posting aside and checks that registers named by a rule can't be
 * deleted.
 */
#include <gtest/gtest.h>

#include <string>

#include "finance/DocFinanceiroDb.hpp"

using DocFinanceiroPosting = TDocFinanceiroDb;

namespace {
// One text covers all the failures in the registry table below, so it doesn't tell whether the
// registration was inactive, the answer unusable or the service out of reach.
const std::string kMensagemRegistro = "Consulta do CNPJ indisponível ou cadastro não ativo; tente novamente";

// Builds the registry's answer for one CNPJ; the number and the registration status are what the
// tests vary. Status "2" leads to a registered supplier, "8" is refused as inactive. The trade
// name is empty, which is why the registration test finds the legal name in both name columns.
std::string Cadastro(const std::string& cnpj, const std::string& situacao) {
    return ordered_json{
        {"cnpj", cnpj},
        {"razao_social", "NOVO FORNECEDOR LTDA"},
        {"nome_fantasia", ""},
        {"situacao_cadastral", situacao},
        {"numero", "120"},
        {"municipio", "Curitiba"},
        {"uf", "PR"}}
        .dump();
}
}  // namespace

// The plain reading posts with no choices sent: the supplier is already registered as 5, and the
// title opens with its whole value still owed.
TEST_F(DocFinanceiroPosting, AutomaticBillBecomesAnOpenTitleWithoutAskingTheRegistry) {
    const int64_t id = Documento(Conta());
    const ordered_json r = Processar(id);
    EXPECT_EQ(r.value("status", ""), "PROCESSADO") << r.dump();
    // The defaults given to value() are ones that fail the check: a missing supplier id reads as
    // 0, not 5, and a missing flag below reads as true where false is expected.
    EXPECT_EQ(r.value("fornecedor_id", 0), 5);
    EXPECT_FALSE(r.value("fornecedor_criado", true));
    // One joined string compares nine columns at once. concat_ws skips NULLs, so a column left
    // unset would shorten the text and fail here too. Equal vlr and vlrsld, 150.00 and 150.00,
    // mean nothing has been paid yet.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', idemp, tiplnc, status, vlr, vlrsld, ndoc, idfav, idhistp, idccusto) FROM "
            "financeiro.tb001 WHERE id = " +
            std::to_string(r.value("titulo_id", 0))
        ),
        "1|D|A|150.00|150.00|NF 123|5|1|5"
    );
    // The business key joins the kind of document, the supplier's CNPJ in plain digits, the bill
    // number and the due date. The date, ten days ahead, is computed by the database, so it
    // follows the server's day and not the test machine's.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', status, chave_negocio) FROM integracao.documento_financeiro WHERE id = " +
            std::to_string(id)
        ),
        "PROCESSADO|PAGAR:11444777000161:NF 123:" + Scalar("SELECT to_char(current_date + 10, 'YYYY-MM-DD')")
    );
    EXPECT_TRUE(Registry.Requests().empty());  // a known supplier
    // Posting again answers the first result and writes nothing.
    EXPECT_EQ(Processar(id), r);
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb001"), "1");
}

// The automatic run stops at this reading and stores why; the same document then posts when it is
// sent again by id with manual set and the choices filled in. Nothing is read or stored a second
// time in between.
TEST_F(DocFinanceiroPosting, LowConfidenceWaitsForReviewThenPostsByHand) {
    const int64_t id = Documento(Conta({{"confianca", 0.97}, {"pagador_cnpj", "99.888.777/0001-00"}}));
    const ordered_json pendente = Processar(id);
    EXPECT_EQ(pendente.value("status", ""), "PENDENTE");
    EXPECT_EQ(pendente.value("motivo", ""), "Confira os campos: a leitura indicou dúvida ou baixa confiança");
    // The stored reason has to equal the answered one, so whoever opens the document later sees
    // what the first caller saw.
    EXPECT_EQ(
        Scalar("SELECT motivo FROM integracao.documento_financeiro WHERE id = " + std::to_string(id)),
        pendente.value("motivo", "")
    );

    const ordered_json escolhas = {{"idhistp", 1}, {"idcnt", 1}, {"idforma", 1}};
    const ordered_json r = Processar(id, {{"manual", true}, {"escolhas", escolhas}});
    EXPECT_EQ(r.value("status", ""), "PROCESSADO") << r.dump();
    // Aggregating by id gives the events in the order they were written, so a missing, repeated or
    // swapped step fails: the reading, the need for review, then the reviewed posting.
    EXPECT_EQ(
        Scalar(
            "SELECT string_agg(acao, ',' ORDER BY id) FROM integracao.documento_financeiro_evento WHERE "
            "documento_id = " +
            std::to_string(id)
        ),
        "LEITURA,REVISAO_NECESSARIA,LANCAMENTO_REVISADO"
    );
}

// Title 40 is planted with the supplier, number and value that the receipt carries. Posting has to
// find and settle it instead of opening another title, and the ledger row has to point back at it.
TEST_F(DocFinanceiroPosting, ReceiptSettlesItsTitleAndWritesALedgerRow) {
    Sql(R"sql(
        INSERT INTO financeiro.tb001 (id, idemp, tiplnc, status, vlr, vlrsld, ndoc, tipfav, idfav, dtavnc)
        VALUES (40, 1, 'D', 'A', 300.00, 300.00, '77', 'F', 5, current_date);
    )sql");
    // These entries turn the default bill into a receipt of money that has left an account. The
    // payment date comes from the database, so it is the same day as the planted title's due date.
    const int64_t id = Documento(Conta({
        {"tipo", "COMPROVANTE"},
        {"valor", "300.00"},
        {"numero", "77"},
        {"situacao_pagamento", "EFETIVADO"},
        {"direcao", "SAIDA"},
        {"pagamento", Scalar("SELECT to_char(current_date, 'YYYY-MM-DD')")},
        {"transacao", "E123456"},
        {"conta_pagadora", "1234 / 56789-0"},
    }));
    const ordered_json r = Processar(id);
    EXPECT_EQ(r.value("status", ""), "PROCESSADO") << r.dump();
    EXPECT_EQ(r.value("titulo_id", 0), 40);
    // A payment of 300.00 on a balance of 300.00 leaves 0.00, and the title moves from A to F.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, vlrsld, iduserbx) FROM financeiro.tb001 WHERE id = 40"), "F|0.00|1"
    );
    // The ledger row starts with status A although its title is already F. Its idstb001 of 40 is
    // the link back to the title.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', status, vlr, idstb001, idfav) FROM financeiro.tb004 WHERE id = " +
            std::to_string(r.value("movimento_id", 0))
        ),
        "A|300.00|40|5"
    );
}

// One bill is one payable: its number is compared whatever its case, blanks and invisible marks (an upload read as
// "nf 123" or "NF 123" with a word joiner is the bill "NF 123" already posted), and the posted document keeps its key
// as read.
TEST_F(DocFinanceiroPosting, SecondBillUnderOneBusinessKeyIsRefused) {
    const int64_t primeiro = Documento(Conta());
    EXPECT_EQ(Processar(primeiro).value("status", ""), "PROCESSADO");
    // The first bill stays posted through the whole loop, and the readings below are judged
    // against its key.
    const std::string chave =
        "PAGAR:11444777000161:NF 123:" + Scalar("SELECT to_char(current_date + 10, 'YYYY-MM-DD')");
    const std::string outroDia = Scalar("SELECT to_char(current_date + 20, 'YYYY-MM-DD')");
    const std::string lancado = "Documento já lançado pela importação " + std::to_string(primeiro);
    // The two refusals differ in what matched. An equal key, due date included, names the earlier
    // import; another due date gives another key, and then the same supplier and number are enough
    // for this softer warning.
    const std::string semelhante =
        "Já existe título semelhante (fornecedor, número ou vencimento/valor); confira antes de lançar";
    const ordered_json escolhas = {{"idhistp", 1}, {"idcnt", 1}, {"idforma", 1}};
    // The first case runs automatically and the rest by hand, which shows that an operator's
    // choices don't get past the duplicate check. For the comparison, " Nf \t 123" with a trailing
    // no-break space comes down to "NF 123": ends trimmed, inner blanks made one, case ignored.
    const struct {
        const char* Name;
        ordered_json Leitura;
        bool Manual;
        std::string Motivo;
    } casos[] = {
        {"the same reading again", {{"descricao", "Mesma conta, outro arquivo"}}, false, lancado},
        {"the number in small letters", {{"numero", "nf 123"}}, true, lancado},
        {"the number with blanks around and inside", {{"numero", " Nf \t 123\u00a0"}}, true, lancado},
        {"a word joiner after the number", {{"numero", "NF 123\u2060"}}, true, lancado},
        {"a zero-width space inside", {{"numero", "NF\u200b 123"}}, true, lancado},
        {"a zero-width non-joiner inside the digits", {{"numero", "NF 1\u200c23"}}, true, lancado},
        {"a soft hyphen and a byte-order mark", {{"numero", "\ufeffNF\u00ad 123"}}, true, lancado},
        {"full-width letters and an ideographic space", {{"numero", "\uff2e\uff26\u3000123"}}, true, lancado},
        {"another due date, the number in other case",
         {{"numero", "Nf 123"}, {"vencimento", outroDia}, {"valor", "77.00"}},
         true,
         semelhante},
        {"another due date, the number spelt as sent",
         {{"numero", "NF 123"}, {"vencimento", outroDia}},
         true,
         semelhante},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        const int64_t segundo = Documento(Conta(c.Leitura));
        const ordered_json r = c.Manual ? Processar(segundo, {{"manual", true}, {"escolhas", escolhas}})
                                        : Processar(segundo);
        EXPECT_EQ(r.value("status", ""), "PENDENTE") << r.dump();
        EXPECT_EQ(r.value("motivo", ""), c.Motivo);
        // Read again after each attempt: still one title, and its number is spelt as the first
        // bill had it.
        EXPECT_EQ(Scalar("SELECT concat_ws('|', count(*), min(ndoc)) FROM financeiro.tb001"), "1|NF 123");
        // The second entry ends at PENDENTE because concat_ws drops a NULL: the refused document
        // holds no business key. An empty key would leave a trailing bar and fail the comparison.
        EXPECT_EQ(
            Scalar(
                "SELECT string_agg(concat_ws('|', id, status, chave_negocio), ',' ORDER BY id) FROM "
                "integracao.documento_financeiro WHERE id IN (" +
                std::to_string(primeiro) + ", " + std::to_string(segundo) + ")"
            ),
            std::to_string(primeiro) + "|PROCESSADO|" + chave + "," + std::to_string(segundo) + "|PENDENTE"
        );
    }
    // Another number of the supplier is another bill.
    const int64_t outro = Documento(Conta({{"numero", "NF 124"}, {"vencimento", outroDia}, {"valor", "77.00"}}));
    // This reading shares its due date and value with the "Nf 123" case refused above and differs
    // from it in the number, so the number alone decides between refusal and posting.
    EXPECT_EQ(Processar(outro, {{"manual", true}, {"escolhas", escolhas}}).value("status", ""), "PROCESSADO");
    EXPECT_EQ(Scalar("SELECT string_agg(ndoc, ',' ORDER BY id) FROM financeiro.tb001"), "NF 123,NF 124");
}

// The supplier isn't registered yet, so posting has to ask the registry once, create the supplier
// from the answer and open the title, all in the same call.
TEST_F(DocFinanceiroPosting, UnknownSupplierIsRegisteredFromTheRegistry) {
    Registry.Script("/api/cnpj/v1/" + std::string(kCnpjNovo), {200, Cadastro(kCnpjNovo, "2")});
    // The reading carries the CNPJ punctuated; the registry is asked for the plain one.
    const int64_t id = Documento(Conta({{"fornecedor_cnpj", "33.444.555/0001-81"}}));
    const ordered_json r = Processar(id);
    EXPECT_EQ(r.value("status", ""), "PROCESSADO") << r.dump();
    EXPECT_TRUE(r.value("fornecedor_criado", false));
    const auto requests = Registry.Requests();
    // An ASSERT, because requests[0] is read right after and an empty list must end the test here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Header("user-agent"), "TarlixERP/DocumentoFinanceiro");
    // Checks how the answer maps to the new supplier: the CNPJ stored as plain digits, the legal
    // name used where the trade name came empty, and a note of where the data came from.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', codemp, nome, nomefnt, cgc, numend, nomemun, obs) FROM geral.frndor WHERE cod = " +
            std::to_string(r.value("fornecedor_id", 0))
        ),
        "1|NOVO FORNECEDOR LTDA|NOVO FORNECEDOR LTDA|33444555000181|120|Curitiba|Cadastro automático por documento; "
        "fonte BrasilAPI"
    );
}

// Whatever goes wrong with the lookup, the document waits with the same reason, and neither a
// supplier nor a title is left half made.
TEST_F(DocFinanceiroPosting, RegistryFailuresLeaveTheDocumentPending) {
    const std::string path = "/api/cnpj/v1/" + std::string(kCnpjNovo);
    struct TCase {
        const char* Name;
        TFakeReply Reply;
        bool Refused;  // nothing listens at the configured address
        std::string Motivo;
    };
    // Two cases carry a body that would otherwise be accepted, so one check alone can refuse them:
    // the answer for another CNPJ is active and well formed, and the server error has the right
    // registration under status 500. The refused connection needs no reply, since its address
    // leads to a closed port.
    const TCase kCases[] = {
        {"inactive registration", {200, Cadastro(kCnpjNovo, "8")}, false, kMensagemRegistro},
        {"answer of another CNPJ", {200, Cadastro(kCnpjConhecido, "2")}, false, kMensagemRegistro},
        {"not an object", {200, "[1, 2]"}, false, kMensagemRegistro},
        {"server error", {500, Cadastro(kCnpjNovo, "2")}, false, kMensagemRegistro},
        {"stall past the read time-out", {200, "", "application/json", true}, false, kMensagemRegistro},
        {"refused connection", {}, true, kMensagemRegistro},
    };
    // Numbers F1 to F6 make each document a bill of its own, so the duplicate check can't answer
    // in place of the registry.
    int n = 0;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Registry.Script(path, c.Reply);
        // Set in each pass, so the address used by one case doesn't carry over to the next.
        LookupConfig().BrasilApiURL =
            c.Refused ? "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) : Registry.Url();
        const int64_t id = Documento(Conta({{"fornecedor_cnpj", kCnpjNovo}, {"numero", "F" + std::to_string(++n)}}));
        const ordered_json r = Processar(id);
        EXPECT_EQ(r.value("status", ""), "PENDENTE");
        EXPECT_EQ(r.value("motivo", ""), c.Motivo);
    }
    // The one supplier is the known one that was there before the loop, so no failed lookup added
    // another.
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.frndor"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb001"), "0");
}

// Both suppliers have to be settled from what is already at hand: a CNPJ that fails its own check
// digits, and one registered by another company that shares it.
TEST_F(DocFinanceiroPosting, RegistryIsNotAskedForInvalidOrSharedSuppliers) {
    // Supplier 8 belongs to company 2 and carries the digits of kCnpjNovo. The invalid case below
    // is the same number with its last digit changed from 1 to 2, so its check digits no longer
    // fit.
    Sql("INSERT INTO geral.frndor (cod, codemp, nome, cgc, cmpemp) VALUES (8, 2, 'COMPARTILHADO', '33444555000181', "
        "TRUE)");
    struct TCase {
        const char* Name;
        const char* Cnpj;
        const char* Motivo;
    };
    constexpr TCase kCases[] = {
        {"invalid CNPJ", "33444555000182", "CNPJ do fornecedor ausente ou inválido"},
        {"supplier shared by another company",
         kCnpjNovo,
         "Fornecedor compartilhado: revise o cadastro na empresa ativa antes de lançar"},
    };
    int n = 0;
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = Documento(Conta({{"fornecedor_cnpj", c.Cnpj}, {"numero", "S" + std::to_string(++n)}}));
        EXPECT_EQ(Processar(id).value("motivo", ""), c.Motivo);
    }
    // Checked once after the loop, so a request made in either case fails here.
    EXPECT_TRUE(Registry.Requests().empty());
    // Preconditions reach the client as an error.
    EXPECT_ANSWER(Request("docfinanceiro.processar", {{"id", 999}}), "error", "Documento não encontrado");
}

// A bill's dates are those money is posted on: a year outside 1900-2100 (to_date reads 0000 as 1 BC) is no date of
// a bill or a payment; the posting is refused naming the date, and the document waits for review with nothing posted.
TEST_F(DocFinanceiroPosting, DatesOutsideTheReadersYearsAreRefused) {
    struct TCaso {
        const char* Name;
        ordered_json Leitura;
        const char* Campo;
    };
    // The part of a receipt the dated cases share; the payment date is left out and added by pago.
    const ordered_json comprovante = {
        {"tipo", "COMPROVANTE"}, {"situacao_pagamento", "EFETIVADO"}, {"direcao", "SAIDA"}, {"transacao", "E1"}};
    // Works on a copy, so one case's date doesn't leak into the next.
    const auto pago = [&](const char* data) {
        ordered_json extra = comprovante;
        extra["pagamento"] = data;
        return Conta(extra);
    };
    // Where both dates are out of range, as in year 0 and in 1899, the answer names the issue
    // date, so that one is judged first. The bill due in 2101 leaves the issue date alone and is
    // refused for its due date. 1899 and 2101 are the nearest years on either side of the accepted
    // 1900 to 2100.
    const TCaso casos[] = {
        {"a bill issued and due in year 0",
         Conta({{"emissao", "0000-01-01"}, {"vencimento", "0000-01-01"}}),
         "emissao"},
        {"a bill issued in year 0", Conta({{"emissao", "0000-06-01"}, {"numero", "NF 124"}}), "emissao"},
        {"a bill issued in year 1", Conta({{"emissao", "0001-01-01"}, {"numero", "NF 125"}}), "emissao"},
        {"a bill due in 1899", Conta({{"emissao", "1899-12-01"}, {"vencimento", "1899-12-31"}}), "emissao"},
        {"a bill due in 2101", Conta({{"vencimento", "2101-01-01"}, {"numero", "NF 126"}}), "vencimento"},
        {"a receipt paid in year 0", pago("0000-01-01"), "pagamento"},
        {"a receipt paid in year 1", pago("0001-01-01"), "pagamento"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const int64_t id = Documento(c.Leitura);
        // These refusals come back as an error, not as a PENDENTE answer with a reason, so the
        // document's state is read from its table next.
        EXPECT_ANSWER(
            Request("docfinanceiro.processar", {{"id", id}}),
            "error",
            fmt::format("Data fora do intervalo em \"{}\" (anos de 1900 a 2100)", c.Campo)
        );
        EXPECT_EQ(
            Scalar(fmt::format("SELECT status FROM integracao.documento_financeiro WHERE id = {}", id)), "PENDENTE"
        );
    }
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM financeiro.tb001") + "|" + Scalar("SELECT count(*) FROM financeiro.tb004"), "0|0"
    );
}

// A rule names its history, account and payment method inside its choices: none of them is deleted while a rule
// names it, whether the choice is written as a number or as text (zeros and spaces aside, as the posting reads it),
// and each goes once no rule does.
TEST_F(DocFinanceiroPosting, ARegisterARuleNamesIsKeptOnDelete) {
    // The first rule names history 3 as text and account 8 and method 7 as numbers; the second
    // names 4, 9 and 6 as "04", " 9 " and "006". Each register is thus tested once plainly written
    // and once padded.
    Sql(R"sql(
        UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;
        INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (8, 1, 'CAIXA 8'), (9, 1, 'CAIXA 9');
        INSERT INTO contabilidade.histpad (cod, nome, financeiro, tipo) VALUES
            (3, 'OUTROS', TRUE, 'D'), (4, 'HIST RVE', TRUE, 'D');
        INSERT INTO financeiro.tb003 (id, nome) VALUES (7, 'CHEQUE X'), (6, 'CHEQUE Y');
        INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id) VALUES
            (1, '33444555000181', 'COMPROVANTE', '{"idhistp": "3", "idcnt": 8, "idforma": 7}', 1),
            (1, '45997418000153', 'PAGAR', '{"idhistp": "04", "idcnt": " 9 ", "idforma": "006"}', 1);
    )sql");
    // Each case sends one request twice: EmUso is the answer while a rule names the row, Excluido
    // the answer afterwards. Existe counts the row itself, so it gives 1 and then 0.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        std::string EmUso, Excluido, Existe;
    } cases[] = {
        {"payment method",
         "financeiro.frmpgtoexcluir",
         {{"id", 7}},
         "Forma de pagamento em uso não pode ser excluída",
         "Forma de pagamento excluída com sucesso",
         "SELECT count(*) FROM financeiro.tb003 WHERE id = 7"},
        {"account",
         "cntfin.excluir",
         {{"id", 8}},
         "A conta possui 1 regra(s) de documento financeiro e não pode ser excluída. Marque-a como inativa.",
         "Caixa excluído com sucesso",
         "SELECT count(*) FROM financeiro.tb002 WHERE id = 8"},
        {"history",
         "histpad.excluir",
         {{"cod", 3}},
         "Registro em uso por outros registros (documento_financeiro_regra)",
         "Histórico padrão excluído com sucesso",
         "SELECT count(*) FROM contabilidade.histpad WHERE cod = 3"},
        {"payment method padded",
         "financeiro.frmpgtoexcluir",
         {{"id", 6}},
         "Forma de pagamento em uso não pode ser excluída",
         "Forma de pagamento excluída com sucesso",
         "SELECT count(*) FROM financeiro.tb003 WHERE id = 6"},
        {"account padded",
         "cntfin.excluir",
         {{"id", 9}},
         "A conta possui 1 regra(s) de documento financeiro e não pode ser excluída. Marque-a como inativa.",
         "Caixa excluído com sucesso",
         "SELECT count(*) FROM financeiro.tb002 WHERE id = 9"},
        {"history padded",
         "histpad.excluir",
         {{"cod", 4}},
         "Registro em uso por outros registros (documento_financeiro_regra)",
         "Histórico padrão excluído com sucesso",
         "SELECT count(*) FROM contabilidade.histpad WHERE cod = 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(c.Command, c.Data), "error", c.EmUso);
        EXPECT_EQ(Scalar(c.Existe), "1");
    }
    // With both rules gone the very same requests go through, which shows that the rules were what
    // held the rows.
    Sql("DELETE FROM integracao.documento_financeiro_regra WHERE (tipo = 'COMPROVANTE' AND cnpj = '33444555000181') "
        "OR cnpj = '45997418000153'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(c.Command, c.Data), "success", c.Excluido);
        EXPECT_EQ(Scalar(c.Existe), "0");
    }
}
