#include "commands/fiscal/uNFSeRps.hpp"

#include <fmt/format.h>

#include <vector>

#include "commands/uCommandBase.hpp"
#include "core/uIniSafe.hpp"

namespace {
// Lines joined with CR LF, one after the last too.
class TIni {
public:
    void Secao(std::string_view nome) { FTexto += fmt::format("[{}]\r\n", nome); }
    void Texto(std::string_view chave, std::string_view valor) {
        FTexto += fmt::format("{}={}\r\n", chave, IniSafe(valor));
    }
    void Inteiro(std::string_view chave, int64_t valor) { FTexto += fmt::format("{}={}\r\n", chave, valor); }
    void Valor(std::string_view chave, double valor) { FTexto += fmt::format("{}={:.2f}\r\n", chave, valor); }
    void Taxa(std::string_view chave, double valor) { FTexto += fmt::format("{}={:.4f}\r\n", chave, valor); }
    void Vazia() { FTexto += "\r\n"; }
    std::string Fim() { return std::move(FTexto); }

private:
    std::string FTexto;
};

std::string Txt(const ordered_json& row, std::string_view key) {
    return TCommandBase::ReadText(row, key);
}
double Num(const ordered_json& row, std::string_view key) {
    return TCommandBase::ReadDecimal(row, key, 0);
}
int64_t Int(const ordered_json& row, std::string_view key, int64_t def) {
    return TCommandBase::ReadInt64(row, key, def);
}

void Lote(TIni& ini, const ordered_json& row) {
    ini.Secao("Lote");
    ini.Texto("NumeroLote", "1");
    ini.Texto("CpfCnpj", Txt(row, "emit_cnpj"));
    ini.Texto("InscricaoMunicipal", "");
    ini.Texto("QuantidadeRps", "1");
    ini.Vazia();
}

void Rps(TIni& ini, const ordered_json& row, const std::string& data) {
    ini.Secao("RPS001");
    ini.Inteiro("Numero", Int(row, "numero", 0));
    ini.Inteiro("Serie", Int(row, "serie", 1));
    ini.Inteiro("Tipo", Int(row, "tipo", 1));
    ini.Texto("DataEmissao", data);
    ini.Texto("NaturezaOperacao", "1");
    ini.Inteiro("RegimeEspecialTributacao", Int(row, "nfse_regime", 1));
    ini.Texto("OptanteSimplesNacional", "1");
    ini.Texto("IncentivadorCultural", "2");
    ini.Texto("Status", "1");
    ini.Texto("Competencia", data);
    ini.Vazia();
}

void Prestador(TIni& ini, const ordered_json& row) {
    ini.Secao("Prestador");
    ini.Texto("CpfCnpj", Txt(row, "emit_cnpj"));
    ini.Texto("InscricaoMunicipal", "");
    ini.Texto("RazaoSocial", Txt(row, "emit_razao"));
    ini.Texto("Endereco", Txt(row, "end"));
    ini.Texto("EnderecoNumero", Txt(row, "num"));
    ini.Texto("Bairro", Txt(row, "bairro"));
    ini.Texto("CodigoMunicipio", Txt(row, "codmuncp"));
    ini.Texto("UF", Txt(row, "uf"));
    ini.Texto("CEP", Txt(row, "cep"));
    ini.Vazia();
}

void Tomador(TIni& ini, const ordered_json& row) {
    const std::string cnpj = Txt(row, "tomador_cnpj");
    ini.Secao("Tomador");
    ini.Texto("CpfCnpj", cnpj.empty() ? Txt(row, "tomador_cpf") : cnpj);
    ini.Texto("RazaoSocial", Txt(row, "tomador_razao"));
    ini.Texto("InscricaoEstadual", Txt(row, "tomador_inscst"));
    ini.Texto("Endereco", Txt(row, "tomador_end"));
    ini.Texto("EnderecoNumero", Txt(row, "tomador_num"));
    ini.Texto("Bairro", Txt(row, "tomador_bairro"));
    ini.Texto("CodigoMunicipio", Txt(row, "tomador_codmuncp"));
    ini.Texto("UF", Txt(row, "tomador_uf"));
    ini.Texto("CEP", Txt(row, "tomador_cep"));
    ini.Texto("Contato", Txt(row, "tomador_contato"));
    ini.Texto("Email", Txt(row, "tomador_email"));
    ini.Vazia();
}

void Servico(TIni& ini, const ordered_json& row) {
    ini.Secao("Servico");
    ini.Texto("ItemListaServico", Txt(row, "srv_codigocnae"));
    ini.Texto("CodigoTributacaoMunicipio", "");
    ini.Texto("Discriminacao", Txt(row, "srv_discriminacao"));
    ini.Texto("CodigoMunicipio", Txt(row, "codmuncp"));
    ini.Inteiro("ExigibilidadeISS", Int(row, "exigibilidadeiss", 0));
    ini.Vazia();
}

void Valores(TIni& ini, const ordered_json& row) {
    ini.Secao("Valores");
    ini.Valor("ValorServicos", Num(row, "valorservicos"));
    ini.Valor("ValorDeducoes", Num(row, "valordeducoes"));
    ini.Valor("ValorPis", Num(row, "valorpis"));
    ini.Valor("ValorCofins", Num(row, "valorcofins"));
    ini.Valor("ValorInss", Num(row, "valorinss"));
    ini.Valor("ValorIr", Num(row, "valorir"));
    ini.Valor("ValorCsll", Num(row, "valorcsll"));
    ini.Texto("IssRetido", Num(row, "valorissretido") > 0 ? "1" : "2");
    ini.Valor("ValorIss", Num(row, "valoriss"));
    ini.Valor("ValorIssRetido", Num(row, "valorissretido"));
    ini.Valor("OutrasRetencoes", Num(row, "outrasretencoes"));
    ini.Valor("BaseCalculo", Num(row, "basecalculo"));
    ini.Taxa("Aliquota", Num(row, "aliquota"));
    ini.Valor("ValorLiquidoNfse", Num(row, "valorliquidonfse"));
    ini.Valor("DescontoIncondicionado", Num(row, "dscincondicionado"));
    ini.Valor("DescontoCondicionado", Num(row, "dsccondicionado"));
}
}  // namespace

