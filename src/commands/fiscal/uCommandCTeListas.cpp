// The five child lists of a CT-e (referenced documents, vehicles, drivers, value components, insurance): one
// pattern over their declarations. Values are read as text values (a JSON number counts as missing) and typed by
// their column; failures are not caught here (the action rows answer the database's text without a prefix).
#include <functional>
#include <span>

#include "commands/fiscal/uCommandCTe.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uListLines.hpp"
#include "core/uValoresLinha.hpp"

namespace {
// Chooses how CamposLista turns a request value into a statement parameter. A new rule needs its
// own case in that switch, otherwise the field adds no parameter and the statement lacks a value
// for it.
enum class TRegraFilho {
    rfTexto,         // the text value
    // These fields also go through RecusarNegativo first, so a negative amount or weight is turned
    // away before it is typed.
    rfTipada,        // the text value typed by the column (empty: NULL)
    rfDataOpcional,  // the text value, blank: NULL
};
// Maps one request key to one column. The two may differ: "tp_doc" fills tipo and "resp_seg" fills
// responsavel. Adding a field means adding its :parameter to the list's Inserir as well, and for
// documents to kSqlDocumentoAtualizar, because CamposLista feeds both.
struct TCampoFilho {
    std::string_view Chave;   // request key
    std::string_view Coluna;  // column and statement parameter
    TRegraFilho Regra;
};
// Everything the shared methods need to know about one child list. kListas is indexed directly by
// TListaCTe, so its entries must stay in the order of that enum's values; swapping two would send
// one list's fields to another's table.
struct TListaFilha {
    std::string_view Tabela;  // in schema cte, for the typing by the column
    // A view over one of the constant arrays below, not a copy; those arrays live as long as the
    // program, so the span stays valid.
    std::span<const TCampoFilho> Campos;
    TSql Listar;
    // An INSERT ... SELECT from cte.cte rather than VALUES: when the CT-e is missing or belongs to
    // another company, the SELECT is empty, nothing is inserted and RETURNING gives no row.
    TSql Inserir;
    TSql Excluir;
    // The answer when Inserir returns no row.
    std::string_view FalhaInserir;
    // Looks the row up by id without a company filter; it only tells which CT-e to lock. The
    // filter on :idemp sits in the statement that then changes the row.
    TSql Pai;     // the CT-e of a row (:id)
    TSql Contar;  // the CT-e's rows (:id_cte), at most kMaxLinhas: the whole list is read and sent at once
};
using enum TRegraFilho;

// Serves both the insert and the update of a document, so the names in the second column must
// appear as parameters in both statements.
constexpr TCampoFilho kCamposDocumento[] = {
    {"tp_doc", "tipo", rfTipada},
    {"chave", "chave", rfTexto},
    {"serie", "serie", rfTexto},
    {"numero", "numero", rfTipada},
    {"data_emissao", "data_emissao", rfDataOpcional},
    {"valor_total", "valor_total", rfTipada},
    {"peso_bruto", "peso_bruto", rfTipada},
};
constexpr TCampoFilho kCamposVeiculo[] = {
    {"tipo", "tipo", rfTipada},
    {"placa", "placa", rfTexto},
    {"uf", "uf", rfTexto},
    {"tara", "tara", rfTipada},
    {"capacidade_kg", "capacidade_kg", rfTipada},
    {"capacidade_m3", "capacidade_m3", rfTipada},
    {"proprietario_rntrc", "proprietario_rntrc", rfTexto},
    {"proprietario_nome", "proprietario_nome", rfTexto},
    {"proprietario_cpf_cnpj", "proprietario_cpf_cnpj", rfTexto},
    {"proprietario_ie", "proprietario_ie", rfTexto},
    {"proprietario_uf", "proprietario_uf", rfTexto},
};
constexpr TCampoFilho kCamposCondutor[] = {
    {"nome", "nome", rfTexto},
    {"cpf", "cpf", rfTexto},
};
// The typed valor is used twice: by the sum that checks the CT-e's total and by the insert itself.
constexpr TCampoFilho kCamposComponente[] = {
    {"nome", "nome", rfTexto},
    {"valor", "valor", rfTipada},
};
// Each request key here differs from its column, and the listing's aliases turn the columns back
// into these keys. seguradora_cnpj is listed but not taken from the request.
constexpr TCampoFilho kCamposSeguro[] = {
    {"resp_seg", "responsavel", rfTexto},
    {"nome_seg", "seguradora_nome", rfTexto},
    {"apol_seg", "apolice_numero", rfTexto},
    {"averbacao", "averba_numero", rfTexto},
};

// Every statement reaches a child row only through a CT-e of the session's company.
constexpr TListaFilha kListas[] = {
    {"cte_documento",
     kCamposDocumento,
     {"cte.documento.listar", R"sql(
SELECT d.id, d.id_cte, d.tipo AS tp_doc, d.chave, d.serie, d.numero, d.data_emissao,
       CAST(d.valor_total AS text) AS valor_total, CAST(d.peso_bruto AS text) AS peso_bruto
  FROM cte.cte_documento d
  JOIN cte.cte c ON c.id = d.id_cte AND c.idemp = :idemp
 WHERE d.id_cte = :id_cte
 ORDER BY d.id
)sql"},
     {"cte.documento.inserir", R"sql(
INSERT INTO cte.cte_documento (id_cte, tipo, chave, serie, numero, data_emissao, valor_total, peso_bruto)
SELECT c.id, CAST(:tipo AS text), CAST(:chave AS text), CAST(:serie AS text), CAST(:numero AS text),
       CAST(:data_emissao AS timestamp), CAST(:valor_total AS numeric), CAST(:peso_bruto AS numeric)
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
RETURNING id
)sql"},
     {"cte.documento.excluir", R"sql(
DELETE FROM cte.cte_documento d
 USING cte.cte c
 WHERE d.id = :id AND c.id = d.id_cte AND c.idemp = :idemp
)sql"},
     "Falha ao inserir documento",
     {"cte.documento.pai", "SELECT id_cte FROM cte.cte_documento WHERE id = :id"},
     {"cte.documento.contar", "SELECT COUNT(*) FROM cte.cte_documento WHERE id_cte = :id_cte"}},
    {"cte_veiculo",
     kCamposVeiculo,
     {"cte.veiculo.listar", R"sql(
SELECT v.id, v.id_cte, v.tipo, v.placa, v.uf, v.tara, v.capacidade_kg, v.capacidade_m3, v.proprietario_rntrc,
       v.proprietario_nome, v.proprietario_cpf_cnpj, v.proprietario_ie, v.proprietario_uf
  FROM cte.cte_veiculo v
  JOIN cte.cte c ON c.id = v.id_cte AND c.idemp = :idemp
 WHERE v.id_cte = :id_cte
 ORDER BY v.id
)sql"},
     {"cte.veiculo.inserir", R"sql(
INSERT INTO cte.cte_veiculo (id_cte, tipo, placa, uf, tara, capacidade_kg, capacidade_m3, proprietario_rntrc,
                             proprietario_nome, proprietario_cpf_cnpj, proprietario_ie, proprietario_uf)
SELECT c.id, CAST(:tipo AS text), CAST(:placa AS text), CAST(:uf AS text), CAST(:tara AS numeric),
       CAST(:capacidade_kg AS numeric), CAST(:capacidade_m3 AS numeric), CAST(:proprietario_rntrc AS text),
       CAST(:proprietario_nome AS text), CAST(:proprietario_cpf_cnpj AS text), CAST(:proprietario_ie AS text),
       CAST(:proprietario_uf AS text)
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
RETURNING id
)sql"},
     {"cte.veiculo.excluir", R"sql(
DELETE FROM cte.cte_veiculo v
 USING cte.cte c
 WHERE v.id = :id AND c.id = v.id_cte AND c.idemp = :idemp
)sql"},
     "Falha ao inserir veículo",
     {"cte.veiculo.pai", "SELECT id_cte FROM cte.cte_veiculo WHERE id = :id"},
     {"cte.veiculo.contar", "SELECT COUNT(*) FROM cte.cte_veiculo WHERE id_cte = :id_cte"}},
    {"cte_condutor",
     kCamposCondutor,
     {"cte.condutor.listar", R"sql(
SELECT m.id, m.id_cte, m.nome, m.cpf
  FROM cte.cte_condutor m
  JOIN cte.cte c ON c.id = m.id_cte AND c.idemp = :idemp
 WHERE m.id_cte = :id_cte
 ORDER BY m.id
)sql"},
     {"cte.condutor.inserir", R"sql(
INSERT INTO cte.cte_condutor (id_cte, nome, cpf)
SELECT c.id, CAST(:nome AS text), CAST(:cpf AS text)
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
RETURNING id
)sql"},
     {"cte.condutor.excluir", R"sql(
DELETE FROM cte.cte_condutor m
 USING cte.cte c
 WHERE m.id = :id AND c.id = m.id_cte AND c.idemp = :idemp
)sql"},
     "Falha ao inserir condutor",
     {"cte.condutor.pai", "SELECT id_cte FROM cte.cte_condutor WHERE id = :id"},
     {"cte.condutor.contar", "SELECT COUNT(*) FROM cte.cte_condutor WHERE id_cte = :id_cte"}},
    {"cte_componente_valor",
     kCamposComponente,
     {"cte.componente.listar", R"sql(
SELECT v.id, v.id_cte, v.nome, v.valor
  FROM cte.cte_componente_valor v
  JOIN cte.cte c ON c.id = v.id_cte AND c.idemp = :idemp
 WHERE v.id_cte = :id_cte
 ORDER BY v.id
)sql"},
     {"cte.componente.inserir", R"sql(
INSERT INTO cte.cte_componente_valor (id_cte, nome, valor)
SELECT c.id, CAST(:nome AS text), CAST(:valor AS numeric)
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
RETURNING id
)sql"},
     {"cte.componente.excluir", R"sql(
DELETE FROM cte.cte_componente_valor v
 USING cte.cte c
 WHERE v.id = :id AND c.id = v.id_cte AND c.idemp = :idemp
)sql"},
     "Falha ao inserir componente",
     {"cte.componente_valor.pai", "SELECT id_cte FROM cte.cte_componente_valor WHERE id = :id"},
     {"cte.componente_valor.contar", "SELECT COUNT(*) FROM cte.cte_componente_valor WHERE id_cte = :id_cte"}},
    {"cte_seguro",
     kCamposSeguro,
     {"cte.seguro.listar", R"sql(
SELECT s.id, s.id_cte, s.responsavel AS resp_seg, s.seguradora_nome AS nome_seg, s.seguradora_cnpj,
       s.apolice_numero AS apol_seg, s.averba_numero AS averbacao
  FROM cte.cte_seguro s
  JOIN cte.cte c ON c.id = s.id_cte AND c.idemp = :idemp
 WHERE s.id_cte = :id_cte
 ORDER BY s.id
)sql"},
     {"cte.seguro.inserir", R"sql(
INSERT INTO cte.cte_seguro (id_cte, responsavel, seguradora_nome, apolice_numero, averba_numero)
SELECT c.id, CAST(:responsavel AS text), CAST(:seguradora_nome AS text), CAST(:apolice_numero AS text),
       CAST(:averba_numero AS text)
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
RETURNING id
)sql"},
     {"cte.seguro.excluir", R"sql(
DELETE FROM cte.cte_seguro s
 USING cte.cte c
 WHERE s.id = :id AND c.id = s.id_cte AND c.idemp = :idemp
)sql"},
     "Falha ao inserir seguro",
     {"cte.seguro.pai", "SELECT id_cte FROM cte.cte_seguro WHERE id = :id"},
     {"cte.seguro.contar", "SELECT COUNT(*) FROM cte.cte_seguro WHERE id_cte = :id_cte"}},
};

// The insurer's CNPJ the listing reads; migration 14 does not declare it. Added once per database, only when the
// catalogue lacks it (ALTER TABLE would lock the table even when it changes nothing).
constexpr std::string_view kSqlColunaSeguradoraCnpj = R"sql(
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1
                     FROM information_schema.columns
                    WHERE table_schema = 'cte' AND table_name = 'cte_seguro'
                      AND column_name = 'seguradora_cnpj') THEN
        ALTER TABLE cte.cte_seguro ADD COLUMN seguradora_cnpj VARCHAR(14) NOT NULL DEFAULT '';
    END IF;
