#pragma once

// What a web service client test needs: a defaults store in a temporary
// directory whose "halvekServiceBaseURL" points at a scripted server on
// 127.0.0.1 and whose "halvekSigningKey" is kSigningKey, and a counting HTTPS
// client that never uses a proxy. The client's
// default time-out is long enough for a busy machine; a case that expects no
// answer passes a short one so that it ends quickly.

#include "platform/HttpsClient.h"
#include "platform/UserDefaults.h"
#include "support/CountingHttpsClient.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

#include <memory>

namespace sorvel::test {

struct WebServiceFixture {
    static constexpr const char* kSigningKey = "sorvel-test-key-18";

    explicit WebServiceFixture(double timeoutSeconds = 30.0)
        : defaults(dir.file("defaults.plist"))
        , https(std::make_shared<CountingHttpsClient>(platform::HttpsClient::create(options(timeoutSeconds))))
    {
        defaults.setString(server.baseUrl(), "halvekServiceBaseURL");
        defaults.setString(kSigningKey, "halvekSigningKey");
    }

    static platform::HttpsClient::Options options(double timeoutSeconds)
    {
        platform::HttpsClient::Options options;
        options.defaultTimeoutSeconds = timeoutSeconds;
        options.useProxyFromEnvironment = false;
        return options;
    }

    TempDir dir;
    platform::UserDefaults defaults;
    ScriptedHttpServer server;
    std::shared_ptr<CountingHttpsClient> https;
};

} // namespace sorvel::test
