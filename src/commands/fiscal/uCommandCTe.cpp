/*
 * Serves the cte.* commands for the session's company: listing, reading, creating, saving, binning
 * and restoring a CT-e, with Execute routing each name to its handler. Creation and save share one
 * path: AplicarPadroes completes a copy of the request, CamposCTe turns it into SQL parameters,
 * and the statement runs in a transaction under the company's numbering lock. Changes to an
 * existing row take its lock and check its state first, and duplicate numbers are looked for after
 * the write, so that a hit rolls it back. The fiscal document index follows the row: drafts are
 * inserted, updated and removed there too.
 */
#include "commands/fiscal/uCommandCTe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uValueConverter.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kNaoEncontrado = "CT-e não encontrado";
constexpr std::string_view kIdObrigatorio = "Parâmetro id obrigatório";
// Shared by the two ways a duplicate shows up: RecusaNumeroRepetido finding one, or the database
// raising a unique violation.
constexpr std::string_view kNumeroEmUso = "Número e série já estão em uso por outro CT-e desta empresa";
constexpr int kLimiteMaximo = 500;

// How creation and save read each request key (the key is the column's name).
enum class TRegraCampo {
    rcTipada,        // the text form, typed by the column
    rcTipadaZero,    // the same, NULL stored as 0
    rcForma,         // the text form as it is
    rcTexto,         // the text value (a JSON string, else empty)
    rcTextoLivre,    // the same for a column without a width: at most kTextoLivre
    rcEmissao,       // the text value, empty: today
    rcDataOpcional,  // the text value, blank: NULL
};
// Pairs a column with the rule CamposCTe reads it by; the name serves as request key, SQL
// parameter and column alike.
struct TCampoCTe {
    std::string_view Coluna;
    TRegraCampo Regra;
};
using enum TRegraCampo;
// A column added here also needs its place in kSqlCriar and kSqlSalvar, which list the columns by
// hand; without it the value is read and checked but never stored. The party columns are not
// listed because CamposCTe generates them from kPartes and kCamposParte.
constexpr TCampoCTe kCampos[] = {
    {"modelo", rcTipada},
    {"serie", rcTipada},
    {"numero", rcTipada},
    {"ambiente", rcTipada},
    {"tipo_emissao", rcTipada},
    {"tipo_cte", rcTipada},
    {"finalidade", rcTipada},
    {"tipo_servico", rcTipada},
    {"tomador_servico", rcTipada},
    {"cfop", rcTipada},
    {"natureza_carga", rcForma},
    {"data_emissao", rcEmissao},
    {"data_saida", rcDataOpcional},
    {"valor_total", rcTipada},
    {"valor_receber", rcTipada},
    {"informacoes_complementares", rcTextoLivre},
    {"rntrc", rcTexto},
    {"obs", rcTextoLivre},
    {"produto_predominante", rcTexto},
    {"descricao_produto", rcTexto},
    {"quantidade", rcTipada},
    {"und_quantidade", rcTexto},
    {"retira", rcTipadaZero},
    {"cmun_ini", rcTipada},
    {"xmun_ini", rcTexto},
    {"uf_ini", rcTexto},
    {"cmun_fim", rcTipada},
    {"xmun_fim", rcTexto},
    {"uf_fim", rcTexto},
    {"icms_situacao_tributaria", rcTexto},
    {"icms_situacao_tributaria_desc", rcTexto},
    {"icms_aliquota", rcTipada},
    {"icms_valor", rcTipada},
    {"ppis", rcTipada},
    {"pcofins", rcTipada},
    {"cst_pis", rcTexto},
    {"cst_cofins", rcTexto},
    {"cst_pis_descricao", rcTexto},
    {"cst_cofins_descricao", rcTexto},
};
// The four parties: each stores these twelve keys with its prefix; the municipality code is resolved first.
constexpr std::string_view kPartes[] = {"remetente_", "destinatario_", "expedidor_", "recebedor_"};
// Joined to each prefix of kPartes, so 4 times 12 gives 48 columns, the first being
// remetente_cpf_cnpj. All are passed as text, the municipality code included.
constexpr std::string_view kCamposParte[] = {
    "cpf_cnpj",
    "razao_social",
    "ie",
    "uf",
    "cod_municipio",
    "municipio",
    "endereco",
    "numero",
    "bairro",
    "cep",
    "fone",
    "email"};

// An integer written as text; 0 when it is none.
int InteiroDoTexto(std::string_view text) {
    // The text is wrapped in a one-member object so that GetIntField's parsing applies; blank text
    // and 0 both give 0, which the callers take as "no code" or "no series".
    return TCommandBase::GetIntField(ordered_json{{"v", TrimCopy(text)}}, "v", 0);
}
}  // namespace

// Blank passes, since an optional field may be left out, and 0 passes too; "-5" raises with the
// key's name in the message. Raising, rather than returning a refusal, lets CamposCTe stop before
// any statement runs.
void TCommandCTe::RecusarNegativo(const ordered_json& params, std::string_view key) {
    // Amounts, rates, quantities, numbers and codes of a CT-e and its lists are never negative.
    const std::string texto = TrimCopy(GetStr(params, key));
    if (!texto.empty() && GetFloat(params, key, 0) < 0)
        throw std::invalid_argument(fmt::format("Valor não pode ser negativo em \"{}\"", key));
}

