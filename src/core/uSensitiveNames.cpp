/*
 * Masks secrets in two ways: by field name, through a case-insensitive substring test, and by
 * content, by searching a text for known secret values. The content path first marks covered bytes
 * for all secrets together, then builds the output from those marks, so overlapping secrets cannot
 * disturb each other's matches.
 */
#include "core/uSensitiveNames.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/uplatform.hpp"

bool IsSensitiveName(std::string_view name) {
    static constexpr std::string_view kParts[] = {
        "senha", "pass", "pwd", "secret", "token", "key", "chave", "csc", "frase", "cert", "hash"};
    const std::string lower = ToLowerAscii(name);
    for (const std::string_view part : kParts) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string WithoutSecrets(std::string_view text, std::span<const std::string> secrets) {
    constexpr size_t kJanela = 16, kMinimo = 4;
    std::vector<bool> coberto(text.size(), false);
    bool algum = false;
    for (const std::string& segredo : secrets) {
        if (segredo.size() < kMinimo) continue;
        if (segredo.size() < kJanela) {
            // Advancing by one byte, not by the secret's length, also finds overlapping
            // occurrences: "abab" covers all of "ababab".
            for (size_t at = text.find(segredo); at != std::string_view::npos; at = text.find(segredo, at + 1)) {
                std::fill(
                    coberto.begin() + static_cast<std::ptrdiff_t>(at),
                    coberto.begin() + static_cast<std::ptrdiff_t>(at + segredo.size()),
                    true
                );
                algum = true;
            }
            continue;
        }
        // Every window of the secret, looked up in one pass over the text: a run of windows marks a run of it.
        std::unordered_set<std::string_view> janelas;
        // A 20-character secret gives five windows, starting at 0 to 4. The views point into
        // segredo, which outlives the set.
        for (size_t i = 0; i + kJanela <= segredo.size(); ++i)
            janelas.insert(std::string_view(segredo).substr(i, kJanela));
        for (size_t i = 0; i + kJanela <= text.size(); ++i) {
            if (!janelas.contains(text.substr(i, kJanela))) continue;
            std::fill(
                coberto.begin() + static_cast<std::ptrdiff_t>(i),
                coberto.begin() + static_cast<std::ptrdiff_t>(i + kJanela),
                true
            );
            algum = true;
        }
    }
    if (!algum) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!coberto[i]) {
            out += text[i++];
            continue;
        }
        // A whole covered run becomes one mark, so touching or overlapping secrets share it and
        // its length does not show.
        out += kProtectedValue;
        while (i < text.size() && coberto[i]) ++i;
    }
    return out;
}
