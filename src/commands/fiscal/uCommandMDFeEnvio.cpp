// Transmission and events of an MDF-e through the fiscal service, and its INI description.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "commands/fiscal/uCommandMDFe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uMDFeINI.hpp"
#include "core/uBase64.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uEmailCurl.hpp"

namespace {
// The state code an MDF-e is issued under: its own when a real one is stored, else its company's state's, else the
// layout's default; the description and the key check both take it from here. A send fixes it before going out, so
// one out or awaiting its outcome without it went out under the layout's default, and is asked about under that.
std::string MDFeCodigoUfEmissao(const ordered_json& row, std::string_view colunaUfEmpresa) {
    if (const std::string_view c = FiscalCodigoUf(TCommandBase::ReadText(row, "cuf")); !c.empty())
        return std::string(c);
    if (TCommandBase::ReadBool(row, "enviado_sem_uf")) return "51";
    if (const std::string_view c = FiscalCodigoUf(TCommandBase::ReadText(row, colunaUfEmpresa)); !c.empty())
        return std::string(c);
    return "51";
}

// Upper-cased, trimmed and without accents, as the company's city is matched against the municipality table.
constexpr TSql kSqlIniDocumento{"mdfe.ini.documento", R"sql(
SELECT CAST(m.ide_cuf AS text) AS cuf, (m.ide_cuf IS NULL AND m.em_processamento IS NOT NULL) AS enviado_sem_uf,
       COALESCE(m.ide_serie, 1) AS serie, COALESCE(m.ide_nmdf, 0) AS numero,
       COALESCE(m.ide_cmdf, 0) AS cmdfe, COALESCE(m.ide_modal, 1) AS modal, COALESCE(m.ide_tpemit, 1) AS tpemit,
       to_char(m.ide_dhemi, 'YYYY-MM-DD HH24:MI:SS') AS dhemi,
       m.ide_ufini AS ufini, m.ide_uffim AS uffim, m.rodo_rntrc AS rntrc, m.rodo_ciot AS ciot,
       m.rodo_veictracao_cint AS cint, m.rodo_veictracao_placa AS placa, m.rodo_veictracao_renavam AS renavam,
       m.rodo_veictracao_tara AS tara, m.rodo_veictracao_capkg AS capkg, m.rodo_veictracao_capm3 AS capm3,
       m.rodo_veictracao_tprod AS tprod, m.rodo_veictracao_tpcar AS tpcar, m.rodo_veictracao_uf AS uf,
       m.prodpred_xprod AS xprod, m.prodpred_tpcarga AS tpcarga, m.prodpred_ncm AS ncm,
       m.crg_cmun AS codmuncarrega, m.crg_xmun AS nommuncarrega,
       (SELECT count(*) FROM mdfe.mdfe_cte c WHERE c.idmdfe = m.id) AS qcte,
       (SELECT count(*) FROM mdfe.mdfe_nfe n WHERE n.idmdfe = m.id) AS qnfe,
       CAST(m.tot_vcarga AS double precision) AS vcarga, m.tot_cunid AS cunid,
       CAST(m.tot_qcarga AS double precision) AS qcarga, m.infcpl, m.rodo_cpfcnpj AS cpfcnpj,
       m.infpag_xnome, m.infpag_cnpjcpf, m.infpag_indpag,
       e.cnpj AS emit_cnpj, e.insc_estadual AS emit_ie, e.nome AS emit_xnome, e.fantazia AS emit_xfant,
       e.ender AS emit_xlgr, e.numero AS emit_nro, e.bairro AS emit_xbairro, e.cep AS emit_cep, e.uf AS emit_uf,
       e.tel AS emit_fone,
       COALESCE(mu.cod, e.codmuncp, 0) AS emit_codmun,
       COALESCE(mu.nome, e.cidade) AS emit_xmun,
       COALESCE(NULLIF(m.ide_tpamb, 0), CASE WHEN e.operacional = 'true' THEN 1 ELSE 2 END) AS tpamb
  FROM mdfe.mdfe m
  JOIN public.empresa e ON e.cod = m.idemp
  LEFT JOIN LATERAL (
      SELECT g.cod, g.nome
        FROM geral.muncp g
       WHERE upper(translate(trim(g.codest), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                             'AAAAAEEEEIIIIOOOOOUUUUCaaaaaeeeeiiiiooooouuuuc'))
           = upper(translate(trim(e.uf), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                             'AAAAAEEEEIIIIOOOOOUUUUCaaaaaeeeeiiiiooooouuuuc'))
         AND upper(translate(trim(g.nome), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                             'AAAAAEEEEIIIIOOOOOUUUUCaaaaaeeeeiiiiooooouuuuc'))
           = upper(translate(trim(e.cidade), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                             'AAAAAEEEEIIIIOOOOOUUUUCaaaaaeeeeiiiiooooouuuuc'))
       ORDER BY g.id
       LIMIT 1
  ) mu ON TRUE
 WHERE m.id = :id AND m.idemp = :idemp
)sql"};
constexpr TSql kSqlIniCondutores{"mdfe.ini.condutores", R"sql(
SELECT nome, cpf FROM mdfe.mdfe_condutor WHERE idmdfe = :id ORDER BY id
)sql"};
// The body type is stored as its code text ("02"); the description writes it as a number of two digits.
constexpr TSql kSqlIniReboques{"mdfe.ini.reboques", R"sql(
SELECT cint, placa, renavam, tara, capkg, capm3,
       CAST(NULLIF(regexp_replace(tpcar, '[^0-9]', '', 'g'), '') AS integer) AS tpcar, uf
  FROM mdfe.mdfe_veic_reboque WHERE idmdfe = :id ORDER BY id
)sql"};
constexpr TSql kSqlIniPercurso{"mdfe.ini.percurso", R"sql(
SELECT nome FROM mdfe.mdfe_percurso WHERE idmdfe = :id ORDER BY id
)sql"};
constexpr TSql kSqlIniCTe{"mdfe.ini.cte", R"sql(
SELECT chcte, segcodbarra, codmun, nomemun FROM mdfe.mdfe_cte WHERE idmdfe = :id ORDER BY codmun, id
)sql"};
constexpr TSql kSqlIniNFe{"mdfe.ini.nfe", R"sql(
SELECT chnfe, segcodbarra, codmun, nomemun FROM mdfe.mdfe_nfe WHERE idmdfe = :id ORDER BY codmun, id
)sql"};
constexpr TSql kSqlIniParcelas{"mdfe.ini.parcelas", R"sql(
SELECT nparcela, CAST(vparcela AS double precision) AS vparcela
  FROM mdfe.mdfe_parcela WHERE idmdfe = :id ORDER BY nparcela, id
)sql"};
constexpr TSql kSqlIniComponentes{"mdfe.ini.componentes", R"sql(
SELECT tpcomp, CAST(vcomp AS double precision) AS vcomp, xcomp
  FROM mdfe.mdfe_componente WHERE idmdfe = :id ORDER BY id
)sql"};

// One way only: a draft becomes authorised with its key and protocol (or keeps its draft status with the
// rejection); only an authorised MDF-e that is not cancelled is cancelled or closed; nothing moves one back.
constexpr TSql kSqlAutorizado{"mdfe.atualizar_status.autorizado", R"sql(
UPDATE mdfe.mdfe
   SET status = 'A', situacao = 'AUTORIZADO', cstat = :cstat, xmotivo = :xmotivo,
       ide_dhemi_autorizado = LOCALTIMESTAMP(0), chavemdfe = :chave, chmdfe = :chave, protocolo = :protocolo,
       nprot = :protocolo
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'L') = 'L'
RETURNING ide_nmdf AS numero, ide_serie AS serie
)sql"};
// A rejection keeps the key the reply names (the draft's own, its code fixed).
constexpr TSql kSqlRejeitado{"mdfe.atualizar_status.rejeitado", R"sql(
UPDATE mdfe.mdfe
   SET situacao = 'REJEITADO', cstat = :cstat, xmotivo = :xmotivo,
       chavemdfe = COALESCE(NULLIF(CAST(:chave AS text), ''), chavemdfe),
       chmdfe = COALESCE(NULLIF(CAST(:chave AS text), ''), chmdfe)
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'L') = 'L'
RETURNING ide_nmdf AS numero, ide_serie AS serie
)sql"};
// A key read from a reply that broke its contract: kept on a draft without one, for the query that decides it.
constexpr TSql kSqlChaveDaResposta{"mdfe.enviar.chave_da_resposta", R"sql(
UPDATE mdfe.mdfe SET chavemdfe = :chave, chmdfe = :chave
 WHERE id = :id AND idemp = :idemp AND COALESCE(chavemdfe, '') = '' AND COALESCE(status, 'L') = 'L'
)sql"};
// A refused cancellation or closing: the authority's code and reason, the MDF-e as it was.
constexpr TSql kSqlEventoRecusado{"mdfe.evento.recusado", R"sql(
UPDATE mdfe.mdfe SET cstat = :cstat, xmotivo = :xmotivo
 WHERE id = :id AND idemp = :idemp AND status = 'A'
   AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
)sql"};
// The identity a send describes, fixed before the first one: the key's code and state, the emission time and the
// environment (the company's), so a send repeated after a lost reply names the same key.
constexpr TSql kSqlFixarIdentidade{"mdfe.enviar.identidade", R"sql(
UPDATE mdfe.mdfe m
   SET ide_cmdf = CASE WHEN COALESCE(m.ide_cmdf, 0) BETWEEN 1 AND 99999999 THEN m.ide_cmdf ELSE CAST(:cmdf AS integer) END,
       ide_cuf = COALESCE(CAST(NULLIF(CAST(:cuf AS text), '') AS integer), m.ide_cuf),
       ide_dhemi = COALESCE(m.ide_dhemi, LOCALTIMESTAMP(0)),
       ide_tpamb = COALESCE(NULLIF(m.ide_tpamb, 0), CAST(:tpamb AS integer))
 WHERE m.id = :id AND m.idemp = :idemp
RETURNING ide_tpamb
)sql"};
// The authority's code as given (101, 135, 218...): the situation alone says the MDF-e is cancelled.
constexpr TSql kSqlCancelado{"mdfe.atualizar_status.cancelado", R"sql(
UPDATE mdfe.mdfe SET situacao = 'CANCELADO', cstat = :cstat, xmotivo = :xmotivo,
                     protocolo_cancelamento = CASE WHEN TRIM(CAST(:protocolo AS text)) NOT IN ('', TRIM(COALESCE(protocolo, '')))
                                   THEN TRIM(CAST(:protocolo AS text)) ELSE protocolo_cancelamento END
 WHERE id = :id AND idemp = :idemp AND status = 'A'
   AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
RETURNING ide_nmdf AS numero, ide_serie AS serie
)sql"};
// The closing's own protocol; a query restating the authorisation's leaves it as it is.
constexpr TSql kSqlEncerrado{"mdfe.atualizar_status.encerrado", R"sql(
UPDATE mdfe.mdfe SET status = 'F', situacao = 'ENCERRADO', cstat = :cstat, xmotivo = :xmotivo,
                     protocolo_encerramento = CASE WHEN TRIM(CAST(:protocolo AS text)) NOT IN ('', TRIM(COALESCE(protocolo, '')))
                                   THEN TRIM(CAST(:protocolo AS text)) ELSE protocolo_encerramento END
 WHERE id = :id AND idemp = :idemp AND status = 'A'
   AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
RETURNING ide_nmdf AS numero, ide_serie AS serie
)sql"};

