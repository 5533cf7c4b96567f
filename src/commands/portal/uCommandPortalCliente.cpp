// The customer-side actions of the portal family: catalogue, orders, service orders, receivables and fiscal
// documents of a customer logged in through the portal.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/portal/uCaixaEntradaPublisher.hpp"
#include "commands/portal/uCommandPortal.hpp"
#include "commands/sales/uCommandPedidoVenda.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uJoinedText.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
// Counts cart entries, not distinct products. The refusal text in ProcessPedidoCriar spells out
// 100 by hand, so the two have to change together.
constexpr int kMaxItensPedido = 100;
// One text for both a company that does not resolve and a customer that is not found in it, so the
// answer does not tell which of the two was wrong.
constexpr std::string_view kClienteOuPortal = "Cliente ou portal não encontrado";

// The customer's price table, with 0 standing for none. No row at all means the code is not a
// customer of this company, which ProcessProdutosListar refuses.
constexpr TSql kSqlClienteCatalogo{"portal.produtos_listar.cliente", R"sql(
SELECT COALESCE(idtbprc, 0) AS idtbprc
  FROM geral.clientes
 WHERE cod = :codcli AND codemp = :idemp
)sql"};

// Without a search: what the customer ordered in the last 30 days (orders not cancelled nor binned), newest
// first; with one: names with accents folded, or the code written as text. LIKE's wildcards are kept. The stock
// is the portal company's, also of a product another company shares. The count and the page read the same products.
constexpr std::string_view kSqlCatalogoFiltro = R"sql(  LEFT JOIN LATERAL (SELECT max(v.dtalnc) AS ultima
                       FROM vendas.vnd v JOIN vendas.vnditns i ON i.codvnd = v.cod
                      WHERE v.codemp = :idemp AND v.codcli = :codcli AND i.codprod = p.cod
                        AND COALESCE(v.stavnd, '') NOT IN ('C', 'L') AND v.dtalnc >= CURRENT_DATE - 30) r ON TRUE
 WHERE p.staprod AND (p.codemp = :idemp OR p.multemp = 'T')
   AND CASE WHEN CAST(:busca AS text) = '' THEN r.ultima IS NOT NULL
            ELSE lower(translate(p.nome, 'áàâãäéèêëíìîïóòôõöúùûüçÁÀÂÃÄÉÈÊËÍÌÎÏÓÒÔÕÖÚÙÛÜÇ',
                                 'aaaaaeeeeiiiiooooouuuucAAAAAEEEEIIIIOOOOOUUUUC'))
                 LIKE '%' || lower(translate(:busca, 'áàâãäéèêëíìîïóòôõöúùûüçÁÀÂÃÄÉÈÊËÍÌÎÏÓÒÔÕÖÚÙÛÜÇ',
                                             'aaaaaeeeeiiiiooooouuuucAAAAAEEEEIIIIOOOOOUUUUC')) || '%'
                 OR CAST(p.cod AS text) = :busca END
)sql";
// One row per product with the price this customer gets. A price from the customer's table wins
// over the product's own vlrvnd, and origem_preco says which was used: a table price of 9.50 over
// an own price of 12.00 gives 9.50 and 'tabela', no table price gives 12.00 and 'normal'. With
// :idtbprc at 0 the lateral join finds nothing. When the table lists the product more than once,
// the row with the highest cod counts. Stock is entries less exits, 0 when nothing has moved.
constexpr std::string_view kSqlCatalogoColunas = R"sql(
SELECT p.cod, p.nome, COALESCE(p.codbrras, '') AS codbrras, p.codund, COALESCE(u.nome, '') AS unidade,
       CAST(COALESCE(tp.vlrprc, p.vlrvnd, 0) AS float8) AS preco,
       CASE WHEN tp.vlrprc IS NOT NULL THEN 'tabela' ELSE 'normal' END AS origem_preco,
       CAST(COALESCE((SELECT sum(m.qtdent) - sum(m.qtdesda) FROM estoque.mvprd m
                       WHERE m.codemp = :idemp AND m.codprd = p.cod), 0) AS float8) AS estoque
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN LATERAL (SELECT x.vlrprc FROM estoque.prdprc x
                      WHERE CAST(:idtbprc AS int) > 0 AND x.codemp = :idemp AND x.codtbprc = :idtbprc
                        AND x.codprd = p.cod
                      ORDER BY x.cod DESC LIMIT 1) tp ON TRUE
)sql";
// Without a search the last order date leads. With one, the CASE is NULL on every row and the name
// decides. The closing p.cod settles equal names, so a product does not move between pages from
// one request to the next.
constexpr std::string_view kSqlCatalogoPagina =
    R"sql( ORDER BY CASE WHEN CAST(:busca AS text) = '' THEN r.ultima END DESC NULLS LAST, p.nome, p.cod
 LIMIT :limite OFFSET :offset
)sql";
// The pieces only fit in this order: the columns end after their own joins, the filter opens with
// one more join and then the WHERE, and the page closes with ORDER BY and LIMIT.
constexpr TSql kSqlCatalogo{
    "portal.produtos_listar", kJoinedText<kSqlCatalogoColunas, kSqlCatalogoFiltro, kSqlCatalogoPagina>};

