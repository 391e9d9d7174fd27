#pragma once
// Reading the message of an expected error.
#include <functional>
#include <string>

namespace selka::testing {

/// The message of the E that `f` throws; "<no error>" when it throws nothing
/// and "<wrong error kind: ...>" when it throws something else.
template <class E>
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<wrong error kind: ") + e.what() + ">";
    }
    return "<no error>";
}

/// True when the text is one of errorOf's own markers rather than a message.
inline bool isMarker(const std::string& s) {
    return s == "<no error>" || s.rfind("<wrong error kind: ", 0) == 0;
}

}  // namespace selka::testing
