#pragma once
// The waveform base: every waveform kind derives from Waver, reports its kind
// through a WaverClass and can be found again by its class name.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "support/errors.hpp"

namespace selka::wave {

using Json = nlohmann::ordered_json;

class Waver;

/// A repetition count as the caller gives it: whole or fractional. Whole
/// counts stay integers, so records show 1 and 1.0 apart.
class Cycle {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Cycle(T n) : integer_(true) {
        if (std::cmp_greater(n, std::numeric_limits<std::int64_t>::max()) ||
            std::cmp_less(n, std::numeric_limits<std::int64_t>::min())) {
            throw OverflowError("cycle count out of range");
        }
        int_ = static_cast<std::int64_t>(n);
    }
    Cycle(double x) : integer_(false), real_(x) {}
    Cycle(bool) = delete;

    /// True for a whole count given as an integer.
    bool isInteger() const { return integer_; }
    /// The whole count; only meaningful when isInteger().
    std::int64_t integer() const { return int_; }
    /// The count as a double, whatever its kind.
    double value() const { return integer_ ? static_cast<double>(int_) : real_; }
    /// True when the count is below zero.
    bool negative() const { return integer_ ? int_ < 0 : real_ < 0.0; }

    /// The count as a JSON number of its own kind.
    Json toJson() const { return integer_ ? Json(int_) : Json(real_); }
    /// A count from a JSON number; TypeError for anything else.
    static Cycle fromJson(const Json& value);

    /// Samples played for this count of a run of `len` samples: the product
    /// truncated toward zero, computed in the arithmetic of the count.
    /// OverflowError or ValueError when the product is no integer.
    std::int64_t times(double len) const;
    std::int64_t times(std::int64_t len) const;

private:
    bool integer_;
    std::int64_t int_ = 0;
    double real_ = 0.0;
};

class FileWaver;
class FunctionWaver;
class SampleWaver;
class NumpyTxtWaver;

/// Run-time description of a waveform kind: its class name, the kind it
/// derives from and the kinds that derive from it, in the order they were
/// defined. It also knows how to rebuild its kind from a description record.
class WaverClass {
public:
    /// Rebuilds a file kind: (name, data file as recorded, folder of the description).
    using FileMaker = std::function<std::shared_ptr<Waver>(
        const std::string& name, const std::string& data_file, const std::filesystem::path& folder)>;
    /// Rebuilds a function kind: (name, freq, samplerate, amplitude, phase, bias).
    using FunctionMaker = std::function<std::shared_ptr<Waver>(
        const std::string& name, const Json& freq, const Json& samplerate, const Json& amplitude,
        const Json& phase, const Json& bias)>;
    /// Rebuilds a sample-array kind: (samples, name, amplitude, offset, phase).
    using SampleMaker = std::function<std::shared_ptr<Waver>(
        std::vector<double> wave, const std::string& name, const Json& amplitude, const Json& offset,
        const Json& phase)>;

    /// The ways a kind can be rebuilt; a kind without a maker cannot be.
    struct Makers {
        FileMaker file;
        FunctionMaker function;
        SampleMaker sample;
    };

    /// Defines a kind named `name` below `base`. It is placed after every
    /// kind of the system and after the kinds defined before it.
    WaverClass(std::string name, const WaverClass& base, Makers makers = {});
    /// Leaves the class tree.
    ~WaverClass();
    WaverClass(const WaverClass&) = delete;
    WaverClass& operator=(const WaverClass&) = delete;

    /// The class name, e.g. "SampleWaver".
    const std::string& name() const { return name_; }
    /// The kind this one derives from; null for Waver itself.
    const WaverClass* base() const { return base_; }
    /// The kinds deriving directly from this one, in order of definition.
    std::vector<const WaverClass*> subclasses() const;
    /// True when this kind is `other` or derives from it.
    bool isSubclassOf(const WaverClass& other) const;

    /// The first kind below this one, depth first and a kind before its own
    /// subclasses, whose class name contains `name` (case-sensitive); this
    /// kind itself is never a candidate. Null when none matches.
    const WaverClass* getWaverClassbyName(std::string_view name) const;

    /// Builds this kind from a record; TypeError when it cannot be built that
    /// way. `folder` is the description's folder (empty: the current one),
    /// from which a relative data file is taken.
    std::shared_ptr<Waver> makeFileWaver(const std::string& name, const std::string& data_file,
                                         const std::filesystem::path& folder) const;
    std::shared_ptr<Waver> makeFunctionWaver(const std::string& name, const Json& freq,
                                             const Json& samplerate, const Json& amplitude,
                                             const Json& phase, const Json& bias) const;
    std::shared_ptr<Waver> makeSampleWaver(std::vector<double> wave, const std::string& name,
                                           const Json& amplitude, const Json& offset,
                                           const Json& phase) const;

private:
    friend class Waver;
    friend class FileWaver;
    friend class FunctionWaver;
    friend class SampleWaver;
    friend class NumpyTxtWaver;

    // The system's own kinds take fixed places, so the lookup order does not
    // depend on the order in which their definitions happen to run.
    WaverClass(std::string name, const WaverClass* base, Makers makers, int order);

    std::string name_;
    const WaverClass* base_;
    Makers makers_;
    int order_;
    mutable std::vector<const WaverClass*> subclasses_;  // guarded by the registry lock
};

/// Abstract waveform. A kind gives its samples for a cycle count as signed
/// 16-bit codes and as the little-endian bytes that go into the SRAM.
/// Wavers are shared by reference (std::shared_ptr), never copied.
class Waver {
public:
    explicit Waver(std::string name);
    virtual ~Waver();
    Waver(const Waver&) = delete;
    Waver& operator=(const Waver&) = delete;

    /// The class name of the object's own kind, e.g. "SampleWaver".
    const std::string& cls() const { return waverClass().name(); }
    /// The waveform's name, as given.
    const std::string& name() const { return name_; }

    /// The class of Waver, root of every kind; lookups start here.
    static const WaverClass& staticClass();
    /// The class of the object's own kind. Every kind overrides it.
    virtual const WaverClass& waverClass() const = 0;

    /// Number of samples that `cycle` repetitions play.
    virtual std::int64_t getTicks(Cycle cycle) const = 0;
    /// The codes of `cycle` repetitions.
    virtual std::vector<std::int16_t> getArray(Cycle cycle = 1) const = 0;
    /// The codes of `cycle` repetitions as little-endian 16-bit words,
    /// exactly getTicks(cycle) of them.
    virtual Bytes getContent(Cycle cycle = 1) const = 0;
    /// Appends getContent(cycle) to `out`. Kinds that can convert straight
    /// into the caller's buffer override it to skip the temporary.
    virtual void appendContent(Bytes& out, Cycle cycle = 1) const;

private:
    std::string name_;
};

}  // namespace selka::wave
