// CIOT of a hired road freight: the company's provider settings, the draft's operation data and the request through
// the fiscal service, guarded by one row per document.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "commands/fiscal/uCommandMDFe.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
// Counted in bytes of the compact JSON text, not in characters or members. The check refuses only
// a larger size, so an operation of exactly 262144 bytes is still stored.
constexpr size_t kOperacaoMaxima = 262144;
// The one text EfreteConfig answers for whatever is raised inside it, including its own Refuse
// calls, whose messages therefore never reach the caller.
constexpr std::string_view kConfigFalhou =
    "Não foi possível carregar/salvar a configuração CIOT. Confira os campos e a aplicação das migrações "
    "20260911_efrete_ciot.sql e 20260919_ciot_provider.sql.";

// The state both CIOTDados and DocumentoCIOT decide on. Nulls are settled here: no modal counts as
// 1, no cstat as 0, and a rodo_ciot of blanks as none. An MDF-e of another company gives no row,
// the same as one that does not exist.
constexpr TSql kSqlDocumentoCIOT{"mdfe.ciot.documento", R"sql(
SELECT COALESCE(status, '') AS status, COALESCE(cstat, 0) AS cstat, COALESCE(ide_modal, 1) AS modal,
       TRIM(COALESCE(rodo_ciot, '')) AS ciot,
       EXISTS (SELECT 1 FROM mdfe.efrete_operacao o
                WHERE o.idemp = m.idemp AND o.idmdfe = m.id AND o.estado = 'pendente') AS ciot_pendente
  FROM mdfe.mdfe m WHERE m.id = :id AND m.idemp = :idemp
)sql"};

// Only a draft without CIOT, and not out at the service, takes operation data; nor while a CIOT request of it has no
// confirmed result (the provider may hold the data sent). The check and the write are one statement.
constexpr TSql kSqlSalvarOperacao{"mdfe.ciot_dados.salvar", R"sql(
INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao)
SELECT m.idemp, m.id, CAST(:operacao AS jsonb)
  FROM mdfe.mdfe m
 WHERE m.id = :id AND m.idemp = :idemp AND m.status = 'L' AND TRIM(COALESCE(m.rodo_ciot, '')) = ''
   AND (m.em_processamento IS NULL OR m.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM mdfe.efrete_operacao o
                    WHERE o.idemp = m.idemp AND o.idmdfe = m.id AND o.estado = 'pendente')
ON CONFLICT (idemp, idmdfe) DO UPDATE SET operacao = EXCLUDED.operacao, atualizado_em = now()
)sql"};

// The jsonb is cast to text so that it arrives as a string to parse. Both readers test
// is_string(), which is how they tell a stored operation from none.
constexpr TSql kSqlOperacao{"mdfe.ciot_dados.buscar", R"sql(
SELECT CAST(operacao AS text) FROM mdfe.ciot_dados WHERE idemp = :idemp AND idmdfe = :id
)sql"};

// For display: it tells only whether a hash is stored, so the credential itself is not part of the
// answer to the settings screen.
constexpr TSql kSqlConfig{"mdfe.efrete_config.buscar", R"sql(
SELECT ambiente, url, COALESCE(provider, 'acbr') AS provider, hash_integrador <> '' AS tem_hash_integrador
  FROM mdfe.efrete_config WHERE idemp = :idemp
)sql"};

// Serves the check before a save without a hash. The stored address is needed as well, because
// kSqlSalvarConfig keeps the old hash only while the address stays the same.
constexpr TSql kSqlConfigHash{"mdfe.efrete_config.hash", R"sql(
SELECT url, hash_integrador <> '' AS tem_hash FROM mdfe.efrete_config WHERE idemp = :idemp
)sql"};

// An empty hash keeps the stored one, unless the address changes: a credential is bound to its server.
constexpr TSql kSqlSalvarConfig{"mdfe.efrete_config.salvar", R"sql(
INSERT INTO mdfe.efrete_config (idemp, ambiente, url, usuario, senha, hash_integrador, provider)
VALUES (:idemp, :ambiente, :url, '', '', :hash_integrador, :provider)
ON CONFLICT (idemp) DO UPDATE
   SET ambiente = EXCLUDED.ambiente,
       provider = EXCLUDED.provider,
       hash_integrador = CASE WHEN EXCLUDED.hash_integrador <> '' THEN EXCLUDED.hash_integrador
                              WHEN mdfe.efrete_config.url = EXCLUDED.url THEN mdfe.efrete_config.hash_integrador
                              ELSE '' END,
       url = EXCLUDED.url,
       usuario = '',
       senha = '',
       atualizado_em = now()
)sql"};

