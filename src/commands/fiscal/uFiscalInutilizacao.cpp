#include "commands/fiscal/uFiscalInutilizacao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/fiscal/uFiscalProtocolo.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
using B = TCommandBase;

// The authority's series field holds three digits.
constexpr int kInutilizacaoSerieMaxima = 999;
// The authority's justification holds 15 to 255 characters; its numbers nine digits.
constexpr int kInutilizacaoMinMotivo = 15;
constexpr size_t kInutilizacaoMaxMotivo = 255;
constexpr int64_t kInutilizacaoNumeroMaximo = 999999999;
// The authority voids at most this many numbers in one request (more is its rejection 201): a range beyond it is
// refused here, before it is checked, claimed or sent.
constexpr int64_t kInutilizacaoFaixaMaxima = 10000;

// A reply's text member as a column of the given size holds it: without NUL, cut to its characters ("" when it is
// not a text).
std::string InutilizacaoTexto(const ordered_json& dados, std::string_view key, size_t maxChars) {
    const auto it = dados.is_object() ? dados.find(key) : dados.end();
    if (it == dados.end() || !it->is_string()) return {};
    std::string limpo;
    for (const char c : it->get_ref<const std::string&>())
        if (c != '\0') limpo += c;
    return FiscalTrecho(TrimCopy(limpo), maxChars);
}

// The claim on the range, taken before the request goes out; the reply fills it in.
constexpr TSql kSqlInutilizacaoReservar{"fiscal.inutilizar.reservar", R"sql(
INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, motivo, modelo, em_processamento)
VALUES (:idemp, :serie, :num_ini, :num_fin, :ano, :motivo, :modelo, LOCALTIMESTAMP)
RETURNING id
)sql"};
constexpr TSql kSqlInutilizacaoGravar{"fiscal.inutilizar.gravar", R"sql(
UPDATE nfe.inutilizacao SET cstat = :cstat, xmotivo = :xmotivo, nprot = :nprot, dhretorno = NOW(),
                            em_processamento = NULL
 WHERE id = :id
)sql"};
constexpr TSql kSqlInutilizacaoAguardar{"fiscal.inutilizar.aguardar", R"sql(
UPDATE nfe.inutilizacao SET em_processamento = 'infinity' WHERE id = :id
)sql"};
constexpr TSql kSqlInutilizacaoLiberar{"fiscal.inutilizar.liberar", R"sql(
DELETE FROM nfe.inutilizacao WHERE id = :id AND cstat IS NULL
)sql"};
// A voiding of the range awaiting confirmation (a request that may have reached the authority), the range's own
// first: only a repeat of that very range can tell what became of it.
constexpr TSql kSqlInutilizacaoAguardando{"fiscal.inutilizar.aguardando", R"sql(
SELECT id, num_ini, num_fin, num_ini = :num_ini AND num_fin = :num_fin AS mesma_faixa FROM nfe.inutilizacao
 WHERE idemp = :idemp AND serie = :serie AND num_ini <= :num_fin AND num_fin >= :num_ini
   AND (modelo = :modelo OR (modelo IS NULL AND CAST(:modelo AS integer) IN (55, 65)))
   AND em_processamento = 'infinity'
 ORDER BY (num_ini = :num_ini AND num_fin = :num_fin) DESC, id
 LIMIT 1
)sql"};
// The repeat goes out under the waiting row's claim: its reply settles that row, never a new one beside it.
constexpr TSql kSqlInutilizacaoRetomar{"fiscal.inutilizar.retomar", R"sql(
UPDATE nfe.inutilizacao SET em_processamento = LOCALTIMESTAMP, ano = :ano, motivo = :motivo
 WHERE id = :id AND em_processamento = 'infinity'
RETURNING id
)sql"};
// A confirmed voiding answers for the earlier requests of numbers inside its range: they no longer claim them.
constexpr TSql kSqlInutilizacaoAssentar{"fiscal.inutilizar.assentar", R"sql(
UPDATE nfe.inutilizacao
   SET em_processamento = NULL,
       xmotivo = 'Resolvida pela inutilização ' || CAST(:id AS text) || ' (cStat ' || CAST(:cstat AS text) || ')'
 WHERE idemp = :idemp AND serie = :serie AND num_ini >= :num_ini AND num_fin <= :num_fin
   AND (modelo = :modelo OR (modelo IS NULL AND CAST(:modelo AS integer) IN (55, 65)))
   AND em_processamento = 'infinity' AND cstat IS NULL AND id <> :id
)sql"};
// Another voiding out at the service for a number of the range. Rows older than the model column are the NF-e
// family's.
constexpr TSql kSqlInutilizacaoEmCurso{"fiscal.inutilizar.em_curso", R"sql(
SELECT num_ini, num_fin FROM nfe.inutilizacao
 WHERE idemp = :idemp AND serie = :serie AND num_ini <= :num_fin AND num_fin >= :num_ini
   AND (modelo = :modelo OR (modelo IS NULL AND CAST(:modelo AS integer) IN (55, 65)))
   AND em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes' AND em_processamento <> 'infinity'
 LIMIT 1
)sql"};