// The channel keeps a reference to this command and runs its reads through it, so the base must be
// built first, which C++ guarantees for a base class.
TCommandCTe::TCommandCTe(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCommandBase(sessions, pool, std::move(token)), FCanal(*this, kCanalCTe) {}

// Gives the text form GuardParam takes, whatever JSON type the client used: 57 and "57" both give
// 57, 12.5 gives 12.5, true gives True. Absent and null give empty text; an array or object comes
// out as its JSON source. ReadText, by contrast, is for keys that must be strings.
std::string TCommandCTe::GetStr(const ordered_json& params, std::string_view key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return {};
    if (it->is_string()) return it->get_ref<const std::string&>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    if (it->is_number_float()) return fmt::format("{}", it->get<double>());
    return it->dump();
}

double TCommandCTe::GetFloat(const ordered_json& params, std::string_view key, double defaultValue) {
    const auto it = params.find(key);
    return TValueConverter::JsonToFloat(it == params.end() ? nullptr : &*it, defaultValue);
}

namespace {
// Case is ignored on both sides but accents are not. Should one state hold the name twice, the
// lowest id wins, so the same request resolves the same way each time.
constexpr TSql kSqlLookupMunicipio{"cte.lookup_municipio", R"sql(
SELECT cod
  FROM geral.muncp
 WHERE codest = :uf
   AND UPPER(nome) = UPPER(:nome)
 ORDER BY id
 LIMIT 1
)sql"};
}  // namespace

// Returns 0 for a municipality that is not found; a blank name or state answers 0 without a query.
int TCommandCTe::LookupCodMunicipio(std::string_view nome, std::string_view uf) {
    if (nome.empty() || uf.empty()) return 0;
    return static_cast<int>(ValueInt64(ExecuteScalar(kSqlLookupMunicipio, {{"uf", uf}, {"nome", nome}}), 0));
}

namespace {
// to_regclass yields NULL for a table that does not exist, where naming it in a FROM would raise
// an error, so this can run on a database without the module.
constexpr TSql kSqlEstrutura{"cte.estrutura", R"sql(
SELECT to_regclass('cte.cte') IS NOT NULL AS principal,
       to_regclass('cte.cte_componente_valor') IS NOT NULL AS componentes
)sql"};
// The shown status: the life state, with a live row's authority outcome (situacao 2 or 3).
constexpr TSql kSqlListar{"cte.listar", R"sql(
SELECT s.id, s.numero, s.serie, s.chave_acesso, s.status, s.natureza_carga, s.data_emissao, s.valor_total,
       s.nome_rem, s.nome_dest
  FROM (SELECT c.id, c.numero, c.serie, c.chave_acesso,
               CASE WHEN c.status IN ('L', 'Lixeira') THEN 'Lixeira'
                    WHEN COALESCE(c.status, '') IN ('A', 'Rascunho', '') THEN
                         CASE c.situacao WHEN 2 THEN 'Autorizado' WHEN 3 THEN 'Cancelado' ELSE 'Rascunho' END
                    ELSE c.status END AS status,
               COALESCE(c.natureza_carga, '') AS natureza_carga,
               c.data_emissao,
               COALESCE(NULLIF(c.valor_total, 0), comp.total, 0) AS valor_total,
               COALESCE(c.remetente_razao_social, '') AS nome_rem,
               COALESCE(c.destinatario_razao_social, '') AS nome_dest,
               c.status IN ('L', 'Lixeira') AS na_lixeira
          FROM cte.cte c
          LEFT JOIN (SELECT v.id_cte, SUM(v.valor) AS total
                       FROM cte.cte_componente_valor v
                      GROUP BY v.id_cte) comp ON comp.id_cte = c.id
         WHERE c.idemp = :idemp) s
 WHERE (CAST(:lixeira AS boolean) AND COALESCE(s.na_lixeira, FALSE))
    OR (NOT CAST(:lixeira AS boolean)
        AND NOT COALESCE(s.na_lixeira, FALSE)
        AND (:situacao = '' OR s.status = :situacao)
        AND (s.data_emissao IS NULL
             OR CAST(s.data_emissao AS date) BETWEEN CAST(:dt_ini AS date) AND CAST(:dt_fim AS date))
        AND (:filtro = ''
             OR CAST(s.numero AS text) ILIKE :filtro
             OR s.nome_rem ILIKE :filtro
             OR s.nome_dest ILIKE :filtro
             OR s.chave_acesso ILIKE :filtro))
 ORDER BY s.data_emissao DESC NULLS LAST, s.id DESC
 LIMIT :limite OFFSET :offset
)sql"};
}  // namespace

// Lists one page. With lixeira set, kSqlListar shows only binned rows and ignores situacao, dates
// and search text; otherwise it leaves the bin out and applies all three, keeping rows without an
// issue date. The situacao filter compares against the shown status, so a row stored as A with
// situacao 2 is found by Autorizado, not by Rascunho.
TServerResponse TCommandCTe::ProcessListar(const ordered_json& params) {
    const int64_t limite = ReadLimit(params, "limite", 50, kLimiteMaximo);
    const int64_t offset = ReadOffset(params);
    const std::string situacao = ReadText(params, "situacao");
    const std::string filtro = ReadText(params, "filtro", kTextoBusca);
    // A missing date becomes empty text here and, in the query below, a bound far enough out to
    // leave that side open.
    const std::string dtIni = ReadDate(params, "dt_ini").value_or(std::string());
    const std::string dtFim = ReadDate(params, "dt_fim").value_or(std::string());
    // Compared as lower-case text, so "TRUE" selects the bin; other texts, blank included, select
    // the live rows.
    const bool lixeira = ToLowerAscii(ReadText(params, "lixeira", "false")) == "true";
    const bool integrada = ReadBool(params, "consulta_integrada");

    const std::optional<ordered_json> estrutura = QueryOne(kSqlEstrutura);
    if (!estrutura || !ReadBool(*estrutura, "principal")) {
        // A request with consulta_integrada gets an empty success when neither table exists. If
        // the component table is there without the main one, the installation is partial and even
        // that request gets the failure.
        if (integrada && !(estrutura && ReadBool(*estrutura, "componentes")))
            return Ok(
                "Estrutura de CT-e não instalada neste banco.",
                {{"items", ordered_json::array()}, {"total", 0}, {"disponivel", false}}
            );
        return Fail(
            "CT-e indisponível: a tabela cte.cte não está instalada neste banco. O suporte precisa conferir a "
            "instalação do módulo no VexaServer. Não é um erro no cadastro do cliente."
        );
    }
    // The statement sums the components per CT-e before joining, so a CT-e with three components
    // is still one row. A stored total of 0 gives way to that sum: 0 with components of 300 and 50
    // is listed as 350, while a stored 400 stays 400. Ordering by date and then id keeps the order
    // of pages fixed when dates tie.
    ordered_json items = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"lixeira", lixeira},
         {"situacao", situacao},
         {"dt_ini", dtIni.empty() ? std::string("1900-01-01") : dtIni},
         {"dt_fim", dtFim.empty() ? std::string("2999-12-31") : dtFim},
         {"filtro", filtro.empty() ? std::string() : "%" + filtro + "%"},
         {"limite", static_cast<long long>(limite)},
         {"offset", static_cast<long long>(offset)}}
    );
    const size_t total = items.size();  // this page's count
    // total had to be read before items is moved from here.
    return Ok({}, {{"items", std::move(items)}, {"total", total}});
}

