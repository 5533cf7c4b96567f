/*
 * Turns the data of one MDF-e, already loaded as JSON rows, into the INI text the fiscal service
 * takes. MontarMDFeINI passes a single TFiscalIni through the section writers in a fixed order;
 * each opens a section and then writes its values, so a Valor belongs after the Secao it is meant
 * for. Values go through F or FI, which settle defaults and number formats in one place. Repeated
 * groups are tied together only by the numbers in their section names, so the counters must stay
 * in step with the rows.
 */
#include "commands/fiscal/uMDFeINI.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "commands/fiscal/uFiscalIni.hpp"
#include "core/uplatform.hpp"

namespace {
// A number as the service reads it back: digits, a point when it has a fraction, never an exponent.
std::string Numero(const ordered_json& v) {
    if (v.is_number_integer()) return v.dump();
    const double d = v.get<double>();
    // A whole value loses its fraction here, so 1500.0 gives "1500"; the 1e15 limit keeps this to
    // doubles that hold integers exactly.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
    std::string s = fmt::format("{}", d);
    if (s.find_first_of("eE") == std::string::npos) return s;
    // Very small or large values reach this point with an exponent: 0.00001 formats as "1e-05",
    // becomes "0.0000100000" and is trimmed to "0.00001". Anything that rounds to zero at ten
    // decimals ends as "0".
    s = fmt::format("{:.10f}", d);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // Trimming zeros stops at the point, so the integer part's own zeros survive and only a bare
    // trailing point is left to drop.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A member's value text: a text trimmed, a number as above; missing or null the default.
std::string F(const ordered_json& obj, std::string_view name, std::string_view padrao = {}) {
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::string(padrao);
    // A text that is present but blank stays empty and does not take the default: a "serie" of ""
    // is written empty, while a missing one gives "1".
    if (it->is_string()) return TrimCopy(it->get_ref<const std::string&>());
    if (it->is_number()) return Numero(*it);
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return std::string(padrao);
}

// An integer member; the default when missing or not a JSON number.
int64_t FI(const ordered_json& obj, std::string_view name, int64_t padrao) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return padrao;
    // A fraction is cut, not rounded: 2.9 gives 2.
    return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// Pads to at least two digits: 5 gives "05", while 123 stays "123".
std::string Dois(int64_t v) {
    return fmt::format("{:02d}", v);
}

void Ide(TFiscalIni& ini, const ordered_json& d, int tpAmb, std::string_view agora) {
    ini.Secao("Ide");
    ini.Valor("cUF", F(d, "cuf", "51"));
    ini.Valor("tpAmb", std::to_string(tpAmb));
    ini.Valor("tpEmit", F(d, "tpemit", "1"));
    ini.Valor("tpTransp", "0");
    ini.Valor("mod", "58");
    ini.Valor("serie", F(d, "serie", "1"));
    ini.Valor("nMDF", F(d, "numero", "0"));
    ini.Valor("cMDF", F(d, "cmdfe", "0"));
    ini.Valor("modal", F(d, "modal", "1"));
    const std::string dhemi = F(d, "dhemi");
    // The offset is appended only to the fallback, so agora must come without one; a stored dhemi
    // is written as it stands and must carry its own.
    ini.Valor("dhEmi", dhemi.empty() ? std::string(agora) + "-03:00" : dhemi);
    ini.Valor("tpEmis", "1");
    ini.Valor("procEmi", "0");
    ini.Valor("verProc", "VexaERP 1.0");
    ini.Valor("UFIni", F(d, "ufini"));
    ini.Valor("UFFim", F(d, "uffim"));
}

void Emit(TFiscalIni& ini, const ordered_json& d) {
    ini.Secao("Emit");
    ini.Valor("CNPJCPF", F(d, "emit_cnpj"));
    ini.Valor("IE", F(d, "emit_ie"));
    ini.Valor("xNome", F(d, "emit_xnome"));
    ini.Valor("xFant", F(d, "emit_xfant"));
    ini.Valor("xLgr", F(d, "emit_xlgr"));
    ini.Valor("nro", F(d, "emit_nro"));
    ini.Valor("xBairro", F(d, "emit_xbairro"));
    ini.Valor("cMun", F(d, "emit_codmun"));
    ini.Valor("xMun", F(d, "emit_xmun"));
    ini.Valor("CEP", F(d, "emit_cep"));
    ini.Valor("UF", F(d, "emit_uf"));
    ini.Valor("fone", F(d, "emit_fone"));
}

// Accepts the code as text or number, and only if the whole of it parses: "05" and 5 both give 5,
// whereas "7x" or a blank falls back to 5.
int TipoCarga(const ordered_json& d) {
    const std::string t = F(d, "tpcarga", "05");
    int v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 5;
}

void Rodo(TFiscalIni& ini, const ordered_json& d) {
    ini.Secao("Rodo");
    // The CIOT, RNTRC and predominant product groups are each left out entirely when their key
    // field is empty, rather than written with blank values.
    if (!F(d, "ciot").empty()) {
        ini.Secao("infCIOT001");
        ini.Valor("CIOT", F(d, "ciot"));
        ini.Valor("CNPJCPF", F(d, "cpfcnpj"));
    }
    ini.Secao("veicTracao");
    ini.Valor("cInt", F(d, "cint"));
    ini.Valor("placa", F(d, "placa"));
    ini.Valor("RENAVAM", F(d, "renavam"));
    ini.Valor("tara", F(d, "tara", "0"));
    ini.Valor("capKG", F(d, "capkg", "0"));
    ini.Valor("capM3", F(d, "capm3", "0"));
    ini.Valor("tpRod", Dois(FI(d, "tprod", 2)));
    ini.Valor("tpCar", Dois(FI(d, "tpcar", 2)));
    ini.Valor("UF", F(d, "uf"));
    if (!F(d, "rntrc").empty()) {
        ini.Secao("infANTT");
        ini.Valor("RNTRC", F(d, "rntrc"));
    }
    if (!F(d, "xprod").empty()) {
        ini.Secao("ProdPred");
        ini.Valor("tpCarga", Dois(TipoCarga(d)));
        ini.Valor("xProd", F(d, "xprod"));
        ini.Valor("cEAN", "");
        ini.Valor("NCM", F(d, "ncm"));
    }
}

void Totais(TFiscalIni& ini, const ordered_json& d) {
    ini.Secao("Tot");
    ini.Valor("qCTe", F(d, "qcte"));
    ini.Valor("qNFe", F(d, "qnfe"));
    ini.Valor("qNF", F(d, "qnf", "0"));
    ini.Valor("vCarga", F(d, "vcarga", "0"));
    ini.Valor("cUnid", Dois(FI(d, "cunid", 1)));
    ini.Valor("qCarga", F(d, "qcarga", "0"));
    if (!F(d, "infcpl").empty()) {
        ini.Secao("infAdic");
        ini.Valor("infCpl", F(d, "infcpl"));
        ini.Valor("infAdFisco", "");
    }
}

// Each list is numbered from 1 in row order, with its own counter and width: moto001, reboque01,
// perc001. The route therefore comes out in the order the caller loaded it.
void Pessoas(TFiscalIni& ini, const TMDFeIniDados& dados) {
    int n = 0;
    for (const ordered_json& c : dados.Condutores) {
        ini.Secao(fmt::format("moto{:03d}", ++n));
        ini.Valor("xNome", F(c, "nome"));
        ini.Valor("CPF", F(c, "cpf"));
    }
    n = 0;
    for (const ordered_json& r : dados.Reboques) {
        ini.Secao(fmt::format("reboque{:02d}", ++n));
        ini.Valor("cInt", F(r, "cint"));
        ini.Valor("placa", F(r, "placa"));
        ini.Valor("RENAVAM", F(r, "renavam"));
        ini.Valor("tara", F(r, "tara", "0"));
        ini.Valor("capKG", F(r, "capkg", "0"));
        ini.Valor("capM3", F(r, "capm3", "0"));
        ini.Valor("tpCar", Dois(FI(r, "tpcar", 2)));
        ini.Valor("UF", F(r, "uf"));
    }
    n = 0;
    for (const ordered_json& p : dados.Percurso) {
        ini.Secao(fmt::format("perc{:03d}", ++n));
        ini.Valor("UFPer", F(p, "nome"));
    }
}

void Descarga(TFiscalIni& ini, int municipio, const ordered_json& row) {
    ini.Secao(fmt::format("DESC{:03d}", municipio));
    ini.Valor("cMunDescarga", F(row, "codmun"));
    ini.Valor("xMunDescarga", F(row, "nomemun"));
}

// One DESC section per unloading municipality; the NF-e of a municipality that has CT-e share its section.
void Documentos(TFiscalIni& ini, const TMDFeIniDados& dados) {
    // Position in this list plus one is the municipality's DESC number, shared by both loops.
    std::vector<std::string> municipios;
    std::string anterior;
    int municipio = 0, documento = 0;
    for (const ordered_json& c : dados.CTes) {
        const std::string codmun = F(c, "codmun");
        // A new group starts whenever the code changes from the previous row, so the CT-e must
        // arrive grouped by municipality; a code that came back later would get a second DESC
        // section.
        if (codmun != anterior) {
            municipios.push_back(codmun);
            municipio = static_cast<int>(municipios.size());
            documento = 0;
            Descarga(ini, municipio, c);
            anterior = codmun;
        }
        ini.Secao(fmt::format("infCTe{:03d}{:03d}", municipio, ++documento));
        ini.Valor("chCTe", F(c, "chcte"));
        ini.Valor("SegCodBarra", F(c, "segcodbarra"));
    }
    // Without this reset, a first NF-e in the last CT-e's municipality would skip the lookup below
    // and be numbered under municipality 0.
    anterior.clear();
    municipio = documento = 0;
    for (const ordered_json& n : dados.NFes) {
        const std::string codmun = F(n, "codmun");
        if (codmun != anterior) {
            // With CT-e in municipalities A and B, an NF-e for B finds position 1 and becomes
            // infNFe002001 under the existing DESC002; one for C is appended and opens DESC003.
            // The document count restarts at each change, so NF-e rows must be grouped by
            // municipality too, or section names would repeat.
            auto it = std::find(municipios.begin(), municipios.end(), codmun);
            if (it == municipios.end()) it = municipios.insert(municipios.end(), codmun);
            municipio = static_cast<int>(it - municipios.begin()) + 1;
            documento = 0;
            if (!ini.TemSecao(fmt::format("DESC{:03d}", municipio))) Descarga(ini, municipio, n);
            anterior = codmun;
        }
        ini.Secao(fmt::format("infNFe{:03d}{:03d}", municipio, ++documento));
        ini.Valor("chNFe", F(n, "chnfe"));
        ini.Valor("SegCodBarra", F(n, "segcodbarra"));
    }
}

// The payer's data comes from the document and is repeated in every instalment, as is the full
// list of components: two instalments with three components give Comp001001 to Comp002003. Without
// instalments no component is written.
void Pagamentos(TFiscalIni& ini, const TMDFeIniDados& dados) {
    int n = 0;
    for (const ordered_json& p : dados.Parcelas) {
        ini.Secao(fmt::format("infPag{:03d}", ++n));
        ini.Valor("xNome", F(dados.Documento, "infpag_xnome"));
        ini.Valor("CNPJCPF", F(dados.Documento, "infpag_cnpjcpf"));
        ini.Valor("vContrato", F(p, "vparcela", "0.00"));
        ini.Valor("indPag", F(dados.Documento, "infpag_indpag", "0"));
        int c = 0;
        for (const ordered_json& comp : dados.Componentes) {
            ini.Secao(fmt::format("Comp{:03d}{:03d}", n, ++c));
            ini.Valor("tpComp", F(comp, "tpcomp"));
            ini.Valor("vComp", F(comp, "vcomp", "0.00"));
            ini.Valor("xComp", F(comp, "xcomp"));
        }
    }
}
}  // namespace

std::string MontarMDFeINI(const TMDFeIniDados& dados, int tpAmb, std::string_view agora) {
    const ordered_json& d = dados.Documento;
    TFiscalIni ini;
    Ide(ini, d, tpAmb, agora);
    // One loading municipality at most, and no section at all when its code is empty.
    if (!F(d, "codmuncarrega").empty()) {
        ini.Secao("CARR001");
        ini.Valor("cMunCarrega", F(d, "codmuncarrega"));
        ini.Valor("xMunCarrega", F(d, "nommuncarrega"));
    }
    Emit(ini, d);
    // The default must match the one Ide writes for modal, or a document without the field would
    // declare road transport and lack its section. The comparison is on text, so "01" does not
    // count as "1".
    if (F(d, "modal", "1") == "1") Rodo(ini, d);
    Totais(ini, d);
    Pessoas(ini, dados);
    Documentos(ini, dados);
    Pagamentos(ini, dados);
    // The builder is given up here, so every section must have been written before this line.
    return std::move(ini).Texto();
}
