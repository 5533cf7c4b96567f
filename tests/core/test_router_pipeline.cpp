/*
 * Sends commands through the router and the step pipeline and checks the answers, the log lines
 * and the order of the steps. Most tests go through a full request; a few build a family, a step
 * or a registry directly. The audit hook, the tick source, the registered steps, the validator and
 * the metadata cache are shared by the process, so a test that replaces one puts it back or clears
 * it before it ends. Log checks search for commands that carry the test's name, which keeps them
 * apart from other tests' lines.
 */
#include <thread>

#include "core/CoreDb.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uRepositoryValidator.hpp"
#include "server/pipeline/uPipelineRegistry.hpp"
#include "server/steps/uRequestIdStep.hpp"
#include "server/steps/uSteps.hpp"
#include "server/uModuleTable.hpp"

namespace {
using TRouter = TCoreDbTest;

TEST_F(TRouter, UnknownModuleAndUnbuiltFamily) {
    const ordered_json unknown = Request("Desconhecido.listar");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Módulo não encontrado: Desconhecido");
    // A module routed to no family yet (families land one by one).
    RegisterExtraModule("semfamilia", nullptr);
    const ordered_json unbuilt = Request("semfamilia.listar");
    EXPECT_EQ(unbuilt["status"], "invalid_command");
    EXPECT_EQ(unbuilt["message"], "Comando não reconhecido: semfamilia.listar");
    // Here the module does have a family, and the unknown action gets the same text as a module
    // without one.
    const ordered_json action = Request("teste.Nada");
    EXPECT_EQ(action["message"], "Comando não reconhecido: teste.Nada");
}

TEST_F(TRouter, CommandWithoutTokenOrDirectCredentialsHasNoConnection) {
    // The family is called without the router, so the error carries its own "Erro: " prefix and
    // not the router's.
    TCommandTeste family(*Sessions, *Pool, "");
    const TServerResponse r = family.Execute("teste.query", {{"sql", "SELECT 1"}});
    EXPECT_EQ(r.Status, rsError);
    EXPECT_EQ(r.Message, "Erro: Conexão não disponível");
}

TEST_F(TRouter, StatusModuleAnswersItself) {
    const ordered_json r = Request("status.qualquer");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Servidor operacional");
    EXPECT_TRUE(r["data"]["active_sessions"].is_number_integer());
    EXPECT_TRUE(r["data"]["uptime_minutes"].is_number_integer());
    EXPECT_EQ(r["data"]["server_time"].get<std::string>().size(), 19u);
}

TEST_F(TRouter, FamilyExceptionGetsTheRouterPrefix) {
    // The exception escapes the family, and the router turns it into an error answer with its own
    // prefix.
    const ordered_json r = Request("teste.explodir");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Erro ao rotear comando: explodiu fora do despacho");
}

// The hook is installed as a plain function, so its count lives in a global that the test sets to
// zero first.
std::atomic<int> GAuditCalls{0};
void CountingAudit(const TFamilyArgs&, std::string_view, const ordered_json&, const TServerResponse&) {
    ++GAuditCalls;
}
void FailingAudit(const TFamilyArgs&, std::string_view, const ordered_json&, const TServerResponse&) {
    throw std::runtime_error("auditoria indisponível");
}

TEST_F(TRouter, AuditHookRunsOnceAndNeverChangesTheAnswer) {
    SetAuditHook(&CountingAudit);
    GAuditCalls = 0;
    Request("teste.scalar", {{"sql", "SELECT 1"}});
    Request("teste.Nada");  // routed to the family, answered by it
    Request("status.x");    // answered by the router itself
    Request("Desconhecido.x");
    // Only the two commands that reached a family count, even though one of them named an unknown
    // action.
    EXPECT_EQ(GAuditCalls, 2);
    SetAuditHook(&FailingAudit);
    const ordered_json r = Request("teste.scalar", {{"sql", "SELECT 5"}});
    // Removed at once, so that later requests don't run the throwing hook.
    SetAuditHook(nullptr);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["data"]["value"], 5);
}

TEST_F(TRouter, SlowRequestIsLoggedAtThreeSeconds) {
    // With the tick source replaced, the elapsed time is exact and the test doesn't wait: 3000 ms
    // is logged as slow, 2999 ms leaves no line.
    SetPipelineTickSource(&TesteTicks);
    const std::string slow = "teste.avancar." + Name + "_lento";
    const std::string quick = "teste.avancar." + Name + "_rapido";
    Request(slow, {{"ms", 3000}});
    Request(quick, {{"ms", 2999}});
    SetPipelineTickSource(nullptr);
    EXPECT_EQ(CountInLog("[Pipeline] LENTO     " + slow + " | 3000 ms"), 1);
    EXPECT_EQ(CountInLog(quick), 0);
}

// The name returned here is what the log shows in brackets, both in the pipeline's line and in the
// step's own.
class TFailingStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext&) override { throw std::runtime_error("passo quebrou"); }
    std::string_view StepName() const override { return "Quebra"; }
    std::string_view Capability() const override { return "Teste"; }
};

