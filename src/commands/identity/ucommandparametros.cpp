/*
 * Reads, saves and describes the sales parameters of the session's company, kept as one row per
 * company in vendas.parametros. Execute hands the command to Dispatch with a table of three
 * handlers, and each handler starts with RequireCompany, so the company comes from the session and
 * not from the request. Reading creates a missing row, while saving only updates an existing one.
 * The configuration action joins the names behind the stored ids and adds the lists to choose
 * from. Parameter rows pass through WithoutSecret before they are answered.
 */
#include "commands/identity/ucommandparametros.hpp"

#include <string>

#include "commands/uEntidadeRefs.hpp"
#include "core/ulogger.hpp"

namespace {
// The plate service's credential: stored, never answered.
constexpr std::string_view kChaveVeiculo = "veiculo_api_key";

// Works on its own copy of the row, which callers move in. Both reading queries select every
// column, so this is the step that keeps the key out of an answer; any new action returning a
// parameter row needs it too. Erasing a key the row lacks does nothing.
ordered_json WithoutSecret(ordered_json row) {
    row.erase(std::string(kChaveVeiculo));
    return row;
}
}  // namespace

// Refuse throws, so callers get a company id above 0 or do not continue.
int TCommandParametros::RequireCompany() const {
    if (CurrentCompanyID() <= 0) Refuse("Empresa não identificada na sessão");
    return CurrentCompanyID();
}

namespace {
constexpr std::string_view kSqlObter = R"sql(
SELECT *
  FROM vendas.parametros
 WHERE idemp = :idemp
)sql";

// Only the company is given, so the other columns take their table defaults. On a conflict
// PostgreSQL returns no row from RETURNING, which is why an empty result does not yet mean failure
// and the caller reads again.
constexpr std::string_view kSqlCriarPadrao = R"sql(
INSERT INTO vendas.parametros (idemp)
VALUES (:idemp)
ON CONFLICT (idemp) DO NOTHING
RETURNING *
)sql";
}  // namespace

TServerResponse TCommandParametros::ProcessObterParametros(const ordered_json&) {
    const int idemp = RequireCompany();
    ordered_json rows = ExecuteQuery(kSqlObter, {{"idemp", idemp}});
    if (!rows.empty()) {
        Logger().Debugf("Parâmetros carregados | empresa={} id={}", idemp, rows[0].value("id", 0));
        return Ok("Parâmetros obtidos com sucesso", {{"parametros", WithoutSecret(std::move(rows[0]))}});
    }
    Logger().Warningf("Nenhum parâmetro encontrado para empresa {}", idemp);
    ordered_json created = ExecuteQuery(kSqlCriarPadrao, {{"idemp", idemp}});
    if (!created.empty())
        return Ok("Parâmetros padrão criados", {{"parametros", WithoutSecret(std::move(created[0]))}});
    // A concurrent first read created the row meanwhile.
    rows = ExecuteQuery(kSqlObter, {{"idemp", idemp}});
    if (!rows.empty()) return Ok("Parâmetros obtidos com sucesso", {{"parametros", WithoutSecret(std::move(rows[0]))}});
    Logger().Errorf("Falha ao criar parâmetros padrão para empresa {}", idemp);
    return Fail("Não foi possível criar parâmetros padrão");
}

namespace {
// The default provider here matches the one ProcessSalvarParametros uses for an omitted
// `veiculo_provider`. IF NOT EXISTS leaves columns already present as they are, including their
// values.
constexpr std::string_view kSqlColunasTardias = R"sql(
ALTER TABLE vendas.parametros
    ADD COLUMN IF NOT EXISTS cfg_financeiro TEXT DEFAULT NULL,
    ADD COLUMN IF NOT EXISTS veiculo_provider VARCHAR(20) DEFAULT 'brasilapi',
    ADD COLUMN IF NOT EXISTS veiculo_api_key VARCHAR(100) DEFAULT '',
    ADD COLUMN IF NOT EXISTS veiculo_api_email VARCHAR(100) DEFAULT ''
)sql";

