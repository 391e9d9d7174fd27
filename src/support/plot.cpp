/*
 * Keeps one process-wide state made of the settings, the current figure and an optional back end.
 * The drawing calls create the current figure when it is first needed, then add lines, labels,
 * ticks, annotations and legend options to it. show and savefig pass the figure to the installed
 * back end. When none is installed, they use a gnuplot back end that builds a script with
 * gnuplotScript and pipes it into the gnuplot program. show takes the figure and drops it, while
 * savefig leaves it current.
 */
#include "support/plot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/subprocess.hpp"

namespace selka::support::plot {

namespace {

// Settings, current figure and back end share one function-local static, so all three are built on
// first use. current stays empty until figure() or a drawing call creates it, and a null backend
// means the gnuplot back end is used.
struct State {
    RcParams rc;
    std::optional<Figure> current;
    std::shared_ptr<Backend> backend;
};

State& state() {
    static State s;
    return s;
}

// A variable counts as a display only when it is set and non-empty; DISPLAY set to "" does not.
bool displayPresent() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// The first interactive terminal gnuplot offers, if any.
std::optional<std::string> interactiveTerminal(const std::string& gnuplot) {
    // Has gnuplot print its GPVAL_TERMINALS list on standard output; a failed run means no
    // interactive terminal, so show falls back to dumb.
    const auto done = run_capture({gnuplot, "-e", "set print '-'; print GPVAL_TERMINALS"});
    if (done.returncode != 0) return std::nullopt;
    std::vector<std::string> have;
    std::string word;
    // The appended space ends the last word, so the final terminal name is collected even when the
    // output has no trailing whitespace.
    for (const char c : done.output + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty()) have.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The first match in this fixed order wins, whatever order gnuplot lists them in: with wxt and
    // x11 both present, wxt is picked.
    for (const char* t : {"qt", "wxt", "x11"})
        if (std::find(have.begin(), have.end(), t) != have.end()) return std::string(t);
    return std::nullopt;
}

// fmt's default floating-point form is the shortest text that reads back to the same double.
std::string num(double v) { return fmt::format("{}", v); }

// Where gnuplot puts the key for a legend place.
std::string keyPosition(const std::string& loc) {
    // "best" has no gnuplot counterpart here and lands where "upper right" does; "right" and
    // "center right" also share a position.
    static const std::pair<const char*, const char*> places[] = {
        {"best", "top right"},        {"upper right", "top right"},    {"upper left", "top left"},
        {"lower left", "bottom left"}, {"lower right", "bottom right"}, {"right", "right center"},
        {"center left", "left center"}, {"center right", "right center"}, {"lower center", "bottom center"},
        {"upper center", "top center"}, {"center", "center center"}};
    for (const auto& [name, pos] : places)
        if (loc == name) return pos;
    throw ValueError(fmt::format("'{}' is not a valid value for loc", loc));
}

// Builds gnuplot's "face,size" font text. italic or oblique appends :Italic, the Font's own size
// wins over fallback, and with neither face nor size nothing is emitted, so the terminal font
// stays. Example: family "serif", italic, size 14.0 gives font 'serif:Italic,14'.
std::string fontSpec(const Font& font, const std::optional<FontSize>& fallback = std::nullopt) {
    std::string face = font.family;
    if (font.style == "italic" || font.style == "oblique") face += ":Italic";
    const auto& size = font.size ? font.size : fallback;
    if (face.empty() && !size) return {};
    std::string fontText = face;
    if (size) fontText += "," + num(fontPoints(*size));
    return " font " + gnuplotString(fontText);
}

// Positions and labels pair by index; xticks and yticks fill both to the same length. Example: {0,
// 0.5} with labels "0", "0.5" gives set xtics ('0' 0, '0.5' 0.5).
std::string ticsCommand(char axis, const std::vector<double>& positions, const std::vector<std::string>& labels) {
    std::string out = fmt::format("set {}tics (", axis);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i) out += ", ";
        out += gnuplotString(labels[i]) + " " + num(positions[i]);
    }
    return out + ")";
}

