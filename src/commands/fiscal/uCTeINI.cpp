/*
 * Turns one CT-e's rows into the INI text handed to the fiscal service. MontarCTeINI drives
 * everything: it passes one TFiscalIni through the section writers in turn, and each opens its
 * section, adds its keys and closes it with a blank line, so the call order is the order of the
 * text. The writers keep no state and read no database: what the row does not supply, such as the
 * route codes and the CT-e code, must already be in TCTeIniFontes. Blank columns get a default
 * only where a writer names one.
 */
#include "commands/fiscal/uCTeINI.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalIni.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uValueConverter.hpp"
#include "core/uplatform.hpp"

namespace {
using B = TCommandBase;

// A type column: its number whether stored as text or as a number; `padrao` when blank or not a number.
int Tipo(const ordered_json& row, std::string_view key, int padrao) {
    return B::GetIntField(row, key, padrao);
}
// A decimal written with "." or ",", 0 when absent or unreadable.
double Decimal(const ordered_json& row, std::string_view key) {
    const auto it = row.find(key);
    return TValueConverter::JsonToFloat(it == row.end() ? nullptr : &*it, 0);
}
// Spaces are trimmed before the test, so "  " becomes S/N and " 12 " becomes 12.
std::string OuSN(const std::string& numero) {
    const std::string t = TrimCopy(numero);
    return t.empty() ? "S/N" : t;
}

void Emitente(TFiscalIni& ini, const ordered_json& r) {
    ini.Secao("CTe001");
    ini.Valor("cUF", B::ReadText(r, "emit_uf"));
    ini.Valor("CNPJ", B::ReadText(r, "emit_cnpj"));
    ini.Valor("IE", B::ReadText(r, "emit_ie"));
    ini.Valor("xNome", B::ReadText(r, "emit_nome"));
    ini.Valor("CEP", B::ReadText(r, "emit_cep"));
    ini.Valor("xLgr", B::ReadText(r, "emit_logradouro"));
    ini.Valor("nro", OuSN(B::ReadText(r, "emit_numero")));
    ini.Valor("xBairro", B::ReadText(r, "emit_bairro"));
    ini.Valor("cMun", B::ReadText(r, "emit_cmun"));
    ini.Valor("xMun", B::ReadText(r, "emit_xmun"));
    ini.Valor("UF", B::ReadText(r, "emit_uf"));
    ini.Valor("CRT", B::ReadInt(r, "emit_crt", 3));
    ini.Vazia();
}

void Identificacao(TFiscalIni& ini, const TCTeIniFontes& f) {
    const ordered_json& r = f.Linha;
    ini.Secao("Identificacao");
    ini.Valor("cUF", B::ReadText(r, "emit_uf"));
    // Padded to eight digits: 12345678 goes out unchanged, while the struct's initial 0 would go
    // out as 00000000, so the caller has to draw the code first.
    ini.Valor("cCT", fmt::format("{:08d}", f.CCT));
    ini.Valor("CFOP", B::ReadText(r, "cfop"));
    ini.Valor("natOp", B::ReadText(r, "natureza_carga"));
    ini.Valor("mod", 57);
    ini.Valor("serie", B::ReadText(r, "serie"));
    // Columns declared as text arrive as text and take the layout's default.
    ini.Valor("nCT", B::ReadInt(r, "numero", 0));
    ini.Valor("dhEmi", B::ReadText(r, "dhemi"));
    ini.Valor("tpImp", 1);
    // The stored types are text columns: their numbers reach the text, the layout's defaults only when blank.
    ini.Valor("tpEmis", Tipo(r, "tipo_emissao", 1));
    ini.Valor("tpAmb", B::ReadInt(r, "ambiente", 2));
    ini.Valor("tpCTe", Tipo(r, "tipo_cte", 0));
    ini.Valor("tpModal", 1);
    ini.Valor("cDV", 0);
    // The route codes come from the caller's lookup, but the names and states beside them from the
    // row, so both must describe the same places.
    ini.Valor("cMunIni", f.CMunIni);
    ini.Valor("xMunIni", B::ReadText(r, "xmun_ini"));
    ini.Valor("UFIni", B::ReadText(r, "uf_ini"));
    ini.Valor("cMunFim", f.CMunFim);
    ini.Valor("xMunFim", B::ReadText(r, "xmun_fim"));
    ini.Valor("UFFim", B::ReadText(r, "uf_fim"));
    ini.Vazia();
}

// p is the column prefix: with "remetente_" the name is read from remetente_razao_social. A CPF or
// a CNPJ goes under the same CNPJ key.
void Parte(TFiscalIni& ini, const ordered_json& r, std::string_view secao, const std::string& p) {
    ini.Secao(secao);
    ini.Valor("xNome", B::ReadText(r, p + "razao_social"));
    ini.Valor("CNPJ", B::ReadText(r, p + "cpf_cnpj"));
    ini.Valor("IE", B::ReadText(r, p + "ie"));
    ini.Valor("xLgr", B::ReadText(r, p + "endereco"));
    ini.Valor("nro", OuSN(B::ReadText(r, p + "numero")));
    ini.Valor("xBairro", B::ReadText(r, p + "bairro"));
    ini.Valor("cMun", B::ReadText(r, p + "cod_municipio"));
    ini.Valor("xMun", B::ReadText(r, p + "municipio"));
    ini.Valor("CEP", B::ReadText(r, p + "cep"));
    ini.Valor("UF", B::ReadText(r, p + "uf"));
    ini.Vazia();
}

// The section's name depends on the CST. Blank means 45, giving ICMS45 with the CST alone; 20
// gives ICMS20 plus base, rate and amount, the base being the whole valor_total; SN gives ICMSSN
// with CST 90 and indSN 1.
void Icms(TFiscalIni& ini, const ordered_json& r) {
    std::string cst = TrimCopy(B::ReadText(r, "icms_cst"));
    if (cst.empty()) cst = "45";
    if (cst == "SN") {
        ini.Secao("ICMSSN");
        ini.Valor("CST", "90");
        ini.Valor("indSN", 1);
    } else {
        ini.Secao("ICMS" + cst);
        ini.Valor("CST", cst);
        if (cst == "00" || cst == "20" || cst == "90") {
            ini.Valor("vBC", B::ReadText(r, "valor_total"));
            ini.Valor("pICMS", TrimCopy(B::ReadText(r, "icms_aliquota")));
            ini.Valor("vICMS", TrimCopy(B::ReadText(r, "icms_valor")));
        }
    }
    ini.Vazia();
}

void Carga(TFiscalIni& ini, const ordered_json& r) {
    ini.Secao("infCTeNorm");
    ini.Vazia();
    ini.Secao("infCarga");
    ini.Valor("vCarga", B::ReadText(r, "valor_total"));
    const std::string produto = B::ReadText(r, "produto_predominante");
    ini.Valor("proPred", produto.empty() ? std::string("Carga Geral") : produto);
    ini.Vazia();
    // The raw code and its measure both go out: 01 is written as cUnid 01 and tpMed KG.
    const std::string unidade = B::ReadText(r, "und_quantidade");
    ini.Secao("infQ001");
    ini.Valor("cUnid", unidade);
    ini.Valor("tpMed", TpMedDaUnidade(unidade));
    ini.Valor("qCarga", B::ReadText(r, "quantidade"));
    ini.Vazia();
    ini.Secao("ModalRod");
    ini.Valor("RNTC", TrimCopy(B::ReadText(r, "rntrc")));
    ini.Vazia();
}

// A list's count section (no blank line after "qtde") and one numbered section per row.
template <typename F>
void Lista(TFiscalIni& ini, const ordered_json& rows, std::string_view secao, std::string_view item, F&& escrever) {
    // An empty list leaves no trace, not even a section with qtde 0.
    if (rows.empty()) return;
    ini.Secao(secao);
    ini.Valor("qtde", static_cast<int>(rows.size()));
    int i = 0;
    for (const ordered_json& row : rows) {
        // Counting starts at one, so two documents become Documento001 and Documento002; a row
        // past 999 simply takes four digits.
        ini.Secao(fmt::format("{}{:03d}", item, ++i));
        // The callback writes into the section just opened and must not open another, or the blank
        // line would close the wrong one.
        escrever(row);
        ini.Vazia();
    }
}
}  // namespace

