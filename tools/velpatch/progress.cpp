// The progress of the long commands on standard error.
#include <string>

#include "commands.h"

namespace velpatch {
namespace tool {

// modeFor picks the mode from the --progress flag. OFF leaves m_Shown null and the callback empty,
// so the engine reports nothing.
CommandProgress::CommandProgress(const char* command, const ParsedArgs& parsed)
{
    using vlrtools::TerminalProgress;
    const TerminalProgress::Mode mode = TerminalProgress::modeFor(parsed.flags.count(kProgress) >
                                                                  0);
    if (mode == TerminalProgress::Mode::OFF)
        return;
    m_Shown.reset(new TerminalProgress(std::string("velpatch ") + command, mode));
    TerminalProgress* shown = m_Shown.get();
    // The lambda keeps a raw pointer to the object owned by m_Shown, so the callback must not
    // outlive this CommandProgress.
    m_Callback = [shown](const ProgressReport& report) {
        const std::string status = "step " + std::to_string(report.step) + "/" +
                                   std::to_string(report.steps) + " " + report.phase;
        // Example: step 2 of 5, with 3 of 4 units done, shows "step 2/5 <phase>" at 0.75. A total
        // of 0 shows 0 and avoids a division by zero.
        shown->update(status, report.total ? double(report.done) / double(report.total) : 0.0);
    };
}

void CommandProgress::Succeeded()
{
    if (m_Shown)
        m_Shown->finish();
}

void CommandProgress::Failed()
{
    if (m_Shown)
        m_Shown->abandon();
}

} // namespace tool
} // namespace velpatch
