#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/uservertypes.hpp"

struct TFiscalXml;

// The base's lenient integer reader (TCommandBase::GetIntField) under the name the fiscal units know.
int FiscalSafeInt(const ordered_json& params, std::string_view key, int defaultValue);
// The document model a request names ("modelo"), as a number or as its digits, the same model either way; absent
// or null is the default. Any other value raises "Valor inválido em \"modelo\"": it is never read as another model.
int FiscalLerModelo(const ordered_json& params, int padrao = 55);
// A document goes to the environment of its company or of its stored row, never one a request names: drops what a
// client sent, so the envelope decides it.
// `manter` names exact spellings the server itself set, kept as they stand.
void FiscalSemAmbienteDoPedido(ordered_json& params, std::initializer_list<std::string_view> manter = {});
// The request for the service from the members an action names alone (the envelope adds the company's); nothing
// else a client sent goes out.
ordered_json FiscalPedidoDosCampos(const ordered_json& params, std::initializer_list<std::string_view> campos);
// A whole number written as a JSON integer or as its decimal digits alone (no sign, blank or point), within
// [minimo, maximo]; anything else is nullopt.
std::optional<int64_t> FiscalInteiroNaFaixa(const ordered_json& valor, int64_t minimo, int64_t maximo);
// Like FiscalSafeInt for a decimal; a text has every "," replaced by "." and is read with "." as separator.
double FiscalSafeFloat(const ordered_json& params, std::string_view key, double defaultValue);
// A carrier's CNPJ/CPF as stored: trimmed, without ".", "/", "-" and blanks.
std::string NormalizarDocumentoTransporte(std::string_view text);
// Number of characters (UTF-8 code points) of a text.
size_t FiscalContarCaracteres(std::string_view text);
// The free text of an event sent to the authority (a justification, a reason, a correction): absent or null passes
// (the caller's default applies); else a text of at most `maximo` characters without a control character (NUL, line
// breaks and tabs included). The refusal names the member and says nothing went out; "" when it may go out.
std::string FiscalRecusaTextoEvento(const ordered_json& params, std::string_view membro, size_t maximo);
// The members a client sends through to the service for an event (a CT-e's correction or justification): every
// text and name, at any depth, as above within `maximoTexto`; the whole, as written, within `maximoTotal` bytes, so
// no list of any length goes out or is stored. `rotulo` names the whole in the refusal ("A correção").
std::string FiscalRecusaMembrosEvento(
    const ordered_json& membros, std::string_view rotulo, size_t maximoTexto, size_t maximoTotal
);
// The access key a document's XML carries: the Id of its one body element (infNFe for the prefix "NFe", infCte for
// "CTe", infMDFe for "MDFe"), the prefix and 44 digits. Only that element vouches for the body; any other element's Id
// that names a key (the prefix and 44 digits, or the 44 digits alone) must name the same one, and so must an NFC-e's
// qrCode (its first "p=" or "chNFe=" value). Recusa says why an XML
// that names a key gives none (unreadable, two bodies, a body without a valid Id, an Id of the prefix without a body,
// another key outside the body); both empty: a well-formed XML that names no key at all.
struct TFiscalChaveXml {
    std::string Chave;
    std::string Recusa;
};
TFiscalChaveXml FiscalChaveDoXML(std::string_view xml, std::string_view prefixo = "NFe");
// The same, of a text already read (each request reads an XML once).
TFiscalChaveXml FiscalChaveDoXML(const TFiscalXml& lido, std::string_view prefixo = "NFe");
// FiscalChaveDoXML's key alone ("" when refused or absent).
std::string FiscalExtrairChaveDoXML(std::string_view xml, std::string_view prefixo = "NFe");
// Every access key an XML names: the Id of every infNFe (and of any element whose Id starts with "NFe" or is 44
// digits), without its prefix, and every chNFe; an NFe without infNFe, an infNFe without Id, or a second infNFe names
// an empty key.
std::vector<std::string> FiscalChavesDoXML(const TFiscalXml& lido);
// The text between the first <tag> at or after the 1-based startPos and the next </tag>; "" when either is missing.
std::string FiscalExtrairTagXML(std::string_view xml, std::string_view tag, int startPos = 1);
// A whole document, not just a protocol or an event.
bool FiscalXmlPareceCompleto(std::string_view xml);

