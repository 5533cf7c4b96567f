#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// The child registers of a workflow template (stages, stage permissions, fields, options, rules) are saved,
// removed and reordered alike; each register declares what differs. Every statement names the session's company
// as ":codemp" and touches only rows under that company's own templates.

// Saving: "id" 0 or less inserts under the parent named by ParentKey, otherwise updates that id.
struct TWfFilho {
    std::string_view ParentKey;       // request key of the parent ("idmodelo", "idetapa", ...)
    std::string_view ParentRequired;  // answer for a new row without a positive parent
    std::string_view ParentRefused;   // answer for a parent outside the company's own templates
    std::string_view SqlInserir;      // INSERT ... SELECT from the parent row of an own template ... RETURNING id
    std::string_view SqlAtualizar;    // UPDATE ... WHERE id = :id and the row lies under an own template
    std::string_view Criado;
    std::string_view Atualizado;
};
// values: the register's own columns, bound to both statements; the parent, "id" and "codemp" are added here.
TServerResponse SalvarFilho(TCommandBase& cmd, const TWfFilho& decl, const ordered_json& params, TSqlParams values);

// Removal (a delete or ativo false) of "id"; an id outside changes nothing and still answers success.
struct TWfRemocao {
    std::string_view Sql;  // uses :id and :codemp
    std::string_view Mensagem;
    bool AnswersId;  // data {"id": id}
};
TServerResponse RemoverFilho(TCommandBase& cmd, const TWfRemocao& decl, const ordered_json& params);

// "ids": each element (a whole number, or a string holding one) gets its 1-based position through sql (:ordem,
// :id, :codemp), one statement per element; an element of another kind fails after the earlier ones were written.
TServerResponse Reordenar(
    TCommandBase& cmd, const ordered_json& params, std::string_view sql, std::string_view mensagem
);

// A request's "config": missing or null is JSON null; any other value its JSON text (cast to jsonb by the SQL).
std::string ConfigDaRequisicao(const ordered_json& params);
