#pragma once

#include "commands/uCommandBase.hpp"

// Module "pixconfig": a company's PIX key and holder, its SMTP account, and a test e-mail through that account.
class TCommandPixConfig : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessTestar(const ordered_json& params);

    // The request's "idemp" (default the session's company), which the session must be able to enter.
    int ReadIdEmp(const ordered_json& params);
};
