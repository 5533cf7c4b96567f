/*
 * Serves the company commands: listing, reading, creating and updating rows of public.empresa,
 * switching their status, and keeping the certificate, NF-e and assistant settings. Execute passes
 * a table of names and methods to Dispatch, and the chosen method reads its parameters, runs its
 * statement and builds the answer. The register commands that work on an existing company take its
 * code from the request; the certificate, NF-e and assistant commands use CurrentCompanyID
 * instead. Updates bind a list of allowed companies as :empresas, so a row outside it is simply
 * not matched, and each method decides whether zero rows is a refusal or just a reported count.
 */
#include "commands/identity/uCommandEmpresa.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "commands/identity/uEmpresaColunas.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kCodigoObrigatorio = "Código da empresa é obrigatório";
constexpr std::string_view kEmpresaNaoEncontrada = "Empresa não encontrada";
// Used when the company row is missing. The two assistant SELECTs below repeat this text in their
// COALESCE for a row without a model, so a change here has to be made there too.
constexpr std::string_view kModeloPadrao = "google/gemini-3.7-flash";

// Secrets (pwdcert, email_smtppasswd, csc, nfse_senha, nfse_frase, nfe_frase, cert_base64, the assistant key)
// are never selected into these rows. Only the companies the session's user may enter are read.
constexpr std::string_view kSqlListar = R"sql(
SELECT cod, nome, cnpj, fantazia, insc_estadual, insc_munic, ender, numero, bairro, cep, cidade, uf, tel, email,
       site, codmuncp, iduf, data_abertura, data_cad, status, matriz, regime,
       md_cartao, md_cobranc_bco, md_compras, md_config, md_contabilidade, md_cheque, md_emprestimo, md_estoque,
       md_financeiro, md_frotas, md_transportadora, md_servico, md_vendas, md_obras, md_rh, md_hotel,
       certificado, COALESCE(operacional::text = 'true', FALSE) AS operacional, tipocert,
       contador_nome, contador_cpf, contador_crc, contador_cnpj, contador_cep, contador_ender, contador_numero,
       contador_cmp, contador_bairro, contador_fone, contador_email, contador_codmuncp,
       compartilharcli, msgboleto, email_smtp, email_smtpport, email_smtpuser, email_smtpssl, aliqlucro,
       idtoken, idcsc, nfse_login, nfse_regime,
       COALESCE(serie, 1) AS serie, COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(chavepix, '') AS chavepix
  FROM public.empresa
 WHERE status = :ativo AND cod = ANY(CAST(:empresas AS int[]))
)sql";
// Appended straight after the WHERE clause of kSqlListar. The parentheses matter: AND binds
// tighter than OR, so without them a match on fantazia or cnpj would bypass the status and company
// conditions.
constexpr std::string_view kSqlListarBusca =
    "   AND (upper(nome) LIKE :busca OR upper(fantazia) LIKE :busca OR cnpj LIKE :busca)\n";
// A column name cannot be bound as a parameter and has to be joined into the SQL text, so ORDER BY
// is restricted to these names.
constexpr std::string_view kOrdemEmpresas[] = {"nome", "fantazia", "cnpj", "cod"};  // the first is the default
}  // namespace

