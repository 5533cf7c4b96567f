#include "server/uAsyncServerHandler.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/uClientSession.hpp"
#include "core/uJsonPrefix.hpp"
#include "core/uJsonTooDeep.hpp"
#include "core/uPasswordHash.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "core/uservertypes.hpp"
#include "database/uDatabaseManager.hpp"
#include "peers/uPeerGate.hpp"
#include "server/uCommandProcessor.hpp"
#include "server/uRequestPool.hpp"
#include "server/uTenantShare.hpp"

namespace {
bool ContainsCompactPingMember(std::string_view line) {
    static constexpr std::string_view kNeedle = R"("command":"ping")";
    if (line.size() < kNeedle.size()) return false;
    for (size_t i = 0; i + kNeedle.size() <= line.size(); ++i) {
        size_t j = 0;
        while (j < kNeedle.size()) {
            char c = line[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kNeedle[j]) break;
            ++j;
        }
        if (j == kNeedle.size()) return true;
    }
    return false;
}
}  // namespace

uint64_t AuthTimeoutMs() {
    return static_cast<uint64_t>(ServerConfig().LoginTimeout) * 1000;
}

std::string OpenedSessionToken(std::string_view answer) {
    if (answer.find("\"token\"") == std::string_view::npos) return {};
    const ordered_json reply = ParseJsonText(answer);
    if (!reply.is_object()) return {};
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return {};
    const auto opened = data->find("token");
    if (opened == data->end() || !opened->is_string()) return {};
    return opened->get<std::string>();
}

bool IsCompactPing(std::string_view line) {
    // The blank-free member is a cheap pre-filter; the answer is only given when "command" at the top level
    // is the ping, never for a match inside "data".
    if (!ContainsCompactPingMember(line)) return false;
    const ordered_json root = ParseJsonText(line);
    if (!root.is_object()) return false;
    const auto it = root.find("command");
    if (it == root.end() || !it->is_string()) return false;
    return ToLowerAscii(it->get_ref<const std::string&>()) == "ping";
}

TLineSession::TLineSession(
    TClientSessionManager& sessions, TCommandProcessor& processor, std::string remoteIP, TTickClock tick
)
    : FSessions(sessions),
      FProcessor(processor),
      FRemoteIP(std::move(remoteIP)),
      FTick(std::move(tick)),
      FRateFilledAt(FTick()),
      FAuthDeadline(FRateFilledAt + AuthTimeoutMs()) {}

TLineSession::TResult TLineSession::OnRead(std::string_view bytes, std::string& out) {
    if (Append(bytes) == TResult::Close) return TResult::Close;
    std::string request;
    for (;;) {
        const TResult r = Next(out, request);
        if (r != TResult::Dispatch) return r;
        const std::string answer = FProcessor.ProcessRequest(request);
        NoteAnswer(answer);
        out += answer;
        out.push_back('\n');
    }
}

TLineSession::TResult TLineSession::Append(std::string_view bytes) {
    if (FRefused) return TResult::Continue;  // a read already under way: dropped
    FBuffer.append(bytes);
    if (FBuffer.size() > MAX_LINE_BUFFER) {
        Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
        FBuffer.clear();
        FScanFrom = 0;
        FUnfinished = 0;
        return TResult::Close;
    }
    // Lines count against the rate limit when they arrive, not when they are handled: lines that waited
    // behind a slow request are not a burst. The lines of one read arrived together.
    bool refilled = false;
    const size_t base = FBuffer.size() - bytes.size();
    for (size_t i = 0; i < bytes.size();) {
        const size_t lf = bytes.find('\n', i);
        const size_t start = base + i - FUnfinished;  // where this line began in FBuffer
        FUnfinished += (lf == std::string_view::npos ? bytes.size() : lf) - i;
        if (!FVouched && FUnfinished > kMaxLineBeforeLogin && !VouchLine(start)) {
            Logger().Warningf(
                "Linha acima de {} KiB sem token válido antes do login — desconectando: {}",
                kMaxLineBeforeLogin / 1024,
                FRemoteIP
            );
            RefuseFrom(
                start, fmt::format("Linha excede o máximo de {} KiB antes do login", kMaxLineBeforeLogin / 1024)
            );
            return TResult::Continue;
        }
        if (lf == std::string_view::npos) {
            if (!FLineStarted) FLineStartedAt = FTick();  // a new line's first byte: its time starts
            FLineStarted = true;
            break;
        }
        ++FLinesArrived;
        const bool empty = !FLineStarted && lf == i;  // empty lines are not counted
        FLineStarted = false;
        FUnfinished = 0;
        FVouched = false;
        i = lf + 1;
        if (empty) continue;
        if (!refilled) {
            RefillRateBucket();
            refilled = true;
        }
        if (FRateBucket >= kRateLine) {
            FRateBucket -= kRateLine;
        } else if (FRateCloseAt == 0) {
            FRateCloseAt = FLinesArrived;
        }
    }
    return TResult::Continue;
}