// Has to name the product table p, since the shared filter refers to it by that alias. It uses no
// price table, limit or offset, which is why these are bound for the page statement alone.
constexpr std::string_view kSqlCatalogoContar = R"sql(
SELECT count(*)
  FROM estoque.prdto p
)sql";
constexpr TSql kSqlCatalogoTotal{"portal.produtos_listar.total", kJoinedText<kSqlCatalogoContar, kSqlCatalogoFiltro>};
}  // namespace

// Finds the company, then the customer's price table, then counts the matches and reads one page
// of them. The customer is looked up before the catalogue, so a code from another company is
// refused instead of being shown a catalogue at normal prices.
TServerResponse TCommandPortal::ProcessProdutosListar(const ordered_json& params) {
    const int64_t pagina = ReadPaging(params, 24, 100).Page;
    // The page size comes from the key "limite" and is the value used for both the offset and the
    // LIMIT. Of ReadPaging's result above, just the page number is kept.
    const int limite = ReadLimit(params, "limite", 24, 100);
    const int idemp = EmpresaDoCliente(params, TRecurso::rcPedidos, kClienteOuPortal);
    const int codcli = ReadInt(params, "codcli", 0);
    const std::optional<ordered_json> cliente = QueryOne(kSqlClienteCatalogo, {{"idemp", idemp}, {"codcli", codcli}});
    if (!cliente) Refuse(kClienteOuPortal);
    const int idtbprc = ReadInt(*cliente, "idtbprc");
    // The three values the shared filter needs, and all that the count may bind. An empty busca is
    // a valid value here: it switches the filter to the customer's recent orders.
    const TSqlParams filtro = {
        {"idemp", idemp}, {"codcli", codcli}, {"busca", ReadText(params, "busca", kTextoBusca, {}, true)}};
    // The page statement takes the same filter values plus its own three, so the count and the
    // page cannot drift apart in what they select.
    TSqlParams pagina_ = filtro;
    pagina_.push_back({"idtbprc", idtbprc});
    pagina_.push_back({"limite", limite});
    const int64_t offset = PageOffset(pagina, limite);
    pagina_.push_back({"offset", offset});
    const int64_t total = ValueInt64(ExecuteScalar(kSqlCatalogoTotal, filtro));
    // The count is read first so that a page beyond the last product answers an empty list without
    // running the heavier statement with its price and stock lookups.
    ordered_json items = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlCatalogo, pagina_);
    // idtbprc goes back with the items, 0 meaning that the prices shown are the products' own.
    return Ok(
        "Produtos do portal carregados",
        {{"items", std::move(items)}, {"total", total}, {"pagina", pagina}, {"idtbprc", idtbprc}}
    );
}

