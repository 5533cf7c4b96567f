/*
 * Keeps a company's NFS-e rows in nfse.nfse: lists, reads, creates, saves, bins and restores them,
 * and routes sending, cancelling and querying to their handlers. Execute picks a handler by
 * command name; creation and saving first turn the request into named SQL binds through
 * CamposLinha, which throws on bad input before the row is written. Creation, binning and
 * restoring change the row and its fiscal index row in one transaction, while a save updates the
 * index after the row. Creation and restoring take the same per-company advisory lock, because
 * both may choose an RPS number.
 */
#include "commands/fiscal/uCommandNFSe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uValueConverter.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "Parâmetro id obrigatório";
constexpr std::string_view kNaoEncontrada = "NFS-e não encontrada";
constexpr int kModeloNFSe = 99;

// The taker's texts, the service texts and the seventeen values, read leniently; the values are typed by their
// column (empty: NULL).
constexpr std::string_view kTextosTomador[] = {
    "tomador_cpfcnpj",
    "tomador_cpf",
    "tomador_cnpj",
    "tomador_inscst",
    "tomador_razao",
    "tomador_end",
    "tomador_num",
    "tomador_bairro",
    "tomador_codmuncp",
    "tomador_cep",
    "tomador_muncp",
    "tomador_uf",
    "tomador_contato",
    "tomador_email",
    "srv_codigocnae",
    "srv_discriminacao",
};
// A key here is at once the request member, the column and the bind name in kSqlCriar and
// kSqlSalvar, so the spelling must agree in all of them.
constexpr std::string_view kValores[] = {
    "srv_qtde",
    "srv_vlrunit",
    "valorservicos",
    "basecalculo",
    "valorliquidonfse",
    "aliquota",
    "valordeducoes",
    "dscincondicionado",
    "dsccondicionado",
    "valorpis",
    "valorcofins",
    "valorinss",
    "valorir",
    "valorcsll",
    "valorissretido",
    "outrasretencoes",
    "valoriss",
};
// The value columns' widths: quantity and unit price numeric(15,4), the rate numeric(9,4), amounts numeric(15,2).
TNumericWidth LarguraValor(std::string_view key) {
    // Precision counts the digits on both sides of the separator: {15, 4} leaves eleven whole
    // digits, and {9, 4} leaves five, so a rate tops out at 99999.9999. A key not named in these
    // tests falls through to two decimals, so a new column with a finer scale needs its own test.
    if (key == "srv_qtde" || key == "srv_vlrunit") return {15, 4};
    if (key == "aliquota") return {9, 4};
    return {15, 2};
}
// CamposLinha reads these with 0 as the default, so an absent one is stored as 0, whereas a blank
// value column becomes NULL.
constexpr std::string_view kInteiros[] = {"situacaotributaria", "resp_retencao", "exigibilidadeiss"};