END
$$
)sql";

// Sets all seven columns every time, so a key left out of the request does not keep its stored
// value. id_cte is not among them: a document cannot be moved to another CT-e this way.
constexpr TSql kSqlDocumentoAtualizar{"cte.documento.atualizar", R"sql(
UPDATE cte.cte_documento d
   SET tipo = CAST(:tipo AS text), chave = CAST(:chave AS text), serie = CAST(:serie AS text),
       numero = CAST(:numero AS text), data_emissao = CAST(:data_emissao AS timestamp),
       valor_total = CAST(:valor_total AS numeric), peso_bruto = CAST(:peso_bruto AS numeric)
  FROM cte.cte c
 WHERE d.id = :id AND c.id = d.id_cte AND c.idemp = :idemp
)sql"};
}  // namespace

// Builds the parameters common to a list's writes: idemp first, then one for each declared field,
// named after its column. For a component that is idemp, nome, valor. The caller still has to add
// id_cte for an insert or id for an update.
TSqlParams TCommandCTe::CamposLista(TListaCTe lista, const ordered_json& params) const {
    const TListaFilha& l = kListas[lista];
    TSqlParams out{{"idemp", CurrentCompanyID()}};
    for (const TCampoFilho& c : l.Campos) {
        const std::string text = ReadText(params, c.Chave);
        switch (c.Regra) {
            case rfTexto:
                out.push_back({std::string(c.Coluna), text});
                break;
            case rfTipada:
                // Its result is not used, so a refusal can only leave as an exception, which
                // abandons the whole set of parameters before any lock is taken.
                RecusarNegativo(params, c.Chave);
                // Table and schema go separately: Tabela holds just "cte_componente_valor", for
                // instance, and "cte" completes it. The column's type then decides how the text is
                // converted.
                out.push_back({std::string(c.Coluna), GuardParam(l.Tabela, c.Coluna, text, "cte")});
                break;
            case rfDataOpcional:
                // Reads the request again by key instead of using text; a blank date becomes NULL,
                // which the statement's CAST to timestamp passes on as NULL.
                out.push_back({std::string(c.Coluna), ReadDateTime(params, c.Chave)});
                break;
        }
    }
    return out;
}

