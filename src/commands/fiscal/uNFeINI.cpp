// The INI description of an NF-e/NFC-e draft handed to the fiscal service, which builds and signs the XML.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalContexto.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalIni.hpp"
#include "core/uFiscalClock.hpp"
#include "core/uValoresLinha.hpp"
#include "core/uplatform.hpp"

namespace {
// Municipalities are matched by name: trimmed, upper-cased and without the accents of Portuguese; lower-case
// accented letters are mapped too, since upper() leaves them alone under the C collation.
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
       COALESCE(n.cnf, CAST(substring(n.idnfe FROM '^[0-9]{35}([0-9]{8})[0-9]$') AS integer),
                CAST(10000000 + floor(random() * 90000000) AS integer)) AS cnf,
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
           AND translate(upper(trim(m.nome)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                         'AAAAAEEEEIIIIOOOOOUUUUCAAAAAEEEEIIIIOOOOOUUUUC')
             = translate(upper(trim(e.cidade)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                         'AAAAAEEEEIIIIOOOOOUUUUCAAAAAEEEEIIIIOOOOOUUUUC')
         ORDER BY m.id LIMIT 1) me ON TRUE
  LEFT JOIN LATERAL (
        SELECT m.cod FROM geral.muncp m
         WHERE m.codest = n.cli_uf
           AND translate(upper(trim(m.nome)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                         'AAAAAEEEEIIIIOOOOOUUUUCAAAAAEEEEIIIIOOOOOUUUUC')
             = translate(upper(trim(n.cli_nomecidade)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇàáâãäèéêëìíîïòóôõöùúûüç',
                         'AAAAAEEEEIIIIOOOOOUUUUCAAAAAEEEEIIIIOOOOOUUUUC')
         ORDER BY m.id LIMIT 1) mc ON TRUE
 WHERE n.id = :id AND n.idemp = :idemp
)sql"};

// The order by i.id decides the item numbers: the lowest id becomes Produto001. Null columns are
// replaced here, so the writers see a usable value, such as CFOP 5102 or unit UN. The check digit
// comes from a subquery with LIMIT 1 rather than a join, so a missing or repeated product can
// neither drop nor duplicate an item. There is no company filter; the header query is the one that
// ties the document to its company.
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

// The CSOSN codes EscreverSituacaoICMS accepts. The refusal message there spells out the same
// list, so both have to change together.
constexpr int kCSOSNValidos[] = {101, 102, 103, 201, 202, 203, 300, 400, 500, 900};

// An empty text is not a number: without the first test it would pass, since nothing in it is a
// non-digit.
bool SoDigitos(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A signed 64-bit integer written in full (an optional sign, then digits only).
bool EhInteiro64(std::string_view s) {
    // from_chars reports overflow through ec, so a digit run too long for 64 bits is refused
    // instead of wrapping round.
    int64_t v = 0;
    const char* first = s.data();
    // from_chars accepts a leading "-" but not a "+", so the plus sign is stepped over by hand.
    if (!s.empty() && s.front() == '+') ++first;
    const auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    // The parse has to consume the whole text: "123a" stops at "a" and is refused. An empty text
    // or a lone "+" leaves nothing to parse and fails too.
    return ec == std::errc() && p == s.data() + s.size() && first != s.data() + s.size();
}

// The header row and what several sections derive from it, read and checked once.
struct TCabecalhoINI {
    // A reference to the caller's row, not a copy: the row must outlive this struct, as cab does
    // in GerarINI.
    const ordered_json& H;
    // Chosen by the operation's model. The section writers ask this profile what to demand, allow
    // or force, so most of them never compare model numbers themselves.
    TDocFiscalProfile Perfil;
    int Modelo = 0;
    std::string DhEmi{};
    // Written both as cMunFG and as the issuer's cMun, so the two cannot differ.
    int EmpCodMun = 0;
    int EmpCrt = 0;
    int IndIEDest = 0;
    std::string CliUf{};
    std::string EmpUf{};
};

// Sums of the items, written in [Total].
struct TTotaisINI {
    // The sums start at zero and stay unrounded while the items are added; rounding to two places
    // happens when EscreverTotal prints them.
    double BC = 0, ICMS = 0, BCST = 0, ST = 0, Prod = 0, Desc = 0, IPI = 0, PIS = 0, COFINS = 0;
};

// The emission time: the fiscal clock's for an NFC-e, the stored one for an NF-e.
std::string DataEmissao(const ordered_json& h, int modelo) {
    // Despite its key, demi_iso is formatted by the query as DD/MM/YYYY HH24:MI:SS. A null
    // emission time arrives as an empty text, which LerCabecalho refuses.
    if (modelo != 65) return TCommandBase::ReadText(h, "demi_iso");
    // The clock is a global that has to be started before an NFC-e is described; without this test
    // the next line would dereference null.
    if (!FiscalClock) throw std::runtime_error("[FiscalClock] relógio fiscal não iniciado");
    return FiscalClock->GetEmissionTimeStr();
}

// Refusals in this order; a draft without a stored model takes the operation's.
TCabecalhoINI LerCabecalho(const ordered_json& h, int modelo) {
    // The fields not named here keep the defaults of the struct and are filled only after the
    // checks below have passed.
    TCabecalhoINI c{.H = h, .Perfil = GetDocFiscalProfile(modelo), .Modelo = modelo};
    const std::string operacao = std::to_string(modelo);
    // The query leaves mod without a COALESCE, so a null can still be told apart and takes the
    // fallback. The stored text is trimmed, so "55 " matches operation 55, while a stored 65 is
    // refused for it.
    if (const std::string mod = TrimCopy(TCommandBase::ReadText(h, "mod", operacao)); mod != operacao)
        throw std::runtime_error(fmt::format(
            "GerarINI: modelo no banco ({}) difere do modelo da operação ({})", mod.empty() ? "?" : mod, modelo
        ));
    if (TrimCopy(TCommandBase::ReadText(h, "emp_cnpj")).empty())
        throw std::runtime_error("GerarINI: CNPJ do emitente ausente");
    // The query turns a null series or number into 0, so a draft that was never numbered is
    // stopped by these two checks.
    if (TCommandBase::ReadInt(h, "serie") < 1) throw std::runtime_error("GerarINI: série inválida");
    if (TCommandBase::ReadInt(h, "nnf") < 1) throw std::runtime_error("GerarINI: número da NF-e inválido");
    c.DhEmi = DataEmissao(h, modelo);
    if (c.DhEmi.empty()) throw std::runtime_error("GerarINI: data de emissão (demi) ausente");
    // The query prefers the municipality found by name within the company's state, then the code
    // stored on the company, then 0. This is the value tested against the state below.
    c.EmpCodMun = TCommandBase::ReadInt(h, "emp_codmuncp");
    c.EmpCrt = TCommandBase::ReadInt(h, "emp_crt");
    c.IndIEDest = TCommandBase::ReadInt(h, "indiedest");
    c.CliUf = TCommandBase::ReadText(h, "cli_uf");
    c.EmpUf = TCommandBase::ReadText(h, "emp_uf");
    // The municipality the description names must lie in the state its key carries.
    if (std::string recusa = FiscalRecusaUfEmitente(c.EmpUf, std::to_string(c.EmpCodMun)); !recusa.empty())
        throw std::runtime_error("GerarINI: " + recusa);
    return c;
}

void EscreverInfNFe(TFiscalIni& ini) {
    ini.Secao("infNFe");
    ini.Valor("Versao", "4.00");
    ini.Vazia();
}

void EscreverIdentificacao(TFiscalIni& ini, const TCabecalhoINI& c) {
    const ordered_json& h = c.H;
    const std::string dsaient = TCommandBase::ReadText(h, "dsaient");
    ini.Secao("Identificacao");
    // The key is checked against the company's state: the description takes its code from the same place.
    ini.Valor("cUF", std::string(FiscalCodigoUf(c.EmpUf)));
    // Padded to eight digits, so 1234 becomes "00001234". The query takes the stored cnf first,
    // then digits 36 to 43 of a 44-digit idnfe, and only then a random number from 10000000 to
    // 99999999. With neither stored, each call draws again, so two runs over the same draft can
    // differ here.
    ini.Valor("cNF", fmt::format("{:08d}", TCommandBase::ReadInt(h, "cnf")));
    ini.Valor("natOp", TCommandBase::ReadText(h, "natop"));
    ini.Valor("Modelo", c.Modelo);
    ini.Valor("Serie", TCommandBase::ReadInt(h, "serie"));
    ini.Valor("nNF", TCommandBase::ReadInt(h, "nnf"));
    ini.Valor("dhEmi", c.DhEmi);
    // The query formats dsaient as a date without a time, so midnight is appended: "15/03/2024"
    // becomes "15/03/2024 00:00:00". Without an exit date the emission time is repeated.
    ini.Valor("dhSaiEnt", dsaient.empty() ? c.DhEmi : dsaient + " 00:00:00");
    ini.Valor("tpNF", TCommandBase::ReadInt(h, "tpnf"));
    ini.Valor("idDest", !c.CliUf.empty() && c.CliUf == c.EmpUf ? 1 : 2);
    ini.Valor("cMunFG", c.EmpCodMun);
    // In the NF-e layout, 4 selects the NFC-e receipt and 1 the portrait DANFE.
    ini.Valor("tpImp", c.Perfil.ImpressaoTermica ? 4 : 1);
    ini.Valor("tpEmi", TCommandBase::ReadInt(h, "tpemis"));
    ini.Valor("finNFe", TCommandBase::ReadInt(h, "finnfe"));
    // Where the model does not force a final consumer, either the draft's flag or an indiedest of
    // 9, a non-contributor, is enough. A draft with a false flag and indiedest 1 gives 0; a null
    // indiedest arrives as 9 and gives 1.
    if (c.Perfil.ExigeConsumidorFinal)
        ini.Valor("indFinal", "1");
    else
        ini.Valor("indFinal", TCommandBase::ReadBool(h, "cli_consumidorfinal", false) || c.IndIEDest == 9 ? 1 : 0);
    if (c.Perfil.ExigeOperacaoPresencial)
        ini.Valor("indPres", "1");
    else
        ini.Valor("indPres", TCommandBase::ReadInt(h, "indpres"));
    ini.Valor("procEmi", "0");
    ini.Valor("verProc", "VexaERP-1.00");
    // A draft without a stored environment arrives as 2, the test environment, so a null cannot
    // describe a production document.
    ini.Valor("tpAmb", TCommandBase::ReadInt(h, "tpamb"));
    ini.Vazia();
}

// The referenced NF-e, when the draft names one; a malformed key is refused.
void EscreverReferencia(TFiscalIni& ini, const ordered_json& h) {
    // Trimming comes first, so a null, an empty and a blank key all mean that there is no
    // reference and the section is left out.
    const std::string refNFe = TrimCopy(TCommandBase::ReadText(h, "refnfe"));
    if (refNFe.empty()) return;
    // Length and digits are tested separately so that the message can say which is wrong: 43
    // digits report the count, 44 characters with a letter report the digits.
    if (refNFe.size() != 44)
        throw std::runtime_error(fmt::format(
            "Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos {})", refNFe.size()
        ));
    if (!SoDigitos(refNFe)) throw std::runtime_error("Chave da NF-e referenciada inválida: use somente números");
    // The section number is fixed because a draft holds a single refnfe.
    ini.Secao("NFRef001");
    ini.Valor("Tipo", "NFE");
    ini.Valor("refNFe", refNFe);
    ini.Vazia();
}

// State and municipality come from the checked header fields, and the rest straight from the
// company's columns. The country is fixed as Brazil, whereas the recipient's is read from the
// draft.
void EscreverEmitente(TFiscalIni& ini, const TCabecalhoINI& c) {
    const ordered_json& h = c.H;
    ini.Secao("Emitente");
    ini.Valor("CNPJCPF", TCommandBase::ReadText(h, "emp_cnpj"));
    ini.Valor("xNome", TCommandBase::ReadText(h, "emp_nome"));
    ini.Valor("xFant", TCommandBase::ReadText(h, "emp_fant"));
    ini.Valor("IE", TCommandBase::ReadText(h, "emp_ie"));
    ini.Valor("CRT", c.EmpCrt);
    ini.Valor("xLgr", TCommandBase::ReadText(h, "emp_end"));
    ini.Valor("nro", TCommandBase::ReadInt(h, "emp_num"));
    ini.Valor("xBairro", TCommandBase::ReadText(h, "emp_bairro"));
    ini.Valor("cMun", c.EmpCodMun);
    ini.Valor("xMun", TCommandBase::ReadText(h, "emp_cidade"));
    ini.Valor("UF", c.EmpUf);
    ini.Valor("CEP", TCommandBase::ReadText(h, "emp_cep"));
    ini.Valor("cPais", "1058");
    ini.Valor("xPais", "Brasil");
    ini.Valor("fone", TCommandBase::ReadText(h, "emp_tel"));
    ini.Vazia();
}

// Opens no section of its own: it adds keys to the one that is current, so it may only be called
// while Destinatario is being written.
void EscreverEnderecoDestinatario(TFiscalIni& ini, const TCabecalhoINI& c) {
    const ordered_json& h = c.H;
    ini.Valor("xLgr", TCommandBase::ReadText(h, "cli_end"));
    ini.Valor("nro", TCommandBase::ReadInt(h, "cli_num"));
    ini.Valor("xBairro", TCommandBase::ReadText(h, "cli_bairro"));
    // The municipality matched by name within the recipient's state wins over the code stored on
    // the draft; if neither exists, 0 is written.
    ini.Valor("cMun", TCommandBase::ReadInt(h, "cli_codcidade"));
    ini.Valor("xMun", TCommandBase::ReadText(h, "cli_nomecidade"));
    ini.Valor("UF", c.CliUf);
    ini.Valor("CEP", TCommandBase::ReadText(h, "cli_cep"));
    ini.Valor("cPais", TCommandBase::ReadInt(h, "cli_pais"));
    ini.Valor("xPais", TCommandBase::ReadText(h, "cli_nomepais"));
}

// Written when the model requires a recipient or the draft names one; the address likewise.
void EscreverDestinatario(TFiscalIni& ini, const TCabecalhoINI& c) {
    const ordered_json& h = c.H;
    const bool exige = c.Perfil.ExigeDestinatario;
    // For a model that does not require a recipient, the document number decides: a draft with a
    // name but a blank CNPJ/CPF gets no section at all.
    if (!exige && TrimCopy(TCommandBase::ReadText(h, "cli_cnpjcpf")).empty()) return;
    ini.Secao("Destinatario");
    ini.Valor("CNPJCPF", TCommandBase::ReadText(h, "cli_cnpjcpf"));
    ini.Valor("xNome", TCommandBase::ReadText(h, "cli_nome"));
    // A model that does not allow the recipient's state registration gets an empty IE and the
    // non-contributor code 9, whatever the draft holds.
    if (c.Perfil.PermiteIEDestinatario) {
        ini.Valor("IE", TCommandBase::ReadText(h, "cli_inscst"));
        ini.Valor("indIEDest", c.IndIEDest);
    } else {
        ini.Valor("IE", "");
        ini.Valor("indIEDest", "9");
    }
    ini.Valor("email", TCommandBase::ReadText(h, "cli_email"));
    // An optional recipient without a street gets no address keys at all, rather than a block of
    // empty ones. A required recipient always gets them, even when they are blank.
    if (exige || !TrimCopy(TCommandBase::ReadText(h, "cli_end")).empty()) EscreverEnderecoDestinatario(ini, c);
    ini.Valor("fone", TCommandBase::ReadText(h, "cli_fone"));
    ini.Vazia();
}

// The stored bar code (12 digits completed by the product's check digit) when it is a valid GTIN, else an
// internal EAN-13 of the product.
std::string EanDoItem(const ordered_json& it) {
    std::string ean = TrimCopy(TCommandBase::ReadText(it, "codbarras"));
    const std::string dig = TrimCopy(TCommandBase::ReadText(it, "digbrras"));
    // Both conditions matter: a 12-character code with check digit "5" grows to 13 characters, but
    // without a single-character digit it stays at 12, a length that is accepted below as it is.
    if (ean.size() == 12 && dig.size() == 1) ean += dig;
    const bool valido =
        (ean.size() == 8 || ean.size() == 12 || ean.size() == 13 || ean.size() == 14) && EhInteiro64(ean);
    // Without a usable code, the product id stands in: an empty bar code on product 123 gives
    // "0000000001236".
    return valido ? ean : TCommandNFe::GerarEANInterno(TCommandBase::ReadInt(it, "idprod"));
}

// The number n is padded to three digits and reused by the ICMS, IPI, PIS and COFINS writers; that
// shared suffix ties the sections of one item together.
void EscreverProduto(TFiscalIni& ini, int n, const ordered_json& it) {
    // Worked out once and written as both cEAN and cEANTrib. Unit, quantity and unit price are
    // likewise repeated, so the commercial and the taxable figures agree.
    const std::string ean = EanDoItem(it);
    const std::string und = TCommandBase::ReadText(it, "und");
    const double qtda = TCommandBase::ReadDecimal(it, "qtda"), vunit = TCommandBase::ReadDecimal(it, "vunit");
    const double vdsc = TCommandBase::ReadDecimal(it, "vdsc");
    ini.Secao(fmt::format("Produto{:03d}", n));
    ini.Valor("nItem", n);
    ini.Valor("cProd", TCommandBase::ReadInt(it, "idprod"));
    ini.Valor("cEAN", ean);
    ini.Valor("xProd", TCommandBase::ReadText(it, "nomeprd"));
    ini.Valor("NCM", TCommandBase::ReadText(it, "ncm"));
    ini.Valor("CFOP", TCommandBase::ReadInt(it, "cfop"));
    ini.Valor("uCom", und);
    ini.Valor("qCom", DecFmt(qtda, 4));
    ini.Valor("vUnCom", DecFmt(vunit, 4));
    // The line total is the stored vtot and is not recomputed from quantity times price, which are
    // printed here with only four decimals.
    ini.Valor("vProd", DecFmt(TCommandBase::ReadDecimal(it, "vtot"), 2));
    ini.Valor("cEANTrib", ean);
    ini.Valor("uTrib", und);
    ini.Valor("qTrib", DecFmt(qtda, 4));
    ini.Valor("vUnTrib", DecFmt(vunit, 4));
    // An item without a discount gets no vDesc key, rather than one holding zero.
    if (vdsc > 0.001) ini.Valor("vDesc", DecFmt(vdsc, 2));
    ini.Valor("indTot", "1");
    ini.Valor("vTotTrib", "0.00");
    ini.Vazia();
}

// CSOSN for an emitter of the Simples Nacional (the credit codes become 102 towards a non-contributor), CST for
// any other.
void EscreverSituacaoICMS(TFiscalIni& ini, int n, int cst, const TCabecalhoINI& c) {
    // The cst column holds either kind of code, and the company's regime decides how it is read.
    // Regime 1 takes it as a CSOSN; any other writes it as a two-digit CST, so 0 becomes "00".
    if (c.EmpCrt != 1) {
        ini.Valor("CST", fmt::format("{:02d}", cst));
        return;
    }
    // A null cst arrives from the query as 0, which is not in the list, so an item with no code is
    // refused here for regime 1. The message carries the item number so that the line can be
    // found.
    if (std::find(std::begin(kCSOSNValidos), std::end(kCSOSNValidos), cst) == std::end(kCSOSNValidos))
        throw std::runtime_error(fmt::format(
            "Item {}: CSOSN {} inválido para emitente do Simples Nacional. Informe 101, 102, 103, 201, 202, 203, 300, "
            "400, 500 ou 900.",
            n,
            cst
        ));
    // With indiedest 9, code 101 is written as "102", while 500 stays "500". With any other
    // indiedest the stored code goes out unchanged.
    const bool paraNaoContribuinte = c.IndIEDest == 9 && (cst == 101 || cst == 201 || cst == 202 || cst == 203);
    ini.Valor("CSOSN", fmt::format("{:03d}", paraNaoContribuinte ? 102 : cst));
}

// Each item gets this section, with base, rate and amount copied from the stored columns; nothing
// is calculated here.
void EscreverICMS(TFiscalIni& ini, int n, const ordered_json& it, const TCabecalhoINI& c) {
    ini.Secao(fmt::format("ICMS{:03d}", n));
    ini.Valor("orig", TCommandBase::ReadInt(it, "orig"));
    EscreverSituacaoICMS(ini, n, TCommandBase::ReadInt(it, "cst"), c);
    ini.Valor("modBC", "3");
    ini.Valor("pICMS", DecFmt(TCommandBase::ReadDecimal(it, "aliqicms"), 2));
    ini.Valor("vBC", DecFmt(TCommandBase::ReadDecimal(it, "bsicms"), 2));
    ini.Valor("vICMS", DecFmt(TCommandBase::ReadDecimal(it, "vicms"), 2));
    // The substitution keys appear only when the item has a substitution amount, so ordinary items
    // carry none of them.
    if (const double vicmsst = TCommandBase::ReadDecimal(it, "vicmsst"); vicmsst > 0.001) {
        ini.Valor("modBCST", "4");
        // Margin and substitution rate come from the header row, so all the items of a document
        // share them; the base and the amount below belong to the item.
        ini.Valor("pMVAST", DecFmt(TCommandBase::ReadDecimal(c.H, "prcmarg"), 2));
        ini.Valor("pICMSST", DecFmt(TCommandBase::ReadDecimal(c.H, "aliqst"), 2));
        ini.Valor("vBCST", DecFmt(TCommandBase::ReadDecimal(it, "bsicmsst"), 2));
        ini.Valor("vICMSST", DecFmt(vicmsst, 2));
    }
    ini.Vazia();
}

// Only for an item with an IPI rate.
void EscreverIPI(TFiscalIni& ini, int n, const ordered_json& it) {
    const double aliqipi = TCommandBase::ReadDecimal(it, "aliqipi");
    // Returning before Secao is called keeps an empty IPI section out of the text.
    if (aliqipi <= 0.001) return;
    ini.Secao(fmt::format("IPI{:03d}", n));
    ini.Valor("CST", TCommandBase::ReadText(it, "cstipi"));
    ini.Valor("vBC", DecFmt(TCommandBase::ReadDecimal(it, "vtot"), 2));
    ini.Valor("pIPI", DecFmt(aliqipi, 2));
    ini.Valor("vIPI", DecFmt(TCommandBase::ReadDecimal(it, "vipi"), 2));
    ini.Vazia();
}

// Unlike IPI, this section is written even for a zero rate; an item without a stored code goes out
// with CST 07, the query's default. The base is the line total vtot.
void EscreverPIS(TFiscalIni& ini, int n, const ordered_json& it) {
    ini.Secao(fmt::format("PIS{:03d}", n));
    ini.Valor("CST", TCommandBase::ReadText(it, "cstpis"));
    ini.Valor("vBC", DecFmt(TCommandBase::ReadDecimal(it, "vtot"), 2));
    ini.Valor("pPIS", DecFmt(TCommandBase::ReadDecimal(it, "aliqpis"), 2));
    ini.Valor("vPIS", DecFmt(TCommandBase::ReadDecimal(it, "vpis"), 2));
    ini.Vazia();
}

// The order reference of the line travels in this section.
void EscreverCOFINS(TFiscalIni& ini, int n, const ordered_json& it) {
    ini.Secao(fmt::format("COFINS{:03d}", n));
    ini.Valor("CST", TCommandBase::ReadText(it, "cstcofins"));
    ini.Valor("vBC", DecFmt(TCommandBase::ReadDecimal(it, "vtot"), 2));
    ini.Valor("pCOFINS", DecFmt(TCommandBase::ReadDecimal(it, "aliqcofins"), 2));
    ini.Valor("vCOFINS", DecFmt(TCommandBase::ReadDecimal(it, "vcofins"), 2));
    // The item number of the order is written only together with the order itself; an nitemped
    // without an xped is left out.
    if (const std::string xped = TCommandBase::ReadText(it, "xped"); !xped.empty()) {
        ini.Valor("xPed", xped);
        ini.Valor("nItemPed", TCommandBase::ReadText(it, "nitemped"));
    }
    ini.Vazia();
}

// Adds the stored values, not the printed ones. It has to run exactly once per item, since a
// second call would count the item twice.
void SomarItem(TTotaisINI& t, const ordered_json& it) {
    t.BC += TCommandBase::ReadDecimal(it, "bsicms");
    t.ICMS += TCommandBase::ReadDecimal(it, "vicms");
    t.BCST += TCommandBase::ReadDecimal(it, "bsicmsst");
    t.ST += TCommandBase::ReadDecimal(it, "vicmsst");
    t.Prod += TCommandBase::ReadDecimal(it, "vtot");
    t.Desc += TCommandBase::ReadDecimal(it, "vdsc");
    t.IPI += TCommandBase::ReadDecimal(it, "vipi");
    t.PIS += TCommandBase::ReadDecimal(it, "vpis");
    t.COFINS += TCommandBase::ReadDecimal(it, "vcofins");
}

// The sections of item n (from 1), and its values added to the totals.
void EscreverItem(TFiscalIni& ini, int n, const ordered_json& it, const TCabecalhoINI& c, TTotaisINI& totais) {
    EscreverProduto(ini, n, it);
    EscreverICMS(ini, n, it, c);
    EscreverIPI(ini, n, it);
    EscreverPIS(ini, n, it);
    EscreverCOFINS(ini, n, it);
    SomarItem(totais, it);
}

// Amounts without a column in the item query, such as freight and insurance, are fixed at "0.00";
// starting to use one of them means changing the query, TTotaisINI and SomarItem as well.
void EscreverTotal(TFiscalIni& ini, const TTotaisINI& t, double vlDoc) {
    ini.Secao("Total");
    ini.Valor("vBC", DecFmt(t.BC, 2));
    ini.Valor("vICMS", DecFmt(t.ICMS, 2));
    ini.Valor("vICMSDeson", "0.00");
    ini.Valor("vBCST", DecFmt(t.BCST, 2));
    ini.Valor("vST", DecFmt(t.ST, 2));
    ini.Valor("vProd", DecFmt(t.Prod, 2));
    ini.Valor("vFrete", "0.00");
    ini.Valor("vSeg", "0.00");
    ini.Valor("vDesc", DecFmt(t.Desc, 2));
    ini.Valor("vII", "0.00");
    ini.Valor("vIPI", DecFmt(t.IPI, 2));
    ini.Valor("vIPIDevol", "0.00");
    ini.Valor("vPIS", DecFmt(t.PIS, 2));
    ini.Valor("vCOFINS", DecFmt(t.COFINS, 2));
    ini.Valor("vOutro", "0.00");
    // The document value is the stored vl_doc and is not derived from the sums above, so a change
    // in how items are summed does not reach it.
    ini.Valor("vNF", DecFmt(vlDoc, 2));
    ini.Vazia();
}

// One payment of the whole value; a card payment (03, 04) without an integrated terminal.
void EscreverPagamento(TFiscalIni& ini, const ordered_json& h) {
    const int tpag = TCommandBase::ReadInt(h, "tpag");
    ini.Secao("Pag001");
    // Padded to two digits, so 3 becomes "03"; a draft without a payment type arrives from the
    // query as 99.
    ini.Valor("tPag", fmt::format("{:02d}", tpag));
    // Taken from the same vl_doc as vNF in the totals, so payment and document value match.
    ini.Valor("vPag", DecFmt(TCommandBase::ReadDecimal(h, "vl_doc"), 2));
    ini.Valor("indPag", "0");
    if (tpag == 3 || tpag == 4) {
        ini.Valor("tpIntegra", "2");
        ini.Valor("tBand", "99");
        ini.Valor("cAut", "000000");
    }
    ini.Vazia();
}

void EscreverTransportadora(TFiscalIni& ini, const ordered_json& h) {
    // The carrier's name switches the whole group: without it the document, address and state are
    // skipped even if they are filled. Like the volumes writer, this one adds to the section
    // already open.
    if (TCommandBase::ReadText(h, "trans_nome").empty()) return;
    if (const std::string doc = TCommandBase::ReadText(h, "trans_cnpjcpf"); !doc.empty())
        ini.Valor("CNPJCPF", NormalizarDocumentoTransporte(doc));
    ini.Valor("xNome", TCommandBase::ReadText(h, "trans_nome"));
    ini.Valor("IE", TCommandBase::ReadText(h, "trans_inscst"));
    ini.Valor("xEnder", TCommandBase::ReadText(h, "trans_end"));
    ini.Valor("xMun", TCommandBase::ReadText(h, "trans_cidade"));
    ini.Valor("UF", TCommandBase::ReadText(h, "trans_ufend"));
}

void EscreverVolumes(TFiscalIni& ini, const ordered_json& h) {
    // The quantity switches the whole group, so weights entered without a volume count are not
    // written.
    if (TCommandBase::ReadInt(h, "trans_qtde") <= 0) return;
    ini.Valor("qVol", DecFmt(TCommandBase::ReadInt(h, "trans_qtde"), 0));
    ini.Valor("esp", TCommandBase::ReadText(h, "trans_especie"));
    ini.Valor("marca", TCommandBase::ReadText(h, "trans_marca"));
    ini.Valor("nVol", DecFmt(TCommandBase::ReadInt(h, "trans_num"), 0));
    // Weights have three decimals, so 12.5 is written "12.500".
    ini.Valor("pesoB", DecFmt(TCommandBase::ReadDecimal(h, "trans_pesob"), 3));
    ini.Valor("pesoL", DecFmt(TCommandBase::ReadDecimal(h, "trans_pesol"), 3));
}

// A model without transport (NFC-e) always says "no freight".
void EscreverTransportador(TFiscalIni& ini, const TCabecalhoINI& c) {
    const ordered_json& h = c.H;
    ini.Secao("Transportador");
    if (c.Perfil.PermiteTransportador) {
        ini.Valor("modFrete", TCommandBase::ReadInt(h, "trans_frete"));
        EscreverTransportadora(ini, h);
        // The plate does not depend on the carrier's name, so a vehicle can be described without a
        // named carrier.
        if (!TCommandBase::ReadText(h, "trans_placa").empty()) {
            ini.Valor("placa", TCommandBase::ReadText(h, "trans_placa"));
            ini.Valor("UF_veiculo", TCommandBase::ReadText(h, "trans_ufplc"));
        }
        EscreverVolumes(ini, h);
    } else {
        ini.Valor("modFrete", "9");
    }
    ini.Vazia();
}

void EscreverInfAdic(TFiscalIni& ini, const ordered_json& h) {
    const std::string infCpl = TCommandBase::ReadText(h, "infcpl");
    const std::string adicionais = TCommandBase::ReadText(h, "adicionais");
    // Either text is enough to open the section, and only the filled one gets a key.
    if (infCpl.empty() && adicionais.empty()) return;
    ini.Secao("infAdic");
    if (!infCpl.empty()) ini.Valor("infCpl", infCpl);
    if (!adicionais.empty()) ini.Valor("infAdFisco", adicionais);
    ini.Vazia();
}
}  // namespace

std::string DecFmt(double v, int d) {
    return fmt::format("{:.{}f}", NaEscala(v, d), d);  // rounded as the database rounds it
}

// An int has at most ten digits, so the id fits the twelve places and zeros fill the rest. The
// digits are weighted 1 and 3 alternately from the left, as EAN-13 requires. For 123 the sum is
// 1*3 + 2*1 + 3*3 = 14, the check digit is 10 - 4 = 6 and the result is "0000000001236".
std::string TCommandNFe::GerarEANInterno(int idProd) {
    const std::string base = fmt::format("{:012d}", idProd);
    int soma = 0;
    for (size_t i = 0; i < 12 && i < base.size(); ++i) {
        const int digito = base[i] >= '0' && base[i] <= '9' ? base[i] - '0' : 0;
        soma += i % 2 == 0 ? digito : digito * 3;
    }
    // The outer remainder covers a sum that is already a multiple of ten: id 42 gives 4 + 2*3 =
    // 10, and 10 - 0 has to become 0, not 10, to keep the code at 13 digits.
    return base + std::to_string((10 - soma % 10) % 10);
}

std::string TCommandNFe::GerarINIDocumento(int docId, int modelo) {
    return GerarINI(docId, modelo);
}

// One writer per section, in the order of the description.
std::string TCommandNFe::GerarINI(int nfeId, int modelo) {
    // The company is part of the condition, so a document of another company is reported as not
    // found. This has to come before the item query, which filters by document id alone.
    const std::optional<ordered_json> cab = QueryOne(kSqlCabecalho, {{"id", nfeId}, {"idemp", CurrentCompanyID()}});
    if (!cab) throw std::runtime_error(fmt::format("NF-e não encontrada: {}", nfeId));
    const ordered_json itens = ExecuteQuery(kSqlItens, {{"id", nfeId}});
    // A document without items is refused before anything is written.
    if (!itens.is_array() || itens.empty()) throw std::runtime_error(fmt::format("NF-e sem itens: {}", nfeId));
    // The header checks run before the first section, so a refused header leaves no partial text.
    // From here on c refers to the row held by cab, which lives until the function returns.
    const TCabecalhoINI c = LerCabecalho(*cab, modelo);

    // A line break inside a value has always been written "|" in this description.
    TFiscalIni ini(TIniQuebra::Barra);
    EscreverInfNFe(ini);
    EscreverIdentificacao(ini, c);
    EscreverReferencia(ini, c.H);
    EscreverEmitente(ini, c);
    EscreverDestinatario(ini, c);
    // Filled by the item loop and printed by EscreverTotal, which therefore has to come after it.
    TTotaisINI totais;
    int n = 0;
    // The counter is raised before use, so the first item is number 1, both in nItem and in the
    // section names. An item refused for its CSOSN raises here and abandons the whole text.
    for (const ordered_json& it : itens) EscreverItem(ini, ++n, it, c, totais);
    EscreverTotal(ini, totais, ReadDecimal(c.H, "vl_doc"));
    EscreverPagamento(ini, c.H);
    EscreverTransportador(ini, c);
    EscreverInfAdic(ini, c.H);
    // The text is taken out of the builder as the last step; nothing may be written to ini after
    // this.
    return std::move(ini).Texto();
}
