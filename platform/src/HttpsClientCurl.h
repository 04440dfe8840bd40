#pragma once

// The Linux HttpsClient: libcurl's multi interface driven by one transfer
// thread per client. send() hands a prepared transfer to that thread and wakes
// it; the thread runs every transfer under way, and each finished one posts its
// result to the completion queue. libcurl handles are touched only by the
// transfer thread.

#include "platform/HttpsClient.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel::platform {

class HttpsClientCurl final : public HttpsClient {
public:
    explicit HttpsClientCurl(const Options& options);
    // Stops the transfer thread; exchanges still under way end without a
    // completion (completions already queued still run).
    ~HttpsClientCurl() override;
    HttpsClientCurl(const HttpsClientCurl&) = delete;
    HttpsClientCurl& operator=(const HttpsClientCurl&) = delete;

    void send(HttpRequest request, HttpCompletion completion) override;
    const std::shared_ptr<SerialQueue>& completionQueue() const override { return queue; }

private:
    struct Transfer;
    struct Multi;

    void runTransfers();
    void complete(HttpCompletion completion, HttpResult result);

    const Options options;
    std::shared_ptr<SerialQueue> queue;
    std::unique_ptr<Multi> multi;

    std::mutex mutex; // guards the members below it
    std::vector<std::unique_ptr<Transfer>> waiting;
    bool stopping = false;

    std::thread worker;
};

} // namespace sorvel::platform