// Taken from a draft by the statement that marks it in progress; never while a CIOT request of it has no confirmed
// result (the CIOT may be issued for this very manifest).
constexpr TSql kSqlTomarEnvio{"mdfe.enviar.tomar", R"sql(
UPDATE mdfe.mdfe m SET em_processamento = LOCALTIMESTAMP
 WHERE m.id = :id AND m.idemp = :idemp AND COALESCE(m.status, 'L') = 'L'
   AND (m.em_processamento IS NULL OR m.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM mdfe.efrete_operacao o
                    WHERE o.idemp = m.idemp AND o.idmdfe = m.id AND o.estado = 'pendente')
RETURNING m.id
)sql"};
constexpr TSql kSqlCIOTPendente{"mdfe.enviar.ciot_pendente", R"sql(
SELECT 1 FROM mdfe.efrete_operacao WHERE idemp = :idemp AND idmdfe = :id AND estado = 'pendente'
)sql"};
// Cancelled or closed only when authorised with its key and protocol and not cancelled.
constexpr TSql kSqlTomarEvento{"mdfe.evento.tomar", R"sql(
UPDATE mdfe.mdfe SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'A'
   AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
   AND COALESCE(chavemdfe, '') <> '' AND COALESCE(protocolo, '') <> ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};

constexpr TSql kSqlSituacaoEnvio{"mdfe.enviar.situacao", R"sql(
SELECT COALESCE(status, 'L') FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlAmbienteDoc{"mdfe.ambiente", R"sql(
SELECT COALESCE(NULLIF(m.ide_tpamb, 0), CASE WHEN e.operacional = 'true' THEN 1 ELSE 2 END)
  FROM mdfe.mdfe m LEFT JOIN public.empresa e ON e.cod = m.idemp
 WHERE m.id = :id AND m.idemp = :idemp
)sql"};

constexpr TSql kSqlIndiceEncerrado{"mdfe.indice.encerrado", R"sql(
UPDATE fiscal.documento SET status_operacional = 'ENCERRADO', atualizado_em = now()
 WHERE tipo = 'MDFE' AND id_documento = :id AND empresa = :empresa
)sql"};

constexpr TSql kSqlEvento{"mdfe.evento.documento", R"sql(
SELECT COALESCE(m.chavemdfe, '') AS chave, COALESCE(m.protocolo, '') AS protocolo,
       TRIM(COALESCE(m.status, '')) AS status, COALESCE(e.cnpj, '') AS cnpj,
       (COALESCE(m.situacao, '') = 'CANCELADO' OR COALESCE(m.cstat, 0) = 101) AS cancelado,
       COALESCE((SELECT CAST(c.codmun AS text) FROM mdfe.mdfe_cte c WHERE c.idmdfe = m.id ORDER BY c.id DESC LIMIT 1),
                (SELECT CAST(n.codmun AS text) FROM mdfe.mdfe_nfe n WHERE n.idmdfe = m.id ORDER BY n.id DESC LIMIT 1),
                '') AS cmun,
       concat_ws(' ', (SELECT string_agg(n.chnfe, ' ') FROM mdfe.mdfe_nfe n WHERE n.idmdfe = m.id),
                      (SELECT string_agg(c.chcte, ' ') FROM mdfe.mdfe_cte c WHERE c.idmdfe = m.id)) AS referidas
  FROM mdfe.mdfe m
  LEFT JOIN public.empresa e ON e.cod = m.idemp
 WHERE m.id = :id AND m.idemp = :idemp
)sql"};

// Secret columns stay in this function's row: only the e-mail request carries them.
constexpr TSql kSqlEmpresaEmail{"mdfe.email.empresa", R"sql(
SELECT nome, COALESCE(email_smtp, '') AS email_smtp, COALESCE(email_smtpport, '') AS email_smtpport,
       COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtppasswd, '') AS email_smtppasswd,
       COALESCE(email_smtpssl, TRUE) AS email_smtpssl
  FROM public.empresa WHERE cod = :idemp
)sql"};

