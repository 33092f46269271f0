#include "upstream/upstream_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/resolver.hpp"
#include "http/http_error.hpp"
#include "http/request_head_writer.hpp"
#include "upstream/upload.hpp"
#include "upstream/upstream_body.hpp"

namespace proxy {

struct UpstreamClient::State {
    explicit State(ClientSettings settings)
        : connector(settings.idle_timeout, settings.resolve ? std::move(settings.resolve) : ResolveHost(resolve_host)),
          pool(std::make_shared<UpstreamPool>(settings.idle_timeout, settings.cross_loops)),
          before_first_write(std::move(settings.before_first_write))
    {
    }

    UpstreamConnector connector;
    std::shared_ptr<UpstreamPool> pool;
    std::function<void(tcp::socket&)> before_first_write;
};

namespace {

bool request_keeps_connection(const RequestHead& head)
{
    if (head.version == HttpVersion::Http10) {
        return head.headers.has_token("connection", "keep-alive");
    }
    return !head.headers.has_token("connection", "close");
}

bool response_keeps_connection(const ResponseHead& head)
{
    if (head.version == HttpVersion::Http10) {
        return head.headers.has_token("connection", "keep-alive");
    }
    return !head.headers.has_token("connection", "close");
}

// The bytes of `pieces` from `from` on, after the first `done` of them.
std::string bytes_after(std::span<const asio::const_buffer> pieces, std::size_t from, std::size_t done)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece(static_cast<const char*>(pieces[i].data()), pieces[i].size());
        std::size_t skip = std::min(done, piece.size());
        done -= skip;
        if (i >= from) {
            out.append(piece.substr(skip));
        }
    }
    return out;
}

asio::awaitable<void> connect_new(std::shared_ptr<UpstreamClient::State> state, OriginKey key,
                                  std::shared_ptr<PoolWaiter> waiter, std::shared_ptr<asio::cancellation_signal> cancel)
{
    (void)cancel;  // kept alive for as long as this connect may be cancelled through it
    auto stream = co_await state->connector.connect(key.origin_uri());
    if (!stream) {
        state->pool->settle_own(key, waiter, UpstreamError{UpstreamErrorKind::Connect, stream.error().cause, {}});
        co_return;
    }
    std::optional<ConnectionInfo> info;
    if (stream->info_known) {
        info = stream->info;
    }
    auto connection = std::make_shared<UpstreamConnection>(std::move(stream->socket), info, key);
    state->pool->settle_own(key, waiter, std::move(connection));
}

// A pooled connection of the origin, or else whichever comes first: one returned
// to the pool meanwhile, or a new one. A new connect that loses goes on and joins
// the pool.
asio::awaitable<result<std::shared_ptr<UpstreamConnection>, UpstreamError>> obtain(
    const std::shared_ptr<UpstreamClient::State>& state, const OriginKey& key)
{
    auto executor = co_await asio::this_coro::executor;
    if (auto pooled = state->pool->take(key, executor)) {
        co_return pooled;
    }
    auto waiter = std::make_shared<PoolWaiter>(executor);
    state->pool->add_waiter(key, waiter);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto slot = cancel->slot();
    asio::co_spawn(executor, connect_new(state, key, waiter, cancel),
                   asio::bind_cancellation_slot(slot, asio::detached));
    auto [ec] = co_await waiter->ready.async_receive(use_nothrow);
    auto handed = state->pool->withdraw(key, waiter);
    if (ec) {
        // The fetch was abandoned: so is its own connect, unless a returned
        // connection came first and sent it to the background.
        if (handed) {
            state->pool->put_back(std::move(handed));
        } else {
            cancel->emit(asio::cancellation_type::terminal);
        }
        co_return UpstreamError{UpstreamErrorKind::Connect, ec, {}};
    }
    if (handed) {
        co_return handed;
    }
    if (waiter->own_failure) {
        co_return *waiter->own_failure;
    }
    co_return UpstreamError{UpstreamErrorKind::Connect, {}, {}};
}

}  // namespace

UpstreamClient::UpstreamClient() : UpstreamClient(ClientSettings{}) {}

