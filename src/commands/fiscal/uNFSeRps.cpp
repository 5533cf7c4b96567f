/*
 * Builds the INI texts for a service invoice: one to issue it, one to cancel it and two to query
 * it. MontarRpsINI works out the date once and then runs one writer per section over the same row
 * and the same TFiscalIni, so the order of its calls is the order of the text. The other three
 * functions fill a single section straight from their arguments. Texto is taken from the builder
 * as the last step, and the builder is not used after that.
 */
#include "commands/fiscal/uNFSeRps.hpp"

#include <fmt/format.h>

#include <vector>

#include "commands/fiscal/uFiscalIni.hpp"
#include "commands/uCommandBase.hpp"

namespace {
std::string Txt(const ordered_json& row, std::string_view key) {
    return TCommandBase::ReadText(row, key);
}
double Num(const ordered_json& row, std::string_view key) {
    return TCommandBase::ReadDecimal(row, key, 0);
}
int64_t Int(const ordered_json& row, std::string_view key, int64_t def) {
    return TCommandBase::ReadInt64(row, key, def);
}

// The batch holds a single RPS, so its number and quantity are constants; sending a second one
// would mean changing QuantidadeRps and adding a section beside RPS001.
void Lote(TFiscalIni& ini, const ordered_json& row) {
    ini.Secao("Lote");
    ini.Valor("NumeroLote", "1");
    ini.Valor("CpfCnpj", Txt(row, "emit_cnpj"));
    ini.Valor("InscricaoMunicipal", "");
    ini.Valor("QuantidadeRps", "1");
    ini.Vazia();
}

// The date arrives already converted and serves both as DataEmissao and as Competencia. Series,
// type and regime pass 1 as their fallback, while the number passes 0.
void Rps(TFiscalIni& ini, const ordered_json& row, const std::string& data) {
    ini.Secao("RPS001");
    ini.Valor("Numero", Int(row, "numero", 0));
    ini.Valor("Serie", Int(row, "serie", 1));
    ini.Valor("Tipo", Int(row, "tipo", 1));
    ini.Valor("DataEmissao", data);
    ini.Valor("NaturezaOperacao", "1");
    ini.Valor("RegimeEspecialTributacao", Int(row, "nfse_regime", 1));
    ini.Valor("OptanteSimplesNacional", "1");
    ini.Valor("IncentivadorCultural", "2");
    ini.Valor("Status", "1");
    ini.Valor("Competencia", data);
    ini.Vazia();
}

void Prestador(TFiscalIni& ini, const ordered_json& row) {
    ini.Secao("Prestador");
    ini.Valor("CpfCnpj", Txt(row, "emit_cnpj"));
    ini.Valor("InscricaoMunicipal", "");
    ini.Valor("RazaoSocial", Txt(row, "emit_razao"));
    ini.Valor("Endereco", Txt(row, "end"));
    ini.Valor("EnderecoNumero", Txt(row, "num"));
    ini.Valor("Bairro", Txt(row, "bairro"));
    ini.Valor("CodigoMunicipio", Txt(row, "codmuncp"));
    ini.Valor("UF", Txt(row, "uf"));
    ini.Valor("CEP", Txt(row, "cep"));
    ini.Vazia();
}

void Tomador(TFiscalIni& ini, const ordered_json& row) {
    // The CNPJ wins when both documents are filled; the CPF is used only when the CNPJ is empty.
    const std::string cnpj = Txt(row, "tomador_cnpj");
    ini.Secao("Tomador");
    ini.Valor("CpfCnpj", cnpj.empty() ? Txt(row, "tomador_cpf") : cnpj);
    ini.Valor("RazaoSocial", Txt(row, "tomador_razao"));
    ini.Valor("InscricaoEstadual", Txt(row, "tomador_inscst"));
    ini.Valor("Endereco", Txt(row, "tomador_end"));
    ini.Valor("EnderecoNumero", Txt(row, "tomador_num"));
    ini.Valor("Bairro", Txt(row, "tomador_bairro"));
    ini.Valor("CodigoMunicipio", Txt(row, "tomador_codmuncp"));
    ini.Valor("UF", Txt(row, "tomador_uf"));
    ini.Valor("CEP", Txt(row, "tomador_cep"));
    ini.Valor("Contato", Txt(row, "tomador_contato"));
    ini.Valor("Email", Txt(row, "tomador_email"));
    ini.Vazia();
}

void Servico(TFiscalIni& ini, const ordered_json& row) {
    ini.Secao("Servico");
    ini.Valor("ItemListaServico", Txt(row, "srv_codigocnae"));
    ini.Valor("CodigoTributacaoMunicipio", "");
    ini.Valor("Discriminacao", Txt(row, "srv_discriminacao"));
    // The municipality of the service is the company's, from the same column as in the Prestador
    // section, not the tomador's.
    ini.Valor("CodigoMunicipio", Txt(row, "codmuncp"));
    ini.Valor("ExigibilidadeISS", Int(row, "exigibilidadeiss", 0));
    ini.Vazia();
}

void Valores(TFiscalIni& ini, const ordered_json& row) {
    ini.Secao("Valores");
    ini.Decimal("ValorServicos", Num(row, "valorservicos"), 2);
    ini.Decimal("ValorDeducoes", Num(row, "valordeducoes"), 2);
    ini.Decimal("ValorPis", Num(row, "valorpis"), 2);
    ini.Decimal("ValorCofins", Num(row, "valorcofins"), 2);
    ini.Decimal("ValorInss", Num(row, "valorinss"), 2);
    ini.Decimal("ValorIr", Num(row, "valorir"), 2);
    ini.Decimal("ValorCsll", Num(row, "valorcsll"), 2);
    // The flag is derived from the retained amount and has no column of its own: 12.50 gives "1"
    // and 0 gives "2".
    ini.Valor("IssRetido", Num(row, "valorissretido") > 0 ? "1" : "2");
    ini.Decimal("ValorIss", Num(row, "valoriss"), 2);
    ini.Decimal("ValorIssRetido", Num(row, "valorissretido"), 2);
    ini.Decimal("OutrasRetencoes", Num(row, "outrasretencoes"), 2);
    ini.Decimal("BaseCalculo", Num(row, "basecalculo"), 2);
    // The rate is passed with 4 decimals where the amounts have 2, so a rate such as 2.0125 is not
    // cut to two places.
    ini.Decimal("Aliquota", Num(row, "aliquota"), 4);
    ini.Decimal("ValorLiquidoNfse", Num(row, "valorliquidonfse"), 2);
    ini.Decimal("DescontoIncondicionado", Num(row, "dscincondicionado"), 2);
    ini.Decimal("DescontoCondicionado", Num(row, "dsccondicionado"), 2);
}
}  // namespace