std::string AgoraIni() {
    const TLocalTime t = LocalTime(SystemNow());
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

int PortaSmtp(const std::string& texto) {
    const std::string t = TrimCopy(texto);
    int v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() && !t.empty() ? v : 587;
}
}  // namespace

std::string TCommandMDFe::BuildMDFeINI(int id) {
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    std::optional<ordered_json> doc = QueryOne(kSqlIniDocumento, chave);
    if (!doc) throw std::runtime_error(fmt::format("MDF-e id={} não encontrado", id));
    (*doc)["cuf"] = MDFeCodigoUfEmissao(*doc, "emit_uf");
    TMDFeIniDados dados;
    dados.Documento = std::move(*doc);
    const TSqlParams porId{{"id", id}};
    dados.Condutores = ExecuteQuery(kSqlIniCondutores, porId);
    dados.Reboques = ExecuteQuery(kSqlIniReboques, porId);
    dados.Percurso = ExecuteQuery(kSqlIniPercurso, porId);
    dados.CTes = ExecuteQuery(kSqlIniCTe, porId);
    dados.NFes = ExecuteQuery(kSqlIniNFe, porId);
    dados.Parcelas = ExecuteQuery(kSqlIniParcelas, porId);
    dados.Componentes = ExecuteQuery(kSqlIniComponentes, porId);
    const int tpamb = ReadInt(dados.Documento, "tpamb", 2);
    return MontarMDFeINI(dados, tpamb, AgoraIni());
}

bool TCommandMDFe::AtualizarStatusMDFe(TTransaction& tx, int id, const TResultadoMDFe& r) {
    const TSql& sql = r.Situacao == SF_AUTORIZADO  ? kSqlAutorizado
                      : r.Situacao == SF_CANCELADO ? kSqlCancelado
                      : r.Situacao == SO_ENCERRADO ? kSqlEncerrado
                                                   : kSqlRejeitado;
    TSqlParams p{{"id", id}, {"idemp", CurrentCompanyID()}, {"xmotivo", r.Motivo}};
    p.push_back({"cstat", r.CStat});
    if (&sql == &kSqlAutorizado || &sql == &kSqlRejeitado)
        p.push_back({"chave", FiscalValorDoPar("MDF-e", "chMDFe", r.Chave, 44)});
    if (&sql != &kSqlRejeitado) {
        p.push_back({"protocolo", FiscalValorDoPar("MDF-e", "nProt", r.Protocolo, 30)});
        FiscalGuardarProtocoloProprio(
            tx,
            r.Protocolo,
            {frMDFe,
             id,
             &sql == &kSqlCancelado   ? fpCancelamento
             : &sql == &kSqlEncerrado ? fpEncerramento
                                      : fpAutorizacao}
        );
    }
    const std::optional<ordered_json> row = tx.QueryOne(sql, p);
    if (!row) {
        Logger().Warning(
            fmt::format("[MDFe] AtualizarStatusMDFe | id={} | {} ignorado na situação atual", id, r.Situacao)
        );
        return false;
    }
    TFiscalIndiceSegue indice;
    indice.StatusFiscal = r.Situacao == SO_ENCERRADO ? SF_AUTORIZADO : r.Situacao;
    if (const int numero = ReadInt(*row, "numero", 0); numero > 0) indice.Numero = numero;
    if (const int serie = ReadInt(*row, "serie", 0); serie > 0) indice.Serie = serie;
    if (&sql == &kSqlAutorizado) {
        indice.Chave = r.Chave;
        indice.Protocolo = r.Protocolo;
    }
    FiscalSeguirIndice(tx, TD_MDFE, id, CurrentCompanyID(), indice);
    if (r.Situacao == SO_ENCERRADO) tx.Command(kSqlIndiceEncerrado, {{"id", id}, {"empresa", CurrentCompanyID()}});
    return true;
}