namespace {
// The authorised XML is returned under two names, xml_assinado and ctexml. Service type and taker
// are padded to two characters, so 1 reads 01, and amounts and rates read 0 where the column is
// NULL.
constexpr TSql kSqlBuscar{"cte.buscar", R"sql(
SELECT c.id, c.idemp, c.chave_acesso, c.versao, c.ambiente, c.modelo, c.serie, c.numero, c.tipo_emissao,
       c.tipo_cte, c.finalidade, c.cfop, c.natureza_carga, c.data_emissao, c.data_saida,
       COALESCE(c.valor_total, 0) AS valor_total, COALESCE(c.valor_receber, 0) AS valor_receber,
       c.informacoes_complementares, c.situacao,
       COALESCE(c.xml_autorizado, '') AS xml_assinado, COALESCE(c.xml_autorizado, '') AS ctexml,
       c.protocolo_autorizacao,
       c.emitente_cpf_cnpj, c.emitente_razao_social, c.emitente_nome_fantasia, c.emitente_ie, c.emitente_uf, c.emitente_cod_municipio,
       c.emitente_municipio, c.emitente_endereco, c.emitente_numero, c.emitente_bairro, c.emitente_cep, c.emitente_fone, c.emitente_email,
       c.remetente_cpf_cnpj, c.remetente_razao_social, c.remetente_ie, c.remetente_uf, c.remetente_cod_municipio, c.remetente_municipio,
       c.remetente_endereco, c.remetente_numero, c.remetente_bairro, c.remetente_cep, c.remetente_fone, c.remetente_email,
       c.destinatario_cpf_cnpj, c.destinatario_razao_social, c.destinatario_ie, c.destinatario_uf, c.destinatario_cod_municipio, c.destinatario_municipio,
       c.destinatario_endereco, c.destinatario_numero, c.destinatario_bairro, c.destinatario_cep, c.destinatario_fone, c.destinatario_email,
       c.expedidor_cpf_cnpj, c.expedidor_razao_social, c.expedidor_ie, c.expedidor_uf, c.expedidor_cod_municipio, c.expedidor_municipio,
       c.expedidor_endereco, c.expedidor_numero, c.expedidor_bairro, c.expedidor_cep, c.expedidor_fone, c.expedidor_email,
       c.recebedor_cpf_cnpj, c.recebedor_razao_social, c.recebedor_ie, c.recebedor_uf, c.recebedor_cod_municipio, c.recebedor_municipio,
       c.recebedor_endereco, c.recebedor_numero, c.recebedor_bairro, c.recebedor_cep, c.recebedor_fone, c.recebedor_email,
       c.rntrc, c.status, c.cstat,
       LPAD(CAST(c.tipo_servico AS text), 2, '0') AS tipo_servico,
       LPAD(CAST(c.tomador_servico AS text), 2, '0') AS tomador_servico,
       c.produto_predominante, c.descricao_produto, c.obs, COALESCE(c.quantidade, 0) AS quantidade,
       c.und_quantidade, c.icms_situacao_tributaria, COALESCE(c.icms_aliquota, 0) AS icms_aliquota,
       COALESCE(c.icms_valor, 0) AS icms_valor, c.icms_situacao_tributaria_desc,
       c.cmun_ini, c.xmun_ini, c.uf_ini, c.cmun_fim, c.xmun_fim, c.uf_fim, c.retira,
       COALESCE(c.ppis, 0) AS ppis, COALESCE(c.vpis, 0) AS vpis,
       COALESCE(c.pcofins, 0) AS pcofins, COALESCE(c.vcofins, 0) AS vcofins,
       c.cst_pis, c.cst_cofins, c.cst_pis_descricao, c.cst_cofins_descricao,
       c.msnstat, c.recibo, c.protocolo_cancelamento, c.enviar_email
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
}  // namespace

// Does not filter on status, so a binned CT-e can be read too. The company is part of the key, and
// another company's id answers exactly like a missing one.
TServerResponse TCommandCTe::ProcessBuscar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    std::optional<ordered_json> row =
        QueryOne(kSqlBuscar, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNaoEncontrado));
    return Ok({}, {{"cte", std::move(*row)}});
}

// Works on a copy and returns it; the caller's params stay as sent. The values it fills are
// written as text, because CamposCTe reads the party codes with ReadText, which yields only JSON
// strings.
ordered_json TCommandCTe::AplicarPadroes(const ordered_json& params) {
    ordered_json req = params;
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    // Where a CT-e goes is the company's, never the request's.
    req["ambiente"] = std::to_string(empresa.AmbienteDB >= 1 ? empresa.AmbienteDB : 2);
    for (const std::string_view parte : kPartes) {
        const std::string p(parte);
        int cod = InteiroDoTexto(ReadText(req, p + "cod_municipio"));
        // A code the client sent wins; the table is asked only when there is none. If neither
        // gives one, the stored code is the text 0.
        if (cod == 0) cod = LookupCodMunicipio(ReadText(req, p + "municipio"), ReadText(req, p + "uf"));
        req[p + "cod_municipio"] = std::to_string(cod);
    }
    // The route ends follow the same order, except that a code already present is left in the
    // client's own form instead of being rewritten.
    for (const auto& [cmun, xmun, uf] :
         {std::tuple{"cmun_ini", "xmun_ini", "uf_ini"}, {"cmun_fim", "xmun_fim", "uf_fim"}})
        if (InteiroDoTexto(ReadText(req, cmun)) == 0)
            req[cmun] = std::to_string(LookupCodMunicipio(ReadText(req, xmun), ReadText(req, uf)));
    return req;
}