std::string DataRps(std::string_view data, std::string_view hoje) {
    // The length test also protects the substr calls below, which throw when their start lies past
    // the end of the text. An empty date takes this path.
    if (data.size() < 10) return std::string(hoje);
    // Fixed positions are cut out: "2024-03-15T10:20" gives "15/03/2024", and whatever follows the
    // tenth character is ignored.
    return fmt::format("{}/{}/{}", data.substr(8, 2), data.substr(5, 2), data.substr(0, 4));
}

std::string MontarRpsINI(const ordered_json& row, std::string_view hoje) {
    // DataRps returns a string of its own, so no view of the temporary text from ReadText survives
    // this line.
    const std::string data = DataRps(TCommandBase::ReadText(row, "dtamss"), hoje);
    TFiscalIni ini;
    Lote(ini, row);
    Rps(ini, row, data);
    Prestador(ini, row);
    Tomador(ini, row);
    Servico(ini, row);
    Valores(ini, row);
    return std::move(ini).Texto();
}

std::string MontarCancelamentoINI(
    std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe, std::string_view motivo
) {
    TFiscalIni ini;
    ini.Secao("Cancelamento");
    ini.Valor("CpfCnpj", cnpj);
    ini.Valor("InscricaoMunicipal", "");
    ini.Valor("CodigoMunicipio", codMunicipio);
    ini.Valor("NumeroNFSe", numeroNFSe);
    // The cancellation code is fixed; only the reason text varies with the caller.
    ini.Valor("CodigoCancelamento", "1");
    ini.Valor("Motivo", motivo);
    return std::move(ini).Texto();
}

std::string MontarConsultaINI(std::string_view cnpj, std::string_view codMunicipio, std::string_view numeroNFSe) {
    TFiscalIni ini;
    ini.Secao("ConsultaNFSe");
    ini.Valor("CpfCnpj", cnpj);
    ini.Valor("InscricaoMunicipal", "");
    ini.Valor("CodigoMunicipio", codMunicipio);
    ini.Valor("NumeroNFSe", numeroNFSe);
    return std::move(ini).Texto();
}

std::string MontarConsultaRpsINI(
    std::string_view cnpj, std::string_view codMunicipio, int numero, int serie, int tipo
) {
    // The number, series and type correspond to Numero, Serie and Tipo of the RPS001 section, so
    // the caller has to pass the values written there, including a series or type that fell back
    // to 1.
    TFiscalIni ini;
    ini.Secao("ConsultaNFSePorRps");
    ini.Valor("CpfCnpj", cnpj);
    ini.Valor("InscricaoMunicipal", "");
    ini.Valor("CodigoMunicipio", codMunicipio);
    ini.Valor("NumeroRps", std::to_string(numero));
    ini.Valor("SerieRps", std::to_string(serie));
    ini.Valor("TipoRps", std::to_string(tipo));
    return std::move(ini).Texto();
}
