#pragma once

#include <atomic>
#include <cstdint>

#include "commands/uCommandBase.hpp"

// A family for test builds only (module "teste"): runs the SQL and parameters a test sends through the
// command base's helpers, so the road of a dotted command can be tested before real families exist.
class TCommandTeste : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessQuery(const ordered_json& params);
    TServerResponse ProcessCommand(const ordered_json& params);
    TServerResponse ProcessScalar(const ordered_json& params);
    TServerResponse ProcessSafeQuery(const ordered_json& params);
    TServerResponse ProcessSafeCommand(const ordered_json& params);
    TServerResponse ProcessOrdenar(const ordered_json& params);
    TServerResponse ProcessNumerar(const ordered_json& params);
    TServerResponse ProcessTransacaoFalha(const ordered_json& params);
    TServerResponse ProcessEmpresa(const ordered_json& params);
    TServerResponse ProcessSessao(const ordered_json& params);
    TServerResponse ProcessDireto(const ordered_json& params);
};

// Registers the module "teste" with the router, and "auth.teste_sessao", which opens a session for the role and
// database it is given (TCP tests need a token before the login family exists).
void RegisterTestFamily();

// A fake millisecond clock that "teste.avancar..." moves forward; tests install it as the pipeline's clock.
inline std::atomic<uint64_t> GTesteTicks{1000000};
inline uint64_t TesteTicks() {
    return GTesteTicks.load();
}
