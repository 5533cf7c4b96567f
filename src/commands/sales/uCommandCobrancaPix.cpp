#include "commands/sales/uCommandCobrancaPix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"

namespace {
constexpr std::string_view kChavePixNaoConfigurada = "Chave PIX não configurada. Configure em config.pix_configuracao.";
constexpr std::string_view kSmtpNaoConfigurado = "SMTP não configurado. Configure em config.pix_configuracao.";
constexpr std::string_view kIdCobrancaObrigatorio = "ID da cobrança é obrigatório";

// The BR Code's merchant account template and its elements can hold at most 99 bytes each.
constexpr size_t kMaxValorTLV = 99;

int64_t CentavosPix(double valor) {
    // Currency with four decimals, rounded half away from zero to cents.
    const auto decimos = static_cast<int64_t>(UnidadesNaEscala(valor, 4));
    return decimos >= 0 ? (decimos + 50) / 100 : -((-decimos + 50) / 100);
}

std::string ValorPix(double valor) {
    const int64_t c = CentavosPix(valor);
    const int64_t a = c < 0 ? -c : c;
    return fmt::format("{}{}.{:02d}", c < 0 ? "-" : "", a / 100, a % 100);
}

bool Digitos(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Inteiro(std::string_view digitos) {
    int v = 0;
    std::from_chars(digitos.data(), digitos.data() + digitos.size(), v);
    return v;
}

// The charge's amount column (vlr numeric(15,2)): read rounded to it, so 0.004 counts as zero.
constexpr TNumericWidth kValorCobranca{15, 2};

// The month a request names: absent is the current one; a text that is no month is refused, never guessed.
TMesRef MesRefPedido(const ordered_json& params) {
    // A month sent as a number (012025 arriving as 12025) or any other type was lost on its way: not an absent one.
    if (params.is_object())
        if (const auto it = params.find("mesref"); it != params.end() && !it->is_null() && !it->is_string())
            throw std::invalid_argument("Valor inválido em \"mesref\"");
    const std::string texto = TCommandBase::ReadText(params, "mesref", {}, true);
    if (texto.empty()) {
        const TLocalTime agora = LocalTime(SystemNow());
        return {agora.Month, agora.Year};
    }
    const std::optional<TMesRef> mes = TCommandCobrancaPix::LerMesRef(texto);
    if (!mes) throw std::invalid_argument("Valor inválido em \"mesref\"");
    return *mes;
}

// The stored spelling of a month, and the one the month test compares a row's other spellings with.
std::string TextoMesRef(const TMesRef& m) {
    return fmt::format("{:02d}{:04d}", m.Mes, m.Ano);
}
std::string MesAno(const TMesRef& m) {
    return fmt::format("{:02d}/{:04d}", m.Mes, m.Ano);
}

// Whole seconds of the local clock counted as if it were UTC, as the message file's name carries them.
std::string CarimboLocal() {
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    return std::to_string(static_cast<long long>(timegm(&lt)));
}

constexpr TSql kSqlConfig{"cobrancapix.config", R"sql(
SELECT COALESCE(pix_chave, '') AS pix_chave, COALESCE(pix_nome_titular, '') AS pix_nome_titular,
       COALESCE(pix_cidade, '') AS pix_cidade, COALESCE(smtp_host, '') AS smtp_host,
       COALESCE(smtp_porta, 587) AS smtp_porta, COALESCE(smtp_usuario, '') AS smtp_usuario,
       COALESCE(smtp_senha, '') AS smtp_senha, COALESCE(smtp_ssl, TRUE) AS smtp_ssl,
       COALESCE(NULLIF(smtp_remet_nome, ''), 'Tarlix') AS smtp_remet_nome,
       COALESCE(smtp_remet_email, '') AS smtp_remet_email
  FROM config.pix_configuracao
 WHERE idemp = :idemp
)sql"};

// The registers a charge names (kept as text; a number must name a reachable row).
constexpr TCompanyRefKey kRefsCobranca[] = {
    {"idfav", TCompanyRef::Cliente},
    {"idcnt", TCompanyRef::ContaFinanceira},
    {"idhistp", TCompanyRef::HistoricoPadrao},
    {"idccusto", TCompanyRef::CentroCusto},
    {"idsetor", TCompanyRef::Setor},
};

// A charge keeps the registers it names as the text sent: a text that is not a whole number names no row, and is
// refused as a missing one rather than stored.
void RequireIdTexts(TCommandBase& command, const ordered_json& params) {
    for (const TCompanyRefKey& k : kRefsCobranca) {
        const std::string text = TCommandBase::ReadText(params, k.Key, {}, true);
        if (text.find_first_not_of("0123456789") != std::string::npos) command.RequireReachable(k.Ref, -1);
    }
}

// A customer code stored as text joins the customers only when it is a number, so one odd code cannot break a
// listing for everybody; a customer of a company the user may not read shows no name nor address.
constexpr TSql kSqlListar{"cobrancapix.listar", R"sql(
SELECT p.id, p.idemp, p.idfav, p.tipfav, CAST(p.vlr AS float8) AS vlr, p.diavnc, p.ativo, p.idhistp, p.idccusto,
       p.idsetor, p.idcnt, p.obs, p.dtcad, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome_cliente,
       COALESCE(c.email, '') AS email
  FROM financeiro.tb_cobranca_prog p
  LEFT JOIN geral.clientes c ON c.cod = CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN CAST(p.idfav AS integer) END
                            AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
 WHERE (:modo = 'T' OR p.ativo = :modo) AND p.idemp = ANY(CAST(:empresas AS int[]))
 ORDER BY nome_cliente, p.id
)sql"};

constexpr TSql kSqlObter{"cobrancapix.obter", R"sql(
SELECT p.id, p.idemp, p.idfav, p.tipfav, CAST(p.vlr AS float8) AS vlr, p.diavnc, p.ativo, p.idhistp, p.idccusto,
       p.idsetor, p.idcnt, p.obs, p.dtcad, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome_cliente,
       COALESCE(c.email, '') AS email
  FROM financeiro.tb_cobranca_prog p
  LEFT JOIN geral.clientes c ON c.cod = CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN CAST(p.idfav AS integer) END
                            AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
 WHERE p.id = :id AND p.idemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlNovo{"cobrancapix.novo", R"sql(
INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc, ativo, idhistp, idccusto, idsetor, idcnt,
                                         obs, dtcad)
VALUES (:idemp, :idfav, :tipfav, :vlr, :diavnc, 'S', :idhistp, :idccusto, :idsetor, :idcnt, :obs, now())
RETURNING id
)sql"};

constexpr TSql kSqlAlterar{"cobrancapix.alterar", R"sql(
UPDATE financeiro.tb_cobranca_prog
   SET vlr = CASE WHEN CAST(:vlr AS float8) > 0 THEN CAST(:vlr AS numeric) ELSE vlr END,
       diavnc = CASE WHEN CAST(:diavnc AS int) > 0 THEN CAST(:diavnc AS int) ELSE diavnc END,
       idhistp = COALESCE(NULLIF(CAST(:idhistp AS text), ''), idhistp),
       idccusto = COALESCE(NULLIF(CAST(:idccusto AS text), ''), idccusto),
       idsetor = COALESCE(NULLIF(CAST(:idsetor AS text), ''), idsetor),
       idcnt = COALESCE(NULLIF(CAST(:idcnt AS text), ''), idcnt),
       obs = COALESCE(NULLIF(CAST(:obs AS text), ''), obs)
 WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlMudarAtivo{"cobrancapix.ativo", R"sql(
UPDATE financeiro.tb_cobranca_prog SET ativo = :ativo
 WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlContarHistorico{"cobrancapix.excluir.historico", R"sql(
SELECT count(*) FROM financeiro.tb_cobranca_pix h
  JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog
 WHERE h.id_prog = :id AND p.idemp = ANY(CAST(:empresas AS int[]))
)sql"};

constexpr TSql kSqlExcluir{"cobrancapix.excluir", R"sql(
DELETE FROM financeiro.tb_cobranca_prog WHERE id = :id AND idemp = ANY(CAST(:empresas AS int[]))
)sql"};

// A month is one month however it was spelt ("012026", "01/2026", "01/26", " 1.2026 "): a history row is of the
// month its due date (written from the parsed month and year) names, of the month its own text names as month and
// four-digit year, or of the same text. A schedule with a sent row of the month is not due; one with an unsent row is
// retried on that row, under the text it was first written with. The month test is written the same in every
// statement below; the requested month comes parsed, as :mesref in its stored spelling and :mesano as "MM/YYYY".
constexpr TSql kSqlPendentes{"cobrancapix.processar.pendentes", R"sql(
SELECT p.id, COALESCE(p.idfav, '') AS idfav, CAST(p.vlr AS float8) AS vlr, p.diavnc,
       COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome_cliente, COALESCE(c.email, '') AS email,
       COALESCE(h.mesref, CAST(:mesref AS text)) AS mesref
  FROM financeiro.tb_cobranca_prog p
  LEFT JOIN geral.clientes c ON c.cod = CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN CAST(p.idfav AS integer) END
  LEFT JOIN LATERAL (
       SELECT h.mesref, h.pix_enviado
         FROM financeiro.tb_cobranca_pix h
        WHERE h.id_prog = p.id
          AND (h.mesref = :mesref OR right(h.dtavnc, 7) = :mesano
               OR regexp_replace(regexp_replace(btrim(h.mesref), '^([0-9])([^0-9])', '0\1\2'),
                                 '^([0-9]{2})[^0-9]?([0-9]{4})$', '\1/\2') = :mesano)
        ORDER BY h.pix_enviado = 'S' DESC, h.mesref = :mesref DESC, h.id
        LIMIT 1) h ON TRUE
 WHERE p.ativo = 'S' AND p.idemp = :idemp AND h.pix_enviado IS DISTINCT FROM 'S'
 ORDER BY p.id
)sql"};

// The turn a resend of each of the schedule's rows of the month takes (any spelling of the month), in id order: a
// resend under way is waited for, and one asked meanwhile is refused. Taken before the rows' locks, which the resend
// needs to record its result.
constexpr TSql kSqlVezDoMes{"cobrancapix.processar.vez", R"sql(
SELECT pg_advisory_xact_lock(hashtext('cobrancapix.reenviar'), s.id)
  FROM (SELECT h.id
          FROM financeiro.tb_cobranca_pix h
         WHERE h.id_prog = :id_prog
           AND (h.mesref = :mesref OR right(h.dtavnc, 7) = :mesano
                OR regexp_replace(regexp_replace(btrim(h.mesref), '^([0-9])([^0-9])', '0\1\2'),
                                  '^([0-9]{2})[^0-9]?([0-9]{4})$', '\1/\2') = :mesano)
         ORDER BY h.id) s
)sql"};

// The schedule's rows of the month, locked: a month one of them went out for (a resend) is not sent again.
constexpr TSql kSqlLinhasDoMes{"cobrancapix.processar.mes", R"sql(
SELECT h.pix_enviado
  FROM financeiro.tb_cobranca_pix h
 WHERE h.id_prog = :id_prog
   AND (h.mesref = :mesref OR right(h.dtavnc, 7) = :mesano
        OR regexp_replace(regexp_replace(btrim(h.mesref), '^([0-9])([^0-9])', '0\1\2'),
                          '^([0-9]{2})[^0-9]?([0-9]{4})$', '\1/\2') = :mesano)
   FOR UPDATE
)sql"};

constexpr TSql kSqlSemEmail{"cobrancapix.processar.semEmail", R"sql(
INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, vlr, dtavnc, pix_txid, pix_enviado, email_dest, status,
                                        obs_erro)
VALUES (:id_prog, :mesref, :vlr, :dtavnc, :pix_txid, 'N', '', 'E', 'Cliente sem email cadastrado')
ON CONFLICT (id_prog, mesref) DO NOTHING
)sql"};

constexpr TSql kSqlEmailInvalido{"cobrancapix.processar.emailInvalido", R"sql(
INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, vlr, dtavnc, pix_txid, pix_enviado, email_dest, status,
                                        obs_erro)
VALUES (:id_prog, :mesref, :vlr, :dtavnc, :pix_txid, 'N', '', 'E', 'Email do cliente inválido')
ON CONFLICT (id_prog, mesref) DO UPDATE SET status = 'E', obs_erro = 'Email do cliente inválido'
 WHERE financeiro.tb_cobranca_pix.pix_enviado IS DISTINCT FROM 'S'
)sql"};

// The pending list is read once per run: a row sent since (a re-send) is left as it is and not sent again. The row
// stays locked until the charge's transaction ends.
constexpr TSql kSqlGravarEnvio{"cobrancapix.processar.historico", R"sql(
INSERT INTO financeiro.tb_cobranca_pix (id_prog, mesref, vlr, dtavnc, pix_txid, pix_enviado, email_dest, status)
VALUES (:id_prog, :mesref, :vlr, :dtavnc, :pix_txid, 'N', :email_dest, 'N')
ON CONFLICT (id_prog, mesref) DO UPDATE SET pix_enviado = 'N', status = 'N', email_dest = EXCLUDED.email_dest
 WHERE financeiro.tb_cobranca_pix.pix_enviado IS DISTINCT FROM 'S'
RETURNING id
)sql"};

// Sent: the failure an earlier attempt noted is no longer the charge's state.
constexpr TSql kSqlEnviado{"cobrancapix.processar.enviado", R"sql(
UPDATE financeiro.tb_cobranca_pix SET pix_enviado = 'S', pix_dtenvio = now(), status = 'S', obs_erro = NULL
 WHERE id = :id
)sql"};

constexpr TSql kSqlSituacaoEnvio{"cobrancapix.processar.situacao", R"sql(
SELECT pix_enviado FROM financeiro.tb_cobranca_pix WHERE id = :id
)sql"};

// curl's codes for a mail server it could not reach or that never answered: resolving, connecting, TLS set-up,
// time-out.
bool FalhaDeConexaoSmtp(int codigo) {
    return codigo == 6 || codigo == 7 || codigo == 28 || codigo == 35;
}

constexpr TSql kSqlFalhou{"cobrancapix.processar.falhou", R"sql(
UPDATE financeiro.tb_cobranca_pix SET status = 'E', obs_erro = 'Falha no envio do email' WHERE id = :id
)sql"};

constexpr TSql kSqlHistorico{"cobrancapix.historico", R"sql(
SELECT h.id, h.id_prog, h.mesref, CAST(h.vlr AS float8) AS vlr, h.dtavnc, h.pix_txid, h.pix_enviado,
       h.pix_dtenvio, h.email_dest, h.status, h.obs_erro, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome_cliente
  FROM financeiro.tb_cobranca_pix h
  LEFT JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog
  LEFT JOIN geral.clientes c ON c.cod = CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN CAST(p.idfav AS integer) END
                            AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
 WHERE (h.mesref = :mesref OR right(h.dtavnc, 7) = :mesano
        OR regexp_replace(regexp_replace(btrim(h.mesref), '^([0-9])([^0-9])', '0\1\2'),
                          '^([0-9]{2})[^0-9]?([0-9]{4})$', '\1/\2') = :mesano)
   AND (CAST(:id_prog AS int) = 0 OR h.id_prog = :id_prog)
   AND p.idemp = ANY(CAST(:empresas AS int[]))
 ORDER BY nome_cliente, h.id
)sql"};

constexpr TSql kSqlEnvio{"cobrancapix.reenviar.envio", R"sql(
SELECT h.id, h.mesref, CAST(h.vlr AS float8) AS vlr, COALESCE(h.dtavnc, '') AS dtavnc,
       COALESCE(h.pix_txid, '') AS pix_txid, TRIM(COALESCE(c.email, '')) AS email,
       COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome_cliente
  FROM financeiro.tb_cobranca_pix h
  JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog
  LEFT JOIN geral.clientes c ON c.cod = CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN CAST(p.idfav AS integer) END
 WHERE h.id = :id AND p.idemp = :idemp
)sql"};

constexpr TSql kSqlReenviado{"cobrancapix.reenviar.enviado", R"sql(
UPDATE financeiro.tb_cobranca_pix
   SET pix_enviado = 'S', pix_dtenvio = now(), status = 'S', obs_erro = NULL, email_dest = :email_dest
 WHERE id = :id
)sql"};

// A failed resend of a charge that went out keeps the record that it went (and where): only the attempt is noted.
constexpr TSql kSqlReenvioFalhou{"cobrancapix.reenviar.falhou", R"sql(
UPDATE financeiro.tb_cobranca_pix
   SET status = CASE WHEN pix_enviado = 'S' THEN status ELSE 'E' END,
       email_dest = CASE WHEN pix_enviado = 'S' THEN email_dest ELSE :email_dest END,
       obs_erro = 'Falha no reenvio'
 WHERE id = :id
)sql"};

constexpr TSql kSqlBuscarCliente{"cobrancapix.buscarcliente", R"sql(
SELECT c.cod AS id, c.stafisjrd AS tipfav, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome,
       COALESCE(c.email, '') AS email
  FROM geral.clientes c
 WHERE c.ativo = TRUE AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
   AND (CAST(:busca AS text) = '' OR c.nome ILIKE '%' || :busca || '%' OR c.nomefnt ILIKE '%' || :busca || '%')
 ORDER BY c.nome, c.cod
 LIMIT 30
)sql"};

// A charge that went out stays: it is the record that keeps the month's charge from going out again.
constexpr TSql kSqlExcluirHistorico{"cobrancapix.excluirhistorico", R"sql(
DELETE FROM financeiro.tb_cobranca_pix h
 USING financeiro.tb_cobranca_prog p
 WHERE h.id = :id AND p.id = h.id_prog AND p.idemp = ANY(CAST(:empresas AS int[]))
   AND h.pix_enviado IS DISTINCT FROM 'S'
)sql"};
constexpr TSql kSqlHistoricoEnviado{"cobrancapix.excluirhistorico.enviado", R"sql(
SELECT 1
  FROM financeiro.tb_cobranca_pix h
  JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog
 WHERE h.id = :id AND p.idemp = ANY(CAST(:empresas AS int[])) AND h.pix_enviado = 'S'
)sql"};
// A register's number kept as text is written as its readers take it: "04" names row 4 and is stored "4".
std::string ReferenciaCanonica(std::string texto) {
    if (texto.empty() || texto.find_first_not_of("0123456789") != std::string::npos) return texto;
    const size_t inicio = texto.find_first_not_of('0');
    return inicio == std::string::npos ? "0" : texto.substr(inicio);
}

// A register a charge names, as its text keeps it: a number (144) is kept as its digits, as the text "144" is, never
// dropped as none; another type (a boolean, a list) is refused.
std::string RegistroDaCobranca(const ordered_json& params, const char* nome) {
    const auto it = params.find(nome);
    if (it != params.end() && it->is_number()) {
        const int id = TCommandBase::ReadId(params, nome);
        return id == 0 ? std::string() : std::to_string(id);
    }
    if (it != params.end() && !it->is_null() && !it->is_string())
        throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", nome));
    return ReferenciaCanonica(TCommandBase::ReadText(params, nome, {}, true));
}

// The registers a charge names and its note, as a new charge and a change write them.
void JuntarRegistrosDaCobranca(const ordered_json& params, TSqlParams& args) {
    using B = TCommandBase;
    for (const char* nome : {"idhistp", "idccusto", "idsetor", "idcnt"})
        args.push_back({nome, RegistroDaCobranca(params, nome)});
    args.push_back({"obs", B::ReadText(params, "obs", kTextoLivre, {}, true)});
}
}  // namespace

std::string TCommandCobrancaPix::BuildTLV(std::string_view id, std::string_view value) {
    return fmt::format("{}{:02d}{}", id, value.size(), value);
}

uint16_t TCommandCobrancaPix::CalcularCRC16(std::string_view text) {
    uint16_t crc = 0xFFFF;
    for (const char ch : text) {
        crc ^= static_cast<uint16_t>(static_cast<unsigned char>(ch) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::string TCommandCobrancaPix::GerarPixPayload(
    std::string_view chave, std::string_view nome, std::string_view cidade, double valor, std::string_view txid
) {
    std::string conta = BuildTLV("00", "br.gov.bcb.pix") + BuildTLV("01", chave);
    // A long key leaves less room for the txid in the template; the key itself is never cut.
    if (conta.size() + 4 <= kMaxValorTLV)
        conta += BuildTLV("02", CortarUtf8(txid, std::min<size_t>(72, kMaxValorTLV - conta.size() - 4)));
    std::string codigo = BuildTLV("00", "01") + BuildTLV("26", conta) + BuildTLV("52", "0000") + BuildTLV("53", "986") +
                         BuildTLV("54", ValorPix(valor)) + BuildTLV("58", "BR") + BuildTLV("59", CortarUtf8(nome, 25)) +
                         BuildTLV("60", CortarUtf8(cidade, 15)) + BuildTLV("62", BuildTLV("05", CortarUtf8(txid, 25))) +
                         "6304";
    return codigo + fmt::format("{:04X}", CalcularCRC16(codigo));
}

std::string TCommandCobrancaPix::GerarQRCodeURL(std::string_view codigo) {
    std::string base = ServerConfig().PixQrCodeBaseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + "/v1/create-qr-code/?size=250x250&data=";
    for (const char ch : codigo) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~')
            url += ch;
        else
            url += fmt::format("%{:02X}", b);
    }
    return url;
}

std::string TCommandCobrancaPix::MontarEmailHTML(
    std::string_view nomeCliente,
    std::string_view valor,
    std::string_view vencimento,
    std::string_view codigoPix,
    std::string_view txid,
    std::string_view mesAno
) {
    return fmt::format(
        R"html(<!DOCTYPE html>
<html lang="pt-BR">
<head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Cobrança PIX</title></head>
<body style="margin:0;padding:0;background-color:#f2f3f5;font-family:Arial,Helvetica,sans-serif;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background-color:#f2f3f5;padding:24px 0;"><tr><td align="center">
<table role="presentation" width="560" cellpadding="0" cellspacing="0" style="background-color:#ffffff;border-radius:8px;overflow:hidden;">
<tr><td style="background-color:#0b2e59;padding:24px;text-align:center;color:#ffffff;"><h1 style="margin:0;font-size:24px;">Tarlix</h1><div style="font-size:13px;">Dovanel T.I.</div></td></tr>
<tr><td style="padding:24px;color:#333333;font-size:15px;">
<p>Olá, <strong>{0}</strong>!</p>
<p>Sua cobrança referente ao mês <strong>{5}</strong> está disponível para pagamento via PIX.</p>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background-color:#e8f7ee;border-radius:6px;"><tr>
<td style="padding:16px;"><div style="font-size:12px;color:#555555;">Valor a pagar</div><div style="font-size:26px;font-weight:bold;color:#1e8e3e;">R$ {1}</div></td>
<td style="padding:16px;text-align:right;"><div style="font-size:12px;color:#555555;">Vencimento</div><div style="font-size:16px;">{2}</div></td>
</tr></table>
<h3 style="text-align:center;">Escaneie o QR Code para pagar</h3>
<p style="text-align:center;"><img src="{6}" alt="QR Code PIX" width="220" height="220" style="border:1px solid #dddddd;"></p>
<p>Ou use o código copia e cola:</p>
<div style="background-color:#f2f3f5;padding:12px;border-radius:4px;font-family:'Courier New',monospace;font-size:11px;word-break:break-all;">{3}</div>
<p style="font-size:12px;color:#888888;">Referência: {4}</p>
<div style="background-color:#fff8e1;padding:12px;border-radius:4px;"><strong style="color:#e67e22;">ℹ Como pagar:</strong><br>Abra o app do seu banco → PIX → Ler QR Code ou Copia e Cola → Cole o código acima.</div>
</td></tr>
<tr><td style="background-color:#f2f3f5;padding:16px;text-align:center;font-size:11px;color:#888888;">Este é um email automático gerado pelo sistema Tarlix · Dovanel T.I.<br>Dúvidas? Entre em contato com seu atendente.</td></tr>
</table>
</td></tr></table>
</body>
</html>)html",
        EscaparHtml(nomeCliente),
        EscaparHtml(valor),
        EscaparHtml(vencimento),
        EscaparHtml(codigoPix),
        EscaparHtml(txid),
        EscaparHtml(mesAno),
        EscaparHtml(GerarQRCodeURL(codigoPix))
    );
}

bool TCommandCobrancaPix::EnviarEmail(
    std::string_view destinatario,
    std::string_view nome,
    std::string_view assunto,
    std::string_view html,
    const TConfigSMTP& smtp
) {
    return EnviarEmailCodigo(destinatario, nome, assunto, html, smtp) == 0;
}

int TCommandCobrancaPix::EnviarEmailCodigo(
    std::string_view destinatario,
    std::string_view nome,
    std::string_view assunto,
    std::string_view html,
    const TConfigSMTP& smtp
) {
    try {
        const std::string mensagem = fmt::format(
            "From: {} <{}>\r\nTo: {} <{}>\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
            "X-Mailer: Tarlix-AppServer\r\n\r\n{}",
            LimparCabecalho(smtp.RemetNome),
            LimparCabecalho(smtp.RemetEmail),
            LimparCabecalho(nome),
            LimparCabecalho(destinatario),
            LimparCabecalho(assunto),
            html
        );
        const TResultadoCurl r = EnviarViaCurl(smtp, destinatario, mensagem, "tarlixpix_", CarimboLocal());
        if (r.Codigo == 0) {
            Logger().Info("Email enviado via curl para: " + std::string(destinatario));
        } else {
            Logger().Errorf("curl falhou (código {}) para {} | {}", r.Codigo, destinatario, r.Saida);
        }
        return r.Codigo;
    } catch (const std::exception& e) {
        Logger().Errorf("Exceção ao enviar email para {}: {}", destinatario, e.what());
    }
    return -1;
}

std::string TCommandCobrancaPix::MontarTxid(std::string_view idfav, int idProg, std::string_view mesref) {
    const std::string fav = idfav.empty() ? std::string("0") : std::string(idfav);
    return CortarUtf8("PIX" + fav + "C" + std::to_string(idProg) + std::string(mesref), 25);
}

std::string TCommandCobrancaPix::FormatarValor(double valor) {
    const int64_t c = CentavosPix(valor);
    const std::string inteiro = std::to_string(c < 0 ? -c / 100 : c / 100);
    std::string agrupado;
    for (size_t i = 0; i < inteiro.size(); ++i) {
        if (i > 0 && (inteiro.size() - i) % 3 == 0) agrupado += '.';
        agrupado += inteiro[i];
    }
    return fmt::format("{}{},{:02d}", c < 0 ? "-" : "", agrupado, (c < 0 ? -c : c) % 100);
}

std::optional<TMesRef> TCommandCobrancaPix::LerMesRef(std::string_view texto) {
    const std::string t = TrimCopy(texto);
    const std::string_view v = t;
    // The month's one or two digits, one separator (needed after a single digit), and a year of four digits or,
    // after a separator, of two.
    size_t n = 0;
    while (n < v.size() && n < 2 && Digitos(v.substr(n, 1))) ++n;
    if (n == 0) return std::nullopt;
    const bool separador = n < v.size() && std::string_view("/.- ").find(v[n]) != std::string_view::npos;
    if (n == 1 && !separador) return std::nullopt;
    const std::string_view ano = v.substr(n + (separador ? 1 : 0));
    if (!Digitos(ano) || !(ano.size() == 4 || (ano.size() == 2 && separador))) return std::nullopt;
    const TMesRef m{Inteiro(v.substr(0, n)), Inteiro(ano) + (ano.size() == 2 ? 2000 : 0)};
    // Charges of a year this system cannot have billed in (0001, 9999) are a typing slip, never a month to send.
    if (m.Mes < 1 || m.Mes > 12 || m.Ano < 2000 || m.Ano > 2099) return std::nullopt;
    return m;
}

TConfigPix TCommandCobrancaPix::ObterConfigPix() {
    const TSqlQueryResult r = SafeExecuteQuery(kSqlConfig, {{"idemp", CurrentCompanyID()}});
    if (!r.Success) {
        Logger().Warning("Não foi possível carregar config PIX: " + r.ErrorMessage);
        return {};
    }
    if (r.Data.empty()) return {};
    const ordered_json& row = r.Data[0];
    return {ReadText(row, "pix_chave"), ReadText(row, "pix_nome_titular"), ReadText(row, "pix_cidade")};
}

TConfigSMTP TCommandCobrancaPix::ObterConfigSMTP() {
    const TSqlQueryResult r = SafeExecuteQuery(kSqlConfig, {{"idemp", CurrentCompanyID()}});
    if (!r.Success) {
        Logger().Warning("Não foi possível carregar config SMTP: " + r.ErrorMessage);
        return {};
    }
    TConfigSMTP smtp;
    if (r.Data.empty()) return smtp;
    const ordered_json& row = r.Data[0];
    smtp.Host = ReadText(row, "smtp_host");
    smtp.Porta = ReadInt(row, "smtp_porta");
    if (smtp.Porta <= 0) smtp.Porta = 587;
    smtp.Usuario = ReadText(row, "smtp_usuario");
    smtp.Senha = ReadText(row, "smtp_senha");
    smtp.SSL = ReadBool(row, "smtp_ssl", true);
    smtp.RemetNome = ReadText(row, "smtp_remet_nome");
    smtp.RemetEmail = ReadText(row, "smtp_remet_email");
    return smtp;
}

TServerResponse TCommandCobrancaPix::ProcessListar(const ordered_json& params) {
    std::string ativo = ToUpperAscii(ReadText(params, "ativo", {}, true));
    if (ativo.empty() || (ativo[0] != 'N' && ativo[0] != 'S' && ativo[0] != 'T')) ativo = "S";
    Logger().Debug("cobrancapix.listar | ativo=" + ativo);
    const std::string modo = (ativo == "T" || ativo == "S") ? ativo : "N";
    ordered_json items = ExecuteQuery(kSqlListar, {{"modo", modo}, {"empresas", ReachableCompaniesParam()}});
    const size_t total = items.size();
    Logger().Debugf("cobrancapix.listar retornou {} registros", total);
    return Ok(fmt::format("{} cobrança(s) encontrada(s)", total), {{"items", std::move(items)}, {"total", total}});
}

TServerResponse TCommandCobrancaPix::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail(std::string(kIdCobrancaObrigatorio));
    Logger().Debugf("cobrancapix.obter | id={}", id);
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"id", id}, {"empresas", ReachableCompaniesParam()}});
    if (!row) return Fail("Configuração de cobrança não encontrada");
    return Ok("Cobrança obtida com sucesso", {{"cobranca", std::move(*row)}});
}

