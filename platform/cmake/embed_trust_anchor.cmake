# cmake -DANCHOR=<pem file> -DOUTPUT=<source> -P embed_trust_anchor.cmake
#
# Writes a C++ source that holds the anchor certificate's PEM text. Refuses a
# file that holds a private key or anything but certificates, so a key can
# never be built into the helper by mistake.

file(READ ${ANCHOR} pem)
if(pem MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "${ANCHOR} holds a private key; the trust anchor is a certificate")
endif()
if(NOT pem MATCHES "^[ \t\r\n]*-----BEGIN CERTIFICATE-----[A-Za-z0-9+/= \t\r\n-]*-----END CERTIFICATE-----[ \t\r\n]*$")
    message(FATAL_ERROR "${ANCHOR} is not a PEM certificate")
endif()
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certificates "${pem}")
list(LENGTH certificates count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "${ANCHOR} must hold exactly one certificate, not ${count}")
endif()
string(STRIP "${pem}" pem)
file(WRITE ${OUTPUT}.new
"// Generated from ${ANCHOR} when the helper was built.
#include \"dorvan/platform/trust_anchor.h\"

namespace dorvan::platform {

std::string_view dorvanTrustAnchorPem() {
    static constexpr char pem[] = R\"PEM(${pem}
)PEM\";
    return {pem, sizeof pem - 1};
}

}  // namespace dorvan::platform
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
