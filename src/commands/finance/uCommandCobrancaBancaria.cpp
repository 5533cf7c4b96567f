#include "commands/finance/uCommandCobrancaBancaria.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "commands/finance/uBoletoCodigos.hpp"
#include "commands/finance/uBoletoIni.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uTextoVisivel.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

using C = TCommandCobrancaBancaria;

namespace {
constexpr long kTimeoutBoletoMs = 90000;  // the bank's side of the service can be slow

constexpr std::string_view kNaoEncontrada = "Cobrança não encontrada";

// A code that shows nothing names nothing: it is absent, and never replaces one the bank gave before. A code that
// shows something is one line of printable text: a control character inside (a line break, a tab) makes it no code
// at all (nullopt).
std::optional<std::string> CodigoDoBanco(std::string codigo) {
    if (TextoEmBranco(codigo)) return std::string();
    for (const char c : codigo)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    return codigo;
}

// The boleto, its title, account, payer and company, with the values the INI text derives from them.
constexpr TSql kSqlIniTitulo{"cobranca.ini_titulo", R"sql(
SELECT t.id AS titulo_id,
       CAST(t.id AS text) AS numero_documento,
       to_char(COALESCE(t.dtaemiss, b.data_emissao), 'DD/MM/YYYY') AS emissao,
       to_char(b.data_vencimento, 'DD/MM/YYYY') AS vencimento,
       CAST(COALESCE(NULLIF(b.valor, 0), NULLIF(t.vlrsld, 0), t.vlr, 0) AS double precision) AS valor,
       COALESCE(t.ndoc, '') AS titulo_documento,
       COALESCE(CAST(t.histcmp AS text), '') AS titulo_historico,
       COALESCE(a.banco_codigo, '') AS banco_codigo,
       COALESCE(a.cobbanco, 0) AS banco_legado,
       COALESCE(a.cobag, '') AS agencia, COALESCE(a.cobagdig, '') AS agenciadig,
       COALESCE(a.cobcnt, '') AS conta, COALESCE(a.cobcntdig, '') AS contadig,
       COALESCE(a.cobcarteira, '') AS carteira, COALESCE(a.cobcarteiravariacao, '') AS variacao,
       COALESCE(a.cobcodcedente, '') AS codcedente, COALESCE(a.cobconvenio, '') AS convenio,
       COALESCE(a.coblocalpgto, '') AS localpgto, COALESCE(a.cobinst, '') AS instrucao,
       COALESCE(a.cobaceite, 'N') AS aceite, COALESCE(a.cobespdoc, 'DM') AS especie,
       COALESCE(a.cobpercjuros, '') AS percjuros, COALESCE(a.cobmulta, '') AS percmulta,
       p.dias AS diasprotesto,
       to_char(b.data_vencimento + 1, 'DD/MM/YYYY') AS datamora,
       to_char(b.data_vencimento + GREATEST(p.dias, 0), 'DD/MM/YYYY') AS dataprot,
       COALESCE(NULLIF(c.nomebol, ''), c.nome, '') AS sacado,
       COALESCE(NULLIF(c.cgc, ''), c.cpf, '') AS documento,
       COALESCE(c.endrco, '') AS endereco,
       CASE WHEN c.cod IS NULL THEN '' ELSE COALESCE(CAST(c.numend AS text), '0') END AS numero,
       COALESCE(c.compend, '') AS complemento, COALESCE(c.bairro, '') AS bairro,
       COALESCE(c.nomemun, '') AS cidade, COALESCE(c.uf, '') AS uf, COALESCE(c.cep, '') AS cep,
       COALESCE(c.email, '') AS email,
       COALESCE(NULLIF(c.fone2, ''), c.fone, '') AS telefone,
       COALESCE(NULLIF(btrim(e.fantazia), ''), btrim(e.nome), '') AS cedente,
       COALESCE(btrim(e.cnpj), '') AS cnpjcedente,
       COALESCE(e.ender, '') AS cedente_endereco, COALESCE(CAST(e.numero AS text), '0') AS cedente_numero,
       COALESCE(e.bairro, '') AS cedente_bairro, COALESCE(e.cidade, '') AS cedente_cidade,
       COALESCE(e.cep, '') AS cedente_cep, COALESCE(e.uf, '') AS cedente_uf, COALESCE(e.tel, '') AS cedente_telefone
  FROM financeiro.cobranca_bancaria b
  JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
  JOIN financeiro.tb002 a ON a.id = b.idconta AND a.idemp = b.idemp
  LEFT JOIN geral.clientes c ON t.tipfav = 'C' AND c.cod = t.idfav
  LEFT JOIN public.empresa e ON e.cod = b.idemp
 CROSS JOIN LATERAL (
       SELECT CASE WHEN btrim(a.cobdiasprotsto) ~ '^-?[0-9]{1,9}$' THEN CAST(btrim(a.cobdiasprotsto) AS integer)
                   ELSE 0 END AS dias) p
 WHERE b.id = :id AND b.idemp = :idemp
)sql"};

TBoletoIniDados DadosIni(const ordered_json& row) {
    using B = TCommandBase;
    TBoletoIniDados d;
    d.TituloId = B::ReadInt64(row, "titulo_id");
    d.NumeroDocumento = B::ReadText(row, "numero_documento");
    d.Emissao = B::ReadText(row, "emissao");
    d.Vencimento = B::ReadText(row, "vencimento");
    d.Valor = B::ReadDecimal(row, "valor");
    d.TituloDocumento = B::ReadText(row, "titulo_documento");
    d.TituloHistorico = B::ReadText(row, "titulo_historico");
    d.BancoLegado = B::ReadInt(row, "banco_legado");
    d.Banco = NumeroBanco(B::ReadText(row, "banco_codigo"), d.BancoLegado);
    d.Agencia = B::ReadText(row, "agencia");
    d.AgenciaDig = B::ReadText(row, "agenciadig");
    d.Conta = B::ReadText(row, "conta");
    d.ContaDig = B::ReadText(row, "contadig");
    d.Carteira = B::ReadText(row, "carteira");
    d.Variacao = B::ReadText(row, "variacao");
    d.CodCedente = B::ReadText(row, "codcedente");
    d.Convenio = B::ReadText(row, "convenio");
    d.LocalPgto = B::ReadText(row, "localpgto");
    d.Instrucao = B::ReadText(row, "instrucao");
    d.Aceite = B::ReadText(row, "aceite");
    d.Especie = B::ReadText(row, "especie");
    d.PercJuros = LerPercentual(B::ReadText(row, "percjuros"));
    d.PercMulta = LerPercentual(B::ReadText(row, "percmulta"));
    d.DiasProtesto = B::ReadInt(row, "diasprotesto");
    d.DataMora = B::ReadText(row, "datamora");
    d.DataProt = B::ReadText(row, "dataprot");
    d.Sacado = B::ReadText(row, "sacado");
    d.Documento = B::ReadText(row, "documento");
    d.Endereco = B::ReadText(row, "endereco");
    d.Numero = B::ReadText(row, "numero");
    d.Complemento = B::ReadText(row, "complemento");
    d.Bairro = B::ReadText(row, "bairro");
    d.Cidade = B::ReadText(row, "cidade");
    d.Uf = B::ReadText(row, "uf");
    d.Cep = B::ReadText(row, "cep");
    d.Email = B::ReadText(row, "email");
    d.Telefone = B::ReadText(row, "telefone");
    d.Cedente = B::ReadText(row, "cedente");
    d.CnpjCedente = B::ReadText(row, "cnpjcedente");
    d.CedenteEndereco = B::ReadText(row, "cedente_endereco");
    d.CedenteNumero = B::ReadText(row, "cedente_numero");
    d.CedenteBairro = B::ReadText(row, "cedente_bairro");
    d.CedenteCidade = B::ReadText(row, "cedente_cidade");
    d.CedenteCep = B::ReadText(row, "cedente_cep");
    d.CedenteUf = B::ReadText(row, "cedente_uf");
    d.CedenteTelefone = B::ReadText(row, "cedente_telefone");
    return d;
}
}  // namespace

std::string C::GerarIniTitulo(int64_t id) {
    const std::optional<ordered_json> row = QueryOne(kSqlIniTitulo, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) throw std::runtime_error(std::string(kNaoEncontrada));
    return ComporIniTitulo(DadosIni(*row));
}

