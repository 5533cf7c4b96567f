// Sales orders and service orders to NF-e/NFC-e drafts, order finishing and undoing, and the fiscal emission
// engine with its queue: the fiscal half of TCommandPedidoVenda.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/master/uDocumentoCliente.hpp"
#include "commands/sales/uCommandPedidoVenda.hpp"
#include "commands/sales/uVendaFechamento.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

// The customer's data as the draft carries it.
struct TClienteNFe {
    int Cod = 0;
    std::string Nome, NomeFnt, Documento, TipoDoc, InscSt, End, Bairro, Cep, NomeCidade, Uf;
    int CodCidade = 0;
    bool ConsumidorFinal = true;
    int IndIeDest = 9;
    bool SubTrib = false;
    double PrcSubTrib = 0, PrcMarg = 0;
};

// What the preparation knows once the checks before the draft have passed.
struct TPreparacaoNFe {
    bool PorOS = false;
    int Empresa = 0, Codvnd = 0, Idos = 0, Modelo = 55, Contagem = 1;
    std::vector<int> Grupo;
    TClienteNFe Cliente;
    bool Interestadual = false;
    int Regime = 1, Serie = 1, TpAmb = 2, IndPres = 1, IndIeDest = 9, IndPag = 0;
    std::string Natop;
    // Refused for a document of the source authorised or out at the authority.
    bool EmVigor = false;
    ordered_json Itens, Parcelas;
};

namespace {
using B = TCommandBase;

constexpr std::string_view kCodvndObrigatorioNFe = "codvnd é obrigatório";

// The columns, indexes and width the drafts of service orders need; each change only when the catalogue lacks it.
constexpr std::string_view kSqlGerarNFeEsquema = R"sql(
DO $ddl$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'idos') THEN
        ALTER TABLE nfe.nfe ADD COLUMN idos INTEGER;
    END IF;
    IF to_regclass('nfe.nfe_os') IS NULL THEN
        CREATE TABLE nfe.nfe_os (
            idnfe  INTEGER NOT NULL REFERENCES nfe.nfe (id) ON DELETE CASCADE,
            idos   INTEGER NOT NULL,
            idemp  INTEGER NOT NULL,
            PRIMARY KEY (idnfe, idos)
        );
    END IF;
    IF to_regclass('nfe.ix_nfe_os_origem') IS NULL THEN
        CREATE INDEX ix_nfe_os_origem ON nfe.nfe_os (idemp, idos);
    END IF;
    IF to_regclass('nfe.uq_nfe_os_ativa') IS NULL THEN
        CREATE UNIQUE INDEX uq_nfe_os_ativa ON nfe.nfe (idemp, idos)
            WHERE idos IS NOT NULL AND COALESCE(status, 'A') <> 'L' AND situacao IN ('Em Digitação', 'Em Edição');
    END IF;
    IF EXISTS (SELECT 1 FROM information_schema.columns
                WHERE table_schema = 'nfe' AND table_name = 'nfe' AND column_name = 'natop'
                  AND character_maximum_length < 60) THEN
        ALTER TABLE nfe.nfe ALTER COLUMN natop TYPE VARCHAR(60);
    END IF;
END
$ddl$
)sql";

constexpr TSql kSqlReusoOS{"pedido.gerarnfe.reuso_os", R"sql(
SELECT n.id, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, 1) AS serie, COALESCE(n.situacao, '') AS situacao,
       (SELECT COUNT(*) FROM nfe.nfeprod p WHERE p.idnfe = n.id) AS itens
  FROM nfe.nfe n
 WHERE n.idemp = :codemp
   AND COALESCE(n.status, 'A') <> 'L'
   AND n.situacao IN ('Em Digitação', 'Em Edição')
   AND (n.idos = ANY(CAST(:grupo AS int[]))
        OR EXISTS (SELECT 1 FROM nfe.nfe_os o WHERE o.idnfe = n.id AND o.idos = ANY(CAST(:grupo AS int[]))))
 ORDER BY n.id DESC
 LIMIT 1
)sql"};

constexpr TSql kSqlReusoPedido{"pedido.gerarnfe.reuso_pedido", R"sql(
SELECT n.id, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, 1) AS serie, COALESCE(n.situacao, '') AS situacao,
       (SELECT COUNT(*) FROM nfe.nfeprod p WHERE p.idnfe = n.id) AS itens
  FROM nfe.nfe n
 WHERE n.idemp = :codemp
   AND n.idvnd = :codvnd
   AND n.mod = CAST(:mod AS varchar)
   AND COALESCE(n.status, 'A') <> 'L'
   AND n.situacao IN ('Em Digitação', 'Em Edição')
 ORDER BY n.id DESC
 LIMIT 1
)sql"};

// The order's (or the group's) rows, locked: its reuse check and its new draft are one decision, so requests at
// once make one draft.
// Their status is read again under the lock: a cancellation or a bin move meanwhile is seen.
constexpr TSql kSqlTravarPedido{"pedido.gerarnfe.travar_pedido", R"sql(
SELECT cod, COALESCE(stavnd, '') AS status FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp FOR UPDATE
)sql"};
constexpr TSql kSqlTravarOS{"pedido.gerarnfe.travar_os", R"sql(
SELECT cod, COALESCE(staos, '') AS status
  FROM servico.os
 WHERE codemp = :codemp AND cod = ANY(CAST(:grupo AS int[]))
 ORDER BY cod
   FOR UPDATE
)sql"};
// The sale's live document that is neither authorised nor out (those refuse above): one a sale may hold, of either
// model, outside the bin and neither cancelled nor denied.
constexpr TSql kSqlVivoPedido{"pedido.gerarnfe.vivo_pedido", R"sql(
SELECT n.id, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, 1) AS serie, COALESCE(n.situacao, '') AS situacao,
       TRIM(COALESCE(n.mod, '55')) AS mod, (SELECT COUNT(*) FROM nfe.nfeprod p WHERE p.idnfe = n.id) AS itens
  FROM nfe.nfe n
 WHERE n.idemp = :codemp AND n.idvnd = :codvnd
   AND COALESCE(n.status, 'A') <> 'L'
   AND COALESCE(n.situacao, '') NOT IN ('Cancelada', 'Denegada')
 ORDER BY n.id DESC
 LIMIT 1
)sql"};
// A document of the order (any model) or of the group that is authorised or out at the authority (a mark in
// progress or awaiting confirmation): its goods are already invoiced, or may be.
constexpr std::string_view kSqlEmVigorCondicao = R"sql(
   AND (n.situacao = 'Autorizada' OR n.em_processamento = 'infinity'
        OR n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes')
 ORDER BY n.situacao = 'Autorizada' DESC, n.id DESC
 LIMIT 1
)sql";
constexpr std::string_view kSqlEmVigorCampos = R"sql(
SELECT n.id, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, 1) AS serie, n.situacao = 'Autorizada' AS autorizada
  FROM nfe.nfe n
 WHERE n.idemp = :codemp)sql";
const std::string kSqlEmVigorPedidoTexto =
    std::string(kSqlEmVigorCampos) + "\n   AND n.idvnd = :codvnd" + std::string(kSqlEmVigorCondicao);
const std::string kSqlEmVigorOSTexto =
    std::string(kSqlEmVigorCampos) +
    "\n   AND (n.idos = ANY(CAST(:grupo AS int[]))"
    "\n        OR EXISTS (SELECT 1 FROM nfe.nfe_os o WHERE o.idnfe = n.id AND o.idos = ANY(CAST(:grupo AS int[]))))" +
    std::string(kSqlEmVigorCondicao);
const TSql kSqlEmVigorPedido{"pedido.gerarnfe.em_vigor_pedido", kSqlEmVigorPedidoTexto};
const TSql kSqlEmVigorOS{"pedido.gerarnfe.em_vigor_os", kSqlEmVigorOSTexto};

constexpr TSql kSqlFonteOS{"pedido.gerarnfe.os", R"sql(
SELECT cod, COALESCE(staos, '') AS status, COALESCE(codcli, 0) AS codcli
  FROM servico.os
 WHERE codemp = :codemp AND cod = ANY(CAST(:grupo AS int[]))
 ORDER BY (cod = :idos) DESC, cod
)sql"};

constexpr TSql kSqlFontePedido{"pedido.gerarnfe.pedido", R"sql(
SELECT cod, COALESCE(stavnd, '') AS status, COALESCE(codcli, 0) AS codcli
  FROM vendas.vnd
 WHERE cod = :codvnd AND codemp = :codemp
)sql"};