// Unlike kSqlConfig, this one carries the hash itself, since the row goes whole into the request
// as its "efrete" member.
constexpr TSql kSqlConfigEnvio{"mdfe.gerar_ciot.config", R"sql(
SELECT ambiente, url, hash_integrador, COALESCE(provider, 'acbr') AS provider
  FROM mdfe.efrete_config WHERE idemp = :idemp
)sql"};

// From the key of our own municipality table to its code, for trips that name a municipality by
// that key.
constexpr TSql kSqlMunicipio{"mdfe.gerar_ciot.municipio", R"sql(
SELECT cod FROM geral.muncp WHERE id = :id
)sql"};

// Claims the right to ask for a CIOT. With DO NOTHING, a row comes back only to the call that
// inserted it; an existing row, pending or already generated, returns nothing and the caller
// refuses. The state is not set here, and the later statements look for 'pendente'.
constexpr TSql kSqlGuarda{"mdfe.gerar_ciot.guarda", R"sql(
INSERT INTO mdfe.efrete_operacao (idemp, idmdfe) VALUES (:idemp, :id)
ON CONFLICT (idemp, idmdfe) DO NOTHING
RETURNING idmdfe
)sql"};

// The state condition matters: a row already turned to 'gerado' holds an issued code and must
// survive a release.
constexpr TSql kSqlGuardaLiberar{"mdfe.gerar_ciot.guarda_liberar", R"sql(
DELETE FROM mdfe.efrete_operacao WHERE idemp = :idemp AND idmdfe = :id AND estado = 'pendente'
)sql"};

// The code is kept in the guard row as well as in the MDF-e. kSqlCIOTDeOutro searches both, so a
// code stays taken even when the MDF-e could not receive it.
constexpr TSql kSqlGuardaGerado{"mdfe.gerar_ciot.guarda_gerado", R"sql(
UPDATE mdfe.efrete_operacao SET estado = 'gerado', ciot = :ciot, atualizado_em = now()
 WHERE idemp = :idemp AND idmdfe = :id AND estado = 'pendente'
)sql"};

// FOR UPDATE holds the row until the transaction ends, so no other store or release can settle the
// request between this check and the update that follows it.
constexpr TSql kSqlGuardaPendente{"mdfe.ciot.guarda_pendente", R"sql(
SELECT 1 FROM mdfe.efrete_operacao WHERE idemp = :idemp AND idmdfe = :id AND estado = 'pendente'
FOR UPDATE
)sql"};

// A CIOT names one freight operation: held by another MDF-e of the tenant (any company), it is not this one's.
constexpr TSql kSqlCIOTDeOutro{"mdfe.ciot.de_outro", R"sql(
SELECT 1 FROM mdfe.mdfe WHERE id <> :id AND TRIM(COALESCE(rodo_ciot, '')) = CAST(:ciot AS text)
UNION ALL
SELECT 1 FROM mdfe.efrete_operacao WHERE idmdfe <> :id AND ciot = CAST(:ciot AS text)
LIMIT 1
)sql"};

// The MDF-e is taken like a send takes it, so a send and a CIOT request of one draft never meet: the CIOT goes into
// the description the send builds, or the send waits.
constexpr TSql kSqlTomarCIOT{"mdfe.gerar_ciot.tomar", R"sql(
UPDATE mdfe.mdfe SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'L' AND COALESCE(cstat, 0) <> 100 AND COALESCE(ide_modal, 1) = 1
   AND TRIM(COALESCE(rodo_ciot, '')) = ''
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};

// Under the request's own mark, cleared in the same transaction.
constexpr TSql kSqlGravarCIOT{"mdfe.gerar_ciot.gravar", R"sql(
UPDATE mdfe.mdfe SET rodo_ciot = :ciot
 WHERE id = :id AND idemp = :idemp AND status = 'L' AND TRIM(COALESCE(rodo_ciot, '')) = ''
)sql"};

