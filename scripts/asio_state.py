# gdb script: the state of every Asio scheduler a stalled process runs, for
# telling a lost wake-up from a lost handler.  Needs debug information (a
# build with -DCMAKE_CXX_FLAGS=-g; for a binary without it, first
# `add-symbol-file <a -g build of the same sources> -o 0x200000000000` and
# pass the schedulers' addresses in ASIO_SCHEDULERS, comma separated).
#
#   gdb -p PID -batch -ex 'thread apply all bt 30' -x scripts/asio_state.py
#
# For each scheduler: its queue (the handlers nobody runs yet), its idle
# event (bit 0: signalled, then two per sleeping worker) and the condition
# variable under it; the strands holding handlers; the kit's parked wakers.
# Queued handlers beside a signalled event and sleeping workers are a lost
# wake-up; a strand holding handlers with no invoker queued is a lost handler.
import os

import gdb


def queue(q, limit=20):
    """The operations of an op_queue; a type-erased function shows what it wraps."""
    erased = gdb.lookup_type("boost::asio::detail::executor_op<boost::asio::detail::executor_function, "
                             "std::allocator<void>, boost::asio::detail::scheduler_operation>").pointer()
    out, op = [], q["front_"]
    while int(op) != 0 and len(out) < limit:
        what = str(op["func_"])
        if "executor_function" in what:
            what = str(op.cast(erased).dereference()["handler_"]["impl_"].dereference()["complete_"])
        out.append("%#x %s" % (int(op), what))
        op = op["next_"]
    return out


def services(sched):
    svc = sched["owner_"]["service_registry_"]["first_service_"]
    while int(svc) != 0:
        yield svc, str(svc.dynamic_type)
        svc = svc["next_"]


def schedulers():
    found = {}
    explicit = os.environ.get("ASIO_SCHEDULERS")
    if explicit:
        t = gdb.lookup_type("boost::asio::detail::scheduler").pointer()
        for a in explicit.split(","):
            found[int(a, 0)] = gdb.Value(int(a, 0)).cast(t).dereference()
        return found
    for th in gdb.selected_inferior().threads():
        th.switch()
        f = gdb.newest_frame()
        while f is not None:
            if (f.name() or "").startswith("boost::asio::detail::scheduler::do_run_one"):
                this = f.read_var("this")
                found.setdefault(int(this), this.dereference())
                print("thread %d %s: scheduler %#x" % (th.num, th.name, int(this)))
                break
            f = f.older()
    return found


gdb.execute("set pagination off")
for addr, s in schedulers().items():
    ev = s["wakeup_event_"]["event_"]
    print("scheduler %#x: hint %s, outstanding work %s, stopped %s, reactor %s" %
          (addr, s["concurrency_hint_"], s["outstanding_work_"]["_M_i"], s["stopped_"], s["task_"]))
    print("  queued: %s" % queue(s["op_queue_"]))
    print("  idle event state %s; condvar %s" % (ev["state_"], ev["cond_"]["__data"]))
    for svc, name in services(s):
        if "strand_executor_service" in name:
            impl = svc.cast(svc.dynamic_type).dereference()["impl_list_"]
            while int(impl) != 0:
                i = impl.dereference()
                if bool(i["locked_"]) or int(i["ready_queue_"]["front_"]) or int(i["waiting_queue_"]["front_"]):
                    print("  strand %#x locked %s ready %s waiting %s" %
                          (int(impl), i["locked_"], queue(i["ready_queue_"]), queue(i["waiting_queue_"])))
                impl = i["next_"]
        elif "ParkService" in name:
            w = svc.cast(svc.dynamic_type).dereference()["head_"]
            while int(w) != 0:
                v = w.dereference()
                print("  waker %#x notified %s parked %s timer_parked %s" %
                      (int(w), v["notified_"], v["parked_"], v["timer_parked_"]))
                w = v["svc_next_"]