// The municipality code is the one of the customer's state whose name is the customer's city name.
constexpr TSql kSqlCliente{"pedido.gerarnfe.cliente", R"sql(
SELECT c.cod, COALESCE(c.nome, '') AS nome, COALESCE(c.nomefnt, '') AS nomefnt,
       COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc, COALESCE(c.endrco, '') AS endrco,
       COALESCE(c.bairro, '') AS bairro, COALESCE(c.cep, '') AS cep, COALESCE(c.nomemun, '') AS nomemun,
       COALESCE(c.uf, '') AS uf, COALESCE(c.ine, '') AS ine,
       COALESCE(c.consumidorfinal, FALSE) AS consumidorfinal, COALESCE(c.subtrib, FALSE) AS subtrib,
       CAST(COALESCE(c.prcsubtrib, 0) AS float8) AS prcsubtrib, CAST(COALESCE(c.prcmarg, 0) AS float8) AS prcmarg,
       COALESCE((SELECT m.cod FROM geral.muncp m
                  WHERE UPPER(TRIM(m.codest)) = UPPER(TRIM(c.uf))
                    AND UPPER(TRIM(m.nome)) = UPPER(TRIM(c.nomemun))
                  ORDER BY m.id LIMIT 1), c.codmun, 0) AS codmun
  FROM geral.clientes c
 WHERE c.cod = :codcli
)sql"};

constexpr TSql kSqlEmpresa{"pedido.gerarnfe.empresa", R"sql(
SELECT COALESCE(uf, '') AS uf, COALESCE(regime, 1) AS regime, COALESCE(serie, 1) AS serie,
       COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(operacional, '') = 'true' AS producao
  FROM public.empresa
 WHERE cod = :codemp
)sql"};

constexpr TSql kSqlItensOS{"pedido.gerarnfe.itens_os", R"sql(
SELECT COALESCE(i.codprod, 0) AS codprod, CAST(COALESCE(i.qtde, 0) AS float8) AS qtde,
       CAST(COALESCE(i.vlrunit, 0) AS float8) AS vlrunit, CAST(COALESCE(i.vlrdsc, 0) AS float8) AS vlrdsc,
       CAST(COALESCE(i.vlrtot, 0) AS float8) AS vlrtot, COALESCE(u.nome, '') AS und,
       '' AS xped, '' AS nitemped
  FROM servico.ositens i
  JOIN servico.os o ON o.cod = i.idos AND o.codemp = :codemp
  LEFT JOIN estoque.und u ON u.cod = i.codund
 WHERE i.idos = ANY(CAST(:grupo AS int[]))
 ORDER BY i.idos, i.cod
)sql"};

constexpr TSql kSqlItensPedido{"pedido.gerarnfe.itens_pedido", R"sql(
SELECT COALESCE(i.codprod, 0) AS codprod, CAST(COALESCE(i.qtde, 0) AS float8) AS qtde,
       CAST(COALESCE(i.vlrunit, 0) AS float8) AS vlrunit, CAST(COALESCE(i.vlrdsc, 0) AS float8) AS vlrdsc,
       CAST(COALESCE(i.vlrtot, 0) AS float8) AS vlrtot, COALESCE(u.nome, '') AS und,
       COALESCE(i.xped, '') AS xped, COALESCE(i.nitemped, '') AS nitemped
  FROM vendas.vnditns i
  LEFT JOIN estoque.und u ON u.cod = i.codund
 WHERE i.codvnd = :codvnd
 ORDER BY i.cod
)sql"};

constexpr TSql kSqlParcelasPedido{"pedido.gerarnfe.parcelas", R"sql(
SELECT COALESCE(codfrmpgto, 0) AS codfrmpgto, COALESCE(TO_CHAR(dtavnc, 'YYYY-MM-DD'), '') AS dtavnc,
       CAST(COALESCE(vlrtot, 0) AS float8) AS vlrtot
  FROM vendas.extrcxfrmpgto
 WHERE codvnd = :codvnd
 ORDER BY dtavnc, cod
)sql"};

// The company's own product first, else a shared one.
constexpr TSql kSqlProduto{"pedido.gerarnfe.produto", R"sql(
SELECT p.cod, COALESCE(p.nome, '') AS nome, COALESCE(p.codbrras, '') AS codbrras,
       COALESCE(p.digbrras, '') AS digbrras, COALESCE(p.ncm, '') AS ncm, COALESCE(p.codtrib, 0) AS codtrib,
       COALESCE(u.nome, '') AS und
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
 WHERE p.cod = :codprod AND (p.codemp = :codemp OR p.multemp = 'T')
 ORDER BY (p.codemp = :codemp) DESC
 LIMIT 1
)sql"};

constexpr TSql kSqlTributacao{"pedido.gerarnfe.tributacao", R"sql(
SELECT COALESCE(cfop, 0) AS cfop, COALESCE(cfop_f, 0) AS cfop_f, COALESCE(orig, 0) AS orig,
       COALESCE(tribicms, '0') AS tribicms, CAST(COALESCE(icms, 0) AS float8) AS icms,
       CAST(COALESCE(bcicms, 0) AS float8) AS bcicms, COALESCE(cstipi, '99') AS cstipi,
       CAST(COALESCE(ipi, 0) AS float8) AS ipi, COALESCE(cstpis, '07') AS cstpis,
       CAST(COALESCE(pis, 0) AS float8) AS pis, COALESCE(cstcofins, '07') AS cstcofins,
       CAST(COALESCE(cofins, 0) AS float8) AS cofins
  FROM tributacao.trib
 WHERE id = :id
)sql"};

constexpr TSql kSqlInserirRascunho{"pedido.gerarnfe.inserir", R"sql(
INSERT INTO nfe.nfe (idemp, idvnd, idos, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient,
                     natop, tpnf, regime, cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_inscst, cli_end,
                     cli_bairro, cli_cep, cli_codcidade, cli_nomecidade, cli_uf, cli_pais, cli_nomepais,
                     cli_consumidorfinal, indiedest, trans_frete, situacao, cstat, msnstat, status)
VALUES (:idemp, NULLIF(:idvnd, 0), NULLIF(:idos, 0), :tpamb, 1, :serie, :nnf, 1, :indpag, 0, :indpres,
        CAST(:mod AS varchar), CURRENT_DATE, CURRENT_DATE, :natop, 1, :regime, :cli_nome, :cli_nomefnt,
        :cli_cnpjcpf, :cli_tipdoc, :cli_inscst, :cli_end, :cli_bairro, :cli_cep, NULLIF(:cli_codcidade, 0),
        :cli_nomecidade, :cli_uf, 1058, 'Brasil', :cli_consumidorfinal, :indiedest, 9, 'Em Digitação', 0, '', 'A')
RETURNING id
)sql"};

constexpr TSql kSqlVincularOS{"pedido.gerarnfe.nfe_os", R"sql(
INSERT INTO nfe.nfe_os (idnfe, idos, idemp)
SELECT :idnfe, o.cod, :idemp FROM servico.os o WHERE o.cod = ANY(CAST(:grupo AS int[])) AND o.codemp = :idemp
ON CONFLICT DO NOTHING
)sql"};

// One note per service order of the group, with the company's first message type; none without one.
constexpr TSql kSqlNotaOS{"pedido.gerarnfe.nota_os", R"sql(
INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
SELECT :idemp, g.idos, :iduser, m.id, NOW(), :obs
  FROM unnest(CAST(:grupo AS int[])) AS g(idos)
 CROSS JOIN (SELECT MIN(id) AS id FROM vendas.vndmsn WHERE idemp = :idemp) m
 WHERE m.id IS NOT NULL
)sql"};

constexpr TSql kSqlInserirDuplicata{"pedido.gerarnfe.duplicata", R"sql(
INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)
VALUES (:idnfe, NULLIF(:idtipdoc, 0), CAST(NULLIF(:dtavnc, '') AS date), :vlrprc)
)sql"};

constexpr TSql kSqlInserirItem{"pedido.gerarnfe.item", R"sql(
INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop, und, qtda,
                         vunit, vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst,
                         orig, xped, nitemped)
VALUES (:idnfe, :idprod, :nomeprd, :codbarras, :ncm, :cst, :cstipi, :cstpis, :cstcofins, :cfop, :und, :qtda,
        :vunit, :vtot, :vtotb, :vdsc, :aliqicms, :aliqipi, :vicms, :vipi, :vpis, :vcofins, :bsicmsst, :vicmsst,
        :orig, :xped, :nitemped)
)sql"};

