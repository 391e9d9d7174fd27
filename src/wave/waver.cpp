/*
 * Implements the arithmetic of cycle counts and the run-time tree of waveform kinds. A WaverClass
 * that has a base adds itself to its base's subclass list under one process-wide mutex when it is
 * built, and removes itself when it is destroyed. The system's own kinds are placed by a fixed
 * order, while kinds defined later are numbered from 1000 upward in the order they are defined.
 * Name lookups walk that tree depth first below Waver's root class. The make* methods pass a
 * record to the kind's maker, or throw TypeError when the kind has none.
 */
#include "wave/waver.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "support/pyfmt.hpp"

namespace selka::wave {

namespace {

// Kinds defined outside the system come after the system's own, in the
// order in which they are defined.
constexpr int kLaterKinds = 1000;

// A function-local static is built on first use, so the mutex is ready even when a WaverClass with
// static storage registers during static initialisation.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// Yields 1000, 1001, 1002, … one value per call; the counter has no lock of its own.
int nextLaterOrder() {
    static int next = kLaterKinds;
    return next++;  // called under the registry lock
}

}  // namespace

// ---------------------------------------------------------------- Cycle

Cycle Cycle::fromJson(const Json& value) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values; an
    // unsigned count above the int64 maximum then throws OverflowError in the integral
    // constructor.
    if (value.is_number_unsigned()) return Cycle(value.get<std::uint64_t>());
    if (value.is_number_integer()) return Cycle(value.get<std::int64_t>());
    if (value.is_number_float()) return Cycle(value.get<double>());
    throw TypeError(fmt::format("cycle count must be a number, not {}", value.type_name()));
}

std::int64_t Cycle::times(double len) const {
    // The count is taken as a double whatever its kind; for example, Cycle(1.5).times(3.0) gives
    // trunc(4.5) = 4.
    return truncToInt(value() * len);
}

std::int64_t Cycle::times(std::int64_t len) const {
    // A fractional count multiplies in double and truncates; for example, 0.5 times 7 samples
    // gives trunc(3.5) = 3.
    if (!integer_) return truncToInt(real_ * static_cast<double>(len));
    std::int64_t product = 0;
    // A whole count multiplies exactly in int64, so 3 × 1000 gives 3000, and a product beyond
    // int64 throws instead of wrapping.
    if (__builtin_mul_overflow(int_, len, &product)) {
        throw OverflowError("sample count out of range");
    }
    return product;
}

// ---------------------------------------------------------------- WaverClass

WaverClass::WaverClass(std::string name, const WaverClass* base, Makers makers, int order)
    : name_(std::move(name)), base_(base), makers_(std::move(makers)), order_(order) {
    // The root kind has no base, so it is registered nowhere and takes no lock.
    if (base_ == nullptr) return;
    std::lock_guard lock(registryMutex());
    // subclasses_ is mutable, so a new kind can join the list of a const base.
    auto& subs = base_->subclasses_;
    // Stable: a kind goes after every kind of the same or a lower order.
    auto at = std::upper_bound(subs.begin(), subs.end(), order_,
                               [](int o, const WaverClass* c) { return o < c->order_; });
    // upper_bound finds the first entry with a strictly greater order, so kinds of equal order
    // keep their definition order; for example, inserting order 2 into [1, 2, 1000] gives [1, 2,
    // 2, 1000].
    subs.insert(at, this);
}

WaverClass::WaverClass(std::string name, const WaverClass& base, Makers makers)
    : name_(std::move(name)), base_(&base), makers_(std::move(makers)), order_(0) {
    std::lock_guard lock(registryMutex());
    // The order is drawn under the same lock as the push_back, so the numbering and the list
    // position agree across threads.
    order_ = nextLaterOrder();
    base_->subclasses_.push_back(this);
}

WaverClass::~WaverClass() {
    if (base_ == nullptr) return;
    std::lock_guard lock(registryMutex());
    auto& subs = base_->subclasses_;
    // Every occurrence of this kind is removed from its base's list.
    subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
}

std::vector<const WaverClass*> WaverClass::subclasses() const {
    std::lock_guard lock(registryMutex());
    // A copy is returned, so callers iterate without holding the lock; getWaverClassbyName
    // recurses through this call, which would deadlock on the non-recursive mutex if the lock were
    // held during the walk.
    return subclasses_;
}

bool WaverClass::isSubclassOf(const WaverClass& other) const {
    for (const WaverClass* c = this; c != nullptr; c = c->base_) {
        if (c == &other) return true;
    }
    return false;
}

const WaverClass* WaverClass::getWaverClassbyName(std::string_view name) const {
    for (const WaverClass* sub : subclasses()) {
        // This is a substring test, not an equality test: "Sample" matches "SampleWaver", and a
        // subclass is checked before its own subclasses and before its later siblings.
        if (sub->name_.find(name) != std::string::npos) return sub;
        if (const WaverClass* found = sub->getWaverClassbyName(name)) return found;
    }
    return nullptr;
}

std::shared_ptr<Waver> WaverClass::makeFileWaver(const std::string& name, const std::string& data_file,
                                                 const std::filesystem::path& folder) const {
    if (!makers_.file) throw TypeError(fmt::format("{} cannot be built from a data file", name_));
    // A description given by a bare name lies in the current folder; a
    // relative data file is still taken from there, and read as one named by
    // a description.
    return makers_.file(name, data_file, folder.empty() ? std::filesystem::path(".") : folder);
}

std::shared_ptr<Waver> WaverClass::makeFunctionWaver(const std::string& name, const Json& freq,
                                                     const Json& samplerate, const Json& amplitude,
                                                     const Json& phase, const Json& bias) const {
    if (!makers_.function) {
        throw TypeError(fmt::format("{} cannot be built from function parameters", name_));
    }
    return makers_.function(name, freq, samplerate, amplitude, phase, bias);
}

std::shared_ptr<Waver> WaverClass::makeSampleWaver(std::vector<double> wave, const std::string& name,
                                                   const Json& amplitude, const Json& offset,
                                                   const Json& phase) const {
    if (!makers_.sample) throw TypeError(fmt::format("{} cannot be built from samples", name_));
    return makers_.sample(std::move(wave), name, amplitude, offset, phase);
}

// ---------------------------------------------------------------- Waver

Waver::Waver(std::string name) : name_(std::move(name)) {}

Waver::~Waver() = default;

const WaverClass& Waver::staticClass() {
    // The root is built on first call with no base, no makers and order 0.
    static const WaverClass root("Waver", nullptr, {}, 0);
    return root;
}

void Waver::appendContent(Bytes& out, Cycle cycle) const {
    // This default builds the whole content in a temporary and then copies it onto the end of out.
    const Bytes content = getContent(cycle);
    out.insert(out.end(), content.begin(), content.end());
}

}  // namespace selka::wave
