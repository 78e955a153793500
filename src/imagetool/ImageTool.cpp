/*
 * Carries out the `image` subcommands. Register binds CLI11 options to members and records which
 * subcommand was parsed, and Run dispatches on that choice to Info, Merge, Bytes or Sample. A
 * command that reads an image prepares an ImageFileHandler on a fresh scratch path from
 * ScratchPath, then reads it through the handler or through a KeySection built on its working
 * copy, and closes the handler on every path after a successful Open. Files are written through a
 * ".partial" sibling that is renamed over the target, and only after MayWrite allows it. Failures
 * go through Fail, which prefixes the message and returns the exit status it was given.
 */
#include "imagetool/ImageTool.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <vector>

#include "core/TextFormat.h"
#include "image/ImageFileHandler.h"
#include "image/KeySection.h"
#include "image/SampleImage.h"
#include "imagetool/IdentityText.h"

namespace mirelo {

namespace {

// Bytes reads the bootloader stream 20 bytes at a time. The size is even, so the in-place byte
// swap always pairs whole 16-bit words within one chunk.
constexpr size_t kBootloaderChunk = 20;
// The VM upgrade stream is read 12 bytes at a time, also an even size, and is passed on without
// swapping.
constexpr size_t kVmUpgradeChunk = 12;

// Writes beside `path` first, through `write`, and renames, so that `path` is never left
// half-written.
bool WriteFileAtomically(const std::filesystem::path& path,
                         const std::function<void(std::ofstream&)>& write) {
    // The partial file sits in the target's own directory, so the rename stays within one file
    // system.
    const auto partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        // Any failure inside `write`, or a file that could not be opened, shows up in the stream
        // state that the flush test below reads.
        write(out);
        // flush returns the stream, which tests false if any earlier step failed. The partial file
        // is then removed and `path` is left as it was.
        if (!out.flush()) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return false;
        }
    }
    std::error_code error;
    // On POSIX this rename replaces an existing `path` in one step, which is what lets MayWrite's
    // --force take effect.
    std::filesystem::rename(partial, path, error);
    if (error) std::filesystem::remove(partial, error);
    return !error;
}

// The overload for content held in memory, which Sample uses.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& content) {
    return WriteFileAtomically(path, [&content](std::ofstream& out) {
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    });
}

// Streams the file at `from` (never empty) to `path`, atomically as above.
bool CopyFileAtomically(const std::filesystem::path& path, const std::filesystem::path& from) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    // Inserting a streambuf sets failbit on `out` when no characters are copied, so an empty
    // source would fail the flush check. That is why `from` must never be empty.
    return WriteFileAtomically(path, [&in](std::ofstream& out) { out << in.rdbuf(); });
}

// Upper-case digits are used for checksums and the trim, and LowerHex4 is used for roots, matching
// the forms the status log shows.
std::string Hex4(uint16_t value) { return Format("%04X", value); }

std::string LowerHex4(uint16_t value) { return Format("%04x", value); }

// For example, stored 0x1A2B and computed 0x1A2B give "stored 1A2B, computed 1A2B, valid"; any
// difference gives ", INVALID".
std::string ChecksumLine(uint16_t stored, uint16_t computed) {
    return "stored " + Hex4(stored) + ", computed " + Hex4(computed) +
           (stored == computed ? ", valid" : ", INVALID");
}

// A run of eight root lines as the status log shows a root: word 0 first.
std::string RootText(const KeySection& section, const size_t (&lines)[8]) {
    std::string text;
    // Each line's value becomes four lower-case digits, so eight lines give the 32-digit form that
    // ParseRoot accepts.
    for (size_t line : lines) text += LowerHex4(section.LineValue(line));
    return text;
}

std::string AddressText(const KeySection& section, const size_t (&lines)[3]) {
    std::string text;
    // lines[0] holds the least significant word, so counting down prints the most significant
    // first. For example, lines[2]=0x1122, lines[1]=0x3344 and lines[0]=0x5566 give
    // "11:22:33:44:55:66", with a colon only before the second and third words.
    for (int i = 2; i >= 0; --i) {
        const uint16_t word = section.LineValue(lines[i]);
        text += (text.empty() ? "" : ":") + Format("%02x:%02x", word >> 8, word & 0xFF);
    }
    return text;
}

}  // namespace

// `outIsTerminal` is consulted only by Bytes.
ImageTool::ImageTool(std::ostream& out, std::ostream& err, bool outIsTerminal)
    : m_out(out), m_err(err), m_outIsTerminal(outIsTerminal) {}

