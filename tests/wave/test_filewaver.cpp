#include "wave/filewaver.hpp"

#include <gtest/gtest.h>

#include "wave/wave_testutil.hpp"

namespace selka::wave {
namespace {

using Codes = std::vector<std::int16_t>;

// A description folder inside an outer folder, with a data file in each.
class NumpyTxtWaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("desc/levels.txt", "# levels\n5.000000000000000000e-01\n-0.5 +1.0\n\n-1.0  # last\n");
        dir.write("outside.txt", "0.25\n");
    }
    std::filesystem::path folder() const { return dir.path() / "desc"; }
    testutil::TempDir dir;
};

TEST_F(NumpyTxtWaverTest, PlaysTheLevelsOfItsFile) {
    NumpyTxtWaver w("n", "levels.txt", folder());
    EXPECT_EQ(w.cls(), "NumpyTxtWaver");
    EXPECT_EQ(w.data_file(), "levels.txt");
    EXPECT_EQ(w.path(), folder() / "levels.txt");
    EXPECT_EQ(w.levels(), (std::vector<double>{0.5, -0.5, 1.0, -1.0}));
    EXPECT_EQ(w.getArray(), (Codes{16383, -16383, 32767, -32767}));
    EXPECT_EQ(w.getTicks(1.5), 6);
    EXPECT_EQ(toHex(w.getContent()), "ff3f01c0ff7f0180");

    // Without a folder the name is the path to read.
    NumpyTxtWaver direct("d", (dir.path() / "outside.txt").string());
    EXPECT_EQ(direct.getArray(), (Codes{8191}));
}

// A data file named by a description lies in the description's folder.
TEST_F(NumpyTxtWaverTest, DescriptionNamesOnlyBareFilesInItsFolder) {
    const std::string outside = (dir.path() / "outside.txt").string();
    for (const std::string& name :
         {std::string("../outside.txt"), outside, std::string("sub/levels.txt"), std::string(".."),
          std::string("."), std::string("")}) {
        EXPECT_THROW(NumpyTxtWaver("n", name, folder()), ValueError) << name;
    }
}

TEST_F(NumpyTxtWaverTest, UnreadableFilesFail) {
    EXPECT_THROW(NumpyTxtWaver("n", "missing.txt", folder()), FileNotFoundError);
    dir.write("desc/bad.txt", "0.5\nabc\n");
    EXPECT_THROW(NumpyTxtWaver("n", "bad.txt", folder()), ValueError);
    dir.write("desc/partly.txt", "0.5x\n");
    EXPECT_THROW(NumpyTxtWaver("n", "partly.txt", folder()), ValueError);
}

TEST_F(NumpyTxtWaverTest, RebuiltFromARecordThroughItsClass) {
    const WaverClass* cls = Waver::staticClass().getWaverClassbyName("NumpyTxt");
    ASSERT_EQ(cls, &NumpyTxtWaver::staticClass());
    ASSERT_TRUE(cls->isSubclassOf(FileWaver::staticClass()));
    auto w = cls->makeFileWaver("rebuilt", "levels.txt", folder());
    EXPECT_EQ(w->cls(), "NumpyTxtWaver");
    EXPECT_EQ(dynamic_cast<const FileWaver&>(*w).data_file(), "levels.txt");
    EXPECT_EQ(w->getTicks(1), 4);
    EXPECT_THROW(cls->makeFileWaver("rebuilt", "../outside.txt", folder()), ValueError);
    // A description in the current folder has an empty folder: its data file
    // is still only a bare name there.
    for (const std::string& name : {(dir.path() / "outside.txt").string(), std::string("../outside.txt")}) {
        EXPECT_THROW(cls->makeFileWaver("rebuilt", name, ""), ValueError) << name;
    }
    // The file base names no format of its own, so it cannot be rebuilt.
    EXPECT_THROW(FileWaver::staticClass().makeFileWaver("x", "levels.txt", folder()), TypeError);
}

}  // namespace
}  // namespace selka::wave
