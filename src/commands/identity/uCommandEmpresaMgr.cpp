/*
 * Lists, shows, creates and updates the companies of the session company's group, and grants or
 * revokes users' access to them. Execute maps a command name to a handler, and the handlers work
 * from the group number read from the database for the session's company. Belonging to the group
 * is not enough to open an existing company: the queries, or IsCompanyOfGroup, also hold it
 * against the companies the user can reach. Values go to SQL as named parameters, while the sort
 * column is picked from a fixed list. Revoking access also ends sessions, after the access row is
 * written.
 */
#include "commands/identity/uCommandEmpresaMgr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "commands/identity/uEmpresaColunas.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kNaoEncontradaOuSemPermissao = "Empresa não encontrada ou sem permissão de acesso";

// COALESCE covers a company whose idcliente is NULL; a company that does not exist gives no row at
// all.
constexpr std::string_view kSqlGrupoAtual = R"sql(
SELECT COALESCE(idcliente, 0)
  FROM public.empresa
 WHERE cod = :cod
)sql";

constexpr std::string_view kSqlEmpresaDoGrupo = R"sql(
SELECT count(*)
  FROM public.empresa
 WHERE cod = :cod AND idcliente = :grupo
)sql";
}  // namespace

// Queries the database at each call, so a company moved to another group is seen by the next
// command. Callers take a result below 1 as "no group".
int TCommandEmpresaMgr::GetIdClienteAtual() {
    return static_cast<int>(ValueInt64(ExecuteScalar(kSqlGrupoAtual, {{"cod", CurrentCompanyID()}})));
}

// Reach is checked first, so a company the user cannot enter costs no group query. The test on
// grupo matters because GetIdClienteAtual turns a NULL group into 0: without it, companies stored
// with idcliente 0 would count as one group.
bool TCommandEmpresaMgr::IsCompanyOfGroup(int codemp) {
    if (!IsCompanyReachable(codemp)) return false;  // a revoked access reads and grants nothing of that company
    const int grupo = GetIdClienteAtual();
    if (grupo < 1) return false;
    return ValueInt64(ExecuteScalar(kSqlEmpresaDoGrupo, {{"cod", codemp}, {"grupo", grupo}})) > 0;
}

namespace {
// Ends after its WHERE clause, so that ProcessListar can append the search condition and then the
// ORDER BY.
constexpr std::string_view kSqlListar = R"sql(
SELECT cod, nome, cnpj, fantazia, uf, cidade, tel, email, status, matriz, regime,
       COALESCE(to_char(data_cad, 'YYYY-MM-DD'), '') AS data_cad
  FROM public.empresa
 WHERE idcliente = :grupo AND cod = ANY(CAST(:empresas AS int[]))
)sql";
// The parentheses are needed because AND binds tighter than OR: without them, a match on fantazia
// or cnpj would return companies outside the group and the reachable list. Names are compared
// without regard to case, cnpj as stored.
constexpr std::string_view kSqlListarBusca =
    "   AND (upper(nome) LIKE upper(:busca) OR upper(fantazia) LIKE upper(:busca) OR cnpj LIKE :busca)\n";
// These names are pasted into the SQL text, so each entry must be a real column of public.empresa.
constexpr std::string_view kOrdemEmpresas[] = {"nome", "cod", "fantazia", "cnpj"};  // the first is the default
}  // namespace

// Builds the query in pieces: the fixed filter, a search condition only when busca has text, then
// the order. The :busca parameter is added together with its condition, so text and parameters
// stay in step.
TServerResponse TCommandEmpresaMgr::ProcessListar(const ordered_json& params) {
    const int grupo = GetIdClienteAtual();
    if (grupo < 1) return Fail("Não foi possível identificar o grupo de empresas");
    const std::string orderBy = ValidateOrderBy(ReadText(params, "ordem", "nome", true), kOrdemEmpresas);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    std::string sql(kSqlListar);
    TSqlParams args{{"grupo", grupo}, {"empresas", ReachableCompaniesParam()}};
    if (!busca.empty()) {
        sql += kSqlListarBusca;
        // The search matches anywhere in the text: "ana" is sent as "%ana%" and finds "Santana".
        args.push_back({"busca", "%" + busca + "%"});
    }
    // The trailing cod settles ties, so companies with the same name keep one order between calls.
    // Ordering by cod itself gives "cod, cod", which is valid SQL.
    sql += " ORDER BY " + orderBy + ", cod";  // orderBy is one of kOrdemEmpresas
    ordered_json rows = ExecuteQuery(sql, args);
    // Counted before the rows are moved into the reply; after the move, rows no longer holds them.
    const size_t total = rows.size();
    return Ok(
        fmt::format("{} empresa(s) no grupo", total),
        {{"items", std::move(rows)}, {"total", total}, {"idcliente", grupo}}
    );
}

