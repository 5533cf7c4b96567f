#include "commands/fiscal/uFiscalProtocolo.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Every place the tenant keeps a protocol, whatever the company (the authority's numbers are unique), each labelled
// with its record and event; the voidings' table exists only once a voiding was made, so it joins when it does.
// The lookups match the expression indexes of the schema migrations.
constexpr std::string_view kSqlProtocoloDocumentos = R"sql(
SELECT registro, evento, id FROM (
    SELECT 0 AS registro, 0 AS evento, CAST(id AS bigint) AS id FROM nfe.nfe WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 0, 1, id FROM nfe.nfe WHERE TRIM(nprot_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 1, 0, id FROM cte.cte WHERE TRIM(protocolo_autorizacao) = CAST(:nprot AS text)
    UNION ALL
    SELECT 1, 1, id FROM cte.cte WHERE TRIM(protocolo_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 0, id FROM mdfe.mdfe WHERE TRIM(protocolo) = CAST(:nprot AS text) OR TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 1, id FROM mdfe.mdfe WHERE TRIM(protocolo_cancelamento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 2, 2, id FROM mdfe.mdfe WHERE TRIM(protocolo_encerramento) = CAST(:nprot AS text)
    UNION ALL
    SELECT 3, 3, id FROM nfe.cce WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 5, 3, id FROM cte.cce WHERE TRIM(nprot) = CAST(:nprot AS text)
    UNION ALL
    SELECT 6, 5, id FROM nfe.manifestacoes_enviadas WHERE TRIM(protocolo) = CAST(:nprot AS text))sql";
constexpr std::string_view kSqlProtocoloInutilizacoes = R"sql(
    UNION ALL
    SELECT 4, 4, id FROM nfe.inutilizacao WHERE TRIM(nprot) = CAST(:nprot AS text))sql";
constexpr std::string_view kSqlProtocoloOutro = R"sql(
) p
 WHERE NOT (registro = CAST(:registro AS integer) AND id = CAST(:id AS bigint)
            AND (evento = CAST(:evento AS integer) OR CAST(:qualquer AS boolean)))
 ORDER BY registro = CAST(:registro AS integer) AND id = CAST(:id AS bigint) DESC, registro, evento, id
 LIMIT 1
)sql";
const std::string kSqlProtocoloSemInutilizacao = std::string(kSqlProtocoloDocumentos) + std::string(kSqlProtocoloOutro);
const std::string kSqlProtocoloComInutilizacao =
    std::string(kSqlProtocoloDocumentos) + std::string(kSqlProtocoloInutilizacoes) + std::string(kSqlProtocoloOutro);
const TSql kSqlProtocoloDeOutro{"fiscal.protocolo.de_outro", kSqlProtocoloSemInutilizacao};
const TSql kSqlProtocoloDeOutroOuInutilizacao{
    "fiscal.protocolo.de_outro_ou_inutilizacao", kSqlProtocoloComInutilizacao};
constexpr TSql kSqlHaInutilizacoes{"fiscal.protocolo.ha_inutilizacoes", R"sql(
SELECT to_regclass('nfe.inutilizacao') IS NOT NULL AS existe
)sql"};
// One store of a given protocol at a time, whatever the record: the second finds the first's row.
constexpr TSql kSqlTravarProtocolo{"fiscal.protocolo.travar", R"sql(
SELECT pg_advisory_xact_lock(hashtext('fiscal.protocolo'), hashtext(CAST(:nprot AS text)))
)sql"};

// "na autorização de uma NF-e", "no cancelamento deste CT-e", "numa CC-e de NF-e", ...
std::string DescreverDonoProtocolo(int registro, int evento, bool mesmo) {
    if (registro == frCCeNFe) return "numa CC-e de NF-e";
    if (registro == frCCeCTe) return "numa CC-e de CT-e";
    if (registro == frInutilizacao) return "numa inutilização de números";
    if (registro == frManifestacao) return "numa manifestação do destinatário";
    const char* documento = registro == frNFe ? "NF-e" : registro == frCTe ? "CT-e" : "MDF-e";
    const bool feminino = registro == frNFe;
    const char* deQual = mesmo ? (feminino ? "desta" : "deste") : (feminino ? "de uma" : "de um");
    const char* qualEvento = evento == fpCancelamento   ? "no cancelamento"
                             : evento == fpEncerramento ? "no encerramento"
                                                        : "na autorização";
    return fmt::format("{} {} {}", qualEvento, deQual, documento);
}

TSqlParams ParametrosDoDono(const std::string& protocolo, const TFiscalDonoProtocolo& dono, bool qualquer) {
    return {
        {"nprot", protocolo},
        {"registro", static_cast<int>(dono.Registro)},
        {"evento", static_cast<int>(dono.Evento)},
        {"id", static_cast<long long>(dono.Id)},
        {"qualquer", qualquer}};
}

