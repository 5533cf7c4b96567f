/*
 * Takes in financial documents as Base64 files, keeps the reading made of them and posts them
 * through a database function. Execute lowers the command name and hands it to one handler, which
 * checks the user's rights first and then works on rows of the session's company. A document is
 * stored by receber, given its reading by extracao and posted by processar; erro, ignorar and
 * limpar take it off that path. Once it is PROCESSADO, the statements of those last three and of
 * extracao no longer match it. Refusals are thrown by Falha.
 */
#include "commands/finance/uCommandDocumentoFinanceiro.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string>

#include "commands/finance/uPermissaoFinanceira.hpp"
#include "commands/uListedJson.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uBase64.hpp"
#include "core/uLookupConfig.hpp"
#include "core/uPasswordHash.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"
#include "peers/uHttpGet.hpp"

namespace {
using T = TCommandDocumentoFinanceiro;

constexpr std::string_view kFinPagar = "FIN_PAGAR";
// Base64 writes four characters for every three bytes begun: 2097152 / 3 rounds up to 699051
// groups, and times 4 that is 2796204. It must change together with kMaxBytes.
constexpr size_t kMaxBase64 = 2796204;  // exactly what 2 MiB need
constexpr size_t kMaxBytes = 2097152;
constexpr size_t kMaxLeitura = 16000;
constexpr std::string_view kRegistryPath = "/api/cnpj/v1/";
constexpr std::string_view kRegistryAgent = "User-Agent: TarlixERP/DocumentoFinanceiro";
constexpr long kRegistryConnectMs = 4000;
constexpr long kRegistryReadMs = 5000;

// Refusals leave a handler this way. The noreturn mark tells the compiler that nothing runs after
// a failed check, so pointers and optionals tested by it can be used straight after.
[[noreturn]] void Falha(std::string_view message) {
    throw std::runtime_error(std::string(message));
}

// A JSON member of the request of any type (objects and arrays included); null when absent.
const ordered_json* Membro(const ordered_json& params, std::string_view key) {
    // The pointer leads into params and lasts as long as that object is left unchanged. A member
    // present with the value null gives a pointer to a JSON null, not nullptr; ProcessExtracao
    // tests for both.
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// The name without any folder part (either separator).
std::string SemPastas(const std::string& nome) {
    // Both docs/nota.pdf and docs\nota.pdf give nota.pdf; a name ending in a separator gives an
    // empty text.
    const size_t barra = nome.find_last_of("/\\");
    return barra == std::string::npos ? nome : nome.substr(barra + 1);
}

// A stored reading comes back as JSON text, and a reading stored as a JSON string holds its object as text.
ordered_json LeituraDe(const ordered_json& coluna) {
    ordered_json leitura = ParseStoredJson(TCommandBase::ValueText(coluna, "{}"));
    if (leitura.is_string()) leitura = ParseStoredJson(leitura.get_ref<const std::string&>());
    // Whatever is no object becomes an empty one, so callers can read members without testing.
    return leitura.is_object() ? leitura : ordered_json::object();
}
}  // namespace

void T::RequirePermission(std::string_view modulo, std::string_view acao) {
    ExigirPermissao(*this, modulo, acao);
}

// The right to consult is asked for first in every case, so a user who holds just the other right
// is still refused. An empty modulo ends the check there.
void T::Autorizar(std::string_view modulo, std::string_view acao) {
    RequirePermission(kFinPagar, "consulta");
    if (!modulo.empty()) RequirePermission(modulo, acao);
}

namespace {
// Newest first, and without the arquivo column, so that up to a hundred files are not sent with
// the list; obter returns the whole row.
constexpr TSql kSqlListar{"docfinanceiro.listar", R"sql(
SELECT id, nome, mime, status, motivo, resultado, extraido, criado_em, atualizado_em
  FROM integracao.documento_financeiro
 WHERE idemp = :idemp
 ORDER BY id DESC
 LIMIT 100
)sql"};
}  // namespace

TServerResponse T::ProcessListar(const ordered_json&) {
    Autorizar();
    return Ok("", {{"items", ExecuteQuery(kSqlListar, {{"idemp", CurrentCompanyID()}})}});
}

namespace {
constexpr TSql kSqlObter{"docfinanceiro.obter", R"sql(
SELECT *
  FROM integracao.documento_financeiro
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

// A document of another company matches nothing and answers an empty items list, the same as an
// unknown id.
TServerResponse T::ProcessObter(const ordered_json& params) {
    Autorizar();
    const int64_t id = ReadInt64(params, "id");
    return Ok("", {{"items", ExecuteQuery(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}})}});
}

namespace {
// The event rows are reached through their document, because the company test is made on the
// document's idemp.
constexpr TSql kSqlHistorico{"docfinanceiro.historico", R"sql(
SELECT e.acao, e.dados, e.criado_em, e.usuario_id
  FROM integracao.documento_financeiro_evento e
  JOIN integracao.documento_financeiro d ON d.id = e.documento_id
 WHERE d.id = :id AND d.idemp = :idemp
 ORDER BY e.id DESC
 LIMIT 100
)sql"};
}  // namespace

TServerResponse T::ProcessHistorico(const ordered_json& params) {
    Autorizar();
    const int64_t id = ReadInt64(params, "id");
    return Ok("", {{"items", ExecuteQuery(kSqlHistorico, {{"id", id}, {"idemp", CurrentCompanyID()}})}});
}

namespace {
constexpr TSql kSqlRegras{"docfinanceiro.regras", R"sql(
SELECT cnpj, tipo, escolhas, atualizado_em
  FROM integracao.documento_financeiro_regra
 WHERE idemp = :idemp
 ORDER BY cnpj, tipo
)sql"};
}  // namespace

TServerResponse T::ProcessRegras(const ordered_json&) {
    Autorizar();
    return Ok("", {{"items", ExecuteQuery(kSqlRegras, {{"idemp", CurrentCompanyID()}})}});
}

namespace {
constexpr TSql kSqlRemoverRegra{"docfinanceiro.remover_regra", R"sql(
DELETE FROM integracao.documento_financeiro_regra
 WHERE idemp = :idemp AND cnpj = :cnpj AND tipo = :tipo
RETURNING cnpj
)sql"};
}  // namespace

// Removing a rule asks for the same FIN_CONFIG right as saving one. The CNPJ and tipo are compared
// as sent, and an empty items list means that no rule matched.
TServerResponse T::ProcessRemoverRegra(const ordered_json& params) {
    Autorizar("FIN_CONFIG", "salvar");
    const TSqlParams args{
        {"idemp", CurrentCompanyID()}, {"cnpj", ReadText(params, "cnpj")}, {"tipo", ReadText(params, "tipo")}};
    return Ok("", {{"items", ExecuteQuery(kSqlRemoverRegra, args)}});
}

namespace {
// A second upload of the same file (or a concurrent one) inserts nothing: the stored document answers.
constexpr TSql kSqlReceber{"docfinanceiro.receber", R"sql(
INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash)
VALUES (:idemp, :usuario, left(:nome, 180), :mime, :arquivo, :hash)
ON CONFLICT (idemp, hash) DO NOTHING
RETURNING id, status, extraido, resultado
)sql"};
// Comparing the file's text as well as its hash keeps two different files with the same MD5 from
// being taken for one.
constexpr TSql kSqlReceberExistente{"docfinanceiro.receber.existente", R"sql(
SELECT id, status, extraido, resultado
  FROM integracao.documento_financeiro
 WHERE idemp = :idemp AND hash = :hash AND arquivo = :arquivo
)sql"};
}  // namespace

