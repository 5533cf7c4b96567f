#include "support/TestDirs.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/BuildPaths.hpp"

namespace fs = std::filesystem;

namespace {
// The pid in `<prefix>-<pid>-XXXXXX`, or 0.
pid_t OwnerOf(const std::string& name) {
    const size_t last = name.rfind('-');
    if (last == std::string::npos || last == 0) return 0;
    const size_t first = name.rfind('-', last - 1);
    if (first == std::string::npos) return 0;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data() + first + 1, name.data() + last, pid);
    return ec == std::errc() && end == name.data() + last ? pid : 0;
}

void SweepStale(const fs::path& root) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const pid_t owner = OwnerOf(entry.path().filename().string());
        // Only a process that no longer exists: a folder of a live test (of this run or another) stays.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
}
}  // namespace

std::string NewTestDir(std::string_view prefix) {
    const fs::path root = kTestTmpDir;
    static std::once_flag swept;
    std::call_once(swept, [&] {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (!std::getenv("VEXA_KEEP_TEST_DIRS")) SweepStale(root);  // kept folders stay for whoever asked
    });
    std::string tmpl = (root / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + root.string());
    return tmpl;
}