// True only when the whole text is one integer that fits 64 bits: "57" passes, while "", "57a",
// "+57" and " 57" do not. Use valor only after a true result, since "57a" has already put 57 in
// it.
bool Inteiro(std::string_view texto, int64_t& valor) {
    const auto [p, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    return !texto.empty() && ec == std::errc() && p == texto.data() + texto.size();
}

// A member read as text: a text itself, a number its digits, anything else empty.
std::string Texto(const ordered_json& obj, std::string_view key) {
    // An absent key and a member of another type both end as empty text, so callers need no
    // separate test for them.
    const auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A whole number gives plain digits, 57 becoming "57", but a floating one keeps its point:
    // 57.0 gives "57.0", which Inteiro then refuses.
    if (it->is_number()) return it->dump();
    return {};
}

// A reply not taken as the request's outcome is kept whole in the log, for whoever settles it at the provider.
void RegistrarRetornoCIOTRecusado(int id, std::string_view motivo, const ordered_json& dados) {
    // The replace handler swaps invalid UTF-8 for a substitute character. The default handler
    // would throw here, losing both the log entry and the specific refusal that the caller raises
    // next.
    Logger().Warning(fmt::format(
        "[MDFe] CIOT id={} | retorno não gravado ({}): {}",
        id,
        motivo,
        dados.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
    ));
}

// Gives two separate answers, and a valid code needs both: the result speaks of the length,
// digitos of the characters. "12345678901a" returns true with digitos false; an empty text returns
// false with digitos true.
bool Doze(const std::string& ciot, bool& digitos) {
    digitos = std::all_of(ciot.begin(), ciot.end(), [](char c) { return c >= '0' && c <= '9'; });
    return ciot.size() == 12;
}
}  // namespace

// Anything that cannot be a table key goes back as trimmed text, so a bad value reaches the
// service as typed instead of raising here. "3550308" is returned at once; "57" is looked up;
// "0000057" has seven characters but the value 57, so it is looked up too.
std::string TCommandMDFe::ResolveMunicipioIBGE(std::string_view idOuIbge) {
    const std::string texto = TrimCopy(idOuIbge);
    int64_t valor = 0;
    if (!Inteiro(texto, valor) || valor <= 0) return texto;
    if (texto.size() == 7 && valor >= 1000000) return texto;
    // The key is bound as an int, so a larger value must leave before the cast below, which would
    // otherwise change it into another number.
    if (valor > 2147483647) return texto;
    // Zero stands for no usable code, and the given text is then kept.
    const int64_t cod = ValueInt64(ExecuteScalar(kSqlMunicipio, {{"id", static_cast<int>(valor)}}), 0);
    return cod > 0 ? std::to_string(cod) : texto;
}

// Changes the trips in place, and only in the copy that goes into the request; the stored
// operation keeps what the user chose.
void TCommandMDFe::ResolveViagensMunicipios(ordered_json& viagens) {
    for (ordered_json& v : viagens) {
        if (!v.is_object()) continue;
        // Both members are always written back as text: a number becomes its digits, and a missing
        // or null one becomes an empty string.
        v["origem"] = ResolveMunicipioIBGE(Texto(v, "origem"));
        v["destino"] = ResolveMunicipioIBGE(Texto(v, "destino"));
    }
}

// Its messages are answered alone, without prefix or log line.
TServerResponse TCommandMDFe::CIOTDados(const ordered_json& params, bool salvar) {
    try {
        const int id = ReadLenientId(params, "id");
        if (CurrentUserID() <= 0 || CurrentCompanyID() <= 0 || id <= 0) Refuse("Selecione a empresa e salve o MDF-e.");
        const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
        const std::optional<ordered_json> doc = QueryOne(kSqlDocumentoCIOT, chave);
        if (!doc) Refuse("MDF-e não encontrado nesta empresa.");
        if (salvar) {
            constexpr std::string_view kSoRascunho =
                "Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado.";
            // This and the next two checks exist to give a precise reason. They do not protect the
            // write by themselves, because the MDF-e can change after they read it;
            // kSqlSalvarOperacao tests the same conditions again.
            if (ReadText(*doc, "status") != "L" || !ReadText(*doc, "ciot").empty()) Refuse(kSoRascunho);
            if (const TFiscalMarca m = FiscalMarca(*this, kGuardaMDFe, id); m != fmNenhuma)
                Refuse(FiscalMensagemMarca(kGuardaMDFe, m));
            if (ReadBool(*doc, "ciot_pendente")) Refuse(kCIOTPendente);
            const auto it = params.find("operacao");
            if (it == params.end() || it->is_null()) Refuse("Dados da operação obrigatórios.");
            // The size is measured on the very text that is stored. Invalid UTF-8 is replaced
            // rather than raised.
            const std::string texto = it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
            if (!it->is_object() || texto.size() > kOperacaoMaxima) Refuse("Dados da operação inválidos.");
            CheckJsonStorable("operacao", *it);
            const std::string transporte = ReadText(*it, "transporte");
            if (transporte != "proprio" && transporte != "contratado")
                Refuse("Selecione transporte próprio ou contratado.");
            // Zero rows means the MDF-e stopped meeting the conditions between the checks above
            // and this statement, for instance because a send took it meanwhile.
            if (ExecuteCommand(kSqlSalvarOperacao, {{"id", id}, {"idemp", CurrentCompanyID()}, {"operacao", texto}}) ==
                0)
                Refuse(kSoRascunho);
        }
        // Read again after a save too, so the answer shows what the database holds. A draft with
        // no operation yet answers an empty object, not an error.
        const ordered_json salvo = ExecuteScalar(kSqlOperacao, chave);
        return Ok(
            {}, {{"operacao", salvo.is_string() ? ParseJsonTextOrThrow(ValueText(salvo)) : ordered_json::object()}}
        );
    } catch (const std::exception& e) {
        return Fail(AnswerText(e));
    }
}

