// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The listing runs in one read-only transaction on one connection, so it
// needs a single server connection behind any pooler and sees one snapshot.
// The feeds are read a block at a time as they arrive and each owner is
// looked up once, in a batch between the blocks: within the snapshot every
// lookup of the same owner would see the same row, so the name found first
// serves every later feed of that owner. The owners remembered are bounded
// (kMaxOwners, far more than the few people who add feeds usually number):
// the owners met after that are looked up for each of their feeds, so the
// listing holds a bounded table of owners and the lines waiting for a
// lookup, never the list of feeds. Each line is printed once its owner is
// known, in the order of the feeds. When reading the feeds fails midway, the
// lines of the feeds read before the failure have been printed when the
// command reports it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

namespace {

// Owners remembered at most.
constexpr size_t kMaxOwners = 25000;

// The owners met first and what each shows: a name, "Unknown", or nothing
// yet while its lookup is on its way. An open-addressing table of
// identifiers, each with where its name starts in one string of names (shown
// names hold no NUL byte, so each ends at one).
class Owners {
 public:
  /// The owner's entry, added as pending when it is new and there is room
  /// (*added says so); nullopt for a new owner once kMaxOwners are in. An
  /// entry stays where it is until the next Find.
  std::optional<size_t> Find(const UUID& id, bool* added) {
    if ((used_ + 1) * 5 > slots_.size() * 4 && used_ < kMaxOwners) grow();
    size_t at = slot(id);
    *added = slots_[at].name == kEmpty;
    if (*added) {
      if (used_ == kMaxOwners) return std::nullopt;
      slots_[at] = Slot{id, kPending};
      ++used_;
    }
    return at;
  }
  /// Where the entry for id is now.
  size_t At(const UUID& id) const { return slot(id); }
  bool Known(size_t at) const { return slots_[at].name < kPending; }
  std::string_view Shown(size_t at) const { return names_.c_str() + slots_[at].name; }
  void Learn(size_t at, std::string_view shown) {
    slots_[at].name = names_.size();
    names_ += shown;
    names_ += '\0';
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX, kPending = UINT64_MAX - 1;
  struct Slot {
    UUID id;
    uint64_t name = kEmpty;  // kEmpty, kPending, or where the shown name starts in names_
  };

  size_t slot(const UUID& id) const {
    // Identifiers may be random or numbered: every byte counts (MurmurHash3's
    // finalizer takes every input bit to every output bit).
    uint64_t high, low;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    uint64_t h = high * 0x9E3779B97F4A7C15ULL ^ low;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      if (slots_[at].name == kEmpty || slots_[at].id == id) return at;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.name != kEmpty) slots_[slot(s.id)] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::string names_;
};

}  // namespace

CommandHandler feedsCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    Result<database::Queries> db = state.Database->ReadOnly(*ctx);
    if (!db) return db.error();
    Status listed;
    {
      OutputBlocks out;
      Owners owners;
      // Feeds are shared: their names and URLs, and the owners' names, were
      // chosen by other people.
      struct Line {
        std::string name, url;
        UUID owner;
        bool remembered;             // the owner is in owners
        std::optional<std::string> shown;  // else the outcome of its own lookup
      };
      // In feed order, from the first line whose owner is still pending. A
      // deque keeps its elements in place as lines are added and printed.
      std::deque<Line> waiting;
      auto print = [](std::string_view name, std::string_view url, std::string_view owner) {
        Printf("* %s [%s] (%s)\n", {name, url, owner});
      };
      auto printKnown = [&] {
        while (!waiting.empty()) {
          const Line& line = waiting.front();
          if (line.remembered ? !owners.Known(owners.At(line.owner)) : !line.shown) return;
          print(line.name, line.url, line.remembered ? owners.Shown(owners.At(line.owner)) : *line.shown);
          waiting.pop_front();
        }
      };
      // A feed whose owner cannot be read is still listed.
      auto shown = [](const Result<std::string>& owner) {
        return owner ? TerminalSafe(*owner) : std::string("Unknown");
      };
      std::unique_ptr<database::Batch> lookups = db->NewBatch(*ctx);
      listed = db->GetAllFeeds(*ctx, [&](const database::Feed& feed) -> Status {
        bool added;
        std::optional<size_t> at = owners.Find(feed.UserID, &added);
        if (waiting.empty() && at && owners.Known(*at)) {
          print(TerminalSafe(feed.Name), TerminalSafe(feed.Url), owners.Shown(*at));
          return {};
        }
        Line* line = &waiting.emplace_back(
            Line{TerminalSafe(feed.Name), TerminalSafe(feed.Url), feed.UserID, at.has_value(), std::nullopt});
        if (!at) {
          db->GetUserNameById(*lookups, feed.UserID, [&, line](Result<std::string> owner) {
            line->shown = shown(owner);
            printKnown();
          });
        } else if (added) {
          db->GetUserNameById(*lookups, feed.UserID, [&, id = feed.UserID](Result<std::string> owner) {
            owners.Learn(owners.At(id), shown(owner));
            printKnown();
          });
        }
        return {};
      });
      lookups->Wait();
    }
    return listed;
  };
}

}  // namespace drumo::command
