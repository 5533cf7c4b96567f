// CT-e and the fiscal service: transmission with its checks and numbering, cancellation, query, a recorded
// authorisation, correction letter, disablement, service status, DACTE and e-mail. Outcomes are stored by
// AtualizarStatusCTe in the row and the fiscal index.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "commands/fiscal/uCommandCTe.hpp"
#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "core/uBase64.hpp"
#include "core/uValueConverter.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "Parâmetro id obrigatório";

// A member the handler adds must not come from the client: the request is refused, never silently merged.
void AdicionarNovo(ordered_json& req, std::string_view key, ordered_json value) {
    if (req.contains(key)) throw std::runtime_error(fmt::format("Membro \"{}\" já existe na requisição", key));
    req[std::string(key)] = std::move(value);
}
// A member the handler decides replaces the client's.
void Substituir(ordered_json& req, std::string_view key, ordered_json value) {
    req.erase(std::string(key));
    req[std::string(key)] = std::move(value);
}

// The service's status code: a text of digits (a JSON number counts as absent, as the service sends text).
int CStatDe(const ordered_json& data) {
    const std::string text = TrimCopy(TCommandBase::ReadText(data, "cStat", "0"));
    int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

int InteiroDe(std::string_view text) {
    return TCommandBase::GetIntField(ordered_json{{"v", TrimCopy(text)}}, "v", 0);
}
// A decimal written by the database: always a point, whatever the process locale.
double DecimalComPonto(std::string_view text) {
    const std::string t = TrimCopy(text);
    double v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}
bool Vazio(std::string_view text) {
    return TrimCopy(text).empty();
}

// The checks before transmission, in order; every failed one's message.
std::vector<std::string> ValidarCTe(const ordered_json& cte, const ordered_json& documentos) {
    using B = TCommandBase;
    std::vector<std::string> erros;
    const auto exigir = [&](bool falhou, std::string_view msg) {
        if (falhou) erros.emplace_back(msg);
    };
    const std::string cfop = B::ReadText(cte, "cfop");
    const std::string serie = B::ReadText(cte, "serie");
    exigir(Vazio(cfop) || InteiroDe(cfop) == 0, "CFOP não informado");
    exigir(Vazio(B::ReadText(cte, "rntrc")), "RNTC do transportador não informado");
    exigir(Vazio(serie) || InteiroDe(serie) == 0, "Série não informada");
    exigir(B::ReadInt(cte, "numero", 0) == 0, "Número não informado");
    exigir(DecimalComPonto(B::ReadText(cte, "valor_total")) <= 0, "Valor total deve ser maior que zero");
    exigir(Vazio(B::ReadText(cte, "remetente_razao_social")), "Razão social do remetente não informada");
    exigir(Vazio(B::ReadText(cte, "remetente_cpf_cnpj")), "CPF/CNPJ do remetente não informado");
    exigir(Vazio(B::ReadText(cte, "destinatario_razao_social")), "Razão social do destinatário não informada");
    exigir(Vazio(B::ReadText(cte, "destinatario_cpf_cnpj")), "CPF/CNPJ do destinatário não informado");
    exigir(Vazio(B::ReadText(cte, "natureza_carga")), "Natureza da carga não informada");
    exigir(B::ReadText(cte, "data_emissao").empty(), "Data de emissão não informada");
    exigir(Vazio(B::ReadText(cte, "xmun_ini")), "Município de início (origem) não informado");
    exigir(Vazio(B::ReadText(cte, "uf_ini")), "UF de início (origem) não informada");
    exigir(Vazio(B::ReadText(cte, "xmun_fim")), "Município de fim (destino) não informado");
    exigir(Vazio(B::ReadText(cte, "uf_fim")), "UF de fim (destino) não informada");
    exigir(documentos.empty(), "Nenhum documento referenciado (NF-e ou outro) informado");
    int i = 0;
    for (const ordered_json& d : documentos) {
        ++i;
        const size_t tamanho = TrimCopy(B::ReadText(d, "chave")).size();
        if (tamanho >= 1 && tamanho != 44)
            erros.push_back(fmt::format("Documento {}: chave de acesso inválida ({} dígitos, esperado 44)", i, tamanho)
            );
        const ordered_json numero = B::ReadText(d, "numero");
        if (TValueConverter::JsonToFloat(&numero, 0) == 0)
            erros.push_back(fmt::format("Documento {}: número da NF-e não informado", i));
    }
    return erros;
}

std::string MensagemValidacao(const std::vector<std::string>& erros) {
    if (erros.size() == 1) return erros.front();
    std::string msg = "Corrija os seguintes campos antes de emitir:\n";
    for (const std::string& e : erros) msg += e + "\r\n";
    return msg;
}

// One destination address: no control character and no list.
bool EnderecoUnico(std::string_view email) {
    for (const char c : email)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ',' || c == ';' || c == ' ') return false;
    return email.find('@') == email.rfind('@');
}
}  // namespace

