#include "commands/identity/uCommandAuditoria.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "commands/uEntidadeRefs.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kProtegido = "[PROTEGIDO]";

// Commands holding one of these are recorded, whatever they do.
constexpr std::string_view kMarcadores[] = {
    ".novo",      ".criar",  ".incluir", ".alterar",  ".atualizar", ".salvar",   ".excluir",
    ".remover",   ".cancel", ".baixar",  ".desfazer", ".finalizar", ".aprovar",  ".autorizar",
    ".registrar", ".emitir", ".gerar",   ".publicar", ".status",    ".atribuir",
};

// What an event keeps of a request's data, its previous state and its answer: each text (member names too) up to
// kMaxTextoAuditoria bytes, and the whole up to kMaxDadosAuditoria, members past it left out and counted under
// kMarcaOmitidos. Every recorded request is kept, refused ones too, so none may grow the database by its size.
constexpr size_t kMaxTextoAuditoria = 1024;
constexpr size_t kMaxDadosAuditoria = size_t{64} << 10;
constexpr std::string_view kMarcaOmitidos = "[...]";

// The audit trail's words that the server-wide list (IsSensitiveName) lacks.
constexpr std::string_view kSensiveisAuditoria[] = {"chave_privada", "pdf_base64"};

struct TClasse {
    std::array<std::string_view, 4> Contains;
    std::string_view Acao;
};
constexpr TClasse kClasses[] = {
    // first match wins
    {{".novo", ".criar", ".incluir", ".publicar"}, "CRIACAO"},
    {{".excluir", ".remover"}, "EXCLUSAO"},
    {{".cancel"}, "CANCELAMENTO"},
    {{".baixar", ".receber", ".pagar"}, "BAIXA"},
    {{".desfazer"}, "ESTORNO"},
    {{".finalizar"}, "FINALIZACAO"},
    {{".aprovar", ".autorizar"}, "APROVACAO"},
};

constexpr std::string_view kChavesEntidade[] = {
    "id",
    "cod",
    "codigo",
    "codcli",
    "codprd",
    "codvnd",
    "idos",
    "idtitulo",
    "idagenda",
    "idpedido",
    "idcompra",
    "idfornecedor",
    "idcobranca",
    "numero",
};

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// jsonb and text columns refuse a NUL, and a refused insert would leave the write unaudited: every NUL, in a
// value or a key at any depth, is stored as the six characters \u0000.
std::string EscapeNul(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 5);
    for (const char c : text)
        if (c == '\0') {
            out += "\\u0000";
        } else {
            out += c;
        }
    return out;
}

// JSON text for a jsonb parameter; invalid UTF-8 is replaced rather than failing the record.
std::string JsonText(const ordered_json& v) {
    return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

int64_t IdFromValue(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    }
    if (!v.is_string()) return 0;
    const std::string& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    const char* first = s.data();
    if (!s.empty() && s[0] == '+') ++first;
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size() && first != end ? n : 0;
}
}  // namespace

bool TCommandAuditoria::IsRecorded(std::string_view command) {
    const std::string lower = ToLowerAscii(command);
    if (StartsWith(lower, "auditoria.")) return false;
    return std::any_of(std::begin(kMarcadores), std::end(kMarcadores), [&](std::string_view m) {
        return Contains(lower, m);
    });
}

bool TCommandAuditoria::IsSensitive(std::string_view name) {
    if (IsSensitiveName(name)) return true;
    const std::string lower = ToLowerAscii(name);
    return std::any_of(std::begin(kSensiveisAuditoria), std::end(kSensiveisAuditoria), [&](std::string_view s) {
        return Contains(lower, s);
    });
}

ordered_json TCommandAuditoria::SanitizeObject(const ordered_json& obj) {
    if (!obj.is_object()) return ordered_json::object();
    static const ordered_json kOculto = kProtegido;
    return CopyJson(obj, {{}, [](const std::string& key) { return IsSensitive(key) ? &kOculto : nullptr; }});
}

