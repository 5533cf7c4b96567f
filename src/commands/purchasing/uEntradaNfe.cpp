#include "commands/purchasing/uEntradaNfe.hpp"

#include <fmt/format.h>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalXmlLeitor.hpp"
#include "core/uplatform.hpp"

namespace {
// Every receipt of the key, locked in id order before anything is decided: a line or an instalment being written to
// one of them meanwhile is waited for, and the statements below see it.
constexpr TSql kSqlNfeTravarEntradas{"entrada.importar_nfe.travar", R"sql(
SELECT e.id FROM compras.entrada e
 WHERE e.idemp = :idemp AND e.chnfe = :chave
 ORDER BY e.id
   FOR UPDATE
)sql"};
// The company's receipt that holds the key: one with lines whatever its status, or one past confirmation (not open,
// not cancelled) even without lines.
constexpr TSql kSqlNfeEntradaDaChave{"entrada.importar_nfe.existente", R"sql(
SELECT e.id FROM compras.entrada e
 WHERE e.idemp = :idemp AND e.chnfe = :chave
   AND (EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id)
        OR e.status NOT IN ('R', 'P', 'A', 'X'))
 ORDER BY e.id LIMIT 1
)sql"};
// Open receipts of the key without lines give way to the new import, with their instalments (named here, so a
// tenant whose key to the receipt is not there yet loses none to an orphan); a line or a divergence would stop the
// delete (their keys restrict it).
constexpr TSql kSqlNfeApagarVazias{"entrada.importar_nfe.apagar_vazias", R"sql(
WITH vazias AS (
    DELETE FROM compras.entrada e
     WHERE e.idemp = :idemp AND e.chnfe = :chave AND e.status IN ('R', 'P', 'A')
       AND NOT EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id)
    RETURNING e.id
)
DELETE FROM compras.entrada_faturas f USING vazias v WHERE f.identrada = v.id
)sql"};
constexpr TSql kSqlNfeFatura{"entrada.importar_nfe.fatura", R"sql(
INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag)
VALUES (:identrada, :idemp, :ndup,
        COALESCE(CAST(:dtavnc AS date), CASE WHEN CAST(:hoje AS boolean) THEN CURRENT_DATE END), :vlr, :tipo, :tpag)
)sql"};
// The company's supplier of the emitter's CNPJ (its digits, however the register spells them), the oldest first.
constexpr TSql kSqlNfeEmitenteFornecedor{"entrada.nfe.fornecedor", R"sql(
SELECT cod FROM geral.frndor
 WHERE codemp = :idemp AND regexp_replace(COALESCE(cgc, ''), '[^0-9]', '', 'g') = :cnpj
 ORDER BY cod LIMIT 1
)sql"};
constexpr TSql kSqlNfeEmitenteFornecedorCriar{"entrada.nfe.fornecedor_criar", R"sql(
INSERT INTO geral.frndor (codemp, nome, cgc, dtacad) VALUES (:idemp, :nome, :cgc, CURRENT_DATE) RETURNING cod
)sql"};
}  // namespace

int FornecedorDoEmitenteNfe(TTransaction& tx, int idemp, const std::string& cnpj, const std::string& nome) {
    if (!cnpj.empty())
        if (const auto row = tx.QueryOne(kSqlNfeEmitenteFornecedor, {{"idemp", idemp}, {"cnpj", cnpj}}))
            return TCommandBase::ReadInt(*row, "cod");
    const auto row = tx.QueryOne(kSqlNfeEmitenteFornecedorCriar, {{"idemp", idemp}, {"nome", nome}, {"cgc", cnpj}});
    const int idfrn = row ? TCommandBase::ReadInt(*row, "cod") : 0;
    if (idfrn == 0) TCommandBase::Refuse("Falha ao localizar/criar fornecedor");
    return idfrn;
}

TAdvisoryKey ChaveImportacaoNfe(int idemp) {
    return TAdvisoryKey{"compras.entrada.chnfe", idemp};
}

std::optional<int> EntradaDaChave(TTransaction& tx, int idemp, const std::string& chave) {
    tx.Query(kSqlNfeTravarEntradas, {{"idemp", idemp}, {"chave", chave}});
    if (const auto row = tx.QueryOne(kSqlNfeEntradaDaChave, {{"idemp", idemp}, {"chave", chave}}))
        return TCommandBase::ReadInt(*row, "id");
    tx.Command(kSqlNfeApagarVazias, {{"idemp", idemp}, {"chave", chave}});
    return std::nullopt;
}

std::string XTag(std::string_view xml, std::string_view tag) {
    return TrimCopy(FiscalExtrairTagXML(xml, tag));
}
double XTagFloat(std::string_view xml, std::string_view tag) {
    return FiscalDecimalXML(XTag(xml, tag));
}

std::string CfopEntrada(const std::string& cfop) {
    std::string entrada = cfop;
    if (cfop.size() == 4 && cfop[0] >= '5' && cfop[0] <= '7') entrada[0] = static_cast<char>(cfop[0] - 4);
    return entrada;
}

bool CfopConserto(std::string_view cfop) {
    return cfop == "5915" || cfop == "6915";
}

