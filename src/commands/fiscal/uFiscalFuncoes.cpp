#include "commands/fiscal/uFiscalFuncoes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uBase64.hpp"
#include "core/uJsonBounded.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

int FiscalSafeInt(const ordered_json& params, std::string_view key, int defaultValue) {
    try {
        return TCommandBase::GetIntField(params, key, defaultValue);
    } catch (const std::invalid_argument&) {
        return defaultValue;  // lenient by its rules: a number beyond 32 bits is not one (never a wrapped value)
    }
}

int FiscalLerModelo(const ordered_json& params, int padrao) {
    return static_cast<int>(TCommandBase::ReadWholeNumber(params, "modelo", INT32_MIN, INT32_MAX, padrao));
}

void FiscalSemAmbienteDoPedido(ordered_json& params, std::initializer_list<std::string_view> manter) {
    if (!params.is_object()) return;
    // Every spelling the service may read as the environment (case, "_" and "-" aside).
    std::vector<std::string> nomes;
    for (const auto& [nome, valor] : params.items()) {
        std::string chave;
        for (const char c : nome)
            if (c != '_' && c != '-') chave += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (chave != "ambiente" && chave != "tpamb" && chave != "amb" && chave != "ambientenfe") continue;
        if (std::find(manter.begin(), manter.end(), std::string_view(nome)) == manter.end()) nomes.push_back(nome);
    }
    for (const std::string& nome : nomes) params.erase(nome);
}

ordered_json FiscalPedidoDosCampos(const ordered_json& params, std::initializer_list<std::string_view> campos) {
    ordered_json pedido = ordered_json::object();
    if (!params.is_object()) return pedido;
    for (const std::string_view campo : campos)
        if (const auto it = params.find(std::string(campo)); it != params.end()) pedido[std::string(campo)] = *it;
    return pedido;
}

double FiscalSafeFloat(const ordered_json& params, std::string_view key, double defaultValue) {
    // JSON has no NaN: it marks a member that is not a number.
    const double numero = TCommandBase::ReadDecimal(params, key, std::numeric_limits<double>::quiet_NaN());
    if (!std::isnan(numero)) return numero;
    std::string text = TCommandBase::ReadText(params, key, {}, true);
    for (char& c : text)
        if (c == ',') c = '.';
    const char* begin = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    double v = 0;
    const auto [stop, ec] = std::from_chars(begin, end, v);
    if (begin == end || ec != std::errc() || stop != end || !std::isfinite(v)) return defaultValue;
    return v;
}

std::string NormalizarDocumentoTransporte(std::string_view text) {
    std::string out;
    for (const char c : TrimCopy(text))
        if (c != '.' && c != '/' && c != '-' && c != ' ') out += c;
    return out;
}

