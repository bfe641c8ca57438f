#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vlrtools {

// The progress of one long command on standard error:
//   TERMINAL  one line, redrawn in place (standard error is a terminal)
//   LINES     plain lines (--progress when standard error is not a terminal: logs): one when
//             a new step starts, one every `line_every` while it runs, one at the end
//   OFF       nothing
// The command says where it stands (update); the elapsed time and an estimate of the time left
// are added here. A ticker thread keeps the elapsed time moving while a long step reports
// nothing. Thread-safe: every call may come from any thread.
//
// The work is one stretch from construction to finish(), or several (a command's phases), each
// opened by begin() and closed by stop(); the elapsed time and the estimate are those of the
// stretch under way.
class TerminalProgress
{
public:
    enum class Mode { OFF, TERMINAL, LINES };
    // TERMINAL when standard error is a terminal, else LINES when `asked`, else OFF.
    static Mode modeFor(bool asked);

    // Where the work stands. The line reads "PREFIX: STEP AMOUNT, ELAPSED, ESTIMATE: DETAIL",
    // with the share done as a percentage in place of AMOUNT when the command gives none.
    struct Report
    {
        std::string step;    // what it is at ("step 2/5 diffing", "reading"); a new step is
                             // drawn at once and, in LINES, gets a line of its own
        std::string amount;  // what is done in the command's own units ("3/5 files, 1.2/3.4 MB")
        double fraction = 0; // the share done, 0 to 1; the estimate is made from it
        std::string detail;  // what is being worked on ("client/lib.so"), or empty
    };

    // `prefix` starts every line ("velpatch gen"). The first stretch starts here.
    TerminalProgress(std::string prefix, Mode mode,
                     std::chrono::milliseconds line_every = std::chrono::seconds(10));
    // Takes the line away (TERMINAL) unless finish() was called.
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    Mode mode() const { return m_Mode; }

    void update(const Report& report);
    // The work is at `step`, `fraction` (0 to 1) of it done.
    void update(const std::string& step, double fraction) { update(Report{step, {}, fraction, {}}); }

    // Starts a stretch of work (again after stop(), finish() or abandon()): the elapsed time and
    // the estimate count from here; nothing is drawn until its first update().
    void begin();
    // The stretch ended and more may follow: its last state is written as a line (LINES), the
    // line is taken away (TERMINAL).
    void stop();
    // The work ended well: a last line, "done" with the time it took, stays.
    void finish();
    // The work failed: the line is taken away before the command says why.
    void abandon();

    // Writes `text` (whole lines) to `stream` without tearing the line: it is taken away first
    // and drawn again after.
    void print(std::FILE* stream, const std::string& text);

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
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::thread m_Ticker;
    bool m_Stop = false;  // the ticker is to end
    bool m_Shown = false; // TERMINAL: a line stands on the terminal without its newline
    bool m_Ended = false; // the stretch ended (stop, finish, abandon): nothing is drawn
    std::chrono::steady_clock::time_point m_Start; // of the stretch under way
    Report m_Report;      // the last update of the stretch; an empty step draws nothing
    std::string m_LastLineStep; // LINES: the step of the last line written
    std::chrono::steady_clock::time_point m_LastDraw;
};

} // namespace vlrtools
