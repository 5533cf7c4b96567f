#pragma once

// Boletos of company 1 (user 1's session) through a fake fiscal service the session points at. The company has a
// name, a CNPJ and an address; customer 5 has an address and a CNPJ; customers 8 and 9 have names only.
#include <fmt/format.h>

#include <functional>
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
    // A typeable line and its barcode of bank 001 with the free field `livre` (25 digits, the charge), the due
    // factor `fator` and the amount `centavos` (0: none printed, so any boleto's): the check digits as a bank
    // prints them.
    struct TCodigosBoleto {
        std::string Linha, Barras;
    };
    static TCodigosBoleto CodigosDaCobranca(const std::string& livre, int fator = 0, int64_t centavos = 0) {
        const auto campo = [](const std::string& d) {
            int soma = 0;
            int peso = 2;
            for (size_t i = d.size(); i-- > 0;) {
                const int p = (d[i] - '0') * peso;
                soma += p / 10 + p % 10;
                peso = 3 - peso;
            }
            return d + static_cast<char>('0' + (10 - soma % 10) % 10);
        };
        const std::string sem = fmt::format("0019{:04d}{:010d}{}", fator, centavos, livre);
        int soma = 0;
        int peso = 2;
        for (size_t i = sem.size(); i-- > 0;) {
            soma += (sem[i] - '0') * peso;
            peso = peso == 9 ? 2 : peso + 1;
        }
        const int resto = 11 - soma % 11;
        const char dv = static_cast<char>('0' + (resto >= 10 ? 1 : resto));
        const std::string barras = sem.substr(0, 4) + dv + sem.substr(4);
        const std::string c1 = campo(barras.substr(0, 4) + barras.substr(19, 5));
        const std::string c2 = campo(barras.substr(24, 10));
        const std::string c3 = campo(barras.substr(34, 10));
        return {
            fmt::format(
                "{}.{} {}.{} {}.{} {} {}",
                c1.substr(0, 5),
                c1.substr(5),
                c2.substr(0, 5),
                c2.substr(5),
                c3.substr(0, 5),
                c3.substr(5),
                dv,
                barras.substr(5, 14)
            ),
            barras};
    }
    // The codes a bank gives under the nosso número `nosso`: one charge per number.
    static TCodigosBoleto CodigosDoNosso(const std::string& nosso) {
        return CodigosDaCobranca(fmt::format("{:025d}", std::hash<std::string>{}(nosso) % 1000000000000000000u));
    }
    // Codes of a charge no other boleto of the test holds.
    static TCodigosBoleto CodigosNovos() {
        static int n = 0;
        return CodigosDaCobranca(fmt::format("{:025d}", 7000000 + ++n));
    }
    static ordered_json Codigos(
        const std::string& pdf = "JVBERi0xLjQ=",
        const std::string& nosso = "12345670000000042",
        const TCodigosBoleto& codigos = CodigosNovos()
    ) {
        return {
            {"linhaDigitavel", codigos.Linha},
            {"codigoBarras", codigos.Barras},
            {"nossoNumero", nosso},
            {"pdfBase64", pdf}};
    }

    TFakeVexaFiscal Fake;
};