// Every column from the request: an omitted key takes its default, except the plate service's key, which is
// kept when omitted or empty while the service and its account stay, and cleared when they change.
constexpr std::string_view kSqlSalvar = R"sql(
UPDATE vendas.parametros
   SET idlcstq = NULLIF(:idlcstq, 0), idcfop = NULLIF(:idcfop, 0), idclientepadrao = NULLIF(:idclientepadrao, 0),
       idtbprc = NULLIF(:idtbprc, 0), idtipvnd = NULLIF(:idtipvnd, 0), idtipvndpdv = NULLIF(:idtipvndpdv, 0),
       idfrmpgto = NULLIF(:idfrmpgto, 0), codprzpgto = NULLIF(:codprzpgto, 0),
       dscmax = :dscmax, frazeorc = :frazeorc, casasdecimais = :casasdecimais, arredondar = :arredondar,
       viasn = :viasn, mprdoc = :mprdoc, nfevndabr = :nfevndabr, tipmprnfce = :tipmprnfce, lcslvxml = :lcslvxml,
       trvtbpreco = :trvtbpreco, trvvlrunit = :trvvlrunit, trvvlrdsc = :trvvlrdsc, trvvlrtot = :trvvlrtot,
       trvvlrunitmenor = :trvvlrunitmenor, trvvlrunitpdv = :trvvlrunitpdv, trvvlrdscvnd = :trvvlrdscvnd,
       ctrldscvnd = :ctrldscvnd, dscpdv = :dscpdv, pdvhbdesconto = :pdvhbdesconto, pdvhbfaturar = :pdvhbfaturar,
       bxstq = :bxstq, mprcupomautopdv = :mprcupomautopdv, mprmatricialautopdv = :mprmatricialautopdv,
       prvmprautopdv = :prvmprautopdv, undpdv = :undpdv, metragem = :metragem,
       liberavalorincorretos = :liberavalorincorretos, veiculo_provider = :veiculo_provider,
       veiculo_api_key = CASE
           WHEN :veiculo_api_key <> '' THEN :veiculo_api_key
           WHEN :servico_muda THEN '' ELSE veiculo_api_key END,
       veiculo_api_email = :veiculo_api_email, cfg_financeiro = NULLIF(:cfg_financeiro, '')
 WHERE idemp = :idemp
)sql";

// Whether a save would change the plate service or its account.
constexpr std::string_view kSqlServicoPlacaMuda = R"sql(
SELECT (COALESCE(veiculo_provider, ''), COALESCE(veiculo_api_email, ''))
       IS DISTINCT FROM (CAST(:veiculo_provider AS text), CAST(:veiculo_api_email AS text))
  FROM vendas.parametros
 WHERE idemp = :idemp
)sql";

// Rows of other registers the parameters name (0: none).
constexpr std::string_view kIds[] = {
    "idlcstq",
    "idcfop",
    "idclientepadrao",
    "idtbprc",
    "idtipvnd",
    "idtipvndpdv",
    "idfrmpgto",
    "codprzpgto",
};
// The names in these arrays serve both as request key and as placeholder in kSqlSalvar. A new
// entry needs its `:name` in that statement, and a column added there needs its value supplied by
// an array or by the save method.
constexpr std::string_view kInteiros[] = {
    "tipmprnfce",
    "dscpdv",
    "bxstq",
};
// An omitted flag is saved as false, not left at its stored value, so a client has to send the
// flags it wants to keep on.
constexpr std::string_view kLogicos[] = {
    "arredondar",
    "mprdoc",
    "nfevndabr",
    "trvtbpreco",
    "trvvlrunit",
    "trvvlrdsc",
    "trvvlrtot",
    "trvvlrunitmenor",
    "trvvlrunitpdv",
    "trvvlrdscvnd",
    "ctrldscvnd",
    "pdvhbdesconto",
    "pdvhbfaturar",
    "mprcupomautopdv",
    "mprmatricialautopdv",
    "prvmprautopdv",
    "undpdv",
    "metragem",
    "liberavalorincorretos",
};
// Registers the parameters name: of a company the session's company may reach (or shared); the price table is
// the company's own (tables are numbered per company).
constexpr TCompanyRefKey kRefsParametros[] = {
    {"idlcstq", TCompanyRef::LocalEstoque},
    {"idcfop", TCompanyRef::Cfop},
    {"idclientepadrao", TCompanyRef::Cliente},
    {"idtipvnd", TCompanyRef::TipoVenda},
    {"idtipvndpdv", TCompanyRef::TipoVenda},
    {"idfrmpgto", TCompanyRef::FormaPagamento},
    {"codprzpgto", TCompanyRef::PrazoPagamento},
};
// Texts and the width of their column (0: text, no limit).
struct TTextoParametro {
    std::string_view Key;
    size_t Width;
};
constexpr TTextoParametro kTextos[] = {
    {"frazeorc", 0}, {"lcslvxml", 0}, {"veiculo_api_key", 100}, {"veiculo_api_email", 100}, {"cfg_financeiro", 0}};
}  // namespace