// Several subcommands bind the same members (m_file, m_outFile, m_force). Because exactly one
// image subcommand is accepted per parse, their values never mix.
void ImageTool::Register(CLI::App& app) {
    auto* image = app.add_subcommand("image", "Look into, merge and make firmware image files");
    image->require_subcommand(1);

    auto* info = image->add_subcommand("info", "Show the format, size, checksums and identity");
    info->add_option("FILE", m_file, "Image file")->required();
    // The callback only records the choice once the subcommand's options are parsed; Run does the
    // work afterwards.
    info->callback([this] { m_chosen = Command::Info; });

    auto* merge = image->add_subcommand(
        "merge", "Copy IN to OUT and merge identity values into OUT as an upgrade does");
    merge->add_option("IN", m_file, "Image file to read")->required();
    merge->add_option("OUT", m_outFile, "Image file to write")->required();
    merge->add_option("--address", m_values.address, "Bluetooth address, AA:BB:CC:DD:EE:FF");
    merge->add_option("--trim", m_values.trim, "Crystal trim, one hex byte");
    merge->add_option("--identity-root", m_values.identityRoot, "Identity root, 32 hex digits");
    merge->add_option("--encryption-root", m_values.encryptionRoot,
                      "Encryption root, 32 hex digits");
    merge->add_flag("--force", m_force, "Replace OUT when it exists");
    merge->callback([this] { m_chosen = Command::Merge; });

    auto* bytes = image->add_subcommand("bytes", "Write the image's byte stream to stdout");
    bytes->add_option("FILE", m_file, "Image file")->required();
    bytes->add_option("--air", m_air, "The bytes as an upgrade method sends them")
        ->check(CLI::IsMember({"bootloader", "vmupgrade"}));
    bytes->callback([this] { m_chosen = Command::Bytes; });

    auto* sample = image->add_subcommand("sample", "Write a synthetic image made here");
    sample->add_option("KIND", m_kind, "eeprom, flash or raw")
        ->required()
        ->check(CLI::IsMember({"eeprom", "flash", "raw"}));
    sample->add_option("OUT", m_outFile, "Image file to write")->required();
    // Up to 16 Mi words are allowed. Sample's raw kind turns the count into twice as many bytes.
    sample->add_option("--words", m_words, "Number of 16-bit words")
        ->check(CLI::Range(1u, 16u * 1024 * 1024));
    // When --seed is absent, m_seed keeps its default of 1.
    sample->add_option("--seed", m_seed, "Seed of the synthetic content");
    sample->add_flag("--force", m_force, "Replace OUT when it exists");
    sample->callback([this] { m_chosen = Command::Sample; });
}

// With no image subcommand chosen, Run returns 2 (usage). main calls it only when Chosen() is
// true.
int ImageTool::Run() {
    switch (m_chosen) {
        case Command::Info:
            return Info(m_file);
        case Command::Merge:
            return Merge(m_file, m_outFile, m_values, m_force);
        case Command::Bytes:
            return Bytes(m_file, m_air);
        case Command::Sample:
            return Sample(m_kind, m_outFile, m_words, m_seed, m_force);
        case Command::None:
            break;
    }
    return 2;
}

int ImageTool::Fail(int status, const std::string& message) {
    m_err << "mirelo-ota image: " << message << "\n";
    return status;
}

// Open reports the failure itself with status 1 and returns false, so each caller simply returns
// 1.
bool ImageTool::Open(ImageFileHandler& handler, const std::string& file) {
    handler.SetPath(file);
    if (handler.Prepare()) return true;
    Fail(1, "cannot read image '" + file + "' (missing, unreadable or empty)");
    return false;
}

// The process id plus a per-tool counter keeps working copies apart across processes and across
// successive uses within one process. When the temp directory cannot be found, the working
// directory is used instead.
std::filesystem::path ImageTool::ScratchPath() {
    std::error_code error;
    auto dir = std::filesystem::temp_directory_path(error);
    if (error) dir = ".";
    // For example, the third use in process 4242 gives "mirelo-image-4242-2.tmp".
    return dir / ("mirelo-image-" + std::to_string(::getpid()) + "-" +
                  std::to_string(m_scratchCount++) + ".tmp");
}

bool ImageTool::MayWrite(const std::string& out, const std::string& in, bool force) {
    std::error_code error;
    // A target that does not exist, or whose existence cannot be checked, may be written.
    if (!std::filesystem::exists(out, error)) return true;
    // Sample passes an empty `in` and skips this test. The refusal comes before the `force` test,
    // so --force never allows writing over the input.
    if (!in.empty() && std::filesystem::equivalent(in, out, error)) {
        Fail(1, "'" + out + "' is the input image itself; it is never written over");
        return false;
    }
    if (force) return true;
    Fail(1, "'" + out + "' exists; give --force to replace it");
    return false;
}

