#include "server/uAsyncServerHandler.hpp"

#include <nlohmann/json.hpp>

#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"
#include "database/uDatabaseManager.hpp"
#include "server/uCommandProcessor.hpp"
#include "server/uRequestPool.hpp"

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

bool IsCompactPing(std::string_view line) {
    // The blank-free member is a cheap pre-filter; the answer is only given when "command" at the top level
    // is the ping, never for a match inside "data".
    if (!ContainsCompactPingMember(line) || !JsonWithinLimits(line)) return false;
    const auto root = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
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
      FRateWindow(FTick()),
      FAuthDeadline(FRateWindow + AUTH_TIMEOUT_MS) {}

TLineSession::TResult TLineSession::OnRead(std::string_view bytes, std::string& out) {
    if (Append(bytes) == TResult::Close) return TResult::Close;
    std::string request;
    for (;;) {
        const TResult r = Next(out, request);
        if (r != TResult::Dispatch) return r;
        out += FProcessor.ProcessRequest(request);
        out.push_back('\n');
    }
}

TLineSession::TResult TLineSession::Append(std::string_view bytes) {
    FBuffer.append(bytes);
    if (FBuffer.size() > MAX_LINE_BUFFER) {
        Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
        FBuffer.clear();
        FScanFrom = 0;
        return TResult::Close;
    }
    return TResult::Continue;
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
    return result;
}

TLineSession::TResult TLineSession::ProcessLine(std::string_view line, std::string& out, std::string& request) {
    try {
        const uint64_t now = FTick();
        if (!FAuthenticated && now > FAuthDeadline) return TResult::Close;
        if (line.empty()) return TResult::Continue;

        ++FRateCount;
        if (now - FRateWindow >= 1000) {
            FRateWindow = now;
            FRateCount = 1;
        } else if (FRateCount > MAX_REQ_PER_SEC) {
            Logger().Warning("Rate limit excedido — desconectando: " + FRemoteIP);
            return TResult::Close;
        }

        if (line.front() != '{') return TResult::Close;

        if (!FAuthenticated) {
            CheckJsonLimits(line);  // like invalid JSON, a line past the limits closes an unauthenticated connection
            const auto root = nlohmann::json::parse(line);  // invalid JSON closes an unauthenticated connection
            std::string token;
            if (root.is_object())
                if (const auto it = root.find("token"); it != root.end() && it->is_string())
                    token = it->get<std::string>();
            if (!token.empty()) {
                if (!FSessions.ValidateToken(token)) return TResult::Close;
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

TTarlixConnection::TTarlixConnection(TTarlixAsyncServer& server, asio::ip::tcp::socket socket)
    : FServer(server),
      FSocket(std::move(socket)),
      FStrand(asio::make_strand(FSocket.get_executor())),
      FAuthTimer(FStrand),
      FWriteTimer(FStrand),
      FReadBuf(65536) {
    std::string ip;
    std::error_code ec;
    const auto ep = FSocket.remote_endpoint(ec);
    if (!ec) ip = ep.address().to_string();
    FSocket.set_option(asio::ip::tcp::no_delay(true), ec);
    FSocket.non_blocking(true, ec);  // DoWrite first tries to write at once
    FLines = std::make_unique<TLineSession>(server.SessionMgr, server.CmdProcessor, std::move(ip));
}

void TTarlixConnection::Start() {
    auto self = shared_from_this();
    asio::dispatch(FStrand, [self] {
        if (self->FClosed) return;  // the stop closed it first: a timer now would hold the network threads up
        // An unauthenticated connection goes 15 s after connecting, whatever it sends meanwhile.
        self->FAuthTimer.expires_after(std::chrono::milliseconds(AUTH_TIMEOUT_MS));
        self->FAuthTimer.async_wait([self](const std::error_code& ec) {
            if (ec || self->FClosed || self->FLines->Authenticated()) return;
            Logger().Debug("Idle timeout não-autenticado — fechando: " + self->FLines->RemoteIP());
            self->CloseOnStrand();
        });
        self->DoRead();
    });
}

void TTarlixConnection::DoRead() {
    if (FClosed) return;
    auto self = shared_from_this();
    FSocket.async_read_some(
        asio::buffer(FReadBuf),
        asio::bind_executor(FStrand, [self](const std::error_code& ec, size_t n) { self->OnReadDone(ec, n); })
    );
}

void TTarlixConnection::OnReadDone(const std::error_code& ec, size_t n) {
    if (FClosed) return;
    // Reads start only once every answer is written, so nothing is pending here.
    if (ec || FLines->Append(std::string_view(FReadBuf.data(), n)) == TLineSession::TResult::Close) {
        CloseOnStrand();
        return;
    }
    Pump();
}

void TTarlixConnection::Pump() {
    if (FClosed) return;
    if (!FOut.empty()) {
        DoWrite();  // comes back here once written
        return;
    }
    if (FCloseAfterWrite) {
        CloseOnStrand();
        return;
    }
    if (FHasPending) {
        FHasPending = false;
        Dispatch(std::move(FPending));
        FPending.clear();
        return;
    }
    std::string request;
    switch (FLines->Next(FOut, request)) {
        case TLineSession::TResult::Dispatch:
            // Compact pings answered before this line leave first, in order.
            FPending = std::move(request);
            FHasPending = true;
            Pump();
            return;
        case TLineSession::TResult::Close:
            FCloseAfterWrite = true;  // answers of the lines before the closing one still leave
            Pump();
            return;
        case TLineSession::TResult::Continue:
            if (!FOut.empty()) {
                DoWrite();
            } else {
                DoRead();  // the next read waits for the answers, so a reader that stalls stalls only itself
            }
            return;
    }
}

void TTarlixConnection::Dispatch(std::string line) {
    auto self = shared_from_this();
    const bool queued = FServer.FRequests->Post([self, line = std::move(line)] {
        std::string answer;
        bool failed = false;
        try {
            answer = self->FServer.CmdProcessor.ProcessRequest(line);
        } catch (const std::exception& e) {
            Logger().Errorf("ProcessLine [{}]: {}", ExceptionClassName(e), e.what());
            failed = true;
        }
        asio::post(self->FStrand, [self, answer = std::move(answer), failed]() mutable {
            self->OnAnswer(std::move(answer), failed);
        });
    });
    if (!queued) CloseOnStrand();  // stopping
}

void TTarlixConnection::OnAnswer(std::string answer, bool failed) {
    if (FClosed) return;
    if (failed) {
        FCloseAfterWrite = true;
    } else {
        FOut += answer;
        FOut.push_back('\n');
    }
    Pump();
}

void TTarlixConnection::DoWrite() {
    // Answers nearly always fit in the socket's buffer: written at once, they need no timer and no reactor round.
    std::error_code ec;
    const size_t written = FSocket.write_some(asio::buffer(FOut), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        CloseOnStrand();
        return;
    }
    if (!ec && written == FOut.size()) {
        FOut.clear();
        Pump();
        return;
    }
    FOut.erase(0, ec ? 0 : written);
    // The rest waits for the peer, within the write time-out.
    auto self = shared_from_this();
    auto data = std::make_shared<std::string>(std::move(FOut));
    FOut.clear();
    FWriteTimer.expires_after(std::chrono::milliseconds(kWriteTimeoutMs));
    FWriteTimer.async_wait([self](const std::error_code& ec) {
        if (!ec) self->CloseOnStrand();
    });
    asio::async_write(
        FSocket,
        asio::buffer(*data),
        asio::bind_executor(
            FStrand,
            [self, data](const std::error_code& ec, size_t) {
                self->FWriteTimer.cancel();
                if (ec) {
                    self->CloseOnStrand();
                    return;
                }
                self->Pump();
            }
        )
    );
}

void TTarlixConnection::Close() {
    auto self = shared_from_this();
    asio::dispatch(FStrand, [self] { self->CloseOnStrand(); });
}

void TTarlixConnection::CloseOnStrand() {
    if (FClosed) return;
    FClosed = true;
    FAuthTimer.cancel();
    FWriteTimer.cancel();
    std::error_code ec;
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    FSocket.close(ec);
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
      FWorkerThreads(workerThreads),
      FAcceptor(asio::make_strand(FIo)),  // its handlers and the stop's close never run at once
      FRequests(std::make_unique<TRequestPool>(requestThreads)) {}

int TTarlixAsyncServer::RequestThreads() const {
    return FRequests->Threads();
}

TTarlixAsyncServer::~TTarlixAsyncServer() {
    Shutdown();
}

void TTarlixAsyncServer::Start() {
    const asio::ip::tcp::endpoint ep(asio::ip::tcp::v4(), static_cast<unsigned short>(FPort));
    FAcceptor.open(ep.protocol());
    FAcceptor.set_option(asio::socket_base::reuse_address(true));
    FAcceptor.bind(ep);
    FAcceptor.listen(asio::socket_base::max_listen_connections);
    DoAccept();
    for (int i = 0; i < FWorkerThreads; ++i) {
        FWorkers.emplace_back([this] {
            for (;;) {
                try {
                    FIo.run();
                    return;
                } catch (const std::exception& e) {
                    Logger().Error("Erro no worker do servidor TCP", e);
                }
            }
        });
    }
}

void TTarlixAsyncServer::DoAccept() {
    FAcceptor.async_accept(FIo, [this](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (FStopped) return;
        if (!ec) {
            std::shared_ptr<TTarlixConnection> conn;
            {
                // Checked again under the lock: a stop that took its list of connections before this one
                // was added would never close it.
                const std::lock_guard lock(FConnLock);
                if (!FStopped && static_cast<int>(FConnections.size()) < MaxConnections) {
                    conn = std::make_shared<TTarlixConnection>(*this, std::move(socket));
                    FConnections.emplace(conn.get(), conn);
                }
            }
            if (conn) {
                conn->Start();
            } else {
                std::error_code ignored;
                socket.close(ignored);  // over the cap: refused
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
    keep = std::move(it->second);  // freed after the lock, when the last handler lets go
    FConnections.erase(it);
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
        for (auto& [ptr, conn] : FConnections) all.push_back(conn);
    }
    for (auto& c : all) c->Close();
    all.clear();
    // Requests in flight finish (their answers find the connection closed) or are abandoned at the deadline.
    FAbandoned = FRequests->Stop(grace);
    if (FAbandoned > 0) Logger().Warningf("Encerrando com {} requisição(ões) em andamento abandonada(s)", FAbandoned);
    // With the acceptor and every socket closed the network threads run out of work and return.
    for (auto& t : FWorkers)
        if (t.joinable()) t.join();
    FWorkers.clear();
    return FAbandoned;
}
