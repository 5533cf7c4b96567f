// libFuzzer target: the line framing, the connection limits and the request processing, without a socket or a
// database, split into reads at fuzzer-chosen points (script format in LineScript.hpp).
#include <cstdint>
#include <iostream>
#include <streambuf>

#include "core/ulogger.hpp"
#include "support/LineScript.hpp"

namespace {
struct TNullBuf : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

TLineScriptWorld& World() {
    static TLineScriptWorld world;
    return world;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static TNullBuf sink;
    std::cout.rdbuf(&sink);  // the processor's console lines would drown the fuzzer's own output
    // A log line per input would fill the disk and slow the run tenfold.
    Logger().SetLogToConsole(false);
    Logger().SetFileMinLevel(llCritical);
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TLineScriptResult r = RunLineScript(World(), data, size);
    if (!r.BadAnswer.empty()) {
        std::cerr.write(r.BadAnswer.data(), static_cast<std::streamsize>(std::min<size_t>(r.BadAnswer.size(), 300)));
        std::cerr << '\n';
        __builtin_trap();
    }
    return 0;
}