TServerResponse TCommandCobrancaPix::ProcessNovo(const ordered_json& params) {
    const int idemp = ReadCompanyCode(params, "idemp", CurrentCompanyID());
    CheckWritableCompany(*this, idemp);
    const std::string idfav = ReferenciaCanonica(ReadText(params, "idfav", {}, true));
    const std::string tipfav = ReadText(params, "tipfav", {}, true);
    ValidateRequired(idfav, "ID do Cliente (idfav)");
    ValidateRequired(tipfav, "Tipo do favorecido (tipfav)");
    const double vlr = ReadAmount(params, "vlr", kValorCobranca, TAmountRule::arAny);
    const int diavnc = ReadInt(params, "diavnc");
    if (!(vlr > 0)) return Fail("Valor deve ser maior que zero");
    if (diavnc < 1 || diavnc > 28) return Fail("Dia de vencimento deve ser entre 1 e 28");
    Logger().Debugf("cobrancapix.novo | idemp={} | idfav={} | vlr={:.2f} | diavnc={}", idemp, idfav, vlr, diavnc);
    // The customer and registers it names are held until the charge is in.
    const int64_t id = ValueInt64(InTransaction([&](TTransaction& tx) {
        RequireIdTexts(*this, params);
        RequireReachableRefs(params, kRefsCobranca);
        TSqlParams args{{"idemp", idemp}, {"idfav", idfav}, {"tipfav", tipfav}, {"vlr", vlr}, {"diavnc", diavnc}};
        JuntarRegistrosDaCobranca(params, args);
        return tx.ScalarJson(kSqlNovo, args);
    }));
    if (id == 0) return Fail("Falha ao cadastrar configuração de cobrança");
    Logger().Infof("cobrancapix.novo | Novo id={} | idfav={}", id, idfav);
    LogAudit("cobrancapix.novo", params);
    return Ok("Cobrança cadastrada com sucesso", {{"id", id}});
}

