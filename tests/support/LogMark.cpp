#include "support/LogMark.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/ulogger.hpp"

namespace fs = std::filesystem;

namespace {
// Every C stream of this process, the logger's file among them: the logger flushes only warnings at once.
void FlushProcessStreams() {
    std::fflush(nullptr);
}

// Flushed before the mark takes the sizes, so what the logger buffered until now counts as before it.
std::string FlushedProcessLogFolder() {
    FlushProcessStreams();
    return Logger().LogPath();
}

std::vector<fs::path> LogFiles(const std::string& folder, const std::string& suffix) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec) && entry.path().filename().string().ends_with(suffix))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // daily names start with the date
    return files;
}

std::string ReadFrom(const fs::path& file, std::uintmax_t offset) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TLogMark::TLogMark() : TLogMark(FlushedProcessLogFolder()) {
    FProcessLog = true;
}

TLogMark::TLogMark(std::string folder, std::string suffix) : FFolder(std::move(folder)), FSuffix(std::move(suffix)) {
    std::error_code ec;
    for (const fs::path& f : LogFiles(FFolder, FSuffix)) FSizes[f.filename().string()] = fs::file_size(f, ec);
}

std::string TLogMark::Text() const {
    if (FProcessLog) FlushProcessStreams();
    std::string text;
    for (const fs::path& f : LogFiles(FFolder, FSuffix)) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(f, ec);
        const auto at = FSizes.find(f.filename().string());
        // A file smaller than at the mark was made anew: all of it is new.
        const std::uintmax_t from = at == FSizes.end() || ec || size < at->second ? 0 : at->second;
        text += ReadFrom(f, from);
    }
    return text;
}

int TLogMark::Count(std::string_view text) const {
    if (text.empty()) return 0;
    const std::string log = Text();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}