bool TLineSession::VouchLine(size_t start) {
    // Read once per line, when it passes the bound, and only its first kMaxLineBeforeLogin bytes: a request line
    // names its token first thing. A connection whose login was answered with a token counts as logged in while
    // that session lives (its next request may carry the token anywhere). So does a bound connection: once its
    // session has ended (a logout), its lines are held as before a login.
    const auto live = [this](const std::string& t) {
        return !t.empty() && (FVouchGate ? FVouchGate(t) : FSessions.GetClientInfo(t) != nullptr);
    };
    if (FAuthenticated && live(FToken)) return FVouched = true;
    const std::optional<std::string> token =
        PlainTopLevelString(std::string_view(FBuffer).substr(start, kMaxLineBeforeLogin), "token");
    FVouched = (token && live(*token)) || live(FLoginToken);
    return FVouched;
}

void TLineSession::NoteAnswer(std::string_view answer) {
    // A bound connection whose session ended may log in again: that new session vouches for its lines as a first
    // login's does. A failed login leaves it as it was.
    if (FAuthenticated && FSessions.GetClientInfo(FToken) != nullptr) return;
    if (std::string token = OpenedSessionToken(answer); !token.empty()) FLoginToken = std::move(token);
}

void TLineSession::Refuse(std::string_view message) {
    RefuseFrom(FBuffer.size() - FUnfinished, message);
}

void TLineSession::RefuseFrom(size_t start, std::string_view message) {
    if (FRefused) return;
    FRefused = true;
    FBuffer.resize(start);
    FScanFrom = std::min(FScanFrom, FBuffer.size());
    FUnfinished = 0;
    FLineStarted = false;
    FRefusal = TServerResponse(rsError, std::string(message)).ToJSON();
}

void TLineSession::RefillRateBucket() {
    const uint64_t now = FTick();
    const uint64_t elapsed = now > FRateFilledAt ? now - FRateFilledAt : 0;
    FRateFilledAt = std::max(now, FRateFilledAt);
    // A second refills the whole bucket: no larger product is ever formed.
    FRateBucket = elapsed >= 1000 ? kRateFull
                                  : std::min(kRateFull, FRateBucket + static_cast<int64_t>(elapsed) * MAX_REQ_PER_SEC);
}

TLineSession::TResult TLineSession::Next(std::string& out, std::string& request) {
    size_t start = 0;
    size_t lf;
    TResult result = TResult::Continue;
    while ((lf = FBuffer.find('\n', std::max(start, FScanFrom))) != std::string::npos) {
        std::string_view line(FBuffer.data() + start, lf - start);
        // A lone CR stays a one-byte line (and so closes the connection as not starting with "{").
        if (line.size() > 1 && line.back() == '\r') line.remove_suffix(1);
        start = lf + 1;
        result = ProcessLine(line, out, request);
        if (result != TResult::Continue) break;
    }
    FBuffer.erase(0, start);
    // After a dispatched line the rest may hold complete lines; otherwise no LF is left in the buffer.
    FScanFrom = result == TResult::Continue ? FBuffer.size() : 0;
    if (result == TResult::Continue && FRefused) {
        if (!FRefusal.empty()) out += std::exchange(FRefusal, {}) + '\n';
        return TResult::Close;
    }
    return result;
}

TLineSession::TResult TLineSession::ProcessLine(std::string_view line, std::string& out, std::string& request) {
    try {
        ++FLinesHandled;
        if (!FAuthenticated && FTick() > FAuthDeadline) return TResult::Close;
        if (FLinesHandled == FRateCloseAt) {
            Logger().Warning("Rate limit excedido — desconectando: " + FRemoteIP);
            return TResult::Close;
        }
        if (line.empty()) return TResult::Continue;

        if (line.front() != '{') return TResult::Close;

        if (!FAuthenticated) {
            // Invalid JSON closes an unauthenticated connection. A line nesting past the limit or holding more
            // values than a line may was read whole and is answered as on a logged-in connection (its token is not
            // looked for in it); the connection goes on. Such a line is the first after a login as often as not.
            ordered_json root;
            try {
                root = ParseJsonTextOrThrow(line);
            } catch (const TJsonPastBounds& e) {
                out += TServerResponse(rsError, std::string("Erro ao processar: ") + e.what()).ToJSON();
                out.push_back('\n');
                return TResult::Continue;
            }
            std::string token;
            if (root.is_object())
                if (const auto it = root.find("token"); it != root.end() && it->is_string())
                    token = it->get<std::string>();
            if (!token.empty()) {
                if (!FSessions.ValidateToken(token)) return TResult::Close;
                // Refused before it is bound: closing this connection must not end the session.
                if (const TBind bind = FTokenGate ? FTokenGate(token) : TBind::Admitted; bind != TBind::Admitted) {
                    const bool user = bind == TBind::UserFull;
                    Logger().Warning(
                        std::string(
                            user ? "Limite de conexões do usuário atingido" : "Limite de conexões da sessão atingido"
                        ) +
                        " — desconectando: " + FRemoteIP
                    );
                    out += TServerResponse(
                               rsError,
                               user ? "Limite de conexões abertas deste usuário atingido"
                                    : "Limite de conexões abertas desta sessão atingido"
                    )
                               .ToJSON();
                    out.push_back('\n');
                    return TResult::Close;
                }
                FToken = std::move(token);
                FAuthenticated = true;
            }
        }
        if (FAuthenticated && !FToken.empty()) FSessions.UpdateActivity(FToken);

        if (!IsCompactPing(line)) {
            request.assign(line);
            return TResult::Dispatch;
        }
        out.append(kCompactPong);
        out.push_back('\n');
        return TResult::Continue;
    } catch (const std::exception& e) {
        Logger().Errorf("ProcessLine [{}]: {}", ExceptionClassName(e), LogSafeWhat(e));
        return TResult::Close;
    }
}

