// The CT-e's INI description read from its row, its company and three of its child lists.
#include "commands/fiscal/uCTeINI.hpp"
#include "commands/fiscal/uCommandCTe.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"

namespace {
// The values arrive shaped for the text: numbers of the CT-e as the database writes them (a point as decimal mark).
constexpr TSql kSqlFonteINI{"cte.ini.fonte", R"sql(
SELECT c.serie, c.numero, c.tipo_cte, c.tipo_emissao, c.finalidade, CAST(c.cfop AS text) AS cfop, c.natureza_carga,
       to_char(c.data_emissao, 'YYYY-MM-DD"T"HH24:MI:SS') AS dhemi,
       CAST(c.valor_total AS text) AS valor_total, CAST(c.valor_receber AS text) AS valor_receber,
       COALESCE(c.rntrc, '') AS rntrc,
       c.remetente_razao_social, c.remetente_cpf_cnpj, c.remetente_uf,
       COALESCE(c.remetente_ie, '') AS remetente_ie, COALESCE(c.remetente_endereco, '') AS remetente_endereco,
       COALESCE(c.remetente_numero, '') AS remetente_numero, COALESCE(c.remetente_bairro, '') AS remetente_bairro,
       COALESCE(c.remetente_municipio, '') AS remetente_municipio,
       COALESCE(CAST(c.remetente_cod_municipio AS text), '') AS remetente_cod_municipio,
       regexp_replace(COALESCE(c.remetente_cep, ''), '[^0-9]', '', 'g') AS remetente_cep,
       c.destinatario_razao_social, c.destinatario_cpf_cnpj, c.destinatario_uf,
       COALESCE(c.destinatario_ie, '') AS destinatario_ie, COALESCE(c.destinatario_endereco, '') AS destinatario_endereco,
       COALESCE(c.destinatario_numero, '') AS destinatario_numero, COALESCE(c.destinatario_bairro, '') AS destinatario_bairro,
       COALESCE(c.destinatario_municipio, '') AS destinatario_municipio,
       COALESCE(CAST(c.destinatario_cod_municipio AS text), '') AS destinatario_cod_municipio,
       regexp_replace(COALESCE(c.destinatario_cep, ''), '[^0-9]', '', 'g') AS destinatario_cep,
       COALESCE(c.icms_situacao_tributaria, '00') AS icms_cst,
       COALESCE(CAST(c.icms_aliquota AS text), '0') AS icms_aliquota,
       COALESCE(CAST(c.icms_valor AS text), '0') AS icms_valor,
       COALESCE(c.produto_predominante, '') AS produto_predominante,
       COALESCE(CAST(c.quantidade AS text), '1') AS quantidade,
       COALESCE(c.und_quantidade, '01') AS und_quantidade,
       regexp_replace(COALESCE(e.cnpj, ''), '[^0-9]', '', 'g') AS emit_cnpj,
       e.nome AS emit_nome,
       COALESCE(e.insc_estadual, '') AS emit_ie,
       regexp_replace(COALESCE(e.cep, ''), '[^0-9]', '', 'g') AS emit_cep,
       COALESCE(e.ender, '') AS emit_logradouro,
       COALESCE(CAST(e.numero AS text), 'S/N') AS emit_numero,
       COALESCE(e.bairro, '') AS emit_bairro,
       COALESCE(CAST(e.codmuncp AS text), '') AS emit_cmun,
       COALESCE(e.cidade, '') AS emit_xmun,
       e.uf AS emit_uf,
       COALESCE(e.regime, 3) AS emit_crt,
       COALESCE(CAST(c.cmun_ini AS text), '') AS cmun_ini, COALESCE(c.xmun_ini, '') AS xmun_ini,
       COALESCE(c.uf_ini, '') AS uf_ini,
       COALESCE(CAST(c.cmun_fim AS text), '') AS cmun_fim, COALESCE(c.xmun_fim, '') AS xmun_fim,
       COALESCE(c.uf_fim, '') AS uf_fim,
       COALESCE(c.ambiente, 2) AS ambiente, c.cct
  FROM cte.cte c
  JOIN public.empresa e ON e.cod = c.idemp
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
// The WHERE has no company test: id_cte alone picks the rows, so this text may run only after
// kSqlFonteINI has matched the CT-e against :idemp. The two statements below depend on the same
// order. Sorting by d.id keeps the documents in the same sequence each time the text is built.
constexpr TSql kSqlDocumentosINI{"cte.ini.documentos", R"sql(
SELECT d.tipo, d.chave, d.serie, d.numero FROM cte.cte_documento d WHERE d.id_cte = :id ORDER BY d.id
)sql"};
constexpr TSql kSqlVeiculosINI{"cte.ini.veiculos", R"sql(
SELECT v.placa, v.uf, v.proprietario_rntrc FROM cte.cte_veiculo v WHERE v.id_cte = :id ORDER BY v.id
)sql"};
// valor leaves the database as text, so an amount such as 150.10 keeps its exact decimals instead
// of passing through a binary float.
constexpr TSql kSqlComponentesINI{"cte.ini.componentes", R"sql(
SELECT v.nome, CAST(v.valor AS text) AS valor FROM cte.cte_componente_valor v WHERE v.id_cte = :id ORDER BY v.id
)sql"};
}  // namespace

// Gives the municipality code for one end of the route; the three names say which columns of the
// row to read, so start and end share the rule. The stored code wins, and the name and UF are used
// only when there is none.
std::string TCommandCTe::CodigoRota(
    const ordered_json& row, std::string_view cmun, std::string_view xmun, std::string_view uf
) {
    const std::string codigo = ReadText(row, cmun);
    // The SELECT turns a NULL code into '', and a stored 0 arrives as "0"; both count as no code
    // and fall through to the lookup by name.
    if (!codigo.empty() && codigo != "0") return codigo;
    return std::to_string(LookupCodMunicipio(ReadText(row, xmun), ReadText(row, uf)));
}

// Collects the row, the child lists, the route codes and the numeric code into one TCTeIniFontes,
// then hands it to MontarCTeINI for the text. An empty string means there was nothing to describe.
std::string TCommandCTe::BuildCTeINI(int64_t id) {
    // Has to come before the first query: kSqlFonteINI names c.cct, and PostgreSQL rejects the
    // whole statement if a column it names does not exist.
    FiscalGarantirGuarda(*this, kGuardaCTe);  // the code column
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    std::optional<ordered_json> row = QueryOne(kSqlFonteINI, chave);
    // An unknown id, a CT-e of another company and a company absent from empresa all end here,
    // since the inner join and the WHERE yield no row for them.
    if (!row) return {};
    TCTeIniFontes f;
    // The child lists are read only for a CT-e of the session's company (checked just above).
    const TSqlParams doCte{{"id", static_cast<long long>(id)}};
    f.Documentos = ExecuteQuery(kSqlDocumentosINI, doCte);
    f.Veiculos = ExecuteQuery(kSqlVeiculosINI, doCte);
    f.Componentes = ExecuteQuery(kSqlComponentesINI, doCte);
    // Both route ends are resolved while row still holds its data; the move further down empties
    // it.
    f.CMunIni = CodigoRota(*row, "cmun_ini", "xmun_ini", "uf_ini");
    f.CMunFim = CodigoRota(*row, "cmun_fim", "xmun_fim", "uf_fim");
    // The code fixed at the first send (the one its key carries, whatever its value); a description of a CT-e never
    // sent draws one of its own.
    f.CCT = ReadInt(*row, "cct", 0);
    // Accepts 1 to 99999999, at most eight digits: a NULL cct reads as 0 and is replaced, as
    // 100000000 would be. This method does not itself save the drawn code, so building the text
    // again for an unsent CT-e may give another one.
    if (f.CCT < 1 || f.CCT > 99999999) f.CCT = GerarCCT();
    // Moved last, because CodigoRota and ReadInt above read from row. Linha keeps cct as stored,
    // while f.CCT holds the code settled on here.
    f.Linha = std::move(*row);
    return MontarCTeINI(f);
}