constexpr TSql kSqlValorRascunho{"pedido.gerarnfe.valor", R"sql(
SELECT CAST(COALESCE(vl_doc, 0) AS float8) AS vl_doc, TO_CHAR(COALESCE(demi, CURRENT_DATE), 'YYYY-MM-DD') AS demi
  FROM nfe.nfe
 WHERE id = :id
)sql"};

// The reasons a customer cannot be put on the draft, checked in the order the user fixes them; nullopt when fine.
std::optional<std::string> LerCliente(const ordered_json& row, int modelo, TClienteNFe& c) {
    c.Cod = B::ReadInt(row, "cod");
    c.Nome = B::ReadText(row, "nome");
    c.NomeFnt = TrimCopy(B::ReadText(row, "nomefnt")).empty() ? c.Nome : B::ReadText(row, "nomefnt");
    c.Cep = SoDigitos(B::ReadText(row, "cep"));
    c.Uf = TrimCopy(B::ReadText(row, "uf"));
    c.End = TrimCopy(B::ReadText(row, "endrco"));
    if (modelo != 65) {
        if (c.Cep.size() != 8) return "CEP do cliente inválido (esperado 8 dígitos): \"" + c.Cep + "\"";
        if (FiscalContarCaracteres(c.Uf) != 2) return std::string("UF do cliente inválida");
        if (c.End.empty()) return std::string("Endereço do cliente não cadastrado");
    }
    std::string erro;
    if (!ResolverDocumentoCliente(
            B::ReadText(row, "cpf"), B::ReadText(row, "cgc"), modelo == 55, c.Documento, c.TipoDoc, erro
        ))
        return erro;
    c.InscSt = TrimCopy(B::ReadText(row, "ine"));
    c.IndIeDest = c.InscSt.empty() ? 9 : (ToUpperAscii(c.InscSt) == "ISENTO" ? 2 : 1);
    c.Bairro = B::ReadText(row, "bairro");
    c.NomeCidade = B::ReadText(row, "nomemun");
    c.CodCidade = B::ReadInt(row, "codmun");
    c.ConsumidorFinal = B::ReadBool(row, "consumidorfinal");
    c.SubTrib = B::ReadBool(row, "subtrib");
    c.PrcSubTrib = B::ReadDecimal(row, "prcsubtrib");
    c.PrcMarg = B::ReadDecimal(row, "prcmarg");
    return std::nullopt;
}

// The product of one order line as the draft describes it.
struct TProdutoItem {
    int Cod = 0;
    std::string Nome, Barras, Ncm, Und;
    int CodTrib = 0;
};

// The line's product, with the bar code, NCM and tax rule the draft needs (each refusal raises its message).
// A product shared by another group keeps its own tax rule: the draft takes only one the company may reach.
TProdutoItem ProdutoDoItem(TCommandBase& cmd, TTransaction& tx, int empresa, int codprod) {
    ordered_json linhas = tx.Query(kSqlProduto, {{"codprod", codprod}, {"codemp", empresa}});
    if (linhas.empty()) throw std::runtime_error(fmt::format("Produto {} do pedido não encontrado", codprod));
    const int codtribProprio = B::ReadInt(linhas[0], "codtrib");
    cmd.MaskShared(TSharedRegister::Produto, linhas);
    const ordered_json* prod = &linhas[0];
    TProdutoItem p;
    p.Cod = codprod;
    p.Nome = B::ReadText(*prod, "nome");
    p.Barras = TrimCopy(B::ReadText(*prod, "codbrras"));
    const std::string digito = TrimCopy(B::ReadText(*prod, "digbrras"));
    if (FiscalContarCaracteres(p.Barras) == 12 && FiscalContarCaracteres(digito) == 1) p.Barras += digito;
    p.Ncm = TrimCopy(B::ReadText(*prod, "ncm"));
    if (FiscalContarCaracteres(p.Ncm) != 8)
        throw std::runtime_error(fmt::format(
            "Produto \"{}\" (cod {}): NCM ausente ou inválido — cadastre o NCM com 8 dígitos", p.Nome, codprod
        ));
    p.CodTrib = B::ReadInt(*prod, "codtrib");
    // A rule that exists nowhere is named as missing; only one of another group is withheld.
    if (p.CodTrib < 1 && codtribProprio >= 1 && !tx.QueryOne(kSqlTributacao, {{"id", codtribProprio}}))
        p.CodTrib = codtribProprio;
    if (p.CodTrib < 1)
        throw std::runtime_error(
            fmt::format("Produto \"{}\" (cod {}): sem tributação cadastrada (codtrib)", p.Nome, codprod)
        );
    p.Und = TrimCopy(B::ReadText(*prod, "und"));
    return p;
}

// The product's tax rule, with the CFOP of the operation (interstate or not) checked.
ordered_json TributacaoDoItem(TTransaction& tx, const TProdutoItem& prod, bool interestadual) {
    std::optional<ordered_json> trib = tx.QueryOne(kSqlTributacao, {{"id", prod.CodTrib}});
    if (!trib)
        throw std::runtime_error(fmt::format("Produto \"{}\": tributação {} não encontrada", prod.Nome, prod.CodTrib));
    if (B::ReadInt(*trib, interestadual ? "cfop_f" : "cfop") < 1)
        throw std::runtime_error(fmt::format(
            "Produto \"{}\": CFOP {} não configurado na tributação",
            prod.Nome,
            interestadual ? "interestadual" : "interno"
        ));
    return std::move(*trib);
}

// The item row of one order line, after the checks on its product and tax rule (each raises its message).
TSqlParams LinhaItem(
    TCommandBase& cmd, TTransaction& tx, const TPreparacaoNFe& p, const ordered_json& item, int idnfe
) {
    const TProdutoItem prod = ProdutoDoItem(cmd, tx, p.Empresa, B::ReadInt(item, "codprod"));
    const ordered_json trib = TributacaoDoItem(tx, prod, p.Interestadual);
    const double q = B::ReadDecimal(item, "qtde");
    if (q <= 0) throw std::runtime_error(fmt::format("Produto \"{}\": quantidade inválida", prod.Nome));

    const double u = B::ReadDecimal(item, "vlrunit"), v = B::ReadDecimal(item, "vlrtot");
    const double bcicms = B::ReadDecimal(trib, "bcicms"), icms = B::ReadDecimal(trib, "icms");
    const double ipi = B::ReadDecimal(trib, "ipi"), pis = B::ReadDecimal(trib, "pis");
    const double base = bcicms > 0 ? v * bcicms / 100 : v;
    const auto sobre = [v](double aliquota) { return aliquota > 0 ? v * aliquota / 100 : 0.0; };
    const bool st = p.Cliente.SubTrib && p.Cliente.PrcSubTrib > 0;
    std::string und = TrimCopy(B::ReadText(item, "und"));
    if (und.empty()) und = prod.Und;
    if (und.empty()) und = "UN";
    return {
        {"idnfe", idnfe},
        {"idprod", prod.Cod},
        {"nomeprd", prod.Nome},
        {"codbarras", prod.Barras},
        {"ncm", prod.Ncm},
        {"cst", B::GetIntField(trib, "tribicms", 0)},
        {"cstipi", B::ReadText(trib, "cstipi")},
        {"cstpis", B::ReadText(trib, "cstpis")},
        {"cstcofins", B::ReadText(trib, "cstcofins")},
        {"cfop", B::ReadInt(trib, p.Interestadual ? "cfop_f" : "cfop")},
        {"und", und},
        {"qtda", q},
        {"vunit", u},
        {"vtot", v},
        {"vtotb", q * u},
        {"vdsc", B::ReadDecimal(item, "vlrdsc")},
        {"aliqicms", icms},
        {"aliqipi", ipi},
        {"vicms", base * icms / 100},
        {"vipi", sobre(ipi)},
        {"vpis", sobre(pis)},
        {"vcofins", sobre(B::ReadDecimal(trib, "cofins"))},
        {"bsicmsst", st ? base : 0.0},
        {"vicmsst", st ? v * p.Cliente.PrcMarg / 100 * p.Cliente.PrcSubTrib / 100 : 0.0},
        {"orig", B::ReadInt(trib, "orig")},
        {"xped", B::ReadText(item, "xped")},
        {"nitemped", B::ReadText(item, "nitemped")},
    };
}