TServerResponse TCommandCobrancaPix::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail(std::string(kIdCobrancaObrigatorio));
    const double vlr = ReadAmount(params, "vlr", kValorCobranca, TAmountRule::arAny);
    const int diavnc = ReadInt(params, "diavnc");
    if (diavnc != 0 && (diavnc < 1 || diavnc > 28)) return Fail("Dia de vencimento deve ser entre 1 e 28");
    RequireIdTexts(*this, params);
    RequireReachableRefs(params, kRefsCobranca);
    Logger().Debugf("cobrancapix.alterar | id={} | vlr={:.2f} | diavnc={}", id, vlr, diavnc);
    // Its registers were checked against the session's group: only a charge of that group is changed.
    TSqlParams args{{"id", id}, {"empresas", WritableCompaniesParam()}, {"vlr", vlr}, {"diavnc", diavnc}};
    JuntarRegistrosDaCobranca(params, args);
    const int afetados = ExecuteCommand(kSqlAlterar, args);
    if (afetados == 0) return Fail("Cobrança não encontrada para alteração");
    Logger().Infof("cobrancapix.alterar | id={} alterado", id);
    LogAudit("cobrancapix.alterar", params);
    return Ok("Cobrança alterada com sucesso", {{"id", id}});
}

TServerResponse TCommandCobrancaPix::MudarAtivo(
    const ordered_json& params, std::string_view ativo, std::string_view action
) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail(std::string(kIdCobrancaObrigatorio));
    if (ExecuteCommand(kSqlMudarAtivo, {{"id", id}, {"ativo", ativo}, {"empresas", WritableCompaniesParam()}}) == 0)
        return Fail("Cobrança não encontrada");
    LogAudit(action, params);
    return Ok(ativo == "S" ? "Cobrança ativada com sucesso" : "Cobrança desativada com sucesso");
}

