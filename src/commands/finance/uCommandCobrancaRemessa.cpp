// Remittance batches of the module "cobranca": generated or registered boletos of one account under the account's
// next remittance number, handed out whole to an outside file generator. No call reaches the fiscal service and no
// boleto changes state here.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "commands/finance/uCommandCobrancaBancaria.hpp"
#include "commands/uConfigurationRight.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uplatform.hpp"

using C = TCommandCobrancaBancaria;

namespace {
constexpr TSql kSqlListarRemessas{"cobranca.remessas", R"sql(
SELECT r.id, r.idemp, r.idconta, r.numero, r.layout_cnab, r.status, r.nome_arquivo, r.hash_arquivo, r.quantidade,
       r.valor_total, r.mensagem_erro, r.criado_em, r.gerado_em, r.enviado_em, r.processado_em,
       COALESCE(a.nome, '') AS conta
  FROM financeiro.cobranca_remessa r
  LEFT JOIN financeiro.tb002 a ON a.id = r.idconta AND a.idemp = r.idemp
 WHERE r.idemp = :idemp
 ORDER BY r.criado_em DESC, r.id DESC
)sql"};
}  // namespace

TServerResponse C::ProcessListarRemessas(const ordered_json&) {
    ordered_json items = ExecuteQuery(kSqlListarRemessas, {{"idemp", CurrentCompanyID()}});
    const size_t total = items.size();
    return Ok("", {{"items", std::move(items)}, {"total", total}});
}

