#include <clocale>
#include <cstdlib>
#include <iostream>

#include "core/ulogger.hpp"
#include "server/uTarlixServer.hpp"

int main() {
    std::setlocale(LC_ALL, "C.UTF-8");
    InstallStopSignals();
    Logger().Info("Aplicacao iniciada");
    int code = 0;
    {
        TTarlixServer app;
        code = app.DoRun();
        if (app.RequestsAbandoned()) {
            // Their threads still use the services and the process-wide objects: none of it may be destroyed.
            Logger().Info("Aplicacao finalizada");
            std::cout.flush();
            std::quick_exit(code);
        }
    }
    Logger().Info("Aplicacao finalizada");
    return code;
}
