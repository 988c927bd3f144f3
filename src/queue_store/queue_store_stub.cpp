/*
 * Writes a queue snapshot as one JSON object, while load and save return a fixed error without
 * reading their arguments.
 */
#include "queue_store/queue_store.h"

namespace tovik::queue_store {

std::string write_snapshot(const QueueSnapshot& s) {
  std::string out;
  // The writer builds the object in `out`, so it must be closed before the text is returned.
  json::ObjectWriter w(out);
  w.key("exists").boolean(s.exists).key("revision").u64(s.revision).key("jobs").value(s.jobs);
  w.key("backupExists").boolean(s.backup_exists).close();
  return out;
}

Result<QueueSnapshot> native_queue_load(const platform::AppHandle&) {
  return make_error("The print queue store is not available yet in this build.");
}
Result<uint64_t> native_queue_save(const platform::AppHandle&, json::Value, uint64_t) {
  return make_error("The print queue store is not available yet in this build.");
}

}  // namespace tovik::queue_store
