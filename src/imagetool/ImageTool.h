#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace mirelo {

class ImageFileHandler;

// `mirelo-ota image ...`: looks into image files, merges identity values into them, shows the
// bytes the engines send, and writes synthetic samples, all with the classes an upgrade uses.
// Exit statuses: 0 done, 1 refused work (unreadable file, refused merge), 2 usage errors.
class ImageTool {
public:
    struct MergeValues {
        std::optional<std::string> address;  // "11:22:33:44:55:66"
        std::optional<std::string> trim;     // one hex byte
        std::optional<std::string> identityRoot;
        std::optional<std::string> encryptionRoot;
    };

    // `outIsTerminal`: `out` is a terminal, which `bytes` does not fill with binary.
    ImageTool(std::ostream& out, std::ostream& err, bool outIsTerminal = false);

    // Adds the "image" command and its subcommands to `app`.
    void Register(CLI::App& app);
    // Whether the parsed command line chose one of them; Run() then carries it out.
    bool Chosen() const { return m_chosen != Command::None; }
    int Run();

    int Info(const std::string& file);
    // `force`: an existing OUT may be replaced (never IN itself).
    int Merge(const std::string& in, const std::string& out, const MergeValues& values, bool force);
    int Bytes(const std::string& file, const std::string& air);
    int Sample(const std::string& kind, const std::string& out, std::optional<uint32_t> words,
               uint32_t seed, bool force);

private:
    enum class Command { None, Info, Merge, Bytes, Sample };

    int Fail(int status, const std::string& message);
    // Prepares `handler` on `file`; false, after saying so, when the image cannot be read.
    bool Open(ImageFileHandler& handler, const std::string& file);
    // A working copy of its own for each use, so that tool runs never meet an upgrade's copy.
    std::filesystem::path ScratchPath();
    // Whether `out` may be written: not IN, and not an existing file unless `force`. Says why
    // not.
    bool MayWrite(const std::string& out, const std::string& in, bool force);

    std::ostream& m_out;
    std::ostream& m_err;
    bool m_outIsTerminal;
    Command m_chosen = Command::None;
    std::string m_file;
    std::string m_outFile;
    std::string m_air;
    std::string m_kind;
    std::optional<uint32_t> m_words;
    uint32_t m_seed = 1;
    bool m_force = false;
    MergeValues m_values;
    unsigned m_scratchCount = 0;
};

}  // namespace mirelo
