/*
 * Defines what travels through the pipeline and what a step must offer. One TPipelineContext is
 * built per request; steps fill in its ids, command and response, or call Abort, and its report
 * collects timings. Step objects are shared between threads, so a step writes its results to the
 * context and not to its own fields.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uservertypes.hpp"

class TClientSessionManager;
class TDatabaseManager;
struct TPipelineContext;

// Milliseconds of the clock the pipeline times requests with; tests install their own.
using TTickSource = uint64_t (*)();
uint64_t PipelineTicks();
void SetPipelineTickSource(TTickSource source);  // null restores the monotonic clock

// The executor of a request.
class ICommand {
public:
    // Needed because the context owns its command through a pointer to this base.
    virtual ~ICommand() = default;
    virtual TServerResponse Execute(TPipelineContext& ctx) = 0;
};

// Calls a (command, token, parameters) function with the context's values.
class TCommandFuncAdapter : public ICommand {
public:
    using TFunc = std::function<TServerResponse(const std::string&, const std::string&, const ordered_json&)>;
    explicit TCommandFuncAdapter(TFunc func) : FFunc(std::move(func)) {}
    TServerResponse Execute(TPipelineContext& ctx) override;

private:
    TFunc FFunc;
};

struct TStepTiming {
    std::string Name;
    std::string Capability;
    int64_t ElapsedMs = 0;
};

class TExecutionReport {
public:
    explicit TExecutionReport(uint64_t startTick) : FStartTick(startTick) {}
    void AddStep(std::string_view name, std::string_view capability, int64_t ms);
    // Measured up to the call, so the value grows until the request ends.
    int64_t TotalMs() const { return static_cast<int64_t>(PipelineTicks() - FStartTick); }
    std::string Summary() const;
    const std::vector<TStepTiming>& Steps() const { return FSteps; }

    std::string RequestId;
    std::string CommandName;
    int EmpresaID = 0;
    int SqlCount = 0, InsertCount = 0, UpdateCount = 0, SelectCount = 0, RowsAffected = 0, Warnings = 0, Errors = 0;
    bool Aborted = false;
    std::string ErrorMessage;

private:
    std::vector<TStepTiming> FSteps;
    uint64_t FStartTick;
};

// Everything of one request; the pipeline and its steps keep no per-request state.
struct TPipelineContext {
    // StartTick is declared before Report and is therefore initialised first; swapping the two
    // members would hand the report an unset start. The report and the context thus count from the
    // same tick.
    TPipelineContext(
        std::string command,
        std::string token,
        const ordered_json& params,
        TClientSessionManager& sessions,
        TDatabaseManager& pool
    )
        : CommandName(std::move(command)),
          Token(std::move(token)),
          Params(params),
          SessionMgr(sessions),
          DbMgr(pool),
          StartTick(PipelineTicks()),
          Report(StartTick) {}

    // Does not stop the running step: it only sets the flag that Run tests, so a step should
    // return after calling it. A later call replaces the earlier reason and code.
    void Abort(std::string reason, int code) {
        Aborted = true;
        ErrorMessage = std::move(reason);
        ErrorCode = code;
    }

    std::string RequestId;
    std::string CommandName;
    std::string Token;
    int UserID = 0;
    int EmpresaID = 0;
    std::string ClientID;
    // A reference, not a copy: the caller's parameters must outlive the context.
    const ordered_json& Params;
    // Empty until a step sets it, so an aborted request may end without a response.
    std::optional<TServerResponse> Response;
    TClientSessionManager& SessionMgr;
    TDatabaseManager& DbMgr;
    // Must be set before the execute step runs, which otherwise aborts with code 500.
    std::unique_ptr<ICommand> Command;
    uint64_t StartTick;
    TExecutionReport Report;
    bool Aborted = false;
    int ErrorCode = 0;
    std::string ErrorMessage;
};

class TPipelineStepBase {
public:
    virtual ~TPipelineStepBase() = default;
    // For each step Run calls BeforeExecute, Execute and AfterExecute in that order; an exception
    // from one of them goes to OnError and skips the rest.
    virtual void BeforeExecute(TPipelineContext&) {}
    virtual void Execute(TPipelineContext& ctx) = 0;
    virtual void AfterExecute(TPipelineContext&) {}
    // Logs the failure and aborts the request with the step's name in brackets.
    virtual void OnError(TPipelineContext& ctx, const std::exception& e);
    virtual std::string_view StepName() const = 0;
    virtual std::string_view Capability() const = 0;
    // Return true for steps that must also see failed requests; with false, Run passes over the
    // step once the request is aborted.
    virtual bool RunWhenAborted() const { return false; }
};
