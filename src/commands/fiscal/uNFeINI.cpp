// The INI description of an NF-e/NFC-e draft handed to the fiscal service, which builds and signs the XML.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalContexto.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/uFiscalClock.hpp"
#include "core/uplatform.hpp"

namespace {
// Names are compared trimmed, upper-cased and without the accents of Portuguese; lower-case accented letters are
// mapped too, since upper() leaves them alone under the C collation.
#define VX_NOME_MUNICIPIO(expr)                                                                            \
    "translate(upper(trim(" expr                                                                           \
    ")), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç', " \
    "'AAAAAEEEEIIIIOOOOOUUUUCAAAAAEEEEIIIIOOOOOUUUUC')"

constexpr TSql kSqlCabecalho{"nfe.ini.cabecalho", R"sql(
SELECT n.id,
       COALESCE(n.nnf, 0) AS nnf,
       COALESCE(n.serie, 0) AS serie,
       COALESCE(n.tpamb, 2) AS tpamb,
       COALESCE(n.tpemis, 1) AS tpemis,
       COALESCE(n.tpnf, 1) AS tpnf,
       COALESCE(n.finnfe, 1) AS finnfe,
       COALESCE(n.indpres, 1) AS indpres,
       COALESCE(n.tpag, 99) AS tpag,
       n.mod,
       COALESCE(n.natop, 'VENDA') AS natop,
       COALESCE(n.refnfe, '') AS refnfe,
       COALESCE(to_char(n.demi, 'DD/MM/YYYY HH24:MI:SS'), '') AS demi_iso,
       COALESCE(to_char(n.dsaient, 'DD/MM/YYYY'), '') AS dsaient,
       COALESCE(n.cnf, CAST(10000000 + floor(random() * 90000000) AS integer)) AS cnf,
       COALESCE(n.cli_nome, '') AS cli_nome,
       COALESCE(n.cli_cnpjcpf, '') AS cli_cnpjcpf,
       COALESCE(n.cli_end, '') AS cli_end,
       COALESCE(n.cli_num, 0) AS cli_num,
       COALESCE(n.cli_bairro, '') AS cli_bairro,
       COALESCE(n.cli_cep, '') AS cli_cep,
       COALESCE(mc.cod, n.cli_codcidade, 0) AS cli_codcidade,
       COALESCE(n.cli_nomecidade, '') AS cli_nomecidade,
       COALESCE(n.cli_uf, '') AS cli_uf,
       COALESCE(n.cli_pais, 1058) AS cli_pais,
       COALESCE(n.cli_nomepais, 'Brasil') AS cli_nomepais,
       COALESCE(n.cli_inscst, '') AS cli_inscst,
       COALESCE(n.cli_fone, '') AS cli_fone,
       COALESCE(n.cli_email, '') AS cli_email,
       COALESCE(n.cli_consumidorfinal, FALSE) AS cli_consumidorfinal,
       COALESCE(n.indiedest, 9) AS indiedest,
       COALESCE(n.trans_frete, 9) AS trans_frete,
       COALESCE(n.trans_nome, '') AS trans_nome,
       COALESCE(n.trans_cnpjcpf, '') AS trans_cnpjcpf,
       COALESCE(n.trans_inscst, '') AS trans_inscst,
       COALESCE(n.trans_end, '') AS trans_end,
       COALESCE(n.trans_cidade, '') AS trans_cidade,
       COALESCE(n.trans_ufend, '') AS trans_ufend,
       COALESCE(n.trans_placa, '') AS trans_placa,
       COALESCE(n.trans_ufplc, '') AS trans_ufplc,
       COALESCE(n.trans_qtde, 0) AS trans_qtde,
       COALESCE(n.trans_especie, '') AS trans_especie,
       COALESCE(n.trans_marca, '') AS trans_marca,
       COALESCE(n.trans_num, 0) AS trans_num,
       CAST(COALESCE(n.trans_pesob, 0) AS double precision) AS trans_pesob,
       CAST(COALESCE(n.trans_pesol, 0) AS double precision) AS trans_pesol,
       COALESCE(n.infcpl, '') AS infcpl,
       COALESCE(n.adicionais, '') AS adicionais,
       CAST(COALESCE(n.vl_doc, 0) AS double precision) AS vl_doc,
       CAST(COALESCE(n.prcmarg, 0) AS double precision) AS prcmarg,
       CAST(COALESCE(n.aliqst, 0) AS double precision) AS aliqst,
       COALESCE(e.nome, '') AS emp_nome,
       COALESCE(e.fantazia, '') AS emp_fant,
       COALESCE(e.cnpj, '') AS emp_cnpj,
       COALESCE(e.insc_estadual, '') AS emp_ie,
       COALESCE(e.regime, 1) AS emp_crt,
       COALESCE(e.ender, '') AS emp_end,
       COALESCE(e.numero, 0) AS emp_num,
       COALESCE(e.bairro, '') AS emp_bairro,
       COALESCE(e.cep, '') AS emp_cep,
       COALESCE(e.cidade, '') AS emp_cidade,
       COALESCE(me.cod, e.codmuncp, 0) AS emp_codmuncp,
       COALESCE(e.uf, '') AS emp_uf,
       COALESCE(e.tel, '') AS emp_tel
  FROM nfe.nfe n
  LEFT JOIN public.empresa e ON e.cod = n.idemp
  LEFT JOIN LATERAL (
        SELECT m.cod FROM geral.muncp m
         WHERE m.codest = e.uf
           AND )sql" VX_NOME_MUNICIPIO("m.nome") " = " VX_NOME_MUNICIPIO("e.cidade") R"sql(
         ORDER BY m.id LIMIT 1) me ON TRUE
  LEFT JOIN LATERAL (
        SELECT m.cod FROM geral.muncp m
         WHERE m.codest = n.cli_uf
           AND )sql" VX_NOME_MUNICIPIO("m.nome") " = " VX_NOME_MUNICIPIO("n.cli_nomecidade") R"sql(
         ORDER BY m.id LIMIT 1) mc ON TRUE
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};
#undef VX_NOME_MUNICIPIO

constexpr TSql kSqlItens{"nfe.ini.itens", R"sql(
SELECT COALESCE(i.idprod, 0) AS idprod,
       COALESCE(i.nomeprd, '') AS nomeprd,
       COALESCE(i.codbarras, '') AS codbarras,
       COALESCE((SELECT p.digbrras FROM estoque.prdto p WHERE p.cod = i.idprod LIMIT 1), '') AS digbrras,
       COALESCE(i.ncm, '00000000') AS ncm,
       COALESCE(i.cst, 0) AS cst,
       COALESCE(i.cstipi, '99') AS cstipi,
       COALESCE(i.cstpis, '07') AS cstpis,
       COALESCE(i.cstcofins, '07') AS cstcofins,
       COALESCE(i.cfop, 5102) AS cfop,
       COALESCE(i.und, 'UN') AS und,
       CAST(COALESCE(i.qtda, 0) AS double precision) AS qtda,
       CAST(COALESCE(i.vunit, 0) AS double precision) AS vunit,
       CAST(COALESCE(i.vtot, 0) AS double precision) AS vtot,
       CAST(COALESCE(i.vdsc, 0) AS double precision) AS vdsc,
       COALESCE(i.orig, 0) AS orig,
       CAST(COALESCE(i.aliqicms, 0) AS double precision) AS aliqicms,
       CAST(COALESCE(i.vicms, 0) AS double precision) AS vicms,
       CAST(COALESCE(i.bsicms, 0) AS double precision) AS bsicms,
       CAST(COALESCE(i.aliqipi, 0) AS double precision) AS aliqipi,
       CAST(COALESCE(i.vipi, 0) AS double precision) AS vipi,
       CAST(COALESCE(i.aliqpis, 0) AS double precision) AS aliqpis,
       CAST(COALESCE(i.vpis, 0) AS double precision) AS vpis,
       CAST(COALESCE(i.aliqcofins, 0) AS double precision) AS aliqcofins,
       CAST(COALESCE(i.vcofins, 0) AS double precision) AS vcofins,
       CAST(COALESCE(i.bsicmsst, 0) AS double precision) AS bsicmsst,
       CAST(COALESCE(i.vicmsst, 0) AS double precision) AS vicmsst,
       COALESCE(i.xped, '') AS xped,
       COALESCE(i.nitemped, '') AS nitemped
  FROM nfe.nfeprod i
 WHERE i.idnfe = :id
 ORDER BY i.id
)sql"};

constexpr int kCSOSNValidos[] = {101, 102, 103, 201, 202, 203, 300, 400, 500, 900};

// One value per line: a stored line break would let a text add or override a key of the description.
std::string UmaLinha(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            out += '|';
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += '|';
        } else {
            out += c;
        }
    }
    return out;
}

