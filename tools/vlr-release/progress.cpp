/*
 * Keeps the counts of one phase at a time and turns every change into a report for
 * vlrtools::TerminalProgress. beginPhase resets the counts and starts the line, started and
 * finished move names in and out of the running list and add to the done counts, and endPhase
 * draws a last report and stops the line. Each public method takes m_Mutex before calling
 * report(), which reads the fields.
 */
#include "progress.h"

#include <algorithm>

namespace vlrrelease {

namespace {

// Decimal megabytes with one decimal: 1234567 bytes give "1.2".
std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1e6);
    return text;
}

} // namespace

Progress::Progress(const std::string& command, Mode mode) : m_Line("vlr-release " + command, mode)
{
    // Nothing is shown before the first phase.
    m_Line.stop();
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
    m_Line.begin();
    report();
}

void Progress::started(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Running.push_back(name);
    report();
}

void Progress::finished(const std::string& name, std::uint64_t bytes, std::size_t files)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Searched from the back, so of two running entries with the same name the latest begun goes;
    // a name never started removes nothing, though its bytes and files still count.
    const auto it = std::find(m_Running.rbegin(), m_Running.rend(), name);
    if (it != m_Running.rend())
        m_Running.erase(std::next(it).base());
    m_BytesDone += bytes;
    m_FilesDone += files;
    report();
}

void Progress::endPhase()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Active)
        return;
    m_Running.clear();
    report();
    m_Line.stop();
    m_Active = false;
}

void Progress::report()
{
    if (!m_Active || m_Line.mode() == Mode::OFF)
        return;
    vlrtools::TerminalProgress::Report report;
    report.step = m_Phase;
    report.amount = std::to_string(m_FilesDone) + "/" + std::to_string(m_Files) + " files, " +
                    megabytes(m_BytesDone) + "/" + megabytes(m_Bytes) + " MB";
    // With no bytes in the phase the fraction stays 0 instead of dividing by zero.
    report.fraction = m_Bytes > 0 ? double(m_BytesDone) / double(m_Bytes) : 0;
    if (!m_Running.empty())
        report.detail = m_Running.back();
    m_Line.update(report);
}

} // namespace vlrrelease
