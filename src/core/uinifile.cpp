/*
 * Reads INI text into a map of sections, each a map of keys to text, and answers typed lookups
 * from it. Parse lower-cases the names it stores and Find lower-cases the names it is asked for,
 * so both must fold alike. The Read methods go through Find and give the caller's default when the
 * key is missing.
 */
#include "core/uinifile.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/uplatform.hpp"

TIniFile TIniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
}

TIniFile TIniFile::Parse(std::string_view text) {
    TIniFile ini;
    std::string section;
    size_t pos = 0;
    // A UTF-8 byte-order mark is not part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    // Position equal to the size still runs once, on an empty line; end + 1 then passes the size
    // and ends the loop, with or without a final newline.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        // Trimming also drops the '\r' of CRLF files, which the binary open leaves in.
        const std::string line = TrimCopy(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // Without a closing bracket the rest of the line is the name. Keys before the first
            // header go under the empty section name.
            section =
                ToLowerAscii(TrimCopy(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            continue;
        }
        // Only the first '=' splits, so a value may contain others.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = ToLowerAscii(TrimCopy(line.substr(0, eq)));
        if (key.empty()) continue;
        auto& keys = ini.FSections[section];
        keys.try_emplace(key, TrimCopy(line.substr(eq + 1)));  // the first occurrence wins
    }
    return ini;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
    const auto s = FSections.find(ToLowerAscii(section));
    if (s == FSections.end()) return std::nullopt;
    const auto k = s->second.find(ToLowerAscii(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return Find(section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    auto v = Find(section, key);
    // A key present but blank gives "", not def; callers that need a value must test for it.
    return v ? *v : std::string(def);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
    const auto v = Find(section, key);
    if (!v || v->empty()) return def;
    int out = 0;
    const char* first = v->data();
    const char* last = v->data() + v->size();
    if (*first == '+') ++first;
    const auto r = std::from_chars(first, last, out);
    // Trailing text ("30s") or a number too large for int gives the default.
    if (r.ec != std::errc() || r.ptr != last) return def;
    return out;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    const auto v = Find(section, key);
    if (!v) return def;
    const std::string s = ToLowerAscii(*v);
    if (s == "1" || s == "true" || s == "yes" || s == "on" || s == "-1") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    return def;
}
