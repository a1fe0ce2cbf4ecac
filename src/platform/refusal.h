#pragma once

#include <QString>

#include <utility>
#include <variant>

// Why an operation was not started: the alert's message and informative text. Core code returns
// it; the session window shows it as an alert and batch mode prints it.
struct Refusal
{
    QString message;
    QString informative;
};

// A result, or the refusal that stands in its place.
template<typename T>
class Refusable
{
public:
    Refusable(T value) // NOLINT(google-explicit-constructor): a result converts implicitly
        : m_value(std::move(value))
    {}
    Refusable(Refusal refusal) // NOLINT(google-explicit-constructor)
        : m_value(std::move(refusal))
    {}

    bool has_value() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return has_value(); }
    const T &operator*() const { return std::get<T>(m_value); }
    T &operator*() { return std::get<T>(m_value); }
    const T *operator->() const { return &std::get<T>(m_value); }
    T *operator->() { return &std::get<T>(m_value); }
    T value_or(T fallback) const { return has_value() ? **this : std::move(fallback); }
    // Nothing when there is a result.
    const Refusal *refusal() const { return std::get_if<Refusal>(&m_value); }

private:
    std::variant<T, Refusal> m_value;
};