std::string TCommandAuditoria::DetectAction(std::string_view command) {
    const std::string lower = ToLowerAscii(command);
    for (const TClasse& c : kClasses)
        for (std::string_view part : c.Contains)
            if (!part.empty() && Contains(lower, part)) return std::string(c.Acao);
    return "ALTERACAO";
}

std::string TCommandAuditoria::DetectOrigin(std::string_view command, const ordered_json& params) {
    const std::string origem = ReadText(params, "_origem", {}, true);
    if (!origem.empty()) return ToUpperAscii(origem);
    const std::string lower = ToLowerAscii(command);
    if (StartsWith(lower, "portal.")) return "VEXAPORTAL";
    if (Contains(lower, "flow")) return "VEXAFLOW";
    for (std::string_view p : {"fiscal", "nfe.", "nfce.", "cte.", "mdfe."})
        if (StartsWith(lower, p)) return "VEXAFISCAL";
    return "ERP";
}

int64_t TCommandAuditoria::DetectEntityId(const ordered_json& params) {
    if (!params.is_object()) return 0;
    for (std::string_view key : kChavesEntidade) {
        const auto it = params.find(key);
        if (it == params.end()) continue;
        if (const int64_t id = IdFromValue(*it); id != 0) return id;
    }
    return 0;
}

std::string TCommandAuditoria::SessionDigest(std::string_view token) {
    if (token.empty()) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Falha ao calcular o resumo da sessão");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0x0f];
    }
    return out;
}

namespace {
// An address the inet column can hold (IPv4 or IPv6), else empty (stored as NULL): a malformed one must not
// fail the event's insert.
std::string EnderecoIpOuVazio(std::string ip) {
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1) return ip;
    return {};
}

// The event and its changed fields in one statement: one round trip per recorded command, and no event left
// half-written. Without a user name in the request, the session user's name (or login) is recorded.
constexpr std::string_view kSqlRegistrar = R"sql(
WITH ev AS (
INSERT INTO auditoria.evento (idemp, modulo, entidade, entidade_id, entidade_chave, acao, comando, origem,
                              usuario_id, usuario_nome, terminal, endereco_ip, sessao_id, aprovacao_id, resumo,
                              dados_anteriores, dados_novos, resultado, sucesso, mensagem_erro)
VALUES (:idemp, :modulo, :entidade, NULLIF(:entidade_id, 0), NULLIF(:chave, ''), :acao, :comando, :origem,
        NULLIF(:usuario, 0),
        COALESCE(NULLIF(left(:usuario_nome, 160), ''),
                 (SELECT left(COALESCE(NULLIF(btrim(u.nome), ''), NULLIF(btrim(u.login), '')), 160)
                    FROM usuario."user" u
                   WHERE u.cod = :usuario)),
        NULLIF(left(:terminal, 160), ''), CAST(NULLIF(:ip, '') AS inet), NULLIF(:sessao, ''),
        NULLIF(:aprovacao, 0), left(:resumo, 1000),
        CAST(:anteriores AS jsonb), CAST(:novos AS jsonb), CAST(:resultado AS jsonb), :sucesso, NULLIF(:erro, ''))
RETURNING id, idemp, dados_anteriores, dados_novos
), campos AS (
INSERT INTO auditoria.campo (idevento, idemp, campo, rotulo, valor_anterior, valor_novo, sensivel)
SELECT ev.id, ev.idemp, left(k.campo, 200), left(k.campo, 200),
       CASE WHEN :protegido THEN '[PROTEGIDO]' WHEN ev.dados_anteriores ? k.campo
            THEN COALESCE(ev.dados_anteriores ->> k.campo, 'null') END,
       CASE WHEN :protegido THEN '[PROTEGIDO]' WHEN ev.dados_novos ? k.campo
            THEN COALESCE(ev.dados_novos ->> k.campo, 'null') END,
       :protegido
  FROM ev
 CROSS JOIN LATERAL (SELECT jsonb_object_keys(ev.dados_anteriores)
                      UNION
                     SELECT jsonb_object_keys(ev.dados_novos)) AS k(campo)
 WHERE ev.dados_anteriores <> CAST('{}' AS jsonb)
   AND (ev.dados_anteriores -> k.campo) IS DISTINCT FROM (ev.dados_novos -> k.campo)
)
SELECT id FROM ev
)sql";
}  // namespace

