#include "commands/portal/uCommandPortal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/identity/uCommandAuth.hpp"
#include "commands/portal/uPortalSenha.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uClientSession.hpp"
#include "core/uHostName.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/uTextoVisivel.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "database/uDbErrorText.hpp"

namespace {
constexpr std::string_view kPrefixo = "Erro no VexaPortal: ";
constexpr std::string_view kCorPadrao = "#176b4d";
constexpr auto kValidadeLogin = std::chrono::hours(12);

// The base schema creates both tables; this widens the ones an older database holds. Each change is made only
// when the catalogue shows it missing, so a database already in shape takes no lock. senha_hash is wide enough for
// an Argon2id string; older tables held 32 characters.
constexpr std::string_view kSqlEsquema = R"sql(
DO $ddl$
BEGIN
    IF (SELECT count(*) FROM information_schema.columns
         WHERE table_schema = 'integracao' AND table_name = 'portal_config'
           AND column_name IN ('vexaserver_host', 'vexaserver_porta', 'ambiente', 'habilitar_pedidos', 'habilitar_os',
                               'habilitar_financeiro', 'habilitar_documentos')) < 7 THEN
        ALTER TABLE integracao.portal_config
            ADD COLUMN IF NOT EXISTS vexaserver_host VARCHAR(255) NOT NULL DEFAULT '',
            ADD COLUMN IF NOT EXISTS vexaserver_porta INTEGER NOT NULL DEFAULT 9090,
            ADD COLUMN IF NOT EXISTS ambiente VARCHAR(20) NOT NULL DEFAULT 'producao',
            ADD COLUMN IF NOT EXISTS habilitar_pedidos BOOLEAN NOT NULL DEFAULT TRUE,
            ADD COLUMN IF NOT EXISTS habilitar_os BOOLEAN NOT NULL DEFAULT FALSE,
            ADD COLUMN IF NOT EXISTS habilitar_financeiro BOOLEAN NOT NULL DEFAULT FALSE,
            ADD COLUMN IF NOT EXISTS habilitar_documentos BOOLEAN NOT NULL DEFAULT FALSE;
    END IF;
    IF (SELECT character_maximum_length FROM information_schema.columns
         WHERE table_schema = 'integracao' AND table_name = 'portal_acesso' AND column_name = 'senha_hash') < 255 THEN
        ALTER TABLE integracao.portal_acesso ALTER COLUMN senha_hash TYPE VARCHAR(255);
    END IF;
END
$ddl$
)sql";
}  // namespace

void TCommandPortal::EnsureSchema() {
    EnsureOnce("integracao.portal", kSqlEsquema);
}