// The draft's header row under the next number of its model and series (the one rule every new draft follows); its
// id.
int InserirRascunho(TTransaction& tx, const TPreparacaoNFe& p, int& nnf) {
    const std::string mod = std::to_string(p.Modelo);
    nnf = TCommandNFe::ProximoNumero(tx, p.Empresa, mod, p.Serie);
    const TClienteNFe& c = p.Cliente;
    return tx.Scalar<int>(
        kSqlInserirRascunho,
        {{"idemp", p.Empresa},
         {"idvnd", p.PorOS ? 0 : p.Codvnd},
         {"idos", p.PorOS ? p.Idos : 0},
         {"tpamb", p.TpAmb},
         {"serie", p.Serie},
         {"nnf", nnf},
         {"indpag", p.IndPag},
         {"indpres", p.IndPres},
         {"mod", mod},
         {"natop", p.Natop},
         {"regime", p.Regime},
         {"cli_nome", c.Nome},
         {"cli_nomefnt", c.NomeFnt},
         {"cli_cnpjcpf", c.Documento},
         {"cli_tipdoc", c.TipoDoc},
         {"cli_inscst", c.InscSt},
         {"cli_end", c.End},
         {"cli_bairro", c.Bairro},
         {"cli_cep", c.Cep},
         {"cli_codcidade", c.CodCidade},
         {"cli_nomecidade", c.NomeCidade},
         {"cli_uf", c.Uf},
         {"cli_consumidorfinal", c.ConsumidorFinal},
         {"indiedest", p.IndIeDest}}
    );
}

// The draft's links to the service orders of the group, and a note on each of them.
void VincularOS(TCommandBase& cmd, TTransaction& tx, const TPreparacaoNFe& p, int idnfe, int nnf) {
    const TSqlValue grupo = B::IntArrayParam(p.Grupo);
    tx.Command(kSqlVincularOS, {{"idnfe", idnfe}, {"idemp", p.Empresa}, {"grupo", grupo}});
    tx.Command(
        kSqlNotaOS,
        {{"idemp", p.Empresa},
         {"iduser", cmd.CurrentUserID()},
         {"grupo", grupo},
         {"obs",
          fmt::format(
              "NF-e nº {}, série {}, preparada em rascunho a partir desta OS ({} OS agrupadas). Ainda não "
              "autorizada pela SEFAZ.",
              nnf,
              p.Serie,
              p.Contagem
          )}}
    );
}

constexpr TSql kSqlParcelasConferem{"pedido.gerarnfe.parcelas_conferem", R"sql(
SELECT COALESCE(vendas.f_parcelas_pedido_recusa(:codvnd), '') AS recusa
)sql"};

// The draft bills the order's instalments: as the finish does, they must add up to the order's net total. Read
// again under the order's lock, so the draft carries the plan that was checked.
std::string RecusaParcelasDoPedido(TTransaction& tx, TPreparacaoNFe& p) {
    if (std::string alem = RecusaParcelasAlemDoMaximo(tx, p.Codvnd); !alem.empty()) return alem;
    const std::optional<ordered_json> row = tx.QueryOne(kSqlParcelasConferem, {{"codvnd", p.Codvnd}});
    std::string recusa = row ? B::ReadText(*row, "recusa") : std::string();
    if (!recusa.empty()) return recusa;
    p.Parcelas = tx.Query(kSqlParcelasPedido, {{"codvnd", p.Codvnd}});
    p.IndPag = p.Parcelas.size() > 1 ? 1 : 0;
    return recusa;
}

// The draft, its links, notes, instalments and items; returns the draft's id and sets the number and item count.
int GravarRascunho(TCommandBase& cmd, TTransaction& tx, const TPreparacaoNFe& p, int& nnf, int& itens) {
    const int idnfe = InserirRascunho(tx, p, nnf);
    if (p.PorOS) VincularOS(cmd, tx, p, idnfe, nnf);
    for (const ordered_json& parcela : p.Parcelas)
        tx.Command(
            kSqlInserirDuplicata,
            {{"idnfe", idnfe},
             {"idtipdoc", B::ReadInt(parcela, "codfrmpgto")},
             {"dtavnc", B::ReadText(parcela, "dtavnc")},
             {"vlrprc", B::ReadDecimal(parcela, "vlrtot")}}
        );
    itens = 0;
    for (const ordered_json& item : p.Itens) {
        tx.Command(kSqlInserirItem, LinhaItem(cmd, tx, p, item, idnfe));
        ++itens;
    }
    return idnfe;
}

TServerResponse RespostaReuso(const ordered_json& row, bool porOS) {
    return TCommandBase::Ok(
        porOS ? "Esta OS já possui uma NF-e; o documento existente foi aberto"
              : "Esta venda já possui um documento fiscal em preparação; o documento existente será reutilizado",
        {{"nfe_id", B::ReadInt(row, "id")},
         {"nnf", B::ReadInt(row, "nnf")},
         {"serie", B::ReadInt(row, "serie")},
         {"itens", B::ReadInt(row, "itens")},
         {"existente", true},
         {"situacao", B::ReadText(row, "situacao")}}
    );
}
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessGerarNFe(const ordered_json& params) {
    return PrepararNFe(params);
}

TServerResponse TCommandPedidoVenda::PrepararDocumentosOS(const ordered_json& params) {
    return PrepararNFe(params);
}

TServerResponse TCommandPedidoVenda::PrepararNFe(const ordered_json& params, bool* emVigor) {
    TPreparacaoNFe p;
    p.Idos = ReadInt(params, "idos", 0);
    p.PorOS = p.Idos >= 1;
    try {
        TServerResponse r = PrepararNFe(params, p);
        if (emVigor != nullptr) *emVigor = p.EmVigor;
        return r;
    } catch (const std::exception& e) {
        LogError("pedido.gerarnfe", e);
        return Fail(
            std::string(p.PorOS ? "Não foi possível preparar a NF-e da OS: " : "Erro ao gerar NF-e do pedido: ") +
            e.what()
        );
    }
}

