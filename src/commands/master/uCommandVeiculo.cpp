/*
 * A vehicle key is tried against the company's own service orders, then for plates against the
 * shared cache, then against the plate service the company has configured, and the first source
 * that finds it answers. One set of checks, RecusaDadosVeiculo, stands before what a plate service
 * replies, what a cache row holds and what a saved vehicle may copy into the cache. The cache sits
 * in another database, reached through OnCache, so the tenant's own values are read before that
 * switch. A vehicle is first committed to the company's register and afterwards offered to the
 * cache. The handlers are reached through the action table in Execute, and keys pass
 * NormalizaQuery so that spellings with and without hyphens meet.
 */
#include "commands/master/uCommandVeiculo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uBase64.hpp"
#include "core/uChaveConsultada.hpp"
#include "core/uClientSession.hpp"
#include "core/uLookupConfig.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uHttpGet.hpp"

namespace {
// Client identity under which OnCache opens the shared cache database in place of the session's
// own.
constexpr std::string_view kCacheClientID = "__veiculo_cache__";
constexpr std::string_view kUserAgent = "User-Agent: Tarlix-ERP/2.0";
// Stored as the row's fonte. kSqlCacheLer and kSqlCacheSalvar compare with the literal 'usuario',
// so a change here must be made in both statements too, or typed data would pass for a provider's.
constexpr std::string_view kFonteUsuario = "usuario";

// The providers append paths that begin with a slash, so the ones at the end are dropped: "host//"
// becomes "host", which avoids "host///api". A text of slashes alone ends up empty.
std::string BaseUrl(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The key a lookup or a history is asked for ("query", else "placa"), within a search term's width: it is compared
// with every order's key and sent on to the plate services.
std::string LerChaveVeiculo(const ordered_json& params) {
    // "placa" is an argument of the outer call, so it is read, and held to the width, even when
    // "query" is present.
    return TCommandBase::ReadText(params, "query", kTextoBusca, TCommandBase::ReadText(params, "placa", kTextoBusca));
}

// The lower-case key's text, else the upper-case key's.
std::string TextEither(const ordered_json& obj, std::string_view lower, std::string_view upper) {
    // The choice depends on the key being present, not on its text: with {"marca": "", "MARCA":
    // "X"} the empty lower-case value is read and "X" is ignored.
    return TCommandBase::ReadText(obj, obj.contains(lower) ? lower : upper);
}

// A year as the peers and the cache's callers send it: a number or a text holding one (the lenient reader).
int AnoDe(const ordered_json& obj, std::string_view key) {
    // 0 stands for a year that was not given: RecusaDadosVeiculo lets it pass and kSqlCacheSalvar
    // turns it into NULL.
    return TCommandBase::GetIntField(obj, key, 0);
}

// Steps whose failure must not fail the resolution (peers, the shared cache, optional settings): the failure is
// a warning "<context>: <message>" and the step is skipped.
template <typename F>
void WarnOnFailure(std::string_view context, F&& body) {
    // Whatever body assigned before it threw stays assigned, so callers set their defaults
    // beforehand and treat an unchanged variable as "no result". An exception not derived from
    // std::exception still escapes.
    try {
        body();
    } catch (const std::exception& e) {
        Logger().Warningf("{}: {}", context, e.what());
    }
}

// The first n characters of a UTF-8 text.
std::string Utf8Prefix(const std::string& s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so the count moves only on the first
        // byte of each one, and the cut falls just before character n + 1, never inside one. For
        // "São" (4 bytes) and n = 2, the count reaches 2 at the "o" on index 3, and the first 3
        // bytes, "Sã", are returned.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
    }
    return s;
}

// The pointer leads into obj and is valid only while obj lives unchanged. A missing key and a
// value of another type both give null, so a caller can walk down nested objects with one test per
// level.
const ordered_json* ObjectOf(const ordered_json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The widths the vehicle register (servico.veiculo) keeps; what a plate service or the shared cache gives is held to
// them as well.
constexpr TTextWidth kLarguraMarca{100}, kLarguraModelo{100}, kLarguraCor{40}, kLarguraCombustivel{40},
    kLarguraChassi{40}, kLarguraMunicipio{60}, kLarguraProcedencia{40};

// Why a vehicle a plate service gave, or the shared cache holds, is no vehicle to answer or cache ("" when it is):
// a year outside 1900 to the year after next (a model year runs one ahead), a state that is none, a text wider than
// the register keeps or holding a control character, a municipality name of other signs than a name's. The cache
// is every tenant's: what one reply put there reaches all of them.
std::string RecusaDadosVeiculo(const ordered_json& dados) {
    struct TCampo {
        std::string_view Lower, Upper;
        TTextWidth Largura;
    };
    // Both spellings are listed because a reply or a caller may use upper-case keys. The order
    // decides which reason is reported when several fields are bad. The state is not here, since
    // it is checked against the known codes further down.
    static constexpr TCampo kCampos[] = {
        {"marca", "MARCA", kLarguraMarca},
        {"modelo", "MODELO", kLarguraModelo},
        {"cor", "COR", kLarguraCor},
        {"combustivel", "COMBUSTIVEL", kLarguraCombustivel},
        {"chassi", "CHASSI", kLarguraChassi},
        {"municipio", "MUNICIPIO", kLarguraMunicipio},
        {"procedencia", "PROCEDENCIA", kLarguraProcedencia},
    };
    for (const TCampo& c : kCampos) {
        const std::string texto = TextEither(dados, c.Lower, c.Upper);
        // The width check reports by throwing. Here its message becomes the returned reason, so
        // callers handle all refusals as a plain text.
        try {
            TCommandBase::CheckTextWidth(c.Lower, texto, c.Largura);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        // The cast matters where char is signed: the byte 0xC3 of an accented letter would be
        // negative there, hence below 0x20, and each accented text would be refused as holding a
        // control character.
        if (std::any_of(texto.begin(), texto.end(), [](char ch) {
                return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
            }))
            return fmt::format("Campo \"{}\" com caractere de controle", c.Lower);
    }
    const std::string municipio = TextEither(dados, "municipio", "MUNICIPIO");
    // Bytes from 0x80 up are accepted unseen so that accented letters pass. Among ASCII signs,
    // letters, space, apostrophe, hyphen and dot are allowed: "São Paulo" passes, "Cidade 1" is
    // refused for its digit, and an empty name passes as not given.
    if (std::any_of(municipio.begin(), municipio.end(), [](char ch) {
            const auto b = static_cast<unsigned char>(ch);
            return b < 0x80 && !std::isalpha(b) && ch != ' ' && ch != '\'' && ch != '-' && ch != '.';
        }))
        return "Município inválido";
    // A state is optional, but one that is given must have a fiscal code. The message quotes at
    // most 10 characters, so a long bad value does not fill the log.
    if (const std::string uf = TextEither(dados, "uf", "UF"); !uf.empty() && FiscalCodigoUf(uf).empty())
        return fmt::format("UF inválida ({})", Utf8Prefix(uf, 10));
    // Taken from the current date on each call, so the limit moves with the calendar: during 2025
    // the years 1900 to 2027 pass, while 1899 and 2028 are refused.
    const int anoMaximo = LocalTime(SystemNow()).Year + 2;
    // Model year and year of manufacture are held to the same range but not compared with each
    // other. 0 is skipped, because it means the year is unknown.
    for (const int ano : {AnoDe(dados, dados.contains("ano") ? "ano" : "ANO"), AnoDe(dados, "ano_fabricacao")})
        if (ano != 0 && (ano < 1900 || ano > anoMaximo)) return fmt::format("Ano inválido ({})", ano);
    return {};
}

// The one answer shape for the local, cache and external steps. A step without data has null
// Dados, which becomes an empty object, so "veiculo" is an object in each answer.
ordered_json Resultado(const TVeiculoResolveResult& r) {
    return {
        {"encontrado", r.Encontrado},
        {"origem", r.Origem},
        {"confirmacao_necessaria", r.ConfirmacaoNecessaria},
        {"veiculo", r.Dados.is_object() ? r.Dados : ordered_json::object()},
    };
}
}  // namespace

// Works byte by byte on ASCII ranges, without the locale, so both bytes of an accented letter are
// dropped rather than replaced by a plain one: "abc-1d23" gives "ABC1D23" and "ção 12" gives
// "O12". The result can be empty, which callers must test before using it as a key.
std::string NormalizaPlaca(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if ((c >= 'a' && c <= 'z'))
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

TBrasilAPIProvider::TBrasilAPIProvider(std::string baseUrl, long connectTimeoutMs, long readTimeoutMs)
    : FBaseUrl(BaseUrl(std::move(baseUrl))), FConnectTimeoutMs(connectTimeoutMs), FReadTimeoutMs(readTimeoutMs) {}

// The query is normalised again here, so the provider does not depend on its caller having done
// so. A search by anything but plate, or a key with nothing left, is answered with nothing and
// sends no request.
std::optional<ordered_json> TBrasilAPIProvider::Resolve(std::string_view query, std::string_view searchBy) {
    const std::string placa = NormalizaPlaca(query);
    if (ToLowerAscii(searchBy) != "placa" || placa.empty()) return std::nullopt;
    std::optional<ordered_json> found;
    // Fetch raises on a failure and found then stays empty. The caller thus sees a failed service
    // and an unknown plate alike; the warning in the log tells them apart.
    WarnOnFailure("BrasilAPIProvider", [&] { found = Fetch(placa); });
    return found;
}

std::optional<ordered_json> TBrasilAPIProvider::Fetch(const std::string& placa) const {
    const THttpAnswer answer = HttpGet(
        FBaseUrl + "/api/vehicles/v1/" + UrlEncode(placa), {std::string(kUserAgent)}, FConnectTimeoutMs, FReadTimeoutMs
    );
    // Any status but 200 counts as a failure, a 404 included: it ends as a logged warning and an
    // empty result.
    if (answer.Status != 200) throw std::runtime_error(fmt::format("HTTP {}", answer.Status));
    // An empty body with status 200 is taken as "no vehicle", with no warning. It must be caught
    // before the parse, which needs a JSON text.
    if (answer.Body.empty()) return std::nullopt;
    ordered_json doc = ParseJsonText(answer.Body);
    if (!doc.is_object()) throw std::runtime_error("resposta não é um objeto JSON");
    // The listed values are copied as text under the lower-case names, which the make and model
    // test below and the later readers look for. Where both spellings exist the upper-case value
    // replaces the lower-case one, and the original keys stay in the document.
    static constexpr std::pair<std::string_view, std::string_view> kChaves[] = {
        {"MARCA", "marca"}, {"MODELO", "modelo"}, {"ANO", "ano"}, {"COR", "cor"}, {"COMBUSTIVEL", "combustivel"}};
    for (const auto& [upper, lower] : kChaves)
        if (doc.contains(upper)) doc[std::string(lower)] = TCommandBase::ReadText(doc, upper);
    // A vehicle has a make or a model: a reply without them is no vehicle, and is neither answered nor cached.
    if (TCommandBase::ReadText(doc, "marca").empty() && TCommandBase::ReadText(doc, "modelo").empty()) {
        Logger().Warning("BrasilAPI respondeu sem dados do veículo para a placa");
        return std::nullopt;
    }
    // Another plate's vehicle would be answered, and cached for every tenant, under this one.
    if (const std::string outra = ConsultaDeOutraChave(doc, {"placa"}, placa, TChaveConsulta::Placa); !outra.empty())
        throw std::runtime_error(fmt::format("BrasilAPI respondeu sobre outra placa ({})", outra));
    // The normalised plate that was asked for replaces the reply's own spelling, so the answer
    // carries the same key the cache row is stored under. The reply's other fields are returned
    // with it.
    doc["placa"] = placa;
    return doc;
}

TConsultarPlacaProvider::TConsultarPlacaProvider(
    std::string baseUrl, std::string email, std::string apiKey, long connectTimeoutMs, long readTimeoutMs
)
    : FBaseUrl(BaseUrl(std::move(baseUrl))),
      FEmail(std::move(email)),
      FApiKey(std::move(apiKey)),
      FConnectTimeoutMs(connectTimeoutMs),
      FReadTimeoutMs(readTimeoutMs) {}

// For account "a" and key "b" the text encoded is "a:b", giving "Basic YTpi". The receiver splits
// at the first colon, so the account must not hold one, while the key may.
std::string TConsultarPlacaProvider::BasicAuth(std::string_view email, std::string_view apiKey) {
    return "Basic " + EncodeBase64(fmt::format("{}:{}", email, apiKey));
}

std::optional<ordered_json> TConsultarPlacaProvider::Resolve(std::string_view query, std::string_view searchBy) {
    const std::string placa = NormalizaPlaca(query);
    // Without both credentials the service cannot be asked, so the lookup ends here with no
    // request and no warning, just as it does for a search that is not by plate.
    if (FEmail.empty() || FApiKey.empty() || ToLowerAscii(searchBy) != "placa" || placa.empty()) return std::nullopt;
    std::optional<ordered_json> found;
    // As in the other provider, a raise in Fetch becomes a warning and leaves found empty.
    WarnOnFailure("ConsultarPlacaProvider", [&] { found = Fetch(placa); });
    return found;
}

std::optional<ordered_json> TConsultarPlacaProvider::Fetch(const std::string& placa) const {
    using B = TCommandBase;
    const THttpAnswer answer = HttpGet(
        FBaseUrl + "/v2/consultarPlaca?placa=" + UrlEncode(placa),
        {std::string(kUserAgent), "Authorization: " + BasicAuth(FEmail, FApiKey), "Accept: application/json"},
        FConnectTimeoutMs,
        FReadTimeoutMs
    );
    if (answer.Status != 200) throw std::runtime_error(fmt::format("HTTP {}", answer.Status));
    if (answer.Body.empty()) return std::nullopt;
    const ordered_json doc = ParseJsonText(answer.Body);
    if (!doc.is_object()) throw std::runtime_error("resposta não é um objeto JSON");
    // A reply with HTTP status 200 can still report an error in its own "status" field. That is
    // logged with the first text found in "mensagem" or "message", else "erro", and ends as no
    // vehicle without raising.
    if (ToLowerAscii(B::ReadText(doc, "status")) != "ok") {
        std::string motivo = B::ReadText(doc, "mensagem");
        if (motivo.empty()) motivo = B::ReadText(doc, "message");
        if (motivo.empty()) motivo = "erro";
        Logger().Warningf("ConsultarPlaca: {}", motivo);
        return std::nullopt;
    }
    // The vehicle lies three objects deep: dados, informacoes_veiculo, dados_veiculo. A level that
    // is missing or is no object makes the following pointers null, and the lookup ends with
    // nothing. The pointers lead into doc, so doc must stay alive and unchanged until the result
    // is built.
    const ordered_json* dados = ObjectOf(doc, "dados");
    const ordered_json* info = dados ? ObjectOf(*dados, "informacoes_veiculo") : nullptr;
    const ordered_json* v = info ? ObjectOf(*info, "dados_veiculo") : nullptr;
    if (!v) return std::nullopt;
    if (const std::string outra = ConsultaDeOutraChave(doc, {"placa"}, placa, TChaveConsulta::Placa); !outra.empty())
        throw std::runtime_error(fmt::format("ConsultarPlaca respondeu sobre outra placa ({})", outra));
    if (B::ReadText(*v, "marca").empty() && B::ReadText(*v, "modelo").empty()) {
        Logger().Warning("ConsultarPlaca respondeu sem dados do veículo para a placa");
        return std::nullopt;
    }
    // A new object is built under the names the checks and SalvarCache read, so the service's
    // "ano_modelo" becomes "ano" and "uf_municipio" becomes "uf". Fields not listed here are not
    // passed on, and a year that cannot be found becomes 0.
    return ordered_json{
        {"placa", placa},
        {"marca", B::ReadText(*v, "marca")},
        {"modelo", B::ReadText(*v, "modelo")},
        {"ano", AnoDe(*v, "ano_modelo")},
        {"ano_fabricacao", AnoDe(*v, "ano_fabricacao")},
        {"cor", B::ReadText(*v, "cor")},
        {"combustivel", B::ReadText(*v, "combustivel")},
        {"chassi", B::ReadText(*v, "chassi")},
        {"municipio", B::ReadText(*v, "municipio")},
        {"uf", B::ReadText(*v, "uf_municipio")},
        {"procedencia", B::ReadText(*v, "procedencia")},
    };
}

// While body runs, each statement of this command goes to the cache database, so body must not
// read tenant tables; ResolveCache and SalvarCache fetch the group beforehand. The result of body
// is formed before direct is destroyed and the session comes back. The return type is deduced, so
// this definition has to stay above its first use.
template <typename F>
auto TCommandVeiculo::OnCache(F&& body) {
    const TLookupConfig& cfg = LookupConfig();
    TDirectMode direct(*this);  // the shared cache database, then the session again on every path
    direct.Use(std::string(kCacheClientID), cfg.VeiculoCacheDB, cfg.VeiculoCacheRole);
    return body();
}

namespace {
// The newest order of the company with this key; with the plate mode the stored key is compared upper-cased
// without hyphens, otherwise upper-cased LIKE the key.
constexpr TSql kSqlHistoricoPlaca{
    "veiculo.resolver.local",
    R"sql(
SELECT COALESCE(o.eqp_dsc, '') AS descricao, COALESCE(o.eqp_marca, '') AS marca,
       COALESCE(o.eqp_modelo, '') AS modelo, COALESCE(o.codcli, 0) AS codcli, COALESCE(c.nome, '') AS cliente,
       (SELECT count(*) FROM servico.os x WHERE x.codemp = o.codemp AND x.eqp_serieplc = o.eqp_serieplc) AS total_os,
       (SELECT COALESCE(to_char(max(x.dtalnc), 'DD/MM/YYYY'), '') FROM servico.os x
         WHERE x.codemp = o.codemp AND x.eqp_serieplc = o.eqp_serieplc) AS ultima_os
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.codemp = :codemp AND replace(upper(o.eqp_serieplc), '-', '') = :chave
 ORDER BY o.dtalnc DESC, o.cod DESC
 LIMIT 1
)sql"};
// No wildcard is added to the key, and normalisation has already removed "%" and "_", so the LIKE
// compares the whole stored text: "ab12" in an order matches the key "AB12", but "AB123" does not.
constexpr TSql kSqlHistoricoOutro{
    "veiculo.resolver.local_outro",
    R"sql(
SELECT COALESCE(o.eqp_dsc, '') AS descricao, COALESCE(o.eqp_marca, '') AS marca,
       COALESCE(o.eqp_modelo, '') AS modelo, COALESCE(o.codcli, 0) AS codcli, COALESCE(c.nome, '') AS cliente,
       (SELECT count(*) FROM servico.os x WHERE x.codemp = o.codemp AND x.eqp_serieplc = o.eqp_serieplc) AS total_os,
       (SELECT COALESCE(to_char(max(x.dtalnc), 'DD/MM/YYYY'), '') FROM servico.os x
         WHERE x.codemp = o.codemp AND x.eqp_serieplc = o.eqp_serieplc) AS ultima_os
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.codemp = :codemp AND upper(o.eqp_serieplc) LIKE :chave
 ORDER BY o.dtalnc DESC, o.cod DESC
 LIMIT 1
)sql"};
}  // namespace

// Looks only at the company's own orders and takes the newest one as the description of the
// vehicle. With no order at all the result stays at its defaults with null Dados, which
// ProcessResolver tells apart from an order that lacks make and model.
TVeiculoResolveResult TCommandVeiculo::ResolveLocal(const std::string& key, const std::string& mode) {
    const TSql& sql = mode.empty() || mode == "placa" ? kSqlHistoricoPlaca : kSqlHistoricoOutro;
    const std::optional<ordered_json> row = QueryOne(sql, {{"codemp", CurrentCompanyID()}, {"chave", key}});
    TVeiculoResolveResult r;
    if (!row) return r;
    // Colour, fuel, chassis, year and mileage are not read from the orders, so they are given as
    // empty or 0 to keep the fields present. "placa" holds the normalised key even when the search
    // was for a serial or an asset tag.
    r.Dados = {
        {"placa", key},
        {"descricao", ReadText(*row, "descricao")},
        {"marca", ReadText(*row, "marca")},
        {"modelo", ReadText(*row, "modelo")},
        {"cor", ""},
        {"combustivel", ""},
        {"chassi", ""},
        {"ano", 0},
        {"km_ultimo", 0},
        {"total_os", ReadInt64(*row, "total_os")},
        {"codcli", ReadInt64(*row, "codcli")},
        {"ultima_os", ReadText(*row, "ultima_os")},
        {"cliente", ReadText(*row, "cliente")},
    };
    // An order without make and model does not count as a find, so the resolution goes on to the
    // next source. Its data is kept all the same: ProcessResolver uses the order count and the
    // customer later.
    if (!r.Dados["marca"].get<std::string>().empty() || !r.Dados["modelo"].get<std::string>().empty()) {
        r.Encontrado = true;
        r.Origem = "local";
    }
    return r;
}

namespace {
// A row not consulted or saved anew for 180 days is treated as absent, which sends the plate to
// the provider again. IS DISTINCT FROM counts NULL as a difference, so a typed row without tenant
// or group is seen as another operator's by everyone.
constexpr TSql kSqlCacheLer{"veiculo.cache.ler", R"sql(
SELECT placa, COALESCE(marca, '') AS marca, COALESCE(modelo, '') AS modelo, COALESCE(ano_modelo, 0) AS ano,
       COALESCE(ano_fabricacao, 0) AS ano_fabricacao, COALESCE(cor, '') AS cor,
       COALESCE(combustivel, '') AS combustivel, COALESCE(municipio, '') AS municipio, COALESCE(uf, '') AS uf,
       COALESCE(chassi_parcial, '') AS chassi, consulta_count AS consultas,
       fonte = 'usuario' AND (usuario_tenant IS DISTINCT FROM :tenant OR usuario_grupo IS DISTINCT FROM :grupo)
           AS de_outro_operador
  FROM geral.veiculo_cache
 WHERE placa = :placa AND consultado_em > now() - INTERVAL '180 days'
)sql"};
// Leaves consultado_em alone on purpose of the 180-day limit: reading a row counts its use but
// does not make its data younger. Only kSqlCacheSalvar renews that time.
constexpr TSql kSqlCacheContar{"veiculo.cache.contar", R"sql(
UPDATE geral.veiculo_cache
   SET consulta_count = consulta_count + 1, ultima_empresa = :cliente, ultimo_codemp = :codemp, updated_at = now()
 WHERE placa = :placa
)sql"};

// The tenant's own database name marks what its operators typed into the shared cache.
std::string TenantOf(const TCommandBase& command) {
    // Without a session the tenant is empty. SalvarCache then stores NULL, which equals nothing,
    // so such a row belongs to no operator.
    if (const TClientInfoPtr info = command.CurrentSession()) return info->DatabaseName;
    return {};
}

// The session company's group within the tenant (a company outside any group is one of its own), read in the
// tenant's database: with the tenant it marks whose typed data a cache row is.
constexpr TSql kSqlGrupoVeiculoCache{"veiculo.cache.grupo", R"sql(
SELECT COALESCE((SELECT CASE WHEN e.idcliente > 0 THEN 'grupo:' || e.idcliente ELSE 'empresa:' || e.cod END
                   FROM public.empresa e WHERE e.cod = :codemp),
                'empresa:' || CAST(:codemp AS integer)) AS grupo
)sql"};

// Company 7 in group 3 gives "grupo:3"; company 7 outside a group, or with no row in the table,
// gives "empresa:7". The prefixes keep group 7 and company 7 apart. It must be called on the
// session's database, so outside OnCache.
std::string GrupoDoVeiculoCache(TCommandBase& command) {
    const std::optional<ordered_json> row =
        command.QueryOne(kSqlGrupoVeiculoCache, {{"codemp", command.CurrentCompanyID()}});
    return row ? TCommandBase::ReadText(*row, "grupo") : std::string();
}
}  // namespace

TVeiculoResolveResult TCommandVeiculo::ResolveCache(const std::string& key) {
    // Tenant and group are taken before OnCache switches databases: the company table they depend
    // on is the tenant's, and inside the body the query would go to the cache.
    const std::string tenant = TenantOf(*this);
    const std::string grupo = GrupoDoVeiculoCache(*this);
    TVeiculoResolveResult r;
    OnCache([&] {
        std::optional<ordered_json> row =
            QueryOne(kSqlCacheLer, {{"placa", key}, {"tenant", tenant}, {"grupo", grupo}});
        // This return leaves the lambda, not ResolveCache: r keeps its defaults, the session is
        // restored, and the caller goes on to the provider.
        if (!row) return;
        // A row no check stood before (an older reply) is read as none: the provider is asked again.
        if (const std::string recusa = RecusaDadosVeiculo(*row); !recusa.empty()) {
            Logger().Warningf("veiculo: registro do cache ignorado ({})", recusa);
            return;
        }
        r.Encontrado = true;
        r.Origem = "cache";
        // What an operator of another tenant or group typed is shown for confirmation, never as confirmed data, and
        // without the chassis, which only a provider's find makes every tenant's.
        r.ConfirmacaoNecessaria = ReadBool(*row, "de_outro_operador");
        if (r.ConfirmacaoNecessaria) (*row)["chassi"] = "";
        // The flag serves only to decide on confirmation, so it is read first and then removed,
        // which keeps it out of the answered vehicle.
        row->erase("de_outro_operador");
        r.Dados = std::move(*row);
        // The result is already complete at this point, so a failed count costs the statistic and
        // not the find.
        WarnOnFailure("veiculo: contagem do cache não atualizada", [&] {
            ExecuteCommand(
                kSqlCacheContar, {{"placa", key}, {"cliente", CurrentClientID()}, {"codemp", CurrentCompanyID()}}
            );
        });
    });
    return r;
}

namespace {
// Runs once per database: the catalogue is read first, so a table that has the columns is never locked.
constexpr std::string_view kSqlColunasParametros = R"sql(
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'vendas'
                      AND table_name = 'parametros' AND column_name = 'veiculo_provider') THEN
        ALTER TABLE vendas.parametros ADD COLUMN IF NOT EXISTS veiculo_provider VARCHAR(20) DEFAULT 'brasilapi';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'vendas'
                      AND table_name = 'parametros' AND column_name = 'veiculo_api_key') THEN
        ALTER TABLE vendas.parametros ADD COLUMN IF NOT EXISTS veiculo_api_key VARCHAR(100) DEFAULT '';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'vendas'
                      AND table_name = 'parametros' AND column_name = 'veiculo_api_email') THEN
        ALTER TABLE vendas.parametros ADD COLUMN IF NOT EXISTS veiculo_api_email VARCHAR(100) DEFAULT '';
    END IF;
END
$$
)sql";
// Read after kSqlColunasParametros has had its chance to add the columns; on a table without them
// this statement fails, and GetExternalProvider keeps its default.
constexpr TSql kSqlProvedor{"veiculo.provedor", R"sql(
SELECT COALESCE(veiculo_provider, '') AS provider, COALESCE(veiculo_api_key, '') AS chave,
       COALESCE(veiculo_api_email, '') AS conta
  FROM vendas.parametros
 WHERE idemp = :idemp
 LIMIT 1
)sql"};
}  // namespace