// The data range widened to the ticks, as the axes show both.
std::optional<std::pair<double, double>> range(const Figure& f, bool x, const std::optional<std::vector<double>>& ticks) {
    // lo and hi start at the infinities, so the first value replaces them. A NaN value never
    // replaces either bound, because std::min and std::max keep the first argument when the
    // comparison is false.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& l : f.lines)
        for (const double v : x ? l.x : l.y) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    if (ticks)
        for (const double v : *ticks) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // A range is set only when ticks are; with no values at all lo stays above hi. Example: data x
    // from 1 to 5 with ticks {0, 10} gives [0:10].
    if (!(lo <= hi) || !ticks) return std::nullopt;
    return std::pair{lo, hi};
}

// Runs a gnuplot script; its error text (or exit status) as selka::Error.
void runGnuplot(const std::string& script) {
    const RcParams& rc = rcParams();
    // Writes this process's buffered output before the gnuplot child runs and may print to the
    // terminal itself.
    std::cout.flush();
    const auto done = run_input({rc.gnuplot}, script);
    if (done.returncode != 0) {
        std::string message = done.error;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        if (message.empty()) message = fmt::format("{} exited with status {}", rc.gnuplot, done.returncode);
        throw Error(message);
    }
}

class GnuplotBackend : public Backend {
public:
    // rc.terminal always wins. Otherwise an interactive terminal is used only when a display is
    // present and gnuplot offers one, else dumb. interactive is true only in the auto-picked case,
    // which adds the pause that keeps the window open. rc.output applies in every case.
    void show(const Figure& figure) override {
        const RcParams& rc = rcParams();
        std::string terminal = "dumb";
        bool interactive = false;
        if (rc.terminal) {
            terminal = *rc.terminal;
        } else if (displayPresent()) {
            if (auto t = interactiveTerminal(rc.gnuplot)) {
                terminal = *t;
                interactive = true;
            }
        }
        runGnuplot(gnuplotScript(figure, terminal, rc.output, interactive));
    }
};

// Creates a default-size figure on first use, so drawing calls never need figure() first.
Figure& current() {
    auto& s = state();
    if (!s.current) s.current.emplace();
    return *s.current;
}

}  // namespace

RcParams& rcParams() { return state().rc; }

void setBackend(std::shared_ptr<Backend> backend) { state().backend = std::move(backend); }

// emplace replaces any existing current figure, dropping everything drawn into it.
Figure& figure(double width, double height) {
    auto& s = state();
    s.current.emplace();
    s.current->width = width;
    s.current->height = height;
    return *s.current;
}

Figure& gcf() { return current(); }
bool hasFigure() { return state().current.has_value(); }
void close() { state().current.reset(); }

// Lengths are checked before anything is stored, so a failed call leaves the figure unchanged.
void plot(std::vector<double> x, std::vector<double> y, std::string label) {
    if (x.size() != y.size())
        throw std::invalid_argument(fmt::format("x and y must have same first dimension, but have shapes ({},) and ({},)",
                                                x.size(), y.size()));
    current().lines.push_back({std::move(x), std::move(y), std::move(label)});
}

