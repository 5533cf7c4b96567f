/*
 * Maps the text of a command to the factory that builds its handler, and holds the replaceable
 * hook that audits commands. A lookup lower-cases the command, takes the part before the first dot
 * as the module, then tries the routes registered at run time, the constant table and last the
 * built-in status module. The answer carries a kind, a class name and a factory pointer; nothing
 * is constructed during the lookup. The list of extra routes has no lock, so registration has to
 * be over before lookups run on other threads. The audit hook is atomic and can be swapped at any
 * time.
 */
#include "server/uModuleTable.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "commands/finance/uCommandCCusto.hpp"
#include "commands/finance/uCommandCntFin.hpp"
#include "commands/finance/uCommandConciliacao.hpp"
#include "commands/finance/uCommandDRE.hpp"
#include "commands/finance/uCommandDocumentoFinanceiro.hpp"
#include "commands/finance/uCommandExtrato.hpp"
#include "commands/finance/uCommandFluxoCaixa.hpp"
#include "commands/finance/uCommandHistPad.hpp"
#include "commands/finance/uCommandPlanoContas.hpp"
#include "commands/finance/uCommandPrevisao.hpp"
#include "commands/finance/uCommandSetor.hpp"
#include "commands/finance/ucommanddashboardfinanceiro.hpp"
#include "commands/fiscal/uCommandCTe.hpp"
#include "commands/fiscal/uCommandFiscal.hpp"
#include "commands/fiscal/uCommandMDFe.hpp"
#include "commands/fiscal/uCommandNFSe.hpp"
#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uCommandNFeCns.hpp"
#include "commands/fiscal/uCommandTributacaoMensal.hpp"
#include "commands/identity/uCommandAuditoria.hpp"
#include "commands/identity/uCommandAuth.hpp"
#include "commands/identity/uCommandCertificado.hpp"
#include "commands/identity/uCommandEmpresa.hpp"
#include "commands/identity/uCommandEmpresaMgr.hpp"
#include "commands/identity/uCommandImpressora.hpp"
#include "commands/identity/uCommandNotificacoes.hpp"
#include "commands/identity/uCommandSchemaMigration.hpp"
#include "commands/identity/uCommandSistemaDiag.hpp"
#include "commands/identity/uCommandUsuario.hpp"
#include "commands/identity/ucommandparametros.hpp"
#include "commands/master/uCommandCFOP.hpp"
#include "commands/master/uCommandCSTICMS.hpp"
#include "commands/master/uCommandCSTIPI.hpp"
#include "commands/master/uCommandCSTPISCOFINS.hpp"
#include "commands/master/uCommandCliente.hpp"
#include "commands/master/uCommandClienteGrupo.hpp"
#include "commands/master/uCommandColaborador.hpp"
#include "commands/master/uCommandFabrCnt.hpp"
#include "commands/master/uCommandFornecedor.hpp"
#include "commands/master/uCommandGeral.hpp"
#include "commands/master/uCommandLocEstq.hpp"
#include "commands/master/uCommandLookup.hpp"
#include "commands/master/uCommandLoteFab.hpp"
#include "commands/master/uCommandMuncp.hpp"
#include "commands/master/uCommandOrigemPrd.hpp"
#include "commands/master/uCommandPrazoPgto.hpp"
#include "commands/master/uCommandProduto.hpp"
#include "commands/master/uCommandProdutoFornecedores.hpp"
#include "commands/master/uCommandSitPrd.hpp"
#include "commands/master/uCommandTbPrc.hpp"
#include "commands/master/uCommandTipDoc.hpp"
#include "commands/master/uCommandTpMv.hpp"
#include "commands/master/uCommandTrib.hpp"
#include "commands/master/uCommandUF.hpp"
#include "commands/master/uCommandUnd.hpp"
#include "commands/master/uCommandVeiculo.hpp"
#include "commands/portal/uCommandCaixaEntrada.hpp"
#include "commands/portal/uCommandPortal.hpp"
#include "commands/purchasing/uCommandCompras.hpp"
#include "commands/purchasing/uCommandCotacao.hpp"
#include "commands/purchasing/uCommandDashboardCompras.hpp"
#include "commands/purchasing/uCommandEntradaCompra.hpp"
#include "commands/purchasing/uCommandNFeEntrada.hpp"
#include "commands/sales/uCommandCaixa.hpp"
#include "commands/sales/uCommandCobrancaPix.hpp"
#include "commands/sales/uCommandDashboardComercial.hpp"
#include "commands/sales/uCommandPDV.hpp"
#include "commands/sales/uCommandPedidoVenda.hpp"
#include "commands/sales/uCommandPixConfig.hpp"
#include "commands/sales/uCommandTEF.hpp"
#include "commands/services/uCommandAgenda.hpp"
#include "commands/services/uCommandOS.hpp"
#include "commands/services/uCommandOSChecklist.hpp"
#include "commands/services/uCommandOSEtapa.hpp"
#include "commands/services/uCommandOSFoto.hpp"
#include "commands/services/uCommandOSModelo.hpp"
#include "commands/services/uCommandOSRender.hpp"
#include "commands/services/uCommandOSRuntime.hpp"
#include "commands/services/uCommandOSWorkflow.hpp"
#include "commands/stock/uCommandDashboardEstoque.hpp"
#include "commands/stock/uCommandEstoque.hpp"
#include "commands/stock/uCommandInventario.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uClientSession.hpp"
#include "core/uplatform.hpp"

