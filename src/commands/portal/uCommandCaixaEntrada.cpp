/*
 * Answers the inbox commands for the session's company: Execute maps a command name to a handler,
 * which reads its parameters, runs statements bound to CurrentCompanyID() and returns Ok or Fail.
 * Listing, summary, opening and history only read. Posting, status change and assignment write the
 * entry and, through RegistrarHistorico, a history row inside one transaction. The last two first
 * read the entry's status under a row lock, so the history holds the status that was really
 * replaced. Posting uses the same upsert as the server-side publisher, GravarEntradaCaixa.
 */
#include "commands/portal/uCommandCaixaEntrada.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "commands/portal/uCaixaEntradaPublisher.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/uplatform.hpp"

namespace {
// The statuses ProcessStatus accepts, from any current status to any other. All but PROCESSADO and
// IGNORADO count as pending, and the SQL of the listing, its count and the origin summary spells
// those four out. A new status therefore has to be considered there and in the listing's ORDER BY
// too.
constexpr std::array<std::string_view, 6> kStatusValidos = {
    "NOVO", "EM_ANALISE", "AGUARDANDO", "PROCESSADO", "IGNORADO", "COM_ERRO"};
// One text for an unknown id and for an id of another company, so the answer does not tell the two
// apart.
constexpr std::string_view kEntradaNaoEncontrada = "Entrada não encontrada";
// A summary is listed with every entry of a page; the listing's other free texts come back cut to a shorter width
// (the whole entry is read one at a time), so the default page of 100 always fits in an answer.
constexpr TTextWidth kResumoEntrada{2000};
constexpr size_t kLarguraListadaEntrada = kLarguraTextoListado;

// Filters of the listing and of its count: each is off while its value is blank or 0. The search keeps LIKE's
// wildcards ("%" and "_") as they come. Free texts stored longer than the listing answers come back cut.
std::string TextoListadoEntrada(std::string_view coluna, size_t chars = kLarguraListadaEntrada) {
    // Builds one select-list item: the column with NULL turned into empty text, cut to `chars`,
    // under its own name so that the answer's key stays the column's. The WHERE clause still sees
    // the stored column, so a search also finds words beyond the cut. `coluna` is pasted into the
    // SQL, so pass fixed column names only.
    return CutTextSql(fmt::format("COALESCE({}, '')", coluna), chars, chars) + " AS " + std::string(coluna);
}
// The six {} are filled in the order of the arguments below, and a literal brace in this SQL would
// have to be doubled. Errors come first, then new, in analysis and waiting entries, with closed
// ones last; inside a group priority 3 precedes 1. In PostgreSQL a bare recebido_em in ORDER BY
// means the formatted output text, whose year-first form still sorts by time, to the second; id
// settles ties.
const std::string kTextoListarEntradas = fmt::format(
    R"sql(
SELECT id, idemp, origem, tipo, status, prioridade, {}, {},
       {}, COALESCE(referencia_tipo, '') AS referencia_tipo,
       COALESCE(referencia_id, 0) AS referencia_id, {},
       {}, tentativas, requer_acao,
       COALESCE(responsavel_id, 0) AS responsavel_id, {},
       to_char(recebido_em, 'YYYY-MM-DD"T"HH24:MI:SS') AS recebido_em,
       to_char(atualizado_em, 'YYYY-MM-DD"T"HH24:MI:SS') AS atualizado_em
  FROM integracao.caixa_entrada
 WHERE idemp = :idemp
   AND (CAST(:status AS text) = '' OR status = :status)
   AND (CAST(:origem AS text) = '' OR origem = :origem)
   AND (CAST(:tipo AS text) = '' OR tipo = :tipo)
   AND (CAST(:responsavel_id AS int) = 0 OR responsavel_id = :responsavel_id)
   AND (CAST(:prioridade AS int) = 0 OR prioridade = :prioridade)
   AND (NOT CAST(:pendentes AS boolean) OR status IN ('NOVO', 'EM_ANALISE', 'AGUARDANDO', 'COM_ERRO'))
   AND (CAST(:busca AS text) = ''
        OR lower(COALESCE(titulo, '') || ' ' || COALESCE(resumo, '') || ' ' || COALESCE(remetente, '') || ' ' ||
                 COALESCE(referencia_chave, '')) LIKE '%' || lower(:busca) || '%')
 ORDER BY CASE status WHEN 'COM_ERRO' THEN 0 WHEN 'NOVO' THEN 1 WHEN 'EM_ANALISE' THEN 2
                      WHEN 'AGUARDANDO' THEN 3 ELSE 4 END,
          prioridade DESC, recebido_em DESC, id DESC
 LIMIT :limite OFFSET :offset
)sql",
    TextoListadoEntrada("titulo"),
    TextoListadoEntrada("resumo", kResumoEntrada.Chars),
    TextoListadoEntrada("remetente"),
    TextoListadoEntrada("referencia_chave"),
    TextoListadoEntrada("mensagem_erro"),
    TextoListadoEntrada("responsavel_nome")
);
// Has to stay below kTextoListarEntradas: both are initialised at start-up in file order, and
// above it this would read a string not yet built.
const TSql kSqlListar{"caixaentrada.listar", kTextoListarEntradas};

