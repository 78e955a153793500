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

    ImageTool(std::ostream& out, std::ostream& err);

    // Adds the "image" command and its subcommands to `app`.
    void Register(CLI::App& app);
    // Whether the parsed command line chose one of them; Run() then carries it out.
    bool Chosen() const { return m_chosen != Command::None; }
    int Run();

    int Info(const std::string& file);
    int Merge(const std::string& in, const std::string& out, const MergeValues& values);
    int Bytes(const std::string& file, const std::string& air);
    int Sample(const std::string& kind, const std::string& out, std::optional<uint32_t> words,
               uint32_t seed);

private:
    enum class Command { None, Info, Merge, Bytes, Sample };

    int Fail(int status, const std::string& message);
    // Prepares `handler` on `file`; false, after saying so, when the image cannot be read.
    bool Open(ImageFileHandler& handler, const std::string& file);
    // A working copy of its own for each use, so that tool runs never meet an upgrade's copy.
    std::filesystem::path ScratchPath();

    std::ostream& m_out;
    std::ostream& m_err;
    Command m_chosen = Command::None;
    std::string m_file;
    std::string m_outFile;
    std::string m_air;
    std::string m_kind;
    std::optional<uint32_t> m_words;
    uint32_t m_seed = 1;
    MergeValues m_values;
    unsigned m_scratchCount = 0;
};

}  // namespace mirelo