// Does not return null: a name that is neither of the two known ones, "none" for instance, gives
// the null provider, whose name ProcessResolver tests. A failed column check is only logged, and
// the settings are then read anyway.
std::unique_ptr<IVehicleProvider> TCommandVeiculo::GetExternalProvider() {
    WarnOnFailure("veiculo: colunas de parâmetros não verificadas", [&] {
        EnsureOnce("vendas.parametros.veiculo", kSqlColunasParametros);
    });
    // Stands when the company has no settings row or the read fails, so such a company still gets
    // the service that needs no credentials. A row that is read replaces it with its own value.
    std::string provider = "brasilapi";
    std::string chave;
    std::string conta;
    WarnOnFailure("veiculo: parâmetros não lidos", [&] {
        if (const std::optional<ordered_json> row = QueryOne(kSqlProvedor, {{"idemp", CurrentCompanyID()}})) {
            provider = ToLowerAscii(ReadText(*row, "provider", {}, true));
            chave = ReadText(*row, "chave", {}, true);
            conta = ReadText(*row, "conta", {}, true);
        }
    });
    const TLookupConfig& cfg = LookupConfig();
    if (provider == "brasilapi") return std::make_unique<TBrasilAPIProvider>(cfg.BrasilApiURL);
    if (provider == "consultarplaca")
        return std::make_unique<TConsultarPlacaProvider>(cfg.ConsultarPlacaURL, std::move(conta), std::move(chave));
    return std::make_unique<TNullVehicleProvider>();
}

