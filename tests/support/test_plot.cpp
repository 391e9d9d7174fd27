/*
 * Checks the gnuplot-backed plotting helpers. It covers quoting text into gnuplot strings, tick
 * labels and font sizes, a numpy-compatible arange, the current figure, rendering to SVG, output
 * file names, gnuplot failures and the child-process helpers that feed gnuplot. The PlotTest
 * fixture copies the process-wide rcParams in SetUp, then restores them and closes any open figure
 * in TearDown, so a test may change terminal, output or other settings without affecting the next.
 * Several tests run outside programs: python3 with numpy, gnuplot, cat, true and sh.
 */
#include "support/plot.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/subprocess.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/plot_recorder.hpp"
#include "fixtures/tempdir.hpp"

namespace {

using namespace selka;
namespace plt = selka::support::plot;
using selka::support::run_capture;
using selka::support::run_input;
using selka::testing::errorOf;
using selka::testing::TempDir;

// Process-wide settings restored after each test.
class PlotTest : public ::testing::Test {
protected:
    // Taken before the test body runs; TearDown assigns this copy back, so a terminal or output
    // file set by one test never reaches the next.
    void SetUp() override { saved = plt::rcParams(); }
    void TearDown() override {
        plt::rcParams() = saved;
        // Drops a figure left open, for example by a test that stopped before calling show.
        plt::close();
    }
    plt::RcParams saved;
};

TEST_F(PlotTest, GnuplotStrings) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The quoting rule these cases show: text goes inside single quotes with each ' doubled, and a
    // newline splits it into '...'."\n".'...' pieces joined by gnuplot's dot operator. Backquotes,
    // backslashes and double quotes are expected back unchanged. An empty text gives '' and a lone
    // newline gives ''."\n".''.
    for (const auto& k : std::vector<Case>{{"plain", "'plain'"},
                                           {"it's", "'it''s'"},
                                           {"a\nb", "'a'.\"\\n\".'b'"},
                                           {"`rm -rf x` \\ \"q\"", "'`rm -rf x` \\ \"q\"'"},
                                           {"\n", "''.\"\\n\".''"},
                                           {"", "''"}}) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(plt::gnuplotString(k.text), k.want);
    }
}

TEST_F(PlotTest, TickLabelsAndFontSizes) {
    // The flag is global, so the test switches it on, checks that the label starts with U+2212
    // instead of the ASCII hyphen, then switches it off for the rest.
    plt::rcParams().axes_unicode_minus = true;
    EXPECT_EQ(plt::tickLabel(-36000), "\u221236000");
    plt::rcParams().axes_unicode_minus = false;
    EXPECT_EQ(plt::tickLabel(-36000), "-36000");
    EXPECT_EQ(plt::tickLabel(3.5), "3.5");
    // A value just under 1450.65 is labelled 1450.65, not with all of its digits.
    EXPECT_EQ(plt::tickLabel(1450.6499999999999), "1450.65");
    EXPECT_EQ(plt::tickLabel(0), "0");
    // Named sizes map to points ("x-large" is 14.4) and numbers pass through unchanged; an unknown
    // name such as "huge" throws ValueError.
    EXPECT_DOUBLE_EQ(plt::fontPoints(std::string("x-large")), 14.4);
    EXPECT_EQ(plt::fontPoints(18.0), 18.0);
    EXPECT_FALSE(selka::testing::isMarker(errorOf<ValueError>([] { plt::fontPoints(std::string("huge")); })));
}

