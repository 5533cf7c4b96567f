#include "commands/finance/uBoletoIni.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/uplatform.hpp"

std::string FormatarDecimal(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);  // fmt ignores the locale: the separator is a point
}

std::optional<double> PercentualDoTexto(std::string_view text) {
    std::string t = TrimCopy(text);
    if (t.empty()) return 0.0;
    if (const size_t comma = t.find(','); comma != std::string::npos) t[comma] = '.';
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars reads "nan" and "inf" too: the INI would carry them as they are.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

double LerPercentual(std::string_view text) {
    return PercentualDoTexto(text).value_or(0);
}

std::string NumeroBanco(std::string_view bancoCodigo, int cobbanco) {
    const std::string codigo = TrimCopy(bancoCodigo);
    if (!codigo.empty()) return codigo;
    return fmt::format("{:03d}", cobbanco);
}

std::string NossoNumeroBoleto(int bancoLegado, int64_t tituloId, std::string_view convenio) {
    switch (bancoLegado) {
        case 3:
            return fmt::format("{:07d}", tituloId);
        case 8:
            return fmt::format("{}{}", convenio, tituloId);
        case 11:
            return fmt::format("{:05d}", tituloId);
        default:
            return fmt::format("{:011d}", tituloId);
    }
}

namespace {
class TIniTexto {
public:
    void Secao(std::string_view nome) { fmt::format_to(std::back_inserter(FTexto), "[{}]\r\n", nome); }
    void Linha(std::string_view chave, std::string_view valor) {
        fmt::format_to(std::back_inserter(FTexto), "{}={}\r\n", chave, valor);
    }
    void Seguro(std::string_view chave, std::string_view valor) { Linha(chave, IniSafe(valor)); }
    std::string Texto() && { return std::move(FTexto); }

private:
    std::string FTexto;
};

// Digits of a CNPJ are more than 11 once its punctuation is gone.
std::string_view PessoaDoDocumento(std::string_view documento) {
    size_t n = 0;
    for (const char c : documento)
        if (c != '.' && c != '-' && c != '/') ++n;
    return n > 11 ? "1" : "0";
}

void EscreverCedente(TIniTexto& ini, const TBoletoIniDados& d) {
    ini.Secao("Cedente");
    ini.Seguro("CNPJCPF", d.CnpjCedente);
    ini.Seguro("Nome", d.Cedente);
    ini.Seguro("Logradouro", d.CedenteEndereco);
    ini.Seguro("Numero", d.CedenteNumero);
    ini.Seguro("Bairro", d.CedenteBairro);
    ini.Seguro("Cidade", d.CedenteCidade);
    ini.Seguro("CEP", d.CedenteCep);
    ini.Seguro("UF", d.CedenteUf);
    ini.Seguro("Telefone", d.CedenteTelefone);
    ini.Linha("TipoPessoa", "1");
    ini.Linha("RespEmis", "0");
    ini.Seguro("CodigoCedente", d.CodCedente);
    ini.Seguro("Convenio", d.Convenio);
    ini.Seguro("Modalidade", d.BancoLegado == 1 ? d.Variacao : d.Carteira);
    ini.Linha("CaracTitulo", "0");
}

void EscreverContaEBanco(TIniTexto& ini, const TBoletoIniDados& d) {
    ini.Secao("Conta");
    ini.Seguro("Agencia", d.Agencia);
    ini.Seguro("DigitoAgencia", d.AgenciaDig);
    ini.Seguro("Conta", d.Conta);
    ini.Seguro("DigitoConta", d.ContaDig);
    ini.Secao("Banco");
    ini.Seguro("Numero", d.Banco);
}

void EscreverTitulo(TIniTexto& ini, const TBoletoIniDados& d) {
    const std::string numeroDocumento = TrimCopy(d.NumeroDocumento);
    const double moraDiaria = d.Valor * d.PercJuros / 100 / 30;
    ini.Secao("Titulo1");
    ini.Seguro("NumeroDocumento", numeroDocumento.empty() ? std::to_string(d.TituloId) : numeroDocumento);
    ini.Seguro("NossoNumero", NossoNumeroBoleto(d.BancoLegado, d.TituloId, d.Convenio));
    ini.Seguro("Carteira", d.Carteira);
    ini.Seguro("CarteiraVariacao", d.Variacao);
    ini.Linha("DataDocumento", d.Emissao);
    ini.Linha("DataProcessamento", d.Emissao);
    ini.Seguro("SeuNumero", d.TituloDocumento);
    ini.Linha("Vencimento", d.Vencimento);
    ini.Linha("ValorDocumento", FormatarDecimal(d.Valor, 2));
    ini.Seguro("Aceite", d.Aceite);
    ini.Seguro("EspecieDoc", d.Especie);
    ini.Seguro("LocalPagamento", d.LocalPgto);
    ini.Seguro("Instrucao1", d.Instrucao);
    ini.Linha("PercentualMoraJuros", FormatarDecimal(d.PercJuros, 4));
    ini.Linha("ValorMoraJuros", FormatarDecimal(moraDiaria, 2));
    if (d.PercJuros > 0) ini.Linha("DataMoraJuros", d.DataMora);
    ini.Linha("PercentualMulta", FormatarDecimal(d.PercMulta, 4));
    if (d.PercMulta > 0) ini.Linha("DataMulta", d.DataMora);
    if (d.DiasProtesto >= 1) ini.Linha("DataProtesto", d.DataProt);
    std::string mensagem =
        fmt::format("N Doc: {}|{}|{}", IniSafe(d.TituloDocumento), IniSafe(d.TituloHistorico), IniSafe(d.Instrucao));
    if (d.PercJuros > 0)
        mensagem += fmt::format(
            "|Apos o vencimento cobrar juros de {}% ({} por dia).",
            FormatarDecimal(d.PercJuros, 2),
            FormatarDecimal(moraDiaria, 2)
        );
    ini.Linha("Mensagem", mensagem);
}

void EscreverSacado(TIniTexto& ini, const TBoletoIniDados& d) {
    ini.Seguro("Sacado.NomeSacado", d.Sacado);
    ini.Seguro("Sacado.CNPJCPF", d.Documento);
    ini.Linha("Sacado.Pessoa", PessoaDoDocumento(d.Documento));
    ini.Seguro("Sacado.Logradouro", d.Endereco);
    ini.Seguro("Sacado.Numero", d.Numero);
    ini.Seguro("Sacado.Complemento", d.Complemento);
    ini.Seguro("Sacado.Bairro", d.Bairro);
    ini.Seguro("Sacado.Cidade", d.Cidade);
    ini.Seguro("Sacado.UF", d.Uf);
    ini.Seguro("Sacado.CEP", d.Cep);
    ini.Seguro("Sacado.Email", d.Email);
    ini.Seguro("Sacado.Fone", d.Telefone);
}
}  // namespace

std::string ComporIniTitulo(const TBoletoIniDados& d) {
    if (TrimCopy(d.Cedente).empty()) throw std::runtime_error("Nome do cedente não cadastrado nos dados da empresa");
    if (TrimCopy(d.CnpjCedente).empty())
        throw std::runtime_error("CNPJ do cedente não cadastrado nos dados da empresa");
    TIniTexto ini;
    EscreverCedente(ini, d);
    EscreverContaEBanco(ini, d);
    EscreverTitulo(ini, d);
    EscreverSacado(ini, d);
    return std::move(ini).Texto();
}