namespace {
std::string RemoteAddress(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}
}  // namespace

TTarlixConnection::TTarlixConnection(TTarlixAsyncServer& server, asio::ip::tcp::socket socket)
    : FServer(server),
      FSocket(std::move(socket)),
      FAuthTimer(FSocket.get_executor()),
      FWriteTimer(FSocket.get_executor()),
      FParkTimer(FSocket.get_executor()),
      FLineTimer(FSocket.get_executor()),
      FReadBuf(65536),
      FRemoteIP(RemoteAddress(FSocket)) {
    std::error_code ec;
    FSocket.set_option(asio::ip::tcp::no_delay(true), ec);
    FSocket.non_blocking(true, ec);  // answers are first written at once
    FLines = std::make_unique<TLineSession>(server.SessionMgr, server.CmdProcessor, FRemoteIP);
    FLines->SetLineTimeout(server.LineTimeoutMs);
    // Runs with FLock held (inside the line's handling).
    FLines->SetTokenGate([this](const std::string& token) { return FServer.BindSession(this, token); });
    FLines->SetVouchGate([this](const std::string& token) { return FServer.VouchSession(this, token); });
}

void TTarlixConnection::Start() {
    const std::lock_guard lock(FLock);
    if (FClosed) return;  // the stop closed it first: a timer now would hold the network threads up
    // An unauthenticated connection goes 15 s after connecting, whatever it sends meanwhile, but never leaves a
    // request it sent without an answer line.
    ArmAuthTimerLocked(FStarted + std::chrono::milliseconds(AuthTimeoutMs()));
    DoReadLocked();
}

void TTarlixConnection::ArmAuthTimerLocked(std::chrono::steady_clock::time_point at) {
    FAuthTimer.expires_at(at);
    FAuthTimer.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->OnAuthDeadline();
    });
}

void TTarlixConnection::OnAuthDeadline() {
    std::optional<TLoginKey> turn;
    {
        const std::lock_guard lock(FLock);
        if (FClosed || FLines->Authenticated()) return;
        FAuthExpired = true;
        const auto now = std::chrono::steady_clock::now();
        const auto last = FStarted + std::chrono::milliseconds(AuthTimeoutMs()) + kLateAnswerGrace;
        if (FInRequest && FQueued != 0) {
            // No request thread has taken the line: it is answered here, on the network thread, and a turn or a
            // place in the queue of hashes held for it goes to the next one waiting. Nobody else touches the line's
            // own fields while it is queued.
            FQueued = 0;
            FInRequest = false;
            FTurnWaits = 0;
            turn = std::exchange(FParkedOn, std::nullopt);
            FOut += TServerResponse(rsError, std::string(kRequisicoesOcupadas)).ToJSON();
            FOut.push_back('\n');
            PumpLocked(nullptr);  // writes it, then closes
        } else if (FInRequest && now < last) {
            // Being run (a password check ends in a few seconds), or parked until its own deadline answers it.
            ArmAuthTimerLocked(std::min(now + kLateAnswerPoll, last));
        } else {
            Logger().Debug("Idle timeout não-autenticado — fechando: " + FLines->RemoteIP());
            CloseLocked();
        }
    }
    if (turn) LoginThrottle().PassarVez(*turn);  // outside the lock: it may start another connection's line
}

void TTarlixConnection::ArmLineTimerLocked() {
    const uint64_t deadline = FLines->LineDeadline();
    if (deadline == FLineTimerAt) return;
    FLineTimerAt = deadline;
    if (deadline == 0) {
        FLineTimer.cancel();
        return;
    }
    const uint64_t now = TickMs();
    FLineTimer.expires_after(std::chrono::milliseconds(deadline > now ? deadline - now : 0));
    FLineTimer.async_wait([self = shared_from_this(), deadline](const std::error_code& ec) {
        if (!ec) self->OnLineDeadline(deadline);
    });
}

void TTarlixConnection::OnLineDeadline(uint64_t deadline) {
    const std::lock_guard lock(FLock);
    if (FClosed || FLineTimerAt != deadline) return;  // a later line, or none, is under way now
    FLineTimerAt = 0;
    if (!FLines->LineOverdue()) return ArmLineTimerLocked();
    if (!FReading) {
        // The server stopped reading (a request of this connection holds the read-ahead): the rest of the line
        // waits on our side, so its time starts again.
        FLines->RestartLineClock();
        return ArmLineTimerLocked();
    }
    Logger().Warningf(
        "Linha incompleta por mais de {} s — desconectando: {}", FLines->LineTimeoutMs() / 1000, FRemoteIP
    );
    CloseLocked();
}

bool TTarlixConnection::TrackBufferedLocked() {
    const size_t bytes = FLines->Buffered();
    if (bytes == FTrackedBytes) return true;
    switch (FServer.TrackBuffered(this, bytes)) {
        case TTarlixAsyncServer::TTrack::tOk:
            break;
        case TTarlixAsyncServer::TTrack::tClientFull:
            Logger().Warning("Bytes pendentes do cliente acima do limite — desconectando: " + FRemoteIP);
            CloseLocked();
            return false;
        case TTarlixAsyncServer::TTrack::tAllFull:
            // Its half line goes; the lines before it are answered, then the refusal, then it closes.
            Logger().Warning("Bytes pendentes das conexões sem login acima do limite — desconectando: " + FRemoteIP);
            FLines->Refuse("Servidor ocupado com outras conexões sem login: tente novamente em alguns segundos");
            FServer.TrackBuffered(this, FLines->Buffered(), true);
            FTrackedBytes = FLines->Buffered();
            return true;
    }
    FTrackedBytes = bytes;
    return true;
}