TServerResponse TCommandMDFe::ProcessCIOTDadosBuscar(const ordered_json& params) {
    return CIOTDados(params, false);
}
TServerResponse TCommandMDFe::ProcessCIOTDadosSalvar(const ordered_json& params) {
    return CIOTDados(params, true);
}

// Every failure, a broken rule included, is answered with one fixed message; only the missing right is named.
TServerResponse TCommandMDFe::EfreteConfig(const ordered_json& params, bool salvar) {
    try {
        if (CurrentUserID() <= 0 || CurrentCompanyID() <= 0)
            Refuse("Selecione uma empresa e entre com seu usuário ERP.");
        // The settings hold a credential and decide where the provider is reached; a refusal says so, not the
        // fixed failure text.
        if (salvar && !HoldsRightOfControl(*this, "mdfe.efrete_config_salvar"))
            return Fail(std::string(kSemDireitoConfiguracao));
        std::string mensagem;
        if (salvar) {
            const std::string ambiente = ReadText(params, "ambiente", "homologacao");
            const std::string url = TrimCopy(ReadText(params, "url"));
            const std::string hash = ReadText(params, "hash_integrador");
            const std::string provider = ToLowerAscii(TrimCopy(ReadText(params, "provider", "acbr")));
            // An empty address is allowed. Otherwise it must begin with https in any letter case,
            // and have no "@", "?" or "#", which rules out user information, a query and a
            // fragment, nor control characters.
            const bool urlValida =
                url.empty() ||
                (ToLowerAscii(url).rfind("https://", 0) == 0 && url.find_first_of("@?#") == std::string::npos &&
                 std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }));
            if ((ambiente != "homologacao" && ambiente != "producao") ||
                (provider != "antt" && provider != "acbr" && provider != "auto") || !urlValida || url.size() > 2048 ||
                hash.size() > 1024)
                Refuse("Configuração inválida");
            // A blank hash is accepted for this provider only if one is stored for exactly the
            // same address. A change of address therefore needs the hash typed again, since the
            // save would otherwise clear it. The other providers may be saved without one.
            if (provider == "acbr" && hash.empty()) {
                const std::optional<ordered_json> atual = QueryOne(kSqlConfigHash, {{"idemp", CurrentCompanyID()}});
                if (!atual || !ReadBool(*atual, "tem_hash") || ReadText(*atual, "url") != url)
                    Refuse("Hash do integrador obrigatório");
            }
            ExecuteCommand(
                kSqlSalvarConfig,
                {{"idemp", CurrentCompanyID()},
                 {"ambiente", ambiente},
                 {"url", url},
                 {"hash_integrador", hash},
                 {"provider", provider}}
            );
            mensagem = "Configuração CIOT salva.";
        }
        // The order counts: CarregarEmpresa runs first, and Empresa() on the right of && reads the
        // company it loaded. Only the presence of both certificate and password is answered.
        const bool certificado = !FCanal.CarregarEmpresa().CertBase64.empty() && !FCanal.Empresa().CertSenha.empty();
        // Runs after the save, so the answer reflects the stored row. A company without settings
        // is shown the same defaults a save assumes for missing fields: homologacao and acbr.
        const std::optional<ordered_json> row = QueryOne(kSqlConfig, {{"idemp", CurrentCompanyID()}});
        return Ok(
            mensagem,
            {{"ambiente", row ? ReadText(*row, "ambiente") : std::string("homologacao")},
             {"url", row ? ReadText(*row, "url") : std::string()},
             {"provider", row ? ReadText(*row, "provider") : std::string("acbr")},
             {"tem_hash_integrador", row ? ReadBool(*row, "tem_hash_integrador") : false},
             {"tem_certificado", certificado}}
        );
    } catch (const std::exception&) {
        return Fail(std::string(kConfigFalhou));
    }
}

