#include "commands/commands.hpp"
#include "lib/read_budget.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"

#include <variant>


namespace velcor::commands {
namespace {

constexpr const char* kNoDialogService = "The file dialog service is not available";
constexpr const char* kNulInPath = "The path holds a NUL character";
constexpr const char* kNulInName = "The new file name holds a NUL character";

// The host's pickers give local paths only (URLs are left out there). A path that
// is not valid UTF-8 cannot be carried as text without naming another file: it is left out.
Json selections_to_strings(const std::vector<std::string>& selections) {
  Json out = Json::array();
  for (const auto& p : selections) {
    if (is_valid_utf8(p)) out.push_back(p);
  }
  return out;
}

// Blocking jobs: they hold a pool thread until the user closes the dialog.
std::expected<std::vector<std::string>, std::string> pick_pdf_files_dialog(const std::shared_ptr<const AppHost>& host) {
  if (!host || !host->pick_files) return std::unexpected(kNoDialogService);
  return host->pick_files(FileFilter{"PDF Files", {"pdf"}});  // empty when cancelled
}

std::expected<std::optional<std::string>, std::string> pick_folder_dialog(const std::shared_ptr<const AppHost>& host) {
  if (!host || !host->pick_folder) return std::unexpected(kNoDialogService);
  return host->pick_folder();  // nullopt when cancelled
}

}  // namespace

namespace {

using platform::FileIdentity;
using LocalTokenRead = platform::TokenRead<FileIdentity>;

// A read for the page: its identity with the digest of its content, and its
// bytes, or none when it was read through for its digest alone (ranged).
struct PageRead {
  FileIdentity identity;
  std::optional<std::vector<std::uint8_t>> bytes;
  bool as_seen = true;  // it holds what the settle rule's last look saw
  ReadLease lease;      // of the bytes held for the answer
};
using ReadResult = std::expected<PageRead, std::string>;

// A whole read that needs a lease of this size first: it waits for it with no file open.
struct NeedLease {
  std::uint64_t bytes = 0;
};

struct ReadPlan {
  std::string path;
  bool ranges = false;
  std::optional<platform::FileSample> seen;  // the settle rule's last look
};

// One open of the file, then one read of it: through for its digest from
// ranged_open on (with `ranges`), else whole, within a lease when it will be held.
std::expected<std::variant<PageRead, NeedLease>, std::string> read_once(const ReadPlan& plan, ReadLease& lease) {
  const auto& bounds = platform::process_memory_bounds();
  auto file = platform::open_for_read(plan.path, bounds.largest_file);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t size = file->identity.size;
  const platform::FileSample* seen = plan.seen ? &*plan.seen : nullptr;
  if (plan.ranges && size >= bounds.ranged_open) {
    auto got = platform::digest_opened(*file, seen);
    if (!got) return std::unexpected(std::move(got.error()));
    return PageRead{std::move(got->identity), std::nullopt, got->as_sample, {}};
  }
  if (size > kHeldAnswerBytes && lease.bytes() < size) {
    // Not without a lease, and never waiting with the file open; grown
    // since the lease was asked for, it is not asked for again.
    if (lease.bytes() == 0) return NeedLease{size};
    lease.absorb(read_budget().lease_now(size - lease.bytes()));
  }
  auto got = platform::read_opened(*file);
  if (!got) return std::unexpected(std::move(got.error()));
  got->identity.content_sha256 = platform::sha256(got->bytes);
  const bool as_seen = !seen || platform::sample_matches(*seen, got->bytes);
  lease.shrink_to(size > kHeldAnswerBytes ? got->bytes.size() : 0);
  return PageRead{std::move(got->identity), std::move(got->bytes), as_seen, std::move(lease)};
}

asio::awaitable<ReadResult> read_for_page(ReadPlan plan) {
  const std::string lane = read_lane_of(plan.path);
  ReadLease lease;
  for (;;) {
    auto job = [&plan, lease = std::move(lease)]() mutable { return read_once(plan, lease); };
    auto step = co_await run_blocking_read(lane, std::move(job));
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (auto* need = std::get_if<NeedLease>(&*step)) {
      lease = co_await read_budget().lease(need->bytes);
      continue;
    }
    co_return std::move(std::get<PageRead>(*step));
  }
}

// Whether an earlier read, named by its token, answered bytes with this digest.
bool same_content_as(const std::optional<std::string>& same_as, const FileIdentity& now) {
  if (!same_as || !now.content_sha256) return false;
  auto earlier = platform::local_read_tokens().find(*same_as);
  return earlier && earlier->identity && earlier->identity->content_sha256 == now.content_sha256;
}

// What the read leaves behind for a later rename, and its answer.
CommandResult settle_answer(const std::string& path, const std::optional<std::string>& token,
                            const std::optional<std::string>& same_as, ReadResult read, bool settled,
                            const AnswerLease& answer_lease) {
  auto& store = platform::local_read_identities();
  if (!read) {
    store.forget(path);
    if (token) platform::local_read_tokens().remember(*token, {path, std::nullopt});
    return std::unexpected(std::move(read.error()));
  }
  // Looked up before this read's own token is kept, were they the same.
  const bool same = same_content_as(same_as, read->identity);
  store.remember(path, read->identity);
  if (token) platform::local_read_tokens().remember(*token, {path, read->identity, settled});
  if (same) return Json{{"same", true}};
  if (!read->bytes) return Json{{"ranged", true}, {"size", read->identity.size}};
  if (answer_lease) *answer_lease = std::move(read->lease);
  // A binary value crosses the bridge as the array of its byte values.
  return Json::binary(std::move(*read->bytes));
}

using Look = std::expected<platform::FileLook, platform::LookFailure>;

}  // namespace

Task read_file(std::string path, std::optional<std::string> read_token, std::optional<SettleMode> settle,
               std::optional<std::string> same_as, bool ranges, AnswerLease answer_lease) {
  if (has_nul(path)) co_return std::unexpected(kNulInPath);
  // Jobs and plans are named before the co_await: g++ 12 destroys a
  // temporary in a co_await expression twice.
  // What was read is kept for the path: a later rename refuses it once the path
  // names another file or the file changed. Under a token, also for this read
  // alone, a failed one included (it then matches nothing).
  // On the read workers, in the folder's lane: a read the disk holds keeps its
  // thread, and must keep no rename or dialog waiting.
  const std::string lane = read_lane_of(path);
  if (!settle) {
    ReadPlan plan{path, ranges, std::nullopt};
    auto read = co_await read_for_page(std::move(plan));
    co_return settle_answer(path, read_token, same_as, std::move(read), false, answer_lease);
  }

  // The rule waits on timers; only the looks and the one read hold a thread.
  using Clock = platform::SettleClock;
  platform::SettleRule rule(*settle, Clock::now());
  if (auto wait = rule.first_wait(); wait.count() > 0) co_await sleep_for(wait);
  std::optional<platform::FileLook> previous;
  const std::uint64_t largest = platform::process_memory_bounds().largest_file;
  for (;;) {
    platform::LookOutcome outcome;
    outcome.sent = Clock::now();
    auto job = [path, largest] { return platform::look_at_file(path, largest); };
    auto looked = co_await run_blocking_read(lane, std::move(job));
    Look look = looked ? std::move(*looked) : Look(std::unexpect, platform::LookFailure{looked.error(), false});
    outcome.answered = Clock::now();
    if (!look) {
      outcome.failure = look.error().text;
      outcome.fatal = look.error().fatal;
    } else {
      outcome.empty = look->identity.size == 0;
      outcome.agrees = previous && platform::same_look(*previous, *look);
      outcome.whole = look->whole;
      outcome.writer = look->writer.value_or(false);
    }
    auto decision = rule.after_look(outcome);
    if (look) previous = std::move(*look);
    else previous.reset();
    if (decision.kind == platform::SettleDecision::Kind::take) {
      ReadPlan plan{path, ranges, previous->sample};
      auto read = co_await read_for_page(std::move(plan));
      if (!read) co_return settle_answer(path, read_token, same_as, std::move(read), false, answer_lease);
      // Changed since the look, or while read: not the bytes that were judged.
      const bool as_seen = read->as_seen && read->identity.settled &&
                           platform::same_file_state(read->identity, previous->identity);
      if (as_seen) co_return settle_answer(path, read_token, same_as, std::move(read), true, answer_lease);
      decision = rule.after_change(Clock::now());
      previous.reset();
    }
    if (decision.kind == platform::SettleDecision::Kind::fail) {
      co_return settle_answer(path, read_token, same_as, std::unexpected(std::move(decision.failure)), false,
                              answer_lease);
    }
    if (decision.kind == platform::SettleDecision::Kind::wait) co_await sleep_for(decision.wait);
  }
}

Task pick_files(WindowHandle window) {
  auto dialog = [host = window.host] { return pick_pdf_files_dialog(host); };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  co_return selections_to_strings(*picked);
}

Task pick_folder(WindowHandle window) {
  auto dialog = [host = window.host] { return pick_folder_dialog(host); };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  // A folder whose path is not valid UTF-8 is answered as no choice.
  if (!*picked || !is_valid_utf8(**picked)) co_return Json(nullptr);
  co_return Json(std::move(**picked));
}

namespace {

// Whether the open file still holds the content `as_read` answered: in the
// same state, or touched since with the same bytes by their digest (read
// through, nothing held). Gives the identity it has then, when it had to be read.
std::expected<std::optional<FileIdentity>, std::string> holds_what_was_read(const platform::OpenedFile& file,
                                                                            const FileIdentity& as_read) {
  if (platform::same_file_state(file.identity, as_read)) return std::nullopt;
  const std::string changed(platform::kChangedSinceRead);
  if (!as_read.content_sha256 || file.identity.size != as_read.size) return std::unexpected(changed);
  auto digest = platform::digest_opened(file);
  if (!digest || !digest->identity.settled || digest->identity.content_sha256 != as_read.content_sha256) {
    return std::unexpected(changed);
  }
  return std::optional<FileIdentity>(std::move(digest->identity));
}

// Whether the file at `path` is still what the token's read saw: the same
// state, or another state with the same bytes. Bytes the settle rule did not
// take must look whole now and be open for writing nowhere.
std::expected<void, std::string> still_as_token_read(const std::string& path, const LocalTokenRead& read) {
  if (!read.identity) return std::unexpected(std::string(platform::kChangedSinceRead));
  if (auto same = platform::still_as_read(path, *read.identity); same) {
    if (read.settled) return {};
    auto look = platform::look_at_file(path);
    if (!look) return std::unexpected(std::move(look.error().text));
    if (!look->whole || look->writer.value_or(false)) return std::unexpected(std::string(platform::kMayStillBeWritten));
    return {};
  } else if (same.error() != platform::kChangedSinceRead) {
    return same;  // nothing there: as the rename would answer
  }
  // Touched, or replaced: its bytes tell.
  auto file = platform::open_for_read(path);
  if (!file) return std::unexpected(std::string(platform::kChangedSinceRead));
  if (auto held = holds_what_was_read(*file, *read.identity); !held) return std::unexpected(std::move(held.error()));
  return {};
}

}  // namespace

Task read_range(std::string path, std::string read_token, std::uint64_t offset, std::uint64_t length,
                AnswerLease answer_lease) {
  if (has_nul(path)) co_return std::unexpected(kNulInPath);
  if (length > kLongestRange) co_return std::unexpected(std::string(kRangeTooLong));
  auto read = platform::local_read_tokens().find(read_token);
  if (!read || read->path != path || !read->identity) {
    co_return std::unexpected(std::string(platform::kChangedSinceRead));
  }
  // Its size is the content's: a file that holds it has that size.
  const std::uint64_t size = read->identity->size;
  const std::uint64_t clipped = offset >= size ? 0 : std::min(length, size - offset);
  // The page's work waits for ranges while whole reads wait for that work: counted, never waiting.
  ReadLease lease;
  if (clipped > kHeldAnswerBytes) lease = read_budget().lease_now(clipped);
  auto job = [path, read_token, read = std::move(*read), offset,
              clipped]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    // One open: the file compared is the file read.
    auto file = platform::open_for_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto held = holds_what_was_read(*file, *read.identity);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) {
      // Touched only: the next range needs no digest.
      LocalTokenRead noted = read;
      noted.identity = std::move(**held);
      platform::local_read_tokens().update(read_token, std::move(noted));
    }
    auto bytes = platform::read_opened_range(*file, offset, clipped);
    if (!bytes) return bytes;
    // Changed while read: the bytes may mix two contents.
    if (!platform::unchanged_since_open(*file)) return std::unexpected(std::string(platform::kChangedSinceRead));
    return bytes;
  };
  const std::string lane = read_lane_of(path);
  auto bytes = co_await run_blocking_read(lane, std::move(job));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (answer_lease) *answer_lease = std::move(lease);
  co_return Json::binary(std::move(*bytes));
}

