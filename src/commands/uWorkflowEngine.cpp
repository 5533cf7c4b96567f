/*
 * Runs workflow instances on a PostgreSQL schema: it starts one on a template's first active
 * stage, takes it along transitions and stores the answers to its fields. The SQL texts come
 * first, and the methods run them in an order where row locks precede the reads that depend on
 * them and those reads precede the writes. A start or a move works inside one transaction and ends
 * by recording an event, so the instance, its stage visits and its log change together. The gates
 * of a move are read here, while AplicarRegras decides what they mean. The static methods take the
 * command as a parameter and need no engine object; the others share the user's name, read once.
 */
#include "commands/uWorkflowEngine.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "commands/uCommandBase.hpp"
#include "commands/uConfigurationRight.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kSqlNomeUsuario = R"sql(
SELECT COALESCE(nome, login, '') AS nome
  FROM usuario."user"
 WHERE cod = :cod
)sql";

// A template whose versao_atual is NULL counts as version 1.
constexpr std::string_view kSqlVersaoModelo = R"sql(
SELECT COALESCE(versao_atual, 1) AS versao
  FROM workflow.modelo
 WHERE id = :id
)sql";

// The active template row (share locked: a deactivation waits) then its first active stage (key-share locked) stay
// locked until the start commits: a delete of either waits for it and then finds the new instance, or went first and
// leaves nothing to start on. Always the template before the stage, as the template's delete takes them.
constexpr std::string_view kSqlTravarModelo = R"sql(
SELECT id
  FROM workflow.modelo
 WHERE id = :id AND COALESCE(ativo, TRUE)
   FOR SHARE
)sql";

// The lowest ordem wins and id settles a tie: with stages (ordem 1, id 9), (ordem 1, id 4) and
// (ordem 2, id 2) the start takes id 4.
constexpr std::string_view kSqlPrimeiraEtapa = R"sql(
SELECT id
  FROM workflow.etapa
 WHERE idmodelo = :idmodelo AND COALESCE(ativo, TRUE)
 ORDER BY ordem, id
 LIMIT 1
   FOR KEY SHARE
)sql";

// The RETURNING clause hands Start the new id, which the visit, the empty answers and the event
// all refer to.
constexpr std::string_view kSqlInserirInstancia = R"sql(
INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, status, coduser)
VALUES (:entidade_tipo, :entidade_id, :idmodelo, :versao, :idetapa, 'ativo', :coduser)
RETURNING id
)sql";

// Opens a stage visit. The exit columns are not given here; kSqlFecharEstado fills them when the
// instance leaves, finding the visit by its NULL dtasaida.
constexpr std::string_view kSqlRegistrarEstado = R"sql(
INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada)
VALUES (:idinstancia, :idetapa, :coduser)
)sql";

// Makes a row for the active fields of all the template's stages at once, not only the first
// stage. A field added to the template later has no row, which is why kSqlSalvarResposta can also
// insert and kSqlEtapaLiberada uses a LEFT JOIN. On a conflict the row already there keeps its
// answer.
constexpr std::string_view kSqlCriarRespostasVazias = R"sql(
INSERT INTO workflow.resposta (idinstancia, idchecklist)
SELECT :idinstancia, c.id
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo AND c.ativo
 ORDER BY e.ordem, c.ordem
ON CONFLICT (idinstancia, idchecklist) DO NOTHING
)sql";

// The data travels as text and is cast by the database, so the text null is stored as a JSON null,
// not as an SQL NULL.
constexpr std::string_view kSqlRegistrarEvento = R"sql(
INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)
VALUES (:idinstancia, :coduser, :nome_user, :tipo, :titulo, :descricao, CAST(:dados AS jsonb))
)sql";

