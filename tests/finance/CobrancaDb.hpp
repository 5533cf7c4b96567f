#pragma once

// Boletos of company 1 (user 1's session) through a fake fiscal service the session points at. The company has a
// name, a CNPJ and an address; customer 5 has an address and a CNPJ; customers 8 and 9 have names only.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "fakes/FakeVexaFiscal.hpp"
#include "finance/FinanceDb.hpp"

class TCobrancaDb : public TFinanceDb {
protected:
    void SetUp() override {
        TFinanceDb::SetUp();
        PointAt(Fake.Url());
        Sql(R"sql(
            UPDATE public.empresa
               SET fantazia = 'Vexa Demo', cnpj = '11222333000181', ender = 'Av. Paulista', numero = 900,
                   bairro = 'Bela Vista', cidade = 'São Paulo', cep = '01310100', uf = 'SP', tel = '1133334444';
            UPDATE geral.clientes
               SET nomebol = 'CLIENTE CINCO LTDA', cgc = '45.997.418/0001-53', endrco = 'Rua Augusta', numend = 1500,
                   bairro = 'Consolação', nomemun = 'São Paulo', uf = 'SP', cep = '01304001',
                   email = 'c5@example.com', fone2 = '', fone = '11987654321'
             WHERE cod = 5;
            INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8, 1, 'Ana Beatriz'), (9, 1, 'zeca');
        )sql");
    }

    void PointAt(const std::string& url) {
        Sessions->UpdateSession(Token, [&](TClientInfo& i) { i.VexaFiscalURL = url; });
    }
    // An account of company idemp with boletos enabled; `set` changes more of its columns.
    int ContaBoleto(int idemp = 1, const std::string& set = "") {
        const int id = Conta("Cobrança " + std::to_string(idemp), idemp);
        Sql(fmt::format("UPDATE financeiro.tb002 SET boleto_habilitado = TRUE, cobbanco = 3 WHERE id = {}", id));
        if (!set.empty()) Sql(fmt::format("UPDATE financeiro.tb002 SET {} WHERE id = {}", set, id));
        return id;
    }
    // A title of 1000.00 due 2026-02-10, of customer 5 unless said otherwise; its id.
    int Titulo(
        std::string_view tiplnc = "C",
        std::string_view status = "A",
        int idemp = 1,
        std::string_view dtavnc = "2026-02-10",
        int idfav = 5,
        std::string_view ndoc = "NF 77"
    ) {
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, "
            "tipfav, idfav) VALUES ({}, '{}', '{}', '2026-01-05', '{}', 1000, {}, 'Venda', '{}', 'C', {}) RETURNING id",
            idemp,
            tiplnc,
            status,
            dtavnc,
            status == "F" ? 0 : 1000,
            ndoc,
            idfav
        )));
    }
    // A boleto straight into the table, in a state, with a stored PDF when one is given; its id.
    int64_t Boleto(int titulo, int conta, std::string_view status, int idemp = 1, std::string_view pdf = "") {
        return std::stoll(Scalar(fmt::format(
            "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, status, data_vencimento, valor, "
            "pdf_base64) SELECT {}, id, {}, '{}', dtavnc, 1000, NULLIF('{}', '') FROM financeiro.tb001 WHERE id = {} "
            "RETURNING id",
            idemp,
            conta,
            status,
            pdf,
            titulo
        )));
    }
    // Columns of one boleto joined by "|".
    std::string Col(int64_t id, const std::string& columns) {
        return Scalar(
            "SELECT concat_ws('|', " + columns + ") FROM financeiro.cobranca_bancaria WHERE id = " + std::to_string(id)
        );
    }
    void Permitir() {
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, alterar) VALUES ('FIN_COBRANCA', 1, TRUE)");
    }
    // A nosso número no other boleto of the test holds: the bank gives one charge of an account one number.
    static std::string NossoNovo() {
        static int n = 0;
        return "NOSSO-" + std::to_string(++n);
    }
    static ordered_json Codigos(
        const std::string& pdf = "JVBERi0xLjQ=", const std::string& nosso = "12345670000000042"
    ) {
        return {
            {"linhaDigitavel", "00190.00009 01234.567004"},
            {"codigoBarras", "00191000000001000"},
            {"nossoNumero", nosso},
            {"pdfBase64", pdf}};
    }

    TFakeVexaFiscal Fake;
};
