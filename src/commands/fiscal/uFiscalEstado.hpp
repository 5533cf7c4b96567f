#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uCommandBase.hpp"

// The one state guard of the documents a peer answers for (NF-e/NFC-e, CT-e, MDF-e, NFS-e, boletos). A send,
// registration or cancellation takes the document from its stated status in the statement that marks it in progress
// (em_processamento), so a second request meanwhile finds it taken and nothing goes out twice; the peer's result is
// stored, the index row followed and the mark cleared in one transaction. A mark older than fifteen minutes (a
// server that stopped mid-call) no longer holds: one taken for an operation that goes to the peer names it from the
// start, so once lapsed it becomes the wait for that operation (the request may be at the peer), never a free
// document a retry would send again.
//
// An outcome is certain or the document waits: when the request may have reached the peer and no reply within its
// contract came back (a time-out, a closed connection, an unreadable reply, a success without what it must carry,
// a result that could not be stored), the mark stays for good ('infinity') and aguarda_confirmacao names the
// operation. Every statement that takes, saves or bins a document already requires no live mark, so nothing moves
// it but a query of the peer, or an outside record, which end the wait (FiscalConfirmar).

// A kind of document the guard moves: its name in messages and its fixed statements.
struct TFiscalTipoGuardado {
    std::string_view Nome;        // "CT-e"
    std::string_view TipoIndice;  // fiscal.documento.tipo, "" when it has no index row
    std::string_view ChaveGarantia;
    std::string_view Garantir;  // adds the mark and widens the columns a peer fills (checked in the catalogue first)
    TSql Marca;                 // the live mark on :id of :idemp, if any: (aguardando, operacao)
    TSql Liberar;               // clears a mark in progress on :id of :idemp
    TSql Aguardar;              // leaves :id of :idemp awaiting confirmation of :operacao
    TSql Confirmar;             // ends the wait of :id of :idemp
    TSql Travar;                // locks :id of :idemp for a write: (marcado, aguardando)
    TSql Lixeira;               // of :id of :idemp: (na_lixeira, protocolo); empty for a kind without a bin
    TSql Situacao;              // what :id of :idemp holds: (situacao, aguardando)
    TSql Anotar;                // names :operacao on the mark in progress of :id of :idemp
    TSql Vencer;                // turns a lapsed mark of :id of :idemp that names its operation into that wait
    TSql Vigencia;  // what :id of :idemp stands as for a mail: (situacao, autorizado, cancelado); empty when none
};

extern const TFiscalTipoGuardado kGuardaNFe;  // NF-e and NFC-e share nfe.nfe
extern const TFiscalTipoGuardado kGuardaCTe;
extern const TFiscalTipoGuardado kGuardaMDFe;
extern const TFiscalTipoGuardado kGuardaNFSe;
extern const TFiscalTipoGuardado kGuardaBoleto;

// The kind's mark and widened columns, once per database per process; every family of the kind runs it first.
void FiscalGarantirGuarda(TCommandBase& cmd, const TFiscalTipoGuardado& tipo);