// Builds the statement in pieces: the fixed SELECT, the search condition if a search text was
// sent, then the ordering. The :busca argument is added together with its condition, so the
// arguments always match the placeholders in the text.
TServerResponse TCommandEmpresa::ProcessListar(const ordered_json& params) {
    Logger().Info("empresa.listar solicitado");
    // This selects one group or the other, never both: true, the default, lists active companies
    // and false lists inactive ones. A row whose status is NULL satisfies neither comparison.
    const bool ativo = ReadBool(params, "ativo", true);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const std::string orderBy = ValidateOrderBy(ReadText(params, "orderby", "nome", true), kOrdemEmpresas);
    EnsureEmpresaColunas(*this);
    std::string sql(kSqlListar);
    TSqlParams args{{"ativo", ativo}, {"empresas", ReachableCompaniesParam()}};
    if (!busca.empty()) {
        sql += kSqlListarBusca;
        // The text is upper-cased to meet upper(nome) and upper(fantazia) in the condition: "abc"
        // is bound as "%ABC%" and finds a name such as "Loja Abc". The same value is compared with
        // cnpj as stored.
        args.push_back({"busca", "%" + ToUpperAscii(busca) + "%"});
    }
    // The trailing cod breaks ties, so companies with equal names come back in the same order on
    // each call. With orderby "cod" the clause becomes "ORDER BY cod, cod", which is valid.
    sql += " ORDER BY " + orderBy + ", cod";  // orderBy is one of kOrdemEmpresas
    ordered_json rows = ExecuteQuery(sql, args);
    // Counted before rows is moved into the answer, because its content must not be relied on
    // after the move.
    const size_t total = rows.size();
    Logger().Infof("empresa.listar retornou {} itens", total);
    LogAudit("empresa.listar", params);
    return Ok("Empresas listadas com sucesso", {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// COALESCE gives the listed optional columns a typed default, so that the client gets '' or 0 or
// FALSE where the row holds NULL. Casting operacional to text lets the comparison work for a
// boolean column as well as a textual one. ambiente_nfe is derived from it: 'true' gives 1, while
// any other value, NULL included, gives 2.
constexpr std::string_view kSqlBuscar = R"sql(
SELECT cod, nome, cnpj, fantazia,
       COALESCE(insc_estadual, '') AS insc_estadual, COALESCE(insc_munic, '') AS insc_munic,
       COALESCE(ender, '') AS ender, COALESCE(numero::text, '') AS numero, COALESCE(bairro, '') AS bairro,
       COALESCE(cep, '') AS cep, COALESCE(cidade, '') AS cidade, COALESCE(uf, '') AS uf, COALESCE(tel, '') AS tel,
       COALESCE(email, '') AS email, COALESCE(site, '') AS site,
       COALESCE(codmuncp, 0) AS codmuncp, COALESCE(iduf, 0) AS iduf,
       COALESCE(to_char(data_abertura, 'YYYY-MM-DD'), '') AS data_abertura,
       COALESCE(to_char(data_cad, 'YYYY-MM-DD'), '') AS data_cad,
       COALESCE(status, TRUE) AS status, COALESCE(matriz, FALSE) AS matriz, COALESCE(regime, 1) AS regime,
       COALESCE(emprestimo_receber, FALSE) AS emprestimo_receber, COALESCE(idcliente, 0) AS idcliente,
       COALESCE(baixaauto, FALSE) AS baixaauto,
       COALESCE(md_cartao, FALSE) AS md_cartao, COALESCE(md_cobranc_bco, FALSE) AS md_cobranc_bco,
       COALESCE(md_compras, FALSE) AS md_compras, COALESCE(md_config, FALSE) AS md_config,
       COALESCE(md_contabilidade, FALSE) AS md_contabilidade, COALESCE(md_cheque, FALSE) AS md_cheque,
       COALESCE(md_emprestimo, FALSE) AS md_emprestimo, COALESCE(md_estoque, FALSE) AS md_estoque,
       COALESCE(md_financeiro, FALSE) AS md_financeiro, COALESCE(md_frotas, FALSE) AS md_frotas,
       COALESCE(md_transportadora, FALSE) AS md_transportadora, COALESCE(md_servico, FALSE) AS md_servico,
       COALESCE(md_vendas, FALSE) AS md_vendas, COALESCE(md_obras, FALSE) AS md_obras,
       COALESCE(md_rh, FALSE) AS md_rh, COALESCE(md_hotel, FALSE) AS md_hotel,
       COALESCE(alvara, '') AS alvara, COALESCE(operacional::text = 'true', FALSE) AS operacional,
       COALESCE(certificado, '') AS certificado, COALESCE(tipocert, 'A1') AS tipocert,
       COALESCE(contador_nome, '') AS contador_nome, COALESCE(contador_cpf, '') AS contador_cpf,
       COALESCE(contador_crc, '') AS contador_crc, COALESCE(contador_cnpj, '') AS contador_cnpj,
       COALESCE(contador_cep, '') AS contador_cep, COALESCE(contador_ender, '') AS contador_ender,
       COALESCE(contador_numero::text, '') AS contador_numero, COALESCE(contador_cmp, '') AS contador_cmp,
       COALESCE(contador_bairro, '') AS contador_bairro, COALESCE(contador_fone, '') AS contador_fone,
       COALESCE(contador_email, '') AS contador_email, COALESCE(contador_codmuncp, 0) AS contador_codmuncp,
       COALESCE(compartilharcli, FALSE) AS compartilharcli, COALESCE(msgboleto, '') AS msgboleto,
       COALESCE(email_smtp, '') AS email_smtp, COALESCE(email_smtpport, '587') AS email_smtpport,
       COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtpssl, FALSE) AS email_smtpssl,
       COALESCE(aliqlucro, 0) AS aliqlucro, COALESCE(idtoken, '') AS idtoken, COALESCE(idcsc, '') AS idcsc,
       COALESCE(nfse_login, '') AS nfse_login, COALESCE(nfse_regime, 0) AS nfse_regime,
       COALESCE(serie, 1) AS serie, COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(chavepix, '') AS chavepix,
       CASE WHEN operacional::text = 'true' THEN 1 ELSE 2 END AS ambiente_nfe
  FROM public.empresa
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Finds a company by code whatever its status, unlike ProcessListar, which filters on it; a
// deactivated company can therefore still be opened. The missing-row answer is returned with Fail
// after a warning in the log.
TServerResponse TCommandEmpresa::ProcessBuscar(const ordered_json& params) {
    EnsureEmpresaColunas(*this);
    const int cod = ReadInt(params, "cod", 0);
    // An absent cod is read as 0 and so is refused here along with negative codes. The code below
    // relies on Refuse not returning.
    if (cod < 1) Refuse(kCodigoObrigatorio);
    Logger().Infof("empresa.buscar solicitado | cod={}", cod);
    // A company the user may not enter answers as a missing one.
    ordered_json rows = ExecuteQuery(kSqlBuscar, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    if (rows.empty()) {
        Logger().Warningf("empresa.buscar: empresa não encontrada | cod={}", cod);
        return Fail(std::string(kEmpresaNaoEncontrada));
    }
    Logger().Infof("empresa.buscar: empresa encontrada | cod={}", cod);
    return Ok("Empresa encontrada", {{"empresa", std::move(rows[0])}});
}

namespace {
// Fills in five columns and leaves the others to the table's defaults. The new company starts
// active, and RETURNING hands its code to ExecuteScalar in the same round trip, with no second
// query that could pick up another insert.
constexpr std::string_view kSqlInserir = R"sql(
INSERT INTO public.empresa (nome, cnpj, fantazia, status, data_cad)
VALUES (:nome, :cnpj, :fantazia, TRUE, CURRENT_DATE)
RETURNING cod
)sql";
}  // namespace

// nome and cnpj are required and checked before the insert, while fantazia may be empty. The
// remaining data is entered through ProcessAtualizar, using the cod returned here.
TServerResponse TCommandEmpresa::ProcessInserir(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    const std::string cnpj = ReadText(params, "cnpj", {}, true);
    ValidateRequired(nome, "nome");
    ValidateRequired(cnpj, "cnpj");
    Logger().Infof("empresa.inserir solicitado | nome={}", nome);
    // The scalar stays a JSON value: it goes into the answer as it came, and dump() turns it into
    // text for the log.
    const ordered_json cod = ExecuteScalar(
        kSqlInserir, {{"nome", nome}, {"cnpj", cnpj}, {"fantazia", ReadText(params, "fantazia", {}, true)}}
    );
    Logger().Infof("empresa.inserir concluído | cod={}", cod.dump());
    LogAudit("empresa.inserir", params);
    return Ok("Empresa criada com sucesso", {{"cod", cod}});
}

namespace {
// Limited to the session's reachable companies; an unsent SMTP password keeps the stored one while the account
// stays on its server, and is cleared when it points at another.
constexpr TSql kSqlAtualizar{"empresa.atualizar", R"sql(
UPDATE public.empresa
   SET nome = :nome, fantazia = :fantazia, cnpj = :cnpj, insc_estadual = :insc_estadual,
       insc_munic = :insc_munic, ender = :ender, bairro = :bairro, cep = :cep, cidade = :cidade, uf = :uf,
       tel = :tel, email = :email, site = :site, chavepix = :chavepix,
       contador_nome = :contador_nome, contador_cpf = :contador_cpf, contador_crc = :contador_crc,
       contador_cnpj = :contador_cnpj, contador_cep = :contador_cep, contador_ender = :contador_ender,
       contador_cmp = :contador_cmp, contador_bairro = :contador_bairro, contador_fone = :contador_fone,
       contador_email = :contador_email, email_smtp = :email_smtp, email_smtpport = :email_smtpport,
       email_smtpuser = :email_smtpuser, regime = :regime,
       numero = NULLIF(:numero, 0), contador_numero = NULLIF(:contador_numero, 0),
       codmuncp = COALESCE(NULLIF(:codmuncp, 0), codmuncp),
       contador_codmuncp = COALESCE(NULLIF(:contador_codmuncp, 0), contador_codmuncp),
       email_smtpssl = :email_smtpssl, operacional = :operacional,
       email_smtppasswd = CASE
           WHEN :email_smtppasswd <> '' THEN :email_smtppasswd
           WHEN :smtp_muda THEN NULL
           ELSE email_smtppasswd END
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql"};
// Each entry is at once a request member and the name of a placeholder in kSqlAtualizar, so adding
// a field means changing both places. nome is left out because ProcessAtualizar validates and
// binds it separately; listing it here would bind it twice.
constexpr std::string_view kTextosAtualizar[] = {
    "fantazia",
    "cnpj",
    "insc_estadual",
    "insc_munic",
    "ender",
    "bairro",
    "cep",
    "cidade",
    "uf",
    "tel",
    "email",
    "site",
    "chavepix",
    "contador_nome",
    "contador_cpf",
    "contador_crc",
    "contador_cnpj",
    "contador_cep",
    "contador_ender",
    "contador_cmp",
    "contador_bairro",
    "contador_fone",
    "contador_email",
    "email_smtp",
    "email_smtpport",
    "email_smtpuser",
    "email_smtppasswd",
};
// Zero has two meanings in kSqlAtualizar. For numero and contador_numero, NULLIF(0, 0) is NULL and
// clears the column. For codmuncp and contador_codmuncp, COALESCE then falls back to the stored
// value, so a missing municipality code does not erase the one on file.
constexpr std::string_view kInteirosLenientes[] = {"codmuncp", "contador_codmuncp", "numero", "contador_numero"};
}  // namespace

// Writes the whole editable record, not just the members that were sent. A request without regime
// stores 0, for example, so a client should load the company first and send back the complete set.
// The municipality codes and the SMTP password are the exceptions, with rules in the statement
// that can keep the stored value.
TServerResponse TCommandEmpresa::ProcessAtualizar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoObrigatorio);
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "nome");
    EnsureEmpresaColunas(*this);
    Logger().Infof("empresa.atualizar solicitado | cod={}", cod);
    // operacional is bound as the text "true" or "false", the form that the SELECTs compare
    // against. The list bound as :empresas comes from WritableCompaniesParam here, whereas
    // ProcessBuscar uses ReachableCompaniesParam, so being able to read a company does not by
    // itself settle whether this update matches it.
    TSqlParams values{
        {"cod", cod},
        {"nome", nome},
        {"regime", ReadInt(params, "regime", 0)},
        {"email_smtpssl", ReadBool(params, "email_smtpssl", true)},
        {"operacional", ReadBool(params, "operacional", false) ? "true" : "false"},
        {"empresas", WritableCompaniesParam()},
    };
    ReadHostName(params, "email_smtp");  // the mail server is one host: refused before anything is written
    // The column list is fixed in the SQL; request texts travel as bound values and never become
    // part of the statement.
    for (const std::string_view key : kTextosAtualizar)
        values.push_back({std::string(key), ReadText(params, key, {}, true)});
    for (const std::string_view key : kInteirosLenientes)
        values.push_back({std::string(key), GetIntField(params, key, 0)});
    // Asked before the update, while the row still holds the previous mail account. After the
    // write there would be nothing left to compare the new server, port and user with.
    const bool smtpMuda = EmpresaSmtpMuda(
        *this,
        cod,
        ReadText(params, "email_smtp", {}, true),
        ReadText(params, "email_smtpport", {}, true),
        ReadText(params, "email_smtpuser", {}, true)
    );
    // This flag counts only when no SMTP password was sent, because the CASE tests the password
    // first. With a new password, that one is stored; with an empty one, true sets the column to
    // NULL and false keeps the stored password.
    values.push_back({"smtp_muda", smtpMuda});
    // cnpj and codmuncp are read again in the same way as for the bound values, so the helper is
    // given what the statement will write.
    const int linhas = AtualizarEmpresaEmissora(
        *this, kSqlAtualizar, values, cod, 0, ReadText(params, "cnpj", {}, true), GetIntField(params, "codmuncp", 0)
    );
    Logger().Infof("empresa.atualizar concluído | cod={} | linhas={}", cod, linhas);
    LogAudit("empresa.atualizar", params);
    // Success even when no row changed; the count tells the client so.
    return Ok("Empresa atualizada com sucesso", {{"linhas_afetadas", linhas}});
}

