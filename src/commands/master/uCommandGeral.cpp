/*
 * Answers form queries that need no database access of their own: two ask an outside HTTP service
 * and one is pure arithmetic. Execute picks the handler from a fixed table. The two remote
 * handlers share one path: clean the key, reject it before any request if it is too short or
 * malformed, Fetch, ParseObject, check that the reply concerns the same key, then copy a fixed set
 * of fields. Bad input and empty or negative replies come back through Fail, while transport
 * errors, other HTTP statuses and malformed JSON leave the handlers as exceptions.
 */
#include "commands/master/uCommandGeral.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "commands/master/uCommandVeiculo.hpp"
#include "core/uChaveConsultada.hpp"
#include "core/uLookupConfig.hpp"
#include "core/ulogger.hpp"
#include "peers/uHttpGet.hpp"

namespace {
// Milliseconds, as a connect limit and a read limit for each service; the caller waits for the
// request, so these bound how long a form can hang.
constexpr long kViaCepConnectMs = 8000;
constexpr long kViaCepReadMs = 10000;
constexpr long kPlacaConnectMs = 10000;
constexpr long kPlacaReadMs = 15000;

// Callers append a path that starts with a slash, so trailing slashes of the configured address go
// first: "base//" plus "/ws/" gives "base/ws/". An empty address stays empty.
std::string BaseUrl(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A JSON object from a peer's body; the peer is named in every failure.
ordered_json ParseObject(std::string_view peer, const std::string& body) {
    ordered_json doc = ParseJsonText(body);
    // A failed parse shows up as a discarded value, not as an exception, so it is tested before
    // the type to give the right message.
    if (doc.is_discarded()) throw std::runtime_error(fmt::format("resposta do {} não é JSON válido", peer));
    if (!doc.is_object()) throw std::runtime_error(fmt::format("resposta do {} não é um objeto JSON", peer));
    return doc;
}

// A GET whose only accepted answer is HTTP 200; anything else raises with the peer's name.
std::string Fetch(
    std::string_view peer, const std::string& url, const std::vector<std::string>& headers, long connectMs, long readMs
) {
    THttpAnswer answer;
    try {
        answer = HttpGet(url, headers, connectMs, readMs, true);
    } catch (const std::exception& e) {
        // Connection failures and timeouts are rethrown with the peer in front, since the HTTP
        // layer's text alone would not tell which service failed.
        throw std::runtime_error(fmt::format("{}: {}", peer, e.what()));
    }
    // Kept outside the try block, otherwise the catch would put the peer's name in front a second
    // time.
    if (answer.Status != 200) throw std::runtime_error(fmt::format("{} respondeu HTTP {}", peer, answer.Status));
    return std::move(answer.Body);
}

// Null when the key is absent or holds something other than an object. The pointer leads into obj,
// so obj must outlive it.
const ordered_json* ObjectOf(const ordered_json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}
}  // namespace

std::string TCommandGeral::LimparNumeros(std::string_view s) {
    std::string out;
    // Comparing with '0' and '9' works for the bytes of accented UTF-8 text too: "12345-678"
    // becomes "12345678", and text without digits becomes empty.
    for (const char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

bool TCommandGeral::ValidarCNPJ(std::string_view s) {
    const std::string d = LimparNumeros(s);
    // Equal digits are refused because the sums alone would accept fourteen zeros: both sums are
    // 0, which gives check digits 0 and 0.
    if (d.size() != 14 || d.find_first_not_of(d[0]) == std::string::npos) return false;
    auto digito = [&d](size_t count, const int* weights) {
        int sum = 0;
        for (size_t i = 0; i < count; ++i) sum += (d[i] - '0') * weights[i];
        const int r = sum % 11;
        // Remainders 0 and 1 map to 0, because 11 - r would be 11 or 10 and not a single digit.
        return r < 2 ? 0 : 11 - r;
    };
    static constexpr int kPesos1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static constexpr int kPesos2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    // Example 11222333000181: the first sum is 102, remainder 3, digit 8; the second sum covers 13
    // digits including that 8, is 120, remainder 10, digit 1.
    return digito(12, kPesos1) == d[12] - '0' && digito(13, kPesos2) == d[13] - '0';
}

TServerResponse TCommandGeral::ProcessConsultarCEP(const ordered_json& params) {
    const std::string cep = LimparNumeros(ReadText(params, "cep", "", true));
    if (cep.size() != 8) return Fail("CEP inválido. Informe 8 dígitos");
    Logger().Debugf("geral.consultarcep | cep={}", cep);
    const std::string body = Fetch(
        "ViaCEP",
        BaseUrl(LookupConfig().ViaCepURL) + "/ws/" + UrlEncode(cep) + "/json/",
        {"Accept: application/json"},
        kViaCepConnectMs,
        kViaCepReadMs
    );
    if (body.empty()) return Fail("Serviço ViaCEP não respondeu");
    const ordered_json doc = ParseObject("ViaCEP", body);
    // Matches a boolean true; an "erro" of another type passes here and still has to get past the
    // city and state test below.
    if (const auto erro = doc.find("erro"); erro != doc.end() && erro->is_boolean() && erro->get<bool>())
        return Fail("CEP não encontrado");
    // An address of another postal code is no answer to this one.
    if (const std::string outro = ConsultaDeOutraChave(doc, {"cep"}, cep, TChaveConsulta::Digitos); !outro.empty())
        return Fail(fmt::format("ViaCEP respondeu sobre outro CEP ({})", outro));
    // A fixed key list drops the rest of the reply, and storing text under each key is what lets
    // get<std::string>() work below.
    ordered_json data = ordered_json::object();
    for (const char* key : {"cep", "logradouro", "complemento", "bairro", "localidade", "uf", "ibge", "ddd"})
        data[key] = ReadText(doc, key);
    // Every address has its city and state: a reply without them confirms nothing.
    if (data["localidade"].get<std::string>().empty() && data["uf"].get<std::string>().empty())
        return Fail("ViaCEP respondeu sem endereço para o CEP");
    Logger().Debugf(
        "geral.consultarcep | cep={} localidade={} uf={}",
        cep,
        data["localidade"].get<std::string>(),
        data["uf"].get<std::string>()
    );
    return Ok("CEP encontrado", std::move(data));
}

TServerResponse TCommandGeral::ProcessValidarCNPJ(const ordered_json& params) {
    const std::string digits = LimparNumeros(ReadText(params, "cnpj", "", true));
    const bool valido = ValidarCNPJ(digits);
    Logger().Debugf("geral.validarcnpj | cnpj={} valido={}", digits, valido ? "sim" : "não");
    ordered_json data = {{"cnpj", digits}, {"valido", valido}};
    // Built directly instead of through Fail so that the error still carries the cleaned digits
    // and valido = false.
    if (!valido) return TServerResponse(rsError, "CNPJ inválido", std::move(data));
    return Ok("CNPJ válido", std::move(data));
}

TServerResponse TCommandGeral::ProcessConsultarPlaca(const ordered_json& params) {
    // Letters and digits only, so nothing typed can add to the query string.
    const std::string placa = NormalizaPlaca(ReadText(params, "placa"));
    if (placa.size() < 7) return Fail("Placa inválida");
    const TLookupConfig& cfg = LookupConfig();
    // Checked before Fetch, so no request goes out without credentials.
    if (cfg.ConsultarPlacaEmail.empty() || cfg.ConsultarPlacaApiKey.empty())
        return Fail("API ConsultarPlaca não configurada");
    const std::string body = Fetch(
        "ConsultarPlaca",
        BaseUrl(cfg.ConsultarPlacaURL) + "/v2/consultarPlaca?placa=" + UrlEncode(placa),
        {"Authorization: " + TConsultarPlacaProvider::BasicAuth(cfg.ConsultarPlacaEmail, cfg.ConsultarPlacaApiKey),
         "Accept: application/json"},
        kPlacaConnectMs,
        kPlacaReadMs
    );
    if (body.empty()) return Fail("API ConsultarPlaca não respondeu");
    const ordered_json doc = ParseObject("ConsultarPlaca", body);
    // The end() test comes first because it guards the dereference; a missing status counts as a
    // refusal. Exhausted credit is told apart by its error type, otherwise the service's own
    // message is preferred to the generic one.
    if (const auto status = doc.find("status"); status == doc.end() || *status != "ok") {
        if (ReadText(doc, "tipo_do_erro") == "credito_insuficiente")
            return Fail("Créditos insuficientes na conta ConsultarPlaca");
        const std::string mensagem = ReadText(doc, "mensagem");
        return Fail(mensagem.empty() ? "Placa não encontrada" : mensagem);
    }
    // Each level may be missing, and a null is handed down the chain to the single test below. The
    // pointers lead into doc, which therefore stays alive until the fields are copied.
    const ordered_json* dados = ObjectOf(doc, "dados");
    const ordered_json* info = dados ? ObjectOf(*dados, "informacoes_veiculo") : nullptr;
    const ordered_json* veiculo = info ? ObjectOf(*info, "dados_veiculo") : nullptr;
    if (!veiculo) return Fail("Dados não disponíveis para esta placa");
    if (const std::string outra = ConsultaDeOutraChave(doc, {"placa"}, placa, TChaveConsulta::Placa); !outra.empty())
        return Fail(fmt::format("ConsultarPlaca respondeu sobre outra placa ({})", outra));
    ordered_json data = ordered_json::object();
    for (const char* key : {"marca", "modelo", "ano_fabricacao", "ano_modelo", "cor", "combustivel"})
        data[key] = ReadText(*veiculo, key);
    // Every vehicle has a make or a model: a reply without them confirms nothing.
    if (data["marca"].get<std::string>().empty() && data["modelo"].get<std::string>().empty())
        return Fail("ConsultarPlaca respondeu sem dados do veículo para a placa");
    Logger().Debugf(
        "geral.consultarplaca | placa={} marca={} modelo={}",
        placa,
        data["marca"].get<std::string>(),
        data["modelo"].get<std::string>()
    );
    return Ok("Veículo encontrado", std::move(data));
}

TServerResponse TCommandGeral::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandGeral.Execute: {}", command);
    static constexpr TAction<TCommandGeral> kActions[] = {
        {"geral.consultarcep", &TCommandGeral::ProcessConsultarCEP, "Erro ao consultar CEP: ", "geral.consultarcep"},
        {"geral.validarcnpj", &TCommandGeral::ProcessValidarCNPJ, "Erro ao validar CNPJ: ", "geral.validarcnpj"},
        {"geral.consultarplaca",
         &TCommandGeral::ProcessConsultarPlaca,
         "Erro ao consultar placa: ",
         "geral.consultarplaca"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em geral: "});
}
