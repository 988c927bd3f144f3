#pragma once
// A quick pass over the queue file for the save, which needs only the revision and the verdict of
// the job rules, not the jobs themselves. It builds no DOM.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::queue_store {

// The file's revision when `text` is a strictly valid queue file whose jobs pass the rules.
// nullopt on anything else, including valid files it does not bother to handle (very large
// numbers, for one): the caller then reads the text with the full reader, which is the one that
// decides and names the problem. It never accepts a text that the full reader refuses.
std::optional<uint64_t> scan_queue_text(std::string_view text);

}  // namespace tovik::queue_store
