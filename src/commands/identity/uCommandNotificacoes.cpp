#include "commands/identity/uCommandNotificacoes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "commands/uListedJson.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr size_t kMaxNoticeChars = 32000;
constexpr size_t kMaxTextChars = 4000;

constexpr std::string_view kTextosDoAviso[] = {
    "key",
    "title",
    "description",
    "company",
    "userName",
    "environment",
    "version",
    "module",
    "document",
    "tabId",
    "firstAt",
    "lastAt",
};

// Characters, not bytes, of UTF-8 text.
size_t CharCount(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first n characters, never splitting one.
std::string CutChars(std::string_view s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) return std::string(s.substr(0, i));
    }
    return std::string(s);
}

bool IsNoticeId(std::string_view id) {
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Notices kept per user and company: past it the user's oldest notice gives way, one already read or resolved
// first, as in any notification tray. The client re-sends a live notice as a new revision, so what gives way is
// what nobody is looking at any more.
constexpr int kMaxAvisosPorUsuario = 500;

// A listing answers the newest notices up to 500 and up to this many bytes of their JSON texts: quoted again in the
// answer, they stay far below its maximum however long each one is (a support user sees every user's notices).
constexpr int64_t kMaxBytesListados = int64_t{2} << 20;

constexpr std::string_view kSqlListar = R"sql(
SELECT payload, total
  FROM (SELECT CAST(n.payload AS text) AS payload, count(*) OVER () AS total,
               row_number() OVER w AS ordem, sum(octet_length(CAST(n.payload AS text))) OVER w AS acumulado
          FROM suporte.notificacao n
         WHERE n.idemp = :idemp
           AND (n.usuario = :usuario
                OR EXISTS (SELECT 1
                             FROM suporte.notificacao_acesso a
                            WHERE a.idemp = :idemp
                              AND a.usuario = :usuario))
        WINDOW w AS (ORDER BY n.atualizado_em DESC, n.usuario, n.id ROWS UNBOUNDED PRECEDING)) l
 WHERE ordem <= 500 AND (acumulado <= :bytes OR ordem = 1)
 ORDER BY ordem
)sql";
}  // namespace

TServerResponse TCommandNotificacoes::ProcessListar(const ordered_json&) {
    ordered_json items = ExecuteQuery(
        kSqlListar, {{"idemp", CurrentCompanyID()}, {"usuario", CurrentUserID()}, {"bytes", kMaxBytesListados}}
    );
    const int64_t total = TakeTotal(items);
    return Ok("", {{"items", std::move(items)}, {"total", total}});
}

namespace {
// A newer revision replaces the stored notice; an older or equal one leaves it untouched.
constexpr std::string_view kSqlRegistrar = R"sql(
INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload)
VALUES (:idemp, :usuario, :id, :revisao, CAST(:payload AS jsonb))
ON CONFLICT (idemp, usuario, id) DO UPDATE
   SET revisao = EXCLUDED.revisao, payload = EXCLUDED.payload, atualizado_em = now()
 WHERE suporte.notificacao.revisao < EXCLUDED.revisao
)sql";

constexpr std::string_view kSqlAbrirEspaco = R"sql(
DELETE FROM suporte.notificacao n
 USING (SELECT id
          FROM suporte.notificacao
         WHERE idemp = :idemp AND usuario = :usuario
         ORDER BY COALESCE(payload->>'read' = 'true' OR payload->>'resolved' = 'true', FALSE), atualizado_em DESC, id
        OFFSET :max) d
 WHERE n.idemp = :idemp AND n.usuario = :usuario AND n.id = d.id
)sql";
}  // namespace

TServerResponse TCommandNotificacoes::ProcessRegistrar(const ordered_json& params) {
    const std::string text = ReadText(params, "notice");
    if (text.empty() || CharCount(text) > kMaxNoticeChars) Refuse("Diagnóstico ausente ou muito extenso");
    // Without exceptions: the parser's own text never reaches the client.
    const ordered_json notice = ParseJsonText(text);
    if (notice.is_discarded() || !notice.is_object()) Refuse("Diagnóstico inválido");
    const std::string id = ReadText(notice, "id");
    if (!IsNoticeId(id)) Refuse("Identificador inválido");
    const int revisao = ReadInt(notice, "revision", 0);
    if (revisao < 1) Refuse("Revisão inválida");
    const std::string level = ReadText(notice, "level");
    if (level != "error" && level != "warning" && level != "info") Refuse("Tipo de notificação inválido");

    ordered_json payload = ordered_json::object();
    for (std::string_view k : kTextosDoAviso) payload[std::string(k)] = CutChars(ReadText(notice, k), kMaxTextChars);
    payload["id"] = id;
    payload["user"] = CurrentUserID();  // whatever the notice says
    payload["level"] = level;
    payload["revision"] = revisao;
    payload["count"] = ReadInt(notice, "count", 1);
    payload["read"] = ReadBool(notice, "read", false);
    payload["resolved"] = ReadBool(notice, "resolved", false);
    ExecuteCommand(
        kSqlRegistrar,
        {{"idemp", CurrentCompanyID()},
         {"usuario", CurrentUserID()},
         {"id", id},
         {"revisao", revisao},
         {"payload", payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace)}}
    );
    ExecuteCommand(
        kSqlAbrirEspaco, {{"idemp", CurrentCompanyID()}, {"usuario", CurrentUserID()}, {"max", kMaxAvisosPorUsuario}}
    );
    return Ok("");
}

TServerResponse TCommandNotificacoes::Execute(std::string_view command, const ordered_json& params) {
    if (CurrentUserID() <= 0 || CurrentCompanyID() <= 0) return Fail("Sessão de usuário e empresa necessária");
    const std::string lower = ToLowerAscii(command);
    if (lower == "notificacoes.listar") return ProcessListar(params);
    if (lower == "notificacoes.registrar") return ProcessRegistrar(params);
    return Fail("Comando de notificações não reconhecido", rsInvalidCommand);
}
