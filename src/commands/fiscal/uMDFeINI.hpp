#pragma once

// The INI description of an MDF-e that the fiscal service signs and transmits. A pure text rule over the rows the
// family reads; every text value is cleaned with IniSafe and numbers are written with a point, without exponent,
// whatever the process locale.
#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

struct TMDFeIniDados {
    ordered_json Documento;  // the document joined with its company (the columns BuildMDFeINI selects)
    ordered_json Condutores = ordered_json::array();
    ordered_json Reboques = ordered_json::array();
    ordered_json Percurso = ordered_json::array();
    ordered_json CTes = ordered_json::array();  // ordered by codmun, then id
    ordered_json NFes = ordered_json::array();  // ordered by codmun, then id
    ordered_json Parcelas = ordered_json::array();
    ordered_json Componentes = ordered_json::array();
};

// tpAmb is the session's environment; agora ("yyyy-mm-ddThh:nn:ss") stands in for a document without emission time.
std::string MontarMDFeINI(const TMDFeIniDados& dados, int tpAmb, std::string_view agora);