namespace {
constexpr std::string_view kListaInvalida = "Lista de cobranças inválida";

// The boleto ids of "12, 7,9": digits, commas and blanks only, and no empty element between commas.
std::vector<int64_t> LerIdsCobranca(const std::string& texto) {
    for (const char c : texto)
        if (!(c >= '0' && c <= '9') && c != ',' && c != ' ' && c != '\t') TCommandBase::Refuse(kListaInvalida);
    std::vector<int64_t> ids;
    size_t inicio = 0;
    while (inicio <= texto.size()) {
        const size_t virgula = std::min(texto.find(',', inicio), texto.size());
        const std::string item = TrimCopy(std::string_view(texto).substr(inicio, virgula - inicio));
        int64_t id = 0;
        const auto [fim, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (item.empty() || ec != std::errc() || fim != item.data() + item.size()) TCommandBase::Refuse(kListaInvalida);
        ids.push_back(id);
        TCommandBase::CheckListSize("ids", ids.size());
        inicio = virgula + 1;
    }
    return ids;
}

// The first listed boleto of the company held by a batch other than :idremessa whose file is handed out, made or
// sent, or (when asked) still in preparation: a failed batch holds nothing.
constexpr TSql kSqlEmOutraRemessa{"cobranca.remessa.em_outra", R"sql(
SELECT i.idcobranca AS id, r.numero, r.status
  FROM financeiro.cobranca_remessa_item i
  JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
 WHERE i.idcobranca = ANY(CAST(:ids AS bigint[])) AND r.idemp = :idemp AND r.id <> :idremessa
   AND r.status IN ('AGUARDANDO_GERACAO', 'GERADA', 'ENVIADA', :emPreparacao)
 ORDER BY i.idcobranca, r.numero
 LIMIT 1
)sql"};
std::string MensagemEmOutraRemessa(const ordered_json& row) {
    return fmt::format(
        "Cobrança {} já está na remessa {} ({}): vai ao banco por ela",
        TCommandBase::ReadInt64(row, "id"),
        TCommandBase::ReadInt64(row, "numero"),
        ToLowerAscii(TCommandBase::ReadText(row, "status"))
    );
}
std::optional<ordered_json> EmOutraRemessa(
    TTransaction& tx, const TSqlValue& ids, int idemp, int64_t idremessa, bool mesmoEmPreparacao
) {
    return tx.QueryOne(
        kSqlEmOutraRemessa,
        {{"ids", ids},
         {"idemp", idemp},
         {"idremessa", idremessa},
         {"emPreparacao", std::string(mesmoEmPreparacao ? "EM_PREPARACAO" : "")}}
    );
}

// Whether one listed id is a boleto of the company.
constexpr TSql kSqlAlgumaCobranca{"cobranca.criarremessa_alguma", R"sql(
SELECT 1 FROM financeiro.cobranca_bancaria b WHERE b.id = ANY(CAST(:ids AS bigint[])) AND b.idemp = :idemp LIMIT 1
)sql"};

// The number is taken and used in one statement: the account's row lock orders concurrent creations.
constexpr TSql kSqlCriarRemessa{"cobranca.criarremessa", R"sql(
WITH conta AS (
    UPDATE financeiro.tb002
       SET ultnumremessa = COALESCE(ultnumremessa, 0) + 1
     WHERE id = :idconta AND idemp = :idemp
    RETURNING id, idemp, ultnumremessa, COALESCE(NULLIF(coblayoutremss, ''), '240') AS layout
)
INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, layout_cnab)
SELECT idemp, id, ultnumremessa, layout FROM conta
RETURNING id
)sql"};
// The boletos (of the company) a batch step reads, and their titles, are locked before anything of them is read:
// titles first, as a settlement takes them, then the boletos. A settlement, write-off or operation in flight is
// waited for, and the statements that follow, reading anew, see what it did.
constexpr TSql kSqlTravarTitulos{"cobranca.remessa.travar_titulos", R"sql(
SELECT t.id
  FROM financeiro.cobranca_bancaria b
  JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
 WHERE b.id = ANY(CAST(:ids AS bigint[])) AND b.idemp = :idemp
 ORDER BY t.id
   FOR SHARE OF t
)sql"};
// The boletos exclusively: two batches naming one boleto are made or moved on one after the other, the second seeing
// the first (a boleto reaches the bank in one file only).
constexpr TSql kSqlTravarCobrancas{"cobranca.remessa.travar_cobrancas", R"sql(
SELECT b.id FROM financeiro.cobranca_bancaria b
 WHERE b.id = ANY(CAST(:ids AS bigint[])) AND b.idemp = :idemp
 ORDER BY b.id
   FOR NO KEY UPDATE OF b
)sql"};
void TravarCobrancas(TTransaction& tx, const TSqlValue& ids, int idemp) {
    tx.Query(kSqlTravarTitulos, {{"ids", ids}, {"idemp", idemp}});
    tx.Query(kSqlTravarCobrancas, {{"ids", ids}, {"idemp", idemp}});
}

// A boleto out at the bank, or awaiting confirmation of what the bank did, is not put in a remittance: its state
// there is not known. Nor one whose title is no longer open (settled, binned): the bank would charge it again. Its row
// is locked, so a registration or cancellation that marks it waits for the batch.
constexpr TSql kSqlIncluirItens{"cobranca.criarremessa_itens", R"sql(
INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca)
SELECT :idremessa, b.id
  FROM financeiro.cobranca_bancaria b
 WHERE b.id = ANY(CAST(:ids AS bigint[]))
   AND b.idemp = :idemp AND b.idconta = :idconta AND b.status IN ('GERADA', 'REGISTRADA')
   AND NOT (b.status = 'REGISTRADA' AND b.registrado_em IS NOT NULL)
   AND (b.em_processamento IS NULL OR b.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND EXISTS (SELECT 1 FROM financeiro.tb001 t
                WHERE t.id = b.idtitulo AND t.idemp = b.idemp AND t.status IN ('A', 'P', 'I'))
   FOR SHARE OF b
ON CONFLICT (idremessa, idcobranca) DO NOTHING
)sql"};
// A boleto of the list the bank registered through the service: the file's plain entry would register its nosso
// número at the bank a second time.
constexpr TSql kSqlRegistradaOnline{"cobranca.criarremessa_registrada_online", R"sql(
SELECT b.id FROM financeiro.cobranca_bancaria b
 WHERE b.id = ANY(CAST(:ids AS bigint[])) AND b.idemp = :idemp AND b.status = 'REGISTRADA'
   AND b.registrado_em IS NOT NULL
 ORDER BY b.id LIMIT 1
)sql"};
constexpr TSql kSqlTotalizar{"cobranca.criarremessa_totais", R"sql(
UPDATE financeiro.cobranca_remessa r
   SET quantidade = s.quantidade, valor_total = s.valor_total
  FROM (SELECT count(*) AS quantidade, COALESCE(sum(b.valor), 0) AS valor_total
          FROM financeiro.cobranca_remessa_item i
          JOIN financeiro.cobranca_bancaria b ON b.id = i.idcobranca
         WHERE i.idremessa = :idremessa) s
 WHERE r.id = :idremessa AND r.idemp = :idemp
)sql"};
}  // namespace

