/*
 * Builds each log entry in full, stamp and escaping included, before taking one process-wide
 * mutex, then passes it to the sink if one is set or else writes it to standard error. That mutex
 * guards both the sink and the output, while the format is a separate atomic read before the lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/display_text.h"

namespace orv::log {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<Format>& CurrentFormat() {
  static std::atomic<Format> format{Format::kStamped};
  return format;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// write may take only part of the data: if 60 of 100 bytes go out, the loop sends the other 40. An
// interrupted call is repeated; another error drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Stamp(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Print(std::string_view text) {
  std::string entry;
  if (CurrentFormat().load(std::memory_order_relaxed) == Format::kStamped) {
    entry = Stamp(static_cast<long long>(std::time(nullptr)));
  }
  // The host shows these lines in terminals: a control character from a
  // quoted answer must not act there.
  entry.append(EscapeControls(text, true));
  // The entry is empty here when the text is empty and the host does the stamping.
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    Sink()(entry);
  } else {
    WriteAll(STDERR_FILENO, entry);
  }
}

void SetFormat(Format format) { CurrentFormat().store(format, std::memory_order_relaxed); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace orv::log