// A member's text: absent or null gives "", a text itself, any other value its JSON text (a number's digits).
std::string GetStr(const ordered_json& obj, std::string_view key) {
    // A non-object has no member to look up; the type test is repeated below and comes first, so
    // the iterator is not examined in that case.
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    if (!obj.is_object() || it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // The replace handler swaps invalid UTF-8 for a substitute character instead of throwing, so
    // an odd value still yields text. A JSON number 5 comes out as "5" and true as "true".
    return it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// An absent member goes to the converter as a null pointer together with the default. The default
// tells the caller what happened: CamposLinha passes NaN to spot a value that did not convert,
// while the index rows pass 0 so that a blank amount counts as nothing.
double GetFloat(const ordered_json& obj, std::string_view key, double defaultValue) {
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    return TValueConverter::JsonToFloat(obj.is_object() && it != obj.end() ? &*it : nullptr, defaultValue);
}

// The RPS number asked for (0: the next one); a negative one is refused.
int Numero(const ordered_json& params) {
    // An absent number reads as 0, which kSqlCriar takes as a request to choose one, so 0 must
    // stay outside the range of real RPS numbers.
    const int numero = TCommandBase::ReadInt(params, "numero", 0);
    if (numero < 0) throw std::invalid_argument("Valor não pode ser negativo em \"numero\"");
    return numero;
}

// The server's local date, zero-padded (month 3 becomes "03") so that the statements can cast the
// text to a timestamp, which then falls at midnight.
std::string Hoje() {
    const TLocalTime agora = LocalTime(SystemNow());
    return fmt::format("{:04d}-{:02d}-{:02d}", agora.Year, agora.Month, agora.Day);
}

// Used by creation and by saving. kSqlSalvar writes dtamss on each successful update, so a save
// whose request gives no date moves the document to today's.
std::string DataEmissao(const ordered_json& params) {
    return TCommandBase::ReadDateTime(params, "dtamss").value_or(Hoje());
}

// The bin listing ignores status, dates and search text; those apply to live rows alone. An empty
// :situacao or :filtro switches its test off, and a row without an issue date passes any period.
// The date is compared without its time, so the last day counts in full, and the id breaks ties
// between equal dates to keep the paging order stable.
constexpr TSql kSqlListar{"nfse.listar", R"sql(
SELECT id, numero, numero_nfse, serie, tipo, status, dtamss,
       COALESCE(CAST(valorservicos AS double precision), 0) AS valorservicos,
       COALESCE(tomador_razao, '') AS tomador_razao,
       COALESCE(tomador_cpfcnpj, '') AS tomador_cpfcnpj
  FROM nfse.nfse
 WHERE idemp = :idemp
   AND CASE WHEN CAST(:lixeira AS boolean) THEN lixeira
            ELSE NOT lixeira
                 AND (CAST(:situacao AS text) = '' OR status = CAST(:situacao AS text))
                 AND (dtamss IS NULL
                      OR CAST(dtamss AS date) BETWEEN CAST(:dt_ini AS date) AND CAST(:dt_fim AS date))
                 AND (CAST(:filtro AS text) = ''
                      OR CAST(numero AS text) ILIKE CAST(:filtro AS text)
                      OR numero_nfse ILIKE CAST(:filtro AS text)
                      OR tomador_razao ILIKE CAST(:filtro AS text)
                      OR tomador_cpfcnpj ILIKE CAST(:filtro AS text))
       END
 ORDER BY dtamss DESC NULLS LAST, id DESC
 LIMIT :limite OFFSET :offset
)sql"};

// There is no test on the bin, so a binned NFS-e can be opened too. Amounts are cast to double,
// and an unset one stays NULL here, unlike in the listing, where valorservicos falls back to 0.
constexpr TSql kSqlBuscar{"nfse.buscar", R"sql(
SELECT id, idemp, idos, numero, serie, tipo, dtamss, status, ambiente, lixeira,
       tomador_cpfcnpj, tomador_cpf, tomador_cnpj, tomador_inscst, tomador_razao, tomador_end, tomador_num,
       tomador_bairro, tomador_codmuncp, tomador_cep, tomador_muncp, tomador_uf, tomador_contato, tomador_email,
       srv_idsrv, srv_codigocnae,
       CAST(srv_qtde AS double precision) AS srv_qtde,
       CAST(srv_vlrunit AS double precision) AS srv_vlrunit,
       srv_discriminacao,
       CAST(valorservicos AS double precision) AS valorservicos,
       CAST(basecalculo AS double precision) AS basecalculo,
       CAST(valorliquidonfse AS double precision) AS valorliquidonfse,
       CAST(aliquota AS double precision) AS aliquota,
       CAST(valordeducoes AS double precision) AS valordeducoes,
       CAST(dscincondicionado AS double precision) AS dscincondicionado,
       CAST(dsccondicionado AS double precision) AS dsccondicionado,
       CAST(valorpis AS double precision) AS valorpis,
       CAST(valorcofins AS double precision) AS valorcofins,
       CAST(valorinss AS double precision) AS valorinss,
       CAST(valorir AS double precision) AS valorir,
       CAST(valorcsll AS double precision) AS valorcsll,
       CAST(valorissretido AS double precision) AS valorissretido,
       CAST(outrasretencoes AS double precision) AS outrasretencoes,
       CAST(valoriss AS double precision) AS valoriss,
       situacaotributaria, resp_retencao, exigibilidadeiss,
       numero_nfse, protocolo, codigo_verificacao, chave_nfse,
       COALESCE(xml_nfse, '') AS xml_nfse,
       COALESCE(pdf_path, '') AS pdf_path
  FROM nfse.nfse
 WHERE id = :id AND idemp = :idemp
)sql"};

// The live draft of a service order, in any company of the tenant (an order has one).
constexpr TSql kSqlCriarExistente{"nfse.criar.existente", R"sql(
SELECT id, numero, idemp = :idemp AS desta_empresa FROM nfse.nfse WHERE idos = :idos AND NOT lixeira ORDER BY id LIMIT 1
)sql"};
// An RPS number of the company held by a live NFS-e, or by one in the bin that went to the municipality (taken for a
// send, which records where it went from): the municipality may hold that RPS, so it is never issued again.
constexpr TSql kSqlNumeroEmUso{"nfse.criar.numero_em_uso", R"sql(
SELECT 1 FROM nfse.nfse WHERE idemp = :idemp AND numero = :numero AND (NOT lixeira OR emit_uf IS NOT NULL)
)sql"};

// Runs under the company's numbering lock, so the highest number read is still the highest at the insert.
constexpr TSql kSqlCriar{"nfse.criar", R"sql(
INSERT INTO nfse.nfse
       (idemp, idos, numero, serie, tipo, dtamss, status, ambiente,
        tomador_cpfcnpj, tomador_cpf, tomador_cnpj, tomador_inscst, tomador_razao, tomador_end, tomador_num,
        tomador_bairro, tomador_codmuncp, tomador_cep, tomador_muncp, tomador_uf, tomador_contato, tomador_email,
        srv_idsrv, srv_codigocnae, srv_qtde, srv_vlrunit, srv_discriminacao,
        valorservicos, basecalculo, valorliquidonfse, aliquota, valordeducoes, dscincondicionado, dsccondicionado,
        valorpis, valorcofins, valorinss, valorir, valorcsll, valorissretido, outrasretencoes, valoriss,
        situacaotributaria, resp_retencao, exigibilidadeiss)
VALUES (:idemp, NULLIF(CAST(:idos AS integer), 0),
        CASE WHEN CAST(:numero AS integer) <> 0 THEN CAST(:numero AS integer)
             ELSE (SELECT COALESCE(MAX(n.numero), 0) + 1 FROM nfse.nfse n
                    WHERE n.idemp = :idemp AND (NOT n.lixeira OR n.emit_uf IS NOT NULL)
                      AND n.numero BETWEEN 1 AND 2147483646
                      AND NOT EXISTS (SELECT 1 FROM nfse.nfse m
                                       WHERE m.idemp = :idemp AND (NOT m.lixeira OR m.emit_uf IS NOT NULL)
                                         AND m.numero = n.numero + 1))
        END,
        :serie, :tipo, CAST(:dtamss AS timestamp), 'RASCUNHO', :ambiente,
        :tomador_cpfcnpj, :tomador_cpf, :tomador_cnpj, :tomador_inscst, :tomador_razao, :tomador_end, :tomador_num,
        :tomador_bairro, :tomador_codmuncp, :tomador_cep, :tomador_muncp, :tomador_uf, :tomador_contato,
        :tomador_email,
        :srv_idsrv, :srv_codigocnae, CAST(:srv_qtde AS numeric), CAST(:srv_vlrunit AS numeric), :srv_discriminacao,
        CAST(:valorservicos AS numeric), CAST(:basecalculo AS numeric), CAST(:valorliquidonfse AS numeric),
        CAST(:aliquota AS numeric), CAST(:valordeducoes AS numeric), CAST(:dscincondicionado AS numeric),
        CAST(:dsccondicionado AS numeric), CAST(:valorpis AS numeric), CAST(:valorcofins AS numeric),
        CAST(:valorinss AS numeric), CAST(:valorir AS numeric), CAST(:valorcsll AS numeric),
        CAST(:valorissretido AS numeric), CAST(:outrasretencoes AS numeric), CAST(:valoriss AS numeric),
        :situacaotributaria, :resp_retencao, :exigibilidadeiss)
RETURNING id, numero
)sql"};

// A decided document (authorised or cancelled) is never rewritten.
// An RPS that went to the municipality keeps its identity (number, series, type): a save changes the rest only.
constexpr TSql kSqlSalvar{"nfse.salvar", R"sql(
UPDATE nfse.nfse
   SET serie = CASE WHEN emit_uf IS NULL THEN :serie ELSE serie END,
       tipo = CASE WHEN emit_uf IS NULL THEN :tipo ELSE tipo END,
       dtamss = CAST(:dtamss AS timestamp), atualizado_em = now(),
       tomador_cpfcnpj = :tomador_cpfcnpj, tomador_cpf = :tomador_cpf, tomador_cnpj = :tomador_cnpj,
       tomador_inscst = :tomador_inscst, tomador_razao = :tomador_razao, tomador_end = :tomador_end,
       tomador_num = :tomador_num, tomador_bairro = :tomador_bairro, tomador_codmuncp = :tomador_codmuncp,
       tomador_cep = :tomador_cep, tomador_muncp = :tomador_muncp, tomador_uf = :tomador_uf,
       tomador_contato = :tomador_contato, tomador_email = :tomador_email,
       srv_idsrv = :srv_idsrv, srv_codigocnae = :srv_codigocnae, srv_qtde = CAST(:srv_qtde AS numeric),
       srv_vlrunit = CAST(:srv_vlrunit AS numeric), srv_discriminacao = :srv_discriminacao,
       valorservicos = CAST(:valorservicos AS numeric), basecalculo = CAST(:basecalculo AS numeric),
       valorliquidonfse = CAST(:valorliquidonfse AS numeric), aliquota = CAST(:aliquota AS numeric),
       valordeducoes = CAST(:valordeducoes AS numeric), dscincondicionado = CAST(:dscincondicionado AS numeric),
       dsccondicionado = CAST(:dsccondicionado AS numeric), valorpis = CAST(:valorpis AS numeric),
       valorcofins = CAST(:valorcofins AS numeric), valorinss = CAST(:valorinss AS numeric),
       valorir = CAST(:valorir AS numeric), valorcsll = CAST(:valorcsll AS numeric),
       valorissretido = CAST(:valorissretido AS numeric), outrasretencoes = CAST(:outrasretencoes AS numeric),
       valoriss = CAST(:valoriss AS numeric),
       situacaotributaria = :situacaotributaria, resp_retencao = :resp_retencao,
       exigibilidadeiss = :exigibilidadeiss
 WHERE id = :id AND idemp = :idemp AND status NOT IN ('AUTORIZADO', 'CANCELADO')
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql"};

// Reads binned rows as well, whose status is LIXEIRA. A save uses it to explain an update that
// matched nothing, and binning uses it to decide under the row's lock.
constexpr TSql kSqlStatus{"nfse.status", R"sql(
SELECT status FROM nfse.nfse WHERE id = :id AND idemp = :idemp
)sql"};
// The RPS as stored: a save never renumbers it, so the index names what the draft holds.
constexpr TSql kSqlRpsGravado{"nfse.rps_gravado", R"sql(
SELECT COALESCE(numero, 0) AS numero, COALESCE(serie, 1) AS serie FROM nfse.nfse WHERE id = :id AND idemp = :idemp
)sql"};

// The row is marked, not removed. Its RPS number becomes free for others unless emit_uf is set,
// because the number checks count a binned row only when it has that column filled.
constexpr TSql kSqlExcluir{"nfse.excluir", R"sql(
UPDATE nfse.nfse SET lixeira = TRUE, status = 'LIXEIRA', atualizado_em = now()
 WHERE id = :id AND idemp = :idemp AND status = 'RASCUNHO'
)sql"};

// Only a draft never emitted comes back, and never beside another live draft of its service order. A draft that never
// went to the municipality whose number another took meanwhile gets the next one; one that went keeps its RPS (the
// municipality may hold it) and stays in the bin while another live NFS-e holds that number.
constexpr TSql kSqlRestaurar{"nfse.restaurar", R"sql(
UPDATE nfse.nfse n
   SET lixeira = FALSE, status = 'RASCUNHO', atualizado_em = now(),
       numero = CASE WHEN EXISTS (SELECT 1 FROM nfse.nfse o
                                   WHERE o.idemp = n.idemp AND o.id <> n.id AND o.numero = n.numero
                                     AND (NOT o.lixeira OR o.emit_uf IS NOT NULL))
                     THEN (SELECT COALESCE(MAX(o.numero), 0) + 1 FROM nfse.nfse o
                            WHERE o.idemp = n.idemp AND (NOT o.lixeira OR o.emit_uf IS NOT NULL)
                              AND o.numero BETWEEN 1 AND 2147483646
                              AND NOT EXISTS (SELECT 1 FROM nfse.nfse m
                                               WHERE m.idemp = n.idemp AND (NOT m.lixeira OR m.emit_uf IS NOT NULL)
                                                 AND m.numero = o.numero + 1))
                     ELSE n.numero END
 WHERE n.id = :id AND n.idemp = :idemp AND n.lixeira AND COALESCE(n.numero_nfse, '') = ''
   AND NOT EXISTS (SELECT 1 FROM nfse.nfse o
                    WHERE o.id <> n.id AND NOT o.lixeira AND n.idos IS NOT NULL AND o.idos = n.idos)
   AND NOT (n.emit_uf IS NOT NULL
            AND EXISTS (SELECT 1 FROM nfse.nfse o
                         WHERE o.idemp = n.idemp AND o.id <> n.id AND o.numero = n.numero AND NOT o.lixeira))
)sql"};
// Why a draft did not come back: not in the company's bin (or already emitted), or its sent RPS held by another.
constexpr TSql kSqlRestaurarRecusa{"nfse.restaurar.recusa", R"sql(
SELECT n.numero,
       (SELECT o.id FROM nfse.nfse o
         WHERE o.idemp = n.idemp AND o.id <> n.id AND o.numero = n.numero AND NOT o.lixeira
         ORDER BY o.id LIMIT 1) AS dono
  FROM nfse.nfse n
 WHERE n.id = :id AND n.idemp = :idemp AND n.lixeira AND COALESCE(n.numero_nfse, '') = ''
)sql"};
// Another live draft of the order, in any company of the tenant.
constexpr TSql kSqlOutraDaOS{"nfse.restaurar.outra_da_os", R"sql(
SELECT o.id FROM nfse.nfse n JOIN nfse.nfse o ON o.idos = n.idos AND o.id <> n.id
 WHERE n.id = :id AND n.idemp = :idemp AND n.lixeira AND NOT o.lixeira
 LIMIT 1
)sql"};

// Meant to run after kSqlRestaurar in the same transaction: the restore may have given the draft a
// new number, and the index row must carry that one.
constexpr TSql kSqlRestaurarIndice{"nfse.restaurar.indice", R"sql(
SELECT numero, COALESCE(serie, 1) AS serie, dtamss, tomador_razao, tomador_cpfcnpj,
       COALESCE(CAST(valorservicos AS double precision), 0) AS valorservicos
  FROM nfse.nfse
 WHERE id = :id AND idemp = :idemp
)sql"};

// Fills what creation, saving and restoring have in common; the callers add client, amount and,
// where they insert a row, date and environment. The status is fixed as draft, so it does not suit
// a document that has been decided.
TFiscalDocParams IndiceRascunho(int empresa, int64_t id, int numero, int serie) {
    TFiscalDocParams p;
    p.Empresa = empresa;
    p.Tipo = std::string(TD_NFSE);
    p.Modelo = kModeloNFSe;
    p.IdDocumento = id;
    p.Numero = numero;
    p.Serie = serie;
    p.StatusFiscal = std::string(SF_RASCUNHO);
    p.Origem = foERP;
    return p;
}
// The RPS's series and type go out as the municipality reads them: a series is a positive number of up to five
// digits, the type one of the three the layout has (1 RPS, 2 mixed invoice, 3 coupon).
// A whole number only: a fraction, a flag or a text that is not one is refused, never read as 1. Blank is absent.
int64_t NFSeInteiroDoRps(const ordered_json& params, std::string_view key, std::string_view recusa) {
    // Blank text has to be caught before the number reader sees it: "  " gives 1, the same as a
    // missing member, instead of a refusal.
    if (const auto it = params.find(std::string(key));
        it != params.end() && it->is_string() && TrimCopy(it->get_ref<const std::string&>()).empty())
        return 1;
    // The full 64-bit range is allowed here, which leaves the real limits to SerieDoRps and
    // TipoDoRps.
    try {
        return TCommandBase::ReadWholeNumber(params, key, INT64_MIN, INT64_MAX, 1);
    } catch (const std::invalid_argument&) {
        // The reader's own message gives way to the field's, so a series of 1.5 and a series of
        // 100000 are refused with the same words.
        throw std::invalid_argument(std::string(recusa));
    }
}
int SerieDoRps(const ordered_json& params) {
    const int64_t serie = NFSeInteiroDoRps(params, "serie", TCommandNFSe::kSerieForaDaFaixa);
    // The range is tested on the 64-bit value, before the narrowing to int. Done the other way
    // round, 4294967297 would wrap to 1 and pass as a valid series. 0 and 100000 are refused, 1
    // and 99999 accepted.
    if (serie < 1 || serie > 99999) throw std::invalid_argument(std::string(TCommandNFSe::kSerieForaDaFaixa));
    return static_cast<int>(serie);
}
int TipoDoRps(const ordered_json& params) {
    const int64_t tipo = NFSeInteiroDoRps(params, "tipo", TCommandNFSe::kTipoForaDaFaixa);
    // As with the series, the test precedes the narrowing; an absent type arrives here as 1 and
    // passes.
    if (tipo < 1 || tipo > 3) throw std::invalid_argument(std::string(TCommandNFSe::kTipoForaDaFaixa));
    return static_cast<int>(tipo);
}
}  // namespace

// Builds the binds that kSqlCriar and kSqlSalvar share; the caller appends the keys particular to
// its statement. Refused input leaves by exception, so a caller that gets a result has values that
// fit their columns. It reflects the whole row: a member missing from a save's request overwrites
// the stored column with blank, NULL or 0 instead of keeping it.
TSqlParams TCommandNFSe::CamposLinha(const ordered_json& params) {
    RequireReachable(TCompanyRef::Produto, ReadReferenceId(params, "srv_idsrv"));  // the service is a product
    TSqlParams campos;
    // A missing text is bound as "", not NULL, so an omitted e-mail is stored as empty text.
    for (const std::string_view key : kTextosTomador) campos.emplace_back(std::string(key), GetStr(params, key));
    // The service's description is the one column here without a width.
    CheckTextWidth("srv_discriminacao", GetStr(params, "srv_discriminacao"), kTextoLivre);
    for (const std::string_view key : kValores) {
        // Every value column is numeric: a number, or a text with either decimal separator; blank is NULL. What
        // is no finite number, wider than its column or negative is refused before anything runs.
        if (TrimCopy(GetStr(params, key)).empty()) {
            // A default-constructed value binds NULL, which keeps "not informed" apart from an
            // amount of zero.
            campos.emplace_back(std::string(key), TSqlValue());
            continue;
        }
        // Blank input was dealt with above, so NaN coming back can only mean that the content did
        // not convert. With 0 as the default, a text such as "abc" would be stored as a valid
        // amount of zero.
        const double valor = GetFloat(params, key, std::numeric_limits<double>::quiet_NaN());
        if (std::isnan(valor)) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
        // The width comes from the key, so an aliquota of 100000 has one whole digit too many for
        // numeric(9,4) and is refused here with the field's name, before the database would reject
        // the whole statement.
        campos.emplace_back(std::string(key), CheckAmount(key, valor, LarguraValor(key), TAmountRule::arNotNegative));
    }
    for (const std::string_view key : kInteiros) campos.emplace_back(std::string(key), ReadInt(params, key, 0));
    // No service chosen is stored as 0. The order id differs: kSqlCriar turns an idos of 0 into
    // NULL.
    campos.emplace_back("srv_idsrv", ReadInt(params, "srv_idsrv", 0));
    return campos;
}

// Throws on the first bad reference, so it must run before anything is written; creation calls it
// ahead of its transaction and saving ahead of its update. An absent id reads as 0 and passes the
// sign test.
void TCommandNFSe::ConferirReferencias(const ordered_json& params) {
    // References name rows by id: never a negative one, and a service or order within the company rule.
    for (const char* key : {"idos", "srv_idsrv"})
        if (ReadInt(params, key, 0) < 0)
            throw std::invalid_argument(fmt::format("Valor não pode ser negativo em \"{}\"", key));
    // A save is checked for its order too, although kSqlSalvar does not write idos: the link made
    // at creation stays.
    RequireReachable(TCompanyRef::OrdemServico, ReadReferenceId(params, "idos"));
    RequireReachable(TCompanyRef::Produto, ReadReferenceId(params, "srv_idsrv"));
}

// A company setting below 1 counts as unset and gives 2; 1 and above go through as they are.
// Creation stores the result in the row, and both creation and restoring put it in the index row.
int TCommandNFSe::AmbienteEmpresa() {
    const int amb = FCanal.CarregarEmpresa().AmbienteDB;
    return amb >= 1 ? amb : 2;
}

// Returns one page of rows. Missing dates are replaced by bounds far in the past and the future,
// so the statement can keep a single BETWEEN for open and closed periods.
TServerResponse TCommandNFSe::ProcessListar(const ordered_json& params) {
    std::string dtIni = ReadDate(params, "dt_ini").value_or(std::string());
    std::string dtFim = ReadDate(params, "dt_fim").value_or(std::string());
    // A search for silva is sent as %silva% and so matches anywhere in the text. An empty one must
    // stay empty: as %% it would no longer equal '' in the statement, and rows whose four searched
    // columns are NULL would drop out.
    const std::string filtro = ReadText(params, "filtro", kTextoBusca);
    const int64_t limite = ReadLimit(params, "limite", 50, 500);
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"lixeira", ToLowerAscii(ReadText(params, "lixeira", "false")) == "true"},
         {"situacao", ReadText(params, "situacao")},
         {"dt_ini", dtIni.empty() ? std::string("1900-01-01") : dtIni},
         {"dt_fim", dtFim.empty() ? std::string("2999-12-31") : dtFim},
         {"filtro", filtro.empty() ? filtro : "%" + filtro + "%"},
         {"limite", limite},
         {"offset", ReadOffset(params)}}
    );
    // Counted before the rows are moved into the answer, since the moved-from object would no
    // longer have them. It is the size of this page, not of the whole result: with 120 matches and
    // a limit of 50, the first page reports 50.
    const size_t total = rows.size();
    return Ok({}, {{"items", std::move(rows)}, {"total", total}});
}

