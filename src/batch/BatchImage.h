#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "image/ImageCheck.h"

namespace mirelo {

// The image a batch sends, checked once before any unit: that it is an image, that it suits
// the method asked for, and what the record names it by.
struct BatchImage {
    std::string path;  // absolute, whatever the working directory was
    std::string sha256;
    int64_t fileSize = 0;
    int64_t byteLength = 0;  // the bytes a unit receives

    // Checks `image` (and that it suits `method` when given); 0 when it may be sent, else the
    // exit status, with the reason on `err`.
    int Open(const std::string& image, std::optional<UpgradeMethod> method, std::ostream& err);
};

}  // namespace mirelo
