// Emission of an NFS-e draft: the month's tax rule, the RPS number, the RPS description and the recorded result.
#include <fmt/format.h>

#include "commands/fiscal/uCommandNFSe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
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

// One way only: a live draft becomes authorised with everything the municipality returned; only an authorised
// NFS-e becomes cancelled. Nothing moves either back.
constexpr TSql kSqlAutorizada{"nfse.atualizar_status.autorizada", R"sql(
UPDATE nfse.nfse
   SET status = 'AUTORIZADO', numero_nfse = :numero_nfse, protocolo = :protocolo,
       codigo_verificacao = :codigo_verificacao, chave_nfse = :chave_nfse,
       xml_nfse = COALESCE(NULLIF(CAST(:xml_nfse AS text), ''), xml_nfse), atualizado_em = now()
 WHERE id = :id AND idemp = :idemp AND status = 'RASCUNHO' AND NOT lixeira
RETURNING numero, serie
)sql"};
constexpr TSql kSqlCancelada{"nfse.atualizar_status.cancelada", R"sql(
UPDATE nfse.nfse SET status = 'CANCELADO', atualizado_em = now()
 WHERE id = :id AND idemp = :idemp AND status = 'AUTORIZADO'
RETURNING numero, serie
)sql"};
// Taken from a live draft by the statement that marks it in progress, with the issuer's state and municipality it
// goes out from (the company cannot move while the mark holds: its query and cancellation go there later). The
// service order it invoices is held first, as its own roads hold it before they check its documents.
constexpr TSql kSqlTomarEnvio{"nfse.enviar.tomar", R"sql(
WITH ordem AS (
    SELECT o.cod FROM servico.os o
     WHERE o.cod = (SELECT idos FROM nfse.nfse WHERE id = :id AND idemp = :idemp)
       FOR SHARE
)
UPDATE nfse.nfse n
   SET em_processamento = LOCALTIMESTAMP, emit_uf = COALESCE(e.uf, ''),
       emit_codmuncp = COALESCE(CAST(e.codmuncp AS text), '')
  FROM public.empresa e
 WHERE n.id = :id AND n.idemp = :idemp AND e.cod = n.idemp AND n.status = 'RASCUNHO' AND NOT n.lixeira
   AND (n.em_processamento IS NULL OR n.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND n.serie BETWEEN 1 AND 99999 AND n.tipo BETWEEN 1 AND 3
   AND (SELECT count(*) FROM ordem) >= 0
RETURNING n.id
)sql"};
// An older draft whose series or type the municipality cannot read is never taken to it.
constexpr TSql kSqlNFSeRpsForaDaFaixa{"nfse.enviar.rps_fora_da_faixa", R"sql(
SELECT serie NOT BETWEEN 1 AND 99999 AS serie_fora, tipo NOT BETWEEN 1 AND 3 AS tipo_fora
  FROM nfse.nfse
 WHERE id = :id AND idemp = :idemp AND status = 'RASCUNHO' AND NOT lixeira
   AND (serie NOT BETWEEN 1 AND 99999 OR tipo NOT BETWEEN 1 AND 3)
)sql"};
// Only an authorised NFS-e with its number is cancelled at the municipality.
constexpr TSql kSqlTomarCancelamento{"nfse.cancelar.tomar", R"sql(
UPDATE nfse.nfse SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'AUTORIZADO' AND COALESCE(numero_nfse, '') <> ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING numero_nfse
)sql"};

constexpr TSql kSqlSituacao{"nfse.enviar.situacao", R"sql(
SELECT CASE WHEN lixeira THEN 'LIXEIRA' ELSE status END FROM nfse.nfse WHERE id = :id AND idemp = :idemp
)sql"};

// Under the numbering lock of draft creation, so an RPS number given here is never given twice (nor one a binned
// NFS-e took to the municipality); one number typed far ahead never blocks the sequence.
constexpr TSql kSqlNumerarRps{"nfse.enviar.numerar", R"sql(
UPDATE nfse.nfse
   SET numero = (SELECT COALESCE(MAX(n.numero), 0) + 1 FROM nfse.nfse n
                  WHERE n.idemp = :idemp AND (NOT n.lixeira OR n.emit_uf IS NOT NULL)
                    AND n.numero BETWEEN 1 AND 2147483646
                    AND NOT EXISTS (SELECT 1 FROM nfse.nfse m
                                     WHERE m.idemp = :idemp AND (NOT m.lixeira OR m.emit_uf IS NOT NULL)
                                       AND m.numero = n.numero + 1))
 WHERE id = :id AND idemp = :idemp AND COALESCE(numero, 0) = 0
)sql"};

// A number read from a reply that broke its contract, kept on the draft for the query that decides it (never one
// another NFS-e of the company holds).
constexpr TSql kSqlNumeroDaResposta{"nfse.enviar.numero_da_resposta", R"sql(
UPDATE nfse.nfse n SET numero_nfse = :numero_nfse
 WHERE n.id = :id AND n.idemp = :idemp AND COALESCE(n.numero_nfse, '') = '' AND n.status = 'RASCUNHO'
   AND NOT EXISTS (SELECT 1 FROM nfse.nfse o
                    WHERE o.idemp = n.idemp AND ltrim(btrim(o.numero_nfse), '0') = :numero_nfse AND o.id <> n.id)
)sql"};
// The NFS-e of the company that already holds a municipal number, other than this one (a number stored before
// the one spelling, "05001", holds 5001 too).
constexpr TSql kSqlDonoDoNumero{"nfse.numero_nfse.dono", R"sql(
SELECT id FROM nfse.nfse
 WHERE idemp = :idemp AND ltrim(btrim(numero_nfse), '0') = :numero_nfse AND id <> :id
 ORDER BY id LIMIT 1
)sql"};
// What a query needs: the NFS-e number, or (a send whose reply was lost) the RPS, and the wait, if any.
constexpr TSql kSqlNumeroNFSe{"nfse.numero_nfse", R"sql(
SELECT COALESCE(n.numero_nfse, '') AS numero_nfse, COALESCE(n.numero, 0) AS numero, COALESCE(n.serie, 1) AS serie,
       COALESCE(n.tipo, 1) AS tipo,
       CASE WHEN n.em_processamento = 'infinity' THEN COALESCE(n.aguarda_confirmacao, '') ELSE '' END AS aguarda,
       COALESCE(n.emit_uf, '') AS emit_uf, COALESCE(n.emit_codmuncp, '') AS emit_codmuncp
  FROM nfse.nfse n WHERE n.id = :id AND n.idemp = :idemp
)sql"};
constexpr TSql kSqlAmbienteNFSe{"nfse.ambiente", R"sql(
SELECT COALESCE(NULLIF(ambiente, 0), CAST(:empresa AS integer)) FROM nfse.nfse WHERE id = :id AND idemp = :idemp
)sql"};

// The channel's error answer as this family gives it: the message, and the service's "error" object when sent.
void CopiarErro(const TServerResponse& canal, TServerResponse& response) {
    response.Status = rsError;
    response.Message = canal.Message;
    if (const auto it = canal.Data.find("error"); it != canal.Data.end()) response.Data["error"] = *it;
}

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

bool TCommandNFSe::AtualizarStatusNFSe(TTransaction& tx, int nfseId, const TResultadoNFSe& r, std::string_view status) {
    const bool autorizada = status == SF_AUTORIZADO;
    TSqlParams p{{"id", nfseId}, {"idemp", CurrentCompanyID()}};
    if (autorizada)
        p.insert(
            p.end(),
            {{"numero_nfse", FiscalValorDoPar("NFS-e", "numero_nfse", r.NumeroNFSe, 50)},
             {"protocolo", FiscalValorDoPar("NFS-e", "protocolo", r.Protocolo, 100)},
             {"codigo_verificacao", FiscalValorDoPar("NFS-e", "codigo_verificacao", r.CodigoVerificacao, 100)},
             {"chave_nfse", FiscalValorDoPar("NFS-e", "chave_nfse", r.Chave, 100)},
             {"xml_nfse", r.XML}}
        );
    const std::optional<ordered_json> row = tx.QueryOne(autorizada ? kSqlAutorizada : kSqlCancelada, p);
    if (!row) {
        Logger().Warning(
            fmt::format("[NFSe] AtualizarStatusNFSe | id={} | {} ignorado na situação atual", nfseId, status)
        );
        return false;
    }
    TFiscalIndiceSegue indice;
    indice.StatusFiscal = autorizada ? SF_AUTORIZADO : SF_CANCELADO;
    if (autorizada) {
        indice.Chave = r.Chave;
        indice.Protocolo = r.Protocolo;
        if (const int numero = ReadInt(*row, "numero", 0); numero > 0) indice.Numero = numero;
        if (const int serie = ReadInt(*row, "serie", 0); serie > 0) indice.Serie = serie;
    }
    FiscalSeguirIndice(tx, TD_NFSE, nfseId, CurrentCompanyID(), indice);
    return true;
}

void TCommandNFSe::RecusarNumeroDeOutra(TFiscalContrato& contrato, int nfseId, const std::string& numeroNFSe) {
    if (numeroNFSe.empty()) return;
    const ordered_json dono =
        ExecuteScalar(kSqlDonoDoNumero, {{"idemp", CurrentCompanyID()}, {"numero_nfse", numeroNFSe}, {"id", nfseId}});
    if (!dono.is_null())
        contrato.Quebrar(
            fmt::format("\"numero_nfse\" {} já pertence à NFS-e {} desta empresa", numeroNFSe, ValueInt64(dono))
        );
}

void TCommandNFSe::NumerarRps(int nfseId) {
    InTransaction(TAdvisoryKey{"nfse.nfse", CurrentCompanyID()}, [&](TTransaction& tx) {
        tx.Command(kSqlNumerarRps, {{"id", nfseId}, {"idemp", CurrentCompanyID()}});
    });
}

int TCommandNFSe::AmbienteNFSe(int nfseId) {
    const ordered_json amb = ExecuteScalar(
        kSqlAmbienteNFSe, {{"id", nfseId}, {"idemp", CurrentCompanyID()}, {"empresa", AmbienteEmpresa()}}
    );
    const int64_t v = ValueInt64(amb, 2);
    return v == 1 ? 1 : 2;
}

namespace {
// The municipality's error a reply carries, as a text ("" when none): a text, or an object with its code and
// message (any other shape is shown as it came). A NUL breaks the reply's contract.
std::string ErroMunicipio(const ordered_json& dados, TFiscalContrato& contrato) {
    const auto it = dados.is_object() ? dados.find("error") : dados.end();
    if (it == dados.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return {};
    std::string texto;
    if (it->is_string()) {
        texto = it->get<std::string>();
    } else if (it->is_object()) {
        texto = fmt::format(
            "{} {}",
            TCommandBase::ReadText(*it, "codigo", TCommandBase::ReadText(*it, "code")),
            TCommandBase::ReadText(*it, "mensagem", TCommandBase::ReadText(*it, "message"))
        );
    }
    if (texto.find('\0') != std::string::npos) {
        contrato.Quebrar("\"error\" contém NUL");
        return {};
    }
    texto = TrimCopy(texto);
    if (!texto.empty() || it->is_string() || it->empty()) return texto;
    return it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The municipality's words for the state of an NFS-e, read alike in a query and in a cancellation's reply.
enum TSituacaoNFSe { snNenhuma, snEmVigor, snCancelada, snNaoEncontrada, snOutra };
TSituacaoNFSe SituacaoNFSe(std::string_view s) {
    if (s.empty()) return snNenhuma;
    if (s == "NORMAL" || s == "AUTORIZADA" || s == "EMITIDA" || s == "ATIVA") return snEmVigor;
    if (s == "CANCELADA") return snCancelada;
    if (s == "NAO_ENCONTRADA" || s == "NAO_ENCONTRADO" || s == "INEXISTENTE") return snNaoEncontrada;
    return snOutra;  // in processing, substituted, ...: nothing certain yet
}

// What a reply says of an operation: it took effect, it certainly did not, or nothing certain (the wait stays).
enum TVereditoNFSe { vnAguardar, vnFeito, vnNaoFeito };
// One reading for a query and for the operation's own reply (`propria`). A send took effect when the reply names
// the municipal number, and did not only when the municipality says it holds no NFS-e of the RPS and the reply
// names nothing of one (protocol, key, code, XML). A cancellation took effect when the NFS-e is named cancelled
// (or, in its own reply naming no state, by the cancellation's protocol: `comNumero`), and did not when the NFS-e is
// named in force or, in its own reply, the municipality answers its error. Anything else, a success naming
// nothing included, decides nothing.
TVereditoNFSe DecidirNFSe(
    bool envio, bool propria, TSituacaoNFSe situacao, bool comErro, bool comNumero, bool nomeiaNFSe
) {
    if (envio) {
        if (comErro) return vnAguardar;
        if (comNumero) return situacao == snNenhuma || situacao == snEmVigor ? vnFeito : vnAguardar;
        return !propria && situacao == snNaoEncontrada && !nomeiaNFSe ? vnNaoFeito : vnAguardar;
    }
    // The municipality's error beside the NFS-e named cancelled contradicts itself: nothing certain.
    if (comErro) return propria && situacao != snCancelada ? vnNaoFeito : vnAguardar;
    if (situacao == snCancelada || (propria && situacao == snNenhuma && comNumero)) return vnFeito;
    return situacao == snEmVigor ? vnNaoFeito : vnAguardar;
}

// The municipality's number as one spelling: digits without leading zeros (blanks around are dropped), so
// "05001" is the 5001 another NFS-e may hold and a cancellation names the number the municipality reads. Anything
// else ("5001.0", "", "000") breaks the reply's contract.
std::string NumeroMunicipal(TFiscalContrato& c, const std::string& texto) {
    const std::string numero = TrimCopy(texto);
    const size_t inicio = numero.find_first_not_of('0');
    if (numero.empty() || numero.find_first_not_of("0123456789") != std::string::npos || inicio == std::string::npos) {
        c.Quebrar("\"numero_nfse\" não é um número de NFS-e");
        return {};
    }
    return numero.substr(inicio);
}

// A cancellation's reply (or query) that names an NFS-e names this one: another number breaks the contract.
void ExigirMesmoNumero(TFiscalContrato& c, const std::string& doDocumento) {
    const std::string nomeado = c.Texto("numero_nfse");
    if (TrimCopy(nomeado).empty()) return;
    const std::string lido = NumeroMunicipal(c, nomeado);
    const std::string proprio = TrimCopy(doDocumento);
    const size_t inicio = proprio.find_first_not_of('0');
    if (!lido.empty() && lido != (inicio == std::string::npos ? proprio : proprio.substr(inicio)))
        c.Quebrar("\"numero_nfse\" " + lido + " não é o número desta NFS-e");
}

// An RPS number or series as a reply names it (text or integer), without leading zeros; "" when absent. Another
// type, or anything but digits, breaks the contract.
std::string RpsNomeado(TFiscalContrato& c, const ordered_json& dados, std::string_view membro) {
    const auto it = dados.find(membro);
    if (it == dados.end() || it->is_null()) return {};
    std::string texto;
    if (it->is_number_unsigned() || it->is_number_integer())
        texto = it->dump();
    else if (it->is_string())
        texto = TrimCopy(it->get<std::string>());
    if (texto.empty() && it->is_string()) return {};
    if (texto.empty() || texto.find_first_not_of("0123456789") != std::string::npos) {
        c.Quebrar(fmt::format("\"{}\" não é um número de RPS", membro));
        return {};
    }
    const size_t inicio = texto.find_first_not_of('0');
    return inicio == std::string::npos ? "0" : texto.substr(inicio);
}
// A reply about a send (its own, or a query by RPS) that names an RPS names this NFS-e's: another number or series is
// another NFS-e's note, never this one's result.
void ExigirMesmoRps(TFiscalContrato& c, const ordered_json& dados, int numero, int serie) {
    if (!dados.is_object()) return;
    const auto it = dados.find("rps");
    const ordered_json rps = it != dados.end() && it->is_object() ? *it : ordered_json::object();
    const struct {
        const ordered_json& Onde;
        std::string_view Membro;
        int Proprio;
    } nomes[] = {
        {dados, "numero_rps", numero},
        {dados, "serie_rps", serie},
        {rps, "numero", numero},
        {rps, "serie", serie},
    };
    for (const auto& n : nomes) {
        const std::string lido = RpsNomeado(c, n.Onde, n.Membro);
        if (!lido.empty() && lido != std::to_string(n.Proprio))
            c.Quebrar(fmt::format("\"{}\" {} não é o RPS desta NFS-e ({})", n.Membro, lido, n.Proprio));
    }
}

// A number or series as a note's XML spells it, compared with the draft's without leading zeros or blanks.
bool MesmoNumeroDoRps(const std::string& texto, int proprio) {
    const std::string t = TrimCopy(texto);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t inicio = t.find_first_not_of('0');
    return (inicio == std::string::npos ? "0" : t.substr(inicio)) == std::to_string(proprio);
}

// A municipal number without blanks or leading zeros, to compare two spellings of it.
std::string NumeroNFSeSemZeros(std::string_view texto) {
    const std::string t = TrimCopy(std::string(texto));
    const size_t inicio = t.find_first_not_of('0');
    return inicio == std::string::npos ? t : t.substr(inicio);
}

// The note a reply's XML ("xml_nfse") describes is this company's note of this RPS: every provider's CNPJ or CPF it
// names (at any depth under an element whose name holds "prestador": Prestador, PrestadorServico,
// IdentificacaoPrestador, CPFCNPJPrestador) is the company's, its RPS (IdentificacaoRps, ChaveRPS) is the draft's and
// its note number (InfNfse or IdentificacaoNfse's Numero, nNFSe) is `numeroNota` when that is known. A BOM or blanks
// before it are skipped; text that still cannot be read as XML (base64 included) names no note this server can take.
void ExigirXmlDaNota(
    TFiscalContrato& c,
    const std::string& xml,
    const std::string& cnpjEmpresa,
    int numero,
    int serie,
    const std::string& numeroNota
) {
    std::string_view texto = xml;
    if (texto.starts_with("\xEF\xBB\xBF")) texto.remove_prefix(3);
    const std::string limpo = TrimCopy(std::string(texto));
    if (limpo.empty()) return;
    if (limpo.front() != '<') {
        c.Quebrar("\"xml_nfse\" ilegível: não é um XML");
        return;
    }
    const TFiscalXml lido = FiscalLerXml(limpo);
    if (!lido.Erro.empty()) {
        c.Quebrar("\"xml_nfse\" ilegível: " + FiscalRecusaXmlLido(lido));
        return;
    }
    const auto nome = [&](size_t i) { return ToLowerAscii(lido.Elementos[i].Nome); };
    const auto folha = [&](size_t i) { return lido.Elementos[i].Fim == i + 1; };
    // A CNPJ element may wrap its digits in children: all its text counts.
    const auto conteudo = [&](size_t i) {
        std::string t;
        for (size_t j = i; j < lido.Elementos[i].Fim; ++j) t += lido.Elementos[j].Texto;
        return t;
    };
    const auto exigirNumeroNota = [&](size_t j) {
        if (NumeroNFSeSemZeros(numeroNota).empty()) return;
        const std::string dito = conteudo(j);
        if (NumeroNFSeSemZeros(dito) != NumeroNFSeSemZeros(numeroNota))
            c.Quebrar(fmt::format(
                "\"xml_nfse\": a nota {} não é a NFS-e {}",
                FiscalTrecho(TrimCopy(dito), 20),
                FiscalTrecho(TrimCopy(numeroNota), 20)
            ));
    };
    size_t fimPrestador = 0;  // nested provider elements are read once, with the outermost
    for (size_t i = 0; i < lido.Elementos.size(); ++i) {
        const std::string n = nome(i);
        const size_t fim = lido.Elementos[i].Fim;
        if (i >= fimPrestador && n.find("prestador") != std::string::npos) {
            fimPrestador = fim;
            std::vector<std::string> documentos;
            for (size_t j = i + 1; j < fim; ++j)
                if (nome(j) == "cnpj" || nome(j) == "cpf" || (nome(j) == "cpfcnpj" && folha(j)))
                    documentos.push_back(conteudo(j));
            if (documentos.empty() && folha(i) &&
                (n.find("cnpj") != std::string::npos || n.find("cpf") != std::string::npos))
                documentos.push_back(lido.Elementos[i].Texto);
            for (const std::string& d : documentos)
                if (FiscalDigitos(d) != FiscalDigitos(cnpjEmpresa) || FiscalDigitos(d).empty())
                    c.Quebrar(
                        fmt::format("\"xml_nfse\": o prestador {} não é esta empresa", FiscalTrecho(TrimCopy(d), 20))
                    );
        }
        if (n == "infnfse" || n == "identificacaonfse")
            for (size_t j = i + 1; j < fim; j = lido.Elementos[j].Fim)
                if (nome(j) == "numero") exigirNumeroNota(j);
        if (n == "nnfse") exigirNumeroNota(i);
        if ((n == "identificacaorps" || n == "chaverps") && numero > 0)
            for (size_t j = i + 1; j < fim; ++j) {
                const std::string m = nome(j);
                const bool ehNumero = m == "numero" || m == "numerorps", ehSerie = m == "serie" || m == "serierps";
                if (!folha(j) || (!ehNumero && !ehSerie)) continue;
                const int proprio = ehNumero ? numero : serie;
                if (!MesmoNumeroDoRps(lido.Elementos[j].Texto, proprio))
                    c.Quebrar(fmt::format(
                        "\"xml_nfse\": {} {} do RPS não é o desta NFS-e ({})",
                        ehNumero ? "número" : "série",
                        FiscalTrecho(TrimCopy(lido.Elementos[j].Texto), 20),
                        proprio
                    ));
            }
    }
}

// A reply about an NFS-e speaks of this company's note of this draft's RPS: the provider it names ("cnpj_prestador",
// text or digits) is the company, and what its note's XML says agrees (ExigirXmlDaNota). Another provider's note, or
// another RPS's, is never this NFS-e's result. `numero` 0: a draft never numbered, whose RPS nothing can name.
// `numeroNota`: the municipal number the note must carry ("" when none is known).
void ExigirNotaDaEmpresa(
    TFiscalContrato& c,
    const ordered_json& dados,
    const std::string& cnpjEmpresa,
    int numero,
    int serie,
    const std::string& numeroNota
) {
    if (!dados.is_object()) return;
    if (const auto it = dados.find("cnpj_prestador"); it != dados.end() && !it->is_null()) {
        const std::string nomeado = it->is_string() ? TrimCopy(it->get_ref<const std::string&>())
                                    : it->is_number_integer() || it->is_number_unsigned() ? it->dump()
                                                                                          : std::string("?");
        if (!nomeado.empty() &&
            (FiscalDigitos(nomeado).empty() || FiscalDigitos(nomeado) != FiscalDigitos(cnpjEmpresa)))
            c.Quebrar(fmt::format("\"cnpj_prestador\" {} não é o CNPJ desta empresa", FiscalTrecho(nomeado, 20)));
    }
    if (numero > 0) ExigirMesmoRps(c, dados, numero, serie);
    ExigirXmlDaNota(c, c.Texto("xml_nfse"), cnpjEmpresa, numero, serie, numeroNota);
}

// An authorisation by its contract: the municipality's number as text, the rest as text when sent.
TCommandNFSe::TResultadoNFSe LerAutorizacao(TFiscalContrato& c) {
    TCommandNFSe::TResultadoNFSe r;
    if (const std::string numero = c.TextoExigido("numero_nfse"); !TrimCopy(numero).empty())
        r.NumeroNFSe = NumeroMunicipal(c, numero);
    r.Protocolo = c.Texto("protocolo");
    r.CodigoVerificacao = c.Texto("codigo_verificacao");
    r.Chave = c.Texto("chave_nfse");
    r.XML = c.Texto("xml_nfse");
    return r;
}
}  // namespace

TServerResponse TCommandNFSe::ProcessEnviar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Parâmetro id obrigatório");
    // Only a live draft goes out, once: the statement that takes it marks it in progress, so saves, the bin and a
    // second send wait for its result.
    TFiscalReserva reserva(*this, kGuardaNFSe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarEnvio, {{"id", id}, {"idemp", CurrentCompanyID()}}, "enviar");
        t != ftTomada) {
        if (t == ftEmCurso || t == ftAguardando) return Fail(reserva.MensagemMarca(t));
        const ordered_json situacao = ExecuteScalar(kSqlSituacao, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (situacao.is_null()) return Fail("NFS-e não encontrada");
        if (ValueText(situacao) == "LIXEIRA") return Fail("NFS-e na lixeira não pode ser enviada");
        if (const std::optional<ordered_json> fora =
                QueryOne(kSqlNFSeRpsForaDaFaixa, {{"id", id}, {"idemp", CurrentCompanyID()}}))
            return Fail(
                std::string(ReadBool(*fora, "serie_fora") ? kSerieForaDaFaixa : kTipoForaDaFaixa) +
                ": corrija a NFS-e; nada foi enviado"
            );
        return Fail(fmt::format(
            "NFS-e já autorizada ou cancelada não pode ser reenviada (situação atual: {})", ValueText(situacao)
        ));
    }
    TServerResponse response = Ok({});
    if (!AplicarConfiguracaoTributaria(id, response)) return response;
    NumerarRps(id);
    const std::string ini = BuildRpsINI(id);
    if (ini.empty()) {
        response.Status = rsError;
        response.Message = "Falha ao gerar INI do RPS";
        return response;
    }
    // The request is this family's own: no member of the client reaches the service.
    ordered_json requisicao = {{"id", id}, {"ini_rps", ini}};
    const TServerResponse canal = FCanal.ProxyVexaFiscal("/nfse/enviar-lote", requisicao, AmbienteNFSe(id));
    if (canal.Status != rsSuccess) {
        if (FCanal.UltimoDesfecho() == fdIncerto) return reserva.Esperar("enviar", canal.Message);
        CopiarErro(canal, response);
        return response;
    }
    TFiscalContrato contrato(canal.Data);
    const TResultadoNFSe r = LerAutorizacao(contrato);
    RecusarNumeroDeOutra(contrato, id, r.NumeroNFSe);
    if (const std::optional<ordered_json> rps = QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}}))
        ExigirNotaDaEmpresa(
            contrato,
            canal.Data,
            FCanal.CarregarEmpresa().CNPJ,
            ReadInt(*rps, "numero", 0),
            ReadInt(*rps, "serie", 1),
            r.NumeroNFSe
        );
    const std::string erro = ErroMunicipio(canal.Data, contrato);
    const std::string situacao = ToUpperAscii(TrimCopy(contrato.Texto("situacao")));
    // The municipality says it already holds this RPS, wherever the reply says it: its note is out under an earlier
    // send, and only the query by the RPS tells which.
    if (FiscalNFSeRpsJaRecebido(canal.Data)) contrato.Quebrar("o município informa que o RPS já foi enviado (E10)");
    // A number with the municipality's error or a state other than in force is no certain authorisation.
    if (contrato.Cumprido() && DecidirNFSe(true, true, SituacaoNFSe(situacao), !erro.empty(), true, true) != vnFeito)
        contrato.Quebrar("número com " + (erro.empty() ? "situação " + situacao : "erro do município: " + erro));
    if (!contrato.Cumprido()) {
        // The municipality's number, when it can be read, is kept: the query then asks for that NFS-e.
        return reserva.Esperar("enviar", contrato.Falha(), &canal.Data, [&](TTransaction& tx) {
            if (!r.NumeroNFSe.empty())
                tx.Command(
                    kSqlNumeroDaResposta, {{"numero_nfse", r.NumeroNFSe}, {"id", id}, {"idemp", CurrentCompanyID()}}
                );
        });
    }
    if (!reserva.Registrar("enviar", canal.Data, [&](TTransaction& tx) {
            AtualizarStatusNFSe(tx, id, r, SF_AUTORIZADO);
        }))
        return reserva.NaoGravado();
    response.Message = "NFS-e emitida com sucesso. Número: " + r.NumeroNFSe;
    response.Data["numero_nfse"] = r.NumeroNFSe;
    response.Data["protocolo"] = r.Protocolo;
    response.Data["codigo_verificacao"] = r.CodigoVerificacao;
    return response;
}

