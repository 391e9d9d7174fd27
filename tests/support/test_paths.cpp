/*
 * Tests resolveInFolder, which joins a bare file name onto a folder and raises ValueError for
 * anything else. Also tests realPath, which resolves links and dot segments as the file system
 * does and normalizes a tail that does not exist.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include "fixtures/tempdir.hpp"
#include "support/errors.hpp"

namespace selka {
namespace {

TEST(ResolveInFolderTest, BareNamesResolveInsideTheFolder) {
    for (const char* name : {"wave.sram", "a b.json", ".hidden", "x..y"}) {
        EXPECT_EQ(resolveInFolder("/data/desc", name), std::filesystem::path("/data/desc") / name);
    }
    // An empty folder leaves the name as a relative path.
    EXPECT_EQ(resolveInFolder("", "wave.sram"), std::filesystem::path("wave.sram"));
}

TEST(ResolveInFolderTest, AnythingButABareNameIsRefused) {
    using namespace std::string_view_literals;
    // Dots inside a name such as x..y pass, but empty names, pure dot segments, any separator, a
    // trailing slash and an embedded NUL are refused.
    for (std::string_view name : {""sv, "."sv, ".."sv, "../wave.sram"sv, "/etc/passwd"sv,
                                  "sub/wave.sram"sv, "a/../b"sv, "wave/"sv, "a\0b"sv}) {
        EXPECT_THROW(resolveInFolder("/data/desc", name), ValueError) << name;
    }
}

// A link is followed before the ".." after it, as opening the path would; a
// tail that does not exist yet is joined on in normal form.
TEST(RealPathTest, ResolvesAsTheFileSystemDoes) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    dir.write("a/b/file.txt", "");
    fs::create_directory_symlink(dir / "a/b", dir / "link");
    // The temporary directory may itself sit behind a link, so expected paths start from its
    // canonical form.
    const fs::path real = fs::canonical(dir.path());
    testing::WorkingDirectory cwd(dir.path());
    // In the third case link/.. lands in a, not in dir, and missing/.. then cancels without
    // missing having to exist, which gives a/new.txt.
    const std::pair<fs::path, fs::path> cases[] = {
        {"link/file.txt", real / "a/b/file.txt"},
        {"link/../b/./file.txt", real / "a/b/file.txt"},
        {dir / "link/../missing/../new.txt", real / "a/new.txt"},
        {"a/not/yet/../there", real / "a/not/there"},
    };
    for (const auto& [given, want] : cases) EXPECT_EQ(realPath(given), want) << given;
}

}  // namespace
}  // namespace selka