// An absent id reads as 0 and is refused along with negative ones. An id belonging to another
// company gets the same answer as one that does not exist, so the reply does not reveal it.
TServerResponse TCommandNFSe::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlBuscar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNaoEncontrada));
    return Ok({}, {{"nfse", std::move(*row)}});
}

// Reads and checks the whole request before opening the transaction, so bad input never holds the
// numbering lock. The outcome is a refusal, the order's existing draft or a new one. Asking twice
// for the same order is harmless: the second call returns the draft made by the first.
TServerResponse TCommandNFSe::ProcessCriar(const ordered_json& params) {
    const std::string dtamss = DataEmissao(params);
    const int ambiente = AmbienteEmpresa();
    ConferirReferencias(params);
    const int idos = ReadInt(params, "idos", 0);
    const int serie = SerieDoRps(params);
    const int tipo = TipoDoRps(params);
    const int numero = Numero(params);
    TSqlParams campos = CamposLinha(params);
    // Two zeros have a meaning in kSqlCriar: idos 0 is stored as NULL, and numero 0 makes the
    // statement choose the next RPS number.
    campos.insert(
        campos.end(),
        {{"idemp", CurrentCompanyID()},
         {"idos", idos},
         {"numero", numero},
         {"serie", serie},
         {"tipo", tipo},
         {"dtamss", dtamss},
         {"ambiente", ambiente}}
    );
    // Carries the outcome out of the transaction, so the answer is built after it has ended. At
    // most one member is filled; with all of them empty, the insert returned no row.
    struct TCriada {
        std::string Recusa;
        std::optional<ordered_json> Existente, Nova;
    };
    // The order check, the number, the insert and the index row under one lock: one live draft per order, distinct
    // numbers. The unique indexes settle what the lock does not cover (another company's draft of the same order).
    TCriada c;
    try {
        // The key includes the company, as numbering runs per company. ProcessRestaurar must use
        // the same key: with a different one, a restore and a creation could both settle on the
        // same free number.
        c = InTransaction(TAdvisoryKey{"nfse.nfse", CurrentCompanyID()}, [&](TTransaction& tx) {
            TCriada r;
            // Without an order there is nothing to match, so any number of drafts with no order
            // may exist side by side.
            if (idos >= 1)
                if (std::optional<ordered_json> found =
                        tx.QueryOne(kSqlCriarExistente, {{"idemp", CurrentCompanyID()}, {"idos", idos}})) {
                    // The lookup spans all companies, and a draft held by another one is refused
                    // without giving its id. One of this company is handed back as it stands.
                    if (!ReadBool(*found, "desta_empresa"))
                        r.Recusa = "A OS já tem NFS-e em outra empresa";
                    else
                        r.Existente = std::move(found);
                    return r;
                }
            // Needed only for a number the user asked for; one left at 0 is chosen free by the
            // insert itself.
            if (numero > 0 && tx.QueryOne(kSqlNumeroEmUso, {{"idemp", CurrentCompanyID()}, {"numero", numero}})) {
                r.Recusa = fmt::format("Número de RPS {} já está em uso por outra NFS-e desta empresa", numero);
                return r;
            }
            // The number chosen is one above the highest used number whose successor is free. With
            // 1, 2 and 5 in use the result is 6, so gaps are not filled. With 7 and 2147483647 in
            // use it is 8: the integer maximum is left out of the search, or adding 1 to it would
            // overflow. A company with no numbers yet starts at 1.
            r.Nova = tx.QueryOne(kSqlCriar, campos);
            if (!r.Nova) return r;
            // Id and number come from the inserted row, since the request's number may have been
            // 0. The series can come from the request, because a new row stores it unchanged.
            TFiscalDocParams indice =
                IndiceRascunho(CurrentCompanyID(), ReadInt64(*r.Nova, "id", 0), ReadInt(*r.Nova, "numero", 0), serie);
            indice.DataEmissao = dtamss;
            indice.NomeCliente = GetStr(params, "tomador_razao");
            indice.CpfCnpj = GetStr(params, "tomador_cpfcnpj");
            // CamposLinha has already refused an amount that does not convert, so the default of 0
            // covers just a blank one, which the row itself holds as NULL.
            indice.ValorTotal = GetFloat(params, "valorservicos", 0);
            indice.Ambiente = static_cast<int16_t>(ambiente);
            // Written through the same transaction: if the index insert throws, the new NFS-e is
            // undone with it.
            TFiscalDocumentoIndex::InserirEm(tx, indice);
            return r;
        });
    } catch (const std::exception& e) {
        // Anything other than a uniqueness clash goes on to the caller, where the command's own
        // error prefix applies.
        if (!IsUniqueViolation(e)) throw;
        // Another request took the order or the number between the check and the insert.
        return Fail(
            idos >= 1 ? "A OS já tem NFS-e em rascunho" : "Número de RPS já está em uso por outra NFS-e desta empresa"
        );
    }
    if (!c.Recusa.empty()) return Fail(c.Recusa);
    // Answered as a success with existente set to true, so the screen can open that draft. The
    // other fields sent with this request are not applied to it.
    if (c.Existente)
        return Ok(
            "NFS-e da OS já existente",
            {{"id", ReadInt64(*c.Existente, "id", 0)},
             {"numero", ReadInt(*c.Existente, "numero", 0)},
             {"existente", true}}
        );
    if (!c.Nova) return Fail("Falha ao criar NFS-e");
    return Ok(
        "NFS-e criada com sucesso",
        {{"id", ReadInt64(*c.Nova, "id", 0)}, {"numero", ReadInt(*c.Nova, "numero", 0)}, {"existente", false}}
    );
}