// Builds one parameter per column, 39 from kCampos and 48 for the parties, which kSqlCriar and
// kSqlSalvar bind by name. The full set is present on each call: a key the client left out gets an
// empty, NULL or default value, not "unchanged". Invalid input raises std::invalid_argument before
// either caller opens its transaction.
TSqlParams TCommandCTe::CamposCTe(const ordered_json& req) {
    TSqlParams out;
    for (const TCampoCTe& c : kCampos) {
        TSqlValue v;
        switch (c.Regra) {
            case rcTipada:
            case rcTipadaZero:
                RecusarNegativo(req, c.Coluna);
                // nCT is nine digits of the access key: a larger number could never go out.
                if (std::string_view(c.Coluna) == "numero" && GetFloat(req, c.Coluna, 0) > 999999999)
                    throw std::invalid_argument("Número do CT-e acima de 999999999 (nove dígitos da chave de acesso)");
                // Sets the value by the column's type. The modelo and serie cases below then
                // overwrite it, so they must stay after this call.
                v = GuardParam("cte", c.Coluna, GetStr(req, c.Coluna), "cte");
                // The key and the INI say 57 whatever is stored: the column says so too, so the number check and
                // the authority see one model.
                if (std::string_view(c.Coluna) == "modelo") {
                    // Blank is accepted and stored as 57; 57 with spaces around it passes; 55 is
                    // refused.
                    const std::string modelo = TrimCopy(GetStr(req, c.Coluna));
                    if (!modelo.empty() && modelo != "57") throw std::invalid_argument("Modelo do CT-e deve ser 57");
                    v = std::string("57");
                }
                // The series is a number of up to three digits at the authority: "001" and "1" are one series, so
                // it is kept in one spelling and the number check sees them as one.
                if (std::string_view(c.Coluna) == "serie")
                    if (const std::string serie = TrimCopy(GetStr(req, c.Coluna)); !serie.empty()) {
                        // The length and digit tests also shield std::stoi, which would raise its
                        // own error on letters or on a number too large: "001" becomes 1, "000"
                        // becomes 0, "1A" and "1000" are refused.
                        if (serie.size() > 3 ||
                            !std::all_of(serie.begin(), serie.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                            throw std::invalid_argument("Série do CT-e deve ser um número de 0 a 999");
                        v = std::to_string(std::stoi(serie));
                    }
                // Only retira uses this rule: left out, it is stored as 0 instead of NULL.
                if (c.Regra == rcTipadaZero && v.IsNull()) v = 0;
                break;
            case rcForma:
                // Not typed by the column: a natureza_carga sent as a number is kept as its text.
                v = GetStr(req, c.Coluna);
                break;
            case rcTexto:
                // A value that is not a JSON string is stored as empty text, unlike under rcForma.
                v = ReadText(req, c.Coluna);
                break;
            case rcTextoLivre:
                v = ReadText(req, c.Coluna, kTextoLivre);
                break;
            case rcEmissao: {
                // The first ten characters keep the date and drop the time, so a CT-e without an
                // issue date is dated today at midnight once the statement casts it to timestamp.
                v = ReadDateTime(req, c.Coluna).value_or(FormatDateTime(SystemNow()).substr(0, 10));
                break;
            }
            case rcDataOpcional:
                v = ReadDateTime(req, c.Coluna);
                break;
        }
        out.push_back({std::string(c.Coluna), std::move(v)});
    }
    for (const std::string_view parte : kPartes)
        for (const std::string_view campo : kCamposParte) {
            const std::string key = std::string(parte) + std::string(campo);
            // The municipality code among these is the one AplicarPadroes resolved, so that step
            // has to come before this one.
            out.push_back({key, ReadText(req, key)});
        }
    return out;
}

// Builds the index entry of a draft from the row a statement returned, so the number is the one
// actually stored, including one assigned by kSqlCriar. The total is a parameter because that
// statement does not return it: creation passes the request's, restore the row's.
TFiscalDocParams TCommandCTe::IndiceRascunho(int64_t id, const ordered_json& row, double valorTotal, int ambiente)
    const {
    TFiscalDocParams p;
    p.Empresa = CurrentCompanyID();
    p.Tipo = std::string(TD_CTE);
    p.Modelo = 57;
    p.IdDocumento = id;
    p.Numero = ReadInt(row, "numero", 0);
    // The series column is text: its number, 1 when it holds none.
    p.Serie = InteiroDoTexto(ReadText(row, "serie"));
    if (p.Serie == 0) p.Serie = 1;
    p.DataEmissao = ReadText(row, "data_emissao");
    p.NomeCliente = ReadText(row, "destinatario_razao_social");
    p.CpfCnpj = ReadText(row, "destinatario_cpf_cnpj");
    p.ValorTotal = valorTotal;
    p.StatusFiscal = std::string(SF_RASCUNHO);
    p.Ambiente = static_cast<int16_t>(ambiente);
    p.Origem = foERP;
    return p;
}

namespace {
// Every CT-e goes out as model 57, whatever an older row holds: a number of a series is one live CT-e.
// "001" and "1" are one series.
constexpr TSql kSqlCTeNumeroRepetido{"cte.numero_repetido", R"sql(
SELECT 1
  FROM cte.cte c
  JOIN cte.cte o
    ON o.idemp = c.idemp AND o.id <> c.id AND o.numero = c.numero
   AND LTRIM(TRIM(o.serie), '0') = LTRIM(TRIM(c.serie), '0')
   AND COALESCE(o.status, '') NOT IN ('L', 'Lixeira')
 WHERE c.id = :id AND c.idemp = :idemp AND COALESCE(c.numero, 0) > 0 AND COALESCE(c.status, '') NOT IN ('L', 'Lixeira')
 LIMIT 1
)sql"};
// Rolls back a write that left a number taken twice.
struct TCTeNumeroEmUso : std::runtime_error {
    TCTeNumeroEmUso() : std::runtime_error(std::string(kNumeroEmUso)) {}
};
}  // namespace

// Empty text means the number is free. It must run after the write and in the same transaction,
// since the query compares the stored row with its neighbours and so sees the number just written;
// the caller throws TCTeNumeroEmUso to undo it.
std::string TCommandCTe::RecusaNumeroRepetido(TTransaction& tx, int64_t id) {
    // Leading zeros are stripped on both sides, so series 001 and 1 collide. Rows in the bin do
    // not count, and neither does a CT-e whose number is 0 or NULL.
    if (!tx.QueryOne(kSqlCTeNumeroRepetido, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}}))
        return {};
    return std::string(kNumeroEmUso);
}

