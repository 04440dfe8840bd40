/*
 * Builds each identity by running openssl commands through one helper that throws on failure, so a
 * returned identity means that every step succeeded. The constructor has to come first, because
 * signing reads the authority's key and certificate from the shared directory. The identities are
 * only paths into that directory and stop working when this object is destroyed.
 */
#include "support/TestCertificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sorvel::test {

namespace {

// The leading space lets this follow the subcommand directly. -nodes leaves the key unencrypted,
// so it loads without a passphrase. -days counts only together with -x509, which is why the
// signing step in signedIdentity gives its own.
constexpr const char* kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";

} // namespace

TestCertificates::TestCertificates()
{
    run("req -x509" + std::string(kNewKey) + " -keyout '" + dir.file("authority.key") + "' -out '" + authorityFile()
        + "' -subj '/CN=Sorvel Test Authority' -addext 'basicConstraints=critical,CA:TRUE'"
          " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

// Works in three steps: an extension file, a key with its signing request, then the authority's
// signature. `name` becomes both the file stem and the common name, so using it again overwrites
// the earlier files.
ScriptedHttpServer::TlsIdentity TestCertificates::signedIdentity(const std::string& name,
                                                                 const std::string& subjectAltNames)
{
    const ScriptedHttpServer::TlsIdentity identity { dir.file(name + ".pem"), dir.file(name + ".key") };
    const std::string extensions = dir.file(name + ".ext");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before openssl reads it.
    std::ofstream(extensions) << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName="
                              << subjectAltNames << "\n";
    run("req -new" + std::string(kNewKey) + " -keyout '" + identity.privateKeyFile + "' -out '"
        + dir.file(name + ".csr") + "' -subj '/CN=" + name + "'");
    // The first signing creates the serial file and later ones advance it, so certificates from
    // one authority get different serial numbers.
    run("x509 -req -days 2 -in '" + dir.file(name + ".csr") + "' -CA '" + authorityFile() + "' -CAkey '"
        + dir.file("authority.key") + "' -CAcreateserial -CAserial '" + dir.file("authority.srl") + "' -extfile '"
        + extensions + "' -out '" + identity.certificateFile + "'");
    return identity;
}

ScriptedHttpServer::TlsIdentity TestCertificates::selfSignedIdentity(const std::string& name,
                                                                     const std::string& subjectAltNames)
{
    const ScriptedHttpServer::TlsIdentity identity { dir.file(name + ".pem"), dir.file(name + ".key") };
    run("req -x509" + std::string(kNewKey) + " -keyout '" + identity.privateKeyFile + "' -out '"
        + identity.certificateFile + "' -subj '/CN=" + name + "' -addext 'subjectAltName=" + subjectAltNames + "'");
    return identity;
}

void TestCertificates::run(const std::string& arguments)
{
    // The arguments pass through a shell, so values placed between single quotes must not contain
    // one. Output is discarded; the exception carries the command instead.
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

} // namespace sorvel::test