// Lets the update's own WHERE decide whether the row may change, and looks for the reason only
// when nothing matched. Number, order and environment are not among the columns it writes.
TServerResponse TCommandNFSe::ProcessSalvar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    ConferirReferencias(params);
    const int serie = SerieDoRps(params);
    const int tipo = TipoDoRps(params);
    TSqlParams campos = CamposLinha(params);
    // Series and type are bound even for an RPS already sent; the CASE in kSqlSalvar then keeps
    // the stored ones.
    campos.insert(
        campos.end(),
        {{"id", id},
         {"idemp", CurrentCompanyID()},
         {"serie", serie},
         {"tipo", tipo},
         {"dtamss", DataEmissao(params)}}
    );
    // A row under processing is left alone for fifteen minutes: a mark set 10 minutes ago stops
    // the update, one set 20 minutes ago no longer does. This keeps a save from changing the data
    // in the middle of a send.
    const int alteradas = ExecuteCommand(kSqlSalvar, campos);
    if (alteradas == 0) {
        // Several causes end in zero rows, so they are sorted out in turn: a decided document,
        // then a row the company does not have, then a processing mark.
        const std::string status = ValueText(ExecuteScalar(kSqlStatus, {{"id", id}, {"idemp", CurrentCompanyID()}}));
        if (status == "AUTORIZADO" || status == "CANCELADO")
            return Fail(fmt::format("NFS-e autorizada ou cancelada não pode ser alterada (situação atual: {})", status)
            );
        // Another company's row (or none) is not found, as everywhere.
        if (!QueryOne(kSqlRpsGravado, {{"id", id}, {"idemp", CurrentCompanyID()}}))
            return Fail(std::string(kNaoEncontrada));
        if (const TFiscalMarca m = FiscalMarca(*this, kGuardaNFSe, id); m != fmNenhuma)
            return Fail(FiscalMensagemMarca(kGuardaNFSe, m));
        // A row of the company the save does not reach changes nothing and is still answered as done.
        return Ok("NFS-e atualizada com sucesso", {{"alteradas", 0}});
    }
    TFiscalDocumentoIndex indice(*this);
    // An id of 0 means the document has no index row, and a save does not create one. Coming after
    // the update, this step is not reached by a refused save.
    if (const int64_t docId = indice.BuscarId(TD_NFSE, id, CurrentCompanyID())) {
        const ordered_json rps =
            QueryOne(kSqlRpsGravado, {{"id", id}, {"idemp", CurrentCompanyID()}}).value_or(ordered_json::object());
        // Number and series are read back from the table because the update may have kept them. If
        // an already sent RPS holds series 1 and the request says 2, the index must stay at 1; the
        // request's series serves just as a fallback.
        TFiscalDocParams p =
            IndiceRascunho(CurrentCompanyID(), id, ReadInt(rps, "numero", 0), ReadInt(rps, "serie", serie));
        p.NomeCliente = GetStr(params, "tomador_razao");
        p.CpfCnpj = GetStr(params, "tomador_cpfcnpj");
        p.ValorTotal = GetFloat(params, "valorservicos", 0);
        indice.Atualizar(docId, p);
    }
    return Ok("NFS-e atualizada com sucesso", {{"alteradas", alteradas}});
}