namespace {
constexpr std::string_view kSqlStatus = R"sql(
UPDATE public.empresa
   SET status = :status
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Shared body of ProcessAtivar and ProcessDesativar. Deactivating changes the status flag and
// deletes nothing, so the company moves from the active to the inactive list of ProcessListar and
// can be brought back.
TServerResponse TCommandEmpresa::SetStatus(const ordered_json& params, bool active) {
    // Both names are string literals, which live for the whole program, so the view stays valid in
    // the log and audit calls below.
    const std::string_view action = active ? "empresa.ativar" : "empresa.desativar";
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoObrigatorio);
    Logger().Infof("{} solicitado | cod={}", action, cod);
    // Zero rows is not an error here: a code that does not exist or is outside the writable list
    // still answers with success and linhas_afetadas 0. A client that needs certainty must look at
    // the count. Setting a status that the row already has counts as 1.
    const int linhas =
        ExecuteCommand(kSqlStatus, {{"cod", cod}, {"status", active}, {"empresas", WritableCompaniesParam()}});
    Logger().Infof("{} concluído | cod={} | linhas_afetadas={}", action, cod, linhas);
    LogAudit(action, params);
    return Ok(active ? "Empresa ativada com sucesso" : "Empresa desativada com sucesso", {{"linhas_afetadas", linhas}});
}

