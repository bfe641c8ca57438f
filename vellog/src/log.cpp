/*
 * Implements the vellog library. It keeps process-wide settings and an intrusive doubly linked
 * list of sinks, which LogBase objects join when constructed and leave when destroyed. Log drops
 * lines above the threshold and builds a fixed-column prefix from the timestamp, level name,
 * channel and id. It indents continuation lines under the message and, holding one mutex, hands
 * the line to the sinks in registration order, then to the critical handler. The settings are
 * plain globals that are read without that lock.
 */
#include "vellog/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <cstdio>
#include <exception>
#include <mutex>

namespace velpatch {

namespace {

// The initial values give UTC, style 0 and a threshold that lets every level through.
LogLevel s_Threshold = LOG_DEVELOP;
int s_LocalTime = 0;
int s_TimestampStyle = 0;
CriticalHandler s_CriticalHandler = nullptr;
// The engine logs from worker threads too; sinks see one line at a time.
std::mutex s_WriteMutex;

// "YYYYMMDDTHHMMSS[.fff]" -> "YYYY-MM-DD HH:MM:SS[.fff]", "." appended when there is no
// fraction, right-aligned in 26 columns.
std::string Style0(const std::string& iso) {
  // A stamp too short or without 'T' at index 8 is returned unchanged, without padding.
  if (iso.size() < 15 || iso[8] != 'T') return iso;  // not a date (e.g. "not-a-date-time")
  std::string text = iso.substr(0, 4) + "-" + iso.substr(4, 2) + "-" + iso.substr(6, 2) + " " +
                     iso.substr(9, 2) + ":" + iso.substr(11, 2) + ":" + iso.substr(13, 2) +
                     iso.substr(15);
  // Only a stamp without a fraction is shorter than 20 here: 15 digits and 'T' become 19
  // characters, and the "." makes 20.
  if (text.size() < 20) text += ".";
  // The text is padded on the left to 26 columns, which a 19-character time plus a 7-character
  // fraction fills exactly. Longer text is not cut.
  return (boost::format("%026s") % text).str();
}

// Inserts `indent` blanks after every line break so continuation lines align under the message.
std::string IndentContinuations(const std::string& message, size_t indent) {
  std::string result;
  result.reserve(message.size());
  // A message that ends in '\n' still gets the trailing blanks.
  for (char c : message) {
    result += c;
    if (c == '\n') result.append(indent, ' ');
  }
  return result;
}

}  // namespace

// The registered sinks, a doubly linked list in registration order.
struct SinkList {
  // These are function-local statics so that the list exists before any sink with static storage
  // registers, whatever the initialization order of files.
  static LogBase*& head() {
    static LogBase* s_Head = nullptr;
    return s_Head;
  }
  static LogBase*& tail() {
    static LogBase* s_Tail = nullptr;
    return s_Tail;
  }
  // Appends at the tail, so Log visits sinks in construction order.
  static void Add(LogBase* sink) {
    sink->m_Prev = tail();
    sink->m_Next = nullptr;
    if (tail())
      tail()->m_Next = sink;
    else
      head() = sink;
    tail() = sink;
  }
  // Fixes head or tail when the sink is at an end, then clears its links.
  static void Remove(LogBase* sink) {
    if (sink->m_Prev)
      sink->m_Prev->m_Next = sink->m_Next;
    else
      head() = sink->m_Next;
    if (sink->m_Next)
      sink->m_Next->m_Prev = sink->m_Prev;
    else
      tail() = sink->m_Prev;
    sink->m_Prev = sink->m_Next = nullptr;
  }
  static LogBase* Next(LogBase* sink) { return sink->m_Next; }
};

LogBase::LogBase() { SinkList::Add(this); }
LogBase::~LogBase() { SinkList::Remove(this); }

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LOG_CRITICAL:
      return "CRITICAL";
    case LOG_ERROR:
      return "ERROR";
    case LOG_WARNING:
      return "WARNING";
    case LOG_DEBUG:
      return "DEBUG";
    case LOG_INFO:
      return "INFO";
    case LOG_DEVELOP:
      return "DEVELOP";
  }
  return "UNKNOWN";
}

void SetLogLevel(LogLevel level) { s_Threshold = level; }
void SetLogLocalTime(int flag) { s_LocalTime = flag; }
void SetLogTimestampStyle(int style) { s_TimestampStyle = style; }
void SetCriticalHandler(CriticalHandler handler) { s_CriticalHandler = handler; }

std::string LogTimestamp() {
  using boost::posix_time::microsec_clock;
  const boost::posix_time::ptime now =
      s_LocalTime ? microsec_clock::local_time() : microsec_clock::universal_time();
  switch (s_TimestampStyle) {
    case 1:
      return boost::posix_time::to_simple_string(now);
    case 2:
      return boost::posix_time::to_iso_string(now);
    default:
      return Style0(boost::posix_time::to_iso_string(now));
  }
}

void Log(const std::string& message, LogLevel level, const std::string& channel, uint64_t id) {
  // This is checked before any formatting, so filtered calls are cheap. For example, with
  // threshold LOG_WARNING (2), LOG_DEBUG (3) returns here.
  if (level > s_Threshold) return;
  // Logging reports failures; it must never become one (allocation or format errors included).
  try {
    const std::string id_text = id ? std::to_string(id) : std::string();
    const std::string timestamp = LogTimestamp();
    const std::string level_name = LogLevelName(level);
    // The columns are 8 wide for level, 14 for channel and 3 for id. Longer values widen the line
    // instead of being cut.
    const std::string prefix =
        (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % level_name % channel % id_text).str();
    // The indent equals the prefix length, so wrapped lines start under the first message
    // character.
    const std::string line = prefix + IndentContinuations(message, prefix.size());
    // The lock is held across every sink and the critical handler, so lines from different threads
    // never interleave inside a sink.
    std::lock_guard<std::mutex> lock(s_WriteMutex);
    if (!line.empty()) {
      for (LogBase* sink = SinkList::head(); sink; sink = SinkList::Next(sink)) {
        sink->Write(line, level, channel, id, timestamp, level_name);
        // Each sink is flushed right after its own write, before the next sink and before the
        // handler runs.
        if (level == LOG_CRITICAL) sink->Flush();
      }
    }
    if (level == LOG_CRITICAL && s_CriticalHandler)
      s_CriticalHandler(line, channel, id, timestamp, level_name);
  } catch (const std::exception& e) {
    // Failures from formatting, sinks or the handler end here and are reported only on stderr.
    std::fprintf(stderr, "vellog: could not log a line: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vellog: could not log a line\n");
  }
}

void LogAssertionFailure(const char* expression, const char* file, int line) {
  // Building the message can throw before Log's own handler is reached, so this call is guarded
  // here as well.
  try {
    Log(std::string("Assertion \"") + expression + "\" failed at " + file + ":" +
            std::to_string(line) + "; ",
        LOG_CRITICAL);
  } catch (...) {
    // Out of memory while building the text: nothing sensible is left to do.
  }
}

}  // namespace velpatch