namespace {
// Has the same signature as MakeFamily so that its address fits the Factory column, but passes two
// arguments more: the start time carried in the args and the count of active sessions. The count
// is asked for on each construction, so every handler built here gets the figure of that moment.
std::unique_ptr<TCommandBase> MakeSistemaDiag(const TFamilyArgs& a) {
    return std::make_unique<TCommandSistemaDiag>(
        a.Sessions, a.Pool, a.Token, a.StartTime, a.Sessions.GetActiveSessionCount()
    );
}

// The program's top-level command vocabulary, first match wins. A family plugs in by replacing its nullptr
// with &MakeFamily<TCommandX> (or a factory of its own for constructors that take more).
constexpr TModuleRoute kModuleTable[] = {
    {"auth", "", "TCommandAuth", &MakeFamily<TCommandAuth>},
    {"empresa", "", "TCommandEmpresa", &MakeFamily<TCommandEmpresa>},
    {"usuario", "", "TCommandUsuario", &MakeFamily<TCommandUsuario>},
    {"parametros", "", "TCommandParametros", &MakeFamily<TCommandParametros>},
    {"dashboard", "", "TCommandDashboardComercial", &MakeFamily<TCommandDashboardComercial>},
    {"comercial", "", "TCommandDashboardComercial", &MakeFamily<TCommandDashboardComercial>},
    {"financeiro", "", "TCommandDashboardFinanceiro", &MakeFamily<TCommandDashboardFinanceiro>},
    {"pdv", "", "TCommandPDV", &MakeFamily<TCommandPDV>},
    {"cliente", "", "TCommandCliente", &MakeFamily<TCommandCliente>},
    {"portal", "", "TCommandPortal", &MakeFamily<TCommandPortal>},
    {"produto", ".fornecedores.", "TCommandProdutoFornecedores", &MakeFamily<TCommandProdutoFornecedores>},
    {"produto", "", "TCommandProduto", &MakeFamily<TCommandProduto>},
    {"estoque", ".dashboard_", "TCommandDashboardEstoque", &MakeFamily<TCommandDashboardEstoque>},
    {"estoque", "", "TCommandEstoque", &MakeFamily<TCommandEstoque>},
    {"compras", ".dashboard_", "TCommandDashboardCompras", &MakeFamily<TCommandDashboardCompras>},
    {"compras", "compras.dashboard", "TCommandDashboardCompras", &MakeFamily<TCommandDashboardCompras>, true},
    {"compras", "", "TCommandCompras", &MakeFamily<TCommandCompras>},
    {"inventario", "", "TCommandInventario", &MakeFamily<TCommandInventario>},
    {"entrada", "", "TCommandEntradaCompra", &MakeFamily<TCommandEntradaCompra>},
    {"caixa", "", "TCommandCaixa", &MakeFamily<TCommandCaixa>},
    {"clientegrupo", "", "TCommandClienteGrupo", &MakeFamily<TCommandClienteGrupo>},
    {"cntfin", "", "TCommandCntFin", &MakeFamily<TCommandCntFin>},
    {"cobranca", "", "TCommandCobrancaBancaria", nullptr},
    {"previsao", "", "TCommandPrevisao", &MakeFamily<TCommandPrevisao>},
    {"extrato", "", "TCommandExtrato", &MakeFamily<TCommandExtrato>},
    {"fluxocaixa", "", "TCommandFluxoCaixa", &MakeFamily<TCommandFluxoCaixa>},
    {"dre", "", "TCommandDRE", &MakeFamily<TCommandDRE>},
    {"conciliacao", "", "TCommandConciliacao", &MakeFamily<TCommandConciliacao>},
    {"ccusto", "", "TCommandCCusto", &MakeFamily<TCommandCCusto>},
    {"planocontas", "", "TCommandPlanoContas", &MakeFamily<TCommandPlanoContas>},
    {"setor", "", "TCommandSetor", &MakeFamily<TCommandSetor>},
    {"histpad", "", "TCommandHistPad", &MakeFamily<TCommandHistPad>},
    {"cobrancapix", "", "TCommandCobrancaPix", &MakeFamily<TCommandCobrancaPix>},
    {"pixconfig", "", "TCommandPixConfig", &MakeFamily<TCommandPixConfig>},
    {"nfe", "", "TCommandNFe", &MakeFamily<TCommandNFe>},
    {"nfce", "", "TCommandNFe", &MakeFamily<TCommandNFe>},
    {"nfecns", "", "TCommandNFeCns", &MakeFamily<TCommandNFeCns>},
    {"cfop", "", "TCommandCFOP", &MakeFamily<TCommandCFOP>},
    {"origemprd", "", "TCommandOrigemPrd", &MakeFamily<TCommandOrigemPrd>},
    {"cstipi", "", "TCommandCSTIPI", &MakeFamily<TCommandCSTIPI>},
    {"csticms", "", "TCommandCSTICMS", &MakeFamily<TCommandCSTICMS>},
    {"trib", "", "TCommandTrib", &MakeFamily<TCommandTrib>},
    {"cstpiscofins", "", "TCommandCSTPISCOFINS", &MakeFamily<TCommandCSTPISCOFINS>},
    {"locestq", "", "TCommandLocEstq", &MakeFamily<TCommandLocEstq>},
    {"tipdoc", "", "TCommandTipDoc", &MakeFamily<TCommandTipDoc>},
    {"und", "", "TCommandUnd", &MakeFamily<TCommandUnd>},
    {"tpmv", "", "TCommandTpMv", &MakeFamily<TCommandTpMv>},
    {"fabrcnt", "", "TCommandFabrCnt", &MakeFamily<TCommandFabrCnt>},
    {"lotefab", "", "TCommandLoteFab", &MakeFamily<TCommandLoteFab>},
    {"sitprd", "", "TCommandSitPrd", &MakeFamily<TCommandSitPrd>},
    {"uf", "", "TCommandUF", &MakeFamily<TCommandUF>},
    {"muncp", "", "TCommandMuncp", &MakeFamily<TCommandMuncp>},
    {"geral", "", "TCommandGeral", &MakeFamily<TCommandGeral>},
    {"tbprc", "", "TCommandTbPrc", &MakeFamily<TCommandTbPrc>},
    {"fornecedor", "", "TCommandFornecedor", &MakeFamily<TCommandFornecedor>},
    {"cotacao", "", "TCommandCotacao", &MakeFamily<TCommandCotacao>},
    {"nfeentrada", "", "TCommandNFeEntrada", &MakeFamily<TCommandNFeEntrada>},
    {"empresamgr", "", "TCommandEmpresaMgr", &MakeFamily<TCommandEmpresaMgr>},
    {"certificado", "", "TCommandCertificado", &MakeFamily<TCommandCertificado>},
    {"fiscal", "", "TCommandFiscal", &MakeFamily<TCommandFiscal>},
    {"impressora", "", "TCommandImpressora", &MakeFamily<TCommandImpressora>},
    {"pedido", "", "TCommandPedidoVenda", &MakeFamily<TCommandPedidoVenda>},
    {"prazo", "", "TCommandPrazoPgto", &MakeFamily<TCommandPrazoPgto>},
    {"mdfe", "", "TCommandMDFe", &MakeFamily<TCommandMDFe>},
    {"cte", "", "TCommandCTe", &MakeFamily<TCommandCTe>},
    {"nfse", "", "TCommandNFSe", &MakeFamily<TCommandNFSe>},
    {"tef", "", "TCommandTEF", &MakeFamily<TCommandTEF>},
    {"agenda", "", "TCommandAgenda", &MakeFamily<TCommandAgenda>},
    {"caixaentrada", "", "TCommandCaixaEntrada", &MakeFamily<TCommandCaixaEntrada>},
    {"docfinanceiro", "", "TCommandDocumentoFinanceiro", &MakeFamily<TCommandDocumentoFinanceiro>},
    {"auditoria", "", "TCommandAuditoria", &MakeFamily<TCommandAuditoria>},
    {"colaborador", "", "TCommandColaborador", &MakeFamily<TCommandColaborador>},
    {"lookup", "", "TCommandLookup", &MakeFamily<TCommandLookup>},
    {"veiculo", "", "TCommandVeiculo", &MakeFamily<TCommandVeiculo>},
    {"os", "", "TCommandOS", &MakeFamily<TCommandOS>},
    {"os_modelo", "", "TCommandOSModelo", &MakeFamily<TCommandOSModelo>},
    {"os_modelo_etapa", "", "TCommandOSEtapa", &MakeFamily<TCommandOSEtapa>},
    {"os_checklist", "", "TCommandOSChecklist", &MakeFamily<TCommandOSChecklist>},
    {"os_campo_tipo", "", "TCommandOSChecklist", &MakeFamily<TCommandOSChecklist>},
    {"os_checklist_opcao", "", "TCommandOSChecklist", &MakeFamily<TCommandOSChecklist>},
    {"os_checklist_regra", "", "TCommandOSChecklist", &MakeFamily<TCommandOSChecklist>},
    {"os_componente", "", "TCommandOSChecklist", &MakeFamily<TCommandOSChecklist>},
    {"os_anexo", "", "TCommandOSWorkflow", &MakeFamily<TCommandOSWorkflow>},
    {"os_workflow", "", "TCommandOSWorkflow", &MakeFamily<TCommandOSWorkflow>},
    {"os_timeline", "", "TCommandOSWorkflow", &MakeFamily<TCommandOSWorkflow>},
    {"os_render", "", "TCommandOSRender", &MakeFamily<TCommandOSRender>},
    {"os_foto", "", "TCommandOSFoto", &MakeFamily<TCommandOSFoto>},
    {"workflow", "", "TCommandOSRuntime", &MakeFamily<TCommandOSRuntime>},
    {"sistema", "", "TCommandSistemaDiag", &MakeSistemaDiag},
    {"schema", "", "TCommandSchemaMigration", &MakeFamily<TCommandSchemaMigration>},
    {"notificacoes", "", "TCommandNotificacoes", &MakeFamily<TCommandNotificacoes>},
    {"tributacaomensal", "", "TCommandTributacaoMensal", &MakeFamily<TCommandTributacaoMensal>},
};

// The module answered by the router itself.
constexpr std::string_view kStatusModule = "status";

// Owns its strings, unlike a table row, whose views point at literals: the names registered are
// lower-cased temporaries that would be gone once the registration returns. Module and
// CommandContains are stored already lower-cased, which lets the lookup compare them directly.
struct TExtraModule {
    std::string Module;
    std::string CommandContains;
    TFamilyFactory Factory;
};
// The list lives inside the function so that it is constructed on first use, whatever the order in
// which static objects of other source files are initialised. The language makes that construction
// thread-safe, but not later reads and writes of the vector.
std::vector<TExtraModule>& ExtraModules() {
    static std::vector<TExtraModule> modules;  // filled by test builds before any request
    return modules;
}

// Most commands are reads: they are turned away before any session lookup.
void RecordAudit(
    const TFamilyArgs& args, std::string_view command, const ordered_json& params, const TServerResponse& response
) {
    if (!TCommandAuditoria::IsRecorded(command)) return;
    TCommandAuditoria audit(args.Sessions, args.Pool, args.Token);
    audit.RegistrarComando(command, params, &response);
}
// Starts at the default recorder and is never set to null, so a caller can invoke what it loads
// without a check. Being atomic, the pointer can be replaced while other threads are reading it.
std::atomic<TAuditHook> GAuditHook{&RecordAudit};
}  // namespace