std::string TCommandNFSe::EmitidaEm(const ordered_json& doc, const TFiscalEmpresa& empresa) {
    // An NFS-e sent before its place was recorded goes where the company is now.
    const std::string uf = ReadText(doc, "emit_uf", "");
    const std::string municipio = ReadText(doc, "emit_codmuncp", "");
    FCanal.EmitidoEm(uf, municipio);
    return municipio.empty() ? empresa.CodMunicipio : municipio;
}

TServerResponse TCommandNFSe::ProcessCancelar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Parâmetro id obrigatório");
    // The municipality's reason holds at most 255 characters, no NUL nor other control character.
    if (std::string recusa = FiscalRecusaTextoEvento(params, "motivo", 255); !recusa.empty())
        return Fail(std::move(recusa));
    TFiscalReserva reserva(*this, kGuardaNFSe, id);
    if (const TFiscalTomada t =
            reserva.Tomar(kSqlTomarCancelamento, {{"id", id}, {"idemp", CurrentCompanyID()}}, "cancelar");
        t != ftTomada) {
        if (t == ftEmCurso || t == ftAguardando) return Fail(reserva.MensagemMarca(t));
        const ordered_json situacao = ExecuteScalar(kSqlSituacao, {{"id", id}, {"idemp", CurrentCompanyID()}});
        if (situacao.is_null()) return Fail("NFS-e não encontrada");
        if (ValueText(situacao) == "CANCELADO") return Fail("NFS-e já cancelada");
        return Fail("NFS-e ainda não foi emitida (número NFS-e não encontrado)");
    }
    const std::optional<ordered_json> doc = QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}});
    const std::string numero = doc ? ReadText(*doc, "numero_nfse") : std::string();
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    const std::string municipio = EmitidaEm(doc.value_or(ordered_json::object()), empresa);
    ordered_json requisicao = {{"id", id}};
    requisicao["ini_cancelamento"] = MontarCancelamentoINI(
        empresa.CNPJ, municipio, numero, ReadText(params, "motivo", "Cancelamento solicitado pelo prestador")
    );
    const TServerResponse canal = FCanal.ProxyVexaFiscal("/nfse/cancelar", requisicao, AmbienteNFSe(id));
    if (canal.Status != rsSuccess) {
        if (FCanal.UltimoDesfecho() == fdIncerto) return reserva.Esperar("cancelar", canal.Message);
        TServerResponse response = Fail({});
        CopiarErro(canal, response);
        return response;
    }
    // The reply is read as a query is: the municipality's error or the NFS-e named in force is its refusal (nothing
    // is cancelled); a state that is neither cancelled nor in force (in processing) decides nothing yet.
    TFiscalContrato contrato(canal.Data);
    const std::string erro = ErroMunicipio(canal.Data, contrato);
    const std::string situacao = ToUpperAscii(TrimCopy(contrato.Texto("situacao")));
    ExigirMesmoNumero(contrato, numero);
    ExigirNotaDaEmpresa(
        contrato,
        canal.Data,
        empresa.CNPJ,
        doc ? ReadInt(*doc, "numero", 0) : 0,
        doc ? ReadInt(*doc, "serie", 1) : 1,
        numero
    );
    const bool comProtocolo = !TrimCopy(contrato.Texto("protocolo_cancelamento")).empty();
    contrato.SemNul();
    if (!contrato.Cumprido()) return reserva.Esperar("cancelar", contrato.Falha(), &canal.Data);
    const TVereditoNFSe veredito = DecidirNFSe(false, true, SituacaoNFSe(situacao), !erro.empty(), comProtocolo, false);
    if (veredito == vnAguardar)
        return reserva.Esperar(
            "cancelar",
            situacao.empty() ? "a resposta não traz a situação nem o protocolo do cancelamento"
                             : "situação " + situacao + " sem veredito do cancelamento",
            &canal.Data
        );
    if (veredito == vnNaoFeito) {
        const std::string motivo = erro.empty() ? "NFS-e segue em vigor (situação " + situacao + ")" : erro;
        Logger().Warningf("[NFSe] cancelar id={} | recusado pelo município: {}", id, motivo);
        TServerResponse response = Fail("Cancelamento recusado pelo município: " + motivo);
        if (!erro.empty()) response.Data["error"] = canal.Data["error"];
        if (!situacao.empty()) response.Data["situacao"] = situacao;
        return response;
    }
    if (!reserva.Registrar("cancelar", canal.Data, [&](TTransaction& tx) {
            AtualizarStatusNFSe(tx, id, TResultadoNFSe{numero, {}, {}, {}, {}}, SF_CANCELADO);
        }))
        return reserva.NaoGravado();
    return Ok("NFS-e cancelada com sucesso");
}

