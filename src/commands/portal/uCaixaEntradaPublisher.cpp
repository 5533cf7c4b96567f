/*
 * Writes entries into integracao.caixa_entrada through a single upsert. GravarEntradaCaixa binds
 * an entry's fields to it and lets a failure reach its caller, while PublicarNaCaixa builds the
 * entry from loose arguments and turns an exception into a log line. The statement's conflict rule
 * decides between insert and refresh, so neither function looks the entry up first.
 */
#include "commands/portal/uCaixaEntradaPublisher.hpp"

#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The conflict target names the partial unique index exactly, so keyless entries are never deduplicated.
constexpr TSql kSqlGravar{"caixaentrada.gravar", R"sql(
INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente,
                                      referencia_tipo, referencia_id, referencia_chave, payload, mensagem_erro)
VALUES (:idemp, :origem, :tipo, :status, :prioridade, :titulo, :resumo, :remetente, :referencia_tipo,
        NULLIF(CAST(:referencia_id AS bigint), 0), NULLIF(CAST(:referencia_chave AS text), ''),
        CAST(:payload AS jsonb), :mensagem_erro)
ON CONFLICT (idemp, referencia_chave) WHERE referencia_chave IS NOT NULL AND referencia_chave <> ''
DO UPDATE SET titulo = EXCLUDED.titulo, resumo = EXCLUDED.resumo, remetente = EXCLUDED.remetente,
              payload = EXCLUDED.payload, mensagem_erro = EXCLUDED.mensagem_erro,
              status = CASE WHEN COALESCE(EXCLUDED.mensagem_erro, '') <> '' THEN 'COM_ERRO'
                            ELSE integracao.caixa_entrada.status END,
              atualizado_em = now()
RETURNING id
)sql"};
}  // namespace

// RETURNING gives the id on both paths, so a repeated key answers the existing row's id. A refresh
// leaves origin, type, priority and the reference's type and id as stored. For example, a
// PROCESSADO entry posted again without an error text stays PROCESSADO, and with one it becomes
// COM_ERRO. Callers upper-case the codes and choose the status beforehand.
int64_t GravarEntradaCaixa(TCommandBase& command, const TEntradaCaixa& e) {
    const ordered_json id = command.ExecuteScalar(
        kSqlGravar,
        {{"idemp", e.IdEmp},
         {"origem", e.Origem},
         {"tipo", e.Tipo},
         {"status", e.Status},
         {"prioridade", e.Prioridade},
         {"titulo", e.Titulo},
         {"resumo", e.Resumo},
         {"remetente", e.Remetente},
         {"referencia_tipo", e.ReferenciaTipo},
         {"referencia_id", e.ReferenciaId},
         {"referencia_chave", e.ReferenciaChave},
         {"payload", e.Payload},
         {"mensagem_erro", e.MensagemErro}}
    );
    return TCommandBase::ValueInt64(id);
}

void PublicarNaCaixa(
    TCommandBase* command,
    int idEmp,
    const std::string& origem,
    const std::string& tipo,
    const std::string& titulo,
    const std::string& resumo,
    const std::string& remetente,
    const std::string& referenciaTipo,
    const std::string& referenciaChave,
    int64_t referenciaId,
    int prioridade,
    const std::string& payload,
    const std::string& mensagemErro
) {
    // Trimming serves this test only: the title is stored as it was passed.
    if (command == nullptr || idEmp <= 0 || TrimCopy(titulo).empty()) return;
    try {
        // The designated initialisers have to follow the field order of TEntradaCaixa, or this
        // does not compile.
        const TEntradaCaixa entrada{
            .IdEmp = idEmp,
            .Origem = ToUpperAscii(origem),
            .Tipo = ToUpperAscii(tipo),
            .Status = mensagemErro.empty() ? "NOVO" : "COM_ERRO",
            .Prioridade = prioridade,
            .Titulo = titulo,
            .Resumo = resumo,
            .Remetente = remetente,
            .ReferenciaTipo = ToUpperAscii(referenciaTipo),
            .ReferenciaId = referenciaId,
            .ReferenciaChave = referenciaChave,
            .Payload = payload,
            .MensagemErro = mensagemErro,
        };
        GravarEntradaCaixa(*command, entrada);
    } catch (const std::exception& e) {
        Logger().Warning(std::string("CaixaEntradaPublisher: ") + e.what());
    } catch (...) {
        Logger().Warning("CaixaEntradaPublisher: falha desconhecida");
    }
}
