#pragma once

namespace mirelo {

// The caption of the tool's message boxes.
inline constexpr const char* kMessageCaption = "Vornik Mirelo Over-the-Air Upgrader";

}  // namespace mirelo
