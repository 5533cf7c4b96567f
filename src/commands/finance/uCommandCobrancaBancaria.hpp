#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"

// Module "cobranca": one boleto per receivable title, generated, registered, queried and cancelled through the fiscal
// service (the fiscal gateway's ProxyFiscal), and the remittance batches of generated boletos handed to an outside
// file generator. Every statement is limited to the session's company.
class TCommandCobrancaBancaria : public TCommandFiscal {
public:
    using TCommandFiscal::TCommandFiscal;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The boleto described as INI text for the service; raises "Cobrança não encontrada" or a cedente refusal.
    std::string GerarIniTitulo(int64_t id);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessTitulosDisponiveis(const ordered_json& params);
    TServerResponse ProcessPreparar(const ordered_json& params);
    TServerResponse ProcessSolicitarDocumento(const ordered_json& params);
    TServerResponse ProcessRegistrar(const ordered_json& params);
    TServerResponse ProcessConsultar(const ordered_json& params);
    TServerResponse ProcessObterPDF(const ordered_json& params);
    TServerResponse ProcessConfirmarDocumento(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessListarRemessas(const ordered_json& params);
    TServerResponse ProcessCriarRemessa(const ordered_json& params);
    TServerResponse ProcessSolicitarRemessa(const ordered_json& params);
    TServerResponse ProcessConfirmarRemessa(const ordered_json& params);
    TServerResponse ProcessMarcarEnviada(const ordered_json& params);

    // One exchange with the service ("gerar", "registrar", "consultar", "cancelar") for a boleto; its failures are
    // answered here and recorded on the boleto.
    TServerResponse ExecutarVexaFiscal(int64_t id, std::string_view operacao, TFiscalReserva& reserva);
    // A certain failure of an exchange, recorded on the boleto with the end of its mark.
    TServerResponse Falhar(int64_t id, std::string_view operacao, const std::string& erro, TFiscalReserva& reserva);
    // The [AUDIT] line of an outside generator's report, with the values it reported. Written at the file log's
    // level: the report came from outside the service exchange.
    void RegistrarAuditoria(std::string_view acao, std::string_view valores) const;
    // The refusal for a boleto that reaches the bank by a remittance file: one of the company's batches past
    // preparation (its file handed out, made or sent) holds it, or any batch that is not a failed one when
    // `mesmoEmPreparacao`. Empty when none does.
    std::string RemessaQueLeva(int64_t id, bool mesmoEmPreparacao);
    // Why a typeable line or barcode given for the boleto is not its own ("" when it may be): another boleto of the
    // tenant holds it, or it names another barcode, bank or amount. Read under the charge's lock, held to the end of
    // `tx`: the codes are stored in that transaction, so two boletos never both take one charge.
    std::string CodigosDeOutroBoleto(TTransaction& tx, int64_t id, std::string_view linha, std::string_view barras);
};
