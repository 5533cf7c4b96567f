/*
 * Turns the values of one boleto into INI text and holds the small number rules that text depends
 * on. ComporIniTitulo first refuses a boleto whose beneficiary has no name or document, then hands
 * one TFiscalIni to four writers in turn. Their order matters: EscreverSacado opens no section of
 * its own, so it has to follow EscreverTitulo directly for its keys to land in "Titulo1". The
 * public helpers keep no state, and PercentualDoTexto also validates the percentages of an account
 * before they are stored.
 */
#include "commands/finance/uBoletoIni.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "commands/fiscal/uFiscalIni.hpp"
#include "core/uplatform.hpp"

std::string FormatarDecimal(double value, int decimals) {
    return TFiscalIni::Numero(value, decimals);
}

std::optional<double> PercentualDoTexto(std::string_view text) {
    std::string t = TrimCopy(text);
    if (t.empty()) return 0.0;
    // Only the first comma becomes a point: "2,5" reads as 2.5, while "1.234,5" turns into
    // "1.234.5", where the parse stops at the second point and the end check below refuses it.
    if (const size_t comma = t.find(','); comma != std::string::npos) t[comma] = '.';
    double value = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so `end` must
    // reach the end of the text; otherwise "2%" would pass as 2.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars reads "nan" and "inf" too: the INI would carry them as they are. A percentage is 0 to 100.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value) || value < 0 || value > 100)
        return std::nullopt;
    return value;
}

double LerPercentual(std::string_view text) {
    return PercentualDoTexto(text).value_or(0);
}

std::string NumeroBanco(std::string_view bancoCodigo, int cobbanco) {
    const std::string codigo = TrimCopy(bancoCodigo);
    if (!codigo.empty()) return codigo;
    // Only this fallback is padded: a cobbanco of 33 gives "033", whereas a stored code comes back
    // trimmed but with the digits it has.
    return fmt::format("{:03d}", cobbanco);
}

