#include "support/paths.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"

namespace selka {
namespace {

TEST(ResolveInFolderTest, BareNamesResolveInsideTheFolder) {
    for (const char* name : {"wave.sram", "a b.json", ".hidden", "x..y"}) {
        EXPECT_EQ(resolveInFolder("/data/desc", name), std::filesystem::path("/data/desc") / name);
    }
    EXPECT_EQ(resolveInFolder("", "wave.sram"), std::filesystem::path("wave.sram"));
}

TEST(ResolveInFolderTest, AnythingButABareNameIsRefused) {
    using namespace std::string_view_literals;
    for (std::string_view name : {""sv, "."sv, ".."sv, "../wave.sram"sv, "/etc/passwd"sv,
                                  "sub/wave.sram"sv, "a/../b"sv, "wave/"sv, "a\0b"sv}) {
        EXPECT_THROW(resolveInFolder("/data/desc", name), ValueError) << name;
    }
}

}  // namespace
}  // namespace selka
