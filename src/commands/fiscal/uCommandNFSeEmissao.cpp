// Emission of an NFS-e draft: the month's tax rule, the RPS number, the RPS description and the recorded result.
#include <fmt/format.h>

#include "commands/fiscal/uCommandNFSe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uNFSeRps.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The configuration of the draft's emission month whose validity holds the emission date.
constexpr TSql kSqlConfiguracaoDoMes{"nfse.enviar.configuracao", R"sql(
SELECT CAST(c.percentual_iss AS double precision) AS percentual_iss,
       COALESCE(c.regime_retencao, 'NAO_RETER') AS regime_retencao,
       to_char(c.competencia, 'YYYY-MM') AS competencia
  FROM nfse.nfse n
  JOIN fiscal.config_tributaria_mensal c
    ON c.idemp = n.idemp
   AND c.competencia = CAST(date_trunc('month', n.dtamss) AS date)
   AND CAST(n.dtamss AS date) BETWEEN c.validade_inicial AND c.validade_final
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};

// The ISS rounded in numeric arithmetic (halves away from zero); a NULL base gives a NULL ISS.
constexpr TSql kSqlAplicarISS{"nfse.enviar.aplicar_iss", R"sql(
UPDATE nfse.nfse
   SET aliquota = CAST(:aliquota AS numeric),
       valoriss = round(basecalculo * CAST(:aliquota AS numeric) / 100, 2),
       valorissretido = CASE WHEN :retido THEN round(basecalculo * CAST(:aliquota AS numeric) / 100, 2) ELSE 0 END,
       resp_retencao = CASE WHEN :retido THEN 1 ELSE 0 END,
       atualizado_em = now()
 WHERE id = :id AND idemp = :idemp
)sql"};

constexpr TSql kSqlRps{"nfse.enviar.rps", R"sql(
SELECT n.numero, n.serie, n.tipo, n.dtamss,
       n.tomador_cpf, n.tomador_cnpj, n.tomador_inscst, n.tomador_razao, n.tomador_end, n.tomador_num,
       n.tomador_bairro, n.tomador_codmuncp, n.tomador_cep, n.tomador_uf, n.tomador_contato, n.tomador_email,
       n.srv_codigocnae, n.srv_discriminacao, n.exigibilidadeiss,
       CAST(n.valorservicos AS double precision) AS valorservicos,
       CAST(n.valordeducoes AS double precision) AS valordeducoes,
       CAST(n.valorpis AS double precision) AS valorpis,
       CAST(n.valorcofins AS double precision) AS valorcofins,
       CAST(n.valorinss AS double precision) AS valorinss,
       CAST(n.valorir AS double precision) AS valorir,
       CAST(n.valorcsll AS double precision) AS valorcsll,
       CAST(n.valoriss AS double precision) AS valoriss,
       CAST(n.valorissretido AS double precision) AS valorissretido,
       CAST(n.outrasretencoes AS double precision) AS outrasretencoes,
       CAST(n.basecalculo AS double precision) AS basecalculo,
       CAST(n.aliquota AS double precision) AS aliquota,
       CAST(n.valorliquidonfse AS double precision) AS valorliquidonfse,
       CAST(n.dscincondicionado AS double precision) AS dscincondicionado,
       CAST(n.dsccondicionado AS double precision) AS dsccondicionado,
       e.cnpj AS emit_cnpj,
       CASE WHEN e.fantazia IS NULL THEN COALESCE(e.nome, '') ELSE e.fantazia END AS emit_razao,
       COALESCE(e.ender, '') AS "end",
       COALESCE(CAST(e.numero AS text), '') AS num,
       COALESCE(e.bairro, '') AS bairro,
       COALESCE(CAST(e.codmuncp AS text), '') AS codmuncp,
       e.uf, e.cep,
       COALESCE(e.nfse_regime, 1) AS nfse_regime
  FROM nfse.nfse n
  JOIN public.empresa e ON e.cod = n.idemp
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};