// The WHERE clause is the listing's, repeated. Change both together, or `total` no longer matches
// the pages.
constexpr TSql kSqlListarTotal{"caixaentrada.listar.total", R"sql(
SELECT COUNT(*)
  FROM integracao.caixa_entrada
 WHERE idemp = :idemp
   AND (CAST(:status AS text) = '' OR status = :status)
   AND (CAST(:origem AS text) = '' OR origem = :origem)
   AND (CAST(:tipo AS text) = '' OR tipo = :tipo)
   AND (CAST(:responsavel_id AS int) = 0 OR responsavel_id = :responsavel_id)
   AND (CAST(:prioridade AS int) = 0 OR prioridade = :prioridade)
   AND (NOT CAST(:pendentes AS boolean) OR status IN ('NOVO', 'EM_ANALISE', 'AGUARDANDO', 'COM_ERRO'))
   AND (CAST(:busca AS text) = ''
        OR lower(COALESCE(titulo, '') || ' ' || COALESCE(resumo, '') || ' ' || COALESCE(remetente, '') || ' ' ||
                 COALESCE(referencia_chave, '')) LIKE '%' || lower(:busca) || '%')
)sql"};
}  // namespace

TServerResponse TCommandCaixaEntrada::ProcessListar(const ordered_json& params) {
    const int limite = ReadLimit(params, "limite", 100, 500);
    const TSqlParams filtros = {
        {"idemp", CurrentCompanyID()},
        {"busca", ReadText(params, "busca", kTextoBusca, {}, true)},
        {"status", ToUpperAscii(ReadText(params, "status", {}, true))},
        {"origem", ToUpperAscii(ReadText(params, "origem", {}, true))},
        {"tipo", ToUpperAscii(ReadText(params, "tipo", {}, true))},
        {"responsavel_id", ReadInt(params, "responsavel_id")},
        {"prioridade", ReadInt(params, "prioridade", 0)},
        {"pendentes", ReadBool(params, "pendentes", false)},
    };
    // A copy, so that the count is bound with the filters alone: its statement has no :limite or
    // :offset.
    TSqlParams pagina = filtros;
    pagina.push_back({"limite", limite});
    const int64_t offset = ReadOffset(params);
    pagina.push_back({"offset", offset});
    // Counting first spares the heavier listing query when the page lies beyond the end. With 120
    // matches and an offset of 200, `items` is an empty array and `total` is still 120.
    const int64_t total = ValueInt64(ExecuteScalar(kSqlListarTotal, filtros));
    ordered_json items = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, pagina);
    return Ok("", {{"items", std::move(items)}, {"total", total}});
}

namespace {
// A status without entries gives no row, not a row with 0.
constexpr TSql kSqlResumoStatus{"caixaentrada.resumo.status", R"sql(
SELECT status, COUNT(*) AS quantidade
  FROM integracao.caixa_entrada
 WHERE idemp = :idemp
 GROUP BY status
 ORDER BY status
)sql"};

// Counts pending entries only: an origin whose entries are all PROCESSADO or IGNORADO is absent,
// and these quantities can add up to less than the status ones.
constexpr TSql kSqlResumoOrigens{"caixaentrada.resumo.origens", R"sql(
SELECT origem, COUNT(*) AS quantidade
  FROM integracao.caixa_entrada
 WHERE idemp = :idemp AND status IN ('NOVO', 'EM_ANALISE', 'AGUARDANDO', 'COM_ERRO')
 GROUP BY origem
 ORDER BY quantidade DESC, origem
)sql"};
}  // namespace

TServerResponse TCommandCaixaEntrada::ProcessResumo(const ordered_json&) {
    const TSqlParams empresa = {{"idemp", CurrentCompanyID()}};
    return Ok(
        "", {{"status", ExecuteQuery(kSqlResumoStatus, empresa)}, {"origens", ExecuteQuery(kSqlResumoOrigens, empresa)}}
    );
}

