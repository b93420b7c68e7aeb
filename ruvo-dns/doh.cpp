/*
 * Carries one DNS query and its answer over HTTP/1.1 or HTTP/2 as a state machine on bytes, with
 * no socket of its own. The caller sends what take_output() gives, passes received bytes to
 * feed(), reports a closed connection with feed_end(), and asks result() for the DNS message once
 * done() is true. HTTP/1.1 is parsed by hand, while HTTP/2 is left to nghttp2, whose callbacks
 * fill in the object. In both, the first failure ends the exchange, and the body is held to the
 * size limit of a DNS message.
 */
#include "ruvo-dns/doh.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ruvo_dns::doh {
namespace {

using Kind = Failure::Kind;

// Shorthand for the error returns of result(); the kind is named when the cause is something other
// than bad data.
util::Result<std::vector<std::uint8_t>, Failure> fail(std::string text, Kind kind = Kind::Malformed) {
  return util::unexpected(Failure{kind, std::move(text)});
}

// Works on ASCII alone, whatever the locale, as HTTP header names need.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  // The size test has to come first, because std::equal() reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

// Returns a view into the same text. A value of blanks alone becomes empty, which message_length()
// refuses.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A decimal length of at most kMaxMessage; nullopt for anything else.
std::optional<std::size_t> message_length(std::string_view v) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end test refuses trailing characters, as in "12a". For an unsigned number from_chars takes
  // no sign and no leading blank, and it reports overflow through ec.
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n > kMaxMessage) return std::nullopt;
  return n;
}

// ------------------------------------------------------------ HTTP/1.1

class Http1 final : public Exchange {
 public:
  // Writes the whole request at once, head and then the raw query bytes, so nothing of query is
  // needed after the constructor returns.
  Http1(std::string authority, std::span<const std::uint8_t> query) {
    std::string head = "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Type: " +
                       std::string(kMediaType) + "\r\nAccept: " + std::string(kMediaType) +
                       "\r\nContent-Length: " + std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n";
    out_.assign(head.begin(), head.end());
    out_.insert(out_.end(), query.begin(), query.end());
  }

  // Moves the request out, so later calls return nothing; HTTP/1.1 has no more to send.
  std::vector<std::uint8_t> take_output() override { return std::move(out_); }

  void feed(std::span<const std::uint8_t> bytes) override {
    while (!done() && !bytes.empty()) {
      // An empty length_ means the head is still being read. One call may finish the head and go
      // on to the body with the bytes left over.
      if (!length_) {
        // The head, up to its blank line.
        std::size_t before = head_.size();
        // head_ holds at most kMaxHead bytes here, since a longer one has already failed, so the
        // subtraction cannot wrap. The extra 4 leave room for the blank line that ends the head.
        std::size_t take = std::min(bytes.size(), kMaxHead + 4 - before);
        head_.append(reinterpret_cast<const char*>(bytes.data()), take);
        // The end mark may be split between two calls, so the search backs up three bytes. With
        // 100 bytes held that end in CR LF CR, a lone LF is found from position 97.
        auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          if (head_.size() > kMaxHead) failure_ = Failure{Kind::Malformed, "HTTP head too long"};
          return;
        }
        // Counts just the new bytes that belong to the head: with end at 97 and 100 bytes held
        // before, that is 1. What follows is body.
        std::size_t used = end + 4 - before;
        head_.resize(end + 2);  // keep the last line's CRLF
        read_head();
        bytes = bytes.subspan(used);
        continue;
      }
      // Takes no more than the announced length; bytes after it are ignored because done() ends
      // the loop.
      std::size_t take = std::min(bytes.size(), *length_ - body_.size());
      body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
    }
  }

  void feed_end() override {
    // The request asks the server to close, so a close after the full body is normal and changes
    // nothing.
    if (!done()) failure_ = Failure{Kind::Closed, "connection closed before the end of the HTTP answer"};
  }

  // With Content-Length 0 this is true as soon as the head has been read.
  bool done() const override { return failure_ || (length_ && body_.size() == *length_); }

  util::Result<std::vector<std::uint8_t>, Failure> result() override {
    if (failure_) return util::unexpected(*failure_);
    if (!done()) return fail("HTTP answer incomplete");
    // Moves the body out, so call it once, after done().
    return std::move(body_);
  }

 private:
  void read_head() {
    // feed() left the CRLF of the last line in place, so each find() of a line end below succeeds
    // and eol can be used unchecked.
    std::string_view h(head_);
    auto eol = h.find("\r\n");
    std::string_view status = h.substr(0, eol);
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || !(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")) ||
        (status.size() > 12 && status[12] != ' ')) {
      failure_ = Failure{Kind::Malformed, "not an HTTP/1.1 status line"};
      return;
    }
    // Positions 9 to 11 hold the code, after "HTTP/1.1 ". Any other code ends the exchange,
    // redirects included, and the text keeps the reason, as in "HTTP status 404 Not Found".
    if (status.substr(9, 3) != "200") {
      failure_ = Failure{Kind::HttpStatus, "HTTP status " + std::string(status.substr(9))};
      return;
    }
    std::optional<std::size_t> length;
    h.remove_prefix(eol + 2);
    while (!h.empty()) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h.remove_prefix(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        failure_ = Failure{Kind::Malformed, "malformed HTTP header line"};
        return;
      }
      auto name = line.substr(0, colon);
      auto value = trim(line.substr(colon + 1));
      if (iequal(name, "content-length")) {
        auto n = message_length(value);
        // A repeated header is accepted if it gives the same number; 10 followed by 11 is refused,
        // since the end of the body would be in doubt.
        if (!n || (length && *length != *n)) {
          failure_ = Failure{Kind::Malformed, "bad Content-Length (a DNS message is at most 65535 bytes)"};
          return;
        }
        length = n;
      } else if (iequal(name, "transfer-encoding")) {
        // A transfer coding such as chunked frames the body in its own way, and feed() can only
        // count bytes against a length.
        failure_ = Failure{Kind::Malformed, "HTTP answer with a transfer coding"};
        return;
      }
    }
    if (!length) {
      failure_ = Failure{Kind::Malformed, "HTTP answer without Content-Length"};
      return;
    }
    // Set last, after the whole head has passed, because this is what switches feed() to the body.
    // The reserve is bounded by the limit in message_length().
    length_ = length;
    body_.reserve(*length);
  }

  std::vector<std::uint8_t> out_;
  std::string head_;
  // Doubles as the state: empty while the head is being read, the size of the body afterwards.
  std::optional<std::size_t> length_;
  std::vector<std::uint8_t> body_;
  std::optional<Failure> failure_;
};

