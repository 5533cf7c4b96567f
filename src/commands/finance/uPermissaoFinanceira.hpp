#pragma once

#include <string_view>

class TCommandBase;

// The session's user holds a finance permission (integracao.doc_permissao of the user, a module code such as
// "FIN_EXTRATO" and an action such as "salvar"): raises "Sessão operacional necessária" without a user and a
// company, and "Sem permissão: <module> / <action>" without it.
void ExigirPermissao(TCommandBase& command, std::string_view modulo, std::string_view acao);

// Every write of an account's ledger (a row posted by hand or by a settlement, its edit, bin, reconciling and their
// undo, an import) needs what posting a payment receipt to the ledger needs: FIN_EXTRATO / salvar.
void ExigirPermissaoExtrato(TCommandBase& command);
