// CT-e and the fiscal service: transmission with its checks and numbering, cancellation, query, a recorded
// authorisation, correction letter, disablement, service status, DACTE and e-mail. Outcomes are stored by
// AtualizarStatusCTe in the row and the fiscal index.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fiscal/uCTeINI.hpp"
#include "commands/fiscal/uCommandCTe.hpp"
#include "commands/fiscal/uFiscalCartaCorrecao.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalInutilizacao.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "core/uBase64.hpp"
#include "core/uValueConverter.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uEmailCurl.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "Parâmetro id obrigatório";

// A member the handler adds must not come from the client: the request is refused, never silently merged.
void AdicionarNovo(ordered_json& req, std::string_view key, ordered_json value) {
    if (req.contains(key)) throw std::runtime_error(fmt::format("Membro \"{}\" já existe na requisição", key));
    req[std::string(key)] = std::move(value);
}
// A member the handler decides replaces the client's.
void Substituir(ordered_json& req, std::string_view key, ordered_json value) {
    req.erase(std::string(key));
    req[std::string(key)] = std::move(value);
}

int InteiroDe(std::string_view text) {
    return TCommandBase::GetIntField(ordered_json{{"v", TrimCopy(text)}}, "v", 0);
}
// A decimal written by the database: always a point, whatever the process locale.
double DecimalComPonto(std::string_view text) {
    const std::string t = TrimCopy(text);
    double v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}
bool Vazio(std::string_view text) {
    return TrimCopy(text).empty();
}

// The checks before transmission, in order; every failed one's message.
std::vector<std::string> ValidarCTe(const ordered_json& cte, const ordered_json& documentos) {
    using B = TCommandBase;
    std::vector<std::string> erros;
    const auto exigir = [&](bool falhou, std::string_view msg) {
        if (falhou) erros.emplace_back(msg);
    };
    const std::string cfop = B::ReadText(cte, "cfop");
    const std::string serie = B::ReadText(cte, "serie");
    exigir(Vazio(cfop) || InteiroDe(cfop) == 0, "CFOP não informado");
    exigir(Vazio(B::ReadText(cte, "rntrc")), "RNTC do transportador não informado");
    exigir(Vazio(serie) || InteiroDe(serie) == 0, "Série não informada");
    exigir(B::ReadInt(cte, "numero", 0) == 0, "Número não informado");
    exigir(DecimalComPonto(B::ReadText(cte, "valor_total")) <= 0, "Valor total deve ser maior que zero");
    exigir(Vazio(B::ReadText(cte, "remetente_razao_social")), "Razão social do remetente não informada");
    exigir(Vazio(B::ReadText(cte, "remetente_cpf_cnpj")), "CPF/CNPJ do remetente não informado");
    exigir(Vazio(B::ReadText(cte, "destinatario_razao_social")), "Razão social do destinatário não informada");
    exigir(Vazio(B::ReadText(cte, "destinatario_cpf_cnpj")), "CPF/CNPJ do destinatário não informado");
    exigir(Vazio(B::ReadText(cte, "natureza_carga")), "Natureza da carga não informada");
    exigir(B::ReadText(cte, "data_emissao").empty(), "Data de emissão não informada");
    exigir(Vazio(B::ReadText(cte, "xmun_ini")), "Município de início (origem) não informado");
    exigir(Vazio(B::ReadText(cte, "uf_ini")), "UF de início (origem) não informada");
    exigir(Vazio(B::ReadText(cte, "xmun_fim")), "Município de fim (destino) não informado");
    exigir(Vazio(B::ReadText(cte, "uf_fim")), "UF de fim (destino) não informada");
    exigir(documentos.empty(), "Nenhum documento referenciado (NF-e ou outro) informado");
    int i = 0;
    for (const ordered_json& d : documentos) {
        ++i;
        const size_t tamanho = TrimCopy(B::ReadText(d, "chave")).size();
        if (tamanho >= 1 && tamanho != 44)
            erros.push_back(fmt::format("Documento {}: chave de acesso inválida ({} dígitos, esperado 44)", i, tamanho)
            );
        const ordered_json numero = B::ReadText(d, "numero");
        if (TValueConverter::JsonToFloat(&numero, 0) == 0)
            erros.push_back(fmt::format("Documento {}: número da NF-e não informado", i));
    }
    return erros;
}

std::string MensagemValidacao(const std::vector<std::string>& erros) {
    if (erros.size() == 1) return erros.front();
    std::string msg = "Corrija os seguintes campos antes de emitir:\n";
    for (const std::string& e : erros) msg += e + "\r\n";
    return msg;
}
}  // namespace