namespace {
// The smallest member the trail can keep ("":0 with its quotes, colon and comma) and the room kept for the count of
// those left out.
constexpr size_t kMenorMembroAuditoria = 8 + 3;
constexpr size_t kReservaOmitidos = 64;

// A name or a text as the trail keeps it: NULs escaped and cut as CutForLog cuts a log line.
std::string TextoGuardado(const std::string& text) {
    return CutForLog(text.find('\0') == std::string::npos ? text : EscapeNul(text), kMaxTextoAuditoria);
}

// Whether the value holds more than `limite` values (itself included), walked without recursion and stopping there:
// each takes at least two bytes of the stored text, so such a value cannot fit in what is left.
bool ValoresAlemDe(const ordered_json& value, size_t limite) {
    size_t vistos = 0;
    std::vector<const ordered_json*> pendentes{&value};
    while (!pendentes.empty()) {
        const ordered_json* v = pendentes.back();
        pendentes.pop_back();
        if (++vistos > limite) return true;
        if (v->is_array())
            for (const ordered_json& e : *v) pendentes.push_back(&e);
        else if (v->is_object())
            for (const auto& m : v->get_ref<const ordered_json::object_t&>()) pendentes.push_back(&m.second);
    }
    return false;
}

// The JSON text of what the trail keeps of an object: member by member, in order, each with its secrets masked at
// every depth and its texts cut, while the whole stays within kMaxDadosAuditoria; a member past it is left out and
// counted. Only the members that may still fit are copied: a request of many members, or of one huge one, costs
// the trail's bound, not copies of its size.
std::string DadosLimitados(const ordered_json& dados) {
    if (!dados.is_object()) return "{}";
    static const ordered_json kOculto = kProtegido;
    const TJsonCopyRules regras{TextoGuardado, [](const std::string& name) {
                                    return TCommandAuditoria::IsSensitive(name) ? &kOculto : nullptr;
                                }};
    const auto& membros = dados.get_ref<const ordered_json::object_t&>();
    ordered_json mantido = ordered_json::object();
    auto& mantidos = mantido.get_ref<ordered_json::object_t&>();
    std::unordered_set<std::string> nomes;
    size_t usado = 2, omitidos = 0;
    for (auto it = membros.begin(); it != membros.end(); ++it) {
        if (usado + kMenorMembroAuditoria + kReservaOmitidos > kMaxDadosAuditoria) {
            omitidos += static_cast<size_t>(membros.end() - it);  // nothing more fits: the rest is only counted
            break;
        }
        const size_t resta = kMaxDadosAuditoria - usado - kReservaOmitidos;
        std::string nome = TextoGuardado(it->first);
        if (nome.size() + kMenorMembroAuditoria > resta || nomes.contains(nome) ||
            ValoresAlemDe(it->second, resta / 2)) {
            ++omitidos;
            continue;
        }
        ordered_json valor = TCommandAuditoria::IsSensitive(it->first) ? kOculto : CopyJson(it->second, regras);
        const size_t tamanho = nome.size() + JsonText(valor).size() + 8;  // quotes, colon, comma
        if (tamanho > resta) {
            ++omitidos;
            continue;
        }
        usado += tamanho;
        nomes.insert(nome);
        mantidos.emplace_back(std::move(nome), std::move(valor));
    }
    if (omitidos > 0) mantido[std::string(kMarcaOmitidos)] = fmt::format("{} membro(s) omitido(s)", omitidos);
    return JsonText(mantido);
}

// The members of a request the event's columns are read from (its audit keys and the entity's id), NULs escaped:
// picked in one pass, so a request of many members is never searched once per key nor copied whole.
ordered_json CamposDoEvento(const ordered_json& params) {
    ordered_json campos = ordered_json::object();
    if (!params.is_object()) return campos;
    auto& escolhidos = campos.get_ref<ordered_json::object_t&>();
    for (const auto& [nome, valor] : params.get_ref<const ordered_json::object_t&>()) {
        const bool chave =
            std::find(std::begin(kChavesEntidade), std::end(kChavesEntidade), nome) != std::end(kChavesEntidade);
        if (!chave && (!StartsWith(nome, "_") || valor.is_structured())) continue;
        escolhidos.emplace_back(
            nome, valor.is_string() ? ordered_json(EscapeNul(valor.get_ref<const std::string&>())) : valor
        );
    }
    return campos;
}

// The object a request names under `key`, or none.
const ordered_json* ObjetoEm(const ordered_json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it != params.end() && it->is_object() ? &*it : nullptr;
}
}  // namespace