void plotValues(std::vector<double> y, std::string label) {
    // Indices become x: y {5, 7} is drawn at x {0, 1}.
    std::vector<double> x(y.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    plot(std::move(x), std::move(y), std::move(label));
}

void scatter(std::vector<double> x, std::vector<double> y, std::string label) {
    if (x.size() != y.size()) throw ValueError("x and y must be the same size");
    // The fourth member sets points, which draws unjoined markers instead of a line.
    current().lines.push_back({std::move(x), std::move(y), std::move(label), true});
}

void legend(LegendOptions options) {
    keyPosition(options.loc);  // refuses an unknown place now, not when drawn
    current().legend = std::move(options);
}

// Every other member, legend, ticks and annotations included, goes back to its default.
void clf() {
    Figure& f = current();
    const double w = f.width, h = f.height;
    f = Figure{};
    f.width = w;
    f.height = h;
}

// The default implementation, which renders through gnuplot whatever back end subclasses it.
void Backend::savefig(const Figure& figure, const std::string& filename, const SaveOptions& options) {
    std::string format = options.format;
    if (format.empty()) {
        const auto dot = filename.rfind('.');
        const auto slash = filename.rfind('/');
        // A dot before the last slash belongs to a folder name, so "dir.v2/plot" has no extension.
        // "out/a.SVG" gives svg after lowercasing, and any other extension, such as "jpg", falls
        // back to png. An explicit format "jpg", by contrast, throws below.
        std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? ""
                                                                                                  : filename.substr(dot + 1);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        format = ext == "svg" || ext == "pdf" || ext == "eps" ? ext : "png";
    }
    std::string terminal;
    if (format == "png") terminal = "pngcairo";
    else if (format == "svg") terminal = "svg";
    else if (format == "pdf") terminal = "pdfcairo";
    else if (format == "eps") terminal = "epscairo";
    else throw ValueError(fmt::format("Format '{}' is not supported (supported formats: eps, pdf, png, svg)", format));
    // Works on a copy, so the dpi scaling never changes the caller's figure.
    Figure f = figure;
    if (options.dpi) {
        if (!(*options.dpi > 0)) throw ValueError("dpi must be positive");
        if (format == "png") {
            // gnuplotScript sizes raster terminals at 100 pixels per inch, so dpi 200 doubles 6.4
            // inches to 1280 pixels. For svg, pdf and eps the dpi is only checked.
            f.width *= *options.dpi / 100;
            f.height *= *options.dpi / 100;
        }
    }
    // rc.terminal and rc.output play no part here; the file name alone decides the output.
    runGnuplot(gnuplotScript(f, terminal, std::filesystem::path(filename)));
}

void savefig(const std::string& filename, const SaveOptions& options) {
    auto& s = state();
    // current() creates an empty default figure when none exists, so saving without drawing still
    // writes an empty plot.
    const Figure& f = current();
    if (s.backend) s.backend->savefig(f, filename, options);
    else GnuplotBackend().savefig(f, filename, options);
}

namespace {
// Forwards every call to the free functions, so all operations act on the one shared current
// figure. Its plot takes values only and draws them against their indices.
class CurrentFigure : public FigureTarget {
public:
    void clf() override { plot::clf(); }
    void plot(std::vector<double> y, std::string label) override { plotValues(std::move(y), std::move(label)); }
    void scatter(std::vector<double> x, std::vector<double> y, std::string label) override {
        plot::scatter(std::move(x), std::move(y), std::move(label));
    }
    void legend(const LegendOptions& options) override { plot::legend(options); }
    void show() override { plot::show(); }
    void savefig(const std::string& filename, const SaveOptions& options) override { plot::savefig(filename, options); }
};
}  // namespace

std::shared_ptr<FigureTarget> plt() {
    // A function-local static, built once on first call and shared by all later callers.
    static const auto target = std::make_shared<CurrentFigure>();
    return target;
}

void title(std::string text, Font font) {
    // The font is replaced along with the text, so a call with the default Font clears a font set
    // earlier.
    current().title = std::move(text);
    current().titleFont = std::move(font);
}

void xlabel(std::string text, Font font) {
    current().xlabel = std::move(text);
    current().xlabelFont = std::move(font);
}

void ylabel(std::string text, Font font) {
    current().ylabel = std::move(text);
    current().ylabelFont = std::move(font);
}

void tick_params(char axis, FontSize labelsize) {
    // Any axis character other than 'x' sets the y tick size.
    if (axis == 'x') current().xtickSize = std::move(labelsize);
    else current().ytickSize = std::move(labelsize);
}

void xticks(std::vector<double> positions) {
    Figure& f = current();
    f.xtickLabels.clear();
    // Labels are made now, so axes_unicode_minus at the time of this call decides the minus sign,
    // not its value when the figure is drawn.
    for (const double v : positions) f.xtickLabels.push_back(tickLabel(v));
    f.xticks = std::move(positions);
}

void yticks(std::vector<double> positions) {
    Figure& f = current();
    f.ytickLabels.clear();
    for (const double v : positions) f.ytickLabels.push_back(tickLabel(v));
    f.yticks = std::move(positions);
}

void annotate(Annotation annotation) { current().annotations.push_back(std::move(annotation)); }
void tight_layout() { current().tight = true; }

void show() {
    auto& s = state();
    // The figure is moved out and current is reset before drawing. Even when the back end throws,
    // the figure is gone, and the next drawing call starts a fresh one.
    Figure f = std::move(current());
    s.current.reset();
    if (s.backend) {
        s.backend->show(f);
    } else {
        GnuplotBackend().show(f);
    }
}

std::vector<double> arange(double start, double stop, double step) {
    if (step == 0) throw ZeroDivisionError("float division by zero");
    // Example: arange(0, 1, 0.3) gives ceil(3.33...) = 4 values: 0, 0.3, 0.6, 0.9.
    const double len = std::ceil((stop - start) / step);
    std::vector<double> out;
    // A zero or negative count, for instance stop at or below start with a positive step, gives an
    // empty result; so does a NaN count, because the test is written as !(len > 0).
    if (!(len > 0)) return out;
    if (len > 1e9) throw ValueError("Maximum allowed size exceeded");
    const auto n = static_cast<std::size_t>(len);
    out.reserve(n);
    // delta is the step as it actually lands when added to start after rounding, and it may differ
    // slightly from step.
    const double delta = (start + step) - start;
    out.push_back(start);
    if (n > 1) out.push_back(start + step);
    for (std::size_t i = 2; i < n; ++i) out.push_back(start + static_cast<double>(i) * delta);
    return out;
}

std::string tickLabel(double value) {
    std::string text;
    // Whole values below 1e16 print as integers, 3.0 as "3". Others use twelve significant digits,
    // so 0.30000000000000004 prints as "0.3" and 1e16 prints as "1e+16".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
        text = fmt::format("{}", static_cast<long long>(value));
    } else {
        // Twelve significant digits hide the rounding of evenly spaced ticks.
        text = fmt::format("{:.12g}", value);
    }
    // Only a leading hyphen is swapped, for the three UTF-8 bytes of U+2212, so -2.0 becomes "−2";
    // the hyphen in an exponent such as "1e-05" stays.
    if (!text.empty() && text[0] == '-' && rcParams().axes_unicode_minus) text = "\u2212" + text.substr(1);
    return text;
}

