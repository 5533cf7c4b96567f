#pragma once

// The finance families on a migrated tenant of their own: companies 1 and 2 form one group, which user 1 (working
// in company 1) may enter; company 3 is another group's. A payment method, a customer, a supplier and an employee
// are in place for postings and titles.
#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "support/MasterDb.hpp"

struct TFinCase {
    std::string_view Name;
    std::string Command;
    ordered_json Data;
    std::string_view Status;
    std::string Message;
};

class TFinanceDb : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO financeiro.tb003 (id, nome, abv) VALUES (1, 'DINHEIRO', 'DIN'), (2, 'PIX', 'PIX');
            INSERT INTO geral.clientes (cod, codemp, nome) VALUES (5, 1, 'Cliente Cinco');
            INSERT INTO geral.frndor (cod, codemp, nome) VALUES (6, 1, 'Fornecedor Seis');
            INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (7, 1, 'Funcionária Sete');
        )sql");
    }

    // A request of the session; a null data (an empty initialiser) is sent as an empty object.
    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data.is_null() ? ordered_json::object() : data);
    }
    // A session of user 1 working in another company.
    std::string SessionIn(int codemp) {
        return Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, codemp, "", Tenant.Name(), Tenant.Name());
    }
    // An account of a company; its id.
    int Conta(std::string_view nome, int idemp = 1) {
        return std::stoi(Scalar(
            fmt::format("INSERT INTO financeiro.tb002 (idemp, nome) VALUES ({}, '{}') RETURNING id", idemp, nome)
        ));
    }
    // A ledger row of a company, straight into the table; its id.
    int Lancamento(
        int idcnt,
        std::string_view tiplnc,
        std::string_view status,
        double vlr,
        std::string_view dtalnc = "2026-03-10",
        int idemp = 1,
        std::string_view histcmp = ""
    ) {
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idfrmpgto, dtalnc, vlr, histcmp, "
            "tipfav, idfav) VALUES ({}, 1, '{}', '{}', {}, 1, '{}', {}, '{}', 'C', 5) RETURNING id",
            idemp,
            tiplnc,
            status,
            idcnt,
            dtalnc,
            vlr,
            histcmp
        )));
    }
    void ExpectCases(std::span<const TFinCase> cases, const std::string& token = {}) {
        for (const TFinCase& c : cases) {
            SCOPED_TRACE(c.Name);
            const ordered_json data = c.Data.is_null() ? ordered_json::object() : c.Data;
            EXPECT_ANSWER(Answer(token.empty() ? Token : token, c.Command, data), c.Status, c.Message);
        }
    }
};
