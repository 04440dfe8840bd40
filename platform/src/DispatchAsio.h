#pragma once

// For the platform's own I/O code: the event loop behind a thread-backed
// serial queue, so that a socket can wait for readiness on the queue's own
// thread and read there without a hop to another thread.

#include "platform/Dispatch.h"

#include <asio/io_context.hpp>

namespace sorvel::platform {

// The loop that runs `queue`'s work, or nullptr when the queue has no loop of
// its own (strand queues share a pool). The loop lives as long as the queue.
asio::io_context* ioContextOf(SerialQueue& queue);

} // namespace sorvel::platform
