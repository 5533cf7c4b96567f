#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/services/uWorkflowRegras.hpp"
#include "core/uservertypes.hpp"

class TCommandBase;
class TTransaction;

// Starts workflow instances of a business record ("pedido", "os") and moves them along transitions, keeping the
// stage visits, the empty checklist answers and the event log. Lives for one request of its command.
class TWorkflowEngine {
public:
    TWorkflowEngine(TCommandBase& cmd, int userID);

    // The new instance id. Everything it writes happens together or not at all.
    int Start(int idModelo, std::string_view entidadeTipo, int entidadeId);
    // Takes the transition only while the instance still stands at its origin stage: of two advances at once
    // from the same stage, one moves the instance and the other finds the transition no longer allowed.
    void Advance(int instanciaID, int transicaoID);

    // Inside the start's transaction: the template's first active stage (0 when none), with the template and that
    // stage key-share locked until the transaction ends, so a delete of either waits for the start and then finds
    // its instance.
    static int TravarPrimeiraEtapa(TCommandBase& cmd, int idModelo);
    // Before an instance enters a stage: the stage, active, key-share locked until the move's transaction ends, so
    // a delete of the stage waits and then finds the instance in it; false when the stage is gone or inactive.
    static bool TravarEtapaDestino(TCommandBase& cmd, int idEtapa);
    // Whether the user may move an instance on out of the stage: a permission row of the stage with pode_avancar
    // for the user's profile, or the configuration right; a stage without permission rows is open to everyone.
    static bool PodeAvancar(TCommandBase& cmd, int idEtapa, int userID);
    // The gates of a transition leaving the instance's current stage (`transicao` holds its exige_checklists_obrig
    // and exige_aprovacao), filled into s: required fields unanswered, an approval demanded and whether an approved
    // request waits. The waiting request, locked, is returned (0 when none) so the move can use it up.
    static int LerPortoes(
        TCommandBase& cmd,
        const TControleWorkflow& controle,
        const ordered_json& transicao,
        int idinstancia,
        int idtransicao,
        int etapaAtual,
        TSituacaoTransicao& s
    );
    static void UsarAprovacao(TCommandBase& cmd, int idaprovacao);
    // Stores the text answer of a field for an instance, on every road that answers one: an empty text is no answer
    // (NULL), so a required field's gate stays shut. The refusal's text, or nullopt when stored: a field not of the
    // instance's template, and under a template that locks finished stages a field outside the current stage, or any
    // field once the instance is concluded or stands on no stage. coduser 0 leaves the answering user as it was.
    static std::optional<std::string> SalvarResposta(
        TCommandBase& cmd, int idinstancia, int idchecklist, std::string_view valor, int coduser
    );
    // The refusal of a change to what an instance keeps of a field (its answer, its attachments), or nullopt, with the
    // instance share-locked until the caller's transaction ends: the instance missing; a field (idchecklist > 0) not
    // an active one of the instance's template, unless `campoAusenteLivre` (a stored row naming a field since
    // removed); under a template that locks finished stages, a field outside the current stage, and anything once
    // the instance is concluded or stands on no stage (idchecklist 0 names no field, only the instance).
    static std::optional<std::string> RecusaDeEdicao(
        TCommandBase& cmd, int idinstancia, int idchecklist, bool campoAusenteLivre = false
    );
    // The refusal of a move of a concluded instance.
    static std::string MensagemConcluida(int instanciaID);
    // The name events carry for a user: nome, else login; empty for user 0 or an unknown one.
    static std::string NomeDoUsuario(TCommandBase& cmd, int userID);

private:
    const std::string& NomeUsuario();
    static int BuscarVersaoModelo(TTransaction& tx, int idModelo);
    static void CriarRespostasVazias(TTransaction& tx, int instanciaID, int idModelo);
    void RegistrarEstado(TTransaction& tx, int instanciaID, int idEtapa);
    void RegistrarEvento(
        TTransaction& tx,
        int instanciaID,
        std::string_view tipo,
        std::string_view titulo,
        std::string_view descricao,
        const ordered_json* dados
    );

    TCommandBase& FCmd;
    int FUserID;
    std::string FNomeUser;
    bool FNomeResolvido = false;
};