namespace {
// Numbered after the company's greatest number of the same series among CT-e not in the trash ('L').
constexpr TSql kSqlNumerarEnvio{"cte.enviar.numerar", R"sql(
UPDATE cte.cte c
   SET numero = (SELECT COALESCE(MAX(n.numero), 0) + 1
                   FROM cte.cte n
                  WHERE n.idemp = c.idemp AND n.serie = c.serie AND COALESCE(n.status, '') <> 'L')
 WHERE c.id = :id AND c.idemp = :idemp AND COALESCE(c.numero, 0) = 0
)sql"};
constexpr TSql kSqlLerEnvio{"cte.enviar.ler", R"sql(
SELECT c.cfop, c.rntrc, c.serie, c.numero, CAST(c.valor_total AS text) AS valor_total, c.remetente_razao_social,
       c.remetente_cpf_cnpj, c.destinatario_razao_social, c.destinatario_cpf_cnpj, c.natureza_carga,
       c.data_emissao, c.xmun_ini, c.uf_ini, c.xmun_fim, c.uf_fim, COALESCE(c.ambiente, 2) AS ambiente
  FROM cte.cte c
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
constexpr TSql kSqlDocumentosEnvio{"cte.enviar.documentos", R"sql(
SELECT d.chave, d.numero FROM cte.cte_documento d WHERE d.id_cte = :id ORDER BY d.id
)sql"};
constexpr TSql kSqlGuardarAssinado{"cte.guardar_assinado", R"sql(
UPDATE cte.cte SET xml_cte_original = :xml WHERE id = :id AND idemp = :idemp
)sql"};
// Only an XML that carries the CT-e's stored key is kept as its authorised XML.
constexpr TSql kSqlGuardarAutorizado{"cte.guardar_autorizado", R"sql(
UPDATE cte.cte
   SET xml_autorizado = :xml
 WHERE id = :id AND idemp = :idemp AND chave_acesso <> '' AND strpos(:xml, chave_acesso) > 0
)sql"};
}  // namespace

TServerResponse TCommandCTe::ProcessEnviar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    // The same lock as creation: concurrent numberings of one company never meet.
    InTransaction(TAdvisoryKey{"cte.cte", CurrentCompanyID()}, [&](TTransaction& tx) {
        tx.Command(kSqlNumerarEnvio, chave);
    });
    const std::optional<ordered_json> cte = QueryOne(kSqlLerEnvio, chave);
    if (!cte) return Fail("CT-e não encontrado");
    const std::vector<std::string> erros =
        ValidarCTe(*cte, ExecuteQuery(kSqlDocumentosEnvio, {{"id", static_cast<long long>(id)}}));
    if (!erros.empty()) return Fail(MensagemValidacao(erros));
    const std::string ini = BuildCTeINI(id);
    if (ini.empty()) return Fail("Falha ao gerar INI do CT-e");

    ordered_json req = params;
    AdicionarNovo(req, "cte_id", id);
    AdicionarNovo(req, "ini_cte", ini);
    Substituir(req, "ambiente", ReadInt(*cte, "ambiente", 2));
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/enviar", req);
    if (r.Status != rsSuccess) return r;

    const int cstat = CStatDe(r.Data);
    const std::string chCTe = ReadText(r.Data, "chCTe");
    const std::string xMotivo = ReadText(r.Data, "xMotivo");
    if (!chCTe.empty())
        AtualizarStatusCTe(
            id, chCTe, ReadText(r.Data, "nProt"), cstat == 100 ? "Autorizado" : "Rejeitado", xMotivo, cstat
        );
    if (const std::string assinado = ReadText(r.Data, "xmlAssinado"); !assinado.empty())
        SafeExecuteCommand(kSqlGuardarAssinado, {{"xml", assinado}, chave[0], chave[1]});
    if (const std::string completo = ReadText(r.Data, "xmlCompleto"); cstat == 100 && !completo.empty())
        ExecuteCommand(kSqlGuardarAutorizado, {{"xml", completo}, chave[0], chave[1]});
    if (cstat != 100) {
        r.Status = rsError;
        r.Message = fmt::format("[{}] {}", cstat, xMotivo.empty() ? std::string("Rejeição SEFAZ") : xMotivo);
    }
    return r;
}