// A recorded voiding of a number of the range: those numbers are already voided and never go out again.
constexpr TSql kSqlInutilizacaoFeita{"fiscal.inutilizar.feita", R"sql(
SELECT num_ini, num_fin FROM nfe.inutilizacao
 WHERE idemp = :idemp AND serie = :serie AND num_ini <= :num_fin AND num_fin >= :num_ini
   AND (modelo = :modelo OR (modelo IS NULL AND CAST(:modelo AS integer) IN (55, 65)))
   AND (cstat = 102 OR (cstat = 256 AND num_ini = num_fin))
 ORDER BY num_ini
 LIMIT 1
)sql"};

// A number a reply's member gives, however written (a JSON integer, or a text of digits with the CNPJ's marks): nullopt
// when it gives none (null, blank); -1 when it gives something that is no such number.
std::optional<int64_t> InutilizacaoNumeroDoMembro(const ordered_json& valor) {
    if (valor.is_null()) return std::nullopt;
    if (valor.is_number_unsigned()) {
        const uint64_t n = valor.get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(n);
    }
    if (valor.is_number_integer()) return valor.get<int64_t>() < 0 ? -1 : valor.get<int64_t>();
    if (!valor.is_string()) return -1;
    std::string digitos;
    for (const char c : valor.get_ref<const std::string&>()) {
        if (c >= '0' && c <= '9')
            digitos += c;
        else if (c != '.' && c != '/' && c != '-' && c != ' ')
            return -1;
    }
    if (digitos.empty()) return std::nullopt;
    int64_t n = 0;
    const auto [fim, ec] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), n);
    return ec == std::errc() && fim == digitos.data() + digitos.size() ? n : -1;
}

// What the voiding sent, by the names a reply gives its fields (lower case): the year by its last two digits, as
// the authority writes it.
struct TInutilizacaoEnviada {
    int64_t NumInicial, NumFinal, Serie, Modelo, Ano, Cnpj;
    std::optional<int64_t> Esperado(std::string_view nome) const {
        if (nome == "nnfini" || nome == "nctini" || nome == "num_inicial" || nome == "numinicial") return NumInicial;
        if (nome == "nnffin" || nome == "nctfin" || nome == "num_final" || nome == "numfinal") return NumFinal;
        if (nome == "serie") return Serie;
        if (nome == "mod" || nome == "modelo") return Modelo;
        if (nome == "ano") return Ano % 100;
        if (nome == "cnpj") return Cnpj;
        return std::nullopt;
    }
};

// The authority's word on the range itself rather than on this request: 256, a number of the range stands voided
// already (the protocol is that earlier voiding's, which the reply does not give); 563, it already holds a voiding
// request of this range (one of ours whose reply was lost). Neither is a refusal that frees the numbers.
constexpr int kInutilizacaoFaixaJaInutilizada = 256;
constexpr int kInutilizacaoPedidoJaRecebido = 563;