namespace {
// The refusal for an MDF-e the guard did not take.
std::string RecusaMDFe(TCommandBase& cmd, TFiscalReserva& reserva, TFiscalTomada t, int id, std::string_view regra) {
    if (t == ftEmCurso || t == ftAguardando) return reserva.MensagemMarca(t);
    if (cmd.ExecuteScalar(kSqlSituacaoEnvio, {{"id", id}, {"idemp", cmd.CurrentCompanyID()}}).is_null())
        return "MDF-e não encontrado";
    return std::string(regra);
}

}  // namespace

namespace {
// The identity a key of the MDF-e must carry.
constexpr TSql kSqlIdentidadeChave{"mdfe.chave.identidade", R"sql(
SELECT COALESCE(m.ide_serie, 0) AS serie, COALESCE(m.ide_nmdf, 0) AS numero, COALESCE(m.ide_cmdf, 0) AS cmdf,
       regexp_replace(COALESCE(e.cnpj, ''), '[^0-9]', '', 'g') AS cnpj, COALESCE(e.uf, '') AS uf,
       COALESCE(CAST(m.ide_cuf AS text), '') AS cuf,
       (m.ide_cuf IS NULL AND m.em_processamento IS NOT NULL) AS enviado_sem_uf,
       COALESCE(to_char(m.ide_dhemi, 'YYMM'), '') AS anomes
  FROM mdfe.mdfe m
  LEFT JOIN public.empresa e ON e.cod = m.idemp
 WHERE m.id = :id AND m.idemp = :idemp
)sql"};
}  // namespace

std::string TCommandMDFe::CodigoUfMDFe(int id) {
    const std::optional<ordered_json> doc = QueryOne(kSqlIdentidadeChave, {{"id", id}, {"idemp", CurrentCompanyID()}});
    return doc ? MDFeCodigoUfEmissao(*doc, "uf") : std::string();
}

std::string TCommandMDFe::RecusaChave(int id, std::string_view chave) {
    const std::optional<ordered_json> doc = QueryOne(kSqlIdentidadeChave, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) return "MDF-e não encontrado";
    // The state the description names, never the company's alone: one stored earlier wins.
    const std::string uf = MDFeCodigoUfEmissao(*doc, "uf");
    const std::string cnpj = ReadText(*doc, "cnpj"), anomes = ReadText(*doc, "anomes");
    const TFiscalChaveEsperada esperada{
        uf, anomes, 58, cnpj, ReadInt(*doc, "serie", 0), ReadInt(*doc, "numero", 0), ReadInt(*doc, "cmdf", 0), 0};
    return FiscalRecusaChave(chave, esperada);
}

bool TCommandMDFe::CIOTPendente(TTransaction& tx, int id) {
    return tx.QueryOne(kSqlCIOTPendente, {{"id", id}, {"idemp", CurrentCompanyID()}}).has_value();
}

int TCommandMDFe::AmbienteMDFe(int id) {
    const ordered_json amb = ExecuteScalar(kSqlAmbienteDoc, {{"id", id}, {"idemp", CurrentCompanyID()}});
    return amb.is_number_integer() ? static_cast<int>(ValueInt64(amb, 2)) : 2;
}

