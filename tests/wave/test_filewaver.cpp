#include "wave/filewaver.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/errors.hpp"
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

// A description names a data file from its own folder, sub-folders and ".."
// included, or by an absolute path.
TEST_F(NumpyTxtWaverTest, DescriptionNamesFilesFromItsFolderOrByAbsolutePath) {
    dir.write("desc/sub/deep.txt", "0.125\n");
    const auto outside = dir.path() / "outside.txt";
    struct Case { std::string name; std::filesystem::path read; std::vector<double> levels; };
    const Case cases[] = {
        {"sub/deep.txt", folder() / "sub/deep.txt", {0.125}},
        {"./sub/../levels.txt", folder() / "./sub/../levels.txt", {0.5, -0.5, 1.0, -1.0}},
        {"../outside.txt", folder() / "../outside.txt", {0.25}},
        {outside.string(), outside, {0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NumpyTxtWaver w("n", c.name, folder());
        EXPECT_EQ(w.data_file(), c.name);
        EXPECT_EQ(w.path(), c.read);
        EXPECT_EQ(w.location(), std::filesystem::canonical(c.read));
        EXPECT_EQ(w.levels(), c.levels);
    }
}

// What a description names must be a regular file: a folder, a pipe or a
// device is refused before anything is read from it, so none can hang.
TEST_F(NumpyTxtWaverTest, DescriptionReadsOnlyRegularFiles) {
    ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../desc")}) {
        const std::string message = testing::errorOf<Error>([&] { NumpyTxtWaver("n", name, folder()); });
        EXPECT_NE(message.find("Is a directory"), std::string::npos) << name << ": " << message;
    }
    for (const std::string& name : {std::string("pipe"), std::string("/dev/zero"), std::string("/dev/null")}) {
        EXPECT_THROW(NumpyTxtWaver("n", name, folder()), ValueError) << name;
    }
    // A NUL would cut the name short and open another file.
    EXPECT_THROW(NumpyTxtWaver("n", std::string("levels.txt\0.x", 13), folder()), ValueError);

    // A waver made by hand still reads what it is given, a pipe included.
    std::jthread writer([&] { std::ofstream(folder() / "pipe") << "0.5 0.25\n"; });
    NumpyTxtWaver piped("p", (folder() / "pipe").string());
    EXPECT_EQ(piped.levels(), (std::vector<double>{0.5, 0.25}));
}

// A relative name of a waver made by hand is taken from the current folder
// when it is made; its location stays where the file was, links resolved
// before "..", as the file system resolves them.
TEST_F(NumpyTxtWaverTest, LocationIsWhereTheFileWasRead) {
    dir.write("desc/sub/deep.txt", "0.125\n");
    std::filesystem::create_directory_symlink(folder() / "sub", dir.path() / "link");
    std::filesystem::path location;
    {
        testing::WorkingDirectory cwd(dir.path());
        NumpyTxtWaver w("n", "link/../levels.txt");
        location = w.location();
        EXPECT_EQ(w.path(), "link/../levels.txt");
        EXPECT_EQ(w.levels().size(), 4u);
    }
    EXPECT_EQ(location, std::filesystem::canonical(folder() / "levels.txt"));
    NumpyTxtWaver linked("l", "deep.txt", dir.path() / "link");
    EXPECT_EQ(linked.location(), std::filesystem::canonical(folder() / "sub" / "deep.txt"));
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
    EXPECT_EQ(cls->makeFileWaver("rebuilt", "../outside.txt", folder())->getTicks(1), 1);
    // A description in the current folder has an empty folder: a relative data
    // file is taken from the current folder, and still only a regular file.
    testing::WorkingDirectory cwd(folder());
    for (const std::string& name : {(dir.path() / "outside.txt").string(), std::string("../outside.txt")}) {
        auto from = cls->makeFileWaver("rebuilt", name, "");
        EXPECT_EQ(dynamic_cast<const FileWaver&>(*from).location(),
                  std::filesystem::canonical(dir.path() / "outside.txt"))
            << name;
        EXPECT_EQ(from->getTicks(1), 1) << name;
    }
    EXPECT_THROW(cls->makeFileWaver("rebuilt", "", ""), Error);
    // The file base names no format of its own, so it cannot be rebuilt.
    EXPECT_THROW(FileWaver::staticClass().makeFileWaver("x", "levels.txt", folder()), TypeError);
}

}  // namespace
}  // namespace selka::wave