// The instance row stays locked until the transaction ends; a second advance waits and then re-reads the
// instance's stage and status, so it no longer matches a transition from the old stage nor a concluded end. A
// removed transition, or one into an inactive stage, does not run.
constexpr std::string_view kSqlTransicaoDaEtapaAtual = R"sql(
SELECT t.idetapa_origem, COALESCE(t.idetapa_destino, 0) AS idetapa_destino,
       COALESCE(d.nome, 'Concluído') AS nome_destino, COALESCE(i.status, '') AS status,
       COALESCE(t.exige_checklists_obrig, TRUE) AS exige_checklists_obrig,
       COALESCE(t.exige_aprovacao, FALSE) AS exige_aprovacao, COALESCE(m.metadata::text, '') AS metadata,
       COALESCE(d.ordem < o.ordem, FALSE) AS retrocede
  FROM workflow.instancia i
  JOIN workflow.transicao t ON t.idetapa_origem = i.idetapa_atual
  LEFT JOIN workflow.modelo m ON m.id = i.idmodelo
  LEFT JOIN workflow.etapa o ON o.id = t.idetapa_origem
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE i.id = :idinstancia AND t.id = :idtransicao AND COALESCE(t.ativo, TRUE)
   AND (t.idetapa_destino IS NULL OR COALESCE(d.ativo, TRUE))
   FOR UPDATE OF i
)sql";

// A move takes the exclusive lock, so it waits for other moves and for answers being written.
constexpr std::string_view kSqlMotorTravarInstancia = "SELECT id FROM workflow.instancia WHERE id = :id FOR UPDATE";
// Answers take the shared lock: several may be written to one instance at once, but none while a
// move holds the row.
constexpr std::string_view kSqlMotorPartilharInstancia = "SELECT id FROM workflow.instancia WHERE id = :id FOR SHARE";

// Takes the instance's row lock on its own, before any gate is read: a statement that waits for a row lock keeps
// what it read of every other row before the wait, so a transition, field, stage or template setting changed
// meanwhile is read as it now stands only by a statement after the lock.
void MotorTravarInstancia(TCommandBase& cmd, int idinstancia, bool exclusivo) {
    // The result is not looked at: for an unknown id nothing is locked, and the query each caller
    // runs next finds no row and refuses.
    cmd.RunQuery(exclusivo ? kSqlMotorTravarInstancia : kSqlMotorPartilharInstancia, {{"id", idinstancia}});
}

// A stage an instance is about to enter, locked like the first stage of a start.
constexpr std::string_view kSqlTravarEtapa = R"sql(
SELECT id
  FROM workflow.etapa
 WHERE id = :id AND COALESCE(ativo, TRUE)
   FOR KEY SHARE
)sql";

// An empty text, whatever stored it, answers nothing.
constexpr std::string_view kSqlEtapaLiberada = R"sql(
SELECT COUNT(*) AS obrigatorios, COUNT(r.id) FILTER (WHERE NULLIF(r.valor_texto, '') IS NOT NULL) AS respondidos
  FROM workflow.checklist c
  LEFT JOIN workflow.resposta r ON r.idchecklist = c.id AND r.idinstancia = :idinstancia
 WHERE c.idetapa = :idetapa AND c.ativo AND c.obrigatorio
)sql";

// An approval counts only for this instance and this transition, and only until utilizado_em is
// set, so one approval pays for one move. With several waiting, the lowest id goes first.
constexpr std::string_view kSqlAprovacaoLiberada = R"sql(
SELECT id
  FROM workflow.aprovacao
 WHERE idinstancia = :idinstancia AND idtransicao = :idtransicao AND status = 'aprovado' AND utilizado_em IS NULL
 ORDER BY id
 LIMIT 1
   FOR UPDATE
)sql";

// Once stamped, the approval no longer matches kSqlAprovacaoLiberada.
constexpr std::string_view kSqlAprovacaoUtilizar = R"sql(
UPDATE workflow.aprovacao
   SET utilizado_em = now()
 WHERE id = :id
)sql";

// Only the open visit is closed. After a step back a stage may have several visits, and without
// the dtasaida test the earlier ones would lose their own exit time and user.
constexpr std::string_view kSqlFecharEstado = R"sql(
UPDATE workflow.instancia_estado
   SET dtasaida = now(), coduser_saida = :coduser
 WHERE idinstancia = :idinstancia AND idetapa = :idetapa AND dtasaida IS NULL
)sql";

// The status is written along with the stage, so whatever other status the instance had, a move to
// a stage leaves it 'ativo'.
constexpr std::string_view kSqlMoverInstancia = R"sql(
UPDATE workflow.instancia
   SET idetapa_atual = :idetapa, status = 'ativo'
 WHERE id = :idinstancia
)sql";