namespace {
// Gathers what an order needs beyond its cart. No row comes back when the portal is inactive, has
// orders switched off, or the customer belongs to another company. The customer's own payment term
// and document type win over the company's defaults, and NULLIF makes a stored 0 count as unset: a
// customer term of 0 with a company default of 3 gives 3. What neither side sets arrives as 0,
// which CriarPedido refuses.
constexpr TSql kSqlDadosPedido{"portal.pedido_criar.dados", R"sql(
SELECT p.idemp, COALESCE(p.codfun_padrao, 0) AS codfun, CAST(p.pedido_minimo AS float8) AS minimo,
       COALESCE(c.nome, '') AS nome, COALESCE(c.idtbprc, 0) AS idtbprc,
       COALESCE(NULLIF(c.codprzpgto, 0), vp.codprzpgto, 0) AS codprzpgto,
       COALESCE(NULLIF(c.idtipdoc, 0), vp.idtipdoc, 0) AS idtipdoc,
       COALESCE(vp.idtipvnd, 0) AS idtipvnd, COALESCE(vp.idfrmpgto, 0) AS idfrmpgto
  FROM integracao.portal_config p
  JOIN geral.clientes c ON c.codemp = p.idemp AND c.cod = :codcli
  LEFT JOIN vendas.parametros vp ON vp.idemp = p.idemp
 WHERE p.idemp = :idemp AND p.ativo AND p.habilitar_pedidos
)sql"};

// Held until the order is in: a product changed meanwhile is waited for here, before the order is numbered.
constexpr TSql kSqlProdutoPedido{"portal.pedido_criar.produto", R"sql(
SELECT p.nome, COALESCE(p.codund, 0) AS codund, CAST(COALESCE(tp.vlrprc, p.vlrvnd, 0) AS float8) AS preco
  FROM estoque.prdto p
  LEFT JOIN LATERAL (SELECT x.vlrprc FROM estoque.prdprc x
                      WHERE CAST(:idtbprc AS int) > 0 AND x.codemp = :idemp AND x.codtbprc = :idtbprc
                        AND x.codprd = p.cod
                      ORDER BY x.cod DESC LIMIT 1) tp ON TRUE
 WHERE p.cod = :codprd AND p.staprod AND (p.codemp = :idemp OR p.multemp = 'T')
 ORDER BY (p.codemp = :idemp) DESC
 LIMIT 1
   FOR KEY SHARE OF p
)sql"};

// The order's totals are its stored lines' sum; what the customer pays is that in cents, as the finish checks it.
constexpr TSql kSqlTotaisPedido{"portal.pedido_criar.totais", R"sql(
UPDATE vendas.vnd v
   SET vlrtotbrt = s.soma, vlrtotliq = s.soma
  FROM (SELECT COALESCE(sum(vlrtot), 0) AS soma FROM vendas.vnditns WHERE codvnd = :codvnd) s
 WHERE v.cod = :codvnd AND v.codemp = :idemp
RETURNING CAST(round(v.vlrtotliq, 2) AS float8) AS total
)sql"};

// LinhasDoCarrinho rounds each line and their sum to this scale, so its total matches the sum of
// what the database keeps. It has to follow the column if that changes.
constexpr int kCasasLinha = 4;  // decimals of an order line's amount (vendas.vnditns.vlrtot)

// A cart line after pricing. Code and quantity come from the request, unit and price from the
// product's row.
struct TLinhaPedido {
    int CodPrd = 0;
    int CodUnd = 0;
    double Quantidade = 0;
    double Preco = 0;
};

// A sales-order answer other than success fails the order with its message.
void ExigirSucesso(const TServerResponse& answer) {
    // Turning the answer into an exception is what makes a failed step leave the NumaTransacao
    // block in CriarPedido. A status merely returned would let the next step run on an incomplete
    // order.
    if (answer.Status != rsSuccess) throw std::runtime_error(answer.Message);
}

// The cart's lines priced for the customer, read on the order's own transaction; the running total through `total`.
std::vector<TLinhaPedido> LinhasDoCarrinho(
    TCommandBase& pedido, const ordered_json& itens, int idemp, int idtbprc, double& total
) {
    std::vector<TLinhaPedido> linhas;
    // Starts the caller's variable from zero, so whatever it held before does not enter the sum.
    total = 0;
    for (const ordered_json& item : itens) {
        // Checked before the reads below, which look up keys by name and need an object.
        if (!item.is_object()) throw std::runtime_error("Item inválido no carrinho");
        const int codprd = TCommandBase::ReadInt(item, "codprd", 0);
        // the order line's quantity keeps four decimals: one that rounds to none there is no quantity
        const double quantidade =
            TCommandBase::ReadAmount(item, "quantidade", TNumericWidth{18, 4}, TAmountRule::arAny);
        // Written as !(x > 0) so that a NaN is refused as well, where x <= 0 would let it through.
        // An absent codprd reads as 0 and is refused here too.
        if (codprd <= 0 || !(quantidade > 0)) throw std::runtime_error("Produto e quantidade devem ser positivos");
        // The price is taken from the product's row and the customer's table. A price sent along
        // in the cart item is never read. The statement also locks the product row, so this has to
        // run inside the order's transaction to hold the lock until the commit.
        const std::optional<ordered_json> produto =
            pedido.QueryOne(kSqlProdutoPedido, {{"idemp", idemp}, {"idtbprc", idtbprc}, {"codprd", codprd}});
        // No row means the product does not exist, is inactive, or belongs to another company that
        // does not share it.
        if (!produto) throw std::runtime_error(fmt::format("Produto {} não está disponível", codprd));
        const TLinhaPedido linha{
            codprd,
            TCommandBase::ReadInt(*produto, "codund"),
            quantidade,
            TCommandBase::ReadDecimal(*produto, "preco")};
        // The unit and the price are both needed by InserirItem later on. Refusing here names the
        // product to the customer before any order has been created.
        if (linha.CodUnd <= 0 || !(linha.Preco > 0))
            throw std::runtime_error(fmt::format("Produto {} está sem unidade ou preço válido", codprd));
        // A product that appears twice in the cart stays as two lines of the order; nothing is
        // merged.
        linhas.push_back(linha);
        // Rounded line by line, as the stored amounts are, and not once at the end: 0.3333 × 1.55
        // is 0.516615 and enters the sum as 0.5166.
        total += NaEscala(quantidade * linha.Preco, kCasasLinha);
    }
    // Summed in binary floating point, 3 × 0.83 reads 2.4899999999999998: the order's total is its stored lines'.
    total = NaEscala(total, kCasasLinha);
    return linhas;
}
}  // namespace

