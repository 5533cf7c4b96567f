#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"
#include "peers/uEmailCurl.hpp"

// The PIX settings that go into every BR Code of a company.
struct TConfigPix {
    std::string ChavePix;
    std::string NomeTitular;
    std::string Cidade;
};

// A reference month of the charges.
struct TMesRef {
    int Mes = 0;
    int Ano = 0;
};

// Module "cobrancapix": monthly PIX charge schedules, their runs by e-mail, the send history and re-sends.
class TCommandCobrancaPix : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The static BR Code: one TLV element, the CRC-16/CCITT-FALSE, the whole code and its picture's address.
    static std::string BuildTLV(std::string_view id, std::string_view value);
    static uint16_t CalcularCRC16(std::string_view text);
    static std::string GerarPixPayload(
        std::string_view chave, std::string_view nome, std::string_view cidade, double valor, std::string_view txid
    );
    static std::string GerarQRCodeURL(std::string_view codigo);

    static std::string MontarEmailHTML(
        std::string_view nomeCliente,
        std::string_view valor,
        std::string_view vencimento,
        std::string_view codigoPix,
        std::string_view txid,
        std::string_view mesAno
    );
    // True when curl reported success; never raises.
    static bool EnviarEmail(
        std::string_view destinatario,
        std::string_view nome,
        std::string_view assunto,
        std::string_view html,
        const TConfigSMTP& smtp
    );
    // curl's exit code (0 sent, -1 when curl could not be run or the address was refused); never raises.
    static int EnviarEmailCodigo(
        std::string_view destinatario,
        std::string_view nome,
        std::string_view assunto,
        std::string_view html,
        const TConfigSMTP& smtp
    );
    // "PIX" + customer + "C" + schedule + month, cut to 25 bytes.
    static std::string MontarTxid(std::string_view idfav, int idProg, std::string_view mesref);
    // An amount as "1.234,56".
    static std::string FormatarValor(double valor);
    // A reference month however it is spelt ("012026", "01/2026", "1/2026", "01/26", " 1.2026 "); none for any
    // other text, so a month is never guessed.
    static std::optional<TMesRef> LerMesRef(std::string_view texto);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessAtivar(const ordered_json& params);
    TServerResponse ProcessDesativar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessProcessar(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);
    TServerResponse ProcessReenviar(const ordered_json& params);
    TServerResponse ProcessBuscarCliente(const ordered_json& params);
    TServerResponse ProcessExcluirHistorico(const ordered_json& params);

    struct TResumoProcessamento {
        int Enviados = 0;
        int Erros = 0;
        int Adiadas = 0;     // due charges left for the next run
        std::string Motivo;  // why they were left
    };
    // A charge claimed for sending: its history row is committed before the mail leaves.
    struct TEnvioPix {
        int64_t IdHist = 0;
        std::string Email;
        std::string Nome;
        std::string Assunto;
        std::string Html;
    };
    // What claiming a due charge decided: a mail to send, an error already recorded, or nothing (sent meanwhile).
    struct TReservaPix {
        bool Erro = false;
        std::optional<TEnvioPix> Envio;
    };
    // Every due schedule of the month: each claimed in a short transaction of its own, then mailed with no
    // transaction open, then its outcome recorded in another.
    TResumoProcessamento ProcessarPendentes(const TMesRef& mes, const TConfigPix& pix, const TConfigSMTP& smtp);
    TServerResponse MudarAtivo(const ordered_json& params, std::string_view ativo, std::string_view action);
    // Claims one due schedule of a run (inside the caller's transaction).
    TReservaPix ReservarCobranca(
        const ordered_json& cobranca, std::string_view mesref, const TMesRef& mes, const TConfigPix& pix
    );
    // Mails a claimed charge and records the outcome: the curl code, none when a resend holds the charge or sent it.
    std::optional<int> EnviarReservado(const TEnvioPix& envio, const TConfigSMTP& smtp);
    TConfigPix ObterConfigPix();
    TConfigSMTP ObterConfigSMTP();
};