namespace {
// A zero year or an empty chassis is NULL, so an update keeps the stored one; texts overwrite. What an operator
// typed replaces only what his own tenant and group typed, never what a provider verified nor another's typing:
// the cache is every tenant's, the typed data stays the group's own.
constexpr TSql kSqlCacheSalvar{"veiculo.cache.salvar", R"sql(
INSERT INTO geral.veiculo_cache AS v
       (placa, marca, modelo, ano_modelo, ano_fabricacao, cor, combustivel, municipio, uf, chassi_parcial, fonte,
        usuario_tenant, usuario_grupo, consulta_count, ultima_empresa, ultimo_codemp, consultado_em, created_at,
        updated_at)
VALUES (:placa, :marca, :modelo, NULLIF(:ano, 0), NULLIF(:ano_fabricacao, 0), :cor, :combustivel, :municipio, :uf,
        NULLIF(:chassi, ''), :fonte, NULLIF(:tenant, ''), NULLIF(:grupo, ''), 1, :cliente, :codemp, now(), now(),
        now())
ON CONFLICT (placa) DO UPDATE
   SET marca = COALESCE(EXCLUDED.marca, v.marca), modelo = COALESCE(EXCLUDED.modelo, v.modelo),
       ano_modelo = COALESCE(EXCLUDED.ano_modelo, v.ano_modelo),
       ano_fabricacao = COALESCE(EXCLUDED.ano_fabricacao, v.ano_fabricacao),
       cor = COALESCE(EXCLUDED.cor, v.cor), combustivel = COALESCE(EXCLUDED.combustivel, v.combustivel),
       municipio = COALESCE(EXCLUDED.municipio, v.municipio), uf = COALESCE(EXCLUDED.uf, v.uf),
       chassi_parcial = COALESCE(EXCLUDED.chassi_parcial, v.chassi_parcial), fonte = EXCLUDED.fonte,
       usuario_tenant = EXCLUDED.usuario_tenant, usuario_grupo = EXCLUDED.usuario_grupo,
       ultima_empresa = EXCLUDED.ultima_empresa, ultimo_codemp = EXCLUDED.ultimo_codemp,
       consulta_count = v.consulta_count + 1, consultado_em = now(), updated_at = now()
 WHERE EXCLUDED.fonte <> 'usuario' OR COALESCE(v.fonte, '') = ''
    OR (v.fonte = 'usuario' AND v.usuario_tenant = EXCLUDED.usuario_tenant
        AND v.usuario_grupo = EXCLUDED.usuario_grupo)
)sql"};
}  // namespace

