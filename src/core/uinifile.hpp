#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Small INI reader: case-insensitive sections and keys, ';' and '#' comments, values trimmed.
class TIniFile {
public:
    TIniFile() = default;
    static TIniFile Load(const std::string& path);  // a missing file reads as empty
    static TIniFile Parse(std::string_view text);

    bool ValueExists(std::string_view section, std::string_view key) const;
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // A missing or non-numeric value takes the default.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" false; anything else the default.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

private:
    std::map<std::string, std::map<std::string, std::string>> FSections;  // lower-cased names
};