TServerResponse TCommandCTe::ListaListar(TListaCTe lista, const ordered_json& params) {
    // Must precede the query, since the insurance listing selects s.seguradora_cnpj and would fail
    // without that column. The other lists do not need it.
    if (lista == lcSeguro) EnsureOnce("cte.cte_seguro.seguradora_cnpj", kSqlColunaSeguradoraCnpj);
    const int64_t idCte = ReadInt64(params, "id_cte", 0);
    // The join on idemp makes another company's CT-e look like one with no children: the answer is
    // Ok without rows, not an error.
    ordered_json items =
        ExecuteQuery(kListas[lista].Listar, {{"idemp", CurrentCompanyID()}, {"id_cte", static_cast<long long>(idCte)}});
    return Ok({}, {{"items", std::move(items)}});
}

// The single path for changes to a child list: locks the parent CT-e, checks that it may be
// altered, then runs escrever in the same transaction. Anything escrever reads, such as a row
// count or a sum, is therefore read under the lock.
TServerResponse TCommandCTe::EscreverNaLista(
    int64_t idCte, const std::function<TServerResponse(TTransaction&)>& escrever
) {
    // Under the CT-e's lock, never under a mark nor once authorised: what went out at the service is what stays
    // stored.
    std::string recusa;
    std::optional<TServerResponse> r = InTransaction([&](TTransaction& tx) -> std::optional<TServerResponse> {
        // Comes before escrever so that two requests on the same CT-e take turns; otherwise both
        // could count the same free place or the same remaining value. A non-empty text is a
        // refusal, while an empty one or nullopt lets the write go on, where the statement's own
        // company filter still applies.
        const std::optional<std::string> marca = TravarParaAlterar(tx, idCte);
        if (marca && !marca->empty()) {
            // The text is carried out through this captured variable, because the nullopt returned
            // next has no room for a reason.
            recusa = *marca;
            return std::nullopt;
        }
        return escrever(tx);
    });
    // Has to be tested before r is dereferenced: the lambda returns nullopt only after filling
    // recusa, so past this line r holds the response from escrever.
    if (!recusa.empty()) return Fail(recusa);
    return std::move(*r);
}

