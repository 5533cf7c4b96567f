#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"
#include "core/uplatform.hpp"

// Counters of the fiscal XML resolver, as its statistics snapshot gives them.
struct TResolverFigures {
    int64_t TotalRequests = 0, HitsCache = 0, HitsBanco = 0, HitsVexaFiscal = 0, HitsDisco = 0, HitsDistrib = 0,
            HitsReconstruct = 0, Misses = 0, MsTotalBanco = 0, MsTotalExterno = 0;
    TSystemTime ServerStarted{};
};

// Entries of the fiscal XML cache: all of them and the negative ones (documents known to be absent).
struct TXmlCacheFigures {
    int Entries = 0;
    int Negative = 0;
};

// The "resolver" object of "sistema.resolverstats" from a snapshot; figures computed in floating point and
// rounded half to even.
ordered_json ResolverStatsJson(
    const TResolverFigures& s, TSystemTime now, const std::optional<TXmlCacheFigures>& cache
);

// Module "sistema": the server's health report and the fiscal XML resolver's counters.
class TCommandSistemaDiag : public TCommandBase {
public:
    TCommandSistemaDiag(
        TClientSessionManager& sessions,
        TDatabaseManager& pool,
        std::string token,
        TSystemTime startTime,
        int activeSessions
    );

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    const std::string& VexaFiscalURL() const { return FVexaFiscalURL; }

private:
    // Each check reports its own failure inside its object and never raises.
    ordered_json CheckPostgreSQL();
    ordered_json CheckVexaFiscal();
    ordered_json CheckCertificado();
    ordered_json CheckCSC();
    ordered_json CheckResolverStats();

    TSystemTime FStartTime;
    std::string FVexaFiscalURL;
    int FActiveSessions = 0;
};