// Creates the whole order from a cart that ProcessPedidoCriar has already checked for shape and
// size. Refusals in here are thrown as exceptions, which that caller catches and words as a failed
// answer. The commercial defaults are read before the transaction. Inside it come the cart, the
// header, the lines, the totals and the instalments, each needing the result of the one before.
// The notice to the company's inbox follows once the transaction has ended.
TServerResponse TCommandPortal::CriarPedido(const ordered_json& params, int idemp) {
    const int codcli = ReadInt(params, "codcli", 0);
    const std::optional<ordered_json> dados = QueryOne(kSqlDadosPedido, {{"idemp", idemp}, {"codcli", codcli}});
    if (!dados) throw std::runtime_error(std::string(kClienteOuPortal));
    const int codfun = ReadInt(*dados, "codfun");
    const int idtbprc = ReadInt(*dados, "idtbprc");
    const int idtipvnd = ReadInt(*dados, "idtipvnd"), idfrmpgto = ReadInt(*dados, "idfrmpgto");
    const int codprzpgto = ReadInt(*dados, "codprzpgto"), idtipdoc = ReadInt(*dados, "idtipdoc");
    // A 0 is how the statement reports a default salesperson that was not set. This gets its own
    // message because the setting is the portal's, while those below belong to the sales
    // parameters or the customer.
    if (codfun <= 0)
        throw std::runtime_error("Configure o vendedor padrão do VexaPortal no TarlixERP antes de receber pedidos");
    if (idtipvnd <= 0 || idfrmpgto <= 0 || codprzpgto <= 0 || idtipdoc <= 0)
        throw std::runtime_error("Os parâmetros comerciais padrão do pedido estão incompletos no TarlixERP");

    // The order, its lines, totals and instalments commit together: no one sees (or finishes) an order still being
    // written, and a failure leaves nothing behind to take back.
    TCommandPedidoVenda vendas = SameSessionCommand<TCommandPedidoVenda>();
    // Declared outside the block because the answer and the inbox notice, both built after it,
    // still need the lines, the total and the number.
    std::vector<TLinhaPedido> linhas;
    double total = 0;
    int codvnd = 0;
    vendas.NumaTransacao([&] {
        // The cart is priced before the header is created, so an unavailable product or a total
        // below the minimum ends the work before there is any order. params.at throws when the key
        // is missing, which the caller has already ruled out.
        linhas = LinhasDoCarrinho(vendas, params.at("itens"), idemp, idtbprc, total);
        // The order's money is kept in cents: a cart worth less than one posts nothing.
        if (!(UnidadesNaEscala(total, 2) > 0)) throw std::runtime_error("O valor do pedido deve ser maior que zero");
        // A minimum of 0 means none. The comparison uses the four-decimal total: with a minimum of
        // 50, a cart of 49.9999 is refused and one of 50.0000 goes through.
        const double minimo = ReadDecimal(*dados, "minimo");
        if (minimo > 0 && total < minimo) throw std::runtime_error(fmt::format("O pedido mínimo é R$ {:.2f}", minimo));

        const TServerResponse novo = vendas.NovoPedido(
            {{"codemp", idemp},
             {"codcli", codcli},
             {"codfun", codfun},
             {"idtbprc", idtbprc},
             {"idtipvnd", idtipvnd},
             {"idfrmpgto", idfrmpgto},
             {"codprzpgto", codprzpgto},
             {"idtipdoc", idtipdoc},
             {"obs", "Pedido criado pelo VexaPortal"}}
        );
        // Checked before Data is read, so a refused header reports its own message and not the
        // missing number tested below.
        ExigirSucesso(novo);
        codvnd = ReadInt(novo.Data, "codvnd", 0);
        if (codvnd <= 0) throw std::runtime_error("O VexaServer não retornou o número do pedido");
        for (const TLinhaPedido& l : linhas) {
            ExigirSucesso(vendas.InserirItem(
                {{"codemp", idemp},
                 {"codvnd", codvnd},
                 {"codprod", l.CodPrd},
                 {"codund", l.CodUnd},
                 {"qtde", l.Quantidade},
                 {"vlrunit", l.Preco}}
            ));
        }
        // The instalments split the stored total, never one added up again here.
        const std::optional<ordered_json> totais =
            vendas.QueryOne(kSqlTotaisPedido, {{"codvnd", codvnd}, {"idemp", idemp}});
        if (!totais) throw std::runtime_error("O VexaServer não retornou o total do pedido");
        // From here on total is the stored sum rounded to cents, replacing the cart's four-decimal
        // figure: lines adding up to 49.9951 give 50.00. The instalments, the answer and the
        // notice all show this one value.
        total = ReadDecimal(*totais, "total");
        ExigirSucesso(vendas.GerarParcelas(
            {{"codvnd", codvnd}, {"codprzpgto", codprzpgto}, {"codfrmpgto", idfrmpgto}, {"vlrtotal", total}}
        ));
    });

    // Reached after NumaTransacao has returned, because a failure inside it leaves by exception.
    TServerResponse answer =
        Ok(fmt::format("Pedido #{} criado com sucesso", codvnd),
           {{"codvnd", codvnd}, {"total", total}, {"quantidade_itens", linhas.size()}});
    const std::string nome = ReadText(*dados, "nome");
    // The text built from company and order number is distinct for each order, even when two
    // companies use the same number. A customer without a name is shown as "Cliente".
    PublicarNaCaixa(
        this,
        idemp,
        "VEXAPORTAL",
        "NOVO_PEDIDO",
        fmt::format("Novo pedido #{} recebido pelo VexaPortal", codvnd),
        fmt::format("{} item(ns) - Total R$ {:.2f}", linhas.size(), total),
        nome.empty() ? "Cliente" : nome,
        "PEDIDO",
        fmt::format("VEXAPORTAL:PEDIDO:{}:{}", idemp, codvnd),
        codvnd,
        3,
        "{}",
        ""
    );
    return answer;
}

