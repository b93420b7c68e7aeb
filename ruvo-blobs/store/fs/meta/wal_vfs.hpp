#pragma once
// The SQLite file layer the metadata database opens its files through: the
// system's own, except that writes to a write-ahead log are gathered in
// memory and reach the file in one system call when SQLite syncs the log
// (or reads it, asks its size, cuts it, closes it, or the buffer is full).
//
// SQLite writes each log frame as two writes (its header, then the page),
// so a commit of a few hundred pages cost as many system calls; gathered,
// it is one.  Nothing changes for durability: every byte written before a
// sync is in the file before that sync, and a commit is a commit only once
// the sync is done (the database runs with synchronous=FULL, so every
// commit syncs the log before other connections can see its frames).

namespace ruvo_blobs::store::fs::meta::kv {

// Registers the layer once (not as the default) and gives its name for
// sqlite3_open_v2.
const char* wal_vfs_name();

}  // namespace ruvo_blobs::store::fs::meta::kv