void TTarlixConnection::DoReadLocked() {
    if (FClosed || FReading || FLines->Refused()) return;
    FReading = true;
    FSocket.async_read_some(asio::buffer(FReadBuf), [self = shared_from_this()](const std::error_code& ec, size_t n) {
        self->OnReadDone(ec, n);
    });
}

void TTarlixConnection::OnReadDone(const std::error_code& ec, size_t n) {
    const std::lock_guard lock(FLock);
    FReading = false;
    if (FClosed) return;
    // A read that ends while a request or a write is under way only takes the bytes in: the lines wait their
    // turn, and the connection reads on (lines are counted as they arrive) up to the read-ahead bound. The peer's
    // end closes at once, also with a request under way: that request's statement is cancelled.
    const bool busy = FInRequest || FWriting;
    if (ec || FLines->Append(std::string_view(FReadBuf.data(), n)) == TLineSession::TResult::Close) {
        CloseLocked();
        return;
    }
    if (!TrackBufferedLocked()) return;
    ArmLineTimerLocked();
    if (busy) {
        if (FLines->Buffered() < kReadAheadBytes) DoReadLocked();
        return;
    }
    PumpLocked(nullptr);
}

void TTarlixConnection::PumpLocked(std::string* runHere) {
    // Past its 15 s, the answer of the request it had under way was the last thing it gets.
    if (FAuthExpired && !FLines->Authenticated()) FCloseAfterWrite = true;
    for (;;) {
        if (FClosed) return;
        if (!FOut.empty()) {
            if (!WriteLocked()) return;  // the write's completion comes back here
            continue;
        }
        if (FCloseAfterWrite) {
            CloseLocked();  // answers of the lines before the closing one left first
            return;
        }
        if (FHasPending) {
            FHasPending = false;
            StartRequestLocked(std::move(FPending), runHere);
            FPending.clear();
            return;
        }
        std::string request;
        const TLineSession::TResult next = FLines->Next(FOut, request);
        if (FLines->Buffered() < FTrackedBytes) TrackBufferedLocked();  // only falls: cannot refuse
        switch (next) {
            case TLineSession::TResult::Dispatch:
                // Compact pings answered before this line leave first, in order.
                FPending = std::move(request);
                FHasPending = true;
                continue;
            case TLineSession::TResult::Close:
                FCloseAfterWrite = true;
                continue;
            case TLineSession::TResult::Continue:
                if (!FOut.empty()) continue;
                DoReadLocked();  // the next read waits for the answers, so a reader that stalls stalls only itself
                return;
        }
    }
}

void TTarlixConnection::StartRequestLocked(std::string line, std::string* runHere) {
    FInRequest = true;
    if (FLines->Buffered() < kReadAheadBytes) DoReadLocked();
    if (runHere) {
        *runHere = std::move(line);  // this request thread goes on with it: no hand-off
        return;
    }
    if (!PostLocked(std::move(line))) CloseLocked();  // stopping
}

bool TTarlixConnection::PostLocked(std::string line) {
    const uint64_t post = ++FPosts;
    FQueued = post;
    const bool queued = FServer.FRequests->Post([self = shared_from_this(), line = std::move(line), post]() mutable {
        {
            const std::lock_guard lock(self->FLock);
            if (self->FQueued != post) return;  // answered while it waited for a thread
            self->FQueued = 0;
        }
        RunRequests(self, std::move(line));
    });
    if (!queued) FQueued = 0;
    return queued;
}

void TTarlixConnection::RunRequests(const std::shared_ptr<TTarlixConnection>& self, std::string line) {
    const TRequestCancelScope cancellable(*self->FCancel);
    while (!line.empty()) {
        std::string answer;
        bool failed = false;
        std::optional<TLoginKey> turn;
        // Back from parking for a place in the queue of hashes: the place held for it is the run's own now (its
        // origin gives it back if no check takes it).
        const bool lugar = self->FParkedOn && EhLugarDeHash(*self->FParkedOn);
        if (lugar) self->FParkedOn.reset();
        auto responderAte = std::chrono::steady_clock::time_point::max();
        {
            const std::lock_guard lock(self->FLock);
            if (!self->FLines->Authenticated())
                responderAte = self->FStarted + std::chrono::milliseconds(AuthTimeoutMs());
        }
        try {
            // FTurnWaits is this line's own: only the thread running it touches it.
            const TLoginOrigem origin(
                self->FRemoteIP,
                self->FTurnWaits < kMaxLoginTurnWaits,
                [cancel = self->FCancel] { return cancel->Cancelled(); },
                lugar,
                responderAte
            );
            answer = self->FServer.CmdProcessor.ProcessRequest(line);
            turn = TLoginOrigem::TomarVez();
        } catch (const std::exception& e) {
            Logger().Errorf("ProcessLine [{}]: {}", ExceptionClassName(e), e.what());
            failed = true;
        }
        if (turn) {
            const TLoginThrottle::TVez vez = WaitForLoginTurn(self, *turn, line);
            if (vez == TLoginThrottle::TVez::tvAguardando) return;  // runs again at its turn
            if (vez == TLoginThrottle::TVez::tvLivre) continue;     // free already: again now
        }
        // FParkedOn is this line's own, as FTurnWaits.
        if (std::optional<TLoginKey> parked = std::exchange(self->FParkedOn, std::nullopt))
            LoginThrottle().PassarVez(*parked);
        {
            const std::lock_guard lock(self->FLock);
            self->FInRequest = false;
            self->FTurnWaits = 0;
            if (!self->FClosed) {
                line.clear();
                if (!failed) self->FLines->NoteAnswer(answer);  // before the client can read it
                if (failed) {
                    self->FCloseAfterWrite = true;
                } else if (self->FOut.empty()) {
                    self->FOut = std::move(answer);  // the answer is its own output buffer
                    self->FOut.push_back('\n');
                } else {
                    self->FOut += answer;
                    self->FOut.push_back('\n');
                }
                // Written from this thread; then the next complete line runs here too, or the next read is started.
                self->PumpLocked(&line);
                continue;
            }
        }
        if (!failed) self->DropUnansweredSession(line, answer);  // outside the lock: it closes pool connections
        return;
    }
}