// The texts of a reply that cannot be read, and whether an "error" object is passed on, as each caller of the
// service words them.
struct TRespostaFiscalTextos {
    std::string_view PrefixoParse;  // before the parser's message
    std::string_view NaoObjeto;     // valid JSON that is not an object
    bool CopiaErro = false;         // an "error" object of the reply goes into the answer's data
};
inline constexpr TRespostaFiscalTextos kRespostaNFe{
    "Erro ao parsear resposta do VexaFiscal: ", "Resposta inválida do VexaFiscal (não é JSON object)"};

// What each flow counts as registered at the authority: a verdict that binds the document. The flow's success path
// reads its reply by these, and an error envelope naming one of them is no refusal (the document may be out).
bool FiscalUsoDenegado(int cStat);             // 110, 205, 301, 302, 303: the number is used up
bool FiscalEnvioRegistrado(int cStat);         // a send: 100, 150, 204 (already authorised) or a denial
bool FiscalCancelamentoRegistrado(int cStat);  // 101, 135, 151, 155 (in time or out of it)
// A cancellation's refusal that says the authority already holds the document's cancellation: 218 (already
// cancelled in its records), 420 (a cancellation of a cancelled document). No refusal the user may answer with a
// resend: the document is cancelled, recorded as such once its cancellation's protocol is known.
bool FiscalJaCancelado(int cStat);
bool FiscalCartaCorrecaoRegistrada(int cStat);  // 135, 136
bool FiscalEncerramentoRegistrado(int cStat);   // 132, 135
bool FiscalInutilizacaoRegistrada(int cStat);   // 102
using TFiscalRegistrado = bool (*)(int);
// The set of the flow a service path serves; a path of none of them (queries, signing) counts any flow's.
TFiscalRegistrado FiscalRegistradoDoCaminho(std::string_view caminho);
// The codes by which the authority says it already holds what the flow of a service path sent, under a record the
// reply does not carry: the number under another key (539), the event already registered (573, and the CT-e's and
// MDF-e's 631), the same range already voided (563). A request whose reply was lost meets them on its repeat: they
// are no refusal, and the query finds the record. The recipient's manifestation reads its 573 on its own road.
TFiscalRegistrado FiscalJaRegistradoDoCaminho(std::string_view caminho);
// All a flow counts as registered: its codes, and for the flows that speak their own vocabulary (the
// municipality's, the bank's) the members (lower case) whose value, the states ("situacao", upper case) and the XML
// elements (lower case) that name a registered document, and the message codes (upper case) by which the peer says
// it already holds the document: in a code member (as text, or as its number alone) or as a word of any text.
// Besides the flow's own codes, a reply naming any other flow's, or one by which the authority already holds what was
// sent (FiscalJaRegistradoDoCaminho), names no refusal either.
struct TFiscalAceite {
    TFiscalRegistrado Codigos;
    std::span<const std::string_view> Membros;
    std::span<const std::string_view> Situacoes;
    std::span<const std::string_view> ElementosXml;
    std::span<const std::string_view> CodigosMensagem = {};
    TFiscalRegistrado JaRegistrado = nullptr;
    // The peer says whether the request left ("request_sent"): only a readable no (false, "false", 0) is none.
    bool LeEnvio = false;
};
TFiscalAceite FiscalAceiteDoCaminho(std::string_view caminho);
// Whether a reply names, anywhere (any depth, any letter case of a name, XML inside a text), what the flow counts as
// registered. A reply nested or sized past what is read through names it. Besides error envelopes, a query's "not
// found" is only a verdict when this is false.
bool FiscalRespostaComAceite(const ordered_json& resposta, const TFiscalAceite& aceite);

// Whether a reply names, anywhere and in any of the shapes above, the municipality's E10: the RPS was already sent
// and its note issued. A send so answered may be out: it waits for the query by its RPS, never goes out again.
bool FiscalNFSeRpsJaRecebido(const ordered_json& resposta);