std::string TpMedDaUnidade(const std::string& cUnid) {
    static constexpr std::string_view kTpMed[][2] = {
        {"00", "M3"}, {"01", "KG"}, {"02", "TON"}, {"03", "UNIDADE"}, {"04", "LITROS"}, {"05", "MMBTU"}};
    // Exact comparison: "1" or "01 " matches nothing and is returned as received.
    for (const auto& [codigo, medida] : kTpMed)
        if (cUnid == codigo) return std::string(medida);
    return cUnid;
}

int GerarCCT() {
    return FiscalCodigoChave();
}

std::string MontarCTeINI(const TCTeIniFontes& f) {
    const ordered_json& r = f.Linha;
    TFiscalIni ini;
    Emitente(ini, r);
    Identificacao(ini, f);
    Parte(ini, r, "Remetente", "remetente_");
    Parte(ini, r, "Destinatario", "destinatario_");
    ini.Secao("Valores");
    ini.Valor("vTPrest", B::ReadText(r, "valor_total"));
    ini.Valor("vRec", B::ReadText(r, "valor_receber"));
    ini.Vazia();
    Icms(ini, r);
    Carga(ini, r);
    Lista(ini, f.Documentos, "Documentos", "Documento", [&](const ordered_json& d) {
        ini.Valor("tpDoc", Tipo(d, "tipo", 0));
        ini.Valor("chave", B::ReadText(d, "chave"));
        ini.Valor("serie", B::ReadText(d, "serie"));
        ini.Valor("numero", B::ReadText(d, "numero"));
    });
    Lista(ini, f.Veiculos, "Veiculos", "Veiculo", [&](const ordered_json& v) {
        ini.Valor("placa", B::ReadText(v, "placa"));
        ini.Valor("RNTC", B::ReadText(v, "proprietario_rntrc"));
        ini.Valor("UF", B::ReadText(v, "uf"));
    });
    Lista(ini, f.Componentes, "Componentes", "Componente", [&](const ordered_json& c) {
        ini.Valor("xNome", B::ReadText(c, "nome"));
        // The component's value arrives as text, so it is parsed first, with either decimal mark,
        // and then written with two places.
        ini.Decimal("vComp", Decimal(c, "valor"), 2);
    });
    return std::move(ini).Texto();
}