TLoginThrottle::TVez TTarlixConnection::WaitForLoginTurn(
    const std::shared_ptr<TTarlixConnection>& self, const TLoginKey& key, const std::string& line
) {
    ++self->FTurnWaits;
    const std::weak_ptr<TTarlixConnection> weak = self;  // a connection closed meanwhile is not kept alive
    static std::atomic<uint64_t> tickets{0};
    const uint64_t ticket = ++tickets;
    // Set before parking: once parked, the line may run again on another thread at once.
    std::optional<TLoginKey> antes = std::exchange(self->FParkedOn, key);
    // Its turn, when its connection has gone, passes on at once.
    const TLoginThrottle::TVez vez = LoginThrottle().AguardarVez(
        key,
        [weak, line, key] {
            const std::shared_ptr<TTarlixConnection> c = weak.lock();
            if (!c) return LoginThrottle().PassarVez(key);
            {
                const std::lock_guard lock(c->FLock);
                if (!c->FClosed && c->PostLocked(line)) return;
                c->CloseLocked();  // stopping, when it was open
            }
            LoginThrottle().PassarVez(key);  // outside the lock: it may start another connection's line
        },
        ticket
    );
    if (vez == TLoginThrottle::TVez::tvAguardando) self->StartParkedCheckDeadline(ticket, key);
    // A place in the queue of hashes held at once is for the run that follows, as one held at its turn.
    const bool lugarGuardado = vez == TLoginThrottle::TVez::tvLivre && EhLugarDeHash(key);
    if (vez != TLoginThrottle::TVez::tvAguardando && !lugarGuardado) self->FParkedOn = std::move(antes);
    return vez;
}

void TTarlixConnection::StartParkedCheckDeadline(uint64_t ticket, const TLoginKey& key) {
    const std::lock_guard lock(FLock);
    // The line may have had its turn and parked again already: the later park's deadline stands.
    if (FClosed || ticket < FParkTicket) return;
    FParkTicket = ticket;
    auto deadline = std::chrono::steady_clock::now() + kParkedCheckWait;
    if (!FLines->Authenticated())
        deadline =
            std::min(deadline, FStarted + std::chrono::milliseconds(AuthTimeoutMs()) - std::chrono::milliseconds(1000));
    FParkTimer.expires_at(deadline);
    FParkTimer.async_wait([weak = weak_from_this(), ticket, key](const std::error_code& ec) {
        const std::shared_ptr<TTarlixConnection> c = weak.lock();
        if (ec || !c) return;
        {
            const std::lock_guard lock(c->FLock);
            if (c->FClosed) return;
        }
        if (!LoginThrottle().Desistir(key, ticket)) return;  // its turn came first
        // Out of the line, nothing held for it: answered here, on the network thread, so a busy request pool
        // cannot keep the answer past the connection's deadline. Nobody else touches the line's own fields while
        // it is parked.
        c->FParkedOn.reset();
        c->FTurnWaits = 0;
        const std::string answer =
            TServerResponse(
                rsError,
                EhLugarDeHash(key) ? MensagemServidorOcupado() : MensagemAguarde(TLoginThrottle::kEscoamentoPorLogin)
            )
                .ToJSON();
        const std::lock_guard lock(c->FLock);
        c->FInRequest = false;
        if (c->FClosed) return;
        c->FOut += answer;
        c->FOut.push_back('\n');
        c->PumpLocked(nullptr);
    });
}

void TTarlixConnection::DropUnansweredSession(const std::string& line, const std::string& answer) noexcept {
    try {
        const std::string token = OpenedSessionToken(answer);
        if (token.empty()) return;
        // The token the request carried is the caller's own session (its connection's end deals with it).
        const ordered_json request = ParseJsonText(line);
        if (request.is_object())
            if (const auto it = request.find("token"); it != request.end() && it->is_string() && *it == token) return;
        if (const TClientInfoPtr info = FServer.SessionMgr.RemoveSession(token); info && !info->ClientID.empty())
            FServer.DbMgr.CloseClientConnections(info->ClientID, info->DatabaseName);
    } catch (const std::exception& e) {
        Logger().Error("Erro ao liberar conexão", e);
    }
}

