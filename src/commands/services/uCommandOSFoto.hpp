#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

struct TStorageContext;

// Module "os_foto": photos and signatures of service orders, stored as files, and an equipment's photo history.
class TCommandOSFoto : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);
    TServerResponse ProcessListarAssinaturas(const ordered_json& params);
    TServerResponse ProcessSalvarAssinatura(const ordered_json& params);
    TServerResponse ProcessObterAssinatura(const ordered_json& params);

    // The storage folder of an order's files.
    TStorageContext BuildCtx(int idos) const;
    // Refuses an order that is not one of the session's company.
    void ExigirOS(int idos);
    // The placeholder row, the two files and the row's update; the answer's data.
    ordered_json GravarFoto(int idos, const ordered_json& params);
};