namespace {
// The service orders of the request (the positive numbers of "idos_list", else "idos" alone).
void LerGrupo(const ordered_json& params, TPreparacaoNFe& p) {
    if (const auto it = params.find("idos_list"); it != params.end() && it->is_array()) {
        B::CheckListSize("idos_list", it->size());
        for (const ordered_json& v : *it)
            if (const int64_t idos = B::ValueInt64(v, 0); idos >= 1 && idos <= INT32_MAX)
                p.Grupo.push_back(static_cast<int>(idos));
    }
    if (p.Grupo.empty()) p.Grupo.push_back(p.Idos);
    p.Contagem = static_cast<int>(p.Grupo.size());
}

// The open draft of the order (of its model) or of the service-order group, if there is one.
std::optional<ordered_json> RascunhoAberto(TTransaction& tx, const TPreparacaoNFe& p) {
    if (p.PorOS) return tx.QueryOne(kSqlReusoOS, {{"codemp", p.Empresa}, {"grupo", B::IntArrayParam(p.Grupo)}});
    return tx.QueryOne(
        kSqlReusoPedido, {{"codemp", p.Empresa}, {"codvnd", p.Codvnd}, {"mod", std::to_string(p.Modelo)}}
    );
}

// The refusal a document of the source in force gives.
std::string RecusaEmVigor(const ordered_json& row, bool porOS) {
    const char* origem = porOS ? "Esta OS" : "Esta venda";
    if (B::ReadBool(row, "autorizada"))
        return fmt::format(
            "{} já possui documento fiscal autorizado (nfe_id={}, nº {}, série {}): nada foi gerado",
            origem,
            B::ReadInt(row, "id"),
            B::ReadInt(row, "nnf"),
            B::ReadInt(row, "serie")
        );
    return fmt::format(
        "{} possui documento fiscal em processamento ou aguardando confirmação da SEFAZ (nfe_id={}, nº {}): consulte "
        "a situação; nada foi gerado",
        origem,
        B::ReadInt(row, "id"),
        B::ReadInt(row, "nnf")
    );
}

// Why no new draft may be made for the order or the group ("" when one may): a document of it authorised or out at
// the authority.
std::string DocumentoEmVigor(TTransaction& tx, const TPreparacaoNFe& p) {
    if (p.PorOS) {
        const std::optional<ordered_json> row =
            tx.QueryOne(kSqlEmVigorOS, {{"codemp", p.Empresa}, {"grupo", B::IntArrayParam(p.Grupo)}});
        return row ? RecusaEmVigor(*row, true) : std::string();
    }
    const std::optional<ordered_json> row =
        tx.QueryOne(kSqlEmVigorPedido, {{"codemp", p.Empresa}, {"codvnd", p.Codvnd}});
    return row ? RecusaEmVigor(*row, false) : std::string();
}

// What the serialised decision came to: a new draft, the open one reused, or a refusal.
struct TDecisaoRascunho {
    int Id = 0;
    std::optional<ordered_json> Reuso;
    std::string Recusa;
    bool EmVigor = false;
};

// A source in this status is no sale or service to invoice; nullopt when it is one.
std::optional<std::string> RecusaStatusFonte(std::string_view status, bool porOS) {
    if (status == "L") return std::string("Pedido está na lixeira");
    if (porOS) {
        if (status == "X") return std::string("OS cancelada não gera documento fiscal");
        return std::nullopt;
    }
    if (status == "C") return std::string("Pedido cancelado não gera documento fiscal");
    if (status == "O") return std::string("Orçamento não gera documento fiscal");
    return std::nullopt;
}

// The source's rows locked and looked at again; the refusal when one is gone or may not be invoiced any more.
std::optional<std::string> TravarFonte(TTransaction& tx, const TPreparacaoNFe& p) {
    if (!p.PorOS) {
        const std::optional<ordered_json> row =
            tx.QueryOne(kSqlTravarPedido, {{"codvnd", p.Codvnd}, {"codemp", p.Empresa}});
        if (!row) return std::string("Pedido não encontrado");
        return RecusaStatusFonte(B::ReadText(*row, "status"), false);
    }
    const ordered_json rows = tx.Query(kSqlTravarOS, {{"codemp", p.Empresa}, {"grupo", B::IntArrayParam(p.Grupo)}});
    if (static_cast<int>(rows.size()) < p.Contagem)
        return std::string("Uma ou mais OS selecionadas não foram encontradas");
    for (const ordered_json& r : rows)
        if (std::optional<std::string> recusa = RecusaStatusFonte(B::ReadText(r, "status"), true)) return recusa;
    return std::nullopt;
}

// A sale holds one live document of either model: a live one of the model asked for is reused (a signed or rejected
// draft too, so a retry keeps its number and key); one of the other model refuses.
std::string VivoDoPedido(TTransaction& tx, const TPreparacaoNFe& p, std::optional<ordered_json>& reuso) {
    std::optional<ordered_json> row = tx.QueryOne(kSqlVivoPedido, {{"codemp", p.Empresa}, {"codvnd", p.Codvnd}});
    if (!row) return {};
    const std::string mod = B::ReadText(*row, "mod");
    if (mod == std::to_string(p.Modelo)) {
        row->erase("mod");
        reuso = std::move(row);
        return {};
    }
    return fmt::format(
        "Esta venda já possui {} em preparação (nfe_id={}, nº {}): uma venda tem um só documento fiscal; exclua-a "
        "antes de gerar {}; nada foi gerado",
        mod == "65" ? "NFC-e" : "NF-e",
        B::ReadInt(*row, "id"),
        B::ReadInt(*row, "nnf"),
        p.Modelo == 65 ? "NFC-e" : "NF-e"
    );
}

// The customer of the order or of the service-order group (all of one customer); the refusal otherwise.
std::optional<std::string> LerFonte(TCommandBase& cmd, const TPreparacaoNFe& p, int& codcli) {
    if (!p.PorOS) {
        const std::optional<ordered_json> row =
            cmd.QueryOne(kSqlFontePedido, {{"codvnd", p.Codvnd}, {"codemp", p.Empresa}});
        if (!row) return std::string("Pedido não encontrado");
        // A cancelled sale or a quote is no sale to invoice.
        if (std::optional<std::string> recusa = RecusaStatusFonte(B::ReadText(*row, "status"), false)) return recusa;
        codcli = B::ReadInt(*row, "codcli");
        return std::nullopt;
    }
    const ordered_json rows =
        cmd.ExecuteQuery(kSqlFonteOS, {{"codemp", p.Empresa}, {"grupo", B::IntArrayParam(p.Grupo)}, {"idos", p.Idos}});
    if (rows.empty()) return std::string("OS não encontrada");
    if (static_cast<int>(rows.size()) < p.Contagem)
        return std::string("Uma ou mais OS selecionadas não foram encontradas");
    for (const ordered_json& r : rows)
        if (B::ReadInt(r, "codcli") != B::ReadInt(rows[0], "codcli"))
            return std::string("Todas as OS agrupadas devem pertencer ao mesmo cliente");
    // A cancelled service order is no service to invoice, whichever of the group it is.
    for (const ordered_json& r : rows)
        if (std::optional<std::string> recusa = RecusaStatusFonte(B::ReadText(r, "status"), true)) return recusa;
    codcli = B::ReadInt(rows[0], "codcli");
    return std::nullopt;
}

// The customer as the draft carries it; without one only an NFC-e goes on.
std::optional<std::string> LerClienteDaFonte(TCommandBase& cmd, int codcli, TPreparacaoNFe& p) {
    if (codcli < 1) {
        if (p.Modelo == 55) return std::string("Pedido sem cliente vinculado — obrigatório para emissão de NF-e");
        return std::nullopt;
    }
    const std::optional<ordered_json> row = cmd.QueryOne(kSqlCliente, {{"codcli", codcli}});
    if (!row) return std::string("Cliente do pedido não encontrado");
    return LerCliente(*row, p.Modelo, p.Cliente);
}

// The company's settings, the lines and, for an order, its instalments; the draft's choices the request may name.
std::optional<std::string> LerEmpresaEItens(TCommandBase& cmd, const ordered_json& params, TPreparacaoNFe& p) {
    const std::optional<ordered_json> empresa = cmd.QueryOne(kSqlEmpresa, {{"codemp", p.Empresa}});
    if (!empresa) return std::string("Empresa não encontrada");
    const std::string ufEmpresa = ToUpperAscii(TrimCopy(B::ReadText(*empresa, "uf")));
    const std::string ufCliente = ToUpperAscii(p.Cliente.Uf);
    p.Interestadual = !ufEmpresa.empty() && !ufCliente.empty() && ufEmpresa != ufCliente;
    if (p.PorOS)
        p.Itens = cmd.ExecuteQuery(kSqlItensOS, {{"codemp", p.Empresa}, {"grupo", B::IntArrayParam(p.Grupo)}});
    else
        p.Itens = cmd.ExecuteQuery(kSqlItensPedido, {{"codvnd", p.Codvnd}});
    if (p.Itens.empty()) return std::string("Pedido sem itens");

    p.Regime = B::ReadInt(*empresa, "regime");
    p.Serie = B::ReadInt(params, "serie", 0);
    if (p.Serie <= 0) p.Serie = B::ReadInt(*empresa, p.Modelo == 65 ? "nfe_serie" : "serie");
    // The environment is the company's: a request never decides that a document goes out in production.
    p.TpAmb = B::ReadBool(*empresa, "producao") ? 1 : 2;
    p.IndPres = B::ReadInt(params, "indpres", 1);
    p.IndIeDest = B::ReadInt(params, "indiedest", p.Cliente.IndIeDest);
    p.Natop = B::ReadText(params, "natop");
    if (p.Natop.empty()) p.Natop = p.Modelo == 65 ? "VENDA AO CONSUMIDOR" : "VENDA DE MERCADORIA";
    p.Parcelas = ordered_json::array();
    if (!p.PorOS) p.Parcelas = cmd.ExecuteQuery(kSqlParcelasPedido, {{"codvnd", p.Codvnd}});
    p.IndPag = p.Parcelas.size() > 1 ? 1 : 0;
    return std::nullopt;
}

// The draft's row in the fiscal document index, with its value and date as stored.
void IndexarRascunho(TCommandBase& cmd, const TPreparacaoNFe& p, int idnfe, int nnf) {
    const std::optional<ordered_json> valor = cmd.QueryOne(kSqlValorRascunho, {{"id", idnfe}});
    TFiscalDocParams doc;
    doc.Empresa = p.Empresa;
    doc.Tipo = std::string(p.Modelo == 65 ? TD_NFCE : TD_NFE);
    doc.Modelo = static_cast<int16_t>(p.Modelo);
    doc.IdDocumento = idnfe;
    doc.Numero = nnf;
    doc.Serie = p.Serie;
    doc.DataEmissao = valor ? B::ReadText(*valor, "demi") : std::string();
    doc.ClienteId = p.Cliente.Cod;
    doc.NomeCliente = p.Cliente.Nome;
    doc.CpfCnpj = p.Cliente.Documento;
    doc.ValorTotal = valor ? B::ReadDecimal(*valor, "vl_doc") : 0;
    doc.StatusFiscal = std::string(SF_RASCUNHO);
    doc.Ambiente = static_cast<int16_t>(p.TpAmb);
    doc.Origem = foERP;
    TFiscalDocumentoIndex(cmd).Inserir(doc);
}
}  // namespace