TServerResponse TCommandNFSe::ProcessConsultar(const ordered_json& params) {
    TServerResponse r = ConsultarNoServico(params);
    FiscalDizerSituacaoGravada(*this, kGuardaNFSe, ReadInt(params, "id", 0), r);
    return r;
}

TServerResponse TCommandNFSe::ConsultarNoServico(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Parâmetro id obrigatório");
    // The wait this query may decide, read first: any write to the NFS-e after it makes the verdict a stale one.
    const TFiscalEspera espera = FiscalEsperaAtual(*this, kGuardaNFSe, id);
    const std::optional<ordered_json> doc = QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) return Fail("NFS-e não encontrada");
    const std::string numero = ReadText(*doc, "numero_nfse");
    const std::string& aguarda = espera.Operacao;
    // A send left waiting is queried by its RPS, even when a reply out of contract named a number: only the
    // municipality's word on the RPS itself says whether it was emitted.
    const bool porRps = aguarda == "enviar";
    if (numero.empty() && !porRps) return Fail("NFS-e ainda não foi emitida");
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    const std::string municipio = EmitidaEm(*doc, empresa);
    ordered_json requisicao = {{"id", id}};
    if (porRps)
        requisicao["ini_consulta"] = MontarConsultaRpsINI(
            empresa.CNPJ, municipio, ReadInt(*doc, "numero", 0), ReadInt(*doc, "serie", 1), ReadInt(*doc, "tipo", 1)
        );
    else
        requisicao["ini_consulta"] = MontarConsultaINI(empresa.CNPJ, municipio, numero);
    const TServerResponse canal = FCanal.ProxyVexaFiscal("/nfse/consultar", requisicao, AmbienteNFSe(id));
    TServerResponse response(canal.Status, canal.Message);
    if (!canal.Data.empty()) response.Data["consulta"] = canal.Data;
    if (canal.Status == rsSuccess && !aguarda.empty()) ConcluirEspera(id, espera, canal.Data, response);
    return response;
}

