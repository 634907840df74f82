/*
 * Answers a user's home folder through getpwuid_r, growing the entry buffer as needed;
 * systemUserDatabase returns one shared instance.
 */
#include "dorvan/platform/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dorvan::platform {

namespace {

// An entry larger than this is not a real entry; stop growing there rather
// than let a broken database exhaust memory.
constexpr std::size_t maximumBufferBytes = 1 << 20;

std::size_t initialBufferBytes() {
    // sysconf answers -1 when it gives no suggestion, and 1024 is used then.
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

}  // namespace

std::optional<std::string> SystemUserDatabase::homeFolder(std::uint32_t userID) const {
    std::vector<char> buffer(initialBufferBytes());
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error =
            getpwuid_r(static_cast<uid_t>(userID), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles, for example 1024 to 2048 and onward. Once it reaches the cap, a
        // further ERANGE falls to the error check and answers nothing.
        if (error == ERANGE && buffer.size() < maximumBufferBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == EINTR) {
            continue;
        }
        // An unknown user (error 0 but found null) or an empty home field gives nothing.
        if (error != 0 || found == nullptr || found->pw_dir == nullptr ||
            found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

const UserDatabase& systemUserDatabase() {
    // Built once on the first call; C++ runs this initialisation once even when first calls are
    // concurrent.
    static const SystemUserDatabase database;
    return database;
}

}  // namespace dorvan::platform