TServerResponse TCommandPedidoVenda::PrepararNFe(const ordered_json& params, TPreparacaoNFe& p) {
    p.Empresa = ReadWritableCodEmp(*this, params);
    p.Codvnd = ReadInt(params, "codvnd", 0);
    p.Modelo = FiscalLerModelo(params);
    if (!p.PorOS && p.Codvnd < 1) return Fail("codvnd ou idos é obrigatório");
    if (p.Modelo != 55 && p.Modelo != 65) return Fail("Modelo deve ser 55 (NF-e) ou 65 (NFC-e): nada foi gerado");
    if (p.PorOS) LerGrupo(params, p);
    EnsureOnce("nfe.nfe:rascunhos_os", kSqlGerarNFeEsquema);
    if (!p.PorOS) GarantirFechamentoVenda(*this);  // the instalment check below is the finish's own
    if (const std::optional<ordered_json> reuso =
            InTransaction([&](TTransaction& tx) { return RascunhoAberto(tx, p); }))
        return RespostaReuso(*reuso, p.PorOS);
    int codcli = 0;
    if (std::optional<std::string> recusa = LerFonte(*this, p, codcli)) return Fail(std::move(*recusa));
    if (std::optional<std::string> recusa = LerClienteDaFonte(*this, codcli, p)) return Fail(std::move(*recusa));
    if (std::optional<std::string> recusa = LerEmpresaEItens(*this, params, p)) return Fail(std::move(*recusa));

    // Number, draft, links, notes, instalments and items all or nothing, under the drafts' numbering lock.
    FiscalGarantirInutilizacao(*this);
    int nnf = 0, itens = 0;
    const std::string mod = std::to_string(p.Modelo);
    // The source's rows are locked and looked at again inside: what was read above may have changed meanwhile.
    const TDecisaoRascunho d =
        InTransaction(TAdvisoryKey{TCommandNFe::ChaveNumeracao(mod, p.Serie), p.Empresa}, [&](TTransaction& tx) {
            TDecisaoRascunho r;
            if (std::optional<std::string> recusa = TravarFonte(tx, p)) {
                r.Recusa = std::move(*recusa);
                return r;
            }
            if ((r.Reuso = RascunhoAberto(tx, p))) return r;
            if (!(r.Recusa = DocumentoEmVigor(tx, p)).empty()) {
                r.EmVigor = true;
                return r;
            }
            if (!p.PorOS && (!(r.Recusa = VivoDoPedido(tx, p, r.Reuso)).empty() || r.Reuso)) return r;
            if (!p.PorOS && !(r.Recusa = RecusaParcelasDoPedido(tx, p)).empty()) return r;
            // A company whose state cannot describe the document takes no number.
            if (!(r.Recusa = FiscalRecusaEmpresaEmitente(tx, p.Empresa)).empty()) return r;
            r.Id = GravarRascunho(*this, tx, p, nnf, itens);
            return r;
        });
    if (d.Reuso) return RespostaReuso(*d.Reuso, p.PorOS);
    p.EmVigor = d.EmVigor;
    if (!d.Recusa.empty()) return Fail(d.Recusa);
    const int idnfe = d.Id;
    // After the commit: the index writer logs its own failures and must not undo the draft.
    IndexarRascunho(*this, p, idnfe, nnf);

    LogAudit("pedido.gerarnfe", params);
    std::string mensagem =
        fmt::format("NF-e gerada a partir do pedido {} (nfe_id={}, {} item(ns))", p.Codvnd, idnfe, itens);
    if (p.PorOS)
        mensagem = fmt::format(
            "NF-e gerada a partir de {} OS somente com produtos (nfe_id={}, {} item(ns))", p.Contagem, idnfe, itens
        );
    return Ok(std::move(mensagem), {{"nfe_id", idnfe}, {"nnf", nnf}, {"serie", p.Serie}, {"itens", itens}});
}

namespace {
// The order is finished as an order (last argument 1): its instalments become receivables, or cash lines of the
// register's open session (a register without one of the company raises), and its items' stock goes out.
constexpr TSql kSqlFinalizar{"pedido.finalizar", R"sql(
SELECT CAST(vendas.f_fnlvnd(:codemp, :iduser, :codvnd, :codcx, CURRENT_DATE, '', 0, 0, 0, 0, 0, 0, 0, 1) AS text)
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessFinalizar(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorioNFe));
    const int codcx = ReadInt(params, "codcx", 0);
    if (codcx < 1) return Fail("Selecione um caixa de vendas aberto para finalizar o pedido");
    const int codemp = ReadWritableCodEmp(*this, params);
    GarantirFechamentoVenda(*this);
    // In a transaction of its own: the function writes, so a lost connection must never run it twice.
    const std::string ids = InTransaction([&](TTransaction& tx) {
        if (const std::string alem = RecusaParcelasAlemDoMaximo(tx, codvnd); !alem.empty()) Refuse(alem);
        std::string financeiro = ValueText(tx.ScalarJson(
            kSqlFinalizar, {{"codemp", codemp}, {"iduser", CurrentUserID()}, {"codvnd", codvnd}, {"codcx", codcx}}
        ));
        Acompanhar(codemp, codvnd, true, true);
        return financeiro;
    });
    TServerResponse answer = Ok(fmt::format("Pedido #{} finalizado com sucesso", codvnd), {{"idsfinanceiro", ids}});
    Concluir("pedido.finalizar", params);
    return answer;
}

namespace {
constexpr TSql kSqlNFeAutorizadaPedido{"pedido.nfe_autorizada", R"sql(
SELECT COUNT(*)
  FROM nfe.nfe
 WHERE idemp = :codemp AND idvnd = :codvnd AND COALESCE(status, 'A') <> 'L' AND situacao = 'Autorizada'
   AND (:mod = '' OR mod = :mod)
)sql"};

// The order's row is held until the undo commits: a transmission of its documents takes the same row first.
constexpr TSql kSqlDesfazerTravar{"pedido.desfazer.travar", R"sql(
SELECT COALESCE(stavnd, '') AS stavnd FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp FOR UPDATE
)sql"};

// A signature made for the finished sale covers what the undo takes back: the sale's documents not yet out lose it
// with the undo, so nothing signed before goes out for a reopened sale; its index rows are drafts again.
constexpr TSql kSqlDesfazerAssinaturas{"pedido.desfazer.assinaturas", R"sql(
UPDATE nfe.nfe
   SET xml_assinado = NULL, situacao = CASE WHEN situacao = 'Assinada' THEN 'Em Digitação' ELSE situacao END
 WHERE idemp = :codemp AND idvnd = :codvnd AND COALESCE(status, 'A') <> 'L'
   AND COALESCE(situacao, '') NOT IN ('Autorizada', 'Cancelada', 'Denegada')
   AND (xml_assinado IS NOT NULL OR situacao = 'Assinada')
RETURNING id
)sql"};
constexpr TSql kSqlDesfazerAssinaturasIndice{"pedido.desfazer.assinaturas_indice", R"sql(
UPDATE fiscal.documento
   SET status_fiscal = 'RASCUNHO', chave = NULL, protocolo = NULL, atualizado_em = now()
 WHERE tipo IN ('NFE', 'NFCE') AND empresa = :codemp AND id_documento = ANY(CAST(:ids AS bigint[]))
)sql"};

constexpr TSql kSqlDesfazer{"pedido.desfazer", R"sql(
SELECT CAST(vendas.desfazfin_vnd_multiplas(:iduser, :codemp, CAST(:vnds AS int[])) AS text)
)sql"};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessDesfazer(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorioNFe));
    const int codemp = ReadWritableCodEmp(*this, params);
    FiscalGarantirGuarda(*this, kGuardaBoleto);  // a receivable taken back meets its boleto
    FiscalGarantirGuarda(*this, kGuardaNFe);
    GarantirFechamentoVenda(*this);
    // A document out at the authority is refused like an authorised one: its verdict may yet authorise it.
    const TServerResponse r = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> venda =
            tx.QueryOne(kSqlDesfazerTravar, {{"codvnd", codvnd}, {"codemp", codemp}});
        switch (const TFiscalRecusaVenda doc = FiscalDocumentoDaVenda(tx, codvnd, codemp); doc.Motivo) {
            case fdvAutorizado:
                return Fail(
                    "Este pedido já possui NF-e autorizada pela SEFAZ — cancele a nota antes de desfazer o pedido"
                );
            case fdvMarcado:
                return Fail(fmt::format(
                    "Este pedido possui {} em processamento ou aguardando confirmação da SEFAZ — consulte a nota "
                    "antes de desfazer o pedido",
                    doc.Documento
                ));
            case fdvAssinado:  // its signature goes with the undo below
            case fdvNenhum:
                break;
        }
        TServerResponse desfeito = Ok(ValueText(tx.ScalarJson(
            kSqlDesfazer,
            {{"iduser", CurrentUserID()}, {"codemp", codemp}, {"vnds", IntArrayParam(std::vector<int>{codvnd})}}
        )));
        // Only a finished sale is undone by the function.
        if (venda && ReadText(*venda, "stavnd") == "F") {
            std::vector<int> assinadas;
            for (const ordered_json& row : tx.Query(kSqlDesfazerAssinaturas, {{"codvnd", codvnd}, {"codemp", codemp}}))
                assinadas.push_back(ReadInt(row, "id"));
            if (!assinadas.empty())
                tx.Command(kSqlDesfazerAssinaturasIndice, {{"codemp", codemp}, {"ids", IntArrayParam(assinadas)}});
        }
        Acompanhar(codemp, codvnd, true, true);
        return desfeito;
    });
    if (r.Status != rsSuccess) return r;
    TServerResponse answer = Ok(r.Message);
    Concluir("pedido.desfazer", params);
    return answer;
}