// A stage with permission rows is left only by a profile (the login, trimmed, any case) allowed to move it on; a
// stage without any stays open to every user, as templates made before permissions were checked expect.
constexpr std::string_view kSqlPodeAvancar = R"sql(
SELECT NOT EXISTS (SELECT 1 FROM workflow.etapa_permissao p WHERE p.idetapa = :idetapa)
    OR EXISTS (SELECT 1
                 FROM workflow.etapa_permissao p
                 JOIN usuario."user" u ON u.cod = :coduser AND u.status IS TRUE
                WHERE p.idetapa = :idetapa AND COALESCE(p.pode_avancar, FALSE)
                  AND lower(btrim(p.perfil)) = lower(btrim(u.login))) AS pode
)sql";

// The instance is share-locked until the answer is written: an advance waits, so a stage is never finished
// between the check of a locked template and the write.
constexpr std::string_view kSqlInstanciaDaResposta = R"sql(
SELECT COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(m.metadata::text, '') AS metadata,
       c.idetapa AS idetapa_campo, lower(COALESCE(i.status, '')) = 'concluido' AS concluida
  FROM workflow.instancia i
  LEFT JOIN workflow.modelo m ON m.id = i.idmodelo
  LEFT JOIN (workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa)
         ON c.id = :idchecklist AND c.ativo AND e.idmodelo = i.idmodelo
 WHERE i.id = :idinstancia
   FOR SHARE OF i
)sql";

// One statement serves a first answer and a changed one. If user 7 answered and the field is saved
// again with coduser 0, the 0 becomes NULL and 7 stays; a first answer with coduser 0 is stored
// without a user.
constexpr std::string_view kSqlSalvarResposta = R"sql(
INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, coduser_resp, dtaresposta)
VALUES (:idinstancia, :idchecklist, NULLIF(:valor_texto, ''), NULLIF(:coduser, 0), now())
ON CONFLICT (idinstancia, idchecklist)
DO UPDATE SET valor_texto = EXCLUDED.valor_texto, dtaresposta = EXCLUDED.dtaresposta,
              coduser_resp = COALESCE(EXCLUDED.coduser_resp, resposta.coduser_resp)
)sql";

// The current stage is left in place, so a concluded instance is told by its status alone and its
// last stage's transitions still match it.
constexpr std::string_view kSqlConcluirInstancia = R"sql(
UPDATE workflow.instancia
   SET status = 'concluido'
 WHERE id = :idinstancia
)sql";
}  // namespace

// The command is kept by reference and must outlive the engine.
TWorkflowEngine::TWorkflowEngine(TCommandBase& cmd, int userID) : FCmd(cmd), FUserID(userID) {}

std::string TWorkflowEngine::NomeDoUsuario(TCommandBase& cmd, int userID) {
    if (userID <= 0) return {};
    const ordered_json rows = cmd.RunQuery(kSqlNomeUsuario, {{"cod", userID}});
    return rows.empty() ? std::string() : TCommandBase::ReadText(rows[0], "nome");
}

bool TWorkflowEngine::TravarEtapaDestino(TCommandBase& cmd, int idEtapa) {
    return cmd.QueryOne(kSqlTravarEtapa, {{"id", idEtapa}}).has_value();
}

bool TWorkflowEngine::PodeAvancar(TCommandBase& cmd, int idEtapa, int userID) {
    const std::optional<ordered_json> pode = cmd.QueryOne(kSqlPodeAvancar, {{"idetapa", idEtapa}, {"coduser", userID}});
    // The configuration right is asked for only when the stage's own permissions do not let the
    // user through.
    return (pode && TCommandBase::ReadBool(*pode, "pode")) || HasConfigurationRight(cmd, userID);
}