TServerResponse C::ProcessCriarRemessa(const ordered_json& params) {
    const int idconta = ReadInt(params, "idconta");
    const std::string texto = ReadText(params, "ids", {}, true);
    if (idconta < 1 || texto.empty()) Refuse("Conta e cobranças são obrigatórias");
    const std::vector<int64_t> ids = LerIdsCobranca(texto);
    const int idemp = CurrentCompanyID();
    const auto lista = IntArrayParam(ids);
    // Numbering, items and totals stand or fall together: a failure gives the number back.
    const int64_t id = InTransaction([&](TTransaction& tx) {
        const ordered_json novo = tx.ScalarJson(kSqlCriarRemessa, {{"idconta", idconta}, {"idemp", idemp}});
        if (novo.is_null()) Refuse("Conta financeira não encontrada");
        // A list naming no boleto of the company would leave an empty batch answered as created, its number used
        // up: refused, and the rollback gives the number back.
        if (tx.ScalarJson(kSqlAlgumaCobranca, {{"ids", lista}, {"idemp", idemp}}).is_null())
            Refuse("Nenhuma cobrança da empresa na lista");
        const int64_t idremessa = ValueInt64(novo);
        TravarCobrancas(tx, lista, idemp);
        // One boleto, one live batch: a second file would charge it twice.
        if (const std::optional<ordered_json> outra = EmOutraRemessa(tx, lista, idemp, idremessa, true))
            Refuse(MensagemEmOutraRemessa(*outra));
        if (const ordered_json online = tx.ScalarJson(kSqlRegistradaOnline, {{"ids", lista}, {"idemp", idemp}});
            !online.is_null())
            Refuse(fmt::format(
                "Cobrança {} já registrada no banco pelo VexaFiscal: a remessa a levaria ao banco como nova entrada",
                ValueInt64(online)
            ));
        // A batch that would hold nothing is no batch: refused, and the rollback gives the number back.
        if (tx.Command(
                kSqlIncluirItens, {{"idremessa", idremessa}, {"ids", lista}, {"idemp", idemp}, {"idconta", idconta}}
            ) == 0)
            Refuse("Nenhuma cobrança gerada ou registrada desta conta na lista");
        tx.Command(kSqlTotalizar, {{"idremessa", idremessa}, {"idemp", idemp}});
        return idremessa;
    });
    return Ok("Lote de remessa criado", {{"id", id}});
}

