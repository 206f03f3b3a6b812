// A certificate authority made for one test, with a server certificate for 127.0.0.1 and a
// client certificate it signed, all in PEM files of a temporary directory.
#pragma once

#include <filesystem>

#include "tests/support/process.hpp"

namespace corvane::testing {

struct throwaway_ca {
    temp_dir dir;
    std::filesystem::path caCert, serverCert, serverKey, clientCert, clientKey;
    // A second authority's client certificate: one the first authority never signed.
    std::filesystem::path strangerCert, strangerKey;
    // Makes them with openssl; throws when it fails.
    throwaway_ca();
};

}  // namespace corvane::testing