TServerResponse TCommandMDFe::ProcessEnviar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("\"id\" obrigatório");
    // Sent under the company's own state and municipality, whatever the draft stored: a company whose municipality
    // lies elsewhere marks and sends nothing.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, CurrentCompanyID()); !recusa.empty()) {
        if (ExecuteScalar(kSqlSituacaoEnvio, {{"id", id}, {"idemp", CurrentCompanyID()}}).is_null())
            Refuse("MDF-e não encontrado");
        Refuse(recusa);
    }
    // Read before the mark is taken: a draft free to go is described under its own state or its company's.
    const std::string cuf = CodigoUfMDFe(id);
    // A decided MDF-e, or one in the bin, is never sent; two sends of one draft never meet at the service.
    TFiscalReserva reserva(*this, kGuardaMDFe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarEnvio, {{"id", id}, {"idemp", CurrentCompanyID()}}, "enviar");
        t != ftTomada) {
        if (t == ftRecusada && QueryOne(kSqlCIOTPendente, {{"id", id}, {"idemp", CurrentCompanyID()}}))
            Refuse(
                "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Consulte a operação CIOT antes "
                "de transmitir o MDF-e."
            );
        Refuse(RecusaMDFe(*this, reserva, t, id, "Somente MDF-e em rascunho pode ser transmitido"));
    }
    const int empresaAmb = FCanal.CarregarEmpresa().AmbienteDB;
    const ordered_json tpamb = ExecuteScalar(
        kSqlFixarIdentidade,
        {{"id", id},
         {"idemp", CurrentCompanyID()},
         {"cmdf", FiscalCodigoChave()},
         {"cuf", cuf},
         {"tpamb", empresaAmb >= 1 ? empresaAmb : 2}}
    );
    const std::string ini = BuildMDFeINI(id);
    if (ini.empty()) Refuse("Falha ao gerar INI do MDF-e");
    Logger().Info(fmt::format("[MDFe] enviar | id={} | INI={} chars", id, ini.size()));
    ordered_json req = {{"ini_mdfe", ini}, {"mdfe_id", id}};
    TServerResponse r = FCanal.ProxyVexaFiscal("/mdfe/enviar", req, static_cast<int>(ValueInt64(tpamb, 2)));
    if (r.Status != rsSuccess) return FCanal.UltimoDesfecho() == fdIncerto ? reserva.Esperar("enviar", r.Message) : r;
    // The reply by its contract: an integer code, and an authorisation carries its key and protocol.
    TFiscalContrato contrato(r.Data);
    TResultadoMDFe resultado;
    resultado.CStat = contrato.CodigoExigido("cStat", true, false);
    resultado.Chave = resultado.CStat == 100 ? contrato.TextoExigido("chMDFe") : contrato.Texto("chMDFe");
    resultado.Protocolo = resultado.CStat == 100 ? contrato.TextoExigido("nProt") : contrato.Texto("nProt");
    resultado.Motivo = contrato.Texto("xMotivo");
    FiscalExigirVeredito(contrato, resultado.CStat, resultado.Motivo);
    FiscalExigirSemDuplicidade(contrato, resultado.CStat, resultado.Motivo, "/mdfe/enviar");
    FiscalExigirCodigoDoFluxo(contrato, resultado.CStat, FiscalEnvioRegistrado, resultado.Motivo);
    FiscalExigirProtocolo(contrato, resultado.Protocolo);
    // An authorisation's protocol is stored as this MDF-e's: never one held for another event.
    if (resultado.CStat == 100 && contrato.Cumprido())
        FiscalExigirProtocoloProprio(*this, contrato, resultado.Protocolo, {frMDFe, id, fpAutorizacao});
    // A duplicate says the authority already holds this MDF-e, a denial has no state an MDF-e can take: neither is a
    // rejection that frees the draft; the query (or an outside decision) settles it.
    if (resultado.CStat != 100 && FiscalEnvioRegistrado(resultado.CStat))
        contrato.Quebrar(fmt::format("cStat {} sem rejeição: {}", resultado.CStat, resultado.Motivo));
    else if (resultado.CStat != 100)
        FiscalExigirRecusaSemRegistro(contrato, r.Data, "/mdfe/enviar");
    // A key that is not this MDF-e's own is never stored: the MDF-e waits for the query of its own key.
    if (!resultado.Chave.empty())
        if (const std::string recusa = RecusaChave(id, resultado.Chave); !recusa.empty()) {
            contrato.Quebrar("chMDFe: " + recusa);
            resultado.Chave.clear();
        }
    if (!contrato.Cumprido()) {
        // The key the reply names, when it is this MDF-e's, is kept for the query.
        return reserva.Esperar("enviar", contrato.Falha(), &r.Data, [&](TTransaction& tx) {
            if (!resultado.Chave.empty())
                tx.Command(
                    kSqlChaveDaResposta, {{"chave", resultado.Chave}, {"id", id}, {"idemp", CurrentCompanyID()}}
                );
        });
    }
    if (resultado.Motivo.empty()) resultado.Motivo = r.Message;
    resultado.Situacao = resultado.CStat == 100 ? SF_AUTORIZADO : SF_REJEITADO;
    if (!reserva.Registrar("enviar", r.Data, [&](TTransaction& tx) { AtualizarStatusMDFe(tx, id, resultado); }))
        return reserva.NaoGravado();
    if (resultado.CStat != 100) {
        r.Status = rsError;
        r.Message = fmt::format("MDF-e rejeitado (cStat {}): {}", resultado.CStat, resultado.Motivo);
    }
    return r;
}

TServerResponse TCommandMDFe::Evento(
    int id, std::string_view operacao, const ordered_json& req, TFiscalRegistrado registrado, std::string_view situacao
) {
    TFiscalReserva reserva(*this, kGuardaMDFe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarEvento, {{"id", id}, {"idemp", CurrentCompanyID()}}, operacao);
        t != ftTomada)
        return Fail(reserva.MensagemMarca(t));  // the caller checked the rest of the refusal before
    ordered_json pedido = req;
    const std::string path = fmt::format("/mdfe/{}", operacao);
    TServerResponse r = FCanal.ProxyVexaFiscal(path, pedido, AmbienteMDFe(id));
    if (r.Status != rsSuccess) return FCanal.UltimoDesfecho() == fdIncerto ? reserva.Esperar(operacao, r.Message) : r;
    // The event's own result decides over the batch's code beside it.
    const ordered_json veredito = FiscalVereditoDoEvento(r.Data);
    TFiscalContrato contrato(veredito);
    const int cstat = contrato.CodigoExigido("cStat", true, false);
    std::string motivo = contrato.Texto("xMotivo");
    FiscalExigirVeredito(contrato, cstat, motivo);
    FiscalExigirSemDuplicidade(contrato, cstat, motivo, path);
    // Another event's code (a closing answered 101) is no refusal of this one: stored as one, the MDF-e would read as
    // cancelled; it waits for the query.
    FiscalExigirCodigoDoFluxo(contrato, cstat, registrado, motivo);
    FiscalExigirTipoEvento(contrato, r.Data, situacao == SF_CANCELADO ? kTpEventoCancelamento : kTpEventoEncerramento);
    FiscalExigirAutorDoEvento(
        contrato,
        r.Data,
        situacao == SF_CANCELADO ? kTpEventoCancelamento : kTpEventoEncerramento,
        ReadText(req, "ch_mdfe"),
        {},
        "do MDF-e"
    );
    // A verdict about another key is not this MDF-e's.
    if (const std::string nomeada = contrato.Texto("chMDFe"); !nomeada.empty() && nomeada != ReadText(req, "ch_mdfe"))
        contrato.Quebrar("chMDFe: a resposta fala de outra chave");
    if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, ReadText(req, "ch_mdfe")); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");
    // A cancellation the authority already holds cancels too, named with this MDF-e's key and its protocol.
    const bool jaCancelado = situacao == SF_CANCELADO && FiscalJaCancelado(cstat);
    if (jaCancelado && contrato.Texto("chMDFe").empty()) contrato.Quebrar("chMDFe ausente");
    const bool aceito = registrado(cstat) || jaCancelado;
    // An event the authority registered (a cancellation, a closing) names its protocol, as every kind's does; an
    // event's protocol is its own, never one the tenant holds for another event.
    const std::string nProt = aceito ? TrimCopy(contrato.Texto("nProt")) : std::string();
    if (aceito)
        FiscalExigirProtocoloDoRegistro(contrato, nProt, situacao == SF_CANCELADO ? "cancelamento" : "encerramento");
    if (aceito && contrato.Cumprido())
        FiscalExigirProtocoloProprio(
            *this, contrato, nProt, {frMDFe, id, situacao == SF_CANCELADO ? fpCancelamento : fpEncerramento}
        );
    if (!contrato.Cumprido()) {
        const std::string falha = jaCancelado ? FiscalMotivoJaCancelado(cstat, contrato) : contrato.Falha();
        return reserva.Esperar(operacao, falha, &r.Data);
    }
    if (motivo.empty()) motivo = r.Message;
    const bool gravado = reserva.Registrar(operacao, r.Data, [&](TTransaction& tx) {
        if (aceito)
            AtualizarStatusMDFe(tx, id, {situacao, cstat, {}, nProt, motivo});
        else
            tx.Command(
                kSqlEventoRecusado, {{"id", id}, {"idemp", CurrentCompanyID()}, {"cstat", cstat}, {"xmotivo", motivo}}
            );
    });
    if (!gravado) return reserva.NaoGravado();
    if (!aceito) {
        // The authority refused the event: stored as given, answered as the failure it is.
        r.Status = rsError;
        r.Message = fmt::format("SEFAZ rejeitou o evento (cStat {}): {}", cstat, motivo);
    }
    return r;
}

