/*
 * Checks that a lookup's JSON reply speaks of the key that was asked for. The requested key and
 * each candidate value are reduced to the same comparable form, and a bounded walk over the reply
 * looks for a named member whose value differs. The result is the differing value, a fixed message
 * when the reply exceeds the walk's limits, or an empty string.
 */
#include "core/uChaveConsultada.hpp"

#include "core/uJsonBounded.hpp"
#include "core/uplatform.hpp"

namespace {
// What a lookup's reply is read through: deeper or larger than any of the services' answers.
constexpr int kConsultaMaxProfundidade = 16;
constexpr size_t kConsultaMaxValores = 10000;

// Drops punctuation and blanks, so "01310-100" becomes "01310100" and the plate "abc-1d23" becomes
// "ABC1323".
std::string ChaveComparavel(std::string_view texto, TChaveConsulta tipo) {
    std::string out;
    for (const char c : texto) {
        if (c >= '0' && c <= '9')
            out += c;
        else if (tipo == TChaveConsulta::Placa && c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if (tipo == TChaveConsulta::Placa && c >= 'A' && c <= 'Z')
            out += c;
    }
    // ABC1D23 is ABC1323 before the Mercosul plates: the fifth character's letter A-J stands for the digit 0-9.
    if (tipo == TChaveConsulta::Placa && out.size() == 7 && out[4] >= 'A' && out[4] <= 'J')
        out[4] = static_cast<char>('0' + (out[4] - 'A'));
    return out;
}
}  // namespace

std::string ConsultaDeOutraChave(
    const ordered_json& resposta,
    std::initializer_list<std::string_view> membros,
    std::string_view pedida,
    TChaveConsulta tipo
) {
    const std::string propria = ChaveComparavel(pedida, tipo);
    std::string outra;
    const auto confere = [&](const std::string* nome, const ordered_json& valor) {
        if (nome == nullptr) return false;
        // Only the reply's name is lower-cased, so the entries of `membros` must already be in
        // lower case.
        const std::string minusculo = ToLowerAscii(*nome);
        bool membro = false;
        for (const std::string_view m : membros) membro = membro || minusculo == m;
        if (!membro) return false;
        const std::string texto = valor.is_string()   ? valor.get<std::string>()
                                  : valor.is_number() ? valor.dump()
                                                      : std::string();
        const std::string lida = ChaveComparavel(texto, tipo);
        // A number has lost its leading zeros.
        const bool mesma = lida == propria || (valor.is_number() && lida.size() < propria.size() &&
                                               std::string(propria.size() - lida.size(), '0') + lida == propria);
        // A null, an object or a text without usable characters names no key, so it is not a
        // mismatch.
        if (lida.empty() || mesma) return false;
        outra = texto;
        return true;
    };
    const TJsonWalkEnd fim = WalkJson(resposta, kConsultaMaxProfundidade, kConsultaMaxValores, confere);
    // A mismatch already found outweighs a walk that hit its limits.
    if (outra.empty() && (fim == TJsonWalkEnd::TooDeep || fim == TJsonWalkEnd::TooMany)) return "resposta ilegível";
    return outra;
}