// The caller must have passed dados through RecusaDadosVeiculo, since nothing here checks the
// values. The WHERE of kSqlCacheSalvar decides whether an existing row gives way: typed data
// meeting a row from "brasilapi" changes nothing and raises no error, while a provider's data
// replaces a typed row. The owner is recorded only for typed data, so a provider's find belongs to
// nobody.
void TCommandVeiculo::SalvarCache(const std::string& key, const ordered_json& dados, std::string_view fonte) {
    if (key.empty() || !dados.is_object()) return;
    const int ano = AnoDe(dados, dados.contains("ano") ? "ano" : "ANO");
    // Built in full before the switch to the cache database, because tenant, group, client and
    // company are those of the session. The chassis is cut to 20 characters here, although the
    // checks admit up to 40.
    const TSqlParams params = {
        {"placa", key},
        {"marca", TextEither(dados, "marca", "MARCA")},
        {"modelo", TextEither(dados, "modelo", "MODELO")},
        {"ano", ano},
        {"ano_fabricacao", AnoDe(dados, "ano_fabricacao")},
        {"cor", TextEither(dados, "cor", "COR")},
        {"combustivel", TextEither(dados, "combustivel", "COMBUSTIVEL")},
        {"municipio", TextEither(dados, "municipio", "MUNICIPIO")},
        {"uf", TextEither(dados, "uf", "UF")},
        {"chassi", Utf8Prefix(TextEither(dados, "chassi", "CHASSI"), 20)},
        {"fonte", fonte},
        {"tenant", fonte == kFonteUsuario ? TenantOf(*this) : std::string()},
        {"grupo", fonte == kFonteUsuario ? GrupoDoVeiculoCache(*this) : std::string()},
        {"cliente", CurrentClientID()},
        {"codemp", CurrentCompanyID()},
    };
    // The guard lies outside OnCache, so a failed switch is caught as well as a failed statement,
    // and the session is back before the warning is written.
    WarnOnFailure("SalvarCache", [&] { OnCache([&] { ExecuteCommand(kSqlCacheSalvar, params); }); });
}

