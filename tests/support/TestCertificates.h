#pragma once

// Certificates for HTTPS tests, made afresh by the openssl tool in a temporary
// directory (no key is ever stored in the source tree): a test certificate
// authority, and server identities signed by it or signed by themselves.
// Every key is a throw-away P-256 key valid for two days.

#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

#include <string>

namespace sorvel::test {

class TestCertificates {
public:
    // Makes the authority; throws when the openssl tool fails.
    TestCertificates();

    // The authority's certificate (PEM), for a client's CA setting.
    std::string authorityFile() const { return dir.file("authority.pem"); }

    // A server identity signed by the authority, valid for `subjectAltNames`
    // ("IP:127.0.0.1,DNS:localhost").
    ScriptedHttpServer::TlsIdentity signedIdentity(const std::string& name, const std::string& subjectAltNames);
    // A server identity that signs itself.
    ScriptedHttpServer::TlsIdentity selfSignedIdentity(const std::string& name, const std::string& subjectAltNames);

private:
    void run(const std::string& arguments);

    TempDir dir;
};

} // namespace sorvel::test