// Locks first, then reads instance, template and field in one query, and tests from the general to
// the particular: instance, field, then the template's rule on finished stages. Call it inside the
// transaction that makes the change, or the shared lock is gone before the write.
std::optional<std::string> TWorkflowEngine::RecusaDeEdicao(
    TCommandBase& cmd, int idinstancia, int idchecklist, bool campoAusenteLivre
) {
    MotorTravarInstancia(cmd, idinstancia, false);
    const std::optional<ordered_json> row =
        cmd.QueryOne(kSqlInstanciaDaResposta, {{"idinstancia", idinstancia}, {"idchecklist", idchecklist}});
    if (!row) return "Instância de workflow não encontrada";
    // The LEFT JOIN yields no stage for a field that is inactive, unknown or of another template;
    // a value below 1 stands for that.
    const int etapaCampo = idchecklist > 0 ? TCommandBase::ReadInt(*row, "idetapa_campo") : 0;
    if (idchecklist > 0 && etapaCampo < 1 && !campoAusenteLivre) return "Campo não encontrado";
    // A template that does not lock finished stages lets any field found above be changed, even in
    // a concluded instance.
    if (!LerControle(TCommandBase::ReadText(*row, "metadata")).BloquearEdicaoConcluida) return std::nullopt;
    // With the instance on stage 3, a field of stage 2 is refused. So is a removed field that
    // campoAusenteLivre let pass above, since its etapaCampo is 0 and differs from 3. With
    // idchecklist 0 the stages are not compared.
    const int atual = TCommandBase::ReadInt(*row, "idetapa_atual");
    // A concluded instance still names its last stage, which is finished too; without a stage none is open.
    if (TCommandBase::ReadBool(*row, "concluida") || atual < 1 || (idchecklist > 0 && etapaCampo != atual))
        return "O processo rígido não permite alterar uma etapa já concluída.";
    return std::nullopt;
}

std::string TWorkflowEngine::MensagemConcluida(int instanciaID) {
    return fmt::format("Instância {} já está concluída", instanciaID);
}

// Reads the name on the first call and keeps it. RegistrarEvento takes FNomeUser directly, so
// Start and Advance call this before they open their transaction.
const std::string& TWorkflowEngine::NomeUsuario() {
    if (FNomeResolvido) return FNomeUser;
    FNomeUser = NomeDoUsuario(FCmd, FUserID);
    // A flag of its own, because an empty name is a valid result and would otherwise be queried
    // again. It is set after the query, so a failed read is tried again.
    FNomeResolvido = true;
    return FNomeUser;
}

int TWorkflowEngine::BuscarVersaoModelo(TTransaction& tx, int idModelo) {
    return static_cast<int>(TCommandBase::ValueInt64(tx.ScalarJson(kSqlVersaoModelo, {{"id", idModelo}}), 1));
}

// Returns 0 both for a missing or inactive template and for one without an active stage; Start
// gives the same message for either.
int TWorkflowEngine::TravarPrimeiraEtapa(TCommandBase& cmd, int idModelo) {
    if (!cmd.QueryOne(kSqlTravarModelo, {{"id", idModelo}})) return 0;
    return static_cast<int>(TCommandBase::ValueInt64(cmd.ExecuteScalar(kSqlPrimeiraEtapa, {{"idmodelo", idModelo}})));
}

void TWorkflowEngine::CriarRespostasVazias(TTransaction& tx, int instanciaID, int idModelo) {
    tx.Command(kSqlCriarRespostasVazias, {{"idinstancia", instanciaID}, {"idmodelo", idModelo}});
}

void TWorkflowEngine::RegistrarEstado(TTransaction& tx, int instanciaID, int idEtapa) {
    tx.Command(kSqlRegistrarEstado, {{"idinstancia", instanciaID}, {"idetapa", idEtapa}, {"coduser", FUserID}});
}

// Stores the name beside the user's code, so the event keeps the name read at the time.
// NomeUsuario must have run before, or the name is written empty.
void TWorkflowEngine::RegistrarEvento(
    TTransaction& tx,
    int instanciaID,
    std::string_view tipo,
    std::string_view titulo,
    std::string_view descricao,
    const ordered_json* dados
) {
    tx.Command(
        kSqlRegistrarEvento,
        {
            {"idinstancia", instanciaID},
            {"coduser", FUserID},
            {"nome_user", FNomeUser},
            {"tipo", tipo},
            {"titulo", titulo},
            {"descricao", descricao},
            {"dados", dados ? dados->dump() : std::string("null")},
        }
    );
}

