#include "enginelog.h"

#include "vellog/log.h"

namespace vlrrelease {

namespace {

thread_local std::string t_FirstError;

class ErrorKeeper : public velpatch::LogBase
{
public:
    void Write(const std::string& line, velpatch::LogLevel level, const std::string&, std::uint64_t,
               const std::string&, const std::string&) override
    {
        if (level > velpatch::LOG_WARNING || !t_FirstError.empty())
            return;
        // The message follows the four column separators of the line's prefix.
        std::size_t at = 0;
        for (int i = 0; i < 4 && at != std::string::npos; ++i)
            at = line.find('|', at ? at + 1 : 0);
        t_FirstError = at == std::string::npos ? line : line.substr(at + 1);
    }
};

} // namespace

void captureEngineErrors()
{
    static ErrorKeeper s_Keeper;
    // Nothing below warnings is kept: spare the engine formatting its debug lines.
    velpatch::SetLogLevel(velpatch::LOG_WARNING);
}

void clearEngineError()
{
    t_FirstError.clear();
}

std::string engineError()
{
    return t_FirstError;
}

} // namespace vlrrelease