TServerResponse TCommandCobrancaPix::ProcessAtivar(const ordered_json& params) {
    return MudarAtivo(params, "S", "cobrancapix.ativar");
}

TServerResponse TCommandCobrancaPix::ProcessDesativar(const ordered_json& params) {
    return MudarAtivo(params, "N", "cobrancapix.desativar");
}

TServerResponse TCommandCobrancaPix::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail(std::string(kIdCobrancaObrigatorio));
    const TSqlValue empresas = WritableCompaniesParam();
    const int64_t n = ValueInt64(ExecuteScalar(kSqlContarHistorico, {{"id", id}, {"empresas", empresas}}));
    if (n > 0)
        return Fail(fmt::format(
            "Não é possível excluir: existem {} envio(s) no histórico. Use cobrancapix.desativar para pausar.", n
        ));
    if (ExecuteCommand(kSqlExcluir, {{"id", id}, {"empresas", empresas}}) == 0)
        return Fail("Cobrança não encontrada para exclusão");
    Logger().Infof("cobrancapix.excluir | id={} excluído", id);
    LogAudit("cobrancapix.excluir", params);
    return Ok("Cobrança excluída com sucesso");
}

TCommandCobrancaPix::TReservaPix TCommandCobrancaPix::ReservarCobranca(
    const ordered_json& cobranca, std::string_view mesref, const TMesRef& mes, const TConfigPix& pix
) {
    const int idProg = ReadInt(cobranca, "id");
    const double vlr = ReadDecimal(cobranca, "vlr");
    const std::string vencimento = fmt::format("{:02d}/{:02d}/{:04d}", ReadInt(cobranca, "diavnc"), mes.Mes, mes.Ano);
    std::string nome = ReadText(cobranca, "nome_cliente");
    if (nome.empty()) nome = "Cliente";
    const std::string email = TrimCopy(ReadText(cobranca, "email"));
    const std::string txid = MontarTxid(ReadText(cobranca, "idfav"), idProg, mesref);
    const TSqlParams historico{
        {"id_prog", idProg}, {"mesref", mesref}, {"vlr", vlr}, {"dtavnc", vencimento}, {"pix_txid", txid}};
    const TSqlParams doMes{{"id_prog", idProg}, {"mesref", TextoMesRef(mes)}, {"mesano", MesAno(mes)}};
    ExecuteQuery(kSqlVezDoMes, doMes);
    const ordered_json linhasDoMes = ExecuteQuery(kSqlLinhasDoMes, doMes);
    for (const ordered_json& l : linhasDoMes)
        if (ReadText(l, "pix_enviado") == "S") {
            Logger().Infof("cobrancapix.processar | id_prog={} já enviado neste mês, pulando", idProg);
            return {};
        }

    if (email.empty()) {
        Logger().Warningf("cobrancapix.processar | id_prog={} sem email, pulando", idProg);
        ExecuteCommand(kSqlSemEmail, historico);
        return {true, std::nullopt};
    }
    if (!EnderecoEnvelopeValido(email)) {
        Logger().Warningf("cobrancapix.processar | id_prog={} com email inválido, pulando", idProg);
        ExecuteCommand(kSqlEmailInvalido, historico);
        return {true, std::nullopt};
    }
    const std::string codigo = GerarPixPayload(pix.ChavePix, pix.NomeTitular, pix.Cidade, vlr, txid);
    const std::string valor = FormatarValor(vlr);
    const std::string html = MontarEmailHTML(nome, valor, vencimento, codigo, txid, MesAno(mes));
    const std::string assunto = fmt::format("Cobrança PIX - {} - R$ {}", MesAno(mes), valor);

    TSqlParams gravar = historico;
    gravar.push_back({"email_dest", email});
    const std::optional<ordered_json> linha = QueryOne(kSqlGravarEnvio, gravar);
    if (!linha) {
        Logger().Infof("cobrancapix.processar | id_prog={} já enviado neste mês, pulando", idProg);
        return {};
    }
    return {false, TEnvioPix{ValueInt64((*linha)["id"]), email, nome, assunto, html}};
}