constexpr TSql kSqlAtualizarStatus{"nfse.atualizar_status", R"sql(
UPDATE nfse.nfse
   SET status = :status,
       numero_nfse = COALESCE(NULLIF(CAST(:numero_nfse AS text), ''), numero_nfse),
       protocolo = COALESCE(NULLIF(CAST(:protocolo AS text), ''), protocolo),
       codigo_verificacao = COALESCE(NULLIF(CAST(:codigo_verificacao AS text), ''), codigo_verificacao),
       chave_nfse = COALESCE(NULLIF(CAST(:chave_nfse AS text), ''), chave_nfse),
       xml_nfse = COALESCE(NULLIF(CAST(:xml_nfse AS text), ''), xml_nfse),
       atualizado_em = now()
 WHERE id = :id AND idemp = :idemp
)sql"};

// The index row's status, and its key and protocol when given; taker, total and number stay.
constexpr TSql kSqlIndiceStatus{"nfse.indice.status", R"sql(
UPDATE fiscal.documento
   SET status_fiscal = :status_fiscal,
       chave = COALESCE(NULLIF(CAST(:chave AS text), ''), chave),
       protocolo = COALESCE(NULLIF(CAST(:protocolo AS text), ''), protocolo),
       atualizado_em = now()
 WHERE id = :id AND empresa = :empresa
)sql"};

std::string HojeRps() {
    const TLocalTime agora = LocalTime(SystemNow());
    return fmt::format("{:02d}/{:02d}/{:04d}", agora.Day, agora.Month, agora.Year);
}
}  // namespace

bool TCommandNFSe::AplicarConfiguracaoTributaria(int nfseId, TServerResponse& response) {
    const std::optional<ordered_json> config =
        QueryOne(kSqlConfiguracaoDoMes, {{"id", nfseId}, {"idemp", CurrentCompanyID()}});
    if (!config) {
        response.Status = rsError;
        response.Code = "NFSE_TRIBUTACAO_MENSAL_DESATUALIZADA";
        response.Message =
            "Emissão bloqueada: informe a configuração tributária da competência antes de emitir a NFS-e";
        response.Data["bloqueado"] = true;
        return false;
    }
    const double aliquota = ReadDecimal(*config, "percentual_iss", 0);
    const bool retido = ReadText(*config, "regime_retencao", "NAO_RETER") != "NAO_RETER";
    ExecuteCommand(
        kSqlAplicarISS, {{"id", nfseId}, {"idemp", CurrentCompanyID()}, {"aliquota", aliquota}, {"retido", retido}}
    );
    response.Data["competencia_tributaria"] = ReadText(*config, "competencia");
    response.Data["aliquota_iss_aplicada"] = aliquota;
    return true;
}

std::string TCommandNFSe::BuildRpsINI(int nfseId) {
    const std::optional<ordered_json> row = QueryOne(kSqlRps, {{"id", nfseId}, {"idemp", CurrentCompanyID()}});
    return row ? MontarRpsINI(*row, HojeRps()) : std::string();
}

void TCommandNFSe::AtualizarStatusNFSe(int nfseId, const TResultadoNFSe& r, std::string_view status) {
    ExecuteCommand(
        kSqlAtualizarStatus,
        {{"id", nfseId},
         {"idemp", CurrentCompanyID()},
         {"status", std::string(status)},
         {"numero_nfse", r.NumeroNFSe},
         {"protocolo", r.Protocolo},
         {"codigo_verificacao", r.CodigoVerificacao},
         {"chave_nfse", r.Chave},
         {"xml_nfse", r.XML}}
    );
    const std::string_view fiscal = status == SF_AUTORIZADO  ? SF_AUTORIZADO
                                    : status == SF_CANCELADO ? SF_CANCELADO
                                                             : SF_RASCUNHO;
    TFiscalDocumentoIndex indice(*this);
    const int64_t docId = indice.BuscarId(TD_NFSE, nfseId, CurrentCompanyID());
    if (docId == 0) return;
    // Logged and dropped like the index writer's own failures: the document's result is already recorded.
    const TSqlCommandResult done = SafeExecuteCommand(
        kSqlIndiceStatus,
        {{"id", static_cast<long long>(docId)},
         {"empresa", CurrentCompanyID()},
         {"status_fiscal", std::string(fiscal)},
         {"chave", r.Chave},
         {"protocolo", r.Protocolo}}
    );
    if (!done.Success) Logger().Warning(fmt::format("FiscalDocumentoIndex.AtualizarStatus: {}", done.ErrorMessage));
}