// Replaces the whole parameter set of the session's company: gathers the values by kind, finds out
// whether the plate service changes, then checks the references and updates in one transaction.
TServerResponse TCommandParametros::ProcessSalvarParametros(const ordered_json& params) {
    const int idemp = RequireCompany();
    EnsureOnce("vendas.parametros.colunas_tardias", kSqlColunasTardias);
    // Values whose default is not the plain one of their group, or that need a numeric width. With
    // the keys omitted, a save stores 2 for `casasdecimais` and 1 for `viasn`.
    TSqlParams values{
        {"idemp", idemp},
        {"dscmax", ReadDecimal(params, "dscmax", 0, TNumericWidth{9, 4})},
        {"casasdecimais", ReadDecimal(params, "casasdecimais", 2, TNumericWidth{4, 0})},
        {"viasn", ReadInt(params, "viasn", 1)},
        {"veiculo_provider", ReadText(params, "veiculo_provider", TTextWidth{20}, "brasilapi")},
    };
    // An id of 0 is turned into NULL by kSqlSalvar, so "none" is stored as no reference rather
    // than as a row numbered 0.
    for (std::string_view k : kIds) values.push_back({std::string(k), ReadId(params, k)});
    for (std::string_view k : kInteiros) values.push_back({std::string(k), ReadInt(params, k, 0)});
    for (std::string_view k : kLogicos) values.push_back({std::string(k), ReadBool(params, k, false)});
    for (const TTextoParametro& t : kTextos)
        values.push_back({std::string(t.Key), ReadText(params, t.Key, TTextWidth{t.Width})});
    // The defaults here must match those of the values being saved, or an omitted key would be
    // compared as one thing and stored as another. Example: with a stored account email and a
    // request that omits it, the email reads as empty, the account counts as changed, and the
    // stored key is cleared unless the request brings a new one.
    const ordered_json muda = ExecuteScalar(
        kSqlServicoPlacaMuda,
        {{"idemp", idemp},
         {"veiculo_provider", ReadText(params, "veiculo_provider", "brasilapi")},
         {"veiculo_api_email", ReadText(params, "veiculo_api_email")}}
    );
    // A company without a parameter row yields no boolean and counts as unchanged; the update
    // below then touches no row.
    const bool servicoMuda = muda.is_boolean() && muda.get<bool>();
    values.push_back({"servico_muda", servicoMuda});
    // The registers it names are held until the row is saved; its price table is the company's own.
    const int salvos = InTransaction([&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsParametros);
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, ReadId(params, "idtbprc"), idemp);
        return tx.Command(kSqlSalvar, values);
    });
    // Saving never inserts. A company gets its row from `parametros.obter`, so a save made before
    // that first read ends here, without an audit entry.
    if (salvos == 0) return Fail("Nenhum registro afetado — empresa não encontrada nos parâmetros");
    LogAudit("parametros.salvar", params);
    return Ok("Parâmetros salvos com sucesso");
}

namespace {
// LEFT JOIN keeps the parameter row when an id is NULL or its register is gone; the name is then
// an empty text. `tipvnd` is joined twice because the normal and the PDV sale type are separate
// references.
constexpr std::string_view kSqlConfigParametros = R"sql(
SELECT p.*, COALESCE(c.nome, '') AS nome_cliente_padrao, COALESCE(l.nome, '') AS nome_local_estoque,
       COALESCE(t.nome, '') AS nome_tipo_venda, COALESCE(tp.nome, '') AS nome_tipo_venda_pdv,
       COALESCE(f.nome, '') AS nome_forma_pgto, COALESCE(z.nome, '') AS nome_prazo_pgto,
       COALESCE(tb.nome, '') AS nome_tabela_preco
  FROM vendas.parametros p
  LEFT JOIN geral.clientes c ON c.cod = p.idclientepadrao
  LEFT JOIN estoque.locstq l ON l.cod = p.idlcstq
  LEFT JOIN vendas.tipvnd t ON t.id = p.idtipvnd
  LEFT JOIN vendas.tipvnd tp ON tp.id = p.idtipvndpdv
  LEFT JOIN financeiro.tb003 f ON f.id = p.idfrmpgto
  LEFT JOIN financeiro.przpgto z ON z.cod = p.codprzpgto
  LEFT JOIN estoque.tbprc tb ON tb.cod = p.idtbprc AND tb.codemp = p.idemp
 WHERE p.idemp = :idemp
)sql";

