#pragma once

// The fiscal service as the transport and service documents (CT-e, MDF-e, NFS-e) and the boletos reach it: every
// path they call answers a plain success until a test scripts another reply (the bank's registration and
// write-off and the municipality's cancellation name their result, as a success must); each request is kept with
// its body.
#include <string>
#include <string_view>
#include <vector>

#include "core/uservertypes.hpp"
#include "fakes/FakeHttpServer.hpp"

class TFakeVexaFiscal : public TFakeHttpServer {
public:
    // Paths under "/api/v1".
    static constexpr std::string_view kPaths[] = {
        "/cte/enviar",
        "/cte/consultar",
        "/cte/gerar-xml",
        "/cte/cancelar",
        "/cte/dacte",
        "/cte/cce",
        "/cte/inutilizar",
        "/cte/verificar-servico",
        "/mdfe/enviar",
        "/mdfe/consultar",
        "/mdfe/cancelar",
        "/mdfe/encerrar",
        "/mdfe/documentos",
        "/mdfe/gerar-ciot",
        "/mdfe/consultar-ciot",
        "/mdfe/consultar-nao-encerrado",
        "/mdfe/status-servico",
        "/nfse/enviar-lote",
        "/nfse/cancelar",
        "/nfse/consultar",
        "/nfe/email",
        "/boleto/gerar",
        "/boleto/registrar",
        "/boleto/consultar",
        "/boleto/cancelar",
    };

    TFakeVexaFiscal() {
        for (const std::string_view p : kPaths) Reply(p, Ok());
        Reply("/boleto/registrar", Boleto("Registrado", {{"situacao", "REGISTRADA"}}));
        Reply("/boleto/cancelar", Boleto("Baixado", {{"situacao", "BAIXADA"}}));
        Reply("/nfse/cancelar", Ok({{"situacao", "CANCELADA"}}));
    }

    static std::string Api(std::string_view path) { return "/api/v1" + std::string(path); }

    // Reply kinds.
    static TFakeReply Ok(const ordered_json& data = ordered_json::object(), const std::string& message = "") {
        return Json(200, {{"status", "ok"}, {"message", message}, {"data", data}});
    }
    // A boleto reply: the message, the bank's raw return and the codes ("linhaDigitavel", "codigoBarras",
    // "nossoNumero", "pdfBase64") nested under the reply's data.
    static TFakeReply Boleto(const std::string& message, const ordered_json& codigos, const std::string& raw = "") {
        return Ok({{"message", message}, {"raw", raw}, {"data", codigos}}, message);
    }
    // One entry of a query's "eventos", the document's events as the authority lists them: a correction letter is
    // type 110110 with its sequence, registered (135) under its protocol.
    static ordered_json Evento(int seq, const std::string& nProt, const std::string& tpEvento = "110110") {
        return {
            {"tpEvento", tpEvento},
            {"nSeqEvento", seq},
            {"cStat", "135"},
            {"nProt", nProt},
            {"xMotivo", "Evento registrado e vinculado"}};
    }
    static TFakeReply Json(int status, const ordered_json& body) { return {status, body.dump()}; }
    static TFakeReply EmptyBody(int status = 200) { return {status, ""}; }
    static TFakeReply Html(int status = 502) { return {status, "<html><body>Bad Gateway</body></html>", "text/html"}; }
    // A reply given only when the test calls ReleaseHeld: the request stays out at the service meanwhile.
    static TFakeReply Held(TFakeReply reply) {
        reply.Held = true;
        return reply;
    }
    static TFakeReply Closed() {
        TFakeReply r;
        r.Close = true;
        return r;
    }

    void Reply(std::string_view path, TFakeReply reply) { Script(Api(path), std::move(reply)); }

    // The bodies posted to a path, parsed, in order (a body that is not JSON comes as null).
    std::vector<ordered_json> Bodies(std::string_view path) const {
        std::vector<ordered_json> out;
        for (const TFakeRequest& r : Requests())
            if (r.Path == Api(path)) {
                ordered_json body = ordered_json::parse(r.Body, nullptr, false);
                out.push_back(body.is_discarded() ? ordered_json() : std::move(body));
            }
        return out;
    }
    // The last body posted to a path; null when there was none.
    ordered_json LastBody(std::string_view path) const {
        const std::vector<ordered_json> all = Bodies(path);
        return all.empty() ? ordered_json() : all.back();
    }
    size_t Count(std::string_view path) const { return Bodies(path).size(); }
};