// Evenly spaced ticks exactly as numpy's arange gives them, an extra value
// from rounding included.
TEST_F(PlotTest, ArangeMatchesNumpy) {
    struct Case {
        double start, stop, step;
    };
    // The cases include steps that do not divide the span, a negative span, start equal to stop
    // and start above stop (both empty), and a span near one million.
    const std::vector<Case> cases = {{0.0, 35.5, 3.55},   {10.0, 91.5, 8.15},   {1.0, 1.3, 0.1},  // 1.3 itself comes out (4 values)
                                     {-36000, 36000, 2000}, {0.1, 0.8, 0.07},    {3.0, 3.0, 1.0},
                                     {5.0, 1.0, 1.0},      {12.3, 1e6 + 0.7, (1e6 + 0.7 - 12.3) / 10}};
    // fmt writes the shortest text that reads back to the same double.
    std::ostringstream script;
    // The script builds one Python list of (start, stop, step) tuples and prints each numpy.arange
    // result as space-separated repr values, one line per case, in the same order as cases.
    script << "import numpy\nfor a, b, s in [";
    for (const auto& k : cases) script << fmt::format("({}, {}, {}),", k.start, k.stop, k.step);
    script << "]:\n    print(' '.join(repr(float(v)) for v in numpy.arange(a, b, s)))\n";
    // Needs /usr/bin/python3 with numpy; the assert stops the test, showing the script's output,
    // if it fails.
    const auto r = run_capture({"/usr/bin/python3", "-c", script.str()});
    ASSERT_EQ(r.returncode, 0) << r.output;
    std::istringstream lines(r.output);
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", k.start, k.stop, k.step));
        std::string line;
        std::getline(lines, line);
        std::vector<double> want;
        std::istringstream values(line);
        // repr text read back with stod gives the exact same double, so arange is compared by
        // plain equality, not a tolerance; an empty line gives an empty vector for the empty
        // ranges.
        for (std::string v; values >> v;) want.push_back(std::stod(v));
        EXPECT_EQ(plt::arange(k.start, k.stop, k.step), want);
    }
    EXPECT_EQ(plt::arange(1.0, 1.3, 0.1).size(), 4u);
    // A zero step throws ZeroDivisionError with Python's message even when start equals stop.
    EXPECT_EQ(errorOf<ZeroDivisionError>([] { plt::arange(5, 5, 0); }), "float division by zero");
}

TEST_F(PlotTest, CurrentFigureAndRecorder) {
    selka::testing::RecordingPlots plots;
    EXPECT_FALSE(plt::hasFigure());
    plt::figure(3, 2);
    plt::plot({1, 2}, {3, 4});
    // Lengths 1 and 2 do not match, so this throws, and the figure keeps only the first line, as
    // the line count of 1 below confirms.
    EXPECT_THROW(plt::plot({1}, {1, 2}), std::invalid_argument);
    plt::title("t", {.size = 9.0});
    // show ends the current figure, so hasFigure is false afterwards and the recorder holds one
    // shown figure.
    plt::show();
    EXPECT_FALSE(plt::hasFigure());
    ASSERT_EQ(plots.recorder->shown.size(), 1u);
    EXPECT_EQ(plots.recorder->shown[0].width, 3);
    EXPECT_EQ(plots.recorder->shown[0].lines.size(), 1u);
    EXPECT_EQ(plots.recorder->shown[0].title, "t");
}

// Rendered by gnuplot itself: the texts arrive unchanged, nothing in them runs.
TEST_F(PlotTest, RendersThroughGnuplotToSvg) {
    TempDir dir;
    const auto svg = dir / "f.svg";
    const auto marker = dir / "ran";
    plt::rcParams().terminal = "svg";
    plt::rcParams().output = svg;
    plt::rcParams().axes_unicode_minus = false;
    // The label holds a single quote, a backslash, a backquoted command, double quotes and a
    // newline; if any of it were run, the marker file would exist at the end.
    const std::string tricky = "it's \\ `touch " + marker.string() + "` \"q\"\nsecond line";
    plt::figure(12, 6);
    plt::plot({0, 1, 2, 3}, {-36000, 100, 0, 34000});
    plt::title("预览 Preview", {.size = 18.0});
    plt::xlabel(tricky, {.size = 14.0, .family = "sans-serif", .style = "italic"});
    plt::ylabel("value", {.size = std::string("x-large"), .family = "sans-serif"});
    plt::tick_params('x', 10.0);
    plt::xticks(plt::arange(0, 3, 0.3));
    // These ticks run from -36000 up to 34000 with unicode minus off, so the SVG must contain
    // ">-36000<" and no U+2212.
    plt::yticks(plt::arange(-36000, 36000, 2000));
    plt::annotate({.text = "End", .x = 2, .y = 31500, .dx = -40, .dy = 100, .fontsize = 10.0});
    plt::tight_layout();
    plt::show();

    const std::string out = selka::testing::readFile(svg);
    ASSERT_FALSE(out.empty());
    auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
    EXPECT_TRUE(has(">预览 Preview<"));
    EXPECT_TRUE(has(">-36000<"));
    EXPECT_FALSE(has("\u221236000"));
    // The SVG may write the double quotes as &quot; or as they are, so either form passes; the
    // first 4000 characters are printed on failure.
    EXPECT_TRUE(has("it's \\ `touch " + marker.string() + "` &quot;q&quot;<") || has("it's \\ `touch " + marker.string() + "` \"q\"<"))
        << out.substr(0, 4000);
    // The newline splits the label, so "second line" arrives as its own text ending in "<".
    EXPECT_TRUE(has(">second line<"));
    EXPECT_TRUE(has(">End<"));
    // The backquoted touch never ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A caller's file name is a file: never a pipe to a shell, never a home
// folder, whether it reaches gnuplot through savefig or rcParams().output.
TEST_F(PlotTest, FileNamesAreWrittenAsGivenAndNeverRun) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // Relative names must land in the temp folder; Restore's destructor switches back to the old
    // folder however the test ends.
    std::filesystem::current_path(dir.path());
    struct Restore {
        std::filesystem::path to;
        ~Restore() { std::filesystem::current_path(to); }
    } restore{cwd};

    // A real folder named "~" lets "~/f.svg" be checked as a path inside the temp folder rather
    // than in the home folder.
    std::filesystem::create_directory(dir / "~");
    // In gnuplot's set output, a name starting with '|' opens a pipe to a command; each of these
    // names must come out as a regular file with exactly that name.
    for (const std::string name : {"|touch ran", " |touch ran", "~/f.svg"}) {
        SCOPED_TRACE(name);
        plt::figure(2, 2);
        plt::plot({0, 1}, {0, 1});
        plt::savefig(name, {.format = "svg"});
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
        EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    }
    plt::rcParams().terminal = "svg";
    plt::rcParams().output = "|touch ran";
    // Removing the file left by the loop means the check below proves that show, not savefig,
    // wrote it.
    std::filesystem::remove(dir / "|touch ran");
    plt::figure(2, 2);
    plt::plot({0, 1}, {0, 1});
    plt::show();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "|touch ran"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    // An absolute name containing '|' and a plain name both come back unchanged.
    EXPECT_EQ(plt::gnuplotOutputName("/abs/|x"), "/abs/|x");
    EXPECT_EQ(plt::gnuplotOutputName("plain.png"), "plain.png");
}