namespace {
constexpr TSql kSqlConfiguracao{"portal.configuracao_obter", R"sql(
SELECT idemp, ativo, slug, nome_exibicao, vexaserver_host, vexaserver_porta, ambiente, logo_url, cor_principal,
       CAST(pedido_minimo AS float8) AS pedido_minimo, codfun_padrao, exibir_estoque, exibir_sem_estoque,
       habilitar_pedidos, habilitar_os, habilitar_financeiro, habilitar_documentos, atualizado_em
  FROM integracao.portal_config
 WHERE idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessConfiguracaoObter(const ordered_json&) {
    std::optional<ordered_json> row = QueryOne(kSqlConfiguracao, {{"idemp", CurrentCompanyID()}});
    if (!row) {
        row = ordered_json{
            {"idemp", CurrentCompanyID()},
            {"ativo", false},
            {"slug", ""},
            {"nome_exibicao", ""},
            {"vexaserver_host", ServerConfig().PortalHost},
            {"vexaserver_porta", 9090},
            {"ambiente", "producao"},
            {"cor_principal", kCorPadrao},
            {"pedido_minimo", 0},
            {"habilitar_pedidos", true},
            {"habilitar_os", false},
            {"habilitar_financeiro", false},
            {"habilitar_documentos", false},
        };
    }
    return Ok("Configuração do VexaPortal carregada", {{"configuracao", std::move(*row)}});
}

namespace {
// The row is replaced, not merged: keys missing from the request take their defaults, except the switch that opens
// the portal, which a save without it leaves as it was (a new row starts closed).
constexpr TSql kSqlConfiguracaoSalvar{"portal.configuracao_salvar", R"sql(
INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao, vexaserver_host, vexaserver_porta, ambiente,
                                      logo_url, cor_principal, pedido_minimo, codfun_padrao, exibir_estoque,
                                      exibir_sem_estoque, habilitar_pedidos, habilitar_os, habilitar_financeiro,
                                      habilitar_documentos)
VALUES (:idemp, COALESCE(CAST(:ativo AS boolean), FALSE), :slug, :nome_exibicao, :vexaserver_host, :vexaserver_porta, :ambiente, :logo_url,
        :cor_principal, :pedido_minimo, NULLIF(CAST(:codfun_padrao AS int), 0), :exibir_estoque, :exibir_sem_estoque,
        :habilitar_pedidos, :habilitar_os, :habilitar_financeiro, :habilitar_documentos)
ON CONFLICT (idemp) DO UPDATE
   SET ativo = COALESCE(CAST(:ativo AS boolean), portal_config.ativo), slug = EXCLUDED.slug, nome_exibicao = EXCLUDED.nome_exibicao,
       vexaserver_host = EXCLUDED.vexaserver_host, vexaserver_porta = EXCLUDED.vexaserver_porta,
       ambiente = EXCLUDED.ambiente, logo_url = EXCLUDED.logo_url, cor_principal = EXCLUDED.cor_principal,
       pedido_minimo = EXCLUDED.pedido_minimo, codfun_padrao = EXCLUDED.codfun_padrao,
       exibir_estoque = EXCLUDED.exibir_estoque, exibir_sem_estoque = EXCLUDED.exibir_sem_estoque,
       habilitar_pedidos = EXCLUDED.habilitar_pedidos, habilitar_os = EXCLUDED.habilitar_os,
       habilitar_financeiro = EXCLUDED.habilitar_financeiro, habilitar_documentos = EXCLUDED.habilitar_documentos,
       atualizado_em = now()
)sql"};
}  // namespace

namespace {
// The portal's colour as the front ends write it into their pages: "#rgb" or "#rrggbb".
bool Cor(std::string_view cor) {
    return (cor.size() == 4 || cor.size() == 7) && cor.front() == '#' &&
           cor.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
}

// A code point the display name may not hold: control characters, markup and the attribute quote, their full-width,
// small and modifier-letter forms, the line and paragraph separators (which end a line in a script), every code
// point drawn as nothing (an invisible, reversed or joined name shown on every page), and private-use code points
// and noncharacters (drawn as a font pleases, or not at all).
bool ForaDoNome(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '<' || cp == '>' || cp == '"') return true;
    if (cp == 0xFF1C || cp == 0xFF1E || cp == 0xFF02 || cp == 0xFE64 || cp == 0xFE65 || cp == 0x02C2 || cp == 0x02C3)
        return true;
    return cp == 0x2028 || cp == 0x2029 || Invisivel(cp) || UsoPrivadoOuNaoCaractere(cp);
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

// The skin-tone modifiers, which end an emoji a joiner may follow.
bool ModificadorDeEmoji(char32_t cp) {
    return cp >= 0x1F3FB && cp <= 0x1F3FF;
}

// The variation selectors that choose a character's presentation (an emoji drawn in colour or as text): invisible,
// and dropped from the name rather than refused, so a name written with an emoji keeps it.
bool SeletorDeVariacao(char32_t cp) {
    return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Accents a letter may carry one over the other (Vietnamese stacks two); more pile above and below the line.
constexpr int kMaxMarcasPorLetra = 3;

// The display name as the front ends write it into their pages: well-formed UTF-8 without a code point ForaDoNome
// refuses, at most kMaxMarcasPorLetra combining marks on a letter, variation selectors dropped; nullopt when refused.
// Empty when nothing visible is left (only blanks).
std::optional<std::string> NomeParaPagina(std::string_view texto) {
    std::string nome;
    bool visivel = false;
    int marcas = 0;
    bool aposEmoji = false;  // the last code point kept ends an emoji
    for (size_t i = 0; i < texto.size();) {
        const size_t inicio = i;
        const std::optional<char32_t> cp = LerCodigoUtf8(texto, i);
        if (!cp) return std::nullopt;
        if (SeletorDeVariacao(*cp)) continue;
        // A joiner between two emoji draws them as one (a family, a profession): kept there, refused elsewhere.
        if (*cp == kZeroWidthJoiner && aposEmoji) {
            size_t j = i;
            const std::optional<char32_t> seguinte = LerCodigoUtf8(texto, j);
            if (seguinte && Pictografico(*seguinte)) {
                nome.append(texto.substr(inicio, i - inicio));
                aposEmoji = false;
                continue;
            }
        }
        if (ForaDoNome(*cp)) return std::nullopt;
        aposEmoji = Pictografico(*cp) || ModificadorDeEmoji(*cp);
        if (!MarcaCombinante(*cp)) {
            marcas = 0;
        } else if (++marcas > kMaxMarcasPorLetra) {
            return std::nullopt;
        }
        visivel = visivel || !(EmBranco(*cp) || MarcaCombinante(*cp));
        nome.append(texto.substr(inicio, i - inicio));
    }
    if (!visivel) nome.clear();
    return nome;
}
}  // namespace

TServerResponse TCommandPortal::ProcessConfiguracaoSalvar(const ordered_json& params) {
    // Texts the front ends put into their pages and addresses: another JSON type is refused, never dropped.
    for (const std::string_view key : {"slug", "nome_exibicao", "logo_url", "ambiente", "cor_principal"})
        RequireJsonKind(params, key, TJsonKind::jkText);
    const std::string slug = ToLowerAscii(ReadText(params, "slug", {}, true));
    const std::optional<std::string> nome = NomeParaPagina(ReadText(params, "nome_exibicao", {}, true));
    ValidateRequired(slug, "Identificador do portal");
    if (!nome) Refuse("Valor inválido em \"nome_exibicao\"");
    ValidateRequired(*nome, "Nome de exibição");
    // The identifier front ends put in their addresses: up to 80 letters, digits, ".", "_" and "-", starting with a
    // letter or digit (so never "." or "..").
    if (slug.size() > 80 || slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos ||
        slug.find_first_of("._-") == 0)
        Refuse("Valor inválido em \"slug\"");
    const std::string logo = ReadText(params, "logo_url", {}, true);
    if (!logo.empty() && !IsWebAddress(logo)) Refuse("Valor inválido em \"logo_url\"");
    std::string ambiente = ReadText(params, "ambiente", "producao", true);
    if (ambiente.empty()) ambiente = "producao";
    if (ambiente != "producao" && ambiente != "homologacao") Refuse("Valor inválido em \"ambiente\"");
    std::string cor = ReadText(params, "cor_principal", kCorPadrao, true);
    if (cor.empty()) cor = kCorPadrao;
    if (!Cor(cor)) Refuse("Valor inválido em \"cor_principal\"");
    // The front ends connect where these say: one host name and a port, nothing a client could read otherwise.
    std::string host = ReadHostName(params, "vexaserver_host", ServerConfig().PortalHost);
    if (host.empty()) host = ServerConfig().PortalHost;
    const int porta = ReadInt(params, "vexaserver_porta", 9090);
    if (!IsValidPort(porta)) Refuse("Valor fora do intervalo em \"vexaserver_porta\"");
    RequireReachable(TCompanyRef::Colaborador, ReadId(params, "codfun_padrao"));
    ExecuteCommand(
        kSqlConfiguracaoSalvar,
        {{"idemp", CurrentCompanyID()},
         {"ativo", params.contains("ativo") ? TSqlValue(ReadBool(params, "ativo", false)) : TSqlValue(nullptr)},
         {"slug", slug},
         {"nome_exibicao", *nome},
         {"vexaserver_host", host},
         {"vexaserver_porta", porta},
         {"ambiente", ambiente},
         {"logo_url", logo},
         {"cor_principal", cor},
         {"pedido_minimo", ReadAmount(params, "pedido_minimo", TNumericWidth{15, 2}, TAmountRule::arNotNegative)},
         {"codfun_padrao", ReadId(params, "codfun_padrao")},
         {"exibir_estoque", ReadBool(params, "exibir_estoque", true)},
         {"exibir_sem_estoque", ReadBool(params, "exibir_sem_estoque", false)},
         {"habilitar_pedidos", ReadBool(params, "habilitar_pedidos", true)},
         {"habilitar_os", ReadBool(params, "habilitar_os", false)},
         {"habilitar_financeiro", ReadBool(params, "habilitar_financeiro", false)},
         {"habilitar_documentos", ReadBool(params, "habilitar_documentos", false)}}
    );
    std::optional<ordered_json> row = QueryOne(kSqlConfiguracao, {{"idemp", CurrentCompanyID()}});
    LogAudit("portal.configuracao_salvar", params);
    return Ok("Configuração do VexaPortal salva", {{"configuracao", row ? std::move(*row) : ordered_json(nullptr)}});
}

namespace {
constexpr TSql kSqlAcesso{"portal.acesso_obter", R"sql(
SELECT id, codcli, usuario, ativo, trocar_senha, ultimo_acesso, criado_em, atualizado_em
  FROM integracao.portal_acesso
 WHERE idemp = :idemp AND codcli = :codcli
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessAcessoObter(const ordered_json& params) {
    const int codcli = ReadInt(params, "codcli", 0);
    if (codcli <= 0) Refuse("Cliente é obrigatório");
    std::optional<ordered_json> acesso = QueryOne(kSqlAcesso, {{"idemp", CurrentCompanyID()}, {"codcli", codcli}});
    ordered_json data = ordered_json::object();
    if (acesso) data["acesso"] = std::move(*acesso);
    data["hasAccess"] = data.contains("acesso");
    return Ok("Acesso do VexaPortal consultado", std::move(data));
}

namespace {
// The login: the customer's document, digits only (CNPJ of a company customer, else CPF). The customer is held
// until the access is saved: a delete of it waits and counts the access, or is seen gone.
constexpr TSql kSqlClienteDocumento{"portal.acesso_salvar.cliente", R"sql(
SELECT regexp_replace(COALESCE(CASE WHEN stafisjrd = 'J' THEN cgc ELSE cpf END, ''), '[^0-9]', '', 'g') AS usuario
  FROM geral.clientes
 WHERE cod = :codcli AND codemp = :idemp
   FOR KEY SHARE
)sql"};

constexpr TSql kSqlAcessoSalvar{"portal.acesso_salvar", R"sql(
INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo, trocar_senha)
VALUES (:idemp, :codcli, :usuario, :senha_hash, :senha_salt, TRUE, TRUE)
ON CONFLICT (idemp, codcli) DO UPDATE
   SET usuario = EXCLUDED.usuario, senha_hash = EXCLUDED.senha_hash, senha_salt = EXCLUDED.senha_salt,
       ativo = TRUE, trocar_senha = TRUE, atualizado_em = now()
)sql"};

constexpr TSql kSqlAcessoLido{"portal.acesso_salvar.lido", R"sql(
SELECT codcli, usuario, ativo, trocar_senha, ultimo_acesso, criado_em, atualizado_em
  FROM integracao.portal_acesso
 WHERE idemp = :idemp AND codcli = :codcli
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessAcessoSalvar(const ordered_json& params) {
    const int codcli = ReadInt(params, "codcli", 0);
    if (codcli <= 0) Refuse("Cliente é obrigatório");
    std::string senha = ReadText(params, "senha", {}, true);
    const bool gerada = senha.empty();
    if (gerada) senha = NewTemporaryPassword();
    const std::string hash = NewPasswordHash(senha);  // before the customer is held
    const std::string usuario = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> cliente =
            tx.QueryOne(kSqlClienteDocumento, {{"idemp", CurrentCompanyID()}, {"codcli", codcli}});
        if (!cliente) Refuse("Cliente não encontrado");
        std::string documento = ReadText(*cliente, "usuario");
        ValidateRequired(documento, "CPF/CNPJ do cliente");
        tx.Command(
            kSqlAcessoSalvar,
            {{"idemp", CurrentCompanyID()},
             {"codcli", codcli},
             {"usuario", documento},
             {"senha_hash", hash},
             {"senha_salt", NewSalt()}}
        );
        return documento;
    });
    ordered_json data = {{"codcli", codcli}, {"usuario", usuario}};
    if (gerada) data["senha_provisoria"] = senha;  // answered once, by design; never logged
    std::optional<ordered_json> acesso = QueryOne(kSqlAcessoLido, {{"idemp", CurrentCompanyID()}, {"codcli", codcli}});
    data["acesso"] = acesso ? std::move(*acesso) : ordered_json(nullptr);
    LogAudit("portal.acesso_salvar", {{"codcli", codcli}, {"usuario", usuario}});
    return Ok("Acesso ao VexaPortal liberado", std::move(data));
}

namespace {
constexpr TSql kSqlAcessoBloquear{"portal.acesso_bloquear", R"sql(
UPDATE integracao.portal_acesso
   SET ativo = FALSE, atualizado_em = now()
 WHERE idemp = :idemp AND codcli = :codcli
)sql"};
}  // namespace

// With no matching access nothing changes: the answer keeps its text and says so in "afetados".
TServerResponse TCommandPortal::ProcessAcessoBloquear(const ordered_json& params) {
    const int afetados =
        ExecuteCommand(kSqlAcessoBloquear, {{"idemp", CurrentCompanyID()}, {"codcli", ReadLenientId(params, "codcli")}});
    return Ok("Acesso ao VexaPortal bloqueado", {{"afetados", afetados}});
}

namespace {
constexpr TTextWidth kLarguraUsuarioPortal{160};  // integracao.portal_acesso.usuario

constexpr TSql kSqlPortalAtivo{"portal.autenticar.portal", R"sql(
SELECT idemp, habilitar_pedidos, habilitar_os, habilitar_financeiro, habilitar_documentos
  FROM integracao.portal_config
 WHERE lower(slug) = :slug AND ativo
)sql"};

constexpr TSql kSqlAcessoLogin{"portal.autenticar.acesso", R"sql(
SELECT a.codcli, a.senha_hash, a.senha_salt, a.ativo, a.trocar_senha, COALESCE(c.nome, '') AS nome,
       COALESCE(c.idtbprc, 0) AS idtbprc,
       md5(COALESCE(a.senha_hash, '') || ':' || COALESCE(a.senha_salt, '')) AS marca
  FROM integracao.portal_acesso a
  JOIN geral.clientes c ON c.cod = a.codcli AND c.codemp = a.idemp
 WHERE a.idemp = :idemp AND lower(a.usuario) = :usuario
)sql"};

// The access row as a customer command sees it: active, with the password its login was made with.
constexpr TSql kSqlMarcaAcesso{"portal.acesso.marca", R"sql(
SELECT md5(COALESCE(senha_hash, '') || ':' || COALESCE(senha_salt, '')) AS marca, senha_hash, senha_salt
  FROM integracao.portal_acesso
 WHERE idemp = :idemp AND codcli = :codcli AND ativo
)sql"};

// Recorded only while the row is still active with the password the login verified. The update waits for a block
// or a new password being written and then sees what it wrote.
constexpr TSql kSqlUltimoAcesso{"portal.autenticar.ultimo_acesso", R"sql(
UPDATE integracao.portal_acesso
   SET ultimo_acesso = now()
 WHERE idemp = :idemp AND codcli = :codcli AND ativo
   AND md5(COALESCE(senha_hash, '') || ':' || COALESCE(senha_salt, '')) = :marca
)sql"};

// A legacy row is rewritten in the strong form once its password was proven, unless it changed meanwhile.
constexpr TSql kSqlSenhaReescrita{"portal.autenticar.reescrever", R"sql(
UPDATE integracao.portal_acesso
   SET senha_hash = :senha_hash, senha_salt = :senha_salt
 WHERE idemp = :idemp AND codcli = :codcli AND senha_hash = :hash_anterior AND senha_salt = :salt_anterior
RETURNING md5(senha_hash || ':' || senha_salt) AS marca
)sql"};
}  // namespace

std::optional<std::string> TCommandPortal::ConfirmarAcesso(
    int idemp, int codcli, const std::string& senha, const std::string& marca
) {
    const TSqlParams chave{{"idemp", idemp}, {"codcli", codcli}};
    TSqlParams confirmar = chave;
    confirmar.push_back({"marca", marca});
    if (ExecuteCommand(kSqlUltimoAcesso, confirmar) == 1) return marca;
    // Another login of the customer may have rewritten a legacy form meanwhile: the typed password matches that.
    // A new password or a block does not.
    const std::optional<ordered_json> agora = QueryOne(kSqlMarcaAcesso, chave);
    if (!agora || !VerificarSenhaPortal(senha, ReadText(*agora, "senha_hash"), ReadText(*agora, "senha_salt")).Ok)
        return std::nullopt;
    const std::string nova = ReadText(*agora, "marca");
    confirmar.back() = {"marca", nova};
    if (ExecuteCommand(kSqlUltimoAcesso, confirmar) == 1) return nova;
    return std::nullopt;
}

namespace {
// The end client's address a portal back end names ("ip_cliente") for the throttle of a customer's tries; nothing
// when absent, null or not trusted (the connection's address keys them then). Another JSON type is refused from
// anyone; from a trusted session anything but an IP literal (a blank included) is refused, never quietly dropped
// so that the back end's own address would key every customer's tries.
std::optional<std::string> EnderecoDoCliente(TCommandBase& command, const ordered_json& params) {
    const auto dado = params.find("ip_cliente");
    if (dado == params.end() || dado->is_null()) return std::nullopt;
    RequireJsonKind(params, "ip_cliente", TJsonKind::jkText);
    const std::string ip = TCommandBase::ReadText(params, "ip_cliente", {}, true);
    // Every customer of a portal arrives from its back end's address: the back end names each one's own. Trusted
    // only from a session that may manage the portal's accesses; any other keeps its connection's address.
    if (!HasConfigurationRight(command, command.CurrentUserID())) {
        if (!ip.empty())
            Logger().Warningf(
                "portal.autenticar: ip_cliente ignorado, a sessão do usuário {} não tem o direito",
                command.CurrentUserID()
            );
        return std::nullopt;
    }
    if (!EhEnderecoIp(ip)) TCommandBase::Refuse("Valor inválido em \"ip_cliente\"");
    return ip;
}
}  // namespace

TServerResponse TCommandPortal::ProcessAutenticar(const ordered_json& params) {
    const std::string slug = ToLowerAscii(ReadText(params, "slug", {}, true));
    // Bounded like the staff login, before any lookup: the login by its column, the password as a staff one.
    const std::string usuario = ToLowerAscii(ReadText(params, "usuario", kLarguraUsuarioPortal, {}, true));
    const std::string senha = ReadText(params, "senha", TCommandAuth::kLarguraSenha);
    ValidateRequired(slug, "Empresa do portal");

    const std::optional<ordered_json> portal = QueryOne(kSqlPortalAtivo, {{"slug", slug}});
    if (!portal) return Fail("Portal da empresa não encontrado ou inativo");
    const int idemp = ReadInt(*portal, "idemp");
    const std::optional<std::string> endereco = EnderecoDoCliente(*this, params);
    const std::optional<ordered_json> acesso = QueryOne(kSqlAcessoLogin, {{"idemp", idemp}, {"usuario", usuario}});
    // Throttled by the customer the access logs in; a login nobody has, by the login as it is compared.
    const std::string subject =
        acesso ? fmt::format("portal:{}:{}:{}", TenantDaSessao(), idemp, ReadInt(*acesso, "codcli"))
               : fmt::format("portal:{}:{}:usuario:{}", TenantDaSessao(), idemp, usuario);
    TLoginThrottle::TTentativa tentativa = TentarSenha(subject, !acesso, endereco);
    if (!tentativa.Admitida()) return Fail(MensagemAguarde(tentativa.Espera()));
    // One Argon2id verification in every case: an unknown login is checked against a dummy.
    const TPasswordCheck check =
        acesso ? VerificarSenhaPortal(senha, ReadText(*acesso, "senha_hash"), ReadText(*acesso, "senha_salt"))
               : VerifyPassword(senha, {});
    if (!acesso || !ReadBool(*acesso, "ativo") || !check.Ok) {
        tentativa.Falhou();
        return Fail(std::string(kCredenciaisInvalidas));
    }
    tentativa.Sucesso();

    const int codcli = ReadInt(*acesso, "codcli");
    std::string marca = ReadText(*acesso, "marca");
    // Skipped while the server is busy hashing new passwords: the next login rewrites it.
    if (const std::optional<std::string> forte = check.NeedsUpgrade ? HashPasswordIfFree(senha) : std::nullopt) {
        const std::optional<ordered_json> reescrita = QueryOne(
            kSqlSenhaReescrita,
            {{"idemp", idemp},
             {"codcli", codcli},
             {"senha_hash", *forte},
             {"senha_salt", NewSalt()},
             {"hash_anterior", ReadText(*acesso, "senha_hash")},
             {"salt_anterior", ReadText(*acesso, "senha_salt")}}
        );
        if (reescrita) marca = ReadText(*reescrita, "marca");
    }
    // Recorded first, confirmed after: a block or a new password that commits before the confirmation refuses
    // this login, one after it ends the login at the customer's next command.
    RegistrarLogin(idemp, codcli, marca);
    const std::optional<std::string> confirmada = ConfirmarAcesso(idemp, codcli, senha, marca);
    if (!confirmada) {
        EncerrarLogin(idemp, codcli);
        return Fail(std::string(kCredenciaisInvalidas));
    }
    if (*confirmada != marca) RegistrarLogin(idemp, codcli, *confirmada);
    const ordered_json cliente = {
        {"codcli", codcli},
        {"nome", ReadText(*acesso, "nome")},
        {"idtbprc", ReadInt(*acesso, "idtbprc")},
        {"trocar_senha", ReadBool(*acesso, "trocar_senha")},
        {"recursos",
         {{"pedidos", ReadBool(*portal, "habilitar_pedidos")},
          {"os", ReadBool(*portal, "habilitar_os")},
          {"financeiro", ReadBool(*portal, "habilitar_financeiro")},
          {"documentos", ReadBool(*portal, "habilitar_documentos")}}},
    };
    return Ok("Cliente autenticado no VexaPortal", {{"cliente", cliente}});
}

namespace {
// The stamp of each portal login's access row (a digest of its password) as it was at login, by session token,
// company and customer: a block or a new password changes what the row gives, which ends the login.
class TMarcasDeLogin {
public:
    static constexpr size_t kMaximo = 20000;  // the oldest go first beyond this (their customers log in again)

