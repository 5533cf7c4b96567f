/*
 * Exercises the NF-e and NFC-e life cycle end to end: building the INI description from database
 * rows, having it signed, sending it, and storing what comes back. One fixture seeds a company, a
 * product and a draft with id 1, and tests clone or alter that draft. The second fixture adds a
 * local HTTP server whose replies are scripted before a command is called, so a test then checks
 * the command's answer, the requests recorded and the rows left behind. The company row and the
 * process-wide clock are shared state, which is why changes to them are undone between cases or at
 * teardown.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "core/uFiscalClock.hpp"
#include "core/userverconfig.hpp"
#include "fakes/FakeNFeAssinada.hpp"
#include "support/FiscalDb.hpp"
#include "support/TestClock.hpp"

namespace {
// Lines joined the way the description is written: CR LF after every line, the last one included.
std::string CrlfNFe(std::initializer_list<std::string_view> lines) {
    // An empty element still receives its CR LF, so "" in a list stands for the blank line between
    // two sections: {"[infNFe]", ""} gives "[infNFe]\r\n\r\n".
    std::string out;
    for (std::string_view l : lines) {
        out.append(l);
        out.append("\r\n");
    }
    return out;
}

// Every line ends in CR LF; no bare CR or LF anywhere.
bool OnlyCrlf(const std::string& ini) {
    // Both directions are checked: a CR must be followed by LF and an LF must follow a CR. The end
    // and start positions are tested first, so neither index leaves the string.
    for (size_t i = 0; i < ini.size(); ++i) {
        if (ini[i] == '\r' && (i + 1 == ini.size() || ini[i + 1] != '\n')) return false;
        if (ini[i] == '\n' && (i == 0 || ini[i - 1] != '\r')) return false;
    }
    // The loop finds nothing wrong in an empty string, so emptiness is refused here. A description
    // that came out blank would otherwise count as well formed.
    return !ini.empty() && ini.ends_with("\r\n");
}

// Matches whole lines. A CR LF is put in front of the text so its first line can match too, and
// the closing CR LF stops "tPag=0" from matching "tPag=01". The searched text may itself contain
// CR LF, which lets a caller require several consecutive lines in one go.
bool HasLine(const std::string& ini, const std::string& line) {
    return ("\r\n" + ini).find("\r\n" + line + "\r\n") != std::string::npos;
}

// The 44-digit access key that fits draft 1: state 35, year and month 2603, issuer 11222333000181,
// model 55, series 001, number 000000007, emission type 1, code 12345678, check digit 2. The last
// digit is modulo 11 with weights 2 to 9 from the right: the sum is 493, the remainder 9, and 11 -
// 9 = 2. Tests slice it by position, so a changed seed for number, series, month or code needs a
// changed key.
const std::string kChaveTransmitida = "35260311222333000181550010000000071123456782";

// Pins three pure conversions that need no database: number formatting, the internal barcode and
// the status written to the document index.
TEST(NFeIniFormat, DecimalsEanAndIndexStatus) {
    const struct {
        double V;
        int D;
        const char* Expected;
    } decs[] = {
        {12.5, 2, "12.50"}, {12.5, 4, "12.5000"}, {-3.456, 2, "-3.46"}, {1234567.891, 3, "1234567.891"}, {7, 0, "7"}};
    // The negative case shows rounding rather than truncation, -3.456 becoming -3.46. With zero
    // decimals no decimal point is left behind, so 7 prints as "7".
    for (const auto& c : decs) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(DecFmt(c.V, c.D), c.Expected);
    }
    // The product code is padded to twelve digits and an EAN-13 check digit is appended. For 42
    // the weights 1 and 3 give 4 * 1 + 2 * 3 = 10, so the digit is 0; for 7 they give 21, so it is
    // 9. The golden texts below rely on the same rule for products without a usable barcode.
    EXPECT_EQ(TCommandNFe::GerarEANInterno(42), "0000000000420");
    EXPECT_EQ(TCommandNFe::GerarEANInterno(0), "0000000000000");
    EXPECT_EQ(TCommandNFe::GerarEANInterno(7), "0000000000079");
    // The index uses its own words for the states. Both "Pendente" and "Em Digitação" fall to
    // RASCUNHO, so several situations share one index status and the mapping cannot be reversed.
    const std::pair<const char*, const char*> status[] = {
        {"Autorizada", "AUTORIZADO"},
        {"Cancelada", "CANCELADO"},
        {"Denegada", "DENEGADO"},
        {"Assinada", "ASSINADO"},
        {"Transmitida", "TRANSMITIDO"},
        {"Rejeitada", "REJEITADO"},
        {"Pendente", "RASCUNHO"},
        {"Em Digitação", "RASCUNHO"}};
    for (const auto& [situacao, esperado] : status) {
        SCOPED_TRACE(situacao);
        EXPECT_EQ(TCommandFiscal::StatusFiscalDaSituacao(situacao), esperado);
    }
}

// Fixture for the description alone. It seeds draft 1 with deliberately awkward values (missing
// codes, stray blanks, punctuation) and offers helpers that describe it, clone it and read its
// rows back as one comparable string.
class TNFeEmissao : public TFiscalDbTest {
protected:
    // The base set-up runs first because the scripts below need its database connection, and the
    // command object comes last, once the rows exist.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        // The process-wide clock is moved aside rather than overwritten, so TearDown can put back
        // the very object that was there. The replacement is built from this fixture's FClock and
        // must not stay installed after the test.
        FSavedClock = std::move(FiscalClock);
        FiscalClock = std::make_unique<TFiscalClock>(
            Logger(), 120, [] { return int64_t{0}; }, FClock.Fn()
        );
        ::unsetenv("FISCAL_DEBUG_LOG");
        // The company's municipality code is NULL and its city is ' sao paulo', without accent and
        // with a leading blank, so the code 3550308 has to be found by comparing names with 'SÃO
        // PAULO'. The product keeps twelve barcode digits and the thirteenth apart: 789100010001
        // and 0 together give the 7891000100010 expected later.
        Db().ExecScript(R"sql(
UPDATE public.empresa
   SET insc_estadual = '110042490114', ender = 'Av. Paulista', numero = 1578, bairro = 'Bela Vista',
       cep = '01310200', cidade = ' sao paulo', codmuncp = NULL, tel = '1133224455', regime = 1
 WHERE cod = 1;
INSERT INTO geral.uf (cod, nome) VALUES ('SP', 'São Paulo'), ('RJ', 'Rio de Janeiro');
INSERT INTO geral.muncp (cod, codest, nome)
VALUES (3550308, 'SP', 'SÃO PAULO'), (3304557, 'RJ', 'Rio de Janeiro'), (3303302, 'RJ', 'Niterói');
INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, digbrras) VALUES (42, 1, 'Caneta', '789100010001', '0');
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, status_fiscal, ambiente, origem,
                              valor_total)
VALUES (1, 'NFE', 55, 1, 0, 1, 'RASCUNHO', 2, 'ERP', 0);
)sql");
        // Draft 1 has one item with everything filled in and one with product 0 and many NULLs, to
        // reach the defaults. The sequence is moved to 100 because an explicit id does not advance
        // it: clones start at 101, and tests can insert id 2 by hand. vl_doc is written last,
        // after the items, so 36.23 is the starting total whatever the item inserts did to it.
        Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (id, idemp, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient, natop,
                     tpnf, regime, cnf, cli_nome, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num, cli_bairro, cli_cep,
                     cli_codcidade, cli_nomecidade, cli_uf, cli_inscst, cli_fone, cli_email, cli_consumidorfinal,
                     indiedest, trans_frete, trans_nome, trans_cnpjcpf, trans_inscst, trans_end, trans_cidade,
                     trans_ufend, trans_placa, trans_ufplc, trans_qtde, trans_especie, trans_marca, trans_num,
                     trans_pesob, trans_pesol, infcpl, prcmarg, aliqst, situacao, status)
VALUES (1, 1, 2, 1, 1, 7, 1, 0, 1, 1, '55', DATE '2026-03-10', DATE '2026-03-11', 'Venda de mercadoria', 1, 1,
        12345678, 'Maria Souza', '12345678909', 'CPF', 'Rua das Flores', 100, 'Centro', '20040002', NULL,
        ' niteroi ', 'RJ', '', '21999990000', 'maria@example.com', TRUE, 9, 0, 'Transportes Rápidos',
        '11.444.777/0001-61', '123456', 'Rod. BR 116', 'Curitiba', 'PR', 'ABC1D23', 'PR', 2, 'CAIXA', 'VX', 2,
        12.5, 11.25, 'Pedido 123', 40, 18, 'Em Digitação', 'A');
SELECT setval(pg_get_serial_sequence('nfe.nfe', 'id'), 100);
INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cfop, und, qtda, vunit, vtot, vdsc, orig,
                         aliqicms, vicms, bsicms, aliqipi, vipi, aliqpis, vpis, aliqcofins, vcofins, bsicmsst,
                         vicmsst, xped, nitemped)
VALUES (1, 42, 'Caneta azul', '789100010001', '96081000', 101, 6102, 'UN', 10, 2.5, 25, 1.5, 0, 12, 2.82, 23.5,
        5, 1.25, 0.65, 0.16, 3, 0.71, 30, 0.9, 'PED-9', '1'),
       (1, 0, 'Serviço de entrega', 'SEM GTIN', NULL, 102, NULL, NULL, 1, 10, 10, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, NULL, NULL);
UPDATE nfe.nfe SET vl_doc = 36.23 WHERE id = 1;
)sql");
        // Kept for tests that call the command's methods directly; tests that go through the
        // command names use Call in the derived fixture instead.
        FNFe = std::make_unique<TCommandNFe>(*Sessions, *Pool, Alfa);
    }

    // Undoes SetUp in reverse: the command goes before the base fixture it was built from, and the
    // saved clock returns before the base closes down.
    void TearDown() override {
        FNFe.reset();
        // Assigning the saved pointer destroys the test clock and reinstates the original, so the
        // next test does not run on this fixture's time.
        FiscalClock = std::move(FSavedClock);
        ::unsetenv("FISCAL_DEBUG_LOG");
        TFiscalDbTest::TearDown();
    }

    // Uses a fresh command object for every description, so nothing remembered from an earlier one
    // can influence the text. That matters to tests which change a row and describe the same draft
    // again.
    std::string Ini(int id, int modelo) {
        TCommandNFe nfe(*Sessions, *Pool, Alfa);
        return nfe.GerarINI(id, modelo);
    }

    // The message the description is refused with ("" when it is produced).
    std::string IniError(int id, int modelo) {
        // An empty result means the description was produced, so comparing it with a non-empty
        // expected message fails when a refusal is missing. An exception that does not derive from
        // std::exception passes through and fails the test.
        try {
            Ini(id, modelo);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The columns text is pasted into the SELECT, so expressions work as well as names: "situacao,
    // xml_assinado IS NULL" yields "Em Digitação|t". concat_ws skips NULL arguments without
    // leaving an empty place, which would shift the fields after them. Callers therefore wrap
    // nullable columns in COALESCE or ask for IS NULL.
    std::string Col(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfe.nfe WHERE id = {}", columns, id));
    }
    // Key and protocol go through COALESCE so that their places survive when NULL: an untouched
    // draft reads "RASCUNHO|||0|0.00". The three bars in a row are the empty key and the empty
    // protocol.
    std::string Index(int id) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', status_fiscal, COALESCE(chave, ''), COALESCE(protocolo, ''), numero, valor_total) "
            "FROM fiscal.documento "
            "WHERE id_documento = {}",
            id
        ));
    }

    // A second copy of the draft under a new id (items included), changed by the given statement.
    int Copy(const std::string& change = "") {
        // jsonb_populate_record takes the whole source row and replaces just the id, so columns
        // added to the table later are copied without touching this statement. The new id comes
        // from the table's own sequence.
        const int id = std::stoi(Scalar(
            "INSERT INTO nfe.nfe SELECT (r).* FROM (SELECT jsonb_populate_record(n, jsonb_build_object('id', "
            "nextval(pg_get_serial_sequence('nfe.nfe', 'id')))) AS r FROM nfe.nfe n WHERE id = 1) s RETURNING id"
        ));
        // Items are copied by naming their columns, since their own ids must be new, and in id
        // order, so the clone numbers them as the original does. The total is set again
        // afterwards, putting the clone back at 36.23 before the caller's change is applied.
        Db().ExecScript(fmt::format(
            "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cfop, und, qtda, vunit, vtot, "
            "vdsc, orig, aliqicms, vicms, bsicms, aliqipi, vipi, aliqpis, vpis, aliqcofins, vcofins, bsicmsst, "
            "vicmsst, xped, nitemped) SELECT {0}, idprod, nomeprd, codbarras, ncm, cst, cfop, und, qtda, vunit, "
            "vtot, vdsc, orig, aliqicms, vicms, bsicms, aliqipi, vipi, aliqpis, vpis, aliqcofins, vcofins, "
            "bsicmsst, vicmsst, xped, nitemped FROM nfe.nfeprod WHERE idnfe = 1 ORDER BY id;"
            "UPDATE nfe.nfe SET vl_doc = 36.23 WHERE id = {0};",
            id
        ));
        // The change is a format string in which {id} stands for the clone, and it may hold
        // several statements. Because it is formatted, a literal brace in it has to be doubled. An
        // empty change leaves an exact copy.
        if (!change.empty()) Db().ExecScript(fmt::format(fmt::runtime(change), fmt::arg("id", id)));
        return id;
    }

    // The time the commands see. It shows up as 20/03/2026 14:05:09 in the NFC-e descriptions, and
    // its month is the 2603 inside the keys used below; moving it to another month would
    // invalidate them.
    TManualClock FClock{2026, 3, 20, 14, 5, 9};
    std::unique_ptr<TCommandNFe> FNFe;

private:
    // Owns the process-wide clock while the test clock is installed. It is filled in SetUp and
    // emptied again in TearDown.
    std::unique_ptr<TFiscalClock> FSavedClock;
};

// Compares the whole NF-e text, so the order of sections and lines counts as much as the values.
// Line order carries meaning: xPed and nItemPed follow the COFINS lines without a section of their
// own.
TEST_F(TNFeEmissao, GoldenNFe) {
    // Several values are derived rather than copied. SP against RJ gives idDest=2, ' niteroi ' is
    // resolved to 3303302, and the carrier's number loses its punctuation. The second item shows
    // the defaults for NULLs: NCM 00000000, CFOP 5102, unit UN, origin 0. Stored code 101 comes
    // out as CSOSN 102 for this non-contributor recipient. Zero amounts drop lines or sections:
    // item 2 has no vDesc, no ST lines and no IPI section. The products' total is 25.00 + 10.00 =
    // 35.00.
    const std::string expected = CrlfNFe({
        "[infNFe]",
        "Versao=4.00",
        "",
        "[Identificacao]",
        "cUF=35",
        "cNF=12345678",
        "natOp=Venda de mercadoria",
        "Modelo=55",
        "Serie=1",
        "nNF=7",
        "dhEmi=10/03/2026 00:00:00",
        "dhSaiEnt=11/03/2026 00:00:00",
        "tpNF=1",
        "idDest=2",
        "cMunFG=3550308",
        "tpImp=1",
        "tpEmi=1",
        "finNFe=1",
        "indFinal=1",
        "indPres=1",
        "procEmi=0",
        "verProc=VexaERP-1.00",
        "tpAmb=2",
        "",
        "[Emitente]",
        "CNPJCPF=11222333000181",
        "xNome=ALFA LTDA",
        "xFant=Alfa",
        "IE=110042490114",
        "CRT=1",
        "xLgr=Av. Paulista",
        "nro=1578",
        "xBairro=Bela Vista",
        "cMun=3550308",
        "xMun= sao paulo",
        "UF=SP",
        "CEP=01310200",
        "cPais=1058",
        "xPais=Brasil",
        "fone=1133224455",
        "",
        "[Destinatario]",
        "CNPJCPF=12345678909",
        "xNome=Maria Souza",
        "IE=",
        "indIEDest=9",
        "email=maria@example.com",
        "xLgr=Rua das Flores",
        "nro=100",
        "xBairro=Centro",
        "cMun=3303302",
        "xMun= niteroi ",
        "UF=RJ",
        "CEP=20040002",
        "cPais=1058",
        "xPais=Brasil",
        "fone=21999990000",
        "",
        "[Produto001]",
        "nItem=1",
        "cProd=42",
        "cEAN=7891000100010",
        "xProd=Caneta azul",
        "NCM=96081000",
        "CFOP=6102",
        "uCom=UN",
        "qCom=10.0000",
        "vUnCom=2.5000",
        "vProd=25.00",
        "cEANTrib=7891000100010",
        "uTrib=UN",
        "qTrib=10.0000",
        "vUnTrib=2.5000",
        "vDesc=1.50",
        "indTot=1",
        "vTotTrib=0.00",
        "",
        "[ICMS001]",
        "orig=0",
        "CSOSN=102",
        "modBC=3",
        "pICMS=12.00",
        "vBC=23.50",
        "vICMS=2.82",
        "modBCST=4",
        "pMVAST=40.00",
        "pICMSST=18.00",
        "vBCST=30.00",
        "vICMSST=0.90",
        "",
        "[IPI001]",
        "CST=99",
        "vBC=25.00",
        "pIPI=5.00",
        "vIPI=1.25",
        "",
        "[PIS001]",
        "CST=07",
        "vBC=25.00",
        "pPIS=0.65",
        "vPIS=0.16",
        "",
        "[COFINS001]",
        "CST=07",
        "vBC=25.00",
        "pCOFINS=3.00",
        "vCOFINS=0.71",
        "xPed=PED-9",
        "nItemPed=1",
        "",
        "[Produto002]",
        "nItem=2",
        "cProd=0",
        "cEAN=0000000000000",
        "xProd=Serviço de entrega",
        "NCM=00000000",
        "CFOP=5102",
        "uCom=UN",
        "qCom=1.0000",
        "vUnCom=10.0000",
        "vProd=10.00",
        "cEANTrib=0000000000000",
        "uTrib=UN",
        "qTrib=1.0000",
        "vUnTrib=10.0000",
        "indTot=1",
        "vTotTrib=0.00",
        "",
        "[ICMS002]",
        "orig=0",
        "CSOSN=102",
        "modBC=3",
        "pICMS=0.00",
        "vBC=0.00",
        "vICMS=0.00",
        "",
        "[PIS002]",
        "CST=07",
        "vBC=10.00",
        "pPIS=0.00",
        "vPIS=0.00",
        "",
        "[COFINS002]",
        "CST=07",
        "vBC=10.00",
        "pCOFINS=0.00",
        "vCOFINS=0.00",
        "",
        "[Total]",
        "vBC=23.50",
        "vICMS=2.82",
        "vICMSDeson=0.00",
        "vBCST=30.00",
        "vST=0.90",
        "vProd=35.00",
        "vFrete=0.00",
        "vSeg=0.00",
        "vDesc=1.50",
        "vII=0.00",
        "vIPI=1.25",
        "vIPIDevol=0.00",
        "vPIS=0.16",
        "vCOFINS=0.71",
        "vOutro=0.00",
        "vNF=36.23",
        "",
        "[Pag001]",
        "tPag=01",
        "vPag=36.23",
        "indPag=0",
        "",
        "[Transportador]",
        "modFrete=0",
        "CNPJCPF=11444777000161",
        "xNome=Transportes Rápidos",
        "IE=123456",
        "xEnder=Rod. BR 116",
        "xMun=Curitiba",
        "UF=PR",
        "placa=ABC1D23",
        "UF_veiculo=PR",
        "qVol=2",
        "esp=CAIXA",
        "marca=VX",
        "nVol=2",
        "pesoB=12.500",
        "pesoL=11.250",
        "",
        "[infAdic]",
        "infCpl=Pedido 123",
        "",
    });
    // The same text is required from both entry points, so what a test sees through Ini is also
    // what the signing command sends.
    EXPECT_EQ(Ini(1, 55), expected);
    // The override is what signing reaches.
    EXPECT_EQ(FNFe->GerarINIDocumento(1, 55), expected);
}

// The model 65 counterpart of the golden text, made from a clone so that the two can be compared
// side by side.
TEST_F(TNFeEmissao, GoldenNFCe) {
    // The clone loses its recipient document, its carrier name and its second item, and is paid
    // with type 3. vl_doc is written once more after the DELETE, so the expected total stays at
    // 36.23 although only the 25.00 item is left.
    const int id = Copy(
        "UPDATE nfe.nfe SET mod = '65', tpag = 3, cli_cnpjcpf = '', trans_nome = '', infcpl = NULL, "
        "adicionais = 'Linha 1', indpres = 0 WHERE id = {id};"
        "DELETE FROM nfe.nfeprod WHERE idnfe = {id} AND idprod = 0;"
        "UPDATE nfe.nfe SET vl_doc = 36.23 WHERE id = {id}"
    );
    const std::string ini = Ini(id, 65);
    // What differs from model 55: the emission time comes from the clock instead of demi, tpImp is
    // 4, and there is no recipient section because the document number is empty. Payment type 03
    // brings the three card lines, a missing carrier turns modFrete into 9, and a stored indpres
    // of 0 is written as 1. The text in adicionais lands in infAdFisco.
    const std::string expected = CrlfNFe({
        "[infNFe]",
        "Versao=4.00",
        "",
        "[Identificacao]",
        "cUF=35",
        "cNF=12345678",
        "natOp=Venda de mercadoria",
        "Modelo=65",
        "Serie=1",
        "nNF=7",
        "dhEmi=20/03/2026 14:05:09",
        "dhSaiEnt=11/03/2026 00:00:00",
        "tpNF=1",
        "idDest=2",
        "cMunFG=3550308",
        "tpImp=4",
        "tpEmi=1",
        "finNFe=1",
        "indFinal=1",
        "indPres=1",
        "procEmi=0",
        "verProc=VexaERP-1.00",
        "tpAmb=2",
        "",
        "[Emitente]",
        "CNPJCPF=11222333000181",
        "xNome=ALFA LTDA",
        "xFant=Alfa",
        "IE=110042490114",
        "CRT=1",
        "xLgr=Av. Paulista",
        "nro=1578",
        "xBairro=Bela Vista",
        "cMun=3550308",
        "xMun= sao paulo",
        "UF=SP",
        "CEP=01310200",
        "cPais=1058",
        "xPais=Brasil",
        "fone=1133224455",
        "",
        "[Produto001]",
        "nItem=1",
        "cProd=42",
        "cEAN=7891000100010",
        "xProd=Caneta azul",
        "NCM=96081000",
        "CFOP=6102",
        "uCom=UN",
        "qCom=10.0000",
        "vUnCom=2.5000",
        "vProd=25.00",
        "cEANTrib=7891000100010",
        "uTrib=UN",
        "qTrib=10.0000",
        "vUnTrib=2.5000",
        "vDesc=1.50",
        "indTot=1",
        "vTotTrib=0.00",
        "",
        "[ICMS001]",
        "orig=0",
        "CSOSN=102",
        "modBC=3",
        "pICMS=12.00",
        "vBC=23.50",
        "vICMS=2.82",
        "modBCST=4",
        "pMVAST=40.00",
        "pICMSST=18.00",
        "vBCST=30.00",
        "vICMSST=0.90",
        "",
        "[IPI001]",
        "CST=99",
        "vBC=25.00",
        "pIPI=5.00",
        "vIPI=1.25",
        "",
        "[PIS001]",
        "CST=07",
        "vBC=25.00",
        "pPIS=0.65",
        "vPIS=0.16",
        "",
        "[COFINS001]",
        "CST=07",
        "vBC=25.00",
        "pCOFINS=3.00",
        "vCOFINS=0.71",
        "xPed=PED-9",
        "nItemPed=1",
        "",
        "[Total]",
        "vBC=23.50",
        "vICMS=2.82",
        "vICMSDeson=0.00",
        "vBCST=30.00",
        "vST=0.90",
        "vProd=25.00",
        "vFrete=0.00",
        "vSeg=0.00",
        "vDesc=1.50",
        "vII=0.00",
        "vIPI=1.25",
        "vIPIDevol=0.00",
        "vPIS=0.16",
        "vCOFINS=0.71",
        "vOutro=0.00",
        "vNF=36.23",
        "",
        "[Pag001]",
        "tPag=03",
        "vPag=36.23",
        "indPag=0",
        "tpIntegra=2",
        "tBand=99",
        "cAut=000000",
        "",
        "[Transportador]",
        "modFrete=9",
        "",
        "[infAdic]",
        "infAdFisco=Linha 1",
        "",
    });
    EXPECT_EQ(ini, expected);
    EXPECT_TRUE(OnlyCrlf(ini));
}

// Each case breaks one thing and expects the exact message. Together they also fix which check
// answers when the rest of the draft is in order.
TEST_F(TNFeEmissao, RefusedDescriptions) {
    const int semItens = Copy("DELETE FROM nfe.nfeprod WHERE idnfe = {id}");
    // Some cases are built to get past a neighbouring check. "ref letra" has 43 digits plus a
    // letter, 44 characters, so the length test passes and the digits test answers. In the
    // municipality case the city name matches nothing, so the stored code 3304557 of RJ is used
    // and clashes with SP. A NULL cst on the second item is reported as CSOSN 0 of item 2.
    const struct {
        const char* Name;
        std::string Change;
        int Modelo;
        std::string Expected;
    } cases[] = {
        {"sem linha", "", 55, "NF-e não encontrada: 999"},
        {"sem itens", "", 55, fmt::format("NF-e sem itens: {}", semItens)},
        {"modelo 57", "", 57, "GetDocFiscalProfile: modelo 57 não suportado"},
        {"modelo diverge", "", 65, "GerarINI: modelo no banco (55) difere do modelo da operação (65)"},
        {"cnpj", "UPDATE public.empresa SET cnpj = '  ' WHERE cod = 1", 55, "GerarINI: CNPJ do emitente ausente"},
        {"serie", "UPDATE nfe.nfe SET serie = NULL WHERE id = {id}", 55, "GerarINI: série inválida"},
        {"nnf", "UPDATE nfe.nfe SET nnf = 0 WHERE id = {id}", 55, "GerarINI: número da NF-e inválido"},
        {"demi", "UPDATE nfe.nfe SET demi = NULL WHERE id = {id}", 55, "GerarINI: data de emissão (demi) ausente"},
        {"uf e município divergem",
         "UPDATE public.empresa SET cidade = 'Lugar Nenhum', codmuncp = 3304557 WHERE cod = 1",
         55,
         "GerarINI: UF da empresa (SP) não corresponde ao código do município (3304557): corrija o cadastro da "
         "empresa antes de emitir"},
        {"uf ausente",
         "UPDATE public.empresa SET uf = ' ' WHERE cod = 1",
         55,
         "GerarINI: UF da empresa inválida (): corrija o cadastro da empresa antes de emitir"},
        {"ref 43",
         "UPDATE nfe.nfe SET refnfe = repeat('1', 43) WHERE id = {id}",
         55,
         "Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos 43)"},
        {"ref letra",
         "UPDATE nfe.nfe SET refnfe = repeat('1', 43) || 'A' WHERE id = {id}",
         55,
         "Chave da NF-e referenciada inválida: use somente números"},
        {"csosn nulo",
         "UPDATE nfe.nfeprod SET cst = NULL WHERE idnfe = {id} AND idprod = 0",
         55,
         "Item 2: CSOSN 0 inválido para emitente do Simples Nacional. Informe 101, 102, 103, 201, 202, 203, 300, "
         "400, 500 ou 900."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A change needs Copy when it names {id} or touches the company table, since Copy is also
        // what runs the statement. Cases without a change work on existing ids.
        const bool usesCopy =
            c.Change.find("{id}") != std::string::npos || c.Change.find("empresa") != std::string::npos;
        // The name is compared as text through string_view; comparing the bare pointers would test
        // addresses. 999 is an id no row has, and semItens is the clone emptied before the loop.
        int id = std::string_view(c.Name) == "sem linha" ? 999 : std::string_view(c.Name) == "sem itens" ? semItens : 1;
        if (usesCopy) id = Copy(c.Change);
        EXPECT_EQ(IniError(id, c.Modelo), c.Expected);
        // The company row is shared by all drafts, so its columns are put back after each case.
        // Without this a blank CNPJ or UF would answer for the cases that follow.
        Db().ExecScript(
            "UPDATE public.empresa SET cnpj = '11222333000181', uf = 'SP', cidade = ' sao paulo', codmuncp = NULL "
            "WHERE cod = 1"
        );
    }
}

// Checks single rules without repeating the whole text: each case alters a clone and names the
// lines that must be there and the text that must not.
TEST_F(TNFeEmissao, LinesOfTheConditionalRules) {
    // Some entries span several lines on purpose. In the first case item 2 still writes CSOSN=102,
    // so the forbidden text continues to pICMS=12.00, which belongs to item 1 alone. In the
    // line-break case a CR LF or a lone LF in a value becomes one "|", so "Venda\ntpAmb=1" cannot
    // start a tpAmb line of its own; the forbidden text therefore begins with CR LF.
    const struct {
        const char* Name;
        std::string Change;
        int Modelo;
        std::vector<std::string> Present;
        std::vector<std::string> Absent;
    } cases[] = {
        {"csosn 101 contribuinte",
         "UPDATE nfe.nfe SET indiedest = 1 WHERE id = {id}",
         55,
         {"CSOSN=101", "indIEDest=1", "indFinal=1"},
         {"CSOSN=102\r\nmodBC=3\r\npICMS=12.00"}},
        {"fora do simples cst 0",
         "UPDATE public.empresa SET regime = 3 WHERE cod = 1; UPDATE nfe.nfeprod SET cst = 0 WHERE idnfe = {id}",
         55,
         {"CST=00", "CRT=3"},
         {"CSOSN=102"}},
        {"consumidor final por indiedest",
         "UPDATE nfe.nfe SET cli_consumidorfinal = FALSE, indiedest = 1 WHERE id = {id}",
         55,
         {"indFinal=0"},
         {}},
        {"codigo de barras de letras",
         "UPDATE nfe.nfeprod SET codbarras = 'ABCDEFGHIJKL' WHERE idnfe = {id} AND idprod = 42",
         55,
         {"cEAN=0000000000420", "cEANTrib=0000000000420"},
         {}},
        {"codigo de 13 mantido",
         "UPDATE nfe.nfeprod SET codbarras = ' 7891000100027 ' WHERE idnfe = {id} AND idprod = 42",
         55,
         {"cEAN=7891000100027"},
         {}},
        {"vl_doc nulo",
         "UPDATE nfe.nfe SET vl_doc = NULL WHERE id = {id}",
         55,
         {"vNF=0.00", "vPag=0.00", "vProd=35.00"},
         {}},
        {"data sem saida",
         "UPDATE nfe.nfe SET demi = DATE '2024-03-05', dsaient = NULL WHERE id = {id}",
         55,
         {"dhEmi=05/03/2024 00:00:00", "dhSaiEnt=05/03/2024 00:00:00"},
         {}},
        {"mesma uf e sem referencia",
         "UPDATE nfe.nfe SET cli_uf = 'SP', cli_nomecidade = 'Cidade Nova', cli_codcidade = 3509999, refnfe = ' ' "
         "WHERE id = {id}",
         55,
         {"idDest=1", "cMun=3509999"},
         {"[NFRef001]"}},
        {"referencia",
         "UPDATE nfe.nfe SET refnfe = ' " + kChaveTransmitida + " ' WHERE id = {id}",
         55,
         {"tpAmb=2\r\n\r\n[NFRef001]\r\nTipo=NFE\r\nrefNFe=" + kChaveTransmitida + "\r\n\r\n[Emitente]"},
         {}},
        {"quebras de linha",
         "UPDATE nfe.nfe SET infcpl = E'a\\r\\nb\\nc', adicionais = E'x\\ny\\r\\ntpAmb=1', "
         "natop = E'Venda\\ntpAmb=1' WHERE id = {id}",
         55,
         {"infCpl=a|b|c", "infAdFisco=x|y|tpAmb=1", "natOp=Venda|tpAmb=1"},
         {"\r\ntpAmb=1"}},
        {"nfce sem documento",
         "UPDATE nfe.nfe SET mod = '65', cli_cnpjcpf = '  ' WHERE id = {id}",
         65,
         {"modFrete=9"},
         {"[Destinatario]", "xNome=Transportes Rápidos"}},
        {"nfce com cpf sem rua",
         "UPDATE nfe.nfe SET mod = '65', cli_end = '' WHERE id = {id}",
         65,
         {"[Destinatario]\r\nCNPJCPF=12345678909\r\nxNome=Maria Souza\r\nIE=\r\nindIEDest=9\r\n"
          "email=maria@example.com\r\nfone=21999990000\r\n\r\n[Produto001]",
          "dhEmi=20/03/2026 14:05:09"},
         {}},
        {"pagamento 01 sem cartao", "", 55, {"tPag=01"}, {"tpIntegra=2", "tBand=99", "cAut="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Function arguments are evaluated before the call, so the clone and its change are in the
        // database by the time the description is built.
        const std::string ini = Ini(Copy(c.Change), c.Modelo);
        for (const std::string& line : c.Present) EXPECT_TRUE(HasLine(ini, line)) << line << "\n" << ini;
        // Absence is a plain substring search, stricter than HasLine: the text may not occur
        // anywhere, not even inside a longer line.
        for (const std::string& line : c.Absent) EXPECT_EQ(ini.find(line), std::string::npos) << line;
        EXPECT_TRUE(OnlyCrlf(ini));
        // One case moves the company to regime 3; putting 1 back keeps the Simples Nacional rules
        // in force for the cases after it.
        Db().ExecScript("UPDATE public.empresa SET regime = 1 WHERE cod = 1");
    }
}

// Guards the three-digit numbering of item sections beyond the two items the golden text covers.
TEST_F(TNFeEmissao, SeventhItemCarriesItsSuffix) {
    // The clone brings two items and generate_series adds five, for products 3 to 7, so the last
    // one is item 7. Having no barcode it gets the internal code of product 7, 0000000000079.
    const int id = Copy(
        "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, cst, qtda, vunit, vtot) "
        "SELECT {id}, g, 'Item ' || g, 102, 1, 1, 1 FROM generate_series(3, 7) g"
    );
    const std::string ini = Ini(id, 55);
    for (const char* line : {"[Produto007]", "[ICMS007]", "[PIS007]", "[COFINS007]", "nItem=7", "cEAN=0000000000079"})
        EXPECT_TRUE(HasLine(ini, line)) << line;
    // The new items carry no IPI, so the seventh has no such section. The next check finds
    // [IPI001], which shows the section is left out per item and not for the whole document.
    EXPECT_FALSE(HasLine(ini, "[IPI007]"));
    EXPECT_TRUE(HasLine(ini, "[IPI001]"));
}

// Signing and transmission over a fake fiscal service.
class TNFeTransmissao : public TNFeEmissao {
protected:
    // Both test companies are pointed at the fake server, so a refusal expected for Beta comes
    // from its own missing data and not from the lack of a service address.
    void SetUp() override {
        TNFeEmissao::SetUp();
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
    }

    // Without a token the request runs as Alfa. The token is passed by pointer so that a table of
    // cases can choose between the default and Beta.
    ordered_json Call(const std::string& command, const ordered_json& data, const std::string* token = nullptr) {
        return Request(token ? *token : Alfa, command, data);
    }

    // Puts a signed XML into the row without calling the service, which also bypasses the checks
    // made on signing. The XML is pasted between single quotes, so it must not contain one itself;
    // the samples passed here use double quotes for their attributes. The index row is left alone.
    void Assinada(int id, const std::string& xml) {
        Db().ExecScript(
            fmt::format("UPDATE nfe.nfe SET situacao = 'Assinada', xml_assinado = '{}' WHERE id = {}", xml, id)
        );
    }

    // Counts over everything the server has received since the test began. A test that sends more
    // than once therefore notes the count beforehand and compares with that.
    size_t Sent(const std::string& path) {
        size_t n = 0;
        for (const TFakeRequest& r : Fake.Requests()) n += r.Path == "/api/v1" + path ? 1 : 0;
        return n;
    }

    // What the service signs for the draft as it is stored: the content of its description, under `chave` (whose
    // model is the description's).
    TConteudoAssinadoNFe Conteudo(int id, const std::string& chave) {
        // Characters 20 and 21 of the key are its model: "55" for kChaveTransmitida, "65" for the
        // NFC-e keys. The content is read from the rows as they are now, so a test has to finish
        // changing the draft before it calls this.
        return ConteudoAssinadoDoIni(Ini(id, std::stoi(chave.substr(20, 2))));
    }
    // The signed XML the service returns for the draft under `chave`.
    std::string Assinado(int id, const std::string& chave) { return Conteudo(id, chave).Xml(chave); }
    // The service's success reply carrying that signed XML.
    std::string RespostaAssinada(int id, const std::string& chave) {
        // Building the reply as JSON and dumping it escapes the quotes inside the XML, which a
        // hand-written string would have to do itself.
        return ordered_json{{"status", "success"}, {"message", "ok"}, {"data", {{"xml_assinado", Assinado(id, chave)}}}}
            .dump();
    }

    // As a member it is running before SetUp asks for its address and is destroyed after TearDown,
    // so no command can outlive the server it talks to.
    TFakeHttpServer Fake;
};

TEST_F(TNFeTransmissao, SigningOverTheService) {
    // Computed from the draft before the call, so it carries the draft's real content under its
    // own key and passes the check a returned signature has to meet.
    const std::string assinado = Assinado(1, kChaveTransmitida);
    Fake.Script(
        "/api/v1/fiscal/assinar",
        {200,
         ordered_json{{"status", "success"}, {"message", "XML assinado"}, {"data", {{"xml_assinado", assinado}}}}.dump(
         )}
    );
    ::setenv("FISCAL_DEBUG_LOG", "1", 1);
    // The test looks for debug lines further down, so both the environment switch and the file log
    // level are raised before the command runs.
    Logger().SetFileMinLevel(llDebug);

    // Marked "Assinada" without XML: signed again; the request's own "tpamb" gives way to the context's.
    Db().ExecScript("UPDATE nfe.nfe SET situacao = 'Assinada' WHERE id = 1");
    // The request is loaded with five spellings of the environment, all asking for 1, and an
    // address where the fake server does not listen. If any of them were obeyed, the recorded
    // request would be missing or show the wrong environment.
    const ordered_json r = Call(
        "nfe.assinar",
        {{"nfe_id", 1},
         {"tpamb", 1},
         {"tpAmb", 1},
         {"amb", 1},
         {"tp_amb", 1},
         {"ambiente_nfe", 1},
         {"url", "http://127.0.0.1:1"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "XML assinado");
    EXPECT_EQ(r["data"]["nfe_id"], 1);
    // An ASSERT, because the next line reads the first recorded request and would run past the end
    // if nothing had been sent.
    ASSERT_EQ(Fake.Requests().size(), 1u);
    const ordered_json body = ordered_json::parse(Fake.Requests()[0].Body);
    EXPECT_EQ(body["xml"], Ini(1, 55));
    EXPECT_EQ(body["modelo"], 55);
    // The draft's own tpamb is 2, so this 2 cannot have come from the request, which asked for 1.
    EXPECT_EQ(body["ambiente"], 2);
    // Of the request only the draft goes out: no environment or address of the client's.
    for (const char* key : {"tpamb", "tpAmb", "amb", "tp_amb", "ambiente_nfe", "url"}) EXPECT_FALSE(body.contains(key)) << key;
    EXPECT_EQ(Col(1, "situacao, xml_assinado"), "Assinada|" + assinado);
    EXPECT_EQ(Index(1), "RASCUNHO|||0|0.00");  // signing leaves the index alone
    EXPECT_GT(CountInLog("[FISCAL_DEBUG] doc_id=1 INI completo:"), 0);
    EXPECT_GT(CountInLog("[FISCAL_DEBUG] doc_id=1 XML assinado:"), 0);
    // The debug output holds the complete INI and XML, yet these two company values must not
    // appear in the log even at that level.
    EXPECT_EQ(CountInLog("MIICERT-ALFA"), 0);
    EXPECT_EQ(CountInLog("TOKEN-CSC-ALFA"), 0);

    // Signed with its XML: the same XML at once, nothing sent.
    const ordered_json again = Call("nfe.assinar", {{"nfe_id", 1}});
    EXPECT_EQ(again["status"], "success");
    EXPECT_EQ(again["message"], "");
    EXPECT_EQ(again["data"]["xml_assinado"], assinado);
    EXPECT_EQ(again["data"]["nfe_id"], 1);
    // The count is still one: the second call was answered from the stored XML without reaching
    // the service. Its empty message, unlike the service's text in the first answer, tells the two
    // paths apart.
    EXPECT_EQ(Fake.Requests().size(), 1u);
}

// Every refusal here has to happen before the service is called. The table runs through several
// commands because the same draft can fail for a different reason on each.
TEST_F(TNFeTransmissao, SigningRefusals) {
    const int unsigned_ = Copy();
    const int serieNula = Copy("UPDATE nfe.nfe SET serie = NULL WHERE id = {id}");
    const int semAmbiente = Copy("UPDATE nfe.nfe SET tpamb = NULL WHERE id = {id}");
    // Items removed after the plan was made: its instalments now bill more than the draft.
    const std::string planoAcima =
        "UPDATE nfe.nfe SET vl_doc = 0.50, mod = '{mod}' WHERE id = {id};"
        "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES ({id}, '2026-04-01', 62.80)";
    // The text is formatted twice. This pass fills in the model and replaces {id} with a literal
    // "{id}", which Copy then fills with the number of the clone.
    const int acimaNFe = Copy(fmt::format(fmt::runtime(planoAcima), fmt::arg("mod", "55"), fmt::arg("id", "{id}")));
    const int acimaNFCe = Copy(fmt::format(fmt::runtime(planoAcima), fmt::arg("mod", "65"), fmt::arg("id", "{id}")));
    // "fiscal.assinar" reaches the base command, whose GerarINIDocumento is meant to be
    // overridden, so it reports the missing override instead of producing a text. The Beta case
    // uses a draft that signs nothing either, but its company has no certificate and that is
    // reported first. The instalment cases compare 62.80 with a total of 0.50.
    const struct {
        const char* Command;
        ordered_json Data;
        bool Beta;
        std::string Expected;
    } cases[] = {
        {"nfe.assinar", {{"nfe_id", 0}}, false, "Parâmetro nfe_id obrigatório"},
        {"fiscal.assinar",
         {{"nfe_id", unsigned_}},
         false,
         fmt::format(
             "Erro ao gerar INI: GerarINIDocumento não implementado para modelo=55 (doc_id={}). Subclasse deve "
             "sobrescrever este método.",
             unsigned_
         )},
        {"nfe.assinar", {{"nfe_id", serieNula}}, false, "Erro ao gerar INI: GerarINI: série inválida"},
        {"nfe.assinar",
         {{"nfe_id", unsigned_}},
         true,
         "[FiscalContext] Certificado digital não encontrado para esta empresa"},
        {"nfe.assinar",
         {{"nfe_id", semAmbiente}},
         false,
         fmt::format(
             "Erro ao preparar assinar: XML inconsistente: Contexto.tpAmb=1 (Produção) mas INI.tpAmb=2 "
             "(Homologação). Verifique GerarINIDocumento para doc_id={}.",
             semAmbiente
         )},
        {"nfe.assinar",
         {{"nfe_id", acimaNFe}},
         false,
         "Valor das duplicatas (R$ 62.80) acima do total da NF-e (R$ 0.50): nada foi lançado"},
        {"nfce.assinar",
         {{"nfe_id", acimaNFCe}},
         false,
         "Valor das duplicatas (R$ 62.80) acima do total da NFC-e (R$ 0.50): nada foi lançado"},
        {"nfe.transmitir",
         {{"nfe_id", acimaNFe}},
         false,
         "Valor das duplicatas (R$ 62.80) acima do total da NF-e (R$ 0.50): nada foi lançado"},
    };
    // Gives this clone a stored XML so that sending it gets past the "not signed yet" answer and
    // reaches the instalment check. Signing it is refused by that check too, rather than handing
    // back the stored XML.
    Assinada(acimaNFe, "<NFe/>");
    // The company in production: a draft without its own environment takes 1 in the context, 2 in the INI.
    Db().ExecScript("UPDATE public.empresa SET operacional = 'true' WHERE cod = 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        const ordered_json r = Call(c.Command, c.Data, c.Beta ? &Beta : nullptr);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Expected);
    }
    // Covers the whole table at once: none of the refusals above let a request out.
    EXPECT_EQ(Fake.Requests().size(), 0u);
    EXPECT_EQ(Col(unsigned_, "situacao, xml_assinado IS NULL"), "Em Digitação|t");
    // Refused before the mark is kept or a number is used: the drafts stay as they were, free for another try.
    EXPECT_EQ(Col(acimaNFe, "situacao, em_processamento IS NULL, COALESCE(cstat, 0)"), "Assinada|t|0");
    EXPECT_EQ(Col(acimaNFCe, "situacao, xml_assinado IS NULL, em_processamento IS NULL"), "Em Digitação|t|t");
}

// A signature the service made under another document's key is not kept: the draft stays as it was.
TEST_F(TNFeTransmissao, ASignatureUnderAnotherKeyIsNotKept) {
    // A second NF-e of the same company already holds the key that would otherwise suit draft 1.
    // It is there for the last case of the table.
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.nfe (id, idemp, serie, nnf, mod, situacao, idnfe, nprot, cstat) VALUES (2, 1, 1, 7, '55', "
        "'Autorizada', '{}', 'P7', 100)",
        kChaveTransmitida
    ));
    // Each key is wrong for a different reason: the first has number 000000050 where the draft has
    // 7, the second has model 65 instead of 55. The third agrees with the draft in every field but
    // belongs to NF-e 2.
    const struct {
        const char* Name;
        std::string Chave;
    } cases[] = {
        {"another number", "35260311222333000181550010000000501123456783"},
        {"another model", "35260311222333000181650010000000071123456785"},
        {"a key another NF-e holds", kChaveTransmitida},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Inside the raw string the backslash before a quote is JSON's escape, not C++'s, so the
        // parsed XML has an ordinary quoted Id attribute.
        Fake.Script(
            "/api/v1/fiscal/assinar",
            {200,
             R"({"status":"success","message":"ok","data":{"xml_assinado":"<NFe><infNFe Id=\"NFe)" + c.Chave +
                 R"(\"/></NFe>"}})"}
        );
        const ordered_json r = Call("nfe.assinar", {{"nfe_id", 1}});
        EXPECT_EQ(r["status"], "error");
        // Looks for the fixed start of the message alone, since the reason that follows it differs
        // from key to key.
        EXPECT_NE(r["message"].get<std::string>().find("XML assinado não corresponde a esta NF-e"), std::string::npos)
            << r;
        // The numeric code must also stay 12345678, which shows that a refused signature leaves no
        // part of its key in the draft.
        EXPECT_EQ(Col(1, "situacao, xml_assinado IS NULL, cnf"), "Em Digitação|t|12345678");
    }
}

// A signature under the NF-e's own key is kept only when it signs the draft's content: issuer, series, number, kind,
// month of emission, recipient, totals and lines, each as stored (an NFC-e without recipient takes none). Anything
// else is refused, nothing is stored and the draft is free again (NF-e and NFC-e alike).
TEST_F(TNFeTransmissao, ASignatureOfAnotherContentUnderItsKeyIsNotKept) {
    // An NFC-e context is refused without a CSC, so both values are set before the NFC-e half of
    // the test can reach the signature check.
    Db().Exec("UPDATE public.empresa SET csc = 'ABCDEF123456', idcsc = '000001' WHERE cod = 1");
    // Unlike the clone in GoldenNFCe this one keeps both items. The mutations below address a
    // second line, so both documents need to have one.
    const int nfce = Copy(
        "UPDATE nfe.nfe SET mod = '65', tpag = 3, cli_cnpjcpf = '', trans_nome = '', infcpl = NULL, "
        "indpres = 0 WHERE id = {id}"
    );
    using TMuda = std::function<void(TConteudoAssinadoNFe&)>;
    const struct {
        const char* Name;
        TMuda Muda;
        std::string Recusa;  // "" when kept
    } cases[] = {
        {"its own content", [](TConteudoAssinadoNFe&) {}, ""},
        {"another issuer", [](TConteudoAssinadoNFe& c) { c.Emit = "99888777000166"; }, "emitente diferente"},
        {"another series", [](TConteudoAssinadoNFe& c) { c.Serie = "2"; }, "série diferente"},
        {"another number", [](TConteudoAssinadoNFe& c) { c.NNF = "8"; }, "número diferente"},
        {"another kind of operation",
         [](TConteudoAssinadoNFe& c) { c.TpNF = "0"; },
         "tipo da operação (tpNF) diferente"},
        {"another month of emission",
         [](TConteudoAssinadoNFe& c) { c.DhEmi = "2026-04-01T10:00:00-03:00"; },
         "data de emissão (dhEmi) diferente do mês da chave"},
        {"another recipient",
         [](TConteudoAssinadoNFe& c) {
             c.DestTag = "CNPJ";
             c.Dest = "45723174000110";
         },
         "destinatário diferente"},
        {"another total", [](TConteudoAssinadoNFe& c) { c.VNF = "3623.00"; }, "valor total (vNF) diferente"},
        {"a total a cent off", [](TConteudoAssinadoNFe& c) { c.VNF = "36.24"; }, "valor total (vNF) diferente"},
        {"no total", [](TConteudoAssinadoNFe& c) { c.VNF = ""; }, "valor total (vNF) diferente"},
        {"other lines making another products' total",
         [](TConteudoAssinadoNFe& c) {
             c.Linhas[0] = "26.00";
             c.VProd = "36.00";
         },
         "valor dos produtos (vProd) diferente"},
        {"lines that do not add up to the products' total",
         [](TConteudoAssinadoNFe& c) { c.Linhas[0] = "24.00"; },
         "soma dos itens diferente do valor dos produtos (vProd)"},
        {"another count of lines",
         [](TConteudoAssinadoNFe& c) { c.Linhas.push_back("0.00"); },
         "quantidade de itens diferente"},
        {"its lines' values swapped, the same count and sum",
         [](TConteudoAssinadoNFe& c) { std::swap(c.Linhas[0], c.Linhas[1]); },
         "valor dos produtos (vProd) diferente"},
        {"a negative line, the same count and sum",
         [](TConteudoAssinadoNFe& c) {
             c.Linhas[0] = "70.00";
             c.Linhas[1] = "-7.20";
         },
         "item sem valor (vProd)"},
        {"a total with six decimals", [](TConteudoAssinadoNFe& c) { c.VNF += "4999"; }, "valor total (vNF) diferente"},
        {"a total with an exponent", [](TConteudoAssinadoNFe& c) { c.VNF = "3.623e1"; }, "valor total (vNF) diferente"},
        {"a total with a negative exponent",
         [](TConteudoAssinadoNFe& c) { c.VNF = "3623e-2"; },
         "valor total (vNF) diferente"},
        {"the products' total with an exponent",
         [](TConteudoAssinadoNFe& c) { c.VProd = "6.28e1"; },
         "soma dos itens diferente do valor dos produtos (vProd)"},
        {"no lines",
         [](TConteudoAssinadoNFe& c) {
             c.Linhas.clear();
             c.VProd = "0.00";
         },
         "XML sem itens (det)"},
        {"a line without its quantity",
         [](TConteudoAssinadoNFe& c) { c.Quantidades[0].clear(); },
         "quantidade de itens diferente"},
        {"a line without its product code",
         [](TConteudoAssinadoNFe& c) { c.Produtos[1].clear(); },
         "valor dos produtos (vProd) diferente"},
    };
    // The two documents differ in what an unexpected recipient means: the NF-e has one, so leaving
    // it out is the deviation, while the NFC-e has none, so adding one is.
    const struct {
        const char* Acao;
        int Id;
        std::string Chave;
        const char* Destinatario;  // a recipient other than the draft's ("" when it has one)
    } roads[] = {
        {"nfe.assinar", 1, kChaveTransmitida, ""},
        {"nfce.assinar", nfce, "35260311222333000181650010000000071123456785", "12345678909"},
    };
    for (const auto& road : roads) {
        // Last, the NF-e's recipient left out, or one given to the NFC-e that has none.
        for (size_t i = 0; i <= std::size(cases); ++i) {
            // The loop takes one step beyond the table for the recipient case, which depends on
            // the road. cases[i] may not be read on that step, which is why each use of it sits
            // behind this flag.
            const bool extra = i == std::size(cases);
            const std::string nome = extra ? "the recipient left out or added" : cases[i].Name;
            const std::string recusa = extra ? "destinatário diferente" : cases[i].Recusa;
            SCOPED_TRACE(std::string(road.Acao) + ": " + nome);
            // Resets the draft first, because the accepted case leaves it signed, and a signed
            // draft is answered from its stored XML without asking the service again.
            Db().Exec(
                fmt::format("UPDATE nfe.nfe SET situacao = 'Em Digitação', xml_assinado = NULL WHERE id = {}", road.Id)
            );
            // Built anew on each pass, so one mutation does not carry over to the next.
            TConteudoAssinadoNFe conteudo = Conteudo(road.Id, road.Chave);
            if (extra) {
                conteudo.DestTag = "CPF";
                conteudo.Dest = road.Destinatario;
            } else {
                cases[i].Muda(conteudo);
            }
            const std::string xml = conteudo.Xml(road.Chave);
            Fake.Script(
                "/api/v1/fiscal/assinar",
                {200, ordered_json{{"status", "success"}, {"data", {{"xml_assinado", xml}}}}.dump()}
            );
            const ordered_json r = Call(road.Acao, {{"nfe_id", road.Id}});
            if (recusa.empty()) {
                EXPECT_EQ(r["status"], "success") << r;
                // An accepted signature is stored byte for byte as the service returned it, and
                // the processing mark is gone once the call has ended.
                EXPECT_EQ(Col(road.Id, "situacao, xml_assinado, em_processamento IS NULL"), "Assinada|" + xml + "|t");
                continue;
            }
            EXPECT_EQ(r["status"], "error") << r;
            // The whole message is compared, so a case that is refused for some other reason than
            // the one intended fails.
            EXPECT_EQ(r["message"], "XML assinado não corresponde a esta NF-e (" + recusa + "): nada foi gravado");
            EXPECT_EQ(Col(road.Id, "situacao, xml_assinado IS NULL, em_processamento IS NULL"), "Em Digitação|t|t");
        }
    }
}

// The number and series are the NF-e's own columns: an XML whose nNF or serie agrees with the key the NF-e holds but
// not with them is not its content.
TEST_F(TNFeTransmissao, ContentIsCheckedAgainstTheNumberAndSeriesTheNFeHolds) {
    // The first entry sets the value already there and acts as the control: the same XML is
    // accepted until a column moves away from it.
    const struct {
        const char* Name;
        const char* Coluna;  // what the NF-e holds besides its key
        const char* Recusa;  // "" when the XML is its content
    } casosDeNumeracao[] = {
        {"the key's number and series", "nnf = 7", ""},
        {"another number", "nnf = 9007", "número diferente"},
        {"another series", "serie = 2", "série diferente"},
    };
    for (const auto& c : casosDeNumeracao) {
        SCOPED_TRACE(c.Name);
        // Number, series and key are put back together before each case, since the previous one
        // left one of the columns changed.
        Db().Exec(fmt::format("UPDATE nfe.nfe SET nnf = 7, serie = 1, idnfe = '{}' WHERE id = 1", kChaveTransmitida));
        // The content as the key states it, before the column differs from it.
        const std::string xml = Conteudo(1, kChaveTransmitida).Xml(kChaveTransmitida);
        Db().Exec(fmt::format("UPDATE nfe.nfe SET {} WHERE id = 1", c.Coluna));
        TCommandNFe nfe(*Sessions, *Pool, Alfa);
        // Calls the content check directly, with no service involved. It returns the reason as
        // text and an empty string when the XML is this document's content.
        EXPECT_EQ(nfe.RecusaConteudoDiferente(1, 1, xml), c.Recusa);
    }
}

// A success that brings no signed XML, one naming no key, or the draft's number under another code than the key it
// already holds, signed nothing: the answer says so and the draft stays a draft, free to be signed again (NF-e and
// NFC-e alike).
TEST_F(TNFeTransmissao, ASigningSuccessWithoutItsXmlIsAFailure) {
    // Needed for the NFC-e half: without these values the context is refused before the service's
    // reply is looked at.
    Db().Exec("UPDATE public.empresa SET csc = 'ABCDEF123456', idcsc = '000001' WHERE cod = 1");
    const int nfce = Copy(
        "UPDATE nfe.nfe SET mod = '65', tpag = 3, cli_cnpjcpf = '', trans_nome = '', infcpl = NULL, "
        "indpres = 0 WHERE id = {id}"
    );
    // OutroCodigo keeps issuer, model, series and number and changes the numeric code from
    // 12345678 to 87654321, and with it the check digit. Such a key passes a check of number and
    // series alone, so the key already held has to be compared.
    const struct {
        const char* Acao;
        int Id;
        std::string Chave, OutroCodigo;  // its key, and the same number under another code
    } roads[] = {
        {"nfe.assinar", 1, kChaveTransmitida, "35260311222333000181550010000000071876543216"},
        {"nfce.assinar",
         nfce,
         "35260311222333000181650010000000071123456785",
         "35260311222333000181650010000000071876543219"},
    };
    // Gives the member function a name that can be used inside the initialiser of the case table.
    const auto assinado = [&](int id, const std::string& chave) { return Assinado(id, chave); };
    const std::string semXml = "O VexaFiscal não devolveu o XML assinado: nada foi gravado";
    const std::string semChave =
        "XML assinado não corresponde a esta NF-e (XML assinado sem chave de acesso): nada foi gravado";
    for (const auto& road : roads) {
        // The table is built inside the loop because the last case's XML and message depend on the
        // road. A missing member, an empty string and a null are three forms of the same answer
        // and share one message; an XML that is present but names no key has another, and an
        // infNFe lacking its Id a third.
        const struct {
            std::string Nome;
            ordered_json Data;
            std::string Guardada, Mensagem;  // the key the NF-e holds before signing
        } cases[] = {
            {"no member", ordered_json::object(), "", semXml},
            {"an empty XML", {{"xml_assinado", ""}}, "", semXml},
            {"a null XML", {{"xml_assinado", nullptr}}, "", semXml},
            {"an XML without any key", {{"xml_assinado", "<x/>"}}, "", semChave},
            {"a body without its Id",
             {{"xml_assinado", "<NFe><infNFe><nNF>7</nNF></infNFe></NFe>"}},
             "",
             "XML assinado não corresponde a esta NF-e (infNFe sem Id NFe e 44 dígitos): nada foi gravado"},
            {"another code while the NF-e holds its key",
             {{"xml_assinado", assinado(road.Id, road.OutroCodigo)}},
             road.Chave,
             "XML assinado não corresponde a esta NF-e (a NF-e guarda a chave " + road.Chave + "): nada foi gravado"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.Acao) + ": " + c.Nome);
            // NULLIF turns the empty text into NULL, so the cases without a key really leave idnfe
            // unset and do not store an empty string.
            Db().Exec(fmt::format(
                "UPDATE nfe.nfe SET situacao = 'Em Digitação', xml_assinado = NULL, idnfe = NULLIF('{}', '') "
                "WHERE id = {}",
                c.Guardada,
                road.Id
            ));
            Fake.Script(
                "/api/v1/fiscal/assinar",
                {200, ordered_json{{"status", "success"}, {"message", "ok"}, {"data", c.Data}}.dump()}
            );
            const ordered_json r = Call(road.Acao, {{"nfe_id", road.Id}});
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], c.Mensagem);
            EXPECT_EQ(Col(road.Id, "situacao, xml_assinado IS NULL, em_processamento IS NULL"), "Em Digitação|t|t");
        }
        // The key it holds is the one a signature then carries.
        Fake.Script(
            "/api/v1/fiscal/assinar",
            {200,
             ordered_json{{"status", "success"}, {"data", {{"xml_assinado", assinado(road.Id, road.Chave)}}}}.dump()}
        );
        // The last case left the draft holding road.Chave, so this call shows that the refusal was
        // about the code and did not block the draft: the matching key is accepted straight away.
        EXPECT_EQ(Call(road.Acao, {{"nfe_id", road.Id}})["status"], "success");
        EXPECT_EQ(Col(road.Id, "situacao"), "Assinada");
    }
}

// Signing and sending a service order's NF-e take the order's row (directly or through the order group) before they
// mark the NF-e: while an order road holds it nothing goes out, and once it lets go the call goes on.
TEST_F(TNFeTransmissao, ASignOrSendWaitsForTheServiceOrdersRoadHoldingTheOrder) {
    // The service order both cases hang on; the row lock taken on it later is what makes the
    // commands wait.
    const int os = std::stoi(Scalar("INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod"));
    const std::string assinado = Assinado(1, kChaveTransmitida);
    // The order of the cases matters. The first signs draft 1 and leaves its XML stored, and the
    // second sends that XML. They also cover the two ways to link an order: the idos column and
    // the nfe_os group, the first being cleared before the second is used.
    const struct {
        const char* Acao;
        const char* Caminho;
        std::string Vinculo;
    } cases[] = {
        {"nfe.assinar", "/fiscal/assinar", fmt::format("UPDATE nfe.nfe SET idos = {} WHERE id = 1", os)},
        {"nfe.transmitir",
         "/fiscal/transmitir",
         fmt::format(
             "UPDATE nfe.nfe SET idos = NULL WHERE id = 1; INSERT INTO nfe.nfe_os (idemp, idnfe, idos) VALUES (1, 1, "
             "{})",
             os
         )},
    };
    Fake.Script(
        "/api/v1/fiscal/assinar",
        {200, ordered_json{{"status", "success"}, {"data", {{"xml_assinado", assinado}}}}.dump()}
    );
    Fake.Script("/api/v1/fiscal/transmitir", {422, R"({"status":"error","message":"SEFAZ fora do ar"})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Acao);
        Db().ExecScript(c.Vinculo);
        const size_t antes = Sent(c.Caminho);
        // The test's own connection plays the other road: it opens a transaction and keeps the
        // order's row locked until the COMMIT below.
        Db().ExecScript("BEGIN");
        Db().Exec(fmt::format("SELECT cod FROM servico.os WHERE cod = {} FOR UPDATE", os));
        ordered_json r;
        // The call runs in a thread because it is expected to block. Its answer is read after the
        // join, so the two threads do not touch r at the same time.
        std::thread chamada([&] { r = Call(c.Acao, {{"nfe_id", 1}}); });
        // A pause long enough for a call that does not wait to have reached the server. The two
        // checks after it then show that nothing was sent and that the draft is not marked yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(Sent(c.Caminho), antes);
        EXPECT_EQ(Col(1, "em_processamento IS NULL"), "t");
        Db().ExecScript("COMMIT");
        chamada.join();
        // Exactly one request more than before: once the row was released the waiting call went on
        // by itself and was not given up.
        EXPECT_EQ(Sent(c.Caminho), antes + 1) << r;
    }
    // The sending was answered with a 422 refusal, so the draft is still as the first case left
    // it.
    EXPECT_EQ(Col(1, "situacao"), "Assinada");
}

// The key of a signature is the Id of its one infNFe: an Id elsewhere never vouches for the body that is signed and
// sent, on signing and on sending alike.
TEST_F(TNFeTransmissao, ASignaturesKeyComesOnlyFromItsOneInfNFe) {
    // The key of a different document of the same issuer, number 000000008, used wherever a case
    // needs a foreign identity.
    const std::string outra = "35260311222333000181550010000000081123456780";
    // The draft's true content. With it in place a refusal can be put down to where the keys stand
    // and not to a difference in the content.
    const std::string corpo = Conteudo(1, kChaveTransmitida).Corpo();
    // Writes the draft's own Id attribute followed by whatever the case appends, so each sample
    // can place it on the root, on infNFe or on an empty element.
    const auto proprio = [&](const std::string& resto) { return "Id=\"NFe" + kChaveTransmitida + "\"" + resto; };
    // Just two samples are acceptable: the plain one, and the one whose foreign infNFe sits in an
    // XML comment, which is not part of the document. The others mention another key, or leave the
    // body without its Id, in a place a plain text search for the draft's key would overlook: the
    // root, a signature reference, a prefixed attribute, a protocol record.
    const struct {
        const char* Name;
        std::string Xml;
        bool Proprio;
    } cases[] = {
        {"its one body", "<NFe><infNFe " + proprio(">" + corpo + "</infNFe></NFe>"), true},
        {"its Id on the root over another NF-e's body",
         "<NFe " + proprio("><infNFe Id=\"NFe" + outra + "\"><nNF>8</nNF></infNFe></NFe>"),
         false},
        {"an empty first infNFe before another body",
         "<NFe><infNFe " + proprio("/><infNFe Id=\"NFe" + outra + "\"><nNF>8</nNF></infNFe></NFe>"),
         false},
        {"its Id on the root over a body without one",
         "<NFe " + proprio("><infNFe><nNF>8</nNF></infNFe></NFe>"),
         false},
        {"another NF-e's Id on the root over its body",
         "<NFe Id=\"NFe" + outra + "\"><infNFe " + proprio(">" + corpo + "</infNFe></NFe>"),
         false},
        {"another NF-e's Id on its signature",
         "<NFe><infNFe " + proprio(">" + corpo + "</infNFe><Signature Id=\"NFe" + outra + "\"/></NFe>"),
         false},
        {"its signature referencing another NF-e",
         "<NFe><infNFe " + proprio(
                               ">" + corpo + "</infNFe><Signature><SignedInfo><Reference URI=\"#NFe" + outra +
                               "\"/></SignedInfo></Signature></NFe>"
                           ),
         false},
        {"another NF-e's key in a prefixed Id on the root",
         "<NFe xmlns:x=\"u\" x:Id=\"NFe" + outra + "\"><infNFe " + proprio(">" + corpo + "</infNFe></NFe>"),
         false},
        {"another NF-e's authorisation record inside",
         "<NFe><infNFe " +
             proprio(">" + corpo + "</infNFe><protNFe><infProt><chNFe>" + outra + "</chNFe></infProt></protNFe></NFe>"),
         false},
        {"another NF-e's body in a comment",
         "<NFe><!-- <infNFe Id=\"NFe" + outra + "\"/> --><infNFe " + proprio(">" + corpo + "</infNFe></NFe>"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Db().ExecScript("UPDATE nfe.nfe SET situacao = 'Em Digitação', xml_assinado = NULL WHERE id = 1");
        ordered_json resposta = {{"status", "success"}, {"data", {{"xml_assinado", c.Xml}}}};
        Fake.Script("/api/v1/fiscal/assinar", {200, resposta.dump()});
        const ordered_json r = Call("nfe.assinar", {{"nfe_id", 1}});
        EXPECT_EQ(r["status"], c.Proprio ? "success" : "error") << r;
        // The dash stands for NULL, so one comparison covers both outcomes: the exact XML when
        // accepted and nothing stored when refused.
        EXPECT_EQ(Col(1, "COALESCE(xml_assinado, '-')"), c.Proprio ? c.Xml : "-");
        // One stored before is never sent.
        Assinada(1, c.Xml);
        // The service refuses whatever reaches it, so the draft is not authorised and the next
        // case can start from the same row.
        Fake.Script("/api/v1/fiscal/transmitir", {422, R"({"status":"error","message":"SEFAZ fora do ar"})"});
        const size_t antes = Sent("/fiscal/transmitir");
        const ordered_json envio = Call("nfe.transmitir", {{"nfe_id", 1}});
        EXPECT_EQ(envio["status"], "error");
        // Both outcomes answer "error" here, because even a good XML meets the scripted 422. The
        // count of requests is what tells them apart.
        EXPECT_EQ(Sent("/fiscal/transmitir"), antes + (c.Proprio ? 1 : 0)) << envio;
    }
}

// An NFC-e is emitted when signed, at the time this server sends: its key carries that month, whatever month the
// signed XML the service returns states; and an XML whose dhEmi is not its key's month is not that document.
TEST_F(TNFeTransmissao, AnNFCeKeyCarriesTheMonthThisServerSent) {
    Db().Exec("UPDATE public.empresa SET csc = 'ABCDEF123456', idcsc = '000001' WHERE cod = 1");
    // The key's month is digits 3 to 6: 2001 in the first, 2603 in the other two, against a test
    // clock in March 2026. The first is consistent in itself but not with what was sent. The third
    // has the right key, while its dhEmi names December 2099.
    const struct {
        const char* Name;
        std::string Chave, DhEmi;
        bool Guardada;
    } cases[] = {
        {"another month, its XML agreeing", "35200111222333000181650010000000071123456787", "2020-01-15", false},
        {"the month sent, its XML agreeing", "35260311222333000181650010000000071123456785", "2026-03-20", true},
        {"the month sent, its XML stating another",
         "35260311222333000181650010000000071123456785",
         "2099-12-15",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new clone per case, so a signature kept in one cannot decide the answer in the next.
        const int id = Copy(
            "UPDATE nfe.nfe SET mod = '65', tpag = 3, cli_cnpjcpf = '', trans_nome = '', infcpl = NULL, "
            "indpres = 0 WHERE id = {id}"
        );
        TConteudoAssinadoNFe conteudo = Conteudo(id, c.Chave);
        // Overrides the date the content took from the description, leaving the remaining fields
        // as the draft has them.
        conteudo.DhEmi = c.DhEmi + "T10:00:00-03:00";
        Fake.Script(
            "/api/v1/fiscal/assinar",
            {200, ordered_json{{"status", "success"}, {"data", {{"xml_assinado", conteudo.Xml(c.Chave)}}}}.dump()}
        );
        const ordered_json r = Call("nfce.assinar", {{"nfe_id", id}});
        EXPECT_EQ(r["status"], c.Guardada ? "success" : "error") << r;
        EXPECT_EQ(Col(id, "xml_assinado IS NOT NULL"), c.Guardada ? "t" : "f");
    }
}

// While the service signs a draft (NF-e or NFC-e) every write to it is refused and writes nothing, so the signature
// stored is of the rows as they stand; a signature is made here, so a reply that never comes frees the draft at once.
// A draft in the bin is not signed.
TEST_F(TNFeTransmissao, NothingChangesADraftWhileItIsBeingSigned) {
    Db().Exec("UPDATE public.empresa SET csc = 'ABCDEF123456', idcsc = '000001' WHERE cod = 1");
    // Keeps both items, as the item update and the content comparison need rows to work on.
    const int nfce = Copy(
        "UPDATE nfe.nfe SET mod = '65', tpag = 3, cli_cnpjcpf = '', trans_nome = '', infcpl = NULL, "
        "indpres = 0 WHERE id = {id}"
    );
    const struct {
        const char* Acao;
        int Id, Modelo;
        std::string Chave;
    } roads[] = {
        {"nfe.assinar", 1, 55, kChaveTransmitida},
        {"nfce.assinar", nfce, 65, "35260311222333000181650010000000071123456785"},
    };
    using TPedido = std::function<ordered_json(int)>;
    // Each entry builds its request from the draft's id when called, so ids such as the first
    // item's are looked up at that moment. Position 3, the instalment insert, is reused by index
    // further down: inserting an entry before it would change what that step does.
    const std::pair<const char*, TPedido> escritas[] = {
        {"nfe.atualizar",
         [](int id) {
             return ordered_json{
                 {"nfe_id", id},
                 {"natop", "Venda"},
                 {"demi", "2026-03-10"},
                 {"dsaient", "2026-03-11"},
                 {"cli_nome", "DESTINATARIO NOVO LTDA"},
                 {"trans_nome", "NOVA"}};
         }},
        {"nfe.item_atualizar",
         [this](int id) {
             return ordered_json{
                 {"item_id", std::stoi(Scalar(fmt::format("SELECT min(id) FROM nfe.nfeprod WHERE idnfe = {}", id)))},
                 {"nomeprd", "ITEM TROCADO"},
                 {"cst", 102},
                 {"qtda", 50},
                 {"vunit", 1000},
                 {"vtot", 50000}};
         }},
        {"nfe.item_inserir",
         [](int id) {
             return ordered_json{{"idnfe", id}, {"nomeprd", "Item novo"}};
         }},
        {"nfe.duplicata_inserir",
         [](int id) {
             return ordered_json{{"nfe_id", id}, {"dtavnc", "2027-02-01"}, {"vlrprc", 1}};
         }},
        {"nfe.excluir",
         [](int id) {
             return ordered_json{{"nfe_id", id}};
         }},
        {"nfe.transmitir",
         [](int id) {
             return ordered_json{{"nfe_id", id}};
         }},
    };
    // Reduces draft, items and instalments to one hash so that any written column shows up.
    // em_processamento is taken out, because the signing under way sets it itself; the lists are
    // ordered by id so that equal rows give an equal hash.
    const auto linhas = [this](int id) {
        return Scalar(fmt::format(
            "SELECT md5(concat_ws('|', (SELECT (to_jsonb(n) - 'em_processamento')::text FROM nfe.nfe n WHERE id = "
            "{0}), "
            "(SELECT string_agg(to_jsonb(i)::text, ',' ORDER BY i.id) FROM nfe.nfeprod i WHERE idnfe = {0}), "
            "(SELECT string_agg(to_jsonb(d)::text, ',' ORDER BY d.id) FROM nfe.nfeduplicatas d WHERE idnfe = {0})))",
            id
        ));
    };
    // Prepares the reply before the call, from the rows as they are. With held set, the server
    // receives the request but keeps the answer back until ReleaseHeld.
    const auto assinar = [this](int id, const std::string& chave, bool held) {
        TFakeReply reply{200, RespostaAssinada(id, chave)};
        reply.Held = held;
        Fake.Script("/api/v1/fiscal/assinar", reply);
    };
    // Waits up to 500 * 10 ms, five seconds, for the request to arrive. The ASSERT inside a lambda
    // leaves the lambda alone, so on a failure the test still goes on to release the reply and
    // join its thread.
    const auto esperarPedido = [this](size_t n) {
        for (int i = 0; i < 500 && Sent("/fiscal/assinar") < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Sent("/fiscal/assinar"), n);
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Acao);
        // Taken before the signing starts, for comparison with the text the service received.
        const std::string ini = Ini(road.Id, road.Modelo);
        const std::string antes = linhas(road.Id);
        assinar(road.Id, road.Chave, true);
        const size_t enviados = Sent("/fiscal/assinar");
        ordered_json assinatura;
        std::thread t([&] { assinatura = Call(road.Acao, {{"nfe_id", road.Id}}); });
        // Once the request is at the server the draft is marked and the signing is in progress,
        // which is the state the writes below must meet.
        esperarPedido(enviados + 1);
        for (const auto& [acao, pedido] : escritas) {
            SCOPED_TRACE(acao);
            const ordered_json r = Call(acao, pedido(road.Id));
            EXPECT_EQ(r["status"], "error") << r;
            // The message is checked besides the status, so a write that is refused for an
            // unrelated reason does not pass.
            EXPECT_NE(r["message"].get<std::string>().find("em processamento"), std::string::npos) << r;
            EXPECT_EQ(linhas(road.Id), antes);
        }
        // The reply has to be released before the join, as the signing thread is waiting for it.
        Fake.ReleaseHeld();
        t.join();
        EXPECT_EQ(assinatura["status"], "success") << assinatura;
        // What was signed is the description of the rows as stored, and the draft is free again.
        EXPECT_EQ(ordered_json::parse(Fake.Requests().back().Body)["xml"], ini);
        EXPECT_EQ(Col(road.Id, "situacao, em_processamento IS NULL"), "Assinada|t");
        // Takes the draft back to an unsigned state. Without that the next call would be answered
        // from the stored XML and not reach the service.
        EXPECT_EQ(Call("nfe.removerassinatura", {{"nfe_id", road.Id}})["status"], "success");

        // A reply later than the read time-out: an error, nothing stored, and the draft takes an edit at once.
        FiscalLimitarTempoLeituraMs(300);
        assinar(road.Id, road.Chave, true);
        // This call runs on the test's own thread: the reply is held beyond the 300 ms limit, so
        // the command gives up by itself and the reply is released afterwards.
        const ordered_json tardia = Call(road.Acao, {{"nfe_id", road.Id}});
        Fake.ReleaseHeld();
        FiscalLimitarTempoLeituraMs(0);
        EXPECT_EQ(tardia["status"], "error") << tardia;
        EXPECT_EQ(Col(road.Id, "xml_assinado IS NULL, em_processamento IS NULL"), "t|t");
        // A successful insert shows that the mark is really gone, not merely that the column reads
        // NULL.
        EXPECT_EQ(Call("nfe.duplicata_inserir", escritas[3].second(road.Id))["status"], "success");

        // In the bin: refused before anything goes out.
        assinar(road.Id, road.Chave, false);
        ASSERT_EQ(Call("nfe.excluir", {{"nfe_id", road.Id}})["status"], "success");
        const size_t antesLixeira = Sent("/fiscal/assinar");
        const ordered_json lixeira = Call(road.Acao, {{"nfe_id", road.Id}});
        EXPECT_EQ(lixeira["message"], "NF-e na lixeira não pode ser assinada") << lixeira;
        EXPECT_EQ(Sent("/fiscal/assinar"), antesLixeira);
        EXPECT_EQ(Col(road.Id, "xml_assinado IS NULL, em_processamento IS NULL"), "t|t");
    }
}

TEST_F(TNFeTransmissao, TransmissionVerdicts) {
    // An infNFe with the right Id and nothing in it is enough for these cases, which are about the
    // reply rather than the content.
    const std::string assinado = "<NFe><infNFe Id=\"NFe" + kChaveTransmitida + "\"></infNFe></NFe>";
    // The Id is in single quotes because this text is pasted into a JSON string below, where a
    // double quote would end the value early.
    const std::string completo = "<nfeProc><NFe><infNFe Id='NFe" + kChaveTransmitida + "'/></NFe><protNFe><chNFe>" +
                                 kChaveTransmitida +
                                 "</chNFe><nProt>135260000000001</nProt><cStat>100</cStat></protNFe></nfeProc>";
    // A protocol record without the NFe around it. It is stored as the reply's XML but cannot take
    // the place of the signed one.
    const std::string protocolo =
        "<protNFe><chNFe>" + kChaveTransmitida + "</chNFe><nProt>135260000000150</nProt><cStat>150</cStat></protNFe>";
    // The table separates three outcomes. An authorisation fills the row and the index, taking the
    // key from the signed XML when the reply has none. A plain rejection records its code and text
    // but leaves the draft signed and ignores the foreign key "Y". A contradictory or incomplete
    // answer stores no verdict and asks for a query, as with 539, or with 225 that nonetheless
    // brings a protocol. In the first case xml_assinado is replaced by the complete XML, in the
    // second it is kept. An AnsweredCStat of -1 means the code is not checked.
    const struct {
        const char* Name;
        std::string Data;      // members of the reply's "data"
        std::string Situacao;  // the draft before
        std::string Status;
        std::string Message;
        std::string Row;  // situacao|cstat|msnstat|idnfe|nprot|nfexml|xml_assinado is the signed one|dtaaut set
        std::string Index;
        int AnsweredCStat;
    } cases[] = {
        {"100 com xml completo",
         R"("cStat":100,"nProt":"135260000000001","chNFe":")" + kChaveTransmitida + R"(","xmlCompleto":")" + completo +
             "\"",
         "Assinada",
         "success",
         "ok",
         "Autorizada|100|Autorizado o uso da NF-e|" + kChaveTransmitida + "|135260000000001|" + completo + "|f|t",
         "AUTORIZADO|" + kChaveTransmitida + "|135260000000001|7|36.23",
         100},
        {"150 com xml incompleto",
         R"("cStat":"150","xMotivo":"Autorizado fora de prazo","nProt":"135260000000150","xml":")" + protocolo + "\"",
         "Assinada",
         "success",
         "ok",
         "Autorizada|150|Autorizado fora de prazo|" + kChaveTransmitida + "|135260000000150|" + protocolo + "|t|t",
         "AUTORIZADO|" + kChaveTransmitida + "|135260000000150|7|36.23",
         150},
        {"204 sem chave",
         R"("cStat":204,"nProt":"135260000000204")",
         "Assinada",
         "success",
         "ok",
         "Autorizada|100|NF-e já autorizada pela SEFAZ|" + kChaveTransmitida + "|135260000000204||t|t",
         "AUTORIZADO|" + kChaveTransmitida + "|135260000000204|7|36.23",
         100},
        {"rejeicao",
         R"("cStat":225,"xMotivo":"Falha no Schema XML","chNFe":"Y")",
         "Assinada",
         "error",
         "SEFAZ rejeitou (cStat 225): Falha no Schema XML",
         "Assinada|225|Falha no Schema XML||||t|f",
         "ASSINADO|||0|0.00",
         225},
        {"duplicidade com outra chave: o número já consta na SEFAZ, o resultado aguarda uma consulta",
         R"("cStat":539,"xMotivo":"Duplicidade de NF-e com diferenca na Chave de Acesso","chNFe":"Y")",
         "Assinada",
         "error",
         "NF-e: resultado não confirmado pelo VexaFiscal (cStat 539 (já registrado na SEFAZ sob outro registro): "
         "Duplicidade de NF-e com diferenca na Chave de Acesso); consulte a situação antes de tentar novamente",
         "Assinada|0|||||t|f",
         "ASSINADO|||0|0.00",
         -1},
        {"rejeicao que traz um protocolo: o resultado aguarda uma consulta",
         R"("cStat":225,"xMotivo":"Falha no Schema XML","nProt":"X","chNFe":"Y")",
         "Assinada",
         "error",
         "NF-e: resultado não confirmado pelo VexaFiscal (a resposta nega o documento (não consta ou recusado), mas "
         "nomeia um registro dele); "
         "consulte a situação antes de tentar novamente",
         "Assinada|0|||||t|f",
         "ASSINADO|||0|0.00",
         -1},
        {"sucesso sem cStat: o resultado aguarda uma consulta",
         R"("xMotivo":"")",
         "Assinada",
         "error",
         "NF-e: resultado não confirmado pelo VexaFiscal (\"cStat\" ausente); consulte a situação antes de tentar "
         "novamente",
         "Assinada|0|||||t|f",
         "ASSINADO|||0|0.00",
         -1},
        {"autorizada nao e transmitida de novo",
         R"("cStat":539,"xMotivo":"Duplicidade de NF-e")",
         "Autorizada",
         "error",
         "NF-e já autorizada ou cancelada não pode ser transmitida novamente",
         "Autorizada|100|Autorizado|" + kChaveTransmitida + "|PREV||t|f",
         "AUTORIZADO|" + kChaveTransmitida + "|PREV|0|0.00",
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Puts the draft and its index row into the starting state of the case, including the
        // waiting marks an unconfirmed outcome leaves behind. Number and total in the index are
        // set to 0, so an expected "7|36.23" proves that the authorisation wrote them.
        Db().ExecScript(fmt::format(
            "UPDATE nfe.nfe SET situacao = '{0}', xml_assinado = '{1}', nfexml = NULL, dtaaut = NULL, "
            "em_processamento = NULL, aguarda_confirmacao = NULL, "
            "cstat = CASE WHEN '{0}' = 'Autorizada' THEN 100 ELSE 0 END, "
            "msnstat = CASE WHEN '{0}' = 'Autorizada' THEN 'Autorizado' ELSE '' END, "
            "idnfe = CASE WHEN '{0}' = 'Autorizada' THEN '{2}' END, "
            "nprot = CASE WHEN '{0}' = 'Autorizada' THEN 'PREV' END WHERE id = 1;"
            "UPDATE fiscal.documento SET status_fiscal = CASE WHEN '{0}' = 'Autorizada' THEN 'AUTORIZADO' "
            "ELSE 'ASSINADO' END, chave = CASE WHEN '{0}' = 'Autorizada' THEN '{2}' END, "
            "protocolo = CASE WHEN '{0}' = 'Autorizada' THEN 'PREV' END, numero = 0, valor_total = 0",
            c.Situacao,
            assinado,
            kChaveTransmitida
        ));
        // The case supplies the members of "data" as raw JSON text, so it can send cStat as a
        // number, as text or not at all.
        Fake.Script(
            "/api/v1/fiscal/transmitir", {200, R"({"status":"success","message":"ok","data":{)" + c.Data + "}}"}
        );
        const ordered_json r = Call("nfe.transmitir", {{"nfe_id", 1}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        if (c.AnsweredCStat >= 0) {
            // Read through the tolerant helper, since the reply may bring the code as text, as the
            // 150 case does.
            EXPECT_EQ(FiscalSafeInt(r["data"], "cStat", -1), c.AnsweredCStat);
        }
        if (c.Status == "success") {
            EXPECT_EQ(r["data"]["nfe_id"], 1);
        }
        // msnstat is listed without COALESCE and the reset stores '' in it, so an outcome without
        // a verdict shows an empty place there and the row reads "Assinada|0|||||t|f".
        EXPECT_EQ(
            Col(1,
                fmt::format(
                    "situacao, cstat, msnstat, COALESCE(idnfe, ''), COALESCE(nprot, ''), COALESCE(nfexml, ''), "
                    "xml_assinado = '{}', dtaaut IS NOT NULL",
                    assinado
                )),
            c.Row
        );
        EXPECT_EQ(Index(1), c.Index);
    }
    // The reset gives each case the same signed XML, so the last request recorded can stand for
    // those before it.
    const ordered_json body = ordered_json::parse(Fake.Requests().back().Body);
    EXPECT_EQ(body["xml_assinado"], assinado);
    EXPECT_EQ(body["modelo"], 55);
    EXPECT_EQ(body["ambiente"], 2);
}

TEST_F(TNFeTransmissao, TransmissionWithoutSignedXmlOrWithAServiceError) {
    // Draft 1 has no signed XML yet, so the command has nothing to send and says which step is
    // missing.
    const ordered_json semXml = Call("nfce.transmitir", {{"nfe_id", 1}});
    EXPECT_EQ(semXml["message"], "XML assinado não encontrado. Execute assinar primeiro.");
    EXPECT_EQ(Sent("/fiscal/transmitir"), 0u);

    // A signed XML naming no key never goes out: the authority would record whatever key it names.
    Assinada(1, "<NFe/>");
    EXPECT_EQ(
        Call("nfe.transmitir", {{"nfe_id", 1}})["message"],
        "XML assinado não corresponde a esta NF-e (XML assinado sem chave de acesso): remova a assinatura e assine "
        "novamente"
    );
    EXPECT_EQ(Sent("/fiscal/transmitir"), 0u);
    Assinada(1, "<NFe><infNFe Id=\"NFe" + kChaveTransmitida + "\"/></NFe>");
    // The service's own refusal (a gateway's status would leave the outcome unknown).
    Fake.Script("/api/v1/fiscal/transmitir", {422, R"({"status":"error","message":"SEFAZ fora do ar"})"});
    // A 422 with a message of the service's own is a definite refusal. It is passed on with its
    // status code in front.
    const ordered_json falha = Call("nfe.transmitir", {{"nfe_id", 1}});
    EXPECT_EQ(falha["status"], "error");
    EXPECT_EQ(falha["message"], "VexaFiscal HTTP 422: SEFAZ fora do ar");
    // cstat stays 0 because the refusal came from the service and is not a verdict of the tax
    // authority.
    EXPECT_EQ(Col(1, "situacao, cstat"), "Assinada|0");
}

TEST_F(TNFeTransmissao, ConsultedXmlStoredXmlAndHistory) {
    // A complete record whose own status is 101, cancelled. It is offered twice, first with the
    // wrong verdict and then with the right one.
    const std::string cancelada =
        "<nfeProc><NFe><infNFe Id='NFe" + kChaveTransmitida + "'/></NFe><protNFe><infProt><chNFe>" + kChaveTransmitida +
        "</chNFe><nProt>135260000000101</nProt><cStat>101</cStat></infProt></protNFe></nfeProc>";
    // The record holds a key that is no key of this draft and no document, so the call leaves the
    // row untouched.
    FNFe->SalvarXmlCompletoObtido(1, 1, 2, "<protNFe><chNFe>X</chNFe></protNFe>", "Autorizada");
    EXPECT_EQ(Col(1, "situacao, nfexml IS NULL"), "Em Digitação|t");
    // A record that is not the consultation's own verdict is neither stored nor used.
    FNFe->SalvarXmlCompletoObtido(1, 1, 1, cancelada, "Autorizada");
    EXPECT_EQ(Col(1, "situacao, cstat, nfexml IS NULL"), "Em Digitação|0|t");
    // The third argument ends up in tpamb: the draft started with 2 and the row now shows 1. Key
    // and protocol are taken from the XML itself, which is stored in both nfexml and xml_assinado.
    FNFe->SalvarXmlCompletoObtido(1, 1, 1, cancelada, "Cancelada");
    EXPECT_EQ(
        Col(1, "situacao, cstat, msnstat, idnfe, nprot, tpamb, nfexml = xml_assinado"),
        "Cancelada|101||" + kChaveTransmitida + "|135260000000101|1|t"
    );
    // Only the status of the index row moves; key, protocol, number and total keep their earlier
    // values.
    EXPECT_EQ(Index(1), "CANCELADO|||0|0.00");
    EXPECT_EQ(FNFe->ObterXMLBanco(1, 1, "AUTORIZADO"), cancelada);
    // The status argument carries SQL text, and the lookup still returns the stored XML, as it
    // does with a proper status. The next line shows that an unknown document gives an empty
    // string and not an error.
    EXPECT_EQ(FNFe->ObterXMLBanco(1, 1, "nfexml; DROP TABLE nfe.nfe"), cancelada);
    EXPECT_EQ(FNFe->ObterXMLBanco(999, 1, "autorizado"), "");

    FNFe->GravarHistoricoDocumento(1, 1, "XML_RECUPERADO", "origem=sefaz");
    // Too long an event fails the insert: logged, nothing raised, the command's connection still works.
    EXPECT_NO_THROW(FNFe->GravarHistoricoDocumento(1, 1, std::string(80, 'E'), "x"));
    // Written after the failed insert, to show that the connection was left usable. Its empty
    // detail keeps its place at the end of the line as a trailing bar.
    FNFe->GravarHistoricoDocumento(1, 1, "XML_SALVO", "");
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', doc_id, idemp, evento, detalhe), ',' ORDER BY id) "
               "FROM nfe.historico_documento"),
        "1|1|XML_RECUPERADO|origem=sefaz,1|1|XML_SALVO|"
    );
    EXPECT_GT(CountInLog("[Resolver] GravarHistorico: EEEE"), 0);
}
// A cancelled document, or one authorised with key and protocol, is neither signed nor sent, and no reply or import
// moves it: the 204 reply, an authorised XML imported into the cancelled draft.
TEST_F(TNFeTransmissao, ClosedDocumentsAreNeverSentAgainNorMoved) {
    // The row and its index entry are made to agree on the cancellation, and the stored XML is
    // there so that a refusal cannot be blamed on a missing signature.
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 135, idnfe = '{0}', nprot = 'P1', xml_assinado = '<NFe/>' "
        "WHERE id = 1; UPDATE fiscal.documento SET status_fiscal = 'CANCELADO', chave = '{0}' WHERE id_documento = 1",
        kChaveTransmitida
    ));
    // 204 means already authorised, the reply that would turn the draft into "Autorizada" if the
    // send went ahead.
    Fake.Script("/api/v1/fiscal/transmitir", {200, R"({"status":"success","message":"ok","data":{"cStat":204}})"});
    const std::string antes = Col(1, "situacao, cstat, idnfe, nprot") + "/" + Index(1);
    EXPECT_EQ(
        Call("nfe.transmitir", {{"nfe_id", 1}})["message"],
        "NF-e já autorizada ou cancelada não pode ser transmitida novamente"
    );
    EXPECT_EQ(
        Call("nfe.assinar", {{"nfe_id", 1}})["message"],
        "NF-e já autorizada ou cancelada não pode ser assinada novamente"
    );
    EXPECT_EQ(Fake.Requests().size(), 0u);
    // Key, series and number all match the draft, so only its closed state can keep this XML from
    // being taken in.
    const std::string autorizado = "<nfeProc><NFe><infNFe Id=\"NFe" + kChaveTransmitida +
                                   "\"><ide><serie>1</serie><nNF>7</nNF></ide></infNFe></NFe><protNFe><chNFe>" +
                                   kChaveTransmitida +
                                   "</chNFe><nProt>P2</nProt><cStat>100</cStat></protNFe></nfeProc>";
    // The answer is not looked at: what counts is that the row and the index are the same as
    // before the call.
    Call("nfe.importarxml", {{"nfe_id", 1}, {"xml", autorizado}});
    EXPECT_EQ(Col(1, "situacao, cstat, idnfe, nprot") + "/" + Index(1), antes);
}

// A sale cancelled while its NF-e's send starts: the send takes the sale's row before it marks the NF-e, waits for
// the cancellation and then finds the sale cancelled. Nothing goes out, then or later.
TEST_F(TNFeTransmissao, ASaleCancelledMeanwhileStopsItsDocumentsSend) {
    Db().ExecScript("INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (70, 1, 'F'); UPDATE nfe.nfe SET idvnd = 70");
    Assinada(1, "<NFe><infNFe Id=\"NFe" + kChaveTransmitida + "\"/></NFe>");
    // However long the cancellation takes: past the bound of a command's lock waits the send still waits for it.
    ServerConfig().LockWaitTimeout = 1;
    // The cancellation is left uncommitted, so the sale's row stays locked while the send starts.
    Db().Exec("BEGIN");
    Db().Exec("UPDATE vendas.vnd SET stavnd = 'C' WHERE cod = 70");
    ordered_json envio;
    std::thread t([&] { envio = Call("nfe.transmitir", {{"nfe_id", 1}}); });
    // An upper limit of thirty seconds, so a send that does not wait makes the check below fail
    // instead of hanging the test.
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Inside the open transaction the activity view is a snapshot: cleared before each look, or it never changes.
    const auto esperando = [&] {
        Scalar("SELECT pg_stat_clear_snapshot()::text");
        return Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                      "'Lock'");
    };
    // Polls until exactly one session of this database is waiting for a lock, which is the send
    // stopped at the sale's row.
    while (esperando() != "1" && std::chrono::steady_clock::now() < prazo)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(esperando(), "1");
    // Prolongs the wait beyond the lock bound set above before the cancellation is committed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Db().Exec("COMMIT");
    t.join();
    const std::string recusa = "NF-e de venda cancelada não pode ser transmitida";
    EXPECT_EQ(envio["message"], recusa) << envio.dump();
    // Sent again with nothing in parallel: the refusal rests on the sale's state and not on the
    // timing of the first call.
    EXPECT_EQ(Call("nfe.transmitir", {{"nfe_id", 1}})["message"], recusa);
    EXPECT_EQ(Fake.Requests().size(), 0u);
    EXPECT_EQ(Col(1, "situacao, em_processamento IS NULL"), "Assinada|t");
}

// A document whose sale is no sale to invoice any more (binned, turned back into a quote) or whose sale already has
// another document authorised or out (a sale of a database older than the one-document rule) is neither signed nor
// sent, and nothing of it changes.
TEST_F(TNFeTransmissao, ADocumentOfASaleNotToInvoiceIsNeitherSignedNorSent) {
    // This index would reject the second live document of a sale, which two of the cases need.
    Db().ExecScript("DROP INDEX nfe.uq_nfe_venda_viva");
    const std::string xml = "<NFe><infNFe Id=\"NFe" + kChaveTransmitida + "\"/></NFe>";
    // The refusal texts have one or two placeholders. The action is filled in for each command,
    // and where another document is in the way its id comes first. An em_processamento of
    // 'infinity' stands for a document whose result still awaits a query.
    const struct {
        const char* Name;
        const char* Venda;  // the sale's stavnd
        const char* Outro;  // situacao, em_processamento of the sale's other document ("" for none)
        const char* Recusa;
    } cases[] = {
        {"sale in the bin", "L", "", "NF-e de venda na lixeira não pode ser {}"},
        {"sale turned back into a quote", "O", "", "NF-e de orçamento não pode ser {}"},
        {"sale with another document authorised",
         "F",
         "'Autorizada', NULL",
         "A venda desta NF-e já possui documento fiscal autorizado ou em processamento (nfe_id={}): esta não pode ser "
         "{}; nada foi enviado"},
        {"sale with another document awaiting a query",
         "F",
         "'Assinada', 'infinity'",
         "A venda desta NF-e já possui documento fiscal autorizado ou em processamento (nfe_id={}): esta não pode ser "
         "{}; nada foi enviado"},
    };
    int venda = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A sale of its own for each case, 71 onwards. The draft is moved to it, so the other
        // document of an earlier case no longer shares its sale.
        ++venda;
        Db().ExecScript(fmt::format(
            "INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES ({0}, 1, '{1}'); UPDATE nfe.nfe SET idvnd = {0} "
            "WHERE id = 1",
            venda,
            c.Venda
        ));
        std::string outro;
        // Tests the first character: an empty text means the sale has no other document and no row
        // is inserted.
        if (*c.Outro)
            outro = Scalar(fmt::format(
                "INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao, em_processamento) VALUES (1, {}, '65', {}) "
                "RETURNING id",
                venda,
                c.Outro
            ));
        Assinada(1, xml);
        const std::string antes = Col(1, "situacao, xml_assinado, em_processamento IS NULL") + "/" + Index(1);
        // Chooses the number of arguments to match the placeholders, because the id would
        // otherwise land in the place of the action.
        const auto recusa = [&](const char* acao) {
            return *c.Outro ? fmt::format(fmt::runtime(c.Recusa), outro, acao)
                            : fmt::format(fmt::runtime(c.Recusa), acao);
        };
        EXPECT_EQ(Call("nfe.transmitir", {{"nfe_id", 1}})["message"], recusa("transmitida"));
        EXPECT_EQ(Call("nfce.transmitir", {{"nfe_id", 1}})["message"], recusa("transmitida"));
        // Refused although the draft has a signed XML stored: the sale is checked before that XML
        // would be handed back.
        EXPECT_EQ(Call("nfe.assinar", {{"nfe_id", 1}})["message"], recusa("assinada"));
        EXPECT_EQ(Fake.Requests().size(), 0u);
        EXPECT_EQ(Col(1, "situacao, xml_assinado, em_processamento IS NULL") + "/" + Index(1), antes);
    }
}

// "nfe.assinar" and "nfe.transmitir" work on model 55 whatever "modelo" the request brings (the request keeps it).
TEST_F(TNFeTransmissao, NFeRoutesRunOnModel55) {
    // Without a CSC an NFC-e context is refused: a model-65 run would answer that.
    Db().ExecScript("UPDATE public.empresa SET idcsc = '' WHERE cod = 1");
    // The reply is made from model 55 content. A run on model 65 would fail on the missing CSC
    // before it got here.
    Fake.Script("/api/v1/fiscal/assinar", {200, RespostaAssinada(1, kChaveTransmitida)});
    const ordered_json assinado = Call("nfe.assinar", {{"nfe_id", 1}, {"modelo", 65}});
    ASSERT_EQ(assinado["status"], "success") << assinado.dump();
    const ordered_json body = ordered_json::parse(Fake.Requests().back().Body);
    EXPECT_EQ(body["xml"], Ini(1, 55));
    EXPECT_EQ(body["modelo"], 55);  // the stored document's model reaches the service, never the request's

    Fake.Script(
        "/api/v1/fiscal/transmitir",
        {200,
         R"({"status":"success","message":"ok","data":{"cStat":100,"nProt":"135260000000001","chNFe":")" +
             kChaveTransmitida + "\"}}"}
    );
    // Nor do the request's state, issuer or certificate.
    const ordered_json transmitido = Call(
        "nfe.transmitir",
        {{"nfe_id", 1},
         {"modelo", 65},
         {"uf", "AM"},
         {"cnpj", "99999999000191"},
         {"cert_base64", "QUJD"},
         {"cert_senha", "y"},
         {"csc_token", "DO-CLIENTE"}}
    );
    ASSERT_EQ(transmitido["status"], "success") << transmitido.dump();
    EXPECT_EQ(Col(1, "situacao, idnfe"), "Autorizada|" + kChaveTransmitida);
    // Keeps the last request that went to the transmission path; the signing request is in the
    // same list and must not be taken for it.
    ordered_json enviado;
    for (const TFakeRequest& r : Fake.Requests())
        if (r.Path == "/api/v1/fiscal/transmitir") enviado = ordered_json::parse(r.Body);
    EXPECT_EQ(enviado["modelo"], 55);
    for (const char* membro : {"uf", "cnpj", "cert_base64", "cert_senha", "csc_token"}) {
        SCOPED_TRACE(membro);
        // Compares with the signing request, whose call named none of these members. A member
        // missing from both bodies reads as two empty strings and counts as equal.
        EXPECT_EQ(
            enviado.value(membro, std::string()),
            body.value(membro, std::string())  // what the company's own context gave the signing
        );
    }
}

// The key's numeric code is stored when a draft is signed, so describing the draft again gives the same key; a draft
// authorised before it was stored takes the code inside its key.
TEST_F(TNFeTransmissao, SigningKeepsTheKeysNumericCode) {
    // The searched text "\r\ncNF=" is six characters long, hence at + 6, and the code is the eight
    // digits that follow. The leading line break keeps a match inside another value out.
    const auto cnf = [](const std::string& ini) {
        const size_t at = ini.find("\r\ncNF=");
        return at == std::string::npos ? std::string() : ini.substr(at + 6, 8);
    };
    const std::string semChave =
        R"({"status":"success","message":"ok","data":{"xml_assinado":"<NFe>sem chave</NFe>"}})";
    // A signature naming no key signed nothing: no code is kept from it.
    const int semCodigo = Copy("UPDATE nfe.nfe SET cnf = NULL WHERE id = {id}");
    Fake.Script("/api/v1/fiscal/assinar", {200, semChave});
    ASSERT_EQ(Call("nfe.assinar", {{"nfe_id", semCodigo}})["status"], "error");
    EXPECT_EQ(Col(semCodigo, "cnf IS NULL, xml_assinado IS NULL"), "t|t");
    // The code inside the signed key is kept, and every later description asks for it.
    const int id = Copy("UPDATE nfe.nfe SET cnf = NULL WHERE id = {id}");
    // The first 35 digits run up to the emission type; 87654321 is the new code and 6 the check
    // digit. The reply thus names a code that differs from the seeded 12345678.
    Fake.Script("/api/v1/fiscal/assinar", {200, RespostaAssinada(id, kChaveTransmitida.substr(0, 35) + "876543216")});
    ASSERT_EQ(Call("nfe.assinar", {{"nfe_id", id}})["status"], "success");
    // The column was NULL when the description went out, yet the text still carried a code of
    // eight digits.
    ASSERT_EQ(cnf(ordered_json::parse(Fake.Requests().back().Body)["xml"].get<std::string>()).size(), 8u);
    // Read as a number and padded again, since a numeric column would drop leading zeros of the
    // code.
    EXPECT_EQ(fmt::format("{:08d}", std::stoi(Col(id, "cnf"))), "87654321");
    EXPECT_EQ(cnf(Ini(id, 55)), "87654321");
    // Asked for twice, so a code drawn anew for each description would be noticed.
    EXPECT_EQ(cnf(Ini(id, 55)), "87654321");
    // The doubled braces leave a literal {id} after this first formatting, for Copy to fill in.
    const int antigo =
        Copy(fmt::format("UPDATE nfe.nfe SET cnf = NULL, idnfe = '{}' WHERE id = {{id}}", kChaveTransmitida));
    // Digits 35 to 42 of the key, 12345678: with no stored code, the description falls back to the
    // one inside the key it holds.
    EXPECT_EQ(cnf(Ini(antigo, 55)), kChaveTransmitida.substr(35, 8));
}

// A "not found" the resolver remembered before the transmission does not outlive the authorisation: the XML can be
// fetched and e-mailed at once.
TEST_F(TNFeTransmissao, FetchAndEmailRightAfterATransmissionThatFollowedACachedMiss) {
    Db().ExecScript("UPDATE public.empresa SET email_smtp = 'smtp.alfa.test', email_smtpport = '465' WHERE cod = 1");
    const std::string assinado = "<NFe><infNFe Id=\"NFe" + kChaveTransmitida + "\"></infNFe></NFe>";
    const std::string completo = "<nfeProc><NFe><infNFe Id=\"NFe" + kChaveTransmitida +
                                 "\"></infNFe></NFe><protNFe><chNFe>" + kChaveTransmitida +
                                 "</chNFe><nProt>135260000000001</nProt><cStat>100</cStat></protNFe></nfeProc>";
    // Stored directly, so the first search below runs on a signed draft that is not authorised
    // yet.
    Assinada(1, assinado);
    Fake.Script("/api/v1/nfe/danfe", {200, R"({"status":"success","message":"ok","data":{"pdf_base64":"JVBERi0="}})"});
    Fake.Script("/api/v1/nfe/email", {200, R"({"status":"success","message":"ok","data":{}})"});
    // Not yet authorised: the XML search misses, and the NF-e is not mailed.
    EXPECT_EQ(Call("nfe.obterxml", {{"nfe_id", 1}})["status"], "error");
    EXPECT_EQ(
        Call("nfe.email", {{"nfe_id", 1}})["message"],
        "NF-e não autorizada (Assinada): só é enviada por e-mail depois de autorizada"
    );
    Fake.Script(
        "/api/v1/fiscal/transmitir",
        {200,
         ordered_json{
             {"status", "success"},
             {"message", "ok"},
             {"data",
              {{"cStat", 100}, {"nProt", "135260000000001"}, {"chNFe", kChaveTransmitida}, {"xmlCompleto", completo}}}}
             .dump()}
    );
    ASSERT_EQ(Call("nfe.transmitir", {{"nfe_id", 1}})["status"], "success");

    const ordered_json xml = Call("nfe.obterxml", {{"nfe_id", 1}});
    ASSERT_EQ(xml["status"], "success") << xml.dump();
    EXPECT_EQ(xml["data"]["xml"], completo);
    // The origin says the XML was read from the database, where the transmission had just put it.
    EXPECT_EQ(xml["data"]["origem"], "Banco");
    const ordered_json email = Call("nfe.email", {{"nfe_id", 1}});
    EXPECT_EQ(email["status"], "success") << email.dump();
    EXPECT_EQ(email["message"], "E-mail enviado para maria@example.com");
}

// An XML imported into a draft without a key must not carry a key another document of the company holds, nor
// another number or series; nothing is stored.
TEST_F(TNFeTransmissao, ImportIntoAKeylessDraftTakesNoOtherDocumentsIdentity) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const std::string outraChave = "35260311222333000181550010000000091123456787";
    // Another NF-e of the company, number 8, is given the key that would suit draft 1.
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.nfe (id, idemp, serie, nnf, mod, situacao, idnfe, nprot, cstat) VALUES (2, 1, 1, 8, '55', "
        "'Autorizada', '{}', 'P8', 100)",
        kChaveTransmitida
    ));
    // Takes key, number and series separately, so a case can make the body contradict its key.
    const auto xml = [](const std::string& chave, int nnf, int serie) {
        return fmt::format(
            "<nfeProc><NFe><infNFe Id=\"NFe{0}\"><ide><serie>{2}</serie><nNF>{1}</nNF></ide></infNFe></NFe><protNFe>"
            "<chNFe>{0}</chNFe><nProt>P8</nProt><cStat>100</cStat></protNFe></nfeProc>",
            chave,
            nnf,
            serie
        );
    };
    // The first key suits the draft but belongs to NF-e 2. The next two disagree with the draft
    // inside the key itself, number 9 and series 002. The last key has the right series and
    // number, while the XML's own serie says 2, so it passes the key check and is caught by the
    // body check.
    const struct {
        const char* Name;
        std::string Xml;
        const char* Message;
    } cases[] = {
        {"another draft's key",
         xml(kChaveTransmitida, 7, 1),
         "XML não corresponde a esta NF-e (Chave de acesso já registrada em outra NF-e desta empresa)"},
        {"another number",
         xml(outraChave, 9, 1),
         "XML não corresponde a esta NF-e (Chave de acesso não corresponde à série e ao número do documento)"},
        {"another series",
         xml("35260311222333000181550020000000071123456789", 7, 2),
         "XML não corresponde a esta NF-e (Chave de acesso não corresponde à série e ao número do documento)"},
        {"its own key over another series",
         xml("35260311222333000181550010000000071987654326", 7, 2),
         "XML não corresponde a esta NF-e (número ou série diferente)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call("nfe.importarxml", {{"nfe_id", 1}, {"xml", c.Xml}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Col(1, "situacao, COALESCE(idnfe, '-'), COALESCE(nprot, '-'), nfexml IS NULL"), "Em Digitação|-|-|t");
    EXPECT_EQ(Index(1), "RASCUNHO|||0|0.00");
    // The refusal is logged with both keys. The expected one is blank, as the draft holds none.
    EXPECT_GT(CountInLog("[Fiscal] XML recusado | doc_id=1 | chave esperada= | chave do XML=" + outraChave), 0);
}

// Signature removal takes the index row back with the draft, without the key and protocol it no longer holds.
TEST_F(TNFeTransmissao, SignatureRemovalTakesTheIndexBack) {
    // The draft has a key but no protocol, so it does not count as closed and its signature may
    // still be removed. The index still holds a protocol of its own, which has to be cleared as
    // well.
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET situacao = 'Autorizada', idnfe = '{0}', nprot = NULL WHERE id = 1;"
        "UPDATE fiscal.documento SET status_fiscal = 'AUTORIZADO', chave = '{0}', protocolo = 'PX' "
        "WHERE id_documento = 1",
        kChaveTransmitida
    ));
    ASSERT_EQ(Call("nfe.removerassinatura", {{"nfe_id", 1}})["status"], "success");
    EXPECT_EQ(Col(1, "situacao, COALESCE(idnfe, '-')"), "Em Digitação|-");
    EXPECT_EQ(Index(1), "RASCUNHO|||0|0.00");
}

// A save or a write to the lists of a signed draft drops its signature and makes it a draft again, index row included,
// as the signature's removal does; a rejected draft keeps its verdict.
TEST_F(TNFeTransmissao, AnEditMakesASignedDraftADraftAgain) {
    // Looked up at the moment of each call, because the writes before it add and delete items.
    const auto item = [&] { return std::stoi(Scalar("SELECT max(id) FROM nfe.nfeprod WHERE idnfe = 1")); };
    // Inserts an instalment each time it is called, so the delete command has a row of its own to
    // remove on both passes.
    const auto duplicata = [&] {
        return std::stoi(
            Scalar("INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES (1, '2026-04-01', 1) RETURNING id")
        );
    };
    // Requests are functions and not values: two of the ids and the inserted instalment have to
    // come into being just before the command runs.
    const struct {
        const char* Comando;
        std::function<ordered_json()> Pedido;
    } escritas[] = {
        {"nfe.atualizar",
         [] {
             return ordered_json{{"nfe_id", 1}, {"natop", "Venda"}, {"demi", "2026-03-10"}, {"dsaient", "2026-03-10"}};
         }},
        {"nfe.item_inserir",
         [] {
             return ordered_json{{"idnfe", 1}, {"nomeprd", "Caneta"}, {"vtot", 1}};
         }},
        {"nfe.item_atualizar",
         [&] {
             return ordered_json{{"item_id", item()}, {"nomeprd", "Lápis"}, {"vtot", 1}};
         }},
        {"nfe.item_excluir",
         [&] {
             return ordered_json{{"item_id", item()}};
         }},
        {"nfe.duplicata_inserir",
         [] {
             return ordered_json{{"nfe_id", 1}, {"dtavnc", "2026-04-01"}, {"vlrprc", 1}};
         }},
        {"nfe.duplicata_excluir",
         [&] {
             return ordered_json{{"id", duplicata()}};
         }},
    };
    for (const auto& e : escritas) {
        for (const auto& [situacao, indice] : {std::pair{"Assinada", "ASSINADO"}, {"Rejeitada", "REJEITADO"}}) {
            SCOPED_TRACE(std::string(e.Comando) + " on a draft " + situacao);
            // Stores an XML and sets the state to signed; the statement after it then gives the
            // draft and its index row the state under test.
            Assinada(1, "<NFe/>");
            Db().ExecScript(fmt::format(
                "UPDATE nfe.nfe SET situacao = '{}' WHERE id = 1;"
                "UPDATE fiscal.documento SET status_fiscal = '{}' WHERE id_documento = 1",
                situacao,
                indice
            ));
            const ordered_json r = Call(e.Comando, e.Pedido());
            ASSERT_EQ(r["status"], "success") << r;
            const bool assinada = std::string_view(situacao) == "Assinada";
            // The XML goes in both cases, while the state changes only for the signed draft: a
            // rejected one stays "Rejeitada".
            EXPECT_EQ(
                Col(1, "situacao, xml_assinado IS NULL"), (assinada ? "Em Digitação" : situacao) + std::string("|t")
            );
            if (assinada) {
                // Compares just the part before the first bar, the status, since the writes also
                // change the total that follows it.
                EXPECT_EQ(Index(1).substr(0, Index(1).find('|')), "RASCUNHO");
            }
        }
    }
}

// The index takes the draft's stored total, not the figure of the request (which only ever raises it).
TEST_F(TNFeTransmissao, UpdateGivesTheIndexTheStoredTotal) {
    // The request offers 10, less than the stored 36.23, so both the draft and its index row must
    // still show 36.23 afterwards.
    const ordered_json r = Call(
        "nfe.atualizar",
        {{"nfe_id", 1}, {"natop", "Venda"}, {"demi", "2026-03-10"}, {"dsaient", "2026-03-11"}, {"vl_doc", 10}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Col(1, "vl_doc"), "36.23");
    EXPECT_EQ(Index(1), "RASCUNHO|||0|36.23");
}

// Two correction letters of one NF-e at once: the first takes the document's mark and its number, the second is
// refused by the mark; no number goes out twice. The letter table is held so the first waits inside its call.
TEST_F(TNFeTransmissao, ConcurrentCorrectionLettersAreNumberedApart) {
    // The letters are issued for an authorised document, so the draft is given a key, a protocol
    // and status 100.
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET situacao = 'Autorizada', idnfe = '{}', nprot = 'P1', cstat = 100 WHERE id = 1",
        kChaveTransmitida
    ));
    Fake.Script(
        "/api/v1/nfe/cce",
        {200, R"({"status":"success","message":"ok","data":{"cStat":135,"nProt":"135260000000010"}})"}
    );
    // The sequence number is sent as 0; the numbers 1 and 2 checked at the end are given by the
    // command.
    const ordered_json carta = {
        {"nfe_id", 1}, {"correcao", "Correção do endereço do destinatário"}, {"nseq_evento", 0}};
    Db().ExecScript("BEGIN");
    Db().ExecScript("LOCK TABLE nfe.cce IN EXCLUSIVE MODE");  // reads go on, writes wait
    ordered_json primeira;
    std::thread t([&] { primeira = Call("nfe.cce", carta); });
    // Makes sure the first letter has marked the document and is stopped at the locked table
    // before the second one starts.
    WaitForLockWaiters(1);
    // Runs on the test's own thread while the table is still locked. It has to be refused without
    // waiting for that lock, because the COMMIT which frees it comes after this call.
    const ordered_json segunda = Call("nfe.cce", carta);
    Db().ExecScript("COMMIT");
    t.join();
    EXPECT_EQ(primeira["status"], "success") << primeira.dump();
    EXPECT_EQ(segunda["status"], "error") << segunda.dump();
    EXPECT_NE(segunda["message"].get<std::string>().find("em processamento"), std::string::npos) << segunda.dump();
    // The next letter, under a protocol of its own.
    Fake.Script(
        "/api/v1/nfe/cce",
        {200, R"({"status":"success","message":"ok","data":{"cStat":135,"nProt":"135260000000011"}})"}
    );
    Call("nfe.cce", carta);
    // Two rows for three calls: the refused letter took no number and left no gap.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', num_evento, status, nprot), ',' ORDER BY num_evento) FROM nfe.cce"),
        "1:135:135260000000010,2:135:135260000000011"
    );
    // Collects the numbers actually sent, sorted to be independent of arrival order. dump() prints
    // a JSON number without quotes, so a number sent as text would not match.
    const std::vector<std::string> enviados = [&] {
        std::vector<std::string> n;
        for (const TFakeRequest& q : Fake.Requests()) n.push_back(ordered_json::parse(q.Body)["nseq_evento"].dump());
        std::sort(n.begin(), n.end());
        return n;
    }();
    EXPECT_EQ(enviados, (std::vector<std::string>{"1", "2"}));
}

// The consultation grid's value is the document value (which holds the items' ICMS-ST) plus freight.
TEST_F(TNFeTransmissao, GridCountsIcmsStOnce) {
    // The list is asked for without any dates, so the draft is given today's.
    Db().ExecScript("UPDATE nfe.nfe SET demi = CURRENT_DATE WHERE id = 1");
    const ordered_json r = Call("nfecns.listar", ordered_json::object());
    ASSERT_EQ(r["status"], "success") << r.dump();
    ASSERT_EQ(r["data"]["nfes"].size(), 1u) << r.dump();
    EXPECT_DOUBLE_EQ(r["data"]["nfes"][0]["vl_doc"].get<double>(), 36.23);  // items' ICMS-ST 0.90 is inside it
    EXPECT_DOUBLE_EQ(r["data"]["nfes"][0]["vlricmsst"].get<double>(), 0.9);
    // The grand total follows the same rule as the row. Adding the 0.90 once more would give
    // 37.13.
    EXPECT_DOUBLE_EQ(r["data"]["vl_total"].get<double>(), 36.23);
}
}  // namespace
