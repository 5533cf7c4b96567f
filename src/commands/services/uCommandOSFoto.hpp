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
    // The order with its photo and signature counts; one that is not the session's company's is refused. Locked,
    // saves of that order wait for each other until the transaction ends.
    ordered_json ExigirOS(int idos, bool travar = false);
    // Refuses an order that holds as many photos as it may.
    static void ExigirVagaDeFoto(const ordered_json& os);
    // The two files, then the row in a transaction that takes the files back when it does not commit; the answer's
    // data.
    ordered_json GravarFoto(int idos, const ordered_json& params);
};