TServerResponse TCommandVeiculo::ProcessResolver(const ordered_json& params) {
    // After this the key holds only A-Z and 0-9, the form all three sources are asked with. An
    // input such as "--" leaves nothing and is refused below.
    const std::string key = NormalizaQuery(LerChaveVeiculo(params));
    const std::string mode =
        ToLowerAscii(ReadText(params, "searchby", kTextoBusca, ReadText(params, "search_by", kTextoBusca, "placa")));
    if (key.empty()) return Fail("Informe a chave de busca (placa, série, patrimônio...)");

    // Kept changeable and alive to the end: if it is no find, its order count may still decide the
    // answer without a provider, or be added to a provider's vehicle.
    TVeiculoResolveResult local = ResolveLocal(key, mode);
    if (local.Encontrado) return Ok("Veículo encontrado no histórico", {{"resultado", Resultado(local)}});
    // The shared cache is keyed by plate, so a serial or asset tag skips it; it could otherwise
    // meet some vehicle whose plate reads the same.
    if (mode.empty() || mode == "placa") {
        const TVeiculoResolveResult cache = ResolveCache(key);
        if (cache.Encontrado) return Ok("Veículo encontrado na base Tarlix", {{"resultado", Resultado(cache)}});
    }
    const std::unique_ptr<IVehicleProvider> provider = GetExternalProvider();
    // The name does more than label the log: it becomes the answer's "origem" and the fonte of the
    // cache row.
    const std::string name = provider->GetProviderName();
    const int64_t totalLocal = ReadInt64(local.Dados, "total_os");
    if (name == "none") {
        // With no service to ask, an order lacking make and model is the best answer there is. If
        // the key has 3 such orders, the reply says found, origin "local", with those 3 in
        // "total_os". With no order it says that no plate service is configured.
        if (local.Dados.is_object()) {
            local.Encontrado = totalLocal > 0;
            local.Origem = "local";
        }
        ordered_json resultado = Resultado(local);
        resultado["api_configurada"] = false;
        return Ok(
            local.Encontrado ? "Veículo no histórico" : "API de placas não configurada", {{"resultado", resultado}}
        );
    }
    Logger().Debugf("VeiculoEngine: chamando provider {}", name);
    TVeiculoResolveResult ext;
    std::optional<ordered_json> found = provider->Resolve(key, mode);
    // A reply the checks refuse is a failure of the provider's: neither answered nor cached.
    if (const std::string recusa = found ? RecusaDadosVeiculo(*found) : std::string(); !recusa.empty()) {
        Logger().Warningf("VeiculoEngine: resposta de {} recusada ({})", name, recusa);
        found.reset();
    }
    if (found) {
        ext.Encontrado = true;
        ext.Origem = name;
        // A provider's find is first shown for the operator to confirm; the same plate read later
        // from the cache as a provider's row comes without this request.
        ext.ConfirmacaoNecessaria = true;
        ext.Dados = std::move(*found);
        // Saved before the history fields are added. SalvarCache also picks its fields by name, so
        // the company's customer and order totals do not reach the shared cache.
        SalvarCache(key, ext.Dados, name);
        // The company's own orders complete the provider's vehicle with customer and totals. Dados
        // is an object whenever the total is above 0, so the four keys exist.
        if (totalLocal > 0)
            for (const char* k : {"total_os", "ultima_os", "cliente", "codcli"}) ext.Dados[k] = local.Dados[k];
    }
    return Ok(
        ext.Encontrado ? "Veículo encontrado via API" : "Veículo não encontrado", {{"resultado", Resultado(ext)}}
    );
}

