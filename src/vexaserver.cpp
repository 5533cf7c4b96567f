#include <clocale>

#include "uTarlixServer.hpp"
#include "ulogger.hpp"

int main() {
    std::setlocale(LC_ALL, "C.UTF-8");
    InstallStopSignals();
    Logger().Info("Aplicacao iniciada");
    int code = 0;
    {
        TTarlixServer app;
        code = app.DoRun();
    }
    Logger().Info("Aplicacao finalizada");
    return code;
}