int ImageTool::Info(const std::string& file) {
    ImageFileHandler handler(ScratchPath());
    if (!Open(handler, file)) return 1;
    m_out << "File: " << file << "\n";
    // A raw image reports only its byte length; none of the key section analysis applies to it.
    if (handler.IsRawMode()) {
        m_out << "Format: raw bytes\n"
              << "Size: " << handler.ByteLength() << " bytes\n"
              << "Suits: both methods (bootloader and VM upgrade), sent as it is\n";
        handler.Close();
        return 0;
    }
    // An image the handler marks unsupported for the VM upgrade is reported as having gaps in its
    // word addresses.
    const bool consecutive = !handler.IsUnsupportedForVmUpgrade();
    m_out << "Format: XUV text\n"
          << "Size: " << handler.ByteLength() << " bytes (last word address " << handler.Size()
          << ")\n"
          << "Word addresses: " << (consecutive ? "consecutive" : "with gaps") << "\n";
    // The section is built from the working copy before Close, and everything after this point
    // reads only `section`.
    const KeySection section(*handler.WorkingCopy());
    handler.Close();

    std::string why;
    // Locate fills `why` when it returns no layout, and the "not usable" line prints that text.
    const auto layout = section.Locate(&why);
    const auto n = section.KeyBlockCount();
    // A missing or zero block count means no key section. A nonzero count without a layout means a
    // key section that exists but cannot be used.
    const bool keySection = n && *n != 0;
    // The bootloader method needs a key section the device's identity can be merged into; the
    // VM upgrade takes a flash image of consecutive words, never an EEPROM image.
    const bool bootloader = keySection && layout;
    const bool vmUpgrade = consecutive && !keySection;
    m_out << "Suits: "
          << (bootloader && vmUpgrade ? "both methods (bootloader and VM upgrade)"
              : bootloader            ? "the bootloader method (an EEPROM image)"
              : vmUpgrade             ? "the VM upgrade (a flash image without a key section)"
                                      : "neither method")
          << "\n";
    if (!keySection) {
        m_out << "Key section: none\n";
        return 0;
    }
    if (!layout) {
        // Dereferencing `n` is valid here because `keySection` already required it to be set.
        m_out << "Key section: not usable (N = " << *n << ", but " << why
              << "); an identity merge would be refused\n";
        return 0;
    }
    // Each checksum line compares the stored word with the value KeySection recomputes over the
    // located layout.
    m_out << "Key section: N = " << layout->n << ", L = " << layout->l << "\n"
          << "Header checksum: "
          << ChecksumLine(section.LineValue(layout->headerChecksumLine),
                          section.HeaderChecksum(*layout))
          << "\n"
          << "Key checksum: "
          << ChecksumLine(section.LineValue(layout->keyChecksumLine),
                          section.KeySectionChecksum(*layout))
          << "\n"
          << "Bluetooth address: " << AddressText(section, layout->addressLines) << "\n"
          << "Crystal trim: " << Hex4(section.LineValue(layout->trimLine)) << "\n"
          << "Identity root: " << RootText(section, layout->identityRootLines) << "\n"
          << "Encryption root: " << RootText(section, layout->encryptionRootLines) << "\n";
    return 0;
}