namespace {
// One row per company and plate; saving again updates it and returns the same id. A codcli of 0
// becomes NULL and keeps the stored customer, whereas an ano of 0 becomes NULL and clears the
// stored year.
constexpr TSql kSqlSalvar{"veiculo.salvar", R"sql(
INSERT INTO servico.veiculo AS v
       (codemp, codcli, placa, descricao, marca, modelo, ano, cor, combustivel, chassi, updated_at)
VALUES (:codemp, NULLIF(:codcli, 0), :placa, :descricao, :marca, :modelo, NULLIF(:ano, 0), :cor, :combustivel,
        :chassi, now())
ON CONFLICT (codemp, placa) DO UPDATE
   SET codcli = COALESCE(EXCLUDED.codcli, v.codcli), marca = EXCLUDED.marca, modelo = EXCLUDED.modelo,
       ano = EXCLUDED.ano, cor = EXCLUDED.cor, combustivel = EXCLUDED.combustivel, chassi = EXCLUDED.chassi,
       updated_at = now()
RETURNING id
)sql"};
// PostgreSQL's code for an undefined table; ProcessSalvar uses it to tell a register not yet
// created from real failures.
constexpr std::string_view kSqlStateTabelaInexistente = "42P01";
}  // namespace

TServerResponse TCommandVeiculo::ProcessSalvar(const ordered_json& params) {
    std::string placa;
    TSqlParams values;
    // The family has no error boundary of its own: a value the readers refuse (longer than its column of
    // servico.veiculo, a NUL, a number out of range) is answered here, before anything runs.
    try {
        placa = NormalizaQuery(ReadText(params, "placa"));
        // The width is measured after normalising, so separators do not count: "ABC-1234" is 7
        // characters long here.
        CheckTextWidth("placa", placa, TTextWidth{60});
        values = {
            {"codemp", CurrentCompanyID()},
            {"codcli", ReadId(params, "codcli")},
            {"placa", placa},
            {"descricao", ReadText(params, "descricao", TTextWidth{200})},
            {"marca", ReadText(params, "marca", kLarguraMarca)},
            {"modelo", ReadText(params, "modelo", kLarguraModelo)},
            {"ano", ReadInt(params, "ano", 0)},
            {"cor", ReadText(params, "cor", kLarguraCor)},
            {"combustivel", ReadText(params, "combustivel", kLarguraCombustivel)},
            {"chassi", ReadText(params, "chassi", kLarguraChassi)},
        };
    } catch (const std::invalid_argument& e) {
        return Fail(e.what());
    }
    if (placa.empty()) return Fail("Placa/chave não informada");
    try {
        // The customer is held until the vehicle is in: a delete of it waits and counts it, or is seen gone.
        const ordered_json id = InTransaction([&](TTransaction& tx) {
            // Comes before the insert and in the same transaction: if the customer is refused by a
            // raise, the insert is not reached.
            RequireReachable(TCompanyRef::Cliente, ReadId(params, "codcli"));
            return tx.ScalarJson(kSqlSalvar, values);
        });
        // Fixed once the transaction has ended. A vehicle without a make, or one the checks
        // refuse, is still answered as saved and merely stays out of the shared cache.
        TServerResponse answer = Ok("Ativo salvo", {{"id", ValueInt64(id)}, {"placa", placa}});
        // The shared cache takes only what it would answer.
        if (!ReadText(params, "marca").empty() && RecusaDadosVeiculo(params).empty())
            SalvarCache(placa, params, kFonteUsuario);
        return answer;
    } catch (const std::exception& e) {
        // Only a missing table is "not ready yet"; any other failure is a failure.
        if (SqlStateOf(e) != kSqlStateTabelaInexistente) throw;
        Logger().Debugf("veiculo.salvar: {}", e.what());
        // The id 0 tells the caller that nothing was stored, although the answer is not a failure.
        return Ok("Dados prontos (tabela ainda não criada)", {{"id", 0}, {"placa", placa}});
    }
}