// An error envelope the service answered whose data carries one of those codes: the authority's word all the same.
bool InutilizacaoPalavraSobreFaixa(const ordered_json& dados) {
    TFiscalContrato sonda(dados);
    const std::optional<int> codigo = sonda.Codigo("cStat", true, true);
    return sonda.Cumprido() && (codigo == kInutilizacaoFaixaJaInutilizada || codigo == kInutilizacaoPedidoJaRecebido);
}

// A claim that went out for nothing is given up; one that an earlier request left waiting keeps waiting.
TServerResponse LiberarReservaInutilizacao(B& cmd, int64_t reserva, bool retomada, const TServerResponse& r) {
    try {
        cmd.ExecuteCommand(retomada ? kSqlInutilizacaoAguardar : kSqlInutilizacaoLiberar, {{"id", reserva}});
    } catch (const std::exception& e) {
        Logger().Error(std::string("[Fiscal] Erro ao liberar a reserva da inutilização: ") + e.what());
    }
    return r;
}
}  // namespace

TServerResponse FiscalInutilizar(
    TCommandBase& cmd,
    ordered_json& params,
    const TFiscalFamiliaInutilizacao& familia,
    std::string_view cnpj,
    const std::function<TServerResponse(ordered_json&, TFiscalDesfecho&)>& enviar
) {
    int numInicial = 0;
    int numFinal = 0;
    int ano = 0;
    std::string motivo;
    try {
        // A number that cannot be read, or lies beyond what the authority's field holds, is refused: taken as
        // absent it would void another range than the one asked for.
        numInicial = static_cast<int>(
            B::ReadWholeNumber(params, "num_inicial", -kInutilizacaoNumeroMaximo, kInutilizacaoNumeroMaximo, 0)
        );
        numFinal = static_cast<int>(
            B::ReadWholeNumber(params, "num_final", -kInutilizacaoNumeroMaximo, kInutilizacaoNumeroMaximo, 0)
        );
        ano = static_cast<int>(B::ReadWholeNumber(params, "ano", INT32_MIN, INT32_MAX, 0));
        motivo = B::ReadText(params, "motivo");
    } catch (const std::invalid_argument& e) {
        return B::Fail(fmt::format("{}: nada foi enviado", e.what()));
    }
    // The series goes out as the number checked here, never as the client wrote it.
    const auto serieLida = params.find("serie");
    const bool semSerie = serieLida == params.end() || serieLida->is_null() ||
                          (serieLida->is_string() && serieLida->get_ref<const std::string&>().empty());
    const std::optional<int64_t> serieValida =
        semSerie ? std::optional<int64_t>(0) : FiscalInteiroNaFaixa(*serieLida, 0, kInutilizacaoSerieMaxima);
    const int serie = static_cast<int>(serieValida.value_or(0));
    if (numInicial < 1) return B::Fail("num_inicial obrigatório");
    // Absent or 0: the one number; below 0 it is no last number of the range.
    if (numFinal == 0) numFinal = numInicial;
    if (numFinal < numInicial) return B::Fail("num_final deve ser >= num_inicial");
    if (const int64_t quantos = int64_t{numFinal} - numInicial + 1; quantos > kInutilizacaoFaixaMaxima)
        return B::Fail(fmt::format(
            "Faixa de {} números: a SEFAZ inutiliza no máximo {} números por pedido; divida a faixa: nada foi enviado",
            quantos,
            kInutilizacaoFaixaMaxima
        ));
    if (!serieValida)
        return B::Fail(
            fmt::format("serie deve ser um número inteiro de 1 a {}: nada foi enviado", kInutilizacaoSerieMaxima)
        );
    if (serie < 1) return B::Fail("serie obrigatório");
    if (FiscalContarCaracteres(motivo) < kInutilizacaoMinMotivo)
        return B::Fail("Motivo deve ter pelo menos 15 caracteres");
    if (FiscalContarCaracteres(motivo) > kInutilizacaoMaxMotivo)
        return B::Fail(fmt::format("Motivo deve ter no máximo {} caracteres: nada foi enviado", kInutilizacaoMaxMotivo)
        );
    if (std::string recusa = FiscalRecusaTextoEvento(params, "motivo", kInutilizacaoMaxMotivo); !recusa.empty())
        return B::Fail(std::move(recusa));
    const int idemp = cmd.CurrentCompanyID();
    const int modeloPadrao = familia.Modelos[0];
    int modelo = modeloPadrao;
    int64_t reserva = 0;
    bool retomada = false;
    int anoGravado = 0;
    try {
        // The authority voids numbers of the current year or the one before (four digits, or their last two).
        const int anoAtual = LocalTime(SystemNow()).Year;
        if (ano == 0) ano = anoAtual;
        if (ano != anoAtual && ano != anoAtual - 1 && ano != anoAtual % 100 && ano != (anoAtual - 1) % 100)
            return B::Fail(fmt::format(
                "Ano {} não pode ser inutilizado: use {} ou {}: nada foi enviado", ano, anoAtual, anoAtual - 1
            ));
        // A year is stored in one form, four digits, however the request wrote it (it goes out as written).
        anoGravado = ano >= 100 ? ano : ano == anoAtual % 100 ? anoAtual : anoAtual - 1;
        if (cnpj.empty()) return B::Fail("CNPJ da empresa não disponível");
        FiscalGarantirInutilizacao(cmd);
        // Numbers are voided for the company itself, never for a CNPJ a request names.
        params["cnpj"] = std::string(cnpj);
        params["ano"] = ano;
        params["num_inicial"] = numInicial;
        params["num_final"] = numFinal;
        params["serie"] = serie;
        // The company's environment, never the request's.
        for (const char* key : {"ambiente", "tpamb", "nfe_id"}) params.erase(key);
        // Only the models of this family: every check and claim below is keyed on the model that goes out.
        if (params.contains("modelo")) {
            try {
                modelo = static_cast<int>(B::ReadWholeNumber(params, "modelo", 0, 99, 0));
            } catch (const std::invalid_argument&) {
                modelo = 0;  // refused below as a model not of the family
            }
        }
        if (modelo < 1 || std::find(familia.Modelos.begin(), familia.Modelos.end(), modelo) == familia.Modelos.end())
            return B::Fail(std::string(familia.RecusaModelo));
        params["modelo"] = modelo;
        // Checked and claimed at once, under the family's lock: a sign or send of a number of the range is refused
        // from here on (the take reads the claim), and one already taken shows here as its document.
        std::string recusa;
        cmd.InTransaction(TAdvisoryKey{familia.Trava, idemp}, [&](TTransaction& tx) {
            // The authority keys a voiding by the issuer's state as a send does: an issuer it cannot place voids
            // nothing, and claims nothing.
            if (!(recusa = FiscalRecusaEmpresaEmitente(tx, idemp)).empty()) return;
            const TSqlParams faixa{
                {"idemp", idemp}, {"serie", serie}, {"num_ini", numInicial}, {"num_fin", numFinal}, {"modelo", modelo}};
            if (const std::optional<ordered_json> ocupado = tx.QueryOne(familia.NumeroEmUso, faixa)) {
                recusa = fmt::format(
                    "Número {} pertence à {} {} ({}): não pode ser inutilizado",
                    B::ReadInt(*ocupado, "numero"),
                    familia.Documento,
                    B::ReadInt64(*ocupado, "id"),
                    B::ReadText(*ocupado, "motivo")
                );
                return;
            }
            if (const std::optional<ordered_json> feita = tx.QueryOne(kSqlInutilizacaoFeita, faixa)) {
                recusa = fmt::format(
                    "Números {} a {} da série {} já estão inutilizados: nada foi enviado",
                    B::ReadInt(*feita, "num_ini"),
                    B::ReadInt(*feita, "num_fin"),
                    serie
                );
                return;
            }
            if (const std::optional<ordered_json> outra = tx.QueryOne(kSqlInutilizacaoEmCurso, faixa)) {
                recusa = fmt::format(
                    "Inutilização dos números {} a {} em processamento: aguarde o retorno",
                    B::ReadInt(*outra, "num_ini"),
                    B::ReadInt(*outra, "num_fin")
                );
                return;
            }
            TSqlParams linha = faixa;
            linha.push_back({"ano", anoGravado});
            linha.push_back({"motivo", motivo});
            if (const std::optional<ordered_json> espera = tx.QueryOne(kSqlInutilizacaoAguardando, faixa)) {
                // Another range over these numbers would leave that request's claim undecided for good.
                if (!B::ReadBool(*espera, "mesma_faixa")) {
                    recusa = fmt::format(
                        "Inutilização dos números {} a {} aguardando confirmação do VexaFiscal: repita-a com a "
                        "mesma faixa para confirmar o resultado: nada foi enviado",
                        B::ReadInt(*espera, "num_ini"),
                        B::ReadInt(*espera, "num_fin")
                    );
                    return;
                }
                const std::optional<ordered_json> id = tx.QueryOne(
                    kSqlInutilizacaoRetomar,
                    {{"id", B::ReadInt64(*espera, "id")}, {"ano", anoGravado}, {"motivo", motivo}}
                );
                reserva = id ? B::ReadInt64(*id, "id") : 0;
                retomada = true;
                return;
            }
            const std::optional<ordered_json> id = tx.QueryOne(kSqlInutilizacaoReservar, linha);
            reserva = id ? B::ReadInt64(*id, "id") : 0;
        });
        if (!recusa.empty()) return B::Fail(std::move(recusa));
    } catch (const std::exception& e) {
        cmd.LogError("fiscal.inutilizar", e);
        return B::Fail(std::string("Erro ao preparar inutilizar: ") + AnswerText(e));
    }

    TFiscalDesfecho desfecho = fdRespondido;
    TServerResponse r = enviar(params, desfecho);
    // The reply by its contract: a certain refusal, or a code (and, for a voiding, its 15-digit protocol). A failure
    // whose data still carries a code, or a success without a readable one, tells nothing certain: the numbers stay
    // claimed until a repeat confirms the outcome. The authority's word on the range (256, 563) is read in either
    // envelope.
    TFiscalContrato contrato(r.Data);
    std::optional<int> cStat;
    const std::string xMotivo = InutilizacaoTexto(r.Data, "xMotivo", 255);
    if (r.Status == rsSuccess || (desfecho != fdIncerto && InutilizacaoPalavraSobreFaixa(r.Data))) {
        cStat = contrato.Codigo("cStat", true, true);
        if (!cStat && contrato.Cumprido()) contrato.Quebrar("resposta sem cStat");
        // The authority holds a request of the range: its outcome is that request's, which only a repeat under
        // this claim can learn. The numbers stay claimed, never refused nor claimed again.
        if (cStat == kInutilizacaoPedidoJaRecebido)
            contrato.Quebrar(
                fmt::format("cStat {} (a SEFAZ já tem um pedido de inutilização desta faixa): {}", *cStat, xMotivo)
            );
        if (const std::string nProt = TrimCopy(contrato.Texto("nProt")); cStat == 102) {
            FiscalExigirProtocoloDoRegistro(contrato, nProt, "inutilização");
            // The voiding's protocol is its own, never one the tenant holds for another event.
            if (contrato.Cumprido())
                FiscalExigirProtocoloProprio(cmd, contrato, nProt, {frInutilizacao, reserva, fpInutilizacao});
        }
        // A reply that names another range, series, model, year or CNPJ is not this voiding's.
        const TInutilizacaoEnviada enviada{
            numInicial, numFinal, serie, modelo, ano, InutilizacaoNumeroDoMembro(std::string(cnpj)).value_or(-1)};
        if (const std::string membro = FiscalMembroRecusadoNaResposta(
                r.Data,
                [&](std::string_view nome, const ordered_json& valor) {
                    const std::optional<int64_t> esperado = enviada.Esperado(nome);
                    if (!esperado) return false;
                    const std::optional<int64_t> dito = InutilizacaoNumeroDoMembro(valor);
                    return dito && (nome == "ano" ? *dito % 100 : *dito) != *esperado;
                }
            );
            !membro.empty())
            contrato.Quebrar(membro + ": a resposta fala de outra inutilização");
    } else if (desfecho != fdIncerto && !r.Data.contains("cStat") && !r.Data.contains("nProt")) {
        return LiberarReservaInutilizacao(cmd, reserva, retomada, r);
    } else {
        contrato.Quebrar(r.Message);
    }
    bool gravado = false;
    const int codigo = cStat.value_or(0);
    // The numbers stand voided: by this request (102), or by an earlier one the authority already holds (256). A 256
    // only says some number of the range is voided: it settles a range of one number, and refuses a wider one, whose
    // other numbers stay free.
    const bool faixaComInutilizada = codigo == kInutilizacaoFaixaJaInutilizada && numFinal > numInicial;
    const bool inutilizada = codigo == 102 || (codigo == kInutilizacaoFaixaJaInutilizada && !faixaComInutilizada);
    if (contrato.Cumprido() && cStat) {
        try {
            // The authority's answer is recorded with its code. What the columns cannot hold (a NUL, an over-long
            // text) is cleaned or cut; the verdict is kept. A 256 carries no protocol of this request.
            const std::string nProt = InutilizacaoTexto(r.Data, "nProt", 20);
            gravado = cmd.InTransaction([&](TTransaction& tx) {
                if (codigo == 102) FiscalGuardarProtocoloProprio(tx, nProt, {frInutilizacao, reserva, fpInutilizacao});
                const TSqlValue protocolo =
                    codigo == kInutilizacaoFaixaJaInutilizada ? TSqlValue(nullptr) : TSqlValue(nProt);
                const bool feito = tx.Command(
                                       kSqlInutilizacaoGravar,
                                       {{"id", reserva}, {"cstat", codigo}, {"xmotivo", xMotivo}, {"nprot", protocolo}}
                                   ) > 0;
                if (feito && inutilizada)
                    tx.Command(
                        kSqlInutilizacaoAssentar,
                        {{"id", reserva},
                         {"cstat", codigo},
                         {"idemp", idemp},
                         {"serie", serie},
                         {"num_ini", numInicial},
                         {"num_fin", numFinal},
                         {"modelo", modelo}}
                    );
                return feito;
            });
        } catch (const std::exception& e) {
            Logger().Error(std::string("[Fiscal] Erro ao salvar inutilização no banco: ") + e.what());
        }
    }
    if (!gravado) {
        Logger().Warning(fmt::format(
            "[Fiscal] Inutilização sem resultado gravado | reserva={} | resposta={}",
            reserva,
            r.Data.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
        ));
        try {
            cmd.ExecuteCommand(kSqlInutilizacaoAguardar, {{"id", reserva}});
        } catch (const std::exception& e) {
            Logger().Error(std::string("[Fiscal] Erro ao manter a reserva da inutilização: ") + e.what());
        }
        return B::Fail(fmt::format(
            "Inutilização sem resultado confirmado ({}): os números {} a {} seguem reservados; repita a "
            "inutilização para confirmar",
            contrato.Cumprido() ? std::string("resposta não gravada") : contrato.Falha(),
            numInicial,
            numFinal
        ));
    }
    if (faixaComInutilizada)
        return B::Fail(fmt::format(
            "A faixa {} a {} da série {} tem número já inutilizado na SEFAZ (cStat {}: {}): nenhum número foi "
            "inutilizado; inutilize os números em separado",
            numInicial,
            numFinal,
            serie,
            codigo,
            xMotivo
        ));
    if (!inutilizada)
        return B::Fail(fmt::format(
            "A SEFAZ não homologou a inutilização (cStat {}: {}): os números não foram inutilizados", codigo, xMotivo
        ));
    if (codigo == kInutilizacaoFaixaJaInutilizada) {
        r.Status = rsSuccess;
        r.Message = fmt::format(
            "Números {} a {} da série {} já constam inutilizados na SEFAZ (cStat {}: {}): registrados como "
            "inutilizados, sem protocolo desta inutilização",
            numInicial,
            numFinal,
            serie,
            codigo,
            xMotivo
        );
    }
    if (familia.FaixaNaResposta) {
        r.Data["serie"] = serie;
        r.Data["num_inicial"] = numInicial;
        r.Data["num_final"] = numFinal;
    }
    return r;
}
