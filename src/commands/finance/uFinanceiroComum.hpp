#pragma once

#include <cstdint>
#include <string_view>

#include "commands/uCommandBase.hpp"

// What the title and ledger families read alike.

// An integer request key whose 0 is stored as NULL.
TSqlValue NuloSeZero(const ordered_json& params, std::string_view key);

// The values a title and a ledger row share, trimmed, kinds upper-cased: tiplnc and tipfav (default "C"), idfav,
// idhistp, the payment method under its own key (bound under that name), idcnt, idccusto and idsetor (0 as NULL),
// ndoc, histcmp, obs and vlr.
TSqlParams LerMovimento(const ordered_json& params, std::string_view chaveForma);

// The count and the two sums that a listing's window aggregates repeat on every row; zero without a row.
struct TTotaisPagina {
    int64_t Total = 0;
    double Credito = 0;
    double Debito = 0;
};
TTotaisPagina TotaisDaPagina(const ordered_json& items);
