#pragma once
// The system's exception hierarchy. Messages are the system's own texts.
#include <stdexcept>
#include <string>

namespace selka {

/// Base of every error the system raises itself.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#define SELKA_ERROR_KIND(Name)                 \
    class Name : public Error {                \
    public:                                    \
        using Error::Error;                    \
    }

SELKA_ERROR_KIND(ValueError);
SELKA_ERROR_KIND(TypeError);
SELKA_ERROR_KIND(KeyError);
SELKA_ERROR_KIND(IndexError);
SELKA_ERROR_KIND(AttributeError);
SELKA_ERROR_KIND(AssertionError);
SELKA_ERROR_KIND(OverflowError);
SELKA_ERROR_KIND(ZeroDivisionError);
SELKA_ERROR_KIND(FileNotFoundError);
SELKA_ERROR_KIND(FileExistsError);
SELKA_ERROR_KIND(ConnectionError);
SELKA_ERROR_KIND(TimeoutError);
SELKA_ERROR_KIND(SystemError);
SELKA_ERROR_KIND(NotImplementedError);
/// A computation that did not reach its result (a fit that did not converge).
SELKA_ERROR_KIND(RuntimeError);
/// An error that a peer service reported for a call (its kind and text in the message).
SELKA_ERROR_KIND(RemoteError);
/// Error of the fixed-size number packing (an encoder or frame field out of range).
SELKA_ERROR_KIND(PackingError);

#undef SELKA_ERROR_KIND

/// Always-on check: throws AssertionError with `message` when `cond` is false.
inline void check(bool cond, const char* message) {
    if (!cond) throw AssertionError(message);
}
inline void check(bool cond, const std::string& message) {
    if (!cond) throw AssertionError(message);
}

}  // namespace selka