namespace {
// No secret column (pwdcert, csc, nfse_senha, nfse_frase, nfe_frase, cert_base64) is selected.
constexpr std::string_view kSqlObter = R"sql(
SELECT cod, nome, cnpj, fantazia, insc_estadual,
       COALESCE(insc_munic, '') AS insc_munic, COALESCE(ender, '') AS ender, COALESCE(numero, 0) AS numero,
       COALESCE(bairro, '') AS bairro, COALESCE(cep, '') AS cep, COALESCE(cidade, '') AS cidade,
       COALESCE(uf, '') AS uf, COALESCE(tel, '') AS tel, COALESCE(email, '') AS email, COALESCE(site, '') AS site,
       COALESCE(codmuncp, 0) AS codmuncp, COALESCE(iduf, 0) AS iduf,
       COALESCE(to_char(data_abertura, 'YYYY-MM-DD'), '') AS data_abertura,
       COALESCE(to_char(data_cad, 'YYYY-MM-DD'), '') AS data_cad,
       COALESCE(status, TRUE) AS status, COALESCE(matriz, FALSE) AS matriz, COALESCE(regime, 1) AS regime,
       COALESCE(compartilharcli, FALSE) AS compartilharcli, COALESCE(operacional::text, '') AS operacional,
       COALESCE(tipocert, 'A1') AS tipocert, COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(serie, 1) AS serie,
       COALESCE(idtoken, '') AS idtoken, btrim(COALESCE(idcsc, '')) AS idcsc,
       btrim(COALESCE(nfse_login, '')) AS nfse_login, COALESCE(nfse_regime, 0) AS nfse_regime,
       COALESCE(email_smtp, '') AS email_smtp, COALESCE(btrim(email_smtpport), '587') AS email_smtpport,
       COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtpssl, FALSE) AS email_smtpssl,
       COALESCE(md_estoque, FALSE) AS md_estoque, COALESCE(md_compras, FALSE) AS md_compras,
       COALESCE(md_financeiro, FALSE) AS md_financeiro, COALESCE(md_vendas, FALSE) AS md_vendas,
       COALESCE(md_rh, FALSE) AS md_rh, COALESCE(md_servico, FALSE) AS md_servico,
       COALESCE(md_hotel, FALSE) AS md_hotel, COALESCE(idcliente, 0) AS idcliente
  FROM public.empresa
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[])) AND (:grupo < 1 OR idcliente = :grupo)
)sql";
}  // namespace

// When the session has no group, :grupo is 0 and the group condition of kSqlObter is true for each
// row, so the reachable list alone decides. ProcessListar differs here: it fails without a group.
TServerResponse TCommandEmpresaMgr::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail("cod da empresa é obrigatório");
    EnsureEmpresaColunas(*this);
    ordered_json rows = ExecuteQuery(
        kSqlObter, {{"cod", cod}, {"grupo", GetIdClienteAtual()}, {"empresas", ReachableCompaniesParam()}}
    );
    // A company that does not exist, one of another group and one the user cannot reach end in the
    // same message, so the reply does not tell which it was.
    if (rows.empty()) return Fail(std::string(kNaoEncontradaOuSemPermissao));
    return Ok("Empresa obtida com sucesso", {{"empresa", std::move(rows[0])}});
}

