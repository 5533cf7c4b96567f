/*
 * Turns a company's fiscal context into what a request carries, and decides whether that context
 * can act at all. RecusaContextoFiscal holds the rules and returns the first one broken as text;
 * ValidarContextoFiscal raises the same text, so the two cannot disagree. AplicarContextoEmParams
 * does not check anything itself, so the context has to be validated before it is applied. The
 * remaining functions derive the feature flags of a model, read the environment out of an INI text
 * and render the context for the log.
 */
#include "commands/fiscal/uFiscalContexto.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <stdexcept>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/uplatform.hpp"

TDocFiscalProfile GetDocFiscalProfile(int modelo) {
    TDocFiscalProfile p;
    p.Modelo = modelo;
    // Once this guard has passed, a false nfe below can only mean 65, which is why each flag may
    // be just nfe or its negation. Model 57 is valid in a context but raises here.
    if (modelo != 55 && modelo != 65)
        throw std::invalid_argument(fmt::format("GetDocFiscalProfile: modelo {} não suportado", modelo));
    const bool nfe = modelo == 55;
    p.Nome = nfe ? "NF-e" : "NFC-e";
    p.GeraDanfe = nfe;
    p.ImpressaoTermica = !nfe;
    p.UsaQRCode = !nfe;
    p.UsaCSC = !nfe;
    p.ExigeDestinatario = nfe;
    p.PermiteTransportador = nfe;
    p.PermiteFrete = nfe;
    p.PermiteIEDestinatario = nfe;
    p.ExigeConsumidorFinal = !nfe;
    p.ExigeOperacaoPresencial = !nfe;
    p.PermiteCancelamento = true;
    p.PermiteCCe = nfe;
    p.PermiteInutilizacao = true;
    return p;
}

// Splits on either CR or LF, so a CRLF pair yields an extra empty line that matches nothing. The
// key must touch its equals sign: "  tpAmb=1" gives 1, while "tpAmb = 1" is passed over.
int ExtrairTpAmbDoINI(std::string_view ini) {
    constexpr std::string_view kChave = "tpAmb=";
    size_t start = 0;
    while (start <= ini.size()) {
        size_t end = ini.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = ini.size();
        const std::string line = TrimCopy(ini.substr(start, end - start));
        if (line.rfind(kChave, 0) == 0) {
            const std::string valor = TrimCopy(std::string_view(line).substr(kChave.size()));
            int v = 0;
            const auto [p, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), v);
            // The whole value must be digits with an optional minus: "1" gives 1, but "1x" stops
            // early and gives 2. The first matching line decides, even when its value is
            // unreadable. The range is not checked, so "3" returns 3, which RecusaContextoFiscal
            // refuses as a TpAmb.
            return ec == std::errc() && p == valor.data() + valor.size() && !valor.empty() ? v : 2;
        }
        start = end + 1;
    }
    return 2;
}

std::optional<std::string> RecusaContextoFiscal(const TFiscalContext& ctx) {
    if (ctx.TpAmb != 1 && ctx.TpAmb != 2)
        return fmt::format("[FiscalContext] tpAmb inválido: {} (esperado 1=Produção ou 2=Homologação)", ctx.TpAmb);
    if (ctx.Modelo != 55 && ctx.Modelo != 57 && ctx.Modelo != 65)
        return fmt::format("[FiscalContext] Modelo inválido: {}", ctx.Modelo);
    if (ctx.CertBase64.empty()) return "[FiscalContext] Certificado digital não encontrado para esta empresa";
    if (ctx.UF.empty()) return "[FiscalContext] UF não configurada na empresa";
    // Only model 65 needs the CSC pair; 55 and 57 pass with both fields empty.
    if (ctx.Modelo == 65) {
        if (ctx.CSCId.empty()) return "[FiscalContext] NFC-e requer IdCSC (idcsc) preenchido na empresa";
        if (ctx.CSCToken.empty()) return "[FiscalContext] NFC-e requer CSC token preenchido na empresa";
    }
    return std::nullopt;
}

void ValidarContextoFiscal(const TFiscalContext& ctx) {
    if (std::optional<std::string> recusa = RecusaContextoFiscal(ctx)) throw std::invalid_argument(*recusa);
}

namespace {
std::string NomeModelo(int modelo) {
    switch (modelo) {
        case 55:
            return "NF-e (55)";
        case 65:
            return "NFC-e (65)";
        case 57:
            return "CT-e (57)";
        default:
            return std::to_string(modelo);
    }
}

std::string NomeAmbiente(int tpAmb) {
    if (tpAmb == 1) return "1 (Produção)";
    if (tpAmb == 2) return "2 (Homologação)";
    return fmt::format("{} (INVÁLIDO({}))", tpAmb, tpAmb);
}
}  // namespace

// CSCToken and CertSenha are left out altogether, and the certificate shows only as present with
// its Base64 length. A new field added here must keep to that, since the text is meant for the
// log.
std::string DescreverContextoFiscal(const TFiscalContext& ctx) {
    return fmt::format(
        "========== FISCAL CONTEXT ==========\r\n"
        "Documento : {}\r\n"
        "Modelo    : {}\r\n"
        "TpAmb     : {}\r\n"
        "Empresa   : {}\r\n"
        "CNPJ      : {}\r\n"
        "UF        : {}\r\n"
        "Serie     : {}\r\n"
        "CSCId     : {}\r\n"
        "Cert      : {}\r\n"
        "{}",
        ctx.DocumentoID,
        NomeModelo(ctx.Modelo),
        NomeAmbiente(ctx.TpAmb),
        ctx.EmpresaNome,
        ctx.CNPJ,
        ctx.UF,
        ctx.Serie,
        ctx.CSCId.empty() ? "(vazio)" : ctx.CSCId,
        ctx.CertBase64.empty() ? std::string("AUSENTE") : fmt::format("OK ({} chars)", ctx.CertBase64.size()),
        std::string(36, '=')
    );
}

void AplicarContextoEmParams(const TFiscalContext& ctx, ordered_json& params) {
    // Who signs, for which state and issuer, as which model and where: always the company's and the document's,
    // never what the request carried under these names.
    const auto put = [&](const char* key, const std::string& value, bool mesmoVazio) {
        // Erasing first matters for the optional keys: with an empty CSCId the request's own
        // csc_id is removed and nothing replaces it. With mesmoVazio the key is written even when
        // its value is empty.
        params.erase(key);
        if (mesmoVazio || !value.empty()) params[key] = value;
    };
    put("cert_base64", ctx.CertBase64, true);
    put("cert_senha", ctx.CertSenha, true);
    put("uf", ctx.UF, true);
    put("cnpj", ctx.CNPJ, true);
    put("csc_id", ctx.CSCId, false);
    put("csc_token", ctx.CSCToken, false);
    if (ctx.Modelo > 0) {
        params.erase("modelo");
        params["modelo"] = ctx.Modelo;
    }
    // The context's ambiente is written after this call, so it is the value that stands.
    FiscalSemAmbienteDoPedido(params);
    params["ambiente"] = ctx.TpAmb;
}