TServerResponse TCommandEmpresa::ProcessAtivar(const ordered_json& params) {
    return SetStatus(params, true);
}

TServerResponse TCommandEmpresa::ProcessDesativar(const ordered_json& params) {
    return SetStatus(params, false);
}

namespace {
// A new certificate takes the password sent with it, empty included: the previous one belongs to the old one.
constexpr std::string_view kSqlSalvarCertificado = R"sql(
UPDATE public.empresa
   SET cert_base64 = :cert_base64, pwdcert = NULLIF(:pwdcert, ''), tipocert = :tipocert
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Stores a certificate for the session's company, and no company code is read from the request.
// The password is optional here, while certificado.salvar insists on one: an empty pwdcert is
// stored as NULL, after which ProcessInfoCertificado reports tem_senha as false.
TServerResponse TCommandEmpresa::ProcessSalvarCertificado(const ordered_json& params) {
    const std::string cert = ReadText(params, "cert_base64", {}, true);
    if (cert.empty()) Refuse("cert_base64 é obrigatório");
    if (!CertificadoEmTexto(cert)) Refuse(kCertificadoInvalido);
    std::string tipo = ReadText(params, "tipocert", {}, true);
    // The same default that the reading statements apply to a NULL tipocert, so an omitted type
    // reads the same before and after saving.
    if (tipo.empty()) tipo = "A1";
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    Logger().Infof("empresa.salvar_certificado | Empresa={} | Tipo={} | B64len={}", empresa, tipo, cert.size());
    const int linhas = ExecuteCommand(
        kSqlSalvarCertificado,
        {{"cod", empresa},
         {"cert_base64", cert},
         {"pwdcert", ReadText(params, "pwdcert", {}, true)},
         {"tipocert", tipo},
         {"empresas", ReachableCompaniesParam()}}
    );
    // The WHERE clause matched nothing, so nothing was stored. Stopping here also keeps the audit
    // entry and the success answer for saves that really happened.
    if (linhas == 0) Refuse("Empresa não encontrada ou sem permissão");
    LogAudit("empresa.salvar_certificado", params);
    return Ok("Certificado salvo com sucesso");
}

namespace {
// The certificate and password are reduced to two flags inside the database. Each COALESCE makes
// NULL and '' count alike as absent and keeps the flags from being NULL, which the get<bool>()
// below could not convert.
constexpr std::string_view kSqlInfoCertificado = R"sql(
SELECT COALESCE(cert_base64, '') <> '' AS tem_certificado, COALESCE(tipocert, 'A1') AS tipocert,
       COALESCE(pwdcert, '') <> '' AS tem_senha
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

TServerResponse TCommandEmpresa::ProcessInfoCertificado(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    ordered_json rows = ExecuteQuery(kSqlInfoCertificado, {{"cod", empresa}});
    // A missing company row is answered as "no certificate" instead of a failure. Both branches
    // must supply the same members, since the log line reads tem_certificado and tipocert
    // whichever branch was taken.
    ordered_json info = rows.empty()
                            ? ordered_json{{"tem_certificado", false}, {"tipocert", "A1"}, {"tem_senha", false}}
                            : std::move(rows[0]);
    // Has to stay ahead of the return, which moves info into the answer.
    Logger().Infof(
        "empresa.info_certificado | Empresa={} | TemCert={} | Tipo={}",
        empresa,
        info["tem_certificado"].get<bool>() ? "True" : "False",
        info["tipocert"].get<std::string>()
    );
    return Ok("Info certificado obtida", std::move(info));
}

namespace {
// Reads the settings that ProcessNfeConfigSalvar writes, together with the state of the
// certificate. The CSC is not among the columns, so the form shows idcsc but cannot show the code
// itself. validade_cert is '' when no date is stored.
constexpr std::string_view kSqlNfeConfigBuscar = R"sql(
SELECT COALESCE(serie, 1) AS serie, COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(idcsc, '') AS idcsc,
       COALESCE(operacional::text = 'true', FALSE) AS operacional, COALESCE(tipocert, 'A1') AS tipocert,
       COALESCE(cert_base64, '') <> '' AS tem_certificado,
       COALESCE(to_char(dtavld_cert, 'YYYY-MM-DD'), '') AS validade_cert
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

TServerResponse TCommandEmpresa::ProcessNfeConfigBuscar(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    ordered_json rows = ExecuteQuery(kSqlNfeConfigBuscar, {{"cod", empresa}});
    // Unlike ProcessInfoCertificado, a missing row is a failure here: default series numbers would
    // look like real settings.
    if (rows.empty()) return Fail(std::string(kEmpresaNaoEncontrada));
    Logger().Infof("empresa.nfe_config_buscar | empresa={}", empresa);
    return Ok("Config NF-e carregada", {{"config", std::move(rows[0])}});
}

namespace {
// An empty CSC keeps the stored one.
constexpr std::string_view kSqlNfeConfigSalvar = R"sql(
UPDATE public.empresa
   SET serie = :serie, nfe_serie = :nfe_serie, idcsc = :idcsc, operacional = :operacional,
       csc = COALESCE(NULLIF(:csc, ''), csc)
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Saves the series, the CSC identifier, the operating flag and the CSC in one statement. Members
// left out are written with their defaults: a request without serie stores 1, and one without
// operacional stores "false". The csc member is the exception, because sending it empty leaves the
// stored code in place.
TServerResponse TCommandEmpresa::ProcessNfeConfigSalvar(const ordered_json& params) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    // The default series of new documents: a series the key's three digits can carry, as every draft checks.
    const int serie = ReadInt(params, "serie", 1), nfeSerie = ReadInt(params, "nfe_serie", 1);
    // Both numbers are tested before the update, so one bad series stops the whole save. The
    // limits are inclusive: 0 and 999 pass, -1 and 1000 are refused.
    for (const int s : {serie, nfeSerie})
        if (s < 0 || s > 999) Refuse("Série da NF-e deve ser um número de 0 a 999");
    // idcsc has no such protection as csc in the statement: an empty one overwrites the stored
    // identifier.
    const int linhas = ExecuteCommand(
        kSqlNfeConfigSalvar,
        {{"cod", empresa},
         {"serie", serie},
         {"nfe_serie", nfeSerie},
         {"idcsc", ReadText(params, "idcsc", {}, true)},
         {"operacional", ReadBool(params, "operacional", false) ? "true" : "false"},
         {"csc", ReadText(params, "csc", {}, true)},
         {"empresas", ReachableCompaniesParam()}}
    );
    // Returns before the audit and log calls, so those record only saves that matched a row.
    if (linhas == 0) return Fail(std::string(kEmpresaNaoEncontrada));
    LogAudit("empresa.nfe_config_salvar", params);
    Logger().Infof("empresa.nfe_config_salvar | empresa={}", empresa);
    return Ok("Configuração NF-e salva com sucesso");
}

namespace {
// The key itself is never selected here: only whether one is stored.
constexpr std::string_view kSqlVexaflowBuscar = R"sql(
SELECT COALESCE(vexaflow_ai_key, '') <> '' AS configurado,
       COALESCE(vexaflow_ai_model, 'google/gemini-3.7-flash') AS model,
       vexaflow_ai_ativo AS ativo, vexaflow_ai_proativo AS proativo
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

// Tells the settings screen how the assistant is configured without disclosing the key. The key is
// turned into a flag in the SQL, so this method has no key text it could pass on.
TServerResponse TCommandEmpresa::ProcessVexaflowAiBuscar(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const ordered_json rows = ExecuteQuery(kSqlVexaflowBuscar, {{"cod", CurrentCompanyID()}});
    // The complete answer for a company row that was not found. When there is a row, each member
    // is overwritten below, so the client gets the same shape in both cases.
    ordered_json data = {
        {"configurado", false},
        {"ativo", false},
        {"proativo", false},
        {"api_key_masked", ""},
        {"model", kModeloPadrao},
    };
    if (!rows.empty()) {
        const ordered_json& r = rows[0];
        const bool configurado = r["configurado"].get<bool>();
        data["configurado"] = configurado;
        // Reported as active only if a key is stored as well: a row with ativo true and no key
        // answers false, in line with ProcessVexaflowAiRuntime, which refuses without a key.
        // proativo is passed on without that condition.
        data["ativo"] = configurado && ReadBool(r, "ativo");
        data["proativo"] = ReadBool(r, "proativo");
        // A fixed run of eight asterisks, independent of the key, so it does not reveal the key's
        // length.
        data["api_key_masked"] = configurado ? "********" : "";
        data["model"] = r["model"];
    }
    return Ok("Configuração do Assistente VexaFlow obtida", std::move(data));
}

namespace {
// Used when a new key was sent; it replaces key and model together. kSqlVexaflowSalvarModelo is
// its counterpart for an empty key and has no :chave placeholder.
constexpr std::string_view kSqlVexaflowSalvarChave = R"sql(
UPDATE public.empresa
   SET vexaflow_ai_key = :chave, vexaflow_ai_model = :model
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
constexpr std::string_view kSqlVexaflowSalvarModelo = R"sql(
UPDATE public.empresa
   SET vexaflow_ai_model = :model
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
// The two flags have a statement each, so that one can be saved without touching the other. Both
// name their value :valor, which is what lets SaveFlagIfSent run either of them.
constexpr std::string_view kSqlVexaflowSalvarAtivo = R"sql(
UPDATE public.empresa
   SET vexaflow_ai_ativo = :valor
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
constexpr std::string_view kSqlVexaflowSalvarProativo = R"sql(
UPDATE public.empresa
   SET vexaflow_ai_proativo = :valor
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Writes one optional flag of the current company. sql must use exactly :cod, :valor and
// :empresas. An absent flag has to be told apart from false: {"ativo": false} switches the
// assistant off, whereas {} or {"ativo": "false"} changes nothing. The row count is not examined,
// because ProcessVexaflowAiSalvar has already updated the same row under the same condition.
void TCommandEmpresa::SaveFlagIfSent(
    const ordered_json& params, const std::string& member, std::string_view sql, ordered_json& audited
) {
    // An absent member, or one of another JSON type, leaves its column unchanged.
    if (!params.is_object() || !params.contains(member) || !params.at(member).is_boolean()) return;
    const bool valor = ReadBool(params, member);
    ExecuteCommand(sql, {{"cod", CurrentCompanyID()}, {"valor", valor}, {"empresas", ReachableCompaniesParam()}});
    // Noted only after the statement has run, so the audit lists the flags that were written and
    // omits those that were skipped.
    audited[member] = valor;
}

// Saves the model, the key if one was sent, and up to two flags. Session, right and model are
// checked in that order before any update. An empty api_key keeps the stored key, which lets a
// client that only ever sees the mask save the other settings; it also means that this command
// cannot erase a key.
TServerResponse TCommandEmpresa::ProcessVexaflowAiSalvar(const ordered_json& params) {
    const int empresa = CurrentCompanyID();
    if (CurrentUserID() < 1 || empresa < 1) Refuse("Sessão de usuário e empresa necessária");
    // Being logged in to the company is not enough: the user must also hold the right checked
    // under this command's name.
    if (!HoldsRightOfControl(*this, "empresa.vexaflow_ai_salvar")) Refuse("Sem permissão para configurar o VexaFlow");
    const std::string model = ReadText(params, "model", {}, true);
    if (model.empty()) Refuse("Informe o modelo da IA");
    const std::string chave = ReadText(params, "api_key", {}, true);
    EnsureEmpresaColunas(*this);
    TSqlParams values{{"cod", empresa}, {"model", model}, {"empresas", ReachableCompaniesParam()}};
    // Bound under the same condition that selects the statement below, because :chave appears in
    // only one of the two. The two tests must change together.
    if (!chave.empty()) values.push_back({"chave", chave});
    // Runs ahead of the flag updates on purpose: if the company is not matched, the request ends
    // here, and neither flag is attempted.
    if (ExecuteCommand(chave.empty() ? kSqlVexaflowSalvarModelo : kSqlVexaflowSalvarChave, values) == 0)
        Refuse(kEmpresaNaoEncontrada);
    ordered_json auditado = {{"model", model}};  // never the key
    SaveFlagIfSent(params, "ativo", kSqlVexaflowSalvarAtivo, auditado);
    SaveFlagIfSent(params, "proativo", kSqlVexaflowSalvarProativo, auditado);
    LogAudit("empresa.vexaflow_ai_salvar", auditado);
    return Ok("Configuração do Assistente VexaFlow salva");
}

namespace {
// The one statement that reads the assistant key: its answer is for the assistant client of a logged-in user.
constexpr std::string_view kSqlVexaflowRuntime = R"sql(
SELECT COALESCE(vexaflow_ai_key, '') AS api_key, COALESCE(vexaflow_ai_model, 'google/gemini-3.7-flash') AS model,
       vexaflow_ai_ativo AS ativo
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

// Hands the key and model to the assistant client. It refuses in turn for no user, no company row,
// a disabled assistant and a missing key, so a disabled assistant is reported as such even if no
// key is stored. The method writes no log or audit entry of its own, which keeps the key out of
// both.
TServerResponse TCommandEmpresa::ProcessVexaflowAiRuntime(const ordered_json&) {
    if (CurrentUserID() < 1) Refuse("Sessão de usuário e empresa necessária");
    EnsureEmpresaColunas(*this);
    ordered_json rows = ExecuteQuery(kSqlVexaflowRuntime, {{"cod", CurrentCompanyID()}});
    if (rows.empty()) Refuse(kEmpresaNaoEncontrada);
    ordered_json& r = rows[0];
    if (!ReadBool(r, "ativo", true)) Refuse("Assistente VexaFlow desativado para esta empresa");
    // get_ref looks at the string without copying the key, and it throws if the value is not a
    // string. The COALESCE in the statement guarantees one, with '' for a NULL column.
    if (r["api_key"].get_ref<const std::string&>().empty())
        Refuse("Assistente VexaFlow não configurado para esta empresa");
    return Ok(
        "Configuração de execução obtida", {{"api_key", std::move(r["api_key"])}, {"model", std::move(r["model"])}}
    );
}

TServerResponse TCommandEmpresa::Execute(std::string_view command, const ordered_json& params) {
    using C = TCommandEmpresa;
    // The names here are the public commands and include the "empresa." prefix, so a new command
    // needs both a method and a row. ProcessAtivar and ProcessDesativar have separate rows because
    // an entry holds a method taking params alone, with no place for the flag that SetStatus
    // needs.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"empresa.listar",
         &C::ProcessListar,
         "Erro ao listar empresas: ",
         "empresa.listar",
         {},
         "Erro em empresa.listar: "},
        {"empresa.buscar",
         &C::ProcessBuscar,
         "Erro ao buscar empresa: ",
         "empresa.buscar",
         {},
         "Erro em empresa.buscar: "},
        {"empresa.inserir",
         &C::ProcessInserir,
         "Erro ao inserir empresa: ",
         "empresa.inserir",
         {},
         "Erro em empresa.inserir: "},
        {"empresa.atualizar",
         &C::ProcessAtualizar,
         "Erro ao atualizar empresa: ",
         "empresa.atualizar",
         {},
         "Erro em empresa.atualizar: "},
        {"empresa.ativar",
         &C::ProcessAtivar,
         "Erro ao ativar empresa: ",
         "empresa.ativar",
         {},
         "Erro em empresa.ativar: "},
        {"empresa.desativar",
         &C::ProcessDesativar,
         "Erro ao desativar empresa: ",
         "empresa.desativar",
         {},
         "Erro em empresa.desativar: "},
        {"empresa.salvar_certificado",
         &C::ProcessSalvarCertificado,
         "Erro ao salvar certificado: ",
         "empresa.salvar_certificado",
         {},
         "Erro em empresa.salvar_certificado: "},
        {"empresa.info_certificado",
         &C::ProcessInfoCertificado,
         "Erro ao obter info do certificado: ",
         "empresa.info_certificado",
         {},
         "Erro em empresa.info_certificado: "},
        {"empresa.nfe_config_buscar",
         &C::ProcessNfeConfigBuscar,
         "Erro ao buscar config NF-e: ",
         "empresa.nfe_config_buscar"},
        {"empresa.nfe_config_salvar",
         &C::ProcessNfeConfigSalvar,
         "Erro ao salvar config NF-e: ",
         "empresa.nfe_config_salvar"},
        {"empresa.vexaflow_ai_buscar",
         &C::ProcessVexaflowAiBuscar,
         "Erro ao obter configuração do Assistente VexaFlow: ",
         "empresa.vexaflow_ai_buscar",
         {},
         "Erro em empresa.vexaflow_ai_buscar: "},
        {"empresa.vexaflow_ai_salvar",
         &C::ProcessVexaflowAiSalvar,
         "Erro ao salvar configuração do Assistente VexaFlow: ",
         "empresa.vexaflow_ai_salvar",
         {},
         "Erro em empresa.vexaflow_ai_salvar: "},
        {"empresa.vexaflow_ai_runtime",
         &C::ProcessVexaflowAiRuntime,
         "",
         "empresa.vexaflow_ai_runtime",
         {},
         "Erro em empresa.vexaflow_ai_runtime: "},
    };
    // TUnknownAction supplies the text for a command that matches no row.
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em empresa: "});
}
