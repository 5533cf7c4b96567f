/*
 * Declares the cost centre register and leaves all the work to TCadastroFinanceiroCommand. The
 * declaration gives the base its SQL, its two fields, its messages and the places that may still
 * name a cost centre, and the constructor passes it on. Placeholders must match what the base
 * binds: the field names, :cod for the key, :emp for the company and :termo for the search.
 */
#include "commands/finance/uCommandCCusto.hpp"

namespace {
// A third field would also have to enter the column lists of ccusto.ler, ccusto.novo and
// ccusto.alterar. The name "nome" is what makes the base require a value.
constexpr TCampoCadastro kCampos[] = {{"nome"}, {"codcfc"}};

// Shared by the declared use and by Textos.EmUso, so the user reads the same sentence whichever
// check found the cost centre in use.
constexpr std::string_view kEmUso =
    "Este centro de custo é usado por lançamentos, títulos ou históricos padrão e não pode ser excluído";
// A recurring charge keeps its cost centre as text; its writer holds the cost centre until it commits.
constexpr TUsoRegistro kUsos[] = {
    {"financeiro.tb_cobranca_prog",
     TReferenciaEmTexto<"idccusto", ":cod AND idemp = :emp">::Condicao,
     {},
     true,
     kEmUso},
};

// The client's code is unique only within a company: every statement on the table filters by :emp,
// so code 10 may exist in two companies. In ccusto.ler a :cod of 0 switches the key filter off,
// and strpos matches the term literally, so "%" is no wildcard. ccusto.existe locks the row it
// finds, which is what lets a delete trust the checks that follow it.
constexpr TCadastroFinanceiro kCCusto{
    .Modulo = "ccusto",
    .Classe = "TCommandCCusto",
    .Chave = "cod",
    .ChaveDados = "ccusto",
    .TipoChave = TChaveCadastro::kcCliente,
    .PorEmpresa = true,
    .Campos = kCampos,
    .Ler = {"ccusto.ler", R"sql(
SELECT cod, COALESCE(codcfc, '') AS codcfc, nome, codemp
  FROM financeiro.ccusto
 WHERE codemp = :emp AND (CAST(:cod AS integer) = 0 OR cod = :cod)
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(nome), UPPER(:termo)) > 0)
 ORDER BY cod
)sql"},
    .Existe = {"ccusto.existe", R"sql(
SELECT cod FROM financeiro.ccusto WHERE cod = :cod AND codemp = :emp FOR UPDATE
)sql"},
    .Novo = {"ccusto.novo", R"sql(
INSERT INTO financeiro.ccusto (codemp, cod, codcfc, nome) VALUES (:emp, :cod, :codcfc, :nome)
)sql"},
    .Alterar = {"ccusto.alterar", R"sql(
UPDATE financeiro.ccusto SET codcfc = :codcfc, nome = :nome WHERE cod = :cod AND codemp = :emp
)sql"},
    .Excluir = {"ccusto.excluir", R"sql(
DELETE FROM financeiro.ccusto WHERE cod = :cod AND codemp = :emp
)sql"},
    // A code is the company's: its ledger rows, titles and recurring charges name it, and a history (shared by the
    // tenant) names it for whichever company posts with it.
    .EmUso = {"ccusto.emuso", R"sql(
SELECT 1
 WHERE EXISTS (SELECT 1 FROM financeiro.tb004 WHERE idemp = :emp AND idccusto = :cod)
    OR EXISTS (SELECT 1 FROM financeiro.tb001 WHERE idemp = :emp AND idccusto = :cod)
    OR EXISTS (SELECT 1 FROM contabilidade.histpad WHERE idccusto = :cod)
)sql"},
    .Usos = kUsos,
    .Textos =
        {
            .Listar = "{} centro(s) de custo encontrado(s)",
            .ChaveObrigatoria = "Código do centro de custo é obrigatório",
            .Obtido = "Centro de custo obtido com sucesso",
            .NaoEncontrado = "Centro de custo não encontrado",
            .Cadastrado = "Centro de custo cadastrado com sucesso",
            .FalhaCadastro = "Falha ao cadastrar centro de custo",
            .Alterado = "Centro de custo alterado com sucesso",
            .NaoEncontradoAlteracao = "Centro de custo não encontrado para alteração",
            .Excluido = "Centro de custo excluído com sucesso",
            .NaoEncontradoExclusao = "Centro de custo não encontrado para exclusão",
            .LogNovo = "ccusto.novo | Novo CC cod={} nome={}",
            .Duplicado = "Já existe um centro de custo com este código",
            .EmUso = kEmUso,
            .Prefixo =
                {"Erro ao listar centros de custo: ",
                 "Erro ao obter centro de custo: ",
                 "Erro ao cadastrar centro de custo: ",
                 "Erro ao alterar centro de custo: ",
                 "Erro ao excluir centro de custo: "},
        },
};
}  // namespace

// kCCusto has static storage, so it outlives each command built on it.
TCommandCCusto::TCommandCCusto(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCadastroFinanceiroCommand(sessions, pool, std::move(token), kCCusto) {}