bool TTarlixConnection::WriteLocked() {
    // Answers nearly always fit in the socket's buffer: written at once, they need no timer and no other thread.
    std::error_code ec;
    const size_t written = FSocket.write_some(asio::buffer(FOut), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        CloseLocked();
        return false;
    }
    if (!ec && written == FOut.size()) {
        FOut.clear();
        return true;
    }
    FOut.erase(0, ec ? 0 : written);
    // The rest waits for the peer.
    auto data = std::make_shared<std::string>(std::move(FOut));
    FOut.clear();
    FWriting = true;
    WriteRestLocked(std::move(data), 0);
    return false;
}

void TTarlixConnection::WriteRestLocked(std::shared_ptr<std::string> data, size_t from) {
    auto self = shared_from_this();
    const uint64_t wait = ++FWriteWait;
    FWriteTimer.expires_after(std::chrono::milliseconds(kWriteTimeoutMs));
    FWriteTimer.async_wait([self, wait](const std::error_code& ec) {
        if (ec) return;
        const std::lock_guard lock(self->FLock);
        if (self->FWriteWait == wait) self->CloseLocked();  // the peer took nothing for the whole time-out
    });
    FSocket.async_write_some(
        asio::buffer(data->data() + from, data->size() - from),
        [self, data, from](const std::error_code& ec, size_t n) {
            const std::lock_guard lock(self->FLock);
            ++self->FWriteWait;
            self->FWriteTimer.cancel();
            if (ec || self->FClosed) {
                self->FWriting = false;
                self->CloseLocked();
                return;
            }
            if (from + n < data->size()) return self->WriteRestLocked(data, from + n);
            self->FWriting = false;
            self->PumpLocked(nullptr);
        }
    );
}

void TTarlixConnection::Close() {
    auto self = shared_from_this();  // alive until the lock is let go
    const std::lock_guard lock(FLock);
    CloseLocked();
}

void TTarlixConnection::CloseIfUnauthenticated() {
    auto self = shared_from_this();
    const std::lock_guard lock(FLock);
    if (!FLines->Authenticated()) CloseLocked();
}

void TTarlixConnection::CloseLocked() {
    if (FClosed) return;
    FClosed = true;
    FAuthTimer.cancel();
    FWriteTimer.cancel();
    FParkTimer.cancel();
    FLineTimer.cancel();
    std::error_code ec;
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    FSocket.close(ec);
    if (FInRequest) FServer.FCanceller.Post(FCancel);  // nobody waits for its answer any more
    BeforeDestroy();
    FServer.Forget(this);
}

void TTarlixConnection::BeforeDestroy() {
    try {
        const std::string& token = FLines->Token();
        if (token.empty()) return;
        // Keyed by database too: another tenant may use the same client id (a login and company of its own).
        if (const TClientInfoPtr info = FServer.SessionMgr.RemoveSession(token); info && !info->ClientID.empty())
            FServer.DbMgr.CloseClientConnections(info->ClientID, info->DatabaseName);
    } catch (const std::exception& e) {
        Logger().Error("Erro ao liberar conexão", e);
    }
}

namespace {
std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < std::max(count, 1); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
}
}  // namespace

TTarlixAsyncServer::TTarlixAsyncServer(
    int port,
    int workerThreads,
    int requestThreads,
    TClientSessionManager& sessions,
    TDatabaseManager& pool,
    TCommandProcessor& processor
)
    : SessionMgr(sessions),
      DbMgr(pool),
      CmdProcessor(processor),
      FPort(port),
      FWorkerThreads(std::max(workerThreads, 1)),
      FIos(MakeLoops(FWorkerThreads)),
      FAcceptor(*FIos.front()),  // one thread runs its loop: its handlers and the stop's close never run at once
      FRequests(std::make_unique<TRequestPool>(requestThreads)) {
    // Hashes and their waiters never hold every request thread: other requests always run.
    PasswordHashQueue().FitRequestThreads(static_cast<size_t>(FRequests->Threads()));
    PeerGate().FitRequestThreads(static_cast<size_t>(FRequests->Threads()));
    // Nor do one tenant's commands (a lock they all wait on): the rest serve other tenants, logins and pings.
    TenantShare().FitRequestThreads(static_cast<size_t>(FRequests->Threads()));
}

asio::io_context& TTarlixAsyncServer::NextIo() {
    return *FIos[FNextIo.fetch_add(1, std::memory_order_relaxed) % FIos.size()];
}

int TTarlixAsyncServer::RequestThreads() const {
    return FRequests->Threads();
}

TTarlixAsyncServer::~TTarlixAsyncServer() {
    Shutdown();
}

void TTarlixAsyncServer::Listen() {
    if (FAcceptor.is_open()) return;
    const asio::ip::tcp::endpoint ep(asio::ip::tcp::v4(), static_cast<unsigned short>(FPort));
    FAcceptor.open(ep.protocol());
    FAcceptor.set_option(asio::socket_base::reuse_address(true));
    FAcceptor.bind(ep);
    FAcceptor.listen(asio::socket_base::max_listen_connections);
    FPort = FAcceptor.local_endpoint().port();  // the one the system picked for port 0
}