size_t FiscalContarCaracteres(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {
// The authority's event texts admit no control character, line breaks and tabs included (a text holding one is a
// schema rejection that would still have taken the event's sequence).
bool TextoComControle(std::string_view texto) {
    return std::any_of(texto.begin(), texto.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}
std::string RecusaTextoEvento(std::string_view membro, std::string_view texto, size_t maximo) {
    if (TextoComControle(texto))
        return fmt::format("Campo \"{}\" contém caractere de controle: nada foi enviado", membro);
    if (FiscalContarCaracteres(texto) > maximo)
        return fmt::format("Campo \"{}\" excede {} caracteres: nada foi enviado", membro, maximo);
    return {};
}
std::string RecusaMembrosEvento(const std::string& nome, const ordered_json& v, size_t maximo) {
    if (v.is_string()) return RecusaTextoEvento(nome, v.get_ref<const std::string&>(), maximo);
    if (!v.is_object() && !v.is_array()) return {};
    for (const auto& [k, filho] : v.items()) {
        if (v.is_object())
            if (std::string recusa = RecusaTextoEvento(k, k, maximo); !recusa.empty()) return recusa;
        if (std::string recusa = RecusaMembrosEvento(v.is_object() ? k : nome, filho, maximo); !recusa.empty())
            return recusa;
    }
    return {};
}
}  // namespace

std::string FiscalRecusaTextoEvento(const ordered_json& params, std::string_view membro, size_t maximo) {
    const auto it = params.is_object() ? params.find(std::string(membro)) : params.end();
    if (it == params.end() || it->is_null()) return {};
    if (!it->is_string()) return fmt::format("Campo \"{}\" deve ser um texto: nada foi enviado", membro);
    return RecusaTextoEvento(membro, it->get_ref<const std::string&>(), maximo);
}

std::string FiscalRecusaMembrosEvento(
    const ordered_json& membros, std::string_view rotulo, size_t maximoTexto, size_t maximoTotal
) {
    if (membros.dump(-1, ' ', false, ordered_json::error_handler_t::replace).size() > maximoTotal)
        return fmt::format("{} excede {} caracteres: nada foi enviado", rotulo, maximoTotal);
    return RecusaMembrosEvento(std::string(rotulo), membros, maximoTexto);
}

std::optional<int64_t> FiscalInteiroNaFaixa(const ordered_json& valor, int64_t minimo, int64_t maximo) {
    int64_t n = 0;
    if (valor.is_number_integer()) {
        if (valor.is_number_unsigned() && valor.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        n = valor.get<int64_t>();
    } else if (valor.is_string()) {
        const std::string& texto = valor.get_ref<const std::string&>();
        const auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
        if (texto.empty() || texto.front() == '-' || ec != std::errc() || fim != texto.data() + texto.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (n < minimo || n > maximo) return std::nullopt;
    return n;
}

namespace {
bool ChaveDe44Digitos(std::string_view chave) {
    return chave.size() == 44 && std::all_of(chave.begin(), chave.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key an attribute names however it is written (blanks around it, a reference's '#', any family's letters
// before it), or empty.
std::string_view ChaveNomeadaPorAtributo(std::string_view valor) {
    const std::string_view blancos = " \t\r\n";
    const size_t inicio = valor.find_first_not_of(blancos);
    if (inicio == std::string_view::npos) return {};
    valor = valor.substr(inicio, valor.find_last_not_of(blancos) - inicio + 1);
    if (valor.starts_with('#')) valor.remove_prefix(1);
    while (!valor.empty() &&
           ((valor.front() >= 'A' && valor.front() <= 'Z') || (valor.front() >= 'a' && valor.front() <= 'z')))
        valor.remove_prefix(1);
    return ChaveDe44Digitos(valor) ? valor : std::string_view();
}

// The key a QR code's address names: its first query value "p=" (the key, then "|" and the rest) or "chNFe=";
// "" when it names none of 44 digits.
std::string ChaveDoQrCode(std::string_view texto) {
    const std::string minusculo = ToLowerAscii(texto);
    for (const std::string_view nome : {"p=", "chnfe="}) {
        for (size_t at = minusculo.find(nome); at != std::string::npos; at = minusculo.find(nome, at + 1)) {
            if (at == 0 || (minusculo[at - 1] != '?' && minusculo[at - 1] != '&')) continue;
            const size_t inicio = at + nome.size();
            const size_t fim = minusculo.find_first_of("|&", inicio);
            const std::string valor = TrimCopy(texto.substr(inicio, fim == std::string::npos ? fim : fim - inicio));
            return ChaveDe44Digitos(valor) ? valor : std::string();
        }
    }
    return {};
}
}  // namespace

TFiscalChaveXml FiscalChaveDoXML(std::string_view xml, std::string_view prefixo) {
    return FiscalChaveDoXML(FiscalLerXml(xml), prefixo);
}

TFiscalChaveXml FiscalChaveDoXML(const TFiscalXml& lido, std::string_view prefixo) {
    TFiscalChaveXml r;
    if (!lido.Erro.empty()) {
        r.Recusa = FiscalRecusaXmlLido(lido);
        return r;
    }
    const std::string corpo = prefixo == "CTe" ? std::string("infCte") : "inf" + std::string(prefixo);
    size_t corpos = 0;
    bool idForaDoCorpo = false;
    std::vector<std::string> chavesForaDoCorpo;
    for (size_t i = 0; i < lido.Elementos.size(); ++i) {
        const TFiscalXmlElemento& e = lido.Elementos[i];
        const std::string* id = FiscalXmlAtributo(e, "Id");
        // Any attribute naming a key (a signature's reference, an Id of any spelling or family) names the body's;
        // the body's own Id is read below.
        for (const auto& [nome, valor] : e.Atributos) {
            if (e.Nome == corpo && nome == "Id") continue;
            if (const std::string_view chave = ChaveNomeadaPorAtributo(valor); !chave.empty()) {
                chavesForaDoCorpo.emplace_back(chave);
                idForaDoCorpo = true;
            }
        }
        // An NFC-e's QR code names its key to the consumer who scans it: the body's.
        if (e.Nome == "qrCode")
            if (std::string chave = ChaveDoQrCode(e.Texto); !chave.empty())
                chavesForaDoCorpo.push_back(std::move(chave));
        // The authority's record inside names the key it authorised.
        if (e.Nome == "protNFe" || e.Nome == "protCTe") {
            for (const size_t k : FiscalXmlElementos(lido, e.Nome == "protNFe" ? "chNFe" : "chCTe", i + 1, e.Fim)) {
                std::string texto = TrimCopy(lido.Elementos[k].Texto);
                if (ChaveDe44Digitos(texto)) chavesForaDoCorpo.push_back(std::move(texto));
            }
        }
        if (e.Nome != corpo) {
            if (id != nullptr && std::string_view(*id).starts_with(prefixo)) idForaDoCorpo = true;
            continue;
        }
        if (++corpos > 1) {
            r.Recusa = fmt::format("XML com mais de um {}", corpo);
            r.Chave.clear();
            return r;
        }
        const std::string_view valor = id == nullptr ? std::string_view() : std::string_view(*id);
        if (!valor.starts_with(prefixo) || !ChaveDe44Digitos(valor.substr(prefixo.size()))) {
            r.Recusa = fmt::format("{} sem Id {} e 44 dígitos", corpo, prefixo);
            return r;
        }
        r.Chave = std::string(valor.substr(prefixo.size()));
    }
    // A key beside a body-less document would vouch for a body it does not sign.
    if (corpos == 0 && idForaDoCorpo) r.Recusa = fmt::format("XML sem {}", corpo);
    // Any other element naming a key names the body's: one naming another document's makes the XML that one's too.
    for (const std::string& outra : chavesForaDoCorpo)
        if (r.Recusa.empty() && outra != r.Chave) {
            r.Recusa = fmt::format("Id fora do {} com outra chave ({})", corpo, outra);
            r.Chave.clear();
        }
    return r;
}

std::string FiscalExtrairChaveDoXML(std::string_view xml, std::string_view prefixo) {
    return FiscalChaveDoXML(xml, prefixo).Chave;
}

std::vector<std::string> FiscalChavesDoXML(const TFiscalXml& lido) {
    constexpr std::string_view kPrefixo = "NFe";
    std::vector<std::string> chaves;
    size_t corpos = 0;
    for (size_t i = 0; i < lido.Elementos.size(); ++i) {
        const TFiscalXmlElemento& e = lido.Elementos[i];
        // A body without its infNFe, or an infNFe without its Id, names no key: an empty one, which is no one's.
        if (e.Nome == "NFe" && FiscalXmlElementos(lido, "infNFe", i + 1, e.Fim).empty()) chaves.emplace_back();
        const std::string* id = FiscalXmlAtributo(e, "Id");
        if (e.Nome == "infNFe" || (id != nullptr && (id->starts_with(kPrefixo) || ChaveDe44Digitos(*id)))) {
            const std::string_view valor = id == nullptr ? std::string_view() : std::string_view(*id);
            chaves.emplace_back(valor.starts_with(kPrefixo) ? valor.substr(kPrefixo.size()) : valor);
        }
        // Two bodies under one key: which one is the document is anyone's guess.
        if (e.Nome == "infNFe" && ++corpos == 2) chaves.emplace_back();
        if (e.Nome == "chNFe") chaves.push_back(TrimCopy(e.Texto));
    }
    return chaves;
}

std::string FiscalExtrairTagXML(std::string_view xml, std::string_view tag, int startPos) {
    const size_t from = startPos > 1 ? static_cast<size_t>(startPos - 1) : 0;
    if (from >= xml.size()) return {};
    const std::string abre = fmt::format("<{}>", tag);
    const std::string fecha = fmt::format("</{}>", tag);
    const size_t a = xml.find(abre, from);
    if (a == std::string_view::npos) return {};
    const size_t inicio = a + abre.size();
    const size_t f = xml.find(fecha, inicio);
    if (f == std::string_view::npos) return {};
    return std::string(xml.substr(inicio, f - inicio));
}

bool FiscalXmlPareceCompleto(std::string_view xml) {
    return xml.find("<NFe") != std::string_view::npos || xml.find("<nfeProc") != std::string_view::npos;
}

bool FiscalUsoDenegado(int cStat) {
    return cStat == 110 || cStat == 205 || cStat == 301 || cStat == 302 || cStat == 303;
}

bool FiscalEnvioRegistrado(int cStat) {
    return cStat == 100 || cStat == 150 || cStat == 204 || FiscalUsoDenegado(cStat);
}

bool FiscalCancelamentoRegistrado(int cStat) {
    return cStat == 101 || cStat == 135 || cStat == 151 || cStat == 155;
}

bool FiscalJaCancelado(int cStat) {
    return cStat == 218 || cStat == 420;
}

bool FiscalCartaCorrecaoRegistrada(int cStat) {
    return cStat == 135 || cStat == 136;
}

bool FiscalEncerramentoRegistrado(int cStat) {
    return cStat == 132 || cStat == 135;
}

bool FiscalInutilizacaoRegistrada(int cStat) {
    return cStat == 102;
}

namespace {
bool FiscalRegistradoEmAlgumFluxo(int cStat) {
    return FiscalEnvioRegistrado(cStat) || FiscalCancelamentoRegistrado(cStat) ||
           FiscalCartaCorrecaoRegistrada(cStat) || FiscalEncerramentoRegistrado(cStat) ||
           FiscalInutilizacaoRegistrada(cStat);
}
}  // namespace

TFiscalRegistrado FiscalRegistradoDoCaminho(std::string_view caminho) {
    if (caminho == "/fiscal/transmitir" || caminho == "/cte/enviar" || caminho == "/mdfe/enviar")
        return FiscalEnvioRegistrado;
    if (caminho == "/nfe/cancelar" || caminho == "/cte/cancelar" || caminho == "/mdfe/cancelar")
        return FiscalCancelamentoRegistrado;
    // A recipient's manifestation is an event of the same verdict set as a correction letter.
    if (caminho == "/nfe/cce" || caminho == "/cte/cce" || caminho == "/nfe/manifestacao")
        return FiscalCartaCorrecaoRegistrada;
    if (caminho == "/mdfe/encerrar") return FiscalEncerramentoRegistrado;
    if (caminho == "/nfe/inutilizar" || caminho == "/cte/inutilizar") return FiscalInutilizacaoRegistrada;
    return FiscalRegistradoEmAlgumFluxo;
}

namespace {
bool FiscalDuplicidadeNFe(int cStat) {
    return cStat == 539 || cStat == 573;
}
bool FiscalDuplicidadeTransporte(int cStat) {
    return cStat == 539 || cStat == 573 || cStat == 631;
}
bool FiscalDuplicidadeInutilizacao(int cStat) {
    return cStat == 563;
}
bool FiscalSemDuplicidade(int) {
    return false;
}
}  // namespace

TFiscalRegistrado FiscalJaRegistradoDoCaminho(std::string_view caminho) {
    if (caminho == "/nfe/inutilizar" || caminho == "/cte/inutilizar") return FiscalDuplicidadeInutilizacao;
    if (caminho == "/nfe/manifestacao" || caminho.starts_with("/nfse/") || caminho.starts_with("/boleto/"))
        return FiscalSemDuplicidade;
    if (caminho.starts_with("/cte/") || caminho.starts_with("/mdfe/")) return FiscalDuplicidadeTransporte;
    return FiscalDuplicidadeNFe;
}

namespace {
// A status code however a reply may spell it: a JSON number or a text of one ("100", " 100.0"), whole and in the
// authority's range; anything else is none.
std::optional<int> CodigoEmQualquerForma(const ordered_json& v) {
    double numero = 0;
    if (v.is_number()) {
        numero = v.get<double>();
    } else if (v.is_string()) {
        const std::string texto = TrimCopy(v.get<std::string>());
        const char* fim = texto.data() + texto.size();
        const auto [stop, ec] = std::from_chars(texto.data(), fim, numero);
        if (texto.empty() || ec != std::errc() || stop != fim) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!(numero >= 100 && numero < 1000) || numero != std::floor(numero)) return std::nullopt;
    return static_cast<int>(numero);
}

// A code of the flow's set or of any other flow's, one by which the authority already holds what was sent, or a lot
// received or in process (103, 105): the outcome is still open.
bool CodigoDoFluxo(const ordered_json& v, const TFiscalAceite& aceite) {
    const std::optional<int> codigo = CodigoEmQualquerForma(v);
    return codigo && (aceite.Codigos(*codigo) || FiscalRegistradoEmAlgumFluxo(*codigo) ||
                      (aceite.JaRegistrado && aceite.JaRegistrado(*codigo)) || *codigo == 103 || *codigo == 105);
}

// An XML text of a reply that records a verdict of the flow: a cStat of its set, or a protocol number.
bool XmlComAceite(std::string_view texto, const TFiscalAceite& aceite) {
    if (texto.find('<') == std::string_view::npos) return false;
    const TFiscalXml lido = FiscalLerXml(texto);
    if (!lido.Erro.empty())  // unreadable: its tags are looked for as text, so a broken XML hides no verdict
        return !TrimCopy(FiscalExtrairTagXML(texto, "nProt")).empty() ||
               CodigoDoFluxo(FiscalExtrairTagXML(texto, "cStat"), aceite);
    for (const TFiscalXmlElemento& e : lido.Elementos) {
        if (e.Nome == "nProt" && !TrimCopy(e.Texto).empty()) return true;
        if (e.Nome == "cStat" && CodigoDoFluxo(e.Texto, aceite)) return true;
    }
    return false;
}

constexpr int kProfundidadeAceite = 16;
constexpr size_t kMembrosAceite = 10000;

// A scalar that names something: a number, or a text that is not blank.
bool ValorPreenchido(const ordered_json& v) {
    return v.is_number() || v.is_boolean() || (v.is_string() && !TrimCopy(v.get<std::string>()).empty());
}

bool NaLista(std::span<const std::string_view> lista, std::string_view nome) {
    return std::find(lista.begin(), lista.end(), nome) != lista.end();
}

// Whether a text names one of the peer's message codes as a word of its own, in any letter case ("E10 - RPS já
// informado", "erro e10", "<Codigo>E10</Codigo>"), never as part of another ("E100").
bool TextoComCodigoMensagem(std::string_view texto, std::span<const std::string_view> codigos) {
    if (codigos.empty()) return false;
    const std::string alto = ToUpperAscii(std::string(texto));
    const auto palavra = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const std::string_view codigo : codigos)
        for (size_t at = alto.find(codigo); at != std::string::npos; at = alto.find(codigo, at + 1)) {
            const size_t fim = at + codigo.size();
            if ((at == 0 || !palavra(alto[at - 1])) && (fim == alto.size() || !palavra(alto[fim]))) return true;
        }
    return false;
}

// A member that holds a message's code ("codigo", "code", ...), given its lower-case name: the code's text, or
// its number alone (10 for E10).
bool MembroComCodigoMensagem(std::string_view nome, const ordered_json& v, std::span<const std::string_view> codigos) {
    if (codigos.empty() || (nome != "codigo" && nome != "code" && nome != "cod" && nome != "codigo_erro" &&
                            nome != "codigoerro" && nome != "codigo_mensagem" && nome != "codigomensagem"))
        return false;
    std::string valor;
    if (v.is_number_integer() || v.is_number_unsigned())
        valor = v.dump();
    else if (v.is_string())
        valor = ToUpperAscii(TrimCopy(v.get<std::string>()));
    else
        return false;
    for (const std::string_view codigo : codigos) {
        const std::string_view numero = codigo.substr(std::min(codigo.find_first_of("0123456789"), codigo.size()));
        if (valor == codigo || (!numero.empty() && valor.find_first_not_of('0') != std::string::npos &&
                                valor.substr(valor.find_first_not_of('0')) == numero))
            return true;
    }
    return false;
}

// Whether a text names a duplicate as the authority writes it: the word "duplicidade" in any letter case, or a
// code by which the authority already holds what was sent (204 for a document) followed by ":" ("Rejeicao 204:
// Duplicidade de MDF-e"). A number elsewhere in a text (a receipt, an amount) is no code.
bool TextoNomeiaDuplicidade(std::string_view texto, const TFiscalAceite& aceite) {
    // The flows without a duplicate of the authority's (the recipient's manifestation reads its own) name none.
    if (!aceite.JaRegistrado || aceite.JaRegistrado == FiscalSemDuplicidade) return false;
    const std::string baixo = ToLowerAscii(std::string(texto));
    const auto letra = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    constexpr std::string_view kPalavra = "duplicidade";
    for (size_t at = baixo.find(kPalavra); at != std::string::npos; at = baixo.find(kPalavra, at + 1)) {
        const size_t fim = at + kPalavra.size();
        if ((at == 0 || !letra(baixo[at - 1])) && (fim == baixo.size() || !letra(baixo[fim]))) return true;
    }
    const auto digito = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i + 3 < baixo.size(); ++i) {
        if (!digito(baixo[i]) || (i > 0 && letra(baixo[i - 1]))) continue;
        size_t fim = i;
        while (fim < baixo.size() && digito(baixo[fim])) ++fim;
        size_t dois = fim;
        while (dois < baixo.size() && baixo[dois] == ' ') ++dois;
        if (fim - i == 3 && dois < baixo.size() && baixo[dois] == ':') {
            const int codigo = (baixo[i] - '0') * 100 + (baixo[i + 1] - '0') * 10 + (baixo[i + 2] - '0');
            if ((aceite.JaRegistrado && aceite.JaRegistrado(codigo)) || (codigo == 204 && aceite.Codigos(codigo)))
                return true;
        }
        i = fim;
    }
    return false;
}

// Whether a text of a reply names what only a registered document or event carries: an XML recording a code of the
// flow's set or a protocol, an element of the flow's own vocabulary, or a message code by which the peer says it
// already holds the document.
bool TextoComAceite(const std::string& texto, const TFiscalAceite& aceite) {
    if (TextoComCodigoMensagem(texto, aceite.CodigosMensagem)) return true;
    if (TextoNomeiaDuplicidade(texto, aceite)) return true;
    if (XmlComAceite(texto, aceite)) return true;
    if (aceite.ElementosXml.empty() || texto.find('<') == std::string::npos) return false;
    const TFiscalXml lido = FiscalLerXml(texto);
    if (lido.Erro.empty()) {
        for (const TFiscalXmlElemento& e : lido.Elementos)
            if (NaLista(aceite.ElementosXml, ToLowerAscii(e.Nome))) return true;
        return false;
    }
    // Unreadable: its tags are looked for as text (with or without a prefix), so a broken XML hides nothing.
    const std::string baixo = ToLowerAscii(texto);
    for (const std::string_view nome : aceite.ElementosXml)
        for (size_t at = baixo.find(nome); at != std::string::npos; at = baixo.find(nome, at + 1)) {
            const char antes = at > 0 ? baixo[at - 1] : ' ';
            const char depois = at + nome.size() < baixo.size() ? baixo[at + nome.size()] : ' ';
            if ((antes == '<' || antes == ':') && std::string_view("> /\t\r\n").find(depois) != std::string_view::npos)
                return true;
        }
    return false;
}

// Whether a member of a reply, by its lower-case name and value, names what only a registered document or event
// carries: a code of the flow's set or a protocol, a member, state or message code of the flow's own vocabulary.
// A "request_sent" that is not a readable no: sent, or unreadable, the request may be out.
bool EnvioNaoNegado(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_string()) return ToLowerAscii(TrimCopy(v.get<std::string>())) != "false";
    return true;
}

bool MembroComAceite(std::string_view nome, const ordered_json& filho, const TFiscalAceite& aceite) {
    if (aceite.LeEnvio && nome == "request_sent" && EnvioNaoNegado(filho)) return true;
    if (nome == "cstat" && CodigoDoFluxo(filho, aceite)) return true;
    if ((nome == "nprot" || nome == "protocolo" || NaLista(aceite.Membros, nome)) && ValorPreenchido(filho))
        return true;
    if (nome == "situacao" && filho.is_string() &&
        NaLista(aceite.Situacoes, ToUpperAscii(TrimCopy(filho.get<std::string>()))))
        return true;
    return MembroComCodigoMensagem(nome, filho, aceite.CodigosMensagem);
}

// The vocabularies of the flows that do not speak in cStat: the municipality's and the bank's.
constexpr std::string_view kNFSeEnvioMembros[] = {"numero_nfse", "codigo_verificacao", "chave_nfse", "xml_nfse"};
constexpr std::string_view kNFSeEnvioSituacoes[] = {"AUTORIZADA", "NORMAL", "EMITIDA", "ATIVA", "CANCELADA"};
constexpr std::string_view kNFSeXml[] = {"compnfse", "nfse", "infnfse", "numeronfse", "codigoverificacao"};
// E10: the RPS was already sent, its note issued.
constexpr std::string_view kNFSeRpsJaRecebido[] = {"E10"};
constexpr std::string_view kNFSeCancelMembros[] = {"protocolo_cancelamento"};
constexpr std::string_view kNFSeCancelSituacoes[] = {"CANCELADA"};
constexpr std::string_view kNFSeTodosMembros[] = {
    "numero_nfse", "codigo_verificacao", "chave_nfse", "xml_nfse", "protocolo_cancelamento"};
constexpr std::string_view kCIOTMembros[] = {"ciot"};
constexpr std::string_view kBoletoMembros[] = {"linhadigitavel", "codigobarras"};
constexpr std::string_view kBoletoRegistroSituacoes[] = {"REGISTRADA", "REGISTRADO"};
constexpr std::string_view kBoletoBaixaSituacoes[] = {"BAIXADA", "BAIXADO", "CANCELADA", "CANCELADO"};
constexpr std::string_view kBoletoTodasSituacoes[] = {
    "REGISTRADA", "REGISTRADO", "BAIXADA", "BAIXADO", "CANCELADA", "CANCELADO"};
}  // namespace

TFiscalAceite FiscalAceiteDoCaminho(std::string_view caminho) {
    TFiscalAceite a{FiscalRegistradoDoCaminho(caminho), {}, {}, {}};
    a.JaRegistrado = FiscalJaRegistradoDoCaminho(caminho);
    if (caminho == "/nfse/enviar-lote") {
        a.Membros = kNFSeEnvioMembros;
        a.Situacoes = kNFSeEnvioSituacoes;
        a.ElementosXml = kNFSeXml;
        a.CodigosMensagem = kNFSeRpsJaRecebido;
    } else if (caminho == "/nfse/cancelar") {
        a.Membros = kNFSeCancelMembros;
        a.Situacoes = kNFSeCancelSituacoes;
    } else if (caminho.starts_with("/nfse/")) {
        a.Membros = kNFSeTodosMembros;
        a.Situacoes = kNFSeEnvioSituacoes;
        a.ElementosXml = kNFSeXml;
        a.CodigosMensagem = kNFSeRpsJaRecebido;
    } else if (caminho == "/mdfe/gerar-ciot") {
        // A reply naming a CIOT, or saying the request left, may stand for one the provider issued.
        a.Membros = kCIOTMembros;
        a.LeEnvio = true;
    } else if (caminho == "/boleto/gerar" || caminho == "/boleto/registrar") {
        a.Membros = kBoletoMembros;
        a.Situacoes = kBoletoRegistroSituacoes;
    } else if (caminho == "/boleto/cancelar") {
        a.Situacoes = kBoletoBaixaSituacoes;
    } else if (caminho.starts_with("/boleto/")) {
        a.Membros = kBoletoMembros;
        a.Situacoes = kBoletoTodasSituacoes;
    }
    return a;
}

bool FiscalRespostaComAceite(const ordered_json& resposta, const TFiscalAceite& aceite) {
    // The envelope's own members are read as well: a service that answers its fields beside "data" names them there.
    // A reply nested or sized past the bounds is not read through: it counts as naming one, so it never frees a
    // document that may be out.
    if (resposta.is_string()) return TextoComAceite(resposta.get_ref<const std::string&>(), aceite);
    return WalkJson(resposta, kProfundidadeAceite, kMembrosAceite, [&](const std::string* nome, const ordered_json& v) {
               return (nome && MembroComAceite(ToLowerAscii(*nome), v, aceite)) ||
                      (v.is_string() && TextoComAceite(v.get_ref<const std::string&>(), aceite));
           }) != TJsonWalkEnd::Complete;
}

bool FiscalNFSeRpsJaRecebido(const ordered_json& resposta) {
    // Only a code found: a reply past the bounds is no word of the municipality's.
    if (resposta.is_string()) return TextoComCodigoMensagem(resposta.get_ref<const std::string&>(), kNFSeRpsJaRecebido);
    return WalkJson(resposta, kProfundidadeAceite, kMembrosAceite, [](const std::string* nome, const ordered_json& v) {
               return (nome && MembroComCodigoMensagem(ToLowerAscii(*nome), v, kNFSeRpsJaRecebido)) ||
                      (v.is_string() && TextoComCodigoMensagem(v.get_ref<const std::string&>(), kNFSeRpsJaRecebido));
           }) == TJsonWalkEnd::Stopped;
}

std::string FiscalMembroRecusadoNaResposta(const ordered_json& dados, const TFiscalRecusaMembro& recusa) {
    std::string achado;
    // A list is no way around the check: its values are the listing member's.
    const TJsonWalkEnd fim = WalkJson(
        dados,
        kProfundidadeAceite,
        kMembrosAceite,
        [&](const std::string* nome, const ordered_json& v) {
            if (!recusa(nome ? ToLowerAscii(*nome) : std::string(), v)) return false;
            achado = nome ? *nome : "resposta";
            return true;
        },
        TJsonListNames::Holder
    );
    if (fim == TJsonWalkEnd::TooDeep || fim == TJsonWalkEnd::TooMany) return "resposta";
    return achado;
}

std::string FiscalOutraChaveNaResposta(const ordered_json& dados, std::string_view chave) {
    const std::string propria = TrimCopy(std::string(chave));
    return FiscalMembroRecusadoNaResposta(dados, [&](std::string_view nome, const ordered_json& valor) {
        if (nome != "chnfe" && nome != "chcte" && nome != "chmdfe" && nome != "chave") return false;
        const std::string texto = valor.is_string()   ? TrimCopy(valor.get<std::string>())
                                  : valor.is_number() ? valor.dump()
                                                      : std::string();
        return !texto.empty() && texto != propria;
    });
}

namespace {
bool PdfDigito(char c) {
    return c >= '0' && c <= '9';
}

// The 44 digits of a key written at `texto[i]`, bare or in eleven groups of four split by one blank; "" when none
// starts there. A run of digits longer than a key is none.
std::string ChaveEscritaEm(std::string_view texto, size_t i) {
    size_t fim = i;
    while (fim < texto.size() && PdfDigito(texto[fim])) ++fim;
    if (fim - i == 44) return std::string(texto.substr(i, 44));
    if (fim - i != 4) return {};
    std::string chave(texto.substr(i, 4));
    size_t p = fim;
    while (chave.size() < 44) {
        if (p + 5 > texto.size() || texto[p] != ' ') return {};
        for (size_t k = p + 1; k < p + 5; ++k)
            if (!PdfDigito(texto[k])) return {};
        if (p + 5 < texto.size() && PdfDigito(texto[p + 5])) return {};
        chave.append(texto.substr(p + 1, 4));
        p += 5;
    }
    return chave;
}

// The access key a member's text is: bare or in groups of four, after any letters (NFe, CTe, MDFe, ID) or none; ""
// when it is none.
std::string ChaveDeAcessoDoTextoPdf(std::string_view texto) {
    const std::string t = TrimCopy(std::string(texto));
    size_t i = 0;
    while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
    const std::string chave = ChaveEscritaEm(t, i);
    if (chave.empty()) return {};
    const size_t escrita = t.size() - i;
    return escrita == 44 || escrita == 54 ? chave : std::string();
}

// Digits that read as a key of the authority (a state's code, a month, the check digit): among the bytes of a file
// a run of digits that is none is no key.
bool PdfChaveValida(std::string_view c) {
    if (FiscalCodigoUf(c.substr(0, 2)) != c.substr(0, 2)) return false;
    const int mes = (c[4] - '0') * 10 + (c[5] - '0');
    if (mes < 1 || mes > 12) return false;
    int soma = 0, peso = 2;
    for (int i = 42; i >= 0; --i) {
        soma += (c[static_cast<size_t>(i)] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = soma % 11;
    return c[43] - '0' == (resto < 2 ? 0 : 11 - resto);
}

// Every key a text writes, bare or in groups of four, after letters or not.
std::vector<std::string> ChavesEscritas(std::string_view texto) {
    std::vector<std::string> chaves;
    for (size_t i = 0; i < texto.size(); ++i) {
        if (!PdfDigito(texto[i]) || (i > 0 && PdfDigito(texto[i - 1]))) continue;
        if (std::string c = ChaveEscritaEm(texto, i); !c.empty() && PdfChaveValida(c)) chaves.push_back(std::move(c));
    }
    return chaves;
}
}  // namespace

std::string FiscalRecusaBase64Pdf(std::string_view base64, std::string* pdf) {
    std::optional<std::string> arquivo = DecodeBase64(base64);
    if (!arquivo) return "não é base64";
    if (arquivo->empty()) return "vazio";
    if (!arquivo->starts_with("%PDF-")) return "não traz um PDF";
    if (pdf) *pdf = std::move(*arquivo);
    return {};
}

std::string FiscalRecusaPdf(const ordered_json& dados, std::string_view chave, std::string_view documento) {
    const auto membro = dados.is_object() ? dados.find("pdf_base64") : dados.end();
    if (membro == dados.end() || membro->is_null()) return "resposta sem \"pdf_base64\"";
    if (!membro->is_string()) return "\"pdf_base64\" não é um texto";
    std::string pdf;
    if (const std::string recusa = FiscalRecusaBase64Pdf(membro->get_ref<const std::string&>(), &pdf); !recusa.empty())
        return "\"pdf_base64\" " + recusa;
    if (!TrimCopy(chave).empty())
        if (const std::string outra = FiscalOutraChaveNaResposta(dados, chave); !outra.empty())
            return outra + ": a resposta fala de outro documento";
    // A key is a key under any name: a render of another document is never this one's.
    const std::string propria = TrimCopy(std::string(chave));
    if (propria.empty()) return {};
    const std::string membroComOutra =
        FiscalMembroRecusadoNaResposta(dados, [&](std::string_view, const ordered_json& valor) {
            if (!valor.is_string()) return false;
            const std::string outra = ChaveDeAcessoDoTextoPdf(valor.get_ref<const std::string&>());
            return !outra.empty() && outra != propria;
        });
    if (!membroComOutra.empty()) return membroComOutra + ": a resposta fala de outro documento";
    // The file itself prints no key but its own and those its document refers to (the notes a CT-e carries, the
    // note a return refers to). Only what the file writes as plain text is read: a compressed stream hides its text.
    const std::vector<std::string> referidas = ChavesEscritas(documento);
    for (const std::string& escrita : ChavesEscritas(pdf))
        if (escrita != propria && std::find(referidas.begin(), referidas.end(), escrita) == referidas.end())
            return fmt::format("\"pdf_base64\" traz a chave de outro documento ({})", escrita);
    return {};
}

void FiscalSoMembrosDoContrato(ordered_json& dados, std::initializer_list<std::string_view> membros) {
    if (!dados.is_object()) return;
    ordered_json mantidos = ordered_json::object();
    for (const std::string_view m : membros)
        if (const auto it = dados.find(m); it != dados.end()) mantidos[std::string(m)] = std::move(*it);
    dados = std::move(mantidos);
}

bool FiscalEmailRecusado(TServerResponse& r, std::string_view destinatario) {
    if (r.Status != rsSuccess || !r.Data.is_object()) return false;
    const auto enviado = r.Data.find("enviado");
    if (enviado == r.Data.end() || (enviado->is_boolean() && enviado->get<bool>())) return false;
    const auto erro = r.Data.find("erro");
    r.Status = rsError;
    r.Message = fmt::format(
        "E-mail não enviado para {}{}",
        destinatario,
        erro != r.Data.end() && erro->is_string() ? ": " + erro->get<std::string>() : std::string()
    );
    return true;
}

namespace {
// Every string of a reply's member, at any depth, with the request's secrets masked.
void MascararSegredosFiscais(ordered_json& v, std::span<const std::string> segredos, int profundidade = 0) {
    if (v.is_string()) {
        v = WithoutSecrets(v.get_ref<const std::string&>(), segredos);
    } else if (v.is_structured() && profundidade < 64) {
        for (ordered_json& filho : v) MascararSegredosFiscais(filho, segredos, profundidade + 1);
    }
}
}  // namespace

TServerResponse MapearRespostaFiscal(
    long httpStatus,
    std::string_view body,
    const TRespostaFiscalTextos& textos,
    bool* legivel,
    std::string_view caminho,
    std::span<const std::string> segredos
) {
    if (legivel) *legivel = false;
    ordered_json reply;
    try {
        // Parsed, a reply of small members takes many times its text: counted against what the request may hold.
        reply = ParseCountedJsonOrThrow(body);
    } catch (const std::exception& e) {
        // The parser's own text goes to the log; the answer says it in the server's words.
        Logger().Warningf(
            "Resposta ilegível do VexaFiscal ({}): {}", caminho, WithoutSecrets(LogSafeWhat(e), segredos)
        );
        return TServerResponse(
            rsError, fmt::format("{}{}", textos.PrefixoParse, WithoutSecrets(AnswerText(e), segredos))
        );
    }
    if (!reply.is_object()) return TServerResponse(rsError, std::string(textos.NaoObjeto));
    const auto membro = reply.find("status");
    const std::string status = membro != reply.end() && membro->is_string() ? membro->get<std::string>() : "";
    const bool sucesso = status == "ok" || status == "success";
    // Only the service's own verdict is certain: a gateway's status (the service may have acted behind it) or a
    // body outside the envelope tells nothing of what happened to the request; nor does an HTTP error carrying a
    // success envelope (the two contradict each other): only an error envelope on a 4xx is the service's refusal.
    // An error envelope whose data names an acceptance contradicts itself as well: the document may be out.
    const bool gateway = httpStatus >= 500 || httpStatus == 408;
    if (legivel)
        *legivel =
            !gateway && ((status == "error" && !FiscalRespostaComAceite(reply, FiscalAceiteDoCaminho(caminho))) ||
                         (sucesso && httpStatus < 400));
    std::string msg = TCommandBase::ReadText(reply, "message");
    if (msg.empty()) msg = TCommandBase::ReadText(reply, "detail");
    msg = WithoutSecrets(msg, segredos);
    TServerResponse r;
    if (httpStatus >= 400) {
        r = TServerResponse(
            rsError,
            msg.empty() ? fmt::format("VexaFiscal HTTP {}", httpStatus)
                        : fmt::format("VexaFiscal HTTP {}: {}", httpStatus, msg)
        );
    } else if (sucesso) {
        r = TServerResponse(rsSuccess, msg);
    } else if (!msg.empty()) {
        r = TServerResponse(rsError, msg);
    } else if (status == "error") {
        r = TServerResponse(rsError, "VexaFiscal respondeu erro sem mensagem");
    } else {
        r = TServerResponse(
            rsError,
            membro == reply.end()
                ? std::string("Resposta do VexaFiscal fora do contrato: sem status")
                : fmt::format(
                      "Resposta do VexaFiscal fora do contrato: status {}",
                      FiscalTrecho(membro->dump(-1, ' ', false, ordered_json::error_handler_t::replace), 60)
                  )
        );
    }
    // Taken whole: copied member by member, each looked up, a reply of many members would cost their square.
    if (const auto data = reply.find("data"); data != reply.end() && data->is_object()) r.Data = std::move(*data);
    if (const auto error = reply.find("error"); textos.CopiaErro && error != reply.end() && error->is_object())
        r.Data["error"] = *error;
    // The data's own words of failure are passed on as well; its documents (XML, PDF) are kept as signed.
    if (!segredos.empty() && r.Data.is_object())
        for (const char* chave : {"message", "mensagem", "detail", "error", "erro", "motivo", "xMotivo"})
            if (const auto m = r.Data.find(chave); m != r.Data.end()) MascararSegredosFiscais(*m, segredos);
    return r;
}

std::string FiscalTrecho(std::string_view text, size_t maxChars) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < maxChars; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

std::string FiscalTrimRight(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
    return std::string(text.substr(0, n));
}

bool FiscalUrlSemTls(std::string_view url) {
    const std::string lower = ToLowerAscii(TrimCopy(url));
    constexpr std::string_view kHttp = "http://";
    if (lower.rfind(kHttp, 0) != 0) return false;
    std::string_view host = std::string_view(lower).substr(kHttp.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    const bool ipv4Loopback =
        host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string_view::npos;
    return !(host == "localhost" || host == "::1" || ipv4Loopback);
}

double FiscalDecimalXML(std::string_view text) {
    const std::string t = TrimCopy(text);
    const char* begin = t.data() + (!t.empty() && t.front() == '+' ? 1 : 0);
    const char* end = t.data() + t.size();
    double v = 0;
    const auto [stop, ec] = std::from_chars(begin, end, v);
    if (begin == end || ec != std::errc() || stop != end || !std::isfinite(v)) return 0;
    return v;
}

std::vector<std::string_view> FiscalBlocosProdNFe(std::string_view xml) {
    constexpr std::string_view kDet = "<det ", kFimDet = "</det>", kProd = "<prod>", kFimProd = "</prod>";
    std::vector<std::string_view> blocos;
    size_t pos = 0;
    for (;;) {
        const size_t a = xml.find(kDet, pos);
        if (a == std::string_view::npos) break;
        const size_t f = xml.find(kFimDet, a);
        if (f == std::string_view::npos) break;
        const std::string_view det = xml.substr(a, f + kFimDet.size() - a);
        pos = f + kFimDet.size();
        const size_t p = det.find(kProd);
        if (p == std::string_view::npos) continue;
        const size_t fp = det.find(kFimProd, p);
        if (fp == std::string_view::npos) continue;
        blocos.push_back(det.substr(p, fp + kFimProd.size() - p));
    }
    return blocos;
}

namespace {
// Whether text holds more than `maximo` occurrences of `marca` (stops counting at the first one past it).
bool MaisQue(std::string_view text, std::string_view marca, size_t maximo) {
    size_t n = 0;
    for (size_t pos = text.find(marca); pos != std::string_view::npos; pos = text.find(marca, pos + marca.size()))
        if (++n > maximo) return true;
    return false;
}
}  // namespace

std::string FiscalRecusaTamanhoNFe(std::string_view xml) {
    if (MaisQue(xml, "<det ", kNFeMaxItens))
        return fmt::format("XML inválido: a NF-e tem mais de {} itens.", kNFeMaxItens);
    if (MaisQue(xml, "<dup>", kNFeMaxDuplicatas))
        return fmt::format("XML inválido: a NF-e tem mais de {} duplicatas.", kNFeMaxDuplicatas);
    return {};
}

std::string IsoDateTimeFromBR(std::string_view text) {
    if (text.size() < 10) return {};
    if (text[0] >= '0' && text[0] <= '9' && text[4] == '-') return std::string(text.substr(0, 19));
    const size_t blank = text.find(' ');
    const std::string_view data = text.substr(0, blank);
    const std::string_view hora = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    std::vector<std::string_view> partes;
    for (size_t from = 0;;) {
        const size_t bar = data.find('/', from);
        partes.push_back(data.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
    }
    if (partes.size() < 3) return {};
    std::string iso = fmt::format("{}-{}-{}", partes[2], partes[1], partes[0]);
    if (!hora.empty()) iso += " " + std::string(hora);
    return iso;
}