constexpr std::string_view kSqlLocaisEstoque = R"sql(
SELECT cod, nome
  FROM estoque.locstq
 WHERE codemp = :idemp
 ORDER BY nome, cod
)sql";

// The `id` is answered as `cod` so that the lists share one key name. It is still the `id` that a
// save expects in `idtipvnd` and `idtipvndpdv`, as the joins above show.
constexpr std::string_view kSqlTiposVenda = R"sql(
SELECT id AS cod, nome, sigla
  FROM vendas.tipvnd
 WHERE idemp = :idemp
 ORDER BY nome, id
)sql";

constexpr std::string_view kSqlTabelasPreco = R"sql(
SELECT cod, nome
  FROM estoque.tbprc
 WHERE codemp = :idemp
 ORDER BY nome, cod
)sql";

// Has no company filter, unlike the other lists, and is therefore run without parameters.
constexpr std::string_view kSqlFormasPgto = R"sql(
SELECT id AS cod, nome, abv
  FROM financeiro.tb003
 ORDER BY nome, id
)sql";

// Terms a save may name: the company's group, never another group's.
constexpr std::string_view kSqlPrazosPgto = R"sql(
SELECT cod, nome
  FROM financeiro.przpgto
 WHERE codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY nome, cod
)sql";

// Cut off after ordering by `codop`: of 250 rows, the 50 with the highest codes are not listed, so
// a stored `idcfop` may be missing from this list.
constexpr std::string_view kSqlCfops = R"sql(
SELECT id AS cod, codop AS sigla, nome
  FROM tributacao.cfop
 WHERE codemp = :idemp
 ORDER BY codop, id
 LIMIT 200
)sql";
}  // namespace

TServerResponse TCommandParametros::ProcessObterConfig(const ordered_json&) {
    const TSqlParams emp{{"idemp", RequireCompany()}};
    ordered_json rows = ExecuteQuery(kSqlConfigParametros, emp);
    // A company without a row gets an empty `parametros` object and is not given one here, unlike
    // in ProcessObterParametros; the lists are answered either way.
    ordered_json data = {
        {"parametros", rows.empty() ? ordered_json::object() : WithoutSecret(std::move(rows[0]))},
        {"locais_estoque", ExecuteQuery(kSqlLocaisEstoque, emp)},
        {"tipos_venda", ExecuteQuery(kSqlTiposVenda, emp)},
        {"tabelas_preco", ExecuteQuery(kSqlTabelasPreco, emp)},
        {"formas_pgto", ExecuteQuery(kSqlFormasPgto)},
        {"prazos_pgto", ExecuteQuery(kSqlPrazosPgto, {{"empresas", ReferenceCompaniesParam()}})},
        {"cfops", ExecuteQuery(kSqlCfops, emp)},
    };
    return Ok("Configuração obtida com sucesso", std::move(data));
}

TServerResponse TCommandParametros::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("Executando comando: {}", command);
    using C = TCommandParametros;
    // A new action needs an entry here besides its method, since Execute has no other route to the
    // handlers.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"parametros.obter",
         &C::ProcessObterParametros,
         "Erro ao obter parâmetros: ",
         "parametros.obter",
         {},
         "Erro em parametros.obter: "},
        {"parametros.salvar",
         &C::ProcessSalvarParametros,
         "Erro ao salvar parâmetros: ",
         "parametros.salvar",
         {},
         "Erro em parametros.salvar: "},
        {"parametros.obterconfig",
         &C::ProcessObterConfig,
         "Erro ao obter configuração: ",
         "parametros.obterConfig",
         {},
         "Erro em parametros.obterConfig: "},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido recebido: "});
}
