#pragma once
// Structured diagnostics: events with a level, a target (the module path,
// e.g. "ruvo_blobs::store::fs"), a message and named fields, emitted inside
// the spans that are entered on the current thread.
//
// The program installs no collector: with no sink every call returns after
// one relaxed atomic load, a span is none (nothing allocated), and the
// `_with` forms never build their message.  Tests install a CaptureSink.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace util::diag {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level l);  // "TRACE" … "ERROR"

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  template <class T>
    requires(!std::is_convertible_v<T, std::string_view>)
  Field(std::string n, const T& v) : name(std::move(n)), value(fmt::format("{}", v)) {}
};
using Fields = std::vector<Field>;

struct SpanData {
  Level level;
  std::string target;
  std::string name;
  Fields fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  // Names of the spans entered when the event was emitted, outermost first.
  std::vector<std::string> spans;

  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& e) = 0;
};

// Installs `sink` for the whole process (nullptr removes it).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string message, Fields fields = {});
inline void trace(std::string_view t, std::string m, Fields f = {}) { emit(Level::Trace, t, std::move(m), std::move(f)); }
inline void debug(std::string_view t, std::string m, Fields f = {}) { emit(Level::Debug, t, std::move(m), std::move(f)); }
inline void info(std::string_view t, std::string m, Fields f = {}) { emit(Level::Info, t, std::move(m), std::move(f)); }
inline void warn(std::string_view t, std::string m, Fields f = {}) { emit(Level::Warn, t, std::move(m), std::move(f)); }
inline void error(std::string_view t, std::string m, Fields f = {}) { emit(Level::Error, t, std::move(m), std::move(f)); }

// Builds the message (and fields) only when a collector wants the event:
// `make` returns the message, or a pair of message and Fields.
template <class Make>
void emit_with(Level level, std::string_view target, Make&& make) {
  if (!enabled(level, target)) return;
  auto made = std::forward<Make>(make)();
  if constexpr (std::is_convertible_v<decltype(made), std::string>) {
    emit(level, target, std::string(std::move(made)));
  } else {
    emit(level, target, std::move(made.first), std::move(made.second));
  }
}
template <class Make>
void trace_with(std::string_view t, Make&& make) {
  emit_with(Level::Trace, t, std::forward<Make>(make));
}

// A named span.  Cheap to copy (shared data); entering pushes it on the
// current thread's span stack until the guard goes.  Coroutines that carry
// a span re-enter it on every resume (see util/rt).  A span made while no
// collector wants its level and target is none: entering it does nothing.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string name, Fields fields = {});
  // The innermost span entered on this thread, sharing its data (none when
  // no span is entered).
  static Span current();
  bool is_none() const { return !data_; }
  const SpanData* data() const { return data_.get(); }

  class Guard {
   public:
    explicit Guard(const Span& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    bool pushed_ = false;
  };
  Guard enter() const { return Guard(*this); }

 private:
  explicit Span(std::shared_ptr<const SpanData> d) : data_(std::move(d)) {}
  std::shared_ptr<const SpanData> data_;
};

// The spans entered on this thread, outermost first.
const std::vector<std::shared_ptr<const SpanData>>& current_spans();

// Records every event (all levels, all targets) for assertions in tests.
class CaptureSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const Event& e) override;

  std::vector<Event> events() const;
  void clear();
  // Events of `level` and `target` whose message equals `message`.
  std::size_t count(Level level, std::string_view target, std::string_view message) const;
  // The first event whose message contains `needle`.
  std::optional<Event> find(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a CaptureSink for the lifetime of the guard and restores the
// previous sink afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace util::diag
