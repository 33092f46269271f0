#include "intake/listener.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "common/platform.hpp"
#include "intake/connection_task.hpp"

namespace proxy {
namespace {

tcp protocol_of(tcp::acceptor& acceptor)
{
    error_code unknown;
    tcp::endpoint bound = acceptor.local_endpoint(unknown);
    return unknown ? tcp::v4() : bound.protocol();
}

// Whether the listener has TCP_NODELAY, which the sockets it accepts then have too.
bool passes_no_delay(tcp::acceptor& acceptor)
{
    error_code unknown;
    tcp::no_delay inherited(false);
    acceptor.get_option(inherited, unknown);
    return inherited.value();
}

// One accept loop for all the event loops: they get the connections in turn.
struct HandOut {
    tcp::acceptor& acceptor;
    tcp protocol;
    std::span<const executor> loops;
    asio::steady_timer pause;
    std::size_t next = 0;

    asio::awaitable<result<tcp::socket>> accept()
    {
        auto socket = co_await accept_stream(acceptor, protocol, loops[next]);
        if (socket) {
            next = next + 1 == loops.size() ? 0 : next + 1;
        }
        co_return socket;
    }
    asio::awaitable<void> wait(std::chrono::milliseconds time)
    {
        pause.expires_after(time);
        (void)co_await pause.async_wait(use_nothrow);
    }
};

// Accepts until a fatal error; each connection goes to the loop its socket is of.
template <class Source>
asio::awaitable<error_code> take_connections(Source& source, bool no_delay_inherited, const Service& service)
{
    for (;;) {
        auto socket = co_await source.accept();
        if (!socket) {
            error_code ec = socket.error();
            switch (classify_accept_error(ec)) {
            case AcceptFailure::Retry: continue;
            case AcceptFailure::Exhausted:
                write_error_line("accept error: " + describe(ec));
                co_await source.wait(ACCEPT_EXHAUSTED_PAUSE);
                continue;
            case AcceptFailure::ConnectionLost: write_error_line("accept error: " + describe(ec)); continue;
            case AcceptFailure::Fatal: co_return ec;
            }
        }
        // A response body goes out in large writes, each ending in a part segment;
        // with Nagle's algorithm each such tail waited for the client's
        // acknowledgement, which held large downloads to a fraction of the link. The
        // bytes are the same either way. Where the listener has it, so has the socket.
        if (!no_delay_inherited) {
            error_code ignored;
            socket->set_option(tcp::no_delay(true), ignored);
        }
        connection_task(std::move(*socket), service);
    }
}

// How many connections each loop has been given, written by the loop that accepted
// them; one cache line each.
struct alignas(64) GivenCount {
    std::atomic<std::uint64_t> value{0};
};

// What the loops' accept tasks share with the routine that started them. `wake`
// is touched on the starter's loop only, `listeners[i]` on loop i only.
struct SharedIntake {
    explicit SharedIntake(std::size_t loop_count) : given(loop_count), listeners(loop_count, nullptr) {}

    std::vector<executor> loops;
    std::uint64_t slack = 0;
    executor home;
    asio::steady_timer* wake = nullptr;
    std::vector<GivenCount> given;
    std::vector<LoopListener*> listeners;
    std::mutex mutex;
    bool home_waits = true;
    std::size_t running = 0;
    error_code first_end;
};

// A loop accepting on its own descriptor of the listening socket keeps what it
// accepts, unless it has been given more than `slack` connections beyond the loop
// given the fewest: then that loop gets it. Which loop the kernel wakes is not fair
// (a busy loop sees a new connection too, and often takes it), and connections that
// stay open would pile up on a few loops.
struct KeepHere {
    SharedIntake& intake;
    std::size_t index;
    LoopListener& listener;