TServerResponse TCommandMDFe::ProcessEfreteConfigBuscar(const ordered_json& params) {
    return EfreteConfig(params, false);
}
TServerResponse TCommandMDFe::ProcessEfreteConfigSalvar(const ordered_json& params) {
    return EfreteConfig(params, true);
}

// The request: the settings, the document as buscar answers it and the operation with its trips' municipalities.
ordered_json TCommandMDFe::PedidoCIOT(int id, const ordered_json& config) {
    // Both callers come here after taking the MDF-e's mark, which makes kSqlSalvarOperacao refuse
    // new operation data for 15 minutes, so the operation read below stays the one described in
    // the request.
    const TServerResponse documento = ProcessBuscar({{"id", id}});
    if (documento.Status != rsSuccess) Refuse(documento.Message);
    const ordered_json salvo = ExecuteScalar(kSqlOperacao, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!salvo.is_string()) Refuse("Preencha os dados da operação CIOT.");
    ordered_json operacao = ParseJsonTextOrThrow(ValueText(salvo));
    // Without a list of trips the operation goes as stored; this step does not require one.
    if (auto it = operacao.find("viagens"); it != operacao.end() && it->is_array()) ResolveViagensMunicipios(*it);
    return {
        {"efrete", config},
        {"provider", ReadText(config, "provider")},
        {"documento", documento.Data},
        {"operacao", std::move(operacao)},
        {"mdfe_id", id}};
}

// Called before the MDF-e is reserved, so that a missing certificate or setting is refused without
// leaving a mark on the document.
ordered_json TCommandMDFe::ConfigEnvioCIOT() {
    const TFiscalEmpresa& empresa = FCanal.CarregarEmpresa();
    if (empresa.CertBase64.empty() || empresa.CertSenha.empty())
        Refuse("Cadastre o certificado digital A1 da empresa antes de gerar o CIOT.");
    const std::optional<ordered_json> config = QueryOne(kSqlConfigEnvio, {{"idemp", CurrentCompanyID()}});
    if (!config) Refuse("Configure o backend CIOT para esta empresa (Fiscal → Configuração CIOT).");
    // Only "acbr" needs the hash here; "antt" and "auto" go on without it. A hash made only of
    // blanks counts as missing.
    if (ReadText(*config, "provider") == "acbr" && TrimCopy(ReadText(*config, "hash_integrador")).empty())
        Refuse("Configure o Hash do Integrador eFrete para esta empresa (Fiscal → Configuração CIOT).");
    return *config;
}

