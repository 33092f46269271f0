#include "upstream/upstream_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/resolver.hpp"
#include "upstream/upstream_body.hpp"

namespace proxy {

struct UpstreamClient::State {
    explicit State(ClientSettings settings)
        : connector(settings.idle_timeout, settings.resolve ? std::move(settings.resolve) : ResolveHost(resolve_host)),
          pool(std::make_shared<UpstreamPool>(settings.idle_timeout))
    {
    }

    UpstreamConnector connector;
    std::shared_ptr<UpstreamPool> pool;
};

namespace {

bool request_keeps_connection(const RequestHead& head)
{
    if (head.version == HttpVersion::Http10) {
        return head.headers.has_token("connection", "keep-alive");
    }
    return !head.headers.has_token("connection", "close");
}

// The request line and the fields, grouped under the first occurrence of each
// name, each written in the letter case the client used (lower case when none
// was recorded), in the order received.
void serialise_head(std::string& out, const Request& request, std::string_view target)
{
    const RequestHead& head = request.head;
    out.clear();
    out.append(head.method).push_back(' ');
    out.append(target).push_back(' ');
    out.append(head.version == HttpVersion::Http10 ? "HTTP/1.0\r\n" : "HTTP/1.1\r\n");
    std::size_t count = head.headers.size();
    auto fields = head.headers.begin();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = fields[i].name;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) {
            seen = fields[k].name == name;
        }
        if (seen) {
            continue;  // written with the first field of its name
        }
        std::size_t occurrence = 0;
        for (std::size_t j = i; j < count; ++j) {
            if (fields[j].name != name) {
                continue;
            }
            auto form = request.name_forms.form_of(name, occurrence++);
            out.append(form ? *form : std::string_view(name));
            if (fields[j].value.empty()) {
                out.append(":\r\n");
            } else {
                out.append(": ").append(fields[j].value).append("\r\n");
            }
        }
    }
    out.append("\r\n");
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

asio::awaitable<result<Response, UpstreamError>> UpstreamClient::fetch(Request request) const
{
    std::shared_ptr<State> state = state_;
    if (request.head.method == "CONNECT" && request.head.version == HttpVersion::Http10) {
        co_return UpstreamError{UpstreamErrorKind::UserUnsupportedRequestMethod, {}, {}};
    }
    auto target = split_absolute_target(request.head.target);
    if (!target) {
        co_return UpstreamError{UpstreamErrorKind::UserAbsoluteUriRequired, {}, {}};
    }
    OriginKey key{std::string(target->scheme), std::string(target->authority)};
    if (!request.head.headers.contains("host")) {
        request.head.headers.append("host", host_field_value(target->scheme, target->authority));
    }
    // RFC 9112 §3.2.1: an empty path is sent as "/".
    std::string origin_form;
    if (target->path_and_query.empty() || target->path_and_query.front() != '/') {
        origin_form.push_back('/');
    }
    origin_form.append(target->path_and_query);

    OutgoingRequest outgoing;
    outgoing.body = &request.body;
    outgoing.framing = !request.body.has_body() ? RequestFraming::None
                       : request.body.length()  ? RequestFraming::Length
                                                : RequestFraming::Chunked;
    outgoing.head_request = request.head.method == "HEAD";
    outgoing.keeps_connection = request_keeps_connection(request.head);

    std::optional<asio::const_buffer> first_piece;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto obtained = co_await obtain(state, key);
        if (!obtained) {
            co_return obtained.error();
        }
        std::shared_ptr<UpstreamConnection> connection = std::move(*obtained);
        bool reused = connection->reused;
        std::optional<ConnectionInfo> info = connection->info();
        if (connection->adopt(executor)) {
            if (reused) {
                continue;
            }
            co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, info};
        }
        // Written into the connection's own buffer, which keeps its storage from one request to the next.
        serialise_head(connection->head_buffer(), request, origin_form);
        outgoing.head = connection->head_buffer();
        auto start = co_await connection->exchange(outgoing, first_piece);
        if (!start) {
            if (start.error() == ExchangeFailure::Unwritten) {
                // A stale pooled connection gave the request back unwritten: send it again.
                if (reused) {
                    continue;
                }
                co_return UpstreamError{UpstreamErrorKind::Canceled, {}, info};
            }
            co_return UpstreamError{UpstreamErrorKind::SendRequest, {}, info};
        }
        Response response;
        response.head = std::move(start->parser->head);
        response.connection = info;
        if (start->parser->is_done()) {
            if (start->reusable && connection->buffer().empty()) {
                connection->keep_buffer_small();
                state->pool->put_back(std::move(connection));
            }
            response.body = ProxyBody::empty();
        } else {
            response.body = ProxyBody::upstream(std::make_unique<UpstreamBody>(
                std::move(connection), std::move(start->parser), start->reusable, state->pool));
        }
        co_return response;
    }
}

}  // namespace proxy
