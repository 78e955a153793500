// The XUV reader on arbitrary file content: seeks, reads, the last address and the gap test in
// an order and with arguments taken from the input.
//
// Input: byte 0 is the number of operations (at most kMaxOperations are run), then five bytes
// per operation (the operation, then a 32-bit argument, least significant byte first), then
// the file content.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchDir.h"
#include "image/ImageFile.h"
#include "image/XuvReader.h"

namespace {

constexpr size_t kMaxOperations = 32;
constexpr size_t kOperationSize = 5;
// Reads ask for up to this many bytes: more than one line's worth, and any odd count.
constexpr uint32_t kMaxRead = 300;

enum Operation : uint8_t { kSeek, kRead, kLastAddress, kHasGap, kOperationCount };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t count = data[0];
    const size_t header = 1 + count * kOperationSize;
    if (count > kMaxOperations || size < header) return 0;

    const auto& scratch = mirelo::fuzz::ScratchDir::Get();
    const auto path = scratch.Write(
        "image.xuv", std::string_view(reinterpret_cast<const char*>(data) + header, size - header));
    auto file = mirelo::ImageFile::Open(path);
    FUZZ_CHECK(file != nullptr);
    mirelo::XuvReader reader(file.get());

    for (size_t i = 0; i < count; ++i) {
        const uint8_t* op = data + 1 + i * kOperationSize;
        const uint32_t argument = static_cast<uint32_t>(op[1]) | static_cast<uint32_t>(op[2]) << 8 |
                                  static_cast<uint32_t>(op[3]) << 16 |
                                  static_cast<uint32_t>(op[4]) << 24;
        switch (op[0] % kOperationCount) {
            case kSeek:
                // A record found leaves the position at the offset sought.
                if (reader.Seek(argument)) FUZZ_CHECK(reader.Position() == argument);
                break;
            case kRead: {
                // A buffer of exactly the size asked for, so that a write past it is caught.
                std::vector<uint8_t> buffer(argument % (kMaxRead + 1));
                FUZZ_CHECK(reader.Read(buffer.data(), buffer.size()) <= buffer.size());
                break;
            }
            case kLastAddress:
                // At most six hex digits are read, and the file is left at its start.
                FUZZ_CHECK(reader.LastAddress() <= 0xFFFFFF && file->Tell() == 0);
                break;
            case kHasGap:
                reader.HasGap();
                break;
        }
    }
    return 0;
}
