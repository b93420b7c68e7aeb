#include "ruvo-blobs/api/proto.hpp"

#include <fmt/format.h>

namespace ruvo_blobs::api {

std::string TempTagScope::debug() const { return id == 0 ? "Global" : fmt::format("Scope({})", id); }

std::string_view method_name(ImportMethod m) { return m == ImportMethod::Copy ? "Copy" : "TryReference"; }
std::string_view method_name(ExportMethod m) { return m == ExportMethod::Copy ? "Copy" : "TryReference"; }

namespace {
std::string opt_tag(const std::optional<Tag>& t) { return t ? "Some(" + t->debug() + ")" : "None"; }
std::string path_debug(const Path& p) { return fmt::format("\"{}\"", p.string()); }
}  // namespace

std::string ImportProgressItem::debug() const {
  switch (kind) {
    case Kind::CopyOffset: return fmt::format("CopyOffset({})", value);
    case Kind::Size: return fmt::format("Size({})", value);
    case Kind::CopyFinished: return "CopyFinished";
    case Kind::HashOffset: return fmt::format("HashOffset({})", value);
    case Kind::Done: return "Done(" + (tag ? tag->value().debug() : std::string()) + ")";
    case Kind::Error: return "Error(" + (error ? error->display() : std::string()) + ")";
  }
  return "?";
}

std::string BlobDeleteRequest::debug() const {
  std::string hs;
  for (std::size_t i = 0; i < hashes.size(); ++i) hs += (i ? ", " : "") + hashes[i].debug();
  return fmt::format("BlobDeleteRequest {{ hashes: [{}], force: {} }}", hs, force);
}
std::string ImportVornRequest::debug() const {
  return fmt::format("ImportVornRequest {{ hash: {}, size: {} }}", hash.debug(), size);
}
std::string ExportVornRequest::debug() const {
  return fmt::format("ExportVornRequest {{ hash: {}, ranges: {} }}", hash.debug(), ranges.debug());
}
std::string ExportRangesRequest::debug() const {
  return fmt::format("ExportRangesRequest {{ hash: {}, ranges: {} }}", hash.debug(), ranges.debug());
}
std::string ObserveRequest::debug() const { return fmt::format("ObserveRequest {{ hash: {} }}", hash.debug()); }
std::string BlobStatusRequest::debug() const {
  return fmt::format("BlobStatusRequest {{ hash: {} }}", hash.debug());
}
std::string ImportBytes::debug() const {
  return fmt::format("ImportBytes {{ data: {}, format: {}, scope: {} }}", data.size(), blob_kind_name(format),
                     scope.debug());
}
std::string ImportByteStreamRequest::debug() const {
  return fmt::format("ImportByteStreamRequest {{ format: {}, scope: {} }}", blob_kind_name(format), scope.debug());
}
std::string ImportPathRequest::debug() const {
  return fmt::format("ImportPathRequest {{ path: {}, mode: {}, format: {}, scope: {} }}", path_debug(path),
                     method_name(mode), blob_kind_name(format), scope.debug());
}
std::string ExportPathRequest::debug() const {
  return fmt::format("ExportPathRequest {{ hash: {}, mode: {}, target: {} }}", hash.debug(), method_name(mode),
                     path_debug(target));
}
std::string ListTagsRequest::debug() const {
  return fmt::format("ListTagsRequest {{ hash_seq: {}, raw: {}, from: {}, to: {} }}", hash_seq, raw, opt_tag(from),
                     opt_tag(to));
}
std::string SetTagRequest::debug() const {
  return fmt::format("SetTagRequest {{ name: {}, value: {} }}", name.debug(), value.debug());
}
std::string DeleteTagsRequest::debug() const {
  return fmt::format("DeleteTagsRequest {{ from: {}, to: {} }}", opt_tag(from), opt_tag(to));
}
std::string RenameTagRequest::debug() const {
  return fmt::format("RenameTagRequest {{ from: {}, to: {} }}", from.debug(), to.debug());
}
std::string CreateTagRequest::debug() const { return fmt::format("CreateTagRequest {{ value: {} }}", value.debug()); }
std::string CreateTempTagRequest::debug() const {
  return fmt::format("CreateTempTagRequest {{ scope: {}, value: {} }}", scope.debug(), value.debug());
}

std::string_view request_kind_name(std::size_t tag) {
  static constexpr std::string_view names[] = {
      "ListBlobs",  "Batch",   "DeleteBlobs",  "ImportVorn",   "ExportVorn",   "ExportRanges",
      "Observe",    "BlobStatus", "ImportBytes", "ImportByteStream", "ImportPath", "ExportPath",
      "ListTags",   "SetTag",  "DeleteTags",   "RenameTag",    "CreateTag",    "ListTempTags",
      "CreateTempTag", "SyncDb", "WaitIdle",   "Shutdown",     "ClearProtected"};
  return tag < std::size(names) ? names[tag] : "?";
}

std::string_view Request::kind_name() const { return request_kind_name(tag()); }

std::string Request::debug() const {
  return std::visit([](const auto& e) { return e.msg.debug(); }, kind);
}

}  // namespace ruvo_blobs::api