// The name of a member anywhere in a reply's data (objects and arrays, under any letter case of its name) whose value
// `recusa` refuses, given the name in lower case; "" when none. The elements of a list are given under the name of the
// member holding it (an element of a reply that is itself a list, under "", answered as "resposta"). A reply nested
// or sized past what is read through names one ("resposta").
using TFiscalRecusaMembro = std::function<bool(std::string_view nomeMinusculo, const ordered_json& valor)>;
std::string FiscalMembroRecusadoNaResposta(const ordered_json& dados, const TFiscalRecusaMembro& recusa);
// The name of a key member (chNFe, chCTe, chMDFe, chave, in any letter case) anywhere in a reply's data that names a
// key other than `chave`; "" when none does. A reply nested or sized past what is read through names one.
std::string FiscalOutraChaveNaResposta(const ordered_json& dados, std::string_view chave);

// Why a peer's file in base64 is no PDF ("" when it is one): base64 that decodes to a non-empty file under the PDF
// header ("%PDF-"). `pdf`, when given, receives the file.
std::string FiscalRecusaBase64Pdf(std::string_view base64, std::string* pdf = nullptr);

// Why a render reply (DANFE, DANFC-e, DACTE, DAMDFE) holds no PDF of the document ("" when it does): its
// "pdf_base64" is a PDF (above), and, when the document's key is known, no member of the reply is another key (bare,
// in groups of four, after any letters), nor does the file write one as plain text, bare or in groups of four,
// other than the keys `documento` (the XML or INI the render was made from) refers to. The caller answers it as a
// failure and sends nothing on (no mail goes out).
std::string FiscalRecusaPdf(const ordered_json& dados, std::string_view chave, std::string_view documento = {});

// Only the members a peer's contract names stay in its reply's data, in that order: the rest is not passed on.
void FiscalSoMembrosDoContrato(ordered_json& dados, std::initializer_list<std::string_view> membros);

// The fiscal service's reply mapped to an answer: parse errors, non-object bodies, HTTP errors and the
// case-sensitive "ok"/"success" status; the members of "data" are copied whenever the body is an object. A failure
// never has an empty message. `legivel`, when given, says whether the reply is the service's own verdict: a JSON
// object whose "status" is "success", "ok" or "error", under an HTTP status that is no gateway's (5xx, 408), and
// an error envelope naming nothing the flow of `caminho` counts as registered, in any shape (see above).
// The mail service's own verdict: "enviado" present and not true is a refusal by the mail server, answered as a
// failure naming the address (and the service's "erro"). True when the reply was such a refusal.
bool FiscalEmailRecusado(TServerResponse& r, std::string_view destinatario);

// `segredos`: what the request carried of the company's secrets (certificate, its password, CSC, tokens); a text
// of the reply that is passed on (message, detail, the error object, the parser's words) has them masked.
TServerResponse MapearRespostaFiscal(
    long httpStatus,
    std::string_view body,
    const TRespostaFiscalTextos& textos = kRespostaNFe,
    bool* legivel = nullptr,
    std::string_view caminho = {},
    std::span<const std::string> segredos = {}
);

// The first maxChars code points of text (log excerpts never cut a UTF-8 sequence).
std::string FiscalTrecho(std::string_view text, size_t maxChars);
// Blanks and control characters removed from the end.
std::string FiscalTrimRight(std::string_view text);
// A plain-HTTP address to a host other than the loopback: the certificate would cross the network in clear.
bool FiscalUrlSemTls(std::string_view url);

// NF-e text read by plain substring search (incoming documents are never parsed into a tree).
// A decimal written with "." whatever the machine's locale; empty or unreadable text gives 0.
double FiscalDecimalXML(std::string_view text);
// The `prod` blocks of the NF-e's lines, in order: each "<det " ... "</det>" block, its first "<prod>" up to the
// end of the next "</prod>"; a line block without both is skipped.
std::vector<std::string_view> FiscalBlocosProdNFe(std::string_view xml);
// The most lines and instalments one NF-e may hold: a text with more is refused before any of it is read or stored,
// so an upload cannot make an import run one lookup and insert per line for minutes under the company's lock.
constexpr size_t kNFeMaxItens = 990;
constexpr size_t kNFeMaxDuplicatas = 120;
// The refusal for an NF-e text with more "<det " lines or "<dup>" instalments than those; "" when within bounds.
std::string FiscalRecusaTamanhoNFe(std::string_view xml);
// A date-time of the authority ("DD/MM/YYYY[ time]" or already ISO) as ISO text; "" when unreadable.
std::string IsoDateTimeFromBR(std::string_view text);
