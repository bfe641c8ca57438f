#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "terminalprogress.h"

namespace vlrrelease {

// Where a long command stands, on standard error: files done, bytes, the elapsed time, an
// estimate of what is left and the file being worked on, phase by phase. The line itself, how
// often it is drawn and where, is vlrtools::TerminalProgress's:
//   TERMINAL  one line, redrawn in place (standard error is a terminal); taken away at the end
//             of each phase
//   LINES     a plain line when a phase starts, every ten seconds, and at its end (--progress
//             when standard error is not a terminal: logs of release pipelines)
//   OFF       nothing
// Every other text the command writes while a phase runs goes through print(), which takes the
// line away first and draws it again after. Thread-safe.
class Progress
{
public:
    using Mode = vlrtools::TerminalProgress::Mode;
    // TERMINAL when standard error is a terminal, else LINES when `asked`, else OFF.
    static Mode modeFor(bool asked) { return vlrtools::TerminalProgress::modeFor(asked); }

    // `command` starts each line ("build", "verify").
    Progress(const std::string& command, Mode mode);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    Mode mode() const { return m_Line.mode(); }

    // Starts a phase ("reading", "making") of `files` files and `bytes` bytes of work; the
    // elapsed time and the estimate count from here.
    void beginPhase(const std::string& phase, std::size_t files, std::uint64_t bytes);
    // Work on `name` began; it is shown until it ends (the latest one begun that is still running).
    void started(const std::string& name);
    // Work on `name` ended: `bytes` of the phase's bytes are done, and `files` files with it.
    void finished(const std::string& name, std::uint64_t bytes, std::size_t files);
    // Ends the phase: the line goes away (TERMINAL) or its last state is written (LINES).
    void endPhase();

    // Writes text (whole lines) to `stream` without tearing the progress line.
    void print(std::FILE* stream, const std::string& text) { m_Line.print(stream, text); }

private:
    void report(); // m_Mutex held

    vlrtools::TerminalProgress m_Line;
    std::mutex m_Mutex; // guards the fields below; taken before m_Line's own
    bool m_Active = false; // a phase runs
    std::string m_Phase;
    std::size_t m_Files = 0, m_FilesDone = 0;
    std::uint64_t m_Bytes = 0, m_BytesDone = 0;
    std::vector<std::string> m_Running; // in the order they began
};

} // namespace vlrrelease
