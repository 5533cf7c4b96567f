/*
 * Keeps the rows of fiscal.documento in step with the documents they index, by two routes. The
 * instance methods run through the command, catch std::exception, log a warning and return 0 or
 * nothing, so a caller cannot tell a failure from an absent row by the result. The static methods
 * run in a transaction handed in by the caller and let errors through, so the index row stands or
 * falls with the document. Both routes insert with the same statement and parameters. Updates and
 * deletes by id are also limited to the companies the session may write.
 */
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"

#include <fmt/format.h>

#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
// The catch blocks below end here; operacao names the method that failed, which the exception text
// alone may not tell.
void Avisar(std::string_view operacao, const std::exception& e) noexcept {
    Logger().Warning(fmt::format("FiscalDocumentoIndex.{}: {}", operacao, e.what()));
}

// Zero and blank inputs become NULL, so "unknown" has one form in the table: numero 0, serie 0 or
// a chave of spaces are all stored as NULL. The conflict target needs a unique index on (tipo,
// id_documento, empresa) in PostgreSQL. On a conflict RETURNING yields no row, and Inserir reads
// that as 0.
constexpr TSql kSqlInserir{"fiscal.documento.inserir", R"sql(
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, chave, protocolo, data_emissao,
                              cliente_id, nome_cliente, cpf_cnpj, valor_total, status_fiscal, status_operacional,
                              ambiente, origem, possui_xml, possui_pdf)
VALUES (:empresa, :tipo, CAST(:modelo AS smallint), :id_documento,
        NULLIF(CAST(:numero AS integer), 0), NULLIF(CAST(:serie AS integer), 0),
        NULLIF(TRIM(CAST(:chave AS text)), ''), NULLIF(TRIM(CAST(:protocolo AS text)), ''),
        CAST(NULLIF(TRIM(CAST(:data_emissao AS text)), '') AS timestamp),
        NULLIF(CAST(:cliente_id AS integer), 0), NULLIF(TRIM(CAST(:nome_cliente AS text)), ''),
        NULLIF(TRIM(CAST(:cpf_cnpj AS text)), ''), :valor_total, :status_fiscal,
        NULLIF(TRIM(CAST(:status_operacional AS text)), ''), CAST(:ambiente AS smallint), :origem,
        :possui_xml, :possui_pdf)
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING
RETURNING id
)sql"};

// Writes by key stay within the companies the session may enter.
constexpr TSql kSqlAtualizar{"fiscal.documento.atualizar", R"sql(
UPDATE fiscal.documento
   SET numero = CASE WHEN CAST(:numero AS integer) > 0 THEN CAST(:numero AS integer) ELSE numero END,
       serie = NULLIF(CAST(:serie AS integer), 0),
       chave = NULLIF(TRIM(CAST(:chave AS text)), ''),
       protocolo = NULLIF(TRIM(CAST(:protocolo AS text)), ''),
       nome_cliente = NULLIF(TRIM(CAST(:nome_cliente AS text)), ''),
       cpf_cnpj = NULLIF(TRIM(CAST(:cpf_cnpj AS text)), ''),
       cliente_id = NULLIF(CAST(:cliente_id AS integer), 0),
       valor_total = CASE WHEN CAST(:valor_total AS double precision) > 0
                          THEN CAST(:valor_total AS double precision) ELSE valor_total END,
       status_fiscal = :status_fiscal,
       atualizado_em = now()
 WHERE id = :id AND empresa = ANY(CAST(:empresas AS int[]))
)sql"};
// An empty status_operacional keeps the stored one, so a caller can move the fiscal status alone.
// status_fiscal has no such fallback and is written as given.
constexpr TSql kSqlAtualizarStatus{"fiscal.documento.atualizar_status", R"sql(
UPDATE fiscal.documento
   SET status_fiscal = :status_fiscal,
       status_operacional = COALESCE(NULLIF(CAST(:status_operacional AS text), ''), status_operacional),
       atualizado_em = now()
 WHERE id = :id AND empresa = ANY(CAST(:empresas AS int[]))
)sql"};
constexpr TSql kSqlAtualizarXML{"fiscal.documento.atualizar_xml", R"sql(
UPDATE fiscal.documento SET possui_xml = :possui_xml, atualizado_em = now()
 WHERE id = :id AND empresa = ANY(CAST(:empresas AS int[]))
)sql"};
constexpr TSql kSqlExcluir{"fiscal.documento.excluir", R"sql(
DELETE FROM fiscal.documento WHERE id = :id AND empresa = ANY(CAST(:empresas AS int[]))
)sql"};
// Searches by the same three columns the insert uses as its conflict target, so at most one row
// can match.
constexpr TSql kSqlBuscarId{"fiscal.documento.buscar_id", R"sql(
SELECT id FROM fiscal.documento WHERE tipo = :tipo AND id_documento = :id_documento AND empresa = :empresa
)sql"};
}  // namespace

namespace {
// Shared by Inserir and InserirEm, so a column added to kSqlInserir needs its parameter added only
// here.
TSqlParams ParametrosInserir(const TFiscalDocParams& p) {
    return {
        {"empresa", p.Empresa},
        {"tipo", p.Tipo},
        {"modelo", static_cast<int>(p.Modelo)},
        {"id_documento", static_cast<long long>(p.IdDocumento)},
        {"numero", p.Numero},
        {"serie", p.Serie},
        {"chave", p.Chave},
        {"protocolo", p.Protocolo},
        {"data_emissao", p.DataEmissao},
        {"cliente_id", p.ClienteId},
        {"nome_cliente", p.NomeCliente},
        {"cpf_cnpj", p.CpfCnpj},
        {"valor_total", p.ValorTotal},
        {"status_fiscal", p.StatusFiscal},
        {"status_operacional", p.StatusOperacional},
        {"ambiente", static_cast<int>(p.Ambiente)},
        {"origem", TFiscalDocumentoIndex::OrigemToStr(p.Origem)},
        {"possui_xml", p.PossuiXML},
        {"possui_pdf", p.PossuiPDF}};
}
// Deletes by the document's own key and the given empresa, with no need of the index id. The
// session's company list is not consulted, so the caller answers for empresa being the right one.
constexpr TSql kSqlExcluirDoDocumento{"fiscal.documento.excluir_do_documento", R"sql(
DELETE FROM fiscal.documento WHERE tipo = :tipo AND id_documento = :id_documento AND empresa = :empresa
)sql"};
}  // namespace

