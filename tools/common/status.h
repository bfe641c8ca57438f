#pragma once

#include <string>
#include <utility>

namespace vlrtools {

// What a fallible step of the tools did: success, or a failure with the one-line reason the
// command prints (without the program's name, which the command puts in front). A function that
// also produces a value hands it out through a parameter, which is valid only on success.
class [[nodiscard]] Status
{
public:
    static Status ok() { return Status(); }
    static Status failure(std::string message) { return Status(std::move(message)); }

    bool isOk() const { return !m_Failed; }
    explicit operator bool() const { return isOk(); }
    // Empty on success.
    const std::string& message() const { return m_Message; }

private:
    Status() = default;
    explicit Status(std::string message) : m_Failed(true), m_Message(std::move(message)) {}

    bool m_Failed = false;
    std::string m_Message;
};

} // namespace vlrtools