void TCommandMDFe::GravarCIOT(int id, const ordered_json& dados, TFiscalReserva& reserva) {
    const std::string ciot = ReadText(dados, "ciot");
    bool digitos = false;
    if (!Doze(ciot, digitos)) Refuse("Retorno sem CIOT válido; consulte a operação no portal CIOT.");
    if (!digitos) Refuse("CIOT inválido no retorno do serviço.");
    // A reply about another MDF-e (a mixed-up answer of the provider) is not this request's outcome.
    if (const auto it = dados.find("mdfe_id"); it != dados.end() && !it->is_null()) {
        // Texto lets the reply name the MDF-e as number or text: for id 57, both 57 and "57"
        // match. A reply that leaves mdfe_id out or null is accepted.
        const std::string nomeado = Texto(dados, "mdfe_id");
        if (nomeado != std::to_string(id)) {
            RegistrarRetornoCIOTRecusado(id, "outro MDF-e", dados);
            Refuse("Retorno do serviço CIOT fala de outro MDF-e; nada foi gravado. Consulte a operação CIOT.");
        }
    }
    const TSqlParams gravar{{"id", id}, {"idemp", CurrentCompanyID()}, {"ciot", ciot}};
    // Outcomes are recorded inside the transaction and raised after it. For Alterado this is
    // essential: the generated code and the cleared mark must be committed first, and raising
    // inside would put them at risk.
    enum { Gravado, Decidido, DeOutro, Alterado } desfecho = Gravado;
    InTransaction(kTravaCIOT, [&](TTransaction& tx) {
        // The request may have been settled since the reply was asked for. Without a pending row
        // there is nothing to complete, and writing could replace an outcome already stored.
        if (!tx.QueryOne(kSqlGuardaPendente, {{"id", id}, {"idemp", CurrentCompanyID()}})) {
            desfecho = Decidido;
            return;
        }
        // Leaves before any write, so the guard row stays 'pendente' and the request can still be
        // settled by a query.
        if (tx.QueryOne(kSqlCIOTDeOutro, {{"id", id}, {"ciot", ciot}})) {
            desfecho = DeOutro;
            return;
        }
        // The guard takes the code whether or not the MDF-e does. If the next update finds the
        // MDF-e no longer a draft, or already with a CIOT, the issued code is still on record.
        tx.Command(kSqlGuardaGerado, gravar);
        if (tx.Command(kSqlGravarCIOT, gravar) == 0) desfecho = Alterado;
        // Reached for Alterado as well, since the request is over in both cases.
        reserva.Concluir(tx);
    });
    if (desfecho == Decidido) Refuse("A solicitação de CIOT deste MDF-e já não aguarda retorno; nada foi gravado.");
    if (desfecho == DeOutro) {
        RegistrarRetornoCIOTRecusado(id, "CIOT de outro MDF-e", dados);
        Refuse(fmt::format(
            "CIOT {} já registrado em outro MDF-e; nada foi gravado. Consulte a operação no portal CIOT.", ciot
        ));
    }
    if (desfecho == Alterado) Refuse("CIOT gerado, mas o MDF-e foi alterado. Consulte a operação antes de continuar.");
}

std::string TCommandMDFe::CIOTDigitado(const ordered_json& params) {
    const std::string ciot = TrimCopy(ReadText(params, "ciot"));
    bool digitos = false;
    // Empty passes as "no CIOT". The order of the tests matters, because Doze fills digitos before
    // it is read; "123" fails on length and "12345678901a" on its last character.
    if (!ciot.empty() && (!Doze(ciot, digitos) || !digitos)) Refuse("CIOT deve ter 12 dígitos; nada foi gravado.");
    return ciot;
}

// Call it only with an actual code: an empty one would match every other MDF-e without a CIOT,
// because the query compares blanks as equal.
void TCommandMDFe::ConferirCIOTDeOutro(TTransaction& tx, int id, const std::string& ciot) {
    if (tx.QueryOne(kSqlCIOTDeOutro, {{"id", id}, {"ciot", ciot}}))
        Refuse(fmt::format("CIOT {} já registrado em outro MDF-e; nada foi gravado.", ciot));
}

ordered_json TCommandMDFe::DocumentoCIOT(int id, std::string_view acao) {
    if (id <= 0 || CurrentUserID() <= 0 || CurrentCompanyID() <= 0)
        Refuse(fmt::format("Salve o MDF-e e selecione a empresa antes de {} o CIOT.", acao));
    std::optional<ordered_json> doc = QueryOne(kSqlDocumentoCIOT, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!doc) Refuse("MDF-e não encontrado nesta empresa.");
    return std::move(*doc);
}

