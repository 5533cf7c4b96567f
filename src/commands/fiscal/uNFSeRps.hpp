#pragma once

// The INI texts the fiscal service reads for an NFS-e: the RPS, its cancellation and its query. Pure text rules:
// the caller reads the rows. Every text value is cleaned with IniSafe; amounts are written with a point whatever
// the process locale.
#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

// The draft joined with its company (the columns BuildRpsINI selects) as one RPS; today is "dd/mm/yyyy", used when
// the draft has no emission date.
std::string MontarRpsINI(const ordered_json& row, std::string_view hoje);

// The texts of a cancellation and of a query of an issued NFS-e.
std::string MontarCancelamentoINI(
    std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe, std::string_view motivo
);
std::string MontarConsultaINI(std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe);
// The query of the NFS-e an RPS became, by the RPS's number, series and type (an RPS whose send lost its reply).
std::string MontarConsultaRpsINI(std::string_view cnpj, std::string_view codMunicipio, int numero, int serie, int tipo);

// "dd/mm/yyyy" of a "yyyy-mm-dd..." text; a shorter text gives hoje.
std::string DataRps(std::string_view data, std::string_view hoje);