namespace {
// Added by the collection migration; ensured again for a database that predates them.
constexpr std::string_view kSqlColunasOpcionais = R"sql(
ALTER TABLE financeiro.cobranca_bancaria
    ADD COLUMN IF NOT EXISTS ini_titulo TEXT,
    ADD COLUMN IF NOT EXISTS pdf_base64 TEXT,
    ADD COLUMN IF NOT EXISTS situacao_banco VARCHAR(60),
    ADD COLUMN IF NOT EXISTS retorno_banco TEXT,
    ADD COLUMN IF NOT EXISTS consultado_em TIMESTAMP
)sql";

constexpr TSql kSqlListar{"cobranca.listar", R"sql(
SELECT b.id, b.idemp, b.idtitulo, b.idconta, b.status, b.ambiente, b.modalidade, b.nosso_numero, b.numero_documento,
       b.data_emissao, b.data_vencimento, b.valor, b.linha_digitavel, b.codigo_barras, b.protocolo_externo,
       b.mensagem_erro, b.gerado_em, b.registrado_em, b.cancelado_em, b.criado_em, b.atualizado_em, b.situacao_banco,
       COALESCE(b.pdf_base64, '') <> '' AS pdf_disponivel,
       t.ndoc, t.prc, t.totprc,
       CASE WHEN t.tipfav = 'C' THEN COALESCE(c.nome, '') ELSE '' END AS cliente,
       COALESCE(a.nome, '') AS conta
  FROM financeiro.cobranca_bancaria b
  LEFT JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
  LEFT JOIN geral.clientes c ON t.tipfav = 'C' AND c.cod = t.idfav
  LEFT JOIN financeiro.tb002 a ON a.id = b.idconta AND a.idemp = b.idemp
 WHERE b.idemp = :idemp
   AND (CAST(:status AS text) = '' OR b.status = :status)
   AND (CAST(:busca AS text) = ''
        OR (t.tipfav = 'C' AND strpos(lower(COALESCE(c.nome, '')), lower(:busca)) > 0)
        OR strpos(COALESCE(t.ndoc, ''), :busca) > 0)
 ORDER BY CASE b.status WHEN 'REJEITADA' THEN 0 WHEN 'RASCUNHO' THEN 1 WHEN 'PENDENTE_GERACAO' THEN 2
                        WHEN 'GERADA' THEN 3 WHEN 'REGISTRADA' THEN 4 WHEN 'PAGA' THEN 5 ELSE 6 END,
          b.data_vencimento, cliente, b.id
)sql"};
}  // namespace

TServerResponse C::ProcessListar(const ordered_json& params) {
    EnsureOnce("cobranca.colunas_opcionais", kSqlColunasOpcionais);
    ordered_json items = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"status", ToUpperAscii(ReadText(params, "status", {}, true))},
         {"busca", ReadText(params, "busca", kTextoBusca, {}, true)}}
    );
    const size_t total = items.size();
    return Ok("", {{"items", std::move(items)}, {"total", total}});
}

namespace {
constexpr TSql kSqlTitulosDisponiveis{"cobranca.titulosdisponiveis", R"sql(
SELECT t.id, t.ndoc, t.dtavnc, ABS(t.vlrsld) AS valor, t.prc, t.totprc, COALESCE(c.nome, '') AS cliente
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes c ON c.cod = t.idfav
 WHERE t.idemp = :idemp
   AND t.tiplnc = 'C' AND t.tipfav = 'C'
   AND t.status IN ('A', 'P', 'I')
   AND COALESCE(t.vlrsld, 0) <> 0
   AND NOT EXISTS (SELECT 1 FROM financeiro.cobranca_bancaria b WHERE b.idemp = t.idemp AND b.idtitulo = t.id)
 ORDER BY t.dtavnc, cliente, t.id
 LIMIT 500
)sql"};
}  // namespace

TServerResponse C::ProcessTitulosDisponiveis(const ordered_json&) {
    return Ok("", {{"items", ExecuteQuery(kSqlTitulosDisponiveis, {{"idemp", CurrentCompanyID()}})}});
}

namespace {
// One statement: a new draft from a valid title and account, or the title's existing boleto re-pointed. The account
// row stays key-share locked until the statement commits, so its delete waits and then finds the boleto.
constexpr TSql kSqlPreparar{"cobranca.preparar", R"sql(
INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, status, ambiente, modalidade, numero_documento,
                                          data_emissao, data_vencimento, valor)
SELECT t.idemp, t.id, a.id, 'RASCUNHO', COALESCE(a.cobranca_ambiente, 'HOMOLOGACAO'),
       COALESCE(a.cobranca_modalidade, 'CNAB_MANUAL'), COALESCE(t.ndoc, CAST(t.id AS text)), CURRENT_DATE, t.dtavnc,
       ABS(t.vlrsld)
  FROM financeiro.tb001 t
  JOIN financeiro.tb002 a ON a.id = :idconta AND a.idemp = t.idemp
 WHERE t.id = :idtitulo AND t.idemp = :idemp
   AND t.tiplnc = 'C' AND t.status IN ('A', 'P', 'I') AND COALESCE(t.vlrsld, 0) <> 0
   AND COALESCE(a.ativo, TRUE) AND a.boleto_habilitado IS TRUE
   FOR KEY SHARE OF a
ON CONFLICT (idemp, idtitulo) DO UPDATE
   SET idconta = EXCLUDED.idconta, ambiente = EXCLUDED.ambiente, modalidade = EXCLUDED.modalidade,
       atualizado_em = CURRENT_TIMESTAMP
 WHERE financeiro.cobranca_bancaria.status IN ('RASCUNHO', 'REJEITADA')
   AND (financeiro.cobranca_bancaria.em_processamento IS NULL
        OR financeiro.cobranca_bancaria.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
// A boleto generated, registered, cancelled, paid or out at the service keeps its account: its PDF, its codes and
// its registration are the account's bank's.
constexpr TSql kSqlBoletoDoTitulo{"cobranca.preparar.existente", R"sql(
SELECT status FROM financeiro.cobranca_bancaria WHERE idemp = :idemp AND idtitulo = :idtitulo
)sql"};
constexpr TSql kSqlIdDoTitulo{"cobranca.preparar.id", R"sql(
SELECT id FROM financeiro.cobranca_bancaria WHERE idemp = :idemp AND idtitulo = :idtitulo
)sql"};
// A boleto moved to another account takes its nosso número there: under that number's lock in the new account (the
// key every writer of a nosso número takes), so no other boleto of the account gets it meanwhile.
constexpr TSql kSqlTravarNossoNumeroNaConta{"cobranca.preparar.travar_nosso_numero", R"sql(
SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.nosso_numero'),
                             hashtext(CAST(CAST(:idconta AS integer) AS text) || '/' || ltrim(btrim(b.nosso_numero), '0')))
  FROM financeiro.cobranca_bancaria b
 WHERE b.idemp = :idemp AND b.idtitulo = :idtitulo AND b.idconta IS DISTINCT FROM CAST(:idconta AS integer)
   AND b.status IN ('RASCUNHO', 'REJEITADA') AND btrim(COALESCE(b.nosso_numero, '')) <> ''
)sql"};
constexpr TSql kSqlNossoNumeroNaConta{"cobranca.preparar.nosso_numero_na_conta", R"sql(
SELECT b.id
  FROM financeiro.cobranca_bancaria b
 WHERE b.idemp = :idemp AND b.idtitulo = :idtitulo AND b.idconta IS DISTINCT FROM CAST(:idconta AS integer)
   AND b.status IN ('RASCUNHO', 'REJEITADA') AND btrim(COALESCE(b.nosso_numero, '')) <> ''
   AND EXISTS (SELECT 1 FROM financeiro.cobranca_bancaria o
                WHERE o.idemp = b.idemp AND o.idconta = CAST(:idconta AS integer) AND o.id <> b.id
                  AND ltrim(btrim(o.nosso_numero), '0') = ltrim(btrim(b.nosso_numero), '0'))
)sql"};
}  // namespace