std::optional<int> TCommandCobrancaPix::EnviarReservado(const TEnvioPix& envio, const TConfigSMTP& smtp) {
    // The charge's resend key for as long as its mail is under way: a resend meanwhile is refused, as one under way
    // made the claim wait. Only the lock's own connection stays in a transaction, with nothing written.
    const std::unique_ptr<TRunnerLock> vez =
        TryRunnerLock(TAdvisoryKey{"cobrancapix.reenviar", static_cast<int>(envio.IdHist)});
    if (!vez) {
        Logger().Infof("cobrancapix.processar | histórico {} em reenvio, pulando", envio.IdHist);
        return std::nullopt;
    }
    // Sent by a resend between the claim and now.
    if (ReadText(QueryOne(kSqlSituacaoEnvio, {{"id", envio.IdHist}}).value_or(ordered_json::object()), "pix_enviado") ==
        "S")
        return std::nullopt;
    const int codigo = EnviarEmailCodigo(envio.Email, envio.Nome, envio.Assunto, envio.Html, smtp);
    // What it records is a mail already gone (or not): never given up on a busy row.
    const TUnboundedLockWaits espera;
    if (codigo == 0) {
        ExecuteCommand(kSqlEnviado, {{"id", envio.IdHist}});
        Logger().Infof("cobrancapix.processar | PIX enviado para {} ({})", envio.Nome, envio.Email);
    } else {
        ExecuteCommand(kSqlFalhou, {{"id", envio.IdHist}});
        Logger().Warningf("cobrancapix.processar | Falha ao enviar para {}", envio.Email);
    }
    return codigo;
}

