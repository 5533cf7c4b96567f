#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// One instalment of a plan: its number (from 1), due date "yyyy-mm-dd" and amount.
struct TParcelaPlano {
    int Numero = 0;
    std::string Dtavnc;
    double Vlrtot = 0;
};

// A day-first date ("dd/mm/yyyy"; "-" counts as "/"). Anything else raises "'<text>' não é uma data válida".
std::chrono::year_month_day LerDataDiaPrimeiro(std::string_view text);

// n instalments of total: each the share truncated to whole cents, the rest on the last; the first due
// primeiroPrazo days after base, the others intervalo days apart.
std::vector<TParcelaPlano> GerarPlanoParcelas(
    double total, int n, int primeiroPrazo, int intervalo, std::chrono::year_month_day base
);

std::string FormatarData(std::chrono::year_month_day d);
