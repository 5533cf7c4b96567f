#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "geral": stateless queries of registration forms: a postal code (ViaCEP), the check digits of a CNPJ and
// the data of a licence plate (ConsultarPlaca).
class TCommandGeral : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // s without every character that is not a digit 0 to 9.
    static std::string LimparNumeros(std::string_view s);
    static bool ValidarCNPJ(std::string_view s);

private:
    TServerResponse ProcessConsultarCEP(const ordered_json& params);
    TServerResponse ProcessValidarCNPJ(const ordered_json& params);
    TServerResponse ProcessConsultarPlaca(const ordered_json& params);
};
