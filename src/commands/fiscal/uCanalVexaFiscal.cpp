/*
 * Sends a fiscal document's request to the VexaFiscal service and turns the reply into the
 * command's answer. ProxyVexaFiscal first has MontarEnvelope overwrite the company members of the
 * params, then posts them through FServico and hands status and body to MapearRespostaFiscal.
 * Along the way it records an outcome in FServico: not sent, uncertain or answered, which
 * UltimoDesfecho exposes so a caller can tell a request that never left from one whose effect is
 * unknown. FCopia switches the differences between document families.
 */
#include "commands/fiscal/uCanalVexaFiscal.hpp"

#include <fmt/format.h>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"
#include "peers/uHttpGet.hpp"

// FCopia and FServico are ready before the body runs, so Url() and Ambiente() can be logged at
// once.
TCanalVexaFiscal::TCanalVexaFiscal(TCommandBase& command, TCanalCopia copia)
    : FCommand(command), FCopia(copia), FServico(command, TFiscalClientePerfil{copia.Tag, "", false}) {
    if (FCopia.AmbienteSessao)
        Logger().Infof("{} INIT | url={} | ambiente={}", FCopia.Tag, Url(), Ambiente());
    else
        Logger().Infof("{} INIT | url={}", FCopia.Tag, Url());
    // The certificate and its password travel in the body.
    if (FiscalUrlSemTls(Url()))
        Logger().Warningf(
            "{} URL do VexaFiscal usa HTTP sem TLS para outro host: certificado e senha trafegam em claro | url={}",
            FCopia.Tag,
            FiscalTrecho(Url(), 200)
        );
}

void TCanalVexaFiscal::MontarEnvelope(ordered_json& params, std::optional<int> ambiente) {
    const TFiscalEmpresa& e = CarregarEmpresa();
    // The service acts for the session's company only: a client's copies of these members never go out.
    for (const char* key : {"tenant_id", "cert_base64", "cert_senha", "uf", "cnpj"}) params.erase(key);
    // Only a copy that fills municipio itself drops the client's; for the others the member passes
    // through untouched.
    if (FCopia.EnviaMunicipio) params.erase("municipio");
    const int empresa = FCommand.CurrentCompanyID();
    if (FCopia.TenantIdTexto)
        params["tenant_id"] = std::to_string(empresa);
    else
        params["tenant_id"] = empresa;
    // Certificate and password go together or not at all; with none loaded, both members stay
    // absent after the erase above.
    if (!e.CertBase64.empty()) {
        params["cert_base64"] = e.CertBase64;
        params["cert_senha"] = e.CertSenha;
    }
    // State and municipality fall back separately: EmitidoEm with a state and an empty
    // municipality sends the recorded state and the company's municipality.
    const std::string& uf = FUfEmissao.empty() ? e.UF : FUfEmissao;
    const std::string& municipio = FMunicipioEmissao.empty() ? e.CodMunicipio : FMunicipioEmissao;
    if (!uf.empty()) params["uf"] = uf;
    if (!e.CNPJ.empty()) params["cnpj"] = e.CNPJ;
    if (FCopia.EnviaMunicipio && !municipio.empty()) params["municipio"] = municipio;
    // The document's environment, else the company's: a client never chooses where a document goes.
    FiscalSemAmbienteDoPedido(params);
    // An ambiente of 1 is used as given; 3 or none falls to the company's AmbienteDB, and an
    // AmbienteDB of 0 gives 2.
    params["ambiente"] = ambiente && (*ambiente == 1 || *ambiente == 2) ? *ambiente
                         : e.AmbienteDB >= 1                            ? e.AmbienteDB
                                                                        : 2;
}