namespace {
// Secrets omitted or sent empty keep the stored value on update; the stored SMTP password is cleared when the
// account points at another server. Limited to the session's reachable companies of its group.
constexpr TSql kSqlAtualizar{"empresamgr.atualizar", R"sql(
UPDATE public.empresa
   SET nome = :nome, fantazia = :fantazia, cnpj = :cnpj, insc_estadual = :insc_estadual, insc_munic = :insc_munic,
       regime = :regime, matriz = :matriz, compartilharcli = :compartilharcli, operacional = :operacional,
       ender = :ender, bairro = :bairro, cep = :cep, cidade = :cidade, uf = :uf, tel = :tel, email = :email,
       site = :site, numero = NULLIF(:numero, 0), codmuncp = COALESCE(NULLIF(:codmuncp, 0), codmuncp),
       iduf = COALESCE(NULLIF(:iduf, 0), iduf), tipocert = :tipocert,
       pwdcert = COALESCE(NULLIF(:pwdcert, ''), pwdcert), nfe_serie = :nfe_serie, serie = :serie,
       idtoken = :idtoken, idcsc = :idcsc, nfe_frase = COALESCE(NULLIF(:nfe_frase, ''), nfe_frase),
       csc = COALESCE(NULLIF(:csc, ''), csc), nfse_login = :nfse_login,
       nfse_frase = COALESCE(NULLIF(:nfse_frase, ''), nfse_frase),
       nfse_senha = COALESCE(NULLIF(:nfse_senha, ''), nfse_senha), nfse_regime = :nfse_regime,
       email_smtp = :email_smtp, email_smtpuser = :email_smtpuser, email_smtpport = :email_smtpport,
       email_smtpssl = :email_smtpssl,
       email_smtppasswd = CASE WHEN :smtp_muda THEN NULL ELSE email_smtppasswd END
 WHERE cod = :cod AND idcliente = :grupo AND cod = ANY(CAST(:empresas AS int[]))
)sql"};

// Zero in numero, codmuncp or iduf is stored as NULL. The secrets are written as sent, since a new
// row has no earlier value to keep. A new company starts active, and RETURNING hands its code back
// to ProcessSalvar.
constexpr std::string_view kSqlInserir = R"sql(
INSERT INTO public.empresa (nome, fantazia, cnpj, insc_estadual, insc_munic, regime, matriz, compartilharcli,
                            operacional, ender, bairro, cep, cidade, uf, tel, email, site, numero, codmuncp,
                            iduf, tipocert, pwdcert, nfe_serie, serie, idtoken, idcsc, nfe_frase, csc,
                            nfse_login, nfse_frase, nfse_senha, nfse_regime, email_smtp, email_smtpuser,
                            email_smtpport, email_smtpssl, status, data_cad, idcliente)
VALUES (:nome, :fantazia, :cnpj, :insc_estadual, :insc_munic, :regime, :matriz, :compartilharcli,
        :operacional, :ender, :bairro, :cep, :cidade, :uf, :tel, :email, :site, NULLIF(:numero, 0),
        NULLIF(:codmuncp, 0), NULLIF(:iduf, 0), :tipocert, :pwdcert, :nfe_serie, :serie, :idtoken, :idcsc,
        :nfe_frase, :csc, :nfse_login, :nfse_frase, :nfse_senha, :nfse_regime, :email_smtp, :email_smtpuser,
        :email_smtpport, :email_smtpssl, TRUE, CURRENT_DATE, :grupo)
RETURNING cod
)sql";

// The creator enters the new company when it holds an access row for the current one and none for the new.
constexpr std::string_view kSqlAcessoCriador = R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
SELECT :user, :nova, TRUE
 WHERE EXISTS (SELECT 1 FROM usuario.acesso_empresa WHERE cod_user = :user AND cod_empresa = :atual)
   AND NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa WHERE cod_user = :user AND cod_empresa = :nova)
)sql";

// Each entry serves as JSON key and as SQL parameter name, so a new one needs its placeholder in
// both kSqlAtualizar and kSqlInserir. uf and tipocert are left out because ProcessSalvar reads
// them apart, one to upper-case it and the other to give it a default.
constexpr std::string_view kTextos[] = {
    "nome",   "fantazia",   "cnpj",       "insc_estadual", "insc_munic", "ender",          "bairro", "cep",
    "cidade", "tel",        "email",      "site",          "pwdcert",    "idtoken",        "idcsc",  "nfe_frase",
    "csc",    "nfse_login", "nfse_frase", "nfse_senha",    "email_smtp", "email_smtpuser",
};
// The texts above kept in columns without a width; the others' widths are the database's to refuse.
constexpr std::string_view kTextosSemLargura[] = {"pwdcert", "nfe_frase", "nfse_frase", "nfse_senha"};
// Picks the width rule passed to ReadText: "pwdcert" gets kTextoLivre, while "nome" gets a default
// TTextWidth.
TTextWidth LarguraTexto(std::string_view key) {
    return std::find(std::begin(kTextosSemLargura), std::end(kTextosSemLargura), key) != std::end(kTextosSemLargura)
               ? kTextoLivre
               : TTextWidth{};
}
}  // namespace