// Checks the request from the cheapest test to the dearest: identity, cart shape, cart size, and
// then the company lookup. Those refusals stay outside the try, so they reach the customer in
// their own words without the "Não foi possível" prefix.
TServerResponse TCommandPortal::ProcessPedidoCriar(const ordered_json& params) {
    if (ToLowerAscii(ReadText(params, "slug", {}, true)).empty() || ReadInt(params, "codcli", 0) <= 0)
        Refuse("Cliente e empresa do portal são obrigatórios");
    const auto itens = params.find("itens");
    // The order of the tests matters: the iterator may be dereferenced only once it is known not
    // to be the end, and empty() has a useful meaning only for an array.
    if (itens == params.end() || !itens->is_array() || itens->empty()) Refuse("O carrinho está vazio");
    if (itens->size() > kMaxItensPedido) Refuse("O pedido excede o limite de 100 itens");
    const int idemp = EmpresaDoCliente(params, TRecurso::rcPedidos, kClienteOuPortal);
    try {
        // Every exception that CriarPedido lets out ends in the handler below, which logs it under
        // this command's name and answers with the text AnswerText makes of it.
        return CriarPedido(params, idemp);
    } catch (const std::exception& e) {
        LogError("portal.pedido_criar", e);
        return Fail(std::string("Não foi possível criar o pedido: ") + AnswerText(e));
    }
}

namespace {
// The newest 100 orders by code, without paging. Only status 'L' is filtered out, so a cancelled
// order still appears with its status.
constexpr TSql kSqlPedidos{"portal.pedidos_listar", R"sql(
SELECT v.cod, COALESCE(to_char(v.dtalnc, 'DD/MM/YYYY'), '') AS data,
       COALESCE(to_char(v.dtaentrg, 'DD/MM/YYYY'), '') AS entrega, CAST(COALESCE(v.vlrtotliq, 0) AS float8) AS total,
       COALESCE(v.stavnd, '') AS status, (SELECT count(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS itens
  FROM vendas.vnd v
 WHERE v.codemp = :idemp AND v.codcli = :codcli AND v.stavnd <> 'L'
 ORDER BY v.cod DESC
 LIMIT 100
)sql"};
}  // namespace

// The common body of the lists that need one statement: resolve the company for the given
// resource, bind it with the customer, return the rows. The statement passed in must use exactly
// :idemp and :codcli and must filter by both, since nothing here checks the rows it returns.
TServerResponse TCommandPortal::ListaDoCliente(
    const ordered_json& params, TRecurso recurso, std::string_view recusa, const TSql& sql, std::string_view mensagem
) {
    const int idemp = EmpresaDoCliente(params, recurso, recusa);
    return Ok(
        std::string(mensagem),
        {{"items", ExecuteQuery(sql, {{"idemp", idemp}, {"codcli", ReadInt(params, "codcli", 0)}})}}
    );
}

TServerResponse TCommandPortal::ProcessPedidosListar(const ordered_json& params) {
    return ListaDoCliente(
        params, TRecurso::rcPedidos, "Consulta de pedidos não habilitada", kSqlPedidos, "Pedidos carregados"
    );
}

namespace {
// What the customer sees of a service order, in the list and alone.
constexpr std::string_view kSqlPortalOSColunas = R"sql(
SELECT o.cod, COALESCE(o.staos, '') AS status, COALESCE(o.prioridade, '') AS prioridade,
       COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS abertura,
       COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS previsao, COALESCE(o.eqp_dsc, '') AS equipamento,
       COALESCE(o.eqp_marca, '') AS marca, COALESCE(o.eqp_modelo, '') AS modelo,
       COALESCE(o.eqp_defeito, '') AS defeito, COALESCE(o.laudotec, '') AS diagnostico,
       CAST(COALESCE(o.vlrtotliq, 0) AS float8) AS total)sql";
// Completes the shared columns for the list. Those end without a comma or line break, so that this
// piece can go straight on to FROM while the single service order first adds one more column.
constexpr std::string_view kSqlOSDoCliente = R"sql(
  FROM servico.os o
 WHERE o.codemp = :idemp AND o.codcli = :codcli
 ORDER BY o.cod DESC
 LIMIT 100
)sql";
constexpr TSql kSqlOSListar{"portal.os_listar", kJoinedText<kSqlPortalOSColunas, kSqlOSDoCliente>};
}  // namespace

