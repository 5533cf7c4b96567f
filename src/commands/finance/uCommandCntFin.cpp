/*
 * Keeps a company's cash and bank accounts, including the settings their boletos are issued with.
 * One table, kCampos, drives the reading of a request, the parameters of insert and update, and
 * the comparison that decides whether the configuration right is needed. ReadConta builds the full
 * parameter list; a creation compares it with the defaults, a change with the row read under lock.
 * Changes and deletes lock the account row before checking it, so the boletos, ledger rows and
 * settings they judge by still hold when they write.
 */
#include "commands/finance/uCommandCntFin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "commands/finance/uBoletoIni.hpp"
#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Selects how ValorDoCampo reads a column. A tcPercentual stays text but must parse as a
// percentage, and a tcNuloSeZero is bound as NULL when the request gives 0.
enum class TTipoCampo { tcTexto, tcMaiusculo, tcInteiro, tcNuloSeZero, tcLogico, tcPercentual };

// A written column: request key and column share the name; Padrao is the value of an absent key. Boleto: the column
// reaches the bank text or the remittance numbering, so only a holder of the configuration right sets it.
// Identidade: the column names where the bank holds the account's charges (bank, agency, account, wallet, agreement).
struct TCampoConta {
    std::string_view Nome;
    TTipoCampo Tipo = TTipoCampo::tcTexto;
    // Used by the text kinds and by tcLogico, where only "true" means on. A tcInteiro ignores it
    // and falls back to 0.
    std::string_view Padrao = {};
    // True unless a row says otherwise, so a column added without thought is guarded by the
    // configuration right rather than open to everyone.
    bool Boleto = true;
    // Has an effect only together with Boleto, because MudaBoleto skips the other columns first.
    bool Identidade = false;
};

// Columns are bound by name, so the order of rows is free, but each name must appear as a
// placeholder in kSqlNovo and kSqlAlterar and as a result column in kSqlObter. A boleto column
// absent from kSqlObter would count as changed on every update. Only tipo_conta, ativo and cmpemp
// can be set without the configuration right.
constexpr TCampoConta kCampos[] = {
    {"tipo_conta", TTipoCampo::tcMaiusculo, "CAIXA", false},
    {"ativo", TTipoCampo::tcLogico, "true", false},
    {"banco_codigo", TTipoCampo::tcTexto, {}, true, true},
    {"cobbanco", TTipoCampo::tcInteiro, {}, true, true},
    {"cobag", TTipoCampo::tcTexto, {}, true, true},
    {"cobagdig", TTipoCampo::tcTexto, {}, true, true},
    {"cobcnt", TTipoCampo::tcTexto, {}, true, true},
    {"cobcntdig", TTipoCampo::tcTexto, {}, true, true},
    {"cmpemp", TTipoCampo::tcLogico, {}, false},
    {"boleto_habilitado", TTipoCampo::tcLogico},
    {"cobranca_modalidade", TTipoCampo::tcMaiusculo, "CNAB_MANUAL"},
    {"cobranca_ambiente", TTipoCampo::tcMaiusculo, "HOMOLOGACAO"},
    {"cobespdoc", TTipoCampo::tcTexto, "DM"},
    {"cobespmoeda", TTipoCampo::tcTexto, "R$"},
    {"cobaceite", TTipoCampo::tcTexto, "N"},
    {"cobcarteira", TTipoCampo::tcTexto, {}, true, true},
    {"cobcarteiravariacao", TTipoCampo::tcTexto, {}, true, true},
    {"cobcodcedente", TTipoCampo::tcTexto, {}, true, true},
    {"cobconvenio", TTipoCampo::tcTexto, {}, true, true},
    {"cobnossnum"},
    {"coblocalpgto"},
    {"cobinst"},
    {"cobmodjuros", TTipoCampo::tcTexto, "1"},
    {"cobpercjuros", TTipoCampo::tcPercentual},
    {"cobmulta", TTipoCampo::tcPercentual},
    {"cobcodprotsto", TTipoCampo::tcTexto, "0"},
    {"cobdiasprotsto", TTipoCampo::tcTexto, "0"},
    {"coblayoutremss", TTipoCampo::tcTexto, "240"},
    {"cobcarteiraremss"},
    {"cobcarteiravariacaoemss"},
    {"cobnomearqremss"},
    {"cobnomearqretorno"},
    {"cobdirarqremss"},
    {"coddirarqretorno"},
    {"cobidtipdocperso", TTipoCampo::tcNuloSeZero},
    {"ultnumremessa", TTipoCampo::tcInteiro},
};