namespace {
// An outcome never moves an authorised or cancelled CT-e back, a cancelled one never becomes authorised again,
// and an authorised CT-e keeps its key.
constexpr TSql kSqlAtualizarStatus{"cte.atualizar_status", R"sql(
UPDATE cte.cte
   SET chave_acesso = CASE WHEN CAST(:chave AS text) = '' OR (situacao IN (2, 3) AND chave_acesso <> '')
                           THEN chave_acesso ELSE CAST(:chave AS text) END,
       protocolo_autorizacao = CASE WHEN CAST(:protocolo AS text) = '' THEN protocolo_autorizacao
                                    ELSE CAST(:protocolo AS text) END,
       status = :status,
       situacao = CASE CAST(:status AS text) WHEN 'Autorizado' THEN 2 WHEN 'Cancelado' THEN 3 ELSE situacao END,
       cstat = :cstat,
       msnstat = LEFT(CAST(:msg AS text), 255)
 WHERE id = :id AND idemp = :idemp
   AND NOT (CAST(:status AS text) = 'Rejeitado' AND (situacao IN (2, 3) OR status IN ('Autorizado', 'Cancelado')))
   AND NOT (CAST(:status AS text) = 'Autorizado' AND (situacao = 3 OR status = 'Cancelado'))
RETURNING chave_acesso
)sql"};
}  // namespace

void TCommandCTe::AtualizarStatusCTe(
    int64_t id,
    std::string_view chCTe,
    std::string_view nProt,
    std::string_view situacao,
    std::string_view msg,
    int cstat
) noexcept {
    if (situacao.empty()) return;
    try {
        const std::optional<ordered_json> row = QueryOne(
            kSqlAtualizarStatus,
            {{"id", static_cast<long long>(id)},
             {"idemp", CurrentCompanyID()},
             {"chave", chCTe},
             {"protocolo", nProt},
             {"status", situacao},
             {"cstat", cstat},
             {"msg", msg}}
        );
        if (!row) return;
        TFiscalDocumentoIndex indice(*this);
        const int64_t fiscalId = indice.BuscarId(TD_CTE, id, CurrentCompanyID());
        if (fiscalId == 0) return;
        const std::string_view statusFiscal = situacao == "Autorizado"  ? SF_AUTORIZADO
                                              : situacao == "Cancelado" ? SF_CANCELADO
                                                                        : SF_REJEITADO;
        indice.AtualizarStatus(fiscalId, statusFiscal, {});
        if (!chCTe.empty()) indice.AtualizarXML(fiscalId, true);
    } catch (const std::exception& e) {
        Logger().Errorf("[CTe] AtualizarStatusCTe | {}", e.what());
    }
}

