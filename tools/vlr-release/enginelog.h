#pragma once

#include <string>

// The patch engine logs why it failed instead of returning it. This keeps, for the calling
// thread, the first error line since the last clear, so that a failure can say why.
namespace vlrrelease {

// Registers the sink; call once before any engine call.
void captureEngineErrors();

// Forgets what the calling thread has logged so far.
void clearEngineError();

// The first error or warning line the calling thread logged since the last clear; empty if none.
std::string engineError();

} // namespace vlrrelease
