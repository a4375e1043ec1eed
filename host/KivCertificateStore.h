// The certificate that the host program gives the gateway: the operator's
// chain and key files, or a self-signed pair that is kept in a state
// directory and reused at every start, so that its fingerprint, which
// browsers have been told to accept, stays the same.
#pragma once

#include <cstddef>
#include <string>

namespace KivGatewayHost {

// The most that the gateway takes of a chain and its key together.
constexpr size_t kMaxCertificateBytes = 16000;

struct SCertificateSource {
    std::string certFile;  // the chain, the server's own certificate first
    std::string keyFile;   // its unencrypted private key; empty: in certFile
    std::string certText;  // a chain and key given as PEM text, used when certFile is empty
    std::string textName;  // what certText is called in errors ("setting host.cert_pem")
    std::string stateDir;  // where the generated pair is kept when no chain is given
};

// /var/lib/kiv-gateway for root, else $XDG_STATE_HOME/kiv-gateway
// (~/.local/state/kiv-gateway without it).
std::string DefaultStateDir();

// The chain and key as one PEM text for the gateway. A generated pair is read
// from the state directory, or made (names: this host's name and addresses,
// localhost) and written there when it holds none or the one it holds has
// expired. False with the error, which names the file and what is wrong.
bool LoadCertificate(const SCertificateSource& source, std::string& pem, std::string& error);

} // namespace KivGatewayHost