UpstreamClient::UpstreamClient(ClientSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

UpstreamPool& UpstreamClient::pool() const
{
    return *state_->pool;
}

namespace {

// The origin that the absolute target names, and the target in origin form; a Host
// field is added when there is none. False for a target that is not absolute.
bool aim(Request& request, OriginKey& key, std::string& origin_form)
{
    auto target = split_absolute_target(request.head.target);
    if (!target) {
        return false;
    }
    key = OriginKey{std::string(target->scheme), std::string(target->authority)};
    if (!request.head.headers.contains("host")) {
        request.head.headers.append("host", host_field_value(target->scheme, target->authority));
    }
    // RFC 9112 §3.2.1: an empty path is sent as "/".
    if (target->path_and_query.empty() || target->path_and_query.front() != '/') {
        origin_form.push_back('/');
    }
    origin_form.append(target->path_and_query);
    return true;
}

// What a fetch carries from one attempt to the next.
struct Sending {
    Request& request;
    const std::string& origin_form;
    bool head_request;
    bool keeps_connection;
    bool asks_switch;
    RequestFramer& framer;
    // Body bytes already taken from the client for a write that went nowhere: kept,
    // framed, in storage of the fetch's own, for the next attempt.
    std::string& taken;
};

// The response of a head that is not a switch; the connection goes back to the pool
// now when nothing of the exchange is left, or else with the body.
Response answer_of(UpstreamClient::State& state, std::shared_ptr<UpstreamConnection> connection,
                   std::unique_ptr<ResponseParser> parser, bool reusable, std::shared_ptr<Upload> upload)
{
    Response response;
    response.head = std::move(parser->head);
    response.connection = connection->info();
    if (parser->is_done() && !upload) {
        if (reusable && connection->buffer().empty()) {
            connection->keep_buffer_small();
            state.pool->put_back(std::move(connection));
        }
        response.body = ProxyBody::empty();
    } else {
        response.body = ProxyBody::upstream(std::make_unique<UpstreamBody>(std::move(connection), std::move(parser),
                                                                           reusable, state.pool, std::move(upload)));
    }
    return response;
}

Response switched(UpstreamConnection& connection, ResponseParser& parser)
{
    Response response;
    response.head = std::move(parser.head);
    response.connection = connection.info();
    // It leaves the pool for good.
    response.upgraded = std::make_unique<UpgradedConnection>(std::move(connection.socket()), connection.buffer().take_all());
    return response;
}

// One attempt on one connection: the response or a failure, or nothing when the
// request may go again on another connection. The fetch is three coroutines so that
// none of their frames grows past the size that the event loop recycles.
asio::awaitable<std::optional<result<Response, UpstreamError>>> send_on(UpstreamClient::State& state,
                                                                       std::shared_ptr<UpstreamConnection> connection,
                                                                       Sending sending)
{
    bool reused = connection->reused;
    // A connection handed over after a wait is looked at again: the origin may have closed it meanwhile.
    if (reused && !std::exchange(connection->probed, false) && !connection->idle_and_open()) {
        co_return std::nullopt;
    }
    // Written into the connection's own buffer, which keeps its storage from one request to the next.
    write_request_head(connection->head_buffer(), sending.request.head, sending.request.name_forms,
                       sending.origin_form);

    // The head goes at once, with what of the body is at hand: no wait comes between
    // the look at a pooled connection and the first write.
    std::array<asio::const_buffer, 10> pieces;
    std::size_t count = 0;
    pieces[count++] = asio::buffer(connection->head_buffer());
    if (!sending.taken.empty()) {
        pieces[count++] = asio::buffer(sending.taken);
    }
    std::size_t first_new = count;
    RequestFramer attempt = sending.framer;
    std::optional<ChunkLine> lines[2];
    RequestBody& body = sending.request.body;
    for (std::size_t taken_pieces = 0; !attempt.ended() && taken_pieces < 2; ++taken_pieces) {
        auto piece = body.try_read();
        if (!piece) {
            break;
        }
        if (!*piece) {
            co_return UpstreamError{UpstreamErrorKind::SendRequest, piece->error(), connection->info()};
        }
        count += attempt.frame(**piece, lines[taken_pieces], std::span(pieces).subspan(count));
        if ((*piece)->size() == 0) {
            break;
        }
    }
    if (state.before_first_write) {
        state.before_first_write(connection->socket());
    }
    auto span = std::span<const asio::const_buffer>(pieces.data(), count);
    FirstWrite wrote = co_await connection->write_first(span);
    if (wrote.kind == FirstWrite::Kind::Unwritten) {
        sending.taken += bytes_after(span, first_new, 0);
        sending.framer = attempt;
        body.release();
        // A stale pooled connection gave the request back unwritten: send it again.
        if (reused) {
            co_return std::nullopt;
        }
        co_return UpstreamError{UpstreamErrorKind::Canceled, {}, connection->info()};
    }
    if (wrote.kind == FirstWrite::Kind::Failed) {
        co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, connection->info()};
    }
    sending.framer = attempt;
    std::string unsent;
    if (wrote.kind == FirstWrite::Kind::Part) {
        unsent = bytes_after(span, 0, wrote.written);
    }
    std::string().swap(sending.taken);
    body.release();

    // The rest of the body goes on beside the answer.
    UploadGuard upload;
    if (!sending.framer.ended() || !unsent.empty()) {
        upload.upload = std::make_shared<Upload>(connection, std::move(body), sending.framer, std::move(unsent));
        upload.upload->start();
    } else {
        body = RequestBody();
    }

    auto parser = co_await connection->read_head(sending.head_request);
    if (!parser) {
        error_code cause = upload.upload && upload.upload->body_failed() ? make_error_code(HttpError::BodyRead)
                                                                          : parser.error();
        co_return UpstreamError{UpstreamErrorKind::SendRequest, cause, connection->info()};
    }
    const ResponseHead& head = (*parser)->head;
    if (head.status == 101) {
        // RFC 9110 §15.2.2: a switch only to what the request asked for.
        if (!sending.asks_switch) {
            co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, connection->info()};
        }
        if (upload.upload) {
            co_await upload.upload->wait_end();
            if (upload.upload->state() != Upload::State::Done) {
                co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, connection->info()};
            }
        }
        co_return switched(*connection, **parser);
    }
    bool response_keeps = response_keeps_connection(head);
    if (!response_keeps && upload.upload) {
        // The origin closes after its answer: it does not want the rest of the body.
        upload.upload->stop();
    }
    bool reusable = sending.keeps_connection && response_keeps && !(*parser)->conflicting_framing;
    co_return answer_of(state, std::move(connection), std::move(*parser), reusable, std::move(upload.upload));
}