void TCommandAuditoria::RegistrarComando(
    std::string_view command, const ordered_json& params, const TServerResponse* response
) noexcept {
    if (CurrentCompanyID() <= 0 || !IsRecorded(command)) return;
    try {
        Record(command, params, response);
    } catch (const std::exception& e) {
        Logger().Errorf("[AUDITORIA] Operação principal preservada; falha ao auditar {}: {}", command, e.what());
    } catch (...) {
        Logger().Errorf("[AUDITORIA] Operação principal preservada; falha ao auditar {}: erro desconhecido", command);
    }
}

void TCommandAuditoria::Record(
    std::string_view rawCommand, const ordered_json& rawParams, const TServerResponse* response
) {
    // Whatever the request held, the event is written: NULs escaped, and an approval id out of range left out.
    const ordered_json params = CamposDoEvento(rawParams);
    const std::string command = EscapeNul(rawCommand);
    int64_t aprovacao = 0;
    try {
        aprovacao = ReadInt64(params, "_aprovacao_id", 0);
    } catch (const std::invalid_argument&) {
    }
    static const ordered_json kVazio = ordered_json::object();
    const ordered_json* anteriores = ObjetoEm(rawParams, "_dados_anteriores");
    const ordered_json* novos = ObjetoEm(rawParams, "_dados_novos");
    if (!novos) novos = rawParams.is_object() ? &rawParams : &kVazio;
    const std::string modulo = ToLowerAscii(std::string_view(command).substr(0, command.find('.')));
    const bool sucesso = response && response->Status == rsSuccess;
    ExecuteQuery(
        kSqlRegistrar,
        {
            {"idemp", CurrentCompanyID()},
            {"modulo", modulo},
            {"entidade", ToLowerAscii(TrimCopy(ReadText(params, "_entidade", modulo)))},
            {"entidade_id", DetectEntityId(params)},
            {"chave", ReadText(params, "_entidade_chave", {}, true)},
            {"acao", DetectAction(command)},
            {"comando", command},
            {"origem", DetectOrigin(command, params)},
            {"usuario", CurrentUserID()},
            {"usuario_nome", ReadText(params, "_usuario_nome", {}, true)},
            {"terminal", ReadText(params, "_terminal", {}, true)},
            {"ip", EnderecoIpOuVazio(ReadText(params, "_ip", {}, true))},
            {"sessao", SessionDigest(CurrentToken())},
            {"aprovacao", aprovacao},
            {"resumo", ReadText(params, "_resumo_auditoria", command, true)},
            {"anteriores", DadosLimitados(anteriores ? *anteriores : kVazio)},
            {"novos", DadosLimitados(*novos)},
            {"resultado", DadosLimitados(response ? response->Data : kVazio)},
            {"sucesso", sucesso},
            {"erro", response && !sucesso ? EscapeNul(response->Message) : std::string()},
            {"protegido", false},  // masking already happened in the sanitised texts
        }
    );
}

