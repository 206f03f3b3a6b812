// Making a test certificate authority and its certificates with openssl.
#include "tests/support/throwaway_ca.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

namespace {

// Runs openssl inside `dir`, which is why callers can pass bare file names. A non-zero status, a
// signal or the 60-second deadline ends in a throw carrying openssl's standard error, so no later
// step works on missing files.
void openssl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const exit_result result =
        runProgramToExit("/usr/bin/openssl", {}, std::chrono::seconds(60), dir, args);
    if (!result.exited || result.status != 0) {
        throw std::runtime_error("openssl failed: " + result.err);
    }
}

// A key and a certificate for `name` signed by the authority, with the extensions given.
void signedPair(const std::filesystem::path& dir, const std::string& name,
                const std::string& authority, const std::string& extensions) {
    // `-nodes` leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    const std::filesystem::path extFile = dir / (name + ".ext");
    {
        // The extensions reach openssl through a file, which must be closed before the next
        // command so that the buffered text is on disk.
        std::FILE* file = std::fopen(extFile.c_str(), "w");
        if (!file) throw std::runtime_error("cannot write " + extFile.string());
        std::fputs(extensions.c_str(), file);
        std::fclose(file);
    }
    // `-CAcreateserial` makes the authority's serial file when there is none yet, so no setup step
    // is needed before the first signature.
    openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", authority + ".crt", "-CAkey",
                  authority + ".key", "-CAcreateserial", "-days", "2", "-out", name + ".crt",
                  "-extfile", name + ".ext"});
}

void authority(const std::filesystem::path& dir, const std::string& name) {
    openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj",
                  "/CN=" + name});
}

}  // namespace

throwaway_ca::throwaway_ca() {
    const std::filesystem::path& at = dir.path;
    // Both authorities come first, because signedPair reads their `.crt` and `.key` files.
    authority(at, "ca");
    authority(at, "stranger-ca");
    // Clients that connect by address compare it with the IP entry here, not with the CN, which is
    // just "server".
    signedPair(
        at, "server", "ca",
        "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n");
    signedPair(at, "client", "ca", "extendedKeyUsage=clientAuth\n");
    signedPair(at, "stranger", "stranger-ca", "extendedKeyUsage=clientAuth\n");
    caCert = at / "ca.crt";
    serverCert = at / "server.crt";
    serverKey = at / "server.key";
    clientCert = at / "client.crt";
    clientKey = at / "client.key";
    strangerCert = at / "stranger.crt";
    strangerKey = at / "stranger.key";
}

}  // namespace corvane::testing