// Attempts on one connection after another, as long as each gives the request back
// unsent from a pooled connection.
asio::awaitable<result<Response, UpstreamError>> send_until_sent(const std::shared_ptr<UpstreamClient::State>& state,
                                                                 const OriginKey& key, Sending sending)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto obtained = co_await obtain(state, key);
        if (!obtained) {
            co_return obtained.error();
        }
        std::shared_ptr<UpstreamConnection> connection = std::move(*obtained);
        if (connection->adopt(executor)) {
            if (connection->reused) {
                continue;
            }
            co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, connection->info()};
        }
        auto sent = co_await send_on(*state, std::move(connection), sending);
        if (sent) {
            co_return std::move(*sent);
        }
    }
}

}  // namespace

asio::awaitable<result<Response, UpstreamError>> UpstreamClient::fetch(Request request) const
{
    std::shared_ptr<State> state = state_;
    if (request.head.method == "CONNECT" && request.head.version == HttpVersion::Http10) {
        co_return UpstreamError{UpstreamErrorKind::UserUnsupportedRequestMethod, {}, {}};
    }
    OriginKey key;
    std::string origin_form;
    if (!aim(request, key, origin_form)) {
        co_return UpstreamError{UpstreamErrorKind::UserAbsoluteUriRequired, {}, {}};
    }

    RequestFraming framing = !request.body.has_body() ? RequestFraming::None
                             : request.body.length()  ? RequestFraming::Length
                                                      : RequestFraming::Chunked;
    RequestFramer framer(framing, request.body.length());
    std::string taken;
    Sending sending{request,
                    origin_form,
                    request.head.method == "HEAD",
                    request_keeps_connection(request.head),
                    request.head.headers.contains("upgrade"),
                    framer,
                    taken};

    co_return co_await send_until_sent(state, key, sending);
}

}  // namespace proxy
