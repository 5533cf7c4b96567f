/*
 * Keeps one row of print settings per company in public.cfg_impressora, keyed by idemp, which is
 * taken from the session and not from the request. The handlers make sure the table exists before
 * their first statement, and those that need a row to read or update also create it. Settings and
 * logo travel by separate commands: reading the settings only tells whether a logo is stored, and
 * saving them leaves it alone. Execute picks the handler from the command name.
 */
#include "commands/identity/uCommandImpressora.hpp"

#include <string>

#include "core/uTamanhoBase64.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"

namespace {
// The defaults matter twice: EnsureRow relies on them to fill a new row, and kSettings repeats
// them for keys missing from a save. Change both together, or a fresh row and a save with no keys
// will differ. With IF NOT EXISTS, a column added here does not reach a table that already exists.
constexpr std::string_view kSqlCriarTabela = R"sql(
CREATE TABLE IF NOT EXISTS public.cfg_impressora (
    idemp         INTEGER PRIMARY KEY,
    largura_papel VARCHAR(8) NOT NULL DEFAULT '80mm',
    cab1          VARCHAR(120) NOT NULL DEFAULT '',
    cab2          VARCHAR(120) NOT NULL DEFAULT '',
    rodape        VARCHAR(250) NOT NULL DEFAULT '',
    auto_cupom    BOOLEAN NOT NULL DEFAULT FALSE,
    auto_vale     BOOLEAN NOT NULL DEFAULT FALSE,
    num_vias      SMALLINT NOT NULL DEFAULT 1,
    corte_auto    BOOLEAN NOT NULL DEFAULT TRUE,
    etq_tamanho   VARCHAR(20) NOT NULL DEFAULT '50x30',
    etq_larg_mm   INTEGER NOT NULL DEFAULT 50,
    etq_alt_mm    INTEGER NOT NULL DEFAULT 30,
    etq_campos    TEXT NOT NULL DEFAULT '["nome","preco","codbarras"]',
    etq_copias    SMALLINT NOT NULL DEFAULT 1,
    danfe_orient  SMALLINT NOT NULL DEFAULT 0,
    danfe_logo    TEXT NOT NULL DEFAULT '',
    danfe_rodape  VARCHAR(250) NOT NULL DEFAULT '',
    danfe_auto    BOOLEAN NOT NULL DEFAULT FALSE,
    imp_danfe     VARCHAR(120) NOT NULL DEFAULT '',
    imp_cupom     VARCHAR(120) NOT NULL DEFAULT '',
    imp_boleto    VARCHAR(120) NOT NULL DEFAULT '',
    imp_etiqueta  VARCHAR(120) NOT NULL DEFAULT '',
    imp_relatorio VARCHAR(120) NOT NULL DEFAULT '',
    updated_at    TIMESTAMP NOT NULL DEFAULT now()
)
)sql";

// An existing row is left as it is, so this can run before each read without resetting saved
// settings.
constexpr std::string_view kSqlCriarLinha = R"sql(
INSERT INTO public.cfg_impressora (idemp)
VALUES (:idemp)
ON CONFLICT (idemp) DO NOTHING
)sql";
}  // namespace

void TCommandImpressora::EnsureTable() {
    EnsureOnce("public.cfg_impressora", kSqlCriarTabela);
}

// Inserts only idemp and leaves the rest to the column defaults. The row count is ignored because
// 0 is the normal result once the row exists. Call EnsureTable first.
void TCommandImpressora::EnsureRow() {
    ExecuteCommand(kSqlCriarLinha, {{"idemp", CurrentCompanyID()}});
}

namespace {
// Returns tem_logo in place of the logo, which keeps the long base64 text out of this reply;
// ProcessLogoBuscar delivers it.
constexpr std::string_view kSqlConfigBuscar = R"sql(
SELECT idemp, largura_papel, cab1, cab2, rodape, auto_cupom, auto_vale, num_vias, corte_auto,
       etq_tamanho, etq_larg_mm, etq_alt_mm, etq_campos, etq_copias, danfe_orient, danfe_rodape, danfe_auto,
       imp_danfe, imp_cupom, imp_boleto, imp_etiqueta, imp_relatorio,
       COALESCE(danfe_logo, '') <> '' AS tem_logo
  FROM public.cfg_impressora
 WHERE idemp = :idemp
)sql";
}  // namespace

// Creates the row if needed, so a company that never saved anything gets the default settings
// instead of an error.
TServerResponse TCommandImpressora::ProcessConfigBuscar(const ordered_json&) {
    EnsureTable();
    EnsureRow();
    ordered_json rows = ExecuteQuery(kSqlConfigBuscar, {{"idemp", CurrentCompanyID()}});
    if (rows.empty()) return Fail("Config não encontrada");
    Logger().Infof("impressora.config_buscar | empresa={}", CurrentCompanyID());
    return Ok("Config de impressão carregada", {{"config", std::move(rows[0])}});
}

