#pragma once

// One thread running an asio io_context, shared by every socket of the
// process. Sockets only start operations on it and take their completions
// there; each completion does a short, non-blocking step and hands anything
// longer (reading a batch, calling a delegate) to a serial queue. The shared
// reactor is never destroyed: a socket's last completion can release it on
// the reactor thread itself after main has returned, and an io_context cannot
// be destroyed from inside its own run().

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace sorvel::platform {

class AsioReactor {
public:
    AsioReactor()
        : work(asio::make_work_guard(io))
        , thread([this] {
            pthread_setname_np(pthread_self(), "sorvel.reactor");
            io.run();
        })
    {
    }

    ~AsioReactor() = delete;

    AsioReactor(const AsioReactor&) = delete;
    AsioReactor& operator=(const AsioReactor&) = delete;

    static AsioReactor& shared()
    {
        // The pointer outlives static destruction, so leak checkers still
        // see the reactor as reachable at exit.
        static AsioReactor* const reactor = new AsioReactor();
        return *reactor;
    }

    asio::io_context& context() { return io; }

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

} // namespace sorvel::platform
