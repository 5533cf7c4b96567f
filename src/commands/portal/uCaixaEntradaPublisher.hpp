#pragma once

#include <cstdint>
#include <string>

#include "commands/uCommandBase.hpp"

// One entry of the integration inbox as a poster hands it over.
struct TEntradaCaixa {
    int IdEmp = 0;
    std::string Origem;
    std::string Tipo;
    std::string Status;  // "NOVO" or "COM_ERRO"
    int Prioridade = 2;
    std::string Titulo;
    std::string Resumo;
    std::string Remetente;
    std::string ReferenciaTipo;
    int64_t ReferenciaId = 0;     // 0 is stored as NULL
    std::string ReferenciaChave;  // empty is stored as NULL; a set key updates the company's entry holding it
    std::string Payload = "{}";   // JSON text
    std::string MensagemErro;
};

// Inserts the entry, or refreshes the company's entry with the same key (a new error text turns it to
// "COM_ERRO"); the entry's id. Raises on failure.
int64_t GravarEntradaCaixa(TCommandBase& command, const TEntradaCaixa& entrada);

// Posts an entry on behalf of a company from server code, on the command's connection. Does nothing for a
// missing command, a company below 1 or a blank title; never raises (a failure is a Warning line) and writes no
// history, so the caller's operation never fails because of the inbox.
void PublicarNaCaixa(
    TCommandBase* command,
    int idEmp,
    const std::string& origem,
    const std::string& tipo,
    const std::string& titulo,
    const std::string& resumo,
    const std::string& remetente,
    const std::string& referenciaTipo,
    const std::string& referenciaChave,
    int64_t referenciaId,
    int prioridade,
    const std::string& payload,
    const std::string& mensagemErro
);