namespace {
// Selects the reader used in ProcessConfigSalvar, and with it which default field of TSetting
// counts.
enum class TKind { kText, kBool, kInt };

struct TSetting {
    // Used as JSON key and as SQL parameter name, so it must match a placeholder in
    // kSqlConfigSalvar.
    std::string_view Key;
    TKind Kind;
    // The default for kText only; the other kinds ignore it.
    std::string_view Text = {};
    int Number = 0;  // the integer default, or the boolean one as 0/1
};

// The settings a save writes, with the default a missing key (or one of another JSON type) takes.
constexpr TSetting kSettings[] = {
    {"largura_papel", TKind::kText, "80mm"},
    {"cab1", TKind::kText},
    {"cab2", TKind::kText},
    {"rodape", TKind::kText},
    {"auto_cupom", TKind::kBool, {}, 0},
    {"auto_vale", TKind::kBool, {}, 0},
    {"num_vias", TKind::kInt, {}, 1},
    {"corte_auto", TKind::kBool, {}, 1},
    {"etq_tamanho", TKind::kText, "50x30"},
    {"etq_larg_mm", TKind::kInt, {}, 50},
    {"etq_alt_mm", TKind::kInt, {}, 30},
    {"etq_campos", TKind::kText, R"(["nome","preco","codbarras"])"},
    {"etq_copias", TKind::kInt, {}, 1},
    {"danfe_orient", TKind::kInt, {}, 0},
    {"danfe_rodape", TKind::kText},
    {"danfe_auto", TKind::kBool, {}, 0},
    {"imp_danfe", TKind::kText},
    {"imp_cupom", TKind::kText},
    {"imp_boleto", TKind::kText},
    {"imp_etiqueta", TKind::kText},
    {"imp_relatorio", TKind::kText},
};

// danfe_logo is never written here.
constexpr std::string_view kSqlConfigSalvar = R"sql(
INSERT INTO public.cfg_impressora (idemp, largura_papel, cab1, cab2, rodape, auto_cupom, auto_vale, num_vias,
                                   corte_auto, etq_tamanho, etq_larg_mm, etq_alt_mm, etq_campos, etq_copias,
                                   danfe_orient, danfe_rodape, danfe_auto, imp_danfe, imp_cupom, imp_boleto,
                                   imp_etiqueta, imp_relatorio, updated_at)
VALUES (:idemp, :largura_papel, :cab1, :cab2, :rodape, :auto_cupom, :auto_vale, :num_vias,
        :corte_auto, :etq_tamanho, :etq_larg_mm, :etq_alt_mm, :etq_campos, :etq_copias,
        :danfe_orient, :danfe_rodape, :danfe_auto, :imp_danfe, :imp_cupom, :imp_boleto,
        :imp_etiqueta, :imp_relatorio, now())
ON CONFLICT (idemp) DO UPDATE
   SET largura_papel = EXCLUDED.largura_papel, cab1 = EXCLUDED.cab1, cab2 = EXCLUDED.cab2,
       rodape = EXCLUDED.rodape, auto_cupom = EXCLUDED.auto_cupom, auto_vale = EXCLUDED.auto_vale,
       num_vias = EXCLUDED.num_vias, corte_auto = EXCLUDED.corte_auto, etq_tamanho = EXCLUDED.etq_tamanho,
       etq_larg_mm = EXCLUDED.etq_larg_mm, etq_alt_mm = EXCLUDED.etq_alt_mm, etq_campos = EXCLUDED.etq_campos,
       etq_copias = EXCLUDED.etq_copias, danfe_orient = EXCLUDED.danfe_orient,
       danfe_rodape = EXCLUDED.danfe_rodape, danfe_auto = EXCLUDED.danfe_auto, imp_danfe = EXCLUDED.imp_danfe,
       imp_cupom = EXCLUDED.imp_cupom, imp_boleto = EXCLUDED.imp_boleto, imp_etiqueta = EXCLUDED.imp_etiqueta,
       imp_relatorio = EXCLUDED.imp_relatorio, updated_at = now()
)sql";
}  // namespace

// Writes the whole set on each save: a request with only num_vias 2 also puts largura_papel back
// to "80mm" and corte_auto to true, whatever was stored. Clients must therefore send all settings
// they want to keep. EnsureRow is not needed, since the statement inserts the row when it is
// missing.
TServerResponse TCommandImpressora::ProcessConfigSalvar(const ordered_json& params) {
    EnsureTable();
    TSqlParams values{{"idemp", CurrentCompanyID()}};
    for (const TSetting& s : kSettings) {
        // An owned copy, moved into the parameter list by whichever case runs. The readers use
        // s.Key, which the move does not touch.
        std::string key(s.Key);
        switch (s.Kind) {
            case TKind::kText:
                values.push_back({std::move(key), ReadText(params, s.Key, s.Text)});
                break;
            case TKind::kBool:
                // The boolean default is kept as a number: 1 for corte_auto becomes true, 0 for
                // auto_cupom becomes false.
                values.push_back({std::move(key), ReadBool(params, s.Key, s.Number != 0)});
                break;
            case TKind::kInt:
                values.push_back({std::move(key), ReadInt(params, s.Key, s.Number)});
                break;
        }
    }
    // The statement either inserts or updates the company's row, so 0 is not a normal outcome.
    if (ExecuteCommand(kSqlConfigSalvar, values) == 0) return Fail("Nenhum registro afetado");
    LogAudit("impressora.config_salvar", params);
    Logger().Infof("impressora.config_salvar | empresa={}", CurrentCompanyID());
    return Ok("Configuração de impressão salva");
}