TServerResponse C::ProcessPreparar(const ordered_json& params) {
    const int idtitulo = ReadInt(params, "idtitulo");
    const int idconta = ReadInt(params, "idconta");
    if (idtitulo < 1 || idconta < 1) Refuse("Título e conta financeira são obrigatórios");
    const TSqlParams chave{{"idtitulo", idtitulo}, {"idconta", idconta}, {"idemp", CurrentCompanyID()}};
    bool alheio = false;
    const ordered_json id = InTransaction([&](TTransaction& tx) {
        tx.Query(kSqlTravarNossoNumeroNaConta, chave);
        alheio = tx.QueryOne(kSqlNossoNumeroNaConta, chave).has_value();
        if (alheio) return ordered_json();
        return tx.ScalarJson(kSqlPreparar, chave);
    });
    if (alheio) Refuse("Nosso número da cobrança já é de outra cobrança da conta: nada foi alterado");
    if (id.is_null()) {
        const ordered_json status =
            ExecuteScalar(kSqlBoletoDoTitulo, {{"idtitulo", idtitulo}, {"idemp", CurrentCompanyID()}});
        const std::string atual = ValueText(status);
        if (!status.is_null() && atual != "RASCUNHO" && atual != "REJEITADA")
            Refuse(fmt::format("Cobrança {} não pode mudar de conta", ToLowerAscii(ValueText(status))));
        if (!status.is_null())
            if (const ordered_json idBoleto =
                    ExecuteScalar(kSqlIdDoTitulo, {{"idtitulo", idtitulo}, {"idemp", CurrentCompanyID()}});
                !idBoleto.is_null())
                if (const TFiscalMarca m = FiscalMarca(*this, kGuardaBoleto, ValueInt64(idBoleto)); m != fmNenhuma)
                    Refuse(FiscalMensagemMarca(kGuardaBoleto, m));
        Refuse("Título ou conta inválidos para cobrança");
    }
    return Ok("Cobrança preparada", {{"id", ValueInt64(id)}});
}

namespace {
// The boleto's title, locked before the boleto is taken (every road locks the title first, then its boleto) and read
// as it stands once the lock is held: a change of its value or due date either committed before, and is taken here,
// or comes after and meets the mark. A boleto the bank holds nothing of takes its account's environment and
// modality as it is taken too (the account may have moved from homologation to production since it was prepared).
constexpr std::string_view kSqlTomarComTitulo = R"sql(
WITH t AS (
    SELECT t.id, t.idemp, t.vlrsld, t.dtavnc, a.cobranca_ambiente, a.cobranca_modalidade
      FROM financeiro.cobranca_bancaria b
      JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
      LEFT JOIN financeiro.tb002 a ON a.id = b.idconta AND a.idemp = b.idemp
     WHERE b.id = :id AND b.idemp = :idemp
       FOR UPDATE OF t)
UPDATE financeiro.cobranca_bancaria b
   SET em_processamento = LOCALTIMESTAMP, atualizado_em = CURRENT_TIMESTAMP,
       valor = CASE WHEN b.status <> 'GERADA' AND t.vlrsld <> 0 THEN ABS(t.vlrsld) ELSE b.valor END,
       data_vencimento = CASE WHEN b.status <> 'GERADA' THEN COALESCE(t.dtavnc, b.data_vencimento)
                              ELSE b.data_vencimento END,
       ambiente = CASE WHEN b.status <> 'GERADA' THEN COALESCE(t.cobranca_ambiente, b.ambiente) ELSE b.ambiente END,
       modalidade = CASE WHEN b.status <> 'GERADA' THEN COALESCE(t.cobranca_modalidade, b.modalidade)
                         ELSE b.modalidade END)sql";
constexpr std::string_view kSqlTomarComTituloOnde = R"sql(
  FROM t
 WHERE b.id = :id AND b.idemp = :idemp AND t.id = b.idtitulo AND t.idemp = b.idemp
   AND (b.em_processamento IS NULL OR b.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql";
// A boleto the bank holds nothing of yet (a draft, a rejection) takes its title's open balance and due date as it
// is taken, so the bank gets the title as it stands now; a generated one keeps what its document shows (its title
// cannot change those meanwhile) and stays generated while its document is asked for again: the bank holds its
// charge whatever that request gives.
const std::string kTextoSolicitarDocumento = std::string(kSqlTomarComTitulo) + R"sql(,
       status = CASE WHEN b.status = 'GERADA' THEN 'GERADA' ELSE 'PENDENTE_GERACAO' END, mensagem_erro = NULL)sql" +
                                             std::string(kSqlTomarComTituloOnde) + R"sql(
   AND b.status IN ('RASCUNHO', 'REJEITADA', 'GERADA')
RETURNING b.id
)sql";
const TSql kSqlSolicitarDocumento{"cobranca.solicitardocumento", kTextoSolicitarDocumento};
// The bank last named the boleto registered (`b`): only the bank's cancel takes it back, and it is never registered
// again, whatever its status here says. Set only from a state a reply names, never from its message.
constexpr std::string_view kSqlRegistradaNoBanco = "b.registrada_no_banco";
// Registration goes out once: from a boleto not yet registered, cancelled, paid or out at the service.
const std::string kTextoTomarRegistro = std::string(kSqlTomarComTitulo) + std::string(kSqlTomarComTituloOnde) + R"sql(
   AND b.status IN ('RASCUNHO', 'GERADA', 'REJEITADA') AND NOT )sql" +
                                        std::string(kSqlRegistradaNoBanco) + R"sql(
RETURNING b.id
)sql";
const TSql kSqlTomarRegistro{"cobranca.registrar.tomar", kTextoTomarRegistro};
// Only a registered boleto is cancelled at the bank.
constexpr TSql kSqlTomarCancelamento{"cobranca.cancelar.tomar", R"sql(
UPDATE financeiro.cobranca_bancaria SET em_processamento = LOCALTIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'REGISTRADA'
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
RETURNING id
)sql"};
}  // namespace

TServerResponse C::ProcessSolicitarDocumento(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    TFiscalReserva reserva(*this, kGuardaBoleto, id);
    if (const TFiscalTomada t =
            reserva.Tomar(kSqlSolicitarDocumento, {{"id", id}, {"idemp", CurrentCompanyID()}}, "gerar");
        t != ftTomada)
        return Fail(t == ftRecusada ? "Cobrança não pode ser gerada neste estado" : reserva.MensagemMarca(t));
    return ExecutarVexaFiscal(id, "gerar", reserva);
}

namespace {
constexpr TSql kSqlStatus{"cobranca.status", R"sql(
SELECT status FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse C::ProcessRegistrar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    // A registered, cancelled or paid boleto is never registered at the bank again, nor one out at the service,
    // nor one a remittance file takes to the bank.
    if (std::string remessa = RemessaQueLeva(id, true); !remessa.empty()) return Fail(std::move(remessa));
    TFiscalReserva reserva(*this, kGuardaBoleto, id);
    if (const TFiscalTomada t =
            reserva.Tomar(kSqlTomarRegistro, {{"id", id}, {"idemp", CurrentCompanyID()}}, "registrar");
        t != ftTomada)
        return Fail(t == ftRecusada ? "Cobrança não pode ser registrada neste estado" : reserva.MensagemMarca(t));
    // Read again under the mark: a batch made meanwhile either holds it now or leaves it out (the mark keeps it out).
    if (std::string remessa = RemessaQueLeva(id, true); !remessa.empty()) return Fail(std::move(remessa));
    return ExecutarVexaFiscal(id, "registrar", reserva);
}

TServerResponse C::ProcessConsultar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    TFiscalReserva semReserva(*this, kGuardaBoleto, id);  // a query takes no mark
    TServerResponse r = ExecutarVexaFiscal(id, "consultar", semReserva);
    FiscalDizerSituacaoGravada(*this, kGuardaBoleto, id, r);
    return r;
}