TServerResponse TCommandPortal::ProcessOSListar(const ordered_json& params) {
    return ListaDoCliente(
        params, TRecurso::rcOS, "Acompanhamento de OS não habilitado", kSqlOSListar, "Ordens de serviço carregadas"
    );
}

namespace {
// Opens with a comma because it continues the column list with the serial number, which the list
// does not show. Code, company and customer must all match, so another customer's service order
// yields no row.
constexpr std::string_view kSqlOSUmaDoCliente = R"sql(, COALESCE(o.eqp_serieplc, '') AS serie
  FROM servico.os o
 WHERE o.cod = :cod AND o.codemp = :idemp AND o.codcli = :codcli
)sql";
constexpr TSql kSqlOSObter{"portal.os_obter", kJoinedText<kSqlPortalOSColunas, kSqlOSUmaDoCliente>};

// A line without a product shows its history as its name, cut like any listed free text.
const std::string kTextoOSItens = fmt::format(
    R"sql(
SELECT COALESCE(p.nome, {}, '') AS nome, CAST(COALESCE(i.qtde, 0) AS float8) AS quantidade,
       CAST(COALESCE(i.vlrunit, 0) AS float8) AS valor_unitario, CAST(COALESCE(i.vlrtot, 0) AS float8) AS total
  FROM servico.ositens i
  LEFT JOIN LATERAL (SELECT x.nome FROM estoque.prdto x WHERE x.cod = i.codprod LIMIT 1) p ON TRUE
 WHERE i.idos = :cod
 ORDER BY i.cod
)sql",
    CutTextSql("i.hist", kLarguraTextoListado, kLarguraTextoListado)
);
// Filters by the service order alone. That it belongs to the customer is settled by kSqlOSObter,
// which therefore has to find its row before this statement runs.
const TSql kSqlOSItens{"portal.os_obter.itens", kTextoOSItens};

// The same shape as the items, read from the services table. As the text passes through
// fmt::format, a literal brace added to this SQL would have to be doubled.
const std::string kTextoOSServicos = fmt::format(
    R"sql(
SELECT COALESCE(p.nome, {}, '') AS nome, CAST(COALESCE(s.qtde, 0) AS float8) AS quantidade,
       CAST(COALESCE(s.vlrunit, 0) AS float8) AS valor_unitario, CAST(COALESCE(s.vlrtot, 0) AS float8) AS total
  FROM servico.ossrv s
  LEFT JOIN LATERAL (SELECT x.nome FROM estoque.prdto x WHERE x.cod = s.codprod LIMIT 1) p ON TRUE
 WHERE s.idos = :cod
 ORDER BY s.cod
)sql",
    CutTextSql("s.hist", kLarguraTextoListado, kLarguraTextoListado)
);
// Defined after its text on purpose: within one source file these objects are initialised in the
// order in which they are written.
const TSql kSqlOSServicos{"portal.os_obter.servicos", kTextoOSServicos};

// The newest kMaxHistoricoListado events in time order, their descriptions cut, with the count of all of them.
const std::string kTextoOSTimeline = fmt::format(
    R"sql(
SELECT data, etapa, observacao, total
  FROM (SELECT to_char(t.dtaevento, 'DD/MM/YYYY HH24:MI') AS data, t.dtaevento, t.id,
               COALESCE(NULLIF(t.titulo, ''), NULLIF(t.tipo, ''), '') AS etapa, {}, count(*) OVER () AS total
          FROM servico.os_timeline t
         WHERE t.idos = :cod
         ORDER BY t.dtaevento DESC, t.id DESC
         LIMIT {}) t
 ORDER BY dtaevento, id
)sql",
    ListedTextSql("COALESCE(t.descricao, '')", "observacao"),
    kMaxHistoricoListado
);
// The inner query sorts newest first so that LIMIT keeps the latest events, and the outer one
// turns them back into time order. The window count is taken before LIMIT applies, so each row
// carries the number of all events.
const TSql kSqlOSTimeline{"portal.os_obter.timeline", kTextoOSTimeline};
}  // namespace

