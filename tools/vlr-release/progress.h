#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlrrelease {

// Where a long command stands, on standard error: files done, bytes, the elapsed time, an
// estimate of what is left and the file being worked on.
//   TERMINAL  one line, redrawn in place four times a second (standard error is a terminal)
//   LINES     a plain line every ten seconds and at the end of each phase (--progress when
//             standard error is not a terminal: logs of release pipelines)
//   OFF       nothing
// Every other text the command writes while a phase runs goes through print(), which takes the
// line away first and draws it again after. Thread-safe.
class Progress
{
public:
    enum class Mode { OFF, TERMINAL, LINES };
    // TERMINAL when standard error is a terminal, else LINES when `asked`, else OFF.
    static Mode modeFor(bool asked);

    // `command` starts each line ("build", "verify").
    Progress(std::string command, Mode mode);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    Mode mode() const { return m_Mode; }

    // Starts a phase ("reading", "making") of `files` files and `bytes` bytes of work; the
    // estimate counts from here.
    void beginPhase(const std::string& phase, std::size_t files, std::uint64_t bytes);
    // Work on `name` began; it is shown until it ends (the latest one begun that is still running).
    void started(const std::string& name);
    // Work on `name` ended: `bytes` of the phase's bytes are done, and `files` files with it.
    void finished(const std::string& name, std::uint64_t bytes, std::size_t files);
    // Ends the phase: the line goes away (TERMINAL) or its last state is written (LINES).
    void endPhase();

    // Writes text (whole lines) to `stream` without tearing the progress line.
    void print(std::FILE* stream, const std::string& text);

private:
    std::string line() const; // m_Mutex held
    void ticker();
    void draw();  // m_Mutex held
    void erase(); // m_Mutex held

    const std::string m_Command;
    const Mode m_Mode;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::thread m_Ticker;
    bool m_Stop = false;
    bool m_Active = false; // a phase runs
    bool m_Shown = false;  // TERMINAL: a line stands on the terminal
    std::string m_Phase;
    std::size_t m_Files = 0, m_FilesDone = 0;
    std::uint64_t m_Bytes = 0, m_BytesDone = 0;
    std::chrono::steady_clock::time_point m_PhaseStart;
    std::chrono::steady_clock::time_point m_LastLine; // when the line was last drawn
    std::vector<std::string> m_Running;               // in the order they began
};

} // namespace vlrrelease