// A cod above 0 updates that company; otherwise a new one is created. Both paths share the values
// gathered first, and the update then adds the three parameters that only its statement uses.
// Fields left out of an update take the defaults read here, not the stored values, except where
// kSqlAtualizar keeps the old one: without regime in params, the company is saved with regime 1.
TServerResponse TCommandEmpresaMgr::ProcessSalvar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    const int grupo = GetIdClienteAtual();
    TSqlParams values{{"grupo", grupo}};
    ReadHostName(params, "email_smtp");  // the mail server is one host: refused before anything is written
    for (const std::string_view key : kTextos)
        values.push_back({std::string(key), ReadText(params, key, LarguraTexto(key), {}, true)});
    const std::string nome = ReadText(params, "nome", {}, true);
    // The result is not used, so a missing name or cnpj can stop the save only by an exception.
    ValidateRequired(nome, "Nome da empresa");
    ValidateRequired(ReadText(params, "cnpj", {}, true), "CNPJ da empresa");
    // Stored in upper case whatever the client typed: "sp" becomes "SP".
    values.push_back({"uf", ToUpperAscii(ReadText(params, "uf", {}, true))});
    values.push_back({"tipocert", ReadText(params, "tipocert", "A1", true)});
    values.push_back({"regime", ReadInt(params, "regime", 1)});
    values.push_back({"nfe_serie", ReadInt(params, "nfe_serie", 1)});
    values.push_back({"serie", ReadInt(params, "serie", 1)});
    values.push_back({"nfse_regime", ReadInt(params, "nfse_regime", 0)});
    // Sent as text, as kSqlObter also reads this column as text. The same conversion is used for
    // EmpresaSmtpMuda below, so both see one form, such as "587".
    values.push_back({"email_smtpport", std::to_string(ReadInt(params, "email_smtpport", 587))});
    values.push_back({"matriz", ReadBool(params, "matriz", false)});
    values.push_back({"compartilharcli", ReadBool(params, "compartilharcli", false)});
    values.push_back({"email_smtpssl", ReadBool(params, "email_smtpssl", false)});
    // Sent as the word "true" or "false", not as a boolean parameter; a missing key counts as
    // true.
    values.push_back({"operacional", ReadBool(params, "operacional", true) ? "true" : "false"});
    // Zero stands for "not given". On update it clears numero to NULL but leaves the stored
    // codmuncp and iduf; on insert all three become NULL.
    for (const char* key : {"numero", "codmuncp", "iduf"}) values.push_back({key, GetIntField(params, key, 0)});
    EnsureEmpresaColunas(*this);

    if (cod > 0) {
        // Asked before the UPDATE, which overwrites the stored server, port and user. A true
        // result makes the CASE in kSqlAtualizar set email_smtppasswd to NULL, so the old password
        // does not stay with a changed account.
        const bool smtpMuda = EmpresaSmtpMuda(
            *this,
            cod,
            ReadText(params, "email_smtp", {}, true),
            std::to_string(ReadInt(params, "email_smtpport", 587)),
            ReadText(params, "email_smtpuser", {}, true)
        );
        values.push_back({"smtp_muda", smtpMuda});
        values.push_back({"cod", cod});
        // Fills the same :empresas placeholder as the read queries, but from the writable
        // companies instead of the reachable ones.
        values.push_back({"empresas", WritableCompaniesParam()});
        // Returns the number of changed rows. Group, cnpj and codmuncp are passed again by
        // themselves, next to the list that already holds them for the statement.
        const int linhas = AtualizarEmpresaEmissora(
            *this,
            kSqlAtualizar,
            values,
            cod,
            grupo,
            ReadText(params, "cnpj", {}, true),
            GetIntField(params, "codmuncp", 0)
        );
        // A company outside the group changed nothing: neither a success nor an audit event.
        if (linhas == 0) return Fail(std::string(kNaoEncontradaOuSemPermissao));
        LogAudit("empresamgr.salvar.alterar", params);
        Logger().Infof("empresamgr.salvar.alterar | cod={} nome={}", cod, nome);
        return Ok("Empresa atualizada com sucesso", {{"cod", cod}, {"linhas_afetadas", linhas}});
    }
    // The code comes from RETURNING. A value below 1 means no usable code, so neither the access
    // row nor the audit event is written.
    const int nova = static_cast<int>(ValueInt64(ExecuteScalar(kSqlInserir, values)));
    if (nova < 1) return Fail("Falha ao criar empresa");
    // Needs the new code, so it follows the insert. Its row count is ignored: a creator without an
    // access row for the current company still gets a success reply, but no access row for the new
    // one.
    ExecuteCommand(kSqlAcessoCriador, {{"user", CurrentUserID()}, {"nova", nova}, {"atual", CurrentCompanyID()}});
    LogAudit("empresamgr.salvar.novo", params);
    Logger().Infof("empresamgr.salvar.novo | cod={} nome={}", nova, nome);
    return Ok("Empresa criada com sucesso", {{"cod", nova}});
}

