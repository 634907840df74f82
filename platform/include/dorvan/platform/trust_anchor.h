// The build's trust anchor: the PEM text of the one CA certificate that client
// code signatures must chain to. Defined by the DorvanTrustAnchor library,
// which the build generates from DORVAN_TRUST_ANCHOR or, when that is empty,
// from the build's own development CA.
#pragma once

#include <string_view>

namespace dorvan::platform {

std::string_view dorvanTrustAnchorPem();

}  // namespace dorvan::platform