void TTarlixAsyncServer::Start() {
    Listen();
    DoAccept();
    for (auto& io : FIos) FGuards.push_back(asio::make_work_guard(*io));
    for (int i = 0; i < FWorkerThreads; ++i) {
        FWorkers.emplace_back([this, &io = *FIos[static_cast<size_t>(i)]] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    Logger().Error("Erro no worker do servidor TCP", e);
                }
            }
        });
    }
}

void TTarlixAsyncServer::DoAccept() {
    FAcceptor.async_accept(NextIo(), [this](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (FStopped) return;
        if (!ec) {
            std::shared_ptr<TTarlixConnection> conn;
            std::shared_ptr<TTarlixConnection> evicted;
            std::error_code addressError;
            const auto peer = socket.remote_endpoint(addressError);
            std::string client = "a" + (addressError ? std::string() : peer.address().to_string());
            {
                // Checked again under the lock: a stop that took its list of connections before this one
                // was added would never close it.
                const std::lock_guard lock(FConnLock);
                TClientCount& count = FClients[client];
                const bool unauthenticatedFull = FUnauthenticated >= UnauthenticatedCap();
                const bool room = static_cast<int>(FConnections.size()) < MaxConnections && !unauthenticatedFull;
                if (!FStopped && count.Connections < MaxConnectionsPerAddress &&
                    (room || (unauthenticatedFull && !FUnauthenticatedOrder.empty()))) {
                    if (!room) evicted = EvictLocked(count);
                    conn = std::make_shared<TTarlixConnection>(*this, std::move(socket));
                    ++count.Connections;
                    ++FUnauthenticated;
                    const uint64_t order = ++FAccepted;
                    FUnauthenticatedOrder.emplace(order, conn.get());
                    count.Waiting.emplace(order, conn.get());
                    FConnections.emplace(conn.get(), TConnEntry{conn, std::move(client), {}, {}, 0, false, order});
                } else if (count.Connections == 0) {
                    FClients.erase(client);
                }
            }
            if (evicted) {
                Logger().Debug("Conexão não autenticada mais antiga fechada para dar lugar a uma nova");
                evicted->CloseIfUnauthenticated();
            }
            if (conn) {
                conn->Start();
            } else {
                std::error_code ignored;
                socket.close(ignored);  // over a cap: refused
            }
        }
        if (FAcceptor.is_open()) DoAccept();
    });
}

void TTarlixAsyncServer::Forget(TTarlixConnection* c) {
    std::shared_ptr<TTarlixConnection> keep;
    const std::lock_guard lock(FConnLock);
    const auto it = FConnections.find(c);
    if (it == FConnections.end()) return;
    LeaveClientLocked(it->second);
    keep = std::move(it->second.Conn);  // freed after the lock, when the last handler lets go
    FConnections.erase(it);
}

// The place a new connection needs is taken from the address holding the most connections not yet authenticated
// (its own, once it holds several), oldest first: a flood gives up its own places, never a login from elsewhere.
std::shared_ptr<TTarlixConnection> TTarlixAsyncServer::EvictLocked(TClientCount& arriving) {
    TClientCount* from = arriving.Waiting.size() > 2 ? &arriving : nullptr;
    if (!from)
        for (auto& [name, other] : FClients)
            if (other.Waiting.size() > (from ? from->Waiting.size() : 0)) from = &other;
    if (!from) return nullptr;
    const auto oldest = from->Waiting.begin();
    std::shared_ptr<TTarlixConnection> evicted = FConnections.at(oldest->second).Conn;
    FUnauthenticatedOrder.erase(oldest->first);  // counted until its close forgets it
    from->Waiting.erase(oldest);
    return evicted;
}

int TTarlixAsyncServer::UnauthenticatedCap() const {
    if (MaxUnauthenticatedConnections > 0) return MaxUnauthenticatedConnections;
    return std::max(1, static_cast<int>(int64_t{MaxConnections} * 3 / 4));
}

const std::string& TTarlixAsyncServer::BytesKey(const TConnEntry& entry) {
    return entry.Vouched.empty() ? entry.Client : entry.Vouched;
}

bool TTarlixAsyncServer::CountsUnauthenticated(const TConnEntry& entry) {
    return !entry.Authenticated && entry.Vouched.empty();
}

void TTarlixAsyncServer::EraseIfIdleLocked(const std::string& key) {
    // A session's count may hold only the bytes of a line vouched for by its token, with no connection bound yet.
    if (const auto it = FClients.find(key);
        it != FClients.end() && it->second.Connections <= 0 && it->second.Bytes == 0)
        FClients.erase(it);
}

void TTarlixAsyncServer::LeaveClientLocked(TConnEntry& entry) {
    if (const auto bytes = FClients.find(BytesKey(entry)); bytes != FClients.end())
        bytes->second.Bytes -= std::min(bytes->second.Bytes, entry.Bytes);
    if (CountsUnauthenticated(entry)) FUnauthenticatedBytes -= std::min(FUnauthenticatedBytes, entry.Bytes);
    const auto it = FClients.find(entry.Client);
    if (it != FClients.end()) {
        if (!entry.Authenticated) it->second.Waiting.erase(entry.Order);
        --it->second.Connections;
    }
    EraseIfIdleLocked(entry.Client);
    if (!entry.Vouched.empty()) {
        EraseIfIdleLocked(entry.Vouched);
        entry.Vouched.clear();
    }
    if (!entry.User.empty()) {
        if (const auto user = FClients.find(entry.User); user != FClients.end()) --user->second.Connections;
        EraseIfIdleLocked(entry.User);
        entry.User.clear();
    }
    if (!entry.Authenticated) {
        --FUnauthenticated;
        FUnauthenticatedOrder.erase(entry.Order);
    }
    entry.Bytes = 0;
}