    void Gravar(const std::string& chave, const std::string& marca) {
        const std::lock_guard lock(FLock);
        if (FMarcas.size() >= kMaximo && !FMarcas.contains(chave)) {
            FMarcas.erase(FOrdem.front());
            FOrdem.erase(FOrdem.begin());
        }
        if (!FMarcas.contains(chave)) FOrdem.push_back(chave);
        FMarcas[chave] = marca;
    }
    bool Confere(const std::string& chave, const std::string& marca) {
        const std::lock_guard lock(FLock);
        const auto it = FMarcas.find(chave);
        return it != FMarcas.end() && it->second == marca;
    }
    void Remover(const std::string& chave) {
        const std::lock_guard lock(FLock);
        if (FMarcas.erase(chave) > 0) std::erase(FOrdem, chave);
    }

private:
    std::mutex FLock;  // guards FMarcas and FOrdem
    std::unordered_map<std::string, std::string> FMarcas;
    std::vector<std::string> FOrdem;  // keys, oldest first
};

TMarcasDeLogin& MarcasDeLogin() {
    static TMarcasDeLogin marcas;
    return marcas;
}

std::string ChaveMarca(const std::string& token, int idemp, int codcli) {
    return fmt::format("{}:{}:{}", token, idemp, codcli);
}
}  // namespace

std::string TCommandPortal::TenantDaSessao() const {
    const std::shared_ptr<const TClientInfo> session = CurrentSession();
    return session ? session->DatabaseName : std::string();
}

void TCommandPortal::RegistrarLogin(int idemp, int codcli, const std::string& marca) {
    const TSystemTime now = SystemNow();
    UpdateCurrentSession([&](TClientInfo& info) {
        std::erase_if(info.PortalLogins, [&](const TPortalLogin& l) {
            return l.ExpiresAt <= now || (l.Company == idemp && l.Customer == codcli);
        });
        info.PortalLogins.push_back(TPortalLogin{idemp, codcli, now + kValidadeLogin});
    });
    MarcasDeLogin().Gravar(ChaveMarca(CurrentToken(), idemp, codcli), marca);
}

// The session's unexpired login of the customer, and the access row still active with the password the login was
// made with: a block or a new password ends the login here (it is dropped from the session).
bool TCommandPortal::ClienteAutenticado(int idemp, int codcli) {
    const std::shared_ptr<const TClientInfo> session = CurrentSession();
    if (!session) return false;
    const TSystemTime now = SystemNow();
    const bool logado =
        std::any_of(session->PortalLogins.begin(), session->PortalLogins.end(), [&](const TPortalLogin& l) {
            return l.Company == idemp && l.Customer == codcli && l.ExpiresAt > now;
        });
    if (!logado) return false;
    const std::optional<ordered_json> acesso = QueryOne(kSqlMarcaAcesso, {{"idemp", idemp}, {"codcli", codcli}});
    if (acesso && MarcasDeLogin().Confere(ChaveMarca(CurrentToken(), idemp, codcli), ReadText(*acesso, "marca")))
        return true;
    EncerrarLogin(idemp, codcli);
    Logger().Infof(
        "Login do VexaPortal encerrado (acesso bloqueado ou senha alterada) | empresa={} | cliente={}", idemp, codcli
    );
    return false;
}

void TCommandPortal::EncerrarLogin(int idemp, int codcli) {
    MarcasDeLogin().Remover(ChaveMarca(CurrentToken(), idemp, codcli));
    UpdateCurrentSession([&](TClientInfo& info) {
        std::erase_if(info.PortalLogins, [&](const TPortalLogin& l) {
            return l.Company == idemp && l.Customer == codcli;
        });
    });
}

int TCommandPortal::EmpresaDoCliente(const ordered_json& params, TRecurso recurso, std::string_view recusa) {
    const std::string slug = ToLowerAscii(ReadText(params, "slug", {}, true));
    const int codcli = ReadInt(params, "codcli", 0);
    const std::optional<ordered_json> portal =
        slug.empty() ? std::nullopt : QueryOne(kSqlPortalAtivo, {{"slug", slug}});
    const int idemp = portal ? ReadInt(*portal, "idemp") : 0;
    if (!portal || codcli <= 0 || !ClienteAutenticado(idemp, codcli)) Refuse("Cliente não autenticado no VexaPortal");
    constexpr std::string_view kColunas[] = {
        "habilitar_pedidos", "habilitar_os", "habilitar_financeiro", "habilitar_documentos"};
    if (!ReadBool(*portal, kColunas[static_cast<int>(recurso)])) Refuse(recusa);
    return idemp;
}

namespace {
constexpr TSql kSqlBranding{"portal.branding", R"sql(
SELECT COALESCE(p.nome_exibicao, '') AS nome_exibicao, COALESCE(p.cor_principal, '#176b4d') AS cor_principal,
       COALESCE(replace(replace(i.danfe_logo, E'\r', ''), E'\n', ''), '') AS logo_base64
  FROM integracao.portal_config p
  LEFT JOIN public.cfg_impressora i ON i.idemp = p.idemp
 WHERE lower(p.slug) = :slug AND p.ativo
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessBranding(const ordered_json& params) {
    const std::string slug = ToLowerAscii(ReadText(params, "slug", {}, true));
    if (slug.empty()) Refuse("Slug inválido");
    if (std::optional<ordered_json> row = QueryOne(kSqlBranding, {{"slug", slug}}))
        return Ok("Branding carregado", std::move(*row));
    return Ok("Portal não configurado", {{"nome_exibicao", ""}, {"cor_principal", kCorPadrao}, {"logo_base64", ""}});
}

TServerResponse TCommandPortal::Execute(std::string_view command, const ordered_json& params) {
    try {
        EnsureSchema();
    } catch (const std::exception& e) {
        LogError(ToLowerAscii(command), e);
        return Fail(std::string(kPrefixo) + AnswerText(e));
    }
    using T = TCommandPortal;
    static constexpr TAction<T> kActions[] = {
        {"portal.configuracao_obter", &T::ProcessConfiguracaoObter, kPrefixo},
        {"portal.configuracao_salvar", &T::ProcessConfiguracaoSalvar, kPrefixo},
        {"portal.acesso_obter", &T::ProcessAcessoObter, kPrefixo},
        {"portal.acesso_salvar", &T::ProcessAcessoSalvar, kPrefixo},
        {"portal.acesso_bloquear", &T::ProcessAcessoBloquear, kPrefixo},
        {"portal.autenticar", &T::ProcessAutenticar, kPrefixo},
        {"portal.produtos_listar", &T::ProcessProdutosListar, kPrefixo},
        {"portal.pedido_criar", &T::ProcessPedidoCriar, kPrefixo},
        {"portal.pedidos_listar", &T::ProcessPedidosListar, kPrefixo},
        {"portal.os_listar", &T::ProcessOSListar, kPrefixo},
        {"portal.os_obter", &T::ProcessOSObter, kPrefixo},
        {"portal.financeiro", &T::ProcessFinanceiro, kPrefixo},
        {"portal.documentos", &T::ProcessDocumentos, kPrefixo},
        {"portal.documento_pdf", &T::ProcessDocumentoPDF, kPrefixo},
        {"portal.branding", &T::ProcessBranding, kPrefixo},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando VexaPortal não reconhecido: ", rsError});
}