namespace {
// A number sent by the client is used as it is; 0 or NULL asks for the next one. The search starts
// one above the highest number in the series, bin included, whose successor is free: with 1, 2 and
// 5 taken it starts at 6, and with 1, 2, 3 and 999999999 at 4. The recursion then jumps over
// voided ranges: if 6 to 10 and 11 to 12 are voided, 6 leads to 11 and 11 to 13, and the largest
// value, 13, is stored.
constexpr TSql kSqlCriar{"cte.criar", R"sql(
INSERT INTO cte.cte (idemp, status,
                     modelo, serie, numero, ambiente, tipo_emissao, tipo_cte, finalidade, tipo_servico,
                     tomador_servico, cfop, natureza_carga, data_emissao, data_saida, valor_total,
                     valor_receber, informacoes_complementares, rntrc, obs, produto_predominante,
                     descricao_produto, quantidade, und_quantidade, retira, cmun_ini, xmun_ini, uf_ini,
                     cmun_fim, xmun_fim, uf_fim, icms_situacao_tributaria, icms_situacao_tributaria_desc,
                     icms_aliquota, icms_valor, ppis, pcofins, cst_pis, cst_cofins, cst_pis_descricao,
                     cst_cofins_descricao, remetente_cpf_cnpj, remetente_razao_social, remetente_ie,
                     remetente_uf, remetente_cod_municipio, remetente_municipio, remetente_endereco,
                     remetente_numero, remetente_bairro, remetente_cep, remetente_fone, remetente_email,
                     destinatario_cpf_cnpj, destinatario_razao_social, destinatario_ie, destinatario_uf,
                     destinatario_cod_municipio, destinatario_municipio, destinatario_endereco,
                     destinatario_numero, destinatario_bairro, destinatario_cep, destinatario_fone,
                     destinatario_email, expedidor_cpf_cnpj, expedidor_razao_social, expedidor_ie, expedidor_uf,
                     expedidor_cod_municipio, expedidor_municipio, expedidor_endereco, expedidor_numero,
                     expedidor_bairro, expedidor_cep, expedidor_fone, expedidor_email, recebedor_cpf_cnpj,
                     recebedor_razao_social, recebedor_ie, recebedor_uf, recebedor_cod_municipio,
                     recebedor_municipio, recebedor_endereco, recebedor_numero, recebedor_bairro, recebedor_cep,
                     recebedor_fone, recebedor_email)
VALUES (:idemp, 'A',
        :modelo, :serie,
        COALESCE(NULLIF(CAST(:numero AS integer), 0),
                 (WITH RECURSIVE livre(v) AS (
                      SELECT COALESCE(MAX(n.numero), 0) + 1 FROM cte.cte n
                       WHERE n.idemp = :idemp AND n.numero BETWEEN 1 AND 999999998
                         AND LTRIM(TRIM(n.serie), '0') = LTRIM(TRIM(CAST(:serie AS varchar)), '0')
                         AND NOT EXISTS (SELECT 1 FROM cte.cte m
                                          WHERE m.idemp = :idemp AND m.numero = n.numero + 1
                                            AND LTRIM(TRIM(m.serie), '0') = LTRIM(TRIM(n.serie), '0'))
                      UNION ALL
                      SELECT f.fim + 1
                        FROM livre
                        JOIN LATERAL (SELECT MAX(i.num_fin) AS fim FROM nfe.inutilizacao i
                                       WHERE i.idemp = :idemp AND livre.v BETWEEN i.num_ini AND i.num_fin
                                         AND CAST(i.modelo AS varchar) = COALESCE(NULLIF(TRIM(CAST(:modelo AS varchar)), ''), '57')
                                         AND CAST(i.serie AS varchar) = LTRIM(TRIM(CAST(:serie AS varchar)), '0')
                                         AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
                                              OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')) f
                          ON f.fim IS NOT NULL)
                  SELECT MAX(v) FROM livre)),
        :ambiente, :tipo_emissao, :tipo_cte, :finalidade, :tipo_servico, :tomador_servico, :cfop,
        :natureza_carga, CAST(:data_emissao AS timestamp), CAST(:data_saida AS timestamp), :valor_total,
        :valor_receber, :informacoes_complementares, :rntrc, :obs, :produto_predominante, :descricao_produto,
        :quantidade, :und_quantidade, :retira, :cmun_ini, :xmun_ini, :uf_ini, :cmun_fim, :xmun_fim, :uf_fim,
        :icms_situacao_tributaria, :icms_situacao_tributaria_desc, :icms_aliquota, :icms_valor, :ppis, :pcofins,
        :cst_pis, :cst_cofins, :cst_pis_descricao, :cst_cofins_descricao, :remetente_cpf_cnpj,
        :remetente_razao_social, :remetente_ie, :remetente_uf, :remetente_cod_municipio, :remetente_municipio,
        :remetente_endereco, :remetente_numero, :remetente_bairro, :remetente_cep, :remetente_fone,
        :remetente_email, :destinatario_cpf_cnpj, :destinatario_razao_social, :destinatario_ie,
        :destinatario_uf, :destinatario_cod_municipio, :destinatario_municipio, :destinatario_endereco,
        :destinatario_numero, :destinatario_bairro, :destinatario_cep, :destinatario_fone, :destinatario_email,
        :expedidor_cpf_cnpj, :expedidor_razao_social, :expedidor_ie, :expedidor_uf, :expedidor_cod_municipio,
        :expedidor_municipio, :expedidor_endereco, :expedidor_numero, :expedidor_bairro, :expedidor_cep,
        :expedidor_fone, :expedidor_email, :recebedor_cpf_cnpj, :recebedor_razao_social, :recebedor_ie,
        :recebedor_uf, :recebedor_cod_municipio, :recebedor_municipio, :recebedor_endereco, :recebedor_numero,
        :recebedor_bairro, :recebedor_cep, :recebedor_fone, :recebedor_email)
RETURNING id, numero, serie, data_emissao, destinatario_razao_social, destinatario_cpf_cnpj
)sql"};
}  // namespace

// Creates a draft and answers with its id. The order matters: input is checked and the company's
// state examined before the transaction starts, so a refused request neither waits for the
// numbering lock nor uses up a number.
TServerResponse TCommandCTe::ProcessCriar(const ordered_json& params) {
    const ordered_json req = AplicarPadroes(params);
    TSqlParams campos = CamposCTe(req);
    campos.push_back({"idemp", CurrentCompanyID()});
    // A company whose state cannot describe the CT-e takes no number for it, as at transmission.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, CurrentCompanyID()); !recusa.empty())
        return Fail(recusa);
    // Numbered under the company's CT-e lock, as transmission numbers them; the index row in the same transaction.
    const int ambiente = FCanal.CarregarEmpresa().AmbienteDB;
    // Runs ahead of the transaction because kSqlCriar reads nfe.inutilizacao. There a range counts
    // when its cstat is 102, or 256 on a single number, or when em_processamento is infinity or no
    // older than 15 minutes.
    FiscalGarantirInutilizacao(*this);  // a new number skips voided ones
    int64_t id = 0;
    try {
        // The lock is per company, so two creations at once cannot read the same highest number:
        // the second waits for the first to finish. Insert, duplicate check and index entry share
        // the transaction, so a failure in one leaves none of them.
        id = InTransaction(TAdvisoryKey{"cte.cte", CurrentCompanyID()}, [&](TTransaction& tx) -> int64_t {
            const std::optional<ordered_json> row = tx.QueryOne(kSqlCriar, campos);
            if (!row) return 0;
            const int64_t novo = ReadInt64(*row, "id", 0);
            // Throwing, not returning, is what rolls the insert back.
            if (!RecusaNumeroRepetido(tx, novo).empty()) throw TCTeNumeroEmUso();
            TFiscalDocumentoIndex::InserirEm(tx, IndiceRascunho(novo, *row, GetFloat(req, "valor_total", 0), ambiente));
            return novo;
        });
    } catch (const TCTeNumeroEmUso& e) {
        return Fail(e.what());
    } catch (const std::exception& e) {
        // Errors other than a duplicate are passed up to Dispatch, whose table holds the prefix
        // for this command.
        if (IsUniqueViolation(e)) return Fail(std::string(kNumeroEmUso));
        throw;
    }
    if (id < 1) return Fail("Falha ao criar CT-e");
    return Ok("CT-e criado com sucesso", {{"id", id}});
}

namespace {
// The shown status of the row, locked with its mark by the write that follows (FiscalTravarParaEscrita).
constexpr TSql kSqlSituacaoExibida{"cte.situacao_exibida", R"sql(
SELECT CASE WHEN c.status IN ('L', 'Lixeira') THEN 'Lixeira'
            WHEN COALESCE(c.status, '') IN ('A', 'Rascunho', '') THEN
                 CASE c.situacao WHEN 2 THEN 'Autorizado' WHEN 3 THEN 'Cancelado' ELSE 'Rascunho' END
            ELSE c.status END AS situacao
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
// Each listed column is overwritten, so the request has to carry the whole form: a text left out
// is stored as empty. Unlike kSqlCriar it assigns no number, status is left alone, and the
// returned values are the stored ones, which ProcessSalvar copies into the index.
constexpr TSql kSqlSalvar{"cte.salvar", R"sql(
UPDATE cte.cte
   SET modelo = :modelo, serie = :serie, numero = CAST(:numero AS integer), ambiente = :ambiente,
       tipo_emissao = :tipo_emissao, tipo_cte = :tipo_cte, finalidade = :finalidade,
       tipo_servico = :tipo_servico, tomador_servico = :tomador_servico, cfop = :cfop,
       natureza_carga = :natureza_carga, data_emissao = CAST(:data_emissao AS timestamp),
       data_saida = CAST(:data_saida AS timestamp), valor_total = :valor_total, valor_receber = :valor_receber,
       informacoes_complementares = :informacoes_complementares, rntrc = :rntrc, obs = :obs,
       produto_predominante = :produto_predominante, descricao_produto = :descricao_produto,
       quantidade = :quantidade, und_quantidade = :und_quantidade, retira = :retira, cmun_ini = :cmun_ini,
       xmun_ini = :xmun_ini, uf_ini = :uf_ini, cmun_fim = :cmun_fim, xmun_fim = :xmun_fim, uf_fim = :uf_fim,
       icms_situacao_tributaria = :icms_situacao_tributaria,
       icms_situacao_tributaria_desc = :icms_situacao_tributaria_desc, icms_aliquota = :icms_aliquota,
       icms_valor = :icms_valor, ppis = :ppis, pcofins = :pcofins, cst_pis = :cst_pis, cst_cofins = :cst_cofins,
       cst_pis_descricao = :cst_pis_descricao, cst_cofins_descricao = :cst_cofins_descricao,
       remetente_cpf_cnpj = :remetente_cpf_cnpj, remetente_razao_social = :remetente_razao_social,
       remetente_ie = :remetente_ie, remetente_uf = :remetente_uf,
       remetente_cod_municipio = :remetente_cod_municipio, remetente_municipio = :remetente_municipio,
       remetente_endereco = :remetente_endereco, remetente_numero = :remetente_numero,
       remetente_bairro = :remetente_bairro, remetente_cep = :remetente_cep, remetente_fone = :remetente_fone,
       remetente_email = :remetente_email, destinatario_cpf_cnpj = :destinatario_cpf_cnpj,
       destinatario_razao_social = :destinatario_razao_social, destinatario_ie = :destinatario_ie,
       destinatario_uf = :destinatario_uf, destinatario_cod_municipio = :destinatario_cod_municipio,
       destinatario_municipio = :destinatario_municipio, destinatario_endereco = :destinatario_endereco,
       destinatario_numero = :destinatario_numero, destinatario_bairro = :destinatario_bairro,
       destinatario_cep = :destinatario_cep, destinatario_fone = :destinatario_fone,
       destinatario_email = :destinatario_email, expedidor_cpf_cnpj = :expedidor_cpf_cnpj,
       expedidor_razao_social = :expedidor_razao_social, expedidor_ie = :expedidor_ie,
       expedidor_uf = :expedidor_uf, expedidor_cod_municipio = :expedidor_cod_municipio,
       expedidor_municipio = :expedidor_municipio, expedidor_endereco = :expedidor_endereco,
       expedidor_numero = :expedidor_numero, expedidor_bairro = :expedidor_bairro,
       expedidor_cep = :expedidor_cep, expedidor_fone = :expedidor_fone, expedidor_email = :expedidor_email,
       recebedor_cpf_cnpj = :recebedor_cpf_cnpj, recebedor_razao_social = :recebedor_razao_social,
       recebedor_ie = :recebedor_ie, recebedor_uf = :recebedor_uf,
       recebedor_cod_municipio = :recebedor_cod_municipio, recebedor_municipio = :recebedor_municipio,
       recebedor_endereco = :recebedor_endereco, recebedor_numero = :recebedor_numero,
       recebedor_bairro = :recebedor_bairro, recebedor_cep = :recebedor_cep, recebedor_fone = :recebedor_fone,
       recebedor_email = :recebedor_email
 WHERE id = :id AND idemp = :idemp
RETURNING numero, serie, destinatario_razao_social, destinatario_cpf_cnpj, valor_total
)sql"};

// An authorised or cancelled CT-e keeps its identity and its fields.
bool Encerrado(std::string_view situacao) {
    // Denegado comes only from a status stored under that word; of these three, the shown-status
    // query derives just the other two from situacao.
    return situacao == "Autorizado" || situacao == "Cancelado" || situacao == "Denegado";
}
}  // namespace

// Locks the row for the rest of the transaction. No value means that this company has no such
// CT-e, a non-empty text is the mark that forbids writing, and empty text means the write may go
// on.
std::optional<std::string> TCommandCTe::TravarCTe(TTransaction& tx, int64_t id) {
    return FiscalTravarParaEscrita(tx, kGuardaCTe, id, CurrentCompanyID());
}

// Same three answers as TravarCTe, with one more ground for refusal: a closed status. The lock
// comes first so that the status read next cannot change before the caller writes.
std::optional<std::string> TCommandCTe::TravarParaAlterar(TTransaction& tx, int64_t id) {
    const std::optional<std::string> marca = TravarCTe(tx, id);
    if (!marca || !marca->empty()) return marca;
    // Dereferenced without a test because TravarCTe has just found and locked this very row.
    const std::string situacao = ReadText(
        *tx.QueryOne(kSqlSituacaoExibida, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}}),
        "situacao"
    );
    if (Encerrado(situacao))
        return fmt::format("CT-e {} não pode ser alterado (situação atual: {})", ToLowerAscii(situacao), situacao);
    return std::string();
}