constexpr std::string_view kIdObrigatorio = "ID do caixa é obrigatório";
constexpr std::string_view kNaoEncontrado = "Caixa não encontrado";

// A NULL `ativo` counts as active, so such an account stays in the default list. The term is
// matched with strpos, which takes "%" and "_" literally, and the id breaks ties between equal
// names.
constexpr TSql kSqlListar{"cntfin.listar", R"sql(
SELECT id, idemp, nome, COALESCE(sld, 0) AS sld, COALESCE(tipo_conta, 'CAIXA') AS tipo_conta,
       COALESCE(ativo, TRUE) AS ativo, COALESCE(banco_codigo, '') AS banco_codigo, COALESCE(cobbanco, 0) AS cobbanco,
       COALESCE(cobag, '') AS cobag, COALESCE(cobagdig, '') AS cobagdig, COALESCE(cobcnt, '') AS cobcnt,
       COALESCE(cobcntdig, '') AS cobcntdig, COALESCE(cobcarteira, '') AS cobcarteira,
       COALESCE(cobcodcedente, '') AS cobcodcedente, COALESCE(cobconvenio, '') AS cobconvenio,
       COALESCE(boleto_habilitado, FALSE) AS boleto_habilitado,
       COALESCE(cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,
       COALESCE(cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente
  FROM financeiro.tb002
 WHERE idemp = :idemp
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(nome), UPPER(:termo)) > 0)
   AND (CAST(:incluir_inativas AS boolean) OR COALESCE(ativo, TRUE))
 ORDER BY nome, id
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessListar(const ordered_json& params) {
    ordered_json items = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"termo", ReadText(params, "termo", kTextoBusca, {}, true)},
         {"incluir_inativas", ReadBool(params, "incluir_inativas", false)}}
    );
    // Taken before `items` is moved into the answer.
    const size_t n = items.size();
    Logger().Debugf("cntfin.listar retornou {} registros", n);
    return Ok(fmt::format("{} caixa(s) encontrado(s)", n), {{"items", std::move(items)}, {"total", n}});
}