// Checks the text, then the decoded bytes, and then tries the insert. When that returns no row the
// hash is already stored, and the second query fetches that document with its status and reading.
TServerResponse T::ProcessReceber(const ordered_json& params) {
    Autorizar(kFinPagar, "novo");
    const std::string arquivo = ReadText(params, "arquivo");
    const std::string mime = ReadText(params, "mime");
    if (arquivo.empty() || arquivo.size() > kMaxBase64) Falha("Arquivo deve ter até 2 MB");
    // Canonical Base64 only: the decoder skips blanks and missing padding, re-encoding does not.
    const std::optional<std::string> file = DecodeBase64(arquivo);
    if (!file || file->empty() || file->size() > kMaxBytes || EncodeBase64(*file) != arquivo) Falha("Arquivo inválido");
    if (!ConteudoDoTipo(mime, *file)) Falha("Envie PDF, JPG, PNG ou WebP válido");
    const std::string hash = CriptografarSenha(*file);  // lower-case hex MD5 of the bytes
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"usuario", CurrentUserID()},
        {"nome", SemPastas(ReadText(params, "nome", "documento"))},
        {"mime", mime},
        {"arquivo", arquivo},
        {"hash", hash}};
    ordered_json rows = ExecuteQuery(kSqlReceber, args);
    if (rows.empty())
        rows =
            ExecuteQuery(kSqlReceberExistente, {{"idemp", CurrentCompanyID()}, {"hash", hash}, {"arquivo", arquivo}});
    // Reached when the hash is taken by a different text, or when the stored document was deleted
    // between the two statements.
    if (rows.empty()) Falha("Conflito de integridade do arquivo");
    return Ok("", {{"items", std::move(rows)}});
}