TServerResponse TCommandMDFe::ProcessCancelar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("\"id\" obrigatório");
    const std::optional<ordered_json> doc = QueryOne(kSqlEvento, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) Refuse("MDF-e não encontrado");
    if (const TFiscalMarca m = FiscalMarca(*this, kGuardaMDFe, id); m != fmNenhuma)
        Refuse(FiscalMensagemMarca(kGuardaMDFe, m));
    if (ReadText(*doc, "status") != "A" || ReadBool(*doc, "cancelado") || ReadText(*doc, "chave").empty() ||
        ReadText(*doc, "protocolo").empty())
        Refuse("Somente MDF-e autorizado pode ser cancelado");
    // The authority's justification: at most 255 characters, no NUL nor other control character.
    if (std::string recusa = FiscalRecusaTextoEvento(params, "justificativa", 255); !recusa.empty())
        Refuse(std::move(recusa));
    const ordered_json req = {
        {"ch_mdfe", ReadText(*doc, "chave")},
        {"n_prot", ReadText(*doc, "protocolo")},
        {"x_just", ReadText(params, "justificativa")},
        {"mdfe_id", id}};
    // 101 or the event registered (135) cancels: any other code is the authority's refusal, stored as given.
    TServerResponse r = Evento(id, "cancelar", req, FiscalCancelamentoRegistrado, SF_CANCELADO);
    return r;
}

TServerResponse TCommandMDFe::ProcessEncerrar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("\"id\" obrigatório");
    const std::optional<ordered_json> doc = QueryOne(kSqlEvento, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) Refuse("MDF-e não encontrado");
    if (const TFiscalMarca m = FiscalMarca(*this, kGuardaMDFe, id); m != fmNenhuma)
        Refuse(FiscalMensagemMarca(kGuardaMDFe, m));
    if (ReadText(*doc, "status") != "A") Refuse("Somente MDF-e autorizado pode ser encerrado");
    if (ReadText(*doc, "chave").empty()) Refuse("MDF-e sem chave de acesso — autorize antes de encerrar");
    if (ReadText(*doc, "protocolo").empty()) Refuse("MDF-e sem protocolo de autorização — consulte o status na SEFAZ");
    if (ReadBool(*doc, "cancelado")) Refuse("MDF-e cancelado não pode ser encerrado");
    const std::string chave = ReadText(*doc, "chave");
    const std::string protocolo = ReadText(*doc, "protocolo");
    // A code sent as a number is checked as its digits: a value sent is never replaced by the document's own.
    const auto enviado = params.find("c_mun");
    std::string cmun = enviado != params.end() && !enviado->is_null() && !enviado->is_string()
                           ? enviado->dump()
                           : TrimCopy(ReadText(params, "c_mun"));
    if (cmun.empty()) cmun = TrimCopy(ReadText(*doc, "cmun"));
    // Both go into the event's text: a municipality's IBGE code and a real date, nothing else.
    if (!cmun.empty() &&
        (cmun.size() != 7 || !std::all_of(cmun.begin(), cmun.end(), [](char c) { return c >= '0' && c <= '9'; })))
        Refuse("Município de encerramento inválido em \"c_mun\": informe o código IBGE de 7 dígitos; nada foi enviado");
    const std::string dtEnc = ReadDate(params, "dt_enc").value_or(std::string());
    Logger().Info(
        fmt::format("[MDFe] encerrar id={} ch={}... prot={} cmun={}", id, chave.substr(0, 10), protocolo, cmun)
    );
    const ordered_json req = {
        {"ch_mdfe", chave},
        {"n_prot", protocolo},
        {"c_mun", cmun},
        {"cnpj_enc", ReadText(*doc, "cnpj")},
        {"dt_enc", dtEnc},
        {"mdfe_id", id}};
    return Evento(id, "encerrar", req, FiscalEncerramentoRegistrado, SO_ENCERRADO);
}