    std::size_t choose() const
    {
        std::uint64_t own = intake.given[index].value.load(std::memory_order_relaxed);
        std::size_t fewest = index;
        std::uint64_t least = own;
        for (std::size_t i = 0; i < intake.given.size(); ++i) {
            std::uint64_t count = intake.given[i].value.load(std::memory_order_relaxed);
            if (count < least) {
                least = count;
                fewest = i;
            }
        }
        return own > least + intake.slack ? fewest : index;
    }
    asio::awaitable<result<tcp::socket>> accept()
    {
        std::size_t target = choose();
        auto socket = co_await listener.accept(intake.loops[target]);
        if (socket) {
            intake.given[target].value.fetch_add(1, std::memory_order_relaxed);
        }
        co_return socket;
    }
    asio::awaitable<void> wait(std::chrono::milliseconds time) { return listener.pause(time); }
};

void end_accepting(const std::shared_ptr<SharedIntake>& intake, const error_code& ec)
{
    std::lock_guard lock(intake->mutex);
    if (!intake->first_end) {
        intake->first_end = ec;
    }
    --intake->running;
    if (intake->home_waits) {
        auto tell = [intake] {
            if (intake->wake != nullptr) {
                intake->wake->cancel();
            }
        };
        asio::post(intake->home, std::move(tell));
    }
}

// One loop's accept task. What it keeps crosses no thread between the accept and
// the connection's first read.
asio::awaitable<void> accept_on_loop(std::shared_ptr<SharedIntake> intake, std::size_t index, native_socket descriptor,
                                     tcp protocol, bool no_delay_inherited, Service service)
{
    auto listener = LoopListener::open(intake->loops[index], descriptor, protocol);
    error_code ec;
    if (!listener) {
        ec = listener.error();
    } else {
        intake->listeners[index] = &*listener;
        KeepHere source{*intake, index, *listener};
        ec = co_await take_connections(source, no_delay_inherited, service);
        intake->listeners[index] = nullptr;
    }
    end_accepting(intake, ec);
}

// Ends the starter's part in the shared state when its frame goes, returned or dropped.
struct HomeLeaves {
    std::shared_ptr<SharedIntake> intake;
    ~HomeLeaves()
    {
        intake->wake = nullptr;
        std::lock_guard lock(intake->mutex);
        intake->home_waits = false;
    }
};

// Every loop accepts from the listening socket through a descriptor of its own.
// A fatal error on one loop, or the cancellation of this routine, closes all of
// them; it returns once every loop has let go of the socket.
asio::awaitable<error_code> accept_on_every_loop(tcp::acceptor& acceptor, std::vector<executor> loops,
                                                 Service service, std::uint64_t slack)
{
    tcp protocol = protocol_of(acceptor);
    bool no_delay_inherited = passes_no_delay(acceptor);
    // Released, the socket leaves this loop's event set: a new connection wakes only
    // the loops that accept.
    error_code ec;
    native_socket listener = acceptor.release(ec);
    if (ec) {
        co_return ec;
    }
    std::vector<native_socket> descriptors{listener};
    while (descriptors.size() < loops.size()) {
        auto another = duplicate_socket(listener);
        if (!another) {
            for (native_socket descriptor : descriptors) {
                close_native_socket(descriptor);
            }
            co_return another.error();
        }
        descriptors.push_back(*another);
    }

    co_await asio::this_coro::throw_if_cancelled(false);
    auto home = co_await asio::this_coro::executor;
    auto intake = std::make_shared<SharedIntake>(descriptors.size());
    intake->loops = std::move(loops);
    intake->slack = slack;
    intake->home = home;
    intake->running = descriptors.size();
    asio::steady_timer wake(home);
    intake->wake = &wake;
    HomeLeaves leaves{intake};
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        auto task = accept_on_loop(intake, i, descriptors[i], protocol, no_delay_inherited, service);
        asio::co_spawn(intake->loops[i], std::move(task), report_task_failure);
    }

    bool closing = false;
    for (;;) {
        wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await wake.async_wait(use_nothrow);
        bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        std::unique_lock lock(intake->mutex);
        if (intake->running == 0) {
            co_return intake->first_end ? intake->first_end : make_error_code(asio::error::operation_aborted);
        }
        if (closing || (!intake->first_end && !cancelled)) {
            continue;
        }
        lock.unlock();
        closing = true;
        for (std::size_t i = 0; i < intake->loops.size(); ++i) {
            auto close_here = [intake, i] {
                if (LoopListener* listener = intake->listeners[i]) {
                    listener->close();
                }
            };
            asio::post(intake->loops[i], std::move(close_here));
        }
    }
}

}  // namespace

AcceptFailure classify_accept_error(const error_code& ec)
{
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return AcceptFailure::Retry;
    }
    const ErrorKindEntry* entry =
        ec.category() == boost::system::system_category() ? find_error_kind(ec) : nullptr;
    switch (entry != nullptr ? entry->on_accept : AcceptErrorClass::Fatal) {
    case AcceptErrorClass::Exhausted: return AcceptFailure::Exhausted;
    // The network errors of the pending connection are reported on accept too.
    case AcceptErrorClass::ConnectionLost: return AcceptFailure::ConnectionLost;
    case AcceptErrorClass::Fatal: return AcceptFailure::Fatal;
    }
    return AcceptFailure::Fatal;
}

result<tcp::acceptor> bind_listener(const executor& ex, const tcp::endpoint& endpoint, int backlog)
{
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return ec;
    }
    make_not_inheritable(acceptor.native_handle());
    if (LISTENER_REUSES_ADDRESS) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (ACCEPTED_SOCKETS_INHERIT_NO_DELAY) {
        // Nothing for the listener itself, which sends nothing: each accepted socket
        // starts with it and needs no call of its own. A refusal leaves that to the
        // accept loop.
        error_code ignored;
        acceptor.set_option(tcp::no_delay(true), ignored);
    }
    // Accepted sockets inherit it.
    allow_read_hints(acceptor.native_handle());
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        return ec;
    }
    return acceptor;
}

asio::awaitable<error_code> accept_loop(tcp::acceptor& acceptor, std::vector<executor> loops, Service service,
                                        std::uint64_t slack)
{
    if (loops.empty()) {
        co_return make_error_code(asio::error::invalid_argument);
    }
    if (EVERY_LOOP_ACCEPTS) {
        co_return co_await accept_on_every_loop(acceptor, std::move(loops), std::move(service), slack);
    }
    HandOut source{acceptor, protocol_of(acceptor), loops, asio::steady_timer(acceptor.get_executor())};
    co_return co_await take_connections(source, passes_no_delay(acceptor), service);
}

}  // namespace proxy
