/*
 * Describes one company-scoped table, geral.clientesgrupo, as constant data and gives that
 * description to the shared code-table command. The descriptor names the columns, the search
 * condition, the limits, the answer texts and the log lines; the constructor is the sole
 * executable code here and passes the descriptor to the base class. A change of behaviour for this
 * module is therefore an edit to the data, not a new method.
 */
#include "commands/master/uCommandClienteGrupo.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// Sorting by id after nome gives groups with equal names a fixed order, which a paged list needs.
constexpr std::string_view kClienteGrupoOrdem[] = {"nome", "id"};
constexpr TCodeField kClienteGrupoCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome"},
};
// Designated initialisers must follow the member order of TCodeTable, or the code does not
// compile. The Prefix texts are positional: list, search, get, create, change, delete. Listar
// holds two placeholders, as in "50 de 120 grupo(s)", while Buscar holds one.
constexpr TCodeTable kClienteGrupo{
    .Module = "clientegrupo",
    .ClassName = "TCommandClienteGrupo",
    .Table = "geral.clientesgrupo",
    .Key = "id",
    .Scope = TCompanyScope::csRequest,
    .CompanyColumn = "idemp",
    .ListMode = TListMode::lmPaged,
    .DefaultLimit = 50,
    .MaxLimit = 200,
    .Order = kClienteGrupoOrdem,
    .ListColumns = "id, idemp, nome",
    .GetColumns = "id, idemp, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .SearchLimit = 50,
    .GetDataKey = "grupo",
    .Fields = kClienteGrupoCampos,
    .Texts =
        {.Listar = "{} de {} grupo(s)",
         .Buscar = "{} grupo(s) encontrado(s)",
         .KeyMissing = "ID do grupo é obrigatório",
         .NotFound = "Grupo de cliente não encontrado",
         .Obter = "Grupo obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar grupo de cliente",
         .Novo = "Grupo de cliente cadastrado com sucesso",
         .UpdateNotFound = "Grupo de cliente não encontrado para alteração",
         .Alterar = "Grupo de cliente alterado com sucesso",
         .DeleteNotFound = "Grupo de cliente não encontrado para exclusão",
         .Excluir = "Grupo de cliente excluído com sucesso",
         .Prefix =
             {"Erro ao listar grupos de clientes: ",
              "Erro ao buscar grupos de clientes: ",
              "Erro ao obter grupo de cliente: ",
              "Erro ao cadastrar grupo de cliente: ",
              "Erro ao alterar grupo de cliente: ",
              "Erro ao excluir grupo de cliente: "}},
    .Logs =
        {.Listar = "clientegrupo.listar | idemp={idemp} | pagina={pagina} | limite={limite}",
         .ListarFim = "clientegrupo.listar retornou {n} de {total}",
         .Buscar = "clientegrupo.buscar | idemp={idemp} | termo={termo}",
         .BuscarFim = "clientegrupo.buscar retornou {n} registros",
         .Obter = "clientegrupo.obter | id={id}",
         .ObterFim = "clientegrupo.obter | id={id} retornado com sucesso",
         .Novo = "clientegrupo.novo | idemp={idemp} | nome={nome}",
         .NovoFim = "clientegrupo.novo | Novo grupo id={id} nome={nome}",
         .Alterar = "clientegrupo.alterar | id={id} | nome={nome}",
         .AlterarFim = "clientegrupo.alterar | id={id} alterado com sucesso",
         .Excluir = "clientegrupo.excluir | id={id}",
         .ExcluirFim = "clientegrupo.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// kClienteGrupo has static storage duration, so it outlives the command objects built on it.
TCommandClienteGrupo::TCommandClienteGrupo(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kClienteGrupo) {}