namespace {
// One user of one tenant, whichever session: by user id, or by the role for the older "auth" form (no user id).
std::string BoundUserKey(const TClientInfo& info) {
    std::string key = "u" + info.DBHost + ':' + std::to_string(info.DBPort) + '/' + info.DatabaseName + '/';
    return info.UserID > 0 ? key + '#' + std::to_string(info.UserID) : key + '@' + info.UserName;
}
}  // namespace

TLineSession::TBind TTarlixAsyncServer::BindSession(TTarlixConnection* c, const std::string& token) {
    const TClientInfoPtr info = SessionMgr.GetClientInfo(token);  // before the lock: the manager has its own
    std::string user = info ? BoundUserKey(*info) : "u?" + token;
    const std::lock_guard lock(FConnLock);
    const auto it = FConnections.find(c);
    if (it == FConnections.end()) return TLineSession::TBind::SessionFull;  // closing
    std::string client = "s" + token;
    const auto session = FClients.find(client);
    if (session != FClients.end() && session->second.Connections >= MaxConnectionsPerSession)
        return TLineSession::TBind::SessionFull;
    const auto held = FClients.find(user);
    if (held != FClients.end() && held->second.Connections >= MaxConnectionsPerUser)
        return TLineSession::TBind::UserFull;
    TConnEntry& entry = it->second;
    const size_t bytes = entry.Bytes;
    LeaveClientLocked(entry);
    entry.Client = std::move(client);
    entry.User = std::move(user);
    entry.Authenticated = true;
    entry.Bytes = bytes;
    TClientCount& count = FClients[entry.Client];
    ++count.Connections;
    count.Bytes += bytes;
    ++FClients[entry.User].Connections;
    return TLineSession::TBind::Admitted;
}

TTarlixAsyncServer::TTrack TTarlixAsyncServer::TrackBuffered(TTarlixConnection* c, size_t bytes, bool force) {
    const std::lock_guard lock(FConnLock);
    const auto it = FConnections.find(c);
    if (it == FConnections.end()) return TTrack::tOk;  // closing: its bytes go with it
    TConnEntry& entry = it->second;
    TClientCount& count = FClients[BytesKey(entry)];
    const size_t others = count.Bytes - std::min(count.Bytes, entry.Bytes);
    const bool share = CountsUnauthenticated(entry);
    const size_t shareOthers = share ? FUnauthenticatedBytes - std::min(FUnauthenticatedBytes, entry.Bytes) : 0;
    if (!force && bytes > entry.Bytes) {
        if (others + bytes > MaxBufferedPerClient) return TTrack::tClientFull;
        // A login-sized buffer always fits: a flood of half lines never keeps a real login out.
        if (share && bytes > kUnauthenticatedBytesAlwaysHeld && shareOthers + bytes > MaxUnauthenticatedBytes)
            return TTrack::tAllFull;
    }
    count.Bytes = others + bytes;
    if (share) FUnauthenticatedBytes = shareOthers + bytes;
    entry.Bytes = bytes;
    return TTrack::tOk;
}

bool TTarlixAsyncServer::VouchSession(TTarlixConnection* c, const std::string& token) {
    if (!SessionMgr.GetClientInfo(token)) return false;  // before the lock: the manager has its own
    const std::lock_guard lock(FConnLock);
    const auto it = FConnections.find(c);
    if (it == FConnections.end()) return false;  // closing
    TConnEntry& entry = it->second;
    if (entry.Authenticated || !entry.Vouched.empty()) return true;
    if (const auto from = FClients.find(entry.Client); from != FClients.end())
        from->second.Bytes -= std::min(from->second.Bytes, entry.Bytes);
    FUnauthenticatedBytes -= std::min(FUnauthenticatedBytes, entry.Bytes);
    entry.Vouched = "s" + token;
    FClients[entry.Vouched].Bytes += entry.Bytes;  // a rise past the session's bound is refused at the next read
    return true;
}

int TTarlixAsyncServer::Shutdown(std::chrono::milliseconds grace) {
    if (FStopped.exchange(true)) return FAbandoned;
    asio::post(FAcceptor.get_executor(), [this] {
        std::error_code ec;
        FAcceptor.close(ec);
    });
    std::vector<std::shared_ptr<TTarlixConnection>> all;
    {
        const std::lock_guard lock(FConnLock);
        for (auto& [ptr, entry] : FConnections) all.push_back(entry.Conn);
    }
    for (auto& c : all) c->Close();
    all.clear();
    // Requests in flight, their statements cancelled with their connections, finish (their answers find the
    // connection closed) or are abandoned at the deadline.
    FAbandoned = FRequests->Stop(grace);
    if (FAbandoned > 0) Logger().Warningf("Encerrando com {} requisição(ões) em andamento abandonada(s)", FAbandoned);
    // With the acceptor and every socket closed the network threads run out of work and return.
    FGuards.clear();
    for (auto& t : FWorkers)
        if (t.joinable()) t.join();
    FWorkers.clear();
    return FAbandoned;
}
