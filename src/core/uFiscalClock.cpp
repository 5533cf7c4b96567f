/*
 * Hands out a time for fiscal documents only after testing the measured clock offset against the
 * limit. GetEmissionTimeStr goes through GetEmissionTime and that through CheckStatus, which also
 * stores the offset and the time of the check in atomics. The offset only decides whether a time
 * is given; it is not added to it.
 */
#include "core/uFiscalClock.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/ulogger.hpp"

std::unique_ptr<TFiscalClock> FiscalClock;

TFiscalClock::TFiscalClock(TLogger& logger, int maxDesvioSegundos, TOffsetSource offsetSource, TClock clock)
    : FMaxDesvioSegundos(maxDesvioSegundos),
      FLogger(logger),
      FOffsetSource(std::move(offsetSource)),
      FClock(std::move(clock)) {}

int64_t TFiscalClock::EstimateNTPOffset() const {
    return FOffsetSource ? FOffsetSource() : 0;
}

TFiscalClockStatus TFiscalClock::CheckStatus(int64_t& offsetMs) {
    offsetMs = EstimateNTPOffset();
    FLastOffsetMs = offsetMs;
    FLastCheckMs = std::chrono::duration_cast<std::chrono::milliseconds>(FClock().time_since_epoch()).count();
    const int64_t magnitude = offsetMs < 0 ? -offsetMs : offsetMs;
    // Tested before the warning, and both bounds are strict: with a limit of 120 s, 120000 ms
    // still only warns and 120001 ms blocks. A limit of 30 s or less never yields a warning.
    if (magnitude > static_cast<int64_t>(FMaxDesvioSegundos) * 1000) return fcsBlocked;
    if (magnitude > kWarningMs) return fcsWarning;
    return fcsOk;
}

TSystemTime TFiscalClock::GetEmissionTime() {
    int64_t offset = 0;
    const TFiscalClockStatus status = CheckStatus(offset);
    if (status == fcsWarning) {
        FLogger.Warningf(
            "[FiscalClock] Atenção: offset de relógio elevado ({}ms). Verifique sincronização NTP.", offset
        );
    } else if (status == fcsBlocked) {
        throw std::runtime_error(fmt::format(
            "[FiscalClock] Relógio do servidor fora de sincronismo (offset={}ms, limite={}s). Verifique o NTP.",
            offset,
            FMaxDesvioSegundos
        ));
    }
    // Read after the check, uncorrected by the offset.
    const TSystemTime now = FClock();
    FLogger.Debugf("[FiscalClock] dhEmi={} offset={}ms", FormatEmission(now), offset);
    return now;
}

std::string TFiscalClock::GetEmissionTimeStr() {
    return FormatEmission(GetEmissionTime());
}

std::string TFiscalClock::FormatEmission(TSystemTime t) {
    const TLocalTime l = LocalTime(t);
    return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", l.Day, l.Month, l.Year, l.Hour, l.Minute, l.Second);
}