namespace {
// e.* already brings the raw recebido_em and atualizado_em, so the formatted texts need names of
// their own. Unlike the listing, this returns the texts whole and includes the payload.
constexpr TSql kSqlObter{"caixaentrada.obter", R"sql(
SELECT e.*, to_char(e.recebido_em, 'YYYY-MM-DD"T"HH24:MI:SS') AS recebido_em_iso,
       to_char(e.atualizado_em, 'YYYY-MM-DD"T"HH24:MI:SS') AS atualizado_em_iso
  FROM integracao.caixa_entrada e
 WHERE e.idemp = :idemp AND e.id = :id
)sql"};
}  // namespace

TServerResponse TCommandCaixaEntrada::ProcessObter(const ordered_json& params) {
    std::optional<ordered_json> row =
        QueryOne(kSqlObter, {{"idemp", CurrentCompanyID()}, {"id", ReadInt64(params, "id", 0)}});
    if (!row) return Fail(std::string(kEntradaNaoEncontrada));
    return Ok("", {{"item", std::move(*row)}});
}

// Everything is read and the title checked before the transaction opens, so a refused request
// touches no row. The entry is filled field by field and then goes through the publisher's upsert:
// a key the company already uses refreshes that entry instead of adding one.
TServerResponse TCommandCaixaEntrada::ProcessPublicar(const ordered_json& params) {
    TEntradaCaixa e;
    e.IdEmp = CurrentCompanyID();
    e.Origem = ToUpperAscii(ReadText(params, "origem", "INTEGRACAO", true));
    e.Tipo = ToUpperAscii(ReadText(params, "tipo", "EVENTO", true));
    e.Titulo = ReadText(params, "titulo", kTextoLivre, {}, true);
    e.Resumo = ReadText(params, "resumo", kResumoEntrada, {}, true);
    e.Remetente = ReadText(params, "remetente", kTextoLivre, {}, true);
    e.ReferenciaChave = ReadText(params, "referencia_chave", kTextoLivre, {}, true);
    e.MensagemErro = ReadText(params, "mensagem_erro", kTextoLivre, {}, true);
    e.ReferenciaTipo = ToUpperAscii(ReadText(params, "referencia_tipo", {}, true));
    e.ReferenciaId = ReadInt64(params, "referencia_id", 0);
    e.Payload = ReadJsonText(params, "payload", "{}");
    // Priorities run from 1 to 3; the default of 2 is also the one in TEntradaCaixa.
    e.Prioridade = static_cast<int>(ReadClamped(params, "prioridade", 1, 3, 2));
    // The poster may name itself here, unlike in the staff handlers, which use NomeDaSessao. The
    // history row's usuario_id still comes from the session.
    const std::string usuarioNome = ReadText(params, "usuario_nome", kTextoLivre, "Sistema", true);
    if (e.Titulo.empty()) return Fail("titulo é obrigatório");
    e.Status = e.MensagemErro.empty() ? "NOVO" : "COM_ERRO";

    // The entry and its history row commit together: an error answered stores nothing, so a retry posts once.
    const int64_t id = InTransaction([&](TTransaction&) {
        // The call goes through this command, so the upsert takes part in the open transaction. It
        // raises on failure, and the history row is then never written.
        const int64_t gravada = GravarEntradaCaixa(*this, e);
        // Also for a refreshed entry, with the status this post asked for even where the entry kept its own.
        RegistrarHistorico(gravada, "", e.Status, "RECEBIDO", "Entrada registrada por " + e.Origem, usuarioNome);
        return gravada;
    });
    // The rules store "{}" for a payload sent as an object or a list rather than as its JSON text: still a success,
    // but the answer says that what was sent was not kept.
    ordered_json data = {{"id", id}};
    // A payload sent as the object {"a":1} gets the flag; the same JSON sent as a string, a null
    // or an absent key does not.
    if (const auto payload = params.find("payload");
        payload != params.end() && !payload->is_string() && !payload->is_null())
        data["payload_descartado"] = true;
    return Ok("Entrada registrada", std::move(data));
}

