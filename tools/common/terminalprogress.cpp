#include "terminalprogress.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vlrtools {

namespace {

// The terminal's line is redrawn at most this often: the engine may report a thousand times a
// second, and a release thousands of small files.
constexpr auto kRedraw = std::chrono::milliseconds(200);
// While nothing is reported, the ticker redraws the terminal's line this often, so that the
// elapsed time moves and a file just begun shows.
constexpr auto kTick = std::chrono::milliseconds(250);

std::size_t terminalWidth()
{
    struct winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

TerminalProgress::Mode TerminalProgress::modeFor(bool asked)
{
    if (::isatty(STDERR_FILENO))
        return Mode::TERMINAL;
    return asked ? Mode::LINES : Mode::OFF;
}

std::string TerminalProgress::clock(double seconds)
{
    const long total = seconds > 0 ? long(seconds + 0.5) : 0;
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string TerminalProgress::fitted(const std::string& text, std::size_t width)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (columns == width)
            return text.substr(0, i);
        ++columns;
    }
    return text;
}

TerminalProgress::TerminalProgress(std::string prefix, Mode mode,
                                   std::chrono::milliseconds line_every)
    : m_Prefix(std::move(prefix))
    , m_Mode(mode)
    , m_LineEvery(line_every)
    , m_Start(std::chrono::steady_clock::now())
    , m_LastDraw(m_Start)
{
    if (m_Mode == Mode::OFF)
        return;
    try {
        m_Ticker = std::thread([this] { ticker(); });
    } catch (...) {
        // Without the ticker the line still moves with every report.
    }
}

TerminalProgress::~TerminalProgress()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
        erase();
    }
    m_Wake.notify_all();
    if (m_Ticker.joinable())
        m_Ticker.join();
}

void TerminalProgress::update(const Report& report)
{
    if (m_Mode == Mode::OFF)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Ended)
        return;
    const bool newStep = report.step != m_Report.step;
    m_Report = report;
    m_Report.fraction = report.fraction < 0 ? 0 : report.fraction > 1 ? 1 : report.fraction;
    const auto now = std::chrono::steady_clock::now();
    if (m_Mode == Mode::TERMINAL ? newStep || now - m_LastDraw >= kRedraw
                                 : report.step != m_LastLineStep)
        draw(false);
}

void TerminalProgress::begin()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    erase();
    m_Ended = false;
    m_Report = Report();
    m_LastLineStep.clear();
    m_Start = std::chrono::steady_clock::now();
    m_LastDraw = m_Start;
}

void TerminalProgress::stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Ended)
        return;
    if (m_Mode == Mode::LINES)
        draw(false);
    erase();
    m_Ended = true;
}

void TerminalProgress::finish()
{
    if (m_Mode == Mode::OFF)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Ended)
        return;
    m_Report.fraction = 1;
    draw(true);
    m_Ended = true;
}

void TerminalProgress::abandon()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    erase();
    m_Ended = true;
}

void TerminalProgress::print(std::FILE* stream, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool redraw = m_Shown;
    erase();
    // What the command wrote to standard output before comes first, as it would without us.
    std::fflush(stdout);
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
    if (redraw)
        draw(false);
}

std::string TerminalProgress::line(bool final) const
{
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    if (final)
        return m_Prefix + ": done, " + clock(elapsed);
    std::string text = m_Prefix + ": " + m_Report.step;
    if (!m_Report.amount.empty()) {
        text += " " + m_Report.amount;
    } else {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%d%%", int(m_Report.fraction * 100));
        text += std::string(", ") + percent;
    }
    text += ", " + clock(elapsed) + " elapsed";
    // The estimate assumes that what is left goes as fast as what is done; it needs a second of
    // work and a share of it done to mean anything.
    const double done = m_Report.fraction;
    if (elapsed >= 1.0 && done >= 0.01 && done < 1)
        text += ", about " + clock(elapsed * (1 - done) / done) + " left";
    if (!m_Report.detail.empty())
        text += ": " + m_Report.detail;
    return text;
}

void TerminalProgress::draw(bool final)
{
    if (m_Mode == Mode::OFF || m_Ended || (m_Report.step.empty() && !final))
        return;
    m_LastDraw = std::chrono::steady_clock::now();
    if (m_Mode == Mode::LINES) {
        m_LastLineStep = m_Report.step;
        std::fprintf(stderr, "%s\n", line(final).c_str());
        std::fflush(stderr);
        return;
    }
    // One column is left free: a line that fills the terminal's width wraps on some terminals,
    // and "\r" then redraws only its second half.
    const std::string text = fitted(line(final), terminalWidth() - 1);
    std::fprintf(stderr, "\r%s\x1b[K%s", text.c_str(), final ? "\n" : "");
    std::fflush(stderr);
    m_Shown = !final;
}

void TerminalProgress::erase()
{
    if (!m_Shown)
        return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    m_Shown = false;
}

void TerminalProgress::ticker()
{
    const auto every = m_Mode == Mode::TERMINAL ? std::chrono::milliseconds(kTick) : m_LineEvery;
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop) {
        const auto now = std::chrono::steady_clock::now();
        const bool running = !m_Ended && !m_Report.step.empty();
        // Due a fixed time after the last line, whoever drew it.
        const auto due = m_LastDraw + every;
        if (running && now >= due) {
            draw(false);
            continue;
        }
        m_Wake.wait_until(lock, running ? due : now + every);
    }
}

} // namespace vlrtools