namespace {
// Lists the active users who have an access row for the session's company, whatever that row's
// status, and shows their access to :codemp. If a user has several rows for :codemp, the one with
// the lowest cod decides; no row, or a NULL status, reads as FALSE.
constexpr std::string_view kSqlListarUsuarios = R"sql(
SELECT u.cod, u.nome, u.login, u.email, u.status,
       COALESCE((SELECT a.status FROM usuario.acesso_empresa a
                  WHERE a.cod_user = u.cod AND a.cod_empresa = :codemp
                  ORDER BY a.cod LIMIT 1), FALSE) AS tem_acesso
  FROM usuario."user" u
 WHERE u.status IS TRUE
   AND EXISTS (SELECT 1 FROM usuario.acesso_empresa a WHERE a.cod_user = u.cod AND a.cod_empresa = :atual)
 ORDER BY u.nome, u.cod
)sql";
}  // namespace

// The group check comes before the query because kSqlListarUsuarios does not filter :codemp
// itself: it would answer for any company code.
TServerResponse TCommandEmpresaMgr::ProcessListarUsuarios(const ordered_json& params) {
    const int codemp = ReadCompanyCode(params, "codemp", 0);
    if (codemp < 1) return Fail("codemp da empresa é obrigatório");
    if (!IsCompanyOfGroup(codemp)) return Fail(std::string(kNaoEncontradaOuSemPermissao));
    ordered_json rows = ExecuteQuery(kSqlListarUsuarios, {{"codemp", codemp}, {"atual", CurrentCompanyID()}});
    const size_t total = rows.size();
    return Ok(fmt::format("{} usuário(s)", total), {{"items", std::move(rows)}, {"total", total}, {"codemp", codemp}});
}

namespace {
// Counts rows of either status. A revoked user still has his row, so granting access again updates
// it instead of adding a second one.
constexpr std::string_view kSqlContarAcesso = R"sql(
SELECT count(*)
  FROM usuario.acesso_empresa
 WHERE cod_user = :codusu AND cod_empresa = :codemp
)sql";

constexpr std::string_view kSqlInserirAcesso = R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
VALUES (:codusu, :codemp, :ativo)
)sql";

// Has no LIMIT or row key: if a user has duplicate rows for the company, all of them take the new
// status.
constexpr std::string_view kSqlAtualizarAcesso = R"sql(
UPDATE usuario.acesso_empresa
   SET status = :ativo
 WHERE cod_user = :codusu AND cod_empresa = :codemp
)sql";
}  // namespace