namespace {
// The batch's boletos, as an array's text.
constexpr TSql kSqlCobrancasDoLote{"cobranca.remessa.cobrancas", R"sql(
SELECT CAST(COALESCE(array_agg(i.idcobranca), '{}') AS text)
  FROM financeiro.cobranca_remessa_item i
  JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
 WHERE i.idremessa = :id AND r.idemp = :idemp
)sql"};
// The batch's boletos, share-locked so none is taken for an operation (nor its title closed: the title's trigger
// locks the boleto) while the batch is handed out, confirmed or marked sent; the first that is no longer generated
// or registered, is out at the bank (a live mark) or whose title is no longer open, if any.
constexpr TSql kSqlItemForaDoLote{"cobranca.remessa.fora", R"sql(
SELECT x.id, x.status, x.aberto
  FROM (SELECT b.id, b.status, b.em_processamento,
               COALESCE((SELECT t.status IN ('A', 'P', 'I') FROM financeiro.tb001 t
                          WHERE t.id = b.idtitulo AND t.idemp = b.idemp), FALSE) AS aberto
          FROM financeiro.cobranca_remessa_item i
          JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
          JOIN financeiro.cobranca_bancaria b ON b.id = i.idcobranca AND b.idemp = r.idemp
         WHERE i.idremessa = :id AND r.idemp = :idemp
         ORDER BY b.id
           FOR SHARE OF b) x
 WHERE x.status NOT IN ('GERADA', 'REGISTRADA') OR x.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
    OR NOT x.aberto
 ORDER BY x.id
 LIMIT 1
)sql"};

// Inside the transaction that moves the batch on: refuses it (everything rolls back) when one of its boletos must
// not reach, or be reported at, the bank any more.
void RecusarItemForaDoLote(TTransaction& tx, int64_t id, int idemp) {
    const std::string cobrancas = tx.ScalarJson(kSqlCobrancasDoLote, {{"id", id}, {"idemp", idemp}}).get<std::string>();
    TravarCobrancas(tx, cobrancas, idemp);
    // Batches made before one boleto was kept to one batch may share it: only the first to move on takes it.
    if (const std::optional<ordered_json> outra = EmOutraRemessa(tx, cobrancas, idemp, id, false))
        TCommandBase::Refuse(MensagemEmOutraRemessa(*outra) + ": monte um novo lote");
    const std::optional<ordered_json> fora = tx.QueryOne(kSqlItemForaDoLote, {{"id", id}, {"idemp", idemp}});
    if (!fora) return;
    const std::string status = TCommandBase::ReadText(*fora, "status");
    const bool vivo = status == "GERADA" || status == "REGISTRADA";
    const int64_t boleto = TCommandBase::ReadInt64(*fora, "id");
    if (vivo && !TCommandBase::ReadBool(*fora, "aberto"))
        TCommandBase::Refuse(
            fmt::format("Título da cobrança {} da remessa não está em aberto: monte um novo lote", boleto)
        );
    TCommandBase::Refuse(fmt::format(
        "Cobrança {} da remessa está {}: monte um novo lote",
        boleto,
        vivo ? "em processamento no banco" : ToLowerAscii(status)
    ));
}
constexpr TSql kSqlSolicitarRemessa{"cobranca.solicitarremessa", R"sql(
UPDATE financeiro.cobranca_remessa
   SET status = 'AGUARDANDO_GERACAO', mensagem_erro = NULL
 WHERE id = :id AND idemp = :idemp AND quantidade > 0 AND status = 'EM_PREPARACAO'
RETURNING *
)sql"};
// The items as the outside generator needs them, one row each (so the row budget cuts between items): the boleto
// row, the title row without its free-text note, and the payer's identity, documents and address (its notes, which
// a bank file never carries, may be megabytes repeated in every item of the customer, and are never read). One
// item past an answer line is stopped by the database before it is sent.
const std::string kTextoItensRemessa = R"sql(
SELECT x.item
  FROM (SELECT CAST(json_build_object('cobranca', to_json(b), 'titulo', to_jsonb(t) - 'obs',
                                      'pagador', CASE WHEN t.tipfav = 'C' THEN json_build_object(
                                          'cod', c.cod, 'codemp', c.codemp, 'nome', c.nome, 'nomefnt', c.nomefnt,
                                          'nomebol', c.nomebol, 'stafisjrd', c.stafisjrd, 'cpf', c.cpf,
                                          'cgc', c.cgc, 'rg', c.rg, 'ine', c.ine, 'fone', c.fone,
                                          'fone2', c.fone2, 'email', c.email, 'endrco', c.endrco,
                                          'numend', c.numend, 'compend', c.compend, 'bairro', c.bairro,
                                          'cep', c.cep, 'codmun', c.codmun, 'nomemun', c.nomemun,
                                          'uf', c.uf) END) AS text) AS item
          FROM financeiro.cobranca_remessa_item i
          JOIN financeiro.cobranca_bancaria b ON b.id = i.idcobranca
          LEFT JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
          LEFT JOIN geral.clientes c ON t.tipfav = 'C' AND c.cod = t.idfav
         WHERE i.idremessa = :id) x
 WHERE )sql" + RowFitsSql("octet_length(x.item)", "CAST(:limite AS bigint)");
const TSql kSqlItensRemessa{"cobranca.remessa_itens", kTextoItensRemessa};
}  // namespace