// Finds the parent of a row so that it can be locked; a row that no longer exists gives 0. The
// read happens before the transaction starts, and no statement here changes a row's id_cte
// afterwards.
int64_t TCommandCTe::CTeDaLinha(const TSql& pai, int64_t idLinha) {
    return ValueInt64(ExecuteScalar(pai, {{"id", static_cast<long long>(idLinha)}}), 0);
}

namespace {
// The service's total, and what its components add up to with the new one (typed as the insert types it).
constexpr TSql kSqlCTeComponentesSomados{"cte.componente.inserir.soma", R"sql(
SELECT CAST(COALESCE(c.valor_total, 0) AS float8) AS total,
       CAST((SELECT COALESCE(sum(v.valor), 0) FROM cte.cte_componente_valor v WHERE v.id_cte = c.id)
            + COALESCE(CAST(:valor AS numeric), 0) AS float8) AS soma
  FROM cte.cte c
 WHERE c.id = :id_cte AND c.idemp = :idemp
)sql"};

// The sum's own parameters, taken from the insert's.
TSqlParams SomaComponenteCTe(const TSqlParams& campos) {
    TSqlParams out;
    // The insert's parameters for a component also include nome, which the sum does not mention,
    // so only the three it names are kept. Reusing the same valor means the amount checked is the
    // amount inserted.
    for (const TSqlParam& c : campos)
        if (c.Name == "valor" || c.Name == "id_cte" || c.Name == "idemp") out.push_back(c);
    return out;
}
}  // namespace

