#pragma once

// The correction letter (CC-e) of an authorised document, for every family that sends one (NF-e, CT-e): its sequence
// is reserved by a pending row before the letter goes out, so one sequence never carries two letters; the reply is
// read by the CC-e's verdict set (135/136) and must name its own protocol and no other key. A registered letter
// completes its row, a refusal gives the sequence back, and an unknown outcome leaves the row pending. While a letter
// is pending no other goes out (the authority may hold the same correction); the document's query decides it: the
// authority's list of the document's events records it, or, past the wait, frees its sequence.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uservertypes.hpp"

struct TFiscalFamiliaCCe {
    std::string_view Neste;             // "nesta NF-e": where a sequence is used
    std::string_view ODocumento;        // "A NF-e": the subject of the last-sequence refusal
    std::string_view DoDocumento;       // "da NF-e": whose query decides a pending letter
    std::string_view MembroChave;       // "chNFe": the reply's member naming the key
    std::string_view Trava;             // the advisory lock the sequence is reserved under, per document
    const TSql& Proxima;                // the next sequence of :doc ("prox")
    const TSql& Usada;                  // a row when :num_evento of :doc is held
    const TSql& Reservar;               // the pending row of :doc, :correcao, :num_evento; returns its id
    const TSql& Gravar;                 // the verdict on :id: :dhevento, :status, :xretorno, :nprot
    const TSql& Descartar;              // the pending row :id removed
    const TSql& Incerta;                // the pending row :id keeps :xretorno
    const TSql& Pendentes;              // the pending rows of :doc: id, num_evento, vencida (older than the wait)
    const TSql& Liberar;                // the pending row :id removed once older than the wait
    TFiscalRegistroProtocolo Registro;  // where its letters' protocols are kept, for the one-protocol-one-event rule
    std::string_view Caminho;           // the service path the letter goes out by ("/nfe/cce")
};

// The sequence a request names ("nseq_evento"): absent (null, "", 0 or missing) is 0, the next free one; anything but
// a whole number 1..20 (as a number or its digits) is -1.
int FiscalSequenciaCCePedida(const ordered_json& params);
// The refusal of a sequence FiscalSequenciaCCePedida reads as -1.
std::string FiscalRecusaSequenciaCCe();

// A sequence reserved for one letter.
struct TFiscalCCeReservada {
    int Seq = 0;
    int64_t Reserva = 0;  // the pending row
};
// Reserves the requested sequence (or the next free one) of the document, under its lock, with the correction's
// text; the refusal ("" when reserved): a sequence held, or none left. Database failures raise.
std::string FiscalReservarCCe(
    TCommandBase& cmd,
    const TFiscalFamiliaCCe& familia,
    int64_t doc,
    std::string_view correcao,
    int pedido,
    TFiscalCCeReservada& reservada
);
// The letter's outcome from the service's answer `r` and what the call came to: recorded, refused (the sequence given
// back) or unknown (the sequence kept, pending). `chave` is the document's key the letter went out under; a recorded
// letter's answer names the document (`documento`: its member and id) and the sequence.
struct TFiscalCCeDocumento {
    std::string_view Membro;  // "nfe_id"
    int64_t Id = 0;
};
TServerResponse FiscalConcluirCCe(
    TCommandBase& cmd,
    const TFiscalFamiliaCCe& familia,
    const TFiscalCCeReservada& reservada,
    TFiscalCCeDocumento documento,
    std::string_view chave,
    TServerResponse r,
    TFiscalDesfecho desfecho
);

// The pending letters of the document decided by its query, inside the transaction that stores the query's verdict
// (call it only when the authority answered the document itself: authorised or cancelled). The reply's "eventos"
// lists the document's registered events, each with "tpEvento", "nSeqEvento", "cStat", "nProt" (and "dhRegEvento",
// "xMotivo", the key member): a letter it lists as registered under a protocol of its own is recorded; one it does not
// list is freed once older than the wait. A reply without that list decides nothing. Each letter decided is one
// element of the result: {"num_evento", "situacao"}. Runs in a savepoint of the caller's open transaction: a failure
// is logged and leaves the letters pending, never the document's verdict unstored.
ordered_json FiscalDecidirCCePendentes(
    TCommandBase& cmd, const TFiscalFamiliaCCe& familia, int64_t doc, const ordered_json& dados, std::string_view chave
);
