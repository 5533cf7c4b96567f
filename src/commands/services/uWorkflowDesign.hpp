#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The child registers of a workflow template (stages, stage permissions, fields, options, rules) are saved,
// removed and reordered alike; each register declares what differs. Every statement names the session's company
// as ":codemp" and touches only rows under that company's own templates.

// The rows of a template that one later request reads whole (its preview, render, export or runtime answers them
// all) have a maximum per template, far past any real template, so that rows added one request at a time cannot
// make that request fail for everyone. Removed rows (ativo false) that nothing restores do not count.
enum class TFilhoModelo {
    fmEtapas,      // 200, as an imported template
    fmCampos,      // 2000 active fields, as an imported template
    fmOpcoes,      // 400 options, of inactive fields too (restoring a field brings them back)
    fmRegras,      // 200 active rules
    fmTransicoes,  // 1000 active transitions
    fmPermissoes,  // 1000 stage permissions
};
inline constexpr size_t kMaxEtapasModelo = 200;
inline constexpr size_t kMaxCamposModelo = 2000;
inline constexpr size_t kMaxOpcoesModelo = 400;
// The answer texts a runtime view (a work order's, a sale order's) shows in all, as the answer writes them. An
// instance holds an answer for each field of its template (up to kMaxCamposModelo) and each answer up to 4,000
// characters: together they would pass the answer's maximum alone, plain ASCII included. Answers come in order, each
// whole, while the texts so far stay within this; the count of all goes beside them.
inline constexpr int64_t kBytesRespostasRuntime = int64_t{1} << 20;

// Saving: "id" 0 or less inserts under the parent named by ParentKey, otherwise updates that id.
struct TWfFilho {
    std::string_view ParentKey;       // request key of the parent ("idmodelo", "idetapa", ...)
    std::string_view ParentRequired;  // answer for a new row without a positive parent
    std::string_view ParentRefused;   // answer for a parent outside the company's own templates
    std::string_view SqlInserir;      // INSERT ... SELECT from the parent row of an own template ... RETURNING id
    std::string_view SqlAtualizar;    // UPDATE ... WHERE id = :id and the row lies under an own template
    std::string_view Criado;
    std::string_view Atualizado;
    std::string_view Missing;                   // answer for an update of an id outside the company's templates
    std::span<const TCompanyRefKey> Refs = {};  // other rows the request names, checked before anything is written
    // Registers with a maximum per template: a new row is inserted under the template's lock and counted.
    std::optional<TFilhoModelo> Limite = std::nullopt;
};
// values: the register's own columns, bound to both statements; the parent, "id" and "codemp" are added here.
TServerResponse SalvarFilho(TCommandBase& cmd, const TWfFilho& decl, const ordered_json& params, TSqlParams values);

// Removal (a delete or ativo false) of "id". A row already gone or already removed changes nothing and still
// answers Mensagem: a retried removal is not an error, and the data says which it was ("excluido"). A row under
// another company's template is not found, as anywhere else.
struct TWfRemocao {
    std::string_view Sql;  // uses :id and :codemp; touches only a row not yet removed
    std::string_view Mensagem;
    bool AnswersId;           // data {"id": id}
    std::string_view Alheio;  // uses :id and :codemp; a row when the id names a row outside the company's templates
    std::string_view Missing;
};
TServerResponse RemoverFilho(TCommandBase& cmd, const TWfRemocao& decl, const ordered_json& params);
// The data of a removal's answer: {"id": id} when the action answers it, then "excluido" (whether a row went).
ordered_json RespostaExclusao(int id, bool answersId, bool excluido);
// Whether sql (:id, :codemp) finds a row: the id names another company's row, answered as not found.
bool LinhaAlheia(TCommandBase& cmd, std::string_view sql, int id);

// "ids": each element (a whole number, or a string holding one) gets its 1-based position through sql (:ids, an
// array, and :codemp), one statement for the whole list (at most TCommandBase::kMaxListItems): an element of
// another kind, or an id outside the company's templates (answered missing), fails and nothing is written. The ids
// share one parent, the one the request names under parentKey when it names one (:pai, 0 when not), else an id
// of another parent is missing too.
TServerResponse Reordenar(
    TCommandBase& cmd,
    const ordered_json& params,
    std::string_view sql,
    std::string_view mensagem,
    std::string_view missing,
    std::string_view parentKey
);

// A request's "config": missing or null is JSON null; any other value its JSON text (cast to jsonb by the SQL),
// within kMaxListedJsonBytes.
std::string ConfigDaRequisicao(const ordered_json& params);

// The configurations of a template's active fields, together, stay within what its render reads and answers (every
// user reads them: one user's fields must not make the render fail for all). A write of fields first locks their
// template, named by one of its stages or one of its fields (the other 0), when it is one of the company's own, so
// two writes at once cannot both pass; that id, or 0. It then checks the total, which raises past the bound.
int TravarModeloDosCampos(TTransaction& tx, int codemp, int idetapa, int idcampo);
// The same lock for the template named by itself, one of its stages or one of its fields (the others 0).
int TravarModelo(TTransaction& tx, int codemp, int idmodelo, int idetapa, int idcampo);
void ExigirConfigsDoModeloNoLimite(TTransaction& tx, int idmodelo);

// Every render, load and export of a template answers all its options, so their texts have a width and their count
// a maximum per template (one field may hold them all). An option answers at most about 12 KB (2,020 characters,
// each up to 6 bytes once escaped, and its keys): 400 take under 5 MB of the 8 MiB answer and leave the rest to the
// fields, their configurations (1 MiB) and the order's own data.
inline constexpr TTextWidth kTextoOpcao{1000};
// A rule's or a transition's value is compared with an answer (at most an option's value); each listing and render
// answers them all, so they have the option's width.
inline constexpr TTextWidth kValorComparado{1000};
// Past the kind's maximum under the template (locked first, as for the configurations) it raises, naming the
// maximum ("Modelo excede o máximo de 200 regras").
void ExigirFilhosDoModeloNoLimite(TTransaction& tx, int idmodelo, TFilhoModelo filho);
