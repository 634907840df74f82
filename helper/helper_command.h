// One decoded command that the policy has allowed: run exactly as sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "expected_process_identity.h"

namespace dorvan::helper {

struct HelperCommand {
    std::string executable;
    std::vector<std::string> arguments;
    // Present only for a kill command; the identity its target must still have.
    std::optional<ExpectedProcessIdentity> expectedProcessIdentity;

    friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

}  // namespace dorvan::helper
