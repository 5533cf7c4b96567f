#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The one state guard of the documents a peer answers for (NF-e/NFC-e, CT-e, MDF-e, NFS-e, boletos). A send,
// registration or cancellation takes the document from its stated status in the statement that marks it in progress
// (em_processamento), so a second request meanwhile finds it taken and nothing goes out twice; the peer's result is
// stored, the index row followed and the mark cleared in one transaction. A mark older than kValidadeMinutos (a
// server that stopped mid-call) no longer holds.

// A kind of document the guard moves: its name in messages and its fixed statements.
struct TFiscalTipoGuardado {
    std::string_view Nome;        // "CT-e"
    std::string_view TipoIndice;  // fiscal.documento.tipo, "" when it has no index row
    std::string_view ChaveGarantia;
    std::string_view Garantir;  // adds the mark and widens the columns a peer fills (checked in the catalogue first)
    TSql EmCurso;               // a live mark on :id of :idemp
    TSql Liberar;               // clears the mark on :id of :idemp
};

extern const TFiscalTipoGuardado kGuardaNFe;  // NF-e and NFC-e share nfe.nfe
extern const TFiscalTipoGuardado kGuardaCTe;
extern const TFiscalTipoGuardado kGuardaMDFe;
extern const TFiscalTipoGuardado kGuardaNFSe;
extern const TFiscalTipoGuardado kGuardaBoleto;

// The kind's mark and widened columns, once per database per process; every family of the kind runs it first.
void FiscalGarantirGuarda(TCommandBase& cmd, const TFiscalTipoGuardado& tipo);

enum TFiscalTomada { ftTomada, ftEmCurso, ftRecusada };

// One document taken for one operation; released on destruction unless concluded in the result's transaction.
class TFiscalReserva {
public:
    TFiscalReserva(TCommandBase& cmd, const TFiscalTipoGuardado& tipo, int64_t id);
    ~TFiscalReserva();
    TFiscalReserva(const TFiscalReserva&) = delete;
    TFiscalReserva& operator=(const TFiscalReserva&) = delete;

    // Runs the taking statement (an UPDATE that sets em_processamento = LOCALTIMESTAMP under its status condition
    // and "(em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')", returning a
    // row when it took the document); a refusal tells a live mark from another status.
    TFiscalTomada Tomar(const TSql& tomar, const TSqlParams& params);
    // The refusal for ftEmCurso.
    std::string MensagemEmCurso() const;
    // Clears the mark inside the transaction that stores the result.
    void Concluir(TTransaction& tx);
    // Clears the mark now (the peer was never reached or answered nothing to store).
    void Liberar() noexcept;

private:
    TCommandBase& FCmd;
    const TFiscalTipoGuardado& FTipo;
    int64_t FId;
    bool FTomada = false;
};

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

// Why a key does not belong to the document ("" when it does): 44 digits of the model, the issuer's CNPJ, the
// series and the number.
std::string FiscalRecusaChave(std::string_view chave, int modelo, std::string_view cnpj, int serie, int numero);