// Locks the template and its first stage, then writes the instance, its first visit, the empty
// answers and the event. Any exception inside leaves none of them.
int TWorkflowEngine::Start(int idModelo, std::string_view entidadeTipo, int entidadeId) {
    if (idModelo < 1) throw std::runtime_error("WorkflowEngine.Start: idmodelo inválido");
    NomeUsuario();  // read before the transaction, which holds its own connection
    const int instancia = FCmd.InTransaction([&](TTransaction& tx) {
        // The lock comes before the version is read: while the template row is share-locked its
        // version cannot change, so the instance records the one it really started under.
        const int etapa = TravarPrimeiraEtapa(FCmd, idModelo);
        const int versao = BuscarVersaoModelo(tx, idModelo);
        if (etapa == 0) {
            throw std::runtime_error(fmt::format("WorkflowEngine.Start: modelo {} não tem etapas cadastradas", idModelo)
            );
        }
        const ordered_json id = tx.ScalarJson(
            kSqlInserirInstancia,
            {
                {"entidade_tipo", entidadeTipo},
                {"entidade_id", entidadeId},
                {"idmodelo", idModelo},
                {"versao", versao},
                {"idetapa", etapa},
                {"coduser", FUserID},
            }
        );
        const int inst = static_cast<int>(TCommandBase::ValueInt64(id));
        // Throwing here undoes the insert, and no visit or answer is written against an invalid
        // id.
        if (inst < 1) throw std::runtime_error("WorkflowEngine.Start: falha ao criar instância");
        RegistrarEstado(tx, inst, etapa);
        CriarRespostasVazias(tx, inst, idModelo);
        RegistrarEvento(tx, inst, "criada", "Workflow iniciado", "", nullptr);
        return inst;
    });
    // Logged after the transaction call returns, so a start that throws leaves no such line.
    Logger().Infof(
        "[WorkflowEngine] Start | modelo={} entidade={}/{} → instancia={}",
        idModelo,
        entidadeTipo,
        entidadeId,
        instancia
    );
    return instancia;
}

// Locks the instance, finds the transition from its current stage, locks the destination, reads
// the gates and lets the rules decide; only then does it write. Every refusal is an exception
// raised before the first write.
void TWorkflowEngine::Advance(int instanciaID, int transicaoID) {
    if (instanciaID < 1) throw std::runtime_error("Advance: instanciaID inválido");
    if (transicaoID < 1) throw std::runtime_error("Advance: transicaoID inválido");
    NomeUsuario();
    int origem = 0;
    int destino = 0;
    FCmd.InTransaction([&](TTransaction& tx) {
        MotorTravarInstancia(FCmd, instanciaID, true);
        const ordered_json rows =
            tx.Query(kSqlTransicaoDaEtapaAtual, {{"idinstancia", instanciaID}, {"idtransicao", transicaoID}});
        // No row covers several cases: an unknown instance, a transition from another stage or
        // switched off, and an inactive destination.
        if (rows.empty()) {
            throw std::runtime_error(fmt::format(
                "Transição {} inválida ou não permitida na etapa atual da instância {}", transicaoID, instanciaID
            ));
        }
        // This test is needed because a concluded instance still stands on its last stage, so the
        // query above finds its transitions.
        if (TCommandBase::ReadText(rows[0], "status") == "concluido")
            throw std::runtime_error(MensagemConcluida(instanciaID));
        origem = TCommandBase::ReadInt(rows[0], "idetapa_origem");
        // A transition without a destination reads as 0, which means the end of the workflow in
        // the tests below.
        destino = TCommandBase::ReadInt(rows[0], "idetapa_destino");
        // The query above locked only the instance, so the destination could be deleted or
        // deactivated since; this checks it again while locking it.
        if (destino > 0 && !TravarEtapaDestino(FCmd, destino)) {
            throw std::runtime_error(fmt::format(
                "Transição {} inválida ou não permitida na etapa atual da instância {}", transicaoID, instanciaID
            ));
        }
        // The same gates as a transition executed from the order's screen; no exception is asked on this road.
        const TControleWorkflow controle = LerControle(TCommandBase::ReadText(rows[0], "metadata"));
        TSituacaoTransicao s;
        // Going from ordem 3 to ordem 2 is a step back; a transition to the end has no ordem to
        // compare and is not one.
        s.Retrocede = TCommandBase::ReadBool(rows[0], "retrocede");
        const int aprovacao = LerPortoes(FCmd, controle, rows[0], instanciaID, transicaoID, origem, s);
        const TResultadoRegras r = AplicarRegras(controle, s);
        if (r.Decisao == TDecisaoTransicao::dtRecusar) throw std::runtime_error(r.Mensagem);
        if (r.Decisao == TDecisaoTransicao::dtSolicitarAprovacao)
            throw std::runtime_error("Esta transição exige aprovação.");
        // The approval is spent only when the rules relied on it, and in the same transaction, so
        // a failure further down leaves it unused.
        if (r.UsaAprovacao) UsarAprovacao(FCmd, aprovacao);
        const std::string nomeDestino = TCommandBase::ReadText(rows[0], "nome_destino");
        // The old visit is closed before the new one is opened: for a transition from a stage to
        // itself the reverse order would close the new visit as well.
        tx.Command(kSqlFecharEstado, {{"coduser", FUserID}, {"idinstancia", instanciaID}, {"idetapa", origem}});
        if (destino > 0) {
            tx.Command(kSqlMoverInstancia, {{"idetapa", destino}, {"idinstancia", instanciaID}});
            RegistrarEstado(tx, instanciaID, destino);
        } else {
            tx.Command(kSqlConcluirInstancia, {{"idinstancia", instanciaID}});
        }
        RegistrarEvento(tx, instanciaID, "transicao", "Avançou para: " + nomeDestino, "", nullptr);
    });
    Logger().Infof("[WorkflowEngine] Advance | inst={} tr={} etapa={}→{}", instanciaID, transicaoID, origem, destino);
}