// Compares the components already stored with the CT-e's total, with no new one to add. It reads
// through the caller's transaction and so sees that transaction's own changes. An empty string
// means no objection.
std::string TCommandCTe::RecusaComponentesAcimaDoTotal(TTransaction& tx, int64_t idCte) {
    // valor goes as NULL, which the statement's COALESCE counts as 0, so soma is just the stored
    // sum. With components of 60.00 and 50.00 and a total of 100.00, the comparison is 110 against
    // 100 and gives a refusal.
    const std::optional<ordered_json> t = tx.QueryOne(
        kSqlCTeComponentesSomados,
        {{"id_cte", static_cast<long long>(idCte)}, {"idemp", CurrentCompanyID()}, {"valor", TSqlValue()}}
    );
    // No such CT-e in this company leaves nothing to compare, so there is no refusal.
    if (!t) return {};
    return RecusaParcelasAcimaDoTotal(ReadDecimal(*t, "soma"), ReadDecimal(*t, "total"), "dos componentes", "do CT-e")
        .value_or(std::string());
}

// Converts and checks the values first, outside the transaction, then under the CT-e's lock checks
// the room, the components' sum and finally inserts. A malformed request thus ends without locking
// anything.
TServerResponse TCommandCTe::ListaInserir(TListaCTe lista, const ordered_json& params) {
    TSqlParams campos = CamposLista(lista, params);
    // A component breaks down money billed in cents: one that rounds to no cent bills nothing.
    if (lista == lcComponente)
        if (const std::optional<std::string> recusa = RecusaValorParcela(GetFloat(params, "valor", 0)))
            return Fail(*recusa);
    const int64_t idCte = ReadInt64(params, "id_cte", 0);
    // Added before the lambda runs, because it captures campos by reference and both the sum and
    // the insert need id_cte.
    campos.push_back({"id_cte", static_cast<long long>(idCte)});
    return EscreverNaLista(idCte, [&](TTransaction& tx) {
        // Counts under the lock, so two simultaneous inserts cannot both take the last place. The
        // result is not used: a full list is refused by exception, before the insert.
        CheckRoomForLine(tx, kListas[lista].Contar, {{"id_cte", static_cast<long long>(idCte)}});
        // The components break the service's value down: together never above it (one with no total takes any).
        if (lista == lcComponente)
            if (const std::optional<ordered_json> t = tx.QueryOne(kSqlCTeComponentesSomados, SomaComponenteCTe(campos)))
                if (const std::optional<std::string> recusa = RecusaParcelasAcimaDoTotal(
                        ReadDecimal(*t, "soma"), ReadDecimal(*t, "total"), "dos componentes", "do CT-e"
                    ))
                    return Fail(*recusa);
        // A query rather than a command, because RETURNING id hands back the new row's key. For
        // components the sum has passed by now: with 90.00 stored and a total of 100.00, a new
        // 10.00 gets here, while 15.00 makes 105 and is refused above.
        const std::optional<ordered_json> row = tx.QueryOne(kListas[lista].Inserir, campos);
        // No row means the SELECT inside the insert found no CT-e with this id in the session's
        // company; the list's own message is the answer.
        if (!row) return Fail(std::string(kListas[lista].FalhaInserir));
        return Ok({}, {{"id", ReadInt64(*row, "id", 0)}});
    });
}

