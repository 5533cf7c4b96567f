#include "commands/finance/uCommandCntFin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "commands/finance/uBoletoIni.hpp"
#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/uConfigurationRight.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
enum class TTipoCampo { tcTexto, tcMaiusculo, tcInteiro, tcNuloSeZero, tcLogico, tcPercentual };

// A written column: request key and column share the name; Padrao is the value of an absent key.
struct TCampoConta {
    std::string_view Nome;
    TTipoCampo Tipo = TTipoCampo::tcTexto;
    std::string_view Padrao = {};
};

constexpr TCampoConta kCampos[] = {
    {"tipo_conta", TTipoCampo::tcMaiusculo, "CAIXA"},
    {"ativo", TTipoCampo::tcLogico, "true"},
    {"banco_codigo"},
    {"cobbanco", TTipoCampo::tcInteiro},
    {"cobag"},
    {"cobagdig"},
    {"cobcnt"},
    {"cobcntdig"},
    {"cmpemp", TTipoCampo::tcLogico},
    {"boleto_habilitado", TTipoCampo::tcLogico},
    {"cobranca_modalidade", TTipoCampo::tcMaiusculo, "CNAB_MANUAL"},
    {"cobranca_ambiente", TTipoCampo::tcMaiusculo, "HOMOLOGACAO"},
    {"cobespdoc", TTipoCampo::tcTexto, "DM"},
    {"cobespmoeda", TTipoCampo::tcTexto, "R$"},
    {"cobaceite", TTipoCampo::tcTexto, "N"},
    {"cobcarteira"},
    {"cobcarteiravariacao"},
    {"cobcodcedente"},
    {"cobconvenio"},
    {"cobnossnum"},
    {"coblocalpgto"},
    {"cobinst"},
    {"cobmodjuros", TTipoCampo::tcTexto, "1"},
    {"cobpercjuros", TTipoCampo::tcPercentual},
    {"cobmulta", TTipoCampo::tcPercentual},
    {"cobcodprotsto", TTipoCampo::tcTexto, "0"},
    {"cobdiasprotsto", TTipoCampo::tcTexto, "0"},
    {"coblayoutremss", TTipoCampo::tcTexto, "240"},
    {"cobcarteiraremss"},
    {"cobcarteiravariacaoemss"},
    {"cobnomearqremss"},
    {"cobnomearqretorno"},
    {"cobdirarqremss"},
    {"coddirarqretorno"},
    {"cobidtipdocperso", TTipoCampo::tcNuloSeZero},
    {"ultnumremessa", TTipoCampo::tcInteiro},
};

constexpr std::string_view kIdObrigatorio = "ID do caixa é obrigatório";
constexpr std::string_view kNaoEncontrado = "Caixa não encontrado";

constexpr TSql kSqlListar{"cntfin.listar", R"sql(
SELECT id, idemp, nome, COALESCE(sld, 0) AS sld, COALESCE(tipo_conta, 'CAIXA') AS tipo_conta,
       COALESCE(ativo, TRUE) AS ativo, COALESCE(banco_codigo, '') AS banco_codigo, COALESCE(cobbanco, 0) AS cobbanco,
       COALESCE(cobag, '') AS cobag, COALESCE(cobagdig, '') AS cobagdig, COALESCE(cobcnt, '') AS cobcnt,
       COALESCE(cobcntdig, '') AS cobcntdig, COALESCE(cobcarteira, '') AS cobcarteira,
       COALESCE(cobcodcedente, '') AS cobcodcedente, COALESCE(cobconvenio, '') AS cobconvenio,
       COALESCE(boleto_habilitado, FALSE) AS boleto_habilitado,
       COALESCE(cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,
       COALESCE(cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente
  FROM financeiro.tb002
 WHERE idemp = :idemp
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(nome), UPPER(:termo)) > 0)
   AND (CAST(:incluir_inativas AS boolean) OR COALESCE(ativo, TRUE))
 ORDER BY nome, id
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessListar(const ordered_json& params) {
    ordered_json items = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"termo", ReadText(params, "termo", {}, true)},
         {"incluir_inativas", ReadBool(params, "incluir_inativas", false)}}
    );
    const size_t n = items.size();
    Logger().Debugf("cntfin.listar retornou {} registros", n);
    return Ok(fmt::format("{} caixa(s) encontrado(s)", n), {{"items", std::move(items)}, {"total", n}});
}