// Gathers facts without refusing anything. A gate applies only when both the transition and the
// template's settings ask for it; when the first is off, FaltamObrigatorios stays as the caller
// passed it.
int TWorkflowEngine::LerPortoes(
    TCommandBase& cmd,
    const TControleWorkflow& controle,
    const ordered_json& transicao,
    int idinstancia,
    int idtransicao,
    int etapaAtual,
    TSituacaoTransicao& s
) {
    if (TCommandBase::ReadBool(transicao, "exige_checklists_obrig") && controle.ExigirObrigatorios) {
        const std::optional<ordered_json> row =
            cmd.QueryOne(kSqlEtapaLiberada, {{"idinstancia", idinstancia}, {"idetapa", etapaAtual}});
        const int64_t obrigatorios = row ? TCommandBase::ReadInt64(*row, "obrigatorios") : 0;
        // With 3 required fields and 2 answered, 2 < 3 leaves the gate shut; with none required it
        // is open. The first test also keeps an absent row from being dereferenced.
        s.FaltamObrigatorios = obrigatorios > 0 && TCommandBase::ReadInt64(*row, "respondidos") < obrigatorios;
    }
    s.ExigeAprovacao = TCommandBase::ReadBool(transicao, "exige_aprovacao") && controle.ExigirAprovacoes;
    // Leaves before the approval query, so no approval is locked or returned for a move that needs
    // none.
    if (!s.ExigeAprovacao) return 0;
    const std::optional<ordered_json> aprovacao =
        cmd.QueryOne(kSqlAprovacaoLiberada, {{"idinstancia", idinstancia}, {"idtransicao", idtransicao}});
    s.AprovacaoLiberada = aprovacao.has_value();
    return aprovacao ? TCommandBase::ReadInt(*aprovacao, "id") : 0;
}

void TWorkflowEngine::UsarAprovacao(TCommandBase& cmd, int idaprovacao) {
    cmd.ExecuteCommand(kSqlAprovacaoUtilizar, {{"id", idaprovacao}});
}

std::optional<std::string> TWorkflowEngine::SalvarResposta(
    TCommandBase& cmd, int idinstancia, int idchecklist, std::string_view valor, int coduser
) {
    // The check and the write share one transaction, so the lock taken by RecusaDeEdicao still
    // holds when the answer is stored. A refusal is returned as text, not thrown.
    return cmd.InTransaction([&](TTransaction&) -> std::optional<std::string> {
        // Tested here because RecusaDeEdicao takes an id of 0 to mean no field at all and could
        // let it pass.
        if (idchecklist < 1) return "Campo não encontrado";
        if (std::optional<std::string> recusa = RecusaDeEdicao(cmd, idinstancia, idchecklist)) return recusa;
        cmd.ExecuteCommand(
            kSqlSalvarResposta,
            {{"idinstancia", idinstancia}, {"idchecklist", idchecklist}, {"valor_texto", valor}, {"coduser", coduser}}
        );
        return std::nullopt;
    });
}