// Saves the form over an existing CT-e. The refusal text and the row leave the lambda separately,
// so that after it a non-empty recusa is a refusal and a missing row alone means not found.
TServerResponse TCommandCTe::ProcessSalvar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const ordered_json req = AplicarPadroes(params);
    TSqlParams campos = CamposCTe(req);
    campos.push_back({"id", static_cast<long long>(id)});
    campos.push_back({"idemp", CurrentCompanyID()});
    // The stored status decides, under the row's lock; a refusal writes nothing.
    std::string recusa;
    std::optional<ordered_json> row;
    try {
        // Under the numbering lock: a number typed here is checked against the ones being given out.
        row = InTransaction(TAdvisoryKey{"cte.cte", CurrentCompanyID()}, [&](TTransaction& tx) -> std::optional<ordered_json> {
            const std::optional<std::string> marca = TravarParaAlterar(tx, id);
            if (!marca) return std::nullopt;  // another company's or no CT-e: nothing changes
            if (!marca->empty()) {
                recusa = *marca;
                return std::nullopt;
            }
            // Both checks that follow need the new values in place, so they run after the UPDATE
            // and inside its transaction.
            std::optional<ordered_json> salvo = tx.QueryOne(kSqlSalvar, campos);
            // A CT-e does not collide with itself when saved with its own number, because the
            // query leaves out its own id.
            if (salvo && !RecusaNumeroRepetido(tx, id).empty()) throw TCTeNumeroEmUso();
            // A total lowered below the components would send a breakdown of more than the service is worth.
            if (salvo)
                if (const std::string acima = RecusaComponentesAcimaDoTotal(tx, id); !acima.empty()) Refuse(acima);
            return salvo;
        });
    } catch (const TCTeNumeroEmUso& e) {
        return Fail(e.what());
    } catch (const std::exception& e) {
        if (IsUniqueViolation(e)) return Fail(std::string(kNumeroEmUso));
        throw;
    }
    // Tested before the row, because a refusal also returns without one.
    if (!recusa.empty()) return Fail(recusa);
    if (!row) return Fail(std::string(kNaoEncontrado));  // another company's answers as a missing one
    // The index is brought up to date once the transaction has ended; a CT-e with no index row is
    // skipped, not given one.
    if (const int64_t indice = TFiscalDocumentoIndex(*this).BuscarId(TD_CTE, id, CurrentCompanyID())) {
        TFiscalDocParams p;
        p.Numero = ReadInt(*row, "numero", 0);
        p.Serie = InteiroDoTexto(ReadText(*row, "serie"));
        if (p.Serie == 0) p.Serie = 1;
        p.NomeCliente = ReadText(*row, "destinatario_razao_social");
        p.CpfCnpj = ReadText(*row, "destinatario_cpf_cnpj");
        p.ValorTotal = ReadDecimal(*row, "valor_total", 0);
        p.StatusFiscal = std::string(SF_RASCUNHO);
        TFiscalDocumentoIndex(*this).Atualizar(indice, p);
    }
    return Ok("CT-e atualizado com sucesso");
}

