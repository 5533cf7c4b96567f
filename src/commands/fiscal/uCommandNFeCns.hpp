#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "nfecns": the consultation screen of NF-e and NFC-e documents (list, bin, restore, duplicate, figures)
// and the monitor of the automatic emission queue.
class TCommandNFeCns : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // True for the column names the list may be sorted by (any case).
    static bool CampoValido(std::string_view campo);

    // Filter of the list: the WHERE clause (fixed fragments only) and the values it binds.
    struct TFiltro {
        std::string Where;
        TSqlParams Params;
    };
    struct TFiltroArgs {
        int TipoFiltro = 0;
        std::string Filtro;
        std::string Data1, Data2;
        int NumIni = 0, NumFin = 0;
        bool MostrarLixeira = false;
        int Ambiente = 0;
        int IdVnd = 0;
    };

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);
    TServerResponse ProcessDuplicar(const ordered_json& params);
    TServerResponse ProcessFila(const ordered_json& params);
    TServerResponse ProcessKpis(const ordered_json& params);
    TServerResponse ProcessMonitorFila(const ordered_json& params);

    TFiltro MontarFiltro(const TFiltroArgs& args) const;
    int ContarSit(std::string_view situacao, std::string_view modelo, const std::string& d1, const std::string& d2);
    // Writes the index row of each listed draft that lacks one (restored or duplicated drafts).
    void GarantirIndice(TTransaction& tx, const ordered_json& rows);
};
