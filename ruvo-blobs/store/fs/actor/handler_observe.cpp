// observe: the blob's bitfield now, then one whole bitfield after every
// announced change of its state, until the client goes or the state is
// poisoned.  Changes announced while the handler waits for room are folded
// into the newest state.
#include "ruvo-blobs/store/fs/actor/handler_support.hpp"
#include "ruvo-blobs/store/fs/actor/handlers.hpp"

namespace ruvo_blobs::store::fs {

awaitable<void> observe(EntryContext ctx, api::ObserveMsg msg) {
  trace_command(msg.msg);
  co_await load_state(ctx);
  const api::mpsc::Sender<Bitfield> tx = std::move(msg.tx);
  for (;;) {
    // Taken before the read: a change announced from here on wakes the wait
    // below, even one that happens while the send waits.
    auto changed = ctx.entry.changed();
    auto bitfield = ctx.entry.observe_bitfield();
    if (!bitfield) co_return;
    if (!co_await tx.send(std::move(*bitfield))) co_return;
    auto woke = co_await util::rt::select_random(changed.arm(), tx.closed_arm());
    if (woke.index() == 1) co_return;
  }
}

}  // namespace ruvo_blobs::store::fs