std::string DataRps(std::string_view data, std::string_view hoje) {
    if (data.size() < 10) return std::string(hoje);
    return fmt::format("{}/{}/{}", data.substr(8, 2), data.substr(5, 2), data.substr(0, 4));
}

std::string MontarRpsINI(const ordered_json& row, std::string_view hoje) {
    const std::string data = DataRps(TCommandBase::ReadText(row, "dtamss"), hoje);
    TIni ini;
    Lote(ini, row);
    Rps(ini, row, data);
    Prestador(ini, row);
    Tomador(ini, row);
    Servico(ini, row);
    Valores(ini, row);
    return ini.Fim();
}

std::string MontarCancelamentoINI(
    std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe, std::string_view motivo
) {
    TIni ini;
    ini.Secao("Cancelamento");
    ini.Texto("CpfCnpj", cnpj);
    ini.Texto("InscricaoMunicipal", "");
    ini.Texto("CodigoMunicipio", codMunicipio);
    ini.Texto("NumeroNFSe", numeroNFSe);
    ini.Texto("CodigoCancelamento", "1");
    ini.Texto("Motivo", motivo);
    return ini.Fim();
}

std::string MontarConsultaINI(std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe) {
    TIni ini;
    ini.Secao("ConsultaNFSe");
    ini.Texto("CpfCnpj", cnpj);
    ini.Texto("InscricaoMunicipal", "");
    ini.Texto("CodigoMunicipio", codMunicipio);
    ini.Texto("NumeroNFSe", numeroNFSe);
    return ini.Fim();
}
