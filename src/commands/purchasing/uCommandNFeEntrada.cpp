#include "commands/purchasing/uCommandNFeEntrada.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/purchasing/uEntradaNfe.hpp"
#include "commands/purchasing/uNFeEntradaXml.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uJsonErrorText.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/uTextoVisivel.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"
#include "peers/uHttpGet.hpp"

namespace {
constexpr std::string_view kNsuZero = "000000000000000";
constexpr int kMaxRodadas = 5;

// An NSU as the service sends it: a text, or a whole number written out (an NSU is only ever compared and stored
// as text).
std::string NsuDe(const ordered_json& data, std::string_view key, std::string_view padrao) {
    const int64_t numero = TCommandBase::ReadInt64(data, key, -1);
    return numero >= 0 ? std::to_string(numero) : TCommandBase::ReadText(data, key, padrao);
}

// An NSU's value as digits without leading zeros; "" when it is not made of digits only.
std::string DigitosDoNsu(std::string_view nsu) {
    const std::string t = TrimCopy(nsu);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return {};
    const size_t inicio = t.find_first_not_of('0');
    return inicio == std::string::npos ? "0" : t.substr(inicio);
}

// An NSU as the authority writes it (15 digits, zero-padded), so one NSU has one spelling; "" when the text is not
// 1 to 15 digits.
std::string NsuEscrito(std::string_view nsu) {
    const std::string v = DigitosDoNsu(nsu);
    if (v.empty() || TrimCopy(nsu).size() > kNsuZero.size()) return {};
    return std::string(kNsuZero.size() - v.size(), '0') + v;
}

// The NSU as stored: its 15-digit spelling, or the text unchanged when it is no NSU (refused before it is stored).
std::string NsuParaGravar(std::string_view nsu) {
    std::string escrito = NsuEscrito(nsu);
    return escrito.empty() ? std::string(nsu) : escrito;
}

bool Contem(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// Issue time as stored: the first 19 characters with the first "T" as a blank.
std::string HoraDeEmissao(std::string_view dh) {
    std::string t(dh.substr(0, 19));
    if (const size_t at = t.find('T'); at != std::string::npos) t[at] = ' ';
    return t;
}

// An ill-formed UTF-8 byte of a distribution reply, as read: a noncharacter (U+FDD0, never meant for interchange), so
// the one document that held it is known: a query by key skips it, a distribution round is refused naming it.
constexpr std::string_view kMarcaUtf8Invalido = "\xEF\xB7\x90";

// The text with each byte that begins no well-formed UTF-8 sequence replaced by the mark; nullopt when it has none.
std::optional<std::string> MarcarUtf8Invalido(std::string_view texto) {
    std::optional<std::string> out;
    for (size_t i = 0; i < texto.size();) {
        const size_t n = static_cast<unsigned char>(texto[i]) < 0x80 ? 1 : Utf8SequenceLength(texto, i);
        if (n == 0 && !out) out = std::string(texto.substr(0, i));
        if (out) {
            if (n == 0)
                *out += kMarcaUtf8Invalido;
            else
                out->append(texto.substr(i, n));
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

// The service's reply as an answer; an error object it carries is kept in the data. `legivel` says whether it is
// the service's own verdict on the flow of `caminho`. With `marcarUtf8`, bytes that are not UTF-8 are read as the
// mark instead of failing the whole reply. `envelopeDeErro` says whether the service itself answered an error (not a
// gateway in its place).
TServerResponse RespostaDoServico(
    THttpAnswer answer,
    std::string_view caminho,
    bool& legivel,
    bool& envelopeDeErro,
    bool marcarUtf8,
    std::span<const std::string> segredos
) {
    legivel = false;
    envelopeDeErro = false;
    if (marcarUtf8)
        if (std::optional<std::string> marcado = MarcarUtf8Invalido(answer.Body)) answer.Body = std::move(*marcado);
    ordered_json reply;
    try {
        reply = ParseJsonTextOrThrow(answer.Body);
    } catch (const std::exception& e) {
        return TCommandBase::Fail(
            fmt::format("Erro ao parsear resposta VexaFiscal: {}", WithoutSecrets(JsonErrorText(e), segredos))
        );
    }
    if (!reply.is_object()) return TCommandBase::Fail("Resposta inválida de VexaFiscal");
    if (const auto status = reply.find("status"); status != reply.end() && status->is_string())
        envelopeDeErro = *status == "error" && answer.Status < 500 && answer.Status != 408;
    TServerResponse r = MapearRespostaFiscal(
        answer.Status,
        answer.Body,
        TRespostaFiscalTextos{kRespostaNFe.PrefixoParse, kRespostaNFe.NaoObjeto, true},
        &legivel,
        caminho,
        segredos
    );
    return r;
}
}  // namespace

TCommandNFeEntrada::TCommandNFeEntrada(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCommandBase(sessions, pool, std::move(token)), FServico(*this, kPerfilNFeEntrada) {}

void TCommandNFeEntrada::CarregarEmpresa() {
    FServico.Empresa();
}

TServerResponse TCommandNFeEntrada::ProxyVexaFiscal(std::string_view path, ordered_json params) {
    if (!params.is_object()) params = ordered_json::object();
    FServico.AdicionarEmpresa(params, false);
    FServico.FixarEmpresa(params);
    const int ambiente = FServico.EmpresaLida().AmbienteDB;
    if (!params.contains("ambiente")) params["ambiente"] = ambiente < 1 ? 2 : ambiente;
    const std::string url = FServico.Endereco(params, fmt::format("/nfe{}", path));
    THttpAnswer answer;
    FDesfecho = fdNaoEnviado;
    FEnvelopeDeErro = false;
    try {
        answer = FServico.Post(url, params, FTimeoutMs, FTimeoutMs);
    } catch (const std::exception& e) {
        if (dynamic_cast<const THttpNoReply*>(&e)) FDesfecho = fdIncerto;
        return Fail(fmt::format("VexaFiscal indisponível ({}): {}", path, AnswerText(e)));
    }
    bool legivel = false;
    // A distribution reply holds many documents: one that is not UTF-8 is marked, so the round can say which.
    TServerResponse r = RespostaDoServico(
        std::move(answer),
        fmt::format("/nfe{}", path),
        legivel,
        FEnvelopeDeErro,
        path.starts_with("/distribuicao"),
        FServico.Segredos()
    );
    FDesfecho = legivel ? fdRespondido : fdIncerto;
    return r;
}

namespace {
constexpr TSql kSqlCriarConsulta{"nfeentrada.criar_consulta", R"sql(
INSERT INTO nfe.distribuicao_dfe (idemp, cstat, xmotivo, ultnsu, maxnsu)
VALUES (:idemp, :cstat, :xmotivo, :ultnsu, :maxnsu)
RETURNING id
)sql"};
}  // namespace

int64_t TCommandNFeEntrada::CriarConsulta(
    int cstat, std::string_view xmotivo, std::string_view ultNsu, std::string_view maxNsu
) {
    const std::optional<ordered_json> row = QueryOne(
        kSqlCriarConsulta,
        {{"idemp", CurrentCompanyID()},
         {"cstat", cstat},
         {"xmotivo", FiscalTrecho(xmotivo, 255)},
         {"ultnsu", FiscalTrecho(NsuParaGravar(ultNsu), 20)},
         {"maxnsu", FiscalTrecho(NsuParaGravar(maxNsu), 20)}}
    );
    return row ? ReadInt64(*row, "id") : 0;
}

namespace {
constexpr TSql kSqlDocPorChave{"nfeentrada.doc_por_chave", R"sql(
SELECT id FROM nfe.distribuicao_documentos WHERE chave = :chave AND idemp = :idemp LIMIT 1
)sql"};
// A batch of documents stored in one statement: each enriches the row of its key or makes a new one. Empty values never
// erase stored ones, and a stored full document is never replaced by a summary. An event of the key is recorded as
// such (its code, description, protocol and time) and may state the situation; the NF-e's file, protocol, value and
// issuer are never an event's. A row that holds no NF-e yet (made by an event) takes the NF-e's description when it
// comes. A cancelled or denied row stays so.
constexpr TSql kSqlDocsGravar{"nfeentrada.docs_gravar", R"sql(
WITH d AS (
    SELECT * FROM jsonb_to_recordset(CAST(:docs AS jsonb)) AS x(
        ord integer, nsu text, schema text, chave text, cnpj text, xnome text, tipo_doc text, dh_emissao text,
        valor numeric, situacao text, protocolo text, tipo_evento text, descr_evento text, xml text,
        evento boolean, nprot_evento text, dh_evento text)
),
alvo AS (
    SELECT d.*, (SELECT e.id FROM nfe.distribuicao_documentos e
                  WHERE e.idemp = :idemp AND e.chave = d.chave
                  LIMIT 1) AS existente
      FROM d
),
atualizados AS (
    UPDATE nfe.distribuicao_documentos e SET
      situacao          = CASE WHEN e.situacao IN ('Cancelado', 'Denegado') THEN e.situacao
                               ELSE COALESCE(NULLIF(a.situacao, ''), e.situacao) END,
      protocolo         = CASE WHEN a.evento THEN e.protocolo ELSE COALESCE(NULLIF(a.protocolo, ''), e.protocolo) END,
      valor             = CASE WHEN NOT a.evento AND a.valor <> 0 THEN a.valor ELSE e.valor END,
      xml_descompactado = CASE
        WHEN a.xml = '' THEN e.xml_descompactado
        WHEN a.evento AND e.xml_descompactado <> '' THEN e.xml_descompactado
        WHEN e.xml_descompactado ILIKE '%<infNFe%' AND a.xml ILIKE '%<resNFe%' THEN e.xml_descompactado
        ELSE a.xml
      END,
      schema            = CASE
        WHEN NOT a.evento AND a.xml <> ''
             AND NOT (e.xml_descompactado ILIKE '%<infNFe%' OR e.xml_descompactado ILIKE '%<resNFe%') THEN a.schema
        ELSE e.schema
      END,
      cnpj              = CASE WHEN a.evento THEN e.cnpj ELSE COALESCE(NULLIF(e.cnpj, ''), NULLIF(a.cnpj, '')) END,
      xnome             = CASE WHEN a.evento THEN e.xnome ELSE COALESCE(NULLIF(e.xnome, ''), NULLIF(a.xnome, '')) END,
      dh_emissao        = CASE WHEN a.evento THEN e.dh_emissao
                               ELSE COALESCE(e.dh_emissao, CAST(NULLIF(a.dh_emissao, '') AS timestamp)) END,
      tipo_evento       = COALESCE(NULLIF(a.tipo_evento, ''), e.tipo_evento),
      descr_evento      = COALESCE(NULLIF(a.descr_evento, ''), e.descr_evento),
      nprot_evento      = COALESCE(NULLIF(a.nprot_evento, ''), e.nprot_evento),
      dh_evento         = COALESCE(CAST(NULLIF(a.dh_evento, '') AS timestamp), e.dh_evento)
      FROM alvo a
     WHERE e.id = a.existente
    RETURNING e.id
)
INSERT INTO nfe.distribuicao_documentos
  (idemp, id_consulta, nsu, schema, chave, cnpj, xnome, tipo_documento,
   dh_emissao, valor, situacao, protocolo, tipo_evento, descr_evento,
   xml_descompactado, dh_recebimento, data_inclusao, nprot_evento, dh_evento)
SELECT :idemp, NULLIF(:id_consulta, 0), nsu, schema, chave, NULLIF(cnpj, ''), NULLIF(xnome, ''), tipo_doc,
       CAST(NULLIF(dh_emissao, '') AS timestamp), valor, situacao, protocolo, tipo_evento, descr_evento,
       xml, NOW(), NOW(), NULLIF(nprot_evento, ''), CAST(NULLIF(dh_evento, '') AS timestamp)
  FROM alvo
 WHERE existente IS NULL
 ORDER BY ord
)sql"};

std::string SituacaoDoResumo(std::string_view codigo) {
    const std::string c = TrimCopy(codigo);
    if (c == "1") return "Autorizado";
    if (c == "2") return "Cancelado";
    if (c == "3") return "Denegado";
    if (c == "4") return "Encerrado";
    return {};
}

// One inbox document as the service describes it.
struct TDocumentoInbox {
    std::string Nsu, Schema, Chave, Cnpj, XNome, DhEmissao, TipoDocumento, Situacao, Protocolo, Xml;
    std::string TipoEvento, DescrEvento;
    // An event of the key (cancellation, correction letter, manifestation): its own protocol and time.
    std::string ProtocoloEvento, DhEvento;
    // The signed event's author (CNPJ or CPF digits), read from its XML; never stored.
    std::string AutorEvento, TipoDoMembro;
    bool Evento = false;
    double Valor = 0;
};

// Values the description lacks, taken from its XML (a whole document or the summary).
void CompletarDoXml(TDocumentoInbox& d) {
    const TNFeXmlDocumento nota = LerNFeXml(d.Xml);
    if (d.Cnpj.empty()) d.Cnpj = nota.Cnpj;
    if (d.Cnpj.empty()) d.Cnpj = FiscalExtrairTagXML(d.Xml, "CNPJCPF");
    if (d.XNome.empty()) d.XNome = nota.XNome;
    if (d.DhEmissao.empty()) d.DhEmissao = nota.DhEmi;
    if (d.Valor == 0) d.Valor = nota.VNF;
    if (d.Situacao.empty()) d.Situacao = SituacaoDoResumo(FiscalExtrairTagXML(d.Xml, "cSitDFe"));
    if (d.Protocolo.empty()) d.Protocolo = nota.NProt;
}

TDocumentoInbox LerDocumentoInbox(const ordered_json& doc) {
    using B = TCommandBase;
    TDocumentoInbox d;
    d.Nsu = NsuDe(doc, "nsu", "0");
    if (d.Nsu.empty()) d.Nsu = "0";
    d.Schema = B::ReadText(doc, "schema");
    d.Chave = B::ReadText(doc, "chave");
    d.Cnpj = B::ReadText(doc, "cnpj");
    d.XNome = B::ReadText(doc, "xnome");
    d.DhEmissao = B::ReadText(doc, "dh_emissao");
    d.Valor = FiscalSafeFloat(doc, "valor", 0);
    d.TipoDocumento = B::ReadText(doc, "tipo_documento", "NFe");
    d.Situacao = B::ReadText(doc, "situacao");
    d.Protocolo = B::ReadText(doc, "protocolo");
    d.Xml = B::ReadText(doc, "xml_descompactado");
    d.TipoEvento = B::ReadText(doc, "tipo_evento");
    d.DescrEvento = B::ReadText(doc, "descr_evento");
    return d;
}

// Whether a text is a time the database takes: "YYYY-MM-DD HH:MM:SS" of a real day.
bool HoraGravavel(std::string_view t) {
    constexpr std::string_view kForma = "9999-99-99 99:99:99";
    if (t.size() != kForma.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (kForma[i] == '9' ? (t[i] < '0' || t[i] > '9') : t[i] != kForma[i]) return false;
    const auto n = [&](size_t at, size_t len) {
        int v = 0;
        std::from_chars(t.data() + at, t.data() + at + len, v);
        return v;
    };
    const int ano = n(0, 4), mes = n(5, 2), dia = n(8, 2);
    constexpr int kDiasDoMes[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (ano < 1 || mes < 1 || mes > 12 || dia < 1) return false;
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    if (dia > kDiasDoMes[mes - 1] + (mes == 2 && bissexto ? 1 : 0)) return false;
    return n(11, 2) <= 23 && n(14, 2) <= 59 && n(17, 2) <= 59;
}

// An event's time as stored: "YYYY-MM-DD HH:MM:SS", or "" when the text is no such time (it would fail the whole
// batch it came in).
std::string HoraDoEvento(std::string_view dh) {
    const std::string t = HoraDeEmissao(IsoDateTimeFromBR(TrimCopy(dh)));
    return HoraGravavel(t) ? t : std::string();
}

// An event speaks of the NF-e, it is not the NF-e: its protocol and time are its own, and the issuer, value and
// issue time a description of it carries are its author's or none at all.
void CompletarEvento(TDocumentoInbox& d, const TFiscalXml* lido) {
    if (d.ProtocoloEvento.empty()) d.ProtocoloEvento = d.Protocolo;
    if (lido != nullptr) {
        if (d.TipoEvento.empty()) d.TipoEvento = TrimCopy(FiscalXmlTexto(*lido, "tpEvento"));
        if (d.DescrEvento.empty()) d.DescrEvento = TrimCopy(FiscalXmlTexto(*lido, "descEvento"));
        if (d.DescrEvento.empty()) d.DescrEvento = TrimCopy(FiscalXmlTexto(*lido, "xEvento"));
        // The event's own protocol is the authority's reply's (or the summary's): a cancellation's body names the
        // NF-e's.
        for (const std::string_view bloco : {"retEvento", "resEvento"})
            for (const size_t b : FiscalXmlElementos(*lido, bloco))
                if (d.ProtocoloEvento.empty())
                    d.ProtocoloEvento = TrimCopy(FiscalXmlTexto(*lido, "nProt", b + 1, lido->Elementos[b].Fim));
        for (const std::string_view tag : {"dhRegEvento", "dhEvento"})
            if (d.DhEvento.empty()) d.DhEvento = FiscalXmlTexto(*lido, tag);
    }
    d.DhEvento = HoraDoEvento(d.DhEvento);
    // The authority distributes only events it registered: a cancellation is the NF-e's verdict. With the signed
    // event at hand, no other event states the NF-e's situation.
    if (EventoDeCancelamento(TrimCopy(d.TipoEvento)))
        d.Situacao = "Cancelado";
    else if (lido != nullptr)
        d.Situacao.clear();
    d.Protocolo.clear();
    d.Cnpj.clear();
    d.XNome.clear();
    d.DhEmissao.clear();
    d.Valor = 0;
}
}  // namespace

namespace {
// Where a document is stored: its key's row only. An NSU names a delivery, not a document: a row found by it may be
// another key's.
std::string IdentidadeDoDocumento(const TDocumentoInbox& d) {
    return "chave:" + d.Chave;
}

std::string DigitosDe(std::string_view texto) {
    std::string out;
    for (const char c : texto)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// The issuer's document (CNPJ or CPF) an XML states for the NF-e itself: its emit, or a summary's own; "" for none.
std::string EmitenteDoXml(const TFiscalXml& x) {
    for (const std::string_view bloco : {"emit", "resNFe"})
        for (const size_t b : FiscalXmlElementos(x, bloco)) {
            for (const std::string_view nome : {"CNPJ", "CPF"})
                for (const size_t e : FiscalXmlElementos(x, nome, b + 1, x.Elementos[b].Fim))
                    return DigitosDe(x.Elementos[e].Texto);
        }
    return {};
}

// Why a reply document is not stored ("" when it is): its key is the member "chave" or, without it, the one its XML
// names; both must agree, an XML must be readable and name one key, and the issuer it states (and the member
// "cnpj") must be the key's. Whether it is the NF-e or an event of it is what its XML is (an NF-e's body or summary,
// or an event's; an XML that is neither is refused), else what its description says. The document's key is filled in
// from its XML, and its values from what it is.
std::string RecusaIdentidade(TDocumentoInbox& d) {
    d.Chave = TrimCopy(d.Chave);
    std::string doXml;
    std::string emitente;
    const std::string schema = ToLowerAscii(d.Schema);
    d.Evento = !d.TipoEvento.empty() || schema.find("evento") != std::string::npos;
    std::optional<TFiscalXml> lido;
    if (!d.Xml.empty()) {
        lido = FiscalLerXml(d.Xml);
        if (!lido->Erro.empty()) return "XML ilegível (" + lido->Erro + ")";
        const std::vector<std::string> chaves = FiscalChavesDoXML(*lido);
        for (const std::string& c : chaves) {
            if (c.empty() || (!doXml.empty() && c != doXml)) return "XML sem uma única chave de acesso legível";
            doXml = c;
        }
        if (doXml.empty()) return "XML sem chave de acesso";
        const bool nfe = !FiscalXmlElementos(*lido, "infNFe").empty() || !FiscalXmlElementos(*lido, "resNFe").empty();
        const bool evento =
            !FiscalXmlElementos(*lido, "infEvento").empty() || !FiscalXmlElementos(*lido, "resEvento").empty();
        if (nfe && evento) return "XML de NF-e e de evento ao mesmo tempo";
        // Any other paper naming the key (a status reply, a receipt) is neither, and would take the NF-e's place.
        if (!nfe && !evento) return "XML que não é NF-e nem evento";
        d.Evento = evento;
        emitente = EmitenteDoXml(*lido);
        if (evento) {
            // What the event is and who made it are the signed event's: a description naming another type is no
            // description of it.
            const TFiscalEventoAssinado assinado = FiscalEventoAssinado(*lido);
            if (!assinado.Erro.empty()) return assinado.Erro;
            d.TipoDoMembro = TrimCopy(d.TipoEvento);
            d.TipoEvento = assinado.Tipo;
            d.AutorEvento = assinado.Autor;
        }
    }
    if (d.Evento)
        CompletarEvento(d, lido ? &*lido : nullptr);
    else if (!d.Xml.empty() && (d.Cnpj.empty() || d.XNome.empty() || d.DhEmissao.empty() || d.Valor == 0))
        CompletarDoXml(d);
    if (d.Chave.empty()) d.Chave = doXml;
    if (!doXml.empty() && doXml != d.Chave) return "XML de outra chave (" + doXml + ")";
    if (d.Chave.size() != 44 || DigitosDe(d.Chave) != d.Chave) return "sem chave de acesso";
    // The key carries the issuer's CNPJ (a CPF zero-padded to 14 digits).
    const std::string daChave = d.Chave.substr(6, 14);
    const auto outro = [&](const std::string& doc) {
        return !doc.empty() && std::string(14 - std::min<size_t>(14, doc.size()), '0') + doc != daChave;
    };
    if (outro(emitente)) return "XML de outro emitente (" + emitente + ")";
    // An event's own CNPJ is its author's (a recipient's manifestation too), and was dropped: only an NF-e's names
    // its issuer.
    if (outro(DigitosDe(d.Cnpj))) return "emitente de outro documento (" + d.Cnpj + ")";
    return {};
}

// Why a document's values cannot be stored ("" when they can): one of them would fail the statement, and with it
// the whole round and every later one.
std::string RecusaValores(const TDocumentoInbox& d) {
    if (NsuEscrito(d.Nsu).empty()) return "NSU inválido (" + FiscalTrecho(d.Nsu, 20) + "): deve ter de 1 a 15 dígitos";
    const std::string emissao = HoraDeEmissao(d.DhEmissao);
    if (!emissao.empty() && !HoraGravavel(emissao) && !(emissao.size() == 10 && HoraGravavel(emissao + " 00:00:00")))
        return "data de emissão inválida (" + FiscalTrecho(d.DhEmissao, 40) + ")";
    // A year no report or ledger of the server places is no issue date either.
    try {
        TCommandBase::CheckMoneyDate("dh_emissao", emissao);
    } catch (const std::invalid_argument& e) {
        return "data de emissão inválida (" + FiscalTrecho(d.DhEmissao, 40) + "): " + e.what();
    }
    // The stored value holds 16 digits before the decimal point, and a document's total is never negative.
    if (!std::isfinite(d.Valor) || d.Valor < 0 || d.Valor >= 1e16) return fmt::format("valor inválido ({})", d.Valor);
    for (const std::string* texto :
         {&d.Nsu,
          &d.Schema,
          &d.Chave,
          &d.Cnpj,
          &d.XNome,
          &d.TipoDocumento,
          &d.Situacao,
          &d.Protocolo,
          &d.Xml,
          &d.TipoEvento,
          &d.DescrEvento,
          &d.ProtocoloEvento}) {
        if (texto->find('\0') != std::string::npos) return "texto com caractere nulo";
        if (texto->find(kMarcaUtf8Invalido) != std::string::npos) return "texto que não é UTF-8 válido";
    }
    return {};
}

// Why a reply document cannot be stored ("" when it can), with what was read of it: its key is not sure, or one of
// its values would fail the statement.
std::string RecusaDocumento(const ordered_json& doc, TDocumentoInbox& d) {
    if (!doc.is_object()) return "documento que não é um objeto";
    try {
        d = LerDocumentoInbox(doc);
    } catch (const std::invalid_argument& e) {
        return e.what();  // a member the readers refuse (out of range, a NUL)
    }
    if (std::string recusa = RecusaIdentidade(d); !recusa.empty()) return recusa;
    return RecusaValores(d);
}

// Why a readable reply document is not the company's to keep ("" when it is): an NF-e whose recipient is another,
// or a recipient's manifestation another made. A summary names no recipient, and another author's event (a
// cancellation) speaks only of the key.
std::string RecusaDestinatarioInbox(const TDocumentoInbox& d, std::string_view cnpjEmpresa) {
    if (d.Xml.empty()) return {};
    const TFiscalXml lido = FiscalLerXml(d.Xml);
    if (!d.Evento)
        return FiscalXmlElementos(lido, "infNFe").empty() ? std::string() : RecusaDestinatarioNfe(lido, cnpjEmpresa);
    const std::string tipo = TrimCopy(d.TipoEvento);
    if (!d.TipoDoMembro.empty() && d.TipoDoMembro != tipo)
        return "tipo_evento " + FiscalTrecho(d.TipoDoMembro, 20) + " diverge do evento do XML (" + tipo + ")";
    // The author is the signed event's, read when the document was: never a reply block's.
    return FiscalRecusaAutorEvento(tipo, d.AutorEvento, d.Chave, cnpjEmpresa);
}

// A later description of the same key enriches the earlier one as a stored row would be: an event adds what it is
// and may state the situation, and the key's NF-e, whichever comes first, keeps its own file and protocol.
void EnriquecerDocumento(TDocumentoInbox& antes, const TDocumentoInbox& depois) {
    const auto ultimo = [](std::string& valor, const std::string& novo) {
        if (!novo.empty()) valor = novo;
    };
    // The authority's cancellation or denial is final: a document read after it never states the NF-e valid again.
    if (antes.Situacao != "Cancelado" && antes.Situacao != "Denegado") ultimo(antes.Situacao, depois.Situacao);
    if (depois.Evento) {
        ultimo(antes.TipoEvento, depois.TipoEvento);
        ultimo(antes.DescrEvento, depois.DescrEvento);
        ultimo(antes.ProtocoloEvento, depois.ProtocoloEvento);
        ultimo(antes.DhEvento, depois.DhEvento);
        if (antes.Evento && antes.Xml.empty()) antes.Xml = depois.Xml;
        return;
    }
    if (antes.Evento) {
        // The NF-e after its event: the entry becomes the NF-e's, with the event's record.
        TDocumentoInbox nfe = depois;
        if (!antes.Situacao.empty()) nfe.Situacao = antes.Situacao;
        nfe.TipoEvento = antes.TipoEvento;
        nfe.DescrEvento = antes.DescrEvento;
        nfe.ProtocoloEvento = antes.ProtocoloEvento;
        nfe.DhEvento = antes.DhEvento;
        antes = std::move(nfe);
        return;
    }
    ultimo(antes.Protocolo, depois.Protocolo);
    if (depois.Valor != 0) antes.Valor = depois.Valor;
    // A full document holds its body, with or without the authority's wrapping.
    const bool completo = ToLowerAscii(antes.Xml).find("<infnfe") != std::string::npos;
    const bool resumo = ToLowerAscii(depois.Xml).find("<resnfe") != std::string::npos;
    if (!depois.Xml.empty() && !(completo && resumo)) antes.Xml = depois.Xml;
}
}  // namespace

void TCommandNFeEntrada::SalvarDocumento(const ordered_json& doc, int idemp, int64_t idConsulta) {
    SalvarDocumentos({doc}, idemp, idConsulta);
}

size_t TCommandNFeEntrada::SalvarDocumentos(
    const std::vector<ordered_json>& docs,
    int idemp,
    int64_t idConsulta,
    std::vector<std::string>* recusas,
    std::vector<std::string>* deOutraEmpresa
) {
    // One description per document: the statement meets each stored row once.
    std::vector<TDocumentoInbox> lidos;
    std::map<std::string, size_t> posicao;
    size_t guardados = 0;
    // The inbox is the company's: what the authority addressed to another is never kept as its own.
    const std::string cnpjEmpresa = FServico.Empresa().CNPJ;
    for (const ordered_json& doc : docs) {
        TDocumentoInbox d;
        // A document whose key is not sure is no document of any row: skipped, the rest of the batch kept.
        // So is one whose values the database would refuse: it would fail the whole batch.
        std::string recusa = RecusaDocumento(doc, d);
        bool alheio = false;
        if (recusa.empty()) {
            recusa = RecusaDestinatarioInbox(d, cnpjEmpresa);
            alheio = !recusa.empty() && !DigitosDe(cnpjEmpresa).empty();
        }
        if (!recusa.empty()) {
            Logger().Warning(fmt::format(
                "[nfeentrada] documento ignorado | nsu={} | chave={} | {}", d.Nsu, FiscalTrecho(d.Chave, 60), recusa
            ));
            std::vector<std::string>* lista = alheio && deOutraEmpresa != nullptr ? deOutraEmpresa : recusas;
            if (lista != nullptr) lista->push_back(std::move(recusa));
            continue;
        }
        ++guardados;
        const std::string identidade = IdentidadeDoDocumento(d);
        if (const auto it = posicao.find(identidade); it != posicao.end()) {
            EnriquecerDocumento(lidos[it->second], d);
            continue;
        }
        posicao.emplace(identidade, lidos.size());
        lidos.push_back(std::move(d));
    }
    if (lidos.empty()) return 0;
    ordered_json linhas = ordered_json::array();
    for (size_t i = 0; i < lidos.size(); ++i) {
        const TDocumentoInbox& d = lidos[i];
        linhas.push_back(
            {{"ord", i},
             // A document of no delivery (a query by key) keeps the column's "0" for none, as a file import does.
             {"nsu", DigitosDoNsu(d.Nsu) == "0" ? std::string("0") : NsuParaGravar(d.Nsu)},
             {"schema", d.Schema},
             {"chave", d.Chave},
             {"cnpj", d.Cnpj},
             {"xnome", d.XNome},
             {"tipo_doc", d.TipoDocumento},
             {"dh_emissao", HoraDeEmissao(d.DhEmissao)},
             {"valor", d.Valor},
             {"situacao", d.Situacao},
             {"protocolo", d.Protocolo},
             {"tipo_evento", d.TipoEvento},
             {"descr_evento", d.DescrEvento},
             {"xml", d.Xml},
             {"evento", d.Evento},
             {"nprot_evento", d.ProtocoloEvento},
             {"dh_evento", d.DhEvento}}
        );
    }
    // The statement finds a key's row or makes it: two batches of one company holding the same key (a sync and a
    // query by key at once) take turns, or each would make a row of its own.
    InTransaction(TAdvisoryKey{"nfe.distribuicao_documentos", idemp}, [&](TTransaction&) {
        ExecuteCommand(
            kSqlDocsGravar,
            {{"docs", linhas.dump()},  // a text that is not UTF-8 fails the batch, never stored altered
             {"idemp", idemp},
             {"id_consulta", idConsulta}}
        );
    });
    return guardados;
}

namespace {
constexpr TSql kSqlCursor{"nfeentrada.cursor", R"sql(
SELECT COALESCE(ult_nsu, '000000000000000') AS ult_nsu FROM nfe.sincronizacao_cursor WHERE idemp = :idemp LIMIT 1
)sql"};
constexpr TSql kSqlGravarCursor{"nfeentrada.cursor_gravar", R"sql(
INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu, dtasincronizacao) VALUES (:idemp, :nsu, NOW())
ON CONFLICT (idemp) DO UPDATE SET ult_nsu = EXCLUDED.ult_nsu, dtasincronizacao = NOW()
)sql"};
}  // namespace

namespace {
// A distribution reply always carries the authority's code: one without it is no verdict, and nothing of it is kept.
constexpr std::string_view kSemCodigo =
    "Resposta do VexaFiscal fora do contrato: sem cStat da SEFAZ; nada dela foi gravado";

bool TemCodigo(const ordered_json& data) {
    const auto it = data.is_object() ? data.find("cStat") : data.end();
    return it != data.end() && !it->is_null();
}

// The authority's refusal of a distribution request (any code but "none found" and "found"): its NSUs move nothing.
std::string RecusaDaDistribuicao(const ordered_json& data, int cstat) {
    if (cstat == 137 || cstat == 138) return {};
    return fmt::format(
        "SEFAZ recusou a distribuição (cStat {}): {}; nada dela foi gravado",
        cstat,
        FiscalTrecho(TCommandBase::ReadText(data, "xMotivo", "sem motivo"), 255)
    );
}
}  // namespace

void TCommandNFeEntrada::GravarCursor(std::string_view nsu) {
    ExecuteCommand(kSqlGravarCursor, {{"idemp", CurrentCompanyID()}, {"nsu", NsuParaGravar(nsu)}});
}

TServerResponse TCommandNFeEntrada::ProcessSincronizar(const ordered_json& params) {
    CarregarEmpresa();
    // Two runs of one company would ask the authority twice from the same NSU (which it punishes as excessive use)
    // and move the cursor over each other: a run holds the company's lock, a second one steps aside.
    const std::unique_ptr<TRunnerLock> trava =
        TryRunnerLock(TAdvisoryKey{"nfe.sincronizacao_cursor", CurrentCompanyID()});
    if (!trava) return Fail("Sincronização já em andamento para esta empresa: aguarde o término");
    const std::optional<ordered_json> linha = QueryOne(kSqlCursor, {{"idemp", CurrentCompanyID()}});
    std::string cursor = linha ? ReadText(*linha, "ult_nsu", kNsuZero) : std::string(kNsuZero);
    bool primeira = !linha;
    if (const std::string inicial = ReadText(params, "nsu_inicial", {}, true); !inicial.empty()) {
        cursor = NsuEscrito(inicial);
        if (cursor.empty()) return Fail("\"nsu_inicial\" deve ter de 1 a 15 dígitos; nada foi gravado");
        GravarCursor(cursor);
        primeira = false;
    }
    if (primeira) return PosicionarCursor();
    return BaixarRodadas(std::move(cursor));
}

TServerResponse TCommandNFeEntrada::PosicionarCursor() {
    // The newest NSU: documents older than the first run are not fetched.
    // A failed or unreadable reply positions nothing: a cursor at zero would fetch the whole history next time.
    const TServerResponse r = ProxyVexaFiscal("/distribuicao-ult-nsu", {{"ult_nsu", std::string(kNsuZero)}});
    if (r.Status != rsSuccess) return r;
    if (!TemCodigo(r.Data)) return Fail(std::string(kSemCodigo));
    // The authority's refusal names no NSU to start from.
    if (std::string recusa = RecusaDaDistribuicao(r.Data, GetIntField(r.Data, "cStat", 0)); !recusa.empty())
        return Fail(std::move(recusa));
    const std::string max = NsuEscrito(NsuDe(r.Data, "maxNSU", kNsuZero));
    // Stored as the cursor, an NSU that is none would stop every later run.
    if (max.empty())
        return Fail(fmt::format(
            "Resposta do VexaFiscal fora do contrato: maxNSU {} não é um NSU de 1 a 15 dígitos; nada dela foi gravado",
            FiscalTrecho(NsuDe(r.Data, "maxNSU", kNsuZero), 20)
        ));
    GravarCursor(max);
    return Ok(
        "Cursor NSU inicializado. Clique em Sincronizar novamente para baixar documentos recentes.",
        {{"salvos", 0}, {"ult_nsu", max}, {"max_nsu", max}, {"tem_mais", false}, {"primeira_sync", true}}
    );
}

namespace {
// The authority hands at most 50 documents in one distribution reply.
constexpr size_t kMaxDocumentosPorRodada = 50;

// Whether the NSU a reply ends at lies past the one asked from: the cursor only ever moves forward.
bool NsuAvanca(std::string_view novo, std::string_view atual) {
    const std::string n = DigitosDoNsu(novo), a = DigitosDoNsu(atual);
    if (n.empty()) return false;
    if (a.empty()) return true;  // a cursor of another form (an old value) is no bound
    return n.size() != a.size() ? n.size() > a.size() : n > a;
}

// Why a distribution reply cannot be stored ("" when it can): more documents than the authority gives at once, or an
// end NSU that does not move past the one asked from, is no NSU (15 digits at most) or lies past the newest one the
// reply states: stored as the cursor, it would skip every document up to it for good.
std::string RecusaRodada(
    const ordered_json& data, int cstat, const std::string& ult, const std::string& max, const std::string& cursor
) {
    if (std::string recusa = RecusaDaDistribuicao(data, cstat); !recusa.empty()) return recusa;
    const auto docs = data.find("documentos");
    if (docs != data.end() && !docs->is_null() && !docs->is_array())
        return "Resposta do VexaFiscal fora do contrato: \"documentos\" não é uma lista; nada dela foi gravado";
    const size_t n = docs != data.end() && docs->is_array() ? docs->size() : 0;
    // Documents found and none given: the cursor would move past them.
    if (n == 0)
        return "Resposta do VexaFiscal fora do contrato: cStat 138 (documento localizado) sem documentos; nada dela "
               "foi gravado";
    if (n > kMaxDocumentosPorRodada)
        return fmt::format(
            "Resposta do VexaFiscal fora do contrato: {} documentos numa resposta (a SEFAZ entrega no máximo {}); "
            "nada dela foi gravado",
            n,
            kMaxDocumentosPorRodada
        );
    if (!NsuAvanca(ult, cursor))
        return fmt::format(
            "Resposta do VexaFiscal fora do contrato: ultNSU {} não avança além do NSU pedido {}; nada dela foi "
            "gravado",
            FiscalTrecho(ult, 20),
            cursor
        );
    if (DigitosDoNsu(ult).size() > kNsuZero.size())
        return fmt::format(
            "Resposta do VexaFiscal fora do contrato: ultNSU {} tem mais de {} dígitos; nada dela foi gravado",
            FiscalTrecho(ult, 20),
            kNsuZero.size()
        );
    if (data.contains("maxNSU") && NsuAvanca(ult, max))
        return fmt::format(
            "Resposta do VexaFiscal fora do contrato: ultNSU {} além do maxNSU {}; nada dela foi gravado",
            FiscalTrecho(ult, 20),
            FiscalTrecho(max, 20)
        );
    // A document the round cannot store would be lost for good once the cursor moves past it: the whole round is
    // refused, and asked for again from the same NSU.
    size_t ordem = 0;
    for (const ordered_json& doc : *docs) {
        ++ordem;
        TDocumentoInbox d;
        std::string recusa = RecusaDocumento(doc, d);
        // A document delivered under an NSU the round did not ask for (at or before its start, past the round's last
        // one) is not this round's: the cursor would pass or fall back over NSUs it never fetched, and the next round
        // would deliver it again.
        if (recusa.empty() && !NsuAvanca(d.Nsu, cursor))
            recusa = fmt::format("NSU {} não avança além do NSU pedido {}", FiscalTrecho(d.Nsu, 20), cursor);
        if (recusa.empty() && NsuAvanca(d.Nsu, ult))
            recusa = fmt::format("NSU {} além do ultNSU {}", FiscalTrecho(d.Nsu, 20), FiscalTrecho(ult, 20));
        if (!recusa.empty())
            return fmt::format(
                "Resposta do VexaFiscal fora do contrato: documento {} de {} (NSU {}) ilegível: {}; nada dela foi "
                "gravado",
                ordem,
                n,
                d.Nsu.empty() ? "desconhecido" : FiscalTrecho(d.Nsu, 20),
                FiscalTrecho(recusa, 120)
            );
    }
    return {};
}
}  // namespace

TServerResponse TCommandNFeEntrada::BaixarRodadas(std::string cursor) {
    int salvos = 0;
    int alheios = 0;
    bool temMais = false;
    std::string maxNsu(kNsuZero);
    // Rounds already stored stay so: a later round that fails makes the run partial, never an error.
    const auto parcial = [&](int rodada, TServerResponse falha) {
        if (rodada == 1) return falha;
        Logger().Warning(fmt::format("[nfeentrada.sincronizar] rodada {} falhou: {}", rodada, falha.Message));
        TServerResponse parte =
            Ok(fmt::format("Sincronização parcial: {} documento(s). Clique novamente para continuar.", salvos),
               {{"salvos", salvos},
                {"ult_nsu", cursor},
                {"max_nsu", maxNsu},
                {"tem_mais", true},
                {"primeira_sync", false},
                {"falha", falha.Message}});
        if (alheios > 0) parte.Data["de_outra_empresa"] = alheios;
        return parte;
    };
    for (int rodada = 1; rodada <= kMaxRodadas; ++rodada) {
        TServerResponse r = ProxyVexaFiscal("/distribuicao-ult-nsu", {{"ult_nsu", cursor}});
        if (r.Status != rsSuccess) return parcial(rodada, std::move(r));
        if (!TemCodigo(r.Data)) return parcial(rodada, Fail(std::string(kSemCodigo)));
        const int cstat = GetIntField(r.Data, "cStat", 0);
        const std::string ult = NsuDe(r.Data, "ultNSU", kNsuZero);
        const std::string maxDaRodada = NsuDe(r.Data, "maxNSU", kNsuZero);
        // Nothing found ends the run; "found" with an end NSU of zeros names documents it does not place, and is
        // refused below with any other reply the round cannot keep whole.
        if (cstat == 137) {
            maxNsu = NsuParaGravar(maxDaRodada);
            break;
        }
        if (std::string recusa = RecusaRodada(r.Data, cstat, ult, maxDaRodada, cursor); !recusa.empty()) {
            Logger().Warning(fmt::format(
                "[nfeentrada.sincronizar] {} | resposta={}",
                recusa,
                r.Data.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
            ));
            return parcial(rodada, Fail(std::move(recusa)));
        }
        try {
            int daRodada = 0;
            salvos += GravarRodada(r.Data, cstat, ult, maxDaRodada, daRodada);
            alheios += daRodada;
        } catch (const std::exception& e) {
            if (rodada == 1) throw;
            return parcial(rodada, Fail(AnswerText(e)));
        }
        cursor = NsuParaGravar(ult);
        maxNsu = NsuParaGravar(maxDaRodada);
        if (!ReadBool(r.Data, "indCont")) break;
        if (rodada == kMaxRodadas) temMais = true;
    }
    TServerResponse feita = Ok(
        temMais ? fmt::format("Sincronização parcial: {} documento(s). Clique novamente para continuar.", salvos)
                : fmt::format("Sincronização concluída: {} documento(s) recebido(s)", salvos),
        {{"salvos", salvos}, {"ult_nsu", cursor}, {"max_nsu", maxNsu}, {"tem_mais", temMais}, {"primeira_sync", false}}
    );
    if (alheios > 0) feita.Data["de_outra_empresa"] = alheios;
    return feita;
}

int TCommandNFeEntrada::GravarRodada(
    const ordered_json& data, int cstat, const std::string& ult, const std::string& maxNsu, int& alheios
) {
    std::vector<ordered_json> docs;
    if (const auto lista = data.find("documentos"); lista != data.end() && lista->is_array())
        docs.assign(lista->begin(), lista->end());
    // A round's documents and the cursor move together: a failure part-way keeps the cursor where it was, and so does
    // a document refused (the round was read whole before).
    return InTransaction([&](TTransaction&) {
        size_t salvos = 0;
        std::vector<std::string> recusas;
        // A document the authority delivered under the company's NSU but addressed to another is left out, and the
        // cursor moves past it: asking again would only bring it back and hold every later document.
        std::vector<std::string> deOutra;
        if (!docs.empty())
            salvos = SalvarDocumentos(
                docs,
                CurrentCompanyID(),
                CriarConsulta(cstat, ReadText(data, "xMotivo"), ult, maxNsu),
                &recusas,
                &deOutra
            );
        if (!recusas.empty())
            throw std::runtime_error(
                "Resposta do VexaFiscal fora do contrato: documento ilegível (" + recusas.front() +
                "); nada dela foi gravado"
            );
        GravarCursor(ult);
        alheios = static_cast<int>(deOutra.size());
        return static_cast<int>(salvos);
    });
}

TServerResponse TCommandNFeEntrada::ProcessBuscarChave(const ordered_json& params) {
    const std::string chave = ReadText(params, "chave", {}, true);
    if (chave.empty()) return Fail("chave é obrigatória (44 dígitos)");
    CarregarEmpresa();
    const TServerResponse r = ProxyVexaFiscal("/distribuicao-dfe-por-chave", {{"chave", chave}});
    if (r.Status != rsSuccess) return r;
    std::vector<ordered_json> documentos;
    const auto docs = r.Data.find("documentos");
    if (docs != r.Data.end() && docs->is_array() && !docs->empty()) {
        for (ordered_json doc : *docs) {
            if (!doc.is_object()) continue;
            // A query by one key is the authority's answer about that key only: a document of another key would
            // overwrite or plant that key's row.
            std::string dela = TrimCopy(ReadText(doc, "chave"));
            if (dela.empty()) {
                TDocumentoInbox lido = LerDocumentoInbox(doc);
                if (RecusaIdentidade(lido).empty()) dela = lido.Chave;
            }
            if (!dela.empty() && dela != chave)
                return Fail(
                    fmt::format("Resposta do VexaFiscal traz documento de outra chave ({}): nada foi gravado", dela)
                );
            if (ToLowerAscii(ReadText(doc, "schema")) == "resnfe") CompletarResumo(doc, chave);
            documentos.push_back(std::move(doc));
        }
    } else if (const std::string xml = ReadText(r.Data, "xml_completo"); !xml.empty()) {
        const bool resumo = Contem(ToLowerAscii(FiscalTrecho(xml, 200)), "<resnfe");
        documentos.push_back({{"chave", chave}, {"schema", resumo ? "resNFe" : "NFe"}, {"xml_descompactado", xml}});
    }
    int salvos = 0;
    std::vector<std::string> recusas;
    if (!documentos.empty()) {
        // A reply none of whose documents could be stored leaves no answer record either; nor does one whose NF-e
        // (or a recipient's event of it) is another company's: nothing of that key is this inbox's.
        struct TNadaGravado {};
        std::vector<std::string> deOutra;
        try {
            InTransaction([&](TTransaction&) {
                const int64_t consulta = CriarConsulta(138, "Documento localizado por chave de acesso", "", "");
                salvos =
                    static_cast<int>(SalvarDocumentos(documentos, CurrentCompanyID(), consulta, &recusas, &deOutra));
                if (salvos == 0 || !deOutra.empty()) throw TNadaGravado{};
            });
        } catch (const TNadaGravado&) {
            if (!deOutra.empty()) {
                TServerResponse alheia = Fail(deOutra.front() + ": nada foi gravado");
                alheia.Data = {{"salvos", 0}};
                return alheia;
            }
            TServerResponse falha = Fail(fmt::format(
                "Nenhum documento da resposta pôde ser gravado para a chave ({} recusado(s): {}): nada foi gravado",
                recusas.size(),
                recusas.empty() ? std::string("sem motivo registrado") : recusas.front()
            ));
            falha.Data = {{"salvos", 0}, {"recusados", recusas.size()}};
            return falha;
        }
    }
    TServerResponse resposta =
        Ok(fmt::format("{} documento(s) baixado(s) para a chave especificada", salvos), {{"salvos", salvos}});
    // Documents refused while others were stored are counted, so the answer shows what it left out.
    if (!recusas.empty()) resposta.Data["recusados"] = recusas.size();
    // The query that found the NF-e, and speaks of no other key, decides the key's manifestations awaiting a verdict.
    if (!documentos.empty() && FiscalOutraChaveNaResposta(r.Data, chave).empty())
        if (ordered_json decididas = DecidirManifestacoesPendentes(chave, r.Data); !decididas.empty())
            resposta.Data["manifestacoes"] = std::move(decididas);
    return resposta;
}

void TCommandNFeEntrada::CompletarResumo(ordered_json& doc, const std::string& chave) {
    Logger().Warning("[nfeentrada.buscar_chave] schema=resNFe recebido — tentando obter xml_completo por chave");
    const TServerResponse again = ProxyVexaFiscal("/distribuicao-dfe-por-chave", {{"chave", chave}});
    const std::string completo = again.Status == rsSuccess ? ReadText(again.Data, "xml_completo") : "";
    if (completo.empty()) {
        Logger().Warning("[nfeentrada.buscar_chave] segunda tentativa não retornou xml_completo — salvando resNFe");
        return;
    }
    doc["schema"] = "NFe";
    doc["xml_descompactado"] = completo;
    Logger().Info("[nfeentrada.buscar_chave] xml_completo obtido na segunda tentativa");
}

namespace {
// The mark each known event leaves on the inbox row, a literal of its own statement. The company's word on the
// operation never replaces the authority's verdict on the NF-e: a cancelled or denied row keeps its situation (the
// manifestation stays recorded in nfe.manifestacoes_enviadas).
constexpr TSql kSqlMarcas[] = {
    {"nfeentrada.marca_ciencia",
     "UPDATE nfe.distribuicao_documentos SET situacao = '1' WHERE chave = :chave AND idemp = :idemp "
     "AND situacao NOT IN ('Cancelado', 'Denegado')"},
    {"nfeentrada.marca_confirmacao",
     "UPDATE nfe.distribuicao_documentos SET situacao = '2' WHERE chave = :chave AND idemp = :idemp "
     "AND situacao NOT IN ('Cancelado', 'Denegado')"},
    {"nfeentrada.marca_desconhecimento",
     "UPDATE nfe.distribuicao_documentos SET situacao = '3' WHERE chave = :chave AND idemp = :idemp "
     "AND situacao NOT IN ('Cancelado', 'Denegado')"},
    {"nfeentrada.marca_nao_realizada",
     "UPDATE nfe.distribuicao_documentos SET situacao = '4' WHERE chave = :chave AND idemp = :idemp "
     "AND situacao NOT IN ('Cancelado', 'Denegado')"},
};
constexpr std::string_view kEventosConhecidos[] = {"210210", "210200", "210220", "210240"};
}  // namespace

namespace {
// The authority numbers an NF-e's events of one kind 1..20.
constexpr int kManifestacaoMaxSequencia = 20;
// The authority's justification of an event holds at most 255 characters.
constexpr size_t kManifestacaoMaxJustificativa = 255;
// A manifestation sent and not yet answered (or answered without a verdict): the authority never gives code 0.
constexpr int kManifestacaoPendente = 0;
constexpr int kManifestacaoDuplicada = 573;
constexpr std::string_view kCiencia = "210210";

// What keeps a manifestation of the key from going out: one still awaiting its verdict, or the same event already
// registered. A wait of the same event lapses after fifteen minutes (its call is over for sure, and the authority
// answers a repeat of a registered event with 573), so one lost reply never locks the key for good; a wait of
// another event never lapses here, since the authority may hold it and the two may contradict each other (a
// confirmation and an unknown operation): only the key query settles it.
constexpr TSql kSqlManifestacaoImpede{"nfeentrada.manifestacao_impede", R"sql(
SELECT tipo_manifestacao, status_retorno, data_envio < LOCALTIMESTAMP - INTERVAL '15 minutes' AS vencida
  FROM nfe.manifestacoes_enviadas
 WHERE idemp = :idemp AND chave = :chave
   AND ((status_retorno = 0 AND (tipo_manifestacao <> :tipo OR data_envio >= LOCALTIMESTAMP - INTERVAL '15 minutes'))
        OR (tipo_manifestacao = :tipo AND status_retorno IN (135, 136, 573)))
 ORDER BY status_retorno = 0 DESC, id DESC
 LIMIT 1
)sql"};
constexpr TSql kSqlManifestacaoReservar{"nfeentrada.manifestacao_reservar", R"sql(
INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, motivo, protocolo, data_envio)
VALUES (:idemp, :chave, :tipo, 0, :motivo, '', LOCALTIMESTAMP)
RETURNING id
)sql"};
constexpr TSql kSqlManifestacaoGravar{"nfeentrada.manifestacao_gravar", R"sql(
UPDATE nfe.manifestacoes_enviadas
   SET status_retorno = :cstat, protocolo = :nprot,
       dh_registro = CAST(NULLIF(CAST(:dhReg AS text), '') AS timestamp)
 WHERE id = :id AND status_retorno = 0
)sql"};
constexpr TSql kSqlManifestacaoGuardada{"nfeentrada.manifestacao_guardada", R"sql(
SELECT status_retorno, COALESCE(protocolo, '') AS protocolo FROM nfe.manifestacoes_enviadas WHERE id = :id
)sql"};
constexpr TSql kSqlManifestacaoDescartar{"nfeentrada.manifestacao_descartar", R"sql(
DELETE FROM nfe.manifestacoes_enviadas WHERE id = :id AND status_retorno = 0
)sql"};
// The key's manifestations awaiting a verdict, each with whether its wait is over.
constexpr TSql kSqlManifestacoesPendentes{"nfeentrada.manifestacoes_pendentes", R"sql(
SELECT id, tipo_manifestacao, data_envio < LOCALTIMESTAMP - INTERVAL '15 minutes' AS vencida
  FROM nfe.manifestacoes_enviadas
 WHERE idemp = :idemp AND chave = :chave AND status_retorno = 0
 ORDER BY id
 FOR UPDATE
)sql"};
// The key's registrations stored without the authority's time (a reply that did not state it readably).
constexpr TSql kSqlManifestacoesSemHora{"nfeentrada.manifestacoes_sem_hora", R"sql(
SELECT id, tipo_manifestacao, TRIM(protocolo) AS protocolo
  FROM nfe.manifestacoes_enviadas
 WHERE idemp = :idemp AND chave = :chave AND status_retorno IN (135, 136) AND dh_registro IS NULL
   AND TRIM(COALESCE(protocolo, '')) <> ''
 ORDER BY id
 FOR UPDATE
)sql"};
constexpr TSql kSqlManifestacaoHora{"nfeentrada.manifestacao_hora", R"sql(
UPDATE nfe.manifestacoes_enviadas SET dh_registro = CAST(:dhReg AS timestamp) WHERE id = :id AND dh_registro IS NULL
)sql"};
constexpr TSql kSqlManifestacaoLiberar{"nfeentrada.manifestacao_liberar", R"sql(
DELETE FROM nfe.manifestacoes_enviadas
 WHERE id = :id AND status_retorno = 0 AND data_envio < LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};
// Once the authority holds the event, the key's other waits of that event are settled: each was that very event or
// never reached it.
constexpr TSql kSqlManifestacaoEsperasDoEvento{"nfeentrada.manifestacao_esperas_do_evento", R"sql(
DELETE FROM nfe.manifestacoes_enviadas
 WHERE idemp = :idemp AND chave = :chave AND tipo_manifestacao = :tipo AND status_retorno = 0 AND id <> :id
)sql"};

// Why a manifestation request cannot go out as asked ("" when it can): only the recipient's four events, a sequence
// in the authority's range, a justification the authority takes and a well-formed NF-e key.
std::string RecusaPedidoManifestacao(std::string_view chave, std::string_view tipo, const ordered_json& params) {
    if (std::find(std::begin(kEventosConhecidos), std::end(kEventosConhecidos), tipo) == std::end(kEventosConhecidos))
        return "tp_evento deve ser uma manifestação do destinatário (210210|210200|210220|210240): nada foi enviado";
    if (const auto v = params.find("nseq");
        v != params.end() && !v->is_null() && !FiscalInteiroNaFaixa(*v, 1, kManifestacaoMaxSequencia))
        return fmt::format("nseq deve ser um número inteiro de 1 a {}: nada foi enviado", kManifestacaoMaxSequencia);
    if (std::string recusa = FiscalRecusaTextoEvento(params, "justificativa", kManifestacaoMaxJustificativa);
        !recusa.empty())
        return recusa;
    // The key's own issuer, series and number: what is checked is its form (state, month, model 55, check digit).
    TFiscalChaveEsperada forma;
    forma.Modelo = 55;
    if (chave.size() == 44 && std::all_of(chave.begin(), chave.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        forma.Cnpj = chave.substr(6, 14);
        forma.Serie = (chave[22] - '0') * 100 + (chave[23] - '0') * 10 + (chave[24] - '0');
        for (const char c : chave.substr(25, 9)) forma.Numero = forma.Numero * 10 + (c - '0');
    }
    if (const std::string recusa = FiscalRecusaChave(chave, forma); !recusa.empty())
        return recusa + ": nada foi enviado";
    return {};
}

TServerResponse ManifestacaoIncerta(std::string_view motivo, const ordered_json& dados) {
    Logger().Warning(fmt::format(
        "[NFeEntrada] manifestação sem resultado confirmado | {} | resposta={}",
        motivo,
        dados.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
    ));
    TServerResponse r = TCommandBase::Fail(fmt::format(
        "Manifestação: resultado não confirmado pelo VexaFiscal ({}); fica aguardando confirmação — consulte a NF-e "
        "com nfeentrada.buscar_chave antes de tentar novamente (sem registro na consulta, a espera termina 15 minutos "
        "após o envio)",
        motivo
    ));
    r.Data["aguardando_confirmacao"] = true;
    return r;
}

// The authority's own code for a duplicate event (a JSON integer or its digits): a "573" inside a text (a message, an
// id) says nothing.
bool ManifestacaoDuplicada(const ordered_json& resposta) {
    const ordered_json dados = FiscalVereditoDoEvento(resposta);
    const auto it = dados.is_object() ? dados.find("cStat") : dados.end();
    return it != dados.end() && FiscalInteiroNaFaixa(*it, 0, 999).value_or(0) == kManifestacaoDuplicada;
}

// The event's own code when it is the authority's refusal: neither a registration (135, 136), nor the duplicate, nor
// a code by which the verdict comes later, nor a lot's (128), which says nothing of the event inside it. A refusal is
// one whatever else the reply carries (a protocol, a time).
std::optional<int> ManifestacaoRecusada(const ordered_json& resposta) {
    const ordered_json dados = FiscalVereditoDoEvento(resposta);
    const auto it = dados.is_object() ? dados.find("cStat") : dados.end();
    if (it == dados.end()) return std::nullopt;
    const std::optional<int64_t> codigo = FiscalInteiroNaFaixa(*it, 100, 999);
    if (!codigo || FiscalCartaCorrecaoRegistrada(static_cast<int>(*codigo)) || *codigo == kManifestacaoDuplicada ||
        (*codigo >= 103 && *codigo <= 105) || *codigo == 128)
        return std::nullopt;
    return static_cast<int>(*codigo);
}

// The member of a manifestation reply naming a company document (CNPJ or CPF, the event's author or the NF-e's
// recipient) other than the company's own; "" when none does.
std::string ManifestacaoDeOutraEmpresa(const ordered_json& dados, std::string_view cnpjEmpresa) {
    // Compared without leading zeros: a document written as a JSON number has lost them.
    const auto semZeros = [](std::string_view texto) {
        const std::string d = DigitosDe(texto);
        const size_t inicio = d.find_first_not_of('0');
        return inicio == std::string::npos ? d : d.substr(inicio);
    };
    const std::string empresa = semZeros(cnpjEmpresa);
    return FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
        if (nome != "cnpj" && nome != "cpf" && nome != "cnpjdest" && nome != "cpfdest") return false;
        const std::string texto = valor.is_string()   ? valor.get<std::string>()
                                  : valor.is_number() ? valor.dump()
                                                      : std::string();
        const std::string digitos = semZeros(texto);
        return !DigitosDe(texto).empty() && digitos != empresa;
    });
}

std::string RespostaNoLog(const ordered_json& dados) {
    return dados.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
}  // namespace

std::string TCommandNFeEntrada::RecusaManifestacao(
    const std::string& chave, const std::string& tipo, const ordered_json& params
) {
    if (std::string recusa = RecusaPedidoManifestacao(chave, tipo, params); !recusa.empty()) return recusa;
    CarregarEmpresa();
    // The company's certificate speaks only as the recipient, of a document in its own inbox.
    if (const std::string cnpj = NormalizarDocumentoTransporte(FServico.EmpresaLida().CNPJ);
        !cnpj.empty() && chave.substr(6, 14) == cnpj)
        return "A chave é de uma NF-e emitida pela própria empresa: manifestação do destinatário não se aplica; nada "
               "foi enviado";
    if (!QueryOne(kSqlDocPorChave, {{"chave", chave}, {"idemp", CurrentCompanyID()}}))
        return "NF-e não encontrada na caixa de entrada da empresa (sincronize ou busque pela chave antes de "
               "manifestar): nada foi enviado";
    return {};
}

TServerResponse TCommandNFeEntrada::ProcessEnviarCiencia(const ordered_json& params) {
    const std::string chave = ReadText(params, "chave", {}, true);
    if (chave.empty()) return Fail("chave é obrigatória (44 dígitos)");
    const std::string tipo(kCiencia);
    // The acknowledgement is the recipient's 210210 event: it goes out under the manifestation's rules and mark.
    if (std::string recusa = RecusaManifestacao(chave, tipo, ordered_json::object()); !recusa.empty())
        return Fail(std::move(recusa));
    int64_t reserva = 0;
    int registrada = 0;
    if (std::string recusa = ReservarManifestacao(chave, tipo, "", reserva, registrada); !recusa.empty()) {
        // Already registered, what the user wants holds; nothing goes out again.
        if (registrada != 0)
            return Ok(
                fmt::format(
                    "Ciência já registrada para esta NF-e (cStat {}): nada foi enviado. Busque pela chave.", registrada
                ),
                {{"cStat", registrada}, {"duplicidade", true}, {"aguardar_seg", 0}}
            );
        return Fail(std::move(recusa));
    }
    TServerResponse r =
        ProxyVexaFiscal("/manifestacao", {{"chave", chave}, {"tp_evento", tipo}, {"nseq", 1}, {"justificativa", ""}});
    r = ConcluirManifestacao(reserva, chave, tipo, std::move(r), false);
    if (r.Status != rsSuccess || r.Data.contains("decidida_pela_consulta")) return r;
    const int cStat = GetIntField(r.Data, "cStat", 0);
    if (cStat == kManifestacaoDuplicada)
        return Ok(
            "Ciência já enviada anteriormente (573). Aguarde ~5 segundos e busque pela chave.",
            {{"cStat", cStat}, {"duplicidade", true}, {"aguardar_seg", 5}}
        );
    TServerResponse enviada =
        Ok("Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave.",
           {{"cStat", cStat}, {"nProt", ReadText(r.Data, "nProt")}, {"aguardar_seg", 5}});
    if (r.Data.contains("dh_registro_pendente")) enviada.Data["dh_registro_pendente"] = true;
    return enviada;
}

TServerResponse TCommandNFeEntrada::ProcessManifestar(const ordered_json& params) {
    const std::string chave = ReadText(params, "chave", {}, true);
    const std::string tipo = ReadText(params, "tp_evento", {}, true);
    const int nseq = GetIntField(params, "nseq", 1);
    const std::string justificativa = ReadText(params, "justificativa", {}, true);
    if (chave.empty()) return Fail("chave é obrigatória");
    if (tipo.empty()) return Fail("tp_evento é obrigatório (210210|210200|210220|210240)");
    if (std::string recusa = RecusaManifestacao(chave, tipo, params); !recusa.empty()) return Fail(std::move(recusa));
    int64_t reserva = 0;
    int registrada = 0;
    if (std::string recusa = ReservarManifestacao(chave, tipo, justificativa, reserva, registrada); !recusa.empty())
        return Fail(std::move(recusa));
    TServerResponse r = ProxyVexaFiscal(
        "/manifestacao", {{"chave", chave}, {"tp_evento", tipo}, {"nseq", nseq}, {"justificativa", justificativa}}
    );
    return ConcluirManifestacao(reserva, chave, tipo, std::move(r), true);
}

std::string TCommandNFeEntrada::ReservarManifestacao(
    const std::string& chave,
    const std::string& tipo,
    const std::string& justificativa,
    int64_t& reserva,
    int& registrada
) {
    // The pending row is the mark: a second request meanwhile finds it, so one event goes out once.
    const std::optional<ordered_json> impede =
        InTransaction(TAdvisoryKey{"nfe.manifestacoes_enviadas", CurrentCompanyID()}, [&](TTransaction& tx) {
            const TSqlParams chaveDoc{{"idemp", CurrentCompanyID()}, {"chave", chave}, {"tipo", tipo}};
            std::optional<ordered_json> linha = tx.QueryOne(kSqlManifestacaoImpede, chaveDoc);
            if (!linha)
                reserva = tx.Scalar<int64_t>(
                    kSqlManifestacaoReservar,
                    {{"idemp", CurrentCompanyID()}, {"chave", chave}, {"tipo", tipo}, {"motivo", justificativa}}
                );
            return linha;
        });
    registrada = 0;
    if (!impede) return {};
    if (ReadInt(*impede, "status_retorno") == kManifestacaoPendente && ReadBool(*impede, "vencida"))
        return fmt::format(
            "Manifestação {} desta NF-e sem confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave antes "
            "de enviar outro evento; nada foi enviado",
            ReadText(*impede, "tipo_manifestacao")
        );
    if (ReadInt(*impede, "status_retorno") == kManifestacaoPendente)
        return fmt::format(
            "Manifestação {} desta NF-e aguardando confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave "
            "antes de enviar outra (sem registro na consulta, a espera termina 15 minutos após o envio); nada foi "
            "enviado",
            ReadText(*impede, "tipo_manifestacao")
        );
    registrada = ReadInt(*impede, "status_retorno");
    return fmt::format("Manifestação {} já registrada para esta NF-e (cStat {}): nada foi enviado", tipo, registrada);
}

TServerResponse TCommandNFeEntrada::ConcluirManifestacao(
    int64_t reserva, const std::string& chave, const std::string& tipo, TServerResponse r, bool marcar
) {
    // The service's refusal naming the duplicate's code is read as the authority's verdict; any other refusal is
    // the service's own and gives the mark back. So is one whose envelope carries the authority's refusal code beside
    // a protocol: the code is the event's verdict, and the event is not at the authority.
    const bool duplicadaRecusada = r.Status != rsSuccess && FDesfecho == fdRespondido && ManifestacaoDuplicada(r.Data);
    if (r.Status != rsSuccess && !duplicadaRecusada) {
        const bool recusaDaSefaz = FEnvelopeDeErro && ManifestacaoRecusada(r.Data).has_value();
        // The authority may hold the event: the row stays pending, so nothing goes out again.
        if (FDesfecho == fdIncerto && !recusaDaSefaz) return ManifestacaoIncerta(r.Message, r.Data);
        if (FDesfecho == fdIncerto)
            Logger().Warning(fmt::format(
                "[NFeEntrada] manifestação recusada pela SEFAZ com protocolo na resposta; nada registrado | "
                "resposta={}",
                RespostaNoLog(r.Data)
            ));
        ExecuteCommand(kSqlManifestacaoDescartar, {{"id", reserva}});
        return r;
    }
    // The event's own result decides over the lot's code beside it.
    const ordered_json dados = FiscalVereditoDoEvento(r.Data);
    TFiscalContrato contrato(dados);
    contrato.SemNul();
    const int cStat = contrato.CodigoExigido("cStat", true, true);
    const auto motivo = dados.find("xMotivo");
    const std::string xMotivo = motivo != dados.end() && motivo->is_string() ? motivo->get<std::string>() : "";
    FiscalExigirVeredito(contrato, cStat, xMotivo);
    // A verdict about another event or another key is not this manifestation's.
    FiscalExigirTipoEvento(contrato, r.Data, tipo);
    if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, chave); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");
    // The recipient's event is the company's own: a reply that names another author (or recipient) is not its verdict.
    if (const std::string membro = ManifestacaoDeOutraEmpresa(r.Data, FServico.EmpresaLida().CNPJ); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra empresa");
    FiscalExigirAutorDoEvento(contrato, r.Data, tipo, chave, FServico.EmpresaLida().CNPJ);
    const bool registrada = FiscalCartaCorrecaoRegistrada(cStat);
    // Only a registration names a protocol of its own: one a refusal carries is no event's, and is not kept.
    const std::string nProt = registrada ? TrimCopy(contrato.Texto("nProt")) : std::string();
    // The registration's time as the reply states it; one it does not state readably is left for the key query, and
    // the registration is kept all the same.
    std::string dhReg;
    if (registrada)
        if (const auto dh = dados.find("dhRegEvento"); dh != dados.end() && dh->is_string())
            dhReg = HoraDoEvento(dh->get_ref<const std::string&>());
    if (registrada) {
        FiscalExigirProtocoloDoRegistro(contrato, nProt, "manifestação");
        if (contrato.Cumprido())
            FiscalExigirProtocoloProprio(*this, contrato, nProt, {frManifestacao, reserva, fpManifestacao});
    }
    if (!contrato.Cumprido()) return ManifestacaoIncerta(contrato.Falha(), r.Data);
    if (!registrada && cStat != kManifestacaoDuplicada) {
        if (dados.contains("nProt"))
            Logger().Warning(fmt::format(
                "[NFeEntrada] manifestação recusada (cStat {}) com protocolo na resposta; gravada sem ele | "
                "resposta={}",
                cStat,
                RespostaNoLog(r.Data)
            ));
        // The authority's refusal, recorded by its code; the inbox row keeps its mark.
        if (ExecuteCommand(kSqlManifestacaoGravar, {{"id", reserva}, {"cstat", cStat}, {"nprot", ""}, {"dhReg", ""}}) ==
            0)
            return ManifestacaoJaDecidida(reserva, cStat, "");
        TServerResponse recusa = Fail(fmt::format(
            "SEFAZ rejeitou a manifestação (cStat {}): {}", cStat, xMotivo.empty() ? "evento rejeitado" : xMotivo
        ));
        recusa.Data = {{"cStat", cStat}, {"nProt", ""}};
        return recusa;
    }
    // A duplicate names no protocol of its own: the event it repeats holds one.
    if (cStat == kManifestacaoDuplicada) return GravarManifestacao(reserva, chave, tipo, cStat, {}, {}, marcar);
    if (dhReg.empty())
        Logger().Warning(fmt::format(
            "[NFeEntrada] manifestação registrada sem dhRegEvento legível; gravada sem o horário, que a consulta pela "
            "chave completa | resposta={}",
            RespostaNoLog(r.Data)
        ));
    TServerResponse gravada = GravarManifestacao(reserva, chave, tipo, cStat, nProt, dhReg, marcar);
    if (dhReg.empty() && gravada.Status == rsSuccess && !gravada.Data.contains("decidida_pela_consulta"))
        gravada.Data["dh_registro_pendente"] = true;
    return gravada;
}

namespace {
// The inbox row's mark of a known event.
void MarcarCaixaDeEntrada(TTransaction& tx, std::string_view tipo, const std::string& chave, int idemp) {
    for (size_t i = 0; i < std::size(kEventosConhecidos); ++i)
        if (tipo == kEventosConhecidos[i]) tx.Command(kSqlMarcas[i], {{"chave", chave}, {"idemp", idemp}});
}

void EncerrarEsperasDoEvento(
    TTransaction& tx, int64_t registrada, const std::string& chave, const std::string& tipo, int idemp
) {
    tx.Command(
        kSqlManifestacaoEsperasDoEvento, {{"idemp", idemp}, {"chave", chave}, {"tipo", tipo}, {"id", registrada}}
    );
}
}  // namespace

TServerResponse TCommandNFeEntrada::GravarManifestacao(
    int64_t reserva,
    const std::string& chave,
    const std::string& tipo,
    int cStat,
    const std::string& nProt,
    const std::string& dhReg,
    bool marcar
) {
    bool gravada = false;
    try {
        InTransaction([&](TTransaction& tx) {
            FiscalGuardarProtocoloProprio(tx, nProt, {frManifestacao, reserva, fpManifestacao});
            gravada = tx.Command(
                          kSqlManifestacaoGravar,
                          {{"id", reserva},
                           {"cstat", cStat},
                           {"nprot", FiscalValorDoPar("manifestação", "nProt", nProt, 30)},
                           {"dhReg", dhReg}}
                      ) > 0;
            // Settled meanwhile by the key query: what it stored stands.
            if (!gravada) return;
            EncerrarEsperasDoEvento(tx, reserva, chave, tipo, CurrentCompanyID());
            if (marcar) MarcarCaixaDeEntrada(tx, tipo, chave, CurrentCompanyID());
        });
    } catch (const std::exception& e) {
        // Registered at the authority: the row stays pending rather than let the event go out again.
        Logger().Error(std::string("[NFeEntrada] Erro ao salvar manifestação no banco: ") + e.what());
        TServerResponse r =
            Fail(std::string("Manifestação aceita pela SEFAZ, mas falhou ao salvar no banco: ") + e.what());
        r.Data["aguardando_confirmacao"] = true;
        return r;
    }
    if (!gravada) return ManifestacaoJaDecidida(reserva, cStat, nProt);
    if (cStat == kManifestacaoDuplicada)
        return Ok(
            "Manifestação já registrada anteriormente na SEFAZ (cStat=573)",
            {{"cStat", cStat}, {"nProt", nProt}, {"duplicidade", true}}
        );
    return Ok(fmt::format("Manifestação registrada na SEFAZ (cStat={})", cStat), {{"cStat", cStat}, {"nProt", nProt}});
}

TServerResponse TCommandNFeEntrada::ManifestacaoJaDecidida(int64_t reserva, int cStat, const std::string& nProt) {
    const std::string resposta = fmt::format("cStat {}, protocolo '{}'", cStat, nProt);
    Logger().Warning(fmt::format(
        "[NFeEntrada] resposta de manifestação após a consulta decidir a espera | id={} | {}", reserva, resposta
    ));
    const ordered_json naoGravada = {{"cStat", cStat}, {"nProt", nProt}};
    const std::optional<ordered_json> guardada = QueryOne(kSqlManifestacaoGuardada, {{"id", reserva}});
    if (!guardada) {
        TServerResponse r = Fail(fmt::format(
            "Manifestação: a SEFAZ respondeu {}, mas a consulta da NF-e já havia encerrado esta espera: nada foi "
            "gravado — consulte a NF-e com nfeentrada.buscar_chave",
            resposta
        ));
        r.Data = {{"decidida_pela_consulta", true}, {"resposta_nao_gravada", naoGravada}};
        return r;
    }
    const int guardado = ReadInt(*guardada, "status_retorno");
    const std::string protocolo = ReadText(*guardada, "protocolo");
    ordered_json dados = {{"cStat", guardado}, {"nProt", protocolo}, {"decidida_pela_consulta", true}};
    std::string mensagem =
        fmt::format("Manifestação já decidida pela consulta da NF-e (cStat={}, protocolo '{}')", guardado, protocolo);
    // A reply that says otherwise is told, never stored over the settled row.
    if (guardado != cStat || protocolo != nProt) {
        mensagem += fmt::format("; a resposta do envio ({}) não foi gravada", resposta);
        dados["resposta_nao_gravada"] = naoGravada;
    }
    if (FiscalCartaCorrecaoRegistrada(guardado) || guardado == kManifestacaoDuplicada)
        return Ok(std::move(mensagem), std::move(dados));
    TServerResponse r = Fail(std::move(mensagem));
    r.Data = std::move(dados);
    return r;
}

ordered_json TCommandNFeEntrada::DecidirManifestacoesPendentes(const std::string& chave, const ordered_json& dados) {
    ordered_json decididas = ordered_json::array();
    // Only the authority's list of the NF-e's events says an event is not there; a reply without one tells nothing.
    const auto lista = dados.is_object() ? dados.find("eventos") : dados.end();
    if (lista == dados.end() || !lista->is_array()) return decididas;
    const int idemp = CurrentCompanyID();
    // A manifestation is the company's own event: one the list names by another author is not it.
    const std::string cnpjEmpresa = FServico.Empresa().CNPJ;
    try {
        InTransaction(TAdvisoryKey{"nfe.manifestacoes_enviadas", idemp}, [&](TTransaction& tx) {
            for (const ordered_json& pendente :
                 tx.Query(kSqlManifestacoesPendentes, {{"idemp", idemp}, {"chave", chave}})) {
                const int64_t id = ReadInt64(pendente, "id");
                const std::string tipo = ReadText(pendente, "tipo_manifestacao");
                int64_t codigo = 0;
                const auto [fim, ec] = std::from_chars(tipo.data(), tipo.data() + tipo.size(), codigo);
                const bool legivel = ec == std::errc() && fim == tipo.data() + tipo.size();
                const TFiscalEventoProcurado procurado{
                    legivel ? codigo : -1, 0, "chNFe", chave, {frManifestacao, id, fpManifestacao}, cnpjEmpresa};
                bool listada = false;
                std::string situacao;
                if (const ordered_json* evento = FiscalEventoNaLista(tx, *lista, procurado, listada)) {
                    const int cStat = static_cast<int>(FiscalCodigoDoEvento(*evento, "cStat"));
                    if (tx.Command(
                            kSqlManifestacaoGravar,
                            {{"id", id},
                             {"cstat", cStat},
                             {"nprot", FiscalTextoDoEvento(*evento, "nProt")},
                             {"dhReg", HoraDoEvento(FiscalTextoDoEvento(*evento, "dhRegEvento"))}}
                        ) > 0) {
                        EncerrarEsperasDoEvento(tx, id, chave, tipo, idemp);
                        MarcarCaixaDeEntrada(tx, tipo, chave, idemp);
                        situacao = "registrada";
                    }
                } else if (!listada && ReadBool(pendente, "vencida") && tx.Command(kSqlManifestacaoLiberar, {{"id", id}}) > 0) {
                    situacao = "liberada";
                }
                if (situacao.empty()) situacao = "aguardando confirmação";
                Logger().Info(fmt::format("[NFeEntrada] manifestação {} decidida pela consulta: {}", tipo, situacao));
                decididas.push_back({{"tipo_manifestacao", tipo}, {"situacao", situacao}});
            }
            // A registration kept without its time takes it from the authority's record of that very event.
            for (const ordered_json& semHora : tx.Query(kSqlManifestacoesSemHora, {{"idemp", idemp}, {"chave", chave}}))
                for (const ordered_json& evento : *lista) {
                    const int64_t tpEvento = FiscalCodigoDoEvento(evento, "tpEvento");
                    if (!evento.is_object() || std::to_string(tpEvento) != ReadText(semHora, "tipo_manifestacao") ||
                        FiscalTextoDoEvento(evento, "nProt") != ReadText(semHora, "protocolo") ||
                        !FiscalCartaCorrecaoRegistrada(static_cast<int>(FiscalCodigoDoEvento(evento, "cStat"))) ||
                        !FiscalRecusaAutorListado(evento, {tpEvento, 0, "chNFe", chave, {}, cnpjEmpresa}).empty())
                        continue;
                    if (const std::string dh = HoraDoEvento(FiscalTextoDoEvento(evento, "dhRegEvento")); !dh.empty()) {
                        tx.Command(kSqlManifestacaoHora, {{"id", ReadInt64(semHora, "id")}, {"dhReg", dh}});
                        break;
                    }
                }
        });
    } catch (const std::exception& e) {
        // The documents the query brought are stored all the same; the manifestations keep waiting.
        Logger().Error(std::string("[NFeEntrada] Erro ao decidir manifestação pendente pela consulta: ") + e.what());
        return ordered_json::array();
    }
    return decididas;
}

namespace {
// The listing's filters: an empty text or a null date leaves its filter out.
constexpr TSql kSqlListarTotal{"nfeentrada.listar.total", R"sql(
SELECT COUNT(*) AS total
  FROM nfe.distribuicao_documentos d
 WHERE d.idemp = :idemp
   AND (CAST(:tipo AS text) = '' OR d.tipo_documento = CAST(:tipo AS text))
   AND (CAST(:situacao AS text) = '' OR strpos(lower(d.situacao), CAST(:situacao AS text)) > 0)
   AND (CAST(:dataini AS date) IS NULL OR CAST(d.dh_emissao AS date) >= CAST(:dataini AS date))
   AND (CAST(:datafim AS date) IS NULL OR CAST(d.dh_emissao AS date) <= CAST(:datafim AS date))
   AND (CAST(:busca AS text) = '' OR strpos(lower(COALESCE(d.xnome, '')), CAST(:busca AS text)) > 0
        OR strpos(lower(COALESCE(d.cnpj, '')), CAST(:busca AS text)) > 0
        OR strpos(lower(d.chave), CAST(:busca AS text)) > 0 OR strpos(lower(d.nsu), CAST(:busca AS text)) > 0)
)sql"};
// Each row with the company's first goods receipt of its key.
constexpr TSql kSqlListar{"nfeentrada.listar", R"sql(
SELECT d.id, d.nsu, d.schema, d.chave, COALESCE(d.cnpj, '') AS cnpj, COALESCE(d.xnome, '') AS xnome, d.tipo_documento,
       to_char(d.dh_emissao, 'DD/MM/YYYY HH24:MI') AS dh_emissao,
       to_char(d.data_inclusao, 'DD/MM/YYYY HH24:MI') AS data_inclusao,
       COALESCE(d.valor, 0) AS valor, d.situacao, d.protocolo,
       COALESCE(d.tipo_evento, '') AS tipo_evento, COALESCE(d.descr_evento, '') AS descr_evento,
       (SELECT m.tipo_manifestacao FROM nfe.manifestacoes_enviadas m
         WHERE m.chave = d.chave AND m.idemp = d.idemp ORDER BY m.data_envio DESC, m.id DESC LIMIT 1)
           AS ultima_manifestacao,
       (SELECT min(e.id) FROM compras.entrada e WHERE e.idemp = d.idemp AND d.chave <> '' AND e.chnfe = d.chave)
           AS entrada_compra_id
  FROM nfe.distribuicao_documentos d
 WHERE d.idemp = :idemp
   AND (CAST(:tipo AS text) = '' OR d.tipo_documento = CAST(:tipo AS text))
   AND (CAST(:situacao AS text) = '' OR strpos(lower(d.situacao), CAST(:situacao AS text)) > 0)
   AND (CAST(:dataini AS date) IS NULL OR CAST(d.dh_emissao AS date) >= CAST(:dataini AS date))
   AND (CAST(:datafim AS date) IS NULL OR CAST(d.dh_emissao AS date) <= CAST(:datafim AS date))
   AND (CAST(:busca AS text) = '' OR strpos(lower(COALESCE(d.xnome, '')), CAST(:busca AS text)) > 0
        OR strpos(lower(COALESCE(d.cnpj, '')), CAST(:busca AS text)) > 0
        OR strpos(lower(d.chave), CAST(:busca AS text)) > 0 OR strpos(lower(d.nsu), CAST(:busca AS text)) > 0)
 ORDER BY d.dh_emissao DESC NULLS LAST, d.id DESC LIMIT :limite OFFSET :offset
)sql"};
}  // namespace

TServerResponse TCommandNFeEntrada::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    TSqlParams args{
        {"idemp", codemp},
        {"tipo", ReadText(params, "tipo_documento", {}, true)},
        {"situacao", ToLowerAscii(ReadText(params, "situacao", {}, true))},
        {"dataini", ReadDate(params, "dataini")},
        {"datafim", ReadDate(params, "datafim")},
        {"busca", ToLowerAscii(ReadText(params, "busca", kTextoBusca, {}, true))},
    };
    const int64_t total = ValueInt64(ExecuteScalar(kSqlListarTotal, args));
    args.push_back({"limite", ReadLimit(params, "limite", 30, 200)});
    const int64_t offset = ReadOffset(params);
    args.push_back({"offset", offset});
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, args);
    const size_t n = rows.size();
    return Ok(fmt::format("{} de {} documento(s)", n, total), {{"documentos", std::move(rows)}, {"total", total}});
}

namespace {
constexpr TSql kSqlBuscar{"nfeentrada.buscar", R"sql(
SELECT d.id, d.idemp, COALESCE(d.id_consulta, 0) AS id_consulta, d.nsu, d.schema, d.chave,
       COALESCE(d.cnpj, '') AS cnpj, COALESCE(d.xnome, '') AS xnome, d.tipo_documento,
       to_char(d.dh_emissao, 'DD/MM/YYYY HH24:MI') AS dh_emissao, COALESCE(d.valor, 0) AS valor, d.situacao,
       d.protocolo, d.tipo_evento, d.descr_evento, d.xml_descompactado,
       to_char(d.dh_recebimento, 'DD/MM/YYYY HH24:MI') AS dh_recebimento,
       to_char(d.data_inclusao, 'DD/MM/YYYY HH24:MI') AS data_inclusao,
       to_char(d.dh_evento, 'DD/MM/YYYY HH24:MI') AS dh_evento, COALESCE(d.nprot_evento, '') AS nprot_evento,
       (SELECT min(e.id) FROM compras.entrada e WHERE e.idemp = d.idemp AND d.chave <> '' AND e.chnfe = d.chave)
           AS entrada_compra_id
  FROM nfe.distribuicao_documentos d
 WHERE d.id = :id AND d.idemp = :idemp
)sql"};
constexpr TSql kSqlManifestacoes{"nfeentrada.manifestacoes", R"sql(
SELECT id, tipo_manifestacao, status_retorno, motivo, protocolo,
       to_char(dh_registro, 'DD/MM/YYYY HH24:MI:SS') AS dh_registro,
       to_char(data_envio, 'DD/MM/YYYY HH24:MI:SS') AS data_envio
  FROM nfe.manifestacoes_enviadas
 WHERE chave = :chave AND idemp = :idemp
 ORDER BY data_envio DESC, id DESC
)sql"};
constexpr TSql kSqlExcluir{"nfeentrada.excluir", R"sql(
DELETE FROM nfe.distribuicao_documentos WHERE id = :id AND idemp = :idemp
)sql"};
// What still speaks of the document's key: a manifestation sent and awaiting its verdict, a goods receipt made from
// it. Its row is held until the delete.
constexpr TSql kSqlExcluirVinculos{"nfeentrada.excluir.vinculos", R"sql(
SELECT EXISTS (SELECT 1 FROM nfe.manifestacoes_enviadas m
                WHERE m.idemp = d.idemp AND m.chave = d.chave AND m.status_retorno = 0) AS manifestacao,
       (SELECT min(e.id) FROM compras.entrada e WHERE e.idemp = d.idemp AND e.chnfe = d.chave) AS entrada
  FROM nfe.distribuicao_documentos d
 WHERE d.id = :id AND d.idemp = :idemp AND COALESCE(d.chave, '') <> ''
   FOR UPDATE OF d
)sql"};
}  // namespace

TServerResponse TCommandNFeEntrada::ProcessBuscar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    if (id == 0) return Fail("id é obrigatório");
    std::optional<ordered_json> row = QueryOne(kSqlBuscar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail("Documento não encontrado");
    return Ok("Documento carregado", {{"documento", std::move(*row)}});
}

TServerResponse TCommandNFeEntrada::ProcessManifestacoes(const ordered_json& params) {
    const std::string chave = ReadText(params, "chave", {}, true);
    if (chave.empty()) return Fail("chave é obrigatória");
    ordered_json rows = ExecuteQuery(kSqlManifestacoes, {{"chave", chave}, {"idemp", CurrentCompanyID()}});
    const size_t n = rows.size();
    return Ok(fmt::format("{} manifestação(ões)", n), {{"manifestacoes", std::move(rows)}, {"total", n}});
}

TServerResponse TCommandNFeEntrada::ProcessExcluir(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    if (id == 0) return Fail("id é obrigatório");
    const int idemp = CurrentCompanyID();
    // Under the lock the receipt roads take, so no receipt is made from it meanwhile.
    std::string recusa;
    const int afetados = InTransaction(ChaveImportacaoNfe(idemp), [&](TTransaction& tx) {
        if (const std::optional<ordered_json> v = tx.QueryOne(kSqlExcluirVinculos, {{"id", id}, {"idemp", idemp}})) {
            if (ReadBool(*v, "manifestacao"))
                recusa =
                    "Documento com manifestação aguardando o retorno da SEFAZ: consulte a NF-e com "
                    "nfeentrada.buscar_chave antes de removê-lo; nada foi removido";
            else if (const int64_t entrada = ReadInt64(*v, "entrada"); entrada > 0)
                recusa = fmt::format("Documento vinculado à entrada de compra {}: nada foi removido", entrada);
            if (!recusa.empty()) return 0;
        }
        // Another company's id or one already gone reads as the missing document buscar answers.
        return tx.Command(kSqlExcluir, {{"id", id}, {"idemp", idemp}});
    });
    if (!recusa.empty()) return Fail(recusa);
    if (afetados == 0) return Fail("Documento não encontrado");
    return Ok("Documento removido da base local", {{"afetados", afetados}});
}

// ---- XML import and receipt generation ----

namespace {
constexpr std::string_view kCodigoXmlIncompleto = "XML_NFE_NAO_COMPLETO";

TServerResponse XmlIncompleto(std::string message) {
    return TServerResponse(rsError, std::move(message), {{"codigo", std::string(kCodigoXmlIncompleto)}});
}

// A file only fills what the inbox row lacks: the authority's summary keeps its values, situation and protocol.
constexpr TSql kSqlImportAtualizar{"nfeentrada.importar_xml.atualizar", R"sql(
UPDATE nfe.distribuicao_documentos SET
  xml_descompactado = :xml,
  schema            = 'nfeProc',
  cnpj              = COALESCE(NULLIF(TRIM(cnpj), ''), NULLIF(CAST(:cnpj AS text), '')),
  xnome             = COALESCE(NULLIF(TRIM(xnome), ''), NULLIF(CAST(:xnome AS text), '')),
  valor             = CASE WHEN COALESCE(valor, 0) = 0 THEN :valor ELSE valor END,
  protocolo         = COALESCE(NULLIF(TRIM(protocolo), ''), CAST(:protocolo AS text)),
  situacao          = CASE WHEN COALESCE(TRIM(situacao), '') IN ('', 'Desconhecido') THEN 'Autorizado' ELSE situacao END
WHERE id = :id
)sql"};
// The key's inbox row, held until the file is stored; two imports of one key take turns on the key.
constexpr TSql kSqlImportTravarChave{"nfeentrada.importar_xml.travar_chave", R"sql(
SELECT pg_advisory_xact_lock(hashtext('nfeentrada.importar_xml'), hashtext(CAST(:chave AS text)))
)sql"};
constexpr TSql kSqlImportLinha{"nfeentrada.importar_xml.linha", R"sql(
SELECT id, COALESCE(TRIM(situacao), '') AS situacao, COALESCE(TRIM(protocolo), '') AS protocolo,
       COALESCE(xml_descompactado, '') AS xml, COALESCE(cnpj, '') AS cnpj, COALESCE(xnome, '') AS xnome,
       COALESCE(CAST(round(valor * 100) AS bigint), 0) AS centavos,
       COALESCE(to_char(dh_emissao, 'YYYY-MM-DD HH24:MI:SS'), '') AS emissao,
       COALESCE(xml_descompactado, '') ILIKE '%<nfeProc%' OR LOWER(COALESCE(schema, '')) IN ('nfeproc', 'procnfe')
           AS completo
  FROM nfe.distribuicao_documentos WHERE chave = :chave AND idemp = :idemp
 ORDER BY id LIMIT 1
 FOR UPDATE
)sql"};
// The authority gives each NF-e its own protocol: one an inbox row of another key holds is not this NF-e's.
constexpr TSql kSqlImportProtocoloRecebido{"nfeentrada.importar_xml.protocolo_recebido", R"sql(
SELECT chave FROM nfe.distribuicao_documentos
 WHERE TRIM(protocolo) = CAST(:nprot AS text) AND chave IS DISTINCT FROM CAST(:chave AS text)
 LIMIT 1
)sql"};
constexpr TSql kSqlImportConsulta{"nfeentrada.importar_xml.consulta", R"sql(
INSERT INTO nfe.distribuicao_dfe (cstat, xmotivo, idemp) VALUES (138, 'Importado de arquivo XML', :idemp) RETURNING id
)sql"};
constexpr TSql kSqlImportInserir{"nfeentrada.importar_xml.inserir", R"sql(
INSERT INTO nfe.distribuicao_documentos
  (id_consulta, idemp, nsu, schema, chave, cnpj, xnome, dh_emissao, valor, tipo_documento, situacao, protocolo,
   xml_descompactado, dh_recebimento, data_inclusao)
VALUES (:id_consulta, :idemp, '0', 'nfeProc', :chave, :cnpj, :xnome, CAST(:dh_emissao AS timestamp),
        CAST(:valor AS numeric), 'NFe', :situacao, :protocolo, :xml, NOW(), NOW())
)sql"};
// Why the text is not a whole authorised NF-e, checked in this order; nullopt when it is one.
std::optional<TServerResponse> RecusaXmlImportado(const std::string& xml) {
    const TNFeXmlMarcas m = LerMarcasNFe(xml);
    Logger().Infof(
        "[DIAG][1] importar_xml | bytes={} | inicio={} | nfeproc={} | resnfe={} | protnfe={}",
        xml.size(),
        FiscalTrecho(xml, 200),
        m.NfeProc,
        m.ResNFe,
        m.ProtNFe
    );
    if (m.ResNFe) {
        Logger().Warning("[IMPORT_XML] Rejeitado: resNFe (resumo)");
        return XmlIncompleto(
            "O arquivo selecionado contém apenas o resumo da NF-e (resNFe). Selecione o XML completo da NF-e."
        );
    }
    if (!m.NfeProc) return XmlIncompleto("XML inválido: elemento <nfeProc> não encontrado.");
    if (!m.NFe) return XmlIncompleto("XML inválido: elemento <NFe> não encontrado dentro do nfeProc.");
    if (!m.ProtNFe)
        return XmlIncompleto(
            "XML inválido: elemento <protNFe> não encontrado. A NF-e não possui protocolo de autorização."
        );
    return std::nullopt;
}
}  // namespace

namespace {
// A CNPJ, or a CPF as an access key carries it (three zeros before its eleven digits).
std::string ImportadoDocumentoNaChave(std::string_view documento) {
    std::string d = NormalizarDocumentoTransporte(documento);
    return d.size() == 11 ? "000" + d : d;
}

// The CNPJ (or CPF) of the one element of that name inside the NF-e's body.
std::string ImportadoDocumentoDoGrupo(const TFiscalXml& lido, size_t de, size_t ate, std::string_view grupo) {
    const std::vector<size_t> grupos = FiscalXmlElementos(lido, grupo, de, ate);
    if (grupos.size() != 1) return {};
    const size_t g = grupos.front(), fim = lido.Elementos[g].Fim;
    std::string cnpj = TrimCopy(FiscalXmlTexto(lido, "CNPJ", g, fim));
    return cnpj.empty() ? TrimCopy(FiscalXmlTexto(lido, "CPF", g, fim)) : cnpj;
}

// Why a file cannot be taken as an authorised NF-e issued to this company ("" when it can): one protocol record of
// the authority, authorising the key the body's Id names; a well-formed key of the issuer, series, number and month
// the body states; issued by another, to this company.
std::string RecusaIdentidadeImportada(const TFiscalXml& lido, std::string_view cnpjEmpresa) {
    const TFiscalRegistroXml registro = FiscalRegistroDoXml(lido);
    if (!registro.Recusa.empty())
        return fmt::format("XML não traz um registro da SEFAZ que possa ser gravado ({})", registro.Recusa);
    if (FiscalVereditoConsulta(registro.CStat) != fvAutorizado)
        return fmt::format("XML não traz a autorização da NF-e (protNFe com cStat {})", registro.CStat);
    const TFiscalChaveXml corpo = FiscalChaveDoXML(lido);
    if (!corpo.Recusa.empty()) return "XML sem a chave da NF-e no Id do infNFe (" + corpo.Recusa + ")";
    if (corpo.Chave != registro.Chave) return "O protocolo (chNFe) é de outra chave que a da NF-e (Id do infNFe)";
    const std::string& chave = registro.Chave;
    const std::vector<size_t> corpos = FiscalXmlElementos(lido, "infNFe");
    if (corpos.size() != 1) return "XML sem o corpo (infNFe) da NF-e";
    const size_t de = corpos.front(), ate = lido.Elementos[de].Fim;
    const std::string emitente = ImportadoDocumentoNaChave(ImportadoDocumentoDoGrupo(lido, de, ate, "emit"));
    const std::string serie = TrimCopy(FiscalXmlTexto(lido, "serie", de, ate));
    const std::string numero = TrimCopy(FiscalXmlTexto(lido, "nNF", de, ate));
    const std::string emissao = TrimCopy(FiscalXmlTexto(lido, "dhEmi", de, ate));
    TFiscalChaveEsperada forma;
    forma.Modelo = chave.size() == 44 && chave.substr(20, 2) == "65" ? 65 : 55;
    forma.Cnpj = emitente;
    const std::string anoMes = emissao.size() >= 7 ? emissao.substr(2, 2) + emissao.substr(5, 2) : std::string();
    forma.AnoMes = anoMes;
    const auto inteiro = [](const std::string& texto, int maximo) {
        const std::optional<int64_t> v = FiscalInteiroNaFaixa(ordered_json(texto), 0, maximo);
        return static_cast<int>(v.value_or(-1));
    };
    forma.Serie = inteiro(serie, 999);
    forma.Numero = inteiro(numero, 999999999);
    if (std::string recusa = FiscalRecusaChave(chave, forma); !recusa.empty()) return recusa;
    const std::string empresa = ImportadoDocumentoNaChave(cnpjEmpresa);
    if (empresa.empty()) return "Empresa sem CNPJ cadastrado: o destinatário da NF-e não pode ser conferido";
    if (emitente == empresa) return "A chave é de uma NF-e emitida pela própria empresa, não recebida por ela";
    return RecusaDestinatarioNfe(lido, cnpjEmpresa);
}
}  // namespace

namespace {
std::string NomeComparavel(std::string_view nome) {
    std::string out;
    for (const char c : nome) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Why the file is not the very document the inbox row describes ("" when it is): the file's items become what a
// receipt books, so the issuer, issue time and total the authority stated, and what its summary adds (operation
// type, issuer's state registration, the signature's digest), must be the file's own.
std::string RecusaDiferenteDoResumo(
    const ordered_json& linha, const std::string& xml, const TFiscalXml& lido, const TNFeXmlDocumento& nota
) {
    using B = TCommandBase;
    const auto difere = [](std::string_view campo, std::string_view arquivo, std::string_view resumo) {
        return fmt::format(
            "O XML não é o documento que a SEFAZ descreveu para esta chave ({} {} no arquivo, {} no resumo)",
            campo,
            arquivo.empty() ? "ausente" : arquivo,
            resumo
        );
    };
    if (const std::string cnpj = NormalizarDocumentoTransporte(B::ReadText(linha, "cnpj")); !cnpj.empty()) {
        const std::vector<size_t> corpos = FiscalXmlElementos(lido, "infNFe");
        const std::string doArquivo =
            corpos.size() == 1
                ? ImportadoDocumentoDoGrupo(lido, corpos.front(), lido.Elementos[corpos.front()].Fim, "emit")
                : std::string();
        if (NormalizarDocumentoTransporte(doArquivo) != cnpj) return difere("emitente", doArquivo, cnpj);
    }
    if (const int64_t centavos = B::ReadInt64(linha, "centavos"); centavos != 0) {
        const std::string vnf = TrimCopy(FiscalExtrairTagXML(xml, "vNF"));
        if (UnidadesNaEscala(nota.VNF, 2) != centavos)
            return difere("vNF", vnf, fmt::format("{}.{:02d}", centavos / 100, std::abs(centavos % 100)));
    }
    if (const std::string emissao = B::ReadText(linha, "emissao"); !emissao.empty()) {
        const std::string dhEmi = TrimCopy(nota.DhEmi);
        if (dhEmi.size() < 19 || HoraDeEmissao(dhEmi) != emissao) return difere("dhEmi", dhEmi, emissao);
    }
    if (const std::string nome = B::ReadText(linha, "xnome"); !NomeComparavel(nome).empty())
        if (NomeComparavel(nota.XNome) != NomeComparavel(nome)) return difere("xNome", TrimCopy(nota.XNome), nome);
    const std::string resumo = B::ReadText(linha, "xml");
    if (ToLowerAscii(resumo).find("<resnfe") == std::string::npos) return {};
    // The summary's digest is the one of the issuer's signature over this document.
    for (const auto& [campo, noArquivo] : {
             std::pair<std::string_view, std::string_view>{"tpNF", "tpNF"},
             {"IE", "IE"},
             {"digVal", "DigestValue"},
         }) {
        const std::string doResumo = TrimCopy(FiscalExtrairTagXML(resumo, campo));
        if (doResumo.empty()) continue;
        const std::string doArquivo = TrimCopy(FiscalExtrairTagXML(xml, noArquivo));
        if (doArquivo != doResumo) return difere(campo, doArquivo, doResumo);
    }
    return {};
}
}  // namespace

TServerResponse TCommandNFeEntrada::ProcessImportarXml(const ordered_json& params) {
    const std::string xml = ReadText(params, "xml", {}, true);
    if (xml.empty()) return Fail("xml é obrigatório");
    // Read once for the whole request; a text past what any NF-e reaches is refused before anything else looks.
    const TFiscalXml lido = FiscalLerXml(xml);
    if (lido.ForaDosLimites) return Fail(lido.Erro + ": nada foi gravado");
    if (std::optional<TServerResponse> recusa = RecusaXmlImportado(xml)) return std::move(*recusa);
    if (const std::string recusa = FiscalRecusaTamanhoNFe(xml); !recusa.empty()) return Fail(recusa);
    const TNFeXmlDocumento nota = LerNFeXml(xml);
    const std::string& chave = nota.Chave();
    Logger().Infof("[DIAG][2] importar_xml | chave={} | tamanho={}", chave, chave.size());
    if (chave.size() != 44) return Fail("Chave de acesso (44 dígitos) não encontrada no XML.");
    Logger().Infof(
        "[DIAG][3] importar_xml | emitente={} {} | numero={} | serie={} | valor={}",
        nota.Cnpj,
        nota.XNome,
        nota.NNF,
        nota.Serie,
        nota.VNF
    );
    // A file from outside records only what the authority gave the company: everything else is refused unwritten.
    CarregarEmpresa();
    if (std::string recusa = RecusaIdentidadeImportada(lido, FServico.EmpresaLida().CNPJ); !recusa.empty())
        return Fail(recusa + ": nada foi gravado");
    if (std::string recusa = GravarXmlImportado(xml, lido, nota); !recusa.empty())
        return Fail(recusa + ": nada foi gravado");
    Logger().Infof("[DIAG][5] importar_xml | gravado | chave={}", chave);
    return Ok(
        "NF-e importada com sucesso",
        {{"chave", chave},
         {"schema", "nfeProc"},
         {"cnpj", nota.Cnpj},
         {"xnome", nota.XNome},
         {"nnf", nota.NNF},
         {"serie", nota.Serie},
         {"dh_emi", nota.DhEmi},
         {"valor", nota.VNF},
         {"protocolo", nota.NProt},
         {"salvos", 1}}
    );
}

// The key's inbox row takes the document when it lacks it, or a new row is made under an import record of its own.
// What the authority recorded is never changed by a file: a verdict other than the authorisation, another protocol,
// a whole document already received.
std::string TCommandNFeEntrada::GravarXmlImportado(
    const std::string& xml, const TFiscalXml& lido, const TNFeXmlDocumento& nota
) {
    const int idemp = CurrentCompanyID();
    const std::string& chave = nota.Chave();
    const std::string protocolo = TrimCopy(nota.NProt);
    return InTransaction([&](TTransaction& tx) -> std::string {
        tx.Query(kSqlImportTravarChave, {{"chave", chave}});
        if (const std::string outro = FiscalProtocoloDeOutroNa(tx, protocolo, {frManifestacao, 0, fpManifestacao});
            !outro.empty())
            return fmt::format("XML traz o protocolo {}, já registrado {}", protocolo, outro);
        if (tx.QueryOne(kSqlImportProtocoloRecebido, {{"nprot", protocolo}, {"chave", chave}}))
            return fmt::format("XML traz o protocolo {}, já registrado numa NF-e recebida de outra chave", protocolo);
        const std::optional<ordered_json> existente =
            tx.QueryOne(kSqlImportLinha, {{"chave", chave}, {"idemp", idemp}});
        Logger().Infof("[DIAG][4] importar_xml | existente={}", existente ? ReadInt64(*existente, "id") : 0);
        if (existente) {
            const std::string situacao = ReadText(*existente, "situacao");
            if (situacao == "Cancelado" || situacao == "Denegado")
                return fmt::format("A NF-e consta como {} na SEFAZ e o arquivo não muda esse registro", situacao);
            if (const std::string dela = ReadText(*existente, "protocolo"); !dela.empty() && dela != protocolo)
                return fmt::format("A NF-e guarda outro protocolo da SEFAZ ({})", dela);
            if (ReadBool(*existente, "completo")) {
                if (ReadText(*existente, "xml") == xml) return std::string();
                return "A NF-e já tem o XML completo recebido da SEFAZ";
            }
            if (std::string recusa = RecusaDiferenteDoResumo(*existente, xml, lido, nota); !recusa.empty())
                return recusa;
            tx.Command(
                kSqlImportAtualizar,
                {{"xml", xml},
                 {"cnpj", nota.Cnpj},
                 {"xnome", nota.XNome},
                 {"valor", nota.VNF},
                 {"protocolo", protocolo},
                 {"id", ReadInt64(*existente, "id")}}
            );
            return std::string();
        }
        const std::optional<ordered_json> consulta = tx.QueryOne(kSqlImportConsulta, {{"idemp", idemp}});
        tx.Command(
            kSqlImportInserir,
            {{"id_consulta", consulta ? ReadInt64(*consulta, "id") : 0},
             {"idemp", idemp},
             {"chave", chave},
             {"cnpj", nota.Cnpj},
             {"xnome", nota.XNome},
             {"dh_emissao", nota.DhEmi.size() < 19 ? TSqlValue() : TSqlValue(HoraDeEmissao(nota.DhEmi))},
             {"valor", nota.VNF},
             {"situacao", "Autorizado"},
             {"protocolo", protocolo},
             {"xml", xml}}
        );
        return std::string();
    });
}

namespace {
constexpr TSql kSqlDocParaEntrada{"nfeentrada.gerar_entrada.documento", R"sql(
SELECT xml_descompactado, schema, chave, situacao, tipo_evento FROM nfe.distribuicao_documentos
 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlEntradaCriar{"nfeentrada.gerar_entrada.cabecalho", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe, obs,
                             dtacd)
VALUES (:idemp, 'NFE', 'COM_NF', 'R', :idfrn, :nome_frn, :ndoc, CURRENT_DATE, CAST(:dtaemissao AS date),
        NULLIF(CAST(:chnfe AS text), ''), 'Importado de NF-e via DFe', now())
RETURNING id
)sql"};
// A line is matched by the barcode of an active product of the company or a shared one; an empty barcode never
// matches. The product matched is held until the receipt commits: one deleted meanwhile is not taken.
constexpr TSql kSqlEntradaItem{"nfeentrada.gerar_entrada.item", R"sql(
WITH p AS (
    SELECT pr.cod FROM estoque.prdto pr
     WHERE CAST(:gtin AS text) <> '' AND pr.codbrras = CAST(:gtin AS text) AND COALESCE(pr.staprod, TRUE)
       AND (pr.codemp = :codemp OR pr.multemp = 'T')
     ORDER BY (pr.codemp = :codemp) DESC, pr.cod
     LIMIT 1
       FOR KEY SHARE
)
INSERT INTO compras.entrada_itens
  (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_cfop, cfop_entrada,
   orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by,
   qtde, vlrunit, vlrtot)
VALUES
  (:identrada, :orig_cod, :orig_desc, :gtin, :orig_ncm, :orig_und, :orig_cfop, :cfop_entrada,
   CAST(:orig_qtde AS numeric), CAST(:orig_vunit AS numeric), (SELECT cod FROM p),
   CASE WHEN EXISTS (SELECT 1 FROM p) THEN 'MATCH_EXACT' ELSE 'PENDING' END,
   CASE WHEN EXISTS (SELECT 1 FROM p) THEN 'gtin' ELSE NULL END,
   CAST(:orig_qtde AS numeric), CAST(:orig_vunit AS numeric),
   CAST(:orig_qtde AS numeric) * CAST(:orig_vunit AS numeric))
RETURNING id
)sql"};
constexpr TSql kSqlEntradaStatus{"nfeentrada.gerar_entrada.status", R"sql(
UPDATE compras.entrada SET status =
  CASE WHEN EXISTS (
    SELECT 1 FROM compras.entrada_itens
     WHERE identrada = :id AND resolver_status = 'PENDING'
  ) THEN 'P' ELSE 'A' END
WHERE id = :id
)sql"};

// The receipt's header, its lines from the document's products and its instalments.
int GravarEntrada(TTransaction& tx, int idemp, int idfrn, const TNFeXmlDocumento& nota, const std::string& chave) {
    const std::string dtaEmissao = nota.DhEmi.size() < 10 ? std::string() : nota.DhEmi.substr(0, 10);
    TCommandBase::CheckMoneyDate("dhEmi", dtaEmissao);
    const std::optional<ordered_json> cab = tx.QueryOne(
        kSqlEntradaCriar,
        {{"idemp", idemp},
         {"idfrn", idfrn},
         {"nome_frn", nota.XNome},
         {"ndoc", nota.NNF},
         {"dtaemissao", TCommandBase::TextOrNull(dtaEmissao)},
         {"chnfe", chave}}
    );
    const int identrada = cab ? TCommandBase::ReadInt(*cab, "id") : 0;
    if (identrada == 0) TCommandBase::Refuse("Falha ao criar entrada");
    for (const TNFeXmlItem& item : nota.Itens)
        tx.Command(
            kSqlEntradaItem,
            {{"identrada", identrada},
             {"orig_cod", item.CProd},
             {"orig_desc", item.XProd},
             {"gtin", item.CEan == "SEM GTIN" ? std::string() : item.CEan},
             {"orig_ncm", item.Ncm},
             {"orig_und", item.UCom},
             {"orig_cfop", item.Cfop},
             {"cfop_entrada", CfopEntrada(item.Cfop)},
             {"orig_qtde", item.QCom},
             {"orig_vunit", item.VUnCom},
             {"codemp", idemp}}
        );
    tx.Command(kSqlEntradaStatus, {{"id", identrada}});
    GravarFaturasNfe(tx, identrada, idemp, nota);
    return identrada;
}
}  // namespace

TServerResponse TCommandNFeEntrada::ProcessGerarEntrada(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    if (id == 0) Refuse("id é obrigatório");
    const int idemp = CurrentCompanyID();
    const std::optional<ordered_json> doc = QueryOne(kSqlDocParaEntrada, {{"id", id}, {"idemp", idemp}});
    if (!doc) Refuse("Documento não encontrado");
    const std::string xml = TrimCopy(ReadText(*doc, "xml_descompactado"));
    if (const std::string tamanho = FiscalRecusaTamanhoNFe(xml); !tamanho.empty()) return Fail(tamanho);
    // Only a whole NF-e the authority still holds as issued makes a receipt: nothing is written for any other row.
    bool resumo = false;
    const std::string recusa = RecusaDocumentoParaEntrada(*doc, resumo);
    if (resumo || (recusa.empty() && ToLowerAscii(ReadText(*doc, "schema")) == "resnfe"))
        return Fail(
            "Esta NF-e ainda possui apenas o resumo (resNFe) na base local, sem itens ou parcelas. Clique em \"Buscar "
            "pela chave\" novamente para tentar baixar o XML completo da SEFAZ."
        );
    if (!recusa.empty()) Refuse(recusa);
    if (xml.empty()) Refuse("XML não disponível para este documento");
    // A row kept before its recipient was checked books nothing for another company.
    CarregarEmpresa();
    if (const std::string alheia = RecusaDestinatarioNfe(FiscalLerXml(xml), FServico.EmpresaLida().CNPJ);
        !alheia.empty())
        Refuse(alheia + ": nenhuma entrada foi gerada");
    const TNFeXmlDocumento nota = LerNFeXml(xml);
    const std::string chave = ReadText(*doc, "chave");
    // One receipt per key, whichever route makes it: the key is looked up under the import lock before anything is
    // written, so a receipt refused registers no supplier either; the supplier, the receipt and its lines then
    // stand or fall together.
    const int identrada = InTransaction(ChaveImportacaoNfe(idemp), [&](TTransaction& tx) {
        if (!chave.empty() && EntradaDaChave(tx, idemp, chave)) return 0;
        const std::string nome = nota.XNome.empty() ? "Emitente " + nota.Cnpj : nota.XNome;
        return GravarEntrada(tx, idemp, FornecedorDoEmitenteNfe(tx, idemp, nota.Cnpj, nome), nota, chave);
    });
    if (identrada == 0) return Fail("Esta NF-e já possui uma entrada vinculada.");
    return Ok("Entrada de compra gerada com sucesso", {{"entrada_id", identrada}});
}

TServerResponse TCommandNFeEntrada::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandNFeEntrada: {}", command);
    using T = TCommandNFeEntrada;
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"nfeentrada.listar", &T::ProcessListar, "Erro ao listar NF-e de entrada: ", "nfeentrada.listar"},
        {"nfeentrada.buscar", &T::ProcessBuscar, "Erro ao buscar documento: ", "nfeentrada.buscar"},
        {"nfeentrada.manifestacoes",
         &T::ProcessManifestacoes,
         "Erro ao buscar manifestações: ",
         "nfeentrada.manifestacoes"},
        {"nfeentrada.sincronizar", &T::ProcessSincronizar, "Erro na sincronização: ", "nfeentrada.sincronizar"},
        {"nfeentrada.buscar_chave", &T::ProcessBuscarChave, "Erro ao buscar por chave: ", "nfeentrada.buscar_chave"},
        {"nfeentrada.importar_xml", &T::ProcessImportarXml, "Erro ao importar XML: ", "nfeentrada.importar_xml"},
        {"nfeentrada.enviar_ciencia",
         &T::ProcessEnviarCiencia,
         "Erro ao enviar Ciência: ",
         "nfeentrada.enviar_ciencia"},
        {"nfeentrada.manifestar", &T::ProcessManifestar, "Erro ao enviar manifestação: ", "nfeentrada.manifestar"},
        {"nfeentrada.excluir", &T::ProcessExcluir, "Erro ao excluir documento: ", "nfeentrada.excluir"},
        {"nfeentrada.gerar_entrada", &T::ProcessGerarEntrada, "Erro ao gerar entrada: ", "nfeentrada.gerar_entrada"},
    };
    return Dispatch(kActions, command, params);
}