void TCommandNFSe::ConcluirEspera(
    int id, const TFiscalEspera& espera, const ordered_json& dados, TServerResponse& response
) {
    const std::string_view aguarda = espera.Operacao;
    // The municipality's verdict on an NFS-e whose outcome was left unknown (DecidirNFSe): a reply out of contract,
    // or one naming a municipal number another NFS-e of the company holds, stores nothing and keeps the wait.
    TFiscalContrato contrato(dados);
    const bool envio = aguarda == "enviar";
    const std::string situacao = ToUpperAscii(TrimCopy(contrato.Texto("situacao")));
    const bool comNumero = !contrato.Texto("numero_nfse").empty();
    const std::string erro = ErroMunicipio(dados, contrato);
    TResultadoNFSe r;
    bool nomeiaNFSe = false;
    // Whichever wait it decides, the reply speaks of this company's note of this RPS.
    // A send's note carries the number the reply names; a cancellation's, the one stored.
    if (const std::optional<ordered_json> rps = QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}}))
        ExigirNotaDaEmpresa(
            contrato,
            dados,
            FCanal.CarregarEmpresa().CNPJ,
            ReadInt(*rps, "numero", 0),
            ReadInt(*rps, "serie", 1),
            envio ? contrato.Texto("numero_nfse") : ReadText(*rps, "numero_nfse")
        );
    if (envio) {
        nomeiaNFSe = FiscalRespostaComAceite(dados, FiscalAceiteDoCaminho("/nfse/consultar"));
        if (comNumero) {
            r = LerAutorizacao(contrato);
            RecusarNumeroDeOutra(contrato, id, r.NumeroNFSe);
        }
    }
    if (!envio && situacao.empty() && erro.empty()) contrato.Quebrar("\"situacao\" ausente");
    if (!envio) {
        const std::optional<ordered_json> doc = QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}});
        ExigirMesmoNumero(contrato, doc ? ReadText(*doc, "numero_nfse") : std::string());
    }
    const auto semVeredito = [&](const TServerResponse& resposta) {
        response.Status = resposta.Status;
        response.Message = resposta.Message;
        for (const auto& [k, v] : resposta.Data.items()) response.Data[k] = v;
    };
    if (!contrato.Cumprido()) return semVeredito(FiscalConsultaForaDoContrato(kGuardaNFSe, id, contrato, dados));
    const TVereditoNFSe veredito =
        DecidirNFSe(envio, false, SituacaoNFSe(situacao), !erro.empty(), comNumero, nomeiaNFSe);
    if (veredito == vnAguardar) {
        const std::string detalhe = !erro.empty() ? erro
                                    : !situacao.empty()
                                        ? situacao
                                        : "sem o número da NFS-e nem a indicação de que o RPS não consta";
        return semVeredito(FiscalConsultaSemVeredito(kGuardaNFSe, id, detalhe));
    }
    const bool vigente = InTransaction([&](TTransaction& tx) {
        if (!FiscalEsperaVigente(tx, kGuardaNFSe, id, CurrentCompanyID(), espera)) return false;
        if (envio && veredito == vnFeito) AtualizarStatusNFSe(tx, id, r, SF_AUTORIZADO);
        if (!envio && veredito == vnFeito) {
            const std::optional<ordered_json> doc =
                tx.QueryOne(kSqlNumeroNFSe, {{"id", id}, {"idemp", CurrentCompanyID()}});
            AtualizarStatusNFSe(
                tx, id, TResultadoNFSe{doc ? ReadText(*doc, "numero_nfse") : "", {}, {}, {}, {}}, SF_CANCELADO
            );
        }
        FiscalConfirmar(tx, kGuardaNFSe, id, CurrentCompanyID());
        return true;
    });
    if (!vigente) {
        // The municipality's words are not this NFS-e's verdict any more: only the refusal goes back.
        response = FiscalConsultaVencida(kGuardaNFSe, id, situacao.empty() ? r.NumeroNFSe : situacao);
    }
}