enum TFiscalMarca { fmNenhuma, fmEmCurso, fmAguardando };
// The mark that holds the document now (fmNenhuma also when there is no such document).
TFiscalMarca FiscalMarca(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
// The refusal a mark gives: in progress ("aguarde o retorno") or awaiting confirmation ("consulte").
std::string FiscalMensagemMarca(const TFiscalTipoGuardado& tipo, TFiscalMarca marca);
// A mail presents the document as the authority authorised it, so nothing else is mailed: the refusal ("" when it
// may go) of one under a live mark (read first: a send or cancellation out, or awaiting confirmation), a cancelled
// one, and one the authority never authorised (a draft, signed, rejected, denied). nullopt when the company has no
// such document; every mail road asks it before anything goes out.
std::optional<std::string> FiscalRecusaEmail(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
// Inside a write's transaction, before anything is written: locks the document's row, so a send waits for the write
// and a write never meets a send. The refusal when a mark holds it ("" when it may be written); nullopt when the
// company has no such document.
std::optional<std::string> FiscalTravarParaEscrita(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp
);
// The bin's one rule, inside the bin's transaction before anything is written: locks the document's row, and a
// document already in the bin, under a live mark or holding the authority's protocol (of an authorisation or a
// cancellation) stays where it is. nullopt when the company has no such document; each family words the refusal.
enum TFiscalLixeira { flLivre, flNaLixeira, flMarcada, flComProtocolo };
struct TFiscalRecusaLixeira {
    TFiscalLixeira Motivo = flLivre;
    std::string Marca;  // the mark's refusal, for flMarcada
};
std::optional<TFiscalRecusaLixeira> FiscalRecusaLixeira(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp
);
// The same rule over a list, in two statements whatever its length (the lapsed marks turned into waits, then the
// rows locked in id order and read): the verdict of each id the company holds, in id order; the others are absent.
// For the kinds with a bin (NF-e, CT-e, MDF-e).
std::vector<std::pair<int64_t, TFiscalRecusaLixeira>> FiscalRecusasLixeira(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, std::span<const int64_t> ids, int idemp
);
// A query's result meets a send or cancellation out at the peer: inside the transaction that would store it, locks
// the document's row and tells whether a mark in progress (not a wait, which the query decides) holds it. Nothing is
// then stored: that operation's own reply decides.
bool FiscalEmCursoAoGravar(TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp);
// The NF-e/NFC-e of a sale (outside the bin) that stop it being undone or cancelled: an authorised one, else one
// under a live mark (out at the authority or awaiting confirmation). Read inside the transaction that would undo or
// cancel the sale, after its row was locked: the transmission locks the same row before it marks a document of the
// sale and refuses one whose sale is cancelled, so no send starts between this check and the write.
// A signed one not yet out (fdvAssinado) is what a send would transmit as it stands.
enum TFiscalDocumentoVenda { fdvNenhum, fdvAutorizado, fdvMarcado, fdvAssinado };
struct TFiscalRecusaVenda {
    TFiscalDocumentoVenda Motivo = fdvNenhum;
    std::string Documento;  // "NF-e" or "NFC-e"
};
TFiscalRecusaVenda FiscalDocumentoDaVenda(TTransaction& tx, int codvnd, int idemp);
// The same as the refusal of a road that changes or bins the sale ("" when it may): `quem` opens it ("Esta venda"),
// `acao` ends it ("alterar a venda"). Read after the sale's row was locked, in the transaction that writes. A road
// that changes what the document holds (`mudaDocumento`: lines, customer, payments) is also refused while it is
// signed and not yet out: the signature would go out for a sale that no longer is the one signed.
std::string FiscalRecusaMudarVenda(
    TTransaction& tx, int codvnd, int idemp, std::string_view quem, std::string_view acao, bool mudaDocumento = true
);
// The wait a query is sent to decide, as read before it goes out: the operation and the row's version. Any write to
// the row since (another query's decision, a new send and its wait) makes it another wait.
struct TFiscalEspera {
    std::string Operacao;  // "" when the document awaits nothing
    std::string Versao;
};
TFiscalEspera FiscalEsperaAtual(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
// Inside the transaction that would store a query's verdict: locks the document's row and tells whether it still
// awaits that very wait. A reply that comes after the wait was decided otherwise stores nothing.
bool FiscalEsperaVigente(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp, const TFiscalEspera& espera
);
// The row as a query reads it before it goes out, whether or not it awaits anything: the wait it may decide and the
// row's version (Versao "" when the company has no such document).
TFiscalEspera FiscalVersaoAtual(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
// Inside the transaction that would store a query's result: locks the row and tells whether it is still the row the
// query read. Any write since (another query's decision, an edit, the bin, a new send) makes the reply a stale one.
bool FiscalVersaoVigente(
    TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp, const TFiscalEspera& visto
);
// The answer of a query whose verdict came after its wait was decided otherwise: nothing stored.
TServerResponse FiscalConsultaVencida(const TFiscalTipoGuardado& tipo, int64_t id, std::string_view detalhe);
// A query's answer says what the document holds once it is over: its stored status ("situacao_gravada") and
// whether it still awaits confirmation. A success about a document that still waits was not taken as its verdict:
// it is answered as such (status error, the service's data kept), never as a bare success. Refusals before the
// query went out are left as they are.
void FiscalDizerSituacaoGravada(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id, TServerResponse& r);
// The answer of a query refused or left unstored under a mark in progress.
TServerResponse FiscalConsultaEmCurso(const TFiscalTipoGuardado& tipo);
// Ends the wait of a document a query or an outside record decided, inside the transaction that stores the result.
void FiscalConfirmar(TTransaction& tx, const TFiscalTipoGuardado& tipo, int64_t id, int idemp);

enum TFiscalTomada { ftTomada, ftEmCurso, ftAguardando, ftRecusada };

// One document taken for one operation; released on destruction unless concluded in the result's transaction or
// left awaiting confirmation.
class TFiscalReserva {
public:
    TFiscalReserva(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
    ~TFiscalReserva();
    TFiscalReserva(const TFiscalReserva&) = delete;
    TFiscalReserva& operator=(const TFiscalReserva&) = delete;

    // Runs the taking statement (an UPDATE that sets em_processamento = LOCALTIMESTAMP under its status condition
    // and "(em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')", returning a
    // row when it took the document); a refusal tells a mark from another status.
    // `operacao` names the request that will go to the peer ("enviar", "cancelar"): the mark carries it, so a mark
    // that lapses with its outcome unknown is that operation's wait. "" for a take whose work never reaches a peer
    // that could act on it.
    TFiscalTomada Tomar(const TSql& tomar, const TSqlParams& params, std::string_view operacao = {});
    // The refusal for ftEmCurso and ftAguardando.
    std::string MensagemEmCurso() const;
    std::string MensagemMarca(TFiscalTomada t) const;
    // Clears the mark inside the transaction that stores the result.
    void Concluir(TTransaction& tx);
    // Clears the mark now (the peer was never reached or answered a certain failure).
    void Liberar() noexcept;
    // The request may have reached the peer and its outcome is unknown: the document waits for a query, and this is
    // the operation's answer. The reply, when there is one, is logged whole, and `parcial` stores what of it can be
    // stored, with the wait.
    TServerResponse Esperar(
        std::string_view operacao,
        std::string_view motivo,
        const ordered_json* resposta = nullptr,
        const std::function<void(TTransaction&)>& parcial = {}
    );
    // The answer when Registrar could not store the result.
    TServerResponse NaoGravado() const;
    // Stores a certain result and clears the mark in one transaction; when the store fails the document waits
    // (false), so a result the peer already produced never leads to a second request.
    bool Registrar(
        std::string_view operacao, const ordered_json& resposta, const std::function<void(TTransaction&)>& gravar
    );
    // The refusal of a document left waiting: the answer of the operation.
    std::string MensagemAguardando() const;

private:
    // The wait itself; a failure to store it is logged (the mark in progress then lapses on its own).
    void Aguardar(
        std::string_view operacao,
        std::string_view motivo,
        const ordered_json* resposta,
        const std::function<void(TTransaction&)>& parcial
    ) noexcept;

    TCommandBase& FCmd;
    const TFiscalTipoGuardado& FTipo;
    int64_t FId;
    bool FTomada = false;
};

// A peer's reply read by its contract: a member of another JSON type, or a text holding a NUL, breaks it, and so does
// a required member that is missing. What broke is kept for the log and the answer.
class TFiscalContrato {
public:
    explicit TFiscalContrato(const ordered_json& dados) : FDados(dados) {}
    // A text member: absent or null gives "".
    std::string Texto(std::string_view key);
    // A text that must be there and not blank.
    std::string TextoExigido(std::string_view key);
    // A status code: a JSON integer (numero) or a text of digits (texto); absent gives nullopt.
    std::optional<int> Codigo(std::string_view key, bool numero, bool texto);
    // A code that must be there.
    int CodigoExigido(std::string_view key, bool numero, bool texto);
    // An object member (absent: an empty object).
    ordered_json Objeto(std::string_view key);
    // Every text anywhere in the reply is free of NUL (a whole reply the store would cut).
    void SemNul();
    bool Cumprido() const { return FFalhas.empty(); }
    std::string Falha() const;
    void Quebrar(std::string motivo) { FFalhas.push_back(std::move(motivo)); }

private:
    const ordered_json& FDados;
    std::vector<std::string> FFalhas;
};

// The answer of an operation left awaiting confirmation.
TServerResponse FiscalRespostaAguardando(const TFiscalTipoGuardado& tipo, std::string_view detalhe);
// The answer of a query whose reply broke its contract: nothing was stored (the reply is logged whole).
TServerResponse FiscalConsultaForaDoContrato(
    const TFiscalTipoGuardado& tipo, int64_t id, const TFiscalContrato& contrato, const ordered_json& dados
);

// A send's or an event's reply whose code says the authority received it and gives its verdict later (batch
// received, batch processed, in processing) breaks its contract: the document waits for a query.
void FiscalExigirVeredito(TFiscalContrato& contrato, int cStat, std::string_view motivo);
// The authority says it already holds what was sent under a record the reply does not carry: the number registered
// under another key (a send), the event already registered (a request whose answer was lost), by the codes of the
// service path `caminho` (FiscalJaRegistradoDoCaminho). None is a refusal: the contract is broken and the document
// waits for the query that finds the record.
void FiscalExigirSemDuplicidade(
    TFiscalContrato& contrato, int cStat, std::string_view motivo, std::string_view caminho
);
// What an event's reply says of the event: the event's own result (the infEvento of a retEvento, retEventoCTe or
// retEventoMDFe, any letter case, alone or the one element of a list) decides over the code of the batch beside it
// (128, or a 501 while the event itself was registered). Its members take the place of the reply's own of the same
// name; a reply with the results of several events names no code of this one, so its contract breaks on the code.
// A reply without one is read as it stands.
ordered_json FiscalVereditoDoEvento(const ordered_json& dados);
// A code by which another flow registers (a closing answered with a cancellation's 101, a cancellation with an
// authorisation's 100) is neither the verdict of what was sent nor a refusal of it: stored as one, it would read as
// that other flow's. The contract is broken and the document waits for a query. `fluxo` is the flow's set of codes.
void FiscalExigirCodigoDoFluxo(TFiscalContrato& contrato, int cStat, bool (*fluxo)(int), std::string_view motivo);
// A reply to an event is its verdict only when it speaks of that event: a tpEvento anywhere in it (any depth, any
// letter case, text or number) other than `tpEvento` ("110111", a cancellation) breaks its contract.
inline constexpr std::string_view kTpEventoCancelamento = "110111";
inline constexpr std::string_view kTpEventoEncerramento = "110112";
inline constexpr std::string_view kTpEventoCCe = "110110";
void FiscalExigirTipoEvento(TFiscalContrato& contrato, const ordered_json& dados, std::string_view tpEvento);
// The same for the event's sequence: an nSeqEvento anywhere in the reply other than `seq` (as a number or its digits)
// speaks of another event of the kind.
void FiscalExigirSequenciaEvento(TFiscalContrato& contrato, const ordered_json& dados, int seq);
// A query's verdict that contradicts an event the same reply names (a closing beside a registered cancellation):
// a tpEvento `tpEvento` anywhere in the reply breaks its contract.
void FiscalExigirSemEvento(TFiscalContrato& contrato, const ordered_json& dados, std::string_view tpEvento);
// A "not found" or a refusal is a verdict only when the reply names nothing of what a registered document carries
// in the vocabulary of the service path `caminho`, at any depth: else the reply contradicts itself, the contract is
// broken and the document waits. One rule for every family's query and send.
void FiscalExigirRecusaSemRegistro(TFiscalContrato& contrato, const ordered_json& dados, std::string_view caminho);
// A protocol a reply names (an authorisation's, a cancellation's) in another form than the authority's 15 digits
// breaks its contract: it would be stored as the document's and sent in its events.
void FiscalExigirProtocolo(TFiscalContrato& contrato, std::string_view protocolo);
// A reply by which the authority registered an event that moves the document (a cancellation, a voiding) names its
// protocol in the authority's form: without one, or with one of another form, it breaks its contract and the
// document waits for a query. `evento` names it in the failure ("cancelamento").
void FiscalExigirProtocoloDoRegistro(TFiscalContrato& contrato, std::string_view protocolo, std::string_view evento);
// Why a cancellation's reply leaves the document waiting: what broke its contract, said first, for a code by which
// the authority already holds the cancellation (FiscalJaCancelado), to be that, so the user queries instead of
// sending it again.
std::string FiscalMotivoJaCancelado(std::optional<int> cStat, const TFiscalContrato& contrato);
// What a query's code says of the document it names: only these decide a wait; any other code (service paralysed,
// still in processing, an error) says nothing.
enum TFiscalVeredito { fvNenhum, fvAutorizado, fvCancelado, fvDenegado, fvNaoConsta };
TFiscalVeredito FiscalVereditoConsulta(int cStat);
// The answer of a query that learnt nothing of a document awaiting confirmation: it keeps waiting.
TServerResponse FiscalConsultaSemVeredito(const TFiscalTipoGuardado& tipo, int64_t id, std::string_view detalhe);

// The index row follows its document inside the document's transaction: status always, the rest when given.
struct TFiscalIndiceSegue {
    std::string_view StatusFiscal;
    std::string Chave;
    std::string Protocolo;
    std::optional<int> Numero;
    std::optional<int> Serie;
    bool PossuiXml = false;
};
void FiscalSeguirIndice(TTransaction& tx, std::string_view tipo, int64_t id, int empresa, const TFiscalIndiceSegue& s);

// A peer's value longer than its field is expected to be is logged and kept whole.
const std::string& FiscalValorDoPar(
    std::string_view documento, std::string_view campo, const std::string& valor, size_t esperado
);

// A protocol number as the authority gives it: 15 digits ("" when it is one, else why not).
std::string FiscalRecusaProtocolo(std::string_view protocolo);

// The record of the authority's verdict an NF-e XML carries: its one protNFe, with the key, protocol and code it
// names; Recusa says why there is none this server can keep (none, more than one, no key, a protocol of another
// form, a code that neither authorises nor cancels). A CT-e's ("CTe") is its one protCTe, with its chCTe.
struct TFiscalRegistroXml {
    std::string Chave;
    std::string Protocolo;
    int CStat = 0;
    std::string Recusa;
};
TFiscalRegistroXml FiscalRegistroDoXml(std::string_view xml, std::string_view documento = "NFe");
TFiscalRegistroXml FiscalRegistroDoXml(const TFiscalXml& lido, std::string_view documento = "NFe");
// Why an XML that comes with an authorisation contradicts it ("" when it does not): a protNFe it carries must be
// the only one, an authorisation of that key under that protocol. An XML without one contradicts nothing.
std::string FiscalXmlContradizAutorizacao(
    std::string_view xml, std::string_view chave, std::string_view protocolo, std::string_view documento = "NFe"
);
std::string FiscalXmlContradizAutorizacao(
    const TFiscalXml& lido, std::string_view chave, std::string_view protocolo, std::string_view documento = "NFe"
);

// The identity an access key must carry: the issuer's state (two letters, "" when unknown), the document's
// emission year and month ("AAMM", "" when unknown), model, the issuer's CNPJ, series, number and the key's numeric
// code the document fixed (cCT, cMDF; 0 when it has none yet).
struct TFiscalChaveEsperada {
    std::string_view Uf;
    std::string_view AnoMes;
    int Modelo = 0;
    std::string_view Cnpj;
    int Serie = 0;
    int Numero = 0;
    int Codigo = 0;
    int TipoEmissao = 0;  // the document's stored emission type; 0 when it has none
};
// Why a key does not belong to the document ("" when it does): 44 digits, a state code (the issuer's), a real
// year-month (the emission's), the model, the issuer's CNPJ, the series and number of a numbered document, an
// emission type the model admits (the document's own when stored), its numeric code, and the check digit.
std::string FiscalRecusaChave(std::string_view chave, const TFiscalChaveEsperada& esperada);
// The IBGE code of a state ("35" for "SP", a valid code as it stands); "" for none.
std::string_view FiscalCodigoUf(std::string_view uf);
// Why an issuer cannot be described ("" when it can): its state is none, or the municipality code its description
// carries (an IBGE code of 7 digits) lies in another state. Its state code is then FiscalCodigoUf(uf), for the
// description and the key alike.
std::string FiscalRecusaUfEmitente(std::string_view uf, std::string_view codMunicipio);
// The same over the company's stored state and municipality: every road that numbers a draft of its own, or marks
// one for sending, asks it first ("" for a company it cannot read).
std::string FiscalRecusaEmpresaEmitente(TTransaction& tx, int idemp);
std::string FiscalRecusaEmpresaEmitente(TCommandBase& cmd, int idemp);
// The numeric code of a new access key (cCT, cMDF): uniform in 10000000..99999999, from a CSPRNG.
int FiscalCodigoChave();
