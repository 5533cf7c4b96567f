/*
 * Describes the sector register as constant data: its SQL, its user messages and the checks that
 * keep a sector still in use from being deleted. The constructor at the end hands that description
 * to the generic finance register command, so no request handling is written here. The statements
 * and the field list share parameter names such as :id and :nome, which must stay in step.
 */
#include "commands/finance/uCommandSetor.hpp"

namespace {
constexpr TCampoCadastro kCampos[] = {{"nome"}};

// Shared by the text-reference check and the message table, so both kinds of use give the same
// refusal.
constexpr std::string_view kEmUso =
    "Este setor é usado por lançamentos, títulos, históricos padrão ou movimentos e não pode ser excluído";
// A recurring charge keeps its sector as text; its writer holds the sector until it commits.
constexpr TUsoRegistro kUsos[] = {
    {"financeiro.tb_cobranca_prog", TReferenciaEmTexto<"idsetor", ":id">::Condicao, {}, true, kEmUso},
};

// One query serves both listing and reading: id 0 switches off the id filter and an empty termo
// the name filter. With id 0 and termo "adm", "Administrativo" matches, as both sides are
// uppercased; strpos takes % and _ literally. FOR UPDATE keeps the sector's row locked until the
// transaction ends, so concurrent changes to it wait.
constexpr TCadastroFinanceiro kSetor{
    .Modulo = "setor",
    .Classe = "TCommandSetor",
    .Chave = "id",
    .ChaveDados = "setor",
    .Campos = kCampos,
    .Ler = {"setor.ler", R"sql(
SELECT id, nome FROM geral.setor
 WHERE (CAST(:id AS integer) = 0 OR id = :id)
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(nome), UPPER(:termo)) > 0)
 ORDER BY nome, id
)sql"},
    .Existe = {"setor.existe", "SELECT id FROM geral.setor WHERE id = :id FOR UPDATE"},
    .Novo = {"setor.novo", "INSERT INTO geral.setor (nome) VALUES (:nome) RETURNING id"},
    .Alterar = {"setor.alterar", "UPDATE geral.setor SET nome = :nome WHERE id = :id"},
    .Excluir = {"setor.excluir", "DELETE FROM geral.setor WHERE id = :id"},
    // One sector serves every company: a row of any company naming it keeps it.
    .EmUso = {"setor.emuso", R"sql(
SELECT 1
 WHERE EXISTS (SELECT 1 FROM contabilidade.histpad WHERE idsetor = :id)
    OR EXISTS (SELECT 1 FROM financeiro.tb004 WHERE idsetor = :id)
    OR EXISTS (SELECT 1 FROM financeiro.tb001 WHERE idsetor = :id)
    OR EXISTS (SELECT 1 FROM estoque.mvprd WHERE idsetor = :id)
    OR EXISTS (SELECT 1 FROM estoque.entsdaprd WHERE idsetor = :id)
    OR EXISTS (SELECT 1 FROM vendas.vnditns WHERE idsetor = :id)
)sql"},
    .Usos = kUsos,
    .Textos =
        {
            .Listar = "{} setor(es) encontrado(s)",
            .ChaveObrigatoria = "ID do setor é obrigatório",
            .Obtido = "Setor obtido com sucesso",
            .NaoEncontrado = "Setor não encontrado",
            .Cadastrado = "Setor cadastrado com sucesso",
            .FalhaCadastro = "Falha ao cadastrar setor",
            .Alterado = "Setor alterado com sucesso",
            .NaoEncontradoAlteracao = "Setor não encontrado para alteração",
            .Excluido = "Setor excluído com sucesso",
            .NaoEncontradoExclusao = "Setor não encontrado para exclusão",
            .LogNovo = "setor.novo | Novo setor id={} nome={}",
            .EmUso = kEmUso,
            .Prefixo =
                {"Erro ao listar setores: ",
                 "Erro ao obter setor: ",
                 "Erro ao cadastrar setor: ",
                 "Erro ao alterar setor: ",
                 "Erro ao excluir setor: "},
        },
};
}  // namespace

// kSetor has static storage, so it outlives every command built on it.
TCommandSetor::TCommandSetor(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCadastroFinanceiroCommand(sessions, pool, std::move(token), kSetor) {}