// Moves a draft to the bin. The transaction's result has three states: no value when the company
// has no such row, a text when the move is refused, and an empty text when it was done.
TServerResponse TCommandNFSe::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    // The bin and the index row together, under the row's lock: a restore meanwhile waits for both.
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        // Takes the row's lock first, so the status read next cannot change before the update. No
        // value back means there is no row to lock; a non-empty text is the reason a processing
        // mark blocks the write.
        const std::optional<std::string> marca = FiscalTravarParaEscrita(tx, kGuardaNFSe, id, CurrentCompanyID());
        if (!marca) return std::nullopt;
        const std::string status = ValueText(tx.ScalarJson(kSqlStatus, chave));
        // Tested ahead of the mark, so the status message wins when both apply. A row already in
        // the bin has status LIXEIRA and is refused here too.
        if (status != "RASCUNHO")
            return fmt::format("Somente NFS-e em Rascunho pode ser excluída (situação atual: {})", status);
        if (!marca->empty()) return *marca;
        tx.Command(kSqlExcluir, chave);
        TFiscalDocumentoIndex::ExcluirEm(tx, TD_NFSE, id, CurrentCompanyID());
        return std::string();
    });
    if (!recusa) return Fail(std::string(kNaoEncontrada));
    if (!recusa->empty()) return Fail(*recusa);
    return Ok("NFS-e movida para lixeira com sucesso");
}