namespace {
constexpr TSql kSqlObter{"cntfin.obter", R"sql(
SELECT c.id, c.idemp, c.nome, COALESCE(c.sld, 0) AS sld, COALESCE(c.tipo_conta, 'CAIXA') AS tipo_conta,
       COALESCE(c.ativo, TRUE) AS ativo, COALESCE(c.banco_codigo, '') AS banco_codigo,
       COALESCE(c.cobbanco, 0) AS cobbanco, COALESCE(c.cobag, '') AS cobag, COALESCE(c.cobagdig, '') AS cobagdig,
       COALESCE(c.cobcnt, '') AS cobcnt, COALESCE(c.cobcntdig, '') AS cobcntdig, COALESCE(c.cmpemp, FALSE) AS cmpemp,
       COALESCE(c.boleto_habilitado, FALSE) AS boleto_habilitado,
       COALESCE(c.cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,
       COALESCE(c.cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente, COALESCE(c.cobespdoc, '') AS cobespdoc,
       COALESCE(c.cobespmoeda, '') AS cobespmoeda, COALESCE(c.cobaceite, 'N') AS cobaceite,
       COALESCE(c.cobcarteira, '') AS cobcarteira, COALESCE(c.cobcarteiravariacao, '') AS cobcarteiravariacao,
       COALESCE(c.cobcodcedente, '') AS cobcodcedente, COALESCE(c.cobconvenio, '') AS cobconvenio,
       COALESCE(c.cobnossnum, '') AS cobnossnum, COALESCE(c.coblocalpgto, '') AS coblocalpgto,
       COALESCE(c.cobinst, '') AS cobinst, COALESCE(c.cobmodjuros, '') AS cobmodjuros,
       COALESCE(c.cobpercjuros, '') AS cobpercjuros, COALESCE(c.cobmulta, '') AS cobmulta,
       COALESCE(c.cobcodprotsto, '') AS cobcodprotsto, COALESCE(c.cobdiasprotsto, '') AS cobdiasprotsto,
       COALESCE(c.coblayoutremss, '240') AS coblayoutremss, COALESCE(c.cobcarteiraremss, '') AS cobcarteiraremss,
       COALESCE(c.cobcarteiravariacaoemss, '') AS cobcarteiravariacaoemss,
       COALESCE(c.cobnomearqremss, '') AS cobnomearqremss, COALESCE(c.cobnomearqretorno, '') AS cobnomearqretorno,
       COALESCE(c.cobdirarqremss, '') AS cobdirarqremss, COALESCE(c.coddirarqretorno, '') AS coddirarqretorno,
       COALESCE(c.cobidtipdocperso, 0) AS cobidtipdocperso, COALESCE(c.ultnumremessa, 0) AS ultnumremessa,
       COALESCE(f.nome, '') AS nometipdoc
  FROM financeiro.tb002 c
  LEFT JOIN financeiro.tb003 f ON f.id = c.cobidtipdocperso
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kNaoEncontrado));
    return Ok("Caixa obtido com sucesso", {{"cntfin", std::move(*row)}});
}

TSqlParams TCommandCntFin::ReadConta(const ordered_json& params) const {
    std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    TSqlParams out{{"nome", std::move(nome)}};
    for (const TCampoConta& c : kCampos) {
        const std::string key(c.Nome);
        switch (c.Tipo) {
            case TTipoCampo::tcTexto:
                out.push_back({key, ReadText(params, c.Nome, c.Padrao)});
                break;
            case TTipoCampo::tcMaiusculo:
                out.push_back({key, ToUpperAscii(ReadText(params, c.Nome, c.Padrao))});
                break;
            case TTipoCampo::tcInteiro:
                out.push_back({key, ReadInt(params, c.Nome, 0)});
                break;
            case TTipoCampo::tcNuloSeZero:
                out.push_back({key, NuloSeZero(params, c.Nome)});
                break;
            case TTipoCampo::tcLogico:
                out.push_back({key, ReadBool(params, c.Nome, c.Padrao == "true")});
                break;
            case TTipoCampo::tcPercentual: {  // kept as text, but the boleto's INI reads it as a number
                std::string texto = ReadText(params, c.Nome, c.Padrao);
                if (!PercentualDoTexto(texto))
                    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", c.Nome));
                out.push_back({key, std::move(texto)});
                break;
            }
        }
    }
    return out;
}

namespace {
constexpr TSql kSqlNovo{"cntfin.novo", R"sql(
INSERT INTO financeiro.tb002 (idemp, nome, tipo_conta, ativo, banco_codigo, cobbanco, cobag, cobagdig, cobcnt,
       cobcntdig, cmpemp, boleto_habilitado, cobranca_modalidade, cobranca_ambiente, cobespdoc, cobespmoeda,
       cobaceite, cobcarteira, cobcarteiravariacao, cobcodcedente, cobconvenio, cobnossnum, coblocalpgto, cobinst,
       cobmodjuros, cobpercjuros, cobmulta, cobcodprotsto, cobdiasprotsto, coblayoutremss, cobcarteiraremss,
       cobcarteiravariacaoemss, cobnomearqremss, cobnomearqretorno, cobdirarqremss, coddirarqretorno,
       cobidtipdocperso, ultnumremessa)
VALUES (:idemp, :nome, :tipo_conta, :ativo, :banco_codigo, :cobbanco, :cobag, :cobagdig, :cobcnt,
       :cobcntdig, :cmpemp, :boleto_habilitado, :cobranca_modalidade, :cobranca_ambiente, :cobespdoc, :cobespmoeda,
       :cobaceite, :cobcarteira, :cobcarteiravariacao, :cobcodcedente, :cobconvenio, :cobnossnum, :coblocalpgto,
       :cobinst, :cobmodjuros, :cobpercjuros, :cobmulta, :cobcodprotsto, :cobdiasprotsto, :coblayoutremss,
       :cobcarteiraremss, :cobcarteiravariacaoemss, :cobnomearqremss, :cobnomearqretorno, :cobdirarqremss,
       :coddirarqretorno, :cobidtipdocperso, :ultnumremessa)
RETURNING id
)sql"};
}  // namespace

namespace {
// What the bank registers (the account's boleto settings) is a control: written only with the configuration right.
constexpr TSql kSqlBoletoMuda{"cntfin.alterar.boleto", R"sql(
SELECT COALESCE(boleto_habilitado, FALSE) IS DISTINCT FROM CAST(:boleto_habilitado AS boolean)
       OR COALESCE(cobranca_modalidade, 'CNAB_MANUAL') IS DISTINCT FROM CAST(:cobranca_modalidade AS text)
       OR COALESCE(cobranca_ambiente, 'HOMOLOGACAO') IS DISTINCT FROM CAST(:cobranca_ambiente AS text)
       OR COALESCE(cobbanco, 0) IS DISTINCT FROM COALESCE(CAST(:cobbanco AS integer), 0)
       OR COALESCE(cobag, '') IS DISTINCT FROM COALESCE(CAST(:cobag AS text), '')
       OR COALESCE(cobcnt, '') IS DISTINCT FROM COALESCE(CAST(:cobcnt AS text), '')
       OR COALESCE(cobcarteira, '') IS DISTINCT FROM COALESCE(CAST(:cobcarteira AS text), '')
       OR COALESCE(cobcodcedente, '') IS DISTINCT FROM COALESCE(CAST(:cobcodcedente AS text), '')
       OR COALESCE(cobconvenio, '') IS DISTINCT FROM COALESCE(CAST(:cobconvenio AS text), '') AS muda
  FROM financeiro.tb002
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

namespace {
// The statement compares only what the bank registers: the other columns' parameters stay out of it.
TSqlParams CamposDoBoleto(const TSqlParams& args) {
    constexpr std::string_view kChaves[] = {
        "id", "idemp", "boleto_habilitado", "cobranca_modalidade", "cobranca_ambiente", "cobbanco", "cobag",
        "cobcnt", "cobcarteira", "cobcodcedente", "cobconvenio",
    };
    TSqlParams out;
    for (const TSqlParam& p : args)
        if (std::find(std::begin(kChaves), std::end(kChaves), p.Name) != std::end(kChaves)) out.push_back(p);
    return out;
}
}  // namespace

TServerResponse TCommandCntFin::ProcessNovo(const ordered_json& params) {
    TSqlParams args = ReadConta(params);
    if (ReadBool(params, "boleto_habilitado", false)) RequireConfigurationRight(*this, "cntfin.novo");
    const std::string nome = ReadText(params, "nome", {}, true);
    args.push_back({"idemp", CurrentCompanyID()});
    const int64_t id = ValueInt64(ExecuteScalar(kSqlNovo, args));
    if (id <= 0) return Fail("Falha ao cadastrar caixa");
    Logger().Infof("cntfin.novo | Novo caixa id={} nome={}", id, nome);
    return Ok("Caixa cadastrado com sucesso", {{"id", id}});
}

namespace {
constexpr TSql kSqlAlterar{"cntfin.alterar", R"sql(
UPDATE financeiro.tb002
   SET nome = :nome, tipo_conta = :tipo_conta, ativo = :ativo, banco_codigo = :banco_codigo, cobbanco = :cobbanco,
       cobag = :cobag, cobagdig = :cobagdig, cobcnt = :cobcnt, cobcntdig = :cobcntdig, cmpemp = :cmpemp,
       boleto_habilitado = :boleto_habilitado, cobranca_modalidade = :cobranca_modalidade,
       cobranca_ambiente = :cobranca_ambiente, cobespdoc = :cobespdoc, cobespmoeda = :cobespmoeda,
       cobaceite = :cobaceite, cobcarteira = :cobcarteira, cobcarteiravariacao = :cobcarteiravariacao,
       cobcodcedente = :cobcodcedente, cobconvenio = :cobconvenio, cobnossnum = :cobnossnum,
       coblocalpgto = :coblocalpgto, cobinst = :cobinst, cobmodjuros = :cobmodjuros, cobpercjuros = :cobpercjuros,
       cobmulta = :cobmulta, cobcodprotsto = :cobcodprotsto, cobdiasprotsto = :cobdiasprotsto,
       coblayoutremss = :coblayoutremss, cobcarteiraremss = :cobcarteiraremss,
       cobcarteiravariacaoemss = :cobcarteiravariacaoemss, cobnomearqremss = :cobnomearqremss,
       cobnomearqretorno = :cobnomearqretorno, cobdirarqremss = :cobdirarqremss,
       coddirarqretorno = :coddirarqretorno, cobidtipdocperso = :cobidtipdocperso, ultnumremessa = :ultnumremessa
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    TSqlParams args = ReadConta(params);
    args.push_back({"id", id});
    args.push_back({"idemp", CurrentCompanyID()});
    if (const ordered_json muda = ExecuteScalar(kSqlBoletoMuda, CamposDoBoleto(args));
        muda.is_boolean() && muda.get<bool>())
        RequireConfigurationRight(*this, "cntfin.alterar");
    const int afetados = ExecuteCommand(kSqlAlterar, args);
    if (afetados == 0) return Fail("Caixa não encontrado para alteração");
    return Ok("Caixa alterado com sucesso", {{"id", id}, {"afetados", afetados}});
}

namespace {
// The account row is locked, so the check and the delete see the same ledger; a posting in flight holds the row
// through its foreign key, so the delete waits for it and then finds its row.
constexpr TSql kSqlExcluirTrava{"cntfin.excluir.trava", R"sql(
SELECT id FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp FOR UPDATE
)sql"};
constexpr TSql kSqlExcluirMovimentos{"cntfin.excluir.movimentos", R"sql(
SELECT 1 FROM financeiro.tb004 WHERE idcnt = :id LIMIT 1
)sql"};
constexpr TSql kSqlExcluir{"cntfin.excluir", R"sql(
DELETE FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandCntFin::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    const TSqlParams args{{"id", id}, {"idemp", CurrentCompanyID()}};
    return InTransaction([&](TTransaction& tx) {
        if (!tx.QueryOne(kSqlExcluirTrava, args)) return Fail(std::string(kNaoEncontrado));
        if (tx.QueryOne(kSqlExcluirMovimentos, {{"id", id}}))
            return Fail("A conta possui movimentações e não pode ser excluída. Marque-a como inativa.");
        if (tx.Command(kSqlExcluir, args) == 0) return Fail("Caixa não encontrado para exclusão");
        return Ok("Caixa excluído com sucesso", {{"id", id}});
    });
}

TServerResponse TCommandCntFin::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandCntFin.Execute: {}", command);
    using C = TCommandCntFin;
    static constexpr TAction<C> kActions[] = {
        {"cntfin.listar", &C::ProcessListar, "Erro ao listar caixas: ", "cntfin.listar"},
        {"cntfin.obter", &C::ProcessObter, "Erro ao obter caixa: ", "cntfin.obter"},
        {"cntfin.novo", &C::ProcessNovo, "Erro ao cadastrar caixa: ", "cntfin.novo", {}, {}, true},
        {"cntfin.alterar", &C::ProcessAlterar, "Erro ao alterar caixa: ", "cntfin.alterar", {}, {}, true},
        {"cntfin.excluir", &C::ProcessExcluir, "Erro ao excluir caixa: ", "cntfin.excluir", {}, {}, true},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em cntfin: "});
}
