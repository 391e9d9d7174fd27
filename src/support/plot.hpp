#pragma once
// Figures: one process-wide current figure that drawing calls add to and
// `show` hands to a back end. The default back end is gnuplot, fed a script
// through a pipe (started from an argument vector, never a shell); tests
// install a recording back end instead.
//
// Every text reaches gnuplot as single-quoted strings (a quote doubled, a
// newline joined in as "\n"), because gnuplot runs backquoted commands inside
// double quotes; texts are UTF-8.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace selka::support::plot {

/// A font size in points, or a named size ("small", "large", "x-large", ...).
using FontSize = std::variant<double, std::string>;

/// Font settings of one text; unset members take the figure's defaults.
struct Font {
    std::optional<FontSize> size;
    std::string family;  ///< e.g. "sans-serif"
    std::string style;   ///< "italic", "normal" or empty
};

/// One series through (x, y) points: a line, or unjoined points (scatter).
struct Line {
    std::vector<double> x;
    std::vector<double> y;
    /// Shown in the legend, when the figure has one.
    std::string label;
    bool points = false;
};

/// The keywords `legend` takes.
struct LegendOptions {
    /// "best", "upper right", "upper left", "lower left", "lower right",
    /// "right", "center left", "center right", "lower center", "upper center",
    /// "center"; anything else is a ValueError.
    std::string loc = "best";
    std::optional<FontSize> fontsize;
    /// A heading above the entries.
    std::string title;
    /// A box around the legend.
    bool frameon = true;
};

/// The keywords `savefig` takes.
struct SaveOptions {
    /// Pixels per inch of raster images (PNG); default 100.
    std::optional<double> dpi;
    /// "png", "svg", "pdf" or "eps"; empty: from the file name's extension,
    /// PNG when it names none of them.
    std::string format;
};

/// A text joined by an arrow to a data point.
struct Annotation {
    std::string text;
    double x = 0;  ///< the data point the arrow points at
    double y = 0;
    double dx = 0;  ///< text offset from the point, in points (1/72 inch)
    double dy = 0;
    std::string textcoords = "offset points";
    std::optional<FontSize> fontsize;
    std::string arrowstyle = "->";
    std::string connectionstyle = "arc3";
};

/// Everything drawn into one figure with one plot area.
struct Figure {
    double width = 6.4;  ///< inches
    double height = 4.8;
    std::vector<Line> lines;
    std::string title;
    Font titleFont;
    std::string xlabel, ylabel;
    Font xlabelFont, ylabelFont;
    std::optional<FontSize> xtickSize, ytickSize;
    /// Tick positions when set, each with its label text.
    std::optional<std::vector<double>> xticks, yticks;
    std::vector<std::string> xtickLabels, ytickLabels;
    std::vector<Annotation> annotations;
    bool tight = false;
    /// Set by `legend`: the labelled series are listed.
    std::optional<LegendOptions> legend;
};

/// Process-wide settings.
struct RcParams {
    /// Negative tick labels with the Unicode minus sign (U+2212) rather than
    /// the hyphen-minus.
    bool axes_unicode_minus = true;
    /// The gnuplot program, searched on PATH.
    std::string gnuplot = "gnuplot";
    /// Terminal for `show` (e.g. "pngcairo", "svg", "dumb"); unset: an
    /// interactive one when a display is present and gnuplot has one, else
    /// "dumb" on standard output.
    std::optional<std::string> terminal;
    /// File the terminal writes to; unset: the terminal's own place.
    std::optional<std::filesystem::path> output;
};
RcParams& rcParams();

/// Receives the figures that `show` shows.
class Backend {
public:
    virtual ~Backend() = default;
    virtual void show(const Figure& figure) = 0;
    /// Writes `figure` to `filename`; by default gnuplot renders it.
    virtual void savefig(const Figure& figure, const std::string& filename, const SaveOptions& options);
};
/// Installs the back end; null restores gnuplot.
void setBackend(std::shared_ptr<Backend> backend);

// ---- drawing into the current figure ----
/// A new current figure of `width` x `height` inches with one plot area.
Figure& figure(double width, double height);
/// The current figure, made with the default size when there is none.
Figure& gcf();
/// True while a current figure exists.
bool hasFigure();
/// Drops the current figure.
void close();
/// Draws one line through (x, y); std::invalid_argument when the lengths differ.
void plot(std::vector<double> x, std::vector<double> y, std::string label = {});
/// Draws one line through the values against their index 0, 1, 2, ...
void plotValues(std::vector<double> y, std::string label = {});
/// Draws unjoined points at (x, y); ValueError "x and y must be the same size".
void scatter(std::vector<double> x, std::vector<double> y, std::string label = {});
/// Lists the labelled series of the current figure in a legend.
void legend(LegendOptions options = {});
/// Empties the current figure, keeping its size.
void clf();
/// Writes the current figure to `filename`, taken literally (no extension
/// added; quotes, backquotes and other characters land as given), and keeps
/// it current. ValueError for an unknown format; gnuplot's errors as show().
void savefig(const std::string& filename, const SaveOptions& options = {});

/// What a figure handle of a driver offers; the process-wide current figure
/// is one such object (`plt()`), a script may give a driver its own.
class FigureTarget {
public:
    virtual ~FigureTarget() = default;
    virtual void clf() = 0;
    virtual void plot(std::vector<double> y, std::string label) = 0;
    virtual void scatter(std::vector<double> x, std::vector<double> y, std::string label) = 0;
    virtual void legend(const LegendOptions& options) = 0;
    virtual void show() = 0;
    virtual void savefig(const std::string& filename, const SaveOptions& options) = 0;
};
/// The process-wide current-figure interface: one and the same object on every call.
std::shared_ptr<FigureTarget> plt();
void title(std::string text, Font font = {});
void xlabel(std::string text, Font font = {});
void ylabel(std::string text, Font font = {});
/// Font size of the tick labels of one axis ('x' or 'y').
void tick_params(char axis, FontSize labelsize);
/// Tick positions of an axis, labelled with `tickLabel`.
void xticks(std::vector<double> positions);
void yticks(std::vector<double> positions);
void annotate(Annotation annotation);
void tight_layout();
/// Shows the current figure through the back end and drops it. gnuplot:
/// FileNotFoundError when it is missing, selka::Error with its message when
/// it exits with an error.
void show();

/// Evenly spaced values from `start` while below `stop`, as numpy's arange
/// gives them: ceil((stop - start) / step) values: start, start + step, then
/// start + i x ((start + step) - start).
/// ZeroDivisionError for a zero step.
std::vector<double> arange(double start, double stop, double step);

// ---- text forms ----
/// A tick label: whole values without a fraction, others to twelve significant digits;
/// the minus sign as rcParams says.
std::string tickLabel(double value);
/// A gnuplot string expression for `text`: single-quoted parts, quotes doubled, newlines joined as "\n".
std::string gnuplotString(std::string_view text);
/// The name gnuplot's `set output` takes for the file `name`: the name itself, or "./name" where
/// gnuplot would read its first character as a pipe to a shell ('|') or a home folder ('~'), or
/// drop leading blanks, so that the file written is always the one named.
std::string gnuplotOutputName(const std::filesystem::path& name);
/// A font size in points (named sizes scale the default 10 points).
double fontPoints(const FontSize& size);
/// The gnuplot script that draws `figure` on `terminal`, into `output` when set.
std::string gnuplotScript(const Figure& figure, const std::string& terminal,
                          const std::optional<std::filesystem::path>& output, bool interactive = false);

}  // namespace selka::support::plot