namespace {
// The reading and its event in one statement; a reading changed since the client read it is kept.
constexpr TSql kSqlExtracao{"docfinanceiro.extracao", R"sql(
WITH doc AS (
    UPDATE integracao.documento_financeiro
       SET extraido = CAST(:extraido AS jsonb), status = 'PENDENTE', motivo = '', atualizado_em = now()
     WHERE id = :id AND idemp = :idemp AND status <> 'PROCESSADO'
       AND (CAST(:esperado AS jsonb) IS NULL OR extraido = CAST(:esperado AS jsonb))
    RETURNING id
)
INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)
SELECT id, :usuario, :acao, CAST(:extraido AS jsonb) FROM doc
RETURNING documento_id AS id
)sql"};
}  // namespace

// Stores a new reading and sets the document back to PENDENTE. An esperado that is absent or null
// skips the comparison; otherwise the update takes place only while the stored reading still
// equals it. Equality of jsonb ignores blanks and the order of keys, so a client may send the
// reading back formatted differently.
TServerResponse T::ProcessExtracao(const ordered_json& params) {
    Autorizar(kFinPagar, "salvar");
    const ordered_json* extraido = Membro(params, "extraido");
    if (!extraido || !extraido->is_object()) Falha("Dados de leitura ausentes");
    CheckJsonStorable("extraido", *extraido);  // jsonb keeps no NUL
    const std::string leitura = extraido->dump();
    if (leitura.size() > kMaxLeitura) Falha("Dados de leitura muito grandes");
    const ordered_json* esperado = Membro(params, "esperado");
    if (esperado) CheckJsonStorable("esperado", *esperado);
    const TSqlParams args{
        {"id", ReadInt64(params, "id")},
        {"idemp", CurrentCompanyID()},
        {"usuario", CurrentUserID()},
        {"extraido", leitura},
        {"esperado", esperado && !esperado->is_null() ? TSqlValue(esperado->dump()) : TSqlValue()},
        {"acao", ReadText(params, "acao", "LEITURA")}};
    ordered_json rows = ExecuteQuery(kSqlExtracao, args);
    // No row covers three cases the message does not tell apart: an unknown document, one already
    // PROCESSADO and a stored reading that differs from esperado.
    if (rows.empty()) Falha("Documento não editável ou não encontrado");
    return Ok("", {{"items", std::move(rows)}});
}

namespace {
// Documents that are IGNORADO or PROCESSADO keep their status. Unlike extracao and ignorar, this
// writes no event.
constexpr TSql kSqlErro{"docfinanceiro.erro", R"sql(
UPDATE integracao.documento_financeiro
   SET status = 'ERRO', motivo = left(:motivo, 1000), atualizado_em = now()
 WHERE id = :id AND idemp = :idemp AND status IN ('NOVO', 'ERRO', 'PENDENTE')
RETURNING id
)sql"};
}  // namespace

TServerResponse T::ProcessErro(const ordered_json& params) {
    Autorizar(kFinPagar, "salvar");
    const TSqlParams args{
        {"id", ReadInt64(params, "id")},
        {"idemp", CurrentCompanyID()},
        {"motivo", ReadText(params, "motivo", "Falha na leitura")}};
    return Ok("", {{"items", ExecuteQuery(kSqlErro, args)}});
}

namespace {
// The event is inserted from the rows the UPDATE returns, so a document not found or already
// PROCESSADO gets neither change nor event.
constexpr TSql kSqlIgnorar{"docfinanceiro.ignorar", R"sql(
WITH doc AS (
    UPDATE integracao.documento_financeiro
       SET status = 'IGNORADO', atualizado_em = now()
     WHERE id = :id AND idemp = :idemp AND status <> 'PROCESSADO'
    RETURNING id
)
INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao)
SELECT id, :usuario, 'IGNORADO' FROM doc
RETURNING documento_id AS id
)sql"};
}  // namespace