// The result is not read: a row that already exists is no error here and leaves the transaction
// usable, because the conflict is absorbed by the statement itself.
void TFiscalDocumentoIndex::InserirEm(TTransaction& tx, const TFiscalDocParams& p) {
    tx.Command(kSqlInserir, ParametrosInserir(p));
}

void TFiscalDocumentoIndex::ExcluirEm(TTransaction& tx, std::string_view tipo, int64_t idDocumento, int empresa) {
    tx.Command(
        kSqlExcluirDoDocumento,
        {{"tipo", tipo}, {"id_documento", static_cast<long long>(idDocumento)}, {"empresa", empresa}}
    );
}

int64_t TFiscalDocumentoIndex::Inserir(const TFiscalDocParams& p) {
    try {
        const std::optional<ordered_json> row = FCmd.QueryOne(kSqlInserir, ParametrosInserir(p));
        // No row means the key was already there, not that something failed. The existing row's id
        // is not returned; BuscarId finds it.
        return row ? TCommandBase::ReadInt64(*row, "id", 0) : 0;
    } catch (const std::exception& e) {
        Avisar("Inserir", e);
        return 0;
    }
}

// Needs the full set of values, not just the changed ones, because blanks are treated in two ways.
// A numero or valor_total that is not above zero keeps what is stored: numero 0 over a stored 123
// leaves 123. An empty chave, protocolo, nome_cliente or cpf_cnpj, or a zero serie or cliente_id,
// clears its column to NULL. The operational status, environment, origin, issue date and XML/PDF
// flags are not touched.
void TFiscalDocumentoIndex::Atualizar(int64_t fiscalDocId, const TFiscalDocParams& p) {
    try {
        FCmd.ExecuteCommand(
            kSqlAtualizar,
            {{"id", static_cast<long long>(fiscalDocId)},
             {"numero", p.Numero},
             {"serie", p.Serie},
             {"chave", p.Chave},
             {"protocolo", p.Protocolo},
             {"nome_cliente", p.NomeCliente},
             {"cpf_cnpj", p.CpfCnpj},
             {"cliente_id", p.ClienteId},
             {"valor_total", p.ValorTotal},
             {"status_fiscal", p.StatusFiscal},
             {"empresas", FCmd.WritableCompaniesParam()}}
        );
    } catch (const std::exception& e) {
        Avisar("Atualizar", e);
    }
}

void TFiscalDocumentoIndex::AtualizarStatus(
    int64_t fiscalDocId, std::string_view statusFiscal, std::string_view statusOperacional
) {
    try {
        FCmd.ExecuteCommand(
            kSqlAtualizarStatus,
            {{"id", static_cast<long long>(fiscalDocId)},
             {"status_fiscal", statusFiscal},
             {"status_operacional", statusOperacional},
             {"empresas", FCmd.WritableCompaniesParam()}}
        );
    } catch (const std::exception& e) {
        Avisar("AtualizarStatus", e);
    }
}

// Sets only the flag that says an XML exists; the XML itself is not handled here.
void TFiscalDocumentoIndex::AtualizarXML(int64_t fiscalDocId, bool possuiXML) {
    try {
        FCmd.ExecuteCommand(
            kSqlAtualizarXML,
            {{"id", static_cast<long long>(fiscalDocId)},
             {"possui_xml", possuiXML},
             {"empresas", FCmd.WritableCompaniesParam()}}
        );
    } catch (const std::exception& e) {
        Avisar("AtualizarXML", e);
    }
}

// Removes the index row alone, by its own id, and not the document it points to. ExcluirEm is the
// variant for a caller that holds the document's key and an open transaction.
void TFiscalDocumentoIndex::Excluir(int64_t fiscalDocId) {
    try {
        FCmd.ExecuteCommand(
            kSqlExcluir, {{"id", static_cast<long long>(fiscalDocId)}, {"empresas", FCmd.WritableCompaniesParam()}}
        );
    } catch (const std::exception& e) {
        Avisar("Excluir", e);
    }
}

int64_t TFiscalDocumentoIndex::BuscarId(std::string_view tipo, int64_t idDocumento, int empresa) {
    try {
        const std::optional<ordered_json> row = FCmd.QueryOne(
            kSqlBuscarId, {{"tipo", tipo}, {"id_documento", static_cast<long long>(idDocumento)}, {"empresa", empresa}}
        );
        // ReadInt64 is given 0 as its fallback, in line with the other ways this method reports
        // nothing found.
        return row ? TCommandBase::ReadInt64(*row, "id", 0) : 0;
    } catch (const std::exception& e) {
        Avisar("BuscarId", e);
        return 0;
    }
}

// These strings are stored in the origem column, so changing one would part new rows from those
// already written. A value outside the enum is stored as ERP, which is also the default of
// TFiscalDocParams.
std::string TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem o) {
    switch (o) {
        case foPDV:
            return "PDV";
        case foImportado:
            return "IMPORTADO";
        case foMigrado:
            return "MIGRADO";
        case foAPI:
            return "API";
        case foERP:
        default:
            return "ERP";
    }
}
