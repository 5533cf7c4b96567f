#pragma once

// The master-data fixture (user 1 in company 1; companies 1 and 2 reachable, 3 another group's) with three
// products and locations: 1 "Depósito" and 2 "Loja" of company 1, 3 "Alheio" of company 3.
#include <fmt/format.h>

#include <string>

#include "support/MasterDb.hpp"

class TEstoqueDb : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO estoque.prdto (cod, codemp, nome, codbrras) VALUES
                (101, 1, 'Arroz', '7890001'), (102, 1, 'Feijão', '7890002'), (103, 1, 'Café', NULL),
                (301, 3, 'Alheio', NULL);
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito'), (2, 1, 'Loja'), (3, 3, 'Alheio');
            SELECT setval(pg_get_serial_sequence('estoque.locstq', 'cod'), 100);
        )sql");
    }

    // A movement written straight into the ledger; returns its number.
    int Mv(
        int codprd,
        int codlcstq,
        double ent,
        double sda,
        const std::string& extraCols = {},
        const std::string& extraVals = {},
        int codemp = 1
    ) {
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda{}) VALUES ({}, {}, {}, {}, {}{}) "
            "RETURNING cod",
            extraCols.empty() ? "" : ", " + extraCols,
            codemp,
            codprd,
            codlcstq,
            ent,
            sda,
            extraVals.empty() ? "" : ", " + extraVals
        )));
    }

    double Num(const std::string& sql) { return std::stod(Scalar(sql)); }
};
