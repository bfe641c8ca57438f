#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vlrtools {

// The progress of one long command on standard error:
//   TERMINAL  one line, redrawn in place (standard error is a terminal); the last state stays
//             on it when the work ends
//   LINES     plain lines (--progress when standard error is not a terminal: logs): one when
//             the status text changes, one every `line_every` while it does not, one at the end
//   OFF       nothing
// The command says what it is at (Update) with the share done; the elapsed time and an estimate
// of the time left are added here. A ticker thread keeps the elapsed time moving while a long
// step reports nothing. Thread-safe: Update may be called from any thread.
class TerminalProgress
{
public:
    enum class Mode { OFF, TERMINAL, LINES };
    // TERMINAL when standard error is a terminal, else LINES when `asked`, else OFF.
    static Mode modeFor(bool asked);

    // `prefix` starts every line ("velpatch gen").
    TerminalProgress(std::string prefix, Mode mode,
                     std::chrono::milliseconds line_every = std::chrono::seconds(10));
    // Takes the line away (TERMINAL) unless finish() was called.
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    Mode mode() const { return m_Mode; }

    // The work is at `status` ("step 2/5 diffing"), `fraction` (0 to 1) of it done.
    void update(const std::string& status, double fraction);
    // The work ended well: a last line, "done" with the time it took.
    void finish();
    // The work failed: the line is taken away before the command says why.
    void abandon();

    // "m:ss", or "h:mm:ss" from an hour on.
    static std::string clock(double seconds);
    // At most `width` columns of UTF-8 text, cut at a character boundary.
    static std::string fitted(const std::string& text, std::size_t width);

private:
    std::string line(bool final) const; // m_Mutex held
    void draw(bool final);              // m_Mutex held
    void erase();                       // m_Mutex held
    void ticker();

    const std::string m_Prefix;
    const Mode m_Mode;
    const std::chrono::milliseconds m_LineEvery;
    const std::chrono::steady_clock::time_point m_Start;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::thread m_Ticker;
    bool m_Stop = false;
    bool m_Shown = false; // TERMINAL: a line stands on the terminal without its newline
    bool m_Ended = false; // finish() or abandon() ran
    std::string m_Status;
    std::string m_LastLineStatus; // LINES: the status of the last line written
    double m_Fraction = 0;
    std::chrono::steady_clock::time_point m_LastDraw;
};

} // namespace vlrtools