// Returns a view into the caller's buffer, with its original case: it is valid only as long as the
// command text is, and must be lower-cased before it is compared with a route.
std::string_view CommandModule(std::string_view command) {
    // Without a dot, find gives npos and substr clamps it to the length, so "status" comes back
    // whole. "produto.fornecedores.x" gives "produto", while ".x" gives an empty module, which
    // matches no row of the table.
    return command.substr(0, command.find('.'));
}

// Modules are compared as whole words, not as prefixes: "os_foto.x" has the module "os_foto" and
// never reaches the "os" row, and "cobrancapix.x" does not stop at "cobranca". Only the fragment
// test looks at the rest of the command.
TRouteMatch FindRoute(std::string_view command) {
    const std::string module = ToLowerAscii(CommandModule(command));
    // The whole command is kept, module and dot included, because the fragments are matched
    // against it: ".dashboard_" needs the dot, and an exact row spells out the module as well.
    const std::string lower = ToLowerAscii(command);
    // Extra routes come first, so one can take over a module that the table also has. An empty
    // fragment is found at position 0 of any string and so accepts every command of its module.
    // The class name returned is a view of the stored Module string: a later registration that
    // grows the vector may move that string, so the match must not be kept across it.
    for (const TExtraModule& m : ExtraModules())
        if (m.Module == module && lower.find(m.CommandContains) != std::string::npos)
            return {TRouteKind::rkFamily, m.Module, m.Factory};
    // Row order decides between rows of one module: those with a fragment must stand above the one
    // without, which accepts everything. Were the plain "produto" row placed first,
    // "produto.fornecedores.x" would never reach TCommandProdutoFornecedores.
    for (const TModuleRoute& r : kModuleTable) {
        if (r.Module != module) continue;
        // True means the row is passed over. An exact row wants equality, another row wants its
        // fragment somewhere in the command, and an empty fragment never rejects.
        // "compras.dashboard_x" takes the ".dashboard_" row; "compras.dashboard" lacks the
        // underscore, fails there and is taken by the exact row; "compras.dashboardx" fails both
        // and ends at TCommandCompras.
        if (r.Exact ? lower != r.CommandContains
                    : !r.CommandContains.empty() && lower.find(r.CommandContains) == std::string::npos)
            continue;
        // The factory may be null, as in the "cobranca" row. The kind is still rkFamily and the
        // class name is filled in, which tells a family that is known but not built from an
        // unknown module, so the caller has to test the pointer before calling it.
        return {TRouteKind::rkFamily, r.ClassName, r.Factory};
    }
    // Compares the module alone, so "status.x" is answered like "status". Since this comes last,
    // an extra route registered under that name wins over it.
    if (module == kStatusModule) return {TRouteKind::rkStatus, {}, nullptr};
    // The default member values make this rkUnknownModule with an empty class name and a null
    // factory.
    return {};
}

