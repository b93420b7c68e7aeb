#include "ruvo-blobs/api/rules.hpp"

namespace ruvo_blobs::api {

util::rt::awaitable<std::optional<util::IoResult<util::Bytes>>> ImportByteStreamReader::next() {
  using Out = std::optional<util::IoResult<util::Bytes>>;
  if (ended_) co_return Out();
  auto m = co_await rx_.recv();
  if (!m) {
    ended_ = true;
    co_return Out(util::unexpected(util::IoError(util::IoKind::UnexpectedEof)));
  }
  if (m->kind == ByteStreamMessage::Kind::Done) {
    ended_ = true;
    co_return Out();
  }
  co_return Out(std::move(m->bytes));
}

}  // namespace ruvo_blobs::api
