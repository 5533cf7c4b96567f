#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/purchasing/uNFeEntradaXml.hpp"
#include "commands/uCommandBase.hpp"

// What every route that makes a goods receipt from an incoming NF-e shares: one receipt per access key, decided
// under the company's import lock; the entry CFOP of the supplier's lines; the NF-e's instalments.

// The lock both routes take before looking for the key's receipt and writing a new one.
TAdvisoryKey ChaveImportacaoNfe(int idemp);

// The company's receipt of the key that has lines (whatever its status) or is past confirmation; open receipts of the
// key without lines give way (deleted with their instalments) when there is none. The key's receipts are locked
// first, so a line being added to one of them is waited for and then keeps it.
std::optional<int> EntradaDaChave(TTransaction& tx, int idemp, const std::string& chave);

// The company's supplier of the emitter's CNPJ, registered under `nome` when there is none. Called under
// ChaveImportacaoNfe once the key is known to have no receipt: an import refused writes no supplier, and imports
// running at once register one CNPJ once.
int FornecedorDoEmitenteNfe(TTransaction& tx, int idemp, const std::string& cnpj, const std::string& nome);

// Text of the first <tag> (trimmed), and as a number (0 when unreadable).
std::string XTag(std::string_view xml, std::string_view tag);
double XTagFloat(std::string_view xml, std::string_view tag);

// The entry CFOP of the supplier's exit CFOP: 5/6/7 become 1/2/3; anything else is kept.
std::string CfopEntrada(const std::string& cfop);
// A shipment of goods sent in for repair.
bool CfopConserto(std::string_view cfop);

// Whether an event type is the authority's cancellation of an NF-e (plain or by substitution).
bool EventoDeCancelamento(std::string_view tipoEvento);

// Why an inbox row makes no receipt ("" when it makes one), read from its `situacao`, `tipo_evento` and
// `xml_descompactado`: an NF-e the authority cancelled or denied (its situation, or a cancellation event recorded on
// the row), or a row that holds no NF-e body (infNFe): only the summary (`resumo` set), an event's XML, anything else.
std::string RecusaDocumentoParaEntrada(const ordered_json& doc, bool& resumo);

struct TFiscalXml;

// Why an NF-e is not one issued to the company of that CNPJ ("" when it is): the one recipient (dest) of its one body
// (infNFe) names the company's CNPJ, or its CPF. Every road that keeps or books a document received for the company
// asks it, in the same words.
std::string RecusaDestinatarioNfe(const TFiscalXml& lido, std::string_view cnpjEmpresa);
// The same for a tenant's company, its CNPJ read on the command's connection.
std::string RecusaDestinatarioDaEmpresa(TCommandBase& command, int idemp, const std::string& xml);

// One instalment per <dup> of the <cobr> block; without any, one paid on the spot for the payment's value, unless
// the payment is "90" (no payment).
void GravarFaturasNfe(TTransaction& tx, int identrada, int idemp, const TNFeXmlDocumento& nota);
