/*
 * Decides who may write settings that need the configuration right, and which users and companies
 * the session may act on. A constant table names each controlled action; the right itself is read
 * from the database by user code. The checks build on each other: the refusing check calls the
 * answering one, which looks the action up in the table and then asks for the session user's
 * right. The other questions (managing a user, a user's existence, his reach of a company, a
 * login's name) are single queries, and none of the results is cached here, so a change of grants
 * shows at the next call.
 */
#include "commands/uConfigurationRight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

namespace {
// The order decides. A login on the name list wins at once. Otherwise the CONFIG row with the
// lowest cod answers, and md_config counts only when there is no such row or its salvar is null.
// So salvar FALSE with md_config TRUE gives FALSE, while no CONFIG row with md_config TRUE gives
// TRUE. The status filter applies to named logins too: an inactive admin yields no row at all.
constexpr std::string_view kSqlDireitoConfiguracao = R"sql(
SELECT CASE
         WHEN lower(btrim(u.login)) = ANY(CAST(:nomes AS text[])) THEN TRUE
         ELSE COALESCE((SELECT f.salvar
                          FROM usuario.funcao f
                         WHERE f.cod_user = u.cod AND upper(btrim(f.nome_modulo)) = 'CONFIG'
                         ORDER BY f.cod
                         LIMIT 1),
                       u.md_config,
                       FALSE)
       END AS direito
  FROM usuario."user" u
 WHERE u.cod = :cod AND u.status IS TRUE
)sql";

using enum TQuandoControle;

