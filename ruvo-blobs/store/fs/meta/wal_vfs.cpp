#include "ruvo-blobs/store/fs/meta/wal_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace ruvo_blobs::store::fs::meta::kv {

namespace {

constexpr const char* kName = "ruvo-wal";
// About thirty frames a write.  The system layer takes less than 128 KiB a
// call (it masks larger counts and reports the disk full).
constexpr std::size_t kBufferBytes = 120 * 1024;

// The layer below is the default one when a file is opened (a test may
// install another default for a while).  Its file objects live inside ours,
// so they may take this much room.
constexpr int kSystemFileRoom = 1024;
sqlite3_vfs g_vfs{};
sqlite3_vfs* system_vfs() {
  // Registered after the default, this layer heads the list once that
  // default is unregistered; the one after it is then the system's.
  sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
  return v == &g_vfs ? v->pNext : v;
}

// Bytes SQLite wrote that follow each other in the file, not written yet.
struct Pending {
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;  // where bytes[0] goes
};

// The file object of a log: ours, then the system layer's right after it.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* system;
  Pending* pending;
};
static_assert(sizeof(LogFile) % alignof(void*) == 0);

LogFile* as_log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods& sys(const LogFile* l) { return *l->system->pMethods; }

int flush(LogFile* l) {
  auto& p = *l->pending;
  if (p.bytes.empty()) return SQLITE_OK;
  const int rc = sys(l).xWrite(l->system, p.bytes.data(), static_cast<int>(p.bytes.size()), p.offset);
  // A failed write fails the sync that follows, so the commit it belonged
  // to does not happen; its bytes are not kept for another try.
  p.bytes.clear();
  return rc;
}

int log_close(sqlite3_file* f) {
  auto* l = as_log(f);
  const int flushed = flush(l);
  const int rc = sys(l).xClose(l->system);
  delete l->pending;
  l->pending = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int log_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto* l = as_log(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return sys(l).xRead(l->system, buf, amt, off);
}

int log_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto* l = as_log(f);
  auto& p = *l->pending;
  const auto n = static_cast<std::size_t>(amt);
  const bool follows = !p.bytes.empty() && off == p.offset + static_cast<sqlite3_int64>(p.bytes.size());
  if (!follows || p.bytes.size() + n > kBufferBytes) {
    if (int rc = flush(l); rc != SQLITE_OK) return rc;
  }
  if (n >= kBufferBytes) return sys(l).xWrite(l->system, buf, amt, off);
  if (p.bytes.empty()) p.offset = off;
  const auto* b = static_cast<const unsigned char*>(buf);
  p.bytes.insert(p.bytes.end(), b, b + n);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* l = as_log(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return sys(l).xTruncate(l->system, size);
}

int log_sync(sqlite3_file* f, int flags) {
  auto* l = as_log(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return sys(l).xSync(l->system, flags);
}

int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto* l = as_log(f);
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  return sys(l).xFileSize(l->system, size);
}

int log_lock(sqlite3_file* f, int level) { return sys(as_log(f)).xLock(as_log(f)->system, level); }
int log_unlock(sqlite3_file* f, int level) { return sys(as_log(f)).xUnlock(as_log(f)->system, level); }
int log_check_reserved(sqlite3_file* f, int* out) {
  return sys(as_log(f)).xCheckReservedLock(as_log(f)->system, out);
}
int log_file_control(sqlite3_file* f, int op, void* arg) {
  return sys(as_log(f)).xFileControl(as_log(f)->system, op, arg);
}
int log_sector_size(sqlite3_file* f) { return sys(as_log(f)).xSectorSize(as_log(f)->system); }
int log_device(sqlite3_file* f) { return sys(as_log(f)).xDeviceCharacteristics(as_log(f)->system); }

// A log has no shared memory or mapping of its own (those belong to the
// database file); the calls are passed on should SQLite ever make them.
int log_shm_map(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** out) {
  auto* l = as_log(f);
  if (sys(l).iVersion < 2) return SQLITE_IOERR;
  return sys(l).xShmMap(l->system, pg, pgsz, extend, out);
}
int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto* l = as_log(f);
  if (sys(l).iVersion < 2) return SQLITE_IOERR;
  return sys(l).xShmLock(l->system, offset, n, flags);
}
void log_shm_barrier(sqlite3_file* f) {
  auto* l = as_log(f);
  if (sys(l).iVersion >= 2) sys(l).xShmBarrier(l->system);
}
int log_shm_unmap(sqlite3_file* f, int delete_flag) {
  auto* l = as_log(f);
  if (sys(l).iVersion < 2) return SQLITE_OK;
  return sys(l).xShmUnmap(l->system, delete_flag);
}
int log_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  auto* l = as_log(f);
  *out = nullptr;
  if (int rc = flush(l); rc != SQLITE_OK) return rc;
  if (sys(l).iVersion < 3) return SQLITE_OK;
  return sys(l).xFetch(l->system, off, amt, out);
}
int log_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  auto* l = as_log(f);
  if (sys(l).iVersion < 3) return SQLITE_OK;
  return sys(l).xUnfetch(l->system, off, p);
}

const sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved,
    log_file_control,
    log_sector_size,
    log_device,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

int vfs_open(sqlite3_vfs* self, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* const system = system_vfs();
  f->pMethods = nullptr;
  if (static_cast<int>(sizeof(LogFile)) + system->szOsFile > self->szOsFile) return SQLITE_CANTOPEN;
  // Every other file is the system layer's own, in place.
  if ((flags & SQLITE_OPEN_WAL) == 0) return system->xOpen(system, name, f, flags, out_flags);
  auto* l = as_log(f);
  l->base.pMethods = nullptr;
  l->system = reinterpret_cast<sqlite3_file*>(l + 1);
  l->system->pMethods = nullptr;
  l->pending = nullptr;
  int rc = system->xOpen(system, name, l->system, flags, out_flags);
  if (rc == SQLITE_OK) {
    l->pending = new (std::nothrow) Pending();
    if (l->pending) {
      l->pending->bytes.reserve(kBufferBytes);
    } else {
      rc = SQLITE_NOMEM;
    }
  }
  if (rc != SQLITE_OK) {
    if (l->system->pMethods) l->system->pMethods->xClose(l->system);
    return rc;
  }
  l->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// The rest is the system layer's, called with its own object.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  sqlite3_vfs* v = system_vfs();
  return v->xDelete(v, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  sqlite3_vfs* v = system_vfs();
  return v->xAccess(v, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  sqlite3_vfs* v = system_vfs();
  return v->xFullPathname(v, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  sqlite3_vfs* v = system_vfs();
  return v->xDlOpen ? v->xDlOpen(v, name) : nullptr;
}
void vfs_dl_error(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = system_vfs();
  if (v->xDlError) v->xDlError(v, n, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  sqlite3_vfs* v = system_vfs();
  return v->xDlSym ? v->xDlSym(v, h, sym) : nullptr;
}
void vfs_dl_close(sqlite3_vfs*, void* h) {
  sqlite3_vfs* v = system_vfs();
  if (v->xDlClose) v->xDlClose(v, h);
}
int vfs_randomness(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = system_vfs();
  return v->xRandomness(v, n, out);
}
int vfs_sleep(sqlite3_vfs*, int us) {
  sqlite3_vfs* v = system_vfs();
  return v->xSleep(v, us);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  sqlite3_vfs* v = system_vfs();
  return v->xCurrentTime(v, out);
}
int vfs_last_error(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = system_vfs();
  return v->xGetLastError ? v->xGetLastError(v, n, out) : 0;
}
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* v = system_vfs();
  if (v->iVersion >= 2 && v->xCurrentTimeInt64) return v->xCurrentTimeInt64(v, out);
  double days = 0;
  const int rc = v->xCurrentTime(v, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* wal_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    const sqlite3_vfs* system = system_vfs();
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + std::max(kSystemFileRoom, system->szOsFile);
    g_vfs.mxPathname = system->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = vfs_open;
    g_vfs.xDelete = vfs_delete;
    g_vfs.xAccess = vfs_access;
    g_vfs.xFullPathname = vfs_full_pathname;
    g_vfs.xDlOpen = vfs_dl_open;
    g_vfs.xDlError = vfs_dl_error;
    g_vfs.xDlSym = vfs_dl_sym;
    g_vfs.xDlClose = vfs_dl_close;
    g_vfs.xRandomness = vfs_randomness;
    g_vfs.xSleep = vfs_sleep;
    g_vfs.xCurrentTime = vfs_current_time;
    g_vfs.xGetLastError = vfs_last_error;
    g_vfs.xCurrentTimeInt64 = vfs_current_time64;
    sqlite3_vfs_register(&g_vfs, 0);
  });
  return kName;
}

}  // namespace ruvo_blobs::store::fs::meta::kv
