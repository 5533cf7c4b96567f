/*
 * Declares to the global validator which columns each command expects in which table.
 * RegisterAllDeclarations builds a fixed list of rows and hands them to GValidator one by one.
 * Nothing is compared with a database here; this code only supplies the expectations. GValidator
 * must be set before the call, because otherwise no declaration is made.
 */
#include "uCommandDeclarations.hpp"

#include <string_view>
#include <vector>

#include "uRepositoryValidator.hpp"

namespace {
// One row ties one command to one table, so a command with two tables has two rows, as
// TCommandAuth does with public.empresa and usuario.user. The same table may also appear under
// several commands with different column lists: public.empresa has four columns for TCommandAuth
// and three for TCommandGeral. The string views point at literals, which live as long as the
// program.
struct TDeclRow {
    std::string_view Command, Source, Schema, Table;
    std::vector<std::string_view> Columns;
};
}  // namespace

// The rows are spelled out by hand, so a column added to a command's SQL is declared only once it
// is added here too. A new row needs its values in the field order of TDeclRow: command, source,
// schema, table, columns. The first four are all string views, so swapping two of them still
// compiles.
void RegisterAllDeclarations() {
    // Without a validator the call returns silently, and setting GValidator afterwards does not
    // make up for it: the function has to be called again.
    if (!GValidator) return;
    // Written independently of the families' SQL: the check reports whatever the tenant database lacks.
    const TDeclRow rows[] = {
        {"TCommandAuth", "uCommandAuth", "public", "empresa", {"cod", "nome", "status", "idcliente"}},
        {"TCommandAuth", "uCommandAuth", "usuario", "user", {"cod", "login", "senha", "status", "nivel"}},
        {"TCommandEmpresa", "uCommandEmpresa", "public", "empresa", {"cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero", "bairro", "cep", "cidade", "uf", "tel", "email", "site", "codmuncp", "iduf", "data_abertura", "data_cad", "status", "matriz", "regime", "operacional", "tipocert", "pwdcert", "serie", "nfe_serie", "idtoken", "csc", "idcsc", "nfe_frase", "compartilharcli", "email_smtp", "email_smtpport", "email_smtpuser", "email_smtppasswd", "email_smtpssl", "chavepix", "idcliente", "cert_base64", "nfse_login", "nfse_senha", "nfse_frase", "nfse_regime", "contador_nome", "contador_cpf", "contador_crc", "contador_cnpj", "contador_cep", "contador_ender", "contador_numero", "contador_cmp", "contador_bairro", "contador_fone", "contador_email", "contador_codmuncp", "aliqlucro", "msgboleto", "dtavld_cert"}},
        {"TCommandEmpresaMgr", "uCommandEmpresaMgr", "public", "empresa", {"cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero", "bairro", "cep", "cidade", "uf", "tel", "email", "site", "codmuncp", "iduf", "status", "matriz", "regime", "operacional", "tipocert", "pwdcert", "nfe_serie", "serie", "idtoken", "csc", "idcsc", "nfe_frase", "compartilharcli", "email_smtp", "email_smtpport", "email_smtpuser", "email_smtpssl", "idcliente", "cert_base64", "nfse_login", "nfse_senha", "nfse_frase", "nfse_regime"}},
        {"TCommandEmpresaMgr", "uCommandEmpresaMgr", "usuario", "acesso_empresa", {"cod_user", "cod_empresa", "status"}},
        {"TCommandUsuario", "uCommandUsuario", "usuario", "user", {"cod", "nome", "login", "senha", "email", "status", "nivel", "cod_empresa"}},
        {"TCommandParametros", "uCommandParametros", "public", "parametros", {"cod", "emp"}},
        {"TCommandCliente", "uCommandCliente", "public", "cliente", {"cod", "nome", "fantazia", "cpf", "cnpj", "status", "email", "tel", "cel", "ender", "numero", "bairro", "cep", "cidade", "uf", "codmuncp", "iduf", "data_cad", "emp"}},
        {"TCommandPedidoVenda", "uCommandPedidoVenda", "public", "pedido", {"cod", "emp", "cliente", "data", "status", "total", "desconto", "obs", "forma_pgto", "data_entrega"}},
        {"TCommandPedidoVenda", "uCommandPedidoVenda", "public", "pedido_item", {"cod", "pedido", "produto", "qtd", "preco", "desconto", "total"}},
        {"TCommandProduto", "uCommandProduto", "public", "produto", {"cod", "nome", "descr", "ref", "status", "preco", "custo", "estoque", "estoque_min", "emp", "und", "ncm", "cest", "origem", "cstipi", "csticms", "cstpis", "cstcofins", "aliqipi", "aliqicms", "aliqpis", "aliqcofins"}},
        {"TCommandEstoque", "uCommandEstoque", "public", "estoque", {"cod", "produto", "qtd", "emp", "locestq", "data"}},
        {"TCommandExtrato", "uCommandExtrato", "financeiro", "lancamento", {"cod", "emp", "data", "valor", "historico", "conta", "ccusto", "tipo", "status", "documento"}},
        {"TCommandFluxoCaixa", "uCommandFluxoCaixa", "financeiro", "lancamento", {"cod", "emp", "data", "valor", "tipo", "status"}},
        {"TCommandNFe", "uCommandNFe", "nfe", "nfe_cab", {"cod", "emp", "numero", "serie", "modelo", "status", "chave_nfe", "data_emissao", "valor_total", "cnpj_dest", "nome_dest", "protocolo", "xml_enviado", "xml_retorno"}},
        {"TCommandFiscal", "uCommandFiscal", "cte", "cte", {"cod", "emp", "numero", "serie", "modelo", "status", "chcte", "dh_emi", "cnpj_emit", "cnpj_dest", "valor_total", "valor_receber", "cfop", "nat_op", "protocolo", "xml_enviado", "xml_retorno", "uf_ini", "uf_fim", "municipio_ini", "municipio_fim"}},
        {"TCommandMDFe", "uCommandMDFe", "mdfe", "mdfe_cab", {"cod", "emp", "numero", "serie", "status", "chave_mdfe", "data_emissao", "protocolo", "xml_enviado", "xml_retorno", "uf_ini", "uf_fim"}},
        {"TCommandCFOP", "uCommandCFOP", "public", "cfop", {"cod", "descr"}},
        {"TCommandMuncp", "uCommandMuncp", "public", "cidade", {"cod", "nome", "uf", "ibge"}},
        {"TCommandGeral", "uCommandGeral", "public", "empresa", {"cod", "nome", "idcliente"}},
    };
    // Rows go out in the order written, and repeated commands are not merged here. The column
    // vectors belong to the local array and are destroyed on return, so a reference to one of them
    // must not outlive this function; the text of the names does.
    for (const TDeclRow& r : rows) GValidator->Declare(r.Command, r.Source, r.Schema, r.Table, r.Columns);
}
