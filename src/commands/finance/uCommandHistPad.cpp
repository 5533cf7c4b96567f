/*
 * Describes the register of standard histories as data: its fields, references, uses, SQL
 * statements and messages sit in one constant, which the constructor hands to the shared register
 * command that does the work. The numbering lock has to be taken in the insert's own transaction
 * and before it, since it lasts until that transaction ends; without it two inserts could read the
 * same highest code. If the highest code is 41 and the sequence yields 40, the new row gets 42 and
 * the sequence is set to yield 42 next, where the table's 43 then wins.
 */
#include "commands/finance/uCommandHistPad.hpp"

namespace {
// These names are also the named parameters of the insert and update statements, so a field added,
// renamed or dropped here must change in both, and in the read statement if it is to be shown. The
// key cod is left out because the insert works out its own value and the update only matches on
// it. The four id fields are optional: the read statement gives 0 for a null one, and the
// zero-to-null kind is its counterpart on writing. The four flags are read from boolean columns as
// 1 or 0. The id fields appear again in kRefs, which ties each to the kind of record it points to.
constexpr TCampoCadastro kCampos[] = {
    {"nome"},
    {"tipo"},
    {"idplc_c", TTipoCampoCadastro::tcNuloSeZero},
    {"idplc_d", TTipoCampoCadastro::tcNuloSeZero},
    {"idccusto", TTipoCampoCadastro::tcNuloSeZero},
    {"idsetor", TTipoCampoCadastro::tcNuloSeZero},
    {"financeiro", TTipoCampoCadastro::tcIndicador},
    {"compras", TTipoCampoCadastro::tcIndicador},
    {"estoque", TTipoCampoCadastro::tcIndicador},
    {"vendas", TTipoCampoCadastro::tcIndicador},
};

// The chart accounts and the cost centre a history names are of companies the session's company may reach.
constexpr TCompanyRefKey kRefs[] = {
    {"idplc_c", TCompanyRef::PlanoContas},
    {"idplc_d", TCompanyRef::PlanoContas},
    {"idccusto", TCompanyRef::CentroCusto},
    {"idsetor", TCompanyRef::Setor},
};

// Posting rules of imported documents name their history inside their choices, where no foreign key reaches.
constexpr TUsoRegistro kUsos[] = {
    {"integracao.documento_financeiro_regra",
     TReferenciaEmTexto<"escolhas ->> 'idhistp'", ":cod">::Condicao,
     {},
     false,
     "Registro em uso por outros registros (documento_financeiro_regra)"},
};

// A history without a company is shared by the tenant; one with a company (idemp) is read and written only within
// that company's group. A cost centre code belongs to a company: its name is the session company's.
constexpr TCadastroFinanceiro kHistPad{
    .Modulo = "histpad",
    .Classe = "TCommandHistPad",
    .Chave = "cod",
    .ChaveDados = "histpad",
    .TipoChave = TChaveCadastro::kcNumerada,
    .EmpresaNosNomes = true,
    .EmpresaNaLinha = true,
    .Campos = kCampos,
    .Ler = {"histpad.ler", R"sql(
SELECT h.cod, h.nome, COALESCE(h.tipo, '') AS tipo,
       COALESCE(h.idplc_c, 0) AS idplc_c, COALESCE(COALESCE(pc.classf, '') || ' - ' || pc.nome, '') AS nomeplc_c,
       COALESCE(h.idplc_d, 0) AS idplc_d, COALESCE(COALESCE(pd.classf, '') || ' - ' || pd.nome, '') AS nomeplc_d,
       COALESCE(h.idccusto, 0) AS idccusto, COALESCE(cc.nome, '') AS nomeccusto,
       COALESCE(h.idsetor, 0) AS idsetor, COALESCE(st.nome, '') AS nomesetor,
       CASE WHEN h.financeiro THEN 1 ELSE 0 END AS financeiro, CASE WHEN h.compras THEN 1 ELSE 0 END AS compras,
       CASE WHEN h.estoque THEN 1 ELSE 0 END AS estoque, CASE WHEN h.vendas THEN 1 ELSE 0 END AS vendas
  FROM contabilidade.histpad h
  LEFT JOIN contabilidade.tb001 pc ON pc.id = h.idplc_c
  LEFT JOIN contabilidade.tb001 pd ON pd.id = h.idplc_d
  LEFT JOIN financeiro.ccusto cc ON cc.cod = h.idccusto AND cc.codemp = :emp
  LEFT JOIN geral.setor st ON st.id = h.idsetor
 WHERE (CAST(:cod AS integer) = 0 OR h.cod = :cod)
   AND (CAST(:termo AS text) = '' OR strpos(UPPER(h.nome), UPPER(:termo)) > 0)
   AND (h.idemp IS NULL OR h.idemp = ANY(CAST(:leitura AS int[])))
 ORDER BY h.nome, h.cod
)sql"},
    .Existe = {"histpad.existe", R"sql(
SELECT cod FROM contabilidade.histpad
 WHERE cod = :cod AND (idemp IS NULL OR idemp = ANY(CAST(:empresas AS int[])))
   FOR UPDATE
)sql"},
    // The greater of the highest code + 1 and the sequence's next value; the sequence is left to hand out that
    // code again, so it never falls behind the table.
    .Novo = {"histpad.novo", R"sql(
WITH seq AS (
    SELECT CAST(COALESCE(pg_get_serial_sequence('contabilidade.histpad', 'cod'), 'contabilidade.histpad_cod_seq')
                AS regclass) AS seq
), codigo AS (
    SELECT GREATEST((SELECT COALESCE(MAX(cod), 0) + 1 FROM contabilidade.histpad), nextval(seq.seq)) AS cod, seq.seq
      FROM seq
), ajuste AS (
    SELECT setval(codigo.seq, codigo.cod, false) AS valor FROM codigo
)
INSERT INTO contabilidade.histpad (cod, nome, tipo, idplc_c, idplc_d, idccusto, idsetor, financeiro, compras,
       estoque, vendas)
SELECT codigo.cod, :nome, :tipo, :idplc_c, :idplc_d, :idccusto, :idsetor, :financeiro, :compras, :estoque, :vendas
  FROM codigo, ajuste
RETURNING cod
)sql"},
    .Alterar = {"histpad.alterar", R"sql(
UPDATE contabilidade.histpad
   SET nome = :nome, tipo = :tipo, idplc_c = :idplc_c, idplc_d = :idplc_d, idccusto = :idccusto,
       idsetor = :idsetor, financeiro = :financeiro, compras = :compras, estoque = :estoque, vendas = :vendas
 WHERE cod = :cod AND (idemp IS NULL OR idemp = ANY(CAST(:empresas AS int[])))
)sql"},
    .Excluir = {"histpad.excluir", R"sql(
DELETE FROM contabilidade.histpad WHERE cod = :cod AND (idemp IS NULL OR idemp = ANY(CAST(:empresas AS int[])))
)sql"},
    .TravaNumeracao = {"histpad.novo.trava", "SELECT pg_advisory_xact_lock(hashtext('contabilidade.histpad.cod'))"},
    .Usos = kUsos,
    .Refs = kRefs,
    .Compartilhado = TSharedRegister::HistoricoPadrao,
    .Textos =
        {
            .Listar = "{} histórico(s) padrão encontrado(s)",
            .ChaveObrigatoria = "Código do histórico padrão é obrigatório",
            .Obtido = "Histórico padrão obtido com sucesso",
            .NaoEncontrado = "Histórico padrão não encontrado",
            .Cadastrado = "Histórico padrão cadastrado com sucesso",
            .FalhaCadastro = "Falha ao cadastrar histórico padrão",
            .Alterado = "Histórico padrão alterado com sucesso",
            .NaoEncontradoAlteracao = "Histórico padrão não encontrado para alteração",
            .Excluido = "Histórico padrão excluído com sucesso",
            .NaoEncontradoExclusao = "Histórico padrão não encontrado para exclusão",
            .LogNovo = "histpad.novo | Novo histpad cod={} nome={}",
            .Prefixo =
                {"Erro ao listar históricos padrão: ",
                 "Erro ao obter histórico padrão: ",
                 "Erro ao cadastrar histórico padrão: ",
                 "Erro ao alterar histórico padrão: ",
                 "Erro ao excluir histórico padrão: "},
        },
};
}  // namespace

// The body is empty because what sets this register apart is in kHistPad. That constant and the
// arrays it points to live at namespace scope, so they last as long as the program and outlive any
// command built on them. When changing its statements, keep the company condition alike in the
// existence check, the update and the delete: all three accept a row without idemp or with one in
// :empresas, while reading uses its own list, :leitura. The check also locks the row with FOR
// UPDATE, so within one transaction the row it found cannot be changed or deleted by another
// session before the write.
TCommandHistPad::TCommandHistPad(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCadastroFinanceiroCommand(sessions, pool, std::move(token), kHistPad) {}