TServerResponse T::ProcessIgnorar(const ordered_json& params) {
    Autorizar(kFinPagar, "alterar");
    const TSqlParams args{{"id", ReadInt64(params, "id")}, {"idemp", CurrentCompanyID()}, {"usuario", CurrentUserID()}};
    return Ok("", {{"items", ExecuteQuery(kSqlIgnorar, args)}});
}

namespace {
// The row lock waits for a posting in progress and the status is checked again after it.
constexpr TSql kSqlLimpar{"docfinanceiro.limpar", R"sql(
WITH doc AS (
    SELECT id FROM integracao.documento_financeiro
     WHERE id = :id AND idemp = :idemp AND status <> 'PROCESSADO'
       FOR UPDATE
), eventos AS (
    DELETE FROM integracao.documento_financeiro_evento WHERE documento_id IN (SELECT id FROM doc)
)
DELETE FROM integracao.documento_financeiro
 WHERE id IN (SELECT id FROM doc)
RETURNING id
)sql"};
}  // namespace

// Deletes the events and the document in one statement. This also frees its hash, so the same file
// can be received again as a new document.
TServerResponse T::ProcessLimpar(const ordered_json& params) {
    Autorizar(kFinPagar, "alterar");
    ordered_json rows = ExecuteQuery(kSqlLimpar, {{"id", ReadInt64(params, "id")}, {"idemp", CurrentCompanyID()}});
    if (rows.empty()) Falha("Documento já lançado ou não encontrado");
    return Ok("", {{"items", std::move(rows)}});
}

namespace {
// What a posting's choices name: of a company the session's company may reach (or shared), whether sent now or
// kept as a rule.
constexpr TCompanyRefKey kRefsEscolhas[] = {
    {"idhistp", TCompanyRef::HistoricoPadrao},
    {"idcnt", TCompanyRef::ContaFinanceira},
    {"idforma", TCompanyRef::FormaPagamento},
};

// An invalid CNPJ empties the SELECT and so inserts nothing, which ProcessRegra reads as the
// refusal. A second save for the same company, CNPJ and tipo replaces the stored choices as a
// whole; it does not merge them.
constexpr TSql kSqlRegra{"docfinanceiro.regra", R"sql(
INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id)
SELECT :idemp, :cnpj, :tipo, CAST(:escolhas AS jsonb), :usuario
 WHERE integracao.doc_cnpj_valido(:cnpj)
ON CONFLICT (idemp, cnpj, tipo) DO UPDATE
   SET escolhas = EXCLUDED.escolhas, usuario_id = EXCLUDED.usuario_id, atualizado_em = now()
RETURNING cnpj, tipo, escolhas, atualizado_em
)sql"};
}  // namespace

TServerResponse T::ProcessRegra(const ordered_json& params) {
    Autorizar("FIN_CONFIG", "salvar");
    const ordered_json* escolhas = Membro(params, "escolhas");
    if (!escolhas || !escolhas->is_object()) Falha("Escolhas ausentes");
    CheckJsonStorable("escolhas", *escolhas);
    std::string texto = escolhas->dump();
    CheckListedJsonSize("escolhas", texto);  // the rules are listed all at once
    RequireReachableRefs(*escolhas, kRefsEscolhas);
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"usuario", CurrentUserID()},
        {"cnpj", ReadText(params, "cnpj")},
        {"tipo", ReadText(params, "tipo")},
        {"escolhas", std::move(texto)}};
    ordered_json rows = ExecuteQuery(kSqlRegra, args);
    if (rows.empty()) Falha("CNPJ inválido para regra");
    return Ok("", {{"items", std::move(rows)}});
}

