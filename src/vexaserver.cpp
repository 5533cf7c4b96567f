#include "ulogger.hpp"

int main() {
    Logger().Info("Aplicacao iniciada");
    Logger().Info("Aplicacao finalizada");
    return 0;
}
