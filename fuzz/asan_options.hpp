#pragma once
// For the targets whose inputs allocate and free a lot (QUIC connections and
// their TLS sessions, paths): a smaller quarantine of freed memory.  The default
// 256 MiB makes every input touch fresh pages and cuts the rate threefold;
// 16 MiB still catches a use soon after a free.  Options given in
// ASAN_OPTIONS still win.  Include from exactly one source of a target.

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
