/*
 * Runs waveform program text in an embedded Python interpreter and turns the value it leaves into
 * the driver's Wave. interpreter() starts the interpreter once, runs the prelude in a fresh
 * namespace, keeps that namespace and the prelude's SampleWaver class, then gives up the global
 * lock. runWaveProgram takes the lock again, runs the text in that namespace and hands the named
 * value to waveOf, which reads it through waverOf, samplesOf and numberOf. Python errors on that
 * path become selka errors through raiseAsSelka.
 */
#include "waveprogram.hpp"

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <mutex>

#include "support/errors.hpp"

namespace py = pybind11;

namespace selka {
namespace {

// What every program finds in the namespace besides the built-ins.
const char* const kPrelude = R"(
import numpy as np
INFO = 20
WARNING = 30
ERROR = 40

class SampleWaver:
    """A waveform over a sample sequence, in units of full scale."""
    def __init__(self, wave, name="array_waver", amplitude=32767, offset=0, phase=0, marker=None, rfsoc_flag=0):
        self.len = len(wave)
        self.wave = wave
        self.name = name
        self.amplitude = amplitude
        self.offset = offset
        self.phase = phase
        self.marker = marker
        self.rfsoc_flag = rfsoc_flag

    def getWave(self):
        return self.wave

    def setWave(self, wave):
        self.len = len(wave)
        self.wave = wave
)";

// Each pointer owns one reference, taken by release() and never dropped, so both objects outlive
// every program.
struct Interpreter {
    PyObject* ns = nullptr;           // the namespace, kept for the life of the process
    PyObject* samplewaver = nullptr;  // the SampleWaver class as first defined
};

// Maps a Python error onto the selka kind of the same name; matches() also accepts subclasses, so
// ConnectionRefusedError arrives as ConnectionError, while RuntimeError("x") matches nothing and
// becomes Error "RuntimeError: x".
[[noreturn]] void raiseAsSelka(py::error_already_set& e) {
    std::string msg;
    try {
        msg = py::str(e.value()).cast<std::string>();
    } catch (...) {
        msg = "<unprintable error>";
    }
    // Subclasses before their bases.
    if (e.matches(PyExc_FileNotFoundError)) throw FileNotFoundError(msg);
    if (e.matches(PyExc_FileExistsError)) throw FileExistsError(msg);
    if (e.matches(PyExc_ConnectionError)) throw ConnectionError(msg);
    if (e.matches(PyExc_TimeoutError)) throw TimeoutError(msg);
    if (e.matches(PyExc_ZeroDivisionError)) throw ZeroDivisionError(msg);
    if (e.matches(PyExc_OverflowError)) throw OverflowError(msg);
    if (e.matches(PyExc_KeyError)) throw KeyError(msg);
    if (e.matches(PyExc_IndexError)) throw IndexError(msg);
    if (e.matches(PyExc_AttributeError)) throw AttributeError(msg);
    if (e.matches(PyExc_AssertionError)) throw AssertionError(msg);
    if (e.matches(PyExc_NotImplementedError)) throw NotImplementedError(msg);
    if (e.matches(PyExc_TypeError)) throw TypeError(msg);
    if (e.matches(PyExc_ValueError)) throw ValueError(msg);
    std::string kind = "Exception";
    try {
        kind = py::str(e.type().attr("__name__")).cast<std::string>();
    } catch (...) {
    }
    throw Error(kind + ": " + msg);
}

Interpreter& interpreter() {
    // A function-local static, so the interpreter is started by the first call only, even when
    // threads call at once.
    static Interpreter* it = [] {
        // The host program keeps its own signal handling.
        py::initialize_interpreter(false);
        auto* r = new Interpreter;
        {
            py::dict ns;
            ns["__builtins__"] = py::module_::import("builtins");
            try {
                py::exec(kPrelude, ns);
            } catch (py::error_already_set& e) {
                raiseAsSelka(e);
            }
            r->samplewaver = py::object(ns["SampleWaver"]).release().ptr();
            r->ns = ns.release().ptr();
        }
        // Let go of the lock; each program takes it again, from whatever thread.
        PyEval_SaveThread();
        return r;
    }();
    return *it;
}

std::string typeText(py::handle x) { return py::str(py::type::handle_of(x)).cast<std::string>(); }

// Copies anything numpy reads as a one-dimensional float64 array: [1, 2] gives {1.0, 2.0}, a plain
// number fails the length test with TypeError, and a nested list gives ValueError.
Samples samplesOf(py::handle x) {
    if (!py::hasattr(x, "__len__"))
        throw TypeError("object of type '" + py::str(py::type::handle_of(x).attr("__name__")).cast<std::string>() +
                        "' has no len()");
    auto np = py::module_::import("numpy");
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("asarray")(x, "float64"));
    // ensure() gives an empty handle, with Python's error pending, when the conversion fails.
    if (!a) throw py::error_already_set();
    if (a.ndim() != 1) throw ValueError("the samples of a waveform must be one-dimensional");
    return Samples(a.data(), a.data() + a.size());
}