namespace {
// The state a query's verdict is compared with when its statement moved nothing (already there, or not possible).
constexpr TSql kSqlSituacaoConsulta{"mdfe.consultar.situacao", R"sql(
SELECT CASE WHEN status = 'F' THEN 'ENCERRADO'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'CANCELADO'
            WHEN status = 'A' THEN 'AUTORIZADO'
            ELSE 'RASCUNHO' END AS situacao,
       TRIM(COALESCE(protocolo, '')) AS protocolo
  FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandMDFe::ProcessConsultar(const ordered_json& params) {
    TServerResponse r = ConsultarNoServico(params);
    FiscalDizerSituacaoGravada(*this, kGuardaMDFe, ReadInt(params, "id", 0), r);
    return r;
}

TServerResponse TCommandMDFe::ConsultarNoServico(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("\"id\" obrigatório");
    // The row as it stands before the query goes out: its result is stored only on this very row.
    const TFiscalEspera visto = FiscalVersaoAtual(*this, kGuardaMDFe, id);
    const std::optional<ordered_json> doc = QueryOne(kSqlEvento, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) Refuse("MDF-e não encontrado");
    const std::string status = ReadText(*doc, "status");
    // A document in the bin is not recorded: the user restores it first.
    if (status == "X") Refuse("MDF-e na lixeira: restaure-o antes de consultar; nada foi enviado");
    const bool rascunho = status.empty() || status == "L";
    std::string chave = ReadText(*doc, "chave");
    // A draft's key kept from an earlier reply is used only while it is still this MDF-e's.
    if (rascunho && !chave.empty() && !RecusaChave(id, chave).empty()) chave.clear();
    // A send, cancellation or closure out at the service is decided by its own reply.
    if (FiscalMarca(*this, kGuardaMDFe, id) == fmEmCurso) return FiscalConsultaEmCurso(kGuardaMDFe);
    ordered_json req = {{"chave", chave}, {"mdfe_id", id}, {"ini_mdfe", BuildMDFeINI(id)}};
    TServerResponse r = FCanal.ProxyVexaFiscal("/mdfe/consultar", req, AmbienteMDFe(id));
    if (r.Status != rsSuccess) return r;
    // A 100 recovers a draft whose reply was lost, with the key and protocol the query returns; a 132/135 says it was
    // authorised and closed; a cancelled or closed MDF-e is never moved back (the statements' conditions). Only a
    // verdict (or "not found") about this MDF-e's key ends a wait; one that cannot be stored keeps it.
    TFiscalContrato contrato(r.Data);
    TResultadoMDFe resultado;
    resultado.CStat = contrato.CodigoExigido("cStat", true, false);
    resultado.Chave = contrato.Texto("chMDFe");
    resultado.Protocolo = contrato.Texto("nProt");
    const TFiscalVeredito veredito = FiscalVereditoConsulta(resultado.CStat);
    const bool encerrado = resultado.CStat == 132 || resultado.CStat == 135;
    // Closed only when the reply names no cancellation: the two never hold together for one MDF-e.
    if (encerrado) FiscalExigirSemEvento(contrato, r.Data, kTpEventoCancelamento);
    if (!resultado.Chave.empty() && !chave.empty() && resultado.Chave != chave)
        contrato.Quebrar("chMDFe: a resposta fala de outra chave");
    if (resultado.Chave.empty()) resultado.Chave = chave;
    if (veredito == fvAutorizado && (resultado.Chave.empty() || resultado.Protocolo.empty()))
        contrato.Quebrar("100 sem chave ou protocolo");
    // A cancellation or a closing is recorded only with a protocol (nothing could bring it back after); a
    // cancellation's is its own, never the authorisation's a closing's query may restate.
    if (veredito == fvCancelado || encerrado)
        FiscalExigirProtocoloDoRegistro(contrato, resultado.Protocolo, encerrado ? "encerramento" : "cancelamento");
    else if (veredito != fvNenhum)
        FiscalExigirProtocolo(contrato, resultado.Protocolo);
    // Stored as this MDF-e's authorisation or cancellation: never a protocol another record holds.
    if ((veredito != fvNenhum || encerrado) && contrato.Cumprido())
        FiscalExigirProtocoloProprio(
            *this,
            contrato,
            resultado.Protocolo,
            {frMDFe, id, veredito == fvCancelado ? fpCancelamento : fpAutorizacao, veredito != fvCancelado}
        );
    if (veredito == fvNaoConsta) FiscalExigirRecusaSemRegistro(contrato, r.Data, "/mdfe/consultar");
    // An authorisation, or any verdict about a draft, is stored only under this MDF-e's own key.
    if ((veredito == fvAutorizado || rascunho) && !resultado.Chave.empty())
        if (const std::string recusa = RecusaChave(id, resultado.Chave); !recusa.empty())
            contrato.Quebrar("chMDFe: " + recusa);
    if (!contrato.Cumprido()) return FiscalConsultaForaDoContrato(kGuardaMDFe, id, contrato, r.Data);
    resultado.Motivo = r.Message;
    const bool aguardando = !visto.Operacao.empty();
    const std::string detalhe = fmt::format("cStat {}: {}", resultado.CStat, contrato.Texto("xMotivo"));
    if (veredito == fvNenhum && !encerrado) {
        if (aguardando) return FiscalConsultaSemVeredito(kGuardaMDFe, id, detalhe);
        return r;
    }
    // A verdict about no key (a draft whose key nothing named) is about no document.
    if (resultado.Chave.empty()) {
        if (aguardando)
            return FiscalConsultaSemVeredito(kGuardaMDFe, id, detalhe + " (a consulta não nomeou a chave do MDF-e)");
        return r;
    }
    resultado.Situacao = veredito == fvAutorizado  ? SF_AUTORIZADO
                         : veredito == fvCancelado ? SF_CANCELADO
                         : encerrado               ? SO_ENCERRADO
                                                   : std::string_view();
    const TSqlParams porId{{"id", id}, {"idemp", CurrentCompanyID()}};
    bool emCurso = false;
    bool vencida = false;
    bool gravado = true;  // the MDF-e holds what the reply says
    std::string atual;
    const bool decidido = InTransaction([&](TTransaction& tx) {
        emCurso = FiscalEmCursoAoGravar(tx, kGuardaMDFe, id, CurrentCompanyID());
        vencida = !emCurso && !FiscalVersaoVigente(tx, kGuardaMDFe, id, CurrentCompanyID(), visto);
        if (emCurso || vencida) return false;
        // Closed at the authority: a draft takes the authorisation (key and protocol) first.
        if (encerrado && rascunho) {
            TResultadoMDFe autorizado = resultado;
            autorizado.Situacao = SF_AUTORIZADO;
            if (resultado.Protocolo.empty() || !AtualizarStatusMDFe(tx, id, autorizado)) return false;
        }
        // A denial has no state an MDF-e can take: it keeps waiting for an outside decision.
        if (veredito == fvDenegado) return false;
        if (!resultado.Situacao.empty() && !AtualizarStatusMDFe(tx, id, resultado)) {
            // Not stored: the MDF-e already holds this very verdict (a repeated query), or it cannot take it. An
            // authorisation also names the protocol the MDF-e holds.
            const ordered_json linha = *tx.QueryOne(kSqlSituacaoConsulta, porId);
            atual = ReadText(linha, "situacao");
            gravado = atual == resultado.Situacao &&
                      (resultado.Situacao != SF_AUTORIZADO || ReadText(linha, "protocolo") == resultado.Protocolo);
            if (atual != resultado.Situacao) return false;
        }
        FiscalConfirmar(tx, kGuardaMDFe, id, CurrentCompanyID());
        return true;
    });
    if (emCurso) return FiscalConsultaEmCurso(kGuardaMDFe);
    if (vencida) return FiscalConsultaVencida(kGuardaMDFe, id, detalhe);
    if (!decidido && aguardando)
        return FiscalConsultaSemVeredito(kGuardaMDFe, id, detalhe + " (o resultado não pôde ser gravado)");
    // A reply the MDF-e does not hold is told as the disagreement it is, never as a success.
    if (!gravado)
        return Fail(fmt::format(
            "Consulta do MDF-e: a SEFAZ respondeu {}, que não foi gravado: o MDF-e segue {}", detalhe, atual
        ));
    return r;
}

// Passed through as received; the envelope sets the company's CNPJ, state and environment over the client's.
TServerResponse TCommandMDFe::ProcessConsultarNaoEncerrado(const ordered_json& params) {
    ordered_json req = params;
    return FCanal.ProxyVexaFiscal("/mdfe/consultar-nao-encerrado", req);
}

TServerResponse TCommandMDFe::ProcessStatusServico(const ordered_json& params) {
    ordered_json req = params;
    return FCanal.ProxyVexaFiscal("/mdfe/status-servico", req);
}

TServerResponse TCommandMDFe::ProcessDocumentos(const ordered_json& params) {
    return Documentos(params, false);
}
TServerResponse TCommandMDFe::ProcessEnviarEmail(const ordered_json& params) {
    return Documentos(params, true);
}

TServerResponse TCommandMDFe::Documentos(const ordered_json& params, bool email) {
    const int id = ReadInt(params, "id", 0);
    // The mail says the manifest is authorised: only one that is goes, read before the row.
    const std::optional<std::string> recusa =
        email ? FiscalRecusaEmail(*this, kGuardaMDFe, id) : std::optional<std::string>(std::string());
    const std::optional<ordered_json> doc = QueryOne(kSqlEvento, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc || !recusa) Refuse("MDF-e não encontrado");
    const std::string status = ReadText(*doc, "status");
    if (status != "A" && status != "F") Refuse("Arquivos disponíveis após autorização do MDF-e");
    if (!recusa->empty()) Refuse(*recusa);
    const std::string destinatario = TrimCopy(ReadText(params, "email"));
    if (email && !EnderecoEnvelopeValido(destinatario)) Refuse("Informe o e-mail do destinatário");
    // One e-mail of a document at a time: a second request meanwhile would mail it again.
    std::unique_ptr<TRunnerLock> trava;
    if (email && !(trava = TryRunnerLock(TAdvisoryKey{"mdfe.email", id})))
        Refuse("E-mail deste documento em processamento por outra requisição: aguarde o retorno");
    const std::string chave = ReadText(*doc, "chave");
    ordered_json req = {{"mdfe_id", id}, {"chave", chave}, {"pdf", email || ReadBool(params, "pdf", false)}};
    TServerResponse arquivos = FCanal.ProxyVexaFiscal("/mdfe/documentos", req);
    // A DAMDFE asked for comes back as the manifest's PDF, or the answer is a failure (and no mail goes out).
    // The DAMDFE prints the keys of the documents the manifest carries.
    const std::string semPdf = arquivos.Status == rsSuccess && ReadBool(req, "pdf")
                                   ? FiscalRecusaPdf(arquivos.Data, chave, ReadText(*doc, "referidas"))
                                   : std::string();
    if (!semPdf.empty() && !email) return Fail("O VexaFiscal não retornou o PDF do DAMDFE: " + semPdf);
    // Only the files the contract names go on to the client.
    if (arquivos.Status == rsSuccess) FiscalSoMembrosDoContrato(arquivos.Data, {"xml", "pdf_base64"});
    if (!email) return arquivos;
    if (arquivos.Status != rsSuccess) Refuse(arquivos.Message);
    const std::string xml = ReadText(arquivos.Data, "xml");
    const std::string pdf = ReadText(arquivos.Data, "pdf_base64");
    if (xml.empty() || pdf.empty()) Refuse("XML e PDF obrigatórios para enviar o e-mail");
    if (!semPdf.empty()) Refuse("O VexaFiscal não retornou o PDF do DAMDFE: " + semPdf + "; nenhum e-mail foi enviado");
    // The service's file is mailed as this manifest's only when it is: another key is another document.
    if (const TFiscalChaveXml doXml = FiscalChaveDoXML(xml, "MDFe"); chave.empty() || doXml.Chave != chave)
        Refuse("XML devolvido pelo VexaFiscal não é deste MDF-e (chave diferente): nada foi enviado");
    const std::optional<ordered_json> empresa = QueryOne(kSqlEmpresaEmail, {{"idemp", CurrentCompanyID()}});
    if (!empresa) Refuse("Empresa não encontrada");
    if (TrimCopy(ReadText(*empresa, "email_smtp")).empty()) Refuse("Configure o SMTP nos dados da empresa");
    // A cancellation may have been committed while the DAMDFE was made: read again right before the mail goes.
    const std::optional<std::string> agora = FiscalRecusaEmail(*this, kGuardaMDFe, id);
    if (!agora) Refuse("MDF-e não encontrado");
    if (!agora->empty()) Refuse(*agora);
    ordered_json mensagem = {
        {"smtp_host", ReadText(*empresa, "email_smtp")},
        {"smtp_port", PortaSmtp(ReadText(*empresa, "email_smtpport"))},
        {"smtp_user", ReadText(*empresa, "email_smtpuser")},
        {"smtp_passwd", ReadText(*empresa, "email_smtppasswd")},
        {"smtp_ssl", ReadBool(*empresa, "email_smtpssl", true)},
        {"destinatario", destinatario},
        {"assunto", "MDF-e - XML e DAMDFE"},
        {"corpo", "Seguem anexos o XML autorizado e o DAMDFE."},
        {"remetente_nome", ReadText(*empresa, "nome")},
        {"anexos",
         {{{"filename", chave + ".xml"}, {"content_base64", EncodeBase64(xml)}},
          {{"filename", chave + ".pdf"}, {"content_base64", pdf}}}}};
    TServerResponse r = FCanal.ProxyVexaFiscal("/nfe/email", mensagem);
    FiscalEmailRecusado(r, destinatario);
    return r;
}