namespace {
constexpr TSql kSqlLeitura{"docfinanceiro.processar.leitura", R"sql(
SELECT extraido
  FROM integracao.documento_financeiro
 WHERE id = :id AND idemp = :idemp
)sql"};
// The reading the posting will take, locked: an edit of it waits until the posting is in.
constexpr TSql kSqlLeituraBloqueada{"docfinanceiro.processar.leitura_bloqueada", R"sql(
SELECT extraido
  FROM integracao.documento_financeiro
 WHERE id = :id AND idemp = :idemp
   FOR UPDATE
)sql"};
// The posting functions as their migration defines them, put in place on a database that ran it before they changed
// (one statement, so that it runs as one through the transaction helper).
constexpr std::string_view kSqlFuncoesDocFinanceiro =
#include "commands/finance/uDocFinanceiroSql.inc"
    ;
const std::string& SqlFuncoesDocFinanceiro() {
    // Built on the first call and kept. The wrapping tag must not occur inside the included text,
    // or the block would end early there.
    static const std::string sql =
        "DO $doc_financeiro$\nBEGIN\n" + std::string(kSqlFuncoesDocFinanceiro) + "\nEND\n$doc_financeiro$";
    return sql;
}
constexpr TSql kSqlProcessar{"docfinanceiro.processar", R"sql(
SELECT integracao.doc_processar(
           :idemp, :usuario, :id, :manual, CAST(:escolhas AS jsonb), CAST(:cadastro AS jsonb)) AS resultado
)sql"};
}  // namespace

// Posts a document in two stages. Outside the transaction it puts the database functions in place,
// reads the document and asks the registry about the supplier; inside, it locks the document,
// checks references and dates and calls doc_processar. This order keeps the network wait out of
// the time the row is locked.
TServerResponse T::ProcessProcessar(const ordered_json& params) {
    Autorizar(kFinPagar, "salvar");
    EnsureOnce("integracao.doc_processar", SqlFuncoesDocFinanceiro());
    const int64_t id = ReadInt64(params, "id");
    const std::optional<ordered_json> doc = QueryOne(kSqlLeitura, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) Falha("Documento não encontrado");
    const ordered_json leitura = LeituraDe(Membro(*doc, "extraido") ? *Membro(*doc, "extraido") : ordered_json());
    const std::string cadastro = SupplierRegistry(ReadText(leitura, "fornecedor_cnpj"));
    const ordered_json* escolhas = Membro(params, "escolhas");
    if (escolhas) CheckJsonStorable("escolhas", *escolhas);
    // Absent choices go as an empty object, since the statement casts the text to jsonb.
    std::string texto = escolhas ? escolhas->dump() : std::string("{}");
    CheckListedJsonSize("escolhas", texto);  // bounded as a stored rule's choices are
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"usuario", CurrentUserID()},
        {"id", id},
        {"manual", ReadBool(params, "manual")},
        {"escolhas", std::move(texto)},
        {"cadastro", cadastro}};
    // The bill's dates are those money is posted on; a text that is no date is the posting function's to refuse.
    ordered_json items = InTransaction([&](TTransaction& tx) {
        // Read again under the lock, because the document may have been changed or deleted since
        // the first read.
        const std::optional<ordered_json> bloqueado =
            tx.QueryOne(kSqlLeituraBloqueada, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (!bloqueado) Falha("Documento não encontrado");
        // What the posting names is held until it commits.
        if (escolhas && escolhas->is_object()) RequireReachableRefs(*escolhas, kRefsEscolhas);
        const ordered_json lida =
            LeituraDe(Membro(*bloqueado, "extraido") ? *Membro(*bloqueado, "extraido") : ordered_json());
        for (const std::string_view campo : {"emissao", "vencimento", "pagamento"}) {
            // Tests the shape alone: yyyy-mm-dd has ten characters with dashes at 4 and 7, while
            // dd/mm/yyyy has ten but no dashes there and is left to doc_processar. An empty text
            // is passed over too.
            const std::string data = ReadText(lida, campo, {}, true);
            if (data.size() == 10 && data[4] == '-' && data[7] == '-') CheckMoneyDate(campo, data);
        }
        return tx.Query(kSqlProcessar, args);
    });
    // A document kept for review is answered as success, as callers expect: the data says nothing was posted, and why.
    const ordered_json* resultado = items.empty() ? nullptr : Membro(items[0], "resultado");
    // The result may arrive as an object or as JSON text, and LeituraDe accepts the text. It is
    // copied here because resultado points into items, which is moved away below.
    const ordered_json posting =
        resultado && resultado->is_object() ? *resultado : LeituraDe(resultado ? *resultado : ordered_json());
    const bool lancado = ReadText(posting, "status") == "PROCESSADO";
    ordered_json data = {{"items", std::move(items)}, {"lancado", lancado}};
    if (!lancado) data["motivo"] = ReadText(posting, "motivo");
    return Ok("", std::move(data));
}