std::string gnuplotString(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        // Each newline-free part is quoted on its own. Example: "it's\nok" becomes
        // 'it''s'."\n".'ok', and the empty text becomes ''.
        const std::string_view part = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += '\'';
        for (const char c : part) {
            out += c;
            if (c == '\'') out += '\'';
        }
        out += '\'';
        if (nl == std::string_view::npos) break;
        out += ".\"\\n\".";
        start = nl + 1;
    }
    return out;
}

std::string gnuplotOutputName(const std::filesystem::path& name) {
    const std::string text = name.string();
    // Absolute and empty names pass unchanged. Example: "|cmd" becomes "./|cmd" and " a.png"
    // becomes "./ a.png".
    if (text.empty() || name.is_absolute()) return text;
    const char first = text.front();
    const bool special = first == '|' || first == '~' || std::isspace(static_cast<unsigned char>(first)) != 0;
    return special ? "./" + text : text;
}

double fontPoints(const FontSize& size) {
    // Numeric sizes are taken as points unchanged; named sizes scale 10 points, so "x-large" gives
    // about 14.4. An unknown name throws ValueError.
    if (const double* p = std::get_if<double>(&size)) return *p;
    const std::string& name = std::get<std::string>(size);
    static const std::pair<const char*, double> scale[] = {{"xx-small", 0.579}, {"x-small", 0.694}, {"small", 0.833},
                                                           {"medium", 1.0},     {"large", 1.2},     {"x-large", 1.44},
                                                           {"xx-large", 1.728}, {"larger", 1.2},    {"smaller", 0.833}};
    for (const auto& [n, f] : scale)
        if (name == n) return 10.0 * f;
    throw ValueError(fmt::format("'{}' is not a valid font size", name));
}