namespace {
constexpr TSql kSqlCriarFila{"pedido.fila.criar", R"sql(
INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, modelo, status, inicio, tentativas)
VALUES (:idemp, :idpedido, :modelo, 'PENDENTE', NOW(), 0)
RETURNING id
)sql"};

constexpr TSql kSqlDescartarFila{"pedido.fila.descartar", R"sql(
DELETE FROM nfe.documento_fiscal_fila WHERE id = :id
)sql"};

// The final statuses stamp the end and the run's length.
constexpr TSql kSqlAtualizarFila{"pedido.fila.atualizar", R"sql(
UPDATE nfe.documento_fiscal_fila
   SET status = :status,
       mensagem = :mensagem,
       tentativas = COALESCE(tentativas, 0) + 1,
       fim = CASE WHEN :final THEN NOW() ELSE fim END,
       duracao_s = CASE WHEN :final THEN ROUND(CAST(EXTRACT(EPOCH FROM (NOW() - inicio)) AS numeric), 2)
                        ELSE duracao_s END,
       iddocumento = CASE WHEN :iddocumento > 0 THEN :iddocumento ELSE iddocumento END,
       chave = CASE WHEN :chave <> '' THEN :chave ELSE chave END,
       protocolo = CASE WHEN :protocolo <> '' THEN :protocolo ELSE protocolo END,
       cstat = CASE WHEN :cstat > 0 THEN :cstat ELSE cstat END
 WHERE id = :id
)sql"};
}  // namespace

int TCommandPedidoVenda::CriarEntradaFila(int codvnd, int modelo) {
    try {
        return static_cast<int>(ValueInt64(
            ExecuteScalar(kSqlCriarFila, {{"idemp", CurrentCompanyID()}, {"idpedido", codvnd}, {"modelo", modelo}})
        ));
    } catch (const std::exception& e) {
        Logger().Warningf("[Fila] Falha ao criar entrada | pedido={} | {}", codvnd, e.what());
        return 0;
    }
}

void TCommandPedidoVenda::DescartarEntradaFila(int id) {
    if (id <= 0) return;
    try {
        ExecuteCommand(kSqlDescartarFila, {{"id", id}});
    } catch (const std::exception& e) {
        Logger().Warningf("[Fila] Falha ao descartar id={} | {}", id, e.what());
    }
}

void TCommandPedidoVenda::AtualizarFila(
    int id,
    std::string_view status,
    std::string_view mensagem,
    int iddocumento,
    std::string_view chave,
    std::string_view protocolo,
    int cstat
) {
    if (id <= 0) return;
    try {
        ExecuteCommand(
            kSqlAtualizarFila,
            {{"id", id},
             {"status", status},
             {"mensagem", mensagem},
             {"final", status == "AUTORIZADO" || status == "ERRO"},
             {"iddocumento", iddocumento},
             {"chave", chave},
             {"protocolo", protocolo},
             {"cstat", cstat}}
        );
    } catch (const std::exception& e) {
        Logger().Warningf("[Fila] Falha ao atualizar id={} | {}", id, e.what());
    }
}

namespace {
// The reason of the transmission answer, as the service spells it or in lower case.
std::string MotivoDe(const ordered_json& data) {
    std::string v = B::ReadText(data, "xmotivo");
    return v.empty() ? B::ReadText(data, "xMotivo") : v;
}

int CStatDe(const ordered_json& data) {
    const int v = B::GetIntField(data, "cstat", 0);
    return v != 0 ? v : B::GetIntField(data, "cStat", 0);
}

// One run of the emission engine: its queue entry, the steps so far and the document's state, answered with the
// run's result keys.
struct TRodadaEmissao {
    TRodadaEmissao(TCommandPedidoVenda& cmd, int modelo, int idFila) : Cmd(cmd), Modelo(modelo), IdFila(idFila) {}

    TCommandPedidoVenda& Cmd;
    int Modelo;
    int IdFila;
    std::string StatusDoc = "EM_DIGITACAO", Chave, Protocolo, Motivo;
    int IdDocumento = 0, Numero = 0, Serie = 0, CStat = 0;
    ordered_json Etapas = ordered_json::array();

