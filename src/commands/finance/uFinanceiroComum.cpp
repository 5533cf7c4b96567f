#include "commands/finance/uFinanceiroComum.hpp"

#include <string>

#include "core/uplatform.hpp"

TSqlValue NuloSeZero(const ordered_json& params, std::string_view key) {
    const int v = TCommandBase::ReadInt(params, key, 0);
    return v == 0 ? TSqlValue(nullptr) : TSqlValue(v);
}

TSqlParams LerMovimento(const ordered_json& params, std::string_view chaveForma) {
    using B = TCommandBase;
    return {
        {"tiplnc", ToUpperAscii(B::ReadText(params, "tiplnc", "C", true))},
        {"tipfav", ToUpperAscii(B::ReadText(params, "tipfav", "C", true))},
        {"idfav", B::ReadInt(params, "idfav", 0)},
        {"idhistp", B::ReadInt(params, "idhistp", 0)},
        {std::string(chaveForma), B::ReadInt(params, chaveForma, 0)},
        {"idcnt", B::ReadInt(params, "idcnt", 0)},
        {"idccusto", NuloSeZero(params, "idccusto")},
        {"idsetor", NuloSeZero(params, "idsetor")},
        {"ndoc", B::ReadText(params, "ndoc", {}, true)},
        {"histcmp", B::ReadText(params, "histcmp", {}, true)},
        {"obs", B::ReadText(params, "obs", {}, true)},
        {"vlr", B::ReadDecimal(params, "vlr", 0)},
    };
}

TTotaisPagina TotaisDaPagina(const ordered_json& items) {
    if (items.empty()) return {};
    const ordered_json& first = items[0];
    return {
        TCommandBase::ReadInt64(first, "row_total"),
        TCommandBase::ReadDecimal(first, "tot_vlrc"),
        TCommandBase::ReadDecimal(first, "tot_vlrd"),
    };
}
