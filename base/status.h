// How the host side reports a failure: one line of text that says what went wrong, with a code
// that tells a caller what kind of ending it was. Status is the outcome of an action;
// Expected<T> is a value or the Status that says why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace krl {

enum class StatusCode {
    ok,
    failed,  // the action could not be done; text says why
    stopped, // the user asked to stop
    usage,   // the request itself was wrong
};

class [[nodiscard]] Status {
public:
    Status() = default; // success
    static Status Failed(std::string text) { return {StatusCode::failed, std::move(text)}; }
    static Status Stopped(std::string text) { return {StatusCode::stopped, std::move(text)}; }
    static Status Usage(std::string text) { return {StatusCode::usage, std::move(text)}; }

    bool ok() const { return code_ == StatusCode::ok; }
    StatusCode code() const { return code_; }
    const std::string& text() const { return text_; }
    // The same ending with its text preceded by context ("cannot open: " + text).
    Status Prefixed(const std::string& context) const { return {code_, context + text_}; }

private:
    Status(StatusCode code, std::string text) : code_(code), text_(std::move(text)) {}
    StatusCode code_ = StatusCode::ok;
    std::string text_;
};

template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Status status) : status_(std::move(status)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Status& status() const { return status_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Status status_;
};

} // namespace krl