namespace {
// Taken from a live draft (not in the bin, not authorised or cancelled) by the statement that marks it in progress.
constexpr TSql kSqlTomarRascunho{"cte.rascunho.tomar", R"sql(
UPDATE cte.cte SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Autorizado', 'Cancelado', 'Denegado') AND situacao NOT IN (2, 3)
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
// An outside record decides a draft, also one awaiting the confirmation of its send: the wait ends only with the
// record stored, and a refusal gives it back.
constexpr TSql kSqlTomarRegistro{"cte.registrar_autorizacao.tomar", R"sql(
UPDATE cte.cte SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Autorizado', 'Cancelado', 'Denegado') AND situacao NOT IN (2, 3)
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes'
        OR (em_processamento = 'infinity' AND aguarda_confirmacao = 'enviar'))
RETURNING id
)sql"};
constexpr TSql kSqlRegistroFimDaEspera{"cte.registrar_autorizacao.fim_espera", R"sql(
UPDATE cte.cte SET aguarda_confirmacao = NULL WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlRegistroEsperaDeVolta{"cte.registrar_autorizacao.espera_de_volta", R"sql(
UPDATE cte.cte SET em_processamento = 'infinity'
 WHERE id = :id AND idemp = :idemp AND aguarda_confirmacao = 'enviar' AND em_processamento <> 'infinity'
)sql"};
// Only an authorised CT-e with its key and protocol is cancelled at the authority.
constexpr TSql kSqlTomarCancelamento{"cte.cancelar.tomar", R"sql(
UPDATE cte.cte SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Cancelado')
   AND situacao = 2 AND chave_acesso <> '' AND protocolo_autorizacao <> ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
constexpr TSql kSqlSituacaoAtual{"cte.situacao_atual", R"sql(
SELECT CASE WHEN c.status IN ('L', 'Lixeira') THEN 'Lixeira'
            WHEN c.situacao = 2 OR c.status = 'Autorizado' THEN 'Autorizado'
            WHEN c.situacao = 3 OR c.status = 'Cancelado' THEN 'Cancelado'
            WHEN c.status = 'Denegado' THEN 'Denegado'
            ELSE 'Rascunho' END AS situacao,
       TRIM(COALESCE(c.protocolo_autorizacao, '')) AS protocolo_autorizacao,
       TRIM(COALESCE(c.protocolo_cancelamento, '')) AS protocolo_cancelamento
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
// Numbered after the greatest number of the company's series (as a number: '01' is series 1) among CT-e not in the
// trash whose next number is free (a number beyond the key's nine digits, or one typed far ahead, never blocks the
// sequence), past numbers voided or claimed by a voiding out at the service; the key's code is drawn here once, so a
// send repeated after a lost reply describes the same key.
constexpr TSql kSqlNumerarEnvio{"cte.enviar.numerar", R"sql(
UPDATE cte.cte c
   SET numero = CASE WHEN COALESCE(c.numero, 0) <> 0 THEN c.numero
                     ELSE (WITH RECURSIVE livre(v) AS (
                               SELECT COALESCE(MAX(n.numero), 0) + 1
                                 FROM cte.cte n
                                WHERE n.idemp = c.idemp AND LTRIM(TRIM(n.serie), '0') = LTRIM(TRIM(c.serie), '0')
                                  AND COALESCE(n.status, '') <> 'L'
                                  AND n.numero BETWEEN 1 AND 999999998
                                  AND NOT EXISTS (SELECT 1 FROM cte.cte m
                                                   WHERE m.idemp = c.idemp AND LTRIM(TRIM(m.serie), '0') = LTRIM(TRIM(c.serie), '0')
                                                     AND COALESCE(m.status, '') <> 'L' AND m.numero = n.numero + 1)
                               UNION ALL
                               SELECT f.fim + 1
                                 FROM livre
                                 JOIN LATERAL (SELECT MAX(i.num_fin) AS fim FROM nfe.inutilizacao i
                                                WHERE i.idemp = c.idemp AND livre.v BETWEEN i.num_ini AND i.num_fin
                                                  AND CAST(i.modelo AS text) = '57'
                                                  AND CAST(i.serie AS text) = LTRIM(TRIM(c.serie), '0')
                                                  AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
                                                       OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')) f
                                   ON f.fim IS NOT NULL)
                           SELECT MAX(v) FROM livre)
                END,
       cct = COALESCE(c.cct, CAST(:cct AS integer)),
       ambiente = CAST(:ambiente AS smallint)
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
// The voided number (or one a voiding out at the service claims) of the CT-e, if its number is one.
constexpr TSql kSqlCTeNumeroInutilizado{"cte.enviar.numero_inutilizado", R"sql(
SELECT c.numero, TRIM(c.serie) AS serie, i.num_ini, i.num_fin, COALESCE((i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin)), false) AS inutilizado
  FROM cte.cte c
  JOIN nfe.inutilizacao i
    ON i.idemp = c.idemp AND c.numero BETWEEN i.num_ini AND i.num_fin
   AND CAST(i.modelo AS text) = '57' AND CAST(i.serie AS text) = LTRIM(TRIM(c.serie), '0')
   AND (i.cstat = 102 OR (i.cstat = 256 AND i.num_ini = i.num_fin) OR i.em_processamento = 'infinity'
        OR i.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
 WHERE c.id = :id AND c.idemp = :idemp
 LIMIT 1
)sql"};
constexpr TSql kSqlLerEnvio{"cte.enviar.ler", R"sql(
SELECT c.cfop, c.rntrc, c.serie, c.numero, CAST(c.valor_total AS text) AS valor_total, c.remetente_razao_social,
       c.remetente_cpf_cnpj, c.destinatario_razao_social, c.destinatario_cpf_cnpj, c.natureza_carga,
       c.data_emissao, c.xmun_ini, c.uf_ini, c.xmun_fim, c.uf_fim, COALESCE(c.ambiente, 2) AS ambiente
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
constexpr TSql kSqlDocumentosEnvio{"cte.enviar.documentos", R"sql(
SELECT d.chave, d.numero FROM cte.cte_documento d WHERE d.id_cte = :id ORDER BY d.id
)sql"};
// The signed XML of a CT-e not yet authorised; an authorised one keeps the XML it was authorised with. A CT-e that
// holds a key takes only an XML of that key.
constexpr TSql kSqlGuardarAssinado{"cte.guardar_assinado", R"sql(
UPDATE cte.cte SET xml_cte_original = :xml
 WHERE id = :id AND idemp = :idemp AND situacao NOT IN (2, 3) AND COALESCE(status, '') NOT IN ('Autorizado', 'Cancelado', 'Denegado')
   AND CAST(:xml_chave AS text) <> '' AND COALESCE(NULLIF(chave_acesso, ''), CAST(:xml_chave AS text)) = CAST(:xml_chave AS text)
)sql"};

// A key read from a reply that broke its contract: kept on a draft without one, for the query that decides it.
constexpr TSql kSqlChaveDaResposta{"cte.enviar.chave_da_resposta", R"sql(
UPDATE cte.cte SET chave_acesso = :chave
 WHERE id = :id AND idemp = :idemp AND COALESCE(chave_acesso, '') = '' AND situacao NOT IN (2, 3)
)sql"};

// The refusal for a CT-e the guard did not take.
std::string RecusaCTe(TCommandBase& cmd, TFiscalReserva& reserva, TFiscalTomada t, int64_t id, std::string_view acao) {
    if (t == ftEmCurso || t == ftAguardando) return reserva.MensagemMarca(t);
    const std::optional<ordered_json> row =
        cmd.QueryOne(kSqlSituacaoAtual, {{"id", static_cast<long long>(id)}, {"idemp", cmd.CurrentCompanyID()}});
    if (!row) return "CT-e não encontrado";
    const std::string situacao = TCommandBase::ReadText(*row, "situacao");
    if (situacao == "Lixeira") return fmt::format("CT-e na lixeira não pode ser {}", acao);
    return fmt::format("CT-e não pode ser {} (situação atual: {})", acao, situacao);
}

}  // namespace

namespace {
// An XML that comes with an authorisation is kept only as the record of that very authorisation: its one protCTe
// names the key and protocol stored with an authorising code, and its infCte is the CT-e that key names. One that
// says otherwise contradicts the reply (its contract is broken); one without such a record is left out.
void ConferirXmlAutorizado(
    TFiscalContrato& contrato, std::string& xml, std::string_view chave, std::string_view protocolo
) {
    if (xml.empty()) return;
    const TFiscalXml lido = FiscalLerXml(xml);
    if (const std::string contradiz = FiscalXmlContradizAutorizacao(lido, chave, protocolo, "CTe"); !contradiz.empty())
        return contrato.Quebrar("xmlCompleto: " + contradiz);
    const TFiscalChaveXml lida = FiscalChaveDoXML(lido, "CTe");
    if (!lida.Recusa.empty()) return contrato.Quebrar("xmlCompleto: " + lida.Recusa);
    const std::string& corpo = lida.Chave;
    if (!corpo.empty() && corpo != chave) return contrato.Quebrar("xmlCompleto: infCte de outra chave");
    if (corpo.empty() || !FiscalRegistroDoXml(lido, "CTe").Recusa.empty()) {
        Logger().Warningf("[CTe] xmlCompleto sem o registro da autorização {}: não gravado", chave);
        xml.clear();
    }
}
}  // namespace

std::string TCommandCTe::RecusaNumeroInutilizado(TTransaction& tx, int64_t id, std::string_view acao) {
    const std::optional<ordered_json> row =
        tx.QueryOne(kSqlCTeNumeroInutilizado, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    if (!row) return {};
    return fmt::format(
        "Número {} da série {} {} (inutilização dos números {} a {}): o CT-e não pode ser {}",
        ReadInt(*row, "numero"),
        ReadText(*row, "serie"),
        ReadBool(*row, "inutilizado") ? "está inutilizado" : "está em inutilização",
        ReadInt(*row, "num_ini"),
        ReadInt(*row, "num_fin"),
        acao
    );
}

TServerResponse TCommandCTe::ProcessEnviar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    TFiscalReserva reserva(*this, kGuardaCTe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarRascunho, chave, "enviar"); t != ftTomada)
        return Fail(RecusaCTe(*this, reserva, t, id, "transmitido"));
    // The same lock as creation: concurrent numberings of one company never meet. A draft goes to the company's
    // environment, whatever an older save stored.
    const int ambiente = FCanal.CarregarEmpresa().AmbienteDB >= 1 ? FCanal.CarregarEmpresa().AmbienteDB : 2;
    // Described and keyed under the company's state: one whose municipality lies elsewhere is refused before a
    // number is taken.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, CurrentCompanyID()); !recusa.empty())
        return Fail(recusa);
    // A number voided, or claimed by a voiding out at the service, never goes out (the voiding claims under this
    // lock too).
    FiscalGarantirInutilizacao(*this);
    const std::string inutilizado = InTransaction(TAdvisoryKey{"cte.cte", CurrentCompanyID()}, [&](TTransaction& tx) {
        // Components left above the total by a later edit are refused before a number is taken.
        if (std::string acima = RecusaComponentesAcimaDoTotal(tx, id); !acima.empty()) return acima;
        TSqlParams p = chave;
        p.push_back({"cct", GerarCCT()});
        p.push_back({"ambiente", ambiente});
        tx.Command(kSqlNumerarEnvio, p);
        // An older draft may hold, under an empty model, the number of a live CT-e: it never goes out beside it.
        if (std::string r = RecusaNumeroRepetido(tx, id); !r.empty()) return r;
        return RecusaNumeroInutilizado(tx, id, "transmitido");
    });
    if (!inutilizado.empty()) return Fail(inutilizado);
    const std::optional<ordered_json> cte = QueryOne(kSqlLerEnvio, chave);
    if (!cte) return Fail("CT-e não encontrado");
    const std::vector<std::string> erros =
        ValidarCTe(*cte, ExecuteQuery(kSqlDocumentosEnvio, {{"id", static_cast<long long>(id)}}));
    if (!erros.empty()) return Fail(MensagemValidacao(erros));
    const std::string ini = BuildCTeINI(id);
    if (ini.empty()) return Fail("Falha ao gerar INI do CT-e");

    // The service gets the stored CT-e's description and the company's context, nothing else the client sent; a
    // client's copy of a member added here is still refused.
    ordered_json req = FiscalPedidoDosCampos(params, {"cte_id", "ini_cte"});
    AdicionarNovo(req, "cte_id", id);
    AdicionarNovo(req, "ini_cte", ini);
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/enviar", req, ReadInt(*cte, "ambiente", 2));
    if (r.Status != rsSuccess) return FCanal.UltimoDesfecho() == fdIncerto ? reserva.Esperar("enviar", r.Message) : r;

    // The reply by its contract: a code of digits as text, and an authorisation carries its key and protocol.
    TFiscalContrato contrato(r.Data);
    TResultadoCTe resultado;
    resultado.CStat = contrato.CodigoExigido("cStat", false, true);
    resultado.Chave = resultado.CStat == 100 ? contrato.TextoExigido("chCTe") : contrato.Texto("chCTe");
    resultado.Protocolo = resultado.CStat == 100 ? contrato.TextoExigido("nProt") : contrato.Texto("nProt");
    resultado.Motivo = contrato.Texto("xMotivo");
    resultado.XmlAssinado = contrato.Texto("xmlAssinado");
    resultado.XmlAutorizado = resultado.CStat == 100 ? contrato.Texto("xmlCompleto") : std::string();
    FiscalExigirVeredito(contrato, resultado.CStat, resultado.Motivo);
    FiscalExigirSemDuplicidade(contrato, resultado.CStat, resultado.Motivo, "/cte/enviar");
    FiscalExigirCodigoDoFluxo(contrato, resultado.CStat, FiscalEnvioRegistrado, resultado.Motivo);
    FiscalExigirProtocolo(contrato, resultado.Protocolo);
    // An authorisation's (or a denial's) protocol is stored as this CT-e's: never one held for another event.
    if ((resultado.CStat == 100 || FiscalUsoDenegado(resultado.CStat)) && contrato.Cumprido())
        FiscalExigirProtocoloProprio(*this, contrato, resultado.Protocolo, {frCTe, id, fpAutorizacao});
    // A duplicate says the authority already holds this CT-e (an authorisation out of time, the same): its query
    // decides (key, protocol), never a rejection.
    if (resultado.CStat != 100 && FiscalEnvioRegistrado(resultado.CStat) && !FiscalUsoDenegado(resultado.CStat))
        contrato.Quebrar(fmt::format("cStat {} (já registrado): {}", resultado.CStat, resultado.Motivo));
    else if (resultado.CStat != 100 && !FiscalEnvioRegistrado(resultado.CStat))
        FiscalExigirRecusaSemRegistro(contrato, r.Data, "/cte/enviar");
    // A key that is not this CT-e's own is never stored: the CT-e waits for the query of its own key.
    if (!resultado.Chave.empty())
        if (const std::optional<std::string> recusa = RecusaChave(id, resultado.Chave, false);
            recusa && !recusa->empty()) {
            contrato.Quebrar("chCTe: " + *recusa);
            resultado.Chave.clear();
        }
    ConferirXmlAutorizado(contrato, resultado.XmlAutorizado, resultado.Chave, resultado.Protocolo);
    if (!contrato.Cumprido()) {
        // The key the reply names, when it is this CT-e's, is kept for the query.
        return reserva.Esperar("enviar", contrato.Falha(), &r.Data, [&](TTransaction& tx) {
            if (!resultado.Chave.empty())
                tx.Command(
                    kSqlChaveDaResposta,
                    {{"chave", resultado.Chave}, {"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}}
                );
        });
    }
    resultado.Situacao = resultado.CStat == 100                                  ? "Autorizado"
                         : FiscalVereditoConsulta(resultado.CStat) == fvDenegado ? "Denegado"
                                                                                 : "Rejeitado";
    if (!reserva.Registrar("enviar", r.Data, [&](TTransaction& tx) { AtualizarStatusCTe(tx, id, resultado); }))
        return reserva.NaoGravado();
    if (resultado.CStat != 100) {
        r.Status = rsError;
        r.Message = fmt::format(
            "[{}] {}", resultado.CStat, resultado.Motivo.empty() ? std::string("Rejeição SEFAZ") : resultado.Motivo
        );
    }
    return r;
}

namespace {
// One way only: a draft (or a rejected one) becomes authorised with its key and protocol; only an authorised CT-e
// becomes cancelled, keeping its key and authorisation protocol (a query restating that one gives the cancellation
// none); nothing moves an authorised or cancelled CT-e back.
constexpr TSql kSqlAutorizado{"cte.atualizar_status.autorizado", R"sql(
UPDATE cte.cte
   SET chave_acesso = :chave, protocolo_autorizacao = :protocolo, status = 'Autorizado', situacao = 2,
       cstat = :cstat, msnstat = :msg,
       xml_cte_original = CASE WHEN CAST(:assinado_chave AS text) = CAST(:chave AS text)
                               THEN CAST(:assinado AS text) ELSE xml_cte_original END,
       xml_autorizado = CASE WHEN CAST(:autorizado AS text) <> '' THEN CAST(:autorizado AS text)
                             ELSE xml_autorizado END
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Autorizado', 'Cancelado', 'Denegado') AND situacao NOT IN (2, 3)
RETURNING numero, serie
)sql"};
// A rejection keeps the key the reply names (the draft's own, its code fixed): the way to query it later. A denial
// ('Denegado') uses the number up at the authority: it also keeps the protocol named, and never goes out again.
constexpr TSql kSqlRejeitado{"cte.atualizar_status.rejeitado", R"sql(
UPDATE cte.cte
   SET status = CAST(:status AS text), cstat = :cstat, msnstat = :msg,
       chave_acesso = COALESCE(NULLIF(CAST(:chave AS text), ''), chave_acesso),
       protocolo_autorizacao = CASE WHEN CAST(:status AS text) = 'Denegado'
                                    THEN COALESCE(NULLIF(CAST(:protocolo AS text), ''), protocolo_autorizacao)
                                    ELSE protocolo_autorizacao END,
       xml_cte_original = CASE WHEN CAST(:assinado_chave AS text) <> ''
                                AND CAST(:assinado_chave AS text)
                                    = COALESCE(NULLIF(CAST(:chave AS text), ''), NULLIF(chave_acesso, ''),
                                               CAST(:assinado_chave AS text))
                               THEN CAST(:assinado AS text) ELSE xml_cte_original END
 WHERE id = :id AND idemp = :idemp
   AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Autorizado', 'Cancelado', 'Denegado') AND situacao NOT IN (2, 3)
RETURNING numero, serie
)sql"};
constexpr TSql kSqlCancelado{"cte.atualizar_status.cancelado", R"sql(
UPDATE cte.cte
   SET status = 'Cancelado', situacao = 3, cstat = :cstat, msnstat = :msg,
       protocolo_cancelamento = CASE WHEN TRIM(CAST(:protocolo AS text)) NOT IN ('', TRIM(protocolo_autorizacao))
                                     THEN CAST(:protocolo AS text) ELSE protocolo_cancelamento END
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Cancelado') AND situacao = 2
RETURNING numero, serie
)sql"};
// A refused cancellation: the authority's code and reason on the CT-e, which stays authorised.
constexpr TSql kSqlCancelamentoRecusado{"cte.cancelar.recusado", R"sql(
UPDATE cte.cte SET cstat = :cstat, msnstat = :msg
 WHERE id = :id AND idemp = :idemp AND situacao = 2 AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Cancelado')
)sql"};
}  // namespace

bool TCommandCTe::AtualizarStatusCTe(TTransaction& tx, int64_t id, const TResultadoCTe& r) {
    if (r.Situacao.empty()) return false;
    const TSql& sql = r.Situacao == "Autorizado"  ? kSqlAutorizado
                      : r.Situacao == "Cancelado" ? kSqlCancelado
                                                  : kSqlRejeitado;
    // Each statement binds only the values it names.
    TSqlParams p{
        {"id", static_cast<long long>(id)},
        {"idemp", CurrentCompanyID()},
        {"cstat", r.CStat},
        {"msg", FiscalValorDoPar("CT-e", "xMotivo", r.Motivo, 255)},
        {"protocolo", FiscalValorDoPar("CT-e", "nProt", r.Protocolo, 20)}};
    if (&sql != &kSqlCancelado) {
        // A signed XML is kept only under the key of its one infCte, whatever other Id it carries.
        const std::string assinadoChave = FiscalExtrairChaveDoXML(r.XmlAssinado, "CTe");
        p.push_back({"assinado", assinadoChave.empty() ? std::string() : r.XmlAssinado});
        p.push_back({"assinado_chave", assinadoChave});
        p.push_back({"chave", FiscalValorDoPar("CT-e", "chCTe", r.Chave, 44)});
    }
    if (&sql == &kSqlRejeitado) p.push_back({"status", r.Situacao == "Denegado" ? "Denegado" : "Rejeitado"});
    if (&sql == &kSqlAutorizado) p.push_back({"autorizado", r.XmlAutorizado});
    if (r.Situacao != "Rejeitado")
        FiscalGuardarProtocoloProprio(
            tx, r.Protocolo, {frCTe, id, r.Situacao == "Cancelado" ? fpCancelamento : fpAutorizacao}
        );
    const std::optional<ordered_json> row = tx.QueryOne(sql, p);
    if (!row) {
        Logger().Warningf("[CTe] AtualizarStatusCTe | id={} | {} ignorado na situação atual", id, r.Situacao);
        return false;
    }
    TFiscalIndiceSegue indice;
    indice.StatusFiscal = r.Situacao == "Autorizado"  ? SF_AUTORIZADO
                          : r.Situacao == "Cancelado" ? SF_CANCELADO
                          : r.Situacao == "Denegado"  ? SF_DENEGADO
                                                      : SF_REJEITADO;
    indice.Numero = ReadInt(*row, "numero", 0);
    if (const int serie = InteiroDe(ReadText(*row, "serie")); serie > 0) indice.Serie = serie;
    if (r.Situacao == "Autorizado") {
        indice.Chave = r.Chave;
        indice.Protocolo = r.Protocolo;
        indice.PossuiXml = true;
    }
    FiscalSeguirIndice(tx, TD_CTE, id, CurrentCompanyID(), indice);
    return true;
}

namespace {
// What a client sends through for an event is bounded as the authority's fields are (a text holds at most 1000
// characters, no NUL nor other control character): no list of any length goes out or is stored.
constexpr size_t kCTeMaxTextoEvento = 1000;
constexpr size_t kCTeMaxCorrecao = 10000;
// The members of the envelope and of an event's identity (its document, key, protocol, type, sequence, issuer and
// environment), in any spelling (case, "_" and "-" aside): the server's alone. What is left of a letter's request is
// the correction itself.
constexpr std::string_view kCTeMembrosDoServidor[] = {
    "id",         "cteid",        "chave",    "chaveacesso", "chcte",    "chnfe",        "chmdfe",
    "nseqevento", "nseq",         "ambiente", "tpamb",       "tenantid", "certbase64",   "certsenha",
    "uf",         "cnpj",         "cpf",      "tpevento",    "corgao",   "dhevento",     "verevento",
    "versao",     "versaoevento", "modelo",   "mod",         "nprot",    "protocolo",    "idlote",
    "empresa",    "codemp",       "idemp",    "cscid",       "csctoken", "vexafiscalurl"};

bool CTeMembroDoServidor(std::string_view nome) {
    std::string chave;
    for (const char c : nome)
        if (c != '_' && c != '-') chave += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return std::find(std::begin(kCTeMembrosDoServidor), std::end(kCTeMembrosDoServidor), chave) !=
           std::end(kCTeMembrosDoServidor);
}

// The request without the server's members.
ordered_json CTeSemMembrosDoServidor(const ordered_json& params) {
    ordered_json resto = ordered_json::object();
    if (!params.is_object()) return resto;
    // Appended, not looked up: the request holds each name once, and a lookup per member would make a request of
    // many members cost their square.
    auto& membros = resto.get_ref<ordered_json::object_t&>();
    for (const auto& [k, v] : params.get_ref<const ordered_json::object_t&>())
        if (!CTeMembroDoServidor(k)) membros.emplace_back(k, v);
    return resto;
}
// What the authority's letter holds of a correction: the group and field changed (tag names of at most 20
// characters), the new value and the item number. One correction is given as these members, several as a list
// "correcoes" of objects holding them; nothing else, and nothing nested further, goes out.
constexpr size_t kCTeMaxNomeCorrecao = 20;
constexpr int64_t kCTeMaxItemCorrecao = 999;
std::string CTeRecusaMembroCorrecao(const ordered_json& dono, const std::string& nome, const ordered_json& valor) {
    const std::string invalido = fmt::format("Valor inválido em \"{}\": nada foi enviado", nome);
    if (nome == "nro_item") return FiscalInteiroNaFaixa(valor, 1, kCTeMaxItemCorrecao) ? std::string() : invalido;
    if (nome == "valor") return valor.is_string() || valor.is_number() ? std::string() : invalido;
    if (nome != "grupo" && nome != "campo") return invalido;
    if (!valor.is_string()) return invalido;
    return FiscalRecusaTextoEvento(dono, nome, kCTeMaxNomeCorrecao);
}
std::string CTeRecusaCorrecao(const ordered_json& correcao) {
    for (const auto& [nome, valor] : correcao.items()) {
        if (nome != "correcoes") {
            if (std::string recusa = CTeRecusaMembroCorrecao(correcao, nome, valor); !recusa.empty()) return recusa;
            continue;
        }
        if (!valor.is_array() || valor.empty()) return "Valor inválido em \"correcoes\": nada foi enviado";
        for (const ordered_json& item : valor) {
            if (!item.is_object() || item.empty()) return "Valor inválido em \"correcoes\": nada foi enviado";
            for (const auto& [membro, dado] : item.items())
                if (std::string recusa = CTeRecusaMembroCorrecao(item, membro, dado); !recusa.empty()) return recusa;
        }
    }
    return {};
}
constexpr TSql kSqlAmbiente{"cte.ambiente", R"sql(
SELECT COALESCE(ambiente, 2) AS ambiente FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlIdentidade{"cte.identidade", R"sql(
SELECT chave_acesso, protocolo_autorizacao, COALESCE(ambiente, 2) AS ambiente FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

int TCommandCTe::AmbienteCTe(int64_t id) {
    const std::optional<ordered_json> row =
        QueryOne(kSqlAmbiente, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    return row ? ReadInt(*row, "ambiente", 2) : 2;
}

TServerResponse TCommandCTe::ProcessCancelar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    // The cancellation names the stored CT-e of the session's company, never a key the client sends.
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    // What the client sends is bounded as the authority's justification is; only the justification goes out, with
    // the server's own members: no event type, sequence, environment or key of the client's.
    if (std::string recusa =
            FiscalRecusaMembrosEvento(CTeSemMembrosDoServidor(params), "O cancelamento", 255, kCTeMaxCorrecao);
        !recusa.empty())
        return Fail(std::move(recusa));
    ordered_json req = ordered_json::object();
    if (const auto it = params.find("justificativa"); it != params.end()) req["justificativa"] = *it;
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    TFiscalReserva reserva(*this, kGuardaCTe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarCancelamento, chave, "cancelar"); t != ftTomada)
        return Fail(RecusaCTe(*this, reserva, t, id, "cancelado"));
    const std::optional<ordered_json> doc = QueryOne(kSqlIdentidade, chave);
    if (!doc) return Fail("CT-e não encontrado");
    AdicionarNovo(req, "cte_id", id);
    // The stored key and protocol go out, never the client's.
    Substituir(req, "chave", ReadText(*doc, "chave_acesso"));
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/cancelar", req, ReadInt(*doc, "ambiente", 2));
    if (r.Status != rsSuccess) return FCanal.UltimoDesfecho() == fdIncerto ? reserva.Esperar("cancelar", r.Message) : r;
    // The event's own result decides over the batch's code beside it.
    const ordered_json veredito = FiscalVereditoDoEvento(r.Data);
    TFiscalContrato contrato(veredito);
    TResultadoCTe resultado;
    resultado.CStat = contrato.CodigoExigido("cStat", false, true);
    resultado.Protocolo = contrato.Texto("nProt");
    resultado.Motivo = contrato.Texto("xMotivo");
    FiscalExigirVeredito(contrato, resultado.CStat, resultado.Motivo);
    FiscalExigirSemDuplicidade(contrato, resultado.CStat, resultado.Motivo, "/cte/cancelar");
    FiscalExigirCodigoDoFluxo(contrato, resultado.CStat, FiscalCancelamentoRegistrado, resultado.Motivo);
    FiscalExigirTipoEvento(contrato, r.Data, kTpEventoCancelamento);
    FiscalExigirAutorDoEvento(contrato, r.Data, kTpEventoCancelamento, ReadText(*doc, "chave_acesso"), {}, "do CT-e");
    // The event registered, in time or out of it, cancels; so does a cancellation the authority already holds, named
    // with this CT-e's key and its protocol.
    const bool jaCancelado = FiscalJaCancelado(resultado.CStat);
    const bool cancela = FiscalCancelamentoRegistrado(resultado.CStat) || jaCancelado;
    if (jaCancelado && contrato.Texto("chCTe").empty()) contrato.Quebrar("chCTe ausente");
    if (cancela)
        FiscalExigirProtocoloDoRegistro(contrato, resultado.Protocolo, "cancelamento");
    else
        FiscalExigirProtocolo(contrato, resultado.Protocolo);
    // A verdict about another key is not this CT-e's.
    if (const std::string nomeada = contrato.Texto("chCTe");
        !nomeada.empty() && nomeada != ReadText(*doc, "chave_acesso"))
        contrato.Quebrar("chCTe: a resposta fala de outra chave");
    if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, ReadText(*doc, "chave_acesso")); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");
    // A cancellation's protocol is its event's own, never one the tenant holds for another event.
    if (cancela && contrato.Cumprido())
        FiscalExigirProtocoloProprio(*this, contrato, resultado.Protocolo, {frCTe, id, fpCancelamento});
    if (!contrato.Cumprido()) {
        return reserva.Esperar("cancelar", FiscalMotivoJaCancelado(resultado.CStat, contrato), &r.Data);
    }
    if (cancela) {
        resultado.Situacao = "Cancelado";
        if (!reserva.Registrar("cancelar", r.Data, [&](TTransaction& tx) { AtualizarStatusCTe(tx, id, resultado); }))
            return reserva.NaoGravado();
        return r;
    }
    // A refusal is the authority's verdict: stored as given, and answered as the failure it is.
    const bool gravado = reserva.Registrar("cancelar", r.Data, [&](TTransaction& tx) {
        tx.Command(
            kSqlCancelamentoRecusado,
            {{"id", static_cast<long long>(id)},
             {"idemp", CurrentCompanyID()},
             {"cstat", resultado.CStat},
             {"msg", FiscalValorDoPar("CT-e", "xMotivo", resultado.Motivo, 255)}}
        );
    });
    if (!gravado) return reserva.NaoGravado();
    r.Status = rsError;
    r.Message = fmt::format(
        "[{}] {}", resultado.CStat, resultado.Motivo.empty() ? std::string("Rejeição SEFAZ") : resultado.Motivo
    );
    return r;
}

namespace {
// A correction of a CT-e of the company takes its mark for the call, so it never meets a send or a cancellation.
// A letter corrects an authorised CT-e only.
constexpr TSql kSqlTomarCCe{"cte.cce.tomar", R"sql(
UPDATE cte.cte SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, '') NOT IN ('L', 'Lixeira', 'Cancelado', 'Denegado')
   AND situacao = 2 AND chave_acesso <> ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
constexpr TSql kSqlCTeCCeProxima{"cte.cce.proxima", R"sql(
SELECT COALESCE(MAX(num_evento), 0) + 1 AS prox FROM cte.cce WHERE id_cte = :doc
)sql"};
// Every row holds its sequence: a registered letter, or a pending one the authority may hold.
constexpr TSql kSqlCTeCCeUsada{"cte.cce.usada", R"sql(
SELECT 1 FROM cte.cce WHERE id_cte = :doc AND num_evento = :num_evento LIMIT 1
)sql"};
constexpr TSql kSqlCTeCCeReservar{"cte.cce.reservar", R"sql(
INSERT INTO cte.cce (id_cte, num_evento, correcao, status) VALUES (:doc, :num_evento, :correcao, 'PENDENTE')
RETURNING id
)sql"};
// A time in another form than the authority's "DD/MM/YYYY HH24:MI:SS" is read as absent, so an accepted letter is
// never lost to a conversion error.
constexpr TSql kSqlCTeCCeGravar{"cte.cce.gravar", R"sql(
UPDATE cte.cce
   SET dhevento = COALESCE(CASE WHEN CAST(:dhevento AS text) ~ '^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}'
                                THEN TO_TIMESTAMP(:dhevento, 'DD/MM/YYYY HH24:MI:SS') END, NOW()),
       status = :status, xretorno = :xretorno, nprot = :nprot
 WHERE id = :id AND status = 'PENDENTE'
)sql"};
constexpr TSql kSqlCTeCCeDescartar{"cte.cce.descartar", R"sql(
DELETE FROM cte.cce WHERE id = :id AND status = 'PENDENTE'
)sql"};
constexpr TSql kSqlCTeCCeIncerta{"cte.cce.incerta", R"sql(
UPDATE cte.cce SET xretorno = :xretorno WHERE id = :id AND status = 'PENDENTE'
)sql"};
// A pending letter's row is as old as its reservation; past a mark's fifteen minutes its call is over for sure.
constexpr TSql kSqlCTeCCePendentes{"cte.cce.pendentes", R"sql(
SELECT id, num_evento, dhevento < LOCALTIMESTAMP - INTERVAL '15 minutes' AS vencida
  FROM cte.cce WHERE id_cte = :doc AND status = 'PENDENTE'
 ORDER BY num_evento
)sql"};
constexpr TSql kSqlCTeCCeLiberar{"cte.cce.liberar", R"sql(
DELETE FROM cte.cce WHERE id = :id AND status = 'PENDENTE' AND dhevento < LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};
constexpr TFiscalFamiliaCCe kCartaCorrecaoCTe{
    "neste CT-e",
    "O CT-e",
    "do CT-e",
    "chCTe",
    "cte.cce",
    kSqlCTeCCeProxima,
    kSqlCTeCCeUsada,
    kSqlCTeCCeReservar,
    kSqlCTeCCeGravar,
    kSqlCTeCCeDescartar,
    kSqlCTeCCeIncerta,
    kSqlCTeCCePendentes,
    kSqlCTeCCeLiberar,
    frCCeCTe,
    "/cte/cce"};
}  // namespace

namespace {
constexpr TSql kSqlLerConsulta{"cte.consultar.ler", R"sql(
SELECT chave_acesso, COALESCE(ambiente, 2) AS ambiente, COALESCE(xml_cte_original, '') AS xml_cte_original,
       (situacao IN (2, 3) OR COALESCE(status, '') IN ('Autorizado', 'Cancelado')) AS fechado,
       COALESCE(status, '') IN ('L', 'Lixeira') AS lixeira
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

bool TCommandCTe::ChaveAtual(int64_t id, std::string_view chave) {
    if (chave.empty()) return false;
    const std::optional<std::string> recusa = RecusaChave(id, chave, false);
    return recusa && recusa->empty();
}

std::string TCommandCTe::GerarXmlAssinado(int64_t id, int ambiente) {
    const std::string ini = BuildCTeINI(id);
    if (ini.empty()) return {};
    ordered_json gerar = {{"cte_id", id}, {"ini_cte", ini}};
    const TServerResponse r = FCanal.ProxyVexaFiscal("/cte/gerar-xml", gerar, ambiente);
    TFiscalContrato contrato(r.Data);
    const std::string xml = r.Status == rsSuccess ? contrato.Texto("xmlAssinado") : std::string();
    if (xml.empty()) return {};
    // A description signed under another key (number, series, code, issuer) is not this CT-e's.
    if (!ChaveAtual(id, FiscalExtrairChaveDoXML(xml, "CTe"))) {
        Logger().Warningf(
            "[CTe] gerar-xml id={} | XML assinado com chave de outro documento ignorado: {}",
            id,
            FiscalExtrairChaveDoXML(xml, "CTe")
        );
        return {};
    }
    return xml;
}

TServerResponse TCommandCTe::ProcessConsultar(const ordered_json& params) {
    TServerResponse r = ConsultarNoServico(params);
    FiscalDizerSituacaoGravada(*this, kGuardaCTe, ReadInt64(params, "id", 0), r);
    return r;
}

TServerResponse TCommandCTe::ConsultarNoServico(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    // The stored CT-e's id, key and signed description go out, nothing else of the request (a client's copy of a
    // member added here is still refused).
    ordered_json req = FiscalPedidoDosCampos(params, {"cte_id", "xml_cte_original"});
    std::string assinado;
    int ambiente = 0;
    bool aguardando = false;
    // Only a CT-e of the session's company is queried, under its own key: never a key the client names.
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    // The row as it stands before the query goes out: its result is stored only on this very row, so nothing is
    // written before the reply (a signed description generated here is kept with the result).
    const TFiscalEspera visto = FiscalVersaoAtual(*this, kGuardaCTe, id);
    // A send or cancellation out at the service is decided by its own reply.
    const TFiscalMarca marca = FiscalMarca(*this, kGuardaCTe, id);
    if (marca == fmEmCurso) return FiscalConsultaEmCurso(kGuardaCTe);
    AdicionarNovo(req, "cte_id", id);
    const std::optional<ordered_json> row =
        QueryOne(kSqlLerConsulta, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail("CT-e não possui chave de acesso — emita primeiro.");
    // A document in the bin is not recorded: the user restores it first.
    if (ReadBool(*row, "lixeira")) return Fail("CT-e na lixeira: restaure-o antes de consultar; nada foi enviado");
    ambiente = ReadInt(*row, "ambiente", 2);
    assinado = ReadText(*row, "xml_cte_original");
    std::string chave = ReadText(*row, "chave_acesso");
    aguardando = !visto.Operacao.empty();
    std::string gerado;  // generated for this query, not yet stored
    const auto gerar = [&] {
        gerado = GerarXmlAssinado(id, ambiente);
        return gerado;
    };
    // A CT-e not yet authorised is queried under its current key only: a key or signed XML kept from an earlier
    // number (a draft renumbered after a rejection) names another document.
    if (!ReadBool(*row, "fechado")) {
        if (!ChaveAtual(id, chave)) chave.clear();
        if (!assinado.empty() && !ChaveAtual(id, FiscalExtrairChaveDoXML(assinado, "CTe"))) assinado.clear();
        // A CT-e whose send lost its reply has no key stored: its signed description names it (its code is fixed).
        if (chave.empty() && aguardando) {
            if (assinado.empty()) assinado = gerar();
            chave = FiscalExtrairChaveDoXML(assinado, "CTe");
            if (chave.empty())
                return FiscalConsultaSemVeredito(kGuardaCTe, id, "a chave atual do CT-e não pôde ser obtida");
        }
    }
    if (chave.empty()) return Fail("CT-e não possui chave de acesso — emita primeiro.");
    Substituir(req, "chave", chave);
    if (assinado.empty()) assinado = gerar();
    if (!assinado.empty()) AdicionarNovo(req, "xml_cte_original", assinado);
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/consultar", req, ambiente);
    if (r.Status != rsSuccess) return r;
    // The current key was queried: a 100 authorises a CT-e not yet authorised (a lost reply), a 101 cancels an
    // authorised one with its protocol, a denial uses the number up; none moves an authorised or cancelled CT-e back.
    // Only a verdict (or "not found") about that key ends a wait.
    TFiscalContrato contrato(r.Data);
    TResultadoCTe resultado;
    resultado.CStat = contrato.CodigoExigido("cStat", false, true);
    const TFiscalVeredito veredito = FiscalVereditoConsulta(resultado.CStat);
    resultado.Protocolo = veredito == fvAutorizado ? contrato.TextoExigido("nProt") : contrato.Texto("nProt");
    resultado.Motivo = contrato.Texto("xMotivo");
    resultado.XmlAutorizado = veredito == fvAutorizado ? contrato.Texto("xmlCompleto") : std::string();
    resultado.Chave = ReadText(req, "chave");
    // A cancellation is recorded only with its own protocol: never without one (nothing could bring it back after),
    // nor under the authorisation's.
    if (veredito == fvCancelado)
        FiscalExigirProtocoloDoRegistro(contrato, resultado.Protocolo, "cancelamento");
    else if (veredito != fvNenhum)
        FiscalExigirProtocolo(contrato, resultado.Protocolo);
    // Stored as this CT-e's authorisation (or denial) or cancellation: never a protocol another record holds.
    if (veredito != fvNenhum && contrato.Cumprido())
        FiscalExigirProtocoloProprio(
            *this,
            contrato,
            resultado.Protocolo,
            {frCTe, id, veredito == fvCancelado ? fpCancelamento : fpAutorizacao, veredito != fvCancelado}
        );
    if (veredito == fvNaoConsta) FiscalExigirRecusaSemRegistro(contrato, r.Data, "/cte/consultar");
    if (const std::string nomeada = contrato.Texto("chCTe"); !nomeada.empty() && nomeada != resultado.Chave)
        contrato.Quebrar("chCTe: a resposta fala de outra chave");
    std::string novo = contrato.Texto("xmlAssinado");
    // A signed description that names a key names the queried one, from its one infCte; any other is a broken reply.
    if (const TFiscalChaveXml lida = FiscalChaveDoXML(novo, "CTe"); !novo.empty() && !lida.Recusa.empty())
        contrato.Quebrar("xmlAssinado: " + lida.Recusa);
    else if (!lida.Chave.empty() && lida.Chave != resultado.Chave)
        contrato.Quebrar("xmlAssinado: infCte de outra chave");
    if (FiscalExtrairChaveDoXML(novo, "CTe") != resultado.Chave) novo.clear();
    if (novo.empty()) novo = gerado;
    ConferirXmlAutorizado(contrato, resultado.XmlAutorizado, resultado.Chave, resultado.Protocolo);
    if (!contrato.Cumprido()) return FiscalConsultaForaDoContrato(kGuardaCTe, id, contrato, r.Data);
    if (veredito == fvNenhum && aguardando)
        return FiscalConsultaSemVeredito(
            kGuardaCTe, id, fmt::format("cStat {}: {}", resultado.CStat, resultado.Motivo)
        );
    resultado.Situacao = veredito == fvAutorizado  ? "Autorizado"
                         : veredito == fvCancelado ? "Cancelado"
                         : veredito == fvDenegado  ? "Denegado"
                                                   : "";
    // An authorisation is stored only under this CT-e's own key (one taken from a reply or a signed XML is checked).
    if (veredito == fvAutorizado)
        if (const std::optional<std::string> recusa = RecusaChave(id, resultado.Chave, false);
            recusa && !recusa->empty()) {
            contrato.Quebrar("chCTe: " + *recusa);
            return FiscalConsultaForaDoContrato(kGuardaCTe, id, contrato, r.Data);
        }
    // A verdict the CT-e cannot take (a cancellation of a draft, say) decides nothing: the wait stays.
    bool emCurso = false;
    bool vencida = false;
    bool gravado = true;  // the CT-e holds what the reply says
    std::string atual;
    ordered_json cartas = ordered_json::array();  // the pending letters the reply decided
    const bool decidido = InTransaction([&](TTransaction& tx) {
        emCurso = FiscalEmCursoAoGravar(tx, kGuardaCTe, id, CurrentCompanyID());
        vencida = !emCurso && !FiscalVersaoVigente(tx, kGuardaCTe, id, CurrentCompanyID(), visto);
        if (emCurso || vencida) return false;
        if (!novo.empty())
            tx.Command(
                kSqlGuardarAssinado,
                {{"xml", novo},
                 {"xml_chave", FiscalExtrairChaveDoXML(novo, "CTe")},
                 {"id", static_cast<long long>(id)},
                 {"idemp", CurrentCompanyID()}}
            );
        bool decide = veredito != fvNenhum;
        if (!resultado.Situacao.empty() && !AtualizarStatusCTe(tx, id, resultado)) {
            // Not stored: the CT-e already holds this very verdict (a repeated query), or it cannot take it.
            const ordered_json linha =
                *tx.QueryOne(kSqlSituacaoAtual, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
            atual = ReadText(linha, "situacao");
            const std::string protocolo =
                ReadText(linha, resultado.Situacao == "Cancelado" ? "protocolo_cancelamento" : "protocolo_autorizacao");
            gravado = atual == resultado.Situacao &&
                      (TrimCopy(resultado.Protocolo).empty() || protocolo == TrimCopy(resultado.Protocolo));
            decide = decide && atual == resultado.Situacao;
        }
        // The authority answered for the CT-e itself: its list of events decides the letters left pending.
        if (gravado && (veredito == fvAutorizado || veredito == fvCancelado))
            cartas = FiscalDecidirCCePendentes(*this, kCartaCorrecaoCTe, id, r.Data, resultado.Chave);
        if (decide) FiscalConfirmar(tx, kGuardaCTe, id, CurrentCompanyID());
        return decide;
    });
    if (emCurso) return FiscalConsultaEmCurso(kGuardaCTe);
    if (vencida)
        return FiscalConsultaVencida(kGuardaCTe, id, fmt::format("cStat {}: {}", resultado.CStat, resultado.Motivo));
    if (!decidido && veredito != fvNenhum && aguardando)
        return FiscalConsultaSemVeredito(
            kGuardaCTe, id, fmt::format("cStat {} não pôde ser gravado: {}", resultado.CStat, resultado.Motivo)
        );
    // A reply the CT-e does not hold is told as the disagreement it is, never as a success.
    if (!gravado)
        return Fail(fmt::format(
            "Consulta do CT-e: a SEFAZ respondeu cStat {} ({}), que não foi gravado: o CT-e segue {}",
            resultado.CStat,
            resultado.Motivo,
            atual
        ));
    if (!cartas.empty()) r.Data["cartas_correcao"] = std::move(cartas);
    return r;
}

namespace {
// The identity a key of the CT-e must carry, and whether another CT-e of the company already holds that key.
constexpr TSql kSqlIdentidadeChave{"cte.chave.identidade", R"sql(
SELECT c.serie, COALESCE(c.numero, 0) AS numero, COALESCE(to_char(c.data_emissao, 'YYMM'), '') AS anomes,
       regexp_replace(COALESCE(e.cnpj, ''), '[^0-9]', '', 'g') AS cnpj, COALESCE(e.uf, '') AS uf,
       COALESCE(c.cct, 0) AS cct, COALESCE(CAST(c.tipo_emissao AS text), '') AS tipo_emissao,
       EXISTS (SELECT 1 FROM cte.cte o
                WHERE o.idemp = c.idemp AND o.id <> c.id AND o.chave_acesso = CAST(:chave AS text)) AS de_outro
  FROM cte.cte c
  LEFT JOIN public.empresa e ON e.cod = c.idemp
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
}  // namespace

std::optional<std::string> TCommandCTe::RecusaChave(int64_t id, std::string_view chave, bool registro) {
    const std::optional<ordered_json> doc = QueryOne(
        kSqlIdentidadeChave,
        {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}, {"chave", std::string(chave)}}
    );
    if (!doc) return std::nullopt;
    const std::string uf = ReadText(*doc, "uf"), anomes = ReadText(*doc, "anomes"), cnpj = ReadText(*doc, "cnpj");
    const TFiscalChaveEsperada esperada{
        uf,
        registro ? std::string_view(anomes) : std::string_view(),
        57,
        cnpj,
        InteiroDe(ReadText(*doc, "serie")),
        ReadInt(*doc, "numero", 0),
        ReadInt(*doc, "cct", 0),
        // A key recorded from outside carries the CT-e's own emission form, normal when none is stored (as the
        // description sent says): a contingency key is another document.
        registro ? std::max(1, InteiroDe(ReadText(*doc, "tipo_emissao"))) : 0};
    if (std::string recusa = FiscalRecusaChave(chave, esperada); !recusa.empty()) return recusa;
    if (registro && ReadBool(*doc, "de_outro")) return std::string("Chave de acesso já registrada em outro CT-e");
    return std::string();
}

namespace {
// A key another CT-e holds is not this one's.
constexpr TSql kSqlChaveDeOutro{"cte.registrar_autorizacao.chave_de_outro", R"sql(
SELECT 1 FROM cte.cte WHERE idemp = :idemp AND id <> :id AND chave_acesso = CAST(:chave AS text) LIMIT 1
)sql"};
constexpr std::string_view kChaveDeOutroCTe = "Chave de acesso já registrada em outro CT-e";
}  // namespace

TServerResponse TCommandCTe::ProcessRegistrarAutorizacao(const ordered_json& params) {
    const int id = ReadLenientId(params, "id");
    const std::string chave = ReadText(params, "chave", {}, true);
    const std::string nprot = ReadText(params, "nprot", {}, true);
    if (id < 1) return Fail("id do CT-e é obrigatório");
    if (chave.empty()) return Fail("chave de acesso é obrigatória");
    if (nprot.empty()) return Fail("protocolo de autorização é obrigatório");
    if (const std::string forma = FiscalRecusaProtocolo(nprot); !forma.empty())
        return Fail(fmt::format("protocolo de autorização inválido: {}", forma));
    // A result reported by an outside agent instead of the authority is a control: the configuration right.
    if (!HoldsRightOfControl(*this, "cte.registrar_autorizacao")) return Fail(std::string(kSemDireitoConfiguracao));
    const TSqlParams porId{{"id", id}, {"idemp", CurrentCompanyID()}};
    const std::optional<std::string> recusa = RecusaChave(id, chave, true);
    if (!recusa) return Fail("CT-e não encontrado");
    if (!recusa->empty()) return Fail(*recusa);
    // A protocol names one event of one document: one the tenant holds for another event is not this CT-e's
    // authorisation; nor is a key another CT-e holds this one's.
    const TFiscalDonoProtocolo dono{frCTe, id, fpAutorizacao};
    const TSqlParams identidade{{"idemp", CurrentCompanyID()}, {"id", id}, {"chave", chave}};
    if (const std::string outro = FiscalProtocoloDeOutro(*this, nprot, dono); !outro.empty())
        return Fail("Protocolo já registrado " + outro);
    if (QueryOne(kSqlChaveDeOutro, identidade)) return Fail(std::string(kChaveDeOutroCTe));
    TFiscalReserva reserva(*this, kGuardaCTe, id);
    // Only a live draft (or one awaiting its send's confirmation) is taken, so two records never mix.
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarRegistro, porId); t != ftTomada)
        return Fail(RecusaCTe(*this, reserva, t, id, "registrado como autorizado"));
    TResultadoCTe resultado;
    resultado.Situacao = "Autorizado";
    resultado.CStat = 100;
    resultado.Chave = chave;
    resultado.Protocolo = nprot;
    resultado.Motivo = "Autorizado o uso do CT-e";
    // Checked again where it is stored, one record of the company at a time: two records at once never give one
    // protocol or key to two CT-e.
    std::string recusaAoGravar;
    try {
        recusaAoGravar =
            InTransaction(TAdvisoryKey{"cte.registrar_autorizacao", CurrentCompanyID()}, [&](TTransaction& tx) {
                std::string deOutro = FiscalProtocoloDeOutroNa(tx, nprot, dono);
                if (!deOutro.empty()) deOutro = "Protocolo já registrado " + deOutro;
                if (deOutro.empty() && tx.QueryOne(kSqlChaveDeOutro, identidade)) deOutro = kChaveDeOutroCTe;
                if (!deOutro.empty()) {
                    tx.Command(kSqlRegistroEsperaDeVolta, porId);  // the send's outcome is still unknown
                    return deOutro;
                }
                AtualizarStatusCTe(tx, id, resultado);
                tx.Command(kSqlRegistroFimDaEspera, porId);
                reserva.Concluir(tx);
                return deOutro;
            });
    } catch (...) {
        ExecuteCommand(kSqlRegistroEsperaDeVolta, porId);
        throw;
    }
    if (!recusaAoGravar.empty()) return Fail(recusaAoGravar);
    return Ok(
        "CT-e registrado como Autorizado (protocolo " + nprot + ")",
        {{"id", id}, {"nprot", nprot}, {"chave", chave}, {"cstat", 100}}
    );
}

TServerResponse TCommandCTe::ProcessCCe(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    // The letter names the stored CT-e of the session's company, under its mark, never a key the client sends.
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const int pedido = FiscalSequenciaCCePedida(params);
    if (pedido < 0) return Fail(FiscalRecusaSequenciaCCe());
    const ordered_json correcao = CTeSemMembrosDoServidor(params);
    if (correcao.empty()) return Fail("Informe a correção do CT-e: nada foi enviado");
    if (std::string recusa = FiscalRecusaMembrosEvento(correcao, "A correção", kCTeMaxTextoEvento, kCTeMaxCorrecao);
        !recusa.empty())
        return Fail(std::move(recusa));
    if (std::string recusa = CTeRecusaCorrecao(correcao); !recusa.empty()) return Fail(std::move(recusa));
    // The correction's members and the server's: the letter's identity is never the client's.
    ordered_json req = FiscalPedidoDosCampos(correcao, {"grupo", "campo", "valor", "nro_item", "correcoes"});
    AdicionarNovo(req, "cte_id", id);
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    TFiscalReserva reserva(*this, kGuardaCTe, id);
    if (const TFiscalTomada t = reserva.Tomar(kSqlTomarCCe, chave); t != ftTomada)
        return Fail(RecusaCTe(*this, reserva, t, id, "corrigido"));
    const std::optional<ordered_json> doc = QueryOne(kSqlIdentidade, chave);
    if (!doc) return Fail("CT-e não encontrado");
    const std::string chaveAcesso = ReadText(*doc, "chave_acesso");
    TFiscalCCeReservada carta;
    if (std::string recusa = FiscalReservarCCe(*this, kCartaCorrecaoCTe, id, correcao.dump(), pedido, carta);
        !recusa.empty())
        return Fail(std::move(recusa));
    Substituir(req, "chave", chaveAcesso);
    Substituir(req, "nseq_evento", carta.Seq);
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/cce", req, ReadInt(*doc, "ambiente", 2));
    return FiscalConcluirCCe(
        *this, kCartaCorrecaoCTe, carta, {"cte_id", id}, chaveAcesso, std::move(r), FCanal.UltimoDesfecho()
    );
}

namespace {
// A number a CT-e holds (any CT-e not in the bin: a draft would later go out under a voided number; one in the bin
// that holds a verdict, a key or a mark) is not free to void.
constexpr TSql kSqlInutilizacaoCTeEmUso{"cte.inutilizar.em_uso", R"sql(
SELECT id, numero,
       CASE WHEN em_processamento = 'infinity' THEN 'aguardando confirmação do VexaFiscal'
            WHEN em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes' THEN 'em processamento'
            WHEN situacao = 2 OR status = 'Autorizado' THEN 'Autorizado'
            WHEN situacao = 3 OR status = 'Cancelado' THEN 'Cancelado'
            WHEN status = 'Denegado' THEN 'Denegado'
            WHEN status IN ('L', 'Lixeira') THEN 'Lixeira'
            ELSE 'Rascunho' END AS motivo
  FROM cte.cte
 WHERE idemp = :idemp AND CAST(:modelo AS text) = '57'
   AND LTRIM(TRIM(serie), '0') = CAST(:serie AS text) AND numero BETWEEN :num_ini AND :num_fin
   AND (COALESCE(status, '') NOT IN ('L', 'Lixeira') OR situacao IN (2, 3)
        OR status IN ('Autorizado', 'Cancelado', 'Denegado') OR TRIM(COALESCE(chave_acesso, '')) <> ''
        OR em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
 ORDER BY numero, id
 LIMIT 1
)sql"};
// Claimed under the numbering lock of the CT-e, so a draft numbered at the same time never lands in the range.
constexpr TFiscalFamiliaInutilizacao kInutilizacaoCTe{
    "CT-e",
    {57, 0},
    "Modelo deve ser 57 (CT-e): nada foi enviado",
    kSqlInutilizacaoCTeEmUso,
    "cte.cte",
    false,
    "/cte/inutilizar"};
}  // namespace

namespace {
// The members of a voiding the service takes; the shared check replaces each with its checked value.
constexpr std::string_view kCTeMembrosInutilizacao[] = {"num_inicial", "num_final", "serie", "ano", "motivo", "modelo"};
}  // namespace

TServerResponse TCommandCTe::ProcessInutilizar(const ordered_json& params) {
    // Only the voiding's own members go out: nothing else the client sends reaches the authority.
    ordered_json req = ordered_json::object();
    for (const std::string_view k : kCTeMembrosInutilizacao)
        if (const auto it = params.find(std::string(k)); it != params.end()) req[std::string(k)] = *it;
    const std::string cnpj = FCanal.CarregarEmpresa().CNPJ;
    return FiscalInutilizar(*this, req, kInutilizacaoCTe, cnpj, [this](ordered_json& p, TFiscalDesfecho& d) {
        TServerResponse r = FCanal.ProxyVexaFiscal("/cte/inutilizar", p);
        d = FCanal.UltimoDesfecho();
        return r;
    });
}

TServerResponse TCommandCTe::ProcessStatusServico(const ordered_json& params) {
    // Passed through as received; the envelope drops every spelling of an environment and sets the company's.
    ordered_json req = params;
    return FCanal.ProxyVexaFiscal("/cte/verificar-servico", req);
}

namespace {
constexpr TSql kSqlXmlAutorizado{"cte.xml_autorizado", R"sql(
SELECT COALESCE(xml_autorizado, '') AS xml, TRIM(COALESCE(chave_acesso, '')) AS chave
  FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"};

// A DACTE that came back without the CT-e's PDF is a failure, and nothing of the reply is answered. It prints the
// keys of the documents the CT-e carries, which its XML and INI name. Only the render's own member goes on.
TServerResponse DacteConferido(TServerResponse r, std::string_view chave, const ordered_json& pedido) {
    if (r.Status != rsSuccess) return r;
    const std::string documento = TCommandBase::ReadText(pedido, "xml_cte") + "\n" +
                                  TCommandBase::ReadText(pedido, "ini_cte") + "\n" +
                                  TCommandBase::ReadText(pedido, "xml_guardado");
    if (const std::string recusa = FiscalRecusaPdf(r.Data, chave, documento); !recusa.empty())
        return TCommandBase::Fail("O VexaFiscal não retornou o PDF do DACTE: " + recusa);
    FiscalSoMembrosDoContrato(r.Data, {"pdf_base64"});
    return r;
}
}  // namespace

TServerResponse TCommandCTe::ProcessDacte(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail("Parâmetro id obrigatório para DACTE");
    if (const std::string recusa = FiscalRecusaXmlForaDosLimites(ReadText(params, "xml_cte")); !recusa.empty())
        return Fail(recusa);
    ordered_json req = FiscalPedidoDosCampos(params, {"xml_cte"});
    if (const std::string ini = BuildCTeINI(id); !ini.empty()) AdicionarNovo(req, "ini_cte", ini);
    const std::optional<ordered_json> row =
        QueryOne(kSqlXmlAutorizado, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    if (ReadText(params, "xml_cte").empty())
        if (const std::string xml = row ? ReadText(*row, "xml") : std::string(); !xml.empty())
            AdicionarNovo(req, "xml_cte", xml);
    AdicionarNovo(req, "cte_id", id);
    TServerResponse dacte = FCanal.ProxyVexaFiscal("/cte/dacte", req, AmbienteCTe(id));
    // The stored XML's references count as well when the client sent an XML of its own.
    if (row) req["xml_guardado"] = ReadText(*row, "xml");
    return DacteConferido(std::move(dacte), row ? ReadText(*row, "chave") : std::string(), req);
}

namespace {
constexpr TSql kSqlLerEmail{"cte.email.ler", R"sql(
SELECT COALESCE(CAST(numero AS text), '') AS numero, COALESCE(destinatario_email, '') AS email,
       COALESCE(xml_autorizado, '') AS xml, TRIM(COALESCE(chave_acesso, '')) AS chave
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
// Migration 14 declares the column BOOLEAN: a sent e-mail sets it.
constexpr TSql kSqlEmailEnviado{"cte.email.enviado", R"sql(
UPDATE cte.cte SET enviar_email = TRUE WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCTe::ProcessEnviarEmail(const ordered_json& params) {
    const int id = ReadLenientId(params, "id");
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    // The mail and its DACTE present the CT-e as authorised: only one that is goes, read before its XML.
    const std::optional<std::string> recusa = FiscalRecusaEmail(*this, kGuardaCTe, id);
    const std::optional<ordered_json> cte = QueryOne(kSqlLerEmail, chave);
    if (!recusa || !cte) return Fail(fmt::format("CT-e não encontrado: {}", id));
    // One e-mail of a document at a time: a second request meanwhile would mail it again.
    const std::unique_ptr<TRunnerLock> trava = TryRunnerLock(TAdvisoryKey{"cte.email", id});
    if (!trava) return Fail("E-mail deste documento em processamento por outra requisição: aguarde o retorno");
    const std::string pedido = ReadText(params, "email");
    const std::string destino = pedido.empty() ? ReadText(*cte, "email") : TrimCopy(pedido);
    if (destino.empty()) return Fail("Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado");
    if (!EnderecoEnvelopeValido(destino)) return Fail("E-mail de destino inválido: informe um único endereço");
    const std::string xml = ReadText(*cte, "xml");
    if (xml.empty()) return Fail("XML do CT-e não disponível — emita o CT-e antes de enviar por e-mail");
    // An XML at hand is still no authorisation: only the CT-e's state says it is one.
    if (!recusa->empty()) return Fail(*recusa);
    if (FiscalExtrairChaveDoXML(xml, "CTe") != ReadText(*cte, "chave"))
        return Fail("XML guardado não é deste CT-e (chave diferente): nada foi enviado");
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    if (empresa.EmailSmtp.empty()) return Fail("Servidor SMTP não configurado (Setup > Dados da Empresa)");

    const std::string numero = ReadText(*cte, "numero");
    ordered_json dacte = {{"xml_cte", xml}, {"cte_id", id}, {"ini_cte", BuildCTeINI(id)}};
    const TServerResponse pdf =
        DacteConferido(FCanal.ProxyVexaFiscal("/cte/dacte", dacte, AmbienteCTe(id)), ReadText(*cte, "chave"), dacte);
    if (pdf.Status != rsSuccess) return Fail("Falha ao gerar DACTE: " + pdf.Message);
    // A cancellation may have been committed while the DACTE was made: read again right before the mail goes.
    const std::optional<std::string> agora = FiscalRecusaEmail(*this, kGuardaCTe, id);
    if (!agora) return Fail(fmt::format("CT-e não encontrado: {}", id));
    if (!agora->empty()) return Fail(*agora);
    ordered_json anexos = ordered_json::array();
    anexos.push_back({{"filename", fmt::format("CTe_{}.xml", numero)}, {"content_base64", EncodeBase64(xml)}});
    anexos.push_back(
        {{"filename", fmt::format("DACTE_{}.pdf", numero)}, {"content_base64", ReadText(pdf.Data, "pdf_base64")}}
    );
    ordered_json email = {
        {"smtp_host", empresa.EmailSmtp},
        {"smtp_port", empresa.EmailSmtpPort},
        {"smtp_user", empresa.EmailSmtpUser},
        {"smtp_passwd", empresa.EmailSmtpPasswd},
        {"smtp_ssl", empresa.EmailSmtpSsl},
        {"destinatario", destino},
        {"assunto", fmt::format("CT-e nº {} — {}", numero, empresa.Nome)},
        {"corpo",
         fmt::format(
             "Olá,\n\nSegue em anexo o Conhecimento de Transporte Eletrônico nº {}, com o XML e o DACTE (PDF).\n\n{}",
             numero,
             empresa.Nome
         )},
        {"remetente_nome", empresa.Nome},
        {"anexos", std::move(anexos)},
    };
    TServerResponse r = FCanal.ProxyVexaFiscal("/nfe/email", email);
    if (r.Status != rsSuccess || FiscalEmailRecusado(r, destino)) return r;
    ExecuteCommand(kSqlEmailEnviado, chave);
    r.Message = "E-mail enviado para " + destino;
    if (!r.Data.contains("id")) r.Data["id"] = id;
    return r;
}
