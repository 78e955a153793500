// --sim-dump: what a device hands over after a transfer lands in the dump directory.

#include "SimHostFixture.h"
#include "sim/TransferDump.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;
using mirelo::test::ReadFile;

TEST_F(SimHostTest, ADeviceDumpsWhatItReceivedNamedByItsAddress) {
    settings.dumpDirectory = dir / "dump";
    ProbeDevice& probe = AddProbe();
    probe.port().DumpTransfer({0x00, 0xff, 0x10}, R"({"outcome": "complete"})");
    EXPECT_EQ(ReadFile(dir / "dump" / "00-02-5b-00-a5-a5.bin"), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(ReadFile(dir / "dump" / "00-02-5b-00-a5-a5.json"), "{\"outcome\": \"complete\"}\n");
    // A later transfer replaces the files.
    probe.port().DumpTransfer({0x01}, "{}");
    EXPECT_EQ(ReadFile(dir / "dump" / "00-02-5b-00-a5-a5.bin"), "\x01");
}

TEST_F(SimHostTest, WithoutADumpDirectoryNothingIsWrittenAndAFailedDumpIsLogged) {
    ProbeDevice& probe = AddProbe();
    probe.port().DumpTransfer({0x01}, "{}");
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

    // The dump directory is a file: nothing can be written into it.
    host.reset();
    settings.dumpDirectory = dir.Write("taken", "");
    ProbeDevice& other = AddProbe();
    other.port().DumpTransfer({0x01}, "{}");
    const Strings posted = TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].rfind("LOG_WARNING Simulated radio: could not write ", 0), 0u);
    EXPECT_NE(posted[0].find("00-02-5b-00-a5-a5.bin"), std::string::npos);
}