namespace {
// Used twice: as the answer of cntfin.obter and as the stored side of the comparison in
// ProcessAlterar. Changing a COALESCE default here therefore also changes what counts as a change:
// a NULL cobaceite reads as 'N', so sending 'N' back changes nothing. The outer join keeps
// accounts without a custom document type, whose name then reads as empty.
constexpr TSql kSqlObter{"cntfin.obter", R"sql(
SELECT c.id, c.idemp, c.nome, COALESCE(c.sld, 0) AS sld, COALESCE(c.tipo_conta, 'CAIXA') AS tipo_conta,
       COALESCE(c.ativo, TRUE) AS ativo, COALESCE(c.banco_codigo, '') AS banco_codigo,
       COALESCE(c.cobbanco, 0) AS cobbanco, COALESCE(c.cobag, '') AS cobag, COALESCE(c.cobagdig, '') AS cobagdig,
       COALESCE(c.cobcnt, '') AS cobcnt, COALESCE(c.cobcntdig, '') AS cobcntdig, COALESCE(c.cmpemp, FALSE) AS cmpemp,
       COALESCE(c.boleto_habilitado, FALSE) AS boleto_habilitado,
       COALESCE(c.cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,
       COALESCE(c.cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente, COALESCE(c.cobespdoc, '') AS cobespdoc,
       COALESCE(c.cobespmoeda, '') AS cobespmoeda, COALESCE(c.cobaceite, 'N') AS cobaceite,
       COALESCE(c.cobcarteira, '') AS cobcarteira, COALESCE(c.cobcarteiravariacao, '') AS cobcarteiravariacao,
       COALESCE(c.cobcodcedente, '') AS cobcodcedente, COALESCE(c.cobconvenio, '') AS cobconvenio,
       COALESCE(c.cobnossnum, '') AS cobnossnum, COALESCE(c.coblocalpgto, '') AS coblocalpgto,
       COALESCE(c.cobinst, '') AS cobinst, COALESCE(c.cobmodjuros, '') AS cobmodjuros,
       COALESCE(c.cobpercjuros, '') AS cobpercjuros, COALESCE(c.cobmulta, '') AS cobmulta,
       COALESCE(c.cobcodprotsto, '') AS cobcodprotsto, COALESCE(c.cobdiasprotsto, '') AS cobdiasprotsto,
       COALESCE(c.coblayoutremss, '240') AS coblayoutremss, COALESCE(c.cobcarteiraremss, '') AS cobcarteiraremss,
       COALESCE(c.cobcarteiravariacaoemss, '') AS cobcarteiravariacaoemss,
       COALESCE(c.cobnomearqremss, '') AS cobnomearqremss, COALESCE(c.cobnomearqretorno, '') AS cobnomearqretorno,
       COALESCE(c.cobdirarqremss, '') AS cobdirarqremss, COALESCE(c.coddirarqretorno, '') AS coddirarqretorno,
       COALESCE(c.cobidtipdocperso, 0) AS cobidtipdocperso, COALESCE(c.ultnumremessa, 0) AS ultnumremessa,
       COALESCE(f.nome, '') AS nometipdoc
  FROM financeiro.tb002 c
  LEFT JOIN financeiro.tb003 f ON f.id = c.cobidtipdocperso
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    // The company is part of the condition, so another company's account is answered as not found.
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNaoEncontrado));
    return Ok("Caixa obtido com sucesso", {{"cntfin", std::move(*row)}});
}

namespace {
// Turns one request key into the value to bind. Given an empty object it yields the column's
// default, which is how NovaContaComBoleto learns the defaults without repeating them.
TSqlValue ValorDoCampo(const TCampoConta& c, const ordered_json& params) {
    using B = TCommandBase;
    switch (c.Tipo) {
        case TTipoCampo::tcTexto:
            return B::ReadText(params, c.Nome, c.Padrao);
        case TTipoCampo::tcMaiusculo:
            return ToUpperAscii(B::ReadText(params, c.Nome, c.Padrao));
        case TTipoCampo::tcInteiro:
            return B::ReadInt(params, c.Nome, 0);
        case TTipoCampo::tcNuloSeZero:
            return NuloSeZero(params, c.Nome);
        case TTipoCampo::tcLogico:
            return B::ReadBool(params, c.Nome, c.Padrao == "true");
        case TTipoCampo::tcPercentual: {  // kept as text, but the boleto's INI reads it as a number
            std::string texto = B::ReadText(params, c.Nome, c.Padrao);
            // Refused here because LerPercentual would later read such a text as 0 and the boleto
            // would silently go out without the charge. Blank text passes as 0, and "2,5" is
            // stored with its comma, as sent.
            if (!PercentualDoTexto(texto)) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", c.Nome));
            return texto;
        }
    }
    return {};
}

// Returns a reference into `args`, valid only until the list grows or goes away.
const TSqlValue& ValorDe(const TSqlParams& args, std::string_view nome) {
    for (const TSqlParam& p : args)
        if (p.Name == nome) return p.Value;
    // ReadConta adds a value for every row of kCampos, so arriving here means a caller built the
    // list some other way: an error in the program, not in the request.
    throw std::logic_error("Coluna da conta sem valor");
}

// A new account carries a boleto setting when a boleto column holds neither its default nor an empty value.
bool NovaContaComBoleto(const TSqlParams& args) {
    // Reading from an object without keys makes every column fall back to its default.
    const ordered_json vazio = ordered_json::object();
    for (const TCampoConta& c : kCampos) {
        if (!c.Boleto) continue;
        // For cobespdoc, "DM" is the default and "" is empty, so neither needs the right, while
        // "DS" does. The tests for 0 and false do the same for numbers and flags.
        const TSqlValue& v = ValorDe(args, c.Nome);
        if (v.IsNull() || v == ValorDoCampo(c, vazio) || v == TSqlValue("") || v == TSqlValue(0) ||
            v == TSqlValue(false))
            continue;
        return true;
    }
    return false;
}

// A change of the stored account's boleto settings, compared with the row as cntfin.obter reads it (NULL columns
// through its defaults, an absent custom document type as 0), so a client sending back what it read changes none.
bool MudaBoleto(const ordered_json& atual, const TSqlParams& args, bool identidade = false) {
    for (const TCampoConta& c : kCampos) {
        // With `identidade` set, only the columns that say where the bank holds the charges are
        // compared: a new cobag counts, a new cobinst does not.
        if (!c.Boleto || (identidade && !c.Identidade)) continue;
        const TSqlValue& v = ValorDe(args, c.Nome);
        const auto it = atual.find(c.Nome);
        // A custom document type sent as 0 is bound as NULL, while kSqlObter reads a stored NULL
        // as 0; mapping NULL to 0 here makes the two equal. A column missing from the row counts
        // as changed, so the doubtful case asks for the right.
        if (it == atual.end() || TSqlValue::FromJson(*it) != (v.IsNull() ? TSqlValue(0) : v)) return true;
    }
    return false;
}
}  // namespace

// Always yields a value for every column, since a key missing from the request takes its default.
// An update therefore replaces the whole account: leaving out "cobag" empties the stored agency,
// and MudaBoleto sees that as a change. The caller adds the id and company.
TSqlParams TCommandCntFin::ReadConta(const ordered_json& params) const {
    std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    TSqlParams out{{"nome", std::move(nome)}};
    for (const TCampoConta& c : kCampos) out.push_back({std::string(c.Nome), ValorDoCampo(c, params)});
    return out;
}

namespace {
// Neither this insert nor cntfin.alterar names `sld`, so a balance cannot be set through these
// requests.
constexpr TSql kSqlNovo{"cntfin.novo", R"sql(
INSERT INTO financeiro.tb002 (idemp, nome, tipo_conta, ativo, banco_codigo, cobbanco, cobag, cobagdig, cobcnt,
       cobcntdig, cmpemp, boleto_habilitado, cobranca_modalidade, cobranca_ambiente, cobespdoc, cobespmoeda,
       cobaceite, cobcarteira, cobcarteiravariacao, cobcodcedente, cobconvenio, cobnossnum, coblocalpgto, cobinst,
       cobmodjuros, cobpercjuros, cobmulta, cobcodprotsto, cobdiasprotsto, coblayoutremss, cobcarteiraremss,
       cobcarteiravariacaoemss, cobnomearqremss, cobnomearqretorno, cobdirarqremss, coddirarqretorno,
       cobidtipdocperso, ultnumremessa)
VALUES (:idemp, :nome, :tipo_conta, :ativo, :banco_codigo, :cobbanco, :cobag, :cobagdig, :cobcnt,
       :cobcntdig, :cmpemp, :boleto_habilitado, :cobranca_modalidade, :cobranca_ambiente, :cobespdoc, :cobespmoeda,
       :cobaceite, :cobcarteira, :cobcarteiravariacao, :cobcodcedente, :cobconvenio, :cobnossnum, :coblocalpgto,
       :cobinst, :cobmodjuros, :cobpercjuros, :cobmulta, :cobcodprotsto, :cobdiasprotsto, :coblayoutremss,
       :cobcarteiraremss, :cobcarteiravariacaoemss, :cobnomearqremss, :cobnomearqretorno, :cobdirarqremss,
       :coddirarqretorno, :cobidtipdocperso, :ultnumremessa)
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessNovo(const ordered_json& params) {
    TSqlParams args = ReadConta(params);
    // Asked before anything is written, so a plain cash account can be created by a user without
    // the right, but one with boleto settings cannot.
    if (NovaContaComBoleto(args)) RequireConfigurationRight(*this, "cntfin.novo");
    const std::string nome = ReadText(params, "nome", {}, true);
    args.push_back({"idemp", CurrentCompanyID()});
    // The scalar is the id from RETURNING; a value of 0 or less is reported as a failed creation.
    const int64_t id = ValueInt64(ExecuteScalar(kSqlNovo, args));
    if (id <= 0) return Fail("Falha ao cadastrar caixa");
    Logger().Infof("cntfin.novo | Novo caixa id={} nome={}", id, nome);
    return Ok("Caixa cadastrado com sucesso", {{"id", id}});
}

namespace {
// The account row, locked until the command's transaction ends.
constexpr TSql kSqlTrava{"cntfin.trava", R"sql(
SELECT id FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp FOR UPDATE
)sql"};
// The same for a change of its settings: its key stays, so a ledger row naming the account meanwhile is not held back.
constexpr TSql kSqlTravaAlterar{"cntfin.trava.alterar", R"sql(
SELECT id FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp FOR NO KEY UPDATE
)sql"};
// The account's boletos the bank holds or is answering for; their rows are share-locked, so an operation taking one
// waits for the change and then reads the account as changed.
constexpr TSql kSqlBoletosNoBanco{"cntfin.alterar.boletos_no_banco", R"sql(
SELECT count(*) FROM (
    SELECT status, em_processamento FROM financeiro.cobranca_bancaria
     WHERE idconta = :id AND idemp = :idemp AND status NOT IN ('CANCELADA', 'PAGA')
       FOR SHARE) b
 WHERE b.status IN ('PENDENTE_GERACAO', 'GERADA', 'REGISTRADA')
    OR b.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};

// Every listed column is overwritten, so the parameters must come from ReadConta, which leaves
// none out.
constexpr TSql kSqlAlterar{"cntfin.alterar", R"sql(
UPDATE financeiro.tb002
   SET nome = :nome, tipo_conta = :tipo_conta, ativo = :ativo, banco_codigo = :banco_codigo, cobbanco = :cobbanco,
       cobag = :cobag, cobagdig = :cobagdig, cobcnt = :cobcnt, cobcntdig = :cobcntdig, cmpemp = :cmpemp,
       boleto_habilitado = :boleto_habilitado, cobranca_modalidade = :cobranca_modalidade,
       cobranca_ambiente = :cobranca_ambiente, cobespdoc = :cobespdoc, cobespmoeda = :cobespmoeda,
       cobaceite = :cobaceite, cobcarteira = :cobcarteira, cobcarteiravariacao = :cobcarteiravariacao,
       cobcodcedente = :cobcodcedente, cobconvenio = :cobconvenio, cobnossnum = :cobnossnum,
       coblocalpgto = :coblocalpgto, cobinst = :cobinst, cobmodjuros = :cobmodjuros, cobpercjuros = :cobpercjuros,
       cobmulta = :cobmulta, cobcodprotsto = :cobcodprotsto, cobdiasprotsto = :cobdiasprotsto,
       coblayoutremss = :coblayoutremss, cobcarteiraremss = :cobcarteiraremss,
       cobcarteiravariacaoemss = :cobcarteiravariacaoemss, cobnomearqremss = :cobnomearqremss,
       cobnomearqretorno = :cobnomearqretorno, cobdirarqremss = :cobdirarqremss,
       coddirarqretorno = :coddirarqretorno, cobidtipdocperso = :cobidtipdocperso, ultnumremessa = :ultnumremessa
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    // Read and validated before the transaction opens, so a missing name or an invalid percentage
    // is refused without locking the account.
    TSqlParams args = ReadConta(params);
    args.push_back({"id", id});
    args.push_back({"idemp", CurrentCompanyID()});
    FiscalGarantirGuarda(*this, kGuardaBoleto);
    // Compared and written under the row's lock, so the settings checked are the settings replaced.
    return InTransaction([&](TTransaction& tx) {
        // The lock comes before the read below; read first, the row could be changed by another
        // session between comparison and update.
        if (!tx.QueryOne(kSqlTravaAlterar, {{"id", id}, {"idemp", CurrentCompanyID()}}))
            return Fail("Caixa não encontrado para alteração");
        // The same row serves two tests. Any boleto column that differs asks for the configuration
        // right. A differing identity column also needs the account free of boletos at the bank:
        // with one in 'GERADA' a new agency is refused, while a new instruction text is still
        // accepted. Boletos in 'CANCELADA' or 'PAGA' never count, and those in other statuses only
        // while their processing mark is at most 15 minutes old.
        const std::optional<ordered_json> atual = tx.QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (!atual || MudaBoleto(*atual, args)) RequireConfigurationRight(*this, "cntfin.alterar");
        // A boleto's query, registration and write-off go to the bank of its account: never to another one.
        if (atual && MudaBoleto(*atual, args, true) &&
            ValueInt64(tx.ScalarJson(kSqlBoletosNoBanco, {{"id", id}, {"idemp", CurrentCompanyID()}})) > 0)
            return Fail(
                "A conta possui boletos no banco ou aguardando o retorno do banco: banco, agência, conta, carteira e "
                "convênio não podem ser alterados"
            );
        const int afetados = tx.Command(kSqlAlterar, args);
        if (afetados == 0) return Fail("Caixa não encontrado para alteração");
        return Ok("Caixa alterado com sucesso", {{"id", id}, {"afetados", afetados}});
    });
}

namespace {
// The account row is locked, so the checks and the delete see the same ledger and boletos: a posting in flight
// holds the row through its foreign key, a boleto being prepared and a remittance being numbered hold it too, so
// the delete waits for them and then finds their rows.
constexpr TSql kSqlExcluirMovimentos{"cntfin.excluir.movimentos", R"sql(
SELECT 1 FROM financeiro.tb004 WHERE idcnt = :id LIMIT 1
)sql"};
// One row from either table is enough to refuse, and the LIMIT applies to the union as a whole.
// The company is not filtered because kSqlTrava has already matched the id to it.
constexpr TSql kSqlExcluirBoletos{"cntfin.excluir.boletos", R"sql(
SELECT 1 FROM financeiro.cobranca_bancaria WHERE idconta = :id
UNION ALL
SELECT 1 FROM financeiro.cobranca_remessa WHERE idconta = :id
 LIMIT 1
)sql"};
// Repeats the company condition, so the statement on its own cannot remove another company's
// account.
constexpr TSql kSqlExcluir{"cntfin.excluir", R"sql(
DELETE FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp
)sql"};
// Posting rules of imported documents name the account inside their choices, where no foreign key reaches.
constexpr TUsoRegistro kUsos[] = {
    {"integracao.documento_financeiro_regra",
     TReferenciaEmTexto<"escolhas ->> 'idcnt'", ":id">::Condicao,
     "regra(s) de documento financeiro"},
};
}  // namespace

TServerResponse TCommandCntFin::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams args{{"id", id}, {"idemp", CurrentCompanyID()}};
    return InTransaction([&](TTransaction& tx) {
        // Runs before the account row is locked, the order the shared register delete also keeps.
        TravarUsos(tx, kUsos);
        // Takes the full FOR UPDATE lock, not the weaker one of a change: in PostgreSQL only the
        // full lock conflicts with the key-share lock that inserting a referencing row takes. With
        // the weaker one, a posting could slip in between the checks and the delete.
        if (!tx.QueryOne(kSqlTrava, args)) return Fail(std::string(kNaoEncontrado));
        // These checks have to follow the lock; made earlier, they could miss a row committed
        // while this transaction was waiting. Each refusal advises marking the account inactive,
        // which hides it from the default list and keeps its history.
        if (tx.QueryOne(kSqlExcluirMovimentos, {{"id", id}}))
            return Fail("A conta possui movimentações e não pode ser excluída. Marque-a como inativa.");
        if (tx.QueryOne(kSqlExcluirBoletos, {{"id", id}}))
            return Fail("A conta possui boletos e não pode ser excluída. Marque-a como inativa.");
        // Covers the references kept inside JSON, which no foreign key would stop the delete from
        // leaving behind.
        if (std::optional<std::string> recusa =
                RecusaDeUso(tx, kUsos, "A conta possui {} {} e não pode ser excluída. Marque-a como inativa.", args))
            return Fail(std::move(*recusa));
        if (tx.Command(kSqlExcluir, args) == 0) return Fail("Caixa não encontrado para exclusão");
        return Ok("Caixa excluído com sucesso", {{"id", id}});
    });
}

TServerResponse TCommandCntFin::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandCntFin.Execute: {}", command);
    using C = TCommandCntFin;
    // Names and error prefixes are literals, so one constant table serves every call, unlike the
    // shared register command, which has to build its names for each module.
    static constexpr TAction<C> kActions[] = {
        {"cntfin.listar", &C::ProcessListar, "Erro ao listar caixas: ", "cntfin.listar"},
        {"cntfin.obter", &C::ProcessObter, "Erro ao obter caixa: ", "cntfin.obter"},
        {"cntfin.novo", &C::ProcessNovo, "Erro ao cadastrar caixa: ", "cntfin.novo", {}, {}, true},
        {"cntfin.alterar", &C::ProcessAlterar, "Erro ao alterar caixa: ", "cntfin.alterar", {}, {}, true},
        {"cntfin.excluir", &C::ProcessExcluir, "Erro ao excluir caixa: ", "cntfin.excluir", {}, {}, true},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em cntfin: "});
}
