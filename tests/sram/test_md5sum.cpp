// MD5 sum of whole files, checked against known digests and coreutils md5sum.
#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/subprocess.hpp"
#include "sram/md5sum.hpp"
#include "sram/sram_testutil.hpp"

using namespace selka;
using namespace selka::sram;
using selka::sram::testing::TempDir;

TEST(Md5sum, KnownDigestsAndCoreutils) {
    TempDir dir;
    struct Case { std::string name, content, want; };
    std::string big(3 * 65536 + 17, '\0');  // crosses the read buffer size
    // The cast wraps i * 7 + 3 into one byte, so the content runs through varied byte values
    // instead of one repeated byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    const Case cases[] = {
        {"empty.bin", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc.bin", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"zeros.sram", std::string(1024, '\0'), "0f343b0931126a20f133d67c2b018a3b"},
        {"big.sram", big, ""},
    };
    for (const auto& c : cases) {
        const auto p = dir / c.name;
        selka::sram::testing::writeFile(p, c.content);
        const std::string got = md5sum(p);
        // The large case has no digest written here, so only coreutils checks it.
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want) << c.name;
        }
        // With -b the coreutils line begins with the 32 hex digits of the digest, so its first 32
        // characters must equal what md5sum returned.
        const auto r = selka::support::run_capture({"md5sum", "-b", p.string()});
        ASSERT_EQ(r.returncode, 0);
        EXPECT_EQ(r.output.substr(0, 32), got) << c.name;
    }
}

TEST(Md5sum, OpenErrorsReachTheCaller) {
    TempDir dir;
    EXPECT_THROW(md5sum(dir / "missing.sram"), FileNotFoundError);
    // A folder exists, so opening it must fail as a general Error that carries the system's
    // message, not as a missing file. The narrower handler comes first so that this case is
    // caught.
    try {
        md5sum(dir.path());
        FAIL() << "a folder is not a file";
    } catch (const FileNotFoundError&) {
        FAIL() << "a folder exists";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos);
    }
}