TEST_F(PlotTest, GnuplotFailures) {
    // show throws Error, and its message carries gnuplot's own complaint about the terminal.
    plt::rcParams().terminal = "nosuchterminal";
    plt::figure(2, 2);
    plt::plot({0, 1}, {0, 1});
    const std::string message = errorOf<Error>([] { plt::show(); });
    EXPECT_NE(message.find("unknown or ambiguous terminal type"), std::string::npos) << message;

    // When the gnuplot program cannot be found, launching fails before any plotting, with Python's
    // errno-2 text naming the program.
    plt::rcParams().gnuplot = "selka-no-such-gnuplot";
    plt::figure(2, 2);
    EXPECT_EQ(errorOf<FileNotFoundError>([] { plt::show(); }),
              "[Errno 2] No such file or directory: 'selka-no-such-gnuplot'");
}

// Without a display and a terminal setting the figure is drawn as text on
// standard output.
TEST_F(PlotTest, DumbTerminalOnStandardOutput) {
    const char* display = std::getenv("DISPLAY");
    // The text drawing is only expected with no display, so the test is skipped when DISPLAY is
    // set and non-empty.
    if (display != nullptr && *display != '\0') GTEST_SKIP() << "a display is present";
    plt::figure(8, 4);
    plt::plot({0, 1, 2}, {0, 1, 0});
    plt::title("TextPlot");
    ::testing::internal::CaptureStdout();
    // gtest's capture redirects file descriptor 1, so text written by the gnuplot child is caught
    // as well.
    plt::show();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TextPlot"), std::string::npos) << out;
}

TEST_F(PlotTest, FedChildren) {
    // A child that reads everything; a large input does not deadlock.
    const std::string big(1 << 20, 'x');
    // One MiB through cat: run_input must read output while it writes input, or both pipes fill
    // and block each other.
    auto r = run_input({"cat"}, big, true);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.output.size(), big.size());
    // A child that reads nothing: the rest of the input is dropped, no signal kills us.
    r = run_input({"true"}, big, true);
    EXPECT_EQ(r.returncode, 0);
    // Standard error is captured.
    r = run_input({"sh", "-c", "cat >/dev/null; echo oops >&2; exit 3"}, "abc");
    EXPECT_EQ(r.returncode, 3);
    EXPECT_EQ(r.error, "oops\n");
    // A program that cannot be found gives the same FileNotFoundError text as a missing gnuplot.
    EXPECT_EQ(errorOf<FileNotFoundError>([] { run_input({"selka-no-such-program"}, "x"); }),
              "[Errno 2] No such file or directory: 'selka-no-such-program'");
}

}  // namespace
