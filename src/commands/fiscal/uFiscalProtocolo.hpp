#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

class TFiscalContrato;

// Where this server keeps a protocol of the authority: a document's authorisation (a denial's too), its
// cancellation, an MDF-e's closing, a correction letter, a voiding of numbers, a recipient's manifestation of an
// incoming NF-e. The authority gives every event a protocol of its own, so one the tenant already holds for one event
// is never another's: stored twice, the second record would name an event that is not its own.
enum TFiscalRegistroProtocolo {
    frNFe = 0,
    frCTe = 1,
    frMDFe = 2,
    frCCeNFe = 3,
    frInutilizacao = 4,
    frCCeCTe = 5,
    frManifestacao = 6
};
enum TFiscalEventoProtocolo {
    fpAutorizacao = 0,
    fpCancelamento = 1,
    fpEncerramento = 2,
    fpCCe = 3,
    fpInutilizacao = 4,
    fpManifestacao = 5
};
// The event a protocol is about to be stored for: the record (its table and row) and which of its events.
struct TFiscalDonoProtocolo {
    TFiscalRegistroProtocolo Registro = frNFe;
    int64_t Id = 0;
    TFiscalEventoProtocolo Evento = fpAutorizacao;
    // A query restates what the record already holds: a protocol of any of its own events is its own.
    bool Consulta = false;
};

// Where else in the tenant the protocol is held ("" when nowhere but this very event of this very record, or when it
// is blank): the phrase after "protocolo já registrado".
std::string FiscalProtocoloDeOutro(TCommandBase& cmd, std::string_view protocolo, const TFiscalDonoProtocolo& dono);
// A reply whose protocol another event holds breaks its contract: the document waits for a query, the event for a
// look of its own.
void FiscalExigirProtocoloProprio(
    TCommandBase& cmd, TFiscalContrato& contrato, std::string_view protocolo, const TFiscalDonoProtocolo& dono
);
// Inside the transaction that stores the protocol, before it is written: stores of one protocol are taken one at a
// time (the lock lasts to the end of the transaction), then where another record holds it (the road's own check
// decided which of the record's events may not share one).
std::string FiscalProtocoloDeOutroNa(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono);
// The same, where a protocol held by another event raises, so nothing of the store is kept (the document waits).
void FiscalGuardarProtocoloProprio(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono);

// The digits of a text (a CNPJ or CPF as any spelling gives it).
std::string FiscalDigitos(std::string_view texto);

// The signed event of an XML: its evento's infEvento (a bare infEvento, or an event summary), never the authority's
// reply block beside it. Exactly one such block, or Erro says why there is none to read.
struct TFiscalEventoAssinado {
    std::string Tipo, Autor, Chave, Erro;
    size_t Blocos = 0;  // signed events found: Erro is set unless exactly one
};
struct TFiscalXml;
TFiscalEventoAssinado FiscalEventoAssinado(const TFiscalXml& x);
// Why an event of type `tipo` made by `autor` (digits, "" when unnamed) is not one the company `cnpjEmpresa` may
// take as made for its document of key `chave` ("" when it is): the issuer's events (a cancellation, a correction)
// are made by the key's issuer alone, the recipient's (a manifestation) by the company alone. `documento` names the
// document ("da NF-e", "do CT-e") in the refusal.
std::string FiscalRecusaAutorEvento(
    std::string_view tipo,
    std::string_view autor,
    std::string_view chave,
    std::string_view cnpjEmpresa,
    std::string_view documento = "da NF-e"
);

// An event's own reply that names its author (a CNPJ or CPF member at any depth, or a signed event in an XML text)
// names the one its type needs (FiscalRecusaAutorEvento): another breaks its contract, the document or event waits.
// The recipient's members (CNPJDest, CPFDest) are no author.
void FiscalExigirAutorDoEvento(
    TFiscalContrato& contrato,
    const ordered_json& dados,
    std::string_view tpEvento,
    std::string_view chave,
    std::string_view cnpjEmpresa,
    std::string_view documento = "da NF-e"
);

// An event as the authority lists a document's events in a query's reply ("eventos": each with its members tpEvento,
// nSeqEvento, cStat, nProt, dhRegEvento, xMotivo, the key's member and, when given, its author: CNPJ or CPF, or the
// signed event in an XML text): which one is looked for, about which key, and the record its protocol would be
// stored for; for the author's check, the company's CNPJ and the document's name.
struct TFiscalEventoProcurado {
    int64_t TpEvento = 0;
    int Seq = 0;  // 0: any sequence
    std::string_view MembroChave;
    std::string_view Chave;
    TFiscalDonoProtocolo Dono;
    std::string_view CnpjEmpresa;
    std::string_view Documento = "da NF-e";
};
// Why a listed event's author is not the one its type needs (FiscalRecusaAutorEvento), read from its CNPJ or CPF
// member and from a signed event an XML text of it carries: "" when it is, and when it names no author at all (a list
// that names none is read as before).
std::string FiscalRecusaAutorListado(const ordered_json& evento, const TFiscalEventoProcurado& procurado);
// The list's record of that event: registered (135/136) about this key, under a protocol of the authority's form
// that no other event of the tenant holds; nullptr when the list names none such. `listado` tells whether the list
// names the event at all (a list that does not, about a document the authority answered for, says it is not there).
const ordered_json* FiscalEventoNaLista(
    TTransaction& tx, const ordered_json& eventos, const TFiscalEventoProcurado& procurado, bool& listado
);
// A listed event's text member ("" when absent or of another type) and code (-1 when none).
std::string FiscalTextoDoEvento(const ordered_json& evento, std::string_view key);
int64_t FiscalCodigoDoEvento(const ordered_json& evento, std::string_view key);