// Brings a binned draft back. No value means that the order has another live draft, 0 that the
// company has no such row, and a positive count that it was restored. The remaining refusals
// throw, which also rolls the transaction back.
TServerResponse TCommandNFSe::ProcessRestaurar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    const int ambiente = AmbienteEmpresa();
    // Under the numbering lock of creation and the row's lock: the order's live draft and the numbers are read as
    // they stand, and the draft and its index row come back together.
    const std::optional<int> restauradas =
        InTransaction(TAdvisoryKey{"nfse.nfse", CurrentCompanyID()}, [&](TTransaction& tx) -> std::optional<int> {
            // Only the row's presence matters here; the lock it takes holds until the transaction
            // ends, so a concurrent delete or restore of the same NFS-e waits.
            if (!FiscalTravarParaEscrita(tx, kGuardaNFSe, id, CurrentCompanyID())) return 0;
            // kSqlRestaurar has the same condition, but there it would merely match no row; asking
            // first allows an answer that names the order as the cause.
            if (tx.QueryOne(kSqlOutraDaOS, chave)) return std::nullopt;
            // Example: a draft numbered 7 that was never sent returns as 7 if the number is still
            // free. If a live NFS-e has taken 7 and the highest number in use is 9, it returns as
            // 10. Had it been sent, it could not change number, and the update would match no row.
            const int n = tx.Command(kSqlRestaurar, chave);
            if (n == 0) {
                // The order conflict is already excluded, so two causes remain. This query repeats
                // the bin conditions: a row found means the number is held by another NFS-e, and
                // none means the draft is not in the bin or already has its municipal number.
                const std::optional<ordered_json> recusa = tx.QueryOne(kSqlRestaurarRecusa, chave);
                if (!recusa)
                    throw std::runtime_error("NFS-e não encontrada na lixeira da empresa: nada foi restaurado");
                throw std::runtime_error(fmt::format(
                    "RPS {} já enviado à prefeitura pertence agora à NFS-e {}: a NFS-e não pode ser restaurada",
                    ReadInt64(*recusa, "numero", 0),
                    ReadInt64(*recusa, "dono", 0)
                ));
            }
            if (n > 0)
                if (const std::optional<ordered_json> row = tx.QueryOne(kSqlRestaurarIndice, chave)) {
                    // The request brings nothing but the id, so the index row is rebuilt from the
                    // stored columns, read after the update to pick up a changed number.
                    TFiscalDocParams p = IndiceRascunho(
                        CurrentCompanyID(),
                        id,
                        static_cast<int>(ReadInt64(*row, "numero", 0)),
                        static_cast<int>(ReadInt64(*row, "serie", 1))
                    );
                    p.DataEmissao = ReadText(*row, "dtamss");
                    p.NomeCliente = ReadText(*row, "tomador_razao");
                    p.CpfCnpj = ReadText(*row, "tomador_cpfcnpj");
                    p.ValorTotal = ReadDecimal(*row, "valorservicos", 0);
                    p.Ambiente = static_cast<int16_t>(ambiente);
                    // Shares the transaction with the restore, so the draft does not return to the
                    // live listing without its index row.
                    TFiscalDocumentoIndex::InserirEm(tx, p);
                }
            return n;
        });
    if (!restauradas) return Fail("A OS já tem outra NFS-e em rascunho: a da lixeira não pode ser restaurada");
    if (*restauradas == 0) return Fail(std::string(kNaoEncontrada));
    return Ok("NFS-e restaurada com sucesso", {{"restauradas", *restauradas}});
}

