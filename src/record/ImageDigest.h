#pragma once

#include <optional>
#include <string>

namespace mirelo {

// The SHA-256 of a file's content, as 64 lower-case hex digits; none when it cannot be read.
// The record names an image by it, so a renamed or copied file is still the same image.
std::optional<std::string> Sha256OfFile(const std::string& path);

}  // namespace mirelo
