#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/fiscal/uCanalVexaFiscal.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/uCommandBase.hpp"

// Module "cte": road transport documents (CT-e, model 57) of the session's company, their index rows in
// fiscal.documento, and their exchange with the fiscal service through the CT-e copy of the channel.
class TCommandCTe : public TCommandBase {
public:
    TCommandCTe(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The code of the municipality of that name (any case) in that state; 0 when either is blank or none matches.
    int LookupCodMunicipio(std::string_view nome, std::string_view uf);

    // The INI description of a CT-e of the session's company (empty when there is none); queries raise.
    std::string BuildCTeINI(int64_t id);

    // A result of the service (or of an outside record) for one CT-e.
    struct TResultadoCTe {
        std::string Situacao;  // "Autorizado", "Rejeitado", "Cancelado"; empty: nothing to store
        int CStat = 0;
        std::string Chave, Protocolo, Motivo, XmlAssinado, XmlAutorizado;
    };
    // Stores a result in the row and its index row inside the caller's transaction: one way only (an authorised or
    // cancelled CT-e is never moved back, and an authorised one keeps its key, protocol and XML). False when the
    // row's situation does not allow it (logged).
    bool AtualizarStatusCTe(TTransaction& tx, int64_t id, const TResultadoCTe& resultado);

    // Request readers of the family: the text form of a value (a number as its text, a Boolean as "True" or
    // "False", absent or null empty) and a decimal written with "." or ",".
    static std::string GetStr(const ordered_json& params, std::string_view key);
    static double GetFloat(const ordered_json& params, std::string_view key, double defaultValue);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessCriar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);

    // With the fiscal service (uCommandCTeEventos.cpp).
    TServerResponse ProcessEnviar(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessConsultar(const ordered_json& params);
    // The query itself; ProcessConsultar adds what the document holds once it is over.
    TServerResponse ConsultarNoServico(const ordered_json& params);
    TServerResponse ProcessRegistrarAutorizacao(const ordered_json& params);
    TServerResponse ProcessCCe(const ordered_json& params);
    TServerResponse ProcessInutilizar(const ordered_json& params);
    TServerResponse ProcessStatusServico(const ordered_json& params);
    TServerResponse ProcessDacte(const ordered_json& params);
    TServerResponse ProcessEnviarEmail(const ordered_json& params);
    // The CT-e's environment (2 when NULL or when there is no such CT-e).
    int AmbienteCTe(int64_t id);
    // Has the service sign the CT-e's description (stored by the caller with its result); empty when it could not.
    std::string GerarXmlAssinado(int64_t id, int ambiente);
    // Whether the key is this CT-e's as it stands now (issuer, model, series, number, fixed code, check digit).
    bool ChaveAtual(int64_t id, std::string_view chave);

    // The child lists, one pattern over their declarations (uCommandCTeListas.cpp), in declaration order.
    enum TListaCTe : int { lcDocumento, lcVeiculo, lcCondutor, lcComponente, lcSeguro };
    template <TListaCTe L>
    TServerResponse ProcessListaListar(const ordered_json& params) {
        return ListaListar(L, params);
    }
    template <TListaCTe L>
    TServerResponse ProcessListaInserir(const ordered_json& params) {
        return ListaInserir(L, params);
    }
    template <TListaCTe L>
    TServerResponse ProcessListaExcluir(const ordered_json& params) {
        return ListaExcluir(L, params);
    }
    TServerResponse ProcessDocumentoAtualizar(const ordered_json& params);
    TServerResponse ListaListar(TListaCTe lista, const ordered_json& params);
    TServerResponse ListaInserir(TListaCTe lista, const ordered_json& params);
    TServerResponse ListaExcluir(TListaCTe lista, const ordered_json& params);
    // The list's fields as statement parameters, with the session's company.
    TSqlParams CamposLista(TListaCTe lista, const ordered_json& params) const;
    // A write to a child list of a CT-e, under its lock and refused under a mark (nothing written).
    TServerResponse EscreverNaLista(int64_t idCte, const std::function<TServerResponse(TTransaction&)>& escrever);
    // The CT-e a child row belongs to (0 when there is no such row).
    int64_t CTeDaLinha(const TSql& pai, int64_t idLinha);
    // Why the CT-e's components, as stored, cannot go out with its total ("" when they fit in it).
    std::string RecusaComponentesAcimaDoTotal(TTransaction& tx, int64_t idCte);

    // A route code as stored, else (empty or "0") the code of its municipality and state.
    std::string CodigoRota(const ordered_json& row, std::string_view cmun, std::string_view xmun, std::string_view uf);

    // The request of creation and save after the environment default and the municipality lookups.
    ordered_json AplicarPadroes(const ordered_json& params);
    // The values of the field table, bound by column name.
    TSqlParams CamposCTe(const ordered_json& req);
    // The index row of a draft as creation and restore write it.
    TFiscalDocParams IndiceRascunho(int64_t id, const ordered_json& row, double valorTotal, int ambiente) const;
    // Locks the CT-e for a write inside tx; the refusal of a mark ("" when free), nullopt without such a CT-e.
    std::optional<std::string> TravarCTe(TTransaction& tx, int64_t id);
    // TravarCTe, and an authorised or cancelled CT-e keeps its fields and lists: the refusal, "" when it may change.
    std::optional<std::string> TravarParaAlterar(TTransaction& tx, int64_t id);
    // Inside tx (under the numbering lock): why the CT-e's number may not go out or come back from the bin (voided,
    // or claimed by a voiding out at the service), "" when it may; `acao` completes "o CT-e não pode ser ...".
    std::string RecusaNumeroInutilizado(TTransaction& tx, int64_t id, std::string_view acao);
    // The refusal when another live CT-e of the company holds this one's number, model and series as the authority
    // reads them, "" when none does.
    std::string RecusaNumeroRepetido(TTransaction& tx, int64_t id);
    // Why a key is not this CT-e's own ("" when it is; nullopt without such a CT-e): the issuer's state and CNPJ,
    // model, series, number and fixed code; for an outside record also the emission month and no other CT-e
    // holding it.
    std::optional<std::string> RecusaChave(int64_t id, std::string_view chave, bool registro);
    // A negative value of an amount, rate, quantity or number is refused (std::invalid_argument).
    static void RecusarNegativo(const ordered_json& params, std::string_view key);

    TCanalVexaFiscal FCanal;
};