// The steps go from what leaves no trace to what does: checks, settings, the mark on the MDF-e,
// the request built in memory, the guard row, and only then the call. A failure before the guard
// row leaves no pending request behind.
TServerResponse TCommandMDFe::ProcessGerarCIOT(const ordered_json& params) {
    try {
        const int id = ReadLenientId(params, "id");
        const ordered_json doc = DocumentoCIOT(id, "gerar");
        const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
        // Asking again for an MDF-e that has its code answers that code, with no second request to
        // the provider.
        if (const std::string ciot = ReadText(doc, "ciot"); !ciot.empty()) return Ok({}, {{"ciot", ciot}});
        // An early refusal with a clear text. kSqlTomarCIOT repeats these conditions when it takes
        // the MDF-e, and that is the test that counts.
        if (ReadText(doc, "status") != "L" || ReadInt(doc, "cstat") == 100 || ReadInt(doc, "modal") != 1)
            Refuse("Gere o CIOT em um MDF-e rodoviário em rascunho.");
        // A CIOT is part of what a send describes: none is obtained while the MDF-e is out at the service.
        if (const TFiscalMarca m = FiscalMarca(*this, kGuardaMDFe, id); m != fmNenhuma)
            Refuse(FiscalMensagemMarca(kGuardaMDFe, m));
        const ordered_json config = ConfigEnvioCIOT();
        TFiscalReserva reserva(*this, kGuardaMDFe, id);
        // ftRecusada means the MDF-e no longer meets the statement's conditions; the other
        // failures concern the mark, and the reservation words them.
        if (const TFiscalTomada t = reserva.Tomar(kSqlTomarCIOT, chave); t != ftTomada)
            Refuse(
                t == ftRecusada ? std::string("Gere o CIOT em um MDF-e rodoviário em rascunho.")
                                : reserva.MensagemMarca(t)
            );
        // Built before the guard row is inserted: a missing operation or a failed read raises
        // here, and the document stays free for another try.
        ordered_json pedido = PedidoCIOT(id, config);
        // Must come before the call, so that a lost reply finds the pending row in place and a
        // second request cannot be made for the same operation.
        if (!QueryOne(kSqlGuarda, chave))
            Refuse(
                "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Aguarde ou consulte o status "
                "da operação antes de tentar novamente."
            );
        TServerResponse r = FCanal.ProxyVexaFiscal("/mdfe/gerar-ciot", pedido);
        if (r.Status != rsSuccess) {
            // Only a request that never reached the provider frees the document for another try: one whose reply
            // was lost, says it left (or cannot be read on it) or names a CIOT may have been issued, and waits for
            // the query.
            if (FCanal.UltimoDesfecho() != fdIncerto) ExecuteCommand(kSqlGuardaLiberar, chave);
            return r;
        }
        // A successful status is not yet a result. If GravarCIOT refuses the code, the guard row
        // stays pending and ProcessConsultarCIOT has to settle it.
        GravarCIOT(id, r.Data, reserva);
        r.Message = "CIOT gerado e salvo no MDF-e.";
        return r;
    } catch (const std::exception& e) {
        return Fail(AnswerText(e));
    }
}

// A request whose outcome is unknown is settled by asking the provider, through the service, about the very request
// sent (the same settings, document and operation); only a valid CIOT of this MDF-e ends the wait.
TServerResponse TCommandMDFe::ProcessConsultarCIOT(const ordered_json& params) {
    try {
        const int id = ReadLenientId(params, "id");
        const ordered_json doc = DocumentoCIOT(id, "consultar");
        const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
        // Pending is tested before the code, so a stored CIOT is answered only when no request is
        // waiting.
        if (!ReadBool(doc, "ciot_pendente")) {
            if (const std::string ciot = ReadText(doc, "ciot"); !ciot.empty()) return Ok({}, {{"ciot", ciot}});
            Refuse("Nenhuma solicitação de CIOT aguarda retorno para este MDF-e.");
        }
        // The request itself, still out, decides by its own reply.
        if (const TFiscalMarca m = FiscalMarca(*this, kGuardaMDFe, id); m != fmNenhuma)
            Refuse(FiscalMensagemMarca(kGuardaMDFe, m));
        const ordered_json config = ConfigEnvioCIOT();
        TFiscalReserva reserva(*this, kGuardaMDFe, id);
        // Takes the MDF-e with the same statement as the request, so the query too needs a road
        // draft without CIOT, and cannot run alongside a send or another query.
        if (const TFiscalTomada t = reserva.Tomar(kSqlTomarCIOT, chave); t != ftTomada)
            Refuse(
                t == ftRecusada ? std::string("Consulte o CIOT de um MDF-e rodoviário em rascunho.")
                                : reserva.MensagemMarca(t)
            );
        ordered_json pedido = PedidoCIOT(id, config);
        TServerResponse r = FCanal.ProxyVexaFiscal("/mdfe/consultar-ciot", pedido);
        // Unlike ProcessGerarCIOT, no failure frees the guard row here: a query that fails says
        // nothing about whether the earlier request was issued, so the wait goes on.
        if (r.Status != rsSuccess) return r;
        // The same checks and store as for a direct reply, so if the request was settled
        // meanwhile, the pending row is gone and nothing is written twice.
        GravarCIOT(id, r.Data, reserva);
        r.Message = "CIOT confirmado pela consulta e salvo no MDF-e.";
        return r;
    } catch (const std::exception& e) {
        return Fail(AnswerText(e));
    }
}