namespace {
// Binning changes the status only: number, situacao and the other columns stay, which is what lets
// kSqlRestaurar bring the CT-e back.
constexpr TSql kSqlExcluir{"cte.excluir", R"sql(
UPDATE cte.cte SET status = 'L' WHERE id = :id AND idemp = :idemp
)sql"};
// A draft that holds the authority's protocol (an authorisation recorded but not yet shown, a cancellation) is
// valid at the authority whatever its status says.
constexpr std::string_view kComProtocoloNaoVaiParaLixeira =
    "CT-e com protocolo da SEFAZ não pode ser movido para lixeira: consulte a situação";
}  // namespace

// Moves a draft to the bin. The lambda's result has three meanings: no value for a CT-e this
// company does not have, a text for a refusal, empty text for done.
TServerResponse TCommandCTe::ProcessExcluir(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    // The bin and the index row together, under the row's lock: a restore meanwhile waits for both.
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<TFiscalRecusaLixeira> regra = FiscalRecusaLixeira(tx, kGuardaCTe, id, CurrentCompanyID());
        if (!regra) return std::nullopt;
        if (regra->Motivo == flMarcada) return regra->Marca;
        // Asked before the protocol rule, so an authorised CT-e is refused with its status as the
        // reason, and the protocol text is left for rows that still show as Rascunho.
        const std::string s = ReadText(*tx.QueryOne(kSqlSituacaoExibida, chave), "situacao");
        if (s != "Rascunho") return "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: " + s + ")";
        if (regra->Motivo == flComProtocolo) return std::string(kComProtocoloNaoVaiParaLixeira);
        tx.Command(kSqlExcluir, chave);
        // The index entry goes with the CT-e; ProcessRestaurar inserts a new one.
        TFiscalDocumentoIndex::ExcluirEm(tx, TD_CTE, id, CurrentCompanyID());
        return std::string();
    });
    if (!recusa) return Fail(std::string(kNaoEncontrado));
    if (!recusa->empty()) return Fail(*recusa);
    return Ok("CT-e movido para lixeira com sucesso");
}

namespace {
// The condition on status makes the affected-row count the test of whether the CT-e was in the
// bin. Either spelling of the bin comes back as A.
constexpr TSql kSqlRestaurar{"cte.restaurar", R"sql(
UPDATE cte.cte SET status = 'A' WHERE id = :id AND idemp = :idemp AND status IN ('L', 'Lixeira')
)sql"};
// Read after the restore, when status is A again, so rascunho is decided by situacao: 2 or 3 is a
// closed CT-e and gets no draft entry.
constexpr TSql kSqlRestaurado{"cte.restaurado", R"sql(
SELECT c.numero, c.serie, c.data_emissao, c.destinatario_razao_social, c.destinatario_cpf_cnpj,
       COALESCE(c.valor_total, 0) AS valor_total,
       COALESCE(c.status, '') IN ('A', 'Rascunho', '') AND c.situacao NOT IN (2, 3) AS rascunho
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
}  // namespace

// Brings a CT-e back from the bin. Its number may have been reused or voided meanwhile, so both
// are checked again: the voided range before the update, the duplicate after it, since the
// duplicate query counts only CT-e outside the bin.
TServerResponse TCommandCTe::ProcessRestaurar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    // A live draft gets its index row back (an existing one stays), in the restore's transaction under the row's
    // lock; an authorised or cancelled CT-e never gets a draft's index row.
    const int ambiente = FCanal.CarregarEmpresa().AmbienteDB;
    std::string recusa;
    bool restaurado = false;
    FiscalGarantirInutilizacao(*this);
    try {
        // Under the numbering lock, as a voiding claims its range: a number voided while the CT-e was in the bin
        // never comes back as a draft's.
        recusa = InTransaction(TAdvisoryKey{"cte.cte", CurrentCompanyID()}, [&](TTransaction& tx) {
            // TravarCTe alone is used, because the closed statuses get a message of their own
            // below.
            const std::optional<std::string> marca = TravarCTe(tx, id);
            if (!marca) return std::string(kNaoEncontrado);  // another company's answers as a missing one
            if (!marca->empty()) return *marca;
            if (ReadText(*tx.QueryOne(kSqlSituacaoExibida, chave), "situacao") == "Lixeira")
                if (std::string r = RecusaNumeroInutilizado(tx, id, "restaurado"); !r.empty()) return r;
            // A decided CT-e is not in the bin and never becomes a draft: that is a refusal, not a no-op.
            if (tx.Command(kSqlRestaurar, chave) == 0) {
                // Read again only to word the refusal; a closed CT-e and one that is simply not in
                // the bin get different texts.
                const std::string situacao = ReadText(*tx.QueryOne(kSqlSituacaoExibida, chave), "situacao");
                if (Encerrado(situacao)) return fmt::format("CT-e não está na lixeira (situação atual: {})", situacao);
                return fmt::format("CT-e não está na lixeira (situação atual: {}): nada foi restaurado", situacao);
            }
            // The row is live by now, so the check includes it; throwing undoes the restore.
            if (!RecusaNumeroRepetido(tx, id).empty()) throw TCTeNumeroEmUso();
            restaurado = true;
            if (const std::optional<ordered_json> row = tx.QueryOne(kSqlRestaurado, chave);
                row && ReadBool(*row, "rascunho"))
                TFiscalDocumentoIndex::InserirEm(
                    tx, IndiceRascunho(id, *row, ReadDecimal(*row, "valor_total", 0), ambiente)
                );
            return std::string();
        });
    } catch (const TCTeNumeroEmUso& e) {
        recusa = e.what();
    } catch (const std::exception& e) {
        // Its number went to another CT-e while it was in the bin.
        if (!IsUniqueViolation(e)) throw;
        recusa = kNumeroEmUso;
    }
    if (!recusa.empty()) return Fail(recusa);
    return Ok("CT-e restaurado da lixeira com sucesso", {{"restaurado", restaurado}});
}

