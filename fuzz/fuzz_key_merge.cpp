// The identity merge through ImageFileHandler::MergeKeys on arbitrary image content and
// arbitrary identity values. Aborts unless the merge either refused with the working copy
// byte-identical, or changed only the last four characters before the line end of lines it
// patches, and `image info` of the result then finds both checksums valid and shows the values
// that were merged.
//
// Input: byte 0 chooses the values given (bit 0 address, bit 1 crystal trim, bit 2 identity
// root, bit 3 encryption root), bytes 1-6 the address (least significant byte first), byte 7
// the trim, bytes 8-23 and 24-39 the roots, then the image content.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchDir.h"
#include "image/ImageFileHandler.h"
#include "image/KeySection.h"
#include "imagetool/ImageTool.h"

namespace {

constexpr size_t kHeader = 40;
constexpr size_t kLineLimit = 100;  // lines are read in pieces of at most 99 characters

enum Given : uint8_t { kAddress = 1, kTrim = 2, kIdentityRoot = 4, kEncryptionRoot = 8 };

// The lines of `text` as the merge sees them: pieces of at most 99 characters, each ending
// after a line feed or at the limit. Each piece by its start and length.
std::vector<std::pair<size_t, size_t>> Pieces(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t start = 0; start < text.size();) {
        const size_t room = std::min(kLineLimit - 1, text.size() - start);
        const size_t feed = text.find('\n', start);
        const size_t length =
            feed != std::string::npos && feed < start + room ? feed - start + 1 : room;
        pieces.emplace_back(start, length);
        start += length;
    }
    return pieces;
}

std::string Hex(const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A root as `image info` shows it: eight words, word 0 first, each from two bytes least
// significant first.
std::string RootText(const uint8_t* root) {
    std::string text;
    for (int i = 0; i < 8; ++i) text += Hex("%04x", root[2 * i] | root[2 * i + 1] << 8);
    return text;
}

// The value `image info` prints after `label`, or nothing.
std::string InfoValue(const std::string& info, const std::string& label) {
    const size_t at = info.find("\n" + label + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + label.size() + 3;
    return info.substr(start, info.find('\n', start) - start);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The image tool's working copies go to the scratch directory too.
    ::setenv("TMPDIR", mirelo::fuzz::ScratchDir::Get().Path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t given = data[0];
    const uint8_t* address = data + 1;
    const uint8_t trim = data[7];
    const uint8_t* identityRoot = data + 8;
    const uint8_t* encryptionRoot = data + 24;
    const std::string original(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);

    const auto& scratch = mirelo::fuzz::ScratchDir::Get();
    mirelo::ImageFileHandler handler(scratch / "working.img");
    handler.SetPath(scratch.Write("selected.img", original).string());
    // Preparing forgets the values of an earlier run: a run gives them once its copy is open.
    if (!handler.Prepare()) return 0;
    if (given & kAddress) handler.SetBdAddr(address);
    if (given & kTrim) handler.SetCrystalTrim(trim);
    if (given & kIdentityRoot) handler.SetIdentityRoot(identityRoot);
    if (given & kEncryptionRoot) handler.SetEncryptionRoot(encryptionRoot);
    const bool rawMode = handler.IsRawMode();
    const bool merged = handler.MergeKeys();
    const std::string result = mirelo::fuzz::ScratchDir::Read(handler.WorkingCopyPath());
    FUZZ_CHECK(handler.Close());
    FUZZ_CHECK(result.size() == original.size());

    // A merge is due when the text image has a key section and an address is given; without
    // one the copy is sent as it is.
    const auto selected = mirelo::ImageFile::Open(scratch / "selected.img");
    FUZZ_CHECK(selected != nullptr);
    const mirelo::KeySection section(*selected);
    const bool due = !rawMode && (given & kAddress) && section.KeyBlockCount().value_or(0) > 0;
    if (!merged || !due) {
        FUZZ_CHECK(result == original);
        return 0;
    }

    // Every changed byte lies in the last four characters before the line end of a line the
    // merge patches.
    const auto layout = section.Locate();
    FUZZ_CHECK(layout.has_value());
    std::set<size_t> patched(std::begin(layout->addressLines), std::end(layout->addressLines));
    patched.insert({layout->headerChecksumLine, layout->keyChecksumLine});
    if (given & kTrim) patched.insert(layout->trimLine);
    if (given & kIdentityRoot) {
        patched.insert(std::begin(layout->identityRootLines), std::end(layout->identityRootLines));
    }
    if (given & kEncryptionRoot) {
        patched.insert(std::begin(layout->encryptionRootLines),
                       std::end(layout->encryptionRootLines));
    }
    const auto pieces = Pieces(original);
    for (size_t line = 0; line < pieces.size(); ++line) {
        const auto [start, length] = pieces[line];
        size_t end = original.find_first_of("\r\n", start);
        if (end == std::string::npos) end = original.size();
        for (size_t p = start; p < start + length; ++p) {
            if (result[p] == original[p]) continue;
            FUZZ_CHECK(patched.count(line) == 1 && end <= start + length && p + 4 >= end &&
                       p < end);
        }
    }

    // The image tool reads the result back with both checksums valid and the values merged.
    std::ostringstream out, err;
    mirelo::ImageTool tool(out, err);
    FUZZ_CHECK(tool.Info(scratch.Write("merged.img", result).string()) == 0);
    const std::string info = "\n" + out.str();
    FUZZ_CHECK(EndsWith(InfoValue(info, "Header checksum"), ", valid"));
    FUZZ_CHECK(EndsWith(InfoValue(info, "Key checksum"), ", valid"));
    std::string addressText;
    for (int i = 5; i >= 0; --i) addressText += Hex(i == 5 ? "%02x" : ":%02x", address[i]);
    FUZZ_CHECK(InfoValue(info, "Bluetooth address") == addressText);
    if (given & kTrim) FUZZ_CHECK(InfoValue(info, "Crystal trim") == Hex("%04X", trim));
    if (given & kIdentityRoot)
        FUZZ_CHECK(InfoValue(info, "Identity root") == RootText(identityRoot));
    if (given & kEncryptionRoot) {
        FUZZ_CHECK(InfoValue(info, "Encryption root") == RootText(encryptionRoot));
    }
    return 0;
}
