/*
 * Declares the command class for products, with Execute as the single public way in and one
 * private Process method for each operation. Execute receives the command name with its JSON
 * parameters, and the handlers take the same parameters and return a TServerResponse. The class
 * adds no fields of its own, so the state a handler works with comes from the base class or from
 * the call.
 */
#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "produto": the product register of a company, its categories, manufacturers and price rows.
class TCommandProduto : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    // The handlers share one signature, so pointers to them have one type and fit in one action
    // table. A handler with another signature would not.
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessListarGrupos(const ordered_json& params);
    TServerResponse ProcessPorGrupo(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessSalvarFoto(const ordered_json& params);
    TServerResponse ProcessListarUnidades(const ordered_json& params);
    TServerResponse ProcessListarCategorias(const ordered_json& params);
    TServerResponse ProcessListarFabricantes(const ordered_json& params);
    TServerResponse ProcessNovaCategoria(const ordered_json& params);
    TServerResponse ProcessExcluirCategoria(const ordered_json& params);
    TServerResponse ProcessNovoFabricante(const ordered_json& params);
    TServerResponse ProcessExcluirFabricante(const ordered_json& params);
    TServerResponse ProcessListarPrecos(const ordered_json& params);
    TServerResponse ProcessSalvarPreco(const ordered_json& params);
    TServerResponse ProcessExcluirPreco(const ordered_json& params);
    TServerResponse ProcessHistoricoOS(const ordered_json& params);
    TServerResponse ProcessAlterarCtrlEstoque(const ordered_json& params);
};