// Reads the service order first, under company and customer, and then its timeline, items and
// services by code alone. That first read is what ties the other three to the customer, so it must
// stay ahead of them.
TServerResponse TCommandPortal::ProcessOSObter(const ordered_json& params) {
    const int idemp = EmpresaDoCliente(params, TRecurso::rcOS, "Acompanhamento de OS não habilitado");
    const int cod = ReadInt(params, "cod", 0);
    if (cod <= 0) Refuse("OS inválida");
    std::optional<ordered_json> os =
        QueryOne(kSqlOSObter, {{"cod", cod}, {"idemp", idemp}, {"codcli", ReadInt(params, "codcli", 0)}});
    if (!os) Refuse("OS não encontrada para este cliente");
    ordered_json timeline = ExecuteQuery(kSqlOSTimeline, {{"cod", cod}});
    // Has to come before the timeline is moved into the answer, since the count is carried by the
    // rows themselves.
    const int64_t eventos = TakeTotal(timeline);
    return Ok(
        "Detalhes da OS carregados",
        {{"os", std::move(*os)},
         {"itens", ExecuteQuery(kSqlOSItens, {{"cod", cod}})},
         {"servicos", ExecuteQuery(kSqlOSServicos, {{"cod", cod}})},
         {"timeline", std::move(timeline)},
         {"timeline_total", eventos}}
    );
}

