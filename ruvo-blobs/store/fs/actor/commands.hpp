#pragma once
// The per-hash command futures: each wraps one request (or a finished
// import) into a job for the entity manager.  With Started the future runs
// the handler body inside an info span named after it (field `hash`, the
// hash's short form), itself inside the span current at dispatch; with
// InboxFull or InboxClosed it answers the requester with one error
// ("resource busy", or kind other "entity is dead") and drops the command.
// An observation answers nothing: its stream just ends.

#include "ruvo-blobs/format/temp_tag.hpp"
#include "ruvo-blobs/store/fs/actor/entity_manager.hpp"

namespace ruvo_blobs::store::fs {

// "entity is dead", kind other.
util::IoError entity_dead_error();
// The error a refused command answers with.
util::IoError refusal_error(const DispatchOutcome& outcome);

Job observe_job(api::ObserveMsg msg, util::diag::Span span);
Job import_vorn_job(api::ImportVornMsg msg, util::diag::Span span);
Job export_vorn_job(api::ExportVornMsg msg, util::diag::Span span);
Job export_ranges_job(api::ExportRangesMsg msg, util::diag::Span span);
Job export_path_job(api::ExportPathMsg msg, util::diag::Span span);
Job finish_import_job(FinishImport cmd, TempTag tag, util::diag::Span span);

}  // namespace ruvo_blobs::store::fs