int ImageTool::Merge(const std::string& in, const std::string& out, const MergeValues& values,
                     bool force) {
    // All four values are parsed before any file is touched, so a malformed value ends with status
    // 2 and nothing is written.
    std::optional<std::array<uint8_t, 6>> address;
    std::optional<uint8_t> trim;
    std::optional<std::array<uint8_t, 16>> identityRoot;
    std::optional<std::array<uint8_t, 16>> encryptionRoot;
    if (values.address) {
        address = IdentityText::ParseAddress(*values.address);
        if (!address) return Fail(2, "malformed --address '" + *values.address + "'");
    }
    if (values.trim) {
        trim = IdentityText::ParseTrim(*values.trim);
        if (!trim) return Fail(2, "malformed --trim '" + *values.trim + "'");
    }
    if (values.identityRoot) {
        identityRoot = IdentityText::ParseRoot(*values.identityRoot);
        if (!identityRoot) {
            return Fail(2, "malformed --identity-root '" + *values.identityRoot + "'");
        }
    }
    if (values.encryptionRoot) {
        encryptionRoot = IdentityText::ParseRoot(*values.encryptionRoot);
        if (!encryptionRoot) {
            return Fail(2, "malformed --encryption-root '" + *values.encryptionRoot + "'");
        }
    }
    // An upgrade merges the other values only together with the address: without it nothing
    // would be merged, and OUT would be a plain copy.
    if (!address) return Fail(2, "merge needs --address (the other values go with it)");
    // The output check comes before the image is opened, so a refused OUT costs no scratch copy.
    if (!MayWrite(out, in, force)) return 1;
    ImageFileHandler handler(ScratchPath());
    if (!Open(handler, in)) return 1;
    // Opening forgets the values of an earlier run: they are set on the open image.
    handler.SetBdAddr(address->data());
    if (trim) handler.SetCrystalTrim(*trim);
    if (identityRoot) handler.SetIdentityRoot(identityRoot->data());
    if (encryptionRoot) handler.SetEncryptionRoot(encryptionRoot->data());
    // A raw or flash image has no key section: the merge would change nothing.
    const std::string notWritten = "; '" + out + "' not written";
    // The values are set before these checks, but a raw image is refused before anything is merged
    // or copied.
    if (handler.IsRawMode()) {
        handler.Close();
        return Fail(
            1, "'" + in + "' is a raw image: it has no key section to merge into" + notWritten);
    }
    // This is the same no-key-section test Info uses: a missing or zero block count.
    const auto n = KeySection(*handler.WorkingCopy()).KeyBlockCount();
    if (!n || *n == 0) {
        handler.Close();
        return Fail(1, "'" + in + "' has no key section (a flash image): nothing to merge into" +
                           notWritten);
    }
    std::string why;
    // MergeKeys works on the handler's working copy and fills `why` when it refuses. OUT is filled
    // only after it succeeds.
    if (!handler.MergeKeys(&why)) {
        handler.Close();
        return Fail(1, "merge into '" + in + "' refused: " + why + "; '" + out + "' not written");
    }
    // The copy is made from the working copy before the handler is closed.
    const bool written = CopyFileAtomically(out, handler.WorkingCopyPath());
    handler.Close();
    if (!written) return Fail(1, "cannot write '" + out + "'");
    return 0;
}

int ImageTool::Bytes(const std::string& file, const std::string& air) {
    if (m_outIsTerminal) {
        return Fail(2, "bytes writes binary; send it to a file or a pipe, not a terminal");
    }
    ImageFileHandler handler(ScratchPath());
    if (!Open(handler, file)) return 1;
    // An empty `air` takes the 20-byte chunk and the no-swap path, so the stream is written as it
    // is read.
    std::vector<uint8_t> buffer(air == "vmupgrade" ? kVmUpgradeChunk : kBootloaderChunk);
    for (;;) {
        const size_t count = handler.Read(buffer.data(), buffer.size());
        if (air == "bootloader") {
            // Each 16-bit word travels least significant byte first.
            for (size_t i = 1; i < count; i += 2) std::swap(buffer[i - 1], buffer[i]);
        }
        m_out.write(reinterpret_cast<const char*>(buffer.data()),
                    static_cast<std::streamsize>(count));
        // The VM upgrade stops at the image's end; the others when nothing more is read.
        if (count == 0 || (air == "vmupgrade" && handler.AtEnd())) break;
    }
    handler.Close();
    m_out.flush();
    // The stream state reflects every write made in the loop as well as the flush.
    return m_out ? 0 : Fail(1, "cannot write the bytes to the output");
}

int ImageTool::Sample(const std::string& kind, const std::string& out,
                      std::optional<uint32_t> words, uint32_t seed, bool force) {
    std::string content;
    if (kind == "eeprom") {
        // Default sizes: eeprom 1024 words and flash 4096 words. Raw gets 4096 words, that is 8192
        // bytes.
        content = SampleImage::Eeprom(words.value_or(1024), seed);
    } else if (kind == "flash") {
        content = SampleImage::Flash(words.value_or(4096), seed);
    } else if (kind == "raw") {
        content = SampleImage::Raw(2 * words.value_or(4096), seed);
    } else {
        // The CLI check already limits KIND, so this branch is reached only when Sample is called
        // directly.
        return Fail(2, "unknown sample kind '" + kind + "' (eeprom, flash or raw)");
    }
    // An empty `in` means there is no input file to protect; only existence and `force` matter.
    if (!MayWrite(out, {}, force)) return 1;
    if (!WriteFileAtomically(out, content)) return Fail(1, "cannot write '" + out + "'");
    return 0;
}

}  // namespace mirelo
