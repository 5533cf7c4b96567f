/*
 * Describes the chart of accounts kept in contabilidade.tb001 as constant data: its fields, SQL
 * statements, tree rule and reply texts. The constructor hands that description to the shared base
 * class, and no request is handled by code here. Reading, locking, inserting, updating and
 * deleting an account are tied to the company in :emp, while the child, usage and ancestor queries
 * go by id across companies. The pieces are joined by name, so the parameters in the SQL have to
 * match the field names and keys declared beside them.
 */
#include "commands/finance/uCommandPlanoContas.hpp"

namespace {
// Each name is both a column of the table and a named parameter of Novo and Alterar, so a field
// added, renamed or dropped here needs the same change in those two statements and in the select
// list of Ler. The 1 given for nivel and ativo equals what Ler shows when those columns are null.
constexpr TCampoCadastro kCampos[] = {
    {"nome"},
    {"idparent", TTipoCampoCadastro::tcInteiro},
    {"codcontabil", TTipoCampoCadastro::tcInteiro},
    {"codigo", TTipoCampoCadastro::tcInteiro},
    {"classf"},
    {"nivel", TTipoCampoCadastro::tcInteiro, 1},
    {"aceitalancto", TTipoCampoCadastro::tcInteiro},
    {"ativo", TTipoCampoCadastro::tcInteiro, 1},
};

// A parent account is one the session's company may reach.
constexpr TCompanyRefKey kRefs[] = {{"idparent", TCompanyRef::PlanoContas}};

// The new parent's ancestors, nearest first, stopping at the account itself (:id) or after :limite rows; ids are
// generated over the whole table, so the walk goes by id alone and follows a parent of a sister company too.
constexpr TSql kSqlAncestrais{"planocontas.ancestrais", R"sql(
WITH RECURSIVE acima (id, idparent, passo) AS (
    SELECT id, COALESCE(idparent, 0), 1 FROM contabilidade.tb001 WHERE id = :pai
    UNION ALL
    SELECT t.id, COALESCE(t.idparent, 0), a.passo + 1
      FROM acima a
      JOIN contabilidade.tb001 t ON t.id = a.idparent
     WHERE a.id <> :id AND a.passo < :limite
)
SELECT t.id, a.idparent
  FROM acima a
  JOIN contabilidade.tb001 t ON t.id = a.id
 ORDER BY a.passo
   FOR UPDATE OF t
)sql"};

// Ler serves both the list and a single account: :id = 0 lets every id through, while :id = 7
// leaves only account 7. An empty :termo matches all names, and strpos compares literally, so % or
// _ in a search are ordinary characters. With :ativo = 1 a null ativo counts as active; a value
// such as 2 switches that filter off. Filhos and EmUso return one row when something holds the
// account and none when it is free. Alterar leaves dtacd as the insert set it. The 100 in Arvore
// is also written out in the Profundo text, so change both together.
constexpr TCadastroFinanceiro kPlanoContas{
    .Modulo = "planocontas",
    .Classe = "TCommandPlanoContas",
    .Chave = "id",
    .ChaveDados = "planocontas",
    .PorEmpresa = true,
    .FiltroAtivo = true,
    .Campos = kCampos,
    .Ler = {"planocontas.ler", R"sql(
SELECT id, idemp, COALESCE(idparent, 0) AS idparent, COALESCE(codcontabil, 0) AS codcontabil,
       COALESCE(codigo, 0) AS codigo, COALESCE(classf, '') AS classf, COALESCE(nivel, 1) AS nivel, nome,
       COALESCE(aceitalancto, 1) AS aceitalancto, COALESCE(ativo, 1) AS ativo, dtacd
  FROM contabilidade.tb001
 WHERE idemp = :emp AND (CAST(:id AS integer) = 0 OR id = :id)
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(nome), UPPER(:termo)) > 0)
   AND (CAST(:ativo AS integer) NOT IN (0, 1) OR COALESCE(ativo, 1) = :ativo)
 ORDER BY codigo, nome, id
)sql"},
    .Existe = {"planocontas.existe", R"sql(
SELECT id FROM contabilidade.tb001 WHERE id = :id AND idemp = :emp FOR UPDATE
)sql"},
    .Novo = {"planocontas.novo", R"sql(
INSERT INTO contabilidade.tb001 (idemp, idparent, codcontabil, codigo, classf, nivel, nome, aceitalancto, ativo, dtacd)
VALUES (:emp, :idparent, :codcontabil, :codigo, :classf, :nivel, :nome, :aceitalancto, :ativo, CURRENT_DATE)
RETURNING id
)sql"},
    .Alterar = {"planocontas.alterar", R"sql(
UPDATE contabilidade.tb001
   SET idparent = :idparent, codcontabil = :codcontabil, codigo = :codigo, classf = :classf, nivel = :nivel,
       nome = :nome, aceitalancto = :aceitalancto, ativo = :ativo
 WHERE id = :id AND idemp = :emp
)sql"},
    .Excluir = {"planocontas.excluir", R"sql(
DELETE FROM contabilidade.tb001 WHERE id = :id AND idemp = :emp
)sql"},
    // A sister company's account may hang under this one: any company's child keeps it.
    .Filhos = {"planocontas.filhos", R"sql(
SELECT CAST(:emp AS integer) AS idemp FROM contabilidade.tb001 WHERE idparent = :id LIMIT 1
)sql"},
    // Ids are generated over the whole table, so a row of any company naming the id names this account.
    .EmUso = {"planocontas.emuso", R"sql(
SELECT CAST(:emp AS integer) AS idemp
 WHERE EXISTS (SELECT 1 FROM financeiro.tb004 WHERE idplc_c = :id OR idplc_d = :id)
    OR EXISTS (SELECT 1 FROM financeiro.tb001 WHERE idplc_c = :id OR idplc_d = :id)
    OR EXISTS (SELECT 1 FROM contabilidade.histpad WHERE idplc_c = :id OR idplc_d = :id)
)sql"},
    .Refs = kRefs,
    .Arvore = TArvoreCadastro{"idparent", {"contabilidade.tb001.idparent", 0}, kSqlAncestrais, 100},
    .Textos =
        {
            .Listar = "{} conta(s) encontrada(s)",
            .ChaveObrigatoria = "ID da conta é obrigatório",
            .Obtido = "Conta obtida com sucesso",
            .NaoEncontrado = "Conta não encontrada",
            .Cadastrado = "Conta cadastrada com sucesso",
            .FalhaCadastro = "Falha ao cadastrar conta",
            .Alterado = "Conta alterada com sucesso",
            .NaoEncontradoAlteracao = "Conta não encontrada para alteração",
            .Excluido = "Conta excluída com sucesso",
            .NaoEncontradoExclusao = "Conta não encontrada para exclusão",
            .LogNovo = "planocontas.novo | Nova conta id={} nome={}",
            .ComFilhos = "Esta conta possui sub-contas vinculadas e não pode ser excluída",
            .EmUso = "Esta conta é usada por lançamentos, títulos ou históricos padrão e não pode ser excluída",
            .Ciclo = "A conta-pai não pode ser a própria conta nem uma de suas sub-contas",
            .Profundo = "O plano de contas admite no máximo 100 níveis acima de uma conta",
            .Prefixo =
                {"Erro ao listar plano de contas: ",
                 "Erro ao obter conta: ",
                 "Erro ao cadastrar conta: ",
                 "Erro ao alterar conta: ",
                 "Erro ao excluir conta: "},
        },
};
}  // namespace

// The token is taken by value and moved into the base, so a body added here must not read it
// afterwards. kPlanoContas has static storage, which keeps it valid for the whole life of the
// command even if the base holds only a reference to it.
TCommandPlanoContas::TCommandPlanoContas(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCadastroFinanceiroCommand(sessions, pool, std::move(token), kPlanoContas) {}
