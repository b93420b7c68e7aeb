#pragma once
// util/rt — the runtime kit, over Boost.Asio C++20 coroutines.
//
// Conventions
// -----------
// * Everything async is a `rt::awaitable<T>` (asio::awaitable) run on an
//   `rt::Executor` (asio::any_io_executor).  A `Runtime` is a multi-threaded
//   io_context with named workers; `spawn` runs each task on a strand of its
//   own, so a task never runs on two threads at once.
// * Actors.  A long-lived component is a coroutine that owns its state and
//   serves a bounded inbox (`mpsc::channel<Msg>(n)`).  Callers hold a cheap
//   handle (a copy of the `mpsc::Sender`) and send requests that carry a
//   `oneshot::Sender` for the reply, or an `mpsc::Sender` for a bounded
//   stream of items:
//
//     struct Get { Key key; oneshot::Sender<Result<Value, E>> reply; };
//     awaitable<void> run(mpsc::Receiver<Get> inbox) {
//       while (auto msg = co_await inbox.recv()) (void)msg->reply.send(lookup(msg->key));
//     }
//     // caller
//     auto [tx, rx] = oneshot::channel<Result<Value, E>>();
//     if (!co_await handle.send(Get{k, std::move(tx)})) ... actor gone
//     auto reply = co_await rx.recv();   // Closed: the actor dropped it
//
//   The actor ends when every handle is gone and the inbox is drained:
//   the channel delivers everything sent before the last sender left.  A
//   holder that must not keep the actor alive keeps `tx.downgrade()` (a
//   `mpsc::WeakSender`) and upgrades it for each use.
// * Waiting on several sources: `select_biased(arms...)` polls the arms in
//   order (the first ready wins), `select_random(arms...)` starts at a
//   random arm.  Arms are the `_arm()` forms of the kit's awaitables
//   (`rx.recv_arm()`, `token.cancelled_arm()`, `clock.at(deadline)`,
//   `handle.join_arm()` …); a losing arm consumes nothing.  `when(cond, arm)`
//   disables an arm.  The result is a std::variant indexed by arm position.
// * Cancellation is asio's: a cancelled operation throws
//   system_error(operation_aborted).  `CancellationToken` trees
//   (`child()`) carry a component's shutdown; `token.run_until_cancelled(aw)`
//   cancels `aw` when the token fires.  `JoinHandle` aborts its task when
//   destroyed; `TaskSet` aborts the tasks still running when destroyed.
// * Outcomes: an exception escaping a task (util::Panic or any other) makes
//   it Panicked; an abort makes it Aborted; a token (or an uncaught
//   cancellation) makes it Cancelled.  Errors otherwise are values.
// * Time: every timer takes its time from a `Clock` (real steady clock by
//   default).  Components take the clock from their configuration; tests
//   pass `ManualClock`, whose advance() fires due timers at once.
//   Deadlines of `sleep_for`/`timeout` are fixed when called.
// * Spans: `with_span(span, aw)` (or `SpawnOptions::span`) enters the span
//   on every resumption, on whatever thread, and leaves it on suspension.
// * Several futures of one actor that must interleave only where they wait
//   go into a `TaskSet` spawned with `{.own_strand = false}` on the actor's
//   own executor (`co_await this_coro::executor`).
// * Blocking work goes to `spawn_blocking(fn)` (or a component's own
//   `BlockingPool`), never onto runtime threads: a coroutine woken from a
//   worker resumes on that worker once its current handler returns.
// * Thread names: Linux shows at most 15 bytes; `ThreadName` keeps the full
//   name for diagnostics (`current_thread_name()`).
// * GCC 12 destroys some temporaries made inside a `co_await` expression
//   twice (`co_await f(Item::make())`, `co_await g(X{...})`, a lambda turned
//   into std::function there, `while (auto x = co_await ...)` with such an
//   argument).  Build the value or the awaitable into a named variable
//   first; ASan reports the double free when this is missed.

#include "util/rt_channel.hpp"
#include "util/rt_core.hpp"
#include "util/rt_task.hpp"