// Entry point for each request. Handlers answer expected refusals with Fail; other exceptions are
// left to Dispatch, which has the table's texts to work with.
TServerResponse TCommandCTe::Execute(std::string_view command, const ordered_json& params) {
    // Runs ahead of every command, since the handlers lock rows through the same kGuardaCTe.
    FiscalGarantirGuarda(*this, kGuardaCTe);
    Logger().Infof("[CTe] Execute | cmd={} | empresa={}", command, CurrentCompanyID());
    // One row per command, with its name, its handler and the text put before an error. The child
    // lists share three template handlers, instantiated per list, so a new list needs its own lc
    // value and its rows here; only documents have an update command. Entries without an error
    // prefix carry a log text that repeats the command's name, so renaming a command means
    // changing both.
    static constexpr TAction<TCommandCTe> kActions[] = {
        // checked in this order
        {"cte.listar", &TCommandCTe::ProcessListar, "Erro ao listar CT-e: "},
        {"cte.buscar", &TCommandCTe::ProcessBuscar, "Erro ao buscar CT-e: "},
        {"cte.criar", &TCommandCTe::ProcessCriar, "Erro ao criar CT-e: "},
        {"cte.salvar", &TCommandCTe::ProcessSalvar, "Erro ao salvar CT-e: "},
        {"cte.excluir", &TCommandCTe::ProcessExcluir, "Erro ao excluir CT-e: "},
        {"cte.restaurar", &TCommandCTe::ProcessRestaurar, "Erro ao restaurar CT-e: "},
        {"cte.enviar", &TCommandCTe::ProcessEnviar, "Erro ao enviar CT-e: "},
        {"cte.cancelar", &TCommandCTe::ProcessCancelar, "Erro ao cancelar CT-e: "},
        {"cte.consultar", &TCommandCTe::ProcessConsultar, "Erro ao consultar CT-e: "},
        {"cte.registrar_autorizacao",
         &TCommandCTe::ProcessRegistrarAutorizacao,
         "Erro ao registrar autorização: ",
         {},
         {},
         {},
         true},
        {"cte.cce", &TCommandCTe::ProcessCCe, "Erro ao enviar CC-e CT-e: "},
        {"cte.inutilizar", &TCommandCTe::ProcessInutilizar, "Erro ao inutilizar CT-e: "},
        {"cte.dacte", &TCommandCTe::ProcessDacte, "Erro ao gerar DACTE: "},
        {"cte.enviar_email",
         &TCommandCTe::ProcessEnviarEmail,
         "Erro ao enviar e-mail: ",
         {},
         {},
         "[CTe] ProcessEnviarEmail | "},
        {"cte.status_servico",
         &TCommandCTe::ProcessStatusServico,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.status_servico | "},
        // The child lists catch nothing of their own: the database's text, without a prefix.
        {"cte.documento.listar",
         &TCommandCTe::ProcessListaListar<lcDocumento>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.documento.listar | "},
        {"cte.documento.inserir",
         &TCommandCTe::ProcessListaInserir<lcDocumento>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.documento.inserir | "},
        {"cte.documento.atualizar",
         &TCommandCTe::ProcessDocumentoAtualizar,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.documento.atualizar | "},
        {"cte.documento.excluir",
         &TCommandCTe::ProcessListaExcluir<lcDocumento>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.documento.excluir | "},
        {"cte.veiculo.listar",
         &TCommandCTe::ProcessListaListar<lcVeiculo>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.veiculo.listar | "},
        {"cte.veiculo.inserir",
         &TCommandCTe::ProcessListaInserir<lcVeiculo>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.veiculo.inserir | "},
        {"cte.veiculo.excluir",
         &TCommandCTe::ProcessListaExcluir<lcVeiculo>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.veiculo.excluir | "},
        {"cte.condutor.listar",
         &TCommandCTe::ProcessListaListar<lcCondutor>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.condutor.listar | "},
        {"cte.condutor.inserir",
         &TCommandCTe::ProcessListaInserir<lcCondutor>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.condutor.inserir | "},
        {"cte.condutor.excluir",
         &TCommandCTe::ProcessListaExcluir<lcCondutor>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.condutor.excluir | "},
        {"cte.componente.listar",
         &TCommandCTe::ProcessListaListar<lcComponente>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.componente.listar | "},
        {"cte.componente.inserir",
         &TCommandCTe::ProcessListaInserir<lcComponente>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.componente.inserir | "},
        {"cte.componente.excluir",
         &TCommandCTe::ProcessListaExcluir<lcComponente>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.componente.excluir | "},
        {"cte.seguro.listar",
         &TCommandCTe::ProcessListaListar<lcSeguro>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.seguro.listar | "},
        {"cte.seguro.inserir",
         &TCommandCTe::ProcessListaInserir<lcSeguro>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.seguro.inserir | "},
        {"cte.seguro.excluir",
         &TCommandCTe::ProcessListaExcluir<lcSeguro>,
         {},
         {},
         {},
         "[CTe] Execute erro | cmd=cte.seguro.excluir | "},
    };
    // A name missing from the table is answered with this text and status rsError.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando CTe não reconhecido: ", rsError});
}
