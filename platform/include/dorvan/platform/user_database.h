// The user database, asked for one thing: the home folder of a user ID.
// Behind an interface so that a policy can be tested against a fixed table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dorvan::platform {

class UserDatabase {
  public:
    virtual ~UserDatabase() = default;

    // The home folder of `userID`; nothing when the database has no entry
    // for it or the entry names no home folder (absent or empty).
    virtual std::optional<std::string> homeFolder(std::uint32_t userID) const = 0;
};

// The system's database through getpwuid_r into a buffer owned by the call,
// so several threads may ask at once; the home folder is copied out before
// the buffer goes away.
class SystemUserDatabase final : public UserDatabase {
  public:
    std::optional<std::string> homeFolder(std::uint32_t userID) const override;
};

// One shared instance; it holds no state.
const UserDatabase& systemUserDatabase();

}  // namespace dorvan::platform