bool SoDigitos(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A signed 64-bit integer written in full (an optional sign, then digits only).
bool EhInteiro64(std::string_view s) {
    int64_t v = 0;
    const char* first = s.data();
    if (!s.empty() && s.front() == '+') ++first;
    const auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && first != s.data() + s.size();
}

class TLinhas {
public:
    void Fixa(std::string_view line) {
        FTexto.append(line);
        FTexto.append("\r\n");
    }
    template <typename T>
    void Chave(std::string_view key, const T& value) {
        FTexto.append(key);
        if constexpr (std::is_convertible_v<const T&, std::string_view>)
            FTexto.append(UmaLinha(value));
        else
            FTexto.append(fmt::format("{}", value));
        FTexto.append("\r\n");
    }
    void Vazia() { FTexto.append("\r\n"); }
    std::string Texto() && { return std::move(FTexto); }

private:
    std::string FTexto;
};

std::string T(const ordered_json& row, const char* key) {
    return TCommandBase::ReadText(row, key);
}
int I(const ordered_json& row, const char* key) {
    return TCommandBase::ReadInt(row, key, 0);
}
double D(const ordered_json& row, const char* key) {
    return TCommandBase::ReadDecimal(row, key, 0);
}
}  // namespace

std::string DecFmt(double v, int d) {
    return fmt::format("{:.{}f}", v, d);
}