// ------------------------------------------------------------ HTTP/2

struct SessionFree {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// One request on one nghttp2 session. The session holds a pointer to this object for its
// callbacks, so the object must stay at its address while the session lives.
class Http2 final : public Exchange {
 public:
  Http2(std::string authority, std::span<const std::uint8_t> query)
      : authority_(std::move(authority)), query_(query.begin(), query.end()), length_text_(std::to_string(query.size())) {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) {
      failure_ = Failure{Kind::Malformed, "HTTP/2: out of memory"};
      return;
    }
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2::on_close);
    nghttp2_session* raw = nullptr;
    int rc = nghttp2_session_client_new(&raw, cb, this);
    // The session has its own copy of the callbacks, so the table can go at once, whether or not
    // the session was created.
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) {
      failure_ = Failure{Kind::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(rc)};
      return;
    }
    session_.reset(raw);
    // No pushes; one stream is all we open.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}};
    // Submitted before the request because SETTINGS has to be the first frame a client sends.
    // Nothing leaves yet: both wait in the session until take_output().
    rc = nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, 2);
    auto nv = [](std::string_view n, std::string_view v) {
      // nghttp2 wants non-const pointers but does not write through them. Without the no-copy
      // flags it copies names and values when the request is submitted.
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // HTTP/2 requires the names that begin with a colon to come before the ordinary headers.
    const nghttp2_nv head[] = {nv(":method", "POST"),           nv(":scheme", "https"),
                               nv(":authority", authority_),    nv(":path", kPath),
                               nv("content-type", kMediaType),  nv("accept", kMediaType),
                               nv("content-length", length_text_)};
    nghttp2_data_provider body{};
    // The body is not copied on submission; read_body() takes it from query_ when the frames are
    // produced, which is why the object keeps its own copy.
    body.read_callback = &Http2::read_body;
    if (rc == 0) {
      // Returns the new stream id or a negative error code. The callbacks compare against stream_
      // to pick out our answer.
      std::int32_t id = nghttp2_submit_request(raw, nullptr, head, sizeof head / sizeof head[0], &body, this);
      if (id < 0) rc = id;
      stream_ = id;
    }
    if (rc != 0) failure_ = Failure{Kind::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(rc)};
  }

  // Call it again after each feed(), not just at the start: the session also queues replies to the
  // server, such as the acknowledgement of its settings.
  std::vector<std::uint8_t> take_output() override {
    std::vector<std::uint8_t> out;
    while (session_ && !failure_) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        failure_ = Failure{Kind::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n))};
        break;
      }
      if (n == 0) break;
      // The chunk is valid only until the next call on the session, so it is copied before the
      // loop goes on.
      out.insert(out.end(), data, data + n);
    }
    return out;
  }

  // The callbacks run inside nghttp2_session_mem_recv(), so status, body and end of stream may all
  // be known when it returns.
  void feed(std::span<const std::uint8_t> bytes) override {
    if (!session_ || done()) return;
    auto n = nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size());
    // A callback that refuses the answer sets failure_ itself and makes this call fail; its more
    // exact text is kept.
    if (n < 0 && !failure_)
      failure_ = Failure{Kind::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n))};
    // A server that ends the session (GOAWAY) before our stream closed
    // will never answer it.
    if (!done() && !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()))
      failure_ = Failure{Kind::Closed, "HTTP/2 session ended before the answer"};
  }

  void feed_end() override {
    if (!done()) failure_ = Failure{Kind::Closed, "connection closed before the end of the HTTP/2 answer"};
  }

  bool done() const override { return failure_ || closed_; }

  util::Result<std::vector<std::uint8_t>, Failure> result() override {
    if (failure_) return util::unexpected(*failure_);
    if (!closed_) return fail("HTTP/2 answer incomplete");
    // A reset is checked before the status, because a stream can be reset before any header has
    // arrived or halfway through the body.
    if (close_code_ != NGHTTP2_NO_ERROR)
      return fail(std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(close_code_), Kind::Closed);
    if (!status_) return fail("HTTP/2 answer without a status");
    if (*status_ != "200") return fail("HTTP status " + *status_, Kind::HttpStatus);
    // The header is optional here, since HTTP/2 marks the end of the stream itself, but if present
    // it has to match what arrived.
    if (length_ && *length_ != body_.size()) return fail("HTTP/2 answer shorter or longer than its content-length");
    return std::move(body_);
  }

 private:
  static Http2* self(void* user) { return static_cast<Http2*>(user); }

  // Called by nghttp2 while take_output() runs, as often as it has room for body data; sent_
  // remembers the position between calls.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* me = self(user);
    std::size_t n = std::min(length, me->query_.size() - me->sent_);
    std::memcpy(buf, me->query_.data() + me->sent_, n);
    me->sent_ += n;
    // Without this flag the stream would stay open on our side and the server would wait for more.
    // An empty query sets it on the first call.
    if (me->sent_ == me->query_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* me = self(user);
    // Returning 0 skips the header and lets the session go on.
    if (frame->hd.stream_id != me->stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Informational (1xx) heads come before the final one.
    if (n == ":status") {
      // Assignment replaces an earlier value, so 103 followed by 200 leaves 200. HTTP/2 header
      // names are lower case, so a plain comparison is enough.
      me->status_ = std::string(v);
    } else if (n == "content-length") {
      auto len = message_length(v);
      if (!len) {
        me->failure_ = Failure{Kind::Malformed, "bad content-length (a DNS message is at most 65535 bytes)"};
        // Makes the receive call in feed() fail, which ends the whole session and not just this
        // header.
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      me->length_ = len;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* me = self(user);
    if (stream != me->stream_) return 0;
    // Checked before the append, so body_ stays within the limit: with 65000 bytes held, a chunk
    // of 600 would make 65600 and is refused.
    if (me->body_.size() + len > kMaxMessage) {
      me->failure_ = Failure{Kind::Malformed, "DNS message over 65535 bytes"};
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    me->body_.insert(me->body_.end(), data, data + len);
    return 0;
  }

  // Runs for a normal end as well as for a reset. It just records the code, and result() decides
  // what it means.
  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    auto* me = self(user);
    if (stream != me->stream_) return 0;
    me->closed_ = true;
    me->close_code_ = code;
    return 0;
  }

  std::string authority_;
  std::vector<std::uint8_t> query_;
  std::string length_text_;
  std::size_t sent_ = 0;
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  // Negative until the request is submitted, so it matches no real stream before that.
  std::int32_t stream_ = -1;
  std::optional<std::string> status_;
  std::optional<std::size_t> length_;
  std::vector<std::uint8_t> body_;
  bool closed_ = false;
  std::uint32_t close_code_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace

// The query is copied into the exchange, so the span has to be valid only during this call; the
// same holds for http2_exchange().
std::unique_ptr<Exchange> http1_exchange(std::string authority, std::span<const std::uint8_t> query) {
  return std::make_unique<Http1>(std::move(authority), query);
}

// An error while the session is set up is not thrown but kept: done() is true from the start and
// result() returns it.
std::unique_ptr<Exchange> http2_exchange(std::string authority, std::span<const std::uint8_t> query) {
  return std::make_unique<Http2>(std::move(authority), query);
}

}  // namespace ruvo_dns::doh
