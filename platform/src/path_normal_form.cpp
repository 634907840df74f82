/*
 * Tests whether an absolute path is already canonical, and canonicalizes one lexically by
 * resolving ".", ".." and doubled or trailing slashes without touching the file system.
 */
#include "dorvan/platform/path_normal_form.h"

#include <vector>

namespace dorvan::platform {

bool isInNormalForm(std::string_view path) {
    if (!path.starts_with('/')) {
        return false;
    }
    if (path == "/") {
        return true;
    }
    if (path.ends_with('/')) {
        return false;
    }
    // Every component lies between a "/" and the next "/" or the end.
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const auto component = path.substr(start, end - start);
        // Empty pieces come from doubled slashes, as in "/a//b".
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<std::string> standardizedAbsolutePath(std::string_view path) {
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    std::vector<std::string_view> components;
    std::size_t start = 1;
    // Using <= also examines the piece after the final slash, which is empty when the path ends in
    // '/', so a trailing slash simply drops out.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const auto component = path.substr(start, end - start);
        if (component == "..") {
            // ".." at the root is dropped: "/a/../../b/./c/" keeps a, removes it, ignores the
            // second "..", skips "." and yields "/b/c".
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    if (components.empty()) {
        return std::string("/");
    }
    std::string result;
    for (const auto component : components) {
        result += '/';
        result += component;
    }
    return result;
}

}  // namespace dorvan::platform