Task rename_file(std::string source_path, std::string new_filename, std::optional<std::string> read_token) {
  if (has_nul(source_path)) co_return std::unexpected(kNulInPath);
  if (has_nul(new_filename)) co_return std::unexpected(kNulInName);
  auto parent = platform::path_parent(source_path);
  if (!parent) co_return std::unexpected("Invalid path");
  std::string dest = platform::path_join(*parent, new_filename);
  if (!platform::same_path(source_path, dest)) {
    // Checked right before the move, in the same job.
    auto move = [source_path, dest, token = std::move(read_token)]() -> std::expected<void, std::string> {
      auto& store = platform::local_read_identities();
      if (token) {
        // That read, of this very path text, and one that found a file.
        auto read = platform::local_read_tokens().find(*token);
        if (!read || read->path != source_path) return std::unexpected(std::string(platform::kChangedSinceRead));
        if (auto same = still_as_token_read(source_path, *read); !same) return same;
      } else if (auto as_read = store.find(source_path)) {
        if (auto same = platform::still_as_read(source_path, *as_read); !same) return same;
      }
      auto moved = platform::rename_no_replace(source_path, dest);
      if (!moved) return moved;
      // Neither name holds a file read under it any more.
      store.forget(source_path);
      store.forget(dest);
      if (token) platform::local_read_tokens().forget(*token);
      return moved;
    };
    auto moved = co_await run_blocking(std::move(move));
    if (!moved) co_return std::unexpected(moved.error());
  }
  // Both parts came as JSON text, so the destination is valid UTF-8 already.
  co_return Json{{"dest", std::move(dest)}, {"ok", true}};
}

}  // namespace velcor::commands
