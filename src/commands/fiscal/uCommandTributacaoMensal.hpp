#pragma once

#include <string>

#include "commands/uCommandBase.hpp"

// The company's tax figures per month (competência); NFS-e emission refuses a month without them.
class TCommandTributacaoMensal : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The request's month as "yyyy-mm-01" (absent: the current month); raises on a text of another shape.
    static std::string Competencia(const ordered_json& params);

private:
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
};
