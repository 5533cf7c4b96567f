#pragma once

// The INI description of a CT-e that the fiscal service signs and transmits, built from the rows its source
// query and child lists return. Pure: the caller reads the rows, resolves the route codes and draws the code.
#include <string>

#include "core/uservertypes.hpp"

struct TCTeIniFontes {
    ordered_json Linha;                                // the CT-e and its company, shaped by the source query
    ordered_json Documentos = ordered_json::array();   // {tipo, chave, serie, numero}, in list order
    ordered_json Veiculos = ordered_json::array();     // {placa, uf, proprietario_rntrc}
    ordered_json Componentes = ordered_json::array();  // {nome, valor as text}
    std::string CMunIni;                               // route codes after the municipality lookup
    std::string CMunFim;
    int CCT = 0;  // the CT-e code, 10000000 to 99999999
};

// The text, every line followed by CR LF; every value passes through IniSafe.
std::string MontarCTeINI(const TCTeIniFontes& f);

// A CT-e code drawn from a CSPRNG, uniform in 10000000..99999999.
int GerarCCT();

// The tpMed of a unit code ("00" M3 ... "05" MMBTU); any other code is itself.
std::string TpMedDaUnidade(const std::string& cUnid);