// The checks run from the acting user's right, through the company and the target user, to whether
// he may manage that user; nothing is written until all have passed. A missing ativo counts as
// false, so a request without it is a revocation.
TServerResponse TCommandEmpresaMgr::ProcessSalvarAcesso(const ordered_json& params) {
    const int codemp = ReadCompanyCode(params, "codemp", 0);
    const int codusu = ReadInt(params, "codusu", 0);
    if (codemp < 1 || codusu < 1) return Fail("codemp e codusu são obrigatórios");
    const bool ativo = ReadBool(params, "ativo", false);
    if (!HoldsRightOfControl(*this, "empresamgr.salvar_acesso"))
        return Fail("Sem permissão para conceder acesso a empresas");
    if (!IsCompanyOfGroup(codemp)) return Fail(std::string(kNaoEncontradaOuSemPermissao));
    if (!UserExists(*this, codusu)) return Fail(std::string(kUsuarioNaoEncontrado));
    // Decides between INSERT and UPDATE further down, and is also part of the test for retomada:
    // without a row there is nothing to take back.
    const bool existe = ExecuteScalar(kSqlContarAcesso, {{"codusu", codusu}, {"codemp", codemp}}).get<int64_t>() > 0;
    // Taking back a company of this group the acting user may enter only narrows what the target reaches here, so
    // it holds for a user another group also manages; it never writes a row he does not hold.
    const std::vector<int>& alcance = ReachableCompanies();
    // Example: ativo false, a stored row and codemp 7 among the reachable companies give true, and
    // the ManagesUser check is skipped. The same request with ativo true gives false, so the check
    // applies unless the user acts on himself.
    const bool retomada = !ativo && existe && std::find(alcance.begin(), alcance.end(), codemp) != alcance.end();
    // Any other change may neither reach nor take back a user another group also manages.
    if (codusu != CurrentUserID() && !retomada && !ManagesUser(*this, codusu)) {
        Logger().Warningf(
            "empresamgr.salvar_acesso: usuário de outro grupo | user={} alvo={}", CurrentUserID(), codusu
        );
        return Fail("Sem permissão para administrar usuários");
    }
    // One parameter list fits both statements, as they use the same three names.
    const TSqlParams values{{"codusu", codusu}, {"codemp", codemp}, {"ativo", ativo}};
    if (!existe)
        ExecuteCommand(kSqlInserirAcesso, values);
    else
        ExecuteCommand(kSqlAtualizarAcesso, values);
    LogAudit("empresamgr.salvar_acesso", params);
    Logger().Infof("empresamgr.salvar_acesso | codemp={} codusu={} ativo={}", codemp, codusu, ativo ? "sim" : "não");
    // A revoked access ends every session the user holds (he logs in again to the companies he keeps); one's own
    // revocation keeps the session making it, unless that session is in the revoked company.
    if (!ativo) {
        // Where this session is is read now, after the commit: a switch on its token that raced the revocation
        // is seen, and one that comes later is refused by the switch's own locked check.
        const std::string keep = codusu == CurrentUserID() ? CurrentToken() : std::string();
        // May be empty, hence the tests before each use; without a session, no sessions are ended
        // here and ended stays 0.
        const auto session = CurrentSession();
        // For another user keep is empty, so none of his sessions is spared. For one's own account
        // it holds the current token, and the other sessions end.
        int ended = session ? EndUserSessions(session->DatabaseName, codusu, keep) : 0;
        // Handles the session spared by keep: it ends too when it is in the company just revoked.
        // A user who revokes his access to company 7 while working in company 3 stays logged in.
        if (!keep.empty() && session && session->UserID == codusu && session->CompanyID == codemp) {
            EndCurrentSession();
            // EndUserSessions was told to spare this session, so it is added to the count by hand.
            ++ended;
        }
        if (ended > 0)
            Logger().Infof("empresamgr.salvar_acesso: {} sessão(ões) encerrada(s) do usuário cod={}", ended, codusu);
    }
    return Ok(
        ativo ? "Acesso concedido com sucesso" : "Acesso revogado com sucesso",
        {{"codemp", codemp}, {"codusu", codusu}, {"ativo", ativo}}
    );
}

// The handlers do not catch exceptions themselves; each table row carries the error prefix for its
// command. A new command needs a row here as well as a handler with the common signature.
TServerResponse TCommandEmpresaMgr::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandEmpresaMgr.Execute: " + std::string(command));
    using C = TCommandEmpresaMgr;
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"empresamgr.listar", &C::ProcessListar, "Erro ao listar empresas: ", "empresamgr.listar"},
        {"empresamgr.obter", &C::ProcessObter, "Erro ao obter empresa: ", "empresamgr.obter"},
        {"empresamgr.salvar", &C::ProcessSalvar, "Erro ao salvar empresa: ", "empresamgr.salvar"},
        {"empresamgr.listar_usuarios",
         &C::ProcessListarUsuarios,
         "Erro ao listar usuários: ",
         "empresamgr.listar_usuarios"},
        {"empresamgr.salvar_acesso", &C::ProcessSalvarAcesso, "Erro ao salvar acesso: ", "empresamgr.salvar_acesso"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em empresamgr: "});
}