// Single entry point for the nfse.* commands. The handlers may throw on refused input, leaving the
// wording around the message to the prefixes in the table.
TServerResponse TCommandNFSe::Execute(std::string_view command, const ordered_json& params) {
    // Stands ahead of the dispatch because save, delete and restore rely on the same kGuardaNFSe
    // when they test or lock a row.
    FiscalGarantirGuarda(*this, kGuardaNFSe);
    Logger().Info(fmt::format("[NFSe] Execute | cmd={} | empresa={}", command, CurrentCompanyID()));
    // One entry per command, with its name, handler, error prefix and log prefix. A new handler
    // cannot be reached until it is listed here.
    static constexpr TAction<TCommandNFSe> kActions[] = {
        {"nfse.listar",
         &TCommandNFSe::ProcessListar,
         "Erro ao listar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.listar | "},
        {"nfse.buscar",
         &TCommandNFSe::ProcessBuscar,
         "Erro ao buscar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.buscar | "},
        {"nfse.criar",
         &TCommandNFSe::ProcessCriar,
         "Erro ao criar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.criar | "},
        {"nfse.salvar",
         &TCommandNFSe::ProcessSalvar,
         "Erro ao salvar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.salvar | "},
        {"nfse.excluir",
         &TCommandNFSe::ProcessExcluir,
         "Erro ao excluir NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.excluir | "},
        {"nfse.restaurar",
         &TCommandNFSe::ProcessRestaurar,
         "Erro ao restaurar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.restaurar | "},
        {"nfse.enviar",
         &TCommandNFSe::ProcessEnviar,
         "Erro ao enviar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.enviar | "},
        {"nfse.cancelar",
         &TCommandNFSe::ProcessCancelar,
         "Erro ao cancelar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.cancelar | "},
        {"nfse.consultar",
         &TCommandNFSe::ProcessConsultar,
         "Erro ao consultar NFS-e: ",
         {},
         {},
         "[NFSe] Execute erro | cmd=nfse.consultar | "},
    };
    // A name that matches no entry is answered as an error with the text given here, without
    // running a handler.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando NFS-e não reconhecido: ", rsError});
}
