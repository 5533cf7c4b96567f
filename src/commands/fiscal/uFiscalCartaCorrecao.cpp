#include "commands/fiscal/uFiscalCartaCorrecao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
using B = TCommandBase;

// The authority numbers a document's letters 1..20.
constexpr int kCartaCorrecaoMaxSequencia = 20;

// A number the authority did not take is given back; a failure only leaves a gap in the sequence.
void CartaCorrecaoDescartar(B& cmd, const TFiscalFamiliaCCe& familia, int64_t reserva) {
    try {
        cmd.ExecuteCommand(familia.Descartar, {{"id", reserva}});
    } catch (const std::exception& e) {
        Logger().Error(std::string("[Fiscal] Erro ao descartar número reservado da CC-e: ") + e.what());
    }
}

// The answer to a letter whose outcome is unknown: its number stays reserved, pending, for a later look.
TServerResponse CartaCorrecaoIncerta(
    B& cmd, const TFiscalFamiliaCCe& familia, const TFiscalCCeReservada& reservada, std::string_view motivo
) {
    const std::string texto = fmt::format("resultado não confirmado: {}", motivo);
    try {
        cmd.ExecuteCommand(familia.Incerta, {{"id", reservada.Reserva}, {"xretorno", FiscalTrecho(texto, 150)}});
    } catch (const std::exception& e) {
        Logger().Error(std::string("[Fiscal] Erro ao registrar CC-e sem retorno confirmado: ") + e.what());
    }
    Logger().Warning(fmt::format("[Fiscal] CC-e seq={} | {}", reservada.Seq, texto));
    TServerResponse r = B::Fail(fmt::format(
        "CC-e: resultado não confirmado pelo VexaFiscal ({}); a sequência {} fica reservada — consulte a situação "
        "antes de tentar novamente",
        motivo,
        reservada.Seq
    ));
    r.Data["aguardando_confirmacao"] = true;
    r.Data["num_evento"] = reservada.Seq;
    return r;
}

}  // namespace