TEST_F(TRouter, StepFailureAbortsBeforeExecutionAndMetricsStillRun) {
    RegisterPipelineStep<TFailingStep>(45);
    GPipeline().LoadRegisteredSteps();
    const std::string command = "teste.avancar." + Name + "_abortado";
    const ordered_json r = Request(command);
    // Clearing drops the built-in steps too, so they are registered again. The pipeline must then
    // reload, or it would go on running the failing step.
    GPipelineRegistry().Clear();
    RegisterBuiltinSteps();
    GPipeline().LoadRegisteredSteps();
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Pipeline não produziu resposta");
    const std::string log = ReadServerLog();
    const size_t at = log.find("[Pipeline] ABORTADO  " + command + " | ");
    // Fatal on purpose: with npos, the substr below would throw instead of reporting a missing
    // line.
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The elapsed time varies, so only the start and the end of the line are compared.
    EXPECT_TRUE(line.ends_with(" ms | [Quebra] passo quebrou")) << line;
    EXPECT_GE(CountInLog("[Pipeline/Quebra] passo quebrou"), 1);
}

TEST(Pipeline, BuiltinStepsInOrder) {
    LoadPipeline();
    EXPECT_EQ(GPipeline().Count(), 8);
    EXPECT_EQ(
        GPipeline().ListCapabilities(),
        "RequestId,Logging,Metadata,RepositoryValidator,TypeGuard,Transaction,Execute,Metrics"
    );
}

TEST(Pipeline, RequestIdsAreSixteenUpperHexDigitsAndDiffer) {
    const ordered_json params = ordered_json::object();
    TClientSessionManager sessions(30, 5, 720);
    TDatabaseManager pool("localhost", 5432);
    // Both contexts have equal inputs, so the difference between the ids can only come from the
    // step.
    TPipelineContext a("x.y", "", params, sessions, pool), b("x.y", "", params, sessions, pool);
    TRequestIdStep step;
    step.Execute(a);
    step.Execute(b);
    EXPECT_NE(a.RequestId, b.RequestId);
    for (const std::string& id : {a.RequestId, b.RequestId}) {
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    }
}

TEST(Pipeline, EqualOrdersKeepRegistrationOrder) {
    TPipelineRegistry reg;
    // The factories return null because this test compares them and doesn't call them.
    const TStepFactory a = [] { return std::unique_ptr<TPipelineStepBase>(); };
    const TStepFactory b = [] { return std::unique_ptr<TPipelineStepBase>(); };
    reg.Register(b, 20);
    reg.Register(a, 10);
    reg.Register(b, 10);
    // Registered as b 20, a 10, b 10, they come out as a 10, b 10, b 20: sorted by order, with a
    // before b because it was registered first.
    EXPECT_EQ(reg.EntryAt(0).Create, a);
    EXPECT_EQ(reg.EntryAt(1).Create, b);
    EXPECT_EQ(reg.EntryAt(2).Order, 20);
}

TEST_F(TRouter, SchemaErrorsAreReportedOncePerProcess) {
    GValidator = std::make_unique<TRepositoryValidator>();
    const std::string command = "TCommandTeste_" + Name;
    GValidator->Declare(command, "uCommandTeste", "public", "tabela_ausente", {"cod"});
    GValidator->Declare(command, "uCommandTeste", "public", "presente", {"cod", "coluna_ausente_" + Name});
    GValidator->Declare(command, "uCommandTeste", "PUBLIC", "Presente", {"COD"});  // merged into the same table
    GMetadata = std::make_unique<TMetadataCache>();
    // Set before the first request, so that the callback is in place when the metadata is loaded.
    GMetadata->SetOnLoaded(OnMetadataLoaded);
    Tenant().ExecScript("CREATE TABLE public.presente (cod int PRIMARY KEY)");

    Request("teste.scalar", {{"sql", "SELECT 1"}});
    Request("teste.scalar", {{"sql", "SELECT 2"}});
    EXPECT_TRUE(GMetadata->Loaded());
    const TColumnMeta* col = GMetadata->GetColumn("PUBLIC", "Presente", "COD");
    ASSERT_NE(col, nullptr);
    EXPECT_TRUE(col->IsPrimaryKey);
    EXPECT_EQ(col->DataType, "integer");
    ASSERT_EQ(GValidator->Decls().size(), 1u);
    // Three declarations give two tables, since schema and table names are matched without regard
    // to case.
    EXPECT_EQ(GValidator->Decls()[0].Tables.size(), 2u);
    GMetadata.reset();
    GValidator.reset();

    // The two issues are the missing table and the missing column; a second report by the second
    // request would make it four.
    EXPECT_EQ(CountInLog("   Comando : " + command), 2);  // one per issue, written once
    EXPECT_EQ(CountInLog("   Campo   : coluna_ausente_" + Name), 1);
}
}  // namespace