namespace {
// DISTINCT ON keeps the first row of each key, and the ORDER BY makes that the newest order, so
// its leading column must remain the DISTINCT ON one. The window count is computed before rows are
// dropped: a key with 3 orders of this customer gives one row with total_os 3 and the latest date.
constexpr TSql kSqlListarCliente{"veiculo.listarcliente", R"sql(
SELECT DISTINCT ON (o.eqp_serieplc)
       replace(upper(o.eqp_serieplc), '-', '') AS placa, COALESCE(o.eqp_dsc, '') AS descricao,
       COALESCE(o.eqp_marca, '') AS marca, COALESCE(o.eqp_modelo, '') AS modelo,
       to_char(o.dtalnc, 'DD/MM/YYYY') AS ultima_os, count(*) OVER (PARTITION BY o.eqp_serieplc) AS total_os
  FROM servico.os o
 WHERE o.codemp = :codemp AND o.codcli = :codcli AND COALESCE(o.eqp_serieplc, '') <> ''
 ORDER BY o.eqp_serieplc, o.dtalnc DESC, o.cod DESC
)sql"};
}  // namespace

TServerResponse TCommandVeiculo::ProcessListarCliente(const ordered_json& params) {
    const int codcli = ReadInt(params, "codcli");
    // 0 is no customer code but the sign that none was given, so it is refused rather than
    // queried. A customer without vehicles, by contrast, gets an empty list and a success.
    if (codcli == 0) return Fail("Código do cliente não informado");
    ordered_json rows = ExecuteQuery(kSqlListarCliente, {{"codemp", CurrentCompanyID()}, {"codcli", codcli}});
    return Ok("", {{"veiculos", std::move(rows)}});
}

