/*
 * Takes CPU time from /proc stat, then memory from status; an unreadable stat returns early with
 * zero figures and Ok false.
 */
#include "ProcStats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// Parses the number after the first match of key, or gives 0 when key is absent.
uint64_t StatusKiB(const std::string& status, const char* key) {
    const auto at = status.find(key);
    if (at == std::string::npos) return 0;
    std::istringstream in(status.substr(at + std::char_traits<char>::length(key)));
    uint64_t v = 0;
    in >> v;
    return v;
}
}  // namespace

TProcStats ReadProcStats(pid_t pid) {
    TProcStats s;
    const std::filesystem::path base = "/proc/" + std::to_string(pid);
    {
        // utime and stime (fields 14 and 15, clock ticks, all threads); the name before them may hold blanks.
        std::ifstream in(base / "stat");
        std::string line;
        if (!std::getline(in, line)) return s;
        // The last ')' ends the name, which may itself contain one.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return s;
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        // Eleven skips, from field 3 on, leave utime next.
        for (int i = 3; i <= 13; ++i) fields >> skip;
        uint64_t utime = 0, stime = 0;
        fields >> utime >> stime;
        const long hz = ::sysconf(_SC_CLK_TCK);
        // At 100 ticks a second, 250 ticks give 2,500,000,000 ns.
        s.CpuNs = (utime + stime) * (1'000'000'000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
    }
    std::ifstream st(base / "status");
    std::stringstream buf;
    buf << st.rdbuf();
    const std::string status = buf.str();
    s.RssKiB = StatusKiB(status, "VmRSS:");
    s.PeakRssKiB = StatusKiB(status, "VmHWM:");
    // A zombie has no VmRSS line, so Ok is false even with CpuNs set.
    s.Ok = s.RssKiB > 0;
    return s;
}
