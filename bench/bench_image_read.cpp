// Reading a 256 Ki-word XUV image as the two upgrade methods do, against one plain
// line-by-line read of the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"

namespace {

// Each word is two bytes, so a full read must total 2 * kWords = 524,288 bytes.
constexpr uint32_t kWords = 256 * 1024;

// The image file, written once per process and removed at exit.
class BenchImage {
public:
    BenchImage()
        : m_dir(std::filesystem::temp_directory_path() /
                ("mirelo-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(m_dir);
        std::ofstream(Image(), std::ios::binary) << mirelo::SampleImage::Flash(kWords, 7);
    }
    ~BenchImage() { std::filesystem::remove_all(m_dir); }
    std::filesystem::path Image() const { return m_dir / "image.xuv"; }
    std::filesystem::path WorkingCopy() const { return m_dir / "OTATmp.Img"; }

private:
    std::filesystem::path m_dir;
};

const BenchImage& Image() {
    // A function-local static, so the file is written on first use and its directory removed at
    // process exit.
    static BenchImage image;
    return image;
}

// A holder prepared on the image, as at the start of an upgrade.
std::unique_ptr<mirelo::ImageFileHandler> PreparedHandler(benchmark::State& state) {
    auto handler = std::make_unique<mirelo::ImageFileHandler>(Image().WorkingCopy());
    handler->SetPath(Image().Image().string());
    // The handler is returned even when Prepare fails; the benchmark is then only marked as
    // skipped.
    if (!handler->Prepare()) state.SkipWithError("prepare failed");
    return handler;
}

void BM_PlainLineRead(benchmark::State& state) {
    char line[100];
    for (auto _ : state) {
        FILE* file = std::fopen(Image().Image().c_str(), "rb");
        size_t lines = 0;
        while (std::fgets(line, sizeof line, file)) ++lines;
        std::fclose(file);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_PlainLineRead)->Unit(benchmark::kMillisecond);

void BM_BootloaderReads(benchmark::State& state) {
    auto handler = PreparedHandler(state);
    uint8_t chunk[20];
    for (auto _ : state) {
        // The handler is reused across iterations, so each pass starts again from the beginning.
        handler->Rewind();
        size_t total = 0;
        while (size_t n = handler->Read(chunk, sizeof chunk)) total += n;
        if (total != 2 * kWords) state.SkipWithError("short read");
    }
    handler->Close();
}
BENCHMARK(BM_BootloaderReads)->Unit(benchmark::kMillisecond);

void BM_VmUpgradeReadsWithForwardSeek(benchmark::State& state) {
    auto handler = PreparedHandler(state);
    uint8_t chunk[12];
    for (auto _ : state) {
        handler->Rewind();
        int32_t offset = 0;
        size_t total = 0;
        while (!handler->AtEnd()) {
            // Seeks to the running offset before every read, as the VM upgrade method does,
            // although the offset always equals the current position.
            handler->Seek(offset);
            const size_t n = handler->Read(chunk, sizeof chunk);
            // Stops on an empty read even if AtEnd has not yet reported the end.
            if (n == 0) break;
            total += n;
            offset += static_cast<int32_t>(n);
        }
        if (total != 2 * kWords) state.SkipWithError("short read");
    }
    handler->Close();
}
BENCHMARK(BM_VmUpgradeReadsWithForwardSeek)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
