#pragma once

// A backup list body as the service sends it, {"payload": [names]}, with
// `names` distinct "yyyyMMdd_HHmm" names in 2024 (the first is 20240101_0000).

#include <cstdio>
#include <string>

namespace sorvel::test {

inline std::string backupListBody(size_t names)
{
    std::string body = R"({"payload":[)";
    for (size_t i = 0; i < names; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "%s\"2024%02zu%02zu_%02zu%02zu\"", i ? "," : "", 1 + i % 12, 1 + i % 28,
                      i % 24, i % 60);
        body += name;
    }
    return body + "]}";
}

} // namespace sorvel::test