TServerResponse TCommandCobrancaPix::ProcessProcessar(const ordered_json& params) {
    // A month is stored in one spelling, so its row of a schedule is one row under the unique key.
    const TMesRef mes = MesRefPedido(params);
    const std::string mesref = TextoMesRef(mes);
    Logger().Infof("cobrancapix.processar | mesref={}", mesref);

    const TConfigPix pix = ObterConfigPix();
    const TConfigSMTP smtp = ObterConfigSMTP();
    if (pix.ChavePix.empty()) return Fail(std::string(kChavePixNaoConfigurada));
    if (smtp.Host.empty()) return Fail(std::string(kSmtpNaoConfigurado));

    // Two runs of one company would both e-mail a charge that neither has marked sent yet: a run holds a
    // transaction-level advisory lock, and a second run steps aside instead of waiting for it.
    TResumoProcessamento resumo;
    const std::unique_ptr<TRunnerLock> trava = TryRunnerLock(TAdvisoryKey{"cobrancapix.processar", CurrentCompanyID()});
    if (!trava) return Fail("Processamento já em andamento");
    resumo = ProcessarPendentes(mes, pix, smtp);
    Logger().Infof("cobrancapix.processar | Concluído: {} enviados, {} erros", resumo.Enviados, resumo.Erros);
    std::string mensagem =
        fmt::format("Processamento concluído: {} enviado(s), {} erro(s)", resumo.Enviados, resumo.Erros);
    ordered_json dados = {{"mesref", mesref}, {"total_enviados", resumo.Enviados}, {"total_erros", resumo.Erros}};
    if (resumo.Adiadas > 0) {
        mensagem += fmt::format("; {} cobrança(s) para a próxima execução: {}", resumo.Adiadas, resumo.Motivo);
        dados["total_adiados"] = resumo.Adiadas;
        dados["motivo_adiados"] = resumo.Motivo;
    }
    return Ok(mensagem, std::move(dados));
}