std::string gnuplotScript(const Figure& f, const std::string& terminal, const std::optional<std::filesystem::path>& output,
                          bool interactive) {
    std::string s = "set encoding utf8\n";
    // Only the exact name "dumb" counts as a text terminal, sized in character cells rather than
    // pixels or inches.
    const bool text = terminal == "dumb";
    std::string size;
    if (text) {
        // Ten columns and five rows per inch, with a floor of 40x12: the default 6.4x4.8 inches
        // gives 64x24.
        size = fmt::format(" size {},{}", std::max(40L, std::lround(f.width * 10)), std::max(12L, std::lround(f.height * 5)));
    } else if (terminal.find("pdf") != std::string::npos || terminal.find("eps") != std::string::npos) {
        size = fmt::format(" size {}in,{}in", num(f.width), num(f.height));
    } else {
        size = fmt::format(" size {},{}", std::lround(f.width * 100), std::lround(f.height * 100));
    }
    // noenhanced makes gnuplot print characters such as ^ and _ literally instead of reading them
    // as markup.
    s += "set terminal " + terminal + " noenhanced" + size + (text ? "" : " font 'sans-serif,10'") + "\n";
    if (output) s += "set output " + gnuplotString(gnuplotOutputName(*output)) + "\n";
    if (!f.title.empty()) s += "set title " + gnuplotString(f.title) + fontSpec(f.titleFont) + "\n";
    if (!f.xlabel.empty()) s += "set xlabel " + gnuplotString(f.xlabel) + fontSpec(f.xlabelFont) + "\n";
    if (!f.ylabel.empty()) s += "set ylabel " + gnuplotString(f.ylabel) + fontSpec(f.ylabelFont) + "\n";
    if (f.xticks) s += ticsCommand('x', *f.xticks, f.xtickLabels) + "\n";
    if (f.yticks) s += ticsCommand('y', *f.yticks, f.ytickLabels) + "\n";
    if (f.xtickSize) s += "set xtics font " + gnuplotString("," + num(fontPoints(*f.xtickSize))) + "\n";
    if (f.ytickSize) s += "set ytics font " + gnuplotString("," + num(fontPoints(*f.ytickSize))) + "\n";
    if (const auto r = range(f, true, f.xticks)) s += fmt::format("set xrange [{}:{}]\n", num(r->first), num(r->second));
    if (const auto r = range(f, false, f.yticks)) s += fmt::format("set yrange [{}:{}]\n", num(r->first), num(r->second));
    // Room above the plot area for texts placed above their points, which
    // gnuplot would drop outside the canvas.
    double above = 0;
    // dy in points over 72 times the height in inches is a fraction of the figure. Height 4.8 and
    // dy 36 give about 0.104, so the top margin sits near 0.866; it never drops below 0.3.
    for (const auto& a : f.annotations) above = std::max(above, a.dy / (72.0 * f.height));
    if (above > 0) s += fmt::format("set tmargin at screen {}\n", num(std::max(0.3, 0.97 - above)));
    int n = 0;
    for (const auto& a : f.annotations) {
        // Each label and its arrow share one id counting from 1, so a later annotation never
        // overwrites an earlier one.
        ++n;
        // Offsets in points become fractions of the figure.
        const double dx = a.dx / (72.0 * f.width), dy = a.dy / (72.0 * f.height);
        s += fmt::format("set label {} {} at first {}, first {} offset screen {}, screen {}{}\n", n, gnuplotString(a.text),
                         num(a.x), num(a.y), num(dx), num(dy),
                         a.fontsize ? " font " + gnuplotString("," + num(fontPoints(*a.fontsize))) : std::string());
        // The arrow runs from the data point to the text offset. backhead puts the head at the
        // data point, and arrowstyle "-" draws no head at all.
        s += fmt::format("set arrow {} from first {}, first {} rto screen {}, screen {} {}\n", n, num(a.x), num(a.y),
                         num(dx), num(dy), a.arrowstyle == "-" ? "nohead" : "backhead");
    }
    if (f.legend) {
        s += "set key " + keyPosition(f.legend->loc) + (f.legend->frameon ? " box" : " nobox");
        if (!f.legend->title.empty()) s += " title " + gnuplotString(f.legend->title);
        if (f.legend->fontsize) s += " font " + gnuplotString("," + num(fontPoints(*f.legend->fontsize)));
        s += "\n";
    }
    if (f.lines.empty()) {
        // With no series, plotting NaN still makes gnuplot draw the axes, titles and labels.
        s += "plot NaN notitle\n";
    } else {
        s += "plot ";
        for (std::size_t i = 0; i < f.lines.size(); ++i) {
            const Line& l = f.lines[i];
            // Each '-' reads the next inline data block, so the blocks written below must follow
            // the same order as the series here.
            s += (i ? ", " : "") + std::string("'-' using 1:2 with ") + (l.points ? "points pt 7 ps 0.5" : "lines");
            // Series are titled only when the figure has a legend and the series has a label; all
            // others are left out of the key.
            s += f.legend && !l.label.empty() ? " title " + gnuplotString(l.label) : std::string(" notitle");
        }
        s += "\n";
        for (const auto& l : f.lines) {
            std::string block;
            block.reserve(l.x.size() * 16);
            for (std::size_t i = 0; i < l.x.size(); ++i) fmt::format_to(std::back_inserter(block), "{} {}\n", l.x[i], l.y[i]);
            // A line holding only "e" ends one inline data block for gnuplot.
            s += block + "e\n";
        }
    }
    // Keeps gnuplot running until the window is closed, so an interactive plot does not vanish as
    // soon as the script ends.
    if (interactive) s += "pause mouse close\n";
    return s;
}

}  // namespace selka::support::plot
