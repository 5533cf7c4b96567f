#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TCommandBase;
class TTransaction;

// Document kinds, fiscal and operational statuses of the index, stored exactly as written.
inline constexpr std::string_view TD_NFE = "NFE";
inline constexpr std::string_view TD_NFCE = "NFCE";
inline constexpr std::string_view TD_CTE = "CTE";
inline constexpr std::string_view TD_MDFE = "MDFE";
inline constexpr std::string_view TD_NFSE = "NFSE";
inline constexpr std::string_view SF_RASCUNHO = "RASCUNHO";
inline constexpr std::string_view SF_ASSINADO = "ASSINADO";
inline constexpr std::string_view SF_TRANSMITIDO = "TRANSMITIDO";
inline constexpr std::string_view SF_AUTORIZADO = "AUTORIZADO";
inline constexpr std::string_view SF_CANCELADO = "CANCELADO";
inline constexpr std::string_view SF_REJEITADO = "REJEITADO";
inline constexpr std::string_view SF_DENEGADO = "DENEGADO";
inline constexpr std::string_view SF_INUTILIZADO = "INUTILIZADO";
inline constexpr std::string_view SO_PENDENTE = "PENDENTE";
inline constexpr std::string_view SO_EM_VIAGEM = "EM_VIAGEM";
inline constexpr std::string_view SO_ENCERRADO = "ENCERRADO";
inline constexpr std::string_view SO_CONCLUIDO = "CONCLUIDO";

enum TFiscalOrigem { foERP = 0, foPDV = 1, foImportado = 2, foMigrado = 3, foAPI = 4 };

struct TFiscalDocParams {
    int32_t Empresa = 0;
    std::string Tipo;
    int16_t Modelo = 0;
    int64_t IdDocumento = 0;
    int32_t Numero = 0;
    int32_t Serie = 0;
    std::string Chave;
    std::string Protocolo;
    std::string DataEmissao;
    int32_t ClienteId = 0;
    std::string NomeCliente;
    std::string CpfCnpj;
    double ValorTotal = 0;
    std::string StatusFiscal;
    std::string StatusOperacional;
    int16_t Ambiente = 0;
    TFiscalOrigem Origem = foERP;
    bool PossuiXML = false;
    bool PossuiPDF = false;
};

// Writer of the index fiscal.documento through a command's query helpers (its session, company and connection).
// No operation raises: a failure is logged as a warning and the document's own operation goes on.
class TFiscalDocumentoIndex {
public:
    explicit TFiscalDocumentoIndex(TCommandBase& cmd) : FCmd(cmd) {}

    // The new row's id; 0 when the row existed (it keeps its values) or the insert failed.
    int64_t Inserir(const TFiscalDocParams& p);
    void Atualizar(int64_t fiscalDocId, const TFiscalDocParams& p);
    void AtualizarStatus(int64_t fiscalDocId, std::string_view statusFiscal, std::string_view statusOperacional);
    void AtualizarXML(int64_t fiscalDocId, bool possuiXML);
    void Excluir(int64_t fiscalDocId);
    // 0 when there is no such row or the query failed.
    int64_t BuscarId(std::string_view tipo, int64_t idDocumento, int empresa);

    static std::string OrigemToStr(TFiscalOrigem o);

    // Inside the document's own transaction, so a bin or a restore and its index row never part: failures raise and
    // roll both back. An existing row is kept as it is.
    static void InserirEm(TTransaction& tx, const TFiscalDocParams& p);
    static void ExcluirEm(TTransaction& tx, std::string_view tipo, int64_t idDocumento, int empresa);

private:
    TCommandBase& FCmd;
};
