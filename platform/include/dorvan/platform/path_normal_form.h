// File paths in normal form: the form that path standardisation gives back
// unchanged. The test is lexical only; it reads no file and resolves no link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvan::platform {

// True when the path begins with "/", holds no empty component ("//"), no
// "." or ".." component, and does not end with "/" unless it is "/" itself.
bool isInNormalForm(std::string_view path);

// The lexical standardisation of an absolute path: repeated "/" and "."
// components collapse, ".." removes the component before it (and stays at
// "/" at the top), and a trailing "/" is dropped. The result is in normal
// form. A relative path has no standard form without a working folder, so it
// gives nothing.
std::optional<std::string> standardizedAbsolutePath(std::string_view path);

}  // namespace dorvan::platform
