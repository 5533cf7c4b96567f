#include "commands/fiscal/uMDFeINI.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "core/uIniSafe.hpp"
#include "core/uplatform.hpp"

namespace {
// A number as the service reads it back: digits, a point when it has a fraction, never an exponent.
std::string Numero(const ordered_json& v) {
    if (v.is_number_integer()) return v.dump();
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
    std::string s = fmt::format("{}", d);
    if (s.find_first_of("eE") == std::string::npos) return s;
    s = fmt::format("{:.10f}", d);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A member's value text: a text trimmed, a number as above; missing or null the default.
std::string F(const ordered_json& obj, std::string_view name, std::string_view padrao = {}) {
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::string(padrao);
    if (it->is_string()) return TrimCopy(it->get_ref<const std::string&>());
    if (it->is_number()) return Numero(*it);
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return std::string(padrao);
}

// An integer member; the default when missing or not a JSON number.
int64_t FI(const ordered_json& obj, std::string_view name, int64_t padrao) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return padrao;
    return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

class TIni {
public:
    void Secao(std::string_view nome) { FTexto += fmt::format("[{}]\r\n", nome); }
    void L(std::string_view chave, std::string_view valor) {
        FTexto += fmt::format("{}={}\r\n", chave, IniSafe(valor));
    }
    bool TemSecao(std::string_view nome) const {
        return FTexto.find(fmt::format("[{}]\r\n", nome)) != std::string::npos;
    }
    std::string Fim() { return std::move(FTexto); }

private:
    std::string FTexto;
};

std::string Dois(int64_t v) {
    return fmt::format("{:02d}", v);
}

void Ide(TIni& ini, const ordered_json& d, int tpAmb, std::string_view agora) {
    ini.Secao("Ide");
    ini.L("cUF", F(d, "cuf", "51"));
    ini.L("tpAmb", std::to_string(tpAmb));
    ini.L("tpEmit", F(d, "tpemit", "1"));
    ini.L("tpTransp", "0");
    ini.L("mod", "58");
    ini.L("serie", F(d, "serie", "1"));
    ini.L("nMDF", F(d, "numero", "0"));
    ini.L("cMDF", F(d, "cmdfe", "0"));
    ini.L("modal", F(d, "modal", "1"));
    const std::string dhemi = F(d, "dhemi");
    ini.L("dhEmi", dhemi.empty() ? std::string(agora) + "-03:00" : dhemi);
    ini.L("tpEmis", "1");
    ini.L("procEmi", "0");
    ini.L("verProc", "VexaERP 1.0");
    ini.L("UFIni", F(d, "ufini"));
    ini.L("UFFim", F(d, "uffim"));
}

void Emit(TIni& ini, const ordered_json& d) {
    ini.Secao("Emit");
    ini.L("CNPJCPF", F(d, "emit_cnpj"));
    ini.L("IE", F(d, "emit_ie"));
    ini.L("xNome", F(d, "emit_xnome"));
    ini.L("xFant", F(d, "emit_xfant"));
    ini.L("xLgr", F(d, "emit_xlgr"));
    ini.L("nro", F(d, "emit_nro"));
    ini.L("xBairro", F(d, "emit_xbairro"));
    ini.L("cMun", F(d, "emit_codmun"));
    ini.L("xMun", F(d, "emit_xmun"));
    ini.L("CEP", F(d, "emit_cep"));
    ini.L("UF", F(d, "emit_uf"));
    ini.L("fone", F(d, "emit_fone"));
}

int TipoCarga(const ordered_json& d) {
    const std::string t = F(d, "tpcarga", "05");
    int v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 5;
}

void Rodo(TIni& ini, const ordered_json& d) {
    ini.Secao("Rodo");
    if (!F(d, "ciot").empty()) {
        ini.Secao("infCIOT001");
        ini.L("CIOT", F(d, "ciot"));
        ini.L("CNPJCPF", F(d, "cpfcnpj"));
    }
    ini.Secao("veicTracao");
    ini.L("cInt", F(d, "cint"));
    ini.L("placa", F(d, "placa"));
    ini.L("RENAVAM", F(d, "renavam"));
    ini.L("tara", F(d, "tara", "0"));
    ini.L("capKG", F(d, "capkg", "0"));
    ini.L("capM3", F(d, "capm3", "0"));
    ini.L("tpRod", Dois(FI(d, "tprod", 2)));
    ini.L("tpCar", Dois(FI(d, "tpcar", 2)));
    ini.L("UF", F(d, "uf"));
    if (!F(d, "rntrc").empty()) {
        ini.Secao("infANTT");
        ini.L("RNTRC", F(d, "rntrc"));
    }
    if (!F(d, "xprod").empty()) {
        ini.Secao("ProdPred");
        ini.L("tpCarga", Dois(TipoCarga(d)));
        ini.L("xProd", F(d, "xprod"));
        ini.L("cEAN", "");
        ini.L("NCM", F(d, "ncm"));
    }
}

void Totais(TIni& ini, const ordered_json& d) {
    ini.Secao("Tot");
    ini.L("qCTe", F(d, "qcte"));
    ini.L("qNFe", F(d, "qnfe"));
    ini.L("qNF", F(d, "qnf", "0"));
    ini.L("vCarga", F(d, "vcarga", "0"));
    ini.L("cUnid", Dois(FI(d, "cunid", 1)));
    ini.L("qCarga", F(d, "qcarga", "0"));
    if (!F(d, "infcpl").empty()) {
        ini.Secao("infAdic");
        ini.L("infCpl", F(d, "infcpl"));
        ini.L("infAdFisco", "");
    }
}

void Pessoas(TIni& ini, const TMDFeIniDados& dados) {
    int n = 0;
    for (const ordered_json& c : dados.Condutores) {
        ini.Secao(fmt::format("moto{:03d}", ++n));
        ini.L("xNome", F(c, "nome"));
        ini.L("CPF", F(c, "cpf"));
    }
    n = 0;
    for (const ordered_json& r : dados.Reboques) {
        ini.Secao(fmt::format("reboque{:02d}", ++n));
        ini.L("cInt", F(r, "cint"));
        ini.L("placa", F(r, "placa"));
        ini.L("RENAVAM", F(r, "renavam"));
        ini.L("tara", F(r, "tara", "0"));
        ini.L("capKG", F(r, "capkg", "0"));
        ini.L("capM3", F(r, "capm3", "0"));
        ini.L("tpCar", Dois(FI(r, "tpcar", 2)));
        ini.L("UF", F(r, "uf"));
    }
    n = 0;
    for (const ordered_json& p : dados.Percurso) {
        ini.Secao(fmt::format("perc{:03d}", ++n));
        ini.L("UFPer", F(p, "nome"));
    }
}

void Descarga(TIni& ini, int municipio, const ordered_json& row) {
    ini.Secao(fmt::format("DESC{:03d}", municipio));
    ini.L("cMunDescarga", F(row, "codmun"));
    ini.L("xMunDescarga", F(row, "nomemun"));
}

// One DESC section per unloading municipality; the NF-e of a municipality that has CT-e share its section.
void Documentos(TIni& ini, const TMDFeIniDados& dados) {
    std::vector<std::string> municipios;
    std::string anterior;
    int municipio = 0, documento = 0;
    for (const ordered_json& c : dados.CTes) {
        const std::string codmun = F(c, "codmun");
        if (codmun != anterior) {
            municipios.push_back(codmun);
            municipio = static_cast<int>(municipios.size());
            documento = 0;
            Descarga(ini, municipio, c);
            anterior = codmun;
        }
        ini.Secao(fmt::format("infCTe{:03d}{:03d}", municipio, ++documento));
        ini.L("chCTe", F(c, "chcte"));
        ini.L("SegCodBarra", F(c, "segcodbarra"));
    }
    anterior.clear();
    municipio = documento = 0;
    for (const ordered_json& n : dados.NFes) {
        const std::string codmun = F(n, "codmun");
        if (codmun != anterior) {
            auto it = std::find(municipios.begin(), municipios.end(), codmun);
            if (it == municipios.end()) it = municipios.insert(municipios.end(), codmun);
            municipio = static_cast<int>(it - municipios.begin()) + 1;
            documento = 0;
            if (!ini.TemSecao(fmt::format("DESC{:03d}", municipio))) Descarga(ini, municipio, n);
            anterior = codmun;
        }
        ini.Secao(fmt::format("infNFe{:03d}{:03d}", municipio, ++documento));
        ini.L("chNFe", F(n, "chnfe"));
        ini.L("SegCodBarra", F(n, "segcodbarra"));
    }
}

void Pagamentos(TIni& ini, const TMDFeIniDados& dados) {
    int n = 0;
    for (const ordered_json& p : dados.Parcelas) {
        ini.Secao(fmt::format("infPag{:03d}", ++n));
        ini.L("xNome", F(dados.Documento, "infpag_xnome"));
        ini.L("CNPJCPF", F(dados.Documento, "infpag_cnpjcpf"));
        ini.L("vContrato", F(p, "vparcela", "0.00"));
        ini.L("indPag", F(dados.Documento, "infpag_indpag", "0"));
        int c = 0;
        for (const ordered_json& comp : dados.Componentes) {
            ini.Secao(fmt::format("Comp{:03d}{:03d}", n, ++c));
            ini.L("tpComp", F(comp, "tpcomp"));
            ini.L("vComp", F(comp, "vcomp", "0.00"));
            ini.L("xComp", F(comp, "xcomp"));
        }
    }
}
}  // namespace

std::string MontarMDFeINI(const TMDFeIniDados& dados, int tpAmb, std::string_view agora) {
    const ordered_json& d = dados.Documento;
    TIni ini;
    Ide(ini, d, tpAmb, agora);
    if (!F(d, "codmuncarrega").empty()) {
        ini.Secao("CARR001");
        ini.L("cMunCarrega", F(d, "codmuncarrega"));
        ini.L("xMunCarrega", F(d, "nommuncarrega"));
    }
    Emit(ini, d);
    if (F(d, "modal", "1") == "1") Rodo(ini, d);
    Totais(ini, d);
    Pessoas(ini, dados);
    Documentos(ini, dados);
    Pagamentos(ini, dados);
    return ini.Fim();
}