namespace {
constexpr std::string_view kSqlListarColunas = R"sql(
SELECT id, idemp, modulo, entidade, COALESCE(entidade_id, 0) AS entidade_id,
       COALESCE(entidade_chave, '') AS entidade_chave, acao, comando, origem,
       COALESCE(usuario_id, 0) AS usuario_id, COALESCE(usuario_nome, '') AS usuario_nome,
       COALESCE(terminal, '') AS terminal, COALESCE(abbrev(endereco_ip), '') AS endereco_ip,
       COALESCE(resumo, '') AS resumo, sucesso, COALESCE(mensagem_erro, '') AS mensagem_erro,
       to_char(criado_em, 'YYYY-MM-DD"T"HH24:MI:SS') AS criado_em
)sql";
constexpr std::string_view kSqlListarContar = "SELECT count(*) AS total\n";
constexpr std::string_view kSqlListarFiltro = R"sql(
  FROM auditoria.evento
 WHERE idemp = :idemp
   AND (:modulo = '' OR modulo = :modulo)
   AND (:entidade = '' OR entidade = :entidade)
   AND (:acao = '' OR acao = :acao)
   AND (:origem = '' OR origem = :origem)
   AND (:usuario_id = 0 OR usuario_id = :usuario_id)
   AND (:busca = '' OR lower(COALESCE(comando, '') || ' ' || COALESCE(resumo, '') || ' ' ||
                             COALESCE(usuario_nome, '') || ' ' || COALESCE(entidade_chave, '')) LIKE :padrao)
)sql";
constexpr std::string_view kSqlListarPagina = R"sql(
 ORDER BY criado_em DESC, id DESC
 LIMIT :limite OFFSET :offset
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessListar(const ordered_json& params) {
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const int64_t limite = ReadLimit(params, "limite", 100, 500);
    TSqlParams filtros{
        {"idemp", CurrentCompanyID()},
        {"modulo", ToLowerAscii(ReadText(params, "modulo", {}, true))},
        {"entidade", ToLowerAscii(ReadText(params, "entidade", {}, true))},
        {"acao", ToUpperAscii(ReadText(params, "acao", {}, true))},
        {"origem", ToUpperAscii(ReadText(params, "origem", {}, true))},
        {"usuario_id", ReadInt(params, "usuario_id", 0)},
        {"busca", busca},
        {"padrao", "%" + ToLowerAscii(busca) + "%"},
    };
    static const std::string kContar = std::string(kSqlListarContar) + std::string(kSqlListarFiltro);
    static const std::string kListar =
        std::string(kSqlListarColunas) + std::string(kSqlListarFiltro) + std::string(kSqlListarPagina);
    const ordered_json total = ExecuteScalar(kContar, filtros);
    filtros.push_back({"limite", limite});
    const int64_t offset = ReadOffset(params);
    filtros.push_back({"offset", offset});
    ordered_json items =
        PageStartsPastEnd(offset, ValueInt64(total)) ? ordered_json::array() : ExecuteQuery(kListar, filtros);
    return Ok("", {{"items", std::move(items)}, {"total", total}});
}

namespace {
constexpr std::string_view kSqlObter = R"sql(
SELECT e.*, to_char(e.criado_em, 'DD/MM/YYYY HH24:MI:SS') AS criado_em_formatado
  FROM auditoria.evento e
 WHERE e.id = :id
   AND e.idemp = :idemp
)sql";