namespace {
constexpr std::string_view kSqlLogoSalvar = R"sql(
UPDATE public.cfg_impressora
   SET danfe_logo = :logo, updated_at = now()
 WHERE idemp = :idemp
)sql";
}  // namespace

// Cleans the text, checks it, and only then touches the row, so a refused image leaves the table's
// rows unchanged.
TServerResponse TCommandImpressora::ProcessLogoSalvar(const ordered_json& params) {
    EnsureTable();
    // Stored as one line: base64 wrapped in lines reads the same, and whatever later carries the text never sees a
    // line break.
    std::string logo = ReadText(params, "logo_base64", {}, true);
    // "AB\r\nCD" becomes "ABCD". Spaces and other characters stay.
    std::erase_if(logo, [](char c) { return c == '\r' || c == '\n'; });
    // Tested after the line breaks are gone, so a text made only of them is refused as missing.
    if (logo.empty()) return Fail("logo_base64 é obrigatório");
    // The logo goes onto the DANFE and the portal: only an image, by its content, as plain base64.
    if (logo.starts_with("data:") || TipoDaImagemEmTexto(logo).empty())
        return Fail("Imagem inválida: envie PNG, JPEG ou WebP");
    // kSqlLogoSalvar is a plain UPDATE; without this, the first logo of a company with no saved
    // settings would change no row.
    EnsureRow();
    if (ExecuteCommand(kSqlLogoSalvar, {{"idemp", CurrentCompanyID()}, {"logo", logo}}) == 0)
        return Fail("Empresa não encontrada");
    Logger().Infof("impressora.logo_salvar | empresa={}", CurrentCompanyID());
    // The size is worked out from the length of the text as stored, without line breaks.
    return Ok("Logotipo DANFE salvo", {{"tamanho_kb", TamanhoKbBase64(static_cast<int64_t>(logo.size()))}});
}

namespace {
constexpr std::string_view kSqlLogoBuscar = R"sql(
SELECT COALESCE(danfe_logo, '') AS logo_base64
  FROM public.cfg_impressora
 WHERE idemp = :idemp
)sql";
}  // namespace

// A company without a logo still gets a success reply, with an empty logo_base64 and tem_logo
// false.
TServerResponse TCommandImpressora::ProcessLogoBuscar(const ordered_json&) {
    EnsureTable();
    EnsureRow();
    const ordered_json rows = ExecuteQuery(kSqlLogoBuscar, {{"idemp", CurrentCompanyID()}});
    const std::string logo = rows.empty() ? std::string() : ReadText(rows[0], "logo_base64");
    return Ok("Logotipo carregado", {{"logo_base64", logo}, {"tem_logo", !logo.empty()}});
}

namespace {
// Writes an empty string, not NULL, because the column is NOT NULL; the read queries take it as
// "no logo".
constexpr std::string_view kSqlLogoRemover = R"sql(
UPDATE public.cfg_impressora
   SET danfe_logo = '', updated_at = now()
 WHERE idemp = :idemp
)sql";
}  // namespace

// Does not call EnsureRow: with no row there is no logo to clear, and linhas_afetadas is then 0.
TServerResponse TCommandImpressora::ProcessLogoRemover(const ordered_json&) {
    EnsureTable();
    const int linhas = ExecuteCommand(kSqlLogoRemover, {{"idemp", CurrentCompanyID()}});
    Logger().Infof("impressora.logo_remover | empresa={}", CurrentCompanyID());
    // Success whether or not a row existed; the count tells the client which.
    return Ok("Logotipo removido", {{"linhas_afetadas", linhas}});
}

// Each command needs a row in the table that pairs its name with a handler and an error prefix.
TServerResponse TCommandImpressora::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandImpressora.Execute: " + std::string(command));
    using C = TCommandImpressora;
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"impressora.config_buscar", &C::ProcessConfigBuscar, "Erro ao buscar config: ", "impressora.config_buscar"},
        {"impressora.config_salvar", &C::ProcessConfigSalvar, "Erro ao salvar config: ", "impressora.config_salvar"},
        {"impressora.logo_salvar", &C::ProcessLogoSalvar, "Erro ao salvar logo: ", "impressora.logo_salvar"},
        {"impressora.logo_buscar", &C::ProcessLogoBuscar, "Erro ao buscar logo: ", "impressora.logo_buscar"},
        {"impressora.logo_remover", &C::ProcessLogoRemover, "Erro ao remover logo: ", "impressora.logo_remover"},
    };
    return Dispatch(kActions, command, params);
}