// A row already gone, or of another company's document, is a no-op answered as done; the data says so.
TServerResponse TCommandCTe::ListaExcluir(TListaCTe lista, const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    // The request carries only the row's id, so its CT-e is looked up first to know what to lock.
    // For a row already gone that is CT-e 0, and the delete then matches nothing.
    return EscreverNaLista(CTeDaLinha(kListas[lista].Pai, id), [&](TTransaction& tx) {
        // The number of rows deleted becomes the flag: 0 gives excluido false, 1 gives true.
        const int excluidos =
            tx.Command(kListas[lista].Excluir, {{"idemp", CurrentCompanyID()}, {"id", static_cast<long long>(id)}});
        return Ok({}, {{"excluido", excluidos > 0}});
    });
}

// Documents are the one list here with an update. It reads the fields exactly as the insert does,
// then goes through the same lock and the same refusal.
TServerResponse TCommandCTe::ProcessDocumentoAtualizar(const ordered_json& params) {
    TSqlParams campos = CamposLista(lcDocumento, params);
    const int64_t id = ReadInt64(params, "id", 0);
    // Here id is the document's own key, not the CT-e's; the statement reaches the CT-e through
    // d.id_cte to test the company.
    campos.push_back({"id", static_cast<long long>(id)});
    return EscreverNaLista(CTeDaLinha(kListas[lcDocumento].Pai, id), [&](TTransaction& tx) {
        // Neither the row limit nor the components' sum is checked, since an update adds no row
        // and touches no component.
        tx.Command(kSqlDocumentoAtualizar, campos);
        return Ok({});
    });
}