// Lookup compares Acao exactly, so an entry must be spelled in the same lower-case form the caller
// passes. Choosing qcQuandoMuda hands the question to the handler: moving an entry there from
// qcSempre without a call to RequireConfigurationRight or HoldsRightOfControl in that handler
// would leave the action unchecked. Removing an entry whose handler still asks makes that handler
// throw.
constexpr TControle kControles[] = {
    // Settings that hold secrets or decide where the server connects or what it signs with.
    {"certificado.salvar", qcSempre, "certificado digital e sua senha"},
    {"certificado.remover", qcSempre, "certificado digital"},
    {"empresa.inserir", qcSempre, "nova empresa"},
    {"empresa.ativar", qcSempre, "situação da empresa"},
    {"empresa.desativar", qcSempre, "situação da empresa"},
    {"empresa.atualizar", qcSempre, "cadastro da empresa: identidade fiscal, endereço, conta SMTP"},
    {"empresa.salvar_certificado", qcSempre, "certificado digital da empresa"},
    {"empresa.nfe_config_salvar", qcSempre, "configuração fiscal da empresa"},
    {"empresamgr.salvar", qcSempre, "empresa do grupo: cadastro, identidade fiscal, conta SMTP e segredos"},
    // What the company's documents and sales start from and are limited by.
    {"parametros.salvar", qcSempre, "parâmetros comerciais, limites de desconto e serviço de placas"},
    {"tributacaomensal.salvar", qcSempre, "alíquotas e retenção aplicadas à NFS-e"},
    {"impressora.config_salvar", qcSempre, "configuração de impressão da empresa"},
    {"tef.config.salvar", qcSempre, "endereço e terminal do serviço de cartões"},
    {"pixconfig.salvar", qcSempre, "chave PIX e conta SMTP"},
    {"pixconfig.testar", qcSempre, "envio de teste pela conta SMTP da empresa"},
    {"financeiro.frmpgtosalvar", qcSempre, "formas de pagamento (cadastro de todo o banco)"},
    {"financeiro.frmpgtoexcluir", qcSempre, "formas de pagamento (cadastro de todo o banco)"},
    // Registers of the whole tenant database: one row serves every company of every group.
    {"histpad.novo", qcSempre, "históricos padrão (cadastro de todo o banco, lançado por todas as empresas)"},
    {"histpad.alterar", qcSempre, "históricos padrão (cadastro de todo o banco, lançado por todas as empresas)"},
    {"histpad.excluir", qcSempre, "históricos padrão (cadastro de todo o banco, lançado por todas as empresas)"},
    {"setor.novo", qcSempre, "setores (cadastro de todo o banco, lançado por todas as empresas)"},
    {"setor.alterar", qcSempre, "setores (cadastro de todo o banco, lançado por todas as empresas)"},
    {"setor.excluir", qcSempre, "setores (cadastro de todo o banco, lançado por todas as empresas)"},
    {"uf.novo", qcSempre, "estados e alíquotas de ICMS (cadastro de todo o banco)"},
    {"uf.alterar", qcSempre, "estados e alíquotas de ICMS (cadastro de todo o banco)"},
    {"uf.excluir", qcSempre, "estados e alíquotas de ICMS (cadastro de todo o banco)"},
    {"muncp.novo", qcSempre, "municípios (cadastro de todo o banco)"},
    {"muncp.alterar", qcSempre, "municípios (cadastro de todo o banco)"},
    {"muncp.excluir", qcSempre, "municípios (cadastro de todo o banco)"},
    {"und.novo", qcSempre, "unidades de medida (cadastro de todo o banco)"},
    {"und.alterar", qcSempre, "unidades de medida (cadastro de todo o banco)"},
    {"und.excluir", qcSempre, "unidades de medida (cadastro de todo o banco)"},
    {"tpmv.novo", qcSempre, "tipos de movimento de estoque (cadastro de todo o banco)"},
    {"tpmv.alterar", qcSempre, "tipos de movimento de estoque (cadastro de todo o banco)"},
    {"tpmv.excluir", qcSempre, "tipos de movimento de estoque (cadastro de todo o banco)"},
    {"fabrcnt.novo", qcSempre, "fabricantes (cadastro de todo o banco)"},
    {"fabrcnt.alterar", qcSempre, "fabricantes (cadastro de todo o banco)"},
    {"fabrcnt.excluir", qcSempre, "fabricantes (cadastro de todo o banco)"},
    {"sitprd.novo", qcSempre, "situações de produto (cadastro de todo o banco)"},
    {"sitprd.alterar", qcSempre, "situações de produto (cadastro de todo o banco)"},
    {"sitprd.excluir", qcSempre, "situações de produto (cadastro de todo o banco)"},
    {"cfop.novo", qcSempre, "CFOP (cadastro de todo o banco)"},
    {"cfop.alterar", qcSempre, "CFOP (cadastro de todo o banco)"},
    {"cfop.excluir", qcSempre, "CFOP (cadastro de todo o banco)"},
    {"origemprd.novo", qcSempre, "origens da mercadoria (cadastro de todo o banco)"},
    {"origemprd.alterar", qcSempre, "origens da mercadoria (cadastro de todo o banco)"},
    {"origemprd.excluir", qcSempre, "origens da mercadoria (cadastro de todo o banco)"},
    {"cstipi.novo", qcSempre, "situações tributárias de IPI (cadastro de todo o banco)"},
    {"cstipi.alterar", qcSempre, "situações tributárias de IPI (cadastro de todo o banco)"},
    {"cstipi.excluir", qcSempre, "situações tributárias de IPI (cadastro de todo o banco)"},
    {"csticms.novo", qcSempre, "situações tributárias de ICMS (cadastro de todo o banco)"},
    {"csticms.alterar", qcSempre, "situações tributárias de ICMS (cadastro de todo o banco)"},
    {"csticms.excluir", qcSempre, "situações tributárias de ICMS (cadastro de todo o banco)"},
    {"cstpiscofins.novo", qcSempre, "situações tributárias de PIS/COFINS (cadastro de todo o banco)"},
    {"cstpiscofins.alterar", qcSempre, "situações tributárias de PIS/COFINS (cadastro de todo o banco)"},
    {"cstpiscofins.excluir", qcSempre, "situações tributárias de PIS/COFINS (cadastro de todo o banco)"},
    // Asked by the handler when the row has no company (shared by the tenant); a company's own row stays open.
    {"produto.excluircategoria", qcQuandoMuda, "categorias de produto sem empresa (cadastro de todo o banco)"},
    {"produto.excluirfabricante", qcQuandoMuda, "fabricantes sem empresa (cadastro de todo o banco)"},
    // A financial account's boleto settings: every column that reaches the bank text or the remittance numbering.
    {"cntfin.novo", qcQuandoMuda, "configuração de boleto da conta"},
    {"cntfin.alterar", qcQuandoMuda, "configuração de boleto da conta"},
    // The portal: where its front ends connect, and its customers' accesses.
    {"portal.configuracao_salvar", qcSempre, "configuração do portal"},
    // The DANFE logo is also the portal's branding.
    {"impressora.logo_salvar", qcSempre, "logo do DANFE e do portal"},
    {"impressora.logo_remover", qcSempre, "logo do DANFE e do portal"},
    {"portal.acesso_salvar", qcSempre, "acesso e senha de cliente do portal"},
    {"portal.acesso_bloquear", qcSempre, "acesso de cliente do portal"},
    // Workflow templates and every gate of a workflow.
    {"os_modelo.salvar", qcQuandoMuda, "configuração de controle, desativação ou reativação do modelo"},
    {"os_modelo.excluir", qcSempre, "exclusão ou desativação do modelo"},
    {"os_modelo.importar", qcSempre, "modelo com etapas e campos obrigatórios"},
    {"os_modelo.duplicar", qcSempre, "modelo com etapas e campos obrigatórios"},
    {"os_modelo_etapa.salvar", qcSempre, "etapas do modelo"},
    {"os_modelo_etapa.excluir", qcSempre, "etapas do modelo"},
    {"os_modelo_etapa.reordenar", qcSempre, "ordem das etapas"},
    {"os_modelo_etapa.permissao.salvar", qcSempre, "permissões das etapas"},
    {"os_modelo_etapa.permissao.excluir", qcSempre, "permissões das etapas"},
    {"os_checklist.salvar", qcQuandoMuda, "campos obrigatórios"},
    {"os_checklist.excluir", qcQuandoMuda, "campos obrigatórios"},
    {"os_checklist.reordenar", qcSempre, "ordem dos campos"},
    {"os_componente.aplicar", qcQuandoMuda, "campos obrigatórios"},
    {"os_checklist_opcao.salvar", qcQuandoMuda, "respostas aceitas por campos obrigatórios"},
    {"os_checklist_opcao.excluir", qcQuandoMuda, "respostas aceitas por campos obrigatórios"},
    {"os_checklist_regra.salvar", qcSempre, "regras dos campos"},
    {"os_checklist_regra.excluir", qcSempre, "regras dos campos"},
    {"os_workflow.transicao.salvar", qcSempre, "transições e sua regra de aprovação"},
    {"os_workflow.transicao.excluir", qcSempre, "transições"},
    // A publication gives every new instance the template's current stages and fields.
    {"os_render.publicar", qcSempre, "publicação do modelo"},
    // Asked by the handler on every run, after its own checks, and answered in its words (HoldsRightOfControl).
    {"empresa.vexaflow_ai_salvar", qcQuandoMuda, "modelo e chave do assistente"},
    {"empresamgr.salvar_acesso", qcQuandoMuda, "acesso de um usuário a uma empresa"},
    {"mdfe.efrete_config_salvar", qcQuandoMuda, "endereço e credencial do provedor de CIOT"},
    // A result reported by an outside agent instead of the peer.
    {"cte.registrar_autorizacao", qcQuandoMuda, "autorização do CT-e informada por fora"},
    {"nfe.importarxml", qcQuandoMuda, "autorização da NF-e informada por fora"},
    {"cobranca.confirmardocumento", qcQuandoMuda, "boleto gerado por um agente externo"},
    {"cobranca.confirmarremessa", qcQuandoMuda, "remessa gerada por um agente externo"},
    {"cobranca.marcarremessaenviada", qcQuandoMuda, "remessa entregue ao banco por um agente externo"},
};