std::string NossoNumeroBoleto(int bancoLegado, int64_t tituloId, std::string_view convenio) {
    // The widths are minimums, so a longer id is never cut. Id 123 gives "0000123" for bank 3,
    // "00123" for 11 and "00000000123" by default; bank 8 joins convênio and id without padding,
    // "1234567" and 42 giving "123456742".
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
// Digits of a CNPJ are more than 11 once its punctuation is gone.
std::string_view PessoaDoDocumento(std::string_view documento) {
    // Everything except the three punctuation marks is counted: a CPF has 11 digits and gives "0",
    // a CNPJ has 14 and gives "1". An empty document also gives "0".
    size_t n = 0;
    for (const char c : documento)
        if (c != '.' && c != '-' && c != '/') ++n;
    return n > 11 ? "1" : "0";
}

void EscreverCedente(TFiscalIni& ini, const TBoletoIniDados& d) {
    ini.Secao("Cedente");
    ini.Valor("CNPJCPF", d.CnpjCedente);
    ini.Valor("Nome", d.Cedente);
    ini.Valor("Logradouro", d.CedenteEndereco);
    ini.Valor("Numero", d.CedenteNumero);
    ini.Valor("Bairro", d.CedenteBairro);
    ini.Valor("Cidade", d.CedenteCidade);
    ini.Valor("CEP", d.CedenteCep);
    ini.Valor("UF", d.CedenteUf);
    ini.Valor("Telefone", d.CedenteTelefone);
    ini.Valor("TipoPessoa", "1");
    ini.Valor("RespEmis", "0");
    ini.Valor("CodigoCedente", d.CodCedente);
    ini.Valor("Convenio", d.Convenio);
    // Collection bank 1 takes the variation here and every other bank the wallet; the title
    // section writes both again under their own keys.
    ini.Valor("Modalidade", d.BancoLegado == 1 ? d.Variacao : d.Carteira);
    ini.Valor("CaracTitulo", "0");
}

void EscreverContaEBanco(TFiscalIni& ini, const TBoletoIniDados& d) {
    ini.Secao("Conta");
    ini.Valor("Agencia", d.Agencia);
    ini.Valor("DigitoAgencia", d.AgenciaDig);
    ini.Valor("Conta", d.Conta);
    ini.Valor("DigitoConta", d.ContaDig);
    ini.Secao("Banco");
    ini.Valor("Numero", d.Banco);
}

void EscreverTitulo(TFiscalIni& ini, const TBoletoIniDados& d) {
    const std::string numeroDocumento = TrimCopy(d.NumeroDocumento);
    // The monthly percentage becomes money per day over a 30-day month: 300.00 at 3% is 9.00 a
    // month, so 0.30 a day.
    const double moraDiaria = d.Valor * d.PercJuros / 100 / 30;
    ini.Secao("Titulo1");
    ini.Valor("NumeroDocumento", numeroDocumento.empty() ? std::to_string(d.TituloId) : numeroDocumento);
    ini.Valor("NossoNumero", NossoNumeroBoleto(d.BancoLegado, d.TituloId, d.Convenio));
    ini.Valor("Carteira", d.Carteira);
    ini.Valor("CarteiraVariacao", d.Variacao);
    ini.Valor("DataDocumento", d.Emissao);
    ini.Valor("DataProcessamento", d.Emissao);
    ini.Valor("SeuNumero", d.TituloDocumento);
    ini.Valor("Vencimento", d.Vencimento);
    ini.Decimal("ValorDocumento", d.Valor, 2);
    ini.Valor("Aceite", d.Aceite);
    ini.Valor("EspecieDoc", d.Especie);
    ini.Valor("LocalPagamento", d.LocalPgto);
    ini.Valor("Instrucao1", d.Instrucao);
    // Rates and the daily amount are written even when zero, but each date only when its charge
    // applies: interest or fine above 0, protest from one day on.
    ini.Decimal("PercentualMoraJuros", d.PercJuros, 4);
    ini.Decimal("ValorMoraJuros", moraDiaria, 2);
    if (d.PercJuros > 0) ini.Valor("DataMoraJuros", d.DataMora);
    ini.Decimal("PercentualMulta", d.PercMulta, 4);
    if (d.PercMulta > 0) ini.Valor("DataMulta", d.DataMora);
    if (d.DiasProtesto >= 1) ini.Valor("DataProtesto", d.DataProt);
    // An empty text still leaves its separator, so the three parts keep their places. With 300.00
    // at 3% the last part reads "juros de 3.00% (0.30 por dia)".
    std::string mensagem = fmt::format("N Doc: {}|{}|{}", d.TituloDocumento, d.TituloHistorico, d.Instrucao);
    if (d.PercJuros > 0)
        mensagem += fmt::format(
            "|Apos o vencimento cobrar juros de {}% ({} por dia).",
            FormatarDecimal(d.PercJuros, 2),
            FormatarDecimal(moraDiaria, 2)
        );
    ini.Valor("Mensagem", mensagem);
}

void EscreverSacado(TFiscalIni& ini, const TBoletoIniDados& d) {
    ini.Valor("Sacado.NomeSacado", d.Sacado);
    ini.Valor("Sacado.CNPJCPF", d.Documento);
    ini.Valor("Sacado.Pessoa", PessoaDoDocumento(d.Documento));
    ini.Valor("Sacado.Logradouro", d.Endereco);
    ini.Valor("Sacado.Numero", d.Numero);
    ini.Valor("Sacado.Complemento", d.Complemento);
    ini.Valor("Sacado.Bairro", d.Bairro);
    ini.Valor("Sacado.Cidade", d.Cidade);
    ini.Valor("Sacado.UF", d.Uf);
    ini.Valor("Sacado.CEP", d.Cep);
    ini.Valor("Sacado.Email", d.Email);
    ini.Valor("Sacado.Fone", d.Telefone);
}
}  // namespace

std::string ComporIniTitulo(const TBoletoIniDados& d) {
    // Checked on trimmed copies, so a text of blanks counts as missing, and checked before any
    // section is written.
    if (TrimCopy(d.Cedente).empty()) throw std::runtime_error("Nome do cedente não cadastrado nos dados da empresa");
    if (TrimCopy(d.CnpjCedente).empty())
        throw std::runtime_error("CNPJ do cedente não cadastrado nos dados da empresa");
    TFiscalIni ini;
    EscreverCedente(ini, d);
    EscreverContaEBanco(ini, d);
    EscreverTitulo(ini, d);
    EscreverSacado(ini, d);
    return std::move(ini).Texto();
}