constexpr std::string_view kSqlObterCampos = R"sql(
SELECT campo, COALESCE(NULLIF(rotulo, ''), campo) AS rotulo,
       CASE WHEN sensivel THEN '[PROTEGIDO]' ELSE COALESCE(valor_anterior, '') END AS valor_anterior,
       CASE WHEN sensivel THEN '[PROTEGIDO]' ELSE COALESCE(valor_novo, '') END AS valor_novo
  FROM auditoria.campo
 WHERE idevento = :id
   AND idemp = :idemp
 ORDER BY campo
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessObter(const ordered_json& params) {
    const TSqlParams args{{"id", ReadInt64(params, "id", 0)}, {"idemp", CurrentCompanyID()}};
    ordered_json rows = ExecuteQuery(kSqlObter, args);
    if (rows.empty()) return Fail("Evento não encontrado");
    return Ok("", {{"item", std::move(rows[0])}, {"campos", ExecuteQuery(kSqlObterCampos, args)}});
}

namespace {
constexpr std::string_view kSqlResumoAcoes = R"sql(
SELECT acao, count(*) AS quantidade
  FROM auditoria.evento
 WHERE idemp = :idemp
   AND criado_em >= now() - INTERVAL '30 days'
 GROUP BY acao
 ORDER BY quantidade DESC, acao
)sql";

constexpr std::string_view kSqlResumoOrigens = R"sql(
SELECT origem, count(*) AS quantidade
  FROM auditoria.evento
 WHERE idemp = :idemp
   AND criado_em >= now() - INTERVAL '30 days'
 GROUP BY origem
 ORDER BY quantidade DESC, origem
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessResumo(const ordered_json&) {
    const TSqlParams args{{"idemp", CurrentCompanyID()}};
    return Ok("", {{"acoes", ExecuteQuery(kSqlResumoAcoes, args)}, {"origens", ExecuteQuery(kSqlResumoOrigens, args)}});
}

namespace {
constexpr std::string_view kSqlTimeline = R"sql(
SELECT id, acao, comando, origem, COALESCE(usuario_nome, '') AS usuario_nome, COALESCE(resumo, '') AS resumo,
       sucesso, to_char(criado_em, 'DD/MM/YYYY HH24:MI:SS') AS criado_em
  FROM auditoria.evento
 WHERE idemp = :idemp
   AND entidade = :entidade
   AND entidade_id = :entidade_id
 ORDER BY criado_em DESC, id DESC
 LIMIT 500
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessTimeline(const ordered_json& params) {
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"entidade", ToLowerAscii(ReadText(params, "entidade", {}, true))},
        {"entidade_id", ReadInt64(params, "entidade_id", 0)},
    };
    return Ok("", {{"items", ExecuteQuery(kSqlTimeline, args)}});
}

namespace {
constexpr std::string_view kSqlAprovacoes = R"sql(
SELECT a.*, to_char(a.solicitado_em, 'DD/MM/YYYY HH24:MI:SS') AS solicitado_em_formatado
  FROM auditoria.aprovacao a
 WHERE a.idemp = :idemp
   AND (:status = '' OR a.status = :status)
 ORDER BY a.solicitado_em DESC, a.id DESC
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessAprovacaoListar(const ordered_json& params) {
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"status", ToUpperAscii(ReadText(params, "status", {}, true))},
    };
    return Ok("", {{"items", ExecuteQuery(kSqlAprovacoes, args)}});
}

namespace {
constexpr std::string_view kSqlSolicitar = R"sql(
INSERT INTO auditoria.aprovacao (idemp, entidade, entidade_id, tipo, solicitado_por, justificativa)
VALUES (:idemp, :entidade, NULLIF(:entidade_id, 0), :tipo, NULLIF(:usuario, 0), NULLIF(:justificativa, ''))
RETURNING id
)sql";
}  // namespace

TServerResponse TCommandAuditoria::ProcessAprovacaoSolicitar(const ordered_json& params) {
    const std::string entidade = ToLowerAscii(ReadText(params, "entidade", {}, true));
    const std::string tipo = ToUpperAscii(ReadText(params, "tipo", {}, true));
    if (entidade.empty() || tipo.empty()) return Fail("Entidade e tipo são obrigatórios");
    RequireReachableEntity(*this, entidade, ReadInt64(params, "entidade_id", 0));
    const ordered_json id = ExecuteScalar(
        kSqlSolicitar,
        {
            {"idemp", CurrentCompanyID()},
            {"entidade", entidade},
            {"entidade_id", ReadInt64(params, "entidade_id", 0)},
            {"tipo", tipo},
            {"usuario", CurrentUserID()},
            {"justificativa", ReadText(params, "justificativa", kTextoLivre, {}, true)},
        }
    );
    return Ok("Aprovação solicitada", {{"id", id.is_null() ? ordered_json(0) : id}});
}