// The logins that hold the right by name, compared trimmed and lower-cased.
constexpr std::string_view kNomesComDireito = "{admin,administrador,suporte}";

// Reads no table, so it can judge a login that is not stored yet. It uses the same trimming,
// lower-casing and name list as the right's own query, and the two must stay alike: " Admin "
// becomes "admin" and matches, "admin2" does not.
constexpr std::string_view kSqlNomeComDireito = R"sql(
SELECT lower(btrim(:login)) = ANY(CAST(:nomes AS text[]))
)sql";
}  // namespace

// A code below 1 names no user and is answered without a query. The code is a parameter rather
// than the session's own, so the right of another user can be asked as well.
bool HasConfigurationRight(TCommandBase& command, int userCod) {
    if (userCod < 1) return false;
    // The name list travels as the text of a PostgreSQL array, which the query casts to text[]; it
    // must keep the braces and hold lower-case names, since only the login's side is lower-cased.
    const ordered_json v =
        command.ExecuteScalar(kSqlDireitoConfiguracao, {{"cod", userCod}, {"nomes", kNomesComDireito}});
    // Anything but a boolean TRUE means no right, which covers an unknown or inactive user, for
    // whom the query selects no row.
    return v.is_boolean() && v.get<bool>();
}

// The span views a constant array that lives as long as the program, so callers may keep it or its
// elements.
std::span<const TControle> Controles() {
    return kControles;
}

const TControle* ControleDaAcao(std::string_view action) {
    // Iterates by reference because the address of the element is returned; with a copy the
    // pointer would dangle after the loop.
    for (const TControle& c : kControles)
        if (c.Acao == action) return &c;
    // Null means the action is not in the table, which is a normal answer here;
    // HoldsRightOfControl turns it into an error.
    return nullptr;
}

