// The eight child lists of an MDF-e: one pattern (list, insert, delete) driven by a declaration per list.
#include <span>

#include "commands/fiscal/uCommandMDFe.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uListLines.hpp"
#include "core/uValoresLinha.hpp"

namespace {
// How an insert reads one column: a text, an integer or a number, each only from its own JSON type. Every number
// of the lists is an amount of money in a numeric(15,2) column, never negative.
enum TTipoCampo { tcTexto, tcInteiro, tcNumero, tcData };
struct TCampoLista {
    std::string_view Chave;  // request key, column and parameter name
    TTipoCampo Tipo = tcTexto;
    std::string_view PadraoTexto = {};
    double PadraoNumero = 0;
};
struct TListaMDFe {
    TSql Listar;
    TSql Inserir;  // inserts only for a document of the company; no row: the document is not the company's
    TSql Excluir;
    TSql Documento;  // the document of a row (:id)
    std::span<const TCampoLista> Campos;
    TSql Contar;  // the document's rows (:idmdfe): at most kMaxLinhas, as the whole list is read and copied at once
    TSql Duplicada = {};  // a row of the same document with the first field's key, if the list refuses repeats
    std::string_view MensagemDuplicada = {};
    // Looks at the locked document before the row goes in (refuses by throwing); none for most lists.
    void (*Conferir)(TTransaction& tx, int idmdfe, const ordered_json& params) = nullptr;
};

constexpr TCampoLista kCondutor[] = {{"nome"}, {"cpf"}};
constexpr TCampoLista kReboque[] = {
    {"cint"},
    {"placa"},
    {"renavam"},
    {"tara", tcInteiro},
    {"capkg", tcInteiro},
    {"capm3", tcInteiro},
    {"tpcar", tcTexto, "00"},
    {"uf"},
};
constexpr TCampoLista kNFe[] = {{"chnfe"}, {"segcodbarra"}, {"codmun"}, {"nomemun"}};
constexpr TCampoLista kCTe[] = {{"chcte"}, {"segcodbarra"}, {"codmun"}, {"nomemun"}};
constexpr TCampoLista kNF[] = {
    {"cnpj"},
    {"uf"},
    {"nnf"},
    {"serie"},
    {"demi"},
    {"vnf", tcNumero},
    {"codmun"},
    {"nomemun"},
};
constexpr TCampoLista kPercurso[] = {{"nome"}};
constexpr TCampoLista kParcela[] = {
    {"nparcela", tcInteiro, {}, 1},
    {"dvenc", tcData},
    {"vparcela", tcNumero},
    {"xnome_contratante"},
    {"cnpjcpf_contratante"},
    {"indpag", tcTexto, "0"},
};
constexpr TCampoLista kComponente[] = {
    {"nparcela", tcInteiro, {}, 1},
    {"tpcomp", tcTexto, "01"},
    {"vcomp", tcNumero},
    {"xcomp"},
};

// The document's issue date and contract value, and what its instalments already add up to.
constexpr TSql kSqlMDFeParcelasConferir{"mdfe.parcela.inserir.conferir", R"sql(
SELECT COALESCE(to_char(m.ide_dhemi, 'YYYY-MM-DD'), '') AS dhemi,
       CAST(COALESCE(m.infpag_vcontrato, 0) AS float8) AS total,
       CAST((SELECT COALESCE(sum(x.vparcela), 0) FROM mdfe.mdfe_parcela x WHERE x.idmdfe = m.id) AS float8) AS parcelas
  FROM mdfe.mdfe m WHERE m.id = :idmdfe
)sql"};

// A freight instalment is at least a cent, falls due on or after the document's issue, and the instalments never
// pay more than the contract's value (one with no value yet takes any).
void ConferirParcelaMDFe(TTransaction& tx, int idmdfe, const ordered_json& params) {
    const double valor = TCommandBase::ReadAmount(params, "vparcela", {15, 2}, TAmountRule::arNotNegative, 0);
    if (const std::optional<std::string> recusa = RecusaValorParcela(valor)) TCommandBase::Refuse(*recusa);
    const std::optional<ordered_json> doc = tx.QueryOne(kSqlMDFeParcelasConferir, {{"idmdfe", idmdfe}});
    if (!doc) return;
    // The day the column stores, however it was spelt (a time or a zone after it is dropped there too).
    const std::string dvenc = TCommandBase::ReadMoneyDate(params, "dvenc").value_or(std::string());
    if (const std::optional<std::string> recusa =
            RecusaVencimentoParcela("", dvenc, "emissão do documento", TCommandBase::ReadText(*doc, "dhemi")))
        TCommandBase::Refuse(*recusa);
    if (const std::optional<std::string> recusa = RecusaParcelasAcimaDoTotal(
            TCommandBase::ReadDecimal(*doc, "parcelas") + valor,
            TCommandBase::ReadDecimal(*doc, "total"),
            "das parcelas",
            "do MDF-e"
        ))
        TCommandBase::Refuse(*recusa);
}

// In the order of the action table: condutor, reboque, nfe, cte, nf, percurso, parcela, componente.
const TListaMDFe kListas[] = {
    {{"mdfe.condutor.listar", R"sql(
SELECT x.* FROM mdfe.mdfe_condutor x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.condutor.inserir", R"sql(
INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf)
SELECT m.id, :nome, :cpf FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.condutor.excluir", R"sql(
DELETE FROM mdfe.mdfe_condutor x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.condutor.documento", "SELECT idmdfe FROM mdfe.mdfe_condutor WHERE id = :id"},
     kCondutor,
     {"mdfe.condutor.contar", "SELECT COUNT(*) FROM mdfe.mdfe_condutor WHERE idmdfe = :idmdfe"}},
    {{"mdfe.reboque.listar", R"sql(
SELECT x.* FROM mdfe.mdfe_veic_reboque x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.reboque.inserir", R"sql(
INSERT INTO mdfe.mdfe_veic_reboque (idmdfe, cint, placa, renavam, tara, capkg, capm3, tpcar, uf)
SELECT m.id, :cint, :placa, :renavam, :tara, :capkg, :capm3, :tpcar, :uf
  FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.reboque.excluir", R"sql(
DELETE FROM mdfe.mdfe_veic_reboque x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.reboque.documento", "SELECT idmdfe FROM mdfe.mdfe_veic_reboque WHERE id = :id"},
     kReboque,
     {"mdfe.reboque.contar", "SELECT COUNT(*) FROM mdfe.mdfe_veic_reboque WHERE idmdfe = :idmdfe"}},
    {{"mdfe.nfe.listar", R"sql(
SELECT x.* FROM mdfe.mdfe_nfe x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.nfe.inserir", R"sql(
INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)
SELECT m.id, :chnfe, :segcodbarra, :codmun, :nomemun FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.nfe.excluir", R"sql(
DELETE FROM mdfe.mdfe_nfe x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.nfe.documento", "SELECT idmdfe FROM mdfe.mdfe_nfe WHERE id = :id"},
     kNFe,
     {"mdfe.nfe.contar", "SELECT COUNT(*) FROM mdfe.mdfe_nfe WHERE idmdfe = :idmdfe"},
     {"mdfe.nfe.duplicada", R"sql(
SELECT 1 FROM mdfe.mdfe_nfe
 WHERE idmdfe = :idmdfe
   AND regexp_replace(chnfe, '[^0-9]', '', 'g') = regexp_replace(CAST(:chnfe AS text), '[^0-9]', '', 'g')
 LIMIT 1
)sql"},
     "Esta NF-e já está vinculada ao MDF-e. Confira os documentos na aba NF-e."},
    {{"mdfe.cte.listar", R"sql(
SELECT x.* FROM mdfe.mdfe_cte x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.cte.inserir", R"sql(
INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, segcodbarra, codmun, nomemun)
SELECT m.id, :chcte, :segcodbarra, :codmun, :nomemun FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.cte.excluir", R"sql(
DELETE FROM mdfe.mdfe_cte x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.cte.documento", "SELECT idmdfe FROM mdfe.mdfe_cte WHERE id = :id"},
     kCTe,
     {"mdfe.cte.contar", "SELECT COUNT(*) FROM mdfe.mdfe_cte WHERE idmdfe = :idmdfe"}},
    {{"mdfe.nf.listar", R"sql(
SELECT x.id, x.idmdfe, x.cnpj, x.uf, x.nnf, x.serie, x.demi, CAST(x.vnf AS double precision) AS vnf, x.codmun,
       x.nomemun
  FROM mdfe.mdfe_nf x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.nf.inserir", R"sql(
INSERT INTO mdfe.mdfe_nf (idmdfe, cnpj, uf, nnf, serie, demi, vnf, codmun, nomemun)
SELECT m.id, :cnpj, :uf, :nnf, :serie, :demi, CAST(:vnf AS numeric), :codmun, :nomemun
  FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.nf.excluir", R"sql(
DELETE FROM mdfe.mdfe_nf x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.nf.documento", "SELECT idmdfe FROM mdfe.mdfe_nf WHERE id = :id"},
     kNF,
     {"mdfe.nf.contar", "SELECT COUNT(*) FROM mdfe.mdfe_nf WHERE idmdfe = :idmdfe"}},
    {{"mdfe.percurso.listar", R"sql(
SELECT x.* FROM mdfe.mdfe_percurso x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.percurso.inserir", R"sql(
INSERT INTO mdfe.mdfe_percurso (idmdfe, nome)
SELECT m.id, :nome FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.percurso.excluir", R"sql(
DELETE FROM mdfe.mdfe_percurso x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.percurso.documento", "SELECT idmdfe FROM mdfe.mdfe_percurso WHERE id = :id"},
     kPercurso,
     {"mdfe.percurso.contar", "SELECT COUNT(*) FROM mdfe.mdfe_percurso WHERE idmdfe = :idmdfe"}},
    {{"mdfe.parcela.listar", R"sql(
SELECT x.id, x.idmdfe, x.nparcela, x.dvenc, CAST(x.vparcela AS double precision) AS vparcela, x.xnome_contratante,
       x.cnpjcpf_contratante, x.indpag
  FROM mdfe.mdfe_parcela x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.nparcela, x.id
)sql"},
     {"mdfe.parcela.inserir", R"sql(
INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, dvenc, vparcela, xnome_contratante, cnpjcpf_contratante, indpag)
SELECT m.id, :nparcela, :dvenc, CAST(:vparcela AS numeric), :xnome_contratante, :cnpjcpf_contratante, :indpag
  FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.parcela.excluir", R"sql(
DELETE FROM mdfe.mdfe_parcela x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.parcela.documento", "SELECT idmdfe FROM mdfe.mdfe_parcela WHERE id = :id"},
     kParcela,
     {"mdfe.parcela.contar", "SELECT COUNT(*) FROM mdfe.mdfe_parcela WHERE idmdfe = :idmdfe"},
     {},
     {},
     ConferirParcelaMDFe},
    {{"mdfe.componente.listar", R"sql(
SELECT x.id, x.idmdfe, x.nparcela, x.tpcomp, CAST(x.vcomp AS double precision) AS vcomp, x.xcomp
  FROM mdfe.mdfe_componente x JOIN mdfe.mdfe m ON m.id = x.idmdfe
 WHERE x.idmdfe = :idmdfe AND m.idemp = :idemp ORDER BY x.id
)sql"},
     {"mdfe.componente.inserir", R"sql(
INSERT INTO mdfe.mdfe_componente (idmdfe, nparcela, tpcomp, vcomp, xcomp)
SELECT m.id, :nparcela, :tpcomp, CAST(:vcomp AS numeric), :xcomp
  FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp
RETURNING id
)sql"},
     {"mdfe.componente.excluir", R"sql(
DELETE FROM mdfe.mdfe_componente x USING mdfe.mdfe m WHERE x.id = :id AND m.id = x.idmdfe AND m.idemp = :idemp
)sql"},
     {"mdfe.componente.documento", "SELECT idmdfe FROM mdfe.mdfe_componente WHERE id = :id"},
     kComponente,
     {"mdfe.componente.contar", "SELECT COUNT(*) FROM mdfe.mdfe_componente WHERE idmdfe = :idmdfe"}},
};

TSqlValue LerCampo(const ordered_json& params, const TCampoLista& c) {
    switch (c.Tipo) {
        case tcInteiro:
            return TCommandBase::ReadInt(params, c.Chave, static_cast<int>(c.PadraoNumero));
        case tcNumero:
            return TCommandBase::ReadAmount(params, c.Chave, {15, 2}, TAmountRule::arNotNegative, c.PadraoNumero);
        case tcData:
            // A due date a bank and the authority can place; left out stays empty, as the column holds it.
            return TCommandBase::ReadMoneyDate(params, c.Chave).value_or(std::string());
        case tcTexto:
            break;
    }
    return TCommandBase::ReadText(params, c.Chave, c.PadraoTexto);
}
}  // namespace

TServerResponse TCommandMDFe::ListaListar(size_t lista, const ordered_json& params) {
    ordered_json rows =
        ExecuteQuery(kListas[lista].Listar, {{"idmdfe", ReadInt(params, "idmdfe", 0)}, {"idemp", CurrentCompanyID()}});
    return Ok({}, {{"rows", std::move(rows)}});
}

TServerResponse TCommandMDFe::ListaInserir(size_t lista, const ordered_json& params) {
    const TListaMDFe& l = kListas[lista];
    const int idmdfe = ReadInt(params, "idmdfe", 0);
    TSqlParams valores{{"idmdfe", idmdfe}, {"idemp", CurrentCompanyID()}};
    for (const TCampoLista& c : l.Campos) valores.push_back({std::string(c.Chave), LerCampo(params, c)});
    std::string recusa;
    // Under the document's lock, never under a mark nor once authorised: what went out at the service is what stays
    // stored.
    const std::optional<ordered_json> row = InTransaction([&](TTransaction& tx) -> std::optional<ordered_json> {
        const std::optional<std::string> marca = TravarParaAlterar(tx, idmdfe);
        if (!marca) return std::nullopt;
        if (!marca->empty()) {
            recusa = *marca;
            return std::nullopt;
        }
        CheckRoomForLine(tx, l.Contar, {{"idmdfe", idmdfe}});
        if (l.Conferir) l.Conferir(tx, idmdfe, params);
        if (!l.Duplicada.Text.empty()) {
            const std::string_view chave = l.Campos.front().Chave;  // the document key, compared on its digits
            if (tx.QueryOne(l.Duplicada, {{"idmdfe", idmdfe}, {std::string(chave), ReadText(params, chave)}})) {
                recusa = l.MensagemDuplicada;
                return std::nullopt;
            }
        }
        return tx.QueryOne(l.Inserir, valores);
    });
    if (!recusa.empty()) return Fail(recusa);
    if (!row) return Fail("MDF-e não encontrado");
    return Ok({}, {{"id", (*row)["id"]}});
}

TServerResponse TCommandMDFe::ListaExcluir(size_t lista, const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    const int idmdfe = static_cast<int>(ValueInt64(ExecuteScalar(kListas[lista].Documento, {{"id", id}}), 0));
    std::string recusa;
    // A row that is not there (or of another company's document) is a no-op answered as done.
    const int excluidos = InTransaction([&](TTransaction& tx) {
        const std::optional<std::string> marca = TravarParaAlterar(tx, idmdfe);
        if (marca && !marca->empty()) {
            recusa = *marca;
            return 0;
        }
        return tx.Command(kListas[lista].Excluir, {{"id", id}, {"idemp", CurrentCompanyID()}});
    });
    if (!recusa.empty()) return Fail(recusa);
    return Ok({}, {{"excluidos", excluidos}});
}