TServerResponse TCanalVexaFiscal::ProxyVexaFiscal(
    std::string_view path, ordered_json& params, std::optional<int> ambiente
) {
    // Reset on each call, so a failure while building the envelope is not reported with the
    // previous call's outcome.
    FServico.DefinirDesfecho(fdNaoEnviado);
    try {
        MontarEnvelope(params, ambiente);
        // Cutting the tag's closing bracket turns [CTe] into [CTe-DBG]. Only the certificate's
        // length is logged.
        if (FCopia.LinhaDiagnostico)
            Logger().Warningf(
                "{}-DBG] ProxyVexaFiscal path={} | CertLen={} | UF={} | CNPJ={} | EmpresaCarregada={} | CompanyID={}",
                FCopia.Tag.substr(0, FCopia.Tag.size() - 1),
                path,
                Empresa().CertBase64.size(),
                Empresa().UF,
                Empresa().CNPJ,
                EmpresaCarregada() ? "True" : "False",
                FCommand.CurrentCompanyID()
            );
        const std::string url = fmt::format("{}/api/v1{}", Url(), path);
        Logger().Infof("{} HTTP POST → {}", FCopia.Tag, url);
        THttpAnswer answer;
        try {
            answer = FServico.Post(url, params, kConnectTimeoutMs, kReadTimeoutMs);
        } catch (const THttpEmptyReply& e) {
            // The request went out and may have been acted on: answered as an empty reply, not as "unavailable".
            FServico.DefinirDesfecho(fdIncerto);
            Logger().Errorf("{} HTTP FALHOU | URL={} | {}", FCopia.Tag, url, e.what());
            return TCommandBase::Fail(std::string(FCopia.RespostaVazia));
        } catch (const THttpNoReply& e) {
            FServico.DefinirDesfecho(fdIncerto);
            Logger().Errorf("{} HTTP FALHOU | URL={} | {}", FCopia.Tag, url, e.what());
            return TCommandBase::Fail(fmt::format("VexaFiscal indisponível: {}", e.what()));
        } catch (const std::exception& e) {
            // The outcome stays fdNaoEnviado here, unlike in the two catches above: the caller may
            // treat the request as never sent.
            Logger().Errorf("{} HTTP FALHOU | URL={} | {}", FCopia.Tag, url, e.what());
            return TCommandBase::Fail(fmt::format("VexaFiscal indisponível: {}", AnswerText(e)));
        }
        // Gathered once, so that the logged bodies and the mapper work from the same values.
        const std::vector<std::string> segredos = FServico.Segredos();
        if (answer.Status >= 400)
            Logger().Errorf(
                "{} HTTP ERRO {} | url={} | body={}",
                FCopia.Tag,
                answer.Status,
                url,
                WithoutSecrets(answer.Body, segredos)
            );
        else
            Logger().Infof(
                "{} HTTP resp | status={} | body={}",
                FCopia.Tag,
                answer.Status,
                WithoutSecrets(FiscalTrecho(answer.Body, 500), segredos)
            );
        if (FCopia.PreviaResposta)
            Logger().Infof(
                "{} RespBody len={} preview={}",
                FCopia.Tag,
                answer.Body.size(),
                WithoutSecrets(FiscalTrecho(answer.Body, 300), segredos)
            );
        FServico.DefinirDesfecho(fdIncerto);  // until the reply is read as an object
        if (TrimCopy(answer.Body).empty()) return TCommandBase::Fail(std::string(FCopia.RespostaVazia));
        bool legivel = false;
        TServerResponse r = MapearRespostaFiscal(
            answer.Status,
            answer.Body,
            TRespostaFiscalTextos{FCopia.PrefixoParse, "Resposta inválida do VexaFiscal", true},
            &legivel,
            path,
            segredos
        );
        if (legivel) FServico.DefinirDesfecho(fdRespondido);  // else the outcome stays unknown
        return r;
    } catch (const std::exception& e) {
        // The outcome already recorded stands: a throw while the reply is being mapped leaves
        // fdIncerto, one before the POST leaves fdNaoEnviado.
        Logger().Warningf("{} resposta ilegível: {}", FCopia.Tag, LogSafeWhat(e));
        return TCommandBase::Fail(fmt::format("{}{}", FCopia.PrefixoParse, AnswerText(e)));
    }
}