TCommandCobrancaPix::TResumoProcessamento TCommandCobrancaPix::ProcessarPendentes(
    const TMesRef& mes, const TConfigPix& pix, const TConfigSMTP& smtp
) {
    const ordered_json pendentes = ExecuteQuery(
        kSqlPendentes, {{"idemp", CurrentCompanyID()}, {"mesref", TextoMesRef(mes)}, {"mesano", MesAno(mes)}}
    );
    Logger().Infof("cobrancapix.processar | {} cobrança(s) pendente(s)", pendentes.size());
    TResumoProcessamento resumo;
    // A run starts no send once one mail's own limit ([Email] MaxTime) has passed, so it lasts at most twice that,
    // and gives a server up after failing to reach it once: the charges not tried are due again on the next run.
    const auto inicio = std::chrono::steady_clock::now();
    const auto limite = std::chrono::seconds(ServerConfig().EmailMaxTime);
    for (size_t i = 0; i < pendentes.size(); ++i) {
        const ordered_json& cobranca = pendentes[i];
        if (std::chrono::steady_clock::now() - inicio >= limite)
            resumo.Motivo = "Tempo limite do processamento atingido";
        if (!resumo.Motivo.empty()) {
            resumo.Adiadas = static_cast<int>(pendentes.size() - i);
            break;
        }
        try {
            // The claim commits before the mail leaves, so no row lock or uncommitted row waits on the mail server.
            // It waits its turn behind a resend of the charge however long that takes (then finds the month sent).
            const TReservaPix reserva = [&] {
                const TUnboundedLockWaits espera;
                return InTransaction([&](TTransaction&) {
                    return ReservarCobranca(cobranca, ReadText(cobranca, "mesref"), mes, pix);
                });
            }();
            if (reserva.Erro) ++resumo.Erros;
            if (!reserva.Envio) continue;
            const std::optional<int> codigo = EnviarReservado(*reserva.Envio, smtp);
            if (!codigo) continue;
            ++(*codigo == 0 ? resumo.Enviados : resumo.Erros);
            if (FalhaDeConexaoSmtp(*codigo))
                resumo.Motivo = fmt::format("Servidor SMTP {} não respondeu (curl código {})", smtp.Host, *codigo);
        } catch (const std::exception& e) {
            Logger().Errorf("cobrancapix.processar | Erro no id_prog={}: {}", ReadInt(cobranca, "id"), e.what());
            ++resumo.Erros;
        }
    }
    if (resumo.Adiadas > 0)
        Logger().Warningf(
            "cobrancapix.processar | {} cobrança(s) ficam para a próxima execução: {}", resumo.Adiadas, resumo.Motivo
        );
    return resumo;
}

