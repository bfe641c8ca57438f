#include "progress.h"

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

namespace vlrrelease {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(250);
constexpr auto kLineEvery = std::chrono::seconds(10);

std::string clock(double seconds)
{
    const long total = long(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1e6);
    return text;
}

// At most `width` columns: the text is cut at a character boundary (UTF-8), never in a sequence.
std::string fitted(const std::string& text, std::size_t width)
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

std::size_t terminalWidth()
{
    struct winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

Progress::Mode Progress::modeFor(bool asked)
{
    if (::isatty(STDERR_FILENO))
        return Mode::TERMINAL;
    return asked ? Mode::LINES : Mode::OFF;
}

Progress::Progress(std::string command, Mode mode) : m_Command(std::move(command)), m_Mode(mode)
{
    if (m_Mode == Mode::OFF)
        return;
    try {
        m_Ticker = std::thread([this] { ticker(); });
    } catch (...) {
        // Without the ticker the line still moves with every file that ends.
    }
}

Progress::~Progress()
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

void Progress::beginPhase(const std::string& phase, std::size_t files, std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Active = true;
    m_Phase = phase;
    m_Files = files;
    m_FilesDone = 0;
    m_Bytes = bytes;
    m_BytesDone = 0;
    m_Running.clear();
    m_PhaseStart = std::chrono::steady_clock::now();
    m_LastLine = m_PhaseStart;
    if (m_Mode == Mode::TERMINAL)
        draw();
}

void Progress::started(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Running.push_back(name);
}

void Progress::finished(const std::string& name, std::uint64_t bytes, std::size_t files)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = std::find(m_Running.rbegin(), m_Running.rend(), name);
    if (it != m_Running.rend())
        m_Running.erase(std::next(it).base());
    m_BytesDone += bytes;
    m_FilesDone += files;
    // Thousands of small files would otherwise redraw the line thousands of times a second.
    if (m_Mode == Mode::TERMINAL &&
        std::chrono::steady_clock::now() - m_LastLine >= std::chrono::milliseconds(100))
        draw();
}

void Progress::endPhase()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Active)
        return;
    m_Running.clear();
    if (m_Mode == Mode::LINES)
        draw();
    erase();
    m_Active = false;
}

void Progress::print(std::FILE* stream, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool redraw = m_Shown;
    erase();
    std::fflush(stdout);
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
    if (redraw)
        draw();
}

std::string Progress::line() const
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         m_PhaseStart)
                               .count();
    std::string text = m_Command + ": " + m_Phase + " " + std::to_string(m_FilesDone) + "/" +
                       std::to_string(m_Files) + " files, " + megabytes(m_BytesDone) + "/" +
                       megabytes(m_Bytes) + " MB, " + clock(elapsed) + " elapsed";
    // The estimate assumes the bytes left go as fast as those done; it needs a few to go by.
    if (m_BytesDone > 0 && m_BytesDone < m_Bytes && elapsed >= 1.0)
        text += ", about " +
                clock(elapsed * double(m_Bytes - m_BytesDone) / double(m_BytesDone)) + " left";
    if (!m_Running.empty())
        text += ": " + m_Running.back();
    return text;
}

void Progress::ticker()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop) {
        m_Wake.wait_for(lock, kRedraw);
        if (m_Stop || !m_Active)
            continue;
        if (m_Mode == Mode::TERMINAL)
            draw();
        else if (std::chrono::steady_clock::now() - m_LastLine >= kLineEvery)
            draw();
    }
}

void Progress::draw()
{
    if (m_Mode == Mode::OFF || !m_Active)
        return;
    if (m_Mode == Mode::LINES) {
        m_LastLine = std::chrono::steady_clock::now();
        std::fprintf(stderr, "vlr-release %s\n", line().c_str());
        std::fflush(stderr);
        return;
    }
    // One column is left free: a line that fills the terminal's width wraps on some terminals,
    // and "\r" then redraws only its second half.
    m_LastLine = std::chrono::steady_clock::now();
    const std::string text = fitted("vlr-release " + line(), terminalWidth() - 1);
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    m_Shown = true;
}

void Progress::erase()
{
    if (!m_Shown)
        return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    m_Shown = false;
}

} // namespace vlrrelease
