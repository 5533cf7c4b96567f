#pragma once

// What the fiscal service signs for an NF-e or NFC-e: the content of the INI text it was sent (series, number,
// emission time, kind, issuer, recipient, lines and totals) inside an infNFe under the key it computed. Kept field by
// field, so a test can change one of them and send another content under the same key.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

struct TConteudoAssinadoNFe {
    std::string Serie, NNF, DhEmi, TpNF, Emit, DestTag, Dest, VProd, VNF;
    std::vector<std::string> Linhas;  // each line's vProd
    // Each line's product code and quantity, as the description states them (a line past them writes none).
    std::vector<std::string> Produtos, Quantidades;

    std::string Corpo() const {
        std::string c = "<ide><serie>" + Serie + "</serie><nNF>" + NNF + "</nNF><dhEmi>" + DhEmi + "</dhEmi><tpNF>" +
                        TpNF + "</tpNF></ide><emit><CNPJ>" + Emit + "</CNPJ></emit>";
        if (!Dest.empty()) c += "<dest><" + DestTag + ">" + Dest + "</" + DestTag + "><xNome>Cliente</xNome></dest>";
        for (size_t i = 0; i < Linhas.size(); ++i) {
            std::string prod;
            if (i < Produtos.size() && !Produtos[i].empty()) prod += "<cProd>" + Produtos[i] + "</cProd>";
            if (i < Quantidades.size() && !Quantidades[i].empty()) prod += "<qCom>" + Quantidades[i] + "</qCom>";
            c += fmt::format("<det nItem=\"{}\"><prod>{}<vProd>{}</vProd></prod></det>", i + 1, prod, Linhas[i]);
        }
        return c + "<total><ICMSTot><vProd>" + VProd + "</vProd><vNF>" + VNF + "</vNF></ICMSTot></total>";
    }
    // The signed NF-e under `chave`.
    std::string Xml(const std::string& chave) const {
        return "<NFe><infNFe Id=\"NFe" + chave + "\">" + Corpo() + "</infNFe></NFe>";
    }
};

// The content an INI text of the NF-e description states.
inline TConteudoAssinadoNFe ConteudoAssinadoDoIni(std::string_view ini) {
    TConteudoAssinadoNFe c;
    std::string secao;
    const auto digitos = [](std::string_view t) {
        std::string d;
        for (const char ch : t)
            if (ch >= '0' && ch <= '9') d += ch;
        return d;
    };
    for (size_t de = 0; de < ini.size();) {
        size_t fim = ini.find('\n', de);
        if (fim == std::string_view::npos) fim = ini.size();
        std::string_view linha = ini.substr(de, fim - de);
        de = fim + 1;
        if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
        if (linha.starts_with('[') && linha.ends_with(']')) {
            secao = std::string(linha.substr(1, linha.size() - 2));
            continue;
        }
        const size_t igual = linha.find('=');
        if (igual == std::string_view::npos) continue;
        const std::string_view nome = linha.substr(0, igual), valor = linha.substr(igual + 1);
        if (secao == "Identificacao") {
            if (nome == "Serie") c.Serie = valor;
            if (nome == "nNF") c.NNF = valor;
            if (nome == "tpNF") c.TpNF = valor;
            // "DD/MM/YYYY HH:MM:SS" as the XML writes it.
            if (nome == "dhEmi" && valor.size() >= 19)
                c.DhEmi = fmt::format(
                    "{}-{}-{}T{}-03:00", valor.substr(6, 4), valor.substr(3, 2), valor.substr(0, 2), valor.substr(11, 8)
                );
        } else if (secao == "Emitente" && nome == "CNPJCPF") {
            c.Emit = digitos(valor);
        } else if (secao == "Destinatario" && nome == "CNPJCPF") {
            c.Dest = digitos(valor);
            c.DestTag = c.Dest.size() == 11 ? "CPF" : "CNPJ";
        } else if (secao.starts_with("Produto") && nome == "vProd") {
            c.Linhas.emplace_back(valor);
        } else if (secao.starts_with("Produto") && nome == "cProd") {
            c.Produtos.emplace_back(valor);
        } else if (secao.starts_with("Produto") && nome == "qCom") {
            c.Quantidades.emplace_back(valor);
        } else if (secao == "Total") {
            if (nome == "vProd") c.VProd = valor;
            if (nome == "vNF") c.VNF = valor;
        }
    }
    return c;
}
