#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/uplatform.hpp"

class TLogger;

enum TFiscalClockStatus { fcsOk = 0, fcsWarning = 1, fcsBlocked = 2 };

// Where the offset of the server clock from true time comes from, in milliseconds.
using TOffsetSource = std::function<int64_t()>;

// The one place that hands out emission times of fiscal documents: refuses one while the server clock is off by
// more than the limit, and warns above 30 s.
class TFiscalClock {
public:
    // offsetSource empty: no time source is consulted and the offset is 0.
    TFiscalClock(TLogger& logger, int maxDesvioSegundos, TOffsetSource offsetSource = {}, TClock clock = SystemNow);

    int MaxDesvioSegundos() const { return FMaxDesvioSegundos; }
    int64_t LastOffsetMs() const { return FLastOffsetMs.load(); }

    int64_t EstimateNTPOffset() const;
    TFiscalClockStatus CheckStatus(int64_t& offsetMs);
    // Raises when the clock is blocked.
    TSystemTime GetEmissionTime();
    // "DD/MM/YYYY HH:NN:SS"
    std::string GetEmissionTimeStr();

    static std::string FormatEmission(TSystemTime t);

private:
    static constexpr int64_t kWarningMs = 30000;

    const int FMaxDesvioSegundos;
    TLogger& FLogger;
    // Informational only; written by any worker thread.
    std::atomic<int64_t> FLastOffsetMs{0};
    std::atomic<int64_t> FLastCheckMs{0};
    const TOffsetSource FOffsetSource;
    const TClock FClock;
};

// Created by the host at start-up with the server log and a 120 s limit; freed with the application object.
extern std::unique_ptr<TFiscalClock> FiscalClock;