void GravarFaturasNfe(TTransaction& tx, int identrada, int idemp, const TNFeXmlDocumento& nota) {
    // A document's due dates become payables at the confirmation: held to the years every posting road keeps.
    for (const TNFeXmlDuplicata& d : nota.Duplicatas) TCommandBase::CheckMoneyDate("dVenc", TrimCopy(d.DVenc));
    for (const TNFeXmlDuplicata& d : nota.Duplicatas)
        tx.Command(
            kSqlNfeFatura,
            {{"identrada", identrada},
             {"idemp", idemp},
             {"ndup", TrimCopy(d.NDup)},
             {"dtavnc", TCommandBase::TextOrNull(TrimCopy(d.DVenc))},
             {"hoje", false},
             {"vlr", d.VDup},
             {"tipo", "prazo"},
             {"tpag", ""}}
        );
    if (!nota.Duplicatas.empty()) return;
    const std::string tpag = TrimCopy(nota.TPag);
    if (nota.VPag > 0 && tpag != "90")
        tx.Command(
            kSqlNfeFatura,
            {{"identrada", identrada},
             {"idemp", idemp},
             {"ndup", ""},
             {"dtavnc", TSqlValue()},
             {"hoje", true},
             {"vlr", nota.VPag},
             {"tipo", "vista"},
             {"tpag", tpag}}
        );
}

bool EventoDeCancelamento(std::string_view tipoEvento) {
    return tipoEvento == "110111" || tipoEvento == "110112";
}

namespace {
constexpr std::string_view kSemEntrada = ": nenhuma entrada foi gerada";
}  // namespace

std::string RecusaDocumentoParaEntrada(const ordered_json& doc, bool& resumo) {
    resumo = false;
    const std::string situacao = TrimCopy(TCommandBase::ReadText(doc, "situacao"));
    if (situacao == "Cancelado" || situacao == "Denegado")
        return fmt::format("A NF-e consta como {} na SEFAZ{}", situacao, kSemEntrada);
    const std::string evento = TrimCopy(TCommandBase::ReadText(doc, "tipo_evento"));
    if (EventoDeCancelamento(evento))
        return fmt::format("A NF-e tem cancelamento registrado na SEFAZ (evento {}){}", evento, kSemEntrada);
    const std::string xml = TCommandBase::ReadText(doc, "xml_descompactado");
    if (TrimCopy(xml).empty()) return {};  // each road answers the missing XML in its own words
    const TFiscalXml lido = FiscalLerXml(xml);
    if (!lido.Erro.empty()) return fmt::format("XML da NF-e ilegível ({}){}", lido.Erro, kSemEntrada);
    if (!FiscalXmlElementos(lido, "infNFe").empty()) return {};
    if (!FiscalXmlElementos(lido, "resNFe").empty()) {
        resumo = true;
        return fmt::format("O documento guarda apenas o resumo (resNFe) da NF-e, sem itens{}", kSemEntrada);
    }
    if (!FiscalXmlElementos(lido, "infEvento").empty() || !FiscalXmlElementos(lido, "resEvento").empty())
        return fmt::format("O documento é um evento da NF-e, sem o XML da nota{}", kSemEntrada);
    return fmt::format("XML sem o conteúdo da NF-e (infNFe){}", kSemEntrada);
}

namespace {
// A CNPJ, or a CPF as an access key carries it (three zeros before its eleven digits).
std::string DestinatarioNaChave(std::string_view documento) {
    std::string d = NormalizarDocumentoTransporte(documento);
    return d.size() == 11 ? "000" + d : d;
}

constexpr TSql kSqlCnpjDaEmpresaNfe{"entrada.importar_nfe.cnpj_empresa", R"sql(
SELECT COALESCE(cnpj, '') AS cnpj FROM public.empresa WHERE cod = :cod
)sql"};
}  // namespace

std::string RecusaDestinatarioNfe(const TFiscalXml& lido, std::string_view cnpjEmpresa) {
    const std::string empresa = DestinatarioNaChave(cnpjEmpresa);
    if (empresa.empty()) return "Empresa sem CNPJ cadastrado: o destinatário da NF-e não pode ser conferido";
    const std::vector<size_t> corpos = FiscalXmlElementos(lido, "infNFe");
    std::string destinatario;
    if (corpos.size() == 1) {
        const size_t de = corpos.front(), ate = lido.Elementos[de].Fim;
        if (const std::vector<size_t> grupos = FiscalXmlElementos(lido, "dest", de, ate); grupos.size() == 1) {
            const size_t g = grupos.front(), fim = lido.Elementos[g].Fim;
            destinatario = TrimCopy(FiscalXmlTexto(lido, "CNPJ", g, fim));
            if (destinatario.empty()) destinatario = TrimCopy(FiscalXmlTexto(lido, "CPF", g, fim));
        }
    }
    if (DestinatarioNaChave(destinatario) != empresa) return "O destinatário da NF-e não é esta empresa";
    return {};
}

std::string RecusaDestinatarioDaEmpresa(TCommandBase& command, int idemp, const std::string& xml) {
    const std::optional<ordered_json> row = command.QueryOne(kSqlCnpjDaEmpresaNfe, {{"cod", idemp}});
    return RecusaDestinatarioNfe(FiscalLerXml(xml), row ? TCommandBase::ReadText(*row, "cnpj") : std::string());
}