namespace {
// Gives at most the 20 newest orders, with the code settling equal dates. The LEFT JOIN keeps an
// order whose technician is missing, with an empty name; the join includes the company because the
// technician's code is matched within it.
constexpr TSql kSqlHistorico{"veiculo.historico", R"sql(
SELECT o.idos, o.staos, to_char(o.dtalnc, 'DD/MM/YYYY') AS dtalnc, COALESCE(o.eqp_defeito, '') AS defeito,
       COALESCE(o.laudotec, '') AS laudo, CAST(COALESCE(o.vlrtotliq, 0) AS float8) AS vlrtot,
       COALESCE(f.nome, '') AS tecnico
  FROM servico.os o
  LEFT JOIN geral.funcnr f ON f.codemp = o.codemp AND f.cod = o.codfun
 WHERE o.codemp = :codemp AND replace(upper(o.eqp_serieplc), '-', '') = :chave
 ORDER BY o.dtalnc DESC, o.cod DESC
 LIMIT 20
)sql"};
}  // namespace

TServerResponse TCommandVeiculo::ProcessHistorico(const ordered_json& params) {
    // The same reading as in ProcessResolver, so a key that resolved finds its orders here too
    // when it is a plate. There is no search mode: the stored key is compared without hyphens for
    // each kind of key.
    const std::string key = NormalizaQuery(LerChaveVeiculo(params));
    if (key.empty()) return Fail("Chave de busca não informada");
    ordered_json rows = ExecuteQuery(kSqlHistorico, {{"codemp", CurrentCompanyID()}, {"chave", key}});
    // "query" returns the normalised key, not the text sent: "abc-1234" comes back as "ABC1234".
    return Ok("", {{"historico", std::move(rows)}, {"query", key}});
}

TServerResponse TCommandVeiculo::Execute(std::string_view command, const ordered_json& params) {
    struct TVeiculoAction {
        std::string_view Name, SecondName;
        TServerResponse (TCommandVeiculo::*Handler)(const ordered_json&);
    };
    // Each handler answers to two names. They must be written in lower case, since the requested
    // action is lowered before the comparison, and a new action needs only a row here and a method
    // of the same signature.
    static constexpr TVeiculoAction kActions[] = {
        {"resolver", "resolve", &TCommandVeiculo::ProcessResolver},
        {"salvar", "save", &TCommandVeiculo::ProcessSalvar},
        {"listarcliente", "listarcliante", &TCommandVeiculo::ProcessListarCliente},
        {"historico", "history", &TCommandVeiculo::ProcessHistorico},
    };
    const size_t dot = command.find('.');
    // Only the part up to the first dot is removed: "veiculo.Salvar" gives "salvar", a command
    // without a dot is used whole, and "a.b.c" gives "b.c", which matches no action.
    const std::string action = ToLowerAscii(dot == std::string_view::npos ? command : command.substr(dot + 1));
    // No catch here: what a handler lets escape is answered by the router.
    for (const TVeiculoAction& a : kActions)
        if (action == a.Name || action == a.SecondName) return (this->*a.Handler)(params);
    return Fail("Ação veiculo desconhecida: " + action, rsInvalidCommand);
}
