/*
 * Collects the tables and columns that commands declare, compares them with the loaded schema
 * metadata and logs what is missing. Declare builds a tree of command, table and column, and
 * ValidateAndPrint walks that tree and fills the issue list. Declarations must be in place before
 * the metadata event fires, since OnMetadataLoaded checks only what is stored by then.
 */
#include "database/uRepositoryValidator.hpp"

#include <algorithm>

#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uMetadataCache.hpp"

// Finds or adds the command, then the table under it, then the columns not yet there. Declaring a
// table with "ID", "Nome" and later with "nome", "uf" leaves id, nome, uf. The command keeps the
// spelling and source of its first declaration.
void TRepositoryValidator::Declare(
    std::string_view command,
    std::string_view source,
    std::string_view schema,
    std::string_view table,
    const std::vector<std::string_view>& columns,
    std::string_view /*context*/
) {
    const std::string lowerCommand = ToLowerAscii(command);
    auto decl = std::find_if(FDecls.begin(), FDecls.end(), [&](const TCommandDecl& d) {
        return ToLowerAscii(d.CommandName) == lowerCommand;
    });
    if (decl == FDecls.end()) {
        FDecls.push_back({std::string(command), std::string(source), {}});
        // push_back may move the vector's storage, so the iterator is taken again from the end.
        decl = FDecls.end() - 1;
    }
    const std::string s = ToLowerAscii(schema), t = ToLowerAscii(table);
    auto tab = std::find_if(decl->Tables.begin(), decl->Tables.end(), [&](const TTableDecl& d) {
        return d.Schema == s && d.TableName == t;
    });
    if (tab == decl->Tables.end()) {
        decl->Tables.push_back({s, t, {}});
        tab = decl->Tables.end() - 1;
    }
    for (const std::string_view c : columns) {
        const std::string col = ToLowerAscii(c);
        if (std::find(tab->Columns.begin(), tab->Columns.end(), col) == tab->Columns.end()) tab->Columns.push_back(col);
    }
}

void TRepositoryValidator::ValidateAndPrint(const TMetadataCache& cache) {
    // Issues of an earlier run are dropped, so a repeated check does not report them twice.
    FIssues.clear();
    const std::string bar(57, '=');
    TLogger& log = Logger();
    log.Info(bar);
    log.Info(" Repository Validator");
    log.Infof(" Declarações: {} comandos | Metadata: {} tabelas", DeclCount(), cache.TableCount());
    log.Info(bar);
    int validTables = 0;
    for (const TCommandDecl& d : FDecls) {
        for (const TTableDecl& t : d.Tables) {
            const TTableMeta* meta = cache.GetTable(t.Schema, t.TableName);
            if (!meta) {
                // The empty column name marks a table-level issue, for which the report leaves out
                // its "Campo" line. The columns of a missing table are not looked up.
                FIssues.push_back({d.CommandName, d.SourceHint, t.Schema, t.TableName, "", "Tabela não existe no banco"}
                );
            } else {
                for (const std::string& c : t.Columns)
                    if (!cache.GetColumn(t.Schema, t.TableName, c))
                        FIssues.push_back(
                            {d.CommandName, d.SourceHint, t.Schema, t.TableName, c, "Campo não existe na tabela"}
                        );
            }
            if (FIssues.empty()) ++validTables;
        }
        if (FIssues.empty()) log.Infof("  ✓ {}", d.CommandName);
    }
    if (FIssues.empty()) {
        log.Info(bar);
        log.Infof(" TUDO OK — {} declarações validadas", validTables);
        log.Info(bar);
        return;
    }
    log.Info("");
    for (const TRepoIssue& i : FIssues) {
        log.Warning(bar);
        log.Warning(" ✗ ERRO DE SCHEMA");
        log.Warningf("   Comando : {}", i.CommandName);
        log.Warningf("   Arquivo : {}", i.SourceHint);
        log.Warningf("   Tabela  : {}.{}", i.Schema, i.TableName);
        if (!i.ColumnName.empty()) log.Warningf("   Campo   : {}", i.ColumnName);
        log.Warningf("   Problema: {}", i.Problem);
    }
    log.Warning(bar);
    log.Warningf(" RESULTADO: {} erro(s) encontrado(s)", FIssues.size());
    log.Warning(bar);
}

void OnMetadataLoaded(TMetadataCache& cache) {
    if (GValidator) GValidator->ValidateAndPrint(cache);
}