TServerResponse C::ProcessSolicitarRemessa(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    // The batch moves on only with an answer that can be sent: a refusal of what it reads rolls the move back.
    std::optional<ordered_json> remessa = InTransaction([&](TTransaction& tx) {
        std::optional<ordered_json> lote =
            tx.QueryOne(kSqlSolicitarRemessa, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (!lote) return lote;
        // A boleto written off, paid or out at the bank since the batch was made must not reach a bank file.
        RecusarItemForaDoLote(tx, id, CurrentCompanyID());
        std::string itens = "[";
        for (const ordered_json& row :
             tx.Query(kSqlItensRemessa, {{"id", id}, {"limite", static_cast<int64_t>(kMaxAnswerBytes)}})) {
            if (itens.size() > 1) itens += ", ";
            itens += row["item"].get_ref<const std::string&>();
        }
        itens += "]";
        (*lote)["itens"] = std::move(itens);
        if (!FitsInAnswer(*lote)) Refuse(kAnswerTooLarge);
        return lote;
    });
    if (!remessa) return Fail("Remessa vazia ou em estado inválido");
    return Ok(
        "Remessa pronta para geração pelo VexaFiscal",
        {{"requisicao_vexafiscal", std::move(*remessa)}, {"integracao_pendente", true}}
    );
}

namespace {
constexpr TSql kSqlConfirmarRemessa{"cobranca.confirmarremessa", R"sql(
UPDATE financeiro.cobranca_remessa
   SET status = CASE WHEN CAST(:sucesso AS boolean) THEN 'GERADA' ELSE 'ERRO' END,
       nome_arquivo = :nome_arquivo, hash_arquivo = :hash_arquivo, mensagem_erro = :erro,
       gerado_em = CASE WHEN CAST(:sucesso AS boolean) THEN CURRENT_TIMESTAMP ELSE gerado_em END
 WHERE id = :id AND idemp = :idemp AND status = 'AGUARDANDO_GERACAO'
)sql"};
}  // namespace

TServerResponse C::ProcessConfirmarRemessa(const ordered_json& params) {
    // A result reported by an outside generator instead of the service is a control: the configuration right.
    if (!HoldsRightOfControl(*this, "cobranca.confirmarremessa")) return Fail(std::string(kSemDireitoConfiguracao));
    const int64_t id = ReadInt64(params, "id");
    const bool sucesso = ReadBool(params, "sucesso", false);
    const std::string nomeArquivo = ReadText(params, "nome_arquivo");
    const std::string hashArquivo = ReadText(params, "hash_arquivo");
    const std::string erro = ReadText(params, "erro");
    // A file made of a boleto written off or of a title closed since the hand-out is not recorded as ready for the
    // bank (its failure may be).
    const int n = InTransaction([&](TTransaction& tx) {
        const int movidas = tx.Command(
            kSqlConfirmarRemessa,
            {{"id", id},
             {"idemp", CurrentCompanyID()},
             {"sucesso", sucesso},
             {"nome_arquivo", nomeArquivo},
             {"hash_arquivo", hashArquivo},
             {"erro", erro}}
        );
        if (movidas > 0 && sucesso) RecusarItemForaDoLote(tx, id, CurrentCompanyID());
        return movidas;
    });
    if (n == 0) return Fail("Remessa não aguarda retorno");
    RegistrarAuditoria(
        "cobranca.confirmarremessa",
        fmt::format(
            "id={} | sucesso={} | nome_arquivo={} | hash_arquivo={} | erro={}",
            id,
            sucesso,
            nomeArquivo,
            hashArquivo,
            erro
        )
    );
    return Ok("Retorno da remessa registrado");
}

namespace {
constexpr TSql kSqlMarcarEnviada{"cobranca.marcarremessaenviada", R"sql(
UPDATE financeiro.cobranca_remessa
   SET status = 'ENVIADA', enviado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'GERADA'
)sql"};
}  // namespace

namespace {
constexpr TSql kSqlRemessaQueLeva{"cobranca.remessa_que_leva", R"sql(
SELECT r.numero, r.status
  FROM financeiro.cobranca_remessa_item i
  JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
 WHERE i.idcobranca = :id AND r.idemp = :idemp
   AND r.status IN ('AGUARDANDO_GERACAO', 'GERADA', 'ENVIADA', :emPreparacao)
 ORDER BY r.numero
 LIMIT 1
)sql"};
}  // namespace

std::string C::RemessaQueLeva(int64_t id, bool mesmoEmPreparacao) {
    const std::optional<ordered_json> r = QueryOne(
        kSqlRemessaQueLeva,
        {{"id", id},
         {"idemp", CurrentCompanyID()},
         {"emPreparacao", std::string(mesmoEmPreparacao ? "EM_PREPARACAO" : "")}}
    );
    if (!r) return {};
    return fmt::format(
        "Cobrança está na remessa {} ({}): o banco a recebe pelo arquivo",
        ReadInt64(*r, "numero"),
        ToLowerAscii(ReadText(*r, "status"))
    );
}

TServerResponse C::ProcessMarcarEnviada(const ordered_json& params) {
    // That the file reached the bank is reported by an outside agent: a control, as the generation's result.
    if (!HoldsRightOfControl(*this, "cobranca.marcarremessaenviada")) return Fail(std::string(kSemDireitoConfiguracao));
    const int64_t id = ReadInt64(params, "id");
    // Nor is it sent while holding a boleto written off or a title closed since it was made.
    const int n = InTransaction([&](TTransaction& tx) {
        const int movidas = tx.Command(kSqlMarcarEnviada, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (movidas > 0) RecusarItemForaDoLote(tx, id, CurrentCompanyID());
        return movidas;
    });
    if (n == 0) return Fail("Remessa ainda não foi gerada");
    return Ok("Remessa marcada como enviada");
}