nlohmann::ordered_json numberOf(py::handle x) {
    // bool is tested first because Python's bool is a subclass of int and would otherwise arrive
    // as 0 or 1.
    if (PyBool_Check(x.ptr())) return x.cast<bool>();
    if (PyLong_Check(x.ptr())) return x.cast<std::int64_t>();
    if (PyFloat_Check(x.ptr())) return x.cast<double>();
    if (py::hasattr(x, "__float__")) return py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
    return py::str(x).cast<std::string>();  // refused by the waveform as no number
}

WaverPtr waverOf(py::handle x) {
    wave::SampleWaverOptions o;
    o.name = py::str(x.attr("name")).cast<std::string>();
    o.amplitude = numberOf(x.attr("amplitude"));
    o.offset = numberOf(x.attr("offset"));
    o.phase = numberOf(x.attr("phase"));
    py::object marker = x.attr("marker");
    if (!marker.is_none()) o.marker = samplesOf(marker);
    o.rfsoc_flag = py::float_(x.attr("rfsoc_flag")).cast<double>();
    return std::make_shared<wave::SampleWaver>(samplesOf(x.attr("wave")), std::move(o));
}

// Only an exact list is read element by element; a tuple or a list subclass goes to the sample
// path as a whole.
Wave waveOf(py::handle x, PyObject* samplewaverClass) {
    if (x.is_none()) return std::monostate{};
    if (PyList_CheckExact(x.ptr())) {
        WaveList list;
        for (py::handle e : py::reinterpret_borrow<py::list>(x)) {
            const std::string t = typeText(e);
            // Elements are sorted by their type text alone, so any class whose text contains
            // SampleWaver is read through its attributes.
            if (t.find("SampleWaver") != std::string::npos) list.emplace_back(waverOf(e));
            else if (t.find("ndarray") != std::string::npos) list.emplace_back(samplesOf(e));
            else list.emplace_back(UnsupportedWave{t});
        }
        return list;
    }
    // Outside lists the test is isinstance against the class kept at start-up, not against
    // whatever the name is bound to now.
    const int isWaver = PyObject_IsInstance(x.ptr(), samplewaverClass);
    if (isWaver < 0) throw py::error_already_set();
    if (isWaver == 1) return waverOf(x);
    return samplesOf(x);
}

}  // namespace

Wave runWaveProgram(const std::string& program, const std::string& key) {
    Interpreter& it = interpreter();
    py::gil_scoped_acquire gil;
    try {
        auto ns = py::reinterpret_borrow<py::dict>(it.ns);
        // A program may delete names from the namespace; the built-ins are put back before the
        // next program runs.
        if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins");
        // Compiled as a module of its own text, so that errors name its own lines.
        if (program.find('\0') != std::string::npos) throw ValueError("source code string cannot contain null bytes");
        auto code = py::reinterpret_steal<py::object>(Py_CompileString(program.c_str(), "<string>", Py_file_input));
        if (!code) throw py::error_already_set();
        // The namespace serves as both globals and locals, so top-level assignments land in it and
        // stay for later programs.
        auto done = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
        if (!done) throw py::error_already_set();
        py::object value = ns.contains(key) ? py::object(ns[py::str(key)]) : py::none();
        return waveOf(value, it.samplewaver);
    } catch (py::error_already_set& e) {
        raiseAsSelka(e);
    }
}

}  // namespace selka