namespace {
constexpr TSql kSqlObterPDF{"cobranca.pdf", R"sql(
SELECT COALESCE(pdf_base64, '') AS pdf_base64, COALESCE(linha_digitavel, '') AS linha_digitavel,
       COALESCE(codigo_barras, '') AS codigo_barras, COALESCE(nosso_numero, '') AS nosso_numero
  FROM financeiro.cobranca_bancaria
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse C::ProcessObterPDF(const ordered_json& params) {
    std::optional<ordered_json> row =
        QueryOne(kSqlObterPDF, {{"id", ReadInt64(params, "id")}, {"idemp", CurrentCompanyID()}});
    if (!row || ReadText(*row, "pdf_base64").empty()) return Fail("PDF do boleto ainda não foi gerado");
    return Ok("", std::move(*row));
}

namespace {
// A nosso número names one charge of the account's agreement: another boleto of the account holding it (leading
// zeros aside) means the result (the bank's reply or an outside one) is not this boleto's ('outra'). Once the
// boleto went to the bank in a sent remittance, the bank holds it under the nosso número the file carried: a result
// naming another one is not the charge the bank holds ('remessa'). A service reply (`fixo`) keeps the number fixed
// at generation whatever the remittance: the document given to the customer carries it ('fixo'). NULL when the
// result may be this boleto's.
constexpr TSql kSqlNossoNumeroAlheio{"cobranca.nosso_numero_alheio", R"sql(
SELECT CASE
         WHEN EXISTS (SELECT 1 FROM financeiro.cobranca_bancaria o
                       WHERE o.idemp = b.idemp AND o.idconta = b.idconta AND o.id <> b.id
                         AND ltrim(btrim(o.nosso_numero), '0') = ltrim(btrim(:nosso), '0')) THEN 'outra'
         WHEN btrim(COALESCE(b.nosso_numero, '')) <> ''
              AND ltrim(btrim(b.nosso_numero), '0') <> ltrim(btrim(:nosso), '0')
              AND EXISTS (SELECT 1 FROM financeiro.cobranca_remessa_item i
                            JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
                           WHERE i.idcobranca = b.id AND r.idemp = b.idemp AND r.status = 'ENVIADA') THEN 'remessa'
         WHEN CAST(:fixo AS boolean) AND btrim(COALESCE(b.nosso_numero, '')) <> ''
              AND ltrim(btrim(b.nosso_numero), '0') <> ltrim(btrim(:nosso), '0') THEN 'fixo'
       END AS alheio
  FROM financeiro.cobranca_bancaria b
 WHERE b.id = :id AND b.idemp = :idemp
)sql"};
// The boleto's amount, bank, kept codes and due date (days after the due factor's base), and whether another boleto of
// the tenant (any company: a barcode pays one charge) holds the charge of the barcode (`barras`, 44 digits) in its
// barcode or typeable line: the same bank and free field (the bank's agreement and nosso número), whatever due date,
// amount or check digit beside them.
constexpr TSql kSqlCodigosDoBoleto{"cobranca.codigos_do_boleto", R"sql(
SELECT CAST(round(b.valor * 100) AS bigint) AS centavos,
       CASE WHEN btrim(COALESCE(a.banco_codigo, '')) ~ '^[0-9]{1,3}$' THEN lpad(btrim(a.banco_codigo), 3, '0')
            ELSE '' END AS banco,
       COALESCE(b.linha_digitavel, '') AS linha, COALESCE(b.codigo_barras, '') AS barras,
       b.data_vencimento - DATE '1997-10-07' AS dias,
       CAST(:barras AS text) <> '' AND EXISTS (
         SELECT 1
           FROM financeiro.cobranca_bancaria o
          CROSS JOIN LATERAL (SELECT regexp_replace(COALESCE(o.codigo_barras, ''), '[ .-]', '', 'g') AS c,
                                     regexp_replace(COALESCE(o.linha_digitavel, ''), '[ .-]', '', 'g') AS l) n
          WHERE o.id <> b.id
            AND ((n.c ~ '^[0-9]{44}$' AND substr(n.c, 1, 3) || substr(n.c, 20) = substr(:barras, 1, 3) || substr(:barras, 20))
                 OR (n.l ~ '^[0-9]{47}$' AND substr(n.l, 1, 3) || substr(n.l, 5, 5) || substr(n.l, 11, 10)
                                            || substr(n.l, 22, 10) = substr(:barras, 1, 3) || substr(:barras, 20)))) AS alheio
  FROM financeiro.cobranca_bancaria b
  LEFT JOIN financeiro.tb002 a ON a.id = b.idconta
 WHERE b.id = :id AND b.idemp = :idemp
)sql"};
// The charge of a barcode (its bank and free field) is taken by one boleto at a time: the search for another boleto
// holding it and the store of the codes run under this lock, in one transaction.
constexpr TSql kSqlTravarCobranca{"cobranca.travar_cobranca", R"sql(
SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.cobranca'),
                             hashtext(substr(CAST(:barras AS text), 1, 3) || substr(CAST(:barras AS text), 20)))
)sql"};
// A nosso número (leading zeros aside) is taken by one boleto of the account at a time: the search for another boleto
// holding it and the store run under this lock, in one transaction, taken before the charge's lock on every road.
constexpr TSql kSqlTravarNossoNumero{"cobranca.travar_nosso_numero", R"sql(
SELECT pg_advisory_xact_lock(hashtext('financeiro.cobranca_bancaria.nosso_numero'),
                             hashtext(CAST(b.idconta AS text) || '/' || ltrim(btrim(CAST(:nosso AS text)), '0')))
  FROM financeiro.cobranca_bancaria b
 WHERE b.id = :id AND b.idemp = :idemp
)sql"};

// Why the nosso número is not this boleto's (see kSqlNossoNumeroAlheio), read under its lock: "" when it may be.
std::string NossoNumeroAlheio(TTransaction& tx, int64_t id, int idemp, const std::string& nosso, bool fixo) {
    tx.Query(kSqlTravarNossoNumero, {{"id", id}, {"idemp", idemp}, {"nosso", nosso}});
    const std::optional<ordered_json> row =
        tx.QueryOne(kSqlNossoNumeroAlheio, {{"id", id}, {"idemp", idemp}, {"nosso", nosso}, {"fixo", fixo}});
    if (!row || !row->contains("alheio") || !(*row)["alheio"].is_string()) return "";
    return (*row)["alheio"].get<std::string>();
}

// A boleto already generated whose document was asked for again stays generated whatever the result says, and keeps
// every code the bank holds that the result does not name.
constexpr TSql kSqlConfirmarDocumento{"cobranca.confirmardocumento", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = CASE WHEN CAST(:sucesso AS boolean) OR status = 'GERADA' THEN 'GERADA' ELSE 'REJEITADA' END,
       nosso_numero = CASE WHEN status <> 'GERADA' THEN :nosso_numero
                           WHEN CAST(:sucesso AS boolean) THEN COALESCE(NULLIF(:nosso_numero, ''), nosso_numero)
                           ELSE nosso_numero END,
       linha_digitavel = CASE WHEN status <> 'GERADA' THEN :linha_digitavel
                              WHEN CAST(:sucesso AS boolean) THEN COALESCE(NULLIF(:linha_digitavel, ''), linha_digitavel)
                              ELSE linha_digitavel END,
       codigo_barras = CASE WHEN status <> 'GERADA' THEN :codigo_barras
                            WHEN CAST(:sucesso AS boolean) THEN COALESCE(NULLIF(:codigo_barras, ''), codigo_barras)
                            ELSE codigo_barras END,
       protocolo_externo = CASE WHEN status <> 'GERADA' THEN :protocolo
                                WHEN CAST(:sucesso AS boolean) THEN COALESCE(NULLIF(:protocolo, ''), protocolo_externo)
                                ELSE protocolo_externo END,
       mensagem_erro = :erro,
       gerado_em = CASE WHEN CAST(:sucesso AS boolean) THEN CURRENT_TIMESTAMP ELSE gerado_em END,
       atualizado_em = CURRENT_TIMESTAMP,
       em_processamento = CASE WHEN em_processamento = 'infinity' THEN NULL ELSE em_processamento END,
       aguarda_confirmacao = NULL
 WHERE id = :id AND idemp = :idemp
   AND ((status = 'PENDENTE_GERACAO'
         AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes'))
        OR (status IN ('PENDENTE_GERACAO', 'GERADA') AND em_processamento = 'infinity'
            AND aguarda_confirmacao = 'gerar'))
)sql"};
}  // namespace

void C::RegistrarAuditoria(std::string_view acao, std::string_view valores) const {
    Logger().Warningf(
        "[AUDIT] {} | User: {} | Action: {} | {}", FormatTimeOfDay(SystemNow()), CurrentUserID(), acao, valores
    );
}

std::string C::CodigosDeOutroBoleto(TTransaction& tx, int64_t id, std::string_view linha, std::string_view barras) {
    const std::string codigo = BoletoBarras(linha, barras).value_or("");
    if (!codigo.empty()) tx.Query(kSqlTravarCobranca, {{"barras", codigo}});
    const std::optional<ordered_json> row =
        tx.QueryOne(kSqlCodigosDoBoleto, {{"id", id}, {"idemp", CurrentCompanyID()}, {"barras", codigo}});
    if (!row) return "";
    if (ReadBool(*row, "alheio", false)) return "linhaDigitavel ou codigoBarras de outro boleto";
    return BoletoCodigosDeOutro(
        linha,
        barras,
        ReadInt64(*row, "centavos"),
        ReadText(*row, "banco"),
        ReadText(*row, "linha"),
        ReadText(*row, "barras"),
        ReadInt64(*row, "dias")
    );
}

TServerResponse C::ProcessConfirmarDocumento(const ordered_json& params) {
    // A result reported by an outside agent instead of the service is a control: the configuration right.
    if (!HoldsRightOfControl(*this, "cobranca.confirmardocumento")) return Fail(std::string(kSemDireitoConfiguracao));
    const int64_t id = ReadInt64(params, "id");
    const bool sucesso = ReadBool(params, "sucesso", false);
    // The codes as the agent states them, each a text within its column: another type or a longer one is refused
    // whole, never stored cut or as absent.
    const auto codigo = [&](std::string_view key, size_t largura) {
        std::optional<std::string> lido = CodigoDoBanco(ReadTypedText(params, key, {largura}));
        if (!lido) throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
        return std::move(*lido);
    };
    const std::string nossoNumero = codigo("nosso_numero", 30);
    const std::string linha = BoletoCodigoNormalizado(codigo("linha_digitavel", 80), false);
    const std::string barras = BoletoCodigoNormalizado(codigo("codigo_barras", 80), true);
    const std::string protocolo = codigo("protocolo", 100);
    const std::string erro = ReadTypedText(params, "erro");
    std::string alheio, outro;
    const int n = InTransaction([&](TTransaction& tx) {
        if (!nossoNumero.empty()) alheio = NossoNumeroAlheio(tx, id, CurrentCompanyID(), nossoNumero, false);
        if (!alheio.empty()) return 0;
        outro = CodigosDeOutroBoleto(tx, id, linha, barras);
        if (!outro.empty()) return 0;
        return tx.Command(
            kSqlConfirmarDocumento,
            {{"id", id},
             {"idemp", CurrentCompanyID()},
             {"sucesso", sucesso},
             {"nosso_numero", nossoNumero},
             {"linha_digitavel", linha},
             {"codigo_barras", barras},
             {"protocolo", protocolo},
             {"erro", erro}}
        );
    });
    if (alheio == "outra") return Fail("Nosso número de outra cobrança da conta: nada foi gravado");
    if (alheio == "remessa")
        return Fail("Nosso número difere do enviado ao banco na remessa da cobrança: nada foi gravado");
    if (!outro.empty()) return Fail("Códigos que não são desta cobrança (" + outro + "): nada foi gravado");
    if (n == 0) return Fail("Cobrança não aguarda retorno");
    RegistrarAuditoria(
        "cobranca.confirmardocumento",
        fmt::format(
            "id={} | sucesso={} | nosso_numero={} | linha_digitavel={} | codigo_barras={} | protocolo={} | erro={}",
            id,
            sucesso,
            nossoNumero,
            linha,
            barras,
            protocolo,
            erro
        )
    );
    return Ok("Retorno do boleto registrado");
}

namespace {
// Nor one whose remittance file was handed out, made or sent: the bank holds (or may hold) its charge, and only the
// bank writes it off.
const std::string kTextoCancelarLocal = R"sql(
UPDATE financeiro.cobranca_bancaria b
   SET status = 'CANCELADA', cancelado_em = CURRENT_TIMESTAMP, atualizado_em = CURRENT_TIMESTAMP
 WHERE b.id = :id AND b.idemp = :idemp AND b.status NOT IN ('PAGA', 'CANCELADA', 'REGISTRADA')
   AND (b.em_processamento IS NULL OR b.em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
   AND NOT EXISTS (SELECT 1 FROM financeiro.cobranca_remessa_item i
                     JOIN financeiro.cobranca_remessa r ON r.id = i.idremessa
                    WHERE i.idcobranca = b.id AND r.idemp = b.idemp
                      AND r.status IN ('AGUARDANDO_GERACAO', 'GERADA', 'ENVIADA'))
   AND NOT )sql" + std::string(kSqlRegistradaNoBanco) +
                                        "\n";
const TSql kSqlCancelarLocal{"cobranca.cancelar", kTextoCancelarLocal};
// A boleto not yet cancelled or paid here that the bank last named registered.
const std::string kTextoRegistradaNoBanco = R"sql(
SELECT b.id FROM financeiro.cobranca_bancaria b
 WHERE b.id = :id AND b.idemp = :idemp AND b.status NOT IN ('PAGA', 'CANCELADA')
   AND )sql" + std::string(kSqlRegistradaNoBanco) +
                                            "\n";
const TSql kSqlRegistradaNoBancoDe{"cobranca.cancelar.registrada_no_banco", kTextoRegistradaNoBanco};
// The same, locked for the reply that would store the bank's state.
const std::string kTextoRegistradaNoBancoTravada = kTextoRegistradaNoBanco + " FOR UPDATE OF b\n";
const TSql kSqlRegistradaNoBancoTravada{"cobranca.registrada_no_banco_travada", kTextoRegistradaNoBancoTravada};
}  // namespace

TServerResponse C::ProcessCancelar(const ordered_json& params) {
    const int64_t id = ReadInt64(params, "id");
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    TFiscalReserva reserva(*this, kGuardaBoleto, id);
    const TFiscalTomada t = reserva.Tomar(kSqlTomarCancelamento, chave, "cancelar");
    if (t == ftTomada) return ExecutarVexaFiscal(id, "cancelar", reserva);
    if (t == ftEmCurso || t == ftAguardando) return Fail(reserva.MensagemMarca(t));
    // A boleto registered meanwhile is left to the bank's cancel; one out at the service waits for its result.
    if (ExecuteCommand(kSqlCancelarLocal, chave) == 0) {
        if (const std::string remessa = RemessaQueLeva(id, false); !remessa.empty())
            return Fail(remessa + "; cancelá-la aqui não a baixa no banco: nada foi alterado");
        if (QueryOne(kSqlRegistradaNoBancoDe, chave))
            return Fail(
                "Cobrança registrada no banco: consulte a situação e cancele-a pelo banco; cancelá-la aqui não a baixa "
                "no banco: nada foi alterado"
            );
        return Fail("Cobrança não pode ser cancelada");
    }
    return Ok("Cobrança cancelada");
}

namespace {
constexpr TSql kSqlAmbiente{"cobranca.ambiente", R"sql(
SELECT ambiente FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp
)sql"};
// The terms a generated boleto was made with: its document prints them, so the bank gets them and never the
// account's later ones. A query or a cancellation (`qualquer`) sends the text last sent, whatever the boleto's state:
// a generation or registration awaiting its outcome is asked about in the very words it went out with.
constexpr TSql kSqlIniDaGeracao{"cobranca.ini_da_geracao", R"sql(
SELECT ini_titulo FROM financeiro.cobranca_bancaria
 WHERE id = :id AND idemp = :idemp AND COALESCE(ini_titulo, '') <> ''
   AND (CAST(:qualquer AS boolean) OR status IN ('GERADA', 'REGISTRADA') OR COALESCE(pdf_base64, '') <> '')
)sql"};
// The text a generation or registration carries, stored under its mark before it goes out: a reply the connection
// loses is later queried, and cancelled, with it.
constexpr TSql kSqlIniEnviado{"cobranca.ini_enviado", R"sql(
UPDATE financeiro.cobranca_bancaria SET ini_titulo = :ini
 WHERE id = :id AND idemp = :idemp AND em_processamento IS NOT NULL
)sql"};

// A boleto already generated keeps the codes and document a later reply leaves out: the bank still holds them. A
// query (`exigir` false) also finds one registered meanwhile: it keeps its status and takes the document.
constexpr TSql kSqlGerado{"cobranca.gerado", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = CASE WHEN status = 'REGISTRADA' THEN status ELSE 'GERADA' END,
       ini_titulo = CASE WHEN status = 'REGISTRADA' THEN ini_titulo ELSE :ini END,
       pdf_base64 = CASE WHEN status IN ('GERADA', 'REGISTRADA') THEN COALESCE(NULLIF(:pdf, ''), pdf_base64)
                         ELSE :pdf END,
       linha_digitavel = CASE WHEN status IN ('GERADA', 'REGISTRADA')
                              THEN COALESCE(NULLIF(:linha, ''), linha_digitavel) ELSE :linha END,
       codigo_barras = CASE WHEN status IN ('GERADA', 'REGISTRADA') THEN COALESCE(NULLIF(:barras, ''), codigo_barras)
                            ELSE :barras END,
       nosso_numero = COALESCE(NULLIF(:nosso, ''), nosso_numero), retorno_banco = :raw, mensagem_erro = NULL,
       situacao_banco = COALESCE(NULLIF(:situacao, ''), situacao_banco),
       registrada_no_banco = CASE WHEN :situacao = '' THEN registrada_no_banco
                                  ELSE :situacao IN ('REGISTRADA', 'REGISTRADO') END,
       gerado_em = CURRENT_TIMESTAMP, atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp
   AND (status IN ('PENDENTE_GERACAO', 'GERADA') OR (status = 'REGISTRADA' AND NOT CAST(:exigir AS boolean)))
)sql"};
constexpr TSql kSqlNossoNumeroTitulo{"cobranca.nosso_numero_titulo", R"sql(
UPDATE financeiro.tb001 t
   SET nosso_numero_boleto = :nosso
  FROM financeiro.cobranca_bancaria b
 WHERE b.id = :id AND b.idemp = :idemp AND t.id = b.idtitulo AND t.idemp = b.idemp
)sql"};
// What the bank returned is kept whole (the columns are text): a long value must not undo an exchange the bank
// already performed. situacao_banco holds the bank's state of the boleto as a reply last named it. A registration
// or write-off the bank names applies from any state that is not final here (an operation's own reply finds the
// state it was taken from; a query, whatever it was sent to decide); paid and cancelled never move back.
constexpr TSql kSqlRegistrado{"cobranca.registrado", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = 'REGISTRADA', linha_digitavel = COALESCE(NULLIF(:linha, ''), linha_digitavel),
       codigo_barras = COALESCE(NULLIF(:barras, ''), codigo_barras),
       nosso_numero = COALESCE(NULLIF(:nosso, ''), nosso_numero), protocolo_externo = :mensagem,
       situacao_banco = COALESCE(NULLIF(:situacao, ''), situacao_banco),
       registrada_no_banco = CASE WHEN :situacao = '' THEN registrada_no_banco
                                  ELSE :situacao IN ('REGISTRADA', 'REGISTRADO') END,
       retorno_banco = :raw, mensagem_erro = NULL, registrado_em = CURRENT_TIMESTAMP, atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status IN ('RASCUNHO', 'PENDENTE_GERACAO', 'GERADA', 'REJEITADA')
)sql"};
constexpr TSql kSqlConsultado{"cobranca.consultado", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET situacao_banco = :situacao, retorno_banco = :raw, consultado_em = CURRENT_TIMESTAMP,
       registrada_no_banco = CASE WHEN :estado = '' THEN registrada_no_banco
                                  ELSE :estado IN ('REGISTRADA', 'REGISTRADO') END,
       atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlCancelado{"cobranca.cancelado", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = 'CANCELADA', situacao_banco = :situacao, retorno_banco = :raw,
       registrada_no_banco = CASE WHEN :estado = '' THEN registrada_no_banco
                                  ELSE :estado IN ('REGISTRADA', 'REGISTRADO') END,
       cancelado_em = CURRENT_TIMESTAMP, atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status NOT IN ('PAGA', 'CANCELADA')
)sql"};
// What of a reply that broke its contract can be stored, with the wait.
constexpr TSql kSqlCodigosDaResposta{"cobranca.codigos_da_resposta", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET nosso_numero = COALESCE(NULLIF(:nosso, ''), nosso_numero),
       linha_digitavel = COALESCE(NULLIF(:linha, ''), linha_digitavel),
       codigo_barras = COALESCE(NULLIF(:barras, ''), codigo_barras),
       retorno_banco = COALESCE(NULLIF(:raw, ''), retorno_banco), atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp
)sql"};
// A generation a query says did not happen: rejected, so it may be asked for again (its nosso número is the
// title's, the same each time).
constexpr TSql kSqlGeracaoNaoConfirmada{"cobranca.geracao_nao_confirmada", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = 'REJEITADA', mensagem_erro = 'Geração não confirmada pelo VexaFiscal', atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp AND status = 'PENDENTE_GERACAO'
)sql"};
constexpr TSql kSqlRejeitar{"cobranca.rejeitar", R"sql(
UPDATE financeiro.cobranca_bancaria
   SET status = CASE WHEN status = 'PENDENTE_GERACAO' AND CAST(:gerar AS boolean) THEN 'REJEITADA' ELSE status END,
       mensagem_erro = :erro,
       atualizado_em = CURRENT_TIMESTAMP
 WHERE id = :id AND idemp = :idemp
)sql"};

// What the service returned for a boleto: its data's "data" object, each text '' when absent.
struct TRetornoBoleto {
    std::string Mensagem, Raw, Linha, Barras, Nosso, Pdf;
    std::string Situacao;  // the bank's state of the boleto, as a query names it
};

// The reply by its contract: every member a text (codes as JSON numbers would lose digits), none holding a NUL.
TRetornoBoleto LerRetorno(const TServerResponse& resposta, TFiscalContrato& contrato) {
    TRetornoBoleto r;
    r.Mensagem = contrato.Texto("message");
    if (r.Mensagem.empty()) r.Mensagem = resposta.Message;
    r.Raw = contrato.Texto("raw");
    const ordered_json dados = contrato.Objeto("data");
    TFiscalContrato codigos(dados);
    // A code holding a control character breaks the contract and is not kept.
    const auto codigo = [&](std::string_view key) {
        std::optional<std::string> lido = CodigoDoBanco(codigos.Texto(key));
        if (!lido) codigos.Quebrar(fmt::format("{} com caractere de controle", key));
        return lido.value_or("");
    };
    r.Linha = BoletoCodigoNormalizado(codigo("linhaDigitavel"), false);
    r.Barras = BoletoCodigoNormalizado(codigo("codigoBarras"), true);
    r.Nosso = codigo("nossoNumero");
    // The PDF is no code: its base64 may come broken into lines.
    r.Pdf = codigos.Texto("pdfBase64");
    if (TextoEmBranco(r.Pdf)) r.Pdf.clear();
    // A file that is no PDF (a page, a script) is neither kept nor handed to the client: the boleto stands without
    // its PDF, as when none came.
    if (const std::string recusa = r.Pdf.empty() ? std::string() : FiscalRecusaBase64Pdf(r.Pdf); !recusa.empty()) {
        Logger().Warningf("[Cobrança] pdfBase64 do VexaFiscal descartado: {}", recusa);
        r.Pdf.clear();
    }
    r.Situacao = ToUpperAscii(TrimCopy(codigos.Texto("situacao")));
    if (!codigos.Cumprido()) contrato.Quebrar(codigos.Falha());
    return r;
}

// The boleto's update for the operation the service performed, inside the transaction that clears its mark. A
// generation or registration a query found (`exigir` false) finds the boleto in whatever state it stands: a final
// one stays.
void GravarRetorno(
    TCommandBase& cmd,
    TTransaction& tx,
    int64_t id,
    std::string_view operacao,
    const std::string& ini,
    const TRetornoBoleto& r,
    bool exigir = true
) {
    const int idemp = cmd.CurrentCompanyID();
    const std::string& nosso = FiscalValorDoPar("Cobrança", "nossoNumero", r.Nosso, 30);
    const std::string& linha = FiscalValorDoPar("Cobrança", "linhaDigitavel", r.Linha, 80);
    const std::string& barras = FiscalValorDoPar("Cobrança", "codigoBarras", r.Barras, 80);
    if (operacao == "gerar") {
        const int n = tx.Command(
            kSqlGerado,
            {{"id", id},
             {"idemp", idemp},
             {"ini", ini},
             {"pdf", r.Pdf},
             {"linha", linha},
             {"barras", barras},
             {"nosso", nosso},
             {"situacao", r.Situacao},
             {"exigir", exigir},
             {"raw", r.Raw}}
        );
        if (n == 0 && exigir) throw std::runtime_error("Cobrança não aguarda geração");
        if (!r.Nosso.empty()) tx.Command(kSqlNossoNumeroTitulo, {{"id", id}, {"idemp", idemp}, {"nosso", nosso}});
    } else if (operacao == "registrar") {
        const int n = tx.Command(
            kSqlRegistrado,
            {{"id", id},
             {"idemp", idemp},
             {"linha", linha},
             {"barras", barras},
             {"nosso", nosso},
             {"mensagem", FiscalValorDoPar("Cobrança", "protocolo", r.Mensagem, 100)},
             {"situacao", r.Situacao},
             {"raw", r.Raw}}
        );
        if (n == 0 && exigir) throw std::runtime_error("Cobrança não pode ser registrada neste estado");
    } else {
        const TSql& sql = operacao == "consultar" ? kSqlConsultado : kSqlCancelado;
        // The bank's state when the reply names one; else its words.
        const std::string& situacao =
            FiscalValorDoPar("Cobrança", "situacao_banco", r.Situacao.empty() ? r.Mensagem : r.Situacao, 60);
        tx.Command(sql, {{"id", id}, {"idemp", idemp}, {"situacao", situacao}, {"estado", r.Situacao}, {"raw", r.Raw}});
    }
}
}  // namespace

namespace {
// The bank's state a query names: registered, cancelled, unknown to the bank, or another (in processing, pending:
// no verdict); "" when the reply names none.
enum TSituacaoBanco { sbNenhuma, sbRegistrada, sbCancelada, sbNaoEncontrada, sbOutra };
TSituacaoBanco SituacaoBanco(std::string_view s) {
    if (s.empty()) return sbNenhuma;
    if (s == "REGISTRADA" || s == "REGISTRADO") return sbRegistrada;
    if (s == "CANCELADA" || s == "CANCELADO" || s == "BAIXADA" || s == "BAIXADO") return sbCancelada;
    if (s == "NAO_ENCONTRADA" || s == "NAO_ENCONTRADO" || s == "NAO_REGISTRADA" || s == "NAO_REGISTRADO" ||
        s == "REJEITADA" || s == "REJEITADO")
        return sbNaoEncontrada;
    return sbOutra;
}
// What a reply says of an operation: it took effect, it certainly did not, or nothing certain yet (the wait). One
// reading for a query and for the operation's own reply (`propria`). Only positive evidence is a success: a
// generation took effect when the bank's codes (or the PDF) came, or the bank names it registered (stored as
// registered, see ExecutarVexaFiscal), and did not when the bank names it unknown or refused; a registration when
// the bank names it registered (or, in its own reply naming no state, gives the codes it stores), and not when
// unknown or refused; a cancellation when the bank names it written off, and not while it stays registered (or, in
// its own reply, refused). Anything else (in processing, pending write-off, a success naming nothing) decides
// nothing.
enum TVereditoBoleto { vbAguardar, vbFeito, vbNaoFeito };
TVereditoBoleto DecidirBoleto(std::string_view operacao, bool propria, TSituacaoBanco banco, bool comCodigos) {
    if (operacao == "gerar") {
        if (banco == sbRegistrada) return vbFeito;
        if (banco == sbNaoEncontrada) return comCodigos ? vbAguardar : vbNaoFeito;
        return comCodigos && banco != sbCancelada ? vbFeito : vbAguardar;
    }
    if (operacao == "registrar") {
        if (banco == sbRegistrada || (propria && banco == sbNenhuma && comCodigos)) return vbFeito;
        return banco == sbNaoEncontrada ? vbNaoFeito : vbAguardar;
    }
    if (banco == sbCancelada) return vbFeito;
    return banco == sbRegistrada || (propria && banco == sbNaoEncontrada) ? vbNaoFeito : vbAguardar;
}
// Read after the mark is taken: a settlement or a cancellation of the title either finished before (seen here) or
// meets the mark.
constexpr TSql kSqlTituloAberto{"cobranca.titulo_aberto", R"sql(
SELECT t.status IN ('A', 'P', 'I') AS aberto, t.tiplnc = 'C' AS receber
  FROM financeiro.cobranca_bancaria b
  JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
 WHERE b.id = :id AND b.idemp = :idemp
)sql"};
}  // namespace

TServerResponse C::ExecutarVexaFiscal(int64_t id, std::string_view operacao, TFiscalReserva& reserva) {
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    const bool consulta = operacao == "consultar";
    // The wait a query may decide: the one this boleto awaits now (its verdict is stored only if it still does), and
    // the row's version as the query goes out.
    const TFiscalEspera espera = consulta ? FiscalVersaoAtual(*this, kGuardaBoleto, id) : TFiscalEspera{};
    const std::string& aguarda = espera.Operacao;
    if (operacao == "gerar" || operacao == "registrar") {
        // A title turned into a payable is money the company owes: never a charge to its customer.
        const ordered_json titulo = QueryOne(kSqlTituloAberto, chave).value_or(ordered_json::object());
        if (!ReadBool(titulo, "aberto", false))
            return Falhar(id, operacao, "Título da cobrança não está em aberto: nada foi enviado ao banco", reserva);
        if (!ReadBool(titulo, "receber", false))
            return Falhar(
                id, operacao, "Título da cobrança não é uma conta a receber: nada foi enviado ao banco", reserva
            );
    }
    std::string ini;
    TServerResponse resposta;
    try {
        const bool envia = operacao == "gerar" || operacao == "registrar";
        if (const std::optional<ordered_json> gerado =
                QueryOne(kSqlIniDaGeracao, {{"id", id}, {"idemp", CurrentCompanyID()}, {"qualquer", !envia}}))
            ini = ReadText(*gerado, "ini_titulo");
        else {
            ini = GerarIniTitulo(id);
            if (envia) ExecuteCommand(kSqlIniEnviado, {{"id", id}, {"idemp", CurrentCompanyID()}, {"ini", ini}});
        }
        const std::string ambiente = ToUpperAscii(ValueText(ExecuteScalar(kSqlAmbiente, chave)));
        // The request is this family's own: no key of the client reaches the service.
        ordered_json pedido = {{"ini_titulo", ini}, {"ambiente", ambiente == "PRODUCAO" ? 1 : 2}};
        resposta = ProxyFiscal(fmt::format("/boleto/{}", operacao), pedido, kTimeoutBoletoMs);
    } catch (const std::exception& e) {
        return Falhar(id, operacao, e.what(), reserva);
    }
    if (resposta.Status != rsSuccess) {
        // The bank may hold the request: the boleto waits for a query, never back to where it can be sent again.
        if (!consulta && FServico.UltimoDesfecho() == fdIncerto) {
            return reserva.Esperar(operacao, resposta.Message);
        }
        return Falhar(id, operacao, resposta.Message, reserva);
    }
    TFiscalContrato contrato(resposta.Data);
    TRetornoBoleto r = LerRetorno(resposta, contrato);
    const auto motivoNosso = [](const std::string& alheio) {
        return alheio == "outra"     ? "nossoNumero de outro boleto da conta"
               : alheio == "remessa" ? "nossoNumero diferente do enviado na remessa"
                                     : "nossoNumero diferente do fixado na geração do boleto";
    };
    if (const std::string alheio =
            r.Nosso.empty() ? std::string()
                            : ValueText(ExecuteScalar(
                                  kSqlNossoNumeroAlheio,
                                  {{"id", id}, {"idemp", CurrentCompanyID()}, {"nosso", r.Nosso}, {"fixo", true}}
                              ));
        !alheio.empty()) {
        // None of the reply's codes is the charge the bank holds for this boleto: nothing of them is stored.
        contrato.Quebrar(motivoNosso(alheio));
        r.Nosso.clear();
        r.Linha.clear();
        r.Barras.clear();
        r.Pdf.clear();
    } else if (const std::string outro =
                   InTransaction([&](TTransaction& tx) { return CodigosDeOutroBoleto(tx, id, r.Linha, r.Barras); });
               !outro.empty()) {
        // A code that pays another charge is no evidence about this one, and the document printing it is not its.
        contrato.Quebrar(outro);
        r.Nosso.clear();
        r.Linha.clear();
        r.Barras.clear();
        r.Pdf.clear();
    }
    // The codes are stored under the nosso número's lock and then the charge's: either taken by another boleto
    // meanwhile leaves the reply unstored.
    const auto codigosDesta = [&](TTransaction& tx) {
        if (!r.Nosso.empty()) {
            const std::string alheio = NossoNumeroAlheio(tx, id, CurrentCompanyID(), r.Nosso, true);
            if (!alheio.empty())
                Refuse(std::string("Códigos que não são desta cobrança (") + motivoNosso(alheio) + ")");
        }
        if (const std::string outro = CodigosDeOutroBoleto(tx, id, r.Linha, r.Barras); !outro.empty())
            Refuse("Códigos que não são desta cobrança (" + outro + ")");
    };
    // "Not registered" or "refused" beside a registration named anywhere in the reply is no verdict.
    if (const std::string_view decide = consulta ? std::string_view(aguarda) : operacao;
        !decide.empty() && SituacaoBanco(r.Situacao) == sbNaoEncontrada)
        FiscalExigirRecusaSemRegistro(contrato, resposta.Data, fmt::format("/boleto/{}", decide));
    if (!contrato.Cumprido()) {
        if (consulta) return FiscalConsultaForaDoContrato(kGuardaBoleto, id, contrato, resposta.Data);
        // The codes that can be read are kept with the wait (the bank's raw return too).
        return reserva.Esperar(operacao, contrato.Falha(), &resposta.Data, [&](TTransaction& tx) {
            codigosDesta(tx);
            tx.Command(
                kSqlCodigosDaResposta,
                {{"id", id},
                 {"idemp", CurrentCompanyID()},
                 {"nosso", r.Nosso},
                 {"linha", r.Linha},
                 {"barras", r.Barras},
                 {"raw", r.Raw}}
            );
        });
    }
    // A registration stores the bank's codes, never the PDF: only those are its evidence.
    const bool comCodigosBanco = !r.Nosso.empty() || !r.Linha.empty() || !r.Barras.empty();
    const bool comCodigos = !r.Pdf.empty() || comCodigosBanco;
    const TSituacaoBanco banco = SituacaoBanco(r.Situacao);
    if (!consulta) {
        // The operation's own reply is read as a query is: the bank's refusal is a refusal, a pending state waits (a
        // generation answered without anything of the boleto too: what the bank holds is unknown).
        const std::string detalhe = !r.Situacao.empty() ? r.Situacao + ": " + r.Mensagem
                                    : !TrimCopy(r.Mensagem).empty()
                                        ? r.Mensagem
                                        : "a resposta não traz a situação nem os códigos do boleto";
        const TVereditoBoleto v =
            DecidirBoleto(operacao, true, banco, operacao == "registrar" ? comCodigosBanco : comCodigos);
        if (v == vbNaoFeito) return Falhar(id, operacao, "Recusado pelo banco (" + detalhe + ")", reserva);
        if (v == vbAguardar && operacao == "gerar" && !comCodigos && banco == sbNenhuma)
            return reserva.Esperar(
                operacao, "O VexaFiscal não retornou o PDF do boleto: " + r.Mensagem, &resposta.Data
            );
        if (v == vbAguardar)
            return reserva.Esperar(operacao, "o banco não deu o resultado (" + detalhe + ")", &resposta.Data);
    }
    // The boleto's state the bank names (registered, written off) is stored as given, whatever wait is open or none:
    // one the bank holds registered is never registered again nor cancelled only here.
    const std::string_view estado = banco == sbRegistrada ? "registrar" : banco == sbCancelada ? "cancelar" : "";
    // A query decides the operation left waiting: what it names is stored as that operation's result.
    const TVereditoBoleto decisao = !consulta || aguarda.empty() ? vbAguardar
                                    : !estado.empty()            ? vbFeito
                                                                 : DecidirBoleto(aguarda, false, banco, comCodigos);
    bool vencida = false;
    bool emCurso = false;
    bool contradita = false;
    const auto gravar = [&](TTransaction& tx) {
        // Once the bank named the boleto registered, "not registered" is no verdict: taking it would send the same
        // nosso número to the bank again.
        if (banco == sbNaoEncontrada && tx.QueryOne(kSqlRegistradaNoBancoTravada, chave)) {
            contradita = true;
            return;
        }
        codigosDesta(tx);
        if (decisao != vbAguardar && !FiscalEsperaVigente(tx, kGuardaBoleto, id, CurrentCompanyID(), espera)) {
            vencida = true;
            return;
        }
        // An operation out at the bank meanwhile is decided by its own reply, a wait opened meanwhile by its own
        // query: only the bank's state is kept.
        if (consulta && !estado.empty() && aguarda.empty() &&
            (FiscalEmCursoAoGravar(tx, kGuardaBoleto, id, CurrentCompanyID()) ||
             !FiscalVersaoVigente(tx, kGuardaBoleto, id, CurrentCompanyID(), espera))) {
            GravarRetorno(*this, tx, id, "consultar", ini, r);
            emCurso = true;
            return;
        }
        if (consulta) GravarRetorno(*this, tx, id, "consultar", ini, r);
        const std::string_view feita = consulta ? (decisao == vbFeito ? aguarda : std::string_view()) : operacao;
        // A generation keeps its document; one the bank names registered keeps it when it came, then is registered.
        if (feita == "gerar" && (estado.empty() || (banco == sbRegistrada && comCodigos)))
            GravarRetorno(*this, tx, id, "gerar", ini, r, !consulta);
        if (const std::string_view resultado = !estado.empty()    ? estado
                                               : feita == "gerar" ? ""
                                                                  : feita;
            !resultado.empty())
            GravarRetorno(*this, tx, id, resultado, ini, r, !consulta);
        if (decisao == vbNaoFeito && aguarda == "gerar") tx.Command(kSqlGeracaoNaoConfirmada, chave);
        if (consulta && decisao != vbAguardar) FiscalConfirmar(tx, kGuardaBoleto, id, CurrentCompanyID());
    };
    if (consulta)
        InTransaction(gravar);
    else if (!reserva.Registrar(operacao, resposta.Data, gravar))
        return reserva.NaoGravado();
    if (contradita)
        return Fail(fmt::format(
            "O banco já deu esta cobrança como registrada e a resposta ({}) o contradiz: nada foi alterado; consulte "
            "novamente",
            r.Situacao
        ));
    if (vencida) return FiscalConsultaVencida(kGuardaBoleto, id, r.Situacao.empty() ? r.Mensagem : r.Situacao);
    if (emCurso) {
        const TFiscalMarca m = FiscalMarca(*this, kGuardaBoleto, id);
        if (m == fmAguardando)
            return Fail(fmt::format(
                "{}: a situação no banco ({}) foi anotada e o estado da cobrança fica com a consulta dessa espera",
                FiscalMensagemMarca(kGuardaBoleto, m),
                r.Situacao
            ));
        if (m == fmNenhuma)
            return Fail(fmt::format(
                "Cobrança alterada enquanto a consulta estava no banco: a situação no banco ({}) foi anotada e o "
                "estado "
                "da cobrança não mudou; consulte novamente",
                r.Situacao
            ));
        return Fail(fmt::format(
            "{}: a situação no banco ({}) foi anotada e o estado da cobrança fica com o retorno dessa operação",
            FiscalMensagemMarca(kGuardaBoleto, fmEmCurso),
            r.Situacao
        ));
    }
    if (consulta && !aguarda.empty() && decisao == vbAguardar)
        return FiscalConsultaSemVeredito(kGuardaBoleto, id, r.Situacao.empty() ? r.Mensagem : r.Situacao);
    ordered_json data = {{"id", id}};
    if (!r.Pdf.empty()) data["pdf_base64"] = r.Pdf;
    // The bank's codes without the PDF: the boleto exists at the bank and is kept as generated; the PDF is missing.
    if ((operacao == "gerar" || (decisao == vbFeito && aguarda == "gerar" && banco != sbCancelada)) && r.Pdf.empty()) {
        data["pdf_disponivel"] = false;
        return Ok("O VexaFiscal não retornou o PDF do boleto: " + r.Mensagem, std::move(data));
    }
    return Ok(r.Mensagem, std::move(data));
}

TServerResponse C::Falhar(int64_t id, std::string_view operacao, const std::string& erro, TFiscalReserva& reserva) {
    // A certain failure: recorded on the boleto (a generation's pending state becomes rejected) and the mark ends.
    InTransaction([&](TTransaction& tx) {
        tx.Command(
            kSqlRejeitar, {{"id", id}, {"idemp", CurrentCompanyID()}, {"erro", erro}, {"gerar", operacao == "gerar"}}
        );
        reserva.Concluir(tx);
    });
    return Fail(erro);
}

TServerResponse C::Execute(std::string_view command, const ordered_json& params) {
    FiscalGarantirGuarda(*this, kGuardaBoleto);
    // Only listar, titulosdisponiveis, preparar and criarremessa answer their failures with a prefix of their own;
    // the others answer as the router answers what escapes a family.
    static constexpr std::string_view kRoteamento = "Erro ao rotear comando: ";
    static constexpr TAction<C> kActions[] = {
        {"cobranca.listar", &C::ProcessListar, "Erro ao listar cobranças: "},
        {"cobranca.titulosdisponiveis", &C::ProcessTitulosDisponiveis, "Erro ao carregar títulos: "},
        {"cobranca.preparar", &C::ProcessPreparar, "Erro ao preparar cobrança: "},
        {"cobranca.solicitardocumento", &C::ProcessSolicitarDocumento, kRoteamento},
        {"cobranca.registrar", &C::ProcessRegistrar, kRoteamento},
        {"cobranca.consultar", &C::ProcessConsultar, kRoteamento},
        {"cobranca.pdf", &C::ProcessObterPDF, kRoteamento},
        {"cobranca.confirmardocumento", &C::ProcessConfirmarDocumento, kRoteamento},
        {"cobranca.cancelar", &C::ProcessCancelar, kRoteamento},
        {"cobranca.remessas", &C::ProcessListarRemessas, kRoteamento},
        {"cobranca.criarremessa", &C::ProcessCriarRemessa, "Erro ao criar remessa: "},
        {"cobranca.solicitarremessa", &C::ProcessSolicitarRemessa, kRoteamento},
        {"cobranca.confirmarremessa", &C::ProcessConfirmarRemessa, kRoteamento},
        {"cobranca.marcarremessaenviada", &C::ProcessMarcarEnviada, kRoteamento},
    };
    return Dispatch(kActions, command, params, "Comando de cobrança não reconhecido: ");
}