// Both texts are lower-cased here because the lookup compares them with a lower-cased command; a
// capital left in would make the route unreachable. The module must not contain a dot, since the
// module cut from a command never has one.
void RegisterExtraModule(std::string_view module, TFamilyFactory factory, std::string_view commandContains) {
    const std::string name = ToLowerAscii(module);
    const std::string contains = ToLowerAscii(commandContains);
    std::vector<TExtraModule>& modules = ExtraModules();
    // A route is identified by module and fragment together, so one module can have several routes
    // with different fragments.
    const auto it = std::find_if(modules.begin(), modules.end(), [&](const TExtraModule& m) {
        return m.Module == name && m.CommandContains == contains;
    });
    if (it != modules.end()) {
        // Replacing in place keeps the route's position, and with it its priority among the extra
        // routes.
        it->Factory = factory;
    } else {
        // A new route goes to the end and is tried after the earlier ones. If a module is first
        // registered with an empty fragment and then with ".list", the second route is never
        // reached, so register the narrower one first.
        modules.push_back({name, contains, factory});
    }
}

// Null is turned into the default recorder before the store, which keeps the pointer callable at
// every moment. A thread that loaded the former hook just before the change still runs that one.
void SetAuditHook(TAuditHook hook) {
    GAuditHook.store(hook ? hook : &RecordAudit);
}
TAuditHook AuditHook() {
    return GAuditHook.load();
}
