// The helper's process entry: no arguments, no options, no settings of its
// own. It serves its one socket until the service manager ends it.
#include <csignal>
#include <cstdlib>
#include <memory>

#include "connection_delegate.h"
#include "dorvan/platform/listener.h"
#include "dorvan/platform/signature_verifier.h"
#include "dorvan/platform/socket_endpoint.h"
#include "dorvan/platform/trust_anchor.h"

namespace {

// An ignored SIGCHLD survives exec. Left ignored, the kernel would reap every
// child at once, waitpid would answer ECHILD and a failed command would be
// reported as status 0; so the default action is restored before anything
// else happens.
void restoreDefaultChildSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

int main() {
    restoreDefaultChildSignal();

    auto connectionDelegate = std::make_shared<DorvanConnectionDelegate>();

    std::optional<dorvan::platform::UniqueFd> socket =
        dorvan::platform::listeningSocketForService(DORVAN_SERVICE_NAME);
    if (!socket) {
        return EXIT_FAILURE;
    }
    // Clients are served only when the executable they run carries a code
    // signature that chains to the trust anchor built into the helper.
    const dorvan::platform::SignatureVerifier verifier(dorvan::platform::dorvanTrustAnchorPem());
    dorvan::platform::Listener listener(std::move(*socket), &verifier);

    listener.setDelegate(connectionDelegate);
    listener.resume();
    dorvan::platform::runMainRunLoop();
}