namespace {
// A requester never approves or rejects their own request; withdrawing it ("CANCELADA") stays open to them.
constexpr std::string_view kSqlDecidir = R"sql(
UPDATE auditoria.aprovacao
   SET status = :status, decidido_por = :usuario, decidido_em = now(), justificativa = :justificativa
 WHERE id = :id
   AND idemp = :idemp
   AND status = 'PENDENTE'
   AND (:status = 'CANCELADA' OR solicitado_por IS DISTINCT FROM :usuario)
)sql";

constexpr std::string_view kSqlPropriaPendente = R"sql(
SELECT count(*)
  FROM auditoria.aprovacao
 WHERE id = :id
   AND idemp = :idemp
   AND status = 'PENDENTE'
   AND solicitado_por = :usuario
)sql";

// An approval of another company reads as a missing one.
constexpr TSql kSqlDaEmpresa{"auditoria.aprovacao_decidir.empresa", R"sql(
SELECT 1 FROM auditoria.aprovacao WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandAuditoria::ProcessAprovacaoDecidir(const ordered_json& params) {
    const std::string status = ToUpperAscii(ReadText(params, "status", {}, true));
    if (status != "APROVADA" && status != "REJEITADA" && status != "CANCELADA") return Fail("Decisão inválida");
    const TSqlParams chave{
        {"id", ReadInt64(params, "id", 0)}, {"idemp", CurrentCompanyID()}, {"usuario", CurrentUserID()}};
    TSqlParams args = chave;
    args.push_back({"status", status});
    args.push_back({"justificativa", ReadText(params, "justificativa", kTextoLivre, {}, true)});
    const int afetados = ExecuteCommand(kSqlDecidir, args);
    if (afetados == 0) {
        if (ExecuteScalar(kSqlPropriaPendente, chave).get<int64_t>() > 0)
            return Fail("O solicitante não pode decidir a própria aprovação");
        if (!QueryOne(kSqlDaEmpresa, {{"id", ReadInt64(params, "id", 0)}, {"idemp", CurrentCompanyID()}}))
            return Fail("Aprovação não encontrada");
    }
    // A request no longer pending keeps its success; the data says whether it changed.
    return Ok("Aprovação atualizada", {{"afetados", afetados}});
}

TServerResponse TCommandAuditoria::Execute(std::string_view command, const ordered_json& params) {
    using C = TCommandAuditoria;
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"auditoria.listar", &C::ProcessListar, "Erro ao listar auditoria: ", "auditoria.listar"},
        {"auditoria.obter", &C::ProcessObter, "Erro ao obter auditoria: ", "auditoria.obter"},
        {"auditoria.resumo", &C::ProcessResumo, "Erro ao resumir auditoria: ", "auditoria.resumo"},
        {"auditoria.timeline", &C::ProcessTimeline, "Erro ao consultar linha do tempo: ", "auditoria.timeline"},
        {"auditoria.aprovacoes", &C::ProcessAprovacaoListar, "Erro ao listar aprovações: ", "auditoria.aprovacoes"},
        {"auditoria.aprovacao_solicitar",
         &C::ProcessAprovacaoSolicitar,
         "Erro ao solicitar aprovação: ",
         "auditoria.aprovacao_solicitar"},
        {"auditoria.aprovacao_decidir",
         &C::ProcessAprovacaoDecidir,
         "Erro ao decidir aprovação: ",
         "auditoria.aprovacao_decidir"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando de auditoria não reconhecido: "});
}