namespace {
// Who a staff change's history row names: the session's user as the server knows him, never a name the request
// brings.
std::string NomeDaSessao(TCommandBase& command) {
    const std::string nome = TWorkflowEngine::NomeDoUsuario(command, command.CurrentUserID());
    return nome.empty() ? std::string("Usuário") : nome;
}

// Locked: the change and its history row see the status the change replaces.
constexpr TSql kSqlStatusAtual{"caixaentrada.status_atual", R"sql(
SELECT COALESCE(status, 'NOVO') AS status
  FROM integracao.caixa_entrada
 WHERE idemp = :idemp AND id = :id
   FOR UPDATE
)sql"};

// On the right-hand side a bare `status` is the value before the update. An entry in COM_ERRO with
// tentativas 1 that moves to EM_ANALISE gets 2; sending EM_ANALISE again leaves 2, because the old
// status is no longer COM_ERRO. iniciado_em keeps its first value. The CASE for processado_em has
// no ELSE, so reopening a closed entry sets it back to NULL.
constexpr TSql kSqlStatus{"caixaentrada.status", R"sql(
UPDATE integracao.caixa_entrada
   SET status = CAST(:status AS text),
       atualizado_em = now(),
       iniciado_em = CASE WHEN CAST(:status AS text) = 'EM_ANALISE' AND iniciado_em IS NULL THEN now()
                          ELSE iniciado_em END,
       processado_em = CASE WHEN CAST(:status AS text) IN ('PROCESSADO', 'IGNORADO') THEN now() END,
       tentativas = tentativas + CASE WHEN CAST(:status AS text) = 'EM_ANALISE' AND status = 'COM_ERRO' THEN 1
                                      ELSE 0 END
 WHERE idemp = :idemp AND id = :id
)sql"};
}  // namespace

// The status is checked against kStatusValidos before the transaction, so an invalid one takes no
// lock.
TServerResponse TCommandCaixaEntrada::ProcessStatus(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    const std::string status = ToUpperAscii(ReadText(params, "status", {}, true));
    const std::string observacao = ReadText(params, "observacao", kTextoLivre, {}, true);
    const std::string usuarioNome = NomeDaSessao(*this);
    if (std::find(kStatusValidos.begin(), kStatusValidos.end(), status) == kStatusValidos.end())
        return Fail("Status inválido");

    // The change and its history row commit together.
    return InTransaction([&](TTransaction&) {
        // The lock lasts until the transaction ends: a second change of the same entry waits here
        // and then reads the status this one wrote.
        const std::optional<ordered_json> atual =
            QueryOne(kSqlStatusAtual, {{"idemp", CurrentCompanyID()}, {"id", id}});
        if (!atual) return Fail(std::string(kEntradaNaoEncontrada));
        ExecuteCommand(kSqlStatus, {{"idemp", CurrentCompanyID()}, {"id", id}, {"status", status}});
        // Sending the status the entry already has is not refused: it adds a history row with the
        // same status on both sides, which is how an `observacao` can be recorded alone.
        RegistrarHistorico(id, ReadText(*atual, "status"), status, "ALTERACAO_STATUS", observacao, usuarioNome);
        return Ok("Situação atualizada");
    });
}

namespace {
// iniciado_em is filled on the first assignment if analysis had not begun, and kept otherwise. An
// id of 0 is stored as NULL, leaving only the name to say who is in charge.
constexpr TSql kSqlAtribuir{"caixaentrada.atribuir", R"sql(
UPDATE integracao.caixa_entrada
   SET responsavel_id = NULLIF(CAST(:responsavel_id AS int), 0),
       responsavel_nome = :responsavel_nome,
       status = :status,
       iniciado_em = COALESCE(iniciado_em, now()),
       atualizado_em = now()
 WHERE idemp = :idemp AND id = :id
)sql"};
}  // namespace

// Assigns the entry to a user or to a named outsider. The person is resolved before the
// transaction, so the row is locked only for the status read and the two writes.
TServerResponse TCommandCaixaEntrada::ProcessAtribuir(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    const int responsavelId = ReadId(params, "responsavel_id");
    // A user in charge is one who may enter the entry's company, named as the server knows him; only a person
    // outside the users (no id) is named by the request's text.
    if (responsavelId > 0 && !UserReachesCompany(*this, responsavelId, CurrentCompanyID()))
        return Fail("Usuário responsável não encontrado");
    // With a user id, a "responsavel_nome" in the request is ignored.
    const std::string responsavelNome = responsavelId > 0 ? TWorkflowEngine::NomeDoUsuario(*this, responsavelId)
                                                          : ReadText(params, "responsavel_nome", kTextoLivre, {}, true);
    const std::string usuarioNome = NomeDaSessao(*this);

    // The change and its history row commit together.
    return InTransaction([&](TTransaction&) {
        // The UPDATE below writes the status back even when it does not change. Without the lock
        // of this read, a status change committed in between would be overwritten with the old
        // value.
        const std::optional<ordered_json> atual =
            QueryOne(kSqlStatusAtual, {{"idemp", CurrentCompanyID()}, {"id", id}});
        if (!atual) return Fail(std::string(kEntradaNaoEncontrada));
        const std::string anterior = ReadText(*atual, "status", "NOVO");
        // Assigning starts the analysis of a new entry only: NOVO becomes EM_ANALISE, while
        // AGUARDANDO or PROCESSADO stays as it is.
        const std::string novo = anterior == "NOVO" ? "EM_ANALISE" : anterior;
        ExecuteCommand(
            kSqlAtribuir,
            {{"idemp", CurrentCompanyID()},
             {"id", id},
             {"responsavel_id", responsavelId},
             {"responsavel_nome", responsavelNome},
             {"status", novo}}
        );
        RegistrarHistorico(id, anterior, novo, "ATRIBUICAO", "Responsável: " + responsavelNome, usuarioNome);
        return Ok("Responsável atualizado");
    });
}

