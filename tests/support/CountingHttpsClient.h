#pragma once

// An HttpsClient that passes every request to a real one and counts: the
// requests sent, and the completions that have run to their end (the service
// client's delegate call included when the client answers on the completion
// queue; the backup client's list and fetch answers only are handed over to
// its own queue by then). Lets a test see that nothing was sent, or wait until
// an answer has been handled, without sleeping.

#include "platform/HttpsClient.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace sorvel::test {

class CountingHttpsClient final : public platform::HttpsClient {
public:
    explicit CountingHttpsClient(std::shared_ptr<platform::HttpsClient> inner)
        : inner(std::move(inner))
        , counts(std::make_shared<Counts>())
    {
    }

    void send(platform::HttpRequest request, platform::HttpCompletion completion) override
    {
        {
            std::lock_guard lock(counts->mutex);
            ++counts->sent;
        }
        inner->send(std::move(request), [counts = counts, completion = std::move(completion)](
                                            platform::HttpResult result) {
            completion(std::move(result));
            std::lock_guard lock(counts->mutex);
            ++counts->completed;
            counts->changed.notify_all();
        });
    }

    const std::shared_ptr<platform::SerialQueue>& completionQueue() const override
    {
        return inner->completionQueue();
    }

    size_t sentCount() const
    {
        std::lock_guard lock(counts->mutex);
        return counts->sent;
    }

    // Waits until `count` completions have returned; false after `timeoutSeconds`.
    bool waitForCompletions(size_t count, double timeoutSeconds = 20.0)
    {
        std::unique_lock lock(counts->mutex);
        return counts->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                        [&] { return counts->completed >= count; });
    }

private:
    struct Counts {
        mutable std::mutex mutex;
        std::condition_variable changed;
        size_t sent = 0;
        size_t completed = 0;
    };

    std::shared_ptr<platform::HttpsClient> inner;
    std::shared_ptr<Counts> counts;
};

} // namespace sorvel::test
