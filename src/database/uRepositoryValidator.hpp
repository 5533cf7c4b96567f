#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TMetadataCache;

struct TTableDecl {
    std::string Schema;                // lower-cased
    std::string TableName;             // lower-cased
    std::vector<std::string> Columns;  // lower-cased, each once, in declaration order
};

struct TCommandDecl {
    std::string CommandName;
    std::string SourceHint;
    std::vector<TTableDecl> Tables;
};

struct TRepoIssue {
    std::string CommandName, SourceHint, Schema, TableName, ColumnName, Problem;
};

// Tables and columns the command families rely on, checked once against the loaded schema metadata.
class TRepositoryValidator {
public:
    void Declare(
        std::string_view command,
        std::string_view source,
        std::string_view schema,
        std::string_view table,
        const std::vector<std::string_view>& columns,
        std::string_view context = {}
    );
    int DeclCount() const { return static_cast<int>(FDecls.size()); }
    // Writes the check to the server log; a failed check changes no command's behaviour.
    void ValidateAndPrint(const TMetadataCache& cache);
    const std::vector<TRepoIssue>& Issues() const { return FIssues; }
    const std::vector<TCommandDecl>& Decls() const { return FDecls; }

private:
    std::vector<TCommandDecl> FDecls;
    std::vector<TRepoIssue> FIssues;
};

// The process-wide validator; the host creates it at start-up (null until then).
inline std::unique_ptr<TRepositoryValidator> GValidator;

// The metadata cache's loaded-event: runs the validator's check when it exists.
void OnMetadataLoaded(TMetadataCache& cache);