namespace {
// Every status change and assignment adds a row: the newest kMaxHistoricoEntrada are shown, their texts cut.
constexpr int kMaxHistoricoEntrada = 500;
// The third {} takes kMaxHistoricoEntrada, so the limit is fixed in the text at start-up and is
// not a bound parameter.
const std::string kTextoHistorico = fmt::format(
    R"sql(
SELECT id, COALESCE(status_anterior, '') AS status_anterior, COALESCE(status_novo, '') AS status_novo,
       COALESCE(acao, '') AS acao, {},
       {}, to_char(criado_em, 'DD/MM/YYYY HH24:MI:SS') AS criado_em
  FROM integracao.caixa_entrada_historico
 WHERE idemp = :idemp AND identrada = :id
 ORDER BY criado_em DESC, id DESC
 LIMIT {}
)sql",
    TextoListadoEntrada("observacao"),
    TextoListadoEntrada("usuario_nome"),
    kMaxHistoricoEntrada
);
const TSql kSqlHistorico{"caixaentrada.historico", kTextoHistorico};

// `anterior` is empty for a posted entry, which the history query also answers as empty text.
constexpr TSql kSqlRegistrarHistorico{"caixaentrada.registrar_historico", R"sql(
INSERT INTO integracao.caixa_entrada_historico (idemp, identrada, status_anterior, status_novo, acao, observacao,
                                                usuario_id, usuario_nome)
VALUES (:idemp, :id, :anterior, :novo, :acao, :observacao, :usuario_id, :usuario_nome)
)sql"};
}  // namespace

// An unknown id, or one of another company, gives an empty list here and not the failure
// ProcessObter answers.
TServerResponse TCommandCaixaEntrada::ProcessHistorico(const ordered_json& params) {
    return Ok(
        "",
        {{"items", ExecuteQuery(kSqlHistorico, {{"idemp", CurrentCompanyID()}, {"id", ReadInt64(params, "id", 0)}})}}
    );
}

// Opens no transaction itself: the three writing handlers call it inside theirs, after the entry's
// own write, so an exception here also undoes that write. Call it the same way from a new handler.
// `acao` is RECEBIDO, ALTERACAO_STATUS or ATRIBUICAO.
void TCommandCaixaEntrada::RegistrarHistorico(
    int64_t id,
    std::string_view anterior,
    std::string_view novo,
    std::string_view acao,
    std::string_view observacao,
    std::string_view usuarioNome
) {
    ExecuteCommand(
        kSqlRegistrarHistorico,
        {{"idemp", CurrentCompanyID()},
         {"id", id},
         {"anterior", anterior},
         {"novo", novo},
         {"acao", acao},
         {"observacao", observacao},
         {"usuario_id", CurrentUserID()},
         {"usuario_nome", usuarioNome}}
    );
}

TServerResponse TCommandCaixaEntrada::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandCaixaEntrada;
    // Each row ties a command name to its handler and to the text that introduces its errors. A
    // new command needs a row here besides its method, since Dispatch is given nothing but this
    // table to choose from.
    static constexpr TAction<T> kActions[] = {
        {"caixaentrada.listar",
         &T::ProcessListar,
         "Erro ao listar a caixa de entrada: ",
         {},
         {},
         "caixaentrada.listar: "},
        {"caixaentrada.resumo", &T::ProcessResumo, "Erro ao resumir caixa de entrada: "},
        {"caixaentrada.obter", &T::ProcessObter, "Erro ao obter entrada: "},
        {"caixaentrada.publicar", &T::ProcessPublicar, "Erro ao publicar entrada: ", {}, {}, "caixaentrada.publicar: "},
        {"caixaentrada.status", &T::ProcessStatus, "Erro ao atualizar situação: "},
        {"caixaentrada.atribuir", &T::ProcessAtribuir, "Erro ao atribuir responsável: "},
        {"caixaentrada.historico", &T::ProcessHistorico, "Erro ao consultar histórico: "},
    };
    return Dispatch(kActions, command, params);
}