TServerResponse TCommandCobrancaPix::ProcessHistorico(const ordered_json& params) {
    // Every spelling of the month lists its rows.
    const TMesRef mes = MesRefPedido(params);
    const std::string mesref = TextoMesRef(mes);
    const int idProg = ReadInt(params, "id_prog");
    Logger().Debugf("cobrancapix.historico | mesref={} | id_prog={}", mesref, idProg);
    ordered_json items = ExecuteQuery(
        kSqlHistorico,
        {{"mesref", mesref},
         {"mesano", MesAno(mes)},
         {"id_prog", idProg > 0 ? idProg : 0},
         {"empresas", ReachableCompaniesParam()}}
    );
    const size_t total = items.size();
    return Ok(
        fmt::format("{} registro(s) no histórico de {}", total, mesref),
        {{"items", std::move(items)}, {"total", total}, {"mesref", mesref}}
    );
}

TServerResponse TCommandCobrancaPix::ProcessReenviar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail("ID do envio é obrigatório");
    Logger().Debugf("cobrancapix.reenviar | id={}", id);
    // Only the session company's charges: the code carries its PIX key and leaves through its SMTP account.
    const std::optional<ordered_json> envio = QueryOne(kSqlEnvio, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!envio) return Fail("Registro de envio não encontrado");
    // One resend of a charge at a time: a second request meanwhile would mail the customer the same charge again.
    const std::unique_ptr<TRunnerLock> trava = TryRunnerLock(TAdvisoryKey{"cobrancapix.reenviar", id});
    if (!trava) return Fail("Reenvio deste PIX em processamento por outra requisição: aguarde o retorno");

    const TConfigPix pix = ObterConfigPix();
    const TConfigSMTP smtp = ObterConfigSMTP();
    // The month as the run read it; a row written under a text that names no month is of its due date's month.
    std::optional<TMesRef> mes = LerMesRef(ReadText(*envio, "mesref"));
    const std::string dtavnc = ReadText(*envio, "dtavnc");
    if (!mes && dtavnc.size() == 10 && dtavnc[2] == '/') mes = LerMesRef(std::string_view(dtavnc).substr(3));
    if (!mes) return Fail("Mês de referência inválido no registro de envio");
    const double vlr = ReadDecimal(*envio, "vlr");
    const std::string txid = ReadText(*envio, "pix_txid");
    // The customer's address of today: the one the charge went to may have changed since.
    const std::string email = ReadText(*envio, "email");
    if (email.empty()) return Fail("Cliente sem email cadastrado");
    std::string nome = ReadText(*envio, "nome_cliente");
    if (nome.empty()) nome = "Cliente";
    const std::string valor = FormatarValor(vlr);
    const std::string codigo = GerarPixPayload(pix.ChavePix, pix.NomeTitular, pix.Cidade, vlr, txid);
    const std::string html = MontarEmailHTML(nome, valor, dtavnc, codigo, txid, MesAno(*mes));
    const std::string assunto = fmt::format("[REENVIO] Cobrança PIX - {} - R$ {}", MesAno(*mes), valor);

    if (!EnviarEmail(email, nome, assunto, html, smtp)) {
        ExecuteCommand(kSqlReenvioFalhou, {{"id", id}, {"email_dest", email}});
        return Fail("Falha ao reenviar email para " + email);
    }
    ExecuteCommand(kSqlReenviado, {{"id", id}, {"email_dest", email}});
    Logger().Infof("cobrancapix.reenviar | id={} reenviado para {}", id, email);
    LogAudit("cobrancapix.reenviar", params);
    return Ok("PIX reenviado com sucesso para " + email);
}

TServerResponse TCommandCobrancaPix::ProcessBuscarCliente(const ordered_json& params) {
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    ordered_json items = ExecuteQuery(kSqlBuscarCliente, {{"busca", busca}, {"empresas", ReachableCompaniesParam()}});
    const size_t total = items.size();
    Logger().Debugf("cobrancapix.buscarcliente | busca=\"{}\" | {} resultado(s)", busca, total);
    return Ok(fmt::format("{} cliente(s) encontrado(s)", total), {{"items", std::move(items)}, {"total", total}});
}

TServerResponse TCommandCobrancaPix::ProcessExcluirHistorico(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) return Fail("ID do histórico é obrigatório");
    const TSqlParams args{{"id", id}, {"empresas", WritableCompaniesParam()}};
    if (ExecuteCommand(kSqlExcluirHistorico, args) == 0) {
        if (QueryOne(kSqlHistoricoEnviado, args)) return Fail("Cobrança já enviada não pode ser excluída do histórico");
        return Fail("Registro não encontrado");
    }
    Logger().Infof("cobrancapix.excluirhistorico | id={} excluído", id);
    LogAudit("cobrancapix.excluirhistorico", params);
    return Ok("Registro excluído do histórico com sucesso");
}

TServerResponse TCommandCobrancaPix::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandCobrancaPix.Execute: " + std::string(command));
    using T = TCommandCobrancaPix;
    static constexpr TAction<T> kActions[] = {
        {"cobrancapix.listar", &T::ProcessListar, "Erro ao listar cobranças: ", "cobrancapix.listar"},
        {"cobrancapix.obter", &T::ProcessObter, "Erro ao obter cobrança: ", "cobrancapix.obter"},
        {"cobrancapix.novo", &T::ProcessNovo, "Erro ao cadastrar cobrança: ", "cobrancapix.novo"},
        {"cobrancapix.alterar", &T::ProcessAlterar, "Erro ao alterar cobrança: ", "cobrancapix.alterar"},
        {"cobrancapix.ativar", &T::ProcessAtivar, "Erro ao ativar cobrança: ", "cobrancapix.ativar"},
        {"cobrancapix.desativar", &T::ProcessDesativar, "Erro ao desativar cobrança: ", "cobrancapix.desativar"},
        {"cobrancapix.excluir", &T::ProcessExcluir, "Erro ao excluir cobrança: ", "cobrancapix.excluir"},
        {"cobrancapix.processar", &T::ProcessProcessar, "Erro ao processar cobranças: ", "cobrancapix.processar"},
        {"cobrancapix.historico", &T::ProcessHistorico, "Erro ao consultar histórico: ", "cobrancapix.historico"},
        {"cobrancapix.reenviar", &T::ProcessReenviar, "Erro ao reenviar: ", "cobrancapix.reenviar"},
        {"cobrancapix.buscarcliente",
         &T::ProcessBuscarCliente,
         "Erro ao buscar clientes: ",
         "cobrancapix.buscarcliente"},
        {"cobrancapix.excluirhistorico",
         &T::ProcessExcluirHistorico,
         "Erro ao excluir histórico: ",
         "cobrancapix.excluirhistorico"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em cobrancapix: "});
}