namespace {
// A receivable taken back by its order's cancellation ('C') is no debt of the customer's: hidden as the bin is.
constexpr TSql kSqlFinanceiro{"portal.financeiro", R"sql(
SELECT id, COALESCE(ndoc, '') AS documento, COALESCE(histcmp, '') AS historico,
       COALESCE(to_char(dtavnc, 'DD/MM/YYYY'), '') AS vencimento, CAST(vlr AS float8) AS valor,
       CAST(vlrsld AS float8) AS saldo, status, COALESCE(dtavnc < CURRENT_DATE AND vlrsld > 0, FALSE) AS vencido
  FROM financeiro.tb001
 WHERE idemp = :idemp AND tiplnc = 'C' AND tipfav = 'C' AND idfav = :codcli AND status NOT IN ('L', 'C')
 ORDER BY dtavnc DESC NULLS LAST, id DESC
 LIMIT 100
)sql"};

// Sums over all of the customer's receivables, not just the 100 that the list shows, so it can
// exceed what the listed balances add up to. The overdue figure is part of the open one: 100 due
// yesterday and 50 due tomorrow give 150 open and 100 overdue. What is due today is not overdue
// yet. Without rows both sums are 0.
constexpr TSql kSqlFinanceiroResumo{"portal.financeiro.resumo", R"sql(
SELECT CAST(COALESCE(sum(vlrsld) FILTER (WHERE status IN ('A', 'P', 'I')), 0) AS float8) AS aberto,
       CAST(COALESCE(sum(vlrsld) FILTER (WHERE status IN ('A', 'P', 'I') AND dtavnc < CURRENT_DATE), 0) AS float8)
           AS vencido
  FROM financeiro.tb001
 WHERE idemp = :idemp AND tiplnc = 'C' AND tipfav = 'C' AND idfav = :codcli
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessFinanceiro(const ordered_json& params) {
    const int idemp = EmpresaDoCliente(params, TRecurso::rcFinanceiro, "Consulta financeira não habilitada");
    // Both statements bind the same pair, so the summary and the list speak of the same customer.
    const TSqlParams chave = {{"idemp", idemp}, {"codcli", ReadInt(params, "codcli", 0)}};
    std::optional<ordered_json> resumo = QueryOne(kSqlFinanceiroResumo, chave);
    return Ok(
        "Situação financeira carregada",
        {{"items", ExecuteQuery(kSqlFinanceiro, chave)}, {"resumo", resumo ? std::move(*resumo) : ordered_json()}}
    );
}

namespace {
// The customer's NF-e: the recipient's document equal to the customer's, digits only, never an empty one.
constexpr TSql kSqlDocumentos{"portal.documentos", R"sql(
SELECT n.id, CASE WHEN n.mod = '65' THEN 'NFC-e' ELSE 'NF-e' END AS tipo,
       CASE WHEN n.mod = '65' THEN 65 ELSE 55 END AS modelo, COALESCE(n.nnf, 0) AS numero,
       COALESCE(n.serie, 1) AS serie, COALESCE(n.idnfe, '') AS chave, COALESCE(n.nprot, '') AS protocolo,
       COALESCE(to_char(n.demi, 'DD/MM/YYYY'), '') AS emissao, CAST(COALESCE(n.vl_doc, 0) AS float8) AS total,
       CASE WHEN n.cstat = 100 OR lower(COALESCE(n.situacao, '')) LIKE '%autoriz%' THEN 'AUTORIZADO'
            ELSE upper(COALESCE(n.situacao, '')) END AS status_fiscal,
       CASE WHEN (n.cstat = 100 OR lower(COALESCE(n.situacao, '')) LIKE '%autoriz%')
                 AND COALESCE(n.nfexml, '') <> '' THEN 1 ELSE 0 END AS possui_pdf,
       CASE WHEN COALESCE(n.nfexml, '') <> '' THEN 1 ELSE 0 END AS possui_xml
  FROM nfe.nfe n
  JOIN geral.clientes c ON c.cod = :codcli AND c.codemp = :idemp
 WHERE n.idemp = :idemp AND COALESCE(n.status, 'A') <> 'L'
   AND regexp_replace(COALESCE(CASE WHEN c.stafisjrd = 'J' THEN c.cgc ELSE c.cpf END, ''), '[^0-9]', '', 'g') <> ''
   AND regexp_replace(COALESCE(n.cli_cnpjcpf, ''), '[^0-9]', '', 'g') =
       regexp_replace(COALESCE(CASE WHEN c.stafisjrd = 'J' THEN c.cgc ELSE c.cpf END, ''), '[^0-9]', '', 'g')
 ORDER BY n.demi DESC NULLS LAST, n.id DESC
 LIMIT 100
)sql"};
}  // namespace

TServerResponse TCommandPortal::ProcessDocumentos(const ordered_json& params) {
    return ListaDoCliente(
        params,
        TRecurso::rcDocumentos,
        "Documentos fiscais não habilitados",
        kSqlDocumentos,
        "Documentos fiscais carregados"
    );
}

namespace {
// The same ownership test as in kSqlDocumentos, narrowed to one id and to authorised documents.
// Both sides are reduced to digits, so "12.345/01" equals "1234501". The test for an empty
// customer document is needed because two blanks would otherwise be equal and hand over invoices
// that name no recipient. A change to the rule here belongs in the list as well.
constexpr TSql kSqlDocumentoAutorizado{"portal.documento_pdf", R"sql(
SELECT COALESCE(n.nfexml, '') AS nfexml, CASE WHEN n.mod = '65' THEN 65 ELSE 55 END AS modelo
  FROM nfe.nfe n
  JOIN geral.clientes c ON c.cod = :codcli AND c.codemp = :idemp
 WHERE n.id = :id AND n.idemp = :idemp AND COALESCE(n.status, 'A') <> 'L'
   AND (n.cstat = 100 OR lower(COALESCE(n.situacao, '')) LIKE '%autoriz%')
   AND regexp_replace(COALESCE(CASE WHEN c.stafisjrd = 'J' THEN c.cgc ELSE c.cpf END, ''), '[^0-9]', '', 'g') <> ''
   AND regexp_replace(COALESCE(n.cli_cnpjcpf, ''), '[^0-9]', '', 'g') =
       regexp_replace(COALESCE(CASE WHEN c.stafisjrd = 'J' THEN c.cgc ELSE c.cpf END, ''), '[^0-9]', '', 'g')
)sql"};

// Asks only whether the company is registered; the value selected is not used.
constexpr TSql kSqlEmpresaFiscal{"portal.documento_pdf.empresa", R"sql(
SELECT 1 FROM public.empresa WHERE cod = :idemp
)sql"};
}  // namespace

// Fetches the stored XML of one authorised invoice of the customer and has the NF-e command render
// it as a PDF. Each thing that can be absent, from the document and its XML to the company and the
// finished PDF, has its own refusal.
TServerResponse TCommandPortal::ProcessDocumentoPDF(const ordered_json& params) {
    const int idemp = EmpresaDoCliente(params, TRecurso::rcDocumentos, "Documento fiscal inválido");
    const int id = ReadInt(params, "id", 0);
    if (id <= 0) Refuse("Documento fiscal inválido");
    const std::optional<ordered_json> doc =
        QueryOne(kSqlDocumentoAutorizado, {{"id", id}, {"idemp", idemp}, {"codcli", ReadInt(params, "codcli", 0)}});
    if (!doc) Refuse("Documento não encontrado ou não autorizado");
    // The query accepts an authorised invoice without stored XML and returns it as an empty text,
    // which gets its own message below.
    const std::string xml = ReadText(*doc, "nfexml");
    if (xml.empty()) Refuse("XML da NF-e não está armazenado. Solicite reemissão ao emitente.");
    if (!QueryOne(kSqlEmpresaFiscal, {{"idemp", idemp}})) Refuse("Empresa não configurada para emissão fiscal");

    // Only what the DANFE needs: the NF-e family adds the company's settings and logo for the configured service.
    ordered_json pedido = {{"nfexml", xml}, {"formato", "A4"}, {"modelo", ReadInt(*doc, "modelo")}};
    TCommandNFe nfe = SameSessionCommand<TCommandNFe>();
    nfe.ParaEmpresa(idemp);  // the DANFE is the portal company's: its settings, logo and certificate
    const TServerResponse danfe = nfe.ProcessFiscalDanfe(pedido, ReadInt(*doc, "modelo"));
    // The rendering's own message is passed on, so its reason reaches the customer unchanged.
    if (danfe.Status != rsSuccess) Refuse(danfe.Message);
    const std::string pdf = ReadText(danfe.Data, "pdf_base64");
    // A success status alone is not enough: an answer without the PDF is refused here too.
    if (pdf.empty()) Refuse("VexaFiscal não retornou o PDF");
    // The XML goes along with the PDF in one answer. Its file name uses the row's id, not the
    // invoice number.
    return Ok(
        "DANFE gerado com segurança",
        {{"pdf_base64", pdf}, {"xml", xml}, {"xml_filename", fmt::format("nfe_{}.xml", id)}}
    );
}