std::string DescreverLinha(const std::optional<ordered_json>& row, const TFiscalDonoProtocolo& dono) {
    if (!row) return {};
    const int registro = TCommandBase::ReadInt(*row, "registro");
    return DescreverDonoProtocolo(
        registro,
        TCommandBase::ReadInt(*row, "evento"),
        registro == dono.Registro && TCommandBase::ReadInt64(*row, "id") == dono.Id
    );
}

const TSql& SqlDoProtocolo(bool haInutilizacoes) {
    return haInutilizacoes ? kSqlProtocoloDeOutroOuInutilizacao : kSqlProtocoloDeOutro;
}
}  // namespace

std::string FiscalProtocoloDeOutro(TCommandBase& cmd, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    const std::string nprot = TrimCopy(protocolo);
    if (nprot.empty()) return {};
    const std::optional<ordered_json> ha = cmd.QueryOne(kSqlHaInutilizacoes);
    return DescreverLinha(
        cmd.QueryOne(
            SqlDoProtocolo(ha && TCommandBase::ReadBool(*ha, "existe")), ParametrosDoDono(nprot, dono, dono.Consulta)
        ),
        dono
    );
}

void FiscalExigirProtocoloProprio(
    TCommandBase& cmd, TFiscalContrato& contrato, std::string_view protocolo, const TFiscalDonoProtocolo& dono
) {
    try {
        if (const std::string outro = FiscalProtocoloDeOutro(cmd, protocolo, dono); !outro.empty())
            contrato.Quebrar("nProt: protocolo já registrado " + outro);
    } catch (const std::exception& e) {
        // Unchecked, the reply is not taken: the document waits rather than record a protocol that may be another's.
        contrato.Quebrar(std::string("nProt não verificado: ") + e.what());
    }
}

std::string FiscalProtocoloDeOutroNa(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    const std::string nprot = TrimCopy(protocolo);
    if (nprot.empty()) return {};
    tx.Query(kSqlTravarProtocolo, {{"nprot", nprot}});
    const std::optional<ordered_json> ha = tx.QueryOne(kSqlHaInutilizacoes);
    return DescreverLinha(
        tx.QueryOne(SqlDoProtocolo(ha && TCommandBase::ReadBool(*ha, "existe")), ParametrosDoDono(nprot, dono, true)),
        dono
    );
}

void FiscalGuardarProtocoloProprio(TTransaction& tx, std::string_view protocolo, const TFiscalDonoProtocolo& dono) {
    if (const std::string outro = FiscalProtocoloDeOutroNa(tx, protocolo, dono); !outro.empty())
        throw std::runtime_error(fmt::format("protocolo {} já registrado {}", TrimCopy(protocolo), outro));
}

std::string FiscalTextoDoEvento(const ordered_json& evento, std::string_view key) {
    const auto it = evento.find(key);
    return it != evento.end() && it->is_string() ? TrimCopy(it->get_ref<const std::string&>()) : std::string();
}

int64_t FiscalCodigoDoEvento(const ordered_json& evento, std::string_view key) {
    const auto it = evento.find(key);
    if (it == evento.end()) return -1;
    return FiscalInteiroNaFaixa(*it, 0, 999999).value_or(-1);
}

const ordered_json* FiscalEventoNaLista(
    TTransaction& tx, const ordered_json& eventos, const TFiscalEventoProcurado& procurado, bool& listado
) {
    listado = false;
    if (!eventos.is_array()) return nullptr;
    for (const ordered_json& evento : eventos) {
        if (!evento.is_object() || FiscalCodigoDoEvento(evento, "tpEvento") != procurado.TpEvento ||
            (procurado.Seq != 0 && FiscalCodigoDoEvento(evento, "nSeqEvento") != procurado.Seq))
            continue;
        listado = true;
        const std::string nomeada = FiscalTextoDoEvento(evento, procurado.MembroChave);
        const std::string nProt = FiscalTextoDoEvento(evento, "nProt");
        const std::string porque =
            !nomeada.empty() && nomeada != procurado.Chave ? std::string("outra chave")
            : !FiscalCartaCorrecaoRegistrada(static_cast<int>(FiscalCodigoDoEvento(evento, "cStat")))
                ? std::string("sem cStat de evento registrado")
            : !FiscalRecusaProtocolo(nProt).empty() ? "nProt: " + FiscalRecusaProtocolo(nProt)
                                                    : FiscalProtocoloDeOutroNa(tx, nProt, procurado.Dono);
        if (porque.empty()) return &evento;
        Logger().Warning(fmt::format(
            "[Fiscal] evento {} seq={} listado na consulta sem registro aceitável: {}",
            procurado.TpEvento,
            procurado.Seq,
            porque
        ));
    }
    return nullptr;
}