namespace {
constexpr TSql kSqlAmbiente{"cte.ambiente", R"sql(
SELECT COALESCE(ambiente, 2) AS ambiente FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

int TCommandCTe::AmbienteCTe(int64_t id) {
    const std::optional<ordered_json> row =
        QueryOne(kSqlAmbiente, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
    return row ? ReadInt(*row, "ambiente", 2) : 2;
}

TServerResponse TCommandCTe::ProcessCancelar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    ordered_json req = params;
    if (id >= 1) {
        AdicionarNovo(req, "cte_id", id);
        Substituir(req, "ambiente", AmbienteCTe(id));
    }
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/cancelar", req);
    if (r.Status == rsSuccess && CStatDe(r.Data) == 101 && id >= 1)
        AtualizarStatusCTe(
            id, ReadText(params, "chave"), ReadText(r.Data, "nProt"), "Cancelado", ReadText(r.Data, "xMotivo"), 101
        );
    return r;
}

namespace {
constexpr TSql kSqlLerConsulta{"cte.consultar.ler", R"sql(
SELECT chave_acesso, COALESCE(ambiente, 2) AS ambiente, COALESCE(xml_cte_original, '') AS xml_cte_original
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

std::string TCommandCTe::GerarXmlAssinado(int64_t id, int ambiente) {
    const std::string ini = BuildCTeINI(id);
    if (ini.empty()) return {};
    ordered_json gerar = {{"cte_id", id}, {"ini_cte", ini}, {"ambiente", ambiente}};
    const TServerResponse r = FCanal.ProxyVexaFiscal("/cte/gerar-xml", gerar);
    const std::string xml = r.Status == rsSuccess ? ReadText(r.Data, "xmlAssinado") : std::string();
    if (!xml.empty())
        ExecuteCommand(
            kSqlGuardarAssinado, {{"xml", xml}, {"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}}
        );
    return xml;
}

TServerResponse TCommandCTe::ProcessConsultar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    ordered_json req = params;
    std::string assinado;
    if (id >= 1) {
        AdicionarNovo(req, "cte_id", id);
        const std::optional<ordered_json> row =
            QueryOne(kSqlLerConsulta, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
        const std::string chave = row ? ReadText(*row, "chave_acesso") : std::string();
        if (chave.empty()) return Fail("CT-e não possui chave de acesso — emita primeiro.");
        const int ambiente = ReadInt(*row, "ambiente", 2);
        Substituir(req, "chave", chave);
        Substituir(req, "ambiente", ambiente);
        assinado = ReadText(*row, "xml_cte_original");
        if (assinado.empty()) assinado = GerarXmlAssinado(id, ambiente);
        if (!assinado.empty()) AdicionarNovo(req, "xml_cte_original", assinado);
    }
    TServerResponse r = FCanal.ProxyVexaFiscal("/cte/consultar", req);
    if (r.Status != rsSuccess || id < 1) return r;
    const int cstat = CStatDe(r.Data);
    const std::string_view palavra = cstat == 100 ? "Autorizado" : cstat == 101 ? "Cancelado" : "";
    AtualizarStatusCTe(
        id, ReadText(req, "chave"), ReadText(r.Data, "nProt"), palavra, ReadText(r.Data, "xMotivo"), cstat
    );
    const TSqlParams chave{{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}};
    if (const std::string completo = ReadText(r.Data, "xmlCompleto"); cstat == 100 && !completo.empty())
        ExecuteCommand(kSqlGuardarAutorizado, {{"xml", completo}, chave[0], chave[1]});
    if (const std::string novo = ReadText(r.Data, "xmlAssinado"); assinado.empty() && !novo.empty())
        ExecuteCommand(kSqlGuardarAssinado, {{"xml", novo}, chave[0], chave[1]});
    return r;
}

namespace {
constexpr TSql kSqlExiste{"cte.existe", R"sql(
SELECT id FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCTe::ProcessRegistrarAutorizacao(const ordered_json& params) {
    const int id = GetIntField(params, "id", 0);
    const std::string chave = ReadText(params, "chave", {}, true);
    const std::string nprot = ReadText(params, "nprot", {}, true);
    if (id < 1) return Fail("id do CT-e é obrigatório");
    if (chave.empty()) return Fail("chave de acesso é obrigatória");
    if (nprot.empty()) return Fail("protocolo de autorização é obrigatório");
    // Only a CT-e of the session's company: otherwise nothing would be stored while the answer claimed it. The audit
    // trail records the request (user, id, key, protocol) after the answer, as for every recording command.
    if (!QueryOne(kSqlExiste, {{"id", id}, {"idemp", CurrentCompanyID()}})) return Fail("CT-e não encontrado");
    AtualizarStatusCTe(id, chave, nprot, "Autorizado", "Autorizado o uso do CT-e", 100);
    return Ok(
        "CT-e registrado como Autorizado (protocolo " + nprot + ")",
        {{"id", id}, {"nprot", nprot}, {"chave", chave}, {"cstat", 100}}
    );
}

TServerResponse TCommandCTe::ProcessCCe(const ordered_json& params) {
    ordered_json req = params;
    if (const int64_t id = ReadInt64(params, "id", 0); id > 0) AdicionarNovo(req, "cte_id", id);
    return FCanal.ProxyVexaFiscal("/cte/cce", req);
}

TServerResponse TCommandCTe::ProcessInutilizar(const ordered_json& params) {
    ordered_json req = params;
    return FCanal.ProxyVexaFiscal("/cte/inutilizar", req);
}

TServerResponse TCommandCTe::ProcessStatusServico(const ordered_json& params) {
    ordered_json req = params;
    return FCanal.ProxyVexaFiscal("/cte/verificar-servico", req);
}

namespace {
constexpr TSql kSqlXmlAutorizado{"cte.xml_autorizado", R"sql(
SELECT COALESCE(xml_autorizado, '') AS xml FROM cte.cte WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCTe::ProcessDacte(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id", 0);
    if (id < 1) return Fail("Parâmetro id obrigatório para DACTE");
    ordered_json req = params;
    if (const std::string ini = BuildCTeINI(id); !ini.empty()) AdicionarNovo(req, "ini_cte", ini);
    if (ReadText(params, "xml_cte").empty()) {
        const std::optional<ordered_json> row =
            QueryOne(kSqlXmlAutorizado, {{"id", static_cast<long long>(id)}, {"idemp", CurrentCompanyID()}});
        if (const std::string xml = row ? ReadText(*row, "xml") : std::string(); !xml.empty())
            AdicionarNovo(req, "xml_cte", xml);
    }
    AdicionarNovo(req, "cte_id", id);
    return FCanal.ProxyVexaFiscal("/cte/dacte", req);
}

namespace {
constexpr TSql kSqlLerEmail{"cte.email.ler", R"sql(
SELECT COALESCE(CAST(numero AS text), '') AS numero, COALESCE(destinatario_email, '') AS email,
       COALESCE(xml_autorizado, '') AS xml
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
// Migration 14 declares the column BOOLEAN: a sent e-mail sets it.
constexpr TSql kSqlEmailEnviado{"cte.email.enviado", R"sql(
UPDATE cte.cte SET enviar_email = TRUE WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCTe::ProcessEnviarEmail(const ordered_json& params) {
    const int id = GetIntField(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    const std::optional<ordered_json> cte = QueryOne(kSqlLerEmail, chave);
    if (!cte) return Fail(fmt::format("CT-e não encontrado: {}", id));
    const std::string pedido = ReadText(params, "email");
    const std::string destino = pedido.empty() ? ReadText(*cte, "email") : TrimCopy(pedido);
    if (destino.empty()) return Fail("Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado");
    if (!EnderecoUnico(destino)) return Fail("E-mail de destino inválido: informe um único endereço");
    const std::string xml = ReadText(*cte, "xml");
    if (xml.empty()) return Fail("XML do CT-e não disponível — emita o CT-e antes de enviar por e-mail");
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    if (empresa.EmailSmtp.empty()) return Fail("Servidor SMTP não configurado (Setup > Dados da Empresa)");

    const std::string numero = ReadText(*cte, "numero");
    ordered_json dacte = {{"xml_cte", xml}, {"cte_id", id}, {"ini_cte", BuildCTeINI(id)}};
    const TServerResponse pdf = FCanal.ProxyVexaFiscal("/cte/dacte", dacte);
    if (pdf.Status != rsSuccess) return Fail("Falha ao gerar DACTE: " + pdf.Message);
    ordered_json anexos = ordered_json::array();
    anexos.push_back({{"filename", fmt::format("CTe_{}.xml", numero)}, {"content_base64", EncodeBase64(xml)}});
    if (const std::string pdfBase64 = ReadText(pdf.Data, "pdf_base64"); !pdfBase64.empty())
        anexos.push_back({{"filename", fmt::format("DACTE_{}.pdf", numero)}, {"content_base64", pdfBase64}});
    ordered_json email = {
        {"smtp_host", empresa.EmailSmtp},
        {"smtp_port", empresa.EmailSmtpPort},
        {"smtp_user", empresa.EmailSmtpUser},
        {"smtp_passwd", empresa.EmailSmtpPasswd},
        {"smtp_ssl", empresa.EmailSmtpSsl},
        {"destinatario", destino},
        {"assunto", fmt::format("CT-e nº {} — {}", numero, empresa.Nome)},
        {"corpo",
         fmt::format(
             "Olá,\n\nSegue em anexo o Conhecimento de Transporte Eletrônico nº {}, com o XML e o DACTE (PDF).\n\n{}",
             numero,
             empresa.Nome
         )},
        {"remetente_nome", empresa.Nome},
        {"anexos", std::move(anexos)},
    };
    TServerResponse r = FCanal.ProxyVexaFiscal("/nfe/email", email);
    if (r.Status != rsSuccess) return r;
    ExecuteCommand(kSqlEmailEnviado, chave);
    r.Message = "E-mail enviado para " + destino;
    if (!r.Data.contains("id")) r.Data["id"] = id;
    return r;
}