namespace {
// The CNPJ normalised as the posting does; asked about only when valid and unknown to the company.
constexpr TSql kSqlRegistroNecessario{"docfinanceiro.registro", R"sql(
SELECT n.cnpj,
       integracao.doc_cnpj_valido(n.cnpj)
       AND NOT EXISTS (
           SELECT 1 FROM geral.frndor f
            WHERE (f.codemp = :idemp OR f.cmpemp IS TRUE)
              AND upper(regexp_replace(coalesce(f.cgc, ''), '[./[:space:]-]', '', 'g')) = n.cnpj) AS consultar
  FROM (SELECT upper(regexp_replace(:cnpj, '[./[:space:]-]', '', 'g')) AS cnpj) n
)sql"};
}  // namespace

// Returns the registry's answer as JSON text, or {} when there is nothing to ask or the lookup
// fails, so that a posting does not stop for the outside service.
std::string T::SupplierRegistry(const std::string& cnpjLido) {
    const std::optional<ordered_json> row =
        QueryOne(kSqlRegistroNecessario, {{"idemp", CurrentCompanyID()}, {"cnpj", cnpjLido}});
    if (!row || !ReadBool(*row, "consultar")) return "{}";
    // Normalised by the statement, ab.cde.fgh/0001-00 becoming ABCDEFGH000100, and so fit both for
    // the request path and for the comparison with the answer.
    const std::string cnpj = ReadText(*row, "cnpj");
    std::string base = LookupConfig().BrasilApiURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return "{}";
    try {
        const THttpAnswer answer = HttpGet(
            base + std::string(kRegistryPath) + UrlEncode(cnpj),
            {std::string(kRegistryAgent)},
            kRegistryConnectMs,
            kRegistryReadMs
        );
        // This throw and the one below land in the function's own catch, so a refused answer is
        // logged and treated like a failed connection.
        if (answer.Status < 200 || answer.Status > 299) throw std::runtime_error(fmt::format("HTTP {}", answer.Status));
        const ordered_json doc = ParseJsonText(answer.Body);
        if (!doc.is_object() || ReadText(doc, "cnpj") != cnpj)
            throw std::runtime_error("resposta não é o cadastro do CNPJ consultado");
        return doc.dump();
    } catch (const std::exception& e) {
        Logger().Warningf("BrasilAPI CNPJ: {}", e.what());
        return "{}";
    }
}

TServerResponse T::ProcessDesconhecido(const ordered_json&) {
    // Throws for a user without the reading right, who thus gets that refusal rather than the
    // unknown-command text.
    Autorizar();
    Falha("Comando de documento financeiro desconhecido");
}

TServerResponse T::Execute(std::string_view command, const ordered_json& params) {
    static constexpr std::string_view kDesconhecido = "docfinanceiro.?";
    static constexpr TAction<T> kActions[] = {
        // failures answer the message alone
        {"docfinanceiro.listar", &T::ProcessListar, ""},
        {"docfinanceiro.obter", &T::ProcessObter, ""},
        {"docfinanceiro.historico", &T::ProcessHistorico, ""},
        {"docfinanceiro.regras", &T::ProcessRegras, ""},
        {"docfinanceiro.remover_regra", &T::ProcessRemoverRegra, ""},
        {"docfinanceiro.receber", &T::ProcessReceber, ""},
        {"docfinanceiro.extracao", &T::ProcessExtracao, ""},
        {"docfinanceiro.erro", &T::ProcessErro, ""},
        {"docfinanceiro.ignorar", &T::ProcessIgnorar, ""},
        {"docfinanceiro.limpar", &T::ProcessLimpar, ""},
        {"docfinanceiro.regra", &T::ProcessRegra, ""},
        {"docfinanceiro.processar", &T::ProcessProcessar, ""},
        {kDesconhecido, &T::ProcessDesconhecido, ""},
    };
    // An unlisted command still passes the module's reading right first, then answers its own text alone.
    const std::string lower = ToLowerAscii(command);
    // The table's names are in lower case, so DocFinanceiro.Listar is looked up as
    // docfinanceiro.listar.
    const bool listed =
        std::any_of(std::begin(kActions), std::end(kActions), [&](const TAction<T>& a) { return a.Name == lower; });
    // The view points into lower, which lives until Dispatch returns. An unlisted name is replaced
    // by the placeholder entry, since passing it through would bypass ProcessDesconhecido.
    return Dispatch(kActions, listed ? std::string_view(lower) : kDesconhecido, params);
}