std::string TCommandNFe::GerarEANInterno(int idProd) {
    const std::string base = fmt::format("{:012d}", idProd);
    int soma = 0;
    for (size_t i = 0; i < 12 && i < base.size(); ++i) {
        const int digito = base[i] >= '0' && base[i] <= '9' ? base[i] - '0' : 0;
        soma += i % 2 == 0 ? digito : digito * 3;
    }
    return base + std::to_string((10 - soma % 10) % 10);
}

std::string TCommandNFe::GerarINIDocumento(int docId, int modelo) {
    return GerarINI(docId, modelo);
}

std::string TCommandNFe::GerarINI(int nfeId, int modelo) {
    const std::optional<ordered_json> cab = QueryOne(kSqlCabecalho, {{"id", nfeId}, {"idemp", CurrentCompanyID()}});
    if (!cab) throw std::runtime_error(fmt::format("NF-e não encontrada: {}", nfeId));
    const ordered_json itens = ExecuteQuery(kSqlItens, {{"id", nfeId}});
    if (!itens.is_array() || itens.empty()) throw std::runtime_error(fmt::format("NF-e sem itens: {}", nfeId));
    const TDocFiscalProfile perfil = GetDocFiscalProfile(modelo);
    const ordered_json& h = *cab;

    const auto modIt = h.find("mod");
    if (modIt != h.end() && modIt->is_string()) {
        const std::string mod = TrimCopy(modIt->get<std::string>());
        if (mod != std::to_string(modelo))
            throw std::runtime_error(fmt::format(
                "GerarINI: modelo no banco ({}) difere do modelo da operação ({})", mod.empty() ? "?" : mod, modelo
            ));
    }
    const std::string empCnpj = T(h, "emp_cnpj");
    if (TrimCopy(empCnpj).empty()) throw std::runtime_error("GerarINI: CNPJ do emitente ausente");
    if (I(h, "serie") < 1) throw std::runtime_error("GerarINI: série inválida");
    if (I(h, "nnf") < 1) throw std::runtime_error("GerarINI: número da NF-e inválido");
    std::string dhEmi;
    if (modelo == 65) {
        if (!FiscalClock) throw std::runtime_error("[FiscalClock] relógio fiscal não iniciado");
        dhEmi = FiscalClock->GetEmissionTimeStr();
    } else {
        dhEmi = T(h, "demi_iso");
    }
    if (dhEmi.empty()) throw std::runtime_error("GerarINI: data de emissão (demi) ausente");
    const std::string dsaient = T(h, "dsaient");

    const int empCodMun = I(h, "emp_codmuncp");
    const int empCrt = I(h, "emp_crt");
    const int indIEDest = I(h, "indiedest");
    const std::string cliUf = T(h, "cli_uf");
    const std::string empUf = T(h, "emp_uf");

    TLinhas ini;
    ini.Fixa("[infNFe]");
    ini.Fixa("Versao=4.00");
    ini.Vazia();

    ini.Fixa("[Identificacao]");
    ini.Chave("cUF=", empCodMun / 100000);
    ini.Chave("cNF=", fmt::format("{:08d}", I(h, "cnf")));
    ini.Chave("natOp=", T(h, "natop"));
    ini.Chave("Modelo=", modelo);
    ini.Chave("Serie=", I(h, "serie"));
    ini.Chave("nNF=", I(h, "nnf"));
    ini.Chave("dhEmi=", dhEmi);
    ini.Chave("dhSaiEnt=", dsaient.empty() ? dhEmi : dsaient + " 00:00:00");
    ini.Chave("tpNF=", I(h, "tpnf"));
    ini.Chave("idDest=", !cliUf.empty() && cliUf == empUf ? 1 : 2);
    ini.Chave("cMunFG=", empCodMun);
    ini.Fixa(perfil.ImpressaoTermica ? "tpImp=4" : "tpImp=1");
    ini.Chave("tpEmi=", I(h, "tpemis"));
    ini.Chave("finNFe=", I(h, "finnfe"));
    if (perfil.ExigeConsumidorFinal)
        ini.Fixa("indFinal=1");
    else
        ini.Chave("indFinal=", TCommandBase::ReadBool(h, "cli_consumidorfinal", false) || indIEDest == 9 ? 1 : 0);
    if (perfil.ExigeOperacaoPresencial)
        ini.Fixa("indPres=1");
    else
        ini.Chave("indPres=", I(h, "indpres"));
    ini.Fixa("procEmi=0");
    ini.Fixa("verProc=VexaERP-1.00");
    ini.Chave("tpAmb=", I(h, "tpamb"));
    ini.Vazia();

    const std::string refNFe = TrimCopy(T(h, "refnfe"));
    if (!refNFe.empty()) {
        if (refNFe.size() != 44)
            throw std::runtime_error(fmt::format(
                "Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos {})", refNFe.size()
            ));
        if (!SoDigitos(refNFe)) throw std::runtime_error("Chave da NF-e referenciada inválida: use somente números");
        ini.Fixa("[NFRef001]");
        ini.Fixa("Tipo=NFE");
        ini.Chave("refNFe=", refNFe);
        ini.Vazia();
    }

    ini.Fixa("[Emitente]");
    ini.Chave("CNPJCPF=", empCnpj);
    ini.Chave("xNome=", T(h, "emp_nome"));
    ini.Chave("xFant=", T(h, "emp_fant"));
    ini.Chave("IE=", T(h, "emp_ie"));
    ini.Chave("CRT=", empCrt);
    ini.Chave("xLgr=", T(h, "emp_end"));
    ini.Chave("nro=", I(h, "emp_num"));
    ini.Chave("xBairro=", T(h, "emp_bairro"));
    ini.Chave("cMun=", empCodMun);
    ini.Chave("xMun=", T(h, "emp_cidade"));
    ini.Chave("UF=", empUf);
    ini.Chave("CEP=", T(h, "emp_cep"));
    ini.Fixa("cPais=1058");
    ini.Fixa("xPais=Brasil");
    ini.Chave("fone=", T(h, "emp_tel"));
    ini.Vazia();

    if (perfil.ExigeDestinatario || !TrimCopy(T(h, "cli_cnpjcpf")).empty()) {
        ini.Fixa("[Destinatario]");
        ini.Chave("CNPJCPF=", T(h, "cli_cnpjcpf"));
        ini.Chave("xNome=", T(h, "cli_nome"));
        if (perfil.PermiteIEDestinatario) {
            ini.Chave("IE=", T(h, "cli_inscst"));
            ini.Chave("indIEDest=", indIEDest);
        } else {
            ini.Fixa("IE=");
            ini.Fixa("indIEDest=9");
        }
        ini.Chave("email=", T(h, "cli_email"));
        if (perfil.ExigeDestinatario || !TrimCopy(T(h, "cli_end")).empty()) {
            ini.Chave("xLgr=", T(h, "cli_end"));
            ini.Chave("nro=", I(h, "cli_num"));
            ini.Chave("xBairro=", T(h, "cli_bairro"));
            ini.Chave("cMun=", I(h, "cli_codcidade"));
            ini.Chave("xMun=", T(h, "cli_nomecidade"));
            ini.Chave("UF=", cliUf);
            ini.Chave("CEP=", T(h, "cli_cep"));
            ini.Chave("cPais=", I(h, "cli_pais"));
            ini.Chave("xPais=", T(h, "cli_nomepais"));
        }
        ini.Chave("fone=", T(h, "cli_fone"));
        ini.Vazia();
    }

    const double prcmarg = D(h, "prcmarg");
    const double aliqst = D(h, "aliqst");
    double totBC = 0, totICMS = 0, totBCST = 0, totST = 0, totProd = 0, totDesc = 0, totIPI = 0, totPIS = 0,
           totCOFINS = 0;
    int n = 0;
    for (const ordered_json& it : itens) {
        ++n;
        const int idProd = I(it, "idprod");
        std::string ean = TrimCopy(T(it, "codbarras"));
        const std::string dig = TrimCopy(T(it, "digbrras"));
        if (ean.size() == 12 && dig.size() == 1) ean += dig;
        const bool eanValido =
            (ean.size() == 8 || ean.size() == 12 || ean.size() == 13 || ean.size() == 14) && EhInteiro64(ean);
        if (!eanValido) ean = GerarEANInterno(idProd);

        const std::string und = T(it, "und");
        const double qtda = D(it, "qtda"), vunit = D(it, "vunit"), vtot = D(it, "vtot"), vdsc = D(it, "vdsc");
        ini.Fixa(fmt::format("[Produto{:03d}]", n));
        ini.Chave("nItem=", n);
        ini.Chave("cProd=", idProd);
        ini.Chave("cEAN=", ean);
        ini.Chave("xProd=", T(it, "nomeprd"));
        ini.Chave("NCM=", T(it, "ncm"));
        ini.Chave("CFOP=", I(it, "cfop"));
        ini.Chave("uCom=", und);
        ini.Chave("qCom=", DecFmt(qtda, 4));
        ini.Chave("vUnCom=", DecFmt(vunit, 4));
        ini.Chave("vProd=", DecFmt(vtot, 2));
        ini.Chave("cEANTrib=", ean);
        ini.Chave("uTrib=", und);
        ini.Chave("qTrib=", DecFmt(qtda, 4));
        ini.Chave("vUnTrib=", DecFmt(vunit, 4));
        if (vdsc > 0.001) ini.Chave("vDesc=", DecFmt(vdsc, 2));
        ini.Fixa("indTot=1");
        ini.Fixa("vTotTrib=0.00");
        ini.Vazia();

        const int cst = I(it, "cst");
        ini.Fixa(fmt::format("[ICMS{:03d}]", n));
        ini.Chave("orig=", I(it, "orig"));
        if (empCrt == 1) {
            if (std::find(std::begin(kCSOSNValidos), std::end(kCSOSNValidos), cst) == std::end(kCSOSNValidos))
                throw std::runtime_error(fmt::format(
                    "Item {}: CSOSN {} inválido para emitente do Simples Nacional. Informe 101, 102, 103, 201, 202, "
                    "203, 300, 400, 500 ou 900.",
                    n,
                    cst
                ));
            const bool paraNaoContribuinte = indIEDest == 9 && (cst == 101 || cst == 201 || cst == 202 || cst == 203);
            ini.Chave("CSOSN=", fmt::format("{:03d}", paraNaoContribuinte ? 102 : cst));
        } else {
            ini.Chave("CST=", fmt::format("{:02d}", cst));
        }
        ini.Fixa("modBC=3");
        const double bsicms = D(it, "bsicms"), vicms = D(it, "vicms");
        ini.Chave("pICMS=", DecFmt(D(it, "aliqicms"), 2));
        ini.Chave("vBC=", DecFmt(bsicms, 2));
        ini.Chave("vICMS=", DecFmt(vicms, 2));
        const double bsicmsst = D(it, "bsicmsst"), vicmsst = D(it, "vicmsst");
        if (vicmsst > 0.001) {
            ini.Fixa("modBCST=4");
            ini.Chave("pMVAST=", DecFmt(prcmarg, 2));
            ini.Chave("pICMSST=", DecFmt(aliqst, 2));
            ini.Chave("vBCST=", DecFmt(bsicmsst, 2));
            ini.Chave("vICMSST=", DecFmt(vicmsst, 2));
        }
        ini.Vazia();

        const double aliqipi = D(it, "aliqipi"), vipi = D(it, "vipi");
        if (aliqipi > 0.001) {
            ini.Fixa(fmt::format("[IPI{:03d}]", n));
            ini.Chave("CST=", T(it, "cstipi"));
            ini.Chave("vBC=", DecFmt(vtot, 2));
            ini.Chave("pIPI=", DecFmt(aliqipi, 2));
            ini.Chave("vIPI=", DecFmt(vipi, 2));
            ini.Vazia();
        }

        const double vpis = D(it, "vpis"), vcofins = D(it, "vcofins");
        ini.Fixa(fmt::format("[PIS{:03d}]", n));
        ini.Chave("CST=", T(it, "cstpis"));
        ini.Chave("vBC=", DecFmt(vtot, 2));
        ini.Chave("pPIS=", DecFmt(D(it, "aliqpis"), 2));
        ini.Chave("vPIS=", DecFmt(vpis, 2));
        ini.Vazia();

        ini.Fixa(fmt::format("[COFINS{:03d}]", n));
        ini.Chave("CST=", T(it, "cstcofins"));
        ini.Chave("vBC=", DecFmt(vtot, 2));
        ini.Chave("pCOFINS=", DecFmt(D(it, "aliqcofins"), 2));
        ini.Chave("vCOFINS=", DecFmt(vcofins, 2));
        const std::string xped = T(it, "xped");
        if (!xped.empty()) {
            ini.Chave("xPed=", xped);
            ini.Chave("nItemPed=", T(it, "nitemped"));
        }
        ini.Vazia();

        totBC += bsicms;
        totICMS += vicms;
        totBCST += bsicmsst;
        totST += vicmsst;
        totProd += vtot;
        totDesc += vdsc;
        totIPI += vipi;
        totPIS += vpis;
        totCOFINS += vcofins;
    }

    const double vlDoc = D(h, "vl_doc");
    ini.Fixa("[Total]");
    ini.Chave("vBC=", DecFmt(totBC, 2));
    ini.Chave("vICMS=", DecFmt(totICMS, 2));
    ini.Fixa("vICMSDeson=0.00");
    ini.Chave("vBCST=", DecFmt(totBCST, 2));
    ini.Chave("vST=", DecFmt(totST, 2));
    ini.Chave("vProd=", DecFmt(totProd, 2));
    ini.Fixa("vFrete=0.00");
    ini.Fixa("vSeg=0.00");
    ini.Chave("vDesc=", DecFmt(totDesc, 2));
    ini.Fixa("vII=0.00");
    ini.Chave("vIPI=", DecFmt(totIPI, 2));
    ini.Fixa("vIPIDevol=0.00");
    ini.Chave("vPIS=", DecFmt(totPIS, 2));
    ini.Chave("vCOFINS=", DecFmt(totCOFINS, 2));
    ini.Fixa("vOutro=0.00");
    ini.Chave("vNF=", DecFmt(vlDoc, 2));
    ini.Vazia();

    const int tpag = I(h, "tpag");
    ini.Fixa("[Pag001]");
    ini.Chave("tPag=", fmt::format("{:02d}", tpag));
    ini.Chave("vPag=", DecFmt(vlDoc, 2));
    ini.Fixa("indPag=0");
    if (tpag == 3 || tpag == 4) {
        ini.Fixa("tpIntegra=2");
        ini.Fixa("tBand=99");
        ini.Fixa("cAut=000000");
    }
    ini.Vazia();

    ini.Fixa("[Transportador]");
    if (perfil.PermiteTransportador) {
        ini.Chave("modFrete=", I(h, "trans_frete"));
        if (!T(h, "trans_nome").empty()) {
            const std::string doc = T(h, "trans_cnpjcpf");
            if (!doc.empty()) ini.Chave("CNPJCPF=", NormalizarDocumentoTransporte(doc));
            ini.Chave("xNome=", T(h, "trans_nome"));
            ini.Chave("IE=", T(h, "trans_inscst"));
            ini.Chave("xEnder=", T(h, "trans_end"));
            ini.Chave("xMun=", T(h, "trans_cidade"));
            ini.Chave("UF=", T(h, "trans_ufend"));
        }
        if (!T(h, "trans_placa").empty()) {
            ini.Chave("placa=", T(h, "trans_placa"));
            ini.Chave("UF_veiculo=", T(h, "trans_ufplc"));
        }
        if (I(h, "trans_qtde") > 0) {
            ini.Chave("qVol=", DecFmt(I(h, "trans_qtde"), 0));
            ini.Chave("esp=", T(h, "trans_especie"));
            ini.Chave("marca=", T(h, "trans_marca"));
            ini.Chave("nVol=", DecFmt(I(h, "trans_num"), 0));
            ini.Chave("pesoB=", DecFmt(D(h, "trans_pesob"), 3));
            ini.Chave("pesoL=", DecFmt(D(h, "trans_pesol"), 3));
        }
    } else {
        ini.Fixa("modFrete=9");
    }
    ini.Vazia();

    const std::string infCpl = T(h, "infcpl");
    const std::string adicionais = T(h, "adicionais");
    if (!infCpl.empty() || !adicionais.empty()) {
        ini.Fixa("[infAdic]");
        if (!infCpl.empty()) ini.Chave("infCpl=", infCpl);
        if (!adicionais.empty()) ini.Chave("infAdFisco=", adicionais);
        ini.Vazia();
    }
    return std::move(ini).Texto();
}