int FiscalSequenciaCCePedida(const ordered_json& params) {
    const auto v = params.find("nseq_evento");
    if (v == params.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return 0;
    return static_cast<int>(FiscalInteiroNaFaixa(*v, 0, kCartaCorrecaoMaxSequencia).value_or(-1));
}

std::string FiscalRecusaSequenciaCCe() {
    return fmt::format(
        "nseq_evento deve ser um número inteiro de 1 a {}: nada foi enviado", kCartaCorrecaoMaxSequencia
    );
}

std::string FiscalReservarCCe(
    TCommandBase& cmd,
    const TFiscalFamiliaCCe& familia,
    int64_t doc,
    std::string_view correcao,
    int pedido,
    TFiscalCCeReservada& reservada
) {
    // Without a sequence the next free one; a sequence another letter holds never goes out under another text.
    int pendente = 0;
    std::tie(reservada.Seq, reservada.Reserva) =
        cmd.InTransaction(TAdvisoryKey{familia.Trava, static_cast<int>(doc)}, [&](TTransaction& tx) {
            // A letter whose outcome is unknown may be at the authority: another could register the same correction.
            if (const ordered_json pendentes = tx.Query(familia.Pendentes, {{"doc", doc}}); !pendentes.empty()) {
                pendente = B::ReadInt(pendentes.at(0), "num_evento");
                return std::pair<int, int64_t>{0, 0};
            }
            const int n = pedido >= 1
                              ? pedido
                              : std::max(1, B::ReadInt(tx.Query(familia.Proxima, {{"doc", doc}}).at(0), "prox", 1));
            if (n > kCartaCorrecaoMaxSequencia || tx.QueryOne(familia.Usada, {{"doc", doc}, {"num_evento", n}}))
                return std::pair<int, int64_t>{n, 0};
            return std::pair<int, int64_t>{
                n,
                tx.Scalar<int64_t>(
                    familia.Reservar, {{"doc", doc}, {"correcao", std::string(correcao)}, {"num_evento", n}}
                )};
        });
    if (reservada.Reserva != 0) return {};
    if (pendente != 0)
        return fmt::format(
            "CC-e de sequência {} {} aguardando confirmação do VexaFiscal: consulte a situação {} antes de enviar "
            "outra carta; nada foi enviado",
            pendente,
            familia.Neste,
            familia.DoDocumento
        );
    if (reservada.Seq > kCartaCorrecaoMaxSequencia)
        return fmt::format(
            "{} já usou a sequência {} da CC-e, a última que a SEFAZ admite: informe em nseq_evento uma sequência "
            "livre; nada foi enviado",
            familia.ODocumento,
            kCartaCorrecaoMaxSequencia
        );
    return fmt::format(
        "Sequência {} da CC-e já usada {} (registrada ou aguardando confirmação): nada foi enviado",
        reservada.Seq,
        familia.Neste
    );
}

TServerResponse FiscalConcluirCCe(
    TCommandBase& cmd,
    const TFiscalFamiliaCCe& familia,
    const TFiscalCCeReservada& reservada,
    TFiscalCCeDocumento documento,
    std::string_view chave,
    TServerResponse r,
    TFiscalDesfecho desfecho
) {
    if (r.Status != rsSuccess) {
        // An error envelope naming a verdict of the CC-e, a closed connection or a time-out: the letter may be out.
        if (desfecho == fdIncerto) return CartaCorrecaoIncerta(cmd, familia, reservada, r.Message);
        CartaCorrecaoDescartar(cmd, familia, reservada.Reserva);
        return r;
    }
    // A success without a readable code, or with one by which the verdict comes later, is no refusal; nor is one by
    // which the authority already holds the letter, or another flow's. The letter's own result decides over its batch.
    const ordered_json veredito = FiscalVereditoDoEvento(r.Data);
    TFiscalContrato contrato(veredito);
    const int cStat = contrato.CodigoExigido("cStat", true, true);
    const std::string xMotivo = contrato.Texto("xMotivo");
    FiscalExigirVeredito(contrato, cStat, xMotivo);
    FiscalExigirSemDuplicidade(contrato, cStat, xMotivo, familia.Caminho);
    FiscalExigirCodigoDoFluxo(contrato, cStat, FiscalCartaCorrecaoRegistrada, xMotivo);
    // A registered letter names its own protocol, and never this document's key by another or a protocol held
    // elsewhere.
    const bool registrada = FiscalCartaCorrecaoRegistrada(cStat);
    if (const std::string nomeada = contrato.Texto(familia.MembroChave); !nomeada.empty() && nomeada != chave)
        contrato.Quebrar(fmt::format("{}: a resposta fala de outra chave", familia.MembroChave));
    if (const std::string membro = FiscalOutraChaveNaResposta(r.Data, chave); !membro.empty())
        contrato.Quebrar(membro + ": a resposta fala de outra chave");
    // A reply about another event (a cancellation, another letter) is no verdict of this one.
    FiscalExigirTipoEvento(contrato, r.Data, kTpEventoCCe);
    FiscalExigirSequenciaEvento(contrato, r.Data, reservada.Seq);
    // A correction is the issuer's alone: a reply naming another author is not this letter's verdict.
    FiscalExigirAutorDoEvento(
        contrato, r.Data, kTpEventoCCe, chave, {}, familia.Registro == frCCeCTe ? "do CT-e" : "da NF-e"
    );
    const std::string nProt = TrimCopy(contrato.Texto("nProt"));
    const TFiscalDonoProtocolo dono{familia.Registro, reservada.Reserva, fpCCe};
    if (registrada) {
        FiscalExigirProtocoloDoRegistro(contrato, nProt, "CC-e");
        if (contrato.Cumprido()) FiscalExigirProtocoloProprio(cmd, contrato, nProt, dono);
    }
    if (!contrato.Cumprido()) return CartaCorrecaoIncerta(cmd, familia, reservada, contrato.Falha());
    if (!registrada) {
        CartaCorrecaoDescartar(cmd, familia, reservada.Reserva);
        r.Status = rsError;
        r.Message = fmt::format(
            "SEFAZ rejeitou a CC-e (cStat {}): {}", cStat, xMotivo.empty() ? "SEFAZ rejeitou o evento" : xMotivo
        );
        return r;
    }
    try {
        cmd.InTransaction([&](TTransaction& tx) {
            FiscalGuardarProtocoloProprio(tx, nProt, dono);
            tx.Command(
                familia.Gravar,
                {{"id", reservada.Reserva},
                 {"dhevento", B::ReadText(veredito, "dhEvento")},
                 {"status", std::to_string(cStat)},
                 {"xretorno", FiscalTrecho(xMotivo, 150)},
                 {"nprot", FiscalValorDoPar("CC-e", "nProt", nProt, 30)}}
            );
        });
        r.Data[std::string(documento.Membro)] = documento.Id;
        r.Data["num_evento"] = reservada.Seq;
    } catch (const std::exception& e) {
        // The sequence stays taken by its pending row: the letter is registered at the authority.
        Logger().Error(std::string("[Fiscal] Erro ao salvar CC-e no banco: ") + e.what());
        r.Status = rsError;
        r.Message = std::string("CC-e aceita pela SEFAZ, mas falhou ao salvar no banco: ") + e.what();
    }
    return r;
}

ordered_json FiscalDecidirCCePendentes(
    TCommandBase& cmd, const TFiscalFamiliaCCe& familia, int64_t doc, const ordered_json& dados, std::string_view chave
) {
    ordered_json decididas = ordered_json::array();
    // Only the authority's list of the document's events says a letter is not there; a reply without one tells nothing.
    const auto lista = dados.is_object() ? dados.find("eventos") : dados.end();
    const bool listou = lista != dados.end() && lista->is_array();
    try {
        cmd.InTransaction([&](TTransaction& tx) {
            for (const ordered_json& pendente : tx.Query(familia.Pendentes, {{"doc", doc}})) {
                const int64_t reserva = B::ReadInt64(pendente, "id");
                const int seq = B::ReadInt(pendente, "num_evento");
                std::string situacao;
                bool listada = false;
                const TFiscalEventoProcurado procurado{
                    110110,
                    seq,
                    familia.MembroChave,
                    chave,
                    {familia.Registro, reserva, fpCCe},
                    {},
                    familia.Registro == frCCeCTe ? "do CT-e" : "da NF-e"};
                if (const ordered_json* evento =
                        listou ? FiscalEventoNaLista(tx, *lista, procurado, listada) : nullptr) {
                    const std::string nProt = FiscalTextoDoEvento(*evento, "nProt");
                    if (tx.Command(
                            familia.Gravar,
                            {{"id", reserva},
                             {"dhevento", FiscalTextoDoEvento(*evento, "dhRegEvento")},
                             {"status", std::to_string(FiscalCodigoDoEvento(*evento, "cStat"))},
                             {"xretorno", FiscalTrecho(FiscalTextoDoEvento(*evento, "xMotivo"), 150)},
                             {"nprot", nProt}}
                        ) > 0)
                        situacao = "registrada";
                } else if (listou && !listada && B::ReadBool(pendente, "vencida") && tx.Command(familia.Liberar, {{"id", reserva}}) > 0) {
                    situacao = "liberada";
                }
                if (situacao.empty()) situacao = "aguardando confirmação";
                Logger().Info(fmt::format("[Fiscal] CC-e seq={} decidida pela consulta: {}", seq, situacao));
                decididas.push_back({{"num_evento", seq}, {"situacao", situacao}});
            }
        });
    } catch (const std::exception& e) {
        Logger().Error(std::string("[Fiscal] Erro ao decidir CC-e pendente pela consulta: ") + e.what());
        return ordered_json::array();
    }
    return decididas;
}