bool HoldsRightOfControl(TCommandBase& command, std::string_view action) {
    // Checked before the right, so a misspelled or undeclared action fails for every user, holders
    // included, and shows up on the first run instead of only when someone is refused.
    if (!ControleDaAcao(action)) throw std::logic_error(fmt::format("Controle não declarado: {}", action));
    if (HasConfigurationRight(command, command.CurrentUserID())) return true;
    Logger().Warningf("{} recusado sem direito de configuração | user={}", action, command.CurrentUserID());
    return false;
}

void RequireConfigurationRight(TCommandBase& command, std::string_view action) {
    // Delegates so that the table check and the warning line are the same for both forms; only the
    // answer to the user differs.
    if (!HoldsRightOfControl(command, action)) TCommandBase::Refuse(kSemDireitoConfiguracao);
}

namespace {
// The query looks for a company of the target user that lies outside :empresas and answers TRUE
// when there is none. With target companies 1, 2 and 5 and :empresas {1,2}, company 5 differs from
// all of them, so the answer is FALSE. An empty :empresas fails every target that has a company,
// and a target without companies passes.
const std::string& SqlUsuarioAlcancavel() {
    // Built once, on first use, and then shared. The embedded query must offer a column cod and
    // take its user from :user, the name bound here and in UserReachesCompany. Any literal brace
    // added to this text must be doubled for fmt.
    static const std::string sql = fmt::format(
        R"sql(
WITH alcance AS ({}),
     alvo AS (SELECT cod FROM alcance
              UNION
              SELECT cod_empresa FROM usuario.acesso_empresa WHERE cod_user = :user)
SELECT NOT EXISTS (SELECT 1 FROM alvo WHERE cod <> ALL(CAST(:empresas AS int[])))
)sql",
        TCommandBase::ReachableCompaniesSql()
    );
    return sql;
}
}  // namespace

// A target with no company at all gives true, so this says nothing about whether the code exists;
// UserExists answers that.
bool ManagesUser(TCommandBase& command, int targetCod) {
    // The companies of the session's group the user may enter: a grant to another group manages nobody from here,
    // as the reads of users show nobody of that group here.
    const std::vector<int>& grupo = command.ReferenceCompanies();
    // Keeps the companies found in both lists: a session reaching 1, 2 and 7 in a group of 1, 2
    // and 3 leaves 1 and 2, so a target who also enters 7 is not managed from here.
    std::vector<int> empresas;
    for (const int cod : command.ReachableCompanies())
        if (std::find(grupo.begin(), grupo.end(), cod) != grupo.end()) empresas.push_back(cod);
    const ordered_json v = command.ExecuteScalar(
        SqlUsuarioAlcancavel(), {{"user", targetCod}, {"empresas", TCommandBase::IntArrayParam(empresas)}}
    );
    return v.is_boolean() && v.get<bool>();
}

namespace {
// Has no status filter, unlike the query of the right: a deactivated user still exists and can be
// named by a write, for instance one that reactivates him.
constexpr std::string_view kSqlUsuarioExiste = R"sql(
SELECT EXISTS (SELECT 1 FROM usuario."user" WHERE cod = :cod)
)sql";
}  // namespace

bool UserExists(TCommandBase& command, int userCod) {
    if (userCod < 1) return false;
    const ordered_json v = command.ExecuteScalar(kSqlUsuarioExiste, {{"cod", userCod}});
    return v.is_boolean() && v.get<bool>();
}

// Both conditions must hold in one query: the company is among those the user reaches, and his row
// is active. It asks about the given user's reach, not the session's, and a codemp that matches no
// reachable company simply gives false.
bool UserReachesCompany(TCommandBase& command, int userCod, int codemp) {
    // A deactivated user, whom the login turns away, is put in charge of nothing.
    static const std::string sql = fmt::format(
        "SELECT EXISTS (SELECT 1 FROM ({}) r WHERE r.cod = :codemp) AND EXISTS (SELECT 1 FROM usuario.\"user\" u "
        "WHERE u.cod = :user AND u.status IS TRUE)",
        TCommandBase::ReachableCompaniesSql()
    );
    if (userCod < 1) return false;
    // Comparing the JSON value with true gives false for null or any other type, so no separate
    // type check is needed.
    return command.ExecuteScalar(sql, {{"user", userCod}, {"codemp", codemp}}) == true;
}

bool IsLoginWithRightByName(TCommandBase& command, std::string_view login) {
    const ordered_json v = command.ExecuteScalar(kSqlNomeComDireito, {{"login", login}, {"nomes", kNomesComDireito}});
    // The default is the reverse of HasConfigurationRight: an answer that is not a boolean counts
    // as a login that holds the right, so a caller guarding such names treats an unclear case as
    // the restricted one.
    return !v.is_boolean() || v.get<bool>();
}