    void Etapa(std::string_view etapa, std::string_view status, std::string_view mensagem) {
        Etapas.push_back({{"etapa", etapa}, {"status", status}, {"mensagem", mensagem}});
    }
    // The queue entry with the document's state so far.
    void Fila(std::string_view status, std::string_view mensagem) {
        Cmd.AtualizarFila(IdFila, status, mensagem, IdDocumento, Chave, Protocolo, CStat);
    }
    TServerResponse Resultado(TServerResponse answer) {
        answer.Data = {
            {"success", answer.Status == rsSuccess},
            {"modelo", Modelo},
            {"iddocumento", IdDocumento},
            {"numero", Numero},
            {"serie", Serie},
            {"chave", Chave},
            {"protocolo", Protocolo},
            {"status_doc", StatusDoc},
            {"cstat", CStat},
            {"mensagem", Motivo},
            {"id_fila", IdFila},
            {"etapas", std::exchange(Etapas, ordered_json::array())},
        };
        return answer;
    }
    // Every failure answers the steps so far and the result keys with status error.
    TServerResponse Falhar(std::string_view fila, std::string_view etapa, std::string mensagem) {
        Fila("ERRO", fila);
        return Recusar(etapa, std::move(mensagem));
    }
    // The document was taken by another request after the checks: a race lost is no error of the document, so the
    // run leaves no entry, as a refusal before it.
    TServerResponse Perder(std::string_view etapa, std::string mensagem) {
        Cmd.DescartarEntradaFila(std::exchange(IdFila, 0));
        return Recusar(etapa, std::move(mensagem));
    }
    TServerResponse Recusar(std::string_view etapa, std::string mensagem) {
        Etapa(etapa, "erro", mensagem);
        Motivo = mensagem;
        return Resultado(TServerResponse(rsError, std::move(mensagem)));
    }
    // The draft as the NF-e family's signing and transmission actions name it: model 55 in the request, 65 not.
    ordered_json Pedido() const {
        ordered_json pedido = {{"nfe_id", IdDocumento}};
        if (Modelo != 65) pedido["modelo"] = 55;
        return pedido;
    }
};

std::optional<TServerResponse> AssinarNaEmissao(TRodadaEmissao& run, TFiscalTransmissao& servico) {
    run.Fila("ASSINANDO", "Assinando documento com certificado digital");
    run.Etapa("ASSINANDO", "em_andamento", "Assinando...");
    const TServerResponse assinatura = servico.Assinar(run.Pedido(), run.Modelo);
    if (assinatura.Status != rsSuccess && servico.MarcadoPorOutra()) return run.Perder("ASSINANDO", assinatura.Message);
    if (assinatura.Status != rsSuccess)
        return run.Falhar("Assinatura falhou: " + assinatura.Message, "ASSINANDO", assinatura.Message);
    run.Etapa("ASSINANDO", "ok", "Documento assinado com sucesso");
    return std::nullopt;
}

std::optional<TServerResponse> TransmitirNaEmissao(TRodadaEmissao& run, TFiscalTransmissao& servico) {
    run.Fila("TRANSMITINDO", "Transmitindo à SEFAZ");
    run.Etapa("TRANSMITINDO", "em_andamento", "Enviando à SEFAZ...");
    const TServerResponse envio = servico.Transmitir(run.Pedido(), run.Modelo);
    if (envio.Status != rsSuccess && servico.MarcadoPorOutra()) return run.Perder("TRANSMITINDO", envio.Message);
    run.CStat = CStatDe(envio.Data);
    run.Chave = B::ReadText(envio.Data, "chNFe");
    run.Protocolo = B::ReadText(envio.Data, "nProt");
    run.Motivo = MotivoDe(envio.Data);
    if (run.Motivo.empty()) run.Motivo = envio.Message;
    if (envio.Status != rsSuccess) return run.Falhar("Transmissão falhou: " + run.Motivo, "TRANSMITINDO", run.Motivo);
    run.Etapa("TRANSMITINDO", "ok", "Transmitido à SEFAZ");
    return std::nullopt;
}

// The authority's verdict on a transmitted document: authorised (100, 150) or rejected.
TServerResponse VereditoDaEmissao(TRodadaEmissao& run) {
    if (run.CStat == 100 || run.CStat == 150) {
        run.StatusDoc = "AUTORIZADA";
        run.Fila("AUTORIZADO", fmt::format("Autorizado | nProt={} cStat={}", run.Protocolo, run.CStat));
        run.Etapa("AUTORIZADO", "ok", run.Motivo);
        return run.Resultado(
            B::Ok(fmt::format("Documento {} autorizado | nro {}", run.Modelo == 65 ? "NFC-e" : "NF-e", run.Numero))
        );
    }
    run.StatusDoc = "REJEITADA";
    run.Fila("ERRO", fmt::format("Rejeitado | cStat={} | {}", run.CStat, run.Motivo));
    run.Etapa("REJEITADO", "erro", run.Motivo);
    return run.Resultado(B::Fail(fmt::format("[cStat={}] {}", run.CStat, run.Motivo)));
}
}  // namespace

TServerResponse TCommandPedidoVenda::EmitirDocumentoFiscal(int codvnd, int modelo, int idos) {
    TRodadaEmissao run(*this, modelo, CriarEntradaFila(codvnd, modelo));
    Logger().Infof("[Motor] Emissão iniciada | pedido={} modelo={} fila={}", codvnd, modelo, run.IdFila);
    // Any other failure still answers the run's steps and records it in the queue.
    try {
        run.Fila("GERANDO_XML", "Gerando documento a partir do pedido");
        bool emVigor = false;
        const TServerResponse preparo = PrepararNFe(
            idos >= 1 ? ordered_json{{"idos", idos}, {"modelo", modelo}}
                      : ordered_json{{"codvnd", codvnd}, {"modelo", modelo}},
            &emVigor
        );
        // The action checked the order's documents before the run: one in force now was taken meanwhile.
        if (preparo.Status != rsSuccess && emVigor) return run.Perder("GERANDO_XML", preparo.Message);
        if (preparo.Status != rsSuccess) return run.Falhar(preparo.Message, "GERANDO_XML", preparo.Message);
        run.IdDocumento = ReadInt(preparo.Data, "nfe_id");
        run.Numero = ReadInt(preparo.Data, "nnf");
        run.Serie = ReadInt(preparo.Data, "serie", 1);
        run.Fila("GERANDO_XML", preparo.Message);
        run.Etapa("GERANDO_XML", "ok", preparo.Message);

        // Signing and transmission run on this command's connection; the INI text comes from the NF-e family.
        TFiscalServiceClient cliente(*this, kPerfilFiscal);
        TCommandNFe nfe = SameSessionCommand<TCommandNFe>();
        TFiscalTransmissao servico(*this, cliente, [&nfe](int id, int m) { return nfe.GerarINIDocumento(id, m); });
        if (std::optional<TServerResponse> falha = AssinarNaEmissao(run, servico)) return std::move(*falha);
        if (std::optional<TServerResponse> falha = TransmitirNaEmissao(run, servico)) return std::move(*falha);
        TServerResponse answer = VereditoDaEmissao(run);
        LogAudit("pedido.gerardocumento", ordered_json::object());
        return answer;
    } catch (const std::exception& e) {
        LogError("pedido.gerardocumento", e);
        const std::string texto = e.what();
        TServerResponse answer = run.Falhar(texto, "ERRO", texto);
        answer.Message = "Erro no motor fiscal: " + texto;
        return answer;
    }
}

namespace {
// One run per order at a time: a session lock on the command's connection, given back on every path.
constexpr TSql kSqlTravarEmissao{"pedido.gerardocumento.travar", R"sql(
SELECT pg_try_advisory_lock(hashtext(:chave), :codvnd)
)sql"};
constexpr TSql kSqlDestravarEmissao{"pedido.gerardocumento.destravar", R"sql(
SELECT pg_advisory_unlock(hashtext(:chave), :codvnd)
)sql"};

class TTravaEmissao {
public:
    TTravaEmissao(TCommandBase& cmd, std::string chave, int codvnd)
        : FCmd(cmd), FChave(std::move(chave)), FCodvnd(codvnd) {
        FObtida = FCmd.ExecuteScalar(kSqlTravarEmissao, {{"chave", FChave}, {"codvnd", FCodvnd}}) == true;
    }
    ~TTravaEmissao() {
        if (!FObtida) return;
        try {
            FCmd.ExecuteScalar(kSqlDestravarEmissao, {{"chave", FChave}, {"codvnd", FCodvnd}});
        } catch (const std::exception& e) {
            Logger().Warningf("[Motor] Trava do pedido {} não liberada: {}", FCodvnd, e.what());
        } catch (...) {
        }
    }
    TTravaEmissao(const TTravaEmissao&) = delete;
    TTravaEmissao& operator=(const TTravaEmissao&) = delete;
    bool Obtida() const { return FObtida; }

private:
    TCommandBase& FCmd;
    std::string FChave;
    int FCodvnd;
    bool FObtida = false;
};
}  // namespace

TServerResponse TCommandPedidoVenda::ProcessGerarDocumento(const ordered_json& params) {
    const int codvnd = ReadInt(params, "codvnd", 0);
    if (codvnd < 1) return Fail(std::string(kCodvndObrigatorioNFe));
    const int modelo = FiscalLerModelo(params);
    if (modelo != 55 && modelo != 65)
        return Fail(fmt::format("Modelo {} não suportado — use 55 (NF-e) ou 65 (NFC-e)", modelo));
    const int codemp = CurrentCompanyID();
    const TTravaEmissao trava(*this, fmt::format("pedido.gerardocumento:{}", codemp), codvnd);
    if (!trava.Obtida()) return Fail("Já existe uma emissão em andamento para este pedido");
    // A second run after an authorised one would issue a second document for the same sale.
    const TSqlParams chave{{"codemp", codemp}, {"codvnd", codvnd}, {"mod", std::to_string(modelo)}};
    if (ValueInt64(ExecuteScalar(kSqlNFeAutorizadaPedido, chave)) > 0)
        return Fail(fmt::format(
            "Este pedido já possui {} autorizada pela SEFAZ — cancele a nota antes de emitir outra",
            modelo == 65 ? "NFC-e" : "NF-e"
        ));
    // A document of the order out at the authority (or authorised, of either model) refuses the run before it is
    // queued: a refusal leaves no entry behind, and the preparation would otherwise reuse the marked draft.
    if (const std::optional<ordered_json> vigor = QueryOne(kSqlEmVigorPedido, {{"codemp", codemp}, {"codvnd", codvnd}}))
        return Fail(RecusaEmVigor(*vigor, false));
    // So does a company whose state cannot describe the document: no peer is needed to know it.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, codemp); !recusa.empty()) return Fail(recusa);
    return EmitirDocumentoFiscal(codvnd, modelo, 0);
}
