/*
 * Routes diagnostic events from any thread to one process-wide sink and tags them with the spans
 * entered on the emitting thread. Callers take their own shared_ptr to the sink, so a sink
 * replaced in the middle of an event lives until that event is delivered. The span stack is
 * thread-local and needs no lock. Span guards push and pop it, and emit copies its names into the
 * event.
 */
#include "util/diag.hpp"

namespace util::diag {

namespace {
// Lets callers skip the mutex while no sink is installed. It is written only under g_mu, together
// with g_sink.
std::atomic<bool> g_has_sink{false};
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
thread_local std::vector<std::shared_ptr<const SpanData>> t_spans;
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

const std::string* Event::field(std::string_view name) const {
  for (auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

std::shared_ptr<Sink> current_sink() {
  if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(g_mu);
  return g_sink;
}

bool enabled(Level level, std::string_view target) {
  auto s = current_sink();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, Fields fields) {
  auto s = current_sink();
  if (!s || !s->enabled(level, target)) return;
  // The span names are copied, so a captured event stays valid after its spans are gone.
  Event e{level, std::string(target), std::move(message), std::move(fields), {}};
  for (auto& sp : t_spans) e.spans.push_back(sp->name);
  s->event(e);
}

Span::Span(Level level, std::string_view target, std::string name, Fields fields) {
  // The wish of the sink is tested once, here: a span made before a sink is installed stays none
  // afterwards.
  if (!enabled(level, target)) return;
  data_ = std::make_shared<const SpanData>(SpanData{level, std::string(target), std::move(name), std::move(fields)});
}

Span Span::current() {
  if (t_spans.empty()) return Span();
  return Span(t_spans.back());
}

Span::Guard::Guard(const Span& s) {
  if (s.data_) {
    t_spans.push_back(s.data_);
    pushed_ = true;
  }
}

// Pops the innermost entry without looking for its own, so guards must end in reverse order, on
// the thread that made them.
Span::Guard::~Guard() {
  if (pushed_) t_spans.pop_back();
}

const std::vector<std::shared_ptr<const SpanData>>& current_spans() { return t_spans; }

void CaptureSink::event(const Event& e) {
  std::lock_guard lk(mu_);
  events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::size_t CaptureSink::count(Level level, std::string_view target,
                               std::string_view message) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& e : events_)
    if (e.level == level && e.target == target && e.message == message) ++n;
  return n;
}

std::optional<Event> CaptureSink::find(std::string_view needle) const {
  std::lock_guard lk(mu_);
  for (auto& e : events_)
    if (e.message.find(needle) != std::string::npos) return e;
  return std::nullopt;
}

// The previous sink is read in the initializer list, before the body replaces it. Nested captures
// must therefore end innermost first.
ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(current_sink()) {
  set_sink(sink_);
}

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace util::diag
