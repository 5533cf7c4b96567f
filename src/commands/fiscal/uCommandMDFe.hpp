#pragma once

#include <cstddef>
#include <string>

#include "commands/uCommandBase.hpp"

// MDF-e (model 58) documents of the session's company with their eight child lists.
class TCommandMDFe : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessCriar(const ordered_json& params);
    TServerResponse ProcessDuplicar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);

    // The child lists follow one pattern, declared per list (uCommandMDFeListas.cpp); N is the list's place.
    template <size_t N>
    TServerResponse ProcessListaListar(const ordered_json& params) {
        return ListaListar(N, params);
    }
    template <size_t N>
    TServerResponse ProcessListaInserir(const ordered_json& params) {
        return ListaInserir(N, params);
    }
    template <size_t N>
    TServerResponse ProcessListaExcluir(const ordered_json& params) {
        return ListaExcluir(N, params);
    }
    TServerResponse ListaListar(size_t lista, const ordered_json& params);
    TServerResponse ListaInserir(size_t lista, const ordered_json& params);
    TServerResponse ListaExcluir(size_t lista, const ordered_json& params);

    // The next number of the company's series, read under the series' numbering lock of the open transaction.
    void TravarNumeracao(TTransaction& tx, int serie);
    ordered_json CteDetalhes(int id);
};
