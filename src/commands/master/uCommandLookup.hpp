#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The command's query operation handed to every provider, so all lookup SQL runs on the session's connection.
using TLookupQueryFunc = std::function<ordered_json(const TSql&, const TSqlParams&)>;

// One kind of record of the quick-search boxes. Cards are objects with id, titulo, subtitulo, badge, status and
// extra, plus a few keys of the entity.
class ILookupProvider {
public:
    virtual ~ILookupProvider() = default;
    virtual ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json& filtro) = 0;
    // One card, or an empty object.
    virtual ordered_json GetById(int id) = 0;
    virtual ordered_json GetDashboard(int id) = 0;
    virtual ordered_json GetRecent(int limite) = 0;
    virtual ordered_json GetFavorites(int limite) = 0;
};

class TLookupProviderBase : public ILookupProvider {
public:
    explicit TLookupProviderBase(TLookupQueryFunc queryFunc) : FQuery(std::move(queryFunc)) {}
    ordered_json GetDashboard(int) override { return ordered_json::object(); }
    ordered_json GetRecent(int) override { return ordered_json::array(); }
    ordered_json GetFavorites(int) override { return ordered_json::array(); }

protected:
    TLookupQueryFunc FQuery;
};

// Module "lookup": one search shape for customers, products, technicians, vehicles, suppliers and service orders.
class TCommandLookup : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The provider of an entity (lower-cased here), or none.
    std::unique_ptr<ILookupProvider> GetProvider(std::string_view entity, int idCliente);

private:
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessBuscarPorId(const ordered_json& params);
    TServerResponse ProcessDashboard(const ordered_json& params);
    TServerResponse ProcessRecentes(const ordered_json& params);
    TServerResponse ProcessFavoritos(const ordered_json& params);
};
